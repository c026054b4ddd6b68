// Publishing workflow states to listeners while a large comparison is on screen. The current state is
// a review screen over 20,000 rows of about 1 KB each; each iteration publishes it 1,000 times (as
// every progress of the active operation does) to four listeners that read its rows, on a UI executor
// that delivers at once. The reference publishes a small error screen the same number of times to the
// same listeners. Target: publishing with the large review screen held costs no more than 2x the
// reference (a publication shares the state, it never copies the rows).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "workflow/controller.hpp"

namespace {

using namespace ambrel;
using workflow::Inner;
using workflow::Task;
using workflow::WorkflowState;

// At 1,000 characters of document per row, the held review carries about 20 MB of document text,
// so a single copy of its rows would stand out clearly against the cost of one publication.
constexpr std::size_t kRows = 20'000;
// This is the work of one timed iteration. publish_many multiplies the iteration count by it, so
// the reported rate is publications per second.
constexpr std::size_t kPublications = 1'000;
// The listeners add to one shared counter. With the large review shown, a publication that reaches
// the four of them adds 4 x 20,000 = 80,000 to it.
constexpr int kListeners = 4;

// Runs every task on the calling thread at once, as a UI executor that is never busy would.
class InlineExecutor final : public workflow::TaskExecutor {
public:
    // The task has already run when this returns, so there is nothing to hand back and the result
    // is empty. Work given to this executor is therefore paid for inside the caller's own time,
    // which puts listener calls within the measured loop.
    std::optional<Task> execute(Task task) override {
        task();
        return std::nullopt;
    }
};

// Never called: publishing reaches no use case.
class NoUseCases final : public app::QuillaryUseCases {
    // No parameter mentions T, so it cannot be deduced and the overrides name the value type
    // themselves. The unexpected failure then converts to whichever result type the override
    // declares.
    template <class T>
    static app::UseCaseResult<T> none() {
        return std::unexpected(app::WorkflowFailure::operation("unused"));
    }

public:
    // The overrides keep this class concrete, which make_shared in publish_many needs. A pure
    // virtual use case added to the interface must get an override here too, or this benchmark
    // stops compiling.
    app::UseCaseResult<std::vector<endpoint::OrgAlias>> list_orgs(const domain::CancellationToken&) const override {
        return none<std::vector<endpoint::OrgAlias>>();
    }
    app::UseCaseResult<std::vector<cli::catalogs::SalesforceObject>> list_source_objects(
        const endpoint::DeployEndpoint&, const std::optional<endpoint::DeployEndpoint>&, metadata_types::MetadataType,
        const domain::CancellationToken&) const override {
        return none<std::vector<cli::catalogs::SalesforceObject>>();
    }
    app::SessionResult compare_endpoints(const endpoint::DeployEndpoint&, const endpoint::DeployEndpoint&,
                                         const app::compare::CompareSelection&, metadata_types::LayoutComparisonMode,
                                         const domain::CancellationToken&) const override {
        // T is the value held on success, here the shared pointer to a session, and not the
        // SessionResult that wraps it.
        return none<std::shared_ptr<app::compare::ComparisonSession>>();
    }
    app::SessionResult compare_endpoints_allowing_production(const endpoint::DeployEndpoint&,
                                                             const endpoint::DeployEndpoint&,
                                                             const app::compare::CompareSelection&,
                                                             metadata_types::LayoutComparisonMode, bool,
                                                             const domain::CancellationToken&) const override {
        return none<std::shared_ptr<app::compare::ComparisonSession>>();
    }
    app::SessionResult compare_endpoints_with_settings(const endpoint::DeployEndpoint&, const endpoint::DeployEndpoint&,
                                                       const app::compare::CompareSelection&,
                                                       metadata_types::LayoutComparisonMode, bool, bool,
                                                       const domain::CancellationToken&) const override {
        return none<std::shared_ptr<app::compare::ComparisonSession>>();
    }
    app::UseCaseResult<deployment::DeploymentSummary> deploy(const app::compare::ComparisonSession&,
                                                             const app::compare::SelectedKeys&, domain::FlsMode,
                                                             const app::ports::ContainerSelection&, domain::DeployMode,
                                                             const std::optional<domain::ApexTestConfig>&,
                                                             const domain::CancellationToken&) const override {
        return none<deployment::DeploymentSummary>();
    }
    app::UseCaseResult<deployment::DeploymentSummary> quick_deploy(
        const domain::QuickDeployTicket&, const std::vector<domain::ComponentDeploymentResult>&,
        const domain::CancellationToken&) const override {
        return none<deployment::DeploymentSummary>();
    }
    app::UseCaseResult<data::preparation::OrgPreparationReport> inspect_org_preparation(
        const std::string&, const std::string&, const domain::CancellationToken&) const override {
        return none<data::preparation::OrgPreparationReport>();
    }
    app::UseCaseResult<data::preparation::OrgPreparationReport> apply_org_preparation(
        const std::string&, const std::string&, const domain::CancellationToken&) const override {
        return none<data::preparation::OrgPreparationReport>();
    }
    app::UseCaseResult<data::key_readiness::ExternalKeysState> check_external_keys(
        const std::string&, const std::string&, const domain::CancellationToken&) const override {
        return none<data::key_readiness::ExternalKeysState>();
    }
    app::UseCaseResult<cli::CreatedOrgAlias> create_org_alias(const std::string&, const std::string&,
                                                              const std::vector<endpoint::OrgAlias>&,
                                                              const domain::CancellationToken&) const override {
        return none<cli::CreatedOrgAlias>();
    }
    app::UseCaseResult<std::vector<domain::FlsContainerChoice>> match_fls_containers(
        const app::compare::ComparisonSession&, const app::compare::SelectedKeys&,
        const domain::CancellationToken&) const override {
        return none<std::vector<domain::FlsContainerChoice>>();
    }
    app::UseCaseResult<std::vector<domain::ApexTestCandidate>> list_apex_tests(
        const app::compare::ComparisonSession&, const app::compare::SelectedKeys&,
        const domain::CancellationToken&) const override {
        return none<std::vector<domain::ApexTestCandidate>>();
    }
    app::UseCaseResult<data::bundles::transfer::HealthReport> check_target_health(
        const app::compare::ComparisonSession&, const app::compare::SelectedKeys&,
        const domain::CancellationToken&) const override {
        return none<data::bundles::transfer::HealthReport>();
    }
    app::UseCaseResult<data::bundles::transfer::FixOutcome> fix_target_health(
        const app::compare::ComparisonSession&, const data::bundles::transfer::HealthReport&,
        const std::set<std::size_t>&, const domain::CancellationToken&) const override {
        return none<data::bundles::transfer::FixOutcome>();
    }
    app::UseCaseResult<app::ports::GitTargetCheck> validate_git_target(
        const endpoint::DeployEndpoint&, const domain::CancellationToken&) const override {
        return none<app::ports::GitTargetCheck>();
    }
    app::UseCaseResult<git::GitRepoInspection> inspect_git_repo(const std::filesystem::path&,
                                                                const domain::CancellationToken&) const override {
        return none<git::GitRepoInspection>();
    }
    // A plain bool has no room for a failure, so this one cannot go through none() and answers no
    // instead.
    bool can_initialize_git_repo(const std::filesystem::path&, const domain::CancellationToken&) const override {
        return false;
    }
    app::UseCaseResult<git::GitRepoInspection> init_git_repo(const std::filesystem::path&,
                                                             const domain::CancellationToken&) const override {
        return none<git::GitRepoInspection>();
    }
    // This has no failure channel either; the text goes back as it came.
    std::string sanitize_diagnostic(const std::string& text) const override { return text; }
};

// Builds the review in full before publish_many receives it, so the cost of 20,000 rows stays out
// of the timed loop. Only the key and the document are set; other row fields keep their defaults,
// which is enough because the listeners read nothing but the row count.
WorkflowState large_review() {
    workflow::ReviewingState review;
    review.rows.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        domain::ComponentDifference row;
        row.source.key = domain::ComponentKey{metadata_types::MetadataType::ApexClass, "Class" + std::to_string(i)};
        // A text of this length does not fit in the small buffer inside a std::string, so each row
        // owns heap memory. Copying the rows would then cost at least 20,000 allocations on top of
        // the bytes.
        row.source.document = std::string(1'000, 'x');
        review.rows.push_back(std::move(row));
    }
    // The return converts the local review into a WorkflowState and treats it as an rvalue, so the
    // rows can be moved into the result.
    return review;
}

// Takes the state by value so that it can be moved into the controller once. After that single
// transition, the timed loop publishes whatever the controller holds, and both benchmarks run
// exactly the same code with a different state.
void publish_many(benchmark::State& bench, WorkflowState shown) {
    auto controller =
        workflow::WorkflowControllerBuilder(std::make_shared<NoUseCases>(), std::make_shared<InlineExecutor>(),
                                            std::make_shared<InlineExecutor>())
            .build();
    // The listeners hold this by reference, so it has to stay alive while they can be called;
    // close() runs before it leaves scope. A plain integer is enough because the inline executors
    // run their tasks on the calling thread.
    std::size_t seen_rows = 0;
    for (int i = 0; i < kListeners; ++i) {
        (void)controller.add_state_listener([&seen_rows](const workflow::StateSnapshot& snapshot) {
            // get_if gives null when another state is shown. With the error screen a listener pays
            // for this check alone, while with the review it also reads the row count through the
            // snapshot, without copying rows.
            if (const auto* review = std::get_if<workflow::ReviewingState>(&snapshot.state)) {
                seen_rows += review->rows.size();
            }
        });
    }
    Inner& inner = *controller.inner();
    // The state is installed before the loop starts, so moving the rows in and the first
    // notification are not timed.
    inner.transition(std::move(shown));
    for (auto _ : bench) {
        for (std::size_t i = 0; i < kPublications; ++i) {
            // Declared outside the locked block so that the publication outlives the guard and can
            // be sent after the lock is gone.
            std::optional<workflow::Publication> publication;
            {
                // The guard is passed to state() to reach the current state, and it is released at
                // the end of this block. Publishing comes after that: with inline delivery the
                // listeners run inside publish(), and a wider scope would keep the lock held
                // during their code.
                auto guard = inner.lock();
                publication = workflow::republish_current_locked(inner.state(guard));
            }
            inner.publish(std::move(*publication));
        }
        // Makes the counter observable to the compiler, so the additions made by the listeners
        // cannot be dropped as unused work.
        benchmark::DoNotOptimize(seen_rows);
    }
    // For example, 5 iterations report 5 x 1,000 = 5,000 items.
    bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * kPublications));
    controller.close();
}

// The library may call this function several times while it looks for a suitable iteration count.
// The rows are rebuilt on each call, as an argument evaluated before the loop begins.
void BM_PublishWithLargeReviewHeld(benchmark::State& bench) { publish_many(bench, large_review()); }
void BM_PublishSmallStateReference(benchmark::State& bench) { publish_many(bench, workflow::error_state("Stopped.")); }

// The time shown is for 1,000 publications, so a figure in microseconds reads directly as
// nanoseconds per publication: 250 us per iteration is 250 ns for one.
BENCHMARK(BM_PublishSmallStateReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishWithLargeReviewHeld)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
