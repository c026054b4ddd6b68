// The pure pieces of the compare roads and of the deploy details.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/compare/model_shells.hpp"
#include "app/compare/retrieve_problems.hpp"
#include "app/compare/session_assembly.hpp"
#include "app/deploy/deploy_details.hpp"
#include "compare_world.hpp"

namespace ambrel::app_tests {
namespace {

using app::compare::CompareSelection;
using Strings = std::vector<std::string>;

// The reason of a row a retrieve from `alias` did not give, in its words.
std::string from(std::string_view alias, std::string_view words) {
    return fmt::format("The retrieve from {} did not give this component: {}", alias, words) +
           (words.ends_with('.') ? "" : ".");
}

TEST(ModelShells, ValidModelNamesBringTheirExpressionSetDefinition) {
    const auto definition = *metadata_types::metadata_type_by_wire_id("ExpressionSetDefinition");
    const CompareSelection selection{{MetadataType::ConstraintModel, {"Good_Model", "bad-model", "9Lives"}},
                                     {definition, {"Existing"}}};
    const CompareSelection expected{{MetadataType::ConstraintModel, {"Good_Model", "bad-model", "9Lives"}},
                                    {definition, {"Existing", "Good_Model"}}};
    EXPECT_EQ(app::compare::retrieve_manifest_with_model_shells(selection), expected);
    const CompareSelection plain{{MetadataType::ApexClass, {"A"}}};
    EXPECT_EQ(app::compare::retrieve_manifest_with_model_shells(plain), plain);
}

TEST(ModelShells, TaggingAdditionsSkipSelectedAndUnrelatedModels) {
    const std::map<std::string, std::set<std::string>> tagging{
        {"M1", {"B2"}}, {"M2", {"Other"}}, {"M3", {"B1", "B2"}}, {"M0", {"B1"}}};
    EXPECT_EQ(app::compare::constraint_model_additions(tagging, {"B1", "B2"}, {"M3"}), (Strings{"M0", "M1"}));
}

TEST(SessionAssemblyPieces, OrgEndpointCarriesOnlyTheIdentity) {
    const endpoint::DeployEndpoint result = app::compare::org_endpoint("alias", "user@x", "00D");
    ASSERT_TRUE(result.is_org());
    const endpoint::OrgAlias& org = result.org()->org;
    EXPECT_EQ(org.alias, "alias");
    EXPECT_EQ(org.username, "user@x");
    EXPECT_EQ(org.org_id, "00D");
    EXPECT_EQ(org.kind, endpoint::OrgKind::Other);
    EXPECT_FALSE(org.instance_url || org.connected_status || org.instance_api_version);
}

// What the retrieves said: a member the source's retrieve did not give is not comparable with its words,
// and so is one the target's gave not for another reason than that it has none (a member the target has
// not is new to it); every problem is a warning naming its org, but the target's not-found ones. A
// CustomField entry names an object: its member gets the warning alone.
TEST(SessionAssemblyPieces, WhatTheRetrievesDidNotGiveIsNotComparableWithTheirWords) {
    const auto not_found = [](std::string_view type, std::string_view name) {
        return fmt::format("Entity of type '{}' named '{}' cannot be found", type, name);
    };
    app::compare::RetrievedWorkspace retrieved;
    retrieved.source_report.problems = {not_found("ApexClass", "Ghost"), not_found("CustomObject", "Gone__c"),
                                        "Some layouts were skipped."};
    retrieved.source_report.unretrieved = {{{"ApexClass", "Ghost"}, not_found("ApexClass", "Ghost")},
                                           {{"CustomObject", "Gone__c"}, not_found("CustomObject", "Gone__c")},
                                           {{"Layout", "Gone__c-Layout"}, not_found("Layout", "Gone__c-Layout")},
                                           {{"ApexClass", "Unselected"}, not_found("ApexClass", "Unselected")}};
    retrieved.target_report.problems = {not_found("ApexClass", "New"), "INSUFFICIENT_ACCESS on Secret"};
    retrieved.target_report.unretrieved = {{{"ApexClass", "New"}, not_found("ApexClass", "New")},
                                           {{"ApexClass", "Secret"}, "INSUFFICIENT_ACCESS on Secret"}};
    const CompareSelection working{{MetadataType::ApexClass, {"Ghost", "New", "Secret"}},
                                   {MetadataType::CustomObject, {"Gone__c"}},
                                   {MetadataType::CustomField, {"Gone__c"}},
                                   {MetadataType::Layout, {"Gone__c-Layout"}}};
    dependency::WarningList warnings;
    const auto rows = app::compare::apply_retrieve_reports(retrieved, working, "src", "tgt", warnings);
    EXPECT_EQ(rows,
              (std::map<ComponentKey, std::string>{
                  {key(MetadataType::CustomObject, "Gone__c"),
                   "The retrieve from src did not give this component: " + not_found("CustomObject", "Gone__c") + "."},
                  {key(MetadataType::ApexClass, "Ghost"),
                   "The retrieve from src did not give this component: " + not_found("ApexClass", "Ghost") + "."},
                  {key(MetadataType::ApexClass, "Secret"),
                   "The retrieve from tgt did not give this component: INSUFFICIENT_ACCESS on Secret."},
                  {key(MetadataType::Layout, "Gone__c-Layout"), "The retrieve from src did not give this component: " +
                                                                    not_found("Layout", "Gone__c-Layout") + "."}}));
    EXPECT_EQ(warnings, (Strings{"The retrieve from src reported: " + not_found("ApexClass", "Ghost") + ".",
                                 "The retrieve from src reported: " + not_found("CustomObject", "Gone__c") + ".",
                                 "The retrieve from src reported: Some layouts were skipped.",
                                 "The retrieve from tgt reported: INSUFFICIENT_ACCESS on Secret."}));

    // A side that is no org says nothing.
    dependency::WarningList none;
    EXPECT_TRUE(app::compare::apply_retrieve_reports(retrieved, working, "", "", none).empty());
    EXPECT_TRUE(none.empty());
}

// A problem tied by the file it names, through the type catalogue's folders and suffixes (a class's body
// or document, a bundle's file, the whole object file of an object): a member the source did not give is
// not comparable with the retrieve's words, and so is one the target did not give for another reason
// than that it has none. A type the retrieve calls unknown leaves every selected member of it not
// comparable. A file no selected member stands at ties nothing.
TEST(SessionAssemblyPieces, ARetrieveProblemIsTiedToItsMemberByTheFileItNames) {
    const auto load = [](std::string_view file) {
        return fmt::format("Load of metadata from db failed for metadata of type:ApexClass and file name:{}.", file);
    };
    const auto definition = *metadata_types::metadata_type_by_wire_id("ExpressionSetDefinition");
    const std::string unknown = "Unknown type name 'ExpressionSetDefinition' specified in package.xml";
    const CompareSelection working{{MetadataType::ApexClass, {"X", "Y", "Z"}},
                                   {MetadataType::CustomObject, {"Invoice__c"}},
                                   {MetadataType::CustomField, {"Invoice__c"}},
                                   {MetadataType::LightningComponentBundle, {"card"}},
                                   {MetadataType::Layout, {"Invoice__c-Invoice Layout"}},
                                   {definition, {"Pricing", "Rating"}}};
    app::compare::RetrievedWorkspace retrieved;
    retrieved.source_report.problems = {load("classes/X.cls"), unknown};
    retrieved.source_report.unretrieved_files = {{"unpackaged/classes/X.cls", load("classes/X.cls")},
                                                 {"unpackaged/lwc/card/card.js", "card is broken"},
                                                 {"unpackaged/classes/Nope.cls", load("classes/Nope.cls")}};
    retrieved.source_report.unknown_types = {{"ExpressionSetDefinition", unknown}};
    const std::string z_not_found = "Entity of type 'ApexClass' named 'Z' cannot be found";
    retrieved.target_report.problems = {load("classes/Y.cls"), z_not_found};
    retrieved.target_report.unretrieved_files = {{"unpackaged/classes/Y.cls", load("classes/Y.cls")},
                                                 {"unpackaged/objects/Invoice__c.object", "object not loaded"}};
    retrieved.target_report.unretrieved = {{{"ApexClass", "Z"}, z_not_found}};
    dependency::WarningList warnings;
    const auto rows = app::compare::apply_retrieve_reports(retrieved, working, "src", "tgt", warnings);
    EXPECT_EQ(rows, (std::map<ComponentKey, std::string>{
                        {key(MetadataType::ApexClass, "X"), from("src", load("classes/X.cls"))},
                        {key(MetadataType::ApexClass, "Y"), from("tgt", load("classes/Y.cls"))},
                        {key(MetadataType::CustomObject, "Invoice__c"), from("tgt", "object not loaded")},
                        {key(MetadataType::CustomField, "Invoice__c"), from("tgt", "object not loaded")},
                        {key(MetadataType::LightningComponentBundle, "card"), from("src", "card is broken")},
                        {key(definition, "Pricing"), from("src", unknown)},
                        {key(definition, "Rating"), from("src", unknown)}}));
    EXPECT_EQ(warnings, (Strings{"The retrieve from src reported: " + load("classes/X.cls"),
                                 "The retrieve from src reported: " + unknown + ".",
                                 "The retrieve from tgt reported: " + load("classes/Y.cls")}));
}

// One rule ties a problem's path to the selected members: those whose file or bundle folder it is, that
// lie below it, or that it keeps (an object's file keeps the object and its children, a container
// document its children). The object's fields, named by the object in the selection, stand together
// unless the path is one field's own file.
TEST(SessionAssemblyPieces, AProblemsPathNamesTheMembersOnItsLine) {
    const auto generic = [](std::string_view name) { return *metadata_types::metadata_type_by_wire_id(name); };
    const auto label = generic("CustomLabel");
    const CompareSelection working{{MetadataType::ApexClass, {"X", "Xy"}},
                                   {MetadataType::CustomObject, {"Invoice__c"}},
                                   {MetadataType::CustomField, {"Invoice__c"}},
                                   {generic("ListView"), {"Invoice__c.All"}},
                                   {generic("WebLink"), {"Invoice__c.Print"}},
                                   {MetadataType::LightningComponentBundle, {"card", "cardList"}},
                                   {MetadataType::Layout, {"Invoice__c-Invoice Layout"}},
                                   {label, {"Greeting", "Farewell"}}};
    using Keys = std::set<ComponentKey>;
    const Keys object{key(MetadataType::CustomObject, "Invoice__c"), key(MetadataType::CustomField, "Invoice__c"),
                      key(generic("ListView"), "Invoice__c.All"), key(generic("WebLink"), "Invoice__c.Print")};
    const std::vector<std::pair<std::string, Keys>> cases = {
        {"unpackaged/classes/X.cls", {key(MetadataType::ApexClass, "X")}},
        {"classes/X.cls-meta.xml", {key(MetadataType::ApexClass, "X")}},
        {"unpackaged/objects/Invoice__c.object", object},
        {"force-app/main/default/objects/Invoice__c/Invoice__c.object-meta.xml", object},
        {"objects/Invoice__c", object},
        {"unpackaged/objects/Invoice__c/fields/Amount__c.field-meta.xml",
         {key(MetadataType::CustomField, "Invoice__c.Amount__c")}},
        {"objects/Invoice__c/fields", {key(MetadataType::CustomField, "Invoice__c")}},
        {"objects/Invoice__c/listViews/All.listView-meta.xml", {key(generic("ListView"), "Invoice__c.All")}},
        {"unpackaged/lwc/card", {key(MetadataType::LightningComponentBundle, "card")}},
        {"unpackaged/lwc/card/card.js", {key(MetadataType::LightningComponentBundle, "card")}},
        {"lwc",
         {key(MetadataType::LightningComponentBundle, "card"),
          key(MetadataType::LightningComponentBundle, "cardList")}},
        {"unpackaged/layouts/Invoice__c-Invoice Layout.layout",
         {key(MetadataType::Layout, "Invoice__c-Invoice Layout")}},
        {"unpackaged/labels/CustomLabels.labels", {key(label, "Farewell"), key(label, "Greeting")}},
        {"unpackaged/classes/Nope.cls", {}},
        {"unpackaged/objects/Offer__c.object", {}},
        {"unpackaged/lwc/car", {}},
        {"unpackaged/package.xml", {}},
        // The org folds letter case in these names: a path spelling them otherwise names them as the exact one
        // does (a field named so keeps the selection's spelling of its object).
        {"unpackaged/objects/INVOICE__C.object", object},
        {"force-app/main/default/objects/invoice__c/invoice__c.object-meta.xml", object},
        {"unpackaged/objects/invoice__c/fields/Amount__c.field-meta.xml",
         {key(MetadataType::CustomField, "Invoice__c.Amount__c")}},
        {"unpackaged/lwc/Card", {key(MetadataType::LightningComponentBundle, "card")}},
        {"unpackaged/lwc/CARD/card.js", {key(MetadataType::LightningComponentBundle, "card")}},
        {"unpackaged/classes/x.cls", {key(MetadataType::ApexClass, "X")}},
        {"unpackaged/lwc/CardLis", {}},
    };
    for (const auto& [file, expected] : cases) {
        SCOPED_TRACE(file);
        EXPECT_EQ(app::compare::members_of_file(working, file), expected);
    }
}

// A problem naming an object's file (in the Metadata API's form or the source format's, below the
// retrieve's package folder or not) ties every selected member the catalogue keeps in that object: the
// object definition, its fields as a whole (the CustomField member names the object) and each child
// (list views, validation rules, record types). One naming a bundle's folder, without a "/" at its end,
// ties that bundle. Nothing else of the selection is tied, not even a member of a similar name.
TEST(SessionAssemblyPieces, ARetrieveProblemNamingAnObjectOrABundlesFolderTiesWhatItHolds) {
    const auto generic = [](std::string_view name) { return *metadata_types::metadata_type_by_wire_id(name); };
    const CompareSelection working{{MetadataType::CustomObject, {"Invoice__c", "Invoice__cx"}},
                                   {MetadataType::CustomField, {"Invoice__c", "Offer__c", "Invoice__cx"}},
                                   {generic("ListView"), {"Invoice__c.All", "Invoice__cx.All"}},
                                   {generic("ValidationRule"), {"Invoice__c.Positive"}},
                                   {generic("RecordType"), {"Invoice__c.Standard", "Offer__c.Std"}},
                                   {MetadataType::Layout, {"Invoice__c-Invoice Layout"}},
                                   {MetadataType::LightningComponentBundle, {"brokerCard", "brokerCardList"}},
                                   {MetadataType::AuraDefinitionBundle, {"legacyCard"}},
                                   {MetadataType::ApexClass, {"InvoiceService"}}};
    const std::string invoice =
        "Load of metadata from db failed for metadata of type:CustomObject and file "
        "name:objects/Invoice__c.object.";
    const std::string offer = "Offer__c could not be read";
    const std::string card = "brokerCard could not be loaded";
    const std::string legacy = "legacyCard could not be loaded";
    app::compare::RetrievedWorkspace retrieved;
    retrieved.source_report.problems = {invoice, card};
    retrieved.source_report.unretrieved_files = {{"unpackaged/objects/Invoice__c.object", invoice},
                                                 {"unpackaged/lwc/brokerCard", card}};
    retrieved.target_report.problems = {offer, legacy};
    retrieved.target_report.unretrieved_files = {
        {"force-app/main/default/objects/Offer__c/Offer__c.object-meta.xml", offer}, {"aura/legacyCard", legacy}};
    dependency::WarningList warnings;
    const auto rows = app::compare::apply_retrieve_reports(retrieved, working, "src", "tgt", warnings);
    EXPECT_EQ(rows, (std::map<ComponentKey, std::string>{
                        {key(MetadataType::CustomObject, "Invoice__c"), from("src", invoice)},
                        {key(MetadataType::CustomField, "Invoice__c"), from("src", invoice)},
                        {key(generic("ListView"), "Invoice__c.All"), from("src", invoice)},
                        {key(generic("ValidationRule"), "Invoice__c.Positive"), from("src", invoice)},
                        {key(generic("RecordType"), "Invoice__c.Standard"), from("src", invoice)},
                        {key(MetadataType::LightningComponentBundle, "brokerCard"), from("src", card)},
                        {key(MetadataType::CustomField, "Offer__c"), from("tgt", offer)},
                        {key(generic("RecordType"), "Offer__c.Std"), from("tgt", offer)},
                        {key(MetadataType::AuraDefinitionBundle, "legacyCard"), from("tgt", legacy)}}));
}

TEST(SessionAssemblyPieces, PermissionOnlyRowsAreAddedAndTheRowsSorted) {
    const auto tab = *metadata_types::metadata_type_by_wire_id("CustomTab");
    std::vector<ComponentDifference> rows{row(MetadataType::ApexClass, "B"), row(MetadataType::CustomObject, "Z__c")};
    app::compare::synthesize_permission_only_rows(rows, {{MetadataType::ApexClass, {"A", "B"}},
                                                         {MetadataType::CustomObject, {"Account", "Z__c"}},
                                                         {MetadataType::CustomField, {"Account"}},
                                                         {tab, {"Home"}}});
    std::vector<ComponentKey> keys;
    for (const auto& item : rows) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<ComponentKey>{
                        key(MetadataType::CustomObject, "Account"), key(MetadataType::CustomObject, "Z__c"),
                        key(MetadataType::ApexClass, "A"), key(MetadataType::ApexClass, "B"), key(tab, "Home")}));
    EXPECT_EQ(rows[0].deploy_scope, domain::MetadataDeployScope::PermissionsOnly);
    EXPECT_TRUE(rows[0].source.document.empty());

    // Without an addition the order stays as it was.
    std::vector<ComponentDifference> unsorted{row(MetadataType::ApexClass, "B"), row(MetadataType::ApexClass, "A")};
    app::compare::synthesize_permission_only_rows(unsorted, {{MetadataType::ApexClass, {"A", "B"}}});
    EXPECT_EQ(unsorted[0].key().name, "B");
}

TEST(SessionAssemblyPieces, TaggedByWarningsNameEveryMissingModelOnce) {
    const std::vector<ComponentDifference> rows{
        row(MetadataType::ProductBundle, "Kit", ChangeKind::Add, true,
            "<model>Gone</model><model>Gone</model><model>Here</model>"),
        row(MetadataType::ProductBundle, "Box", ChangeKind::Add, true, "<model>Gone</model>"),
        row(MetadataType::ConstraintModel, "Here")};
    dependency::WarningList warnings;
    app::compare::tagged_by_warnings(rows, warnings);
    EXPECT_EQ(warnings,
              (Strings{"Product bundle Kit is tagged by constraint model Gone, which is not in this comparison.",
                       "Product bundle Box is tagged by constraint model Gone, which is not in this comparison."}));
}

TEST(SessionAssembly, ConstraintModelsBlockTheExpressionSetsTheyDeploy) {
    CompareWorld world;
    const auto definition = *metadata_types::metadata_type_by_wire_id("ExpressionSetDefinition");
    const auto version = *metadata_types::metadata_type_by_wire_id("ExpressionSetDefinitionVersion");
    world.source[MetadataType::ConstraintModel] = {
        component(MetadataType::ConstraintModel, "Model", R"(<version name="Model_V1"/>)"),
        component(MetadataType::ConstraintModel, "Refused")};
    world.source[definition] = {component(definition, "Model"), component(definition, "Refused"),
                                component(definition, "Alone")};
    world.source[version] = {component(version, "Model_V1")};
    app::RecordSynthesis synthesis;
    synthesis.row_reasons[key(MetadataType::ConstraintModel, "Refused")] = "cannot read";
    const CompareSelection selection{{MetadataType::ConstraintModel, {"Model", "Refused"}},
                                     {definition, {"Model", "Refused", "Alone"}},
                                     {version, {"Model_V1"}}};
    testing::TestToken token;
    auto session = world.roads().build_session("src", "tgt", world.orgs[0], world.orgs[1], selection, selection,
                                               app::compare::RetrievedWorkspace{world.fixture.workspace(), {}},
                                               std::nullopt, {}, metadata_types::LayoutComparisonMode::Whole, "67.0",
                                               synthesis, false, false, token);
    ASSERT_TRUE(session) << session.error().detail_text();
    std::map<std::string, std::optional<std::string>> reasons;
    for (const auto& item : (*session)->rows()) {
        reasons[std::string(item.key().metadata_type.wire_id()) + ":" + item.key().name] = item.block_reason;
    }
    const std::optional<std::string> deployed_by_model = "Deployed by the Constraint Model row of the same name.";
    EXPECT_EQ(reasons.at("ExpressionSetDefinition:Model"), deployed_by_model);
    EXPECT_EQ(reasons.at("ExpressionSetDefinitionVersion:Model_V1"), deployed_by_model);
    EXPECT_EQ(reasons.at("ExpressionSetDefinition:Refused"), std::nullopt);
    EXPECT_EQ(reasons.at("ExpressionSetDefinition:Alone"), std::nullopt);
    EXPECT_EQ(reasons.at("ConstraintModel:Refused"), "cannot read");
    // A sandbox is known without asking the org.
    EXPECT_EQ(world.ports.core->script.org_description.count(), 0U);
}

// Each row of a session by "{type}:{name}", with its change and its reason.
using RowOutcomes = std::map<std::string, std::pair<ChangeKind, std::optional<std::string>>>;
RowOutcomes outcomes_of(const app::compare::ComparisonSession& session) {
    RowOutcomes rows;
    for (const auto& item : session.rows()) {
        rows[std::string(item.key().metadata_type.wire_id()) + ":" + item.key().name] = {item.change,
                                                                                         item.block_reason};
    }
    return rows;
}

// The session of a compare between the world's two orgs of the selection, with what the retrieves said.
app::SessionResult org_session(CompareWorld& world, const CompareSelection& selection,
                               const app::compare::RetrievedWorkspace& retrieved) {
    testing::TestToken token;
    return world.roads().build_session("src", "tgt", world.orgs[0], world.orgs[1], selection, selection, retrieved,
                                       std::nullopt, {}, metadata_types::LayoutComparisonMode::Whole, "65.0", {}, false,
                                       false, token);
}

// Between two orgs, an object whose file the source's retrieve could not give leaves every compared row
// kept in it not comparable, with the retrieve's words, though both sides' copies are equal: its fields
// (named by the object in the selection) and its children. Another object's rows compare as before.
TEST(SessionAssembly, RowsKeptInAnObjectTheRetrieveCouldNotGiveAreNotComparable) {
    CompareWorld world;
    const auto list_view = *metadata_types::metadata_type_by_wire_id("ListView");
    for (auto* side : {&world.source, &world.target}) {
        (*side)[MetadataType::CustomField] = {component(MetadataType::CustomField, "Widget__c.Size__c"),
                                              component(MetadataType::CustomField, "Account.Rating__c")};
        (*side)[list_view] = {component(list_view, "Widget__c.All")};
    }
    const CompareSelection selection{{MetadataType::CustomField, {"Account", "Widget__c"}},
                                     {list_view, {"Widget__c.All"}}};
    const std::string words =
        "Load of metadata from db failed for metadata of type:CustomObject and file name:objects/Widget__c.object.";
    app::compare::RetrievedWorkspace retrieved{world.fixture.workspace(), {}};
    retrieved.source_report.problems = {words};
    retrieved.source_report.unretrieved_files = {{"unpackaged/objects/Widget__c.object", words}};
    auto session = org_session(world, selection, retrieved);
    ASSERT_TRUE(session) << session.error().detail_text();
    const RowOutcomes rows = outcomes_of(**session);
    const std::optional<std::string> reason = "The retrieve from src did not give this component: " + words;
    EXPECT_EQ(rows, (RowOutcomes{{"CustomField:Account.Rating__c", {ChangeKind::NoChange, std::nullopt}},
                                 {"CustomField:Widget__c.Size__c", {ChangeKind::NotComparable, reason}},
                                 {"ListView:Widget__c.All", {ChangeKind::NotComparable, reason}}}));
    // The retrieve's problem is the warning; no row tied by it is warned of again.
    EXPECT_THAT((*session)->warnings(), ::testing::Contains("The retrieve from src reported: " + words));
    EXPECT_THAT((*session)->warnings(), ::testing::Not(::testing::Contains(::testing::HasSubstr("did not give"))));
}

// An object the source's retrieve could not give at all leaves no field of it to compare from the source:
// the fields the target gave are still shown, NOT_COMPARABLE with the retrieve's words, instead of leaving
// the review (a field only the target has would otherwise have no row); and so does a field the problem
// names in another letter case than its row.
TEST(SessionAssembly, FieldsOfAnObjectTheSourceCouldNotGiveAreShownNotComparable) {
    CompareWorld world;
    world.source[MetadataType::CustomField] = {component(MetadataType::CustomField, "Account.Rating__c")};
    world.target[MetadataType::CustomField] = {component(MetadataType::CustomField, "Widget__c.Size__c"),
                                               component(MetadataType::CustomField, "Widget__c.Color__c"),
                                               component(MetadataType::CustomField, "Account.Rating__c"),
                                               component(MetadataType::CustomField, "Account.Tier__c")};
    world.source[MetadataType::CustomField].push_back(component(MetadataType::CustomField, "Account.Tier__c"));
    const CompareSelection selection{{MetadataType::CustomField, {"Account", "Widget__c"}}};
    const std::string words =
        "Load of metadata from db failed for metadata of type:CustomObject and file name:objects/widget__c.object.";
    const std::string tier = "Tier could not be read";
    app::compare::RetrievedWorkspace retrieved{world.fixture.workspace(), {}};
    retrieved.source_report.problems = {words, tier};
    retrieved.source_report.unretrieved_files = {{"unpackaged/objects/widget__c.object", words},
                                                 {"unpackaged/objects/account/fields/tier__c.field-meta.xml", tier}};
    auto session = org_session(world, selection, retrieved);
    ASSERT_TRUE(session) << session.error().detail_text();
    const RowOutcomes rows = outcomes_of(**session);
    const std::optional<std::string> reason = "The retrieve from src did not give this component: " + words;
    EXPECT_EQ(
        rows,
        (RowOutcomes{{"CustomField:Account.Rating__c", {ChangeKind::NoChange, std::nullopt}},
                     {"CustomField:Account.Tier__c",
                      {ChangeKind::NotComparable, "The retrieve from src did not give this component: " + tier + "."}},
                     {"CustomField:Widget__c.Color__c", {ChangeKind::NotComparable, reason}},
                     {"CustomField:Widget__c.Size__c", {ChangeKind::NotComparable, reason}}}));
}

TEST(SessionAssembly, ElementWiseLayoutsSkipTheComparisonPort) {
    CompareWorld world;
    world.source[MetadataType::Layout] = {component(MetadataType::Layout, "Account-Main", "not xml")};
    world.target[MetadataType::Layout] = {component(MetadataType::Layout, "Account-Main", "not xml either")};
    const CompareSelection selection{{MetadataType::Layout, {"Account-Main"}}};
    testing::TestToken token;
    const std::string excluded =
        "Layout 'Account-Main' was excluded from the comparison: its metadata could not be parsed.";
    // The layout comparison's warnings are appended as they are, repeats included.
    dependency::WarningList warnings{excluded};
    auto session = world.roads().build_session_from_endpoints(
        git_endpoint("/r", "a"), git_endpoint("/r", "b"), selection, selection,
        app::compare::RetrievedWorkspace{world.fixture.workspace(), {}}, std::nullopt, warnings,
        metadata_types::LayoutComparisonMode::Elements, "65.0", false, false, token);
    ASSERT_TRUE(session) << session.error().detail_text();
    EXPECT_EQ(world.ports.core->script.component_comparison.count(), 0U);
    EXPECT_EQ((*session)->warnings(), (Strings{excluded, excluded}));
}

TEST(SessionAssembly, AnEmptyWorkingSelectionGivesASessionWithoutRows) {
    CompareWorld world;
    testing::TestToken token;
    auto session = world.roads().build_session_from_endpoints(
        git_endpoint("/r", "a"), org_endpoint("tgt", kTargetUser, "00D"), {}, {},
        app::compare::RetrievedWorkspace{world.fixture.workspace(), {}}, std::nullopt, {},
        metadata_types::LayoutComparisonMode::Whole, "65.0", false, false, token);
    ASSERT_TRUE(session);
    EXPECT_TRUE((*session)->rows().empty());
    EXPECT_TRUE(world.calls().empty());
    // A listed target that is neither scratch nor sandbox is asked; its failure leaves it unconfirmed.
    EXPECT_EQ((*session)->target_org_class(), app::TargetOrgClass::Unconfirmed);
    EXPECT_EQ(std::get<0>(world.ports.core->script.org_description.calls().at(0)), kTargetUser);
}

TEST(SessionAssembly, GitSideRecordRowsStayBlocked) {
    CompareWorld world;
    world.source[MetadataType::ProductBundle] = {component(MetadataType::ProductBundle, "Kit")};
    const CompareSelection selection{{MetadataType::ProductBundle, {"Kit"}}};
    testing::TestToken token;
    auto session = world.roads().build_session_from_endpoints(
        org_endpoint("src", kSourceUser, "00D1"), git_endpoint("/r", "b"), selection, selection,
        app::compare::RetrievedWorkspace{world.fixture.workspace(), {}}, std::nullopt, {},
        metadata_types::LayoutComparisonMode::Whole, "67.0", true, false, token);
    ASSERT_TRUE(session);
    ASSERT_EQ((*session)->rows().size(), 1U);
    EXPECT_FALSE((*session)->rows()[0].deployable);
    EXPECT_EQ((*session)->rows()[0].block_reason, "ProductBundle deployment is not supported yet.");
}

TEST(DeployDetails, LinesNotesSanitizerAndLimit) {
    const auto core = [](const std::string& text) { return text; };
    deployment::DeploymentSummary summary;
    summary.component_results = {
        {key(MetadataType::CustomField, "Account.X__c"), "ok", ChangeKind::Add,
         domain::ComponentDeploymentStatus::Succeeded},
        {key(MetadataType::ApexClass, "A"), "bad", ChangeKind::Update, domain::ComponentDeploymentStatus::Failed}};
    summary.detail_notes.leading_notes = {"A", "B"};
    summary.detail_notes.trailing_notes = {"T"};
    app::deploy::build_details(core, summary);
    EXPECT_EQ(summary.details, "B\nA\nCustom Field Account.X__c [SUCCEEDED]: ok\nApex Class A [FAILED]: bad\nT");
    EXPECT_TRUE(summary.detail_notes.leading_notes.empty());

    deployment::DeploymentSummary only_note;
    only_note.detail_notes.trailing_notes = {"alone"};
    app::deploy::build_details(core, only_note);
    EXPECT_EQ(only_note.details, "alone");

    deployment::DeploymentSummary empty;
    app::deploy::build_details(core, empty);
    EXPECT_EQ(empty.details, "");

    deployment::DeploymentSummary long_one;
    long_one.detail_notes.trailing_notes = {std::string(app::kDiagnosticCharacterLimit + 5, 'x')};
    app::deploy::build_details(core, long_one);
    EXPECT_EQ(long_one.details.size(), app::kDiagnosticCharacterLimit);
}

}  // namespace
}  // namespace ambrel::app_tests
