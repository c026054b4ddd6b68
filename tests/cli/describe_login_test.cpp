/*
 * Runs describe, login, the catalogues, record keys and REST calls through a real gateway and
 * process runner against a fake `sf`. A test writes its scenario first, because the fake answers
 * from it, then calls the code and compares the exact message or the recorded command line. Two
 * kinds of failure are kept apart: answers of the CLI that are turned into a message, and input
 * that is refused before a process starts. For the second kind the proof is an empty list of
 * recorded calls.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/catalog_test_support.hpp"
#include "cli/catalogs/metadata_listing.hpp"
#include "cli/catalogs/object_catalog.hpp"
#include "cli/catalogs/organization_catalog.hpp"
#include "cli/catalogs/revenue_cloud_catalog.hpp"
#include "cli/describe.hpp"
#include "cli/login.hpp"
#include "cli/record_keys.hpp"
#include "cli/rest.hpp"
#include "cli/schema_catalog.hpp"
#include "support/programming_error.hpp"

namespace ambrel::catalogs_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- Describe ----------------------------------------------------------------------------------

class DescribeTest : public FakeCliTest {
protected:
    // Builds a new catalogue for each call, so two calls share nothing but the gateway and its
    // cache.
    auto describe(std::string_view object) {
        return cli::SObjectDescribeCatalog(gateway_, kTimeout).describe("dh", object, token_);
    }
};

// The same describe is asked twice on purpose: two recorded processes prove that the second answer
// was not taken from the cache.
TEST_F(DescribeTest, ReadsTheSchemaAndIsNeverCached) {
    scenario(fake::Scenario().on_prefix({"sobject", "describe"}, capture("describe_property")));
    // Begins a cache operation first; without one, the two processes counted below would say
    // little about caching.
    gateway_.cache()->begin_operation(true);
    auto schema = describe("Property__c");
    ASSERT_TRUE(schema) << schema.error().message();
    // The result has two layers: the outer one tells whether the describe worked, the inner one
    // whether the object exists.
    ASSERT_TRUE(schema->has_value());
    EXPECT_EQ((*schema)->name, "Property__c");
    EXPECT_TRUE((*schema)->fields.contains("Id"));
    ASSERT_TRUE(describe("Property__c"));
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].args, (std::vector<std::string>{"sobject", "describe", "--sobject", "Property__c",
                                                          "--target-org", "dh", "--json"}));
}

// An unknown object is an answer and not a failure: the outer result succeeds and the inner one is
// empty, although the CLI itself failed.
TEST_F(DescribeTest, NotFoundIsNone) {
    scenario(fake::Scenario().on_prefix({"sobject", "describe"}, capture("describe_notfound")));
    auto schema = describe("NoSuch__c");
    ASSERT_TRUE(schema) << schema.error().message();
    EXPECT_FALSE(schema->has_value());

    // Here the name is "Other" and NOT_FOUND stands only in data.errorCode, which has to be enough
    // to recognise a missing object.
    scenario(fake::Scenario().on_prefix(
        {"sobject", "describe"},
        fake::Answer().out(R"({"status":1,"name":"Other","data":{"errorCode":"NOT_FOUND"}})").exit_code(1)));
    ASSERT_TRUE(describe("NoSuch__c"));
    EXPECT_FALSE(describe("NoSuch__c")->has_value());
}

// Three kinds of failure in turn: an answer that reports success but cannot be used, a command
// that fails, and a caller that passes blank arguments.
TEST_F(DescribeTest, Failures) {
    constexpr std::string_view kInvalid =
        "Salesforce CLI sobject describe command returned an invalid response: {}. Check that the org is reachable and "
        "retry.";
    // Each answer has status 0, so it is the content that gets refused. The object names are
    // compared with their case: "account" does not answer a request for "Account".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"status":0,"result":[]})", "result is missing or is not an object"},
        {R"({"status":0,"result":{"name":"Account","fields":[]}})", "'fields' is empty"},
        {R"({"status":0,"result":{"name":"account","fields":[{"name":"Id","type":"id"}]}})",
         "result describes a different object"},
        // A NOT_FOUND in a successful answer means nothing.
        {R"({"status":0,"name":"NOT_FOUND","result":{"name":"account","fields":[{"name":"Id","type":"id"}]}})",
         "result describes a different object"},
    };
    for (const auto& [stdout_text, detail] : cases) {
        scenario(fake::Scenario().on_prefix({"sobject", "describe"}, fake::Answer().out(stdout_text)));
        auto schema = describe("Account");
        ASSERT_FALSE(schema) << stdout_text;
        EXPECT_EQ(schema.error().message(), fmt::format(fmt::runtime(kInvalid), detail));
    }
    // This scenario knows only the org "dh", so asking for "nosuch" makes the fake itself fail
    // with exit code and status 2.
    scenario(fake::Scenario().orgs({"dh"}));
    auto unknown = cli::SObjectDescribeCatalog(gateway_, kTimeout).describe("nosuch", "Account", token_);
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().message(), HasSubstr("sobject describe command failed (exit code 2, status 2"));
    // Blank arguments are a mistake of the calling code, so they raise an exception and do not
    // come back as a failed result.
    EXPECT_THROW((void)cli::SObjectDescribeCatalog(gateway_, kTimeout).describe("   ", "", token_),
                 support::ProgrammingError);
    // The org is valid this time, so the message has to be the one about the object name. A single
    // space counts as blank.
    try {
        (void)cli::SObjectDescribeCatalog(gateway_, kTimeout).describe("dh", " ", token_);
        FAIL();
    } catch (const support::ProgrammingError& error) {
        EXPECT_STREQ(error.what(), "Object name must not be blank");
    }
}

// ---- Login -------------------------------------------------------------------------------------

constexpr std::string_view kUrl = "https://acme.my.salesforce.com";
// Expected both when the CLI reports that the sign-in timed out and when the process itself is
// stopped, so the 10 minutes are fixed text and do not follow the configured timeout.
constexpr std::string_view kTimedOut =
    "The browser sign-in was not completed within 10 minutes. Retry when you are ready to finish it in the browser.";

class LoginTest : public FakeCliTest {
protected:
    auto login(std::string_view alias, std::string_view url = kUrl) {
        return cli::OrgLoginService(gateway_, kTimeout).create_alias(alias, url, known_, token_);
    }
    // The aliases already known to the caller. The duplicate check works on this list, so no
    // command is needed to find a clash.
    std::vector<endpoint::OrgAlias> known_ = {endpoint::OrgAlias{"Prod", "u@x", "00D1", {}, {}, {}, {}}};
};

TEST_F(LoginTest, SignsInAndReadsTheNewOrg) {
    scenario(fake::Scenario().on_prefix({"org", "login", "web"}, capture("login")));
    // Both texts carry outer spaces, and the recorded command line below shows them trimmed. The
    // path of the URL is passed on as it is.
    auto created = login("  newone ", "  https://acme.my.salesforce.com/path ");
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(*created, (cli::CreatedOrgAlias{"newone", "dana.admin@dreamhouse.standin", "00D5g00000DHOUSEEAA"}));
    const auto call = calls().at(0);
    // The argument list is compared as a whole, so an added, missing or reordered argument fails
    // the test.
    EXPECT_EQ(call.args, (std::vector<std::string>{"org", "login", "web", "--alias", "newone", "--instance-url",
                                                   "https://acme.my.salesforce.com/path", "--no-prompt", "--json"}));
    // 600000 milliseconds are the 10 minutes named in the timeout message; a change to one needs
    // the other changed as well.
    EXPECT_EQ(call.env.at("SF_WEB_OAUTH_SERVER_TIMEOUT"), "600000");
    EXPECT_EQ(call.env.at("SF_TEMP_SHOW_SECRETS"), "false");
    // The fixture logs at the Detailed level, so this check covers what the gateway writes at that
    // level.
    EXPECT_THAT(all_log(), Not(HasSubstr("00D5g00000DHOUS!standin")));
}

// The alias and URL rules are checked before a process starts, so a typing slip costs no browser
// window. Where a text breaks two rules, the expected message also fixes which rule is tested
// first.
TEST_F(LoginTest, RefusedBeforeAnythingRuns) {
    scenario(fake::Scenario());
    // A tab is a control character too, but gets the message about spaces and tabs, so that rule
    // comes first. " PROD " is trimmed and then clashes with the known "Prod" regardless of case.
    // The explicit length 7 keeps the zero byte inside the text; without it the string would end
    // at "new".
    const std::vector<std::pair<std::string, std::string>> alias_cases = {
        {"   ", "Enter a name for the new org alias."},
        {"new one", "An org alias must not contain spaces or tabs."},
        {"new\tone", "An org alias must not contain spaces or tabs."},
        {"new\u00a0one", "An org alias must not contain spaces or tabs."},
        {"new\x01one", "An org alias must not contain control characters."},
        {std::string("new\0one", 7), "An org alias must not contain control characters."},
        {std::string(256, 'a'), "An org alias must be 255 characters or shorter."},
        {" PROD ", "Alias \"PROD\" already exists. Choose another name, or reload orgs."},
        {"-o", "An org alias must not start with a hyphen."},
        {"--target-org", "An org alias must not start with a hyphen."},
    };
    for (const auto& [alias, message] : alias_cases) {
        auto created = login(alias);
        ASSERT_FALSE(created) << alias;
        EXPECT_EQ(created.error().message(), message);
    }
    // clang-format off
    const std::vector<std::pair<std::string, std::string>> url_cases = {
        {"http://acme.my.salesforce.com", "The instance URL must start with https://."},
        {"https://", "The instance URL must contain a host name."},
        {"https:///path", "The instance URL must contain a host name."},
        {"https://user:pw@acme.my.salesforce.com",
         "The instance URL must not carry a user name or a password. Enter the host alone, for example "
         "https://acme.my.salesforce.com."},
        {"https://ACME.LIGHTNING.FORCE.COM/one",
         "Enter the My Domain URL of the org (\u2026.my.salesforce.com), not its Lightning URL."},
        // A typing slip must not reach the login command as an argument it cannot carry.
        {std::string("https://acme.my.salesforce.com\0", 31), "The instance URL must not contain control characters."},
        {std::string("https://acme\0.my.salesforce.com/", 32), "The instance URL must not contain control characters."},
        {"https://acme.my.salesforce.com/a\x1b" "b", "The instance URL must not contain control characters."},
        {"https://acme.my.salesforce.com/a\u0085b", "The instance URL must not contain control characters."},
        {"https://user@acme\x7f.my.salesforce.com", "The instance URL must not contain control characters."},
        {std::string("http://acme\0", 12), "The instance URL must start with https://."},
    };
    // clang-format on
    for (const auto& [url, message] : url_cases) {
        auto created = login("fresh", url);
        ASSERT_FALSE(created) << url;
        EXPECT_EQ(created.error().message(), message);
    }
    // Covers both loops: not one of the refused texts started a process.
    EXPECT_TRUE(calls().empty());

    // The other side of the length limit: 255 characters are accepted where 256 were refused. This
    // login does run, so it needs a scenario that answers.
    scenario(fake::Scenario().on_prefix({"org", "login", "web"}, capture("login")));
    EXPECT_TRUE(login(std::string(255, 'a')));
}

TEST_F(LoginTest, FailuresOfTheSignIn) {
    struct Case {
        fake::Answer answer;
        std::string message;
    };
    // In the fourth case the message mentions AUTH_TIMEOUT but the name is PortInUseError, and the
    // port message has to win. The last two cases have status 0 and fail because the username is
    // blank or the result is null.
    std::vector<Case> cases = {
        {capture("login_web_headless"),
         "A browser login is not available in this environment. Authenticate the org in a terminal instead."},
        {capture("login_web_portinuse"),
         "Another Salesforce login is already running on the local OAuth port. Wait for it to finish, then retry."},
        {fake::Answer()
             .out(
                 R"({"name":"AuthTimeoutError","message":"The authentication session timed out. Try again.","status":1,"exitCode":1})")
             .exit_code(1),
         std::string(kTimedOut)},
        {fake::Answer()
             .out(
                 R"({"name":"PortInUseError","message":"AUTH_TIMEOUT while the OAuth redirect server was busy","status":1})")
             .exit_code(1),
         "Another Salesforce login is already running on the local OAuth port. Wait for it to finish, then retry."},
        {fake::Answer().out(R"({"status":0,"result":{"username":"","orgId":"00D"}})"),
         "Salesforce CLI org login command returned an invalid response: result.username must be non-blank text. Retry "
         "the login from the selection screen."},
        {fake::Answer().out(R"({"status":0,"result":null})"),
         "Salesforce CLI org login command returned an invalid response: result is missing or is not an object. Retry "
         "the login from the selection screen."},
    };
    for (const Case& c : cases) {
        // The scenario is written anew for each case, since all cases use the same command prefix
        // and differ only in the answer.
        scenario(fake::Scenario().on_prefix({"org", "login", "web"}, c.answer));
        auto created = login("fresh");
        ASSERT_FALSE(created) << c.message;
        EXPECT_EQ(created.error().message(), c.message);
    }
}

// The token stands in two places of the answer, in the message and under result, because the
// message feeds the error text while the whole answer may reach the log.
TEST_F(LoginTest, TokensInAFailedAnswerAreRedacted) {
    scenario(fake::Scenario().on_prefix(
        {"org", "login", "web"},
        fake::Answer()
            .out(
                R"({"name":"SfError","message":"refused accessToken: 00Dxx!secret","status":1,"result":{"accessToken":"00Dxx!secret"}})")
            .exit_code(1)));
    auto created = login("fresh");
    ASSERT_FALSE(created);
    // Asks for the marker as well as for the missing token: a message that had dropped the whole
    // detail would pass the second check alone.
    EXPECT_THAT(created.error().message(), HasSubstr("[REDACTED]"));
    EXPECT_THAT(created.error().message(), Not(HasSubstr("00Dxx!secret")));
    EXPECT_THAT(all_log(), Not(HasSubstr("00Dxx!secret")));
}

TEST_F(LoginTest, ProcessTimeoutAndCancellation) {
    // The fake sleeps for 5000 ms and the service below may wait only 200 ms, so the process limit
    // is what ends this login.
    scenario(fake::Scenario().on_prefix({"org", "login", "web"}, fake::Answer().sleep_ms(5000)));
    auto slow =
        cli::OrgLoginService(gateway_, std::chrono::milliseconds(200)).create_alias("fresh", kUrl, known_, token_);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message(), kTimedOut);

    // Cancelling comes last because both logins use the same token, and the timeout case above
    // needs it still live.
    token_.cancel();
    auto cancelled = login("fresh");
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "The org login was cancelled. You can close the browser tab it opened.");
}

// ---- Texts that cannot be arguments -------------------------------------------------------------

using ControlCharacterTest = FakeCliTest;

// Runs each entry point with each bad alias and expects the same refusal, so one that skips the
// check stands out by its name in the trace.
TEST_F(ControlCharacterTest, AnAliasWithAControlCharacterIsRefusedBeforeAnythingRuns) {
    // The fake would answer any command with success, so an alias that slips through ends in
    // another text than the refusal and leaves a recorded call.
    scenario(fake::Scenario().otherwise(fake::Answer().out(R"({"status":0,"result":{}})")));
    constexpr std::string_view kRefusal = "An org alias must not contain control characters.";
    // One zero byte, one character below the space and one from the range above 0x7f. The last
    // takes two bytes in UTF-8, so a check of single bytes below 0x20 would miss it.
    const std::vector<std::string> aliases = {std::string("dh\0x", 4), "dh\x1f", "dh\u0085"};
    const std::vector<std::string> ids = {"001000000000001AAA"};
    const ambrel::testing::TempDir work;
    // The entry points return different types, so each case wraps its call in a function that
    // reduces the outcome to its message.
    struct Case {
        std::string name;
        std::function<std::string(const std::string&)> failure;
    };
    // The cases below capture these objects by reference, so they have to be declared before the
    // list and live as long as it does.
    const cli::catalogs::MetadataListingCatalog listing(gateway_, kTimeout);
    const cli::RecordKeyCatalog keys(gateway_, kTimeout, kTimeout);
    const cli::SfRestChannel rest(gateway_, kTimeout);
    const cli::SfSchemaCatalog schema(gateway_, kTimeout);
    constexpr std::string_view kPath = "/services/data/v65.0/sobjects/Account";
    // A success gives "no failure", which can never equal the refusal, so it shows up as a clear
    // mismatch and the error of a good result is not touched.
    auto message = [](const auto& outcome) { return outcome ? std::string("no failure") : outcome.error().message(); };
    const std::vector<Case> cases = {
        {"objects",
         [&](const std::string& a) {
             return message(cli::catalogs::ObjectCatalog(gateway_, kTimeout).list_objects(a, token_));
         }},
        {"metadata", [&](const std::string& a) { return message(listing.list_metadata("ApexClass", a, token_)); }},
        {"standard tabs", [&](const std::string& a) { return message(listing.list_standard_tabs(a, token_)); }},
        {"organization",
         [&](const std::string& a) {
             return message(cli::catalogs::OrganizationCatalog(gateway_, kTimeout).describe(a, token_));
         }},
        {"product bundles",
         [&](const std::string& a) {
             const cli::catalogs::RevenueCloudRecordCatalog records(gateway_, kTimeout);
             return message(records.list_product_bundles(a, token_));
         }},
        {"describe",
         [&](const std::string& a) {
             return message(cli::SObjectDescribeCatalog(gateway_, kTimeout).describe(a, "Account", token_));
         }},
        {"record count", [&](const std::string& a) { return message(keys.count(a, "Account", std::nullopt, token_)); }},
        {"profile id", [&](const std::string& a) { return message(keys.running_user_profile_id(a, "u@x", token_)); }},
        {"key fill",
         [&](const std::string& a) {
             // Filling keys reports failure inside its result value and not as an error, so the
             // shared message helper does not fit and the Failed alternative is looked up by hand.
             const auto result = keys.fill_keys(a, "Account", "Key__c", ids, work.path() / "fill", token_);
             const auto* failed = std::get_if<cli::KeyFillResult::Failed>(&result.value);
             return failed != nullptr ? failed->message : std::string("not a failure");
         }},
        {"rest get", [&](const std::string& a) { return message(rest.get(a, kPath, token_)); }},
        {"rest post", [&](const std::string& a) { return message(rest.post(a, kPath, "{}", token_)); }},
        {"rest delete", [&](const std::string& a) { return message(rest.delete_composite(a, "65.0", ids, token_)); }},
        {"field listing", [&](const std::string& a) { return message(schema.object_fields(a, {"Account"}, token_)); }},
        {"external keys",
         [&](const std::string& a) { return message(schema.external_key_fields(a, {"Account"}, token_)); }},
    };
    // Three aliases times 14 cases make 42 refused calls, and no process may come from any of
    // them.
    for (const std::string& alias : aliases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string failure = c.failure(alias);
            // Filling keys puts the object name in front of the refusal, so the user learns which
            // object was affected; the other cases return the bare sentence.
            if (c.name == "key fill") {
                EXPECT_EQ(failure, fmt::format("The external ID could not be filled in for Account. {}", kRefusal));
            } else {
                EXPECT_EQ(failure, kRefusal);
            }
        }
    }
    EXPECT_TRUE(calls().empty());
    // The working folder of the key fill is missing too, so the refusal comes before files are
    // prepared and leaves nothing to clean up.
    EXPECT_FALSE(std::filesystem::exists(work.path() / "fill"));
}

// Such a name cannot belong to an existing object or user, so the lookups answer "not there" where
// a bad alias would be refused. Counting records is the exception and reports an error.
TEST_F(ControlCharacterTest, ObjectAndUserNamesWithAControlCharacterNameNothingAndNeverRun) {
    scenario(fake::Scenario().otherwise(fake::Answer().out(R"({"status":0,"result":{}})")));
    // The length 8 keeps the zero byte and the text behind it. The second name has a line break at
    // its very end, the place where a check is easily too lenient.
    for (const std::string& name : {std::string("Acc\0ount", 8), std::string("Account\n")}) {
        auto schema = cli::SObjectDescribeCatalog(gateway_, kTimeout).describe("dh", name, token_);
        // A good outer result with an empty inner one is the same answer the CLI's NOT_FOUND
        // produces, so callers need no extra branch.
        ASSERT_TRUE(schema) << schema.error().message();
        EXPECT_FALSE(schema->has_value());
        auto profile = cli::RecordKeyCatalog(gateway_, kTimeout, kTimeout).running_user_profile_id("dh", name, token_);
        ASSERT_TRUE(profile) << profile.error().message();
        EXPECT_FALSE(profile->has_value());
        // Field and record-key names are API names or nothing at all.
        auto fields = cli::SfSchemaCatalog(gateway_, kTimeout).object_fields("dh", {name}, token_);
        // The bad object name is left out of the listing, so the call succeeds with no objects at
        // all.
        ASSERT_TRUE(fields);
        EXPECT_TRUE(fields->objects.empty());
        // Here the name is passed as the field while the object is valid. A count has no way to
        // say "not there", and returning 0 would read as an empty object, so it has to fail.
        auto count = cli::RecordKeyCatalog(gateway_, kTimeout, kTimeout).count("dh", "Account", name, token_);
        ASSERT_FALSE(count);
        EXPECT_EQ(count.error().message(),
                  "An object or field name is not a valid Salesforce API name, so no record query was run.");
    }
    EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace ambrel::catalogs_test
