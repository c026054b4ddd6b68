// The deploy use case: entry checks, the selection and its edited documents, the adaptation passes,
// the row groups, the org bindings, the model expansion, the product bundle records, the package run,
// and everything after it up to the details text.

#include "app/deploy/deploy_use_case.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "app/application_service.hpp"
#include "app/compare/compare_steps.hpp"
#include "app/deploy/deploy_details.hpp"
#include "app/deploy/message_format.hpp"
#include "app/deploy/org_bindings.hpp"
#include "app/deploy/target_change_watch.hpp"
#include "text/text.hpp"

namespace ambrel::app::deploy {

namespace {

using domain::ChangeKind;
using domain::ComponentDeploymentResult;
using domain::ComponentDeploymentStatus;
using domain::ComponentDifference;
using domain::MetadataDeployScope;

constexpr std::string_view kMissingObject = "Missing target object '{}': select its object row or deselect its fields.";
constexpr std::string_view kNameClaimed =
    "Another selected row already claims the name \"{}\"; only one record row per name can be transferred.";
constexpr std::string_view kBundleNotReported = "The record transfer did not report this bundle.";
constexpr std::string_view kBundlesBeforeFailure = "Product bundle rows processed before the package failed:";
constexpr std::string_view kCancelledBeforeSent = "Cancelled before this component was sent.";

// Only additions and updates count as changed. A selected row of any other kind can still be in
// the deploy's row list for its permissions, but it fails both row tests below and so joins
// neither the package nor a record transfer.
bool is_changed(const ComponentDifference& row) {
    return row.change == ChangeKind::Add || row.change == ChangeKind::Update;
}

bool is_metadata_row(const ComponentDifference& row) {
    return (row.deploy_scope == MetadataDeployScope::Full || row.deploy_scope == MetadataDeployScope::TrackingOnly) &&
           row.deployable && is_changed(row);
}

bool is_record_row_of(const ComponentDifference& row, metadata_types::MetadataType type) {
    return row.key().metadata_type == type && row.deploy_scope == MetadataDeployScope::Records && row.deployable &&
           is_changed(row);
}

// The first failed result among the passes that cannot leave rows behind.
const ComponentDeploymentResult* first_blocking_failure(const deploy::DeployPassRecords& records) {
    // The order of this list decides which failure is reported: if both the group pass and the
    // definition pass failed rows, the group's first one is returned. The pointer leads into
    // `records` and is good only as long as that object is left unchanged.
    for (const deploy::FailedResults* failed : {&records.permission_set_groups.failed, &records.release_versions.failed,
                                                &records.context_definitions.failed, &records.definitions.failed}) {
        if (!failed->empty()) return &failed->front();
    }
    return nullptr;
}

// An empty optional means that the mode is allowed. Best effort has one condition of its own and
// returns early, so the record and git checks below apply to the other modes only.
std::optional<WorkflowFailure> mode_refusal(const compare::ComparisonSession& session,
                                            const compare::SelectedKeys& selected, domain::DeployMode mode) {
    if (mode == domain::DeployMode::BestEffort) {
        if (session.target_org_class() == TargetOrgClass::Production && !session.allow_best_effort_on_production())
            return WorkflowFailure::single(FailureKind::Validation, deploy::kProductionBestEffortRefusal);
        return std::nullopt;
    }
    // Outside best effort one selected record row is enough to refuse the whole deploy. A record
    // row that is unchanged, not deployable or not selected does not count, so a comparison that
    // merely lists such rows can still be validated.
    for (const auto& row : session.rows()) {
        if (row.deploy_scope == MetadataDeployScope::Records && row.deployable && is_changed(row) &&
            selected.contains(row.key()))
            return WorkflowFailure::single(FailureKind::Validation, deploy::kRecordsNeedBestEffort);
    }
    // A validation must not change anything, and a git target would receive a commit.
    if (mode == domain::DeployMode::ValidateOnly && session.target().is_git())
        return WorkflowFailure::single(FailureKind::Validation, deploy::kGitValidateRefusal);
    return std::nullopt;
}

}  // namespace

WorkflowFailure close_preserving_session(const compare::ComparisonSession& session, WorkflowFailure failure) {
    // The failure passed in stays the main one. Errors from the close are attached as suppressed
    // messages, so the caller still sees why the deploy ended and also learns that the session did
    // not close properly.
    if (auto closed = session.close(); !closed) {
        for (const auto& message : closed.error().messages) failure.add_suppressed(message);
    }
    return failure;
}

// Works in two steps: collect the objects that the comparison would add to the target, then look
// for selected fields whose object is among them but is not selected itself. Such a field would
// arrive in the target without its object.
std::expected<void, WorkflowFailure> validate_object_prerequisites(const compare::ComparisonSession& session,
                                                                   const compare::SelectedKeys& selected) {
    std::map<std::string, domain::ComponentKey> created;
    for (const auto& row : session.rows()) {
        const auto type = row.key().metadata_type;
        const bool object_definition = type == metadata_types::MetadataType::CustomObject ||
                                       type == metadata_types::MetadataType::CustomMetadataType ||
                                       type == metadata_types::MetadataType::PlatformEvent;
        // The whole key is kept beside the name because three metadata types can define an object,
        // and the selection is searched by key. If two rows share a name, `emplace` keeps the
        // first.
        if (object_definition && row.change == ChangeKind::Add && row.deployable)
            created.emplace(row.key().name, row.key());
    }
    // Without an object that the deploy creates, no field can miss one.
    if (created.empty()) return {};
    // A set, so an object with several selected fields is named once, and the sentences come out
    // in name order.
    std::set<std::string> missing;
    for (const auto& key : selected) {
        if (key.metadata_type != metadata_types::MetadataType::CustomField) continue;
        // The object is the part before the first dot: `Invoice__c.Total__c` gives `Invoice__c`.
        // For a name without a dot `find` returns `npos`, and the whole name is taken.
        const std::string object = key.name.substr(0, key.name.find('.'));
        auto found = created.find(object);
        // An object that is not in `created` is not reported, since this comparison has no
        // deployable row that adds it.
        if (found != created.end() && !selected.contains(found->second)) missing.insert(object);
    }
    if (missing.empty()) return {};
    std::vector<std::string> sentences;
    for (const auto& object : missing) sentences.push_back(fmt::format(fmt::runtime(kMissingObject), object));
    return std::unexpected(
        WorkflowFailure::single(FailureKind::Validation, fmt::format("{}", fmt::join(sentences, " "))));
}

// Checks that each org side of the session still fits the alias listing. A side without an org
// gives a null pointer and is skipped, and with no org on either side the listing is not
// requested. One listing serves both sides, so they are judged against the same state.
UseCaseResult<void> DeployRoad::validate_session_org_bindings(const compare::ComparisonSession& session,
                                                              const domain::CancellationToken& token) const {
    if (auto live = compare::throw_if_cancelled(token); !live) return live;
    const auto* source = session.source().org();
    const auto* target = session.target().org();
    if (source != nullptr || target != nullptr) {
        auto aliases = core().org_alias_listing(token);
        if (!aliases) return std::unexpected(std::move(aliases.error()));
        if (source != nullptr) {
            auto bound =
                deploy::validate_session_org_binding(deploy::kSourceSideLabel, source->org.alias,
                                                     session.source_username(), session.source_org_id(), *aliases);
            if (!bound) return bound;
        }
        if (target != nullptr) {
            auto bound =
                deploy::validate_session_org_binding(deploy::kTargetSideLabel, target->org.alias,
                                                     session.target_username(), session.target_org_id(), *aliases);
            if (!bound) return bound;
        }
    }
    // A cancel that arrived while the listing was being read is reported here, even when both
    // bindings hold.
    return compare::throw_if_cancelled(token);
}

// Runs the whole deploy. Each return goes through `fail` or `finish`, and both close the session,
// so a new early exit must use one of them as well. `fail` gives up the results and returns an
// error; `finish` returns a summary and is used once something may have changed in the target.
UseCaseResult<deployment::DeploymentSummary> DeployRoad::deploy(
    const compare::ComparisonSession& session, const compare::SelectedKeys& selected, domain::FlsMode fls_mode,
    const ports::ContainerSelection& containers, domain::DeployMode deploy_mode,
    const std::optional<domain::ApexTestConfig>& tests, const domain::CancellationToken& token) const {
    auto fail = [&](WorkflowFailure failure) -> UseCaseResult<deployment::DeploymentSummary> {
        return std::unexpected(deploy::close_preserving_session(session, std::move(failure)));
    };
    // The target already changed: a failing close must not hide the summary (or a validation's ticket).
    auto finish = [&](deployment::DeploymentSummary summary) -> UseCaseResult<deployment::DeploymentSummary> {
        // The close comes before the details are built, so that a note about a failed close is
        // already in the summary when its text is put together.
        if (auto closed = session.close(); !closed) {
            summary.detail_notes.trailing_notes.push_back(
                fmt::format(fmt::runtime(deploy::kCloseFailedNote), sanitize_diagnostic(closed.error().detail_text())));
        }
        deploy::build_details([this](const std::string& text) { return sanitize_diagnostic(text); }, summary);
        return summary;
    };
    if (auto refusal = mode_refusal(session, selected, deploy_mode)) return fail(std::move(*refusal));
    if (auto ready = deploy::validate_object_prerequisites(session, selected); !ready)
        return fail(std::move(ready.error()));

    // Selection: copies of the selected deployable rows, unchanged ones only when permissions travel.
    std::vector<ComponentDifference> rows;
    rows.reserve(std::min(selected.size(), session.rows().size()));
    for (const auto& row : session.rows()) {
        if (!row.deployable || !selected.contains(row.key())) continue;
        if (is_changed(row) || fls_mode != domain::FlsMode::None) rows.push_back(row);
    }
    // An unchanged row a compare of two branches did not read carries its documents from here on, and an org
    // packages a branch's files from the workspace, where the compare read them.
    if (auto read = session.read_unread_sources(rows, token); !read) return fail(std::move(read.error()));
    if (session.target().is_org()) {
        if (auto written = session.write_source_files(rows, token); !written) return fail(std::move(written.error()));
    }
    // The overrides are applied to the copies in `rows`, after the documents missing from them
    // have been read and before the first pass, so the passes work on the edited documents.
    if (auto applied = session.apply_source_overrides(rows); !applied)
        return fail(WorkflowFailure::operation(applied.error().message()));

    // The passes, in this order; each sees the rows as the previous ones left them.
    const auto& adaptation = deploy_adaptation();
    deploy::DeployPassRecords records;
    auto groups = adaptation.filter_permission_set_groups(service_, session, rows, token);
    if (!groups) return fail(std::move(groups.error()));
    records.permission_set_groups = std::move(*groups);
    auto release_versions = adaptation.filter_context_release_versions(service_, session, rows, token);
    if (!release_versions) return fail(std::move(release_versions.error()));
    records.release_versions = std::move(*release_versions);
    auto context_definitions = adaptation.filter_context_definitions(service_, session, rows, token);
    if (!context_definitions) return fail(std::move(context_definitions.error()));
    records.context_definitions = std::move(*context_definitions);
    // Permission sets and profiles are trimmed only where a rejected one cannot stop the package.
    if (deploy_mode == domain::DeployMode::BestEffort) {
        // Both passes are handed the same `catalogs`, which the retries after the package run use
        // again. In the other modes these two records stay empty, and applying them later adds no
        // note and no result.
        auto permission_sets = adaptation.filter_permission_sets(service_, session, rows, records.catalogs, token);
        if (!permission_sets) return fail(std::move(permission_sets.error()));
        records.permission_sets = std::move(*permission_sets);
        auto profiles = adaptation.filter_profiles(service_, session, rows, records.catalogs, token);
        if (!profiles) return fail(std::move(profiles.error()));
        records.profiles = std::move(*profiles);
    }
    auto status = adaptation.filter_expression_set_version_status(service_, session, rows, deploy_mode, token);
    if (!status) return fail(std::move(status.error()));
    records.version_status = std::move(*status);
    // This pass returns its record directly and takes no token, so there is no error to pass on.
    // Rows that it rejects are found in `failed`, which the check below reads.
    records.definitions = adaptation.filter_expression_set_definitions(core(), session, rows);
    // In these modes a row failed by one of the checked passes ends the deploy before the package
    // run. In best effort, or with a git target, the deploy goes on and the failed row is added to
    // the summary when its pass record is applied.
    if (deploy_mode != domain::DeployMode::BestEffort && session.target().is_org()) {
        if (const auto* blocking = first_blocking_failure(records)) {
            return fail(WorkflowFailure::operation(
                sanitize_diagnostic(fmt::format(fmt::runtime(deploy::kNotDeployedMessage), blocking->message))));
        }
    }

    // Package and model rows are copied because they are moved or expanded later, while `rows`
    // must stay whole for the run and the retries. Bundle rows are pointers into `rows`, so that
    // vector must not grow or be reordered from here on. A row that fits no group, such as an
    // unchanged one, remains in `rows` alone.
    std::vector<ComponentDifference> package_rows;
    package_rows.reserve(rows.size());
    std::vector<const ComponentDifference*> bundle_rows;
    std::vector<ComponentDifference> model_rows;
    for (const auto& row : rows) {
        if (is_metadata_row(row))
            package_rows.push_back(row);
        else if (is_record_row_of(row, metadata_types::MetadataType::ProductBundle))
            bundle_rows.push_back(&row);
        else if (is_record_row_of(row, metadata_types::MetadataType::ConstraintModel))
            model_rows.push_back(row);
    }

    // The bindings are checked after the passes and ahead of the record transfer and the package
    // run, so a session whose alias no longer matches ends before either of them starts.
    if (auto bound = validate_session_org_bindings(session, token); !bound) return fail(std::move(bound.error()));
    // Only a model row can clash with a metadata row's key.
    std::set<domain::ComponentKey> metadata_keys;
    if (!model_rows.empty())
        for (const auto& row : package_rows) metadata_keys.insert(row.key());
    // The rows made from the models join the package, but `expansion` itself must live on:
    // `collapse` needs it to fold their results back, and the model transfer at the end reads it
    // too.
    auto expansion = expand_model_rows(session, model_rows, metadata_keys, token);
    if (!expansion) return fail(std::move(expansion.error()));
    model_rows.clear();
    package_rows.insert(package_rows.end(), std::make_move_iterator(expansion->rows.begin()),
                        std::make_move_iterator(expansion->rows.end()));
    expansion->rows.clear();

    std::vector<ComponentDeploymentResult> bundle_results;
    if (!bundle_rows.empty()) {
        // A sorted copy settles who owns a name. `try_emplace` keeps the first row it meets, so of
        // two rows with the same name but different keys the one with the smaller key wins,
        // whatever their order in the comparison. `bundle_rows` keeps its order for the results.
        std::vector<const ComponentDifference*> sorted = bundle_rows;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto* left, const auto* right) { return left->key() < right->key(); });
        std::map<std::string, const ComponentDifference*> claims;
        for (const auto* row : sorted) claims.try_emplace(row->key().name, row);
        data::bundles::transfer::RecordDeployRequest request;
        request.source_org = session.source_username();
        request.target_org = session.target_username();
        request.source_label = session.source_label();
        request.target_label = session.target_label();
        for (const auto& [name, row] : claims) request.documents.emplace(name, row->source.document);
        request.api_version = session.api_version();
        auto transferred = bundle().product_bundle_transfer(request, token);
        // Only a cancelled transfer ends the deploy here. With any other error each bundle row
        // gets a result, and the package still goes out.
        if (!transferred && transferred.error().kind == FailureKind::Cancelled)
            return fail(std::move(transferred.error()));
        // The map holds pointers into `*transferred`, which must therefore stay in place until the
        // results are built. If a name is reported twice, the later outcome is used.
        std::map<std::string, const deployment::RecordRowOutcome*> outcomes;
        if (transferred)
            for (const auto& outcome : *transferred) outcomes.insert_or_assign(outcome.name, &outcome);
        const std::string failure_text =
            transferred ? std::string() : sanitize_diagnostic(transferred.error().first_message());
        for (const auto* row : bundle_rows) {
            // The result starts as failed, so the branches for a failed transfer and for a claimed
            // name only have to fill in the message. The claim is tested before the outcome
            // because an outcome is filed by name: without that order the losing row would be
            // given the result of the row that was really sent.
            ComponentDeploymentResult result{row->key(), {}, row->change, ComponentDeploymentStatus::Failed};
            const std::string& name = row->key().name;
            if (!transferred) {
                result.message = failure_text;
            } else if (claims.at(name) != row) {
                result.message = fmt::format(fmt::runtime(kNameClaimed), name);
            } else if (auto found = outcomes.find(name); found != outcomes.end()) {
                result.status =
                    found->second->success ? ComponentDeploymentStatus::Succeeded : ComponentDeploymentStatus::Failed;
                result.message = sanitize_diagnostic(found->second->message);
            } else {
                // A sent bundle without an outcome is neither a success nor a failure, so it is
                // marked as not attempted.
                result.status = ComponentDeploymentStatus::NotAttempted;
                result.message = std::string(kBundleNotReported);
            }
            bundle_results.push_back(std::move(result));
        }
    }

    // Leaves out the container pairs that this deploy itself sends. With three chosen pairs, one
    // of them deploying, two remain. If no containers were given the optional stays empty, which
    // differs from a selection whose pairs were all removed: that one holds an empty set.
    ports::ContainerSelection run_containers;
    if (containers) {
        const auto pairs = deploy::deploying_container_pairs(session, selected);
        run_containers.emplace();
        for (const auto& pair : *containers)
            if (!pairs.contains(pair)) run_containers->insert(pair);
    }

    // A cancel once the record transfer went out leaves its writes in the target: the deploy ends on the
    // transfer's rows, and no metadata row is sent after it, nor any permission of the selection. So
    // does one that comes later, while the package run still only reads (the org bindings, the layouts
    // and tracked fields of the target) and has sent nothing.
    std::vector<ComponentDeploymentResult> never_sent;
    // These results have to be prepared now, because `package_rows` is moved into the run and
    // could not be listed after a cancel that comes during it.
    if (!bundle_rows.empty()) {
        never_sent.reserve(package_rows.size());
        for (const auto& row : package_rows) {
            never_sent.push_back(ComponentDeploymentResult{row.key(), std::string(kCancelledBeforeSent), row.change,
                                                           ComponentDeploymentStatus::NotAttempted});
        }
    }
    // Moves `never_sent` and `bundle_results` out, so it can be called only once; both callers
    // return its result at once. The unsent rows pass through `collapse` like real results, so
    // that model rows appear as they were selected and not in their expanded form.
    const auto cancelled_after_transfer = [&]() -> UseCaseResult<deployment::DeploymentSummary> {
        deployment::DeploymentSummary summary;
        summary.component_results = std::move(never_sent);
        summary = expansion->collapse(std::move(summary));
        bundle_results.reserve(bundle_results.size() + summary.component_results.size());
        std::move(summary.component_results.begin(), summary.component_results.end(),
                  std::back_inserter(bundle_results));
        summary.component_results = std::move(bundle_results);
        if (fls_mode != domain::FlsMode::None) {
            std::set<domain::PermissionSubject> unsent;
            for (const auto& row : rows) {
                // Changed record rows are skipped; unchanged rows and changed metadata rows can
                // each name a permission subject. The set lists a subject shared by several rows
                // once.
                if (row.change != ChangeKind::NoChange && !is_metadata_row(row)) continue;
                if (auto subject = row.permission_subject()) unsent.insert(std::move(*subject));
            }
            summary.fls_results = deploy::unsettled_fls_results(
                run_containers, std::vector<domain::PermissionSubject>(unsent.begin(), unsent.end()),
                deploy::kTransferCancelledRow);
            deploy::sort_fls_results(summary.fls_results);
        }
        summary.deploy_mode = deploy_mode;
        return finish(std::move(summary));
    };
    if (!bundle_rows.empty() && token.is_cancelled()) return cancelled_after_transfer();

    // Unchanged rows are not part of the package, so their permission subjects reach the run
    // through this list. It is empty when no permissions travel, as unchanged rows were then left
    // out of `rows`.
    std::vector<domain::PermissionSubject> subjects;
    for (const auto& row : rows) {
        if (row.change != ChangeKind::NoChange) continue;
        if (auto subject = row.permission_subject()) subjects.push_back(std::move(*subject));
    }
    // Wraps the caller's token for the run, and can tell afterwards whether the package had begun.
    // The plain token cannot: it only says that a cancel was asked for.
    const deploy::TargetChangeWatch package_token(token);
    auto run = run_deploy(session, rows, std::move(package_rows), subjects, fls_mode, run_containers, deploy_mode,
                          tests, package_token);
    // This has to come before the test of `run`. A run stopped by the cancel may return an error,
    // and the deploy would then end in `fail`, with the transferred bundles listed only as
    // suppressed text and not as results.
    if (!bundle_rows.empty() && token.is_cancelled() && !package_token.began()) return cancelled_after_transfer();
    if (!run) {
        WorkflowFailure failure = std::move(run.error());
        // A failure carries no component results, so what the transfer did to the target is kept
        // as text, one line per bundle with its name, status and message.
        if (!bundle_results.empty()) {
            std::string listing(kBundlesBeforeFailure);
            for (const auto& result : bundle_results)
                listing += fmt::format("\n{}: {} — {}", result.key.name, domain::name(result.status), result.message);
            failure.add_suppressed(listing);
        }
        return fail(std::move(failure));
    }

    // After the package: the model rows folded back, the bundle rows first, then the pass records and
    // their retries in a fixed order.
    deployment::DeploymentSummary summary = expansion->collapse(std::move(*run));
    // A cancel that came once the package had gone to the target ends the deploy on what the package
    // did: no retry sends anything after it (activation and model transfer stop on the token).
    if (token.is_cancelled()) summary.package_completed = false;
    if (!bundle_results.empty()) {
        bundle_results.reserve(bundle_results.size() + summary.component_results.size());
        std::move(summary.component_results.begin(), summary.component_results.end(),
                  std::back_inserter(bundle_results));
        summary.component_results = std::move(bundle_results);
    }
    // One snapshot object serves the three moments below: each take replaces the one before, which
    // no step uses any more by then.
    deploy::MessageSnapshots snapshots;
    // Taken before any pass note is applied, so it holds the messages as the run and the record
    // transfer left them. Both the permission set retry and the profile retry compare against this
    // state.
    const deploy::MessageSnapshot& first_snapshot = snapshots.take(summary.component_results);
    // Each row's notes and, once a retry trimmed it, its latest document, for the unexpected-error
    // retries at the end.
    deploy::RetriedRows retried;
    // Each note goes to two places: into the row's message, and into `retried`, so that a later
    // resend of the row can carry it again. A record applied without this helper would lose its
    // notes on such a resend.
    const auto apply = [&summary, &retried](const auto& record) {
        record.apply(summary);
        retried.add_notes(record.notes);
    };
    apply(records.permission_sets);
    adaptation.retry_rejected_permission_sets(service_, session, rows, summary, deploy_mode,
                                              records.permission_sets.notes, first_snapshot, records.catalogs, retried,
                                              token);
    apply(records.profiles);
    adaptation.retry_rejected_profiles(service_, session, rows, summary, deploy_mode, records.profiles.notes,
                                       first_snapshot, records.catalogs, retried, token);
    apply(records.permission_set_groups);
    adaptation.retry_rejected_permission_set_groups(service_, session, rows, summary, deploy_mode,
                                                    records.permission_set_groups.target_names, retried, token);
    // By now the messages include the permission set, profile and group notes and whatever their
    // retries changed, but not yet the notes of the next two passes.
    const deploy::MessageSnapshot& second_snapshot = snapshots.take(summary.component_results);
    // One retry follows these two passes. It gets the release version notes separately, besides
    // the listings and the documents from before the field filter, because it starts again from
    // those documents.
    apply(records.release_versions);
    apply(records.context_definitions);
    adaptation.retry_rejected_context_definitions(
        service_, session, rows, summary, deploy_mode, records.context_definitions.source_listing,
        records.context_definitions.target_listing, records.context_definitions.documents_before_filter,
        second_snapshot, records.release_versions.notes, retried, token);
    apply(records.version_status);
    apply(records.definitions);
    const deploy::MessageSnapshot& third_snapshot = snapshots.take(summary.component_results);
    // Comes after every pass record has been applied, so the snapshot and `retried` hold all
    // notes. The returned count is handed to the isolated retry, which therefore has to run
    // second.
    const std::size_t redeployed = adaptation.retry_unexpected_errors(service_, session, rows, summary, deploy_mode,
                                                                      third_snapshot, retried, token);
    adaptation.retry_unexpected_errors_isolated(service_, session, rows, summary, deploy_mode, redeployed, retried,
                                                token);
    // Activation and model transfer come last because they work from the component results: a row
    // that only a retry brought into the target is then seen with its final status.
    activate_deployed_expression_set_versions(session, records.version_status.pending_activations,
                                              summary.component_results, deploy_mode, token);
    transfer_deployed_models(session, *expansion, summary.component_results, token);

    return finish(std::move(summary));
}

}  // namespace ambrel::app::deploy
