// The model rows of a deploy: their expansion into ExpressionSetDefinition rows before the package,
// the fold of the definition results back onto the model rows, the activation of deployed expression
// set versions and the constraint model transfer after it.

#include <fmt/format.h>

#include <filesystem>
#include <iterator>
#include <utility>

#include "app/adaptation/row_notes.hpp"
#include "app/application_service.hpp"
#include "app/compare/compare_steps.hpp"
#include "app/deploy/deploy_details.hpp"
#include "app/deploy/deploy_use_case.hpp"
#include "app/deploy/message_format.hpp"
#include "metadata/adaptation/expression_set_version_status.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "text/text.hpp"

namespace ambrel::app::deploy {

namespace {

using domain::ComponentDeploymentStatus;

// Looked up at run time in `expand_model_rows`; when the lookup finds no type, all model rows fail
// with `kTypeMissingMessage`.
constexpr std::string_view kDefinitionWireId = "ExpressionSetDefinition";
constexpr std::string_view kGitTargetMessage = "Constraint models are transferred to an org target only.";
constexpr std::string_view kTypeMissingMessage = "The ExpressionSetDefinition type is not available in this build.";
constexpr std::string_view kUnreadableMessage = "The Constraint Model document could not be read: {}.";
constexpr std::string_view kNoDefinitionMessage =
    "The comparison carries no definition document for {}; nothing was deployed.";
constexpr std::string_view kInvalidNameMessage =
    "The Constraint Model name {} is not a valid API name; nothing was deployed.";
constexpr std::string_view kNoPathMessage =
    "The package path of the definition {} could not be derived; nothing was deployed.";
constexpr std::string_view kAlsoSelectedMessage =
    "The Expression Set Definition {} is also selected as its own row; deploy only one of them.";
// Filled with the definition name first and the reason second. The patterns are checked only when
// a message is made, so a changed placeholder count must be matched at the call.
constexpr std::string_view kListingMessage = "The target's versions of {} could not be listed: {}.";
constexpr std::string_view kDeployedMessage = "Definition {} deployed.";
constexpr std::string_view kNotReportedModel = "The model transfer did not report this model.";

// The model row's folder two levels up joined with the definition's relative path.
std::string definition_path(const std::filesystem::path& model_path, const std::string& relative) {
    // Counts path elements, not characters. "models/A.xml" has two and nothing above its folder,
    // so the relative path is used alone; "src/models/A.xml" has three and gives "src" joined with
    // the relative path.
    const auto count = static_cast<std::size_t>(std::distance(model_path.begin(), model_path.end()));
    if (count <= 2) return relative;
    return (model_path.parent_path().parent_path() / relative).string();
}

using deploy::format;

}  // namespace

// Chooses the wording by which of the two counts is zero, one or more. Two travelling versions and
// one left out, V1, give "2 versions travel Inactive; 1 active in the target was left out of the
// package: V1."
std::string model_versions_note(std::size_t travelling, const std::vector<std::string>& left_out) {
    const std::size_t left = left_out.size();
    const std::string names = fmt::format("{}", fmt::join(left_out, ", "));
    if (travelling == 0) {
        if (left == 0) return "No versions travel in the package.";
        if (left == 1) return format("1 version is active in the target and was left out of the package: {}.", names);
        return format("All {} versions are active in the target and were left out of the package: {}.", left, names);
    }
    if (left == 0) {
        if (travelling == 1) return "1 version travels Inactive.";
        return format("All {} versions travel Inactive.", travelling);
    }
    // Both counts are above zero here. The first half carries no full stop because the second half
    // follows it after a semicolon.
    std::string first =
        travelling == 1 ? std::string("1 version travels Inactive") : format("{} versions travel Inactive", travelling);
    std::string second = left == 1 ? format("1 active in the target was left out of the package: {}.", names)
                                   : format("{} active in the target were left out of the package: {}.", left, names);
    return first + "; " + second;
}

// Rewrites definition results in place, so each keeps its position in the summary, and results
// with other keys pass through untouched. Run it before `transfer_deployed_models`, which looks
// its rows up by the model key set here.
deployment::DeploymentSummary ModelExpansion::collapse(deployment::DeploymentSummary summary) const {
    if (!models.empty()) {
        for (auto& result : summary.component_results) {
            auto entry = models.find(result.key);
            if (entry == models.end()) continue;
            const deploy::ExpandedModel& model = entry->second;
            // Reads `result.key.name` while the key is still the definition's; the key is replaced
            // only below. Moving the message out is harmless because it is assigned again before
            // the iteration ends.
            std::string second = result.status == ComponentDeploymentStatus::Succeeded
                                     ? format(kDeployedMessage, result.key.name)
                                     : std::move(result.message);
            std::string message = model.note;
            deploy::append_row_note(message, second);
            result.key = model.model;
            result.operation = model.change;
            result.message = std::move(message);
        }
    }
    // Runs even when no model was expanded, so rows that all failed before the package still reach
    // the summary.
    summary.component_results.insert(summary.component_results.end(), failed.begin(), failed.end());
    return summary;
}

// Handles each model row on its own: parse the document, check the name and path, refuse a clash
// with a selected metadata row, list the target's versions, then plan the definition document. A
// row that fails a step goes to `failed` and the loop moves on; only cancellation makes the whole
// call return an error. The checks that need no org come first, so a row they refuse costs no
// listing request.
UseCaseResult<deploy::ModelExpansion> DeployRoad::expand_model_rows(
    const compare::ComparisonSession& session, const std::vector<domain::ComponentDifference>& model_rows,
    const std::set<domain::ComponentKey>& metadata_keys, const domain::CancellationToken& token) const {
    deploy::ModelExpansion expansion;
    if (model_rows.empty()) return expansion;
    // For conditions that rule out every row alike. It is called before the loop has added
    // anything, so the returned expansion holds failures only.
    auto fail_all = [&](std::string_view message) {
        for (const auto& row : model_rows)
            expansion.failed.push_back(adaptation::failed_result(row, std::string(message)));
        return expansion;
    };
    if (session.target().is_git()) return fail_all(kGitTargetMessage);
    const auto definition_type = metadata_types::metadata_type_by_wire_id(kDefinitionWireId);
    if (!definition_type) return fail_all(kTypeMissingMessage);
    const auto& adaptation = deploy_adaptation();
    const std::string target_alias = session.target_label();

    for (const auto& row : model_rows) {
        const std::string& name = row.key().name;
        auto parsed = adaptation.parse_model_document(row.source.document);
        if (!parsed) {
            expansion.failed.push_back(
                adaptation::failed_result(row, format(kUnreadableMessage, sanitize_diagnostic(parsed.error()))));
            continue;
        }
        // A document can parse and still carry no definition; one of only whitespace counts as
        // none.
        if (text::trim(parsed->definition).empty()) {
            expansion.failed.push_back(adaptation::failed_result(row, format(kNoDefinitionMessage, name)));
            continue;
        }
        if (!metadata::adaptation::expression_set_version_status::is_valid_definition_name(name)) {
            expansion.failed.push_back(adaptation::failed_result(row, format(kInvalidNameMessage, name)));
            continue;
        }
        auto relative = definition_type->descriptor().content_format.decomposed_path(name);
        // Two layers are tested: the call may fail, or succeed without a path. Both must hold a
        // value before `**relative` is read further down.
        if (!relative || !relative->has_value()) {
            expansion.failed.push_back(adaptation::failed_result(row, format(kNoPathMessage, name)));
            continue;
        }
        const domain::ComponentKey definition_key{*definition_type, name};
        // The single package refuses two rows of one key, and the collapse would fold both results
        // onto the model row.
        if (metadata_keys.contains(definition_key)) {
            expansion.failed.push_back(adaptation::failed_result(row, format(kAlsoSelectedMessage, name)));
            continue;
        }
        // Checked before each listing request, so a cancel stops the loop between rows. The error
        // replaces the expansion, and rows already expanded are dropped with it.
        if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(live.error());
        auto listed = procedure_versions().expression_set_version_listing(target_alias, name, token);
        if (!listed) {
            // Cancellation ends the whole expansion; any other listing failure costs only this
            // row.
            if (listed.error().kind == FailureKind::Cancelled) return std::unexpected(std::move(listed.error()));
            expansion.failed.push_back(adaptation::failed_result(
                row, format(kListingMessage, name, sanitize_diagnostic(listed.error().first_message()))));
            continue;
        }
        // The names of the versions active in the target now. The planner gets them to decide
        // which versions stay out of the package; with V1 active and V2 inactive, the set is just
        // V1.
        std::set<std::string> active;
        for (const auto& record : *listed)
            if (record.active) active.insert(record.api_name);
        auto planned = adaptation.plan_package_versions(parsed->definition, active);
        if (!planned) {
            expansion.failed.push_back(
                adaptation::failed_result(row, format(kUnreadableMessage, sanitize_diagnostic(planned.error()))));
            continue;
        }
        // Stands in for the model row in the package. It takes the edited flag and change kind
        // from that row, while its document is the planned one without the versions left out.
        domain::ComponentDifference definition;
        definition.source.key = definition_key;
        definition.source.source_path = definition_path(row.source.source_path, **relative);
        definition.source.document = std::move(planned->document);
        definition.deployable = true;
        definition.body_changed = false;
        definition.definition_changed = true;
        definition.edited = row.edited;
        definition.change = row.change;
        definition.deploy_scope = domain::MetadataDeployScope::Full;
        // Stored under the definition's key, because the package reports its result under that key
        // and `collapse` searches by it. The travelling count includes versions without a name,
        // and the document kept is the model row's own, not the planned definition.
        expansion.models.insert_or_assign(
            definition_key,
            deploy::ExpandedModel{
                row.key(), deploy::model_versions_note(planned->kept.size() + planned->unnamed, planned->left_out),
                row.source.document, row.change});
        expansion.rows.push_back(std::move(definition));
    }
    return expansion;
}

namespace {

// The texts of the activation step fall into two groups: those saying a version "is still active"
// belong to exits before a deactivation, and those saying no version is active belong to exits
// after one or to a failed activation. Keep that split when adding an exit, since the user relies
// on it to know the state of the target.
constexpr std::string_view kActivationCancelled = "Activation cancelled: {} is still active.";
constexpr std::string_view kListingSkipped =
    "Activation skipped: the target's versions could not be read ({}); {} is still active.";
constexpr std::string_view kVersionMissing =
    "Activation skipped: the target lists no {} after the deploy; {} is still active.";
constexpr std::string_view kAlreadyActive = "Already active in the target.";
constexpr std::string_view kDeactivationCancelled =
    "Activation cancelled after {} was deactivated; no version of {} is active now — activate one in Setup.";
constexpr std::string_view kDeactivationFailed =
    "Activation failed: {} could not be deactivated ({}); {} is still active.";
constexpr std::string_view kActivatedAfter = "Activated in the target; {} deactivated.";
constexpr std::string_view kActivated = "Activated in the target.";
// Takes the version, the reason and then the definition, in that order.
constexpr std::string_view kActivationFailed =
    "Activation failed: {} could not be activated ({}); no version of {} is active now — activate one in Setup.";

// The pointer refers into `results` and stays valid only while that vector is not resized. Null
// means no result has the key.
domain::ComponentDeploymentResult* first_result_of(std::vector<domain::ComponentDeploymentResult>& results,
                                                   const domain::ComponentKey& key) {
    for (auto& result : results)
        if (result.key == key) return &result;
    return nullptr;
}

}  // namespace

// For each pending entry, lists the versions, deactivates the active one and then activates the
// deployed one. With V1 active and V2 deployed, V1 is switched off, V2 is switched on, and the
// row's note reads "Activated in the target; V1 deactivated." Outcomes are told in row notes only:
// a failed activation leaves the row Succeeded, because its deployment did succeed.
void DeployRoad::activate_deployed_expression_set_versions(const compare::ComparisonSession& session,
                                                           const std::vector<deploy::PendingActivation>& pending,
                                                           std::vector<domain::ComponentDeploymentResult>& results,
                                                           domain::DeployMode deploy_mode,
                                                           const domain::CancellationToken& token) const {
    // The guards run before any request. Other deploy modes, git targets and orgs of unconfirmed
    // class are left alone, and a production org needs the session's explicit permission.
    if (deploy_mode != domain::DeployMode::BestEffort || pending.empty() || session.target().is_git()) return;
    if (session.target_org_class() == TargetOrgClass::Unconfirmed) return;
    if (session.target_org_class() == TargetOrgClass::Production && !session.allow_best_effort_on_production()) return;
    const std::string alias = session.target_label();
    const auto& versions = procedure_versions();

    for (const auto& activation : pending) {
        domain::ComponentDeploymentResult* result = first_result_of(results, activation.key);
        // A definition that is absent from the results or did not succeed is not activated, so the
        // target's active version stays as it is.
        if (result == nullptr || result->status != ComponentDeploymentStatus::Succeeded) continue;
        auto note = [&](const std::string& text) { deploy::append_row_note(result->message, text); };
        if (token.is_cancelled()) {
            note(format(kActivationCancelled, activation.active_name));
            return;
        }
        auto listed = versions.expression_set_version_listing(alias, activation.definition, token);
        if (!listed) {
            // A cancel ends the loop for all remaining entries, while another listing failure
            // skips only this one. Nothing has been changed for this entry yet, so both notes say
            // the old version is still active.
            if (listed.error().kind == FailureKind::Cancelled) {
                note(format(kActivationCancelled, activation.active_name));
                return;
            }
            note(format(kListingSkipped, sanitize_diagnostic(listed.error().first_message()), activation.active_name));
            continue;
        }
        // Both pointers refer into `listed`, which lives until the end of this iteration. The
        // first match wins for each, and both may point to the same record when the deployed
        // version is already active.
        const ports::ExpressionSetVersionRecord* current = nullptr;
        const ports::ExpressionSetVersionRecord* deployed = nullptr;
        for (const auto& record : *listed) {
            if (current == nullptr && record.active) current = &record;
            if (deployed == nullptr && record.api_name == activation.version) deployed = &record;
        }
        // Prefers what the target reports now over the name recorded with the pending entry, which
        // may be out of date by this point.
        const std::string current_name = current != nullptr ? current->api_name : activation.active_name;
        if (deployed == nullptr) {
            note(format(kVersionMissing, activation.version, current_name));
            continue;
        }
        // Must come before the deactivation: if the deployed version is the active one, going on
        // would switch it off first.
        if (deployed->active) {
            note(std::string(kAlreadyActive));
            continue;
        }
        if (token.is_cancelled()) {
            note(format(kActivationCancelled, current_name));
            return;
        }
        // The old version goes off before the new one goes on. With no active version listed, this
        // step is skipped and later notes mention no deactivation.
        if (current != nullptr) {
            auto deactivated =
                versions.expression_set_version_activation(alias, session.api_version(), current->id, false, token);
            if (!deactivated && deactivated.error().kind == FailureKind::Cancelled) {
                note(format(kDeactivationCancelled, current->api_name, activation.definition));
                return;
            }
            // The old version is still in place after a failed deactivation, so the new one is not
            // attempted and the next entry is taken.
            if (!deactivated) {
                note(format(kDeactivationFailed, current->api_name,
                            sanitize_diagnostic(deactivated.error().first_message()), current->api_name));
                continue;
            }
            // From here until the activation succeeds the definition has no active version, so a
            // cancel must be told with the deactivation note instead of the "still active" one.
            if (token.is_cancelled()) {
                note(format(kDeactivationCancelled, current->api_name, activation.definition));
                return;
            }
        }
        auto activated =
            versions.expression_set_version_activation(alias, session.api_version(), deployed->id, true, token);
        if (activated) {
            note(current != nullptr ? format(kActivatedAfter, current->api_name) : std::string(kActivated));
            continue;
        }
        // The note depends on whether a version was switched off above: only then has the
        // definition lost its active version through this step.
        if (activated.error().kind == FailureKind::Cancelled) {
            note(current != nullptr ? format(kDeactivationCancelled, current->api_name, activation.definition)
                                    : format(kActivationCancelled, current_name));
            return;
        }
        // The version deactivated above is not switched back on, so the note sends the user to
        // Setup. The loop then continues with the next entry.
        note(format(kActivationFailed, activation.version, sanitize_diagnostic(activated.error().first_message()),
                    activation.definition));
    }
}

// Sends the documents of all models whose definitions deployed in one request, then writes each
// answer back to its row. Needs results already folded by `collapse`: rows are found by the
// model's key, and uncollapsed definition rows would not match, so nothing would be sent.
void DeployRoad::transfer_deployed_models(const compare::ComparisonSession& session,
                                          const deploy::ModelExpansion& expansion,
                                          std::vector<domain::ComponentDeploymentResult>& results,
                                          const domain::CancellationToken& token) const {
    deployment::ModelDeployRequest request;
    std::map<std::string, std::size_t> positions;
    for (const auto& [definition_key, model] : expansion.models) {
        // The size of `results` serves as "not found", so the test after the search must check it
        // before indexing.
        std::size_t position = results.size();
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (results[i].key == model.model) {
                position = i;
                break;
            }
        }
        if (position == results.size() || results[position].status != ComponentDeploymentStatus::Succeeded) continue;
        // The document and the row position are stored under the same model name, which is also
        // the name the answer is matched by.
        request.documents.insert_or_assign(model.model.name, model.document);
        positions.insert_or_assign(model.model.name, position);
    }
    // With no deployed model there is nothing to transfer, and the target is not contacted.
    if (positions.empty()) return;
    request.target_username = session.target_username();
    request.api_version = session.api_version();
    auto answered = bundle().constraint_model_transfer(request, token);
    // The request fails as a whole, so every row in it turns Failed although its definition
    // deployed. Cancellation takes this path too; rows not in the request keep their status.
    if (!answered) {
        const std::string text = sanitize_diagnostic(answered.error().first_message());
        for (const auto& [name, position] : positions) {
            results[position].status = ComponentDeploymentStatus::Failed;
            deploy::append_row_note(results[position].message, text);
        }
        return;
    }
    // Indexes the answer by name with pointers into `answered`, which must outlive the loop below.
    // If a name is reported twice, the last outcome counts.
    std::map<std::string, const deployment::ModelRowOutcome*> outcomes;
    for (const auto& outcome : *answered) outcomes.insert_or_assign(outcome.name, &outcome);
    for (const auto& [name, position] : positions) {
        auto& result = results[position];
        auto found = outcomes.find(name);
        // Silence is not taken as success: a model that was sent but is missing from the answer
        // becomes Failed.
        if (found == outcomes.end()) {
            result.status = ComponentDeploymentStatus::Failed;
            deploy::append_row_note(result.message, kNotReportedModel);
            continue;
        }
        // The transfer has the last word on the status, while the message is appended so that the
        // versions note and the definition's result stay readable.
        result.status =
            found->second->success ? ComponentDeploymentStatus::Succeeded : ComponentDeploymentStatus::Failed;
        deploy::append_row_note(result.message, sanitize_diagnostic(found->second->message));
    }
}

}  // namespace ambrel::app::deploy
