// The package run of a deploy: layout elements collapsed into their layouts, tracking toggles spliced
// into the target's fields, then one of three roads (a git commit, a Best Effort package followed by
// the permission transfer, or one single package), and the assembly of the summary.

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/adaptation/row_notes.hpp"
#include "app/application_service.hpp"
#include "app/compare/compare_steps.hpp"
#include "app/deploy/deploy_details.hpp"
#include "app/deploy/deploy_use_case.hpp"
#include "app/deploy/fls_outcomes.hpp"
#include "app/deploy/message_format.hpp"
#include "app/deploy/org_bindings.hpp"
#include "metadata/layout/layout_merger.hpp"
#include "metadata/layout/layout_model.hpp"
#include "metadata/readers/custom_field_reader.hpp"
#include "metadata_types/name_rules.hpp"
#include "support/programming_error.hpp"

namespace ambrel::app::deploy {

namespace {

using domain::ComponentDeploymentResult;
using domain::ComponentDeploymentStatus;
using domain::ComponentDifference;

// The first placeholder of these layout and field texts is the component's name and the second,
// where there is one, the reason. The arguments at each call must keep that order.
constexpr std::string_view kLayoutUnreadableFromTarget = "Layout '{}' could not be read from the target: {}";
constexpr std::string_view kLayoutMissing = "Layout '{}' is no longer present in the target and could not be updated.";
constexpr std::string_view kLayoutUnreadable = "Layout '{}' could not be read: {}";
constexpr std::string_view kLayoutNotMerged = "Layout '{}' could not be updated: {}";
constexpr std::string_view kFieldUnreadableFromTarget = "Field '{}' could not be read from the target: {}";
constexpr std::string_view kFieldMissing =
    "Field '{}' is no longer present in the target; its tracking toggles were not deployed.";
constexpr std::string_view kFieldUnparsable = "Could not parse the target field document: {}";
// The branch label comes first, then the commit id.
constexpr std::string_view kCommitted = "Committed to {} as {}.";
// Every row of a deploy to a branch failed, each with its own sentence.
constexpr std::string_view kNothingCommitted = "Nothing was committed to {}.";
constexpr std::string_view kTransferFailed = "Permission transfer failed: {}";
constexpr std::string_view kNotAttemptedTransfer =
    "Permission transfer was not attempted because the container inventory failed.";
constexpr std::string_view kTransferCancelled =
    "Cancelled during the field-level security transfer; the package itself was deployed.";
// Makes up a container id from the kind's name and the container's name, for the git road, where
// the selection gives no id: a kind named "K" and a container "Sales" give "selected:K:Sales".
constexpr std::string_view kSelectedContainerId = "selected:{}:{}";
constexpr std::string_view kMissingDefinition = "selected field subject must have a source definition";

using deploy::format;

// Hash and equality through a pointer, for tables that look up values kept elsewhere.
struct PointeeHash {
    // Lets a table be keyed by address yet searched by value: two pointers to equal values hash
    // alike, and PointeeEqual then finds them equal. The values pointed to must neither move nor
    // change while the table is in use, and a null pointer may not be stored or looked up.
    template <class T>
    std::size_t operator()(const T* value) const noexcept {
        return std::hash<T>{}(*value);
    }
};
struct PointeeEqual {
    template <class T>
    bool operator()(const T* left, const T* right) const {
        return *left == *right;
    }
};

}  // namespace

// Splits element rows into two lists that run side by side: entry i of both comes from row i. The
// elements drive the merge, and the keys with their changes are kept so that
// spread_collapsed_results can later report on the original rows.
deploy::CollapsedLayoutRows collapse_layout_rows(const std::vector<const ComponentDifference*>& element_rows) {
    deploy::CollapsedLayoutRows collapsed;
    collapsed.elements.reserve(element_rows.size());
    collapsed.rows.reserve(element_rows.size());
    for (const ComponentDifference* row : element_rows) {
        auto parsed = metadata_types::parse_layout_element_name(row->key().name);
        // The caller passes only rows whose names it has already parsed, so a name that fails here
        // is a programming error and not a failed row.
        support::require(parsed.has_value(), "a collapsed layout row must be a layout element row");
        collapsed.elements.push_back(std::move(parsed->element));
        collapsed.rows.emplace_back(row->key(), row->change);
    }
    return collapsed;
}

// Undoes the collapse for reporting, so that the summary speaks of the rows the user chose and not
// of the layouts built from them.
std::vector<ComponentDeploymentResult> spread_collapsed_results(
    std::vector<ComponentDeploymentResult> results,
    const std::map<domain::ComponentKey, deploy::ElementRows>& expansions) {
    if (expansions.empty()) return results;
    std::vector<ComponentDeploymentResult> spread;
    spread.reserve(results.size());
    for (auto& result : results) {
        auto found = expansions.find(result.key);
        if (found == expansions.end()) {
            spread.push_back(std::move(result));
            continue;
        }
        // One result for a layout that stood for three element rows becomes three results in the
        // same place, each with its own key and change and all with the layout's message and
        // status. A layout that failed therefore fails all its elements.
        for (const auto& [key, change] : found->second)
            spread.push_back(ComponentDeploymentResult{key, result.message, change, result.status});
    }
    return spread;
}

// Replaces the element rows of each layout by one row that holds the target's layout with the
// chosen elements merged in. Only a cancel ends the call with an error; a layout that cannot be
// read or merged becomes a failure on each of its element rows, and the other rows go on.
UseCaseResult<deploy::LayoutCollapse> DeployRoad::collapse_layouts(const compare::ComparisonSession& session,
                                                                   std::vector<ComponentDifference> package_rows,
                                                                   const domain::CancellationToken& token) const {
    deploy::LayoutCollapse collapse;
    // Runs beside package_rows, index for index. An entry stays empty for a row of another type
    // and for a layout row whose name is not an element name; such rows pass through untouched.
    std::vector<std::optional<metadata_types::LayoutElementName>> parsed(package_rows.size());
    std::set<std::string> layout_names;
    for (std::size_t i = 0; i < package_rows.size(); ++i) {
        if (package_rows[i].key().metadata_type != metadata_types::MetadataType::Layout) continue;
        parsed[i] = metadata_types::parse_layout_element_name(package_rows[i].key().name);
        if (parsed[i]) layout_names.insert(parsed[i]->layout_name);
    }
    // With no element rows there is nothing to merge, so the target is not read at all.
    if (layout_names.empty()) {
        collapse.rows = std::move(package_rows);
        return collapse;
    }
    if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(live.error());
    auto documents =
        target_layout_reading().target_layout_reading(session.target(), layout_names, session.api_version(), token);
    if (!documents) {
        // A cancel stops the whole deploy. Any other reading error concerns only the layout
        // elements, which are failed below with the same reason while the remaining rows are kept
        // in their order.
        if (documents.error().kind == FailureKind::Cancelled) return std::unexpected(std::move(documents.error()));
        const std::string detail = sanitize_diagnostic(documents.error().first_message());
        for (std::size_t i = 0; i < package_rows.size(); ++i) {
            if (parsed[i])
                collapse.failures.push_back(adaptation::failed_result(
                    package_rows[i], format(kLayoutUnreadableFromTarget, parsed[i]->layout_name, detail)));
            else
                collapse.rows.push_back(std::move(package_rows[i]));
        }
        return collapse;
    }

    // Element rows grouped by layout, layouts in order of first appearance.
    std::map<std::string, std::vector<std::size_t>> groups;
    // The map alone would give the layouts by name. Rows of layouts B, A, B give the order B, A
    // here, and failures are reported in that order.
    std::vector<std::string> order;
    for (std::size_t i = 0; i < package_rows.size(); ++i) {
        if (!parsed[i]) continue;
        auto [group, first] = groups.try_emplace(parsed[i]->layout_name);
        // try_emplace reports true only when it creates the group, so each layout enters the order
        // once however many element rows it has.
        if (first) order.push_back(parsed[i]->layout_name);
        group->second.push_back(i);
    }

    // The collapsed row of each layout that merged, under the index of its first element row.
    std::map<std::size_t, ComponentDifference> collapsed;
    for (const auto& layout : order) {
        const std::vector<std::size_t>& indices = groups.at(layout);
        std::vector<const ComponentDifference*> members;
        members.reserve(indices.size());
        // These pointers into package_rows hold because the list is neither resized nor compacted
        // until every layout has been handled.
        for (std::size_t index : indices) members.push_back(&package_rows[index]);
        deploy::CollapsedLayoutRows elements = deploy::collapse_layout_rows(members);
        // The source document of the first element row serves for the whole layout; the documents
        // of the other members are not parsed.
        const ComponentDifference& first = *members.front();
        std::optional<std::string> problem;
        std::string merged;
        // The steps below form a chain in which the first problem ends the work on this layout:
        // the target must still have it, the source document must parse, and the merge must
        // succeed. Each case leaves either a problem or the merged text.
        auto target = documents->find(layout);
        if (target == documents->end()) {
            problem = format(kLayoutMissing, layout);
        } else if (auto model = metadata::layout::layout_reader::parse_layout_model(layout, first.source.document,
                                                                                    first.source.source_path);
                   !model) {
            problem = format(kLayoutUnreadable, layout, model.error().message());
        } else if (auto text = metadata::layout::layout_merger::merge_layout(target->second, *model, elements.elements);
                   !text) {
            problem = format(kLayoutNotMerged, layout, text.error().message());
        } else {
            merged = std::move(*text);
        }
        if (problem) {
            // One problem is reported on every member, since none of them can deploy without the
            // layout. No collapsed row is recorded, so the compaction below drops these members
            // from the package.
            for (const ComponentDifference* member : members)
                collapse.failures.push_back(adaptation::failed_result(*member, *problem));
            continue;
        }
        ComponentDifference row;
        // Takes the source out of the first element row instead of copying it. The key and change
        // of that row were already copied by collapse_layout_rows, and the later pass goes by the
        // parsed names and the index, never by the emptied row.
        row.source = std::move(package_rows[indices.front()].source);
        // The element key gives way to that of the whole layout. This has to happen before the
        // row's key is used for the expansions below.
        row.source.key = domain::ComponentKey{metadata_types::MetadataType::Layout, layout};
        row.source.document = std::move(merged);
        // Always an update, whatever the element rows say: an added or removed element still
        // changes a layout that was just found in the target.
        row.change = domain::ChangeKind::Update;
        row.deployable = true;
        row.deploy_scope = domain::MetadataDeployScope::Full;
        // Filed under the layout's key, the key its result is expected to come back with. This is
        // how spread_collapsed_results finds the element rows again.
        collapse.expansions.emplace(row.key(), std::move(elements.rows));
        collapsed.emplace(indices.front(), std::move(row));
    }

    // One pass in place: a collapsed row stands where its layout's first element row stood among the
    // others. Compacting the list it came in avoids a second list of every row.
    std::size_t kept = 0;
    // With rows F, L1, L2, G, where L1 and L2 belong to one merged layout, F stays at 0, the
    // collapsed row lands at 1, L2 is passed over and G moves from 3 to 2. Writing never overtakes
    // reading, because kept is at most i.
    for (std::size_t i = 0; i < package_rows.size(); ++i) {
        if (!parsed[i]) {
            // Until the first row is dropped both positions are the same, and the test keeps a row
            // from being moved onto itself.
            if (kept != i) package_rows[kept] = std::move(package_rows[i]);
            ++kept;
        } else if (auto found = collapsed.find(i); found != collapsed.end()) {
            package_rows[kept++] = std::move(found->second);
        }
    }
    // What lies past the kept rows is either moved from or belongs to element rows that were
    // merged or already reported as failures.
    package_rows.erase(package_rows.begin() + static_cast<std::ptrdiff_t>(kept), package_rows.end());
    collapse.rows = std::move(package_rows);
    return collapse;
}

// For a row that deploys only its tracking toggles, the document to send becomes the target's own
// field with the two toggles taken from the source. Everything else about the field stays as the
// target has it. As with layouts, only a cancel is an error of the call; other trouble fails
// single rows.
UseCaseResult<deploy::TrackingSplice> DeployRoad::splice_tracking_toggles(
    const compare::ComparisonSession& session, std::vector<ComponentDifference> rows,
    const domain::CancellationToken& token) const {
    deploy::TrackingSplice splice;
    std::set<std::string> field_names;
    // A set, so a field named by several rows is read from the target once.
    for (const auto& row : rows)
        if (row.deploy_scope == domain::MetadataDeployScope::TrackingOnly) field_names.insert(row.key().name);
    if (field_names.empty()) {
        splice.rows = std::move(rows);
        return splice;
    }
    if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(live.error());
    auto documents = tracking().target_field_reading(session.target(), field_names, session.api_version(), token);
    // Only a cancel returns here. Any other reading error is kept, and the loop below turns it
    // into a failure for each tracking row, so rows that deploy in full are not held up by it.
    if (!documents && documents.error().kind == FailureKind::Cancelled)
        return std::unexpected(std::move(documents.error()));
    const std::string detail = documents ? std::string() : sanitize_diagnostic(documents.error().first_message());
    // The rows are spliced in place and the failed ones erased afterwards, so no second list is built.
    std::vector<bool> failed(rows.size(), false);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ComponentDifference& row = rows[i];
        if (row.deploy_scope != domain::MetadataDeployScope::TrackingOnly) continue;
        // Notes the failure and marks the index but leaves the row in place: erasing it inside the
        // loop would shift the rows that are still to come.
        auto fail = [&](std::string message) {
            splice.failures.push_back(adaptation::failed_result(row, std::move(message)));
            failed[i] = true;
        };
        if (!documents) {
            fail(format(kFieldUnreadableFromTarget, row.key().name, detail));
            continue;
        }
        auto target = documents->find(row.key().name);
        if (target == documents->end()) {
            fail(format(kFieldMissing, row.key().name));
            continue;
        }
        // The toggles must be read before the row's document is replaced below, since that
        // document is the only place the source's values are taken from.
        const auto toggles =
            metadata::readers::field_reader::read_tracking_toggles(row.source.document, row.source.source_path);
        auto spliced =
            deploy_adaptation().splice_tracking(target->second, toggles.track_history, toggles.track_feed_history);
        if (!spliced) {
            fail(sanitize_diagnostic(format(kFieldUnparsable, spliced.error())));
            continue;
        }
        // Only the document changes. Key, change and scope remain, so the result of the package
        // still matches the row it came from.
        row.source.document = std::move(*spliced);
    }
    if (!splice.failures.empty()) {
        std::size_t index = 0;
        // The predicate is given a row and no index, so it counts its own calls; this relies on
        // the rows being tested once each from front to back. The counter is captured by reference
        // so that copies of the predicate share it.
        std::erase_if(rows, [&](const ComponentDifference&) { return failed[index++]; });
    }
    splice.rows = std::move(rows);
    return splice;
}

// Deploys in two steps: the package without permissions, then a transfer of the permissions whose
// rows succeeded or had nothing to deploy. Once the package has run, trouble with the transfer is
// told in notes and permission rows and no longer as an error, because the component results must
// reach the user.
UseCaseResult<deployment::DeploymentSummary> DeployRoad::run_best_effort_package(
    const compare::ComparisonSession& session, std::vector<ComponentDifference> rows_to_deploy,
    const std::vector<ComponentDifference>& permission_rows, const std::vector<domain::PermissionSubject>& subjects,
    domain::FlsMode fls_mode, const ports::ContainerSelection& containers,
    const std::optional<domain::ApexTestConfig>& tests, const domain::CancellationToken& token) const {
    // The empty selection, the None mode and the missing containers keep permissions out of the
    // package. They follow through fls_synchronization below, once it is known which rows
    // deployed.
    auto package =
        core().single_package_deployment(rows_to_deploy, domain::SelectedPermissions{}, domain::FlsMode::None,
                                         std::nullopt, domain::DeployMode::BestEffort, tests, session.source(),
                                         session.target_username(), session.api_version(), token);
    if (!package) return std::unexpected(std::move(package.error()));
    // The documents have been sent and are not read again, so they are released before the
    // transfer starts.
    rows_to_deploy.clear();

    deployment::DeploymentSummary summary;
    summary.component_results = std::move(package->component_results);
    // A package the org may have applied says to check the org, never to deploy again.
    for (auto& result : summary.component_results) {
        result.message = sanitize_diagnostic(result.message);
        if (!package->may_still_apply) deploy::advise_signing_in_again(result.message);
    }
    summary.deployed_count = package->deployed_count;
    summary.tests = package->tests;
    summary.package_completed = package->package_completed;
    summary.deploy_mode = domain::DeployMode::BestEffort;
    if (package->test_failures) summary.detail_notes.leading_notes.push_back(*package->test_failures);
    for (const auto& note : package->notes) summary.detail_notes.trailing_notes.push_back(sanitize_diagnostic(note));

    // One pass over the permission rows: each row's subject, the row of each key (for the results) and
    // the first row of each subject (for the field definitions of the transfer). The tables point into
    // the rows and into `row_subjects`, so no key or subject is copied for a lookup. The selection
    // refuses a subject that two rows share; the first such subject is kept for that refusal.
    std::vector<std::optional<domain::PermissionSubject>> row_subjects;
    row_subjects.reserve(permission_rows.size());
    // The list is filled completely before the tables take addresses of its elements. Adding a
    // subject later could move them all and leave the tables pointing at nothing.
    for (const auto& row : permission_rows) row_subjects.push_back(row.permission_subject());
    std::unordered_map<const domain::ComponentKey*, std::size_t, PointeeHash, PointeeEqual> row_of_key;
    std::unordered_map<const domain::PermissionSubject*, std::size_t, PointeeHash, PointeeEqual> row_of_subject;
    std::optional<std::string> duplicate;
    row_of_key.reserve(permission_rows.size());
    row_of_subject.reserve(permission_rows.size());
    for (std::size_t i = 0; i < permission_rows.size(); ++i) {
        if (!row_subjects[i]) continue;
        const domain::PermissionSubject& subject = *row_subjects[i];
        // try_emplace keeps the first row of a subject, and its definition is the one used for the
        // transfer. The duplicate is only remembered here: it becomes a programming error further
        // down, and only if there is something to transfer.
        if (!row_of_subject.try_emplace(&subject, i).second && !duplicate) {
            const auto* field = std::get_if<domain::PermissionSubject::Field>(&subject.value);
            duplicate = field != nullptr ? format(deploy::kDuplicateSelectedField, field->object, field->field)
                                         : format(deploy::kDuplicateSelectedSubject, subject.api_name());
        }
        // A later row of the same key gives that key's subject.
        row_of_key.insert_or_assign(&permission_rows[i].key(), i);
    }
    std::vector<const domain::PermissionSubject*> transfer;
    std::unordered_set<const domain::PermissionSubject*, PointeeHash, PointeeEqual> taken;
    taken.reserve(subjects.size() + summary.component_results.size());
    // The subjects handed in come first and in their order; those of deployed rows follow. A
    // subject equal to an earlier one is skipped, even when it lives at another address.
    for (const auto& subject : subjects)
        if (taken.insert(&subject).second) transfer.push_back(&subject);
    for (const auto& result : summary.component_results) {
        if (result.status != ComponentDeploymentStatus::Succeeded) continue;
        auto found = row_of_key.find(&result.key);
        // Results with no permission row behind them, such as a component that carries no
        // permission subject, have nothing to add to the transfer.
        if (found == row_of_key.end()) continue;
        const domain::PermissionSubject* subject = &*row_subjects[found->second];
        if (taken.insert(subject).second) transfer.push_back(subject);
    }
    // Without a transfer mode the package alone was asked for. The summary goes back with no
    // permission rows, and a remembered duplicate is not raised.
    if (fls_mode == domain::FlsMode::None) return summary;
    // The permissions of a row that did not deploy have nothing to go to: each such subject (unless an
    // unchanged row carries it too) is said with the row's own failure, never left out silently.
    std::vector<deploy::NotDeployedPermission> not_deployed;
    std::unordered_set<const domain::PermissionSubject*, PointeeHash, PointeeEqual> said;
    for (const auto& result : summary.component_results) {
        if (result.status == ComponentDeploymentStatus::Succeeded) continue;
        auto found = row_of_key.find(&result.key);
        if (found == row_of_key.end()) continue;
        const domain::PermissionSubject* subject = &*row_subjects[found->second];
        // A subject already in the transfer will get its own result, so it is not reported as left
        // behind. The second test keeps a subject shared by two failed rows from being said twice;
        // the first row's message stands.
        if (taken.contains(subject) || !said.insert(subject).second) continue;
        // Holds the address of the message inside component_results, so that list must not be
        // resized or reordered until say_not_deployed_permissions has used it.
        not_deployed.push_back({subject, &result.message});
    }

    if (!transfer.empty()) {
        if (duplicate) support::fail_precondition(std::move(*duplicate));
        domain::SelectedPermissions selection;
        for (const domain::PermissionSubject* subject : transfer) {
            if (const auto* field = std::get_if<domain::PermissionSubject::Field>(&subject->value)) {
                // The transfer may take a field from the subjects handed in, yet its definition
                // can only come from a permission row. A field without such a row therefore breaks
                // a precondition.
                const auto row = row_of_subject.find(subject);
                support::require(row != row_of_subject.end(), kMissingDefinition);
                selection.fields.emplace(domain::FieldKey{field->object, field->field},
                                         permission_rows[row->second].source.to_custom_field_definition());
            } else {
                selection.subjects.insert(*subject);
            }
        }
        // Gives every chosen container and subject a row when the transfer itself returned none.
        // It replaces the permission results, so it must run before anything is added to them.
        auto unsettled = [&](std::string_view message) {
            summary.fls_results = deploy::unsettled_fls_results(containers, selection.all_subjects(), message);
        };
        // A cancel after the package leaves the package's rows standing: they say what the org holds now.
        auto synchronised = token.is_cancelled() ? UseCaseResult<deployment::fls_synchronizer::FlsSyncOutcome>(
                                                       std::unexpected(WorkflowFailure::cancelled()))
                                                 : core().fls_synchronization(session.source(), session.target(),
                                                                              selection, fls_mode, containers, token);
        // On success the synchroniser's own rows stand. The two branches below build rows instead,
        // one for a cancel and one for any other failure, and neither touches the component
        // results.
        if (synchronised) {
            summary.fls_results = std::move(synchronised->rows);
            for (const auto& note : synchronised->notes)
                summary.detail_notes.trailing_notes.push_back(sanitize_diagnostic(note));
        } else if (synchronised.error().kind == FailureKind::Cancelled) {
            unsettled(deploy::kTransferCancelledRow);
            // Only a package that deployed something may be said to be deployed; one in which every
            // component failed has an outcome per row too.
            const bool deployed =
                std::ranges::any_of(summary.component_results, [](const ComponentDeploymentResult& result) {
                    return result.status == ComponentDeploymentStatus::Succeeded;
                });
            // Both conditions are needed: the note says the package was deployed, which would be
            // untrue for a package that did not complete or in which no component succeeded.
            if (package->package_completed && deployed)
                summary.detail_notes.leading_notes.emplace_back(kTransferCancelled);
        } else {
            unsettled(kNotAttemptedTransfer);
            summary.detail_notes.leading_notes.push_back(format(kTransferFailed, synchronised.error().detail_text()));
        }
    }
    // Has to follow the transfer, which assigns the permission results as a whole and would wipe
    // out rows added earlier. The sort comes after it so that both groups end up in one order.
    deploy::say_not_deployed_permissions(not_deployed, containers, summary);
    deploy::sort_fls_results(summary.fls_results);
    for (auto& result : summary.fls_results) result.message = sanitize_diagnostic(result.message);
    return summary;
}

// Runs the steps all roads share around the one that fits the target and mode: check the orgs,
// collapse layouts, splice toggles, take the road, then spread the layout results back and add the
// rows that failed on the way. Preparation comes first so that a gated deploy can still stop
// before anything is sent.
UseCaseResult<deployment::DeploymentSummary> DeployRoad::run_deploy(
    const compare::ComparisonSession& session, const std::vector<ComponentDifference>& rows,
    std::vector<ComponentDifference> package_rows, const std::vector<domain::PermissionSubject>& subjects,
    domain::FlsMode fls_mode, const ports::ContainerSelection& containers, domain::DeployMode deploy_mode,
    const std::optional<domain::ApexTestConfig>& tests, const domain::CancellationToken& token) const {
    // Comes before any reading or sending, so that an alias that now leads to another org stops
    // the deploy at once.
    if (auto bound = validate_session_org_bindings(session, token); !bound) return std::unexpected(bound.error());
    const bool org_target = session.target().is_org();
    // For an org in any mode but BestEffort, one row that cannot be prepared stops the whole
    // deploy. A Best Effort deploy and a commit to a branch go on with the other rows and report
    // the failures at the end.
    const bool gated = deploy_mode != domain::DeployMode::BestEffort && org_target;
    auto not_deployed = [&](const std::string& message) {
        return std::unexpected(
            WorkflowFailure::operation(sanitize_diagnostic(format(deploy::kNotDeployedMessage, message))));
    };

    auto collapse = collapse_layouts(session, std::move(package_rows), token);
    if (!collapse) return std::unexpected(std::move(collapse.error()));
    // Only the first failure is told, and the toggles are not even looked at, since the deploy is
    // over either way.
    if (gated && !collapse->failures.empty()) return not_deployed(collapse->failures.front().message);
    // Works on the rows the collapse returned. The collapsed layouts among them carry the scope
    // Full, so the splice passes them by.
    auto spliced = splice_tracking_toggles(session, std::move(collapse->rows), token);
    if (!spliced) return std::unexpected(std::move(spliced.error()));
    if (gated && !spliced->failures.empty()) return not_deployed(spliced->failures.front().message);

    // The permission rows are the rows themselves unless tracking toggles failed; no copy otherwise.
    std::vector<ComponentDifference> remaining_rows;
    if (!spliced->failures.empty()) {
        std::set<domain::ComponentKey> failed;
        // A field whose toggles could not be prepared is not deployed, so its permission must not
        // travel either. Rows are matched by key because rows is a different list from the package
        // rows.
        for (const auto& failure : spliced->failures) failed.insert(failure.key);
        for (const auto& row : rows)
            if (!failed.contains(row.key())) remaining_rows.push_back(row);
    }
    // Refers to one of two lists without copying the usual one. remaining_rows is declared outside
    // the block above so that it lives as long as this reference.
    const std::vector<ComponentDifference>& permission_rows = spliced->failures.empty() ? rows : remaining_rows;
    std::vector<ComponentDeploymentResult> failures = std::move(collapse->failures);
    failures.insert(failures.end(), std::make_move_iterator(spliced->failures.begin()),
                    std::make_move_iterator(spliced->failures.end()));

    deployment::DeploymentSummary summary;
    if (!org_target) {
        ports::MergedContainers merged_containers;
        if (fls_mode != domain::FlsMode::None) {
            domain::SelectedPermissions selection = deploy::associate_selected_permissions(permission_rows);
            // Permissions are merged only when there are subjects and a known list of containers
            // that is not empty. Otherwise merged_containers stays empty and the commit carries
            // the component rows alone.
            if (!selection.empty() && containers && !containers->empty()) {
                if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(live.error());
                std::vector<domain::FlsContainer> chosen;
                std::vector<ports::ContainerKey> pairs;
                for (const auto& [kind, name] : *containers) {
                    domain::FlsContainer container;
                    // A branch deploy has just kind and name to go on, so the id is made up from
                    // them and the name doubles as the label.
                    container.id = format(kSelectedContainerId, domain::name(kind), name);
                    container.api_name = name;
                    container.label = name;
                    container.kind = kind;
                    container.retrievable = true;
                    chosen.push_back(std::move(container));
                    pairs.emplace_back(kind, name);
                }
                // Kept in a local so that both iterators of the set below come from the same list.
                const auto all = selection.all_subjects();
                const std::set<domain::PermissionSubject> subject_set(all.begin(), all.end());
                auto source_documents = git().container_document_reading(session.source(), chosen, subject_set, token);
                if (!source_documents) return std::unexpected(std::move(source_documents.error()));
                if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(live.error());
                // Source and target documents are both read, and merged, before the commit begins.
                // A failure in any of the three returns while the branch is still as it was.
                auto target_documents = git().git_container_reading(session.target(), pairs, token);
                if (!target_documents) return std::unexpected(std::move(target_documents.error()));
                auto merged = git().container_document_merge(*source_documents, *target_documents, selection, fls_mode);
                if (!merged) return std::unexpected(std::move(merged.error()));
                merged_containers = std::move(*merged);
            }
        }
        // The deploy to the branch works from the rows and documents it is given: the compare's workspace is needed
        // no more, and is removed beside it. The use case's own close, before the results, then finds the session
        // closed, or tries again where this close failed and says so.
        std::exception_ptr close_thrown;
        // Declared after close_thrown on purpose: locals are destroyed in reverse order, so the
        // thread is joined on every way out before the exception slot it writes to goes away.
        std::jthread closing;
        try {
            closing = std::jthread([&session, &close_thrown] {
                try {
                    (void)session.close();
                } catch (...) {
                    // An exception that left the thread's function would end the program, so it is
                    // carried over to the calling thread and thrown again there.
                    close_thrown = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            // No thread to be had: the use case's own close removes the workspace.
        }
        // Runs while the workspace may be closing, so it is handed the rows and merged documents
        // and must not depend on files of that workspace.
        auto commit = git().git_commit(session.target(), spliced->rows, merged_containers.documents,
                                       session.source_label(), session.target_commit(), session.source_files(), token);
        // Joined before close_thrown is read, as the other thread may still be writing it, and
        // before either outcome is returned. The thread is not joinable when it could not be
        // started.
        if (closing.joinable()) closing.join();
        if (close_thrown) std::rethrow_exception(close_thrown);
        if (!commit) return std::unexpected(std::move(commit.error()));
        summary.component_results = std::move(commit->results);
        for (auto& result : summary.component_results) result.message = sanitize_diagnostic(result.message);
        // Leading notes read last first: the commit, then what the deploy says of it.
        for (auto it = commit->notes.rbegin(); it != commit->notes.rend(); ++it) {
            // Notes n1 and n2 are pushed as n2, n1, and the commit sentence goes on after them;
            // read from the last, that gives the commit, n1, n2.
            summary.detail_notes.leading_notes.push_back(*it);
        }
        // An empty commit id means that no commit was made, and both the sentence and the
        // permission results depend on that.
        const std::string committed = commit->commit.empty()
                                          ? format(kNothingCommitted, session.target_label())
                                          : format(kCommitted, session.target_label(), commit->commit);
        // Needs the component results as the commit gave them, under the collapsed layout keys, so
        // it comes before the spread at the end.
        summary.fls_results =
            committed_fls_results(merged_containers, summary.component_results, commit->commit.empty(), committed);
        summary.detail_notes.leading_notes.push_back(committed);
        summary.package_completed = true;
        // The mode asked for plays no part in a branch deploy: rows fail one by one and the rest
        // are committed, which is how Best Effort reports.
        summary.deploy_mode = domain::DeployMode::BestEffort;
    } else if (deploy_mode == domain::DeployMode::BestEffort) {
        auto best_effort = run_best_effort_package(session, std::move(spliced->rows), permission_rows, subjects,
                                                   fls_mode, containers, tests, token);
        if (!best_effort) return std::unexpected(std::move(best_effort.error()));
        summary = std::move(*best_effort);
    } else {
        domain::SelectedPermissions selection;
        // This road sends the permissions inside the package, so two rows with the same subject
        // are refused before anything is sent. In None mode the selection stays empty.
        if (fls_mode != domain::FlsMode::None) selection = deploy::associate_selected_permissions(permission_rows);
        auto package =
            core().single_package_deployment(spliced->rows, selection, fls_mode, containers, deploy_mode, tests,
                                             session.source(), session.target_username(), session.api_version(), token);
        if (!package) return std::unexpected(std::move(package.error()));
        summary.component_results = std::move(package->component_results);
        // A package the org may have applied says to check the org, never to deploy again.
        for (auto& result : summary.component_results) {
            result.message = sanitize_diagnostic(result.message);
            if (!package->may_still_apply) deploy::advise_signing_in_again(result.message);
        }
        summary.fls_results = std::move(package->fls_results);
        for (auto& result : summary.fls_results) {
            result.message = sanitize_diagnostic(result.message);
            if (!package->may_still_apply) deploy::advise_signing_in_again(result.message);
        }
        deploy::sort_fls_results(summary.fls_results);
        // Only this road hands on quick deploy data; on the other two the summary keeps its
        // default.
        summary.quick_deploy = std::move(package->quick_deploy);
        summary.deployed_count = package->deployed_count;
        summary.tests = package->tests;
        summary.package_completed = package->package_completed;
        summary.deploy_mode = deploy_mode;
        // The Apex test failures say why a validation or an all-or-nothing deploy was refused.
        if (package->test_failures) summary.detail_notes.leading_notes.push_back(*package->test_failures);
        for (const auto& note : package->notes)
            summary.detail_notes.trailing_notes.push_back(sanitize_diagnostic(note));
    }

    // All three roads meet here. The spread must come before the early failures are added, because
    // those already stand under the keys of the original rows and need no expansion.
    summary.component_results =
        deploy::spread_collapsed_results(std::move(summary.component_results), collapse->expansions);
    summary.component_results.reserve(summary.component_results.size() + failures.size());
    for (auto& failure : failures) {
        // These messages were made before the road was taken and have not passed through the
        // cleaning the roads give their own results, so it is done here.
        failure.message = sanitize_diagnostic(failure.message);
        summary.component_results.push_back(std::move(failure));
    }
    return summary;
}

}  // namespace ambrel::app::deploy
