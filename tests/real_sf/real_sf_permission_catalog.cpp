// Every command line of the container catalogue, run by the pinned real CLI against an org it does
// not know: each is accepted up to the unknown org, fails with that detail, and runs exactly twice
// (the first attempt and its one retry).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "deployment/fls_catalog/fls_catalog.hpp"
#include "real_sf/real_sf_fixture.hpp"

namespace ambrel {
namespace {

using deployment::fls_catalog::SfFlsContainerCatalog;

// Counts the processes it starts.
class CountingRunner final : public process::ProcessRunner {
public:
    // The gateway takes the runner over as a unique_ptr, so the test reads the count through its
    // own share of this counter.
    explicit CountingRunner(std::shared_ptr<std::atomic<int>> runs) : runs_(std::move(runs)) {}
    std::expected<process::ProcessOutput, process::ProcessError> run(
        const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& directory,
        std::chrono::milliseconds timeout, const domain::CancellationToken& token) const override {
        // Counted before the call is passed on, so a process that fails to start or times out is
        // still counted. The method is const, but the increment goes through the pointer and
        // changes only what it points to.
        ++*runs_;
        return inner_.run(arguments, directory, timeout, token);
    }
    std::expected<process::ProcessOutput, process::ProcessError> run_with_env(
        const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& directory,
        std::chrono::milliseconds timeout, const domain::CancellationToken& token,
        const std::vector<process::EnvironmentPair>& environment) const override {
        // Both entry points add to one counter, so the total does not depend on which of them the
        // gateway uses. If inner_ passes one of its methods on to the other, the launch still
        // counts once, because inner_ has no part in the counting.
        ++*runs_;
        return inner_.run_with_env(arguments, directory, timeout, token, environment);
    }

private:
    std::shared_ptr<std::atomic<int>> runs_;
    process::DefaultProcessRunner inner_;
};

using RealSfPermissionCatalog = testing::RealSfTest;

TEST_F(RealSfPermissionCatalog, EveryCommandLineFailsOnTheUnknownOrgAfterTwoRuns) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    // Uses the same executable as the fixture's gateway, but with a runner of its own.
    const cli::SfCliGateway gateway(gateway_->executable(), std::make_unique<CountingRunner>(runs));
    const SfFlsContainerCatalog catalog(gateway);
    using deployment::fls_catalog::kContainerLabels;
    using deployment::fls_catalog::kLicenseLabels;
    // The call is held as a function so that its command runs inside the loop, after the counter
    // is reset, and not while the table is being built.
    struct Case {
        std::string name;
        std::function<std::string()> failure;
        std::string sentence;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"container query",
         [&] { return catalog.execute_query(deployment::fls_catalog::kContainerQuery, "nosuch", kContainerLabels, never_).error().message(); },
         "Salesforce permission-container query failed. "},
        {"permission set licences",
         [&] { return catalog.execute_query(deployment::fls_catalog::kPermissionSetLicenseQuery, "nosuch", kLicenseLabels, never_).error().message(); },
         "Salesforce license query failed. "},
        {"user licences",
         [&] { return catalog.execute_query(deployment::fls_catalog::kUserLicenseQuery, "nosuch", kLicenseLabels, never_).error().message(); },
         "Salesforce license query failed. "},
        {"permission set listing",
         [&] { return catalog.metadata_inventory("PermissionSet", "nosuch", never_).error().message(); },
         "Salesforce PermissionSet metadata inventory failed. "},
        {"profile listing",
         [&] { return catalog.metadata_inventory("Profile", "nosuch", never_).error().message(); },
         "Salesforce Profile metadata inventory failed. "},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset the second case would read 4 instead of 2.
        runs->store(0);
        // Compares the whole message, so extra CLI text after the error name would fail the case.
        // This call also starts the processes, so it must come before the count is read.
        EXPECT_EQ(c.failure(), c.sentence + "NamedOrgNotFoundError");
        EXPECT_EQ(runs->load(), 2);
    }
}

}  // namespace
}  // namespace ambrel
