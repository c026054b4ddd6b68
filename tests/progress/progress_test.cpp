/*
 * Pins the sentence render_message builds for a stage, the wire_id text of each stage, and the
 * events a ProgressSink hands to its reporter. The first two tests compare fixed tables with plain
 * function results. The sink tests set an operation id, report a stage and look at what came
 * through, so the order of set_operation_id and report decides whether an event is expected. They
 * check directly after report, without waiting, and so rely on delivery being finished when it
 * returns.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "progress/progress.hpp"

namespace ambrel::progress {
namespace {

using S = ProgressStage;

// Keeps events in arrival order. The lock guards only the append, so a test that reports from
// other threads must join them before it reads events directly.
struct RecordingReporter final : ProgressReporter {
    void report(ProgressEvent event) override {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::mutex mutex;
    std::vector<ProgressEvent> events;
};

// Plays a receiver that has gone away: any event that reaches it throws, so the sink has to absorb
// the exception for report to return normally.
struct ThrowingReporter final : ProgressReporter {
    void report(ProgressEvent) override { throw std::runtime_error("reporter is gone"); }
};

struct MessageCase {
    S stage;
    std::optional<std::uint32_t> current;
    std::optional<std::uint32_t> total;
    std::optional<std::string_view> detail;
    std::string_view message;
};

TEST(ProgressMessages, EveryStageWithAndWithoutCountsAndDetail) {
    constexpr std::nullopt_t none = std::nullopt;
    // Some rows give values that the stage ignores: CheckingCli gets 1, 2 and "x", and its
    // sentence shows none of them. A count needs both numbers, so QueryingDependencies with 2 and
    // no total stays plain, while 2 and 5 give "(chunk 2 of 5)". Zero is a number and not a gap:
    // CountingUnkeyedRecords with 0 and 33 gives "(0 of 33)".
    const std::vector<MessageCase> cases = {
        {S::CheckingCli, 1, 2, "x", "Checking the Salesforce CLI…"},
        {S::ListingOrgs, none, none, none, "Loading Salesforce orgs…"},
        {S::ListingObjects, none, none, none, "Loading objects from the source…"},
        {S::ListingObjects, 1, 2, "prod", "Loading objects from prod…"},
        {S::ListingMetadata, none, none, none, "Loading metadata…"},
        {S::ListingMetadata, 3, 9, "Flows", "Loading Flows…"},
        {S::ListingApexTests, none, none, "x", "Listing Apex test candidates…"},
        {S::RetrievingMetadata, 1, 2, none, "Retrieving metadata from both sides…"},
        {S::QueryingDependencies, 2, none, none, "Querying dependencies…"},
        {S::QueryingDependencies, none, 5, none, "Querying dependencies…"},
        {S::QueryingDependencies, 2, 5, none, "Querying dependencies (chunk 2 of 5)…"},
        {S::ResolvingDependencyIds, none, none, none, "Resolving dependency identities…"},
        {S::ResolvingDependencyIds, 4, 4, "x", "Resolving dependency identities (chunk 4 of 4)…"},
        {S::MatchingFlsContainers, 1, 2, none, "Matching permission containers…"},
        {S::DeployingComponents, none, none, none, "Deploying components…"},
        {S::DeployingComponents, none, none, "ApexClass", "Deploying ApexClass…"},
        {S::DeployingComponents, 1, 3, "ApexClass", "Deploying ApexClass (batch 1 of 3)…"},
        {S::DeployingComponents, 1, 3, none, "Deploying components (batch 1 of 3)…"},
        {S::DeployingPackage, 1, 3, none, "Deploying the package…"},
        {S::SynchronizingFls, none, none, none, "Synchronizing permissions…"},
        {S::WaitingForBrowserSignIn, none, none, none, "Waiting for browser sign-in…"},
        {S::InspectingOrgSchema, none, none, none, "Reading the Revenue Cloud schema of the org…"},
        {S::InspectingOrgSchema, 2, 7, "dev", "Reading the Revenue Cloud schema of dev (2 of 7)…"},
        {S::CountingUnkeyedRecords, none, none, "x", "Counting records without an external ID…"},
        {S::CountingUnkeyedRecords, 0, 33, none, "Counting records without an external ID (0 of 33)…"},
        {S::CreatingExternalIdField, 1, 2, none, "Creating the external ID field in the org…"},
        {S::CreatingExternalIdField, none, none, "uat", "Creating the external ID field in uat…"},
        {S::FillingExternalId, none, none, none, "Filling in the external ID of records…"},
        {S::FillingExternalId, 5, 6, "Product2", "Filling in the external ID of Product2 (5 of 6)…"},
        {S::DeployingRecords, 1, 2, none, "Transferring catalog records…"},
        {S::DeployingRecords, none, none, "bundle", "Transferring bundle records…"},
        {S::CheckingTargetHealth, 1, 2, none, "Checking the target…"},
        {S::CheckingTargetHealth, none, none, "duplicates", "Checking the target: duplicates…"},
        {S::CheckingTargetHealth, 1, 2, "duplicates", "Checking the target: duplicates (1 of 2)…"},
        // A detail that is given but empty is still the caller's detail.
        {S::ListingMetadata, none, none, "", "Loading …"},
    };
    for (const MessageCase& c : cases) {
        EXPECT_EQ(render_message(c.stage, c.current, c.total, c.detail), c.message) << wire_id(c.stage);
    }
}

// The place in the table is the numeric value of the stage, for example 3 for listingMetadata, so
// a stage added in the middle of the enum needs its id at the same place here.
TEST(ProgressMessages, WireIdsInStageOrder) {
    // clang-format off
    const std::vector<std::string_view> expected = {
        "checkingCli",          "listingOrgs",           "listingObjects",
        "listingMetadata",      "listingApexTests",      "retrievingMetadata",
        "queryingDependencies", "resolvingDependencyIds", "matchingFlsContainers",
        "deployingComponents",  "deployingPackage",      "synchronizingFls",
        "waitingForBrowserSignIn", "inspectingOrgSchema", "countingUnkeyedRecords",
        "creatingExternalIdField", "fillingExternalId",  "deployingRecords",
        "checkingTargetHealth",
    };
    // clang-format on
    ASSERT_EQ(expected.size(), kProgressStageCount);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(wire_id(static_cast<ProgressStage>(i)), expected[i]);
    }
}

TEST(ProgressSink, StampsEventsWithTheCurrentOperation) {
    auto reporter = std::make_shared<RecordingReporter>();
    auto sink = ProgressSink::create(reporter);
    sink->report(S::ListingOrgs);
    EXPECT_TRUE(reporter->events.empty()) << "no event outside an operation";

    sink->set_operation_id(7);
    // This string is overwritten after the report to show that the event holds its own copy of the
    // detail; an event that only viewed it would not keep "ApexClass".
    std::string detail = "ApexClass";
    sink->report(S::DeployingComponents, 1, 3, detail);
    detail = "changed afterwards";
    // Zero ends the operation, so of the three reports in this test only the middle one may
    // arrive.
    sink->set_operation_id(0);
    sink->report(S::ListingOrgs);

    ASSERT_EQ(reporter->events.size(), 1u);
    const ProgressEvent& event = reporter->events.front();
    EXPECT_EQ(event.operation_id, 7u);
    EXPECT_EQ(event.stage, S::DeployingComponents);
    EXPECT_EQ(event.current, 1u);
    EXPECT_EQ(event.total, 3u);
    EXPECT_EQ(event.detail, "ApexClass");
    EXPECT_EQ(event.message, "Deploying ApexClass (batch 1 of 3)…");
}

TEST(ProgressSink, DisabledSinkReportsNothing) {
    auto sink = ProgressSink::disabled();
    sink->set_operation_id(3);
    EXPECT_NO_THROW(sink->report(S::DeployingPackage));
    // The sink still keeps the id it was given, although it passes no events on.
    EXPECT_EQ(sink->operation_id(), 3u);
}

TEST(ProgressSink, AFailingReporterNeverFailsTheOperation) {
    auto sink = ProgressSink::create(std::make_shared<ThrowingReporter>());
    // Without a nonzero id the report would be dropped before it reached the reporter, and the
    // test would pass with nothing thrown.
    sink->set_operation_id(1);
    EXPECT_NO_THROW(sink->report(S::DeployingPackage));
}

}  // namespace
}  // namespace ambrel::progress
