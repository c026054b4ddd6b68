/*
 * Checks the parts of dependency discovery that need no command: the empty graph, the catalogue's
 * construction and its with_progress chain, and the chunk counter that clamps instead of wrapping.
 * The catalogue tests keep their gateway in a local variable declared before the catalogue,
 * because the catalogue hands back that same object by address and not a copy.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "cli/gateway.hpp"
#include "dependency/dependency_catalog.hpp"
#include "dependency/dependency_graph.hpp"
#include "progress/progress.hpp"
#include "support/doubles.hpp"
#include "support/recording_reporter.hpp"

namespace ambrel::dependency {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// The runner gets a fresh state with no scripted answers, which is enough because these tests
// never start a command.
cli::SfCliGateway make_gateway() {
    return cli::SfCliGateway(
        "sf", std::make_unique<testing::ScriptedRunner>(std::make_shared<testing::ScriptedRunner::State>()));
}

using ambrel::testing::RecordingReporter;

TEST(DependencyGraph, TheDefaultGraphIsEmpty) {
    const DependencyGraph graph;
    EXPECT_TRUE(graph.warnings.empty());
    EXPECT_TRUE(graph.edges.empty());
    EXPECT_TRUE(graph.unresolved.empty());
}

TEST(DependencyCatalog, StartsWithZeroChunksAndNoSink) {
    const cli::SfCliGateway gateway = make_gateway();
    const DependencyCatalog catalogue(gateway, 120s);
    EXPECT_EQ(catalogue.id_chunks(), IdChunkCount{});
    EXPECT_FALSE(catalogue.progress().has_value());
    EXPECT_EQ(&catalogue.gateway(), &gateway);
    EXPECT_EQ(catalogue.timeout(), 120s);
}

TEST(DependencyCatalog, WithProgressReportsThroughTheGivenSinkAndReleasesTheOldOne) {
    const cli::SfCliGateway gateway = make_gateway();
    auto first_reporter = std::make_shared<RecordingReporter>();
    auto first = progress::ProgressSink::create(first_reporter);
    auto second_reporter = std::make_shared<RecordingReporter>();
    auto second = progress::ProgressSink::create(second_reporter);
    second->set_operation_id(7);
    // The weak pointer watches the first sink without owning it, so it can show when the last
    // owner lets go.
    const std::weak_ptr<progress::ProgressSink> first_alive = first;

    // Moving the pointer leaves the catalogue as the sink's owner; a copy kept here would stop the
    // expiry check below from passing.
    DependencyCatalog catalogue = DependencyCatalog(gateway, 120s).with_progress(std::move(first));
    DependencyCatalog replaced = std::move(catalogue).with_progress(second);
    EXPECT_TRUE(first_alive.expired());
    ASSERT_TRUE(replaced.progress().has_value());
    EXPECT_EQ(replaced.progress()->get(), second.get());
    EXPECT_EQ(replaced.timeout(), 120s);
    EXPECT_EQ(&replaced.gateway(), &gateway);

    (*replaced.progress())->report(progress::ProgressStage::ResolvingDependencyIds, 1, 2);
    ASSERT_EQ(second_reporter->events().size(), 1u);
    EXPECT_EQ(second_reporter->events()[0].stage, progress::ProgressStage::ResolvingDependencyIds);
    EXPECT_TRUE(first_reporter->events().empty());
}

TEST(IdChunkCount, CountsSaturateAndExpectedNeverTrailsCompleted) {
    IdChunkCount count;
    count.expect(3);
    count.advance();
    EXPECT_EQ(count, (IdChunkCount{1, 3}));

    IdChunkCount ahead;
    // Advancing with nothing announced pulls expected along: {0,0} becomes {1,1}, then {2,2}.
    ahead.advance();
    ahead.advance();
    EXPECT_EQ(ahead, (IdChunkCount{2, 2}));

    IdChunkCount full{kMax - 1, kMax - 1};
    full.expect(5);
    EXPECT_EQ(full.expected, kMax);
    full.advance();
    full.advance();
    EXPECT_EQ(full, (IdChunkCount{kMax, kMax}));

    IdChunkCount huge;
    // 2^40 does not fit in 32 bits and plain truncation would give 0, so the clamp has to happen
    // before narrowing.
    huge.expect(std::uint64_t{1} << 40);
    EXPECT_EQ(huge.expected, kMax);
    huge.expect(0);
    EXPECT_EQ(huge.expected, kMax);
}

}  // namespace
}  // namespace ambrel::dependency
