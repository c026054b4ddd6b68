/*
 * Turns a progress stage with its optional counts and detail into a fixed wire id or a finished
 * sentence, and delivers the sentence to a reporter as part of an event. The id table and the
 * switch in render_message both follow the stage enumeration, so a new stage needs an entry in
 * each as well as a higher stage count. A report passes two gates, a reporter and a nonzero
 * operation id, before its event is built, rendered and moved to the reporter. Exceptions raised
 * on that path end inside the sink.
 */
#include "progress/progress.hpp"

#include <array>
#include <exception>

#include <fmt/format.h>

#include "support/programming_error.hpp"

namespace ambrel::progress {

namespace {

// Indexed by the enumerator's value, so the order must match ProgressStage exactly:
// QueryingDependencies has value 6 and finds the seventh string. An entry too many does not
// compile, but a missing one leaves an empty id at the end and swapped ones go unnoticed.
constexpr std::array<std::string_view, kProgressStageCount> kWireIds = {
    "checkingCli",
    "listingOrgs",
    "listingObjects",
    "listingMetadata",
    "listingApexTests",
    "retrievingMetadata",
    "queryingDependencies",
    "resolvingDependencyIds",
    "matchingFlsContainers",
    "deployingComponents",
    "deployingPackage",
    "synchronizingFls",
    "waitingForBrowserSignIn",
    "inspectingOrgSchema",
    "countingUnkeyedRecords",
    "creatingExternalIdField",
    "fillingExternalId",
    "deployingRecords",
    "checkingTargetHealth",
};

}  // namespace

// The stage must be a declared enumerator, as its value is used as the index without a range
// check. The returned view points at a string literal and never expires.
std::string_view wire_id(ProgressStage stage) noexcept { return kWireIds[static_cast<std::size_t>(stage)]; }

std::string render_message(ProgressStage stage, std::optional<std::uint32_t> current,
                           std::optional<std::uint32_t> total, std::optional<std::string_view> detail) {
    // One count without the other is treated as no count. The values are printed as given, so 0 of
    // 0 would appear as such.
    const bool counted = current.has_value() && total.has_value();
    // Only an absent detail gets the fallback; an empty one is used as it is and leaves a gap in
    // the sentence.
    const auto detail_or = [&detail](std::string_view fallback) { return detail.has_value() ? *detail : fallback; };
    switch (stage) {
        case ProgressStage::CheckingCli: return "Checking the Salesforce CLI…";
        case ProgressStage::ListingOrgs: return "Loading Salesforce orgs…";
        case ProgressStage::ListingObjects: return fmt::format("Loading objects from {}…", detail_or("the source"));
        case ProgressStage::ListingMetadata: return fmt::format("Loading {}…", detail_or("metadata"));
        case ProgressStage::ListingApexTests: return "Listing Apex test candidates…";
        case ProgressStage::RetrievingMetadata: return "Retrieving metadata from both sides…";
        case ProgressStage::QueryingDependencies:
            if (counted) return fmt::format("Querying dependencies (chunk {} of {})…", *current, *total);
            return "Querying dependencies…";
        case ProgressStage::ResolvingDependencyIds:
            if (counted) {
                return fmt::format("Resolving dependency identities (chunk {} of {})…", *current, *total);
            }
            return "Resolving dependency identities…";
        case ProgressStage::MatchingFlsContainers: return "Matching permission containers…";
        case ProgressStage::DeployingComponents:
            if (counted) {
                // With current 2, total 5 and no detail this gives "Deploying components (batch 2
                // of 5)…".
                return fmt::format("Deploying {} (batch {} of {})…", detail_or("components"), *current, *total);
            }
            return fmt::format("Deploying {}…", detail_or("components"));
        case ProgressStage::DeployingPackage: return "Deploying the package…";
        case ProgressStage::SynchronizingFls: return "Synchronizing permissions…";
        case ProgressStage::WaitingForBrowserSignIn: return "Waiting for browser sign-in…";
        case ProgressStage::InspectingOrgSchema:
            if (counted) {
                return fmt::format("Reading the Revenue Cloud schema of {} ({} of {})…", detail_or("the org"), *current,
                                   *total);
            }
            return fmt::format("Reading the Revenue Cloud schema of {}…", detail_or("the org"));
        case ProgressStage::CountingUnkeyedRecords:
            if (counted) {
                return fmt::format("Counting records without an external ID ({} of {})…", *current, *total);
            }
            return "Counting records without an external ID…";
        case ProgressStage::CreatingExternalIdField:
            return fmt::format("Creating the external ID field in {}…", detail_or("the org"));
        case ProgressStage::FillingExternalId:
            if (counted) {
                return fmt::format("Filling in the external ID of {} ({} of {})…", detail_or("records"), *current,
                                   *total);
            }
            return fmt::format("Filling in the external ID of {}…", detail_or("records"));
        case ProgressStage::DeployingRecords: return fmt::format("Transferring {} records…", detail_or("catalog"));
        case ProgressStage::CheckingTargetHealth:
            // Without a detail the counts are dropped too, even when both are present.
            if (!detail.has_value()) return "Checking the target…";
            if (counted) {
                return fmt::format("Checking the target: {} ({} of {})…", *detail, *current, *total);
            }
            return fmt::format("Checking the target: {}…", *detail);
    }
    // Every case above returns, so only a value outside the enumerators gets here.
    support::fail_precondition("progress stage out of range");
}

std::shared_ptr<ProgressSink> ProgressSink::create(std::shared_ptr<ProgressReporter> reporter) {
    return std::make_shared<ProgressSink>(std::move(reporter));
}

// The null reporter stops each report at its first check, whatever operation id is set later.
std::shared_ptr<ProgressSink> ProgressSink::disabled() { return std::make_shared<ProgressSink>(nullptr); }

void ProgressSink::report(ProgressStage stage, std::optional<std::uint32_t> current, std::optional<std::uint32_t> total,
                          std::optional<std::string_view> detail) const noexcept {
    if (!reporter_) return;
    // Read once, so the id tested against 0 is the one the event carries, even if another thread
    // changes it meanwhile.
    const std::uint64_t id = operation_id_.load();
    if (id == 0) return;
    // Progress must never fail the operation that reports it, so a failing reporter is only noted.
    try {
        ProgressEvent event;
        event.operation_id = id;
        event.stage = stage;
        event.current = current;
        event.total = total;
        // The event owns a copy, because the view may point at text that does not outlive this
        // call.
        if (detail.has_value()) event.detail = std::string(*detail);
        event.message = render_message(stage, current, total, detail);
        reporter_->report(std::move(event));
    } catch (...) {
        // Building the diagnostic text can itself throw, for instance when memory runs out, and an
        // exception leaving this noexcept method would terminate the program.
        try {
            support::report_diagnostic("progress report dropped: " +
                                       support::describe_exception(std::current_exception()));
        } catch (...) {
        }
    }
}

}  // namespace ambrel::progress
