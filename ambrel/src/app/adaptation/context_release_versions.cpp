/*
 * Lowers release versions in the context definition rows of a package, working from the files in
 * the retrieve workspace rather than asking the org. It first maps the compared names to the
 * versions found in the target's copies, then picks the highest as a fallback, and last edits the
 * package rows in place. The map has three states that steer the later steps: a version, a copy
 * without a usable version, and no entry at all.
 */
#include "app/adaptation/context_release_versions.hpp"

#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "app/adaptation/context_definition_adaptation.hpp"
#include "app/adaptation/row_notes.hpp"
#include "app/compare/compare_steps.hpp"
#include "app/wire_ids.hpp"
#include "metadata/adaptation/context_release_version/context_release_version.hpp"
#include "metadata_types/name_rules.hpp"
#include "platform_fs/files.hpp"

namespace ambrel::app::adaptation {
namespace {

namespace crv = metadata::adaptation::context_release_version;

constexpr std::string_view kProjectSourceFolder = "force-app/main/default";

// The version parts compared as sequences: part by part, and a longer sequence above its prefix.
bool sequence_less(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    // Parts compare as numbers, so {1, 9} sorts below {1, 10}, where a comparison of texts would
    // put it above.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Name -> the target copy's release version text, or none when the copy exists without a usable one.
std::map<std::string, std::optional<std::string>> target_release_versions(const compare::ComparisonSession& session,
                                                                          metadata_types::MetadataType type) {
    std::map<std::string, std::optional<std::string>> versions;
    // With no workspace the map stays empty, so there is no fallback either and the caller leaves
    // the rows as they are.
    if (!session.workspace()) return versions;
    const auto& format = type.descriptor().content_format;
    const std::filesystem::path folder = session.workspace()->target_project() / kProjectSourceFolder;
    for (const auto& row : session.rows()) {
        if (row.key().metadata_type != type) continue;
        const auto relative = format.edited_document_path(row.key().name);
        // A refused path adds no entry, so the name is later treated as one without a target copy
        // and gets the fallback version.
        if (!relative || !metadata_types::is_safe_relative_path_for(*relative, false)) continue;
        auto text = platform_fs::files::read_regular_file(folder / *relative);
        if (!text) {
            // A missing file must leave no entry, so that the fallback applies. Any other read
            // error stores an empty value instead, because a copy may exist whose version is
            // unknown, and the caller then leaves the row alone.
            if (text.error() == std::errc::no_such_file_or_directory) {
                versions.erase(row.key().name);
            } else {
                versions.insert_or_assign(row.key().name, std::nullopt);
            }
            continue;
        }
        std::optional<std::string> version;
        if (auto tag = crv::release_version(*text); tag && *tag && crv::parse_release_version((*tag)->value)) {
            version = (*tag)->value;
        }
        versions.insert_or_assign(row.key().name, std::move(version));
    }
    return versions;
}

}  // namespace

UseCaseResult<deploy::ContextReleaseVersionFiltering> filter_context_release_versions(
    const QuillaryApplicationService& service, const compare::ComparisonSession& session,
    std::vector<domain::ComponentDifference>& rows, const domain::CancellationToken& token) {
    deploy::ContextReleaseVersionFiltering filtering;
    const auto type = metadata_types::metadata_type_by_wire_id(kContextDefinitionWireId);
    if (!type || !session.target().is_org()) return filtering;
    // Checked before any file is read, so a package without such rows costs no disk access.
    if (std::none_of(rows.begin(), rows.end(), [&](const auto& row) { return takes_part(row, *type); })) {
        return filtering;
    }
    if (auto cancelled = compare::throw_if_cancelled(token); !cancelled) return std::unexpected(cancelled.error());

    const auto versions = target_release_versions(session, *type);
    // Keeps the parts for comparing and the text for writing. Given {1, 2}, an empty entry and {1,
    // 10}, the empty one is skipped and the text of {1, 10} is kept.
    std::optional<std::pair<std::vector<std::uint64_t>, std::string>> highest;
    for (const auto& [name, version] : versions) {
        if (!version) continue;
        auto parts = crv::parse_release_version(*version);
        if (!parts) continue;
        // Later names win among equal versions.
        if (!highest || !sequence_less(*parts, highest->first)) highest.emplace(std::move(*parts), *version);
    }
    std::set<domain::ComponentKey> failed_keys;
    for (auto& row : rows) {
        if (!takes_part(row, *type)) continue;
        std::string target_value;
        if (const auto entry = versions.find(row.key().name); entry != versions.end()) {
            if (!entry->second) continue;
            target_value = *entry->second;
        } else if (highest) {
            target_value = highest->second;
        } else {
            continue;
        }
        auto rewrite = crv::rewrite_release_version(row.source.document, target_value);
        if (!rewrite) {
            filtering.failed.push_back(
                failed_result(row, service.sanitize_diagnostic(
                                       fmt::format(fmt::runtime(kContextParseMessage), rewrite.error().message()))));
            failed_keys.insert(row.key());
            continue;
        }
        // Nothing to rewrite: the row is still sent, unchanged and without a note.
        if (!*rewrite) continue;
        filtering.notes.insert_or_assign(
            row.key(), fmt::format(fmt::runtime(kReleaseVersionNote), (*rewrite)->previous, (*rewrite)->value));
        row.source.document = std::move((*rewrite)->document);
    }
    // Failed rows leave the package only after the loop, which holds references into the vector.
    remove_rows(rows, failed_keys);
    return filtering;
}

}  // namespace ambrel::app::adaptation
