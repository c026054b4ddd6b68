/*
 * Checks how the schema catalog lists an org's fields through the Salesforce CLI: which queries it
 * sends, how it splits and caches them, and what it makes of good, cut-off, failed and
 * secret-bearing answers. A fixture test first sets a scenario that scripts the fake CLI's
 * answers, then asks a catalog built on the fixture's gateway, and last checks the result and the
 * recorded calls. The record helpers build the JSON that goes into those answers. Gateway, cache
 * and cancellation token belong to the fixture, so they outlive the short-lived catalog objects
 * within a test.
 */
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/catalog_test_support.hpp"
#include "cli/schema_catalog.hpp"
#include "metadata_types/name_rules.hpp"

namespace ambrel::catalogs_test {
namespace {

using cli::SchemaCatalogError;
using cli::SfSchemaCatalog;
namespace schema_catalog = cli::schema_catalog;

// Text of the object-field query up to its name list. It ends at the open parenthesis, so a
// pattern made by adding 'B__c', 'Big__c') matches the batch that starts with B__c, not a larger
// batch that merely ends in the same names.
constexpr std::string_view kFieldPrefix =
    "SELECT EntityDefinition.QualifiedApiName, QualifiedApiName FROM FieldDefinition WHERE "
    "EntityDefinition.QualifiedApiName IN (";

// Doubled braces are fmt's escapes for literal ones. The arguments go in unescaped, so a quote or
// backslash in one would break the JSON. The default type carries no external ID mark, so a record
// made with it is no key.
std::string field_record(std::string_view object, std::string_view field, std::string_view type = "Text(80)") {
    return fmt::format(
        R"({{"attributes":{{"type":"FieldDefinition"}},"EntityDefinition":{{"attributes":{{"type":"EntityDefinition"}},"QualifiedApiName":"{}"}},"QualifiedApiName":"{}","DataType":"{}"}})",
        object, field, type);
}

// An empty vector gives [], an answer without rows.
std::string records_of(const std::vector<std::string>& records) {
    return "[" + fmt::format("{}", fmt::join(records, ",")) + "]";
}

// Numbers the fields from F0__c upward so that no two rows share a name; 1999 rows must therefore
// come back as 1999 fields.
std::string many_records(std::size_t count) {
    std::vector<std::string> records;
    for (std::size_t i = 0; i < count; ++i) records.push_back(field_record("Big__c", fmt::format("F{}__c", i)));
    return records_of(records);
}

class SchemaCatalogTest : public FakeCliTest {
protected:
    // Makes a new catalog per call over the one gateway, so whatever two calls share, such as
    // cached answers, has to live in the gateway.
    SfSchemaCatalog catalog() const { return {gateway_, kTimeout}; }
    // The query text is the fourth argument of a recorded call. at() throws if a call has fewer,
    // so an unexpected command fails the test instead of reading past the end.
    std::vector<std::string> queries() const {
        std::vector<std::string> out;
        for (const auto& call : calls()) out.push_back(call.args.at(3));
        return out;
    }
};

TEST_F(SchemaCatalogTest, ListsFieldsByQualifiedNameOfTheRealCliAnswer) {
    scenario(fake::Scenario().on_prefix({"data", "query"}, capture("qt_fielddef_qn")));
    auto listing = catalog().object_fields("dh", {"Broker__c", "Property__c"}, token_);
    ASSERT_TRUE(listing) << listing.error().message();
    // Object and field lookups ignore case: Broker__c is found as broker__c and as BROKER__C.
    EXPECT_TRUE(listing->knows_object("broker__c"));
    EXPECT_TRUE(listing->knows_field("BROKER__C", "ownerid"));
    EXPECT_FALSE(listing->knows_field("Broker__c", "Nope"));
    // Both names fit one batch, so one query is sent, with the names in the set's sorted order.
    EXPECT_EQ(queries(),
              (std::vector<std::string>{std::string(kFieldPrefix) + "'Broker__c', 'Property__c') LIMIT 2000"}));
}

TEST_F(SchemaCatalogTest, UnsafeNamesNeverReachTheQuery) {
    scenario(fake::Scenario().on_prefix({"data", "query"}, query_answer("[]", 0)));
    // Covers an empty name, a digit or an underscore in front, a dot, hyphen, blank or quote
    // inside, and a letter outside ASCII. The quote in O'Brien__c would end the quoted name early
    // in the query.
    const std::set<std::string> unsafe = {"",      "1Obj",      "_Obj",       "Obj.Field",
                                          "Obj-x", "Has Space", "O'Brien__c", "Caf\u00e9__c"};
    // Unusable names are dropped without an error. With none left the answer is an empty success
    // and the CLI is not started.
    auto empty = catalog().object_fields("dh", unsafe, token_);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->objects.empty());
    EXPECT_TRUE(calls().empty());

    // One usable name among the eight bad ones must still be asked for, and alone.
    std::set<std::string> mixed = unsafe;
    mixed.insert("Account");
    ASSERT_TRUE(catalog().external_key_fields("dh", mixed, token_));
    EXPECT_EQ(queries(),
              (std::vector<std::string>{"SELECT EntityDefinition.QualifiedApiName, QualifiedApiName, DataType FROM "
                                        "FieldDefinition WHERE EntityDefinition.QualifiedApiName IN "
                                        "('Account') LIMIT 2000"}));
}

TEST_F(SchemaCatalogTest, BatchesOfTenAndCachedWithinAnOperation) {
    scenario(fake::Scenario().on_prefix({"data", "query"}, query_answer("[]", 0)));
    std::set<std::string> names;
    // Zero padding makes the set's text order match the numbers; unpadded, Obj10__c would sort
    // before Obj1__c and the batch borders checked below would move.
    for (int i = 1; i <= 25; ++i) names.insert(fmt::format("Obj{:02}__c", i));
    // Opens the operation in which the gateway's cache keeps answers; the two listings below must
    // fall inside it.
    gateway_.cache()->begin_operation(true);
    ASSERT_TRUE(catalog().object_fields("dh", names, token_));
    // The repeated listing must be served from the cache: 25 names make batches of 10, 10 and 5,
    // so three queries are expected in total and not six.
    ASSERT_TRUE(catalog().object_fields("dh", names, token_));
    const auto sent = queries();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_THAT(sent[0], ::testing::HasSubstr("'Obj01__c', 'Obj02__c'"));
    EXPECT_THAT(sent[0], ::testing::HasSubstr("'Obj10__c')"));
    EXPECT_THAT(sent[1], ::testing::HasSubstr("('Obj11__c'"));
    EXPECT_THAT(sent[2], ::testing::HasSubstr("('Obj21__c', 'Obj22__c', 'Obj23__c', 'Obj24__c', 'Obj25__c')"));
}

// An answer with as many rows as the LIMIT may have been cut off, so it is not used; the batch is
// halved and each half asked again. One row fewer, 1999, proves the answer complete.
TEST_F(SchemaCatalogTest, FullAnswersAreSplitInHalves) {
    // Any batch holding Big__c reaches the row limit; the others answer with nothing.
    scenario(
        fake::Scenario()
            .on_contains({std::string(kFieldPrefix) + "'A__c', 'B__c', 'Big__c') LIMIT 2000"},
                         query_answer(many_records(2000), 2000))
            .on_contains({std::string(kFieldPrefix) + "'B__c', 'Big__c') LIMIT 2000"},
                         query_answer(many_records(2000), 2000))
            .on_contains({std::string(kFieldPrefix) + "'Big__c') LIMIT 2000"}, query_answer(many_records(1999), 1999))
            .otherwise(query_answer("[]", 0)));
    auto listing = catalog().object_fields("dh", {"A__c", "B__c", "Big__c"}, token_);
    ASSERT_TRUE(listing) << listing.error().message();
    // Shows that the rows of the full answers were thrown away: they also hold F1999__c, which
    // would make 2000 fields if they had been merged in.
    EXPECT_EQ(listing->fields.size(), 1999u);
    EXPECT_EQ(queries().size(), 5u);  // 3 → 1 + 2 → 2 splits into 1 + 1

    // A batch of one name cannot be halved, so a full answer for it has to end in an error instead
    // of a partial listing.
    scenario(fake::Scenario().on_prefix({"data", "query"}, query_answer(many_records(2000), 2000)));
    auto single = catalog().object_fields("dh", {"Big__c"}, token_);
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message(),
              "The object-field listing of 'Big__c' does not fit one batch of 2000 rows, so it cannot be complete.");
}

// A key needs an external ID mark in its data type and a name ending in __c. StockKeepingUnit
// fails on the missing suffix and Upper__C on its case, although both are marked as external IDs.
TEST_F(SchemaCatalogTest, ExternalKeys) {
    scenario(fake::Scenario().on_prefix(
        {"data", "query"},
        query_answer(records_of({field_record("Product2", "Key__c", "Text(20) (External ID)"),
                                 field_record("Product2", "StockKeepingUnit", "Text(180) (External ID)"),
                                 field_record("Product2", "Upper__C", "Text(20) (External ID)"),
                                 field_record("Product2", "QuillaryExternalId__c",
                                              "Text(18) (External ID) (Unique Case Insensitive)"),
                                 field_record("Account", "Name")}),
                     5)));
    auto keys = catalog().external_key_fields("u@x", {"Account", "Product2"}, token_);
    ASSERT_TRUE(keys) << keys.error().message();
    EXPECT_EQ(keys->external_ids_of("product2"), (std::set<std::string>{"Key__c", "QuillaryExternalId__c"}));
    EXPECT_TRUE(keys->has_external_id("PRODUCT2", "QuillaryExternalId__c"));
    // The object name is matched without regard to case, the key field's name exactly.
    EXPECT_FALSE(keys->has_external_id("Product2", "quillaryexternalid__c"));
    // An object without keys is still known, so callers can tell it from an object the org did not
    // report.
    EXPECT_TRUE(keys->knows_object("account"));
    EXPECT_TRUE(keys->external_ids_of("Account").empty());
    EXPECT_TRUE(keys->unusable_own_keys.empty());
}

// The own field is a key by what it is, not by its name: a Text external ID. One of another type, or a
// Text field that is not an external ID, is no key and is named as an own field that cannot hold one.
TEST_F(SchemaCatalogTest, AnOwnFieldIsAKeyOnlyAsATextExternalId) {
    scenario(fake::Scenario().on_prefix(
        {"data", "query"},
        query_answer(records_of({field_record("Product2", "QuillaryExternalId__c", "Number(18, 0) (External ID)"),
                                 field_record("CostBook", "QuillaryExternalId__c", "Text(18)"),
                                 field_record("TaxPolicy", "QuillaryExternalId__c", "Text(18) (External ID)")}),
                     3)));
    auto keys = catalog().external_key_fields("u@x", {"CostBook", "Product2", "TaxPolicy"}, token_);
    ASSERT_TRUE(keys) << keys.error().message();
    EXPECT_FALSE(keys->has_external_id("Product2", "QuillaryExternalId__c"));
    EXPECT_FALSE(keys->has_external_id("CostBook", "QuillaryExternalId__c"));
    EXPECT_TRUE(keys->has_external_id("TaxPolicy", "QuillaryExternalId__c"));
    // TaxPolicy stays out because its own field works as a key. In the test above Account is not
    // named either, since it has no such field at all.
    EXPECT_EQ(keys->unusable_own_keys, (std::set<std::string>{"CostBook", "Product2"}));
    EXPECT_TRUE(keys->knows_object("CostBook"));
}

TEST_F(SchemaCatalogTest, IncompleteAnswersFail) {
    struct Case {
        std::string stdout_text;
        std::string message;
    };
    const std::string one = field_record("A__c", "Id");
    // The cases follow the order of the checks. The shape comes first, from result and records to
    // done, totalSize and warnings; 1.0 is refused as a row count because it is not an integer.
    // Then completeness: done must be true, totalSize must equal the number of records, and there
    // must be no warnings. Last come the names within a record.
    const std::vector<Case> cases = {
        {R"({"status":0})", "Salesforce query response has no result object"},
        {R"({"status":0,"result":{"done":true}})", "Salesforce query response has no result.records"},
        {R"({"status":0,"result":{"records":5}})", "Salesforce query returned invalid result.records"},
        {R"({"status":0,"result":{"records":[1]}})", "Salesforce query returned a non-object record"},
        {fmt::format(R"({{"status":0,"result":{{"records":[{}],"totalSize":1}}}})", one),
         "Salesforce query response has no valid result.done"},
        {fmt::format(R"({{"status":0,"result":{{"records":[{}],"done":true,"totalSize":1.0}}}})", one),
         "Salesforce query response has no valid result.totalSize"},
        {fmt::format(R"({{"status":0,"warnings":{{}},"result":{{"records":[{}],"done":true,"totalSize":1}}}})", one),
         "Salesforce query response has malformed warnings"},
        {fmt::format(R"({{"status":0,"result":{{"records":[{}],"done":false,"totalSize":1}}}})", one),
         "Salesforce object-field query result is incomplete or truncated"},
        {fmt::format(R"({{"status":0,"result":{{"records":[{}],"done":true,"totalSize":2}}}})", one),
         "Salesforce object-field query result is incomplete or truncated"},
        {fmt::format(R"({{"status":0,"warnings":["cut"],"result":{{"records":[{}],"done":true,"totalSize":1}}}})", one),
         "Salesforce object-field query result is incomplete or truncated"},
        {R"({"status":0,"result":{"records":[{"QualifiedApiName":"Id"}],"done":true,"totalSize":1}})",
         "Salesforce field listing record has no EntityDefinition.QualifiedApiName"},
        {R"({"status":0,"result":{"records":[{"EntityDefinition":{"QualifiedApiName":"A__c"}}],"done":true,"totalSize":1}})",
         "Salesforce field listing record has no QualifiedApiName"},
    };
    for (const Case& c : cases) {
        scenario(fake::Scenario().on_prefix({"data", "query"}, fake::Answer().out(c.stdout_text)));
        auto listing = catalog().object_fields("dh", {"A__c"}, token_);
        ASSERT_FALSE(listing) << c.stdout_text;
        EXPECT_EQ(listing.error().message(), c.message);
    }
    // A single record object counts as one record.
    scenario(fake::Scenario().on_prefix(
        {"data", "query"},
        fake::Answer().out(fmt::format(R"({{"status":0,"result":{{"records":{},"done":true,"totalSize":1}}}})", one))));
    auto single = catalog().object_fields("dh", {"A__c"}, token_);
    ASSERT_TRUE(single) << single.error().message();
    EXPECT_TRUE(single->knows_field("A__c", "Id"));
}

TEST_F(SchemaCatalogTest, FailedQueriesAreRetriedOnceWithSafeDetails) {
    // Without a JSON error answer on standard output, standard error explains the failure.
    scenario(fake::Scenario().on_prefix(
        {"data", "query"},
        fake::Answer().out(R"({"status":1})").err("line one\n  refreshToken: zzz, rest\n").exit_code(1)));
    auto failed = catalog().object_fields("dh", {"A__c"}, token_);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(),
                ::testing::StartsWith("The object-field query failed. line one refreshToken: "));
    EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("[REDACTED]"));
    EXPECT_THAT(failed.error().message(), ::testing::Not(::testing::HasSubstr("zzz")));
    // Two calls are the first attempt and its one retry.
    EXPECT_EQ(calls().size(), 2u);

    // Output that cannot be parsed gets a message of its own, with the raw text appended.
    scenario(fake::Scenario().on_prefix({"data", "query"}, fake::Answer().out("not json").exit_code(1)));
    auto malformed = catalog().object_fields("dh", {"A__c"}, token_);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().message(), "Salesforce CLI returned an invalid object-field query response. not json");

    // Here the hidden value ends at the comma, so the text after it and the closing JSON survive.
    EXPECT_EQ(schema_catalog::safe_text(R"({"m":"accessToken=abc123,next"})"),
              R"({"m":"accessToken=[REDACTED],next"})");
    // The gateway's redaction drops the rest of the line; the marker it leaves stays whole.
    EXPECT_EQ(schema_catalog::safe_text(R"(refused: accessToken="abc def" at x)"), "refused: accessToken=[REDACTED]");
    EXPECT_EQ(schema_catalog::safe_text(R"(refused: accessToken: "x", more)"), "refused: accessToken: [REDACTED]");
    // Long text is cut to 2000 characters, which bounds the length of an error message.
    EXPECT_EQ(schema_catalog::safe_text(std::string(3000, 'x')).size(), 2000u);
}

TEST_F(SchemaCatalogTest, ACliErrorAnswerIsShownByItsNameAndMessage) {
    struct Case {
        std::string name;
        fake::Answer answer;
        std::string message;
    };
    // The shown text is name, colon, message, with runs of white space made one blank. The name is
    // left out when the message already starts with its last part: sf:NOT_ALLOWED adds nothing to
    // "NOT_ALLOWED here". Stack and standard error stay out once the answer explains itself.
    const std::vector<Case> cases = {
        // The real CLI's answer for an unknown org: its stack of local install paths stays out.
        {"unknown org", fake::Answer::capture("query_noorg"),
         "The object-field query failed. NamedOrgNotFoundError: Parsing --target-org No authorization information "
         "found for nosuch. See more help with --help"},
        {"a plain message",
         fake::Answer()
             .out(
                 R"({"status":1,"name":"Boom","message":"bad\n\n  thing","stack":"Boom: at /usr/local/lib/sf/x.js:1:1"})")
             .err("line one\n")
             .exit_code(1),
         "The object-field query failed. Boom: bad thing"},
        {"message begins with the name's tail",
         fake::Answer().out(R"({"status":1,"name":"sf:NOT_ALLOWED","message":"NOT_ALLOWED here"})").exit_code(1),
         "The object-field query failed. NOT_ALLOWED here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scenario(fake::Scenario().on_prefix({"data", "query"}, c.answer));
        // Counted after the scenario is set, so calls of earlier cases cannot affect the
        // difference.
        const std::size_t before = calls().size();
        auto failed = catalog().object_fields("nosuch", {"Account"}, token_);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), c.message);
        EXPECT_EQ(calls().size() - before, 2u) << "still retried once";
    }
}

TEST_F(SchemaCatalogTest, SecretsInACliErrorAnswerStayHidden) {
    scenario(fake::Scenario().on_prefix(
        {"data", "query"},
        fake::Answer()
            .out(
                R"({"status":1,"name":"Boom","message":"bad\n\n  thing {\"x\":\"accessToken=abc123,\"}","stack":"Boom: at /usr/local/lib/sf/x.js:1:1"})")
            .err("line one\n")
            .exit_code(1)));
    auto failed = catalog().object_fields("dh", {"A__c"}, token_);
    ASSERT_FALSE(failed);
    const std::string message = failed.error().message();
    EXPECT_THAT(message, ::testing::StartsWith(R"(The object-field query failed. Boom: bad thing {"x":"accessToken=)"));
    EXPECT_THAT(message, ::testing::HasSubstr("[REDACTED]"));
    // Three sources must stay out: the token inside the message, the stack's path and the standard
    // error text.
    for (std::string_view hidden : {"abc123", "/usr/local/lib", "line one"}) {
        EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr(std::string(hidden))));
    }
}

TEST_F(SchemaCatalogTest, BlankUserAndCancellation) {
    scenario(fake::Scenario());
    EXPECT_EQ(catalog().object_fields(" ", {"A__c"}, token_).error().message(),
              "The org username is empty, so its object fields cannot be listed.");
    EXPECT_EQ(catalog().external_key_fields("", {"A__c"}, token_).error().message(),
              "The org username is empty, so its external key fields cannot be listed.");
    // Cancelled last, because the token is shared with the calls above and they would report the
    // cancellation instead.
    token_.cancel();
    EXPECT_TRUE(catalog().object_fields("dh", {"A__c"}, token_).error().is_cancelled());
    // Holds for all three requests: blank users and a cancelled token are caught before a process
    // starts.
    EXPECT_TRUE(calls().empty());
}

// Uses plain TEST because these functions need neither the fake CLI nor a gateway.
TEST(SchemaNames, SafeNamesAndQuotedList) {
    EXPECT_TRUE(metadata_types::is_safe_object_name("ns__Thing__c"));
    EXPECT_TRUE(metadata_types::is_safe_object_name("Product2"));
    for (std::string_view bad : {"", "2x", "_x", "a.b", "a-b", "a b", "a'b", "\u00e9t\u00e9"}) {
        EXPECT_FALSE(metadata_types::is_safe_object_name(bad)) << bad;
    }
    EXPECT_EQ(schema_catalog::quoted_list({"A", "B"}), "'A', 'B'");
}

}  // namespace
}  // namespace ambrel::catalogs_test
