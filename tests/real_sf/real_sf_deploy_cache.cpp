// What the pinned real Salesforce CLI remembers of the deploy jobs it sent, read offline: the job that
// the gateway takes for the one a command sent is the one the CLI itself takes for its most recent job,
// with the org the CLI remembers for it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deployment/deploy_gateway/sent_jobs.hpp"
#include "json/json.hpp"
#include "real_sf/real_sf_fixture.hpp"

namespace ambrel::deployment::deploy_gateway {
namespace {

using namespace std::chrono_literals;
using RealSfDeployCache = ambrel::testing::RealSfTest;

// A time stamp as the CLI writes it, this long before now (the CLI forgets jobs older than three days).
std::string stamp(std::chrono::minutes before) {
    const auto at = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now() - before);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", at);
}

TEST_F(RealSfDeployCache, TheJobWeTakeForTheOneSentIsTheCLIsMostRecentWithItsOrg) {
    const auto state = home_dir_.path() / ".sf";
    std::filesystem::create_directories(state / "manifestCache");
    std::ofstream(state / "manifestCache" / "0Af000djxqBuhqACAR.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Package "
           "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    <types>\n        "
           "<members>PropertyController</members>\n        <name>ApexClass</name>\n    </types>\n    "
           "<version>65.0</version>\n</Package>\n";
    std::ofstream(state / "deploy-cache.json")
        << fmt::format(R"({{"0Af000gTHfPUbD9CML":{{"target-org":"ambrel-older-org","timestamp":"{}"}},)"
                       R"("0Af000djxqBuhqACAR":{{"target-org":"ambrel-cached-org","ignore-conflicts":true,"wait":30,)"
                       R"("isMdapi":false,"timestamp":"{}"}}}})",
                       stamp(10min), stamp(1min));

    const auto remembered = remembered_deploy_jobs(state);
    ASSERT_TRUE(remembered);
    EXPECT_EQ(*remembered, (std::set<std::string>{"0Af000djxqBuhqACAR", "0Af000gTHfPUbD9CML"}));
    EXPECT_EQ(deploy_job_sent_since(state, {"0Af000gTHfPUbD9CML"}, "ambrel-cached-org",
                                    {{"ApexClass", "PropertyController"}}),
              "0Af000djxqBuhqACAR");
    // Its manifest names another class: not the job of that deploy.
    EXPECT_EQ(deploy_job_sent_since(state, {"0Af000gTHfPUbD9CML"}, "ambrel-cached-org", {{"ApexClass", "Other"}}),
              std::nullopt);

    // The CLI's own reading of the file: its most recent job, reported against the org it remembers.
    auto answer =
        gateway_->execute_inner({"project", "deploy", "report", "--use-most-recent"}, std::nullopt, 180s, never_);
    ASSERT_TRUE(answer) << answer.error().message();
    const auto message = json::find(answer->json, "message");
    ASSERT_NE(message, nullptr) << answer->stdout_text;
    EXPECT_EQ(json::as_string(*message), "No authorization information found for ambrel-cached-org.")
        << answer->stdout_text;
}

}  // namespace
}  // namespace ambrel::deployment::deploy_gateway
