// The product-bundle road end to end: two orgs at API 67.0, the bundles listed at the source, compared
// from record documents synthesized out of both orgs' query answers, then transferred as records.
// The orgs' answers are the golden pair of tests/fixtures/bundle_orgs, put into the CLI's answer
// forms ("data query --json" envelopes, "sobject describe --json" documents built on a captured one).
// A mixed deploy adds the Property__c metadata of the org roads' dreamhouse orgs (tests/fixtures/e2e/e1)
// under the bundle orgs' usernames.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include <fmt/format.h>

#include "e2e/harness.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

namespace fake = ambrel::testing::fake_sf;
namespace bj = boost::json;

const std::filesystem::path kFixtures = tests_dir() / "fixtures" / "e2e" / "e3";
const std::filesystem::path kOrgs = tests_dir() / "fixtures" / "bundle_orgs";

constexpr std::string_view kSourceAlias = "src";
constexpr std::string_view kTargetAlias = "tgt";
constexpr std::string_view kSourceUser = "src.admin@bundles.standin";
constexpr std::string_view kTargetUser = "tgt.admin@bundles.standin";

constexpr std::string_view kBundleListing = "SELECT Id, Name FROM Product2 WHERE Type = 'Bundle' ORDER BY Name";
constexpr std::string_view kOrganization = "SELECT OrganizationType, IsSandbox FROM Organization LIMIT 1";
constexpr std::string_view kConstraintModels =
    "SELECT Id, Name, ApiName, ExpressionSetDefinition.NamespacePrefix FROM ExpressionSet WHERE UsageType = "
    "'Constraint' ORDER BY ApiName";

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bj::object read_object(const std::filesystem::path& file) { return bj::parse(read_text(file)).as_object(); }

// A "data query --json" answer holding these records.
std::string query_answer(const bj::array& records) {
    return bj::serialize(
        bj::object{{"status", 0},
                   {"result", bj::object{{"records", records}, {"totalSize", records.size()}, {"done", true}}},
                   {"warnings", bj::array{}}});
}

// A "sobject describe --json" answer for `object` with these fields besides the record id, built on a
// captured describe: every field a createable, updateable text like the captured record id's entry.
std::string describe_answer(std::string_view object, const bj::array& fields) {
    bj::object document = read_object(kFixtures / "describe_property.out");
    auto& result = document.at("result").as_object();
    bj::object id_field;
    for (const auto& field : result.at("fields").as_array()) {
        if (field.as_object().at("name").as_string() == "Id") id_field = field.as_object();
    }
    bj::array described{id_field};
    for (const auto& name : fields) {
        bj::object field = id_field;
        field["name"] = name;
        field["label"] = name;
        field["type"] = "string";
        field["createable"] = true;
        field["updateable"] = true;
        field["idLookup"] = false;
        described.push_back(std::move(field));
    }
    result["name"] = object;
    result["fields"] = std::move(described);
    return bj::serialize(document);
}

// The answers of one org of the golden pair, asked by its username. The source lists only its
// packaged constraint model, so no model is drawn into the comparison.
void answer_org(fake::Scenario& scenario, std::string_view file, std::string_view username) {
    const bj::object org = read_object(kOrgs / file);
    const bool source = org.at("alias").as_string() == kSourceAlias;
    for (const auto& [object, fields] : org.at("describes").as_object()) {
        scenario.on_prefix(
            {"sobject", "describe", "--sobject", std::string(object), "--target-org", std::string(username)},
            fake::Answer().out(describe_answer(object, fields.as_array())));
    }
    for (const auto& element : org.at("calls").as_array()) {
        const bj::object& call = element.as_object();
        if (call.at("operation").as_string() != "query") continue;
        const std::string soql(call.at("soql").as_string());
        bj::array records;
        for (const auto& record : call.at("records").as_array()) {
            const auto* definition = record.as_object().if_contains("ExpressionSetDefinition");
            if (source && soql == kConstraintModels && definition != nullptr &&
                definition->as_object().at("NamespacePrefix").is_null()) {
                continue;
            }
            records.push_back(record);
        }
        scenario.on_prefix({"data", "query", "--query", soql, "--target-org", std::string(username)},
                           fake::Answer().out(query_answer(records)));
    }
}

// The answers of the target health check and of the record transfer: the keyed reads of both orgs,
// and every composite request succeeding for each of its records. With `writing`, a create request
// first makes that file, then takes two minutes to answer; with `transferred`, every composite request
// makes that file, so that later answers can tell that the records reached the target.
void answer_transfer(fake::Scenario& scenario, const std::optional<std::filesystem::path>& writing,
                     const std::optional<std::filesystem::path>& transferred = std::nullopt) {
    const bj::value answers = bj::parse(read_text(kFixtures / "transfer_answers.json"));
    for (const auto& element : answers.as_array()) {
        const bj::object& answer = element.as_object();
        scenario.on_prefix({"data", "query", "--query", std::string(answer.at("soql").as_string()), "--target-org",
                            std::string(answer.at("org").as_string())},
                           fake::Answer().out(query_answer(answer.at("records").as_array())));
    }
    for (const std::string method : {"POST", "PATCH"}) {
        fake::Answer answer;
        answer.composite_outcomes();
        if (transferred) answer.file(transferred->string(), "");
        if (writing && method == "POST") answer.file(writing->string(), "").sleep_ms(120'000);
        scenario.on_prefix({"api", "request", "rest", "/services/data/v67.0/composite/sobjects", "--method", method},
                           answer);
    }
}

// The answers of the compare, and with `transfer` those of the deploy as well (a slow create request
// making the file `writing` first, when given; every composite request making `transferred`). The
// rules of `scenario` come before all of these.
fake::Scenario bundle_scenario(bool transfer, const std::optional<std::filesystem::path>& writing = std::nullopt,
                               fake::Scenario scenario = {},
                               const std::optional<std::filesystem::path>& transferred = std::nullopt) {
    if (transfer) answer_transfer(scenario, writing, transferred);
    scenario
        .orgs(
            {std::string(kSourceAlias), std::string(kTargetAlias), std::string(kSourceUser), std::string(kTargetUser)})
        .on_exact({"version", "--json"}, fake::Answer::capture("version"))
        .on_prefix({"org", "list"}, fake::Answer().out_file(kFixtures / "orglist.out"))
        .on_prefix({"data", "query", "--query", std::string(kObjectListingQuery)},
                   fake::Answer().out_file(kFixtures / "entitydef.out"))
        .on_prefix({"data", "query", "--query", std::string(kOrganization)},
                   fake::Answer().out_file(kFixtures / "organization.out"))
        .on_prefix({"data", "query", "--query", std::string(kBundleListing), "--target-org", std::string(kSourceAlias)},
                   fake::Answer().out(query_answer(bj::array{
                       bj::object{{"attributes",
                                   {{"type", "Product2"}, {"url", "/services/data/v67.0/sobjects/Product2/01ts0002"}}},
                                  {"Id", "01ts0002"},
                                  {"Name", "Dock Bundle"}},
                       bj::object{{"attributes",
                                   {{"type", "Product2"}, {"url", "/services/data/v67.0/sobjects/Product2/01ts0001"}}},
                                  {"Id", "01ts0001"},
                                  {"Name", "Laptop Kit"}}})));
    answer_org(scenario, "source.json", kSourceUser);
    answer_org(scenario, "target.json", kTargetUser);
    // The external-key check of the record objects: neither org has external-id fields there.
    scenario.on_prefix({"data", "query", "--query", std::string(kRevenueCloudFieldQuery)},
                       fake::Answer().out(query_answer({})));
    // A call without a rule is a failure that names itself.
    scenario.otherwise(unanswered_call());
    return scenario;
}

bj::array compare_steps() {
    return bj::array{
        bj::object{{"request", "workflow/loadOrgs"}, {"until", bj::array{"selecting"}}},
        bj::object{{"request", "workflow/selectSource"},
                   {"params", {{"endpoint", {{"kind", "org"}, {"alias", kSourceAlias}}}}},
                   {"until", bj::array{"selecting"}}},
        bj::object{{"request", "workflow/selectTarget"},
                   {"params", {{"endpoint", {{"kind", "org"}, {"alias", kTargetAlias}}}}},
                   {"until", bj::array{"selecting"}}},
        bj::object{{"request", "workflow/selectMetadataType"},
                   {"params", {{"metadataType", "ProductBundle"}, {"currentSelection", bj::array{}}}},
                   {"until", bj::array{"selecting"}}},
        bj::object{{"request", "workflow/compare"},
                   {"params", {{"currentSelection", bj::array{"Dock Bundle", "Laptop Kit"}}}},
                   {"until", bj::array{"reviewing"}}},
    };
}

// The entries left in {workspaceRoot}/quillary, by name.
std::set<std::string> quillary_entries(const std::filesystem::path& root) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root / "workspace" / "quillary")) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::string text_or_none(const bj::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string("<none>");
}

// Loads the orgs, lists the source's bundles, and compares both: the record documents synthesized from
// the two orgs differ for both bundles, which the review shows as record updates, the nested bundle
// as a dependency of the kit. Every org read goes to the username of its side.
TEST(BundleRoad, ComparingBundlesBetweenTwoOrgsShowsTheRecordUpdates) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    fake::FakeSf sf;
    sf.write(bundle_scenario(false));
    const auto session = run_session(root.path(), {{"steps", compare_steps()}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    // The listing at the source offers both bundles.
    bool listed = false;
    for (const auto& state : session.states()) {
        if (text_or_none(state, "kind") != "selecting" || text_or_none(state, "currentType") != "ProductBundle")
            continue;
        const auto* components = state.if_contains("components");
        if (components == nullptr || !components->is_array()) continue;
        std::vector<std::string> names;
        for (const auto& component : components->as_array())
            names.push_back(text_or_none(component.as_object(), "apiName"));
        listed = names == std::vector<std::string>{"Dock Bundle", "Laptop Kit"};
    }
    EXPECT_TRUE(listed) << session.out;

    const auto reviewing = session.last_state("reviewing");
    ASSERT_TRUE(reviewing.has_value()) << session.out;
    EXPECT_EQ(text_or_none(*reviewing, "errorMessage"), "<none>") << bj::serialize(*reviewing);
    EXPECT_TRUE(reviewing->at("dependencyWarnings").as_array().empty()) << bj::serialize(*reviewing);
    const auto& rows = reviewing->at("differences").as_array();
    ASSERT_EQ(rows.size(), 2u) << bj::serialize(*reviewing);
    struct Expected {
        std::string name;
        bj::array dependencies;
    };
    const std::vector<Expected> expected = {
        {"Dock Bundle", bj::array{}},
        {"Laptop Kit", bj::array{bj::object{{"metadataType", "ProductBundle"}, {"name", "Dock Bundle"}}}},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        const bj::object& row = rows[i].as_object();
        EXPECT_EQ(text_or_none(row, "metadataType"), "ProductBundle");
        EXPECT_EQ(text_or_none(row, "name"), expected[i].name);
        EXPECT_EQ(text_or_none(row, "change"), "UPDATE");
        EXPECT_EQ(text_or_none(row, "metadataDeploy"), "RECORDS");
        EXPECT_EQ(text_or_none(row, "summary"), "Definition changed");
        EXPECT_EQ(row.at("canDeploy"), bj::value(true));
        EXPECT_EQ(row.at("canDeployMetadata"), bj::value(false));
        EXPECT_EQ(text_or_none(row, "blockReason"), "<none>");
        EXPECT_EQ(row.at("dependencies"), bj::value(expected[i].dependencies));
    }

    // The record reads went to the usernames, never to the aliases; nothing was written to an org.
    const auto calls = sf.calls();
    std::set<std::string> record_orgs;
    for (const auto& call : calls) {
        EXPECT_NE(call.args.front(), "api") << call.args.front();
        EXPECT_NE(call.args.front(), "project") << call.args.front();
        const bool record_read =
            (call.args.size() > 3 && call.args[0] == "sobject") ||
            (call.args.size() > 3 && call.args[0] == "data" && call.args[3].find("FROM Product") != std::string::npos &&
             call.args[3] != kBundleListing);
        if (!record_read) continue;
        const auto org = std::find(call.args.begin(), call.args.end(), "--target-org");
        ASSERT_NE(org, call.args.end());
        record_orgs.insert(*(org + 1));
    }
    EXPECT_EQ(record_orgs, (std::set<std::string>{std::string(kSourceUser), std::string(kTargetUser)}));
    EXPECT_EQ(quillary_entries(root.path()), std::set<std::string>{"logs"});
}

// The id the fake gives the record at `index` of the composite create run by process `pid`.
std::string created_id(std::int64_t pid, int index) { return fmt::format("a0N{:010}{:05}", pid, index); }

// What the results screen says of each bundle row once the record transfer sent all its requests.
std::vector<std::pair<std::string, std::string>> transferred_messages() {
    constexpr std::string_view kCommonTail =
        " \u00b7 REST calls in this transfer: 6 \u00b7 keys not stamped: QuillaryExternalId__c is absent on "
        "ProductClassification, Product2, ProductComponentGroup, ProductRelatedComponent, PricebookEntry \u00b7 "
        "fields left out: Product2.Family, PricebookEntry.UseStandardPrice";
    return {
        {"Dock Bundle",
         "ProductClassification: 1 created, 1 unchanged \u00b7 Product2: 2 unchanged \u00b7 ProductRelatedComponent: 1 "
         "created, 1 unchanged \u00b7 ProductSellingModelOption: 1 created \u00b7 PricebookEntry: 1 created, 1 "
         "unchanged" +
             std::string(kCommonTail)},
        {"Laptop Kit",
         "ProductClassification: 1 created, 1 unchanged \u00b7 Product2: 3 unchanged \u00b7 ProductComponentGroup: 1 "
         "created, 1 unchanged \u00b7 ProductRelatedComponent: 1 created, 1 unchanged \u00b7 "
         "ProductSellingModelOption: "
         "1 created, 1 unchanged \u00b7 PricebookEntry: 2 created, 1 updated, 1 unchanged" +
             std::string(kCommonTail) + " \u00b7 child bundles transferred as plain products: Dock Bundle"},
    };
}

// Deploys both bundle rows after the compare: the target check finds nothing to fix, and the record
// transfer creates what the target lacks and updates the one price that differs, layer by layer, each
// later request referring to the ids the earlier ones created. Nothing metadata is deployed.
TEST(BundleRoad, DeployingTheBundlesTransfersTheirRecordsThroughCompositeRequests) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    fake::FakeSf sf;
    sf.write(bundle_scenario(true));
    bj::array steps = compare_steps();
    steps.push_back(bj::object{{"request", "workflow/deploy"},
                               {"params", {{"selected", "$deployable"}, {"flsMode", "NONE"}}},
                               {"until", bj::array{"results"}}});
    const auto session = run_session(root.path(), {{"steps", steps}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    // The REST calls: the composite requests in layer order, with the bodies the target needs.
    std::vector<fake::RecordedCall> rest;
    for (const auto& call : sf.calls()) {
        EXPECT_NE(call.args.front(), "project") << call.args.front();
        if (call.args.front() == "api") rest.push_back(call);
    }
    ASSERT_EQ(rest.size(), 6u) << session.out;
    const auto id = [&rest](std::size_t call, int index) { return created_id(rest.at(call).pid, index); };
    struct Expected {
        std::string method;
        std::string body;
    };
    const std::vector<Expected> expected = {
        {"POST", R"({"allOrNone":false,"records":[{"attributes":{"type":"ProductClassification"},"Code":"ACC",)"
                 R"("Name":"Accessories","ParentProductClassificationId":"0ZCt1"}]})"},
        {"POST", R"({"allOrNone":false,"records":[{"attributes":{"type":"ProductComponentGroup"},"Name":"Extras",)"
                 R"("Sequence":"2","ParentProductId":"01tt0005","ParentGroupId":"0y5t1"}]})"},
        {"POST",
         R"({"allOrNone":false,"records":[{"attributes":{"type":"ProductRelatedComponent"},)"
         R"("IsComponentRequired":"false","Quantity":"3","ParentProductId":"01tt0003",)"
         R"("ChildProductClassificationId":")" +
             id(0, 0) +
             R"("},)"
             R"({"attributes":{"type":"ProductRelatedComponent"},"IsComponentRequired":"false","Quantity":"2.5",)"
             R"("ParentProductId":"01tt0005","ChildProductId":"01tt0009","ProductComponentGroupId":")" +
             id(1, 0) +
             R"(","ProductRelationshipTypeId":"0yRt2","ParentSellingModelId":"0jPt1","ChildSellingModelId":"0jPt1"}]})"},
        {"POST",
         R"({"allOrNone":false,"records":[{"attributes":{"type":"ProductSellingModelOption"},"IsDefault":"false",)"
         R"("Product2Id":"01tt0009","ProductSellingModelId":"0jPt1"}]})"},
        {"POST",
         R"({"allOrNone":false,"records":[{"attributes":{"type":"PricebookEntry"},"IsActive":"false",)"
         R"("UnitPrice":"249","Product2Id":"01tt0003","Pricebook2Id":"01st1"},)"
         R"({"attributes":{"type":"PricebookEntry"},"CurrencyIsoCode":"EUR","IsActive":"true","UnitPrice":"1199",)"
         R"("Product2Id":"01tt0005","Pricebook2Id":"01st1","ProductSellingModelId":"0jPt1"}]})"},
        {"PATCH",
         R"({"allOrNone":false,"records":[{"attributes":{"type":"PricebookEntry"},"id":"01ut1","UnitPrice":"1299.5"}]})"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& args = rest[i].args;
        ASSERT_EQ(args.size(), 11u);
        EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7),
                  (std::vector<std::string>{"api", "request", "rest", "/services/data/v67.0/composite/sobjects",
                                            "--method", expected[i].method, "--body"}));
        EXPECT_EQ(std::vector<std::string>(args.begin() + 8, args.end()),
                  (std::vector<std::string>{"--include", "--target-org", std::string(kTargetUser)}));
        ASSERT_TRUE(rest[i].body_file_content.has_value() && rest[i].body_file_content->has_value());
        EXPECT_EQ(**rest[i].body_file_content, expected[i].body);
        // The body's folder is gone once the call is over.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(args[7].substr(1)).parent_path())) << args[7];
    }

    // The results screen: both rows transferred, each with what it changed.
    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    const auto& rows = results->at("summary").at("fieldResults").as_array();
    ASSERT_EQ(rows.size(), 2u) << bj::serialize(*results);
    const auto messages = transferred_messages();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(messages[i].first);
        const bj::object& row = rows[i].as_object();
        EXPECT_EQ(text_or_none(row, "metadataType"), "ProductBundle");
        EXPECT_EQ(text_or_none(row, "name"), messages[i].first);
        EXPECT_EQ(text_or_none(row, "operation"), "UPDATE");
        EXPECT_EQ(text_or_none(row, "status"), "SUCCEEDED");
        EXPECT_EQ(text_or_none(row, "message"), messages[i].second);
    }
    EXPECT_EQ(text_or_none(results->at("summary").as_object(), "deployMode"), "BEST_EFFORT");
    EXPECT_EQ(quillary_entries(root.path()), std::set<std::string>{"logs"});
}

// A cancel while the first create request of the record transfer is out: nothing more is sent, and
// the deploy ends on its results, each bundle row saying which records the target may hold, which were
// never sent, and to check the target before transferring again.
TEST(BundleRoad, ACancelWhileTheRecordsAreWrittenEndsOnTheResultsOfWhatWasSent) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    const auto writing = root.path() / "writing";
    fake::FakeSf sf;
    sf.write(bundle_scenario(true, writing));
    bj::array steps = compare_steps();
    steps.push_back(
        bj::object{{"request", "workflow/deploy"}, {"params", {{"selected", "$deployable"}, {"flsMode", "NONE"}}}});
    steps.push_back(bj::object{{"waitFile", writing.string()}});
    steps.push_back(bj::object{{"request", "workflow/cancel"}, {"until", bj::array{"results"}}});
    const auto session = run_session(root.path(), {{"steps", steps}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;
    EXPECT_EQ(session.answer(7), bj::value(bj::parse(R"({"cancelled":true})"))) << session.out;
    for (const auto& state : session.states()) EXPECT_NE(text_or_none(state, "kind"), "error") << bj::serialize(state);

    // One create request went out and was stopped; nothing followed it.
    std::size_t rest = 0;
    for (const auto& call : sf.calls()) {
        EXPECT_NE(call.args.front(), "project") << call.args.front();
        if (call.args.front() == "api") ++rest;
    }
    EXPECT_EQ(rest, 1u);

    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    const auto& rows = results->at("summary").at("fieldResults").as_array();
    ASSERT_EQ(rows.size(), 2u) << bj::serialize(*results);
    // The classification both bundles share was in the stopped request; every later record was never
    // sent, and the rows count only what the first batch found unchanged.
    const std::string in_flight = " (cancelled while being written; the target may hold it)";
    const std::string never_sent = " (not attempted: cancelled before it was sent)";
    const auto failed = [&](std::vector<std::string> labels, std::size_t more) {
        std::string text = "ProductClassification ACC" + in_flight;
        for (const auto& label : labels) text += ", " + label + never_sent;
        return more == 0 ? text : text + fmt::format(" (and {} more)", more);
    };
    // The stopped request counts among the calls: it may have reached the target.
    constexpr std::string_view kTail =
        " \u00b7 REST calls in this transfer: 1 \u00b7 keys not stamped: QuillaryExternalId__c is absent on "
        "ProductClassification, Product2, ProductComponentGroup, ProductRelatedComponent, PricebookEntry \u00b7 "
        "fields left out: Product2.Family, PricebookEntry.UseStandardPrice";
    constexpr std::string_view kCheck = " \u00b7 Check the target before transferring again.";
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"Dock Bundle",
         "ProductClassification: 1 unchanged \u00b7 failed 8: " +
             failed({"Product2 Dock Bundle", "Product2 Power Adapter", "ProductRelatedComponent ACC of Dock Bundle",
                     "ProductRelatedComponent Power Adapter of Dock Bundle",
                     "ProductSellingModelOption Power Adapter / One Time",
                     "PricebookEntry Dock Bundle in Standard Price Book",
                     "PricebookEntry Power Adapter in Partner Prices"},
                    0) +
             std::string(kTail) + std::string(kCheck)},
        {"Laptop Kit",
         "ProductClassification: 1 unchanged \u00b7 failed 14: " +
             failed({"Product2 Dock Bundle", "Product2 Laptop Kit", "Product2 Power Adapter",
                     "ProductComponentGroup Core of Laptop Kit", "ProductComponentGroup Extras of Laptop Kit",
                     "ProductRelatedComponent Dock Bundle in group Core of Laptop Kit",
                     "ProductRelatedComponent Power Adapter in group Extras of Laptop Kit",
                     "ProductSellingModelOption Laptop Kit / One Time",
                     "ProductSellingModelOption Power Adapter / One Time"},
                    4) +
             std::string(kTail) + " \u00b7 child bundles transferred as plain products: Dock Bundle" +
             std::string(kCheck)},
    };
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(messages[i].first);
        const bj::object& row = rows[i].as_object();
        EXPECT_EQ(text_or_none(row, "name"), messages[i].first);
        EXPECT_EQ(text_or_none(row, "status"), "FAILED");
        EXPECT_EQ(text_or_none(row, "message"), messages[i].second);
    }
    EXPECT_EQ(quillary_entries(root.path()), std::set<std::string>{"logs"});
    for (const auto& call : sf.calls()) {
        EXPECT_NE(::kill(static_cast<pid_t>(call.pid), 0), 0) << "still running: sf " << call.args.front();
    }
}

// The dreamhouse orgs of the org roads, whose Property__c fields a mixed deploy carries beside the
// bundles, and the captures adapted to them.
const std::filesystem::path kDreamhouse = tests_dir() / "fixtures" / "e2e" / "e1";
// A CLI command's sleep longer than the test may run (ctest gives each test 300 s).
constexpr std::int64_t kOutlastsTheTest = 600'000;

// An answer from a capture adapted to the dreamhouse orgs: NAME.out, NAME.err and NAME.rc.
fake::Answer dreamhouse_answer(std::string_view name) {
    const auto base = kDreamhouse / std::string(name);
    std::ifstream rc(base.string() + ".rc");
    std::int64_t code = 0;
    if (!(rc >> code)) throw std::runtime_error("no exit code in adapted capture " + std::string(name));
    fake::Answer answer;
    answer.out_file(base.string() + ".out").err_file(base.string() + ".err").exit_code(code);
    return answer;
}

// A Property__c field document with history tracking on or off.
std::string name_field(bool tracked) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CustomField "
        "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    <fullName>Name</fullName>\n    "
        "<trackHistory>{}</trackHistory>\n</CustomField>\n",
        tracked);
}

// Which part of the package run reads the target between the record transfer and the package.
enum class TargetRead { TrackedField, Layout };

// The fixture orgs of the mixed compare's retrieves, below `root`: the dreamhouse development org under
// the source's username, the acceptance org under the target's. For `TrackedField`, both also hold the
// object's standard Name field, whose history the source tracks: a row that deploys only its tracking
// toggles, which the deploy reads from the target first. For `Layout`, the source's layout makes the
// price read-only: a layout element row, whose layout the deploy reads from the target first.
std::filesystem::path mixed_orgs(const std::filesystem::path& root, TargetRead read) {
    const auto orgs = root / "orgs";
    const auto fields = std::filesystem::path("CustomObject/Property__c/objects/Property__c/fields");
    for (const auto& [from, to, source] : {std::tuple{"dana.admin@dreamhouse-dev.standin", kSourceUser, true},
                                           std::tuple{"dana.admin@dreamhouse-uat.standin", kTargetUser, false}}) {
        const auto org = orgs / std::string(to);
        std::filesystem::create_directories(org);
        std::filesystem::copy(kDreamhouse / "orgs" / from, org, std::filesystem::copy_options::recursive);
        if (read == TargetRead::TrackedField) {
            std::ofstream(org / fields / "Name.field-meta.xml") << name_field(source);
        } else if (source) {
            const auto layout =
                org / "Layout/Property__c-Property Layout/layouts/Property__c-Property Layout.layout-meta.xml";
            std::string text = read_text(layout);
            const std::string edit = "<behavior>Edit</behavior>\n                <field>Price__c</field>";
            const auto at = text.find(edit);
            if (at == std::string::npos) throw std::runtime_error("the layout places no editable price");
            text.replace(at, edit.size(), "<behavior>Readonly</behavior>\n                <field>Price__c</field>");
            std::ofstream(layout, std::ios::trunc) << text;
        }
    }
    return orgs;
}

// The answers of a compare of both bundles, of Property__c's fields and, for `Layout`, of its layout,
// and of their deploy up to the package, whose start no rule answers; the record transfer makes
// `transferred`. The rules of `first` come before all of these.
fake::Scenario mixed_scenario(const std::filesystem::path& root, TargetRead read, fake::Scenario first,
                              const std::filesystem::path& transferred) {
    first.on_prefix({"project", "retrieve", "start"}, fake::Answer().retrieve_from(mixed_orgs(root, read)));
    first.on_prefix({"org", "list", "metadata", "--metadata-type", "Layout"}, dreamhouse_answer("listmeta_layout"));
    // The dependency discovery on the source finds the object and its fields, and no dependency.
    first.on_exact(
        {"data", "query", "--query",
         "SELECT DurableId, QualifiedApiName FROM EntityDefinition WHERE QualifiedApiName IN ('Property__c')",
         "--use-tooling-api", "--target-org", std::string(kSourceUser), "--json"},
        dreamhouse_answer("qt_entity_ids_property"));
    first.on_exact({"data", "query", "--query",
                    "SELECT Id, DeveloperName, TableEnumOrId, NamespacePrefix FROM CustomField WHERE TableEnumOrId IN "
                    "('01I000EvsmfMgDi')",
                    "--use-tooling-api", "--target-org", std::string(kSourceUser), "--json"},
                   dreamhouse_answer("qt_customfield_property"));
    fake::Scenario scenario = bundle_scenario(true, std::nullopt, std::move(first), transferred);
    scenario.on_contains({"--use-tooling-api"}, dreamhouse_answer("qt_mcd_none"));
    return scenario;
}

bj::object select_type(std::string_view type, bj::array current) {
    return bj::object{{"request", "workflow/selectMetadataType"},
                      {"params", {{"metadataType", type}, {"currentSelection", std::move(current)}}},
                      {"until", bj::array{"selecting"}}};
}

// A deploy of both bundles and of Property__c's changed fields (and, in one case, a change of its
// layout), cancelled once the record transfer wrote to the target and while the package run reads
// the target before it sends anything (the layout to merge the element into, or the field to splice
// the tracking toggles into). The deploy ends on its results, not on the error screen: the bundle rows
// as the transfer wrote them, then every package row not attempted. No package was sent.
TEST(BundleRoad, ACancelAfterTheRecordTransferAndBeforeThePackageEndsOnTheTransferRows) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        TargetRead read;
        std::vector<std::pair<std::string, std::string>> package_rows;
    };
    const std::vector<Case> cases = {
        {"the tracked field read",
         TargetRead::TrackedField,
         {{"CustomField", "Property__c.Name"}, {"CustomField", "Property__c.Price__c"}}},
        {"the layout read",
         TargetRead::Layout,
         {{"CustomField", "Property__c.Price__c"}, {"Layout", "Property__c-Property Layout::field:Price__c"}}},
    };
    // Each case on its own, so that a failed assertion ends that case only.
    const auto check = [](const Case& c) {
        TempDir root;
        const auto transferred = root.path() / "transferred";
        const auto blocked = root.path() / "blocked";
        // The one target read after the transfer is held until the cancel stops it.
        fake::Scenario first;
        fake::Answer held;
        held.file(blocked.string(), "").sleep_ms(kOutlastsTheTest);
        first.on_prefix_after({"project", "retrieve", "start"}, transferred, held);
        fake::FakeSf sf;
        sf.write(mixed_scenario(root.path(), c.read, std::move(first), transferred));
        bj::array steps{
            bj::object{{"request", "workflow/loadOrgs"}, {"until", bj::array{"selecting"}}},
            bj::object{{"request", "workflow/selectSource"},
                       {"params", {{"endpoint", {{"kind", "org"}, {"alias", kSourceAlias}}}}},
                       {"until", bj::array{"selecting"}}},
            bj::object{{"request", "workflow/selectTarget"},
                       {"params", {{"endpoint", {{"kind", "org"}, {"alias", kTargetAlias}}}}},
                       {"until", bj::array{"selecting"}}},
            select_type("ProductBundle", {}),
        };
        if (c.read == TargetRead::Layout) {
            steps.push_back(select_type("Layout", {"Dock Bundle", "Laptop Kit"}));
            steps.push_back(select_type("CustomField", {"Property__c-Property Layout"}));
        } else {
            steps.push_back(select_type("CustomField", {"Dock Bundle", "Laptop Kit"}));
        }
        bj::object compare{{"currentSelection", bj::array{"Property__c"}}};
        // The layout is compared element by element, each element a row of its own.
        if (c.read == TargetRead::Layout) compare["layoutMode"] = "elements";
        steps.push_back(bj::object{
            {"request", "workflow/compare"}, {"params", std::move(compare)}, {"until", bj::array{"reviewing"}}});
        steps.push_back(
            bj::object{{"request", "workflow/deploy"},
                       {"params", {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "BEST_EFFORT"}}}});
        steps.push_back(bj::object{{"waitFile", blocked.string()}});
        steps.push_back(bj::object{{"request", "workflow/cancel"}, {"until", bj::array{"results"}}});
        const int cancel = static_cast<int>(steps.size()) - 1;
        const auto session = run_session(root.path(), {{"steps", steps}}, fake_sf_environment(sf));
        ASSERT_EQ(session.exit_code, 0) << session.out;
        EXPECT_EQ(session.answer(cancel), bj::value(bj::parse(R"({"cancelled":true})"))) << session.out;
        expect_no_error_screen(session);

        const auto results = session.last_state("results");
        ASSERT_TRUE(results.has_value()) << session.out;
        const auto& rows = results->at("summary").at("fieldResults").as_array();
        struct Row {
            std::string type;
            std::string name;
            std::string status;
            std::string message;
        };
        std::vector<Row> expected;
        for (const auto& [name, message] : transferred_messages())
            expected.push_back({"ProductBundle", name, "SUCCEEDED", message});
        for (const auto& [type, name] : c.package_rows)
            expected.push_back({type, name, "NOT_ATTEMPTED", "Cancelled before this component was sent."});
        ASSERT_EQ(rows.size(), expected.size()) << bj::serialize(*results);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(expected[i].name);
            const bj::object& row = rows[i].as_object();
            EXPECT_EQ(text_or_none(row, "metadataType"), expected[i].type);
            EXPECT_EQ(text_or_none(row, "name"), expected[i].name);
            EXPECT_EQ(text_or_none(row, "operation"), "UPDATE");
            EXPECT_EQ(text_or_none(row, "status"), expected[i].status);
            EXPECT_EQ(text_or_none(row, "message"), expected[i].message);
        }

        // Every composite request of the transfer went out, then the held read of the target by its
        // alias, the last call; no package was sent.
        const auto calls = sf.calls();
        ASSERT_FALSE(calls.empty());
        std::size_t rest = 0;
        for (const auto& call : calls) {
            EXPECT_FALSE(call.args.size() > 1 && call.args[0] == "project" && call.args[1] == "deploy")
                << "a package was sent";
            if (call.args.front() == "api") ++rest;
        }
        EXPECT_EQ(rest, 6u);
        const auto& last = calls.back().args;
        ASSERT_EQ(last.size(), 8u);
        EXPECT_EQ(
            (std::vector<std::string>{last[0], last[1], last[2], last[5], last[6]}),
            (std::vector<std::string>{"project", "retrieve", "start", "--target-org", std::string(kTargetAlias)}));
        EXPECT_EQ(quillary_entries(root.path()), std::set<std::string>{"logs"});
        for (const auto& call : calls) {
            EXPECT_NE(::kill(static_cast<pid_t>(call.pid), 0), 0) << "still running: sf " << call.args.front();
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// The target copies that point at records the target no longer has: the power adapter's component in
// the dock bundle (its relationship type) and its entry in the partner price book (its selling model).
constexpr std::string_view kDanglingComponent = "0dS000000000001AAA";
constexpr std::string_view kDanglingEntry = "01u000000000003AAA";

// A describe of the target's `object` as the golden pair has it, plus `reference`, a lookup through
// `relationship` to `to` that the target does not let an update change.
std::string describe_with_reference(std::string_view object, std::string_view reference, std::string_view relationship,
                                    std::string_view to) {
    const bj::object org = read_object(kOrgs / "target.json");
    bj::object document = bj::parse(describe_answer(object, org.at("describes").at(object).as_array())).as_object();
    auto& fields = document.at("result").at("fields").as_array();
    bj::object field = fields.front().as_object();
    field["name"] = reference;
    field["label"] = reference;
    field["type"] = "reference";
    field["relationshipName"] = relationship;
    field["referenceTo"] = bj::array{to};
    field["createable"] = true;
    field["updateable"] = false;
    field["idLookup"] = false;
    fields.push_back(std::move(field));
    return bj::serialize(document);
}

// The answer of `api request rest … --include` to a composite delete of `id` that the target applied.
fake::Answer delete_answer(std::string_view id) {
    const std::string body =
        fmt::format("[\n  {{\n    \"id\": \"{}\",\n    \"success\": true,\n    \"errors\": []\n  }}\n]", id);
    return fake::Answer()
        .out(fmt::format(
            "HTTP/1.1 200\nserver: StandinOrg/1.0\ndate: Thu, 10 Dec 2026 22:52:07 GMT\ncontent-type: "
            "application/json;charset=UTF-8\ncontent-length: {}\nsforce-limit-info: api-usage=12/15000\n{}\n",
            body.size(), body))
        .err(
            "Warning: This command is currently in beta. Any aspect of this command can change without advanced "
            "notice. Don't use beta commands in your scripts.\n");
}

std::vector<std::string> delete_call(std::string_view id) {
    return {"api", "request", "rest",
            fmt::format("/services/data/v67.0/composite/sobjects?ids={}&allOrNone=false", id)};
}

// The target of the golden pair, but for two copies whose references dangle (the target's describes
// name those references, so the check reads them), and a composite delete the target applies, except
// that of the entry, which makes `deleting` and then outlasts the test. The rules of `scenario` come
// before these.
fake::Scenario dangling_target(const std::filesystem::path& deleting, fake::Scenario scenario = {}) {
    const std::string user(kTargetUser);
    scenario
        .on_prefix({"sobject", "describe", "--sobject", "ProductRelatedComponent", "--target-org", user},
                   fake::Answer().out(describe_with_reference("ProductRelatedComponent", "ProductRelationshipTypeId",
                                                              "ProductRelationshipType", "ProductRelationshipType")))
        .on_prefix({"sobject", "describe", "--sobject", "PricebookEntry", "--target-org", user},
                   fake::Answer().out(describe_with_reference("PricebookEntry", "ProductSellingModelId",
                                                              "ProductSellingModel", "ProductSellingModel")));
    const bj::value answers = bj::parse(read_text(kFixtures / "transfer_answers.json"));
    for (const auto& element : answers.as_array()) {
        const bj::object& answer = element.as_object();
        if (answer.at("org").as_string() != kTargetUser) continue;
        std::string soql(answer.at("soql").as_string());
        // The reference the check now reads, and what each target copy holds there: the record it
        // points at, or a record gone from the target (the dangling copy, under an Id a delete takes).
        struct Points {
            std::string_view id;
            bool gone = false;
        };
        std::string_view reference;
        std::string_view relationship;
        std::map<std::string_view, std::pair<std::string_view, Points>> copies;
        if (soql.find(" FROM ProductRelatedComponent ") != std::string::npos) {
            reference = "ProductRelationshipTypeId";
            relationship = "ProductRelationshipType";
            copies = {{"0dSt1", {kDanglingComponent, {"0yRt9", true}}},
                      {"0dSt2", {"0dSt2", {"0yRt1"}}},
                      {"0dSt3", {"0dSt3", {"0yRt2"}}}};
        } else if (soql.find(" FROM PricebookEntry ") != std::string::npos) {
            reference = "ProductSellingModelId";
            relationship = "ProductSellingModel";
            copies = {{"01ut1", {"01ut1", {"0jPt1"}}}, {"01ut3", {kDanglingEntry, {"0jPt9", true}}}};
        } else {
            continue;
        }
        soql.insert(soql.find(" FROM "), fmt::format(", {}, {}.Id", reference, relationship));
        bj::array records;
        for (const auto& element : answer.at("records").as_array()) {
            bj::object record = element.as_object();
            const auto& [id, points] = copies.at(std::string_view(record.at("Id").as_string()));
            record["Id"] = id;
            record["attributes"].as_object()["url"] =
                fmt::format("/services/data/v67.0/sobjects/{}/{}", record.at("attributes").at("type").as_string(), id);
            record[reference] = points.id;
            if (points.gone) {
                record[relationship] = nullptr;
            } else {
                bj::value& related = record[relationship];
                if (!related.is_object()) related = bj::object{};
                related.as_object()["Id"] = points.id;
            }
            records.push_back(std::move(record));
        }
        scenario.on_prefix({"data", "query", "--query", soql, "--target-org", user},
                           fake::Answer().out(query_answer(records)));
    }
    scenario
        .on_prefix({"data", "query", "--query",
                    fmt::format("SELECT ReferenceObjectId, COUNT(Id) tagCount FROM ExpressionSetConstraintObj WHERE "
                                "ReferenceObjectId IN ('{}', '{}') GROUP BY ReferenceObjectId",
                                kDanglingComponent, kDanglingEntry),
                    "--target-org", user},
                   fake::Answer().out(query_answer({})))
        .on_prefix(delete_call(kDanglingEntry), fake::Answer().file(deleting.string(), "").sleep_ms(kOutlastsTheTest))
        .on_prefix(delete_call(kDanglingComponent), delete_answer(kDanglingComponent));
    return scenario;
}

// The target health check before a deploy of both bundles finds two target copies whose references
// dangle; the user has both deleted, and a cancel comes once the first delete went through and the
// second is out. The fix ends on the health screen, not on "Operation cancelled.": it says how far it
// came and what became of each chosen finding, and nothing more is deleted.
TEST(BundleRoad, ACancelDuringTheTargetFixEndsOnTheHealthScreenWithWhatEachFixDid) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    const auto deleting = root.path() / "deleting";
    fake::FakeSf sf;
    sf.write(bundle_scenario(true, std::nullopt, dangling_target(deleting)));
    bj::array steps = compare_steps();
    steps.push_back(bj::object{{"request", "workflow/deploy"},
                               {"params", {{"selected", "$deployable"}, {"flsMode", "NONE"}}},
                               {"until", bj::array{"targetHealth"}}});
    steps.push_back(bj::object{{"request", "workflow/confirmTargetHealth"},
                               {"params", {{"action", "fix"}, {"findings", bj::array{0, 1}}}}});
    steps.push_back(bj::object{{"waitFile", deleting.string()}});
    steps.push_back(bj::object{{"request", "workflow/cancel"}, {"until", bj::array{"targetHealth"}}});
    const auto session = run_session(root.path(), {{"steps", steps}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;
    EXPECT_EQ(session.answer(8), bj::value(bj::parse(R"({"cancelled":true})"))) << session.out;
    expect_no_error_screen(session);

    // The check's findings: both copies, each fixable by deleting it.
    const auto health = session.last_state("targetHealth");
    ASSERT_TRUE(health.has_value()) << session.out;
    const auto& findings = health->at("findings").as_array();
    ASSERT_EQ(findings.size(), 2u) << bj::serialize(*health);
    struct Found {
        std::string label;
        std::string reference;
        std::string id;
    };
    const std::vector<Found> found = {
        {"ProductRelatedComponent Power Adapter of Dock Bundle", "ProductRelationshipTypeId",
         std::string(kDanglingComponent)},
        {"PricebookEntry Power Adapter in Partner Prices", "ProductSellingModelId", std::string(kDanglingEntry)},
    };
    for (std::size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(found[i].label);
        const bj::object& finding = findings[i].as_object();
        EXPECT_EQ(text_or_none(finding, "label"), found[i].label);
        EXPECT_EQ(text_or_none(finding, "problem"),
                  "the target's copy points at a record the target does not have in " + found[i].reference +
                      ", and this update would not replace it; the target refuses every save of such a record");
        EXPECT_EQ(finding.at("fixable"), bj::value(true));
        EXPECT_EQ(finding.at("recordIds"), bj::value(bj::array{bj::string(found[i].id)}));
    }
    // What the stopped fix did, finding by finding.
    EXPECT_EQ(health->at("fixRefusals"),
              bj::value(bj::array{
                  "The target fix was cancelled after 1 of 2 records were deleted; a delete request for 1 more was "
                  "already sent and may have been applied by the target.",
                  "ProductRelatedComponent Power Adapter of Dock Bundle: deleted",
                  "PricebookEntry Power Adapter in Partner Prices: cancelled while being deleted; the target may have "
                  "deleted it",
              }))
        << bj::serialize(*health);

    // The component's delete, then the entry's, which the cancel stopped: nothing after it, and nothing
    // was written to the target but these deletes.
    const auto calls = sf.calls();
    std::vector<std::string> writes;
    for (const auto& call : calls) {
        EXPECT_NE(call.args.front(), "project") << call.args.front();
        if (call.args.front() == "api") writes.push_back(call.args.at(3));
    }
    EXPECT_EQ(writes,
              (std::vector<std::string>{delete_call(kDanglingComponent).back(), delete_call(kDanglingEntry).back()}));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().args.at(3), delete_call(kDanglingEntry).back());
    EXPECT_EQ(quillary_entries(root.path()), std::set<std::string>{"logs"});
    for (const auto& call : calls) {
        EXPECT_NE(::kill(static_cast<pid_t>(call.pid), 0), 0) << "still running: sf " << call.args.front();
    }
}

// A deploy from the health screen that a stopped fix left: its details say what the fix did, never
// counting a finding it settled as left unfixed. The fix is stopped with the entry's delete out (which the
// target may have applied), or runs to its end and the check after it is cancelled (held at the target's
// first describe after a delete), so that the screen still shows the findings from before the fix. The
// details begin with the fix's line and the deploy's line, and the target received the fix's deletes, then
// only the transfer's composite requests.
struct StoppedFix {
    // The test's name for the case.
    std::string name;
    std::vector<int> chosen;
    // The fix runs to its end (every delete answered at once) and the check after it is cancelled.
    bool check_cancelled;
    std::vector<std::string> details;
    std::vector<std::string> deletes;
};

class BundleRoadStoppedFix : public ::testing::TestWithParam<StoppedFix> {};

TEST_P(BundleRoadStoppedFix, ADeployAfterItCountsOnlyTheFindingsItLeft) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    const StoppedFix& c = GetParam();
    TempDir root;
    const auto deleting = root.path() / "deleting";
    const auto deleted = root.path() / "deleted";
    const auto checking = root.path() / "checking";
    fake::Scenario first;
    if (c.check_cancelled) {
        const std::vector<std::string> describe = {
            "sobject", "describe", "--sobject", "ProductRelatedComponent", "--target-org", std::string(kTargetUser)};
        const std::string described = describe_with_reference("ProductRelatedComponent", "ProductRelationshipTypeId",
                                                              "ProductRelationshipType", "ProductRelationshipType");
        first.on_prefix_after(describe, checking, fake::Answer().out(described))
            .on_prefix_after(describe, deleted, fake::Answer().file(checking.string(), "").sleep_ms(kOutlastsTheTest))
            .on_prefix(delete_call(kDanglingComponent), delete_answer(kDanglingComponent).file(deleted.string(), ""))
            .on_prefix(delete_call(kDanglingEntry), delete_answer(kDanglingEntry).file(deleted.string(), ""));
    }
    fake::FakeSf sf;
    sf.write(bundle_scenario(true, std::nullopt, dangling_target(deleting, std::move(first))));
    bj::array steps = compare_steps();
    steps.push_back(bj::object{{"request", "workflow/deploy"},
                               {"params", {{"selected", "$deployable"}, {"flsMode", "NONE"}}},
                               {"until", bj::array{"targetHealth"}}});
    bj::array chosen;
    for (const int index : c.chosen) chosen.push_back(index);
    steps.push_back(
        bj::object{{"request", "workflow/confirmTargetHealth"}, {"params", {{"action", "fix"}, {"findings", chosen}}}});
    steps.push_back(bj::object{{"waitFile", (c.check_cancelled ? checking : deleting).string()}});
    steps.push_back(bj::object{{"request", "workflow/cancel"}, {"until", bj::array{"targetHealth"}}});
    steps.push_back(bj::object{{"request", "workflow/confirmTargetHealth"},
                               {"params", {{"action", "deploy"}}},
                               {"until", bj::array{"results"}}});
    const auto session = run_session(root.path(), {{"steps", steps}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;
    EXPECT_EQ(session.answer(8), bj::value(bj::parse(R"({"cancelled":true})"))) << session.out;
    expect_no_error_screen(session);
    // The health screen the deploy was chosen on shows the findings from before the fix.
    const auto health = session.last_state("targetHealth");
    ASSERT_TRUE(health.has_value()) << session.out;
    EXPECT_EQ(health->at("findings").as_array().size(), 2u) << bj::serialize(*health);

    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    const std::string details = text_or_none(results->at("summary").as_object(), "sanitizedDetails");
    std::vector<std::string> shown;
    for (std::size_t from = 0; shown.size() < c.details.size() && from <= details.size();) {
        const std::size_t end = std::min(details.find('\n', from), details.size());
        shown.push_back(details.substr(from, end - from));
        from = end + 1;
    }
    EXPECT_EQ(shown, c.details) << details;

    // The deletes first, then only the transfer's composite requests.
    std::vector<std::string> deletes;
    bool transferred = false;
    for (const auto& call : sf.calls()) {
        EXPECT_NE(call.args.front(), "project") << call.args.front();
        if (call.args.front() != "api") continue;
        const std::string& path = call.args.at(3);
        if (path.find("?ids=") != std::string::npos) {
            EXPECT_FALSE(transferred) << path;
            deletes.push_back(path.substr(path.find("?ids=") + 5, std::string(kDanglingEntry).size()));
        } else {
            EXPECT_EQ(path, "/services/data/v67.0/composite/sobjects");
            transferred = true;
        }
    }
    EXPECT_EQ(deletes, c.deletes);
    EXPECT_TRUE(transferred);
    EXPECT_EQ(quillary_entries(root.path()), std::set<std::string>{"logs"});
    for (const auto& call : sf.calls()) {
        EXPECT_NE(::kill(static_cast<pid_t>(call.pid), 0), 0) << "still running: sf " << call.args.front();
    }
}

// Each case runs a session of its own, in a process of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, BundleRoadStoppedFix,
    ::testing::Values(
        StoppedFix{"ADeleteInFlight",
                   {0, 1},
                   false,
                   {"Target fix: ProductRelatedComponent: 1 deleted, 1 cancelled while being deleted (the target may "
                    "have deleted them).",
                    "Target health check: deployed without checking again after the fix."},
                   {std::string(kDanglingComponent), std::string(kDanglingEntry)}},
        StoppedFix{"BothFixedTheCheckCancelled",
                   {0, 1},
                   true,
                   {"Target fix: PricebookEntry: 1 deleted, ProductRelatedComponent: 1 deleted.",
                    "Target health check: deployed without checking again after the fix."},
                   {std::string(kDanglingComponent), std::string(kDanglingEntry)}},
        StoppedFix{"OneFixedTheCheckCancelled",
                   {0},
                   true,
                   {"Target fix: ProductRelatedComponent: 1 deleted.",
                    "Target health check: deployed without checking again after the fix and without fixing 1 "
                    "findings."},
                   {std::string(kDanglingComponent)}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ambrel::testing::e2e
