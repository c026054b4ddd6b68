// The use cases around the compare: listings, login, the Apex test and container screens, the
// record-data checks and the quick deploy. Each polls its token first and passes port failures on
// unchanged.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "apex_tests/test_candidates.hpp"
#include "app/application_service.hpp"
#include "app/compare/compare_steps.hpp"
#include "app/deploy/deploy_details.hpp"
#include "app/deploy/org_bindings.hpp"
#include "data/key_readiness/external_keys_state.hpp"
#include "record_data/registry.hpp"
#include "text/text.hpp"

namespace ambrel::app {

namespace {

using data::bundles::transfer::Layer;
using metadata_types::MetadataType;

// Used when kind and name both match a deployed row exactly. A match that differs in letter case
// gets the next text instead, which also names the row.
constexpr std::string_view kOwnRowContainerReason = "This container is deployed as metadata by its own comparison row.";
// The type and name of the deployed row whose name differs from the container's only in letter case (text::fold_case).
constexpr std::string_view kOtherSpellingRowContainerReason =
    "This container is deployed as metadata by the comparison row {} {}, whose name differs from its own only in "
    "letter case, which the org does not tell apart.";
// Replaces a component's own message when that component succeeded but the job as a whole failed,
// since its own text would suggest that it was deployed.
constexpr std::string_view kRolledBackMessage =
    "Deployment failed; no components were deployed (transaction rolled back).";
// The fields are the component's type, its full name, the wire id of its status and its message,
// in that order.
constexpr std::string_view kQuickDeployNoteFormat = "{} {} [{}]: {}";
// The listing kind of constraint models among the Revenue Cloud listings.
constexpr std::uint8_t kConstraintModelListing = 1;

// The result type must be named at each call, because no argument lets the compiler deduce it.
template <class T>
UseCaseResult<T> cancelled_failure() {
    return std::unexpected(WorkflowFailure::cancelled());
}

// The record object the health fix deletes for a layer; the first three layers are never deleted.
std::optional<std::string_view> deletable_object(Layer layer) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when a layer is added.
    switch (layer) {
        case Layer::ProductRelatedComponent: return "ProductRelatedComponent";
        case Layer::ProductSellingModelOption: return "ProductSellingModelOption";
        case Layer::PricebookEntry: return "PricebookEntry";
        // A layer without an object name is left out of the deletion request by
        // `fix_target_health`, so its records are not touched even when a chosen finding lists
        // them.
        case Layer::ProductClassification:
        case Layer::Product2:
        case Layer::ProductComponentGroup: return std::nullopt;
    }
    // Reached only by a value outside the enumerators; it counts as not deletable.
    return std::nullopt;
}

}  // namespace

UseCaseResult<std::vector<endpoint::OrgAlias>> QuillaryApplicationService::list_orgs(
    const domain::CancellationToken& token) const {
    if (token.is_cancelled()) return cancelled_failure<std::vector<endpoint::OrgAlias>>();
    return core_->org_alias_listing(token);
}

UseCaseResult<std::vector<cli::catalogs::SalesforceObject>> QuillaryApplicationService::list_source_objects(
    const endpoint::DeployEndpoint& source, const std::optional<endpoint::DeployEndpoint>& target, MetadataType type,
    const domain::CancellationToken& token) const {
    using Listing = std::vector<cli::catalogs::SalesforceObject>;
    if (token.is_cancelled()) return cancelled_failure<Listing>();
    // These two types get their own refusal for a git source. The check has to come before the
    // general git branch below, which would otherwise pass them to the git listing.
    const bool record_type = type == MetadataType::ProductBundle || type == MetadataType::ConstraintModel;
    if (record_type && source.is_git()) {
        return std::unexpected(WorkflowFailure::operation(kRecordsBetweenOrgsOnlyMessage));
    }
    if (type.is_data_record()) return std::unexpected(WorkflowFailure::operation(compare::kRecordDataSelectedMessage));
    // From here on the source is an org, which the dereference of `source.org()` on the next line
    // relies on.
    if (source.is_git()) return git_->git_component_listing(source, target, type, token);
    const std::string& alias = source.org()->org.alias;
    // An alias made only of spaces counts as missing, and the call ends with a Validation failure
    // before an org listing starts.
    if (text::trim(alias).empty()) {
        return std::unexpected(WorkflowFailure::single(FailureKind::Validation, kSelectSourceMessage));
    }
    const metadata_types::TypeDescriptor& descriptor = type.descriptor();
    const auto& strategy = descriptor.listing_strategy.value;
    if (std::holds_alternative<metadata_types::ListingStrategy::Objects>(strategy)) {
        return core_->object_listing(alias, alias, token);
    }
    if (const auto* metadata_api = std::get_if<metadata_types::ListingStrategy::MetadataApi>(&strategy)) {
        return core_->metadata_listing(std::string(metadata_api->type_name), alias, token);
    }
    // `std::get` throws when the variant holds another alternative, so each strategy other than
    // Objects, MetadataApi and RevenueCloud needs a branch above this line.
    const auto& revenue = std::get<metadata_types::ListingStrategy::RevenueCloud>(strategy);
    // Only the constraint model kind is tested; every other kind value falls through to the
    // product bundle listing.
    if (revenue.kind == kConstraintModelListing) return bundle_->constraint_model_listing(alias, token);
    return bundle_->product_bundle_listing(alias, token);
}

UseCaseResult<cli::CreatedOrgAlias> QuillaryApplicationService::create_org_alias(
    const std::string& alias, const std::string& instance_url, const std::vector<endpoint::OrgAlias>& known_aliases,
    const domain::CancellationToken& token) const {
    if (token.is_cancelled()) return cancelled_failure<cli::CreatedOrgAlias>();
    return login_->alias_login(alias, instance_url, known_aliases, token);
}

UseCaseResult<std::vector<domain::ApexTestCandidate>> QuillaryApplicationService::list_apex_tests(
    const compare::ComparisonSession& session, const compare::SelectedKeys& selected,
    const domain::CancellationToken& token) const {
    using Candidates = std::vector<domain::ApexTestCandidate>;
    if (token.is_cancelled()) return cancelled_failure<Candidates>();
    // Taken from the compare's rows and the selection, so these names are there even when no
    // target org can be asked.
    std::vector<std::string> session_names = apex_tests::session_test_names(session.rows(), selected);
    std::vector<std::string> target_names;
    // A git target has no username: the listing would refuse a blank org as a programming error, so
    // the candidates then come from the session's own classes alone.
    if (!text::trim(session.target_username()).empty()) {
        auto listed = core_->apex_class_listing(session.target_username(), token);
        // A failed listing ends the call. It does not fall back to the session's names, which
        // would pass off a partial list as complete.
        if (!listed) return std::unexpected(std::move(listed.error()));
        target_names.reserve(listed->size());
        for (cli::catalogs::SalesforceObject& object : *listed) target_names.push_back(std::move(object.api_name));
    }
    // Polled again because the listing may have taken a while and the token may have been
    // cancelled meanwhile.
    if (token.is_cancelled()) return cancelled_failure<Candidates>();
    return apex_tests::collect_test_candidates(std::move(session_names), std::move(target_names));
}

// Takes the containers matched between source and target and blocks those that the deploy already
// covers with a row of their own. Blocked choices stay in the list with a reason, so the user can
// see why they cannot be picked.
UseCaseResult<std::vector<domain::FlsContainerChoice>> QuillaryApplicationService::match_fls_containers(
    const compare::ComparisonSession& session, const compare::SelectedKeys& selected,
    const domain::CancellationToken& token) const {
    if (token.is_cancelled()) return cancelled_failure<std::vector<domain::FlsContainerChoice>>();
    auto choices = core_->container_matching(session.source(), session.target(), token);
    if (!choices) return choices;
    const std::set<ports::ContainerKey> deploying = deploy::deploying_container_pairs(session, selected);
    // The org folds letter case in these names: a deployed row's name in another spelling is that row's
    // container too, and deploying both would give the org one container twice.
    std::map<ports::ContainerKey, std::string> folded;
    // The kind is part of the key, so equal names of different kinds do not block each other. If
    // two deployed names fold to the same key, `emplace` keeps the first one, and the reason names
    // that row.
    for (const auto& [kind, name] : deploying) folded.emplace(ports::ContainerKey{kind, text::fold_case(name)}, name);
    for (domain::FlsContainerChoice& choice : *choices) {
        // The exact match is tested first because an exact name would also be found in the folded
        // map and get the wrong reason. With a deployed row "Sales", the choice "Sales" gets the
        // own-row reason, while the choice "SALES" of the same kind gets the text that names the
        // row "Sales".
        if (deploying.contains(ports::ContainerKey{choice.kind, choice.api_name})) {
            choice.selectable = false;
            choice.block_reason = std::string(kOwnRowContainerReason);
            continue;
        }
        const auto row = folded.find(ports::ContainerKey{choice.kind, text::fold_case(choice.api_name)});
        if (row == folded.end()) continue;
        choice.selectable = false;
        choice.block_reason =
            fmt::format(fmt::runtime(kOtherSpellingRowContainerReason), domain::name(choice.kind), row->second);
    }
    return choices;
}

UseCaseResult<data::key_readiness::ExternalKeysState> QuillaryApplicationService::check_external_keys(
    const std::string& source_org, const std::string& target_org, const domain::CancellationToken& token) const {
    using State = data::key_readiness::ExternalKeysState;
    if (token.is_cancelled()) return cancelled_failure<State>();
    // Both orgs are asked about the same set of objects, so the two listings can be compared
    // object by object.
    const std::set<std::string> objects = record_data::registry::external_id_objects();
    auto source = schema_->external_key_field_listing(source_org, objects, token);
    if (!source) return std::unexpected(std::move(source.error()));
    // A cancellation during the source listing is noticed here and spares the target listing.
    if (token.is_cancelled()) return cancelled_failure<State>();
    auto target = schema_->external_key_field_listing(target_org, objects, token);
    if (!target) return std::unexpected(std::move(target.error()));
    return data::key_readiness::external_keys_state(*source, *target);
}

// Plans the health check only for the product bundles that this deploy would write as records. It
// collects their source documents by name and leaves the check itself to the bundle port.
UseCaseResult<data::bundles::transfer::HealthReport> QuillaryApplicationService::check_target_health(
    const compare::ComparisonSession& session, const compare::SelectedKeys& selected,
    const domain::CancellationToken& token) const {
    if (token.is_cancelled()) return cancelled_failure<data::bundles::transfer::HealthReport>();
    std::map<std::string, std::string> documents;
    for (const domain::ComponentDifference& row : session.rows()) {
        if (row.key().metadata_type != MetadataType::ProductBundle) continue;
        // A bundle row counts only if it deploys as records and is deployable; the next line also
        // drops unchanged and unselected rows.
        if (row.deploy_scope != domain::MetadataDeployScope::Records || !row.deployable) continue;
        if (row.change == domain::ChangeKind::NoChange || !selected.contains(row.key())) continue;
        // If two rows had the same name, the document of the later one would win.
        documents.insert_or_assign(row.key().name, row.source.document);
    }
    // With no bundle to check, the answer is an empty report and the port is not called. The test
    // has to come before `documents` is moved into the request.
    if (documents.empty()) return data::bundles::transfer::HealthReport{};
    const data::bundles::transfer::RecordDeployRequest request{
        .source_org = session.source_username(),
        .target_org = session.target_username(),
        .source_label = session.source_label(),
        .target_label = session.target_label(),
        .documents = std::move(documents),
        .api_version = session.api_version(),
    };
    return bundle_->target_health_planning(request, token);
}

// Turns the chosen findings into record ids grouped by object and has the bundle port delete them
// in the target org. The report is taken as given and not planned again here.
UseCaseResult<data::bundles::transfer::FixOutcome> QuillaryApplicationService::fix_target_health(
    const compare::ComparisonSession& session, const data::bundles::transfer::HealthReport& report,
    const std::set<std::size_t>& chosen_findings, const domain::CancellationToken& token) const {
    if (token.is_cancelled()) return cancelled_failure<data::bundles::transfer::FixOutcome>();
    data::bundles::transfer::TargetFixRequest request{
        .target_org = session.target_username(), .records = {}, .api_version = session.api_version()};
    // The request keeps the layers in the order in which `fixable_ids_of` yields them. If the
    // chosen findings cover Product2 and PricebookEntry, only the PricebookEntry ids get into the
    // request.
    for (auto& [layer, ids] : report.fixable_ids_of(chosen_findings)) {
        if (const auto object = deletable_object(layer))
            request.records.emplace_back(std::string(*object), std::move(ids));
    }
    // Without this return, a choice that covers no deletable layer would still call the deletion
    // port with an empty list.
    if (request.records.empty()) return data::bundles::transfer::FixOutcome{};
    return bundle_->target_record_deletion(request, token);
}

// Sends the validated job and turns the answer into a deployment summary. A plain port failure is
// returned as a failure. An answer that was not sent, or whose outcome is unknown, gives a summary
// that lists each validated row as failed. Otherwise the summary is built from the components in
// the answer.
UseCaseResult<deployment::DeploymentSummary> QuillaryApplicationService::quick_deploy(
    const domain::QuickDeployTicket& ticket, const std::vector<domain::ComponentDeploymentResult>& validated,
    const domain::CancellationToken& token) const {
    if (token.is_cancelled()) return cancelled_failure<deployment::DeploymentSummary>();
    auto answer = quick_deploy_->quick_deployment(ticket.job_id, ticket.target_org_alias, token);
    deployment::DeploymentSummary summary;
    // All or nothing is also why a failed job turns its successful components into failed rows
    // further down.
    summary.deploy_mode = domain::DeployMode::AllOrNothing;
    summary.quick_deploy_performed = true;
    // An error is passed on only while the token is not cancelled. Past this line a missing answer
    // therefore means a cancellation, which the branch for an unknown outcome handles.
    if (!answer && !token.is_cancelled()) return std::unexpected(std::move(answer.error()));
    // Without rows of its own, the quick deploy's results name every validated row, failed with what the
    // command said, instead of hiding them.
    const auto every_validated_row_says = [&](const std::string& said, bool refused_sign_in) {
        // The text is sanitised first and cut afterwards, so the limit applies to what is shown.
        // The sign-in advice comes after the cut and so cannot be lost to it.
        std::string message(text::first_chars(core_->diagnostic_sanitizer(said), kDiagnosticCharacterLimit));
        if (refused_sign_in) deploy::advise_signing_in_again(message);
        for (const domain::ComponentDeploymentResult& row : validated) {
            // Key and operation come from the validated row, so the list shows the same components
            // as the validation; only message and status are new.
            summary.component_results.push_back(domain::ComponentDeploymentResult{
                .key = row.key,
                .message = message,
                .operation = row.operation,
                .status = domain::ComponentDeploymentStatus::Failed,
            });
        }
        // Runs after the rows are added, because the details are built from the summary.
        // `package_completed` keeps its default on this path, unlike after a full answer.
        deploy::build_details([this](const std::string& text) { return sanitize_diagnostic(text); }, summary);
        return summary;
    };
    if (answer && answer->not_sent) {
        // Nothing was sent (the org refused the sign-in): the validated job is untouched, so its ticket stays
        // for another quick deploy, and the rows say how to sign in again.
        summary.quick_deploy = ticket;
        return every_validated_row_says(*answer->not_sent, true);
    }
    if (!answer || answer->may_still_apply) {
        // Cancelled once the command went out, or the command gave no outcome: the org may have applied
        // the job or may still apply it. A command without an outcome may not have sent anything at all:
        // its ticket stays for another quick deploy, which the org refuses by itself once the validation is
        // spent.
        if (answer) summary.quick_deploy = ticket;
        // An answer brings its own text; without one, the first message of the cancellation
        // failure is used. No sign-in advice is added, since a refused sign-in was handled above.
        return every_validated_row_says(answer ? *answer->may_still_apply : answer.error().first_message(), false);
    }

    for (const deployment::QuickDeployComponent& component : answer->components) {
        // In a failed job, a component with `success` true counts as rolled back: it is marked
        // failed and gets the fixed message. One with `success` false is failed too but keeps its
        // own message, which says what went wrong. In a successful job, the component's own flag
        // decides.
        const bool rolled_back = !answer->succeeded && component.success;
        const bool failed = rolled_back || !component.success;
        std::string message = rolled_back
                                  ? std::string(kRolledBackMessage)
                                  : std::string(text::first_chars(core_->diagnostic_sanitizer(component.message),
                                                                  kDiagnosticCharacterLimit));
        const domain::ComponentDeploymentStatus status =
            failed ? domain::ComponentDeploymentStatus::Failed : domain::ComponentDeploymentStatus::Succeeded;
        // A row needs a known metadata type for its key. A component whose type name is not known
        // becomes a trailing note instead, so its outcome is still reported.
        if (const auto type = MetadataType::from_api_name(component.type)) {
            summary.component_results.push_back(domain::ComponentDeploymentResult{
                .key = domain::ComponentKey{*type, component.full_name},
                .message = std::move(message),
                .operation = component.created ? domain::ChangeKind::Add : domain::ChangeKind::Update,
                .status = status,
            });
        } else {
            summary.detail_notes.trailing_notes.push_back(fmt::format(fmt::runtime(kQuickDeployNoteFormat),
                                                                      component.type, component.full_name,
                                                                      domain::wire_id(status), message));
        }
    }
    // Set for a failed job as well as a successful one: the statuses of the rows carry the
    // outcome, and `quick_deploy` stays unset because no ticket is handed back.
    summary.package_completed = true;
    // Has to follow the loop, so that both the rows and the trailing notes are in the summary when
    // the details are built.
    deploy::build_details([this](const std::string& text) { return sanitize_diagnostic(text); }, summary);
    return summary;
}

}  // namespace ambrel::app
