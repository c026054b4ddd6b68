#include "deployment/deploy_gateway/sent_jobs.hpp"

#include <algorithm>
#include <map>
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
constexpr std::size_t kShortIdLength = 15;

bool is_deploy_job(std::string_view id) { return id.starts_with(kDeployJobPrefix) && is_job_id(id); }

bool is_id_character(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The CLI's deploy cache as a JSON object, or none.
std::optional<json::Value> read_cache(const std::filesystem::path& state_folder) {
    auto bytes = platform_fs::files::read_regular_file(state_folder / std::string(kCliDeployCacheFile),
                                                       kMaxDeployCacheBytes, platform_fs::files::LinkPolicy::Followed);
    if (!bytes) return std::nullopt;
    auto parsed = json::parse(*bytes);
    if (!parsed || json::as_object(*parsed) == nullptr) return std::nullopt;
    return std::move(*parsed);
}

// Whether the package manifest the CLI kept for the job names one of the requested components; none
// when it cannot be read.
std::optional<bool> manifest_names_one_of(const std::filesystem::path& state_folder, std::string_view job_id,
                                          const json::Object& entry, const RequestedComponents& requested) {
    std::filesystem::path manifest =
        state_folder / std::string(kCliManifestCacheFolder) / (std::string(job_id) + ".xml");
    if (const auto named = json::get_string(entry, kManifestKey); named && !named->empty()) manifest = *named;
    auto parsed = manifest_reader::read_package_manifest(manifest);
    if (!parsed) return std::nullopt;
    for (const manifest_reader::ManifestSection& section : parsed->sections) {
        for (const std::string& member : section.members) {
            if (requested.contains(MetadataComponentKey{section.name, member})) return true;
        }
    }
    return false;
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

std::optional<std::string> deploy_job_sent_since(const std::filesystem::path& state_folder,
                                                 const std::set<std::string>& before, std::string_view target_org,
                                                 const RequestedComponents& requested) {
    const auto cache = read_cache(state_folder);
    if (!cache) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& [key, value] : *json::as_object(*cache)) {
        const std::string_view id = key;
        if (!is_deploy_job(id) || before.contains(std::string(id))) continue;
        const json::Object* entry = json::as_object(value);
        if (entry == nullptr) continue;
        const std::optional<bool> names = manifest_names_one_of(state_folder, id, *entry, requested);
        const bool ours = names ? *names : json::get_string(*entry, kTargetOrgKey) == target_org;
        if (!ours) continue;
        // Two new jobs for these components: which one this command sent cannot be told.
        if (found) return std::nullopt;
        found = std::string(id);
    }
    return found;
}

std::optional<std::string> deploy_job_named_in(std::span<const std::string_view> texts, std::string_view except) {
    // The longest form of each job, by its first 15 characters.
    std::map<std::string, std::string, std::less<>> jobs;
    for (const std::string_view text : texts) {
        for (std::size_t at = text.find(kDeployJobPrefix); at != std::string_view::npos;
             at = text.find(kDeployJobPrefix, at + 1)) {
            if (at > 0 && is_id_character(text[at - 1])) continue;
            std::size_t end = at;
            while (end < text.size() && is_id_character(text[end])) ++end;
            const std::string_view id = text.substr(at, end - at);
            if (!is_job_id(id)) continue;
            const std::string_view short_id = id.substr(0, kShortIdLength);
            if (except.size() >= kShortIdLength && short_id == except.substr(0, kShortIdLength)) continue;
            auto [entry, added] = jobs.try_emplace(std::string(short_id), id);
            if (!added && id.size() > entry->second.size()) entry->second = std::string(id);
        }
    }
    if (jobs.size() != 1) return std::nullopt;
    return jobs.begin()->second;
}

}  // namespace ambrel::deployment::deploy_gateway
