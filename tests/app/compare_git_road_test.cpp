// The compare with a git branch on a side, end to end through the recording fakes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/compare/object_scope.hpp"
#include "compare_world.hpp"

namespace ambrel::app_tests {
namespace {

using app::FailureKind;
using app::WorkflowFailure;
using app::compare::CompareSelection;
using metadata::retrieve::RetrieveScope;
using Strings = std::vector<std::string>;

// Runs whole compares with a git branch on at least one side against faked ports, and checks the
// session or failure that comes back and which ports were reached in what order. A test first
// fills a CompareWorld with the components each side holds and any scripted answers, then calls
// the helper here. The world has to be set up before that call, because the fakes answer from it
// during the compare, and its recorded calls are read afterwards. The last test goes past the
// service and calls the object scope functions directly on the same kind of world.
app::SessionResult compare(const CompareWorld& world, const endpoint::DeployEndpoint& source,
                           const endpoint::DeployEndpoint& target, const CompareSelection& selection,
                           const domain::CancellationToken& token) {
    return world.service().compare_endpoints(source, target, selection, metadata_types::LayoutComparisonMode::Whole,
                                             token);
}

// Both branches are read in one call, beside a new workspace, below the folders an org's retrieve would fill.
TEST(CompareGitRoad, BranchAgainstBranchReadsBothSidesAtOnceBesideANewWorkspace) {
    CompareWorld world;
    world.source[MetadataType::ApexClass] = {component(MetadataType::ApexClass, "A")};
    const auto source = git_endpoint("/repo", "feature");
    const auto target = git_endpoint("/repo", "main");
    testing::TestToken token;
    auto session = compare(world, source, target, kOneClass, token);
    // The streamed error text is evaluated only when the assertion fails, so a good result is
    // never asked for its error. The assertion also ends the test before the session is
    // dereferenced further down.
    ASSERT_TRUE(session) << session.error().detail_text();
    // The list is matched whole and in order, so one more port call, such as an alias listing,
    // would fail here. The single "read git sides" entry stands for both branches.
    EXPECT_EQ(world.calls(), (Strings{"workspace_creation", "read git sides", "read source ApexClass",
                                      "read target ApexClass", "compare"}));
    const auto reads = world.ports.git->script.git_compare_reading.calls();
    ASSERT_EQ(reads.size(), 1U);
    EXPECT_EQ(std::get<0>(reads[0]), source);
    EXPECT_EQ(std::get<1>(reads[0]), target);
    EXPECT_EQ(std::get<2>(reads[0]), kOneClass);
    EXPECT_TRUE(std::get<3>(reads[0]).empty());
    // The order matters: the source folder comes first, the target folder second.
    EXPECT_EQ(std::get<4>(reads[0]), (std::array{world.source_folder(), world.target_folder()}));
    // This argument is the folder of an org source that was already retrieved. With two branches
    // there is none; the test of an org against a branch finds the source folder here.
    EXPECT_FALSE(std::get<5>(reads[0]));

    // The first dereference unwraps the result, the second follows the pointer held in it.
    const app::compare::ComparisonSession& result = **session;
    EXPECT_EQ(result.api_version(), "65.0");
    // The warning belongs to a git source. With an org as the source and a branch as the target,
    // the warnings are expected to be empty.
    EXPECT_EQ(result.warnings(), (Strings{"Dependency discovery is unavailable for a git source."}));
    // A branch as the target gives no org to classify, so the class stays Unconfirmed; the org
    // target used further down comes out as NonProduction.
    EXPECT_EQ(result.target_org_class(), app::TargetOrgClass::Unconfirmed);
    EXPECT_EQ(result.source(), source);
    EXPECT_EQ(result.target(), target);
    EXPECT_TRUE(result.source_username().empty());
    ASSERT_EQ(result.rows().size(), 1U);
    EXPECT_EQ(world.ports.core->script.org_alias_listing.count(), 0U);
}

// A component that either branch cannot give whole is left out of both sides' compare (never shown as
// added, changed or equal): it is a row that is not comparable, with that side's sentence, never
// deployable; refused names are warnings; names that are not UTF-8 are counted over both branches in
// one warning. Fields, selected by their object, cannot be one row: their sentence is each compared field's
// of that object, or a warning once none was compared.
TEST(CompareGitRoad, ComponentsABranchCannotGiveAreNotComparable) {
    CompareWorld world;
    // The target gets no components, so B and C would come out as adds beside A if the sentences
    // reported for them were ignored.
    world.source[MetadataType::ApexClass] = {component(MetadataType::ApexClass, "A"),
                                             component(MetadataType::ApexClass, "B"),
                                             component(MetadataType::ApexClass, "C")};
    // The fake's report depends on the side: the source cannot give B, the target cannot give C.
    // Both sides return the same "Bad Name" warning, which the session is expected to show once.
    world.git_report = [](bool target_side) {
        app::ports::GitMaterialization written;
        const std::string name = target_side ? "C" : "B";
        written.warnings = {"Bad Name (ApexClass) was skipped: its name is not a valid member name of its type."};
        written.not_comparable = {{MetadataType::ApexClass, {{name, name + ".cls in branch is not UTF-8 text."}}}};
        // The field sentence is keyed by the object alone, and no custom field is selected or
        // compared here. With no field row to carry it, it has to end up as the last warning.
        if (!target_side) {
            written.not_comparable[MetadataType::CustomField] = {{"Gadget__c", "Gadget__c is not UTF-8 text."}};
        }
        // The refused member is named here as well as in not_comparable. The later tests with a
        // refused member leave this unset and still expect its row to be NOT_COMPARABLE.
        written.skipped = {{MetadataType::ApexClass, {name}}};
        // Two such names in the source and one in the target add up to the 3 in the single warning
        // expected below.
        written.names_not_utf8 = target_side ? 1 : 2;
        return written;
    };
    testing::TestToken token;
    auto session = compare(world, git_endpoint("/repo", "feature"), git_endpoint("/repo", "main"),
                           {{MetadataType::ApexClass, {"A", "B", "C"}}}, token);
    ASSERT_TRUE(session) << session.error().detail_text();
    EXPECT_EQ((*session)->warnings(),
              (Strings{"Dependency discovery is unavailable for a git source.",
                       "Bad Name (ApexClass) was skipped: its name is not a valid member name of its type.",
                       "3 file(s) with names that are not UTF-8 were skipped.", "Gadget__c is not UTF-8 text."}));
    // Neither side is compared for what one of them could not give.
    EXPECT_EQ(world.calls(), (Strings{"workspace_creation", "read git sides", "read source ApexClass",
                                      "read target ApexClass", "compare"}));
    // The rows are flattened to text so that name, change, deployable flag and sentence are
    // checked together, and so that a missing, additional or reordered row fails the same
    // comparison.
    Strings rows;
    for (const auto& row : (*session)->rows()) {
        rows.push_back(
            fmt::format("{} {} {} {}", row.key().name, domain::wire_id(row.change), row.deployable, row.summary()));
    }
    EXPECT_EQ(rows,
              (Strings{"A ADD true Missing in target", "B NOT_COMPARABLE false B.cls in branch is not UTF-8 text.",
                       "C NOT_COMPARABLE false C.cls in branch is not UTF-8 text."}));
}

// The session keeps the commit the target branch was read at, for the deploy; an org target has none.
TEST(CompareGitRoad, TheSessionKeepsTheCommitTheTargetBranchWasReadAt) {
    struct Case {
        std::string name;
        endpoint::DeployEndpoint target;
        std::optional<std::string> commit;
    };
    // The two commits differ, so a session that kept the source's 5c5c5c would fail the first
    // case. In the org case the source branch still has a commit, and the empty expected value
    // shows that it is not taken for the target's.
    const Case cases[] = {
        {"a branch", git_endpoint("/repo", "main"), "7a7a7a"},
        {"an org", org_endpoint("tgt"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompareWorld world;
        world.source[MetadataType::ApexClass] = {component(MetadataType::ApexClass, "A")};
        world.git_report = [](bool target_side) {
            app::ports::GitMaterialization written;
            written.commit = target_side ? "7a7a7a" : "5c5c5c";
            return written;
        };
        testing::TestToken token;
        auto session = compare(world, git_endpoint("/repo", "feature"), c.target, kOneClass, token);
        ASSERT_TRUE(session) << session.error().detail_text();
        EXPECT_EQ((*session)->target_commit(), c.commit);
    }
}

// A field that a branch cannot give is a row of its own, named object and field, in place of whatever the
// other side's copy would have made of it; the other fields of its object compare as usual, and no
// warning says its (unread) document could not be parsed.
TEST(CompareGitRoad, AFieldABranchCannotGiveIsARowOfItsOwn) {
    CompareWorld world;
    // Builds a field document whose description is its one varying part, so two calls with
    // different texts give two versions of the same field.
    const auto field = [](std::string_view description) {
        return "<CustomField xmlns=\"http://soap.sforce.com/2006/04/metadata\"><description>" +
               std::string(description) + "</description></CustomField>";
    };
    // A__c differs between the sides, "new" against "old", and should be an update. L__c exists in
    // the source alone, so without the target's sentence it would look like a field to add.
    world.source[MetadataType::CustomField] = {component(MetadataType::CustomField, "Gadget__c.A__c", field("new")),
                                               component(MetadataType::CustomField, "Gadget__c.L__c", field("x"))};
    world.target[MetadataType::CustomField] = {component(MetadataType::CustomField, "Gadget__c.A__c", field("old"))};
    const std::string reason =
        "force-app/main/default/objects/Gadget__c/fields/L__c.field-meta.xml in main is not UTF-8 text.";
    // The lambda is stored in the world and holds the sentence by reference, so the sentence has
    // to stay alive until the compare returns.
    world.git_report = [&](bool target_side) {
        app::ports::GitMaterialization written;
        if (target_side) written.not_comparable = {{MetadataType::CustomField, {{"Gadget__c.L__c", reason}}}};
        return written;
    };
    testing::TestToken token;
    // Fields are selected by their object: the one name Gadget__c leads to the two rows A__c and
    // L__c.
    auto session = compare(world, git_endpoint("/repo", "feature"), git_endpoint("/repo", "main"),
                           {{MetadataType::CustomField, {"Gadget__c"}}}, token);
    ASSERT_TRUE(session) << session.error().detail_text();
    EXPECT_EQ((*session)->warnings(), (Strings{"Dependency discovery is unavailable for a git source."}));
    Strings rows;
    for (const auto& row : (*session)->rows()) {
        // A row without a block reason is printed as "-", which tells a row that carries no
        // sentence from one that does.
        rows.push_back(fmt::format("{} {} {} {}", row.key().name, domain::wire_id(row.change), row.deployable,
                                   row.block_reason.value_or("-")));
    }
    EXPECT_EQ(rows, (Strings{"Gadget__c.A__c UPDATE true -", "Gadget__c.L__c NOT_COMPARABLE false " + reason}));
}

// A sentence a branch gives for an object's fields as a whole (its folder kept as a link, whose fields the
// compare cannot know) is each field row's of that object that the other branch gives, in place of an add,
// none deployable; a field with a sentence of its own keeps it, and another object's fields compare as usual.
TEST(CompareGitRoad, ASentenceForAWholeObjectsFieldsIsEachComparedFieldsOfIt) {
    CompareWorld world;
    const std::string field = "<CustomField xmlns=\"http://soap.sforce.com/2006/04/metadata\"/>";
    // All three fields exist in the source alone, so each would be an add if no side reported
    // anything. What remains an add at the end is therefore exactly what no sentence reached.
    world.source[MetadataType::CustomField] = {component(MetadataType::CustomField, "Gadget__c.A__c", field),
                                               component(MetadataType::CustomField, "Gadget__c.L__c", field),
                                               component(MetadataType::CustomField, "Widget__c.W__c", field)};
    const std::string linked =
        "force-app/main/default/objects/Gadget__c is a symbolic link in main, which the compare does not follow; keep "
        "the file itself there to compare it.";
    const std::string own =
        "force-app/main/default/objects/Gadget__c/fields/L__c.field-meta.xml in feature is not "
        "UTF-8 text.";
    // The source names the one field L__c, the target the whole object Gadget__c. Traced by row:
    // A__c has no sentence of its own and takes the object's, L__c has one from the source and
    // keeps it although the object's would fit too, and W__c belongs to Widget__c, which neither
    // sentence names.
    world.git_report = [&](bool target_side) {
        app::ports::GitMaterialization written;
        if (!target_side) {
            written.not_comparable = {{MetadataType::CustomField, {{"Gadget__c.L__c", own}}}};
        } else {
            written.not_comparable = {{MetadataType::CustomField, {{"Gadget__c", linked}}}};
        }
        return written;
    };
    testing::TestToken token;
    auto session = compare(world, git_endpoint("/repo", "feature"), git_endpoint("/repo", "main"),
                           {{MetadataType::CustomField, {"Gadget__c", "Widget__c"}}}, token);
    ASSERT_TRUE(session) << session.error().detail_text();
    // The object's sentence is no warning here, because compared fields of that object exist to
    // carry it. In the test with only classes selected, the same kind of entry does become a
    // warning.
    EXPECT_EQ((*session)->warnings(), (Strings{"Dependency discovery is unavailable for a git source."}));
    Strings rows;
    for (const auto& row : (*session)->rows()) {
        rows.push_back(fmt::format("{} {} {} {}", row.key().name, domain::wire_id(row.change), row.deployable,
                                   row.block_reason.value_or("-")));
    }
    EXPECT_EQ(rows, (Strings{"Gadget__c.A__c NOT_COMPARABLE false " + linked,
                             "Gadget__c.L__c NOT_COMPARABLE false " + own, "Widget__c.W__c ADD true -"}));
}

// A class either branch holds without its -meta.xml is a row that can never be deployed, whichever side
// lacks the companion: a target whose body the compare never read must not read as a new class to add.
TEST(CompareGitRoad, AClassWithoutItsCompanionOnEitherSideIsNeverAnAdd) {
    struct Case {
        std::string_view label;
        int lacking_side;  // 0: the source, 1: the target
        std::string_view branch;
    };
    // The branch in each case is the one that the lacking side is read from, main for the target
    // and feature for the source, as the expected sentence ends with that name.
    for (const Case& c : {Case{"the target lacks it", 1, "main"}, Case{"the source lacks it", 0, "feature"}}) {
        SCOPED_TRACE(c.label);
        CompareWorld world;
        // The side that lacks the companion gives no component; the other gives the whole class.
        auto& whole = c.lacking_side == 1 ? world.source : world.target;
        whole[MetadataType::ApexClass] = {component(MetadataType::ApexClass, "Lonely", "<ApexClass/>")};
        const std::string reason =
            fmt::format("force-app/main/default/classes/Lonely.cls has no -meta.xml in {}.", c.branch);
        world.git_report = [&](bool target_side) {
            app::ports::GitMaterialization written;
            // The cast turns the flag into the numbering of lacking_side, false to 0 for the
            // source and true to 1 for the target, so just one of the two reports carries the
            // sentence.
            if (static_cast<int>(target_side) == c.lacking_side) {
                written.not_comparable = {{MetadataType::ApexClass, {{"Lonely", reason}}}};
            }
            return written;
        };
        testing::TestToken token;
        auto session = compare(world, git_endpoint("/repo", "feature"), git_endpoint("/repo", "main"),
                               {{MetadataType::ApexClass, {"Lonely"}}}, token);
        ASSERT_TRUE(session) << session.error().detail_text();
        Strings rows;
        for (const auto& row : (*session)->rows()) {
            rows.push_back(fmt::format("{} {} {} {}", row.key().name, domain::wire_id(row.change), row.deployable,
                                       row.block_reason.value_or("-")));
        }
        // One expected row serves both cases. In the first the class is held by the source alone
        // and would otherwise look like an add; in the second it is held by the target alone.
        // Neither direction may show through in the change.
        EXPECT_EQ(rows, (Strings{"Lonely NOT_COMPARABLE false " + reason}));
    }
}

// What the target org holds decides how each object is treated. Of the selected Account and
// Gadget__c the fake org has only Account, so the retrieval is given the set with Account and the
// comparison the set with Gadget__c. The class A belongs to no object and appears in neither set.
TEST(CompareGitRoad, BranchAgainstOrgRetrievesOnlyObjectsTheTargetHas) {
    CompareWorld world;
    world.source[MetadataType::CustomField] = {component(MetadataType::CustomField, "Gadget__c.Size__c")};
    // The second org is the target. Its own version, 62.0, is expected to reach the retrieval, in
    // place of the 65.0 that the session of two branches reports.
    world.orgs[1].instance_api_version = "62.0";
    const CompareSelection selection{{MetadataType::CustomField, {"Account", "Gadget__c"}},
                                     {MetadataType::ApexClass, {"A"}}};
    testing::TestToken token;
    auto session = compare(world, git_endpoint("/repo", "feature"), org_endpoint("tgt"), selection, token);
    ASSERT_TRUE(session) << session.error().detail_text();

    // The checked access throws when the port was not called, so a missing call fails the test
    // instead of reading past the end of the list.
    const auto listing = world.ports.core->script.object_listing.calls().at(0);
    EXPECT_EQ(std::get<0>(listing), kTargetUser);
    EXPECT_EQ(std::get<1>(listing), "tgt");
    const auto retrieve = world.ports.core->script.metadata_retrieval.calls().at(0);
    EXPECT_EQ(std::get<0>(retrieve), kTargetUser);
    EXPECT_EQ(std::get<1>(retrieve), kTargetUser);
    // The selection itself is handed over unchanged, with Gadget__c still in it; the narrowing
    // travels separately, in the set checked next.
    EXPECT_EQ(std::get<2>(retrieve), selection);
    EXPECT_EQ(std::get<3>(retrieve), (std::set<std::string>{"Account"}));
    // No continuation is passed: the pointer is null.
    EXPECT_FALSE(std::get<4>(retrieve));
    EXPECT_EQ(std::get<5>(retrieve), RetrieveScope::Target);
    EXPECT_EQ(std::get<6>(retrieve), "62.0");
    // Dependencies are not looked up when the source is a branch, even though the target is an
    // org.
    EXPECT_EQ(world.ports.core->script.dependency_discovery.count(), 0U);
    // The comparison of fields hears of the object the target lacks.
    const auto compared = world.ports.core->script.component_comparison.calls();
    ASSERT_FALSE(compared.empty());
    EXPECT_EQ(std::get<3>(compared.front()), (std::set<std::string>{"Gadget__c"}));
    // The session carries the listed identity of the target.
    EXPECT_EQ((*session)->target_username(), kTargetUser);
    EXPECT_EQ((*session)->target_org_id(), "00DTGT");
    EXPECT_EQ((*session)->target_org_class(), app::TargetOrgClass::NonProduction);
    const Strings calls = world.calls();
    // This has to hold before the first four entries are cut out below, since an iterator moved
    // past the end would be undefined. Calls after those four are left open here.
    ASSERT_GE(calls.size(), 4U);
    EXPECT_EQ((Strings{calls.begin(), calls.begin() + 4}),
              (Strings{"org_alias_listing", "object_listing", "retrieve target", "read git sides"}));
}

// The selection is a class alone, so no object's existence has to be known and the listing is
// skipped, although the target is an org.
TEST(CompareGitRoad, BranchAgainstOrgWithoutObjectsListsNoObjects) {
    CompareWorld world;
    testing::TestToken token;
    auto session = compare(world, git_endpoint("/repo", "feature"), org_endpoint("tgt"), kOneClass, token);
    ASSERT_TRUE(session) << session.error().detail_text();
    EXPECT_EQ(world.ports.core->script.object_listing.count(), 0U);
}

// With an org as the source, dependencies can widen the selection, and the org is then retrieved a
// second time. With a branch as the target, there is no org whose objects could be found missing.
TEST(CompareGitRoad, OrgAgainstBranchWidensTheSelectionButNeverMissesObjects) {
    CompareWorld world;
    world.source[MetadataType::ApexClass] = {component(MetadataType::ApexClass, "A"),
                                             component(MetadataType::ApexClass, "B")};
    dependency::DependencyGraph graph;
    // A depends on B, so the selected A should pull B into the compare.
    graph.edges[key(MetadataType::ApexClass, "A")] = {key(MetadataType::ApexClass, "B")};
    world.ports.core->script.dependency_discovery.answer(app::ports::DependencyDiscovery(graph));
    // The answer names Ghost__c as a missing object on each retrieval. The empty warnings and the
    // two rows checked at the end show that it leaves neither a warning nor a row.
    world.ports.core->script.metadata_retrieval.answer_with(
        [&world](const std::string&, const std::string&, const CompareSelection&, const std::set<std::string>&,
                 const app::compare::RetrieveContinuation*, RetrieveScope, const std::string&,
                 const domain::CancellationToken&) {
            world.log("retrieve source");
            return app::ports::PortResult<app::compare::RetrievedWorkspace>(
                app::compare::RetrievedWorkspace{world.fixture.workspace(), {"Ghost__c"}});
        });
    testing::TestToken token;
    auto session = compare(world, org_endpoint("src"), git_endpoint("/repo", "main"), kOneClass, token);
    ASSERT_TRUE(session) << session.error().detail_text();

    const auto retrieves = world.ports.core->script.metadata_retrieval.calls();
    // One retrieval is for the selection as given, one for the widened selection. The count must
    // be certain before the second entry is indexed below.
    ASSERT_EQ(retrieves.size(), 2U);
    for (const auto& retrieve : retrieves) {
        EXPECT_EQ(std::get<0>(retrieve), kSourceUser);
        EXPECT_EQ(std::get<1>(retrieve), kSourceUser);
        // No set of existing target objects is passed, as the target is a branch and has no object
        // listing to take it from.
        EXPECT_TRUE(std::get<3>(retrieve).empty());
        EXPECT_EQ(std::get<5>(retrieve), RetrieveScope::Source);
    }
    // The second retrieval asks for A and B together, not just for the added B.
    EXPECT_EQ(std::get<2>(retrieves[1]), (CompareSelection{{MetadataType::ApexClass, {"A", "B"}}}));
    EXPECT_EQ(world.calls().back(), "compare");
    // Both iterators given to the search must come from one container, so the calls are copied
    // into a variable first.
    const Strings calls = world.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "read git sides"), calls.end());
    // The org source is read from its retrieved folder, whose bundle files the branch's rules judge too.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "read source ApexClass"), calls.end());
    const auto reads = world.ports.git->script.git_compare_reading.calls();
    ASSERT_EQ(reads.size(), 1U);
    EXPECT_EQ(std::get<5>(reads[0]), world.source_folder());
    EXPECT_TRUE((*session)->warnings().empty());
    EXPECT_EQ((*session)->rows().size(), 2U);
    EXPECT_EQ((*session)->source_username(), kSourceUser);
    EXPECT_EQ((*session)->target_org_class(), app::TargetOrgClass::Unconfirmed);
}

TEST(CompareGitRoad, RefusesBadRequestsBeforeAnyPort) {
    struct Case {
        const char* name;
        CompareSelection selection;
        WorkflowFailure expected;
    };
    // The second case shows that the mere presence of the bundle type is refused: its member list
    // is empty, and the valid class beside it does not save the request. The last case differs
    // from the first in that a type and a member are given, but the member's name is empty.
    const std::vector<Case> cases{
        {"nothing selected",
         {},
         WorkflowFailure::single(FailureKind::Validation, "Select at least one component to compare.")},
        {"empty bundle entry",
         {{MetadataType::ApexClass, {"A"}}, {MetadataType::ProductBundle, {}}},
         WorkflowFailure::operation("Product bundles and constraint models are compared between two orgs only.")},
        {"a model",
         {{MetadataType::ConstraintModel, {"M"}}},
         WorkflowFailure::operation("Product bundles and constraint models are compared between two orgs only.")},
        {"record data",
         {{MetadataType::DataRecord(1), {"x"}}},
         WorkflowFailure::operation("Revenue Cloud records are not retrieved as metadata.")},
        {"blank member",
         {{MetadataType::ApexClass, {""}}},
         WorkflowFailure::single(FailureKind::Validation, "Selected source object API names must not be blank.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompareWorld world;
        testing::TestToken token;
        auto result = compare(world, org_endpoint("src"), git_endpoint("/repo", "main"), c.selection, token);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
        // Even the alias listing is absent, although the source is an org, so the selection is
        // judged before any side is resolved.
        EXPECT_TRUE(world.calls().empty());
    }
}

// The two cases put the org on opposite sides, so each expects its own side word in the sentence.
// A blank alias and an unknown one are refused in the same way.
TEST(CompareGitRoad, OrgSidesAreResolvedByAliasWithTheirSideWord) {
    struct Case {
        const char* name;
        endpoint::DeployEndpoint source;
        endpoint::DeployEndpoint target;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"blank source alias", org_endpoint(""), git_endpoint("/r", "main"),
         "The selected source Salesforce alias is no longer available."},
        {"unknown target alias", git_endpoint("/r", "main"), org_endpoint("gone"),
         "The selected target Salesforce alias is no longer available."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case keeps one case's recorded calls out of the exact list expected
        // of the next.
        CompareWorld world;
        testing::TestToken token;
        auto result = compare(world, c.source, c.target, kOneClass, token);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), WorkflowFailure::single(FailureKind::Validation, c.expected));
        // The listing is the single call, so the compare stopped before a workspace was created
        // and there is nothing to remove.
        EXPECT_EQ(world.calls(), (Strings{"org_alias_listing"}));
    }
}

// Once the workspace has been created, each way out without a session must also remove it. The
// three cases stop at successive points: before the git sides are read, during that reading, and
// after it, while the sides are assembled.
TEST(CompareGitRoad, FailuresAfterTheWorkspaceExistsRemoveIt) {
    struct Case {
        const char* name;
        bool fail_write;
        bool cancel_at_write;
        bool fail_read;
    };
    // Exactly one flag is set in each case, so the expected failure can be traced to one cause.
    const std::vector<Case> cases{
        {"reading the git sides fails", true, false, false},
        {"cancelled before a side is read", false, true, false},
        {"assembly fails", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompareWorld world;
        testing::TestToken token;
        const auto failure = WorkflowFailure::operation("broken");
        if (c.fail_write) world.ports.git->script.git_compare_reading.answer(std::unexpected(failure));
        if (c.fail_read) world.git_reading_failure = failure;
        if (c.cancel_at_write) {
            // The token is cancelled inside the creation, which still succeeds. The workspace
            // therefore exists by the time the cancellation can be noticed, which is the moment at
            // which it could be left behind.
            world.ports.git->script.workspace_creation.answer_with([&world, &token] {
                token.cancel();
                return app::ports::PortResult<std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace>>(
                    world.fixture.workspace());
            });
        }
        auto result = compare(world, git_endpoint("/r", "a"), git_endpoint("/r", "b"), kOneClass, token);
        ASSERT_FALSE(result);
        // A port's failure has to arrive unchanged, while a cancellation is reported as its own
        // kind of failure.
        EXPECT_EQ(result.error(), c.cancel_at_write ? WorkflowFailure::cancelled() : failure);
        EXPECT_TRUE(world.workspace_removed());
        if (c.cancel_at_write) {
            // The cancellation must be noticed between the creation and the reading, so the git
            // port is not reached at all.
            EXPECT_EQ(world.ports.git->script.git_compare_reading.count(), 0U);
        }
    }
}

// When the creation itself fails there is no workspace to remove. The failure is returned as it
// came, and the git sides are not read.
TEST(CompareGitRoad, FailuresBeforeTheWorkspaceExistsArePassedOn) {
    CompareWorld world;
    const auto failure = WorkflowFailure::operation("no workspace");
    world.ports.git->script.workspace_creation.answer(std::unexpected(failure));
    testing::TestToken token;
    auto result = compare(world, git_endpoint("/r", "a"), git_endpoint("/r", "b"), kOneClass, token);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failure);
    EXPECT_EQ(world.ports.git->script.git_compare_reading.count(), 0U);
}

TEST(ObjectScope, ExistingTargetObjectsAreListedOnlyForObjectScopedMembers) {
    CompareWorld world;
    testing::TestToken token;
    // Members of the object and the platform event types count as objects. Account2 is a class, so
    // it must stay out despite its resemblance to an object's name.
    const CompareSelection selection{{MetadataType::CustomObject, {"Account", "Gadget__c"}},
                                     {MetadataType::PlatformEvent, {"Widget__c"}},
                                     {MetadataType::ApexClass, {"Account2"}}};
    EXPECT_EQ(app::compare::object_scoped_members(selection),
              (std::set<std::string>{"Account", "Gadget__c", "Widget__c"}));
    auto existing = app::compare::existing_target_objects(*world.ports.core, "org", "label", selection, token);
    ASSERT_TRUE(existing);
    // The three object names are reduced to those the fake org lists: Gadget__c is dropped,
    // Account and Widget__c stay.
    EXPECT_EQ(*existing, (std::set<std::string>{"Account", "Widget__c"}));
    auto none = app::compare::existing_target_objects(*world.ports.core, "org", "label", kOneClass, token);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // Two lookups were made but one listing is recorded: the second, with a class alone, gave its
    // empty set without asking the org.
    EXPECT_EQ(world.ports.core->script.object_listing.count(), 1U);
}

}  // namespace
}  // namespace ambrel::app_tests
