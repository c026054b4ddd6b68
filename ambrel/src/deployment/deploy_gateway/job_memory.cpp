#include "deployment/deploy_gateway/job_memory.hpp"

#include <vector>

#include "deployment/deploy_gateway/gateway.hpp"
#include "json/json.hpp"
#include "metadata/retrieve/manifest_reader/manifest_reader.hpp"
#include "platform_fs/files.hpp"

namespace ambrel::deployment::deploy_gateway {
namespace {

namespace manifest_reader = metadata::retrieve::manifest_reader;

constexpr std::string_view kTargetOrgKey = "target-org";
constexpr std::string_view kManifestKey = "manifest";
constexpr std::string_view kDryRunKey = "dry-run";
constexpr std::string_view kAliasGroupKey = "orgs";

bool is_deploy_job(std::string_view id) { return id.starts_with(kDeployJobPrefix) && is_job_id(id); }

// The CLI's deploy cache as a JSON object, or none.
std::optional<json::Value> read_cache(const std::filesystem::path& state_folder) {
    auto bytes = platform_fs::files::read_regular_file(state_folder / std::string(kCliDeployCacheFile),
                                                       kMaxDeployCacheBytes, platform_fs::files::LinkPolicy::Followed);
    if (!bytes) return std::nullopt;
    auto parsed = json::parse(*bytes);
    if (!parsed || json::as_object(*parsed) == nullptr) return std::nullopt;
    return std::move(*parsed);
}

// The components the package manifest the CLI kept for the job names; none when it cannot be read.
std::optional<RequestedComponents> manifest_members(const std::filesystem::path& state_folder, std::string_view job_id,
                                                    const json::Object& entry) {
    std::filesystem::path manifest =
        state_folder / std::string(kCliManifestCacheFolder) / (std::string(job_id) + ".xml");
    if (const auto named = json::get_string(entry, kManifestKey); named && !named->empty()) manifest = *named;
    auto parsed = manifest_reader::read_package_manifest(manifest);
    if (!parsed) return std::nullopt;
    RequestedComponents members;
    for (const manifest_reader::ManifestSection& section : parsed->sections) {
        for (const std::string& member : section.members) members.insert(MetadataComponentKey{section.name, member});
    }
    return members;
}

// Whether the entry was written for a job sent as `sent` describes: its org, its kind, and a kept
// manifest naming exactly those components.
bool was_sent_as(const std::filesystem::path& state_folder, std::string_view id, const json::Object& entry,
                 const SentJob& sent) {
    if (json::get_string(entry, kTargetOrgKey) != std::optional<std::string_view>(sent.username)) return false;
    const json::Value* dry_run = json::find(entry, kDryRunKey);
    if (dry_run == nullptr || json::as_bool(*dry_run) != std::optional<bool>(sent.validation)) return false;
    if (sent.requested == nullptr) return false;
    const auto members = manifest_members(state_folder, id, entry);
    return members && *members == *sent.requested;
}

}  // namespace

std::optional<std::set<std::string>> remembered_deploy_jobs(const std::filesystem::path& state_folder) {
    std::error_code error;
    const auto status = std::filesystem::status(state_folder / std::string(kCliDeployCacheFile), error);
    if (status.type() == std::filesystem::file_type::not_found) return std::set<std::string>{};
    const auto cache = read_cache(state_folder);
    if (!cache) return std::nullopt;
    std::set<std::string> ids;
    for (const auto& [id, entry] : *json::as_object(*cache)) ids.emplace(id);
    return ids;
}

std::optional<std::string> cli_username(const std::filesystem::path& state_folder, std::string_view target_org) {
    const std::filesystem::path file =
        state_folder.parent_path() / std::string(kCliAliasFolder) / std::string(kCliAliasFile);
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (status.type() == std::filesystem::file_type::not_found) return std::string(target_org);
    auto bytes =
        platform_fs::files::read_regular_file(file, kMaxDeployCacheBytes, platform_fs::files::LinkPolicy::Followed);
    if (!bytes) return std::nullopt;
    auto parsed = json::parse(*bytes);
    if (!parsed || json::as_object(*parsed) == nullptr) return std::nullopt;
    // A file without the group of org aliases holds no alias, as the CLI reads it.
    const json::Value* orgs = json::find(*parsed, kAliasGroupKey);
    if (orgs == nullptr) return std::string(target_org);
    if (json::as_object(*orgs) == nullptr) return std::nullopt;
    const json::Value* username = json::find(*orgs, target_org);
    if (username == nullptr) return std::string(target_org);
    const auto text = json::as_string(*username);
    if (!text) return std::nullopt;
    return std::string(*text);
}

std::optional<std::string> job_sent_meanwhile(const std::filesystem::path& state_folder,
                                              const std::set<std::string>& before, const SentJob& sent) {
    const auto cache = read_cache(state_folder);
    if (!cache) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& [key, value] : *json::as_object(*cache)) {
        const std::string_view id = key;
        if (!is_deploy_job(id) || before.contains(std::string(id))) continue;
        const json::Object* entry = json::as_object(value);
        if (entry == nullptr || !was_sent_as(state_folder, id, *entry, sent)) continue;
        // Two new jobs fit: the sentence names neither.
        if (found) return std::nullopt;
        found = std::string(id);
    }
    return found;
}

}  // namespace ambrel::deployment::deploy_gateway
