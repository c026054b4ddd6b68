#pragma once

// The deploy road's records and rules, apart from the controller's commands: the record of the current
// deploy request (`DeploySnapshot`), what was decided on the target health screen
// (`TargetHealthDecision`) and how the user answered it (`TargetHealthAction`), the fixes accumulated
// over one comparison session (`AccumulatedTargetFix`), which keys of a review can be deployed, when a
// deploy goes through the Apex test screen, whether the user's test names are offered candidates, the
// detail texts of target-health decisions and the session-log records of a deploy and of a target fix.
//
// Never runs a use case and never touches the controller's state: every function here is a pure rule
// (the log functions only write one line through the sink they are given).
//
// Texts: "Target fix: {}{}." with "{}: {} deleted" parts and "{} cancelled while being deleted (the
// target may have deleted them)" (or "nothing deleted") and ", {} refused ({})"; "Target health check:
// deployed without fixing {} findings."; after a fix whose check was cancelled or that a cancel stopped,
// "Target health check: deployed without checking again after the fix." or "Target health check:
// deployed without checking again after the fix and without fixing {} findings."; "Target health check:
// no findings remained after the re-check."; "{} records were deleted in the target before the check
// failed."; "{} records were cancelled while being deleted before the check failed; the target may have
// deleted them.";
// the refusal-line label "a record of this fix"; and the account of a fix that a cancel stopped: the
// data layer's "The target fix was cancelled after {} of {} records were deleted." sentence, then per
// chosen finding "{label}: deleted", "{label}: {reason}", "{label}: cancelled while being deleted; the
// target may have deleted it" or "{label}: not attempted: cancelled before it was sent", and "The
// check after the fix was cancelled; the findings shown are those from before the fix." for a cancel
// during the check that follows a fix.
//
// Thread-safety: plain data and pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/compare/compare_selection.hpp"
#include "app/compare/comparison_session.hpp"
#include "data/bundles/transfer/fix_outcome.hpp"
#include "data/bundles/transfer/health_report.hpp"
#include "deployment/deployment_summary.hpp"
#include "domain/deployment.hpp"
#include "domain/fls.hpp"
#include "logging/log_sink.hpp"

namespace ambrel::workflow {

inline constexpr std::string_view kSelectDeployableComponent = "Select at least one deployable component.";
inline constexpr std::string_view kBackgroundRejectedQuickDeployment =
    "Background executor rejected the quick deployment.";
inline constexpr std::string_view kUiDispatcherRejectedCompletion = "UI dispatcher rejected completion.";
inline constexpr std::string_view kUnknownRefusedRecordLabel = "a record of this fix";
inline constexpr std::string_view kDeletedBeforeCheckFailed =
    "{} records were deleted in the target before the check failed.";
inline constexpr std::string_view kInFlightBeforeCheckFailed =
    "{} records were cancelled while being deleted before the check failed; the target may have deleted them.";
inline constexpr std::string_view kDeployedWithoutFixing = "Target health check: deployed without fixing {} findings.";
inline constexpr std::string_view kDeployedUnchecked =
    "Target health check: deployed without checking again after the fix.";
inline constexpr std::string_view kDeployedUncheckedWithoutFixing =
    "Target health check: deployed without checking again after the fix and without fixing {} findings.";
inline constexpr std::string_view kNoFindingsAfterRecheck =
    "Target health check: no findings remained after the re-check.";
inline constexpr std::string_view kFixDeletedLine = "{}: deleted";
inline constexpr std::string_view kFixInFlightLine =
    "{}: cancelled while being deleted; the target may have deleted it";
inline constexpr std::string_view kFixNotSentLine = "{}: not attempted: cancelled before it was sent";
inline constexpr std::string_view kCheckAfterFixCancelled =
    "The check after the fix was cancelled; the findings shown are those from before the fix.";

// The session-log actions of the target health screen.
inline constexpr std::string_view kHealthActionDeploy = "deploy";
inline constexpr std::string_view kHealthActionFix = "fix";
inline constexpr std::string_view kHealthActionRecheck = "recheck";

using ContainerChoice = std::set<std::pair<domain::FlsContainerKind, std::string>>;

// The fixes of this comparison session were made and the deploy goes on.
struct FixAndDeploy {
    // The refusal lines of all fixes of the session.
    std::vector<std::string> refusal_lines;
    // Deleted records by object.
    std::map<std::string, std::uint64_t> deleted;
    // Record id to message: what the latest fix could not delete.
    std::map<std::string, std::string> refused;
    // Records in the delete requests that cancels stopped and no later fix or check settled: the target
    // may have deleted them.
    std::uint64_t in_flight = 0;
    // Set while the findings on the screen are those of the check before the latest fix (the check after
    // it was cancelled, or a cancel stopped the fix): how many of them the fixes since that check settled,
    // their record deleted or in a stopped request.
    std::optional<std::uint64_t> settled_unchecked = std::nullopt;

    bool operator==(const FixAndDeploy&) const = default;
};

// The deploy goes on with findings left on the screen.
struct DeployWithoutFixing {
    // The detail text of earlier fixes (one element when present).
    std::optional<std::vector<std::string>> earlier_details;
    std::uint64_t findings = 0;
    // The target was not checked again after the latest fix: `findings` counts those of the check before
    // it that the fix did not settle.
    bool unchecked = false;

    bool operator==(const DeployWithoutFixing&) const = default;
};

// A check found nothing (any more) and the deploy goes on.
struct DeployAfterRecheck {
    bool operator==(const DeployAfterRecheck&) const = default;
};

using TargetHealthDecision = std::variant<FixAndDeploy, DeployWithoutFixing, DeployAfterRecheck>;

// "fixAndDeploy", "deployWithoutFixing" or "deployAfterRecheck".
std::string_view scenario_label(const TargetHealthDecision& decision) noexcept;

// The answer of the target health screen.
struct TargetHealthAction {
    // Delete the records behind the chosen findings (positions in the screen's list), then check again.
    struct Fix {
        std::set<std::size_t> findings;
        bool operator==(const Fix&) const = default;
    };
    struct Recheck {
        bool operator==(const Recheck&) const = default;
    };
    struct Deploy {
        bool operator==(const Deploy&) const = default;
    };

    std::variant<Fix, Recheck, Deploy> value;
    bool operator==(const TargetHealthAction&) const = default;
};

// The controller's record of the current deploy request.
struct DeploySnapshot {
    // Absent until containers are confirmed.
    std::optional<ContainerChoice> containers;
    // Absent until tests are confirmed.
    std::optional<std::vector<std::string>> test_names;
    std::optional<TargetHealthDecision> decision;
    app::compare::SelectedKeys selected;
    domain::FlsMode fls_mode = domain::FlsMode::None;
    domain::DeployMode deploy_mode = domain::DeployMode::BestEffort;

    bool operator==(const DeploySnapshot&) const = default;
};

// The fixes made in one comparison session so far.
struct AccumulatedTargetFix {
    std::vector<std::string> refusal_lines;
    // The `ComparisonSession::id` of the session the fixes belong to.
    std::uint64_t session_id = 0;
    std::map<std::string, std::uint64_t> deleted;
    // The records of delete requests that cancels stopped (the target may have deleted them), until a
    // later fix deletes one or is refused it, or a check finds it again.
    std::set<std::string> in_flight{};
    // The positions, in the findings on the screen, of those whose record a fix deleted since the check
    // that found them.
    std::set<std::size_t> deleted_findings{};

    std::uint64_t total_deleted() const noexcept;
    bool operator==(const AccumulatedTargetFix&) const = default;
};

// The request's keys that the session can deploy with this FLS mode, in set order: rows whose scope is
// not PERMISSIONS_ONLY that are deployable and changed, and with an FLS mode other than NONE also
// unchanged rows that carry a permission subject.
app::compare::SelectedKeys deployable_selection(const app::compare::ComparisonSession& session,
                                                const app::compare::SelectedKeys& requested, domain::FlsMode fls_mode);

// Whether a deploy of the selection goes through the Apex test screen: never for a git target; else
// when a selected, deployable, changed row of scope FULL or TRACKING_ONLY has a type whose descriptor
// opens the screen. Record-data types have no descriptor and never do.
bool opens_test_screen(const app::compare::ComparisonSession& session, const app::compare::SelectedKeys& selected);

// Whether every requested name equals, ignoring ASCII case, the name of an offered candidate.
bool candidates_cover(const std::vector<domain::ApexTestCandidate>& candidates, const std::vector<std::string>& names);

// Whether the selection deploys a changed, deployable product-bundle record row (the health check runs
// first then).
bool needs_target_health_check(const app::compare::ComparisonSession& session,
                               const app::compare::SelectedKeys& selected);

// The detail text of a decision, as the deploy's details begin with it.
std::string target_health_details(const TargetHealthDecision& decision);

// None for 0, else "{} records were deleted in the target before the check failed.".
std::optional<std::string> deleted_before_recheck_message(std::uint64_t count);
// None for 0, else "{} records were cancelled while being deleted before the check failed; the target
// may have deleted them.".
std::optional<std::string> in_flight_before_recheck_message(std::uint64_t count);

// The decision after the fixes so far: their refusal lines, deleted counts and records in flight, and the
// records the latest fix could not delete.
FixAndDeploy fix_and_deploy(const AccumulatedTargetFix& fix, std::map<std::string, std::string> refused = {});

// Takes one fix of the chosen findings on the screen into the fixes so far: its deleted counts and
// refusal lines; per chosen fixable finding, the position of one whose record it deleted, and the record
// of one it left in a stopped delete request (in flight), while one it deleted or was refused is in
// flight no more.
void add_fix(AccumulatedTargetFix& fix, const data::bundles::transfer::HealthReport& report,
             const std::set<std::size_t>& chosen, const data::bundles::transfer::FixOutcome& outcome,
             const std::vector<std::string>& lines);

// The fixes so far once a check replaced the findings on the screen: no position of the old ones counts
// any more, and a record in flight that the check finds again (a finding's deletable record) was not
// deleted.
void take_check(AccumulatedTargetFix& fix, const data::bundles::transfer::HealthReport& report);

// The positions of the findings on the screen that the fixes since their check settled: their record
// deleted, or still in a delete request a cancel stopped (which the target may have applied).
std::set<std::size_t> settled_findings(const data::bundles::transfer::HealthReport& report,
                                       const AccumulatedTargetFix& fix);

// The decision after the user chose to deploy with `findings` findings on the screen. When those are
// the findings from before a fix that was not checked again, the ones the fix settled are not counted.
TargetHealthDecision decision_after_deploy(const std::optional<TargetHealthDecision>& current, std::uint64_t findings);

// One "{label}: {message}" line per refused record, in map order; the label is that of the first
// finding whose deletable record is the refused one, and each message goes through `clean`.
std::vector<std::string> refusal_lines(const data::bundles::transfer::HealthReport& report,
                                       const data::bundles::transfer::FixOutcome& outcome,
                                       const std::function<std::string(const std::string&)>& clean);

// The account of a fix that a cancel stopped (`outcome.stopped` set), as the target health screen shows
// it: the cancel's sentence, then one line per chosen fixable finding in report order saying whether its
// record was deleted, refused (the reason through `clean`), in the request the cancel stopped, or never
// sent.
std::vector<std::string> stopped_fix_lines(const data::bundles::transfer::HealthReport& report,
                                           const std::set<std::size_t>& chosen,
                                           const data::bundles::transfer::FixOutcome& outcome,
                                           const std::function<std::string(const std::string&)>& clean);

// Whether the chosen findings are a valid fix: not empty, each a position of a fixable finding.
bool valid_fix_choice(const data::bundles::transfer::HealthReport& report, const std::set<std::size_t>& chosen);

// The deployOutcome record of a summary (counts, failed rows, retried names, modes).
logging::DeployOutcomeRecord deploy_outcome_record(const deployment::DeploymentSummary& summary);
// Writes the deployOutcome line of the summary.
void log_deployment_outcome(logging::LogSink& log, const deployment::DeploymentSummary& summary);
// Writes the targetHealthFix line of a fix: deleted counts in map order and the refused count.
void log_target_health_fix(logging::LogSink& log, const data::bundles::transfer::FixOutcome& outcome);
// Writes the targetHealthCheck line of a report.
void log_target_health_check(logging::LogSink& log, const data::bundles::transfer::HealthReport& report);

}  // namespace ambrel::workflow
