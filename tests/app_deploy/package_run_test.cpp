/*
 * Follows selected rows from the preparation steps to the finished deploy result. Layout element
 * rows are merged into one row per layout on top of the target's own document, and tracking-only
 * rows are spliced into the target's field document. What remains goes out as a single package, as
 * a Best Effort package followed by a permission transfer, or as a commit to a branch. A row that
 * fails in preparation stops an AllOrNothing deploy and becomes a failed result in a Best Effort
 * one. The ports are scripted, so the tests check what each port was given as well as what came
 * back.
 */
#include <gtest/gtest.h>

#include <string>

#include "deploy_fixture.hpp"
#include "support/programming_error.hpp"
#include "support/test_paths.hpp"

namespace ambrel::deploy_tests {
namespace {

using Documents = std::map<std::string, std::string>;

// Folders inside the test corpus. Layout and field files are read from them as they are, so the
// element names used in the tests have to exist in these files, except where a test wants one to
// be missing.
const std::filesystem::path kDreamhouse = "dreamhouse-lwc/force-app/main/default";
const std::filesystem::path kEbikes = "ebikes-lwc/force-app/main/default";
// A layout's name serves as its component name, as its file name and as its key in the target's
// answer, so the three must stay the same.
constexpr std::string_view kProperty = "Property__c-Property Layout";
constexpr std::string_view kOrder = "Order__c-Order Layout";

std::filesystem::path corpus(const std::filesystem::path& project, const std::string& relative) {
    return testing::corpus_dir() / project / relative;
}

// A layout element row carrying its layout's source document, as the compare reads it.
ComponentDifference element(const std::filesystem::path& project, std::string_view layout, std::string element_name,
                            ChangeKind change = ChangeKind::Update) {
    const auto path = corpus(project, "layouts/" + std::string(layout) + ".layout-meta.xml");
    // The key joins the layout and its element with a double colon, as in Property__c-Property
    // Layout::field:Price__c. The document is that of the whole layout, because the merge has to
    // look the element up in it.
    auto difference = row(MetadataType::Layout, std::string(layout) + "::" + element_name, change,
                          MetadataDeployScope::Full, testing::read_file(path));
    difference.source.source_path = path;
    return difference;
}

// Supplies the target's side of a merge from the same file that the element rows carry as their
// source, so both sides agree unless a test says otherwise.
std::string layout_text(const std::filesystem::path& project, std::string_view layout) {
    return testing::read_file(corpus(project, "layouts/" + std::string(layout) + ".layout-meta.xml"));
}

// Six rows go in and five come out: the two elements of the Property layout become one row at the
// place of the first, and the single Order element becomes its layout. Rows that are not layout
// elements keep their places.
TEST(CollapseLayouts, ElementRowsBecomeOneRowWhereTheFirstStood) {
    DeployFixture fixture;
    auto price = element(kDreamhouse, kProperty, "field:Price__c");
    auto history = element(kDreamhouse, kProperty, "relatedList:RelatedHistoryList", ChangeKind::Add);
    auto status = element(kEbikes, kOrder, "field:Status__c");
    auto flow = row(MetadataType::Flow, "Route");
    auto plain = row(MetadataType::Layout, "Account-Account Layout");
    // Nothing follows the colon, so the name points at no element. The row has to pass through
    // unchanged instead of being merged.
    auto no_element = row(MetadataType::Layout, "Account-Account Layout::field:");
    // Keyed by layout name. A layout missing from this map would count as gone from the target and
    // fail its element rows.
    fixture.ports.target_layout_reading->script.target_layout_reading.answer(
        Documents{{std::string(kProperty), layout_text(kDreamhouse, kProperty)},
                  {std::string(kOrder), layout_text(kEbikes, kOrder)}});
    auto session = session_of({.rows = {}});
    testing::TestToken token;
    auto collapse = fixture.road().collapse_layouts(*session, {flow, price, plain, status, history, no_element}, token);
    ASSERT_TRUE(collapse) << collapse.error().detail_text();
    EXPECT_EQ(token.polls(), 2);  // once before the port call, once by the recording fake
    ASSERT_EQ(collapse->rows.size(), 5u);
    EXPECT_EQ(collapse->rows[0].key(), flow.key());
    EXPECT_EQ(collapse->rows[1].key(), (ComponentKey{MetadataType::Layout, std::string(kProperty)}));
    EXPECT_EQ(collapse->rows[2].key(), plain.key());
    EXPECT_EQ(collapse->rows[3].key(), (ComponentKey{MetadataType::Layout, std::string(kOrder)}));
    EXPECT_EQ(collapse->rows[4].key(), no_element.key());
    // The merged row is an Update although one of its elements is an Add: the element is new, but
    // the layout it goes into was just read from the target.
    EXPECT_EQ(collapse->rows[1].change, ChangeKind::Update);
    EXPECT_EQ(collapse->rows[1].source.source_path, price.source.source_path);
    EXPECT_NE(collapse->rows[1].source.document.find("<relatedList>RelatedHistoryList</relatedList>"),
              std::string::npos);
    EXPECT_TRUE(collapse->failures.empty());
    const auto calls = fixture.ports.target_layout_reading->script.target_layout_reading.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Both layouts are asked for in one call, so the number of retrieves does not grow with the
    // number of rows.
    EXPECT_EQ(std::get<1>(calls[0]), (std::set<std::string>{std::string(kOrder), std::string(kProperty)}));

    // The package answers for the merged layout, while the user chose elements, so the answer has
    // to be spread over them again. No result is given for the Order layout here.
    std::vector<ComponentDeploymentResult> collapsed_results;
    collapsed_results.push_back(result({MetadataType::Layout, std::string(kProperty)}, "ok", ChangeKind::Update,
                                       ComponentDeploymentStatus::Succeeded));
    collapsed_results.push_back(result(flow.key(), "f", ChangeKind::Update, ComponentDeploymentStatus::Succeeded));
    // The expansions remember which rows went into each layout. One result for Property becomes
    // two, each with its own row's kind of change, and the flow's result passes through, which
    // makes three.
    auto spread = app::deploy::spread_collapsed_results(collapsed_results, collapse->expansions);
    ASSERT_EQ(spread.size(), 3u);
    EXPECT_EQ(spread[0], result(price.key(), "ok", ChangeKind::Update, ComponentDeploymentStatus::Succeeded));
    EXPECT_EQ(spread[1], result(history.key(), "ok", ChangeKind::Add, ComponentDeploymentStatus::Succeeded));
    EXPECT_EQ(spread[2].key, flow.key());
}

// The layout name before the double colon is empty, so this is not an element row. With nothing to
// merge, the step must neither poll the token nor ask the target for anything.
TEST(CollapseLayouts, RowsWithoutElementsCallNoPort) {
    DeployFixture fixture;
    auto session = session_of({.rows = {}});
    testing::TestToken token;
    auto collapse = fixture.road().collapse_layouts(*session, {row(MetadataType::Layout, "::field:Name")}, token);
    ASSERT_TRUE(collapse);
    EXPECT_EQ(collapse->rows.size(), 1u);
    EXPECT_EQ(token.polls(), 0);
    EXPECT_EQ(fixture.ports.target_layout_reading->script.target_layout_reading.count(), 0u);
}

// Every problem in a merge belongs to the element rows of that layout; the step itself succeeds
// and returns no row for it. A cancel is the exception, checked at the end.
TEST(CollapseLayouts, ProblemsFailTheElementRows) {
    auto price = element(kDreamhouse, kProperty, "field:Price__c");
    auto missing_field = element(kDreamhouse, kProperty, "field:Nope__c");
    // The source document is broken too, but it is used with a failing read, so the message must
    // be about the target that could not be read and not about this text.
    auto broken = row(MetadataType::Layout, "Broken-Layout::field:Name", ChangeKind::Update, MetadataDeployScope::Full,
                      "<Layout><unclosed>");
    struct Case {
        std::string name;
        app::ports::PortResult<Documents> answer;
        std::vector<ComponentDifference> rows;
        // Left empty where the end of the message is the XML parser's own wording; the loop then
        // compares only the part in front of it.
        std::vector<std::string> messages;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"missing in target", Documents{}, {price},
         {"Layout 'Property__c-Property Layout' is no longer present in the target and could not be updated."}},
        {"port failure", std::unexpected(WorkflowFailure::operation("retrieve broke")), {price, broken},
         {"Layout 'Property__c-Property Layout' could not be read from the target: retrieve broke",
          "Layout 'Broken-Layout' could not be read from the target: retrieve broke"}},
        {"source element missing", Documents{{std::string(kProperty), layout_text(kDreamhouse, kProperty)}},
         {missing_field},
         {"Layout 'Property__c-Property Layout' could not be updated: The selected layout element is missing from the "
          "source layout: Nope__c"}},
        {"target unparsable", Documents{{std::string(kProperty), "not xml"}}, {price}, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployFixture fixture;
        fixture.ports.target_layout_reading->script.target_layout_reading.answer(c.answer);
        auto session = session_of({.rows = {}});
        auto collapse = fixture.road().collapse_layouts(*session, c.rows, fixture.never);
        ASSERT_TRUE(collapse);
        EXPECT_TRUE(collapse->rows.empty());
        // One failure for each row that went in, so no selected element disappears from the
        // results without a word.
        ASSERT_EQ(collapse->failures.size(), c.rows.size());
        for (std::size_t i = 0; i < c.messages.size(); ++i) EXPECT_EQ(collapse->failures[i].message, c.messages[i]);
        if (c.messages.empty()) {
            EXPECT_TRUE(
                collapse->failures[0].message.starts_with("Layout 'Property__c-Property Layout' could not be updated: "
                                                          "Could not parse the target layout document"))
                << collapse->failures[0].message;
        }
    }

    DeployFixture cancelled;
    // An ordinary port failure is spread over the rows, but one of the kind Cancelled has to end
    // the whole step. Otherwise a cancelled deploy would go on with the rows it has left.
    cancelled.ports.target_layout_reading->script.target_layout_reading.answer(
        std::unexpected(WorkflowFailure::single(FailureKind::Cancelled, "retrieve cancelled")));
    auto session = session_of({.rows = {}});
    auto collapse = cancelled.road().collapse_layouts(*session, {price}, cancelled.never);
    ASSERT_FALSE(collapse);
    EXPECT_EQ(collapse.error().first_message(), "retrieve cancelled");
}

// A field row of which only the tracking switches are to be deployed. It carries the full source
// document from the corpus, and the splice test relies on both switches being read from it as
// true.
ComponentDifference tracking_field() {
    const auto path = corpus(kDreamhouse, "objects/Property__c/fields/Price__c.field-meta.xml");
    auto field = row(MetadataType::CustomField, "Property__c.Price__c", ChangeKind::Update,
                     MetadataDeployScope::TrackingOnly, testing::read_file(path));
    field.source.source_path = path;
    return field;
}

// For a tracking-only row the target's document is the base and just the two switches come from
// the source, so the target's other field settings are not overwritten by this deploy.
TEST(SpliceTrackingToggles, SourceTogglesGoIntoTheTargetDocument) {
    DeployFixture fixture;
    std::vector<std::tuple<std::string, bool, bool>> spliced;
    // Keeps the arguments of each splice and answers with a fixed token, which makes it visible
    // that the row's document was replaced by the splice's answer.
    fixture.adaptation->on_splice_tracking = [&](std::string_view document, bool history, bool feed) {
        spliced.emplace_back(std::string(document), history, feed);
        return std::expected<std::string, std::string>("<spliced/>");
    };
    // The target returns Price__c but not Gone__c, so one row is spliced and the other fails.
    fixture.ports.tracking->script.target_field_reading.answer(Documents{{"Property__c.Price__c", "<target/>"}});
    auto missing =
        row(MetadataType::CustomField, "Property__c.Gone__c", ChangeKind::Update, MetadataDeployScope::TrackingOnly);
    auto flow = row(MetadataType::Flow, "Route");
    auto session = session_of({.rows = {}});
    auto result = fixture.road().splice_tracking_toggles(*session, {tracking_field(), flow, missing}, fixture.never);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->rows.size(), 2u);
    EXPECT_EQ(result->rows[0].source.document, "<spliced/>");
    // The row stays marked as tracking-only after its document was replaced, so later steps can
    // still tell it from a full field deploy.
    EXPECT_EQ(result->rows[0].deploy_scope, MetadataDeployScope::TrackingOnly);
    EXPECT_EQ(result->rows[1].key(), flow.key());
    ASSERT_EQ(spliced.size(), 1u);
    // The first value is the target's document. Finding the source text there would mean that the
    // whole field was about to be deployed.
    EXPECT_EQ(spliced[0], (std::tuple<std::string, bool, bool>{"<target/>", true, true}));
    ASSERT_EQ(result->failures.size(), 1u);
    EXPECT_EQ(
        result->failures[0].message,
        "Field 'Property__c.Gone__c' is no longer present in the target; its tracking toggles were not deployed.");

    DeployFixture unparsable;
    // A target document that cannot be parsed fails its row with the reason, and the step still
    // returns a value, so other rows could go on.
    unparsable.adaptation->on_splice_tracking = [](std::string_view, bool, bool) {
        return std::expected<std::string, std::string>(std::unexpected(std::string("bad target")));
    };
    unparsable.ports.tracking->script.target_field_reading.answer(Documents{{"Property__c.Price__c", "<x"}});
    auto failed = unparsable.road().splice_tracking_toggles(*session, {tracking_field()}, unparsable.never);
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->failures.size(), 1u);
    EXPECT_EQ(failed->failures[0].message, "Could not parse the target field document: bad target");
}

// The same three rows run in both modes. The layout element and the field fail in preparation, the
// flow does not, and the mode decides whether the flow may go out without them.
TEST(RunDeploy, GatesStopModesThatCannotLeaveRowsBehind) {
    auto price = element(kDreamhouse, kProperty, "field:Price__c");
    auto flow = row(MetadataType::Flow, "Route");
    for (DeployMode mode : {DeployMode::AllOrNothing, DeployMode::BestEffort}) {
        SCOPED_TRACE(static_cast<int>(mode));
        DeployFixture fixture;
        // An empty map is a successful read that found nothing, so the row fails because its
        // layout is gone and not because the target could not be read.
        fixture.ports.target_layout_reading->script.target_layout_reading.answer(Documents{});
        fixture.ports.tracking->script.target_field_reading.answer(Documents{});
        auto session = session_of({.rows = {}});
        auto field = tracking_field();
        auto result = fixture.road().run_deploy(*session, {flow, price, field}, {flow, price, field}, {}, FlsMode::None,
                                                std::nullopt, mode, std::nullopt, fixture.never);
        const std::string layout_message =
            "Layout 'Property__c-Property Layout' is no longer present in the target and could not be updated.";
        if (mode == DeployMode::AllOrNothing) {
            ASSERT_FALSE(result);
            // The refusal carries the layout's sentence, the first of the two problems. The
            // package port must stay untouched, since a package without the failed rows would no
            // longer be all or nothing.
            EXPECT_EQ(result.error(), WorkflowFailure::operation("The package was not deployed: " + layout_message));
            EXPECT_EQ(fixture.ports.core->script.single_package_deployment.count(), 0u);
            continue;
        }
        ASSERT_TRUE(result) << result.error().detail_text();
        // The rows that failed in preparation are put back among the package's results in the
        // order of the selection: flow, layout element, field.
        ASSERT_EQ(result->component_results.size(), 3u);
        EXPECT_EQ(result->component_results[0].key, flow.key());
        EXPECT_EQ(result->component_results[1],
                  (ComponentDeploymentResult{price.key(), layout_message, ChangeKind::Update,
                                             ComponentDeploymentStatus::Failed}));
        EXPECT_EQ(result->component_results[2].key, field.key());
        EXPECT_EQ(result->deploy_mode, DeployMode::BestEffort);
    }
}

// A branch target takes the road of the commit whatever mode was asked for. The layout element
// fails in preparation as it would for an org, and the field is committed alone.
TEST(RunDeploy, GitTargetCommitsAndNotesTheCommit) {
    DeployFixture fixture;
    auto price = element(kDreamhouse, kProperty, "field:Price__c");
    auto field = row(MetadataType::CustomField, "Account.Rating__c");
    // The branch no longer has the layout, so the element row never gets to the commit.
    fixture.ports.target_layout_reading->script.target_layout_reading.answer(Documents{});
    // Answers with one written row for each row it receives. Two results with the second one
    // failed therefore show that the commit was given the field and not the layout element.
    fixture.ports.git->script.git_commit.answer_with(
        [](const endpoint::DeployEndpoint&, const std::vector<ComponentDifference>& rows,
           const app::ports::ContainerDocuments&, const std::string&, const std::optional<std::string>&,
           const domain::CancellationToken&) {
            deployment::git_deploy::GitDeploySummary summary{"abc123", {}, {}};
            for (const auto& r : rows)
                summary.results.push_back({r.key(), "written", r.change, ComponentDeploymentStatus::Succeeded});
            return app::ports::PortResult<deployment::git_deploy::GitDeploySummary>(summary);
        });
    auto session = session_of({.rows = {}, .target = repository("/repos/app", "main"), .target_commit = "f00d"});
    auto result = fixture.road().run_deploy(*session, {field, price}, {field, price}, {}, FlsMode::Additive,
                                            std::nullopt, DeployMode::ValidateOnly, std::nullopt, fixture.never);
    ASSERT_TRUE(result) << result.error().detail_text();
    EXPECT_EQ(result->detail_notes.leading_notes, (std::vector<std::string>{"Committed to app@main as abc123."}));
    // Additive permissions were asked for, but no containers were chosen. For a branch that means
    // there is nothing to merge: no results, no documents in the commit and no read of container
    // documents.
    EXPECT_TRUE(result->fls_results.empty());
    EXPECT_TRUE(result->package_completed);
    // ValidateOnly went in and BestEffort comes out, because the commit was really made and the
    // result must not look like a mere validation.
    EXPECT_EQ(result->deploy_mode, DeployMode::BestEffort);
    ASSERT_EQ(result->component_results.size(), 2u);
    EXPECT_EQ(result->component_results[1].status, ComponentDeploymentStatus::Failed);
    const auto commits = fixture.ports.git->script.git_commit.calls();
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_TRUE(std::get<2>(commits[0]).empty());
    EXPECT_EQ(std::get<3>(commits[0]), "src");
    // The commit the compare read of the target goes with the deploy, so a later change is never overwritten.
    EXPECT_EQ(std::get<4>(commits[0]), "f00d");
    EXPECT_EQ(fixture.ports.git->script.container_document_reading.count(), 0u);
    EXPECT_EQ(fixture.ports.core->script.org_alias_listing.count(), 1u);
}

// The profile and permission set the merge changed are named in the results, one row per grant it
// changed there: committed with the deploy, failed with the sentence of the commit's row for the
// document when the commit refused it, or not attempted when nothing was committed.
TEST(RunDeploy, GitTargetWithContainersMergesTheirDocumentsAndNamesThem) {
    auto field = row(MetadataType::CustomField, "Account.Rating__c");
    const app::ports::ContainerKey admin{domain::FlsContainerKind::Profile, "Admin"};
    const app::ports::ContainerKey sales{domain::FlsContainerKind::PermissionSet, "Sales"};
    // The access as the compare's source has it. Both documents hold the same token, since the
    // merge is scripted and does not read them.
    const app::ports::ContainerDocuments source{{admin, "<source/>"}, {sales, "<source/>"}};
    const domain::PermissionSubject rating{domain::PermissionSubject::Field{"Account", "Rating__c"}};
    const domain::PermissionGrant read{domain::PermissionGrant::FieldAccess{true, false}};
    // The merge returns two things that are used apart: the documents go into the commit, and the
    // grants say which permissions were changed in each container and so give one result row each.
    app::ports::MergedContainers merged;
    merged.documents = {{admin, "<merged/>"}, {sales, "<merged sales/>"}};
    merged.grants = {{admin, {{rating, read}}}, {sales, {{rating, read}}}};
    // The commit reports on a container's document as on any other component, so a refusal is
    // found by this key and then passed on to the grant rows of the same container.
    const ComponentKey sales_key{*metadata_types::metadata_type_by_wire_id("PermissionSet"), "Sales"};
    struct Case {
        const char* name;
        // Its first value is the commit's id. An empty id means that nothing was committed, and
        // then the grants are reported as NOT_ATTEMPTED although the merge itself went well.
        deployment::git_deploy::GitDeploySummary commit;
        // Sales comes before Admin in each case, because permission sets are listed ahead of
        // profiles in the results.
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"committed",
         {"c0ffee", {}, {}},
         {"Sales [UPDATED] Committed to app@main as c0ffee.", "Admin [UPDATED] Committed to app@main as c0ffee."}},
        {"the permission set's document refused",
         {"c0ffee",
          {{sales_key, "The branch keeps Sales in another letter case.", ChangeKind::Update,
            ComponentDeploymentStatus::Failed}},
          {}},
         {"Sales [FAILED] The branch keeps Sales in another letter case.",
          "Admin [UPDATED] Committed to app@main as c0ffee."}},
        {"nothing committed",
         {"", {}, {}},
         {"Sales [NOT_ATTEMPTED] Nothing was committed to app@main.",
          "Admin [NOT_ATTEMPTED] Nothing was committed to app@main."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeployFixture fixture;
        fixture.ports.git->script.container_document_reading.answer(source);
        // The branch has neither container yet, so this read succeeds with an empty map.
        fixture.ports.git->script.git_container_reading.answer(app::ports::ContainerDocuments{});
        fixture.ports.git->script.container_document_merge.answer(merged);
        fixture.ports.git->script.git_commit.answer(c.commit);
        auto session = session_of({.rows = {}, .target = repository("/repos/app", "main")});
        testing::TestToken token;
        const app::ports::ContainerSelection chosen = std::set<app::ports::ContainerKey>{admin, sales};
        auto result = fixture.road().run_deploy(*session, {field}, {field}, {}, FlsMode::Additive, chosen,
                                                DeployMode::BestEffort, std::nullopt, token);
        ASSERT_TRUE(result) << result.error().detail_text();
        const auto reads = fixture.ports.git->script.container_document_reading.calls();
        ASSERT_EQ(reads.size(), 1u);
        ASSERT_EQ(std::get<1>(reads[0]).size(), 2u);
        // The chosen containers are handed to the reader as rows with made-up ids that join the
        // word selected, the kind and the name.
        EXPECT_EQ(std::get<1>(reads[0])[0].id, "selected:PermissionSet:Sales");
        // The commit must carry the merged documents. Passing on the source ones would replace the
        // branch's profile and permission set instead of adding to them.
        EXPECT_EQ(std::get<2>(fixture.ports.git->script.git_commit.calls()[0]), merged.documents);
        std::vector<std::string> lines;
        for (const auto& r : result->fls_results) {
            EXPECT_EQ(r.subject, rating);
            EXPECT_EQ(r.grant, read);
            // The container's name also serves as its label here.
            EXPECT_EQ(r.container_label, r.container);
            lines.push_back(r.container + " [" + std::string(domain::wire_id(r.status)) + "] " + r.message);
        }
        EXPECT_EQ(lines, c.expected);
    }
}

// A permission result already marked as Updated, for tests where just the container, its kind and
// the message matter.
domain::FlsResult fls(std::string container, domain::FlsContainerKind kind, std::string message) {
    return domain::FlsResult{container,
                             container,
                             domain::PermissionSubject{domain::PermissionSubject::Tab{"T"}},
                             std::move(message),
                             kind,
                             domain::FlsResultStatus::Updated,
                             domain::PermissionGrant{domain::PermissionGrant::TabVisibility{}}};
}

// A validation keeps the permission work inside the package call, so its permission results, test
// failures, quick deploy ticket and leftover notes must all come through to the deploy's result.
TEST(RunDeploy, SinglePackageKeepsItsPermissionResultsSortedAndItsTestNote) {
    DeployFixture fixture;
    auto field = row(MetadataType::CustomField, "Account.Rating__c");
    deployment::single_package::SinglePackageSummary package = succeeded_package({field});
    package.fls_results = {fls("Admin", domain::FlsContainerKind::Profile, "p"),
                           fls("Sales", domain::FlsContainerKind::PermissionSet, std::string(70'000, 'm'))};
    package.test_failures = "Tests failed.";
    package.quick_deploy = domain::QuickDeployTicket{"0Af", "tgt", 1};
    const std::string left =
        "Temporary permission retrieve workspace cleanup failed: Refusing to use replaced workspace path";
    package.notes = {left};
    fixture.ports.core->script.single_package_deployment.answer(package);
    auto session = session_of({.rows = {}});
    auto result = fixture.road().run_deploy(*session, {field}, {field}, {}, FlsMode::All, std::nullopt,
                                            DeployMode::ValidateOnly, std::nullopt, fixture.never);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->fls_results.size(), 2u);
    // The package listed Admin first. The results are sorted again, and the permission set goes
    // ahead of the profile.
    EXPECT_EQ(result->fls_results[0].container, "Sales");
    // The message had 70,000 characters and is cut to 65,536, which keeps one overlong answer from
    // swelling the stored result.
    EXPECT_EQ(result->fls_results[0].message.size(), 65'536u);
    // The tests' failures say why a validation was refused: they reach the details as on the Best Effort road.
    EXPECT_EQ(result->detail_notes.leading_notes, std::vector<std::string>{"Tests failed."});
    // A permission retrieve folder the package call left behind follows the rows.
    EXPECT_EQ(result->detail_notes.trailing_notes, std::vector<std::string>{left});
    // The ticket has to arrive unchanged, since it is what lets a validated package be deployed
    // later without another run.
    EXPECT_EQ(result->quick_deploy, package.quick_deploy);
    EXPECT_EQ(result->deploy_mode, DeployMode::ValidateOnly);
    const auto calls = fixture.ports.core->script.single_package_deployment.calls();
    // The field's access travels with the package itself. On the Best Effort road the package goes
    // out without permissions and they follow in a second call.
    EXPECT_EQ(std::get<1>(calls[0]).fields.size(), 1u);
}

// Best Effort deploys first and transfers permissions afterwards, and only for what really
// arrived. Here one of three fields fails, and then the transfer fails as well, so the results
// must explain both.
TEST(BestEffortPackage, TransfersTheSubjectsWhoseRowsDeployed) {
    DeployFixture fixture;
    auto rating = row(MetadataType::CustomField, "Account.Rating__c");
    auto size = row(MetadataType::CustomField, "Account.Size__c");
    auto broken = row(MetadataType::CustomField, "Account.Broken__c");
    // An unchanged object is in the full selection but not among the rows to deploy. Its access
    // can still be transferred, because the object is in the target already.
    auto unchanged = row(MetadataType::CustomObject, "Order__c", ChangeKind::NoChange);
    auto package = succeeded_package({rating, size, broken});
    package.component_results[2].status = ComponentDeploymentStatus::Failed;
    package.test_failures = "Tests failed.";
    fixture.ports.core->script.single_package_deployment.answer(package);
    // A failure with a second reason attached. The note must give both, with a line break between
    // them.
    WorkflowFailure transfer_failure = WorkflowFailure::operation("inventory broke");
    transfer_failure.add_suppressed("second reason");
    fixture.ports.core->script.fls_synchronization.answer(std::unexpected(transfer_failure));
    auto session = session_of({.rows = {}});
    const std::vector<domain::PermissionSubject> subjects{
        domain::PermissionSubject{domain::PermissionSubject::Object{"Order__c"}}};
    const app::ports::ContainerSelection chosen = std::set<app::ports::ContainerKey>{
        {domain::FlsContainerKind::PermissionSet, "Sales"}, {domain::FlsContainerKind::Profile, "Admin"}};
    auto result =
        fixture.road().run_deploy(*session, {rating, size, broken, unchanged}, {rating, size, broken}, subjects,
                                  FlsMode::Additive, chosen, DeployMode::BestEffort, std::nullopt, fixture.never);
    ASSERT_TRUE(result) << result.error().detail_text();
    const auto transfer = fixture.ports.core->script.fls_synchronization.calls();
    ASSERT_EQ(transfer.size(), 1u);
    const auto& selection = std::get<2>(transfer[0]);
    // Three fields were sent and Broken__c failed, so Rating__c and Size__c are left. Asking for
    // access to a field that is not in the target would endanger the transfer of the others.
    EXPECT_EQ(selection.fields.size(), 2u);
    EXPECT_FALSE(selection.fields.contains(domain::FieldKey{"Account", "Broken__c"}));
    // The single subject is Order__c, which was chosen for its permissions and has no component in
    // the package.
    EXPECT_EQ(selection.subjects.size(), 1u);
    const auto package_calls = fixture.ports.core->script.single_package_deployment.calls();
    // The package goes out with permissions switched off and no containers, or the access would be
    // written twice: once by the package and once by the transfer.
    EXPECT_EQ(std::get<2>(package_calls[0]), FlsMode::None);
    EXPECT_FALSE(std::get<3>(package_calls[0]).has_value());

    // Each chosen container: the three transfer subjects not attempted, and the field that did not deploy.
    ASSERT_EQ(result->fls_results.size(), 8u);
    EXPECT_EQ(result->fls_results[0].container_kind, domain::FlsContainerKind::PermissionSet);
    EXPECT_EQ(result->fls_results[7].container, "Admin");
    // Counts the rows that blame the transfer: three subjects in two containers make 6, and the
    // other two rows belong to Broken__c.
    std::size_t inventory = 0;
    for (const auto& r : result->fls_results) {
        EXPECT_EQ(r.status, domain::FlsResultStatus::NotAttempted);
        if (r.subject.api_name() == "Account.Broken__c") {
            EXPECT_EQ(r.message, "The component did not deploy, so its access was not synchronised: " +
                                     package.component_results[2].message);
        } else {
            EXPECT_EQ(r.message, "Permission transfer was not attempted because the container inventory failed.");
            ++inventory;
        }
    }
    EXPECT_EQ(inventory, 6u);
    // The order of the notes follows the run: the package's tests, then the transfer, then the
    // fields that were left out of it.
    EXPECT_EQ(
        result->detail_notes.leading_notes,
        (std::vector<std::string>{
            "Tests failed.", "Permission transfer failed: inventory broke\nsecond reason",
            "Field-level security was not synchronised for 1 component(s) that did not deploy: Account.Broken__c."}));
    // The failed transfer does not take back the package, which is in the org by then.
    EXPECT_TRUE(result->package_completed);
}

// A cancel during the permission transfer keeps what the package did to the org: its rows, the test
// note, the transfer's rows marked cancelled and a note that says so.
TEST(BestEffortPackage, ACancelledTransferKeepsTheDeployedPackage) {
    // Rating__c deploys and Broken__c does not, so each run has one subject for the transfer and
    // one that is left out of it.
    auto rating = row(MetadataType::CustomField, "Account.Rating__c");
    auto broken = row(MetadataType::CustomField, "Account.Broken__c");
    auto package = succeeded_package({rating, broken});
    package.component_results[1].status = ComponentDeploymentStatus::Failed;
    package.component_results[1].message = "bad field";
    package.test_failures = "Apex test failures: T.m: boom";
    auto session = session_of({.rows = {}});
    const app::ports::ContainerSelection chosen =
        std::set<app::ports::ContainerKey>{{domain::FlsContainerKind::PermissionSet, "Sales"}};
    const std::string kNote = "Cancelled during the field-level security transfer; the package itself was deployed.";
    const std::string kBrokenNote =
        "Field-level security was not synchronised for 1 component(s) that did not deploy: Account.Broken__c.";

    // Both moments of a cancel must end in the same notes and rows. They differ in whether the
    // transfer port is called at all.
    for (const bool during : {true, false}) {
        SCOPED_TRACE(during ? "cancelled during the transfer" : "cancelled before the transfer began");
        DeployFixture fixture;
        ambrel::testing::TestToken token;
        // Cancelled while the package ran, or during the transfer.
        fixture.ports.core->script.single_package_deployment.answer_with([&](auto&&...) {
            // Cancelled from inside the package call, which still returns its summary. The deploy
            // has to notice this before it starts the transfer, and then the port's count stays at
            // 0.
            if (!during) token.cancel();
            return app::ports::PortResult<deployment::single_package::SinglePackageSummary>(package);
        });
        // Reached only in the first run, where the token itself is never cancelled; the port's
        // cancelled answer alone must be enough.
        fixture.ports.core->script.fls_synchronization.answer(std::unexpected(WorkflowFailure::cancelled()));
        auto result = fixture.road().run_deploy(*session, {rating, broken}, {rating, broken}, {}, FlsMode::Additive,
                                                chosen, DeployMode::BestEffort, std::nullopt, token);
        // A value and not an error, although the run was cancelled: an error would lose the record
        // of what is already in the org.
        ASSERT_TRUE(result) << result.error().detail_text();
        EXPECT_EQ(fixture.ports.core->script.fls_synchronization.count(), during ? 1u : 0u);
        ASSERT_EQ(result->component_results.size(), 2u);
        EXPECT_EQ(result->component_results[0].status, ComponentDeploymentStatus::Succeeded);
        EXPECT_EQ(result->component_results[1].message, "bad field");
        // One container and two fields. Within a container the rows are sorted by subject, so
        // Broken__c is first and Rating__c second.
        ASSERT_EQ(result->fls_results.size(), 2u);
        EXPECT_EQ(result->fls_results[1].container, "Sales");
        EXPECT_EQ(result->fls_results[1].status, domain::FlsResultStatus::NotAttempted);
        EXPECT_EQ(result->fls_results[1].message,
                  "Permission transfer was cancelled before this permission was confirmed.");
        EXPECT_EQ(result->fls_results[0].message,
                  "The component did not deploy, so its access was not synchronised: bad field");
        EXPECT_EQ(result->detail_notes.leading_notes,
                  (std::vector<std::string>{"Apex test failures: T.m: boom", kNote, kBrokenNote}));
    }

    // A package that ended without a verdict of the target was not deployed: no such note.
    DeployFixture rejected;
    auto refused = package;
    // The rows are the same as before, with Rating__c still marked as succeeded. The missing
    // verdict alone must suppress the sentence that says the package was deployed.
    refused.package_completed = false;
    rejected.ports.core->script.single_package_deployment.answer(refused);
    rejected.ports.core->script.fls_synchronization.answer(std::unexpected(WorkflowFailure::cancelled()));
    auto result = rejected.road().run_deploy(*session, {rating, broken}, {rating, broken}, {}, FlsMode::Additive,
                                             chosen, DeployMode::BestEffort, std::nullopt, rejected.never);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->detail_notes.leading_notes,
              (std::vector<std::string>{"Apex test failures: T.m: boom", kBrokenNote}));

    // Nor for a package whose every component failed on its own: nothing of it was deployed.
    DeployFixture failed;
    // Completed, but without one component that succeeded. The target did answer, yet the sentence
    // about a deployed package would be untrue.
    auto nothing = package;
    nothing.component_results[0].status = ComponentDeploymentStatus::Failed;
    nothing.component_results[0].message = "bad rating";
    ambrel::testing::TestToken token;
    failed.ports.core->script.single_package_deployment.answer_with(
        [&](auto&&...) { return app::ports::PortResult<deployment::single_package::SinglePackageSummary>(nothing); });
    // The token is cancelled during the transfer itself, so the call is made and counted once
    // before the deploy sees the cancel.
    failed.ports.core->script.fls_synchronization.answer_with([&](auto&&...) {
        token.cancel();
        return app::ports::PortResult<deployment::fls_synchronizer::FlsSyncOutcome>(
            std::unexpected(WorkflowFailure::cancelled()));
    });
    // Neither field deployed, so without this object the transfer would have nothing to carry and
    // would not be called. It needs no row in the package.
    const std::vector<domain::PermissionSubject> subjects{
        domain::PermissionSubject{domain::PermissionSubject::Object{"Order__c"}}};
    result = failed.road().run_deploy(*session, {rating, broken}, {rating, broken}, subjects, FlsMode::Additive, chosen,
                                      DeployMode::BestEffort, std::nullopt, token);
    ASSERT_TRUE(result);
    EXPECT_EQ(failed.ports.core->script.fls_synchronization.count(), 1u);
    // Both fields are now named as left out, in the order of their rows, and no sentence about a
    // deployed package stands between the test failures and this note.
    EXPECT_EQ(result->detail_notes.leading_notes,
              (std::vector<std::string>{"Apex test failures: T.m: boom",
                                        "Field-level security was not synchronised for 2 component(s) that did not "
                                        "deploy: Account.Rating__c, Account.Broken__c."}));
}

// Two rows for one permission subject, or a field subject that has no row, cannot come from a
// sound selection. The step throws for them and does not return a failure that a user would read
// as a deploy problem.
TEST(BestEffortPackage, SharedSubjectsAndFieldsWithoutARowAreProgrammingErrors) {
    auto rating = row(MetadataType::CustomField, "Account.Rating__c");
    auto order = row(MetadataType::CustomObject, "Order__c");
    // Passed as a subject without a matching row. An object may be given that way, as Order__c is
    // in other tests, but a field needs the definition that its row carries.
    const domain::PermissionSubject lone_field{domain::PermissionSubject::Field{"Account", "Lone__c"}};
    struct Case {
        std::string name;
        std::vector<ComponentDifference> rows;
        std::vector<domain::PermissionSubject> subjects;
        FlsMode mode;
        // The exact text of the expected error, or no value where the call has to go through.
        std::optional<std::string> refusal;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"shared field", {rating, rating}, {}, FlsMode::Additive, "Duplicate selected field key: Account.Rating__c"},
        {"shared object", {order, rating, order}, {}, FlsMode::Additive, "Duplicate selected permission subject: Order__c"},
        {"field without a row", {rating}, {lone_field}, FlsMode::Additive,
         "selected field subject must have a source definition"},
        // Nothing travels without permissions, so nothing is refused.
        {"no permissions", {rating, rating}, {}, FlsMode::None, std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployFixture fixture;
        // Scripted for a case that gets as far as the transfer; a refusal by exception does not
        // depend on it.
        fixture.ports.core->script.fls_synchronization.answer(deployment::fls_synchronizer::FlsSyncOutcome{});
        auto session = session_of({.rows = {}});
        try {
            // Called directly, past the preparation steps of the full deploy, so the error can be
            // traced to this step.
            auto result = fixture.road().run_best_effort_package(*session, c.rows, c.rows, c.subjects, c.mode,
                                                                 std::nullopt, std::nullopt, fixture.never);
            // Reached when nothing was thrown, so a case that names a refusal fails here.
            EXPECT_FALSE(c.refusal.has_value());
            EXPECT_TRUE(result.has_value());
        } catch (const support::ProgrammingError& error) {
            // An exception in the case without permissions fails here and prints its text.
            ASSERT_TRUE(c.refusal.has_value()) << error.what();
            EXPECT_EQ(std::string(error.what()), *c.refusal);
        }
    }
}

// A field chosen for field-level security whose row did not deploy gets no access, and the results say
// which and why: a NOT_ATTEMPTED row for each chosen container with the row's own failure, and a note
// that names the fields (also without chosen containers, which then give no rows). No transfer runs when
// nothing deployed.
TEST(BestEffortPackage, FieldsThatDidNotDeploySayThatTheyGotNoAccess) {
    // Neither row deploys, and each has its own reason: Broken__c has a fault of its own and
    // Rating__c was rejected along with it. The permission rows must keep the two reasons apart.
    auto rating = row(MetadataType::CustomField, "Account.Rating__c");
    auto broken = row(MetadataType::CustomField, "Account.Broken__c");
    auto package = succeeded_package({rating, broken});
    const std::string rule =
        "Not deployed: Salesforce deploys an object and its children as one component and rejected "
        "Account.Broken__c: bad field";
    package.component_results[0].status = ComponentDeploymentStatus::Failed;
    package.component_results[0].message = rule;
    package.component_results[1].status = ComponentDeploymentStatus::Failed;
    package.component_results[1].message = "bad field";
    auto session = session_of({.rows = {}});
    const std::string note =
        "Field-level security was not synchronised for 2 component(s) that did not deploy: Account.Rating__c, "
        "Account.Broken__c.";
    // The note must appear either way. The rows depend on chosen containers, because each row has
    // to name one.
    for (const bool chosen_containers : {true, false}) {
        SCOPED_TRACE(chosen_containers ? "containers chosen" : "no containers chosen");
        DeployFixture fixture;
        fixture.ports.core->script.single_package_deployment.answer(package);
        const app::ports::ContainerSelection chosen =
            chosen_containers
                ? app::ports::ContainerSelection{std::set<app::ports::ContainerKey>{
                      {domain::FlsContainerKind::PermissionSet, "Sales"}, {domain::FlsContainerKind::Profile, "Admin"}}}
                : std::nullopt;
        // No object subjects are given, so after both fields have failed there is nothing left for
        // a transfer.
        auto result = fixture.road().run_deploy(*session, {rating, broken}, {rating, broken}, {}, FlsMode::Additive,
                                                chosen, DeployMode::BestEffort, std::nullopt, fixture.never);
        ASSERT_TRUE(result) << result.error().detail_text();
        EXPECT_EQ(fixture.ports.core->script.fls_synchronization.count(), 0u);
        // The note names the fields in the order of their rows, Rating__c first, whereas the
        // permission rows below are sorted and begin with Broken__c.
        EXPECT_EQ(result->detail_notes.leading_notes, std::vector<std::string>{note});
        if (!chosen_containers) {
            EXPECT_TRUE(result->fls_results.empty());
            continue;
        }
        std::vector<std::string> lines;
        for (const auto& r : result->fls_results) {
            lines.push_back(r.container + " " + r.subject.api_name() + " [" + std::string(domain::wire_id(r.status)) +
                            "] " + r.message);
        }
        // Put in front of the component's own message, so the row tells both that access was not
        // given and why the field itself failed.
        const std::string prefix = "The component did not deploy, so its access was not synchronised: ";
        // The permission set's rows come first, then the profile's, and within each the fields go
        // by name. That gives 2 x 2 = 4 rows.
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "Sales Account.Broken__c [NOT_ATTEMPTED] " + prefix + "bad field",
                             "Sales Account.Rating__c [NOT_ATTEMPTED] " + prefix + rule,
                             "Admin Account.Broken__c [NOT_ATTEMPTED] " + prefix + "bad field",
                             "Admin Account.Rating__c [NOT_ATTEMPTED] " + prefix + rule,
                         }));
    }
}

// The field deploys, but permissions are switched off and no subjects are given. The second call
// must not happen, and the result must not contain rows or notes about access that was never asked
// for.
TEST(BestEffortPackage, NoTransferWithoutPermissionsOrSubjects) {
    DeployFixture fixture;
    auto rating = row(MetadataType::CustomField, "Account.Rating__c");
    auto session = session_of({.rows = {}});
    auto result = fixture.road().run_deploy(*session, {rating}, {rating}, {}, FlsMode::None, std::nullopt,
                                            DeployMode::BestEffort, std::nullopt, fixture.never);
    ASSERT_TRUE(result);
    EXPECT_EQ(fixture.ports.core->script.fls_synchronization.count(), 0u);
    EXPECT_TRUE(result->fls_results.empty());
    EXPECT_TRUE(result->detail_notes.leading_notes.empty());
}

}  // namespace
}  // namespace ambrel::deploy_tests
