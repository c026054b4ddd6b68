// The comparison's dependency graph, delta pairs, blocked rows and layout candidates, over real
// corpus documents and small fixtures.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "additions_under_test.hpp"
#include "app/dependencies/delta_dependency_pairs.hpp"
#include "app/dependencies/dependency_graph.hpp"
#include "domain/difference.hpp"
#include "support/test_paths.hpp"

namespace ambrel::app::testing {
namespace {

using ambrel::testing::read_corpus;
using domain::ChangeKind;
using domain::ComponentDifference;
using domain::MetadataDeployScope;

// Only the source side is filled in. The defaults describe a new component that can be deployed in
// full, which is the kind of row an edge may point at; tests override the last three arguments to
// take that property away.
ComponentDifference row(ComponentKey k, std::string text, ChangeKind change = ChangeKind::Add, bool deployable = true,
                        MetadataDeployScope scope = MetadataDeployScope::Full) {
    ComponentDifference difference;
    difference.source.key = std::move(k);
    difference.source.document = std::move(text);
    difference.change = change;
    difference.deployable = deployable;
    difference.deploy_scope = scope;
    return difference;
}

// The document holds the bare field name, while the row key holds "Object.Field". The two are
// passed separately and have to be kept in step by the test.
std::string lookup_field(std::string_view field, std::string_view target) {
    return document(
        "CustomField",
        fmt::format("<fullName>{}</fullName><referenceTo>{}</referenceTo><type>Lookup</type>", field, target));
}

std::string plain_field(std::string_view field) {
    return document("CustomField", fmt::format("<fullName>{}</fullName><type>Text</type>", field));
}

const std::string kEbikes = "ebikes-lwc/force-app/main/default/";

TEST(BuildDependencyGraph, NoRowsGiveNoEdgesAndTheCataloguesUnresolvedCopy) {
    dependency::DependencyGraph analysis;
    // No row exists for this flow, so the checks below show that unresolved references are copied
    // whole and not filtered by the rows.
    analysis.unresolved[key(MetadataType::Flow, "A")] = {{"Flow 2nd", "Flow 2nd: x"}};
    dependency::WarningList warnings;
    const auto without = dependencies::build_dependency_graph({}, std::nullopt, {}, warnings);
    EXPECT_TRUE(without.edges.empty());
    EXPECT_TRUE(without.unresolved.empty());
    const auto with = dependencies::build_dependency_graph({}, analysis, {}, warnings);
    EXPECT_TRUE(with.edges.empty());
    EXPECT_EQ(with.unresolved, analysis.unresolved);
    EXPECT_TRUE(warnings.empty());
}

TEST(BuildDependencyGraph, CorpusLookupsRequireTheNewObjectAndItsNewFields) {
    const auto order_item_order = row(key(MetadataType::CustomField, "Order_Item__c.Order__c"),
                                      read_corpus(kEbikes + "objects/Order_Item__c/fields/Order__c.field-meta.xml"));
    const auto order_object = row(key(MetadataType::CustomObject, "Order__c"),
                                  read_corpus(kEbikes + "objects/Order__c/Order__c.object-meta.xml"));
    const auto order_status = row(key(MetadataType::CustomField, "Order__c.Status__c"),
                                  read_corpus(kEbikes + "objects/Order__c/fields/Status__c.field-meta.xml"));
    const auto case_product =
        row(key(MetadataType::CustomField, "Case.Product__c"),
            read_corpus(kEbikes + "objects/Case/fields/Product__c.field-meta.xml"), ChangeKind::Update);
    const auto broker = row(key(MetadataType::CustomField, "Property__c.Broker__c"),
                            read_corpus("dreamhouse-lwc/force-app/main/default/objects/Property__c/fields/"
                                        "Broker__c.field-meta.xml"));
    const auto broker_object = row(key(MetadataType::CustomObject, "Broker__c"), document("CustomObject", ""));
    const std::vector rows{order_item_order, order_object, order_status, case_product, broker, broker_object};
    dependency::WarningList warnings;
    // The set names the objects whose definitions were retrieved. Order__c is in it, so its new
    // field Status__c comes to require the object; Property__c is not.
    const auto graph = dependencies::build_dependency_graph(rows, std::nullopt, {"Order__c"}, warnings);

    compare::RowKeyMap expected;
    // The lookup to Order__c requires the new object and also Status__c, the object's other new
    // field in the comparison.
    expected[order_item_order.key()] = {order_object.key(), order_status.key()};
    expected[order_status.key()] = {order_object.key()};
    // Broker__c has a row for the object but none for a field, so one edge is all the lookup can
    // get.
    expected[broker.key()] = {broker_object.key()};
    EXPECT_EQ(graph.edges, expected);
    // Case.Product__c looks up Product__c, which has no row.
    ASSERT_EQ(warnings.size(), 1u) << fmt::format("{}", fmt::join(warnings, "\n"));
    EXPECT_EQ(warnings[0],
              "Custom Field 'Case.Product__c' references components that have no row in this comparison and were not "
              "followed: CustomObject Product__c.");
}

TEST(BuildDependencyGraph, NewFieldsRequireTheirObjectOnlyWhenItIsNewAndRetrieved) {
    struct Case {
        std::string_view name;
        ChangeKind object_change;
        std::set<std::string> retrieved;
        bool edge;
    };
    const Case cases[] = {
        {"new object retrieved", ChangeKind::Add, {"Invoice__c"}, true},
        {"updated object", ChangeKind::Update, {"Invoice__c"}, false},
        {"target lists it", ChangeKind::Add, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The field itself is new in each case. Only the object's change and the retrieved set
        // vary, so a lost edge can be put down to one of them.
        const std::vector rows{row(key(MetadataType::CustomField, "Invoice__c.Total__c"), plain_field("Total__c")),
                               row(key(MetadataType::CustomObject, "Invoice__c"), "", c.object_change)};
        dependency::WarningList warnings;
        const auto graph = dependencies::build_dependency_graph(rows, std::nullopt, c.retrieved, warnings);
        // The object row has an empty document and no field row names another component, so the
        // field's edge to its object is the only one possible.
        EXPECT_EQ(graph.edges.size(), c.edge ? 1u : 0u);
    }
    // A standard object never gets an object edge.
    const std::vector rows{row(key(MetadataType::CustomField, "Account.Total__c"), plain_field("Total__c"))};
    dependency::WarningList warnings;
    EXPECT_TRUE(dependencies::build_dependency_graph(rows, std::nullopt, {"Account"}, warnings).edges.empty());
}

TEST(BuildDependencyGraph, ValidationRulesRequireTheirNewObjectAndItsNewFields) {
    // The rule and the field stay new in both rounds. When the object is merely updated, the rule
    // loses the edge to the field as well as the edge to the object.
    for (const ChangeKind change : {ChangeKind::Add, ChangeKind::Update}) {
        SCOPED_TRACE(domain::wire_id(change));
        const auto rule = row(key("ValidationRule", "Invoice__c.Check"), document("ValidationRule", ""));
        const auto field = row(key(MetadataType::CustomField, "Invoice__c.Total__c"), plain_field("Total__c"));
        const auto object = row(key(MetadataType::CustomObject, "Invoice__c"), "", change);
        const std::vector rows{rule, field, object};
        dependency::WarningList warnings;
        // The retrieved set is empty and the rule still gets its edges. That set matters for a
        // field's edge to its own object, not for a validation rule's.
        const auto graph = dependencies::build_dependency_graph(rows, std::nullopt, {}, warnings);
        if (change == ChangeKind::Add) {
            ASSERT_TRUE(graph.edges.contains(rule.key()));
            EXPECT_EQ(graph.edges.at(rule.key()), (std::set{field.key(), object.key()}));
        } else {
            EXPECT_FALSE(graph.edges.contains(rule.key()));
        }
    }
}

TEST(BuildDependencyGraph, ALookupToItsOwnObjectGetsNoFieldEdges) {
    const auto self =
        row(key(MetadataType::CustomField, "Invoice__c.Parent__c"), lookup_field("Parent__c", "Invoice__c"));
    const auto other =
        row(key(MetadataType::CustomField, "Order__c.Invoice__c"), lookup_field("Invoice__c", "Invoice__c"));
    const auto total = row(key(MetadataType::CustomField, "Invoice__c.Total__c"), plain_field("Total__c"));
    const auto object = row(key(MetadataType::CustomObject, "Invoice__c"), "");
    const std::vector rows{self, other, total, object};
    dependency::WarningList warnings;
    const auto graph = dependencies::build_dependency_graph(rows, std::nullopt, {}, warnings);
    // The lookup points back at Invoice__c, so only the object is required. Without the exception
    // this field would also require Total__c, a sibling that it does not need.
    EXPECT_EQ(graph.edges.at(self.key()), std::set{object.key()});
    // From another object the lookup pulls in the object and each of its new fields, including the
    // field that looks up its own object.
    EXPECT_EQ(graph.edges.at(other.key()), (std::set{self.key(), total.key(), object.key()}));
}

TEST(BuildDependencyGraph, CatalogueEdgesOnlyPointAtNewRowsAndNeverAtThemselves) {
    const auto flow = row(key(MetadataType::Flow, "Main"), "", ChangeKind::Update);
    const auto added = row(key(MetadataType::ApexClass, "Added"), "");
    const auto updated = row(key(MetadataType::ApexClass, "Updated"), "", ChangeKind::Update);
    dependency::DependencyGraph analysis;
    // Of these four targets only the added class remains: one is merely updated, one has no row
    // and one is the flow itself. The flow is an update, which does not matter for the row an edge
    // starts at.
    analysis.edges[flow.key()] = {added.key(), updated.key(), key(MetadataType::ApexClass, "Absent"), flow.key()};
    // An edge from a key without a row is dropped even though its target is a new row.
    analysis.edges[key(MetadataType::Flow, "NotARow")] = {added.key()};
    const std::vector rows{flow, added, updated};
    dependency::WarningList warnings;
    const auto graph = dependencies::build_dependency_graph(rows, analysis, {}, warnings);
    compare::RowKeyMap expected;
    expected[flow.key()] = {added.key()};
    EXPECT_EQ(graph.edges, expected);
}

TEST(BuildDependencyGraph, MissingReferencesListTheFirstTenAndCountTheRest) {
    const auto lookups = [&](ChangeKind change) {
        return row(key(MetadataType::CustomField, "Order__c.Ref__c"), lookup_field("Ref__c", "Missing__c"), change);
    };
    // An unchanged row is not followed for its references, so it has nothing to report; an updated
    // or added one warns in the same words.
    for (const ChangeKind change : {ChangeKind::NoChange, ChangeKind::Update, ChangeKind::Add}) {
        SCOPED_TRACE(domain::wire_id(change));
        dependency::WarningList warnings;
        const std::vector one{lookups(change)};
        dependencies::build_dependency_graph(one, std::nullopt, {}, warnings);
        if (change == ChangeKind::NoChange) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0],
                      "Custom Field 'Order__c.Ref__c' references components that have no row in this comparison and "
                      "were not followed: CustomObject Missing__c.");
        }
    }
    // Eleven lookups' worth of missing objects on one custom metadata record's fields.
    std::string values;
    for (int i = 0; i < 11; ++i) {
        // Two digits make document order and name order agree: without the padding, F10__c would
        // sort ahead of F2__c.
        values += fmt::format("<values><field>F{:02}__c</field><value>x</value></values>", i);
    }
    const std::vector many{row(key("CustomMetadata", "Rate.Standard"), document("CustomMetadata", values))};
    dependency::WarningList warnings;
    dependencies::build_dependency_graph(many, std::nullopt, {}, warnings);
    ASSERT_EQ(warnings.size(), 1u) << fmt::format("{}", fmt::join(warnings, "\n"));
    // Eleven fields are missing and ten are listed, which leaves F10__c. The count of 2 shows that
    // one more reference beside the fields has no row.
    EXPECT_EQ(warnings[0],
              "Custom Metadata Record 'Rate.Standard' references components that have no row in this comparison "
              "and were not followed: CustomField Rate__mdt.F00__c, CustomField Rate__mdt.F01__c, CustomField "
              "Rate__mdt.F02__c, CustomField Rate__mdt.F03__c, CustomField Rate__mdt.F04__c, CustomField "
              "Rate__mdt.F05__c, CustomField Rate__mdt.F06__c, CustomField Rate__mdt.F07__c, CustomField "
              "Rate__mdt.F08__c, CustomField Rate__mdt.F09__c (and 2 more).");
}

TEST(BuildDependencyGraph, PackagedReferencesAreNeverReported) {
    // The target has no row here either, just like Missing__c in the test above. The namespace
    // prefix alone keeps the warning away.
    const std::vector rows{
        row(key(MetadataType::CustomField, "Order__c.Ref__c"), lookup_field("Ref__c", "ns__Missing__c"))};
    dependency::WarningList warnings;
    dependencies::build_dependency_graph(rows, std::nullopt, {}, warnings);
    EXPECT_TRUE(warnings.empty());
}

TEST(BuildDependencyGraph, DeltaPairsAdmitDeployableUpdates) {
    struct Case {
        std::string_view name;
        ChangeKind change;
        bool deployable;
        MetadataDeployScope scope;
        bool edge;
    };
    const Case cases[] = {
        {"update deployable", ChangeKind::Update, true, MetadataDeployScope::Full, true},
        {"not deployable", ChangeKind::Update, false, MetadataDeployScope::Full, false},
        {"permissions only", ChangeKind::Update, true, MetadataDeployScope::PermissionsOnly, false},
        {"no change", ChangeKind::NoChange, true, MetadataDeployScope::Full, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The roll-up names one field directly, so exactly one pair of rows is in question and the
        // four cases vary only the required row.
        const auto field = row(key(MetadataType::CustomField, "Order__c.Ref__c"),
                               document("CustomField",
                                        "<fullName>Ref__c</fullName><summarizedField>Line__c.Amount__c"
                                        "</summarizedField><type>Summary</type>"));
        // A pair found in a document may point at an updated row if that row can be deployed in
        // full. Edges taken from the catalogue are stricter and accept only new rows.
        const auto amount = row(key(MetadataType::CustomField, "Line__c.Amount__c"), plain_field("Amount__c"), c.change,
                                c.deployable, c.scope);
        const std::vector rows{field, amount};
        dependency::WarningList warnings;
        const auto graph = dependencies::build_dependency_graph(rows, std::nullopt, {}, warnings);
        EXPECT_EQ(graph.edges.contains(field.key()), c.edge);
        const auto blocked = dependencies::blocked_dependency_rows(rows, warnings);
        // A pair ends in one of three ways: as an edge, as a blocked row, or as neither when the
        // required row has no change. The second and third cases are the blocked ones.
        const bool is_blocked = c.change != ChangeKind::NoChange && !c.edge;
        EXPECT_EQ(blocked.contains(amount.key()), is_blocked);
        if (is_blocked) {
            // The map runs from the row that cannot deploy to the row that needs it, the opposite
            // direction to an edge. The guard keeps at() from throwing where there is no entry.
            EXPECT_EQ(blocked.at(amount.key()), field.key());
        }
    }
}

TEST(BuildDependencyGraph, UnparsableCustomFieldGivesOneWarning) {
    std::string deep;
    // The elements are never closed, so the document is malformed as well as deep. A parser that
    // recursed once per level could run out of stack before reaching the mismatch.
    for (int i = 0; i < 100'000; ++i) deep += "<a>";
    const std::pair<std::string_view, std::string> cases[] = {
        {"malformed", "<CustomField><oops"},
        {"deeply nested", document("CustomField", deep)},
        {"entity declaration",
         "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"eeeeeeeeee\">]>"
         "<CustomField xmlns=\"http://soap.sforce.com/2006/04/metadata\">&e;&e;</CustomField>"},
        {"not xml", std::string(1 << 20, '\xff')},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const std::vector rows{row(key(MetadataType::CustomField, "Order__c.Ref__c"), text)};
        dependency::WarningList warnings;
        EXPECT_TRUE(dependencies::build_dependency_graph(rows, std::nullopt, {}, warnings).edges.empty());
        // Both calls read the same broken row and write to the same list, so the single warning
        // expected below also shows that the repeat is not kept.
        EXPECT_TRUE(dependencies::blocked_dependency_rows(rows, warnings).empty());
        EXPECT_EQ(warnings, dependency::WarningList{"Could not parse custom field 'Order__c.Ref__c'; its dependencies "
                                                    "were not followed."});
    }
}

// The one-pass form must give what the two calls give, warnings included: the delta warnings come
// twice, which past the warning cap raises the hidden-warnings count twice.
TEST(AnalyseDependencies, GivesWhatTheGraphAndBlockedRowsGiveInTwoCalls) {
    // This row is wanted by the roll-up below and cannot be deployed, which gives the blocked map
    // its entry.
    const auto blocked =
        row(key(MetadataType::CustomField, "Line__c.Amount__c"), plain_field("Amount__c"), ChangeKind::Update, false);
    const auto summary = row(key(MetadataType::CustomField, "Order__c.Total__c"),
                             document("CustomField",
                                      "<fullName>Total__c</fullName><summarizedField>Line__c.Amount__c"
                                      "</summarizedField><type>Summary</type>"));
    // The target has no row, so this lookup adds the warning about missing references to the mix.
    const auto lookup = row(key(MetadataType::CustomField, "Order__c.Ref__c"), lookup_field("Ref__c", "Missing__c"));
    const auto added_object = row(key(MetadataType::CustomObject, "Line__c"), "<CustomObject/>");
    // With Line__c in the retrieved set and its object row new, this field gets an edge to its
    // object.
    const auto new_field = row(key(MetadataType::CustomField, "Line__c.New__c"), plain_field("New__c"));
    // Each row gets its own name and so its own warning text. Equal texts would collapse into one
    // entry and could not fill the list up to the cap.
    const auto unparsable = [](int i) {
        return row(key(MetadataType::CustomField, fmt::format("Bad{:03}__c.F__c", i)), "<CustomField><oops");
    };
    dependency::DependencyGraph catalogue;
    // The only catalogue edge points at an added row, so it survives the filter for new rows and
    // must show up in both graphs.
    catalogue.edges[summary.key()].insert(added_object.key());
    catalogue.unresolved[lookup.key()] = {{"Flow 2nd", "Flow 2nd: x"}};

    struct Case {
        std::string_view name;
        int unparsable_rows;
    };
    for (const Case c : {Case{"under the warning cap", 3}, Case{"past the warning cap", 70}}) {
        SCOPED_TRACE(c.name);
        std::vector rows{blocked, summary, lookup, added_object, new_field};
        for (int i = 0; i < c.unparsable_rows; ++i) rows.push_back(unparsable(i));
        // Both lists start with the same entry, which proves that the earlier content takes part
        // in the cap and the order in the same way.
        dependency::WarningList two_calls{"earlier warning"};
        const dependencies::ComparisonDependencyGraph graph =
            dependencies::build_dependency_graph(rows, catalogue, {"Line__c"}, two_calls);
        // The second call must use the same list and come after the graph, because the lists are
        // compared entry by entry, in order.
        const compare::PullInMap pull_in = dependencies::blocked_dependency_rows(rows, two_calls);
        dependency::WarningList one_pass{"earlier warning"};
        const dependencies::DependencyAnalysis analysed =
            dependencies::analyse_dependencies(rows, catalogue, {"Line__c"}, one_pass);
        EXPECT_EQ(analysed.graph, graph);
        EXPECT_EQ(analysed.blocked, pull_in);
        EXPECT_EQ(one_pass, two_calls);
        // Two empty results would also be equal, so these last two checks make sure that the
        // comparison had something to compare.
        EXPECT_FALSE(pull_in.empty());
        EXPECT_FALSE(graph.edges.empty());
    }
}

TEST(BlockedDependencyRows, ARowNamingItselfIsNotBlockedByItself) {
    // A lookup filter naming its own field, on a row that cannot deploy.
    const auto field = row(key(MetadataType::CustomField, "Order__c.Ref__c"),
                           document("CustomField",
                                    "<fullName>Ref__c</fullName><lookupFilter><filterItems><field>Order__c.Ref__c"
                                    "</field><operation>equals</operation></filterItems></lookupFilter>"
                                    "<referenceTo>Order__c</referenceTo><type>Lookup</type>"),
                           ChangeKind::Update, false);
    const std::vector rows{field};
    dependency::WarningList warnings;
    // The row cannot deploy and its filter requires Order__c.Ref__c, which is the row itself.
    // Without the exception the map would name the row as both the blocked and the requiring one.
    EXPECT_TRUE(dependencies::blocked_dependency_rows(rows, warnings).empty());
}

TEST(BlockedDependencyRows, TheFirstPairNamesTheRequiringRow) {
    // The row is new and marked as deployable, yet its scope covers permissions only, and that is
    // enough to block it.
    const auto blocked = row(key(MetadataType::CustomField, "Line__c.Amount__c"), plain_field("Amount__c"),
                             ChangeKind::Add, true, MetadataDeployScope::PermissionsOnly);
    const auto summary = [](std::string name) {
        return row(key(MetadataType::CustomField, std::move(name)),
                   document("CustomField",
                            "<fullName>X__c</fullName><summarizedField>Line__c.Amount__c"
                            "</summarizedField><type>Summary</type>"));
    };
    // B stands before A in the rows although A sorts first by key. The expected entry names B, so
    // the order of the rows decides and a later pair does not replace the first.
    const std::vector rows{summary("B__c.X__c"), summary("A__c.X__c"), blocked};
    dependency::WarningList warnings;
    const compare::PullInMap result = dependencies::blocked_dependency_rows(rows, warnings);
    compare::PullInMap expected{{blocked.key(), key(MetadataType::CustomField, "B__c.X__c")}};
    EXPECT_EQ(result, expected);
}

TEST(DeltaDependencyPairs, ChildBundlesComeFromTheReaderGiven) {
    const auto bundle = row(key(MetadataType::ProductBundle, "Bike"), "doc");
    const auto wheel = row(key(MetadataType::ProductBundle, "Wheel"), "");
    const auto broken = row(key(MetadataType::ProductBundle, "Broken"), "broken");
    const std::vector rows{bundle, wheel, broken};
    // The reader tells two outcomes apart: no value means that the text could not be read and
    // leads to a warning, while an empty list means a bundle without children and leads to
    // nothing.
    const dependencies::ChildBundleReader reader =
        [](std::string_view text) -> std::optional<std::vector<dependencies::ChildProduct>> {
        if (text == "broken") return std::nullopt;
        if (text != "doc") return std::vector<dependencies::ChildProduct>{};
        return std::vector<dependencies::ChildProduct>{
            {"Wheel", true}, {"Bike", true}, {"Bolt", false}, {"Seat", true}, {"Seat", true}};
    };
    dependency::WarningList warnings;
    const auto pairs = dependencies::delta_dependency_pairs(rows, warnings, reader);
    // Of the five children only Wheel gives a pair. Bike is the bundle itself, Bolt is not marked
    // as a bundle, and Seat is a bundle without a row, which is reported once although it is
    // listed twice.
    EXPECT_EQ(pairs, (std::vector<dependencies::DependencyPair>{{bundle.key(), wheel.key()}}));
    EXPECT_EQ(warnings,
              (dependency::WarningList{"Product bundle Bike contains bundle Seat, which is not in this comparison.",
                                       "Could not parse Product Bundle 'Broken'; its dependencies were not "
                                       "followed."}));
    dependency::WarningList none;
    // A default-constructed reader switches the step off: the same rows give no pairs, and not
    // even the broken document is reported.
    EXPECT_TRUE(dependencies::delta_dependency_pairs(rows, none, dependencies::ChildBundleReader{}).empty());
    EXPECT_TRUE(none.empty());
}

TEST(DeltaDependencyPairs, ChildBundlesAreReadFromBundleDocumentsByDefault) {
    // Product bundles use a namespace of their own, so the document() helper, which writes the
    // Metadata API namespace, does not fit here. Bolt has no bundle attribute and is treated as an
    // ordinary product, without a pair or a warning.
    const std::string document =
        "<ProductBundle xmlns=\"urn:quillary:revenue-cloud:product-bundle\"><childProducts>"
        "<childProduct name=\"Wheel\" bundle=\"true\"></childProduct><childProduct name=\"Bolt\"/>"
        "<childProduct name=\"Seat\" bundle=\"true\"/></childProducts></ProductBundle>";
    const auto bundle = row(key(MetadataType::ProductBundle, "Bike"), document);
    // A root of the right name without the namespace counts as unreadable. The row can still be
    // the target of a pair, since that depends on its key alone.
    const auto wheel = row(key(MetadataType::ProductBundle, "Wheel"), "<ProductBundle/>");
    const std::vector rows{bundle, wheel};
    dependency::WarningList warnings;
    const auto pairs = dependencies::delta_dependency_pairs(rows, warnings);
    EXPECT_EQ(pairs, (std::vector<dependencies::DependencyPair>{{bundle.key(), wheel.key()}}));
    // The warnings follow the rows: the missing child of Bike comes first, then the failure to
    // read Wheel.
    EXPECT_EQ(warnings,
              (dependency::WarningList{"Product bundle Bike contains bundle Seat, which is not in this comparison.",
                                       "Could not parse Product Bundle 'Wheel'; its dependencies were not "
                                       "followed."}));
}

TEST(DeltaDependencyPairs, NamedComponentsPassTheNameTest) {
    const std::pair<std::string_view, std::size_t> cases[] = {{"Colors", 1}, {"ns__Colors", 0}, {"Bad-Name", 0}};
    for (const auto& [value_set, count] : cases) {
        SCOPED_TRACE(value_set);
        const std::vector rows{row(key(MetadataType::CustomField, "Order__c.Color__c"),
                                   document("CustomField", fmt::format("<fullName>Color__c</fullName><valueSet>"
                                                                       "<valueSetName>{}</valueSetName></valueSet>",
                                                                       value_set)))};
        dependency::WarningList warnings;
        // Colors gives a pair although no row exists for it. The pairs say what a document asks
        // for, and dropping targets without a row is left to the code that uses them.
        EXPECT_EQ(dependencies::delta_dependency_pairs(rows, warnings).size(), count);
    }
}

TEST(LayoutElementDependencies, AWholeLayoutListsItsItemsThenItsRelatedLists) {
    const std::string text = document(
        "Layout",
        "<layoutSections><layoutColumns><layoutItems><field>Region__c</field></layoutItems><layoutItems><field>Name"
        "</field></layoutItems></layoutColumns></layoutSections><relatedLists><fields>Name</fields><fields>Level__c"
        "</fields><relatedList>Contact.Account__c</relatedList><sortField>Level__c</sortField></relatedLists>"
        "<relatedLists><relatedList>RelatedContactList</relatedList></relatedLists>");
    dependencies::LayoutModelCache cache;
    const auto candidates = dependencies::layout_element_dependencies(
        row(key(MetadataType::Layout, "Account-Account Layout"), text), cache);
    // The object of the items comes from the layout name before the hyphen, here Account; a
    // related list names its own, here Contact. The list's lookup field precedes its columns, and
    // Level__c appears once although it is both a column and the sort field. The standard column
    // Name is left out of the related list but kept among the items. RelatedContactList has no
    // dot, so no object can be taken from it.
    EXPECT_EQ(candidates,
              (std::vector<dependencies::LayoutDependencyCandidate>{
                  {"Account", "Region__c"}, {"Account", "Name"}, {"Contact", "Account__c"}, {"Contact", "Level__c"}}));
}

TEST(LayoutElementDependencies, ElementRowsAndTheModelCache) {
    const std::string text = read_corpus(kEbikes + "layouts/Order__c-Order Layout.layout-meta.xml");
    dependencies::LayoutModelCache cache;
    // A field element needs no document at all.
    EXPECT_EQ(dependencies::layout_element_dependencies(
                  row(key(MetadataType::Layout, "Invoice__c-Invoice Layout::field:Total__c"), "not xml"), cache),
              (std::vector<dependencies::LayoutDependencyCandidate>{{"Invoice__c", "Total__c"}}));
    // The element name already gives both object and field, so the text was not parsed and nothing
    // was stored.
    EXPECT_TRUE(cache.empty());
    // Each call builds another row of the same layout and shares the cache, so only the element
    // and the text differ.
    const auto related = [&](std::string_view element, std::string document_text) {
        return dependencies::layout_element_dependencies(
            row(key(MetadataType::Layout, fmt::format("Order__c-Order Layout::relatedList:{}", element)),
                std::move(document_text)),
            cache);
    };
    EXPECT_EQ(related("Order_Item__c.Order__c", text),
              (std::vector<dependencies::LayoutDependencyCandidate>{{"Order_Item__c", "Order__c"}}));
    // The second row of the layout reuses the first row's model.
    EXPECT_EQ(related("Order_Item__c.Order__c", "not xml"),
              (std::vector<dependencies::LayoutDependencyCandidate>{{"Order_Item__c", "Order__c"}}));
    // The layout is known but holds no related list of this name, so the row gives no candidates.
    EXPECT_TRUE(related("Nothing.Here__c", text).empty());
    // The entry belongs to the layout name before "::", so the rows for single elements share one
    // model instead of adding one each.
    EXPECT_EQ(cache.size(), 1u);
    // A failure is cached too: a later good document of that layout is not parsed.
    EXPECT_TRUE(
        dependencies::layout_element_dependencies(row(key(MetadataType::Layout, "Broken__c-Broken"), "<Layout"), cache)
            .empty());
    // The text is the good document read above, so only the stored failure can explain the empty
    // result. Callers should therefore not reuse a cache once the documents behind it have
    // changed.
    EXPECT_TRUE(
        dependencies::layout_element_dependencies(row(key(MetadataType::Layout, "Broken__c-Broken"), text), cache)
            .empty());
    // No "-" in the layout name.
    EXPECT_TRUE(
        dependencies::layout_element_dependencies(row(key(MetadataType::Layout, "NoDash"), text), cache).empty());
}

TEST(BuildDependencyGraph, CorpusLayoutsRequireTheirNewCustomFields) {
    // The layout belongs to Product_Family__c while the required field lies on Product__c, so the
    // edge has to come from something other than the layout's own object. The layout is only an
    // update, which does not prevent an edge from starting at it.
    const auto layout = row(key(MetadataType::Layout, "Product_Family__c-Product Family Layout"),
                            read_corpus(kEbikes + "layouts/Product_Family__c-Product Family Layout.layout-meta.xml"),
                            ChangeKind::Update);
    const auto family = row(key(MetadataType::CustomField, "Product__c.Product_Family__c"),
                            read_corpus(kEbikes + "objects/Product__c/fields/Product_Family__c.field-meta.xml"));
    const std::vector rows{layout, family};
    dependency::WarningList warnings;
    const auto graph = dependencies::build_dependency_graph(rows, std::nullopt, {}, warnings);
    // The assertion stops the test before at() could throw for a missing entry.
    ASSERT_TRUE(graph.edges.contains(layout.key()));
    EXPECT_TRUE(graph.edges.at(layout.key()).contains(family.key()));
}

TEST(BuildDependencyGraph, NamedReferencesOfOtherTypes) {
    // The group names sets through two elements, permissionSets and mutingPermissionSets, and both
    // must lead to edges. The packaged name is followed too, unlike a packaged value set.
    const auto group =
        row(key("PermissionSetGroup", "Sales"), document("PermissionSetGroup",
                                                         "<permissionSets>Edit</permissionSets><mutingPermissionSets>"
                                                         "ns__Packaged</mutingPermissionSets>"));
    const auto edit = row(key("PermissionSet", "Edit"), "");
    const auto packaged = row(key("PermissionSet", "ns__Packaged"), "");
    const auto version =
        row(key("ExpressionSetDefinitionVersion", "Price_V1"),
            document("ExpressionSetDefinitionVersion", "<expressionSetDefinition>Price</expressionSetDefinition>"));
    const auto definition = row(key("ExpressionSetDefinition", "Price"), document("ExpressionSetDefinition", ""));
    const auto blocked_version =
        row(key("ExpressionSetDefinitionVersion", "Blocked_V1"),
            document("ExpressionSetDefinitionVersion", "<expressionSetDefinition>Blocked</expressionSetDefinition>"));
    // An update that cannot be deployed gets no edge. The version that names it is valid in every
    // other respect, so the missing edge below is due to this row.
    const auto blocked_definition = row(key("ExpressionSetDefinition", "Blocked"),
                                        document("ExpressionSetDefinition", ""), ChangeKind::Update, false);
    // The hyphen fails the test for member names, so this version gets a warning and no edge.
    const auto invalid_version =
        row(key("ExpressionSetDefinitionVersion", "Odd_V1"),
            document("ExpressionSetDefinitionVersion", "<expressionSetDefinition>Odd-Name</expressionSetDefinition>"));
    // The link names an object, not a field. As with a lookup, the edges lead to the new object
    // and to its new field.
    const auto link = row(key("DecisionTableDatasetLink", "Link"),
                          document("DecisionTableDatasetLink", "<sourceObject>Rate__c</sourceObject>"));
    const auto rate = row(key(MetadataType::CustomObject, "Rate__c"), "");
    const auto rate_field = row(key(MetadataType::CustomField, "Rate__c.Value__c"), plain_field("Value__c"));
    const auto broken_group = row(key("PermissionSetGroup", "Broken"), "<PermissionSetGroup");
    const std::vector rows{
        group,           edit, packaged, version,    definition,  blocked_version, blocked_definition,
        invalid_version, link, rate,     rate_field, broken_group};
    dependency::WarningList warnings;
    const auto graph = dependencies::build_dependency_graph(rows, std::nullopt, {}, warnings);
    EXPECT_EQ(graph.edges.at(group.key()), (std::set{edit.key(), packaged.key()}));
    EXPECT_EQ(graph.edges.at(version.key()), std::set{definition.key()});
    EXPECT_FALSE(graph.edges.contains(blocked_version.key()));
    EXPECT_FALSE(graph.edges.contains(invalid_version.key()));
    EXPECT_EQ(graph.edges.at(link.key()), (std::set{rate_field.key(), rate.key()}));
    // The broken group is the last row and its warning still comes first. Permission set groups
    // are handled in a step ahead of expression set versions, so warnings of different types do
    // not follow the order of the rows.
    EXPECT_EQ(warnings,
              (dependency::WarningList{
                  "Could not parse Permission Set Group 'Broken'; its dependencies were not followed.",
                  "Expression Set Definition name 'Odd-Name' referenced by 'Odd_V1' is not a valid member name; it "
                  "was not followed."}));
}

TEST(BuildDependencyGraph, UnknownWireIdsDisableTheirSteps) {
    // Declared static so that the constant can serve as a reference template argument; an
    // automatic local variable could not.
    static constexpr std::string_view kGroup = "PermissionSetGroup";
    const auto group = row(key("PermissionSetGroup", "Sales"),
                           document("PermissionSetGroup", "<permissionSets>Edit</permissionSets>"));
    const std::vector rows{group, row(key("PermissionSet", "Edit"), "")};
    dependency::WarningList warnings;
    EXPECT_TRUE(dependencies::build_dependency_graph(rows, std::nullopt, {}, warnings, {}, lookup_without<kGroup>)
                    .edges.empty());
    // The same rows give an edge with the normal lookup, so the empty result above is due to the
    // forgotten type and not to the documents.
    EXPECT_FALSE(dependencies::build_dependency_graph(rows, std::nullopt, {}, warnings).edges.empty());
}

TEST(BuildDependencyGraph, LayoutCandidatesMustBeUnpackagedCustomFields) {
    // A row for a single field element takes its candidate from its own key, so the empty document
    // does not matter.
    const auto layout = [](std::string element) {
        return row(key(MetadataType::Layout, "Invoice__c-Invoice Layout::field:" + element), "");
    };
    // clang-format off
    const std::vector rows{layout("Total__c"), layout("ns__Total__c"), layout("Name"), layout("__c"),
                           row(key(MetadataType::CustomField, "Invoice__c.Total__c"), plain_field("Total__c")),
                           row(key(MetadataType::CustomField, "Invoice__c.ns__Total__c"), plain_field("ns__Total__c")),
                           row(key(MetadataType::CustomField, "Invoice__c.__c"), plain_field("__c"))};
    // clang-format on
    dependency::WarningList warnings;
    // The first four rows are layout elements and the last three the new fields they might
    // require. There is no row for Name, while the packaged field does have one and is still not
    // required.
    const auto graph = dependencies::build_dependency_graph(rows, std::nullopt, {}, warnings);
    // Only the length and the suffix are tested: "__c" passes, a packaged or standard name does not.
    compare::RowKeyMap expected;
    // Total__c links row 0 to row 4, and the bare suffix links row 3 to row 6. Row 1 could reach
    // row 5 but stops at the namespace prefix.
    expected[rows[0].key()] = {rows[4].key()};
    expected[rows[3].key()] = {rows[6].key()};
    EXPECT_EQ(graph.edges, expected);
}

ComponentDifference unread(ComponentKey k) {
    // The document stays empty and the change is NoChange, so the flag set below is what separates
    // this row from one that was read and found unchanged.
    ComponentDifference difference = row(std::move(k), "", ChangeKind::NoChange);
    difference.source_unread = true;
    return difference;
}

TEST(UnreadEdgeStarts, NoneWhereNoRowChanged) {
    const std::vector rows{
        unread(key(MetadataType::Layout, "Obj__c-Obj Layout")),
        row(key(MetadataType::CustomField, "Obj__c.A__c"), plain_field("A__c"), ChangeKind::NoChange)};
    // The result equals a default-constructed value: with no changed row there is no target, so
    // the unread layout need not be read although a field of its object is present.
    EXPECT_EQ(dependencies::unread_rows_edges_may_start_at(rows), dependencies::UnreadEdgeStarts{});
}

// An unread layout may start an edge only at an added field it names; an unread field at a changed field, an
// added object or a changed value set it names; an unread class at nothing.
TEST(UnreadEdgeStarts, TheRowsOfATypeThatMayNameAChangeWithTheNamesTheyMustGive) {
    const std::vector rows{
        unread(key(MetadataType::Layout, "Obj__c-Obj Layout")),
        unread(key(MetadataType::CustomField, "Obj__c.Old__c")),
        unread(key(MetadataType::ApexClass, "Quiet")),
        row(key(MetadataType::CustomField, "Obj__c.New__c"), plain_field("New__c")),
        row(key(MetadataType::CustomField, "Other__c.Changed__c"), plain_field("Changed__c"), ChangeKind::Update),
        row(key(MetadataType::CustomObject, "Fresh__c"), document("CustomObject", "")),
        row(key("GlobalValueSet", "Colours"), document("GlobalValueSet", ""), ChangeKind::Update)};
    dependencies::UnreadEdgeStarts expected;
    // The class is left out because no change here is of a kind that an unread class could start
    // an edge at. The changed rows were read already and are not candidates either.
    expected.rows = {rows[0].key(), rows[1].key()};
    // Other__c.Changed__c is only updated, so it is missing from the names for layouts, while a
    // custom field may lead to it.
    expected.naming[MetadataType::Layout] = {"Obj__c.New__c"};
    // Fields are listed with their object, while the object and the value set go by their own
    // names. These are the names of which an unread document has to contain at least one to be
    // worth reading.
    expected.naming[MetadataType::CustomField] = {"Colours", "Fresh__c", "Obj__c.New__c", "Other__c.Changed__c"};
    EXPECT_EQ(dependencies::unread_rows_edges_may_start_at(rows), expected);
}

// A record names a field of its type by its field name alone.
TEST(UnreadEdgeStarts, ARecordNamesAFieldByItsFieldName) {
    const std::vector rows{
        unread(key("CustomMetadata", "Setting.Default")),
        row(key(MetadataType::CustomField, "Setting__mdt.Level__c"), plain_field("Level__c"), ChangeKind::Update)};
    dependencies::UnreadEdgeStarts expected;
    expected.rows = {rows[0].key()};
    // The key is built only to get at its type, so its name can stay empty.
    expected.naming[key("CustomMetadata", "").metadata_type] = {"Level__c"};
    EXPECT_EQ(dependencies::unread_rows_edges_may_start_at(rows), expected);
}

// A record's type object comes of its name, which need not give the object's: a record is read whatever it
// names.
TEST(UnreadEdgeStarts, ARecordIsReadWhateverItNames) {
    const std::vector rows{unread(key("CustomMetadata", "Setting.Default")),
                           row(key(MetadataType::CustomMetadataType, "Setting__mdt"), document("CustomObject", ""))};
    dependencies::UnreadEdgeStarts expected;
    // No names are set for the record's type. A row that is listed without an entry in naming must
    // be read unconditionally, so code that uses the result must not take a missing entry for a
    // row that can be skipped.
    expected.rows = {rows[0].key()};
    EXPECT_EQ(dependencies::unread_rows_edges_may_start_at(rows), expected);
}

}  // namespace
}  // namespace ambrel::app::testing
