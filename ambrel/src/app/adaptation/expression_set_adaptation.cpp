/*
 * Adjusts expression set rows just before they are packaged, in two independent passes that edit
 * each row's document in place, collect one note per row and remove the rows whose document could
 * not be read. The first pass asks the target which version of a definition is active and, when it
 * is another one, sends the row as inactive and records what to activate later. The second needs
 * no org call: it matches definitions with the version rows beside them and compares the session's
 * API version with a fixed gate.
 */
#include "app/adaptation/expression_set_adaptation.hpp"

#include <set>
#include <variant>

#include <fmt/format.h>

#include "app/adaptation/row_notes.hpp"
#include "app/compare/compare_steps.hpp"
#include "metadata/adaptation/expression_set_definition_versions/expression_set_definition_versions.hpp"
#include "metadata/adaptation/expression_set_version_status.hpp"
#include "metadata/adaptation/release_gated_tags/release_gated_tags.hpp"
#include "metadata/retrieve/manifest/api_versions.hpp"
#include "text/text.hpp"

namespace ambrel::app::adaptation {
namespace {

namespace esv = metadata::adaptation::expression_set_version_status;
namespace esd = metadata::adaptation::expression_set_definition_versions;
using domain::ComponentKey;

// Both ids are looked up at run time; a pass that cannot resolve an id it needs returns an empty
// result and leaves the rows untouched.
constexpr std::string_view kVersionWireId = "ExpressionSetDefinitionVersion";
constexpr std::string_view kDefinitionWireId = "ExpressionSetDefinition";

using VersionListing = std::variant<std::vector<ports::ExpressionSetVersionRecord>, std::string>;

}  // namespace

UseCaseResult<deploy::ExpressionSetVersionStatusFiltering> filter_expression_set_version_status(
    const QuillaryApplicationService& service, const compare::ComparisonSession& session,
    std::vector<domain::ComponentDifference>& rows, domain::DeployMode mode, const domain::CancellationToken& token) {
    deploy::ExpressionSetVersionStatusFiltering filtering;
    // Production needs the session's explicit permission, and a class that is neither of the two
    // named here turns the pass off.
    const bool class_allows =
        session.target_org_class() == TargetOrgClass::NonProduction ||
        (session.target_org_class() == TargetOrgClass::Production && session.allow_best_effort_on_production());
    const auto type = metadata_types::metadata_type_by_wire_id(kVersionWireId);
    if (mode != domain::DeployMode::BestEffort || !session.target().is_org() || !class_allows || !type)
        return filtering;
    if (std::none_of(rows.begin(), rows.end(), [&](const auto& row) { return takes_part(row, *type); })) {
        return filtering;
    }
    // One entry per definition name, holding either the listed versions or the sanitised error
    // text, so rows of the same definition share one answer, even a failed one.
    std::map<std::string, VersionListing> listings;
    std::set<ComponentKey> failed_keys;
    const auto fail = [&](const domain::ComponentDifference& row, const std::string& error) {
        filtering.failed.push_back(
            failed_result(row, fmt::format(fmt::runtime(kVersionUnreadable), service.sanitize_diagnostic(error))));
        failed_keys.insert(row.key());
    };
    for (auto& row : rows) {
        if (!takes_part(row, *type)) continue;
        auto status = esv::root_child(row.source.document, "status");
        if (!status) {
            fail(row, status.error().message());
            continue;
        }
        // Only an Active row can displace the target's active version, so a row with another
        // status, or none, passes through without a note.
        if (!*status || (*status)->text != esv::kActiveStatus) continue;
        auto definition = esv::definition_name(row.source.document);
        if (!definition) {
            fail(row, definition.error().message());
            continue;
        }
        if (!*definition) {
            filtering.notes.insert_or_assign(row.key(), std::string(kStatusNoDefinition));
            continue;
        }
        const std::string& name = **definition;
        // Checked before the lookup, so only a name that passes is handed to the listing call. The
        // row itself is still deployed, with its status kept.
        if (!esv::is_valid_definition_name(name)) {
            filtering.notes.insert_or_assign(row.key(), std::string(kStatusInvalidName));
            continue;
        }
        auto cached = listings.find(name);
        if (cached == listings.end()) {
            // The token is read only when a listing is about to be requested; rows answered from
            // the map do not check it.
            if (auto cancelled = compare::throw_if_cancelled(token); !cancelled)
                return std::unexpected(cancelled.error());
            auto listed =
                service.procedure_versions().expression_set_version_listing(session.target_username(), name, token);
            // A cancellation must end the whole pass here. Stored as an ordinary listing error, it
            // would become a mere note and the deploy would go on.
            if (!listed && listed.error().kind == FailureKind::Cancelled)
                return std::unexpected(std::move(listed.error()));
            VersionListing entry = listed ? VersionListing(std::move(*listed))
                                          : VersionListing(service.sanitize_diagnostic(listed.error().first_message()));
            cached = listings.emplace(name, std::move(entry)).first;
        }
        if (const auto* error = std::get_if<std::string>(&cached->second)) {
            filtering.notes.insert_or_assign(row.key(), fmt::format(fmt::runtime(kStatusListingFailed), *error));
            continue;
        }
        // The pointers refer to records inside the map entry, which stays in place while this row
        // is handled.
        std::vector<const ports::ExpressionSetVersionRecord*> active;
        for (const auto& record : std::get<std::vector<ports::ExpressionSetVersionRecord>>(cached->second)) {
            if (record.active) active.push_back(&record);
        }
        // With no active version on the target there is nothing to displace, so the row goes out
        // as Active.
        if (active.empty()) continue;
        if (active.size() > 1) {
            filtering.notes.insert_or_assign(row.key(),
                                             fmt::format(fmt::runtime(kStatusSeveralActive), active.size(), name));
            continue;
        }
        // Suppose the target runs V1 as active. A row for V1 stops here and is sent as Active; a
        // row for V2 goes on, is rewritten to Inactive and gets a pending activation.
        if (active.front()->api_name == row.key().name) continue;
        auto rewrite = esv::rewrite_status_inactive(row.source.document);
        if (!rewrite) {
            fail(row, rewrite.error().message());
            continue;
        }
        if (!*rewrite) continue;
        row.source.document = std::move((*rewrite)->document);
        filtering.notes.insert_or_assign(row.key(),
                                         fmt::format(fmt::runtime(kStatusRewritten), active.front()->api_name));
        // Carries the row's own version as the one to activate, together with the id and name of
        // the version active now. It is added only after a successful rewrite, so an unchanged row
        // never asks for a switch.
        filtering.pending_activations.push_back(
            deploy::PendingActivation{row.key(), name, row.key().name, active.front()->id, active.front()->api_name});
    }
    remove_rows(rows, failed_keys);
    return filtering;
}

std::string release_gated_failure_text(const ports::CorePorts& sanitizer, const ComponentKey& key,
                                       std::string_view error) {
    // Sanitised before it is cut, so the sanitizer sees the whole text. The limit covers the
    // detail only; the type label and the name stay complete.
    const std::string detail(
        text::first_chars(sanitizer.diagnostic_sanitizer(std::string(error)), kDiagnosticCharacterLimit));
    return fmt::format(fmt::runtime(kGatedFailure), key.metadata_type.descriptor().singular_label, key.name, detail);
}

// Returns a plain value because nothing here can be cancelled: an unreadable document becomes a
// failed row, not an error of the pass.
deploy::ExpressionSetDefinitionFiltering filter_expression_set_definitions(
    const ports::CorePorts& sanitizer, const compare::ComparisonSession& session,
    std::vector<domain::ComponentDifference>& rows) {
    deploy::ExpressionSetDefinitionFiltering filtering;
    const auto definition_type = metadata_types::metadata_type_by_wire_id(kDefinitionWireId);
    const auto version_type = metadata_types::metadata_type_by_wire_id(kVersionWireId);
    if (!session.target().is_org() || !definition_type || !version_type) return filtering;

    // Definition name to the names of the version rows travelling in this package. It is filled
    // completely first, since a definition may come before its versions in the list.
    std::map<std::string, std::vector<std::string>> package_versions;
    for (const auto& row : rows) {
        if (row.key().metadata_type != *version_type || !deploys_metadata(row, true)) continue;
        auto definition = esv::definition_name(row.source.document);
        // A version row that cannot be read or names no definition is passed over without a
        // failure. If no other row names that definition, it keeps its nested versions.
        if (definition && *definition) package_versions[**definition].push_back(row.key().name);
    }
    const auto api_version = metadata::retrieve::manifest::parse_api_version(session.api_version());
    // Comparing the major number is enough while the gate's minor is 0: major 67 closes the gate,
    // 68 leaves it open. A version that cannot be parsed also leaves it open, so nothing is cut.
    const bool gate_closed = api_version && api_version->first < kReleaseGateMajor;

    std::set<ComponentKey> failed_keys;
    for (auto& row : rows) {
        if (row.key().metadata_type.is_data_record()) continue;
        const std::string_view api_name = row.key().metadata_type.descriptor().api_name;
        const bool gated_root = metadata::adaptation::release_gated_tags::gated_tag_for(api_name).has_value();
        if ((row.key().metadata_type != *definition_type && !gated_root) || !deploys_metadata(row, false)) continue;
        std::vector<std::string> pieces;
        // Both edits work on this copy, and the row receives it only at the end. If the second
        // edit fails, the row's document has not been half changed.
        std::string document = row.source.document;
        const auto fail = [&](std::string_view error) {
            filtering.failed.push_back(failed_result(row, release_gated_failure_text(sanitizer, row.key(), error)));
            failed_keys.insert(row.key());
        };
        const auto versions = package_versions.find(row.key().name);
        // Only an added definition with at least one version row in the package becomes a shell; a
        // changed one keeps its nested versions.
        if (row.key().metadata_type == *definition_type && row.change == domain::ChangeKind::Add &&
            versions != package_versions.end()) {
            auto stripped = esd::strip_versions(document);
            if (!stripped) {
                fail(stripped.error());
                continue;
            }
            // With nested versions A, B and one unnamed, and only A in the package, removed is 3,
            // others holds B and other_count is 2. The unnamed one is counted but cannot be listed
            // by name.
            const std::size_t removed = stripped->names.size() + stripped->unnamed;
            if (removed > 0) {
                const std::set<std::string> in_package(versions->second.begin(), versions->second.end());
                std::vector<std::string> others;
                for (const auto& name : stripped->names) {
                    if (!in_package.contains(name)) others.push_back(name);
                }
                std::string piece = fmt::format(fmt::runtime(kShellNote), removed, capped_names(versions->second));
                const std::size_t other_count = others.size() + stripped->unnamed;
                piece += other_count > 0 ? fmt::format(fmt::runtime(kShellOthers), other_count, capped_names(others))
                                         : std::string(".");
                pieces.push_back(std::move(piece));
                document = std::move(stripped->document);
            }
        }
        // Starts from the document the shell step may already have shortened, so one row can carry
        // both edits.
        if (gated_root && gate_closed) {
            auto stripped = metadata::adaptation::release_gated_tags::strip_release_gated_tag(document, api_name);
            if (!stripped) {
                fail(stripped.error());
                continue;
            }
            if (*stripped) {
                pieces.push_back(fmt::format(fmt::runtime(kGatedTagNote), (*stripped)->element, (*stripped)->value,
                                             session.api_version(), kReleaseGateMajor, kReleaseGateMinor));
                document = std::move((*stripped)->document);
            }
        }
        if (pieces.empty()) continue;
        // The pieces are joined because the map keeps one note per row; a second insert would
        // replace the first.
        std::string note = pieces.front();
        for (std::size_t i = 1; i < pieces.size(); ++i) note += " " + pieces[i];
        filtering.notes.insert_or_assign(row.key(), std::move(note));
        row.source.document = std::move(document);
    }
    remove_rows(rows, failed_keys);
    return filtering;
}

}  // namespace ambrel::app::adaptation
