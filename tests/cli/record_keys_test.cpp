/*
 * Tests the catalog that counts records, lists those without a key, looks up a user's profile and
 * fills in missing keys through a bulk upsert. A test sets a scenario for the fake CLI, calls
 * catalog() and then compares the result, the recorded command lines and the files on disk. A fill
 * runs in steps: check the names, write a CSV file, upsert it, and after a failed job fetch the
 * failed records and add their reasons to the message. The last test covers the text helpers
 * behind those steps without the CLI.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/catalog_test_support.hpp"
#include "cli/record_keys.hpp"

namespace ambrel::catalogs_test {
namespace {

using cli::KeyFillResult;
using cli::RecordKeyCatalog;
namespace record_keys = cli::record_keys;

// invalid() puts the detail in place of the braces, so the tests below spell out just the part
// that differs.
constexpr std::string_view kInvalid =
    "Salesforce CLI record query returned an invalid response: {}. Check that the org is reachable and retry.";
constexpr std::string_view kUnsafe =
    "An object or field name is not a valid Salesforce API name, so no record query was run.";

std::string invalid(std::string_view detail) { return fmt::format(fmt::runtime(kInvalid), detail); }

// Binary mode keeps line endings as they are on disk; the CSV comparison below depends on the
// exact bytes.
std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class RecordKeysTest : public FakeCliTest {
protected:
    RecordKeyCatalog catalog() const { return {gateway_, kTimeout, kTimeout}; }
    // The query text is the fourth argument of a data query call. at() throws on a shorter command
    // line instead of reading past its end.
    std::vector<std::string> queries() const {
        std::vector<std::string> out;
        for (const auto& call : calls()) out.push_back(call.args.at(3));
        return out;
    }
    // Gives each test its own folder for the CSV file and the failed-records file.
    ambrel::testing::TempDir work_;
};

// Without a key field the count covers the whole object; with one, it covers the records whose key
// is null.
TEST_F(RecordKeysTest, Counts) {
    scenario(fake::Scenario().on_prefix({"data", "query"}, capture("q_count")));
    EXPECT_EQ(catalog().count("dh", "Account", std::nullopt, token_).value(), 3u);
    EXPECT_EQ(catalog().count("dh", "Account", "QuillaryExternalId__c", token_).value(), 3u);
    EXPECT_EQ(queries(), (std::vector<std::string>{"SELECT COUNT() FROM Account",
                                                   "SELECT COUNT() FROM Account WHERE QuillaryExternalId__c = null"}));
    // 4294967296 is one more than an unsigned 32-bit integer can hold. The others are a negative
    // number, a number with a fraction and a number written as text; none of them may be turned
    // into a count.
    for (std::string_view total : {"4294967296", "-1", "3.0", "\"3\""}) {
        // Doubled braces come out of fmt as single ones, so the one plain pair takes the total.
        scenario(fake::Scenario().on_prefix(
            {"data", "query"}, fake::Answer().out(fmt::format(
                                   R"({{"status":0,"result":{{"records":[],"totalSize":{},"done":true}}}})", total))));
        EXPECT_EQ(catalog().count("dh", "Account", std::nullopt, token_).error().message(),
                  invalid("totalSize is missing or is not a count"))
            << total;
    }
}

// The names go into the query text unquoted, so a name with a quote, a space or a whole condition
// would change the query. The fake CLI would answer a query with a valid count here, so an error
// shows that the check comes first.
TEST_F(RecordKeysTest, NamesThatAreNotApiNamesNeverReachAQuery) {
    scenario(fake::Scenario().otherwise(capture("q_count")));
    for (std::string_view name : {"O'Brien__c", "Has Space", "Caf\u00e9__c", "Account WHERE Id != null"}) {
        EXPECT_EQ(catalog().count("dh", name, std::nullopt, token_).error().message(), kUnsafe) << name;
        EXPECT_EQ(catalog().count("dh", "Account", name, token_).error().message(), kUnsafe) << name;
        EXPECT_EQ(catalog().unkeyed_ids("dh", name, "Key__c", token_).error().message(), kUnsafe) << name;
    }
    const std::vector<std::string> ids = {"a01000000000001AAA"};
    // The object name also becomes part of the CSV file name, as in Property__c-keys.csv, so a
    // name with path parts has to be refused before a file is written. The empty work folder below
    // confirms it.
    const auto fill = catalog().fill_keys("dh", "../escape", "Key__c", ids, work_.path(), token_);
    EXPECT_EQ(fill,
              (KeyFillResult{KeyFillResult::Failed{
                  "The external ID could not be filled in for ../escape. the object or key field name is not a valid "
                  "Salesforce API name"}}));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
}

// A partial list must not pass for a complete one, because records left out of it would go without
// a key. The result is therefore either the whole list or an error.
TEST_F(RecordKeysTest, UnkeyedIdsAreWholeOrAnError) {
    scenario(fake::Scenario().on_prefix({"data", "query"}, capture("q_ids")));
    auto ids = catalog().unkeyed_ids("dh", "Property__c", "Key__c", token_);
    ASSERT_TRUE(ids) << ids.error().message();
    ASSERT_FALSE(ids->empty());
    EXPECT_EQ(ids->front(), "a01000000000001AAA");
    EXPECT_EQ(queries().at(0), "SELECT Id FROM Property__c WHERE Key__c = null ORDER BY Id");

    const std::string truncated =
        invalid("result is a truncated listing (done is false or totalSize does not match the returned records)");
    // The first answer says done is false; the second claims a totalSize of 2 but brings one
    // record. Either sign is enough to call the listing truncated. In the third the totals agree,
    // but one record has no Id, and that fails the whole list instead of skipping the record.
    const std::vector<std::pair<fake::Answer, std::string>> cases = {
        {query_answer(R"([{"Id":"a1"}])", 50001, false), truncated},
        {query_answer(R"([{"Id":"a1"}])", 2), truncated},
        {query_answer(R"([{"Id":"a1"},{"Name":"x"}])", 2), invalid("a record carries no Id")},
        {fake::Answer().out(R"({"status":0,"result":{"totalSize":0}})"),
         invalid("records is missing or is not an array")},
        {fake::Answer().out(R"({"status":0,"result":[]})"), invalid("result is missing or is not an object")},
    };
    for (const auto& [answer, message] : cases) {
        scenario(fake::Scenario().on_prefix({"data", "query"}, answer));
        auto failed = catalog().unkeyed_ids("dh", "Property__c", "Key__c", token_);
        ASSERT_FALSE(failed) << message;
        EXPECT_EQ(failed.error().message(), message);
    }
    // No records with a totalSize of 0 is a complete answer: the result is an empty list, not an
    // error.
    scenario(fake::Scenario().on_prefix({"data", "query"}, query_answer("[]", 0)));
    EXPECT_EQ(catalog().unkeyed_ids("dh", "Property__c", "Key__c", token_).value(), std::vector<std::string>{});
}

TEST_F(RecordKeysTest, RunningUserProfileEscapesTheUserName) {
    scenario(fake::Scenario().on_prefix({"data", "query"}, capture("q_profileid")));
    auto profile = catalog().running_user_profile_id("dh", "o'brien \u00e9\\x@example.com", token_);
    ASSERT_TRUE(profile) << profile.error().message();
    EXPECT_EQ(*profile, std::optional<std::string>("00e000YTxhULc1rAGD"));
    EXPECT_EQ(queries().at(0),
              "SELECT ProfileId FROM User WHERE Username = 'o\\'brien \u00e9\\\\x@example.com' LIMIT 1");
    // An unknown user is not an error: the call succeeds with an empty optional.
    scenario(fake::Scenario().on_prefix({"data", "query"}, query_answer("[]", 0)));
    auto none = catalog().running_user_profile_id("dh", "u@x", token_);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}

TEST_F(RecordKeysTest, FillWritesTheCsvAndUpsertsIt) {
    scenario(fake::Scenario().on_prefix({"data", "upsert", "bulk"}, capture("bulk_upsert_ok")));
    const std::vector<std::string> ids = {"a01000000000001AAA", "a01000000000002AAA", "a01000000000003AAA"};
    // The folder does not exist yet; the fill has to create it before writing the CSV file.
    const std::filesystem::path folder = work_.path() / "keyfill";
    const auto result = catalog().fill_keys("dh", "Property__c", "Key__c", ids, folder, token_);
    EXPECT_EQ(result, (KeyFillResult{KeyFillResult::Filled{3}}));
    const std::filesystem::path csv = folder / "Property__c-keys.csv";
    // The key written for a record is its id read backwards: a01000000000001AAA becomes
    // AAA10000000000010a. Different ids therefore give different keys.
    EXPECT_EQ(read_text(csv),
              "Id,Key__c\na01000000000001AAA,AAA10000000000010a\na01000000000002AAA,AAA20000000000010a\n"
              "a01000000000003AAA,AAA30000000000010a\n");
    const auto call = calls().at(0);
    // Matching on Id makes the upsert address the existing records, with Key__c as the value to
    // write. The line ending and delimiter arguments have to agree with the file checked above.
    EXPECT_EQ(call.args,
              (std::vector<std::string>{"data", "upsert", "bulk", "--sobject", "Property__c", "--external-id", "Id",
                                        "--file", csv.string(), "--line-ending", "LF", "--column-delimiter", "COMMA",
                                        "--wait", "10", "--target-org", "dh", "--json"}));
    // The command runs in the folder of the CSV file, which is also where the fill looks for the
    // failed-records file after a failed job.
    EXPECT_EQ(std::filesystem::path(call.cwd), folder);

    // With no ids the fill stops before it creates the folder.
    EXPECT_EQ(catalog().fill_keys("dh", "Property__c", "Key__c", {}, work_.path() / "none", token_),
              (KeyFillResult{KeyFillResult::NothingToFill{}}));
    EXPECT_FALSE(std::filesystem::exists(work_.path() / "none"));
}

TEST_F(RecordKeysTest, FailedJobReportsItsReasons) {
    // The rows cover a quoted reason with doubled quotes, a CRLF ending, a repeated reason, an
    // empty line, a blank reason and a line break inside quotes. The message below takes three
    // different reasons in file order: the repeat from a3 and the blank from a4 are dropped, and
    // FOURTH comes after the limit is reached.
    const std::string failed_csv =
        "\"Id\",\"sf__Error\",\"Key__c\"\n"
        "a1,\"DUPLICATE_VALUE:duplicate value found, \"\"Key__c\"\" twice\",k1\n"
        "a2,INVALID_FIELD:bad,k2\r\n"
        "a3,\"DUPLICATE_VALUE:duplicate value found, \"\"Key__c\"\" twice\",k3\n"
        "\n"
        "a4,  ,k4\n"
        "a5,\"REQUIRED:multi\nline\",k5\n"
        "a6,FOURTH,k6\n";
    // The file name is built from the --job-id argument, so the reasons are found only if the fill
    // passes the job id on and looks for a file of that name.
    scenario(fake::Scenario()
                 .on_prefix({"data", "upsert", "bulk"}, capture("bulk_upsert_recfail"))
                 .on_prefix({"data", "bulk", "results"},
                            capture("bulk_results").file("${arg:--job-id}-failed-records.csv", failed_csv)));
    const std::vector<std::string> ids = {"a01000000000001AAA"};
    const auto result = catalog().fill_keys("dh", "Property__c", "Key__c", ids, work_.path(), token_);
    EXPECT_EQ(result,
              (KeyFillResult{KeyFillResult::Failed{
                  "The external ID could not be filled in for Property__c. Job finished being processed but failed "
                  "to process 1 records. DUPLICATE_VALUE:duplicate value found, \"Key__c\" twice INVALID_FIELD:bad "
                  "REQUIRED:multi\nline"}}));
    const auto recorded = calls();
    // The upsert comes first; the results command follows with the job id taken from the upsert's
    // answer.
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].args, (std::vector<std::string>{"data", "bulk", "results", "--job-id", "750000pQG1K1NkrAMF",
                                                          "--target-org", "dh", "--json"}));
}

TEST_F(RecordKeysTest, AFailedRecordsFileThatIsNotTextGivesNoReasons) {
    // The results command leaves the file in place; here it holds bytes that are not UTF-8.
    {
        // The enclosing block closes the stream, so the bytes are on disk before the fill reads
        // them.
        std::ofstream out(work_.path() / "750000pQG1K1NkrAMF-failed-records.csv", std::ios::binary);
        out << "\"Id\",\"sf__Error\"\na1,\"BAD\xff\xfe VALUE\"\n";
    }
    scenario(fake::Scenario()
                 .on_prefix({"data", "upsert", "bulk"}, capture("bulk_upsert_recfail"))
                 .on_prefix({"data", "bulk", "results"}, capture("bulk_results")));
    const std::vector<std::string> ids = {"a01000000000001AAA"};
    // Unreadable reasons do not hide the failure: the job's own message is still reported, and
    // nothing is added to it.
    const std::string message =
        "The external ID could not be filled in for Property__c. Job finished being processed but failed to process "
        "1 records.";
    EXPECT_EQ(catalog().fill_keys("dh", "Property__c", "Key__c", ids, work_.path(), token_),
              (KeyFillResult{KeyFillResult::Failed{message}}));
    EXPECT_EQ(calls().size(), 2u);
}

// The job id comes from the CLI's answer and would go into a command argument and a file name.
// With path parts, a leading dash, a space or no text at all it is ignored, and the upsert's
// message stands alone.
TEST_F(RecordKeysTest, JobIdsThatAreNotLettersAndDigitsAreNeverUsed) {
    for (std::string_view job : {"../../etc/passwd", "--target-org", "", "750 1"}) {
        scenario(
            fake::Scenario()
                .on_prefix(
                    {"data", "upsert", "bulk"},
                    fake::Answer()
                        .out(fmt::format(
                            R"({{"status":1,"name":"FailedRecordDetailsError","message":"failed","data":{{"jobId":"{}"}}}})",
                            job))
                        .exit_code(1))
                .on_prefix({"data", "bulk", "results"}, fake::Answer().out(R"({"status":0})")));
        const std::vector<std::string> ids = {"a01000000000001AAA"};
        EXPECT_EQ(
            catalog().fill_keys("dh", "Property__c", "Key__c", ids, work_.path(), token_),
            (KeyFillResult{KeyFillResult::Failed{"The external ID could not be filled in for Property__c. failed"}}))
            << job;
        // One call means that the upsert ran and the results command did not.
        EXPECT_EQ(calls().size(), 1u) << job;
        // Without this, calls from one job id would still be counted for the next.
        std::filesystem::remove(fake_.record_file());
    }
}

TEST_F(RecordKeysTest, FailureMessagesWithoutJob) {
    const std::vector<std::string> ids = {"a01000000000001AAA"};
    // An empty message leaves the first sentence alone, whereas a message that is not text is
    // replaced by a general reason. With no JSON output at all, the gateway's error supplies the
    // reason.
    const std::vector<std::pair<fake::Answer, std::string>> cases = {
        {capture("bulk_upsert_badfield"),
         "The external ID could not be filled in for Property__c. Job failed to be processed due to:\n\nInvalidBatch : "
         "Field name not found : NoSuchField__c"},
        {fake::Answer().out(R"({"status":1,"message":""})").exit_code(1),
         "The external ID could not be filled in for Property__c."},
        {fake::Answer().out(R"({"status":1,"message":7})").exit_code(1),
         "The external ID could not be filled in for Property__c. the bulk job did not complete"},
        {fake::Answer().exit_code(1),
         "The external ID could not be filled in for Property__c. Salesforce CLI returned no JSON (exit code 1, timed "
         "out: false)"},
    };
    for (const auto& [answer, message] : cases) {
        scenario(fake::Scenario().on_prefix({"data", "upsert", "bulk"}, answer));
        EXPECT_EQ(catalog().fill_keys("dh", "Property__c", "Key__c", ids, work_.path(), token_),
                  (KeyFillResult{KeyFillResult::Failed{message}}));
    }
    // This comes last because the fills above share the token. A cancelled fill has a result of
    // its own, apart from Failed.
    token_.cancel();
    EXPECT_EQ(catalog().fill_keys("dh", "Property__c", "Key__c", ids, work_.path(), token_),
              (KeyFillResult{KeyFillResult::Cancelled{"Salesforce CLI command was cancelled before start"}}));
}

TEST(RecordKeysCsv, SplittingAndReasons) {
    EXPECT_EQ(record_keys::split_csv_line("a,\"b, \"\"c\"\"\",d"), (std::vector<std::string>{"a", "b, \"c\"", "d"}));
    EXPECT_EQ(record_keys::split_csv_line(""), (std::vector<std::string>{""}));
    EXPECT_EQ(record_keys::split_csv_line("a,"), (std::vector<std::string>{"a", ""}));
    // Records keep their quotes, because split_csv_line needs them to tell a comma inside a field
    // from a separator. The empty line stays as an empty record, and the last record needs no line
    // break.
    EXPECT_EQ(record_keys::split_csv_records("h\r\n\"x\ny\"\n\nlast"),
              (std::vector<std::string>{"h", "\"x\ny\"", "", "last"}));
    // Exactly 200 characters stay as they are; 201 are cut to 200 with an ellipsis added, so the
    // result can be one character longer than the limit.
    EXPECT_EQ(record_keys::truncate_reason(std::string(200, 'e')), std::string(200, 'e'));
    EXPECT_EQ(record_keys::truncate_reason(std::string(201, 'e')), std::string(200, 'e') + "\u2026");
    EXPECT_TRUE(record_keys::is_valid_job_id("750000pQG1K1NkrAMF"));
    EXPECT_FALSE(record_keys::is_valid_job_id("750-1"));
    // A blank detail adds nothing, not even a trailing space.
    EXPECT_EQ(record_keys::fill_failure("X", "  "), "The external ID could not be filled in for X.");
}

}  // namespace
}  // namespace ambrel::catalogs_test
