// What the pinned real Salesforce CLI remembers of the deploy jobs it sent, read offline: the job that a
// sentence without an outcome names as sent meanwhile with the same components is the one the CLI
// itself takes for its most recent job, with the org the CLI remembers for it (never taken for the
// command's own); the CLI's report of a job it remembers asks that org, whatever "--target-org" names,
// so the report of a job a command printed asks the org the command sent it to; and an alias resolves
// to the username the CLI lists for it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deployment/deploy_gateway/gateway.hpp"
#include "deployment/deploy_gateway/job_memory.hpp"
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

std::string text_member(const json::Value& answer, std::string_view key) {
    const auto* found = json::find(answer, key);
    return found == nullptr ? std::string() : std::string(json::as_string(*found).value_or(""));
}

TEST_F(RealSfDeployCache, TheJobWeNameAsSentMeanwhileIsTheCLIsMostRecentWithItsOrg) {
    const auto state = home_dir_.path() / ".sf";
    std::filesystem::create_directories(state / "manifestCache");
    std::ofstream(state / "manifestCache" / "0Af000djxqBuhqACAR.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Package "
           "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    <types>\n        "
           "<members>PropertyController</members>\n        <name>ApexClass</name>\n    </types>\n    "
           "<version>65.0</version>\n</Package>\n";
    std::ofstream(state / "deploy-cache.json") << fmt::format(
        R"({{"0Af000gTHfPUbD9CML":{{"target-org":"ambrel-older-org","timestamp":"{}"}},)"
        R"("0Af000djxqBuhqACAR":{{"dry-run":false,"target-org":"ambrel-cached-org","ignore-conflicts":true,)"
        R"("wait":30,"isMdapi":false,"timestamp":"{}"}}}})",
        stamp(10min), stamp(1min));

    const auto remembered = remembered_deploy_jobs(state);
    ASSERT_TRUE(remembered);
    EXPECT_EQ(*remembered, (std::set<std::string>{"0Af000djxqBuhqACAR", "0Af000gTHfPUbD9CML"}));
    const RequestedComponents sent{{"ApexClass", "PropertyController"}};
    EXPECT_EQ(job_sent_meanwhile(state, {"0Af000gTHfPUbD9CML"}, SentJob{"ambrel-cached-org", &sent, false}),
              "0Af000djxqBuhqACAR");
    // Its manifest names another class, or the class and another: not the job of that deploy; nor of a
    // validation of the class.
    const RequestedComponents other{{"ApexClass", "Other"}};
    const RequestedComponents more{{"ApexClass", "Other"}, {"ApexClass", "PropertyController"}};
    EXPECT_EQ(job_sent_meanwhile(state, {"0Af000gTHfPUbD9CML"}, SentJob{"ambrel-cached-org", &other, false}),
              std::nullopt);
    EXPECT_EQ(job_sent_meanwhile(state, {"0Af000gTHfPUbD9CML"}, SentJob{"ambrel-cached-org", &more, false}),
              std::nullopt);
    EXPECT_EQ(job_sent_meanwhile(state, {"0Af000gTHfPUbD9CML"}, SentJob{"ambrel-cached-org", &sent, true}),
              std::nullopt);

    // The CLI's own reading of the file: its most recent job, reported against the org it remembers.
    auto answer =
        gateway_->execute_inner({"project", "deploy", "report", "--use-most-recent"}, std::nullopt, 180s, never_);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(text_member(answer->json, "message"), "No authorization information found for ambrel-cached-org.")
        << answer->stdout_text;
}

// An org the CLI holds an authorization for (no tokens: nothing reaches it; its instance is a closed
// loopback port), named by an alias. The report of a job the CLI remembers for another org asks that
// other org although "--target-org" names this one; the report of a job it does not remember asks the
// org "--target-org" names: so the report of a job a command sent, named by the command's alias, asks
// the org the command sent it to. The alias resolves to the username the CLI deploys to, as the gateway
// reads it and as the CLI itself lists it.
TEST_F(RealSfDeployCache, TheReportOfARememberedJobAsksTheOrgTheCliRemembersForIt) {
    const ambrel::testing::ScopedVariable generic_keychain("SF_USE_GENERIC_UNIX_KEYCHAIN", "true");
    const auto sfdx = home_dir_.path() / ".sfdx";
    const auto state = home_dir_.path() / ".sf";
    std::filesystem::create_directories(sfdx);
    std::filesystem::create_directories(state);
    std::ofstream(sfdx / "ours@ambrel.standin.json")
        << R"({"username":"ours@ambrel.standin","instanceUrl":"http://127.0.0.1:9","loginUrl":"http://127.0.0.1:9",)"
           R"("orgId":"00D000000000001AAA","instanceApiVersion":"65.0"})";
    std::ofstream(sfdx / "alias.json") << R"({"orgs":{"ours":"ours@ambrel.standin"}})";
    std::ofstream(state / "deploy-cache.json") << fmt::format(
        R"({{"0Af000djxqBuhqACAR":{{"dry-run":false,"target-org":"ambrel-other-org","timestamp":"{}"}},)"
        R"("0Af000Ylw3hUchVCCS":{{"dry-run":false,"target-org":"ours@ambrel.standin","timestamp":"{}"}}}})",
        stamp(2min), stamp(1min));
    EXPECT_EQ(cli_username(state, "ours"), "ours@ambrel.standin");
    EXPECT_EQ(cli_username(state, "ours@ambrel.standin"), "ours@ambrel.standin");
    // The CLI's own reading of its aliases gives the same username.
    auto aliases = gateway_->execute_inner({"alias", "list", "--json"}, std::nullopt, 180s, never_);
    ASSERT_TRUE(aliases) << aliases.error().message();
    const auto* listed = json::find(aliases->json, "result");
    ASSERT_NE(listed, nullptr) << aliases->stdout_text;
    ASSERT_NE(json::as_array(*listed), nullptr) << aliases->stdout_text;
    ASSERT_EQ(json::as_array(*listed)->size(), 1u) << aliases->stdout_text;
    EXPECT_EQ(text_member(json::as_array(*listed)->at(0), "alias"), "ours") << aliases->stdout_text;
    EXPECT_EQ(text_member(json::as_array(*listed)->at(0), "value"), cli_username(state, "ours"))
        << aliases->stdout_text;

    auto remembered = gateway_->execute_inner(report_args("0Af000djxqBuhqACAR", "ours"), std::nullopt, 180s, never_);
    ASSERT_TRUE(remembered) << remembered.error().message();
    EXPECT_EQ(text_member(remembered->json, "message"), "No authorization information found for ambrel-other-org.")
        << remembered->stdout_text;

    // A job it remembers for the username the alias stands for, as a command's own job is: the report
    // named by the alias asks that org (which cannot be reached), not another.
    auto ours = gateway_->execute_inner(report_args("0Af000Ylw3hUchVCCS", "ours"), std::nullopt, 180s, never_);
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_NE(text_member(ours->json, "name"), "NamedOrgNotFoundError") << ours->stdout_text;
    EXPECT_THAT(ours->stdout_text, ::testing::Not(::testing::HasSubstr("ambrel-other-org")));

    // A job it does not remember: the org named is asked (and cannot be reached).
    auto unknown = gateway_->execute_inner(report_args("0Af000gTHfPUbD9CML", "ours"), std::nullopt, 180s, never_);
    ASSERT_TRUE(unknown) << unknown.error().message();
    EXPECT_NE(text_member(unknown->json, "name"), "NamedOrgNotFoundError") << unknown->stdout_text;
    EXPECT_THAT(unknown->stdout_text, ::testing::Not(::testing::HasSubstr("ambrel-other-org")));
}

}  // namespace
}  // namespace ambrel::deployment::deploy_gateway
