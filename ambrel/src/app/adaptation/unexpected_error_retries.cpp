/*
 * Sends rows that failed with the unexpected error marker again, first in one package and then one
 * row per package, and writes each new outcome over the old result in the summary. Both entry
 * points pass the same gate and candidate filter and send through send_retry_package. The group
 * retry picks rows by the message map it is given, while the isolated retry reads the summary as
 * it stands, so it has to run after the group's outcomes are merged. The retried record supplies
 * the documents and notes of earlier retries and tells which rows have a known outcome.
 */
#include "app/adaptation/unexpected_error_retries.hpp"

#include <set>

#include "app/adaptation/permission_retries.hpp"
#include "app/adaptation/row_notes.hpp"
#include "metadata_types/name_rules.hpp"
#include "text/text.hpp"

namespace ambrel::app::adaptation {
namespace {

using domain::ComponentDeploymentStatus;

// Deployable, changed, scope FULL; edited rows count too. A tracking-only row would send the source's
// whole field document over the target's own field, and a layout element row is no component of its
// own, so both keep the results the package gave them.
bool is_candidate(const domain::ComponentDifference& row) {
    // deploys_metadata also accepts tracking-only rows, so the Full test is needed on top of it.
    if (!deploys_metadata(row, true) || row.deploy_scope != domain::MetadataDeployScope::Full) return false;
    return !(row.key().metadata_type == metadata_types::MetadataType::Layout &&
             metadata_types::parse_layout_element_name(row.key().name).has_value());
}

bool fails_unexpectedly(const domain::ComponentDeploymentResult& result) {
    // The marker may stand anywhere in the message, so a result still counts after a note or a
    // retry outcome was added to its text.
    return result.status == ComponentDeploymentStatus::Failed &&
           result.message.find(kUnexpectedErrorMarker) != std::string::npos;
}

// The result that selected the row: its first FAILED result carrying the marker.
domain::ComponentDeploymentResult* selecting_result(deployment::DeploymentSummary& summary,
                                                    const domain::ComponentKey& key) {
    for (auto& result : summary.component_results) {
        if (result.key == key && fails_unexpectedly(result)) return &result;
    }
    return nullptr;
}

// The row as it last went out: with the document of its own earlier retry, when it had one.
domain::ComponentDifference latest(const domain::ComponentDifference& row, const deploy::RetriedRows& retried) {
    // Works on a copy, so the caller's row keeps its own document and only the row that is sent
    // carries the replaced one.
    domain::ComponentDifference sent = row;
    if (const auto document = retried.documents.find(row.key()); document != retried.documents.end()) {
        sent.source.document = document->second;
    }
    return sent;
}

// Replaces `target` (the result that selected the row) by the package's result for the key, with a
// new message that keeps the row's notes; a row without a result in the package keeps its result.
void merge_retry_result(const QuillaryApplicationService& service, domain::ComponentDeploymentResult* target,
                        const deployment::single_package::SinglePackageSummary& package,
                        const domain::ComponentKey& key, const deploy::RetriedRows& retried, std::string_view outcome) {
    // Operation and status are taken from the retry along with the message, so a row that deploys
    // this time no longer counts as failed in the summary.
    const auto results = results_by_key(package.component_results);
    const auto result = results.find(key);
    if (result == results.end() || target == nullptr) return;
    // The message is cleaned and cut to its limit before the notes and the outcome are added, so a
    // long error text cannot push those out.
    std::string message = service.sanitize_diagnostic(result->second->message);
    if (const auto notes = retried.notes.find(key); notes != retried.notes.end() && !text::is_blank(notes->second)) {
        deploy::append_row_note(message, notes->second);
    }
    *target = domain::ComponentDeploymentResult{key, suffixed_retry_outcome(message, outcome),
                                                result->second->operation, result->second->status};
}

}  // namespace

std::string suffixed_retry_outcome(std::string_view text, std::string_view outcome) {
    const std::string_view trimmed = text::trim_end(text);
    if (trimmed.empty()) return std::string(outcome);
    std::string out(trimmed);
    const char last = trimmed.back();
    // "Bad value" becomes "Bad value. Retried alone, ...", while "An unexpected error occurred."
    // already ends with a full stop and gets only the blank.
    if (last != '.' && last != '!' && last != '?') out += '.';
    out += ' ';
    out += outcome;
    return out;
}

std::size_t retry_unexpected_errors(const QuillaryApplicationService& service,
                                    const compare::ComparisonSession& session,
                                    const std::vector<domain::ComponentDifference>& rows,
                                    deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                    const std::map<domain::ComponentKey, std::string>& messages,
                                    deploy::RetriedRows& retried, const domain::CancellationToken& token) {
    if (!retry_gate_open(session, summary, mode)) return 0;
    std::vector<domain::ComponentDifference> selected;
    for (const auto& row : rows) {
        if (!is_candidate(row) || !retried.outcome_known(row.key())) continue;
        // The row needs a failed result in the summary as well as a marked message, because that
        // result is the one the retry's outcome replaces below.
        if (first_result(summary, row.key(), ComponentDeploymentStatus::Failed) == nullptr) continue;
        const auto message = messages.find(row.key());
        // The message map decides here, not the summary's text; a row without an entry in the map
        // is left out.
        if (message == messages.end() || message->second.find(kUnexpectedErrorMarker) == std::string::npos) continue;
        selected.push_back(latest(row, retried));
    }
    if (selected.empty()) return 0;
    auto package = send_retry_package(service, session, selected, token);
    // This case is tested before package_completed: while the org may still apply the job there is
    // no final outcome to merge, so the rows only get a note.
    if (package && package->may_still_apply) {
        for (const auto& row : selected) {
            note_a_retry_that_may_still_apply(
                service, *package, first_result(summary, row.key(), ComponentDeploymentStatus::Failed), retried);
        }
    } else if (package && package->package_completed) {
        for (const auto& row : selected) {
            // The result is looked up again by key and status for each row. A package that failed
            // to send or did not complete reaches neither branch, and the old results stay.
            merge_retry_result(service, first_result(summary, row.key(), ComponentDeploymentStatus::Failed), *package,
                               row.key(), retried, kGroupRetryOutcome);
        }
    }
    // Counts the rows handed to send_retry_package, whatever came back, so it is not the number of
    // rows that deployed.
    return selected.size();
}

void retry_unexpected_errors_isolated(const QuillaryApplicationService& service,
                                      const compare::ComparisonSession& session,
                                      const std::vector<domain::ComponentDifference>& rows,
                                      deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                      std::size_t group_count, deploy::RetriedRows& retried,
                                      const domain::CancellationToken& token) {
    if (!retry_gate_open(session, summary, mode)) return;
    // Holds pointers into `rows`, which stays unchanged during the call; the document to send is
    // chosen by latest just before each package.
    std::vector<const domain::ComponentDifference*> selected;
    for (const auto& row : rows) {
        if (!is_candidate(row) || !retried.outcome_known(row.key())) continue;
        if (selecting_result(summary, row.key()) != nullptr) selected.push_back(&row);
    }
    // A group of one row has already gone out alone, so sending it by itself again would only
    // repeat that package. With a count of 2 or more, a row may have failed because of its
    // neighbours.
    if (group_count < 2 || selected.empty()) return;
    if (session.retry_unexpected_errors_alone()) {
        for (const auto* row : selected) {
            // Rows handled before the cancel keep their merged results, and the rest keep the ones
            // they had.
            if (token.is_cancelled()) return;
            auto package = send_retry_package(service, session, {latest(*row, retried)}, token);
            if (package && package->may_still_apply) {
                note_a_retry_that_may_still_apply(service, *package, selecting_result(summary, row->key()), retried);
                // Goes on to the next row, since an open job for this one does not settle the
                // others.
                continue;
            }
            // Without a completed package there is no verdict on the row, so its earlier failure
            // stands and the loop continues.
            if (!package || !package->package_completed) continue;
            // If the row fails with the marker again, its message holds the new error followed by
            // the outcome text, and its status remains Failed.
            merge_retry_result(service, selecting_result(summary, row->key()), *package, row->key(), retried,
                               kAloneRetryOutcome);
        }
        return;
    }
    // With the setting off nothing is sent; a cancelled run also leaves the messages without the
    // advice.
    if (token.is_cancelled()) return;
    for (const auto* row : selected) {
        if (auto* result = selecting_result(summary, row->key())) {
            // Only the message grows; status and operation stay as they were, and the marker
            // remains in the text.
            result->message = suffixed_retry_outcome(result->message, kRetryAloneAdvice);
        }
    }
}

}  // namespace ambrel::app::adaptation
