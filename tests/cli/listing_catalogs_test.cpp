/*
 * Runs the listing catalogs against a scripted Salesforce CLI and checks the rows they return, the
 * origin given to each row and the exact text of their errors. A test installs a scenario that
 * ties a command to a canned answer, builds a catalog on the fixture's gateway_ and compares the
 * result with literals. The scenario has to be in place before the catalog is called, and calls()
 * is read afterwards to see which commands were run. The list() helpers join the first two steps,
 * so one test can go through many answers in turn.
 */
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
#include "metadata/layout/layout_model.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "support/programming_error.hpp"

namespace ambrel::catalogs_test {
namespace {

using cli::catalogs::ListingOrigin;
using cli::catalogs::SalesforceObject;

// Cuts each row down to name and origin, so one EXPECT_EQ checks content and order together.
// Labels are left out here and need assertions of their own.
std::vector<std::pair<std::string, ListingOrigin>> names_of(const std::vector<SalesforceObject>& rows) {
    std::vector<std::pair<std::string, ListingOrigin>> out;
    for (const auto& row : rows) out.emplace_back(row.api_name, row.origin);
    return out;
}

// Joins the three parts into the whole message, because callers compare with EXPECT_EQ and a
// changed full stop is enough to fail them. With the label "object catalog command" the text
// starts "Salesforce CLI object catalog command returned an invalid response: ".
std::string invalid(std::string_view label, std::string_view detail, std::string_view guidance) {
    return fmt::format("Salesforce CLI {} returned an invalid response: {}. {}", label, detail, guidance);
}

// ---- Objects -----------------------------------------------------------------------------------

constexpr std::string_view kObjectLabel = "object catalog command";
// Ends in "object loading", whereas the metadata tests expect "component loading", so the two
// guidance texts cannot be merged into one constant.
constexpr std::string_view kObjectGuidance =
    "Verify the selected Salesforce org is authenticated and retry object loading.";

class ObjectCatalogTest : public FakeCliTest {
protected:
    // Gives the same answer to whatever command starts with "data query", then lists for the alias
    // "dh". The result is handed back unopened so that callers can test either the rows or the
    // error.
    auto list(const fake::Answer& answer) {
        scenario(fake::Scenario().on_prefix({"data", "query"}, answer));
        return cli::catalogs::ObjectCatalog(gateway_, kTimeout).list_objects("dh", token_);
    }
};

TEST_F(ObjectCatalogTest, RowsLabelsAndOrigins) {
    // Five records go in with a total of 5, so the answer counts as complete, and four rows come
    // out: "Hidden" is dropped because IsCustomizable is false. "xyz__Thing__c" has an empty
    // NamespacePrefix and is still Packaged, so the name alone can decide. "Thing__c" shows that a
    // plain "__c" ending is not taken for a namespace.
    auto rows = list(query_answer(
        R"([{"attributes":{"type":"EntityDefinition"},"QualifiedApiName":"Account","Label":"Account","NamespacePrefix":null,"IsCustomizable":true},
            {"QualifiedApiName":"Thing__c","Label":null,"NamespacePrefix":null,"IsCustomizable":true},
            {"QualifiedApiName":"ns__Thing__c","Label":"  ","NamespacePrefix":"ns","IsCustomizable":true},
            {"QualifiedApiName":"xyz__Thing__c","Label":"X","NamespacePrefix":"","IsCustomizable":true},
            {"QualifiedApiName":"Hidden","Label":"H","NamespacePrefix":null,"IsCustomizable":false}])",
        5));
    // Stops the test on a failed listing, since *rows has no value to read in that case.
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(names_of(*rows),
              (std::vector<std::pair<std::string, ListingOrigin>>{{"Account", ListingOrigin::Unpackaged},
                                                                  {"Thing__c", ListingOrigin::Unpackaged},
                                                                  {"ns__Thing__c", ListingOrigin::Packaged},
                                                                  {"xyz__Thing__c", ListingOrigin::Packaged}}));
    // A null label and one made of two spaces both fall back to the API name.
    EXPECT_EQ((*rows)[1].label, "Thing__c");
    EXPECT_EQ((*rows)[2].label, "ns__Thing__c");
    // The whole argument list is compared, so the order of the options is fixed as well as their
    // values.
    const auto call = calls().at(0);
    EXPECT_EQ(call.args,
              (std::vector<std::string>{"data", "query", "--query", std::string(cli::catalogs::kObjectListingQuery),
                                        "--target-org", "dh", "--json"}));
}

TEST_F(ObjectCatalogTest, InvalidOrShortenedAnswers) {
    struct Case {
        fake::Answer answer;
        std::string detail;
    };
    // Each answer breaks the listing in one way, and the detail names the record by index. An
    // absent Label and a Label of the wrong type get different messages, "must be present as text
    // or null" against "must be text or null", while an explicit null is accepted. The text "true"
    // does not pass for a boolean.
    std::vector<Case> cases = {
        {fake::Answer().out(R"({"status":0,"result":{"records":{}}})"), "result.records is missing or is not an array"},
        {query_answer(R"([{"QualifiedApiName":"A","NamespacePrefix":null,"IsCustomizable":true}])", 1),
         "result.records[0].Label value must be present as text or null"},
        {query_answer(R"([{"QualifiedApiName":"A","Label":1,"NamespacePrefix":null,"IsCustomizable":true}])", 1),
         "result.records[0].Label value must be text or null"},
        {query_answer(R"([{"QualifiedApiName":"A","Label":null,"NamespacePrefix":null,"IsCustomizable":"true"}])", 1),
         "result.records[0].IsCustomizable value must be boolean"},
        {query_answer(R"([7])", 1), "result.records[0] entry is not an object"},
        // The CLI's own row limit: "done" false and a larger total.
        {query_answer(R"([{"QualifiedApiName":"A","Label":null,"NamespacePrefix":null,"IsCustomizable":true}])", 50001,
                      false),
         "result is a truncated listing (done is false or totalSize does not match the returned records)"},
    };
    for (const Case& c : cases) {
        auto rows = list(c.answer);
        ASSERT_FALSE(rows) << c.detail;
        EXPECT_EQ(rows.error().message(), invalid(kObjectLabel, c.detail, kObjectGuidance));
    }
    // A blank alias is a mistake of the caller and not a CLI failure, so it is thrown instead of
    // being returned as an error. Two spaces count as blank.
    EXPECT_THROW((void)cli::catalogs::ObjectCatalog(gateway_, kTimeout).list_objects("  ", token_),
                 support::ProgrammingError);
}

TEST_F(ObjectCatalogTest, UnknownAliasIsTheCliFailureWithItsMessage) {
    // The fake knows the single alias "dh", so asking for "nosuch" takes the path of a failed
    // command, not that of a malformed answer.
    scenario(fake::Scenario().orgs({"dh"}));
    auto rows = cli::catalogs::ObjectCatalog(gateway_, kTimeout).list_objects("nosuch", token_);
    ASSERT_FALSE(rows);
    // The start of the message is checked for exit code, status and timeout flag, and the next
    // assertion checks that the CLI's own explanation is kept. Text between or after the two is
    // not pinned.
    EXPECT_THAT(rows.error().message(),
                ::testing::StartsWith(
                    "Salesforce CLI object catalog command failed (exit code 2, status 2, timed out: false). "));
    EXPECT_THAT(rows.error().message(), ::testing::HasSubstr("No authorization information found for nosuch."));
}

// ---- Metadata listings ---------------------------------------------------------------------------

class MetadataListingTest : public FakeCliTest {
protected:
    // Puts the entries into the CLI's answer as raw JSON. Doubled braces are fmt's way to write
    // one literal brace, so "[]" becomes {"status":0,"result":[]}. Because the entries are not
    // checked here, a test can also pass "{}" to get a result of the wrong shape. The type is
    // passed to the catalog and plays no part in choosing the answer.
    auto list(std::string_view type, std::string_view entries) {
        scenario(fake::Scenario().on_prefix({"org", "list", "metadata"},
                                            fake::Answer().out(fmt::format(R"({{"status":0,"result":{}}})", entries))));
        return cli::catalogs::MetadataListingCatalog(gateway_, kTimeout).list_metadata(type, "dh", token_);
    }
};

TEST_F(MetadataListingTest, PackagedComponentsAreDroppedOrKeptByType) {
    // Six entries give four rows. "Helper" has the prefix "ns" but no namespace in its name and is
    // left out, while "ns__Util" stays, marked as Packaged. An empty manageableState drops "a",
    // yet "c", which lacks the key, is kept. The state is compared without regard to case, as
    // "UNMANAGED" shows.
    const std::string apex = R"([
        {"fullName":"b","manageableState":"unmanaged"},
        {"fullName":"ns__Util","namespacePrefix":"ns","manageableState":"installed"},
        {"fullName":"Helper","namespacePrefix":"ns","manageableState":"installed"},
        {"fullName":"B","manageableState":"UNMANAGED"},
        {"fullName":"a","manageableState":""},
        {"fullName":"c"}])";
    auto classes = list("ApexClass", apex);
    ASSERT_TRUE(classes) << classes.error().message();
    EXPECT_EQ(names_of(*classes),
              (std::vector<std::pair<std::string, ListingOrigin>>{{"B", ListingOrigin::Unpackaged},
                                                                  {"b", ListingOrigin::Unpackaged},
                                                                  {"c", ListingOrigin::Unpackaged},
                                                                  {"ns__Util", ListingOrigin::Packaged}}));
    // The type name is passed on unchanged as the value of --metadata-type.
    EXPECT_EQ(calls().at(0).args, (std::vector<std::string>{"org", "list", "metadata", "--metadata-type", "ApexClass",
                                                            "--target-org", "dh", "--json"}));

    // For Flow the packaged entry is removed altogether, where ApexClass kept it with a mark. The
    // type decides between the two.
    auto flows = list("Flow", R"([{"fullName":"ns__Flow","namespacePrefix":"ns"},{"fullName":"Mine"}])");
    ASSERT_TRUE(flows);
    EXPECT_EQ(names_of(*flows),
              (std::vector<std::pair<std::string, ListingOrigin>>{{"Mine", ListingOrigin::Unpackaged}}));

    // Neither layout has a namespacePrefix, so the packaged one has to be recognised by the "ns__"
    // after the hyphen.
    auto layouts =
        list("Layout", R"([{"fullName":"Account-ns__Special Layout"},{"fullName":"Account-Account Layout"}])");
    ASSERT_TRUE(layouts);
    EXPECT_EQ(
        names_of(*layouts),
        (std::vector<std::pair<std::string, ListingOrigin>>{{"Account-Account Layout", ListingOrigin::Unpackaged}}));

    // Record types are object children: the child part decides, and packaged ones stay, marked.
    auto record_types = list("RecordType", R"([{"fullName":"Account.ns__Partner","namespacePrefix":"ns"},
                                               {"fullName":"ns__Obj__c.Plain","namespacePrefix":"ns"},
                                               {"fullName":"Account.Business"}])");
    ASSERT_TRUE(record_types);
    // "ns__Obj__c.Plain" is missing here: its child part "Plain" has no namespace although the
    // entry carries the prefix "ns". "Account.ns__Partner" has the namespace in the child part and
    // stays.
    EXPECT_EQ(names_of(*record_types),
              (std::vector<std::pair<std::string, ListingOrigin>>{{"Account.Business", ListingOrigin::Unpackaged},
                                                                  {"Account.ns__Partner", ListingOrigin::Packaged}}));
    // Validation rules are named object.child like record types, but their packaged entries are
    // dropped, not marked. With no prefix given, the part after the dot is what tells them apart.
    auto validation_rules = list("ValidationRule", R"([{"fullName":"Account.ns__Rule"},{"fullName":"Account.Rule"}])");
    ASSERT_TRUE(validation_rules);
    EXPECT_EQ(names_of(*validation_rules),
              (std::vector<std::pair<std::string, ListingOrigin>>{{"Account.Rule", ListingOrigin::Unpackaged}}));

    // An unfamiliar type is listed without an error and treated like the types that drop packaged
    // entries: "x__y" goes on the strength of its name and "z" stays.
    auto unknown = list("NoSuchType", R"([{"fullName":"x__y"},{"fullName":"z"}])");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(names_of(*unknown),
              (std::vector<std::pair<std::string, ListingOrigin>>{{"z", ListingOrigin::Unpackaged}}));
}

TEST_F(MetadataListingTest, TheOrgsOwnObjectsAndFieldsAreUnpackaged) {
    // As the CLI lists them: the org's own rows are "unmanaged" without a prefix, installed ones carry both.
    struct Case {
        std::string type;
        std::string entries;
        std::vector<std::pair<std::string, ListingOrigin>> rows;
    };
    // "Broker__c" must not be read as packaged because of its "__c", while "ns__Thing__c" must be.
    // For fields the part after the dot counts, so "Broker__c.ns__Score__c" is Packaged on an
    // object that is not. The expected order also shows that sorting is case-sensitive:
    // "Broker__c.Title__c" precedes "Broker__c.ns__Score__c" because 'T' comes before 'n'.
    const std::vector<Case> cases = {
        {"CustomObject",
         R"([{"fullName":"Broker__c","manageableState":"unmanaged","type":"CustomObject"},
             {"fullName":"ns__Thing__c","namespacePrefix":"ns","manageableState":"installed","type":"CustomObject"},
             {"fullName":"Account","manageableState":"unmanaged","type":"CustomObject"}])",
         {{"Account", ListingOrigin::Unpackaged},
          {"Broker__c", ListingOrigin::Unpackaged},
          {"ns__Thing__c", ListingOrigin::Packaged}}},
        {"CustomField",
         R"([{"fullName":"Broker__c.Title__c","manageableState":"unmanaged","type":"CustomField"},
             {"fullName":"Account.ns__Score__c","namespacePrefix":"ns","manageableState":"installed","type":"CustomField"},
             {"fullName":"Broker__c.ns__Score__c","namespacePrefix":"ns","manageableState":"installed","type":"CustomField"}])",
         {{"Account.ns__Score__c", ListingOrigin::Packaged},
          {"Broker__c.Title__c", ListingOrigin::Unpackaged},
          {"Broker__c.ns__Score__c", ListingOrigin::Packaged}}},
    };
    for (const Case& c : cases) {
        // Both cases run through the same assertions, so the type is added to failure messages to
        // show which one failed.
        SCOPED_TRACE(c.type);
        auto rows = list(c.type, c.entries);
        ASSERT_TRUE(rows) << rows.error().message();
        EXPECT_EQ(names_of(*rows), c.rows);
    }
}

TEST_F(MetadataListingTest, TabsCarryTheStandardTabs) {
    // Listing CustomTab takes two commands, and the scenario has to answer both. Of the four
    // queried records one becomes a StandardTab row. The record with IsCustom true is skipped
    // before its missing Name can cause an error, and "standard-Chatter-Feed" does not appear in
    // the result either.
    scenario(
        fake::Scenario()
            .on_prefix({"org", "list", "metadata"}, capture("listmeta_customtab"))
            .on_prefix(
                {"data", "query"},
                query_answer(R"([{"DurableId":"1","Name":"standard-Account","SobjectName":"Account","IsCustom":false},
                                             {"IsCustom":true},
                                             {"Name":"standard-Chatter-Feed","IsCustom":false},
                                             {"Name":"Broker__c","IsCustom":false}])",
                             4)));
    auto tabs = cli::catalogs::MetadataListingCatalog(gateway_, kTimeout).list_metadata("CustomTab", "dh", token_);
    ASSERT_TRUE(tabs) << tabs.error().message();
    // Rows from both commands end up in one sorted list. "Property_Finder" comes before
    // "Property__c" because 'F' sorts before '_', and the lower-case "standard-Account" comes
    // last. "Broker__c" is present once, as Unpackaged and not as a standard tab.
    EXPECT_EQ(names_of(*tabs),
              (std::vector<std::pair<std::string, ListingOrigin>>{{"Broker__c", ListingOrigin::Unpackaged},
                                                                  {"Property_Explorer", ListingOrigin::Unpackaged},
                                                                  {"Property_Finder", ListingOrigin::Unpackaged},
                                                                  {"Property__c", ListingOrigin::Unpackaged},
                                                                  {"Settings", ListingOrigin::Unpackaged},
                                                                  {"standard-Account", ListingOrigin::StandardTab}}));
    const auto recorded = calls();
    // Has to be an ASSERT, because the next line indexes the second call. The tab query runs after
    // the metadata listing and its text follows "--query" at index 3.
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].args.at(3), std::string(cli::catalogs::kStandardTabQuery));
}

TEST_F(MetadataListingTest, InvalidAnswers) {
    constexpr std::string_view kLabel = "metadata listing command";
    constexpr std::string_view kGuidance =
        "Verify the selected Salesforce org is authenticated and retry component loading.";
    // One bad entry fails the whole listing. An empty fullName is reported instead of skipped, and
    // a prefix may be null or absent but not a number.
    EXPECT_EQ(list("ApexClass", "{}").error().message(),
              invalid(kLabel, "result is missing or is not an array of metadata entries", kGuidance));
    EXPECT_EQ(list("ApexClass", R"([{"fullName":""}])").error().message(),
              invalid(kLabel, "result[0].fullName value must be non-blank text", kGuidance));
    EXPECT_EQ(list("ApexClass", R"([{"fullName":"a","namespacePrefix":1}])").error().message(),
              invalid(kLabel, "result[0].namespacePrefix value must be text or null", kGuidance));

    // The metadata listing must succeed, even with nothing in it, for the tab query to be reached.
    // The error then carries the label of the query command but keeps the guidance of the metadata
    // listing.
    scenario(fake::Scenario()
                 .on_prefix({"org", "list", "metadata"}, capture("listmeta_empty"))
                 .on_prefix({"data", "query"}, query_answer(R"([{"Name":"standard-Account","IsCustom":"false"}])", 1)));
    auto tabs = cli::catalogs::MetadataListingCatalog(gateway_, kTimeout).list_metadata("CustomTab", "dh", token_);
    ASSERT_FALSE(tabs);
    EXPECT_EQ(tabs.error().message(),
              invalid("standard tab query command", "result.records[0].IsCustom must be a boolean", kGuidance));
}

TEST(PackagedLayoutName, Rule) {
    // The namespace is looked for at the start of the part after the hyphen, or of the whole name
    // if there is none, as in "ns__Obj__c". It may have 15 characters ("abcdefghijklmno") but not
    // 16, and "1a" fails because it starts with a digit.
    EXPECT_TRUE(metadata_types::is_packaged_layout("Account-ns__Special"));
    EXPECT_TRUE(metadata_types::is_packaged_layout("Account-abcdefghijklmno__X"));
    EXPECT_FALSE(metadata_types::is_packaged_layout("Account-abcdefghijklmnop__X"));
    EXPECT_FALSE(metadata_types::is_packaged_layout("Account-Account Layout"));
    EXPECT_FALSE(metadata_types::is_packaged_layout("Account-1a__X"));
    EXPECT_TRUE(metadata_types::is_packaged_layout("ns__Obj__c"));
}

// ---- Organization ------------------------------------------------------------------------------

class OrganizationCatalogTest : public FakeCliTest {};

TEST_F(OrganizationCatalogTest, ReadsTheFirstRecord) {
    scenario(fake::Scenario().on_prefix({"data", "query"}, capture("q_org")));
    auto org = cli::catalogs::OrganizationCatalog(gateway_, kTimeout).describe("dana.admin@dreamhouse.standin", token_);
    ASSERT_TRUE(org) << org.error().message();
    EXPECT_EQ(*org, (cli::catalogs::OrganizationDescription{"Developer Edition", false}));

    constexpr std::string_view kLabel = "organization query command";
    constexpr std::string_view kGuidance =
        "Verify the selected Salesforce org is authenticated and retry the comparison.";
    // All three answers claim a total of 1, even the empty array, and the expected detail for that
    // one still speaks of empty records and not of a truncated listing. An organization type of
    // one space is refused like a missing text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[]", "result.records is missing, not an array, or empty"},
        {R"([{"OrganizationType":"Developer Edition","IsSandbox":"false"}])",
         "result.records[0].IsSandbox must be boolean"},
        {R"([{"OrganizationType":" ","IsSandbox":false}])", "result.records[0].OrganizationType must be text"},
    };
    for (const auto& [records, detail] : cases) {
        scenario(fake::Scenario().on_prefix({"data", "query"}, query_answer(records, 1)));
        auto failed = cli::catalogs::OrganizationCatalog(gateway_, kTimeout).describe("dh", token_);
        ASSERT_FALSE(failed) << records;
        EXPECT_EQ(failed.error().message(), invalid(kLabel, detail, kGuidance));
    }
}

// ---- Revenue Cloud -------------------------------------------------------------------------------

class RevenueCloudTest : public FakeCliTest {
protected:
    // Makes a new catalog for each use. An explicit constructor would break this braced return.
    cli::catalogs::RevenueCloudRecordCatalog catalog() const { return {gateway_, kTimeout}; }
};

TEST_F(RevenueCloudTest, CompletenessOfAnswers) {
    constexpr std::string_view kLabel = "Revenue Cloud record listing command";
    constexpr std::string_view kGuidance =
        "Verify the selected Salesforce org is authenticated and retry component loading.";
    const std::string truncated = invalid(
        kLabel, "result is a truncated listing (done is false or totalSize does not match the returned records)",
        kGuidance);
    struct Case {
        fake::Answer answer;
        std::optional<std::string> error;
    };
    // Two records with a total of 3 are truncated even though done is not false, and so are two of
    // two with done false, so either sign is enough. An answer that has neither field is accepted
    // as complete.
    std::vector<Case> cases = {
        {query_answer(R"([{"Id":"1"},{"Id":"2"}])", 2), std::nullopt},
        {query_answer(R"([{"Id":"1"},{"Id":"2"}])", 3), truncated},
        {query_answer(R"([{"Id":"1"},{"Id":"2"}])", 2, false), truncated},
        {fake::Answer().out(R"({"status":0,"result":{"records":[{"Id":"1"}]}})"), std::nullopt},
        {fake::Answer().out(R"({"status":0,"result":{}})"),
         invalid(kLabel, "result.records is missing or is not an array", kGuidance)},
    };
    for (const Case& c : cases) {
        scenario(fake::Scenario().on_prefix({"data", "query"}, c.answer));
        auto records = catalog().query_records("dh", "SELECT Id FROM X", token_);
        // An empty optional stands for a listing that must succeed.
        if (c.error) {
            ASSERT_FALSE(records);
            EXPECT_EQ(records.error().message(), *c.error);
        } else {
            EXPECT_TRUE(records) << records.error().message();
        }
    }
    // The same answer is read in two ways: query() returns the two numbers as they are, while
    // query_records() insists on objects and fails. Mind the arguments: query() takes the
    // statement first and the alias second, query_records() the other way round, and a swap of two
    // string literals would still compile.
    scenario(fake::Scenario().on_prefix({"data", "query"}, query_answer("[1,2]", 2)));
    auto values = catalog().query("SELECT Id FROM X", "dh", token_);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->size(), 2u);
    EXPECT_EQ(catalog().query_records("dh", "SELECT Id FROM X", token_).error().message(),
              invalid(kLabel, "result.records[] is not an object", kGuidance));
    EXPECT_THROW((void)catalog().query("SELECT Id FROM X", "", token_), support::ProgrammingError);
}

TEST_F(RevenueCloudTest, BundlesAndConstraintModels) {
    // Both listings run "data query", so a prefix could not tell them apart. The answers are
    // chosen by the query text inside the arguments instead.
    scenario(fake::Scenario()
                 .on_contains({std::string(cli::catalogs::kProductBundleQuery)},
                              query_answer(R"([{"Id":"1","Name":"Bundle B"},{"Id":"2","Name":"Bundle A"}])", 2))
                 .on_contains({std::string(cli::catalogs::kConstraintModelQuery)}, query_answer(R"([
                                 {"ApiName":"M1","Name":"Model one","ExpressionSetDefinition":null},
                                 {"ApiName":"M2","Name":" ","ExpressionSetDefinition":{"NamespacePrefix":null}},
                                 {"ApiName":"M3","Name":"Packaged","ExpressionSetDefinition":{"attributes":{},"NamespacePrefix":"ns"}}])",
                                                                                                3)));
    auto bundles = catalog().list_product_bundles("dh", token_);
    ASSERT_TRUE(bundles) << bundles.error().message();
    // Bundles keep the order of the answer, "Bundle B" before "Bundle A", unlike the sorted
    // metadata listings. The record's Name, not its Id, serves as the api_name.
    EXPECT_EQ(names_of(*bundles),
              (std::vector<std::pair<std::string, ListingOrigin>>{{"Bundle B", ListingOrigin::Unpackaged},
                                                                  {"Bundle A", ListingOrigin::Unpackaged}}));
    auto models = catalog().list_constraint_models("dh", token_);
    ASSERT_TRUE(models) << models.error().message();
    // Three models give two rows, as "M3" has the namespace "ns" in its ExpressionSetDefinition
    // and is left out. A null definition and a null prefix both count as unpackaged.
    ASSERT_EQ(models->size(), 2u);
    EXPECT_EQ((*models)[0], (SalesforceObject{"M1", "Model one", ListingOrigin::Unpackaged}));
    // The blank Name of "M2" is replaced by its ApiName.
    EXPECT_EQ((*models)[1], (SalesforceObject{"M2", "M2", ListingOrigin::Unpackaged}));

    // A bundle has no such fallback: without a Name the whole listing fails, and the message gives
    // no record index.
    scenario(fake::Scenario().on_prefix({"data", "query"}, query_answer(R"([{"Id":"1"}])", 1)));
    EXPECT_EQ(catalog().list_product_bundles("dh", token_).error().message(),
              invalid("Revenue Cloud record listing command", "result.records[].Name must be non-empty text",
                      "Verify the selected Salesforce org is authenticated and retry component loading."));
}

}  // namespace
}  // namespace ambrel::catalogs_test
