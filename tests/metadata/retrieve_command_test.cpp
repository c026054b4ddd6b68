// One side's project retrieve through the real gateway and process runner and the fake `sf`.

#include "metadata/retrieve/retrieve_command.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_sf.hpp"
#include "metadata/retrieve/manifest/package_manifest_writer.hpp"
#include "support/credentials.hpp"
#include "support/doubles.hpp"
#include "support/test_paths.hpp"

namespace ambrel::metadata::retrieve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ambrel::testing::TempDir;
using ambrel::testing::fake_sf::Answer;
using ambrel::testing::fake_sf::FakeSf;
using ambrel::testing::fake_sf::Scenario;
using ambrel::testing::fake_sf::ScopedFakeSf;
using metadata_types::MetadataType;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Root of the fixture orgs that Answer::retrieve_from serves from. It is built on tests_dir(), so
// it does not depend on the folder the tests are started in.
fs::path fixture_orgs() { return ambrel::testing::tests_dir() / "fixtures" / "retrieve" / "orgs"; }

// The result is pasted in as raw JSON, neither quoted nor escaped, so the caller must pass a
// complete JSON value. The doubled braces are fmt's way to write a literal one: envelope("{}", 1)
// gives {"status": 1, "result": {}, "warnings": []}.
std::string envelope(std::string_view result, int status = 0) {
    return fmt::format(R"({{"status": {}, "result": {}, "warnings": []}})", status, result);
}

// Builds a successful retrieve with one message per problem, and "messages": [] for an empty list.
// The texts go in unescaped, so a problem must already be valid inside a JSON string. A line break
// is written "\\n" in the C++ source: it reaches the JSON as the escape \n and becomes a real line
// break when parsed.
std::string with_problems(const std::vector<std::string>& problems) {
    std::string messages = "[";
    for (std::size_t i = 0; i < problems.size(); ++i) {
        if (i > 0) messages += ",";
        messages += fmt::format(R"({{"fileName": "unpackaged/package.xml", "problem": "{}"}})", problems[i]);
    }
    messages += "]";
    return envelope(
        fmt::format(R"({{"status": "Succeeded", "success": true, "messages": {}, "files": []}})", messages));
}

// A project folder with its manifest, the fake `sf` and a gateway over the real runner.
struct Harness {
    // Lays out the project before any test code runs. The default executable is the fake one; a
    // test passes another path to see what happens when the process cannot start.
    explicit Harness(const Scenario& scenario,
                     std::string executable = ambrel::testing::fake_sf::executable().string()) {
        fake.write(scenario);
        installed.emplace(fake);
        // The output folder exists but stays empty, so a retrieve that writes nothing is told from
        // one that worked by the folder's content and not by its absence.
        // ALinkNamedDefaultIsNoOutput also needs it empty, to be able to remove it.
        fs::create_directories(project / "force-app" / "main" / "default");
        fs::create_directories(project / "manifest");
        // The stream is a temporary, closed at the end of this statement, so the manifest is fully
        // on disk before a retrieve reads it.
        std::ofstream(project / "manifest" / "package.xml")
            << manifest::PackageManifestWriter("65.0").render_types({{MetadataType::ApexClass, {"Util"}}});
        gateway.emplace(std::move(executable), std::make_unique<process::DefaultProcessRunner>());
    }
    // With output_required true the call plays the source side, where an empty output folder is an
    // error; with false it plays the target side, where that is accepted. The long default timeout
    // keeps tests that are not about time from running into it.
    std::expected<RetrieveReport, MetadataRetrieveError> run(std::string_view alias, bool output_required,
                                                             std::chrono::milliseconds timeout = 60s) {
        return retrieve_one(*gateway, alias, project, timeout, token, output_required);
    }

    // Declared before `installed`, which is built from it, so that it is destroyed after it.
    FakeSf fake;
    std::optional<ScopedFakeSf> installed;
    TempDir dir;
    // The initializer reads `dir`, so `dir` has to stay declared above this member.
    fs::path project = dir.path() / "proj";
    // Optional because the constructor's body creates it, once the project folder and the manifest
    // are there.
    std::optional<cli::SfCliGateway> gateway;
    // Passed to each run. A test that wants a cancelled retrieve cancels it before calling run.
    ambrel::testing::TestToken token;
};

TEST(RetrieveOne, RunsTheEightArgumentsInTheProjectFolder) {
    Harness h(
        Scenario().orgs({"src"}).on_prefix({"project", "retrieve", "start"}, Answer().retrieve_from(fixture_orgs())));
    ASSERT_TRUE(h.run("src", true));
    const auto calls = h.fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The manifest goes to the CLI as an absolute path with links resolved. The expected value is
    // made canonical for that reason: a temporary folder may itself be reached through a link, and
    // the plain path would then differ.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"project", "retrieve", "start", "--manifest",
                                                       (fs::canonical(h.project) / "manifest" / "package.xml").string(),
                                                       "--target-org", "src", "--json"}));
    // Both sides are made canonical, so two spellings of the same folder compare equal.
    EXPECT_EQ(fs::canonical(calls[0].cwd), fs::canonical(h.project));
    // The fake writes what it retrieves into the project, so finding both the class and its
    // -meta.xml file there shows that the command really ran against this folder.
    EXPECT_TRUE(fs::is_regular_file(h.project / "force-app/main/default/classes/Util.cls"));
    EXPECT_TRUE(fs::is_regular_file(h.project / "force-app/main/default/classes/Util.cls-meta.xml"));
}

// Each row gives one CLI answer and the complete message expected from it, so a change in wording,
// punctuation or spacing fails the row. The rows also fix which check wins when an answer is wrong
// in more than one way.
TEST(RetrieveOne, OutcomeTable) {
    // Ends in a space because the rows append the bracketed part. In it the CLI status is written
    // Some(n) when the JSON held an integer status and None when it did not; the exit code is the
    // process's own and may differ from it.
    const std::string failed_prefix = "Salesforce metadata retrieve failed for alias 'src' ";
    // The whole message when the CLI reported no problem. Reported problems follow it after ";
    // Salesforce reported: ", joined by "; ".
    const std::string no_output = "Salesforce metadata retrieve for alias 'src' produced no metadata output";
    // Two more than a message lists: problems 1 to 10 are written out and the last two become
    // "(and 2 more)".
    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back(fmt::format("problem {}", i));
    struct Case {
        const char* what;
        Answer answer;
        // Decides the outcome for one and the same answer: with_problems({}) is a no-output error
        // when true and a success when false.
        bool output_required;
        std::optional<std::string> message;  // none: success
    };
    // A non-zero exit code fails the retrieve even with status 0 in the JSON, and it also decides
    // the kind of error. Output without an integer status is an invalid response at exit code 0
    // but a failed retrieve at exit code 3. Text "0" and 0.0 do not count as integers. With exit
    // code 0 and status 0, the result is looked at next: "success": false, or a status of Failed,
    // InProgress or Canceled, is a failure, while SucceededPartial goes on to the output check.
    const std::vector<Case> cases{
        {"files retrieved from the fixture org", Answer().retrieve_from(fixture_orgs()), true, std::nullopt},
        {"status 0 and an empty output folder on the source side", Answer().out(with_problems({})), true, no_output},
        {"status 0 and an empty output folder on the target side", Answer().out(with_problems({})), false,
         std::nullopt},
        {"the empty manifest's answer passes", Answer::capture("standin/retrieve_empty_manifest"), false, std::nullopt},
        {"status 1 and exit code 1", Answer().out(envelope("{}", 1)).exit_code(1), false,
         failed_prefix + "(exit code 1, CLI status Some(1), timed out: false)"},
        {"status 0 with exit code 1", Answer().out(envelope("{}")).exit_code(1), false,
         failed_prefix + "(exit code 1, CLI status Some(0), timed out: false)"},
        {"status as text", Answer().out(R"({"status": "0", "result": {}})"), false,
         "Invalid Salesforce retrieve response for alias 'src': top-level integer status is missing"},
        {"status as 0.0", Answer().out(R"({"status": 0.0, "result": {}})"), false,
         "Invalid Salesforce retrieve response for alias 'src': top-level integer status is missing"},
        {"status missing with exit code 3", Answer().out(R"({"result": {}})").exit_code(3), false,
         failed_prefix + "(exit code 3, CLI status None, timed out: false)"},
        {"blank output", Answer().out("  \n"), false,
         "Invalid Salesforce retrieve response for alias 'src': malformed or missing JSON"},
        {"output that is not JSON, exit code 1", Answer().out("oops").exit_code(1), false,
         failed_prefix + "(exit code 1, CLI status None, timed out: false): malformed or missing JSON"},
        {"one problem as an object",
         Answer().out(envelope(R"({"success": true, "messages": {"problem": "Only one"}})")), true,
         no_output + "; Salesforce reported: Only one"},
        {"empty and non-text problems are skipped",
         Answer().out(
             envelope(R"({"messages": [{"problem": ""}, {"problem": 7}, {"fileName": "x"}, {"problem": "Kept"}]})")),
         true, no_output + "; Salesforce reported: Kept"},
        {"duplicates listed once, order of first occurrence", Answer().out(with_problems({"B", "A", "B", "B", "A"})),
         true, no_output + "; Salesforce reported: B; A"},
        {"twelve unique problems", Answer().out(with_problems(twelve)), true,
         no_output +
             "; Salesforce reported: problem 1; problem 2; problem 3; problem 4; problem 5; problem 6; problem 7; "
             "problem 8; problem 9; problem 10 (and 2 more)"},
        {"a secret and a line break in a problem",
         Answer().out(with_problems({"denied accessToken=00Dxx!secret\\nnext line"})), true,
         no_output + "; Salesforce reported: denied accessToken=\"[REDACTED]\" next line"},
        // An auth URL and an access token in a failure never reach its message.
        {"a CLI error that carries credentials",
         Answer()
             .out(fmt::format(R"({{"status": 1, "name": "RefreshTokenAuthError", "message": "{}"}})",
                              ambrel::testing::kCredentialFailure))
             .exit_code(1),
         false,
         failed_prefix + "(exit code 1, CLI status Some(1), timed out: false): RefreshTokenAuthError: " +
             std::string(ambrel::testing::kScrubbedCredentialFailure)},
        {"a failed retrieve whose message carries credentials",
         Answer().out(envelope(fmt::format(R"({{"status": "Failed", "success": false, "errorMessage": "{}"}})",
                                           ambrel::testing::kCredentialFailure))),
         false,
         failed_prefix + "(exit code 0, CLI status Some(0), timed out: false): " +
             std::string(ambrel::testing::kScrubbedCredentialFailure)},
        {"a retrieve that failed in the org (shape of retrieve_source)",
         Answer().out(envelope(R"({"done": true, "id": "09S", "status": "Failed", "success": false,
                                   "errorMessage": "INVALID_CROSS_REFERENCE_KEY: no such org\nretry",
                                   "messages": [], "files": []})")),
         false,
         failed_prefix +
             "(exit code 0, CLI status Some(0), timed out: false): INVALID_CROSS_REFERENCE_KEY: no such org retry"},
        {"a failed retrieve without a message",
         Answer().out(envelope(R"({"status": "Failed", "success": false, "errorMessage": "  "})")), true,
         failed_prefix + "(exit code 0, CLI status Some(0), timed out: false): the retrieve did not succeed"},
        {"success false alone", Answer().out(envelope(R"({"success": false})")), false,
         failed_prefix + "(exit code 0, CLI status Some(0), timed out: false): the retrieve did not succeed"},
        {"a retrieve still in progress", Answer().out(envelope(R"({"status": "InProgress"})")), false,
         failed_prefix + "(exit code 0, CLI status Some(0), timed out: false): the retrieve did not succeed"},
        {"a canceled retrieve", Answer().out(envelope(R"({"status": "Canceled"})")), false,
         failed_prefix + "(exit code 0, CLI status Some(0), timed out: false): the retrieve did not succeed"},
        {"a partial success passes on to the output test",
         Answer().out(envelope(R"({"status": "SucceededPartial", "success": true})")), false, std::nullopt},
        {"an unknown type (RegistryError)", Answer::capture("standin/retrieve_unknown_type"), false,
         failed_prefix + "(exit code 1, CLI status Some(1), timed out: false): RegistryError: Missing metadata type "
                         "definition in registry for id 'NoSuchMetadataType'."},
        {"a missing manifest (Error)", Answer::capture("retrieve"), false,
         failed_prefix + "(exit code 2, CLI status Some(2), timed out: false): Error: Parsing --manifest   No file "
                         "found at /home/user/project/manifest/package.xml See more help with --help"},
        {"an alias with spaces the CLI does not know", Answer::capture("standin/q_org_alias_spaces"), false,
         failed_prefix + "(exit code 2, CLI status Some(2), timed out: false): NamedOrgNotFoundError: Parsing "
                         "--target-org   No authorization information found for  dh . See more help with --help"},
    };
    for (const Case& c : cases) {
        // The rows share the assertions below, so a failure would not tell which row it came from
        // without this name.
        SCOPED_TRACE(c.what);
        // A new Harness per row gives each one an empty project and its own record of calls, so
        // output from one row cannot satisfy the next.
        Harness h(Scenario().on_prefix({"project", "retrieve", "start"}, c.answer));
        const auto result = h.run("src", c.output_required);
        if (!c.message) {
            // The streamed part is evaluated just when the expectation fails, which is when an
            // error exists to be read.
            EXPECT_TRUE(result) << result.error().message();
        } else {
            // Leaves the test at once when the row wrongly succeeded, since reading error() from a
            // result that holds a value is undefined. The rows after it are then not run.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), *c.message);
        }
        // One call whatever the outcome: a failed retrieve is not tried again.
        EXPECT_EQ(h.fake.calls().size(), 1u);
    }
}

TEST(RetrieveOne, AnUnknownAliasShowsTheClisReason) {
    // No answer is scripted for the command, so the fake itself refuses the alias, which is not
    // among its orgs.
    Harness h(Scenario().orgs({"src"}));
    const auto result = h.run("nosuch", false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Salesforce metadata retrieve failed for alias 'nosuch' (exit code 2, CLI status Some(2), timed out: "
              "false): NamedOrgNotFoundError: Parsing --target-org   No authorization information found for nosuch. "
              "See more help with --help");
    // Points into the error held by `result`, so it is valid only as long as `result` is.
    const auto* failed = result.error().get_if<MetadataRetrieveError::Failed>();
    ASSERT_NE(failed, nullptr);
    // The raw output is kept beside the message, so the CLI's own error name can still be found in
    // it.
    EXPECT_THAT(failed->stdout_text, HasSubstr("NamedOrgNotFoundError"));
}

TEST(RetrieveOne, ALongDetailIsCutTo2048Characters) {
    // Far above the limit: with "Boom: " in front, the uncut detail would be 5006 characters long.
    const std::string long_message(5000, 'x');
    Harness h(Scenario().on_prefix(
        {"project", "retrieve", "start"},
        Answer().out(fmt::format(R"({{"name": "Boom", "message": "{}", "status": 1}})", long_message)).exit_code(1)));
    const auto result = h.run("src", false);
    ASSERT_FALSE(result);
    const auto* failed = result.error().get_if<MetadataRetrieveError::Failed>();
    // The pointer is tested first, since `detail` can be read only when the error is of this kind.
    ASSERT_TRUE(failed && failed->detail);
    // The limit covers the error name too: 6 characters of "Boom: " and 2042 of the message. The
    // text is plain ASCII, so size(), which counts bytes, equals the number of characters here.
    EXPECT_EQ(failed->detail->size(), 2048u);
    EXPECT_THAT(*failed->detail, StartsWith("Boom: xxx"));
}

TEST(RetrieveOne, ATimeOutIsAFailureWithTheFlagSet) {
    // The fake sleeps for 20 seconds against a timeout of 300 ms, so even a slow machine reaches
    // the timeout long before an answer.
    Harness h(Scenario().on_prefix({"project", "retrieve", "start"}, Answer().sleep_ms(20000)));
    const auto result = h.run("src", true, 300ms);
    ASSERT_FALSE(result);
    const auto* failed = result.error().get_if<MetadataRetrieveError::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->timed_out);
    // The process ended without printing its JSON, so there is no status to read.
    EXPECT_FALSE(failed->status);
    // The same blank output at exit code 0 is an invalid response in the table above; a timeout
    // makes it a failed retrieve. The match starts after the exit code, which this test leaves
    // open.
    EXPECT_THAT(result.error().message(), HasSubstr("CLI status None, timed out: true): malformed or missing JSON"));
}

// Two ways to end without any answer from the CLI, each with its own kind of error. The inner
// braces destroy the first Harness before the second one sets up its own fake.
TEST(RetrieveOne, CancellationAndAMissingExecutable) {
    {
        Harness h(Scenario().on_prefix({"project", "retrieve", "start"}, Answer().sleep_ms(20000)));
        // Cancelled before the run starts, so the result does not hang on timing. The long sleep
        // rules out that an answer arrives first.
        h.token.cancel();
        const auto result = h.run("src", true);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Salesforce metadata retrieve was cancelled");
    }
    {
        // The gateway gets a path that does not exist, so starting the process fails and the
        // scenario is never used.
        Harness h(Scenario(), "/nonexistent/sf");
        const auto result = h.run("src", true);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Could not run Salesforce metadata retrieve for alias 'src'");
        const auto* could_not = result.error().get_if<MetadataRetrieveError::CouldNotRun>();
        ASSERT_NE(could_not, nullptr);
        // The message names just the alias; the reason the process did not start is kept in
        // `detail`.
        EXPECT_THAT(could_not->detail, StartsWith("Could not start Salesforce CLI process"));
    }
}

TEST(RetrieveOne, ALinkNamedDefaultIsNoOutput) {
    // The answer is a success without problems, so the error can come only from the check of the
    // output folder.
    Harness h(Scenario().on_prefix({"project", "retrieve", "start"}, Answer().out(with_problems({}))));
    const fs::path full = h.dir.path() / "full";
    // Gives the link's target an entry of its own. A check that followed the link would find a
    // folder that is not empty.
    fs::create_directories(full / "classes");
    // fs::remove takes away a folder only if it is empty, which it is as the Harness leaves it. It
    // has to go first, because the link below needs the same name.
    fs::remove(h.project / "force-app/main/default");
    fs::create_directory_symlink(full, h.project / "force-app/main/default");
    const auto result = h.run("src", true);
    ASSERT_FALSE(result);
    const auto* none = result.error().get_if<MetadataRetrieveError::NoOutput>();
    ASSERT_NE(none, nullptr);
    // Compared with absolute and not canonical, which would resolve the link and give the path of
    // `full` instead.
    EXPECT_EQ(none->output_path, fs::absolute(h.project / "force-app/main/default"));
}

// A retrieve that succeeds still says what it could not give: the org answers a member it has not, or
// cannot give, in "result.messages" and as a "Failed" entry of "result.files" (as the real CLI answers a
// missing class), and the report keeps both, with the retrieve's own words.
TEST(RetrieveOne, WhatASuccessfulRetrieveCouldNotGiveIsReported) {
    // Serves twice in the expected report: as the problem text and as the reason given for the
    // member GhostClass.
    const std::string ghost = "Entity of type 'ApexClass' named 'GhostClass' cannot be found";
    struct Case {
        const char* name;
        Answer answer;
        // Filled by position: the problem texts, then the members not given with type, name and
        // reason, then the files that could not be loaded, then the unknown types. Groups left out
        // at the end are empty.
        RetrieveReport expected;
    };
    // Each problem text is kept in the first group, with tabs turned into spaces, and also sorted
    // into another group if it names something. A file is named by "fileName" unless that is
    // package.xml; then the name comes from the text, as "classes/Other.cls" does. Backslashes
    // become "/" and a "/" at the end is dropped, so "unpackaged/lwc/brokerCard/" is reported
    // without it. A Failed file entry with an "error" gives that as its reason; the entry in state
    // Changed is not reported.
    const Case cases[] = {
        {"the real CLI's answer for a missing class", Answer::capture("standin/retrieve_source"),
         RetrieveReport{
             {"Entity of type 'ApexClass' named 'NoSuchClass' cannot be found"},
             {{{"ApexClass", "NoSuchClass"}, "Entity of type 'ApexClass' named 'NoSuchClass' cannot be found"}}}},
        {"a fixture org without the member", Answer().retrieve_from(fixture_orgs()),
         RetrieveReport{{ghost}, {{{"ApexClass", "GhostClass"}, ghost}}}},
        {"a failed file with words of its own and a problem naming no member",
         Answer().out(envelope(R"({"status":"Succeeded","success":true,"messages":{"fileName":"package.xml",)"
                               R"("problem":"Some\tlayouts were skipped"},"files":[{"fullName":"Secret","type":)"
                               R"("ApexClass","state":"Failed","error":"INSUFFICIENT_ACCESS"},{"fullName":"Util",)"
                               R"("type":"ApexClass","state":"Changed"}]})")),
         RetrieveReport{{"Some layouts were skipped"}, {{{"ApexClass", "Secret"}, "INSUFFICIENT_ACCESS"}}}},
        {"a component the org could not load, named by its file, and a type it does not know",
         Answer().out(envelope(
             R"({"status":"Succeeded","success":true,"messages":[{"fileName":"unpackaged/classes/Util.cls",)"
             R"("problem":"Load of metadata from db failed for metadata of type:ApexClass and file name:classes/Util.cls."},)"
             R"({"fileName":"unpackaged/package.xml","problem":"Load of metadata from db failed for metadata of )"
             R"(type:ApexClass and file name:classes/Other.cls."},{"fileName":"unpackaged/package.xml","problem":)"
             R"("Unknown type name 'ExpressionSetDefinition' specified in package.xml"},{"fileName":)"
             R"("unpackaged/package.xml","problem":"Entity of type 'ApexPage' named 'Hidden' is not accessible"}]})")),
         RetrieveReport{
             {"Load of metadata from db failed for metadata of type:ApexClass and file name:classes/Util.cls.",
              "Load of metadata from db failed for metadata of type:ApexClass and file name:classes/Other.cls.",
              "Unknown type name 'ExpressionSetDefinition' specified in package.xml",
              "Entity of type 'ApexPage' named 'Hidden' is not accessible"},
             {{{"ApexPage", "Hidden"}, "Entity of type 'ApexPage' named 'Hidden' is not accessible"}},
             {{"unpackaged/classes/Util.cls",
               "Load of metadata from db failed for metadata of type:ApexClass and file name:classes/Util.cls."},
              {"classes/Other.cls",
               "Load of metadata from db failed for metadata of type:ApexClass and file name:classes/Other.cls."}},
             {{"ExpressionSetDefinition", "Unknown type name 'ExpressionSetDefinition' specified in package.xml"}}}},
        {"an object's file and a bundle's folder, written with backslashes or a \"/\" at the end",
         Answer().out(envelope(
             R"({"status":"Succeeded","success":true,"messages":[{"fileName":"unpackaged\\objects\\Invoice__c.object",)"
             R"("problem":"Load of metadata from db failed for metadata of type:CustomObject and file )"
             R"(name:objects/Invoice__c.object."},{"fileName":"unpackaged/lwc/brokerCard/","problem":)"
             R"("brokerCard could not be loaded"}]})")),
         RetrieveReport{{"Load of metadata from db failed for metadata of type:CustomObject and file "
                         "name:objects/Invoice__c.object.",
                         "brokerCard could not be loaded"},
                        {},
                        {{"unpackaged/lwc/brokerCard", "brokerCard could not be loaded"},
                         {"unpackaged/objects/Invoice__c.object",
                          "Load of metadata from db failed for metadata of type:CustomObject and file "
                          "name:objects/Invoice__c.object."}},
                        {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(Scenario().on_prefix({"project", "retrieve", "start"}, c.answer));
        // Opening the file again empties it, so this replaces the Harness's manifest. It now asks
        // for GhostClass too, which the fixture org does not have.
        std::ofstream(h.project / "manifest" / "package.xml") << manifest::PackageManifestWriter("65.0").render_types(
            {{MetadataType::ApexClass, {"GhostClass", "Util"}}});
        // The scripted answers built with out() write no files, and the run below requires output.
        // Without this file those rows would end in a no-output error before a report could be
        // compared.
        std::ofstream(h.project / "force-app/main/default/Util.cls") << "class Util {}";
        const auto report = h.run("src", true);
        // Must hold before the report is dereferenced below; on failure the error's text is shown.
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(*report, c.expected);
    }
}

TEST(RetrieveFailureText, CleanupErrorsNeverChangeTheText) {
    // The first part is the error that ended the retrieve, the second the errors met while
    // cleaning up after it.
    RetrieveFailure failure{
        MetadataRetrieveError::Workspace{workspace::WorkspaceError::io({}, "Could not create workspace root")},
        {workspace::WorkspaceError::io({}, "Could not remove workspace root")}};
    // The text is that of the first error alone. Neither the cleanup error nor the workspace
    // error's own "Could not create workspace root" appears in it.
    EXPECT_EQ(failure.message(), "Could not prepare the temporary Salesforce metadata workspace");
    // The error takes alias, name, reason and kind in that order, but the text puts the kind
    // before the name: Profile 'Admin'.
    EXPECT_EQ(
        MetadataRetrieveError(MetadataRetrieveError::InvalidPermissionMetadata{
                                  "dh", "Admin", "project root disappeared", domain::FlsContainerKind::Profile})
            .message(),
        "Invalid Salesforce permission metadata for alias 'dh', component Profile 'Admin': project root disappeared");
}

}  // namespace
}  // namespace ambrel::metadata::retrieve
