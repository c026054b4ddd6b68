/*
 * Turns the results of target health checks, fixes and deployments into decisions, user-facing
 * text and log records. A check gives a HealthReport and a fix gives a FixOutcome; both are folded
 * into an AccumulatedTargetFix, which becomes a FixAndDeploy decision and finally a detail text or
 * log label. The functions keep no state of their own: whatever must outlive a call is in the
 * structures the caller passes in. Findings are addressed by position in one particular report, so
 * a fix has to be added with the report it was chosen from, and a new report has to go through
 * take_check before its positions are used. Other functions pick the rows of a comparison session
 * that can be deployed and tell whether the test screen or the health check comes first.
 */
#include "workflow/deploy_road.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "data/bundles/transfer/health_fix.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "text/text.hpp"

namespace ambrel::workflow {

namespace {

using domain::ChangeKind;
using domain::ComponentDeploymentStatus;
using domain::MetadataDeployScope;

// The second slot takes either an empty string or a complete kRefusedPart, which brings its own
// leading comma, so the sentence reads correctly with and without refusals.
constexpr std::string_view kFixAndDeployText = "Target fix: {}{}.";
constexpr std::string_view kDeletedPart = "{}: {} deleted";
constexpr std::string_view kNothingDeleted = "nothing deleted";
constexpr std::string_view kInFlightPart = "{} cancelled while being deleted (the target may have deleted them)";
constexpr std::string_view kRefusedPart = ", {} refused ({})";
constexpr std::string_view kRefusalLine = "{}: {}";

// The notes that the deploy retries put into a retried row's message.
constexpr std::string_view kRetriedGroupNote =
    "Retried this Permission Set Group without the Permission Set(s) that did not deploy in this run";
// These notes are searched for as substrings of result messages in deploy_outcome_record. A note
// reworded here but not where the message is written raises no error; the retried names just
// vanish from the log record. No note contains another, so one note never matches two lists.
constexpr std::string_view kRetriedContextNote =
    "Retry of this Context Definition without the references that did not deploy in this run or that the target "
    "named";
constexpr std::string_view kRetriedPermissionSetNote =
    "Retry of this Permission Set without the reference(s) the target named";
constexpr std::string_view kRetriedProfileNote = "Retry of this Profile without the reference(s) the target named";

using data::bundles::transfer::Finding;

// What became of one chosen record in a fix, as the data layer reports it: never sent (a cancel came
// first), in the delete request a cancel stopped, refused by the target, or else deleted.
enum class FixVerdict : std::uint8_t { NotSent, InFlight, Refused, Deleted };

// Calls `each` with the position, the finding and the verdict of every chosen fixable finding with a
// record to delete, in report order; positions past the findings are passed over.
template <class Each>
void for_each_chosen_record(const data::bundles::transfer::HealthReport& report, const std::set<std::size_t>& chosen,
                            const data::bundles::transfer::FixOutcome& outcome, Each&& each) {
    const auto holds = [](const std::vector<std::string>& ids, const std::string& id) {
        return std::ranges::find(ids, id) != ids.end();
    };
    // A std::set iterates in ascending order, which is what makes the calls follow the order of
    // the report.
    for (const std::size_t index : chosen) {
        if (index >= report.findings.size()) continue;
        const Finding& finding = report.findings[index];
        if (!finding.fixable || !finding.delete_id) continue;
        const std::string& id = *finding.delete_id;
        // Deleted is reached by elimination: it is what remains when the record is in none of the
        // lists below. The outcome must therefore come from a fix of exactly these chosen
        // findings, or untouched records would be reported as deleted.
        FixVerdict verdict = FixVerdict::Deleted;
        if (outcome.stopped && holds(outcome.stopped->not_sent, id)) {
            verdict = FixVerdict::NotSent;
        } else if (outcome.stopped && holds(outcome.stopped->in_flight, id)) {
            verdict = FixVerdict::InFlight;
        } else if (outcome.refused.contains(id)) {
            verdict = FixVerdict::Refused;
        }
        // The callbacks dereference finding.delete_id without a check; they may do so because
        // findings without one were skipped above.
        each(index, finding, verdict);
    }
}

// NotComparable counts as changed here, as Add and Update do; only NoChange is ruled out.
bool changed_deployable(const domain::ComponentDifference& row) {
    return row.deployable && row.change != ChangeKind::NoChange;
}

std::string type_name(metadata_types::MetadataType type) {
    // Record-data types have no descriptor; their wire name is their object's API name.
    if (type.is_data_record()) return std::string(type.wire_id());
    return std::string(type.descriptor().api_name);
}

std::string_view operation_label(ChangeKind change) {
    switch (change) {
        case ChangeKind::Add: return "Add";
        case ChangeKind::Update: return "Update";
        case ChangeKind::NoChange: return "NoChange";
        case ChangeKind::NotComparable: return "NotComparable";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point out a newly added one.
    return "NoChange";
}

std::string_view status_label(ComponentDeploymentStatus status) {
    switch (status) {
        case ComponentDeploymentStatus::Succeeded: return "Succeeded";
        case ComponentDeploymentStatus::Failed: return "Failed";
        case ComponentDeploymentStatus::NotAttempted: return "NotAttempted";
    }
    return "NotAttempted";
}

std::string_view fls_status_label(domain::FlsResultStatus status) {
    switch (status) {
        case domain::FlsResultStatus::Updated: return "Updated";
        case domain::FlsResultStatus::Skipped: return "Skipped";
        case domain::FlsResultStatus::Failed: return "Failed";
        case domain::FlsResultStatus::NotAttempted: return "NotAttempted";
    }
    return "NotAttempted";
}

std::string_view mode_label(domain::DeployMode mode) {
    switch (mode) {
        case domain::DeployMode::BestEffort: return "BestEffort";
        case domain::DeployMode::ValidateOnly: return "ValidateOnly";
        case domain::DeployMode::AllOrNothing: return "AllOrNothing";
    }
    return "BestEffort";
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// The numbers are the positions of the alternatives in TargetHealthDecision. Reordering the
// variant would still compile but would log the wrong scenario.
std::string_view scenario_label(const TargetHealthDecision& decision) noexcept {
    switch (decision.index()) {
        case 0: return "fixAndDeploy";
        case 1: return "deployWithoutFixing";
        default: return "deployAfterRecheck";
    }
}

// Counts confirmed deletions only; records still in flight are left out because their fate is
// unknown.
std::uint64_t AccumulatedTargetFix::total_deleted() const noexcept {
    std::uint64_t total = 0;
    for (const auto& [object, count] : deleted) total += count;
    return total;
}

// Walks the session's rows rather than the requested keys, so a requested key that the session
// does not hold drops out. A row gets in by one of two separate routes: its metadata changed, or
// only its permissions are to be deployed.
app::compare::SelectedKeys deployable_selection(const app::compare::ComparisonSession& session,
                                                const app::compare::SelectedKeys& requested, domain::FlsMode fls_mode) {
    app::compare::SelectedKeys deployable;
    for (const auto& row : session.rows()) {
        const bool metadata = row.deploy_scope != MetadataDeployScope::PermissionsOnly && changed_deployable(row);
        // This route does not look at the deployable flag or the scope. For example, an unchanged
        // row with a permission subject is kept under any FLS mode except None, and dropped under
        // None.
        const bool permissions_only = fls_mode != domain::FlsMode::None && row.change == ChangeKind::NoChange &&
                                      row.permission_subject().has_value();
        if ((metadata || permissions_only) && requested.contains(row.key())) deployable.insert(row.key());
    }
    return deployable;
}

bool opens_test_screen(const app::compare::ComparisonSession& session, const app::compare::SelectedKeys& selected) {
    if (session.target().is_git()) return false;
    for (const auto& row : session.rows()) {
        if (!changed_deployable(row)) continue;
        if (row.deploy_scope != MetadataDeployScope::Full && row.deploy_scope != MetadataDeployScope::TrackingOnly) {
            continue;
        }
        const auto type = row.key().metadata_type;
        // Asked before the descriptor: a record-data type has none and never opens the screen.
        if (type.is_data_record()) continue;
        if (selected.contains(row.key()) && type.opens_test_screen()) return true;
    }
    return false;
}

// An empty list of names is covered by any candidates, even by none, because all_of is true for an
// empty range. Both sides are lower-cased, so "MyTest" matches "mytest".
bool candidates_cover(const std::vector<domain::ApexTestCandidate>& candidates, const std::vector<std::string>& names) {
    std::unordered_set<std::string> offered;
    for (const auto& candidate : candidates) offered.insert(text::to_lower(candidate.name));
    return std::ranges::all_of(names, [&](const std::string& name) { return offered.contains(text::to_lower(name)); });
}

bool needs_target_health_check(const app::compare::ComparisonSession& session,
                               const app::compare::SelectedKeys& selected) {
    // The type alone is not enough: a ProductBundle row with a scope other than Records does not
    // call for the check.
    return std::ranges::any_of(session.rows(), [&](const domain::ComponentDifference& row) {
        return row.key().metadata_type == metadata_types::MetadataType::ProductBundle &&
               row.deploy_scope == MetadataDeployScope::Records && changed_deployable(row) &&
               selected.contains(row.key());
    });
}

// Builds the text from the alternative the decision holds. With two deleted records of object X,
// one in flight and one refusal line "A: locked", the result is "Target fix: X: 2 deleted, 1
// cancelled while being deleted (the target may have deleted them), 1 refused (A: locked)."
std::string target_health_details(const TargetHealthDecision& decision) {
    if (const auto* fix = std::get_if<FixAndDeploy>(&decision)) {
        std::vector<std::string> parts;
        for (const auto& [object, count] : fix->deleted) {
            parts.push_back(fmt::format(fmt::runtime(kDeletedPart), object, count));
        }
        if (fix->in_flight > 0) parts.push_back(fmt::format(fmt::runtime(kInFlightPart), fix->in_flight));
        // Refusals do not count as parts, so a fix in which every record was refused still reads
        // "nothing deleted", followed by the refusals.
        if (parts.empty()) parts.emplace_back(kNothingDeleted);
        std::string refused;
        // Uses the refusal lines, which cover all fixes of the session, and not the refused map,
        // which holds only what the latest fix could not delete.
        if (!fix->refusal_lines.empty()) {
            refused =
                fmt::format(fmt::runtime(kRefusedPart), fix->refusal_lines.size(), fmt::join(fix->refusal_lines, "; "));
        }
        return fmt::format(fmt::runtime(kFixAndDeployText), fmt::join(parts, ", "), refused);
    }
    if (const auto* without = std::get_if<DeployWithoutFixing>(&decision)) {
        std::string line = fmt::format(fmt::runtime(kDeployedWithoutFixing), without->findings);
        // Zero findings get a sentence of their own, so the text never speaks of deploying without
        // fixing 0 findings after an unchecked fix.
        if (without->unchecked) {
            line = without->findings == 0
                       ? std::string(kDeployedUnchecked)
                       : fmt::format(fmt::runtime(kDeployedUncheckedWithoutFixing), without->findings);
        }
        // The earlier fixes come first, each on its own line, and the line about this deploy comes
        // last.
        if (without->earlier_details && !without->earlier_details->empty()) {
            return fmt::format("{}\n{}", fmt::join(*without->earlier_details, "\n"), line);
        }
        return line;
    }
    return std::string(kNoFindingsAfterRecheck);
}

std::optional<std::string> deleted_before_recheck_message(std::uint64_t count) {
    // An empty optional tells the caller there is nothing to report, so no sentence about 0
    // records appears.
    if (count == 0) return std::nullopt;
    return fmt::format(fmt::runtime(kDeletedBeforeCheckFailed), count);
}

std::optional<std::string> in_flight_before_recheck_message(std::uint64_t count) {
    if (count == 0) return std::nullopt;
    return fmt::format(fmt::runtime(kInFlightBeforeCheckFailed), count);
}

// The initialisers are positional and must follow the field order of FixAndDeploy. Only the number
// of records in flight is passed on, not their ids. settled_unchecked stays unset, so the caller
// has to set it when no check followed the latest fix; without it decision_after_deploy treats the
// findings as freshly checked.
FixAndDeploy fix_and_deploy(const AccumulatedTargetFix& fix, std::map<std::string, std::string> refused) {
    return FixAndDeploy{fix.refusal_lines, fix.deleted, std::move(refused), fix.in_flight.size()};
}

// The unchecked case is tested first, because there the number of findings dates from before the
// fix and even a zero would not prove that the target has none left. After that, zero findings
// keep an existing fix decision or become DeployAfterRecheck, and anything else becomes
// DeployWithoutFixing.
TargetHealthDecision decision_after_deploy(const std::optional<TargetHealthDecision>& current, std::uint64_t findings) {
    const auto* fixed = current ? std::get_if<FixAndDeploy>(&*current) : nullptr;
    if (fixed != nullptr && fixed->settled_unchecked) {
        DeployWithoutFixing unchecked;
        // The min keeps the unsigned subtraction from wrapping round. With 5 findings and 2
        // settled, 3 remain; with 1 finding and 3 settled, the result is 0.
        unchecked.findings = findings - std::min(findings, *fixed->settled_unchecked);
        unchecked.unchecked = true;
        // The new decision replaces the fix decision, so what the fixes did survives only as this
        // text.
        unchecked.earlier_details = std::vector<std::string>{target_health_details(*current)};
        return unchecked;
    }
    if (findings == 0) {
        // Returning the fix decision unchanged keeps its deleted and refused counts in the
        // deploy's details; DeployAfterRecheck would lose them.
        if (current && std::holds_alternative<FixAndDeploy>(*current)) return *current;
        return DeployAfterRecheck{};
    }
    DeployWithoutFixing without;
    without.findings = findings;
    if (current && std::holds_alternative<FixAndDeploy>(*current)) {
        without.earlier_details = std::vector<std::string>{target_health_details(*current)};
    }
    return without;
}

std::vector<std::string> refusal_lines(const data::bundles::transfer::HealthReport& report,
                                       const data::bundles::transfer::FixOutcome& outcome,
                                       const std::function<std::string(const std::string&)>& clean) {
    std::vector<std::string> lines;
    lines.reserve(outcome.refused.size());
    for (const auto& [record_id, message] : outcome.refused) {
        // Used when no finding of the report names the refused record, so that a refusal still
        // gets its line.
        std::string_view label = kUnknownRefusedRecordLabel;
        for (const auto& finding : report.findings) {
            // delete_id is optional; an empty one never equals a record id, so findings without a
            // record are passed over here.
            if (finding.delete_id == record_id) {
                label = finding.label;
                break;
            }
        }
        lines.push_back(fmt::format(fmt::runtime(kRefusalLine), label, clean(message)));
    }
    return lines;
}

// Gives an empty list for a fix that ran to its end. Otherwise the result is one summary line plus
// one line per chosen record, so it can be shorter than the user's choice when some findings are
// not fixable.
std::vector<std::string> stopped_fix_lines(const data::bundles::transfer::HealthReport& report,
                                           const std::set<std::size_t>& chosen,
                                           const data::bundles::transfer::FixOutcome& outcome,
                                           const std::function<std::string(const std::string&)>& clean) {
    std::vector<std::string> lines;
    if (!outcome.stopped) return lines;
    const auto& stop = *outcome.stopped;
    // The sum comes from the counts per object that the data layer reported, not from the verdicts
    // worked out below.
    std::uint64_t deleted = 0;
    for (const auto& [object, count] : outcome.deleted) deleted += count;
    lines.push_back(data::bundles::transfer::fix_cancelled_sentence(deleted, stop.total, stop.in_flight.size()));
    for_each_chosen_record(report, chosen, outcome, [&](std::size_t, const Finding& finding, FixVerdict verdict) {
        switch (verdict) {
            case FixVerdict::NotSent: lines.push_back(fmt::format(fmt::runtime(kFixNotSentLine), finding.label)); break;
            case FixVerdict::InFlight:
                lines.push_back(fmt::format(fmt::runtime(kFixInFlightLine), finding.label));
                break;
            case FixVerdict::Refused:
                // The lookup with at() cannot throw: the Refused verdict is given only when the
                // map holds this id.
                lines.push_back(fmt::format(fmt::runtime(kRefusalLine), finding.label,
                                            clean(outcome.refused.at(*finding.delete_id))));
                break;
            case FixVerdict::Deleted: lines.push_back(fmt::format(fmt::runtime(kFixDeletedLine), finding.label)); break;
        }
    });
    return lines;
}

// Must run while the report is still the one on the screen, because the positions it stores refer
// to that report. Counts add up over the session: 2 and then 3 deleted records of one object give
// 5. The lines are appended as they are, so they should already be formatted.
void add_fix(AccumulatedTargetFix& fix, const data::bundles::transfer::HealthReport& report,
             const std::set<std::size_t>& chosen, const data::bundles::transfer::FixOutcome& outcome,
             const std::vector<std::string>& lines) {
    for (const auto& [object, count] : outcome.deleted) fix.deleted[object] += count;
    fix.refusal_lines.insert(fix.refusal_lines.end(), lines.begin(), lines.end());
    for_each_chosen_record(report, chosen, outcome,
                           [&fix](std::size_t index, const Finding& finding, FixVerdict verdict) {
                               const std::string& id = *finding.delete_id;
                               switch (verdict) {
                                   case FixVerdict::Deleted:
                                       fix.in_flight.erase(id);
                                       fix.deleted_findings.insert(index);
                                       break;
                                   // A refusal shows that the record still exists, so its fate is
                                   // no longer open. The finding is not marked as settled and goes
                                   // on counting as unfixed.
                                   case FixVerdict::Refused: fix.in_flight.erase(id); break;
                                   // Being a set, in_flight counts a record once even if cancels
                                   // stop its deletion several times.
                                   case FixVerdict::InFlight: fix.in_flight.insert(id); break;
                                   // A record that was never sent tells nothing new, so an entry
                                   // left in flight by an earlier fix stays.
                                   case FixVerdict::NotSent: break;
                               }
                           });
}

// Positions are dropped because they point into the old list, while in_flight holds record ids and
// so stays meaningful across reports. With a and b in flight and a report that finds a again, only
// b remains. Deleted counts and refusal lines are kept, as they describe the whole session.
void take_check(AccumulatedTargetFix& fix, const data::bundles::transfer::HealthReport& report) {
    fix.deleted_findings.clear();
    for (const auto& finding : report.findings) {
        if (finding.delete_id) fix.in_flight.erase(*finding.delete_id);
    }
}

// Joins two kinds of bookkeeping: deletions are remembered by position, records in flight by id.
// With position 0 deleted and the record of finding 2 in flight, the result is {0, 2}. Calling
// this with a report that has not yet gone through take_check would match old positions to new
// findings.
std::set<std::size_t> settled_findings(const data::bundles::transfer::HealthReport& report,
                                       const AccumulatedTargetFix& fix) {
    std::set<std::size_t> settled;
    for (std::size_t index = 0; index < report.findings.size(); ++index) {
        const auto& finding = report.findings[index];
        const bool in_flight = finding.fixable && finding.delete_id && fix.in_flight.contains(*finding.delete_id);
        if (in_flight || fix.deleted_findings.contains(index)) settled.insert(index);
    }
    return settled;
}

bool valid_fix_choice(const data::bundles::transfer::HealthReport& report, const std::set<std::size_t>& chosen) {
    // Needed because all_of accepts an empty range, which would make an empty choice valid.
    if (chosen.empty()) return false;
    return std::ranges::all_of(
        chosen, [&](std::size_t index) { return index < report.findings.size() && report.findings[index].fixable; });
}

// Condenses the summary into counters plus rows for whatever did not go through. The total is the
// number of results, so it equals the sum of succeeded, failed and not attempted.
logging::DeployOutcomeRecord deploy_outcome_record(const deployment::DeploymentSummary& summary) {
    logging::DeployOutcomeRecord record;
    record.deploy_mode = std::string(mode_label(summary.deploy_mode));
    record.total = summary.component_results.size();
    for (const auto& result : summary.component_results) {
        switch (result.status) {
            case ComponentDeploymentStatus::Succeeded: ++record.succeeded; break;
            case ComponentDeploymentStatus::Failed: ++record.failed; break;
            case ComponentDeploymentStatus::NotAttempted: ++record.not_attempted; break;
        }
        // Rows that were not attempted are listed too, so the list can be longer than the failed
        // counter. With 3 succeeded, 1 failed and 1 not attempted, failed is 1 but
        // failed_components has 2 rows.
        if (result.status != ComponentDeploymentStatus::Succeeded) {
            record.failed_components.push_back(logging::FailedComponentRow{
                .type = type_name(result.key.metadata_type),
                .name = result.key.name,
                .operation = std::string(operation_label(result.operation)),
                .status = std::string(status_label(result.status)),
                .message = result.message,
            });
        }
        // These tests stand outside the status check above, so a component that succeeded on its
        // retry is listed as retried as well.
        if (contains(result.message, kRetriedGroupNote))
            record.retried_permission_set_groups.push_back(result.key.name);
        if (contains(result.message, kRetriedContextNote))
            record.retried_context_definitions.push_back(result.key.name);
        if (contains(result.message, kRetriedPermissionSetNote))
            record.retried_permission_sets.push_back(result.key.name);
        if (contains(result.message, kRetriedProfileNote)) record.retried_profiles.push_back(result.key.name);
    }
    record.fls_total = summary.fls_results.size();
    for (const auto& result : summary.fls_results) {
        // Every status except Updated counts as failed here, Skipped and NotAttempted included. Of
        // two Updated, one Skipped and one Failed result, fls_total is 4 and fls_failed is 2. The
        // exact status is kept in the row.
        if (result.status == domain::FlsResultStatus::Updated) continue;
        ++record.fls_failed;
        record.failed_fls.push_back(logging::FailedFlsRow{
            .container_api_name = result.container,
            .subject = result.subject.api_name(),
            .status = std::string(fls_status_label(result.status)),
            .message = result.message,
        });
    }
    // Without test results the record keeps its own initial values for both counters.
    if (summary.tests) {
        record.tests_run = summary.tests->first;
        record.tests_failed = summary.tests->second;
    }
    record.quick_deploy_performed = summary.quick_deploy_performed;
    // Taken from the summary as it is and not reconciled with the succeeded counter above.
    record.deployed_by_target = summary.deployed_count;
    return record;
}

void log_deployment_outcome(logging::LogSink& log, const deployment::DeploymentSummary& summary) {
    log.deploy_outcome(deploy_outcome_record(summary));
}

// Logs only how many records were refused; their ids and messages stay out of this line.
void log_target_health_fix(logging::LogSink& log, const data::bundles::transfer::FixOutcome& outcome) {
    std::vector<std::pair<std::string, std::uint64_t>> deleted(outcome.deleted.begin(), outcome.deleted.end());
    log.target_health_fix(deleted, outcome.refused.size());
}

// Each finding is counted once by kind and, separately, once more if it is fixable, so fixable
// overlaps the other counters and must not be added to them. Two duplicates of which one is
// fixable give 2 duplicates and 1 fixable.
void log_target_health_check(logging::LogSink& log, const data::bundles::transfer::HealthReport& report) {
    std::uint64_t unfixable = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t missing = 0;
    std::uint64_t fixable = 0;
    for (const auto& finding : report.findings) {
        switch (finding.kind) {
            case data::bundles::transfer::FindingKind::Unfixable: ++unfixable; break;
            case data::bundles::transfer::FindingKind::Duplicate: ++duplicates; break;
            case data::bundles::transfer::FindingKind::MissingCatalog: ++missing; break;
        }
        if (finding.fixable) ++fixable;
    }
    // The counters share one type and are passed by position, so the compiler would not notice two
    // of them being swapped.
    log.target_health_check(unfixable, duplicates, missing, report.dependents, fixable);
}

}  // namespace ambrel::workflow
