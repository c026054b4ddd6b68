#pragma once

// What the bundle record transfer, the target health check and its fix are asked to do. Plain data.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ambrel::data::bundles::transfer {

// The bundle record transfer and the health check: both orgs, their labels and the bundle documents.
struct RecordDeployRequest {
    std::string source_org;
    std::string target_org;
    std::string source_label;
    std::string target_label;
    // Bundle name to document text.
    std::map<std::string, std::string> documents;
    std::string api_version;
    bool operator==(const RecordDeployRequest&) const = default;
};

// The records the health fix deletes, by object.
struct TargetFixRequest {
    std::string target_org;
    // (object API name, record ids), in the order given.
    std::vector<std::pair<std::string, std::vector<std::string>>> records;
    std::string api_version;
    bool operator==(const TargetFixRequest&) const = default;
};

}  // namespace ambrel::data::bundles::transfer
