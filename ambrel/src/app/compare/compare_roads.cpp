// The two compare roads of the application service: between two orgs, and with a git branch on a
// side. See compare_roads.hpp for their failures and expansion_loop.hpp for the widening.

#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/compare/compare_roads.hpp"

#include "app/application_service.hpp"
#include "app/compare/compare_steps.hpp"
#include "app/compare/expansion_loop.hpp"
#include "app/compare/model_shells.hpp"
#include "app/compare/object_scope.hpp"
#include "app/compare/retrieve_problems.hpp"
#include "app/compare/session_assembly.hpp"
#include "app/dependencies/object_additions.hpp"
#include "metadata/retrieve/manifest/api_versions.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::app::compare {

namespace {

using endpoint::DeployEndpoint;
using endpoint::OrgAlias;
using metadata_types::MetadataType;

// For refusals that the user can answer by choosing differently. The roads return them before a
// workspace exists, so nothing has to be closed.
WorkflowFailure validation(std::string_view message) {
    return WorkflowFailure::single(FailureKind::Validation, message);
}

// With "target" the text reads "The selected target Salesforce alias is no longer available."
WorkflowFailure alias_unavailable(std::string_view side) {
    return validation(fmt::format(fmt::runtime(kAliasUnavailableFormat), side));
}

// A selection can hold a type whose set of names is empty, so asking whether the map is empty is
// not enough: {ProductBundle: {}} has one entry and still selects nothing.
bool holds_any_member(const compare::CompareSelection& selection) {
    for (const auto& entry : selection) {
        if (!entry.second.empty()) return true;
    }
    return false;
}

// Every member name of the selection, whatever its type.
std::set<std::string> all_member_names(const compare::CompareSelection& selection) {
    // The type is dropped and the names fall together in one set, so a name selected under two
    // types appears once.
    std::set<std::string> names;
    for (const auto& entry : selection) names.insert(entry.second.begin(), entry.second.end());
    return names;
}

// The target's object names that the selection names (under any type).
std::set<std::string> selected_target_objects(const std::set<std::string>& target_objects,
                                              const compare::CompareSelection& selection) {
    // An intersection with exact spelling: target objects {Account, Case} and selected names
    // {Account, Order} give {Account}. A selected name that the target lacks drops out here
    // without an error.
    const std::set<std::string> names = all_member_names(selection);
    std::set<std::string> selected;
    for (const std::string& object : target_objects) {
        if (names.contains(object)) selected.insert(object);
    }
    return selected;
}

// The one listed org of that alias (byte for byte), or the side's no-longer-available failure.
UseCaseResult<OrgAlias> match_listed(const std::vector<OrgAlias>& orgs, const std::string& alias,
                                     std::string_view side) {
    // Points into the caller's list while searching. The result is a copy, so it does not depend
    // on the list afterwards.
    const OrgAlias* match = nullptr;
    for (const OrgAlias& org : orgs) {
        if (org.alias != alias) continue;
        // Two listed orgs with the same alias leave it open which one is meant, so this is refused
        // like an alias that is not found instead of taking the first.
        if (match != nullptr) return std::unexpected(alias_unavailable(side));
        match = &org;
    }
    if (match == nullptr) return std::unexpected(alias_unavailable(side));
    return *match;
}

// Both parts are needed later: the org id tells whether the two sides are one org, and the
// username addresses the org in listings and retrieves. A value of blanks counts as missing.
bool has_identity(const OrgAlias& org) { return !text::trim(org.org_id).empty() && !text::trim(org.username).empty(); }

// Writing a branch and excluding bundle files must work on the same folder of a project, so both
// get it from here.
std::filesystem::path metadata_folder(const std::filesystem::path& project) {
    return project / compare::kProjectMetadataFolder;
}

}  // namespace

// Keeps plain pointers to the port groups, not to the service and without a share in their
// ownership. The service, or another owner of the groups, has to outlive the road.
CompareRoads::CompareRoads(const QuillaryApplicationService& service) noexcept
    : core_(&service.core()), git_(&service.git()), bundle_(&service.bundle()) {}

// Checks that need no port come first, then the orgs are resolved, the selection is widened and
// expanded while the source is read, the target is read once, record documents are synthesized and
// the session is built. A failure up to and including the expansion is returned directly; a later
// one goes through `fail`, because a workspace exists by then.
SessionResult CompareRoads::compare_endpoints(const DeployEndpoint& source, const DeployEndpoint& target,
                                              const compare::CompareSelection& selection,
                                              metadata_types::LayoutComparisonMode layout_mode,
                                              bool allow_best_effort_on_production, bool retry_unexpected_errors_alone,
                                              const domain::CancellationToken& token) const {
    if (source.is_git() || target.is_git()) {
        return compare_with_git(source, target, selection, layout_mode, allow_best_effort_on_production,
                                retry_unexpected_errors_alone, token);
    }
    // The pointers from org() need no test here, since a compare with a git side has already left
    // through the branch above.
    const std::string& source_alias = source.org()->org.alias;
    const std::string& target_alias = target.org()->org.alias;
    if (text::trim(source_alias).empty()) return std::unexpected(validation(kSelectSourceMessage));
    if (text::trim(target_alias).empty()) return std::unexpected(validation(kSelectTargetMessage));
    if (!holds_any_member(selection)) return std::unexpected(validation(kSelectComponentMessage));
    if (auto refused = compare::refuse_record_data_types(selection); !refused) return std::unexpected(refused.error());
    if (auto valid = compare::validate_manifest_members(selection); !valid) return std::unexpected(valid.error());
    // The last stop before the first port call, so a compare cancelled early does not list any
    // orgs.
    if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(live.error());

    auto orgs = core_->org_alias_listing(token);
    if (!orgs) return std::unexpected(std::move(orgs.error()));
    auto source_org = match_listed(*orgs, source_alias, kSourceSide);
    if (!source_org) return std::unexpected(std::move(source_org.error()));
    auto target_org = match_listed(*orgs, target_alias, kTargetSide);
    if (!target_org) return std::unexpected(std::move(target_org.error()));
    if (!has_identity(*source_org) || !has_identity(*target_org)) {
        return std::unexpected(validation(kUnresolvedIdentitiesMessage));
    }
    // Blanks around the ids and the case of ASCII letters do not count: " AB1 " and "ab1" are the
    // same org.
    if (text::equals_ascii_case_insensitive(text::trim(source_org->org_id), text::trim(target_org->org_id))) {
        return std::unexpected(validation(kSameOrgMessage));
    }
    // Settled once from both orgs and passed to each later step, so that the two sides are read
    // and compared under one API version.
    const std::string api_version = metadata::retrieve::manifest::api_version_for_orgs(
        std::optional<OrgAlias>(*source_org), std::optional<OrgAlias>(*target_org));

    // The target's object names limit what is asked of the target, both while the expansion runs
    // and in the final retrieve.
    auto objects = core_->object_listing(target_org->username, target_org->alias, token);
    if (!objects) return std::unexpected(std::move(objects.error()));
    std::set<std::string> target_objects;
    for (const cli::catalogs::SalesforceObject& object : *objects) target_objects.insert(object.api_name);

    // `selection` stays as the user made it while `working` grows. Session assembly gets both, so
    // the two must not be merged into one variable.
    compare::CompareSelection working = selection;
    dependency::WarningList warnings;
    // Runs before the expansion, so that whatever it adds to `working` takes part in the search
    // for dependencies too.
    if (auto widened = widen_with_tagging_models(*bundle_, working, source_org->username, source_org->alias,
                                                 api_version, warnings, token);
        !widened) {
        return std::unexpected(std::move(widened.error()));
    }

    // The lambda holds a reference to the local `target_objects`, so the settings must not be kept
    // beyond this call. It is given the current selection and computes the names anew, because the
    // selection can grow while the expansion runs.
    const compare::ExpansionSettings settings{
        .source_org = source_org->username,
        .target_org = target_org->username,
        .manifest_of = compare::retrieve_manifest_with_model_shells,
        .object_names_of =
            [&target_objects](const compare::CompareSelection& current) {
                return selected_target_objects(target_objects, current);
            },
        .api_version = api_version,
        .discovery_org = source_org->username,
        .target_object_names = target_objects,
    };
    std::optional<dependency::DependencyGraph> graph;
    // `selection` goes before `working` here but after it in build_session. Both have the same
    // type, so the compiler may not catch the two being swapped.
    auto expanded = compare::run_dependency_expansion(*core_, settings, selection, working, warnings, graph, token);
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    // A share of its own in the workspace, so that `fail` can still hand it over after other
    // results have been moved from. From here on each failure has to go through `fail`, which
    // passes the workspace to close_preserving_workspace together with the failure.
    const std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace> workspace = expanded->retrieved.workspace;
    const auto fail = [&workspace](WorkflowFailure failure) {
        return std::unexpected(compare::close_preserving_workspace(workspace, std::move(failure)));
    };
    if (token.is_cancelled()) return fail(WorkflowFailure::cancelled());

    // The target side once, for the final selection narrowed to the objects the target has.
    const compare::CompareSelection manifest = compare::retrieve_manifest_with_model_shells(working);
    // Tells the retrieve to go on in the workspace that already holds the source side, with the
    // manifest made from the fully expanded selection. It is passed by address and must live until
    // the call returns.
    const compare::RetrieveContinuation continuation{workspace, manifest};
    auto final_retrieve = core_->metadata_retrieval(source_org->username, target_org->username, manifest,
                                                    selected_target_objects(target_objects, working), &continuation,
                                                    metadata::retrieve::RetrieveScope::Target, api_version, token);
    if (!final_retrieve) return fail(std::move(final_retrieve.error()));
    // The final retrieve covered the target alone, so what the expansion learned about the source
    // is merged in. Without this the session would be built without the source's retrieve
    // problems.
    final_retrieve->source_report.merge(expanded->retrieved.source_report);

    // Works on the workspace of both sides, so it comes after the target retrieve, and before the
    // session is assembled from that workspace.
    auto synthesis = synthesize_record_documents(*bundle_, working, *source_org, *target_org, final_retrieve->workspace,
                                                 api_version, token);
    if (!synthesis) return fail(std::move(synthesis.error()));
    for (const std::string& warning : synthesis->warnings) dependency::push_warning(warnings, warning);

    // The graph and the warnings are moved away here, so anything that adds a warning has to come
    // earlier.
    auto session = build_session(source_alias, target_alias, *source_org, *target_org, working, selection,
                                 *final_retrieve, std::move(graph), std::move(warnings), layout_mode, api_version,
                                 *synthesis, allow_best_effort_on_production, retry_unexpected_errors_alone, token);
    if (!session) return fail(std::move(session.error()));
    return session;
}

// Lists the orgs for one side. A compare with a git side has at most one org, so it asks for the
// listing at most once. A blank alias gets no message of its own: if no listed org carries it, it
// ends as no longer available.
UseCaseResult<OrgAlias> resolve_single_org(const ports::CorePorts& core, const std::string& alias,
                                           std::string_view side, const domain::CancellationToken& token) {
    auto orgs = core.org_alias_listing(token);
    if (!orgs) return std::unexpected(std::move(orgs.error()));
    auto match = match_listed(*orgs, alias, side);
    if (!match) return match;
    if (!has_identity(*match)) return std::unexpected(validation(kUnresolvedIdentitiesMessage));
    return match;
}

// An org side, if there is one, is read first and brings the workspace; each branch is then
// written into its own project of that workspace. Names that a branch cannot give are taken out of
// `working` on the way, and the session is built from what remains.
SessionResult CompareRoads::compare_with_git(const DeployEndpoint& source, const DeployEndpoint& target,
                                             const compare::CompareSelection& selection,
                                             metadata_types::LayoutComparisonMode layout_mode,
                                             bool allow_best_effort_on_production, bool retry_unexpected_errors_alone,
                                             const domain::CancellationToken& token) const {
    if (!holds_any_member(selection)) return std::unexpected(validation(kSelectComponentToCompareMessage));
    if (auto refused = compare::refuse_record_data_types(selection); !refused) return std::unexpected(refused.error());
    // Looks for the type itself, so an entry with an empty set of names is refused as well.
    if (selection.contains(MetadataType::ProductBundle) || selection.contains(MetadataType::ConstraintModel)) {
        return std::unexpected(WorkflowFailure::operation(kRecordsBetweenOrgsOnlyMessage));
    }
    if (auto valid = compare::validate_manifest_members(selection); !valid) return std::unexpected(valid.error());
    if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(live.error());

    // Each stays empty for a git side. Which of the two is set decides below how the workspace
    // comes about.
    std::optional<OrgAlias> source_org;
    std::optional<OrgAlias> target_org;
    if (const DeployEndpoint::Org* org = source.org()) {
        auto resolved = resolve_single_org(*core_, org->org.alias, kSourceSide, token);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        source_org = std::move(*resolved);
    }
    if (const DeployEndpoint::Org* org = target.org()) {
        auto resolved = resolve_single_org(*core_, org->org.alias, kTargetSide, token);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        target_org = std::move(*resolved);
    }
    const std::string api_version = metadata::retrieve::manifest::api_version_for_orgs(source_org, target_org);

    compare::CompareSelection working = selection;
    dependency::WarningList warnings;
    std::optional<dependency::DependencyGraph> graph;
    compare::RetrievedWorkspace retrieved;
    // With a source org the dependencies are expanded as between two orgs. There is no target org,
    // so the source's username fills both places and no target object names are given.
    if (source_org) {
        const compare::ExpansionSettings settings{
            .source_org = source_org->username,
            .target_org = source_org->username,
            .manifest_of = [](const compare::CompareSelection& current) { return current; },
            .object_names_of = [](const compare::CompareSelection&) { return std::set<std::string>(); },
            .api_version = api_version,
            .discovery_org = source_org->username,
            .target_object_names = {},
        };
        auto expanded = compare::run_dependency_expansion(*core_, settings, selection, working, warnings, graph, token);
        if (!expanded) return std::unexpected(std::move(expanded.error()));
        retrieved = std::move(expanded->retrieved);
        // The expansion ran without the object names of any target, so an object it reports as
        // missing says nothing about the branch and must not reach the session.
        retrieved.missing_objects.clear();
    } else if (target_org) {
        // With a git source nothing is expanded: the target org is read for the selection as the
        // user made it, narrowed to the objects that exist there.
        auto existing =
            compare::existing_target_objects(*core_, target_org->username, target_org->alias, selection, token);
        if (!existing) return std::unexpected(std::move(existing.error()));
        // The target's username fills the source's place too, since there is no source org and the
        // scope asks for the target. No workspace exists yet, so there is no continuation, and the
        // workspace is taken from the result.
        auto target_retrieve =
            core_->metadata_retrieval(target_org->username, target_org->username, selection, *existing, nullptr,
                                      metadata::retrieve::RetrieveScope::Target, api_version, token);
        if (!target_retrieve) return std::unexpected(std::move(target_retrieve.error()));
        retrieved.workspace = std::move(target_retrieve->workspace);
        retrieved.target_report = std::move(target_retrieve->target_report);
        retrieved.missing_objects = dependencies::missing_object_members(selection, *existing);
    } else {
        // Two branches: no retrieve brings a workspace, so the git group creates one.
        auto created = git_->workspace_creation();
        if (!created) return std::unexpected(std::move(created.error()));
        retrieved.workspace = std::move(*created);
    }
    const std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace> workspace = retrieved.workspace;
    const auto fail = [&workspace](WorkflowFailure failure) {
        return std::unexpected(compare::close_preserving_workspace(workspace, std::move(failure)));
    };
    // The projects of the workspace are used without a further test below. An empty pointer here
    // would mean that one of the three ways above did not set it, which is a programming error and
    // not a failure to show the user.
    support::require(workspace != nullptr, "a git compare has its workspace once both sides are set up");

    if (source.is_git()) dependency::push_warning(warnings, std::string(kGitSourceDiscoveryWarning));
    // What an org side's retrieve said: its warnings, and the components it did not give.
    std::map<domain::ComponentKey, std::string> not_comparable =
        compare::apply_retrieve_reports(retrieved, working, source_org ? source_org->alias : std::string(),
                                        target_org ? target_org->alias : std::string(), warnings);

    // A component that a branch cannot give whole is left out of both sides (never shown as equal,
    // added or changed): a row that is not comparable says why, or, for a refused name, its warning. A
    // field is named with its object, so its reason is a row of its own; a reason for a selection name that
    // stands for a whole object's fields (its folder kept as a link) is each field row's of that object the
    // other side gives, or a warning.
    std::size_t names_not_utf8 = 0;
    // Stays empty when the target is an org; likewise `source_files` keeps its initial value when
    // the source is an org.
    std::optional<std::string> target_commit;
    git::SourceFiles source_files;
    // Changes the locals around it, above all `working`, so the order of its calls matters: names
    // skipped by the source are gone before the target branch is written. A name that only the
    // target skips may already lie in the source project, but it is left out of the session
    // because `working` no longer holds it.
    const auto materialize = [&](const DeployEndpoint& side, const std::filesystem::path& project,
                                 bool target_side) -> std::expected<void, WorkflowFailure> {
        if (token.is_cancelled()) return std::unexpected(WorkflowFailure::cancelled());
        auto written = git_->git_materialization(side, working, metadata_folder(project), target_side, token);
        if (!written) return std::unexpected(std::move(written.error()));
        for (std::string& warning : written->warnings) dependency::push_warning(warnings, std::move(warning));
        // A reason for an object's fields as a whole is each compared field's of that object, or a warning
        // (session assembly).
        for (auto& [type, reasons] : written->not_comparable) {
            for (auto& [name, reason] : reasons) {
                // emplace keeps an entry that is already there, so the first reason for a
                // component wins: the org's retrieve, then the source branch, then the target
                // branch.
                not_comparable.emplace(domain::ComponentKey{type, name}, std::move(reason));
            }
        }
        for (const auto& [type, names] : written->skipped) {
            const auto entry = working.find(type);
            // A type can be gone already when the other branch's skipped names emptied it.
            if (entry == working.end()) continue;
            for (const std::string& name : names) entry->second.erase(name);
            // Keeps types without names out of `working`: {A, B} with A skipped leaves {B}, and
            // with B skipped too the whole entry goes.
            if (entry->second.empty()) working.erase(entry);
        }
        // Summed over both branches, so 2 names in the source and 3 in the target give one warning
        // about 5 files.
        names_not_utf8 += written->names_not_utf8;
        // The deploy refuses to write over a change made to the target after this compare read it.
        if (target_side) target_commit = written->commit;
        // A deploy of the source's components commits the executable bit the source keeps.
        if (!target_side) source_files = std::move(written->source_files);
        return {};
    };
    if (source.is_git()) {
        if (auto written = materialize(source, workspace->source_project(), false); !written) {
            return fail(std::move(written.error()));
        }
    }
    if (target.is_git()) {
        if (auto written = materialize(target, workspace->target_project(), true); !written) {
            return fail(std::move(written.error()));
        }
        // A bundle file that either branch's rules exclude is part of neither side's compare: a deploy to
        // the branch never writes or removes it.
        if (token.is_cancelled()) return fail(WorkflowFailure::cancelled());
        // Needs the metadata folders of both projects, so it follows both writes, and `working`
        // has by now lost the names that either branch skipped. With an org as the target this
        // step does not run.
        auto excluded =
            git_->git_bundle_exclusion(source, target, working, metadata_folder(workspace->source_project()),
                                       metadata_folder(workspace->target_project()), token);
        if (!excluded) return fail(std::move(excluded.error()));
        for (auto& [type, reasons] : *excluded) {
            for (auto& [name, reason] : reasons) {
                not_comparable.emplace(domain::ComponentKey{type, name}, std::move(reason));
            }
        }
    }

    if (names_not_utf8 > 0) {
        dependency::push_warning(warnings, fmt::format(fmt::runtime(kNamesNotUtf8Warning), names_not_utf8));
    }

    // An org side is replaced by the org found in the listing, so that the session carries its
    // listed id and username and not what the caller passed in. A git side goes in as given.
    const DeployEndpoint session_source = source_org ? DeployEndpoint{DeployEndpoint::Org{*source_org}} : source;
    const DeployEndpoint session_target = target_org ? DeployEndpoint{DeployEndpoint::Org{*target_org}} : target;
    // The graph is empty here unless the source is an org, because no other way runs the
    // expansion.
    auto session =
        build_session_from_endpoints(session_source, session_target, working, selection, retrieved, std::move(graph),
                                     std::move(warnings), layout_mode, api_version, allow_best_effort_on_production,
                                     retry_unexpected_errors_alone, token, not_comparable, target_commit, source_files);
    if (!session) return fail(std::move(session.error()));
    return session;
}

}  // namespace ambrel::app::compare
