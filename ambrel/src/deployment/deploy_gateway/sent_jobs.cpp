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
constexpr std::string_view kDryRunKey = "dry-run";
constexpr std::string_view kStatusKey = "status";
constexpr std::string_view kTimestampKey = "timestamp";
constexpr std::string_view kAliasGroupKey = "orgs";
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

// Whether the entry is certainly the one the CLI wrote for `sent`: its org, its kind, and a kept
// manifest naming exactly what was sent.
bool is_sent_job(const std::filesystem::path& state_folder, std::string_view id, const json::Object& entry,
                 const SentJob& sent) {
    if (json::get_string(entry, kTargetOrgKey) != std::optional<std::string_view>(sent.username)) return false;
    const json::Value* dry_run = json::find(entry, kDryRunKey);
    if (dry_run == nullptr || json::as_bool(*dry_run) != std::optional<bool>(sent.validation)) return false;
    if (sent.requested == nullptr) return false;
    const auto members = manifest_members(state_folder, id, entry);
    return members && *members == *sent.requested;
}

// The entry the CLI keeps for a quick deploy's job: its outcome and when, no option of a command.
bool is_quick_deploy_entry(const json::Object& entry) {
    if (json::find(entry, kStatusKey) == nullptr) return false;
    return std::all_of(entry.begin(), entry.end(),
                       [](const auto& member) { return member.key() == kStatusKey || member.key() == kTimestampKey; });
}

// The one new job whose entry passes `ours`; none when none or several do.
template <typename Ours>
std::optional<std::string> one_new_job(const std::filesystem::path& state_folder, const std::set<std::string>& before,
                                       Ours&& ours) {
    const auto cache = read_cache(state_folder);
    if (!cache) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& [key, value] : *json::as_object(*cache)) {
        const std::string_view id = key;
        if (!is_deploy_job(id) || before.contains(std::string(id))) continue;
        const json::Object* entry = json::as_object(value);
        if (entry == nullptr || !ours(id, *entry)) continue;
        // Two new jobs fit: which one this command sent cannot be told.
        if (found) return std::nullopt;
        found = std::string(id);
    }
    return found;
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

std::optional<std::string> deploy_job_sent_since(const std::filesystem::path& state_folder,
                                                 const std::set<std::string>& before, const SentJob& sent) {
    return one_new_job(state_folder, before, [&](std::string_view id, const json::Object& entry) {
        return is_sent_job(state_folder, id, entry, sent);
    });
}

std::optional<std::string> quick_deploy_job_sent_since(const std::filesystem::path& state_folder,
                                                       const std::set<std::string>& before,
                                                       std::string_view validated) {
    return one_new_job(state_folder, before, [&](std::string_view id, const json::Object& entry) {
        if (id.substr(0, kShortIdLength) == validated.substr(0, kShortIdLength)) return false;
        return is_quick_deploy_entry(entry);
    });
}

RememberedOrg remembered_org_of(const std::filesystem::path& state_folder, std::string_view job_id) {
    const auto cache = read_cache(state_folder);
    if (!cache) return {};
    const json::Value* found = nullptr;
    for (const auto& [key, value] : *json::as_object(*cache)) {
        const std::string_view id = key;
        // The CLI takes a 15-character id for the first remembered job that begins with it.
        if (id == job_id || (job_id.size() == kShortIdLength && id.starts_with(job_id))) {
            found = &value;
            break;
        }
    }
    const json::Object* entry = found == nullptr ? nullptr : json::as_object(*found);
    if (entry == nullptr) return {};
    RememberedOrg org{.remembered = true, .username = std::nullopt};
    if (const auto username = json::get_string(*entry, kTargetOrgKey); username && !username->empty()) {
        org.username = std::string(*username);
    }
    return org;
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
