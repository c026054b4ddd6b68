/*
 * Turns profile and permission set names into component paths and back, using one table of folder
 * and suffix per kind. Listing takes names out of the index's keys; reading builds the key again
 * from kind and name, looks up its locations and fetches the text through the index's reader. Both
 * directions must agree on the table, or a listed container could not be read back.
 */
#include "git/fls.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

#include "metadata_types/name_rules.hpp"

namespace ambrel::git::fls {
namespace {

struct Pattern {
    domain::FlsContainerKind kind;
    std::string_view directory;
    std::string_view suffix;
};

constexpr std::array<Pattern, 2> kPatterns{{
    {domain::FlsContainerKind::Profile, "profiles", ".profile-meta.xml"},
    {domain::FlsContainerKind::PermissionSet, "permissionsets", ".permissionset-meta.xml"},
}};

// Rows are picked by position, so the order of kPatterns matters here; any kind other than Profile
// gets the second row.
const Pattern& pattern_of(domain::FlsContainerKind kind) {
    return kind == domain::FlsContainerKind::Profile ? kPatterns[0] : kPatterns[1];
}

}  // namespace

std::optional<std::string> container_relative_path(domain::FlsContainerKind kind, std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const Pattern& pattern = pattern_of(kind);
    std::string path = fmt::format("{}/{}{}", pattern.directory, name, pattern.suffix);
    if (!metadata_types::is_safe_relative_path_for(path, false)) return std::nullopt;
    return path;
}

std::expected<std::vector<FlsContainerFile>, GitError> list_containers(const ComponentIndex& index) {
    // This set's order, kind value and then name, is the order of the result, whatever the order
    // of kPatterns.
    std::set<FlsContainerId> found;
    for (const Pattern& pattern : kPatterns) {
        const std::string folder = fmt::format("{}/", pattern.directory);
        const auto& all = index.all();
        // Sorted keys keep one folder's entries together, so the scan stops at the first key
        // without the prefix.
        for (auto it = all.lower_bound(folder); it != all.end() && it->first.starts_with(folder); ++it) {
            const std::string_view file = std::string_view(it->first).substr(folder.size());
            // "profiles/Admin.profile-meta.xml" gives "Admin"; a file named just
            // ".profile-meta.xml" would give an empty name and is skipped.
            if (!file.ends_with(pattern.suffix) || file.size() == pattern.suffix.size()) continue;
            const std::string_view name = file.substr(0, file.size() - pattern.suffix.size());
            if (name.find('/') != std::string_view::npos) continue;
            found.emplace(pattern.kind, std::string(name));
        }
    }
    std::vector<FlsContainerFile> out;
    out.reserve(found.size());
    for (const auto& [kind, name] : found) out.push_back({kind, name});
    return out;
}

std::expected<std::map<FlsContainerId, std::string>, GitError> read_documents(
    const ComponentIndex& index, std::span<const FlsContainerId> requested) {
    std::map<FlsContainerId, std::string> documents;
    for (const FlsContainerId& id : requested) {
        const auto relative = container_relative_path(id.first, id.second);
        if (!relative) continue;
        const std::vector<ComponentLocation> kept = index.locations_of(*relative);
        if (kept.empty()) continue;
        // Only the first location is tried: if its file is missing, the container is left out even
        // when others exist.
        auto text = index.reader().read_file(kept.front().path);
        if (!text) {
            if (text.error().kind() == GitError::Kind::FileNotFound) continue;
            return std::unexpected(text.error());
        }
        documents.insert_or_assign(id, std::move(*text));
    }
    return documents;
}

}  // namespace ambrel::git::fls
