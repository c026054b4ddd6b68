// The deploy with the standard adaptation bound and every port faked: the passes before the package
// in their order, the refusal of modes that cannot leave rows behind, the steps after the package
// with the messages each retry is given, and no retry after a package the target refused as a whole.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "app/app_test_rows.hpp"
#include "deploy_fixture.hpp"
#include "metadata_types/type_descriptor.hpp"

namespace ambrel::deploy_tests {
namespace {

using Package = deployment::single_package::SinglePackageSummary;
using SalesforceObject = cli::catalogs::SalesforceObject;

// The fixture's target lists only Audit, so Gone is the entry the group pass drops and kGroupNote
// counts 1 of 2 kept.
const std::string kGroup = document("PermissionSetGroup",
                                    "    <permissionSets>Audit</permissionSets>\n"
                                    "    <permissionSets>Gone</permissionSets>\n");
// The scripted target lists neither object, only Account. Invoice__c still survives because the
// fixture's rows add that object in the same package, while Gone__c has no such row and is
// dropped. The 66.0 differs from the 64.5 written to the target project, so a second pass also
// edits this document.
const std::string kContext = document("ContextDefinition",
                                      "    <contextNodeMappings>\n        <object>Invoice__c</object>\n"
                                      "    </contextNodeMappings>\n"
                                      "    <contextNodeMappings>\n        <object>Gone__c</object>\n"
                                      "    </contextNodeMappings>\n"
                                      "    <releaseVersion>66.0</releaseVersion>\n");
// The two permissions differ in who knows them. ViewSetup is in the source's catalog but not the
// target's, so the pass removes it before the package. Mystery is in neither catalog and stays,
// which leaves it in place for the target to reject in the retry tests.
const std::string kPermissionSet = document("PermissionSet",
                                            "    <userPermissions>\n        <enabled>true</enabled>\n"
                                            "        <name>ViewSetup</name>\n    </userPermissions>\n"
                                            "    <userPermissions>\n        <enabled>true</enabled>\n"
                                            "        <name>Mystery</name>\n    </userPermissions>\n");
// The scripted component listing holds Bar alone, so the Foo access is the one removed.
const std::string kProfile = document("Profile",
                                      "    <classAccesses>\n        <apexClass>Foo</apexClass>\n"
                                      "        <enabled>true</enabled>\n    </classAccesses>\n"
                                      "    <classAccesses>\n        <apexClass>Bar</apexClass>\n"
                                      "        <enabled>true</enabled>\n    </classAccesses>\n");
// This version asks to be active while the target runs V1 as active, so it must travel as Inactive
// and be switched on after the package.
const std::string kVersion = document("ExpressionSetDefinitionVersion",
                                      "    <expressionSetDefinition>Def</expressionSetDefinition>\n"
                                      "    <status>Active</status>\n");
const std::string kDefinition = document("ExpressionSetDefinition", "    <usageSubtype>RevenueCloud</usageSubtype>\n");

// The expected notes are compared word for word, so a change to a pass's wording, or to the counts
// and names in the documents above, has to be repeated here.
const std::string kGroupNote = "Kept 1 of 2 permission sets in this group; 1 left out: Gone.";
const std::string kReleaseNote = "Release version 66.0 rewritten to the target's 64.5.";
// The count of 0 of 0 comes from kContext, which has object mappings but no field references. One
// of its two mappings remains.
const std::string kContextNote =
    "Kept 0 of 0 field references and 1 of 2 object mappings in this context; 1 left out: Gone__c.";
const std::string kPermissionNote =
    "Kept 1 of 2 user permissions; left out (not among the user permissions the target org reports): ViewSetup.";
const std::string kProfileNote =
    "Kept 1 of 2 component references; left out (not among the components the target org lists): ApexClass Foo.";
const std::string kStatusNote = "Status Active rewritten to Inactive: the target runs V1 as active.";
// No test here sets the 65.0 itself: session() passes only rows, closer and workspace, so this
// text depends on the API version the shared session builder supplies.
const std::string kGatedNote =
    "usageSubtype RevenueCloud left out: the comparison's API version 65.0 is below 68.0, the lowest measured to "
    "accept it.";

// The label is copied from api_name after the move, since `name` no longer holds the text by then.
SalesforceObject listed_object(std::string name) {
    SalesforceObject object;
    object.api_name = std::move(name);
    object.label = object.api_name;
    return object;
}

metadata::adaptation::user_permission_filter::UserPermissionCatalog catalog_named(
    std::set<std::string, std::less<>> names) {
    metadata::adaptation::user_permission_filter::UserPermissionCatalog catalog;
    catalog.names = std::move(names);
    return catalog;
}

// The order in which the ports were asked, across every port group.
class PortJournal {
public:
    // The lock lets scripted answers record from more than one thread without damaging the vector.
    // The order of entries is the order in which the calls got the lock.
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Returns a copy made under the lock, so a test can compare it while later calls may still add
    // entries.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    // Mutable because the const reader entries() has to lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// A service over the fixture's ports and either the standard group itself (`recording` null) or a
// recording group around it.
QuillaryApplicationService real_service(const testing::RecordingPorts& ports,
                                        std::shared_ptr<testing::RecordingDeployAdaptation> recording) {
    // Each step takes the service by move and returns it with one more port group, so the result
    // must be assigned back before the next step.
    auto service =
        QuillaryApplicationService::with_git_and_layouts(ports.core, ports.git, ports.target_layout_reading,
                                                         ports.permission_set_name_listing, ports.schema, ports.bundle);
    service = QuillaryApplicationService::with_tracking(std::move(service), ports.tracking);
    service = QuillaryApplicationService::with_procedure_versions(std::move(service), ports.procedure_versions);
    // The adaptation is replaced only when a recording is given. The test keeps its own shared
    // pointer to the recording and reads the log from it after the deploy.
    if (recording)
        service = QuillaryApplicationService::with_deploy_adaptation(std::move(service), std::move(recording));
    return service;
}

// Sets up one row for each kind of adaptation, plus an object and two classes, and ports that
// answer for a target lacking some of what the rows name. The tests address `rows` by index: 0
// group, 1 context, 2 permission set, 3 profile, 4 version, 5 definition, 6 object, 7 and 8 the
// classes. New rows therefore belong at the end, and they also change the package size the first
// test expects.
class RealAdaptation : public ::testing::Test {
protected:
    RealAdaptation() {
        const auto context = wire("ContextDefinition");
        auto relative = context.descriptor().content_format.edited_document_path("Ctx");
        // EXPECT is used because googletest's fatal assertions cannot stand in a constructor.
        // value_or then lets setup go on to a path without reading an empty optional.
        EXPECT_TRUE(relative.has_value());
        const auto path = workspace.workspace()->target_project() / "force-app/main/default" / relative.value_or("Ctx");
        std::filesystem::create_directories(path.parent_path());
        // The target's release version is read from this file in its project, not from a port,
        // which is why the journal shows no listing for it. The stream is a temporary and closes
        // at the end of the statement, so the text is on disk before a deploy starts.
        std::ofstream(path) << document("ContextDefinition", "    <releaseVersion>64.5</releaseVersion>\n");

        rows = {
            row(wire("PermissionSetGroup"), "Ops", ChangeKind::Update, MetadataDeployScope::Full, kGroup),
            row(context, "Ctx", ChangeKind::Update, MetadataDeployScope::Full, kContext),
            row(wire("PermissionSet"), "Sales", ChangeKind::Update, MetadataDeployScope::Full, kPermissionSet),
            row(wire("Profile"), "Admin", ChangeKind::Update, MetadataDeployScope::Full, kProfile),
            row(wire("ExpressionSetDefinitionVersion"), "V2", ChangeKind::Update, MetadataDeployScope::Full, kVersion),
            row(wire("ExpressionSetDefinition"), "Def", ChangeKind::Update, MetadataDeployScope::Full, kDefinition),
            row(MetadataType::CustomObject, "Invoice__c", ChangeKind::Add),
            row(MetadataType::ApexClass, "A", ChangeKind::Update),
            row(MetadataType::ApexClass, "B", ChangeKind::Update)};
        // Selecting every row is what makes the first test's package carry nine components.
        for (const auto& r : rows) selected.insert(r.key());
        script_listings();
    }

    // Every listing the passes ask, answered as a target that lacks Gone, Gone__c, ViewSetup and the
    // class Foo, and runs V1 as the active version of Def.
    void script_listings() {
        // Returning the text unchanged lets the tests compare messages with the constants above
        // exactly.
        ports.core->script.diagnostic_sanitizer.answer_with([](const std::string& text) { return text; });
        // The user names and org ids must agree with those of the session's two sides, or the
        // binding check would stop the deploy before the package.
        ports.core->script.org_alias_listing.answer_with([this](const domain::CancellationToken&) {
            journal.add("org_alias_listing");
            return app::ports::PortResult<std::vector<endpoint::OrgAlias>>(std::vector<endpoint::OrgAlias>{
                listed("src", "src@example.com", "00Dsrc"), listed("tgt", "tgt@example.com", "00Dtgt")});
        });
        ports.permission_set_name_listing->script.permission_set_name_listing.answer_with(
            [this](const std::string& org, const domain::CancellationToken&) {
                journal.add("permission_set_name_listing " + org);
                return app::ports::PortResult<std::set<std::string>>(std::set<std::string>{"Audit"});
            });
        // Source and target must differ here: the source knows both objects and the target knows
        // neither. The requested object names are ignored, so the answer is the same whatever
        // subset a pass asks for.
        ports.schema->script.object_field_listing.answer_with([this](const std::string& org,
                                                                     const std::set<std::string>&,
                                                                     const domain::CancellationToken&) {
            journal.add("object_field_listing " + org);
            if (org == "src@example.com")
                return app::ports::PortResult<cli::SchemaListing>(cli::SchemaListing{{"Invoice__c", "Gone__c"}, {}});
            return app::ports::PortResult<cli::SchemaListing>(cli::SchemaListing{{"Account"}, {}});
        });
        // The catalogs use names with a Permissions prefix, while the document writes ViewSetup
        // without it. The expected note therefore also proves that the pass matches
        // PermissionsViewSetup to ViewSetup.
        ports.schema->script.user_permission_listing.answer_with(
            [this](const std::string& org, const domain::CancellationToken&) {
                journal.add("user_permission_listing " + org);
                return app::ports::PortResult<metadata::adaptation::user_permission_filter::UserPermissionCatalog>(
                    org == "src@example.com" ? catalog_named({"PermissionsViewSetup"})
                                             : catalog_named({"PermissionsOther"}));
            });
        // Answers Bar for whatever type is asked. The journal entry names the type, and that is
        // how the first test shows that only ApexClass was listed.
        ports.core->script.metadata_listing.answer_with(
            [this](const std::string& type, const std::string& org, const domain::CancellationToken&) {
                journal.add("metadata_listing " + type + " " + org);
                return app::ports::PortResult<std::vector<SalesforceObject>>(
                    std::vector<SalesforceObject>{listed_object("Bar")});
            });
        // The answer is fixed and does not follow activations, so the listing after the package
        // again shows V1 active and V2 inactive. The later steps then have to switch 0x1 off and
        // 0x2 on.
        ports.procedure_versions->script.expression_set_version_listing.answer_with(
            [this](const std::string& org, const std::string& definition, const domain::CancellationToken&) {
                journal.add("expression_set_version_listing " + org + " " + definition);
                return app::ports::PortResult<std::vector<app::ports::ExpressionSetVersionRecord>>(
                    std::vector<app::ports::ExpressionSetVersionRecord>{{"0x1", "V1", true}, {"0x2", "V2", false}});
            });
        // Always succeeds and records only the version id and the direction, enough to check that
        // the old version goes off before the new one goes on.
        ports.procedure_versions->script.expression_set_version_activation.answer_with(
            [this](const std::string&, const std::string&, const std::string& id, bool active,
                   const domain::CancellationToken&) {
                journal.add("expression_set_version_activation " + id + (active ? " on" : " off"));
                return app::ports::PortResult<void>();
            });
    }

    // Builds a new session from the current rows at each call. Tests pass `*session()` straight to
    // deploy, which works because the temporary pointer lives until that full expression ends.
    std::shared_ptr<ComparisonSession> session(app::compare::SessionCloser closer = {}) {
        return session_of({.rows = rows, .closer = std::move(closer), .workspace = workspace.workspace()});
    }

    app_tests::WorkspaceFixture workspace;
    testing::RecordingPorts ports;
    PortJournal journal;
    std::vector<ComponentDifference> rows;
    app::compare::SelectedKeys selected;
    domain::NeverCancelled never;
};

// Returns a reference into the summary, so the summary must outlive its use. When the key is
// absent the test is marked failed but goes on with a static empty result, which keeps the
// returned reference valid.
const ComponentDeploymentResult& result_of(const deployment::DeploymentSummary& summary, const ComponentKey& key) {
    for (const auto& result : summary.component_results)
        if (result.key == key) return result;
    static const ComponentDeploymentResult missing{};
    ADD_FAILURE() << "no result for " << key.name;
    return missing;
}

TEST_F(RealAdaptation, TheSevenPassesRunInOrderAndTheirNotesReachTheResults) {
    // The recording wraps the standard group, so the real passes still run and the log only notes
    // which were called.
    auto recording = std::make_shared<testing::RecordingDeployAdaptation>(app::ports::DeployAdaptation::standard());
    const auto service = real_service(ports, recording);
    // Accepts every row it is sent and journals how many there were. The count stands between the
    // listings of the passes and the activation steps, which fixes the package's place in the
    // order.
    ports.core->script.single_package_deployment.answer_with(
        [this](const std::vector<ComponentDifference>& sent, const domain::SelectedPermissions&, FlsMode,
               const app::ports::ContainerSelection&, DeployMode, const std::optional<domain::ApexTestConfig>&,
               const endpoint::DeployEndpoint&, const std::string&, const std::string&,
               const domain::CancellationToken&) {
            journal.add("single_package_deployment " + std::to_string(sent.size()));
            return app::ports::PortResult<Package>(succeeded_package(sent));
        });
    auto result =
        service.deploy(*session(), selected, FlsMode::None, std::nullopt, DeployMode::BestEffort, std::nullopt, never);
    ASSERT_TRUE(result) << result.error().detail_text();

    // The log also holds calls that are not passes, such as the retries, so only the names that
    // begin with filter_ are kept for the comparison.
    auto passes = recording->log();
    std::erase_if(passes, [](const std::string& call) { return !call.starts_with("filter_"); });
    EXPECT_EQ(passes,
              (std::vector<std::string>{"filter_permission_set_groups", "filter_context_release_versions",
                                        "filter_context_definitions", "filter_permission_sets", "filter_profiles",
                                        "filter_expression_set_version_status", "filter_expression_set_definitions"}));
    // Each pass asks the target (and, between orgs, the source) only for what it adapts, in pass order;
    // the bindings are checked before the expansion and again by the package run; the activation
    // after the package names the target by its alias.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{
                                     "permission_set_name_listing tgt@example.com",
                                     "object_field_listing src@example.com",
                                     "object_field_listing tgt@example.com",
                                     "user_permission_listing src@example.com",
                                     "user_permission_listing tgt@example.com",
                                     "metadata_listing ApexClass tgt",
                                     "expression_set_version_listing tgt@example.com Def",
                                     "org_alias_listing",
                                     "org_alias_listing",
                                     "single_package_deployment 9",
                                     "expression_set_version_listing tgt Def",
                                     "expression_set_version_activation 0x1 off",
                                     "expression_set_version_activation 0x2 on",
                                 }));

    // The package carried the adapted documents.
    const auto package = ports.core->script.single_package_deployment.calls();
    // Exactly one send: no row was rejected, so no retry had anything to send again.
    ASSERT_EQ(package.size(), 1u);
    // Every removed fragment is looked for in every document, so a row needs no check of its own.
    // Where a document never held the fragment, the check passes trivially.
    for (const auto& sent : std::get<0>(package[0])) {
        SCOPED_TRACE(sent.key().name);
        const auto& text = sent.source.document;
        EXPECT_EQ(text.find("<permissionSets>Gone</permissionSets>"), std::string::npos);
        EXPECT_EQ(text.find("<object>Gone__c</object>"), std::string::npos);
        EXPECT_EQ(text.find("<name>ViewSetup</name>"), std::string::npos);
        EXPECT_EQ(text.find("<apexClass>Foo</apexClass>"), std::string::npos);
        // The opening tag is part of the search text, so the rewritten <status>Inactive</status>
        // does not match.
        EXPECT_EQ(text.find("<status>Active</status>"), std::string::npos);
        EXPECT_EQ(text.find("<usageSubtype>"), std::string::npos);
        EXPECT_EQ(text.find("<releaseVersion>66.0</releaseVersion>"), std::string::npos);
    }

    // A row's final message is the package's own "deployed", one space, then the note of the pass
    // that changed it.
    EXPECT_EQ(result_of(*result, rows[0].key()).message, "deployed " + kGroupNote);
    // Two passes changed this row. Their notes follow in pass order, release version first and
    // field and object mappings second.
    EXPECT_EQ(result_of(*result, rows[1].key()).message, "deployed " + kReleaseNote + " " + kContextNote);
    EXPECT_EQ(result_of(*result, rows[2].key()).message, "deployed " + kPermissionNote);
    EXPECT_EQ(result_of(*result, rows[3].key()).message, "deployed " + kProfileNote);
    // Only the beginning is checked, which leaves room for text that follows the status note on
    // the version's row.
    EXPECT_TRUE(result_of(*result, rows[4].key()).message.starts_with("deployed " + kStatusNote))
        << result_of(*result, rows[4].key()).message;
    EXPECT_EQ(result_of(*result, rows[5].key()).message, "deployed " + kGatedNote);
}

// Validate-only and all-or-nothing deploys must not go on without a row, so a row that a pass
// cannot adapt ends the deploy before anything is sent. Each case makes several passes fail and
// checks that the earliest one in pass order supplies the message.
TEST_F(RealAdaptation, ModesThatCannotLeaveRowsBehindStopOnTheFirstPassFailureInPassOrder) {
    // The endings "listing broke" and "describe broke" are the failures scripted further down. The
    // text before them is what the pass adds.
    const std::string group_failure = "The target's Permission Sets could not be listed: listing broke";
    const std::string field_failure = "The org's object fields could not be listed: describe broke";
    // The Recipe row is given a document whose root is Flow, and that mismatch is what this
    // message reports.
    const std::string definition_failure =
        "The Pricing Recipe document of Recipe could not be read: root element must be PricingRecipe.";
    struct Case {
        std::string name;
        bool group_fails;
        bool release_fails;
        bool fields_fail;
        bool definition_fails;
        std::optional<std::string> first;  // a prefix of the failed row's message; none: the package runs
    };
    // Only the prefix is fixed, because the parser's own description of the broken document
    // follows it.
    const std::string release_prefix = "Could not parse the context definition document: ";
    // Each case removes the earliest failure of the case before it, so the next pass in line
    // becomes the one reported. The last case has no failure and shows that the same rows do
    // deploy in these modes.
    const std::vector<Case> cases{
        {"every pass fails", true, true, true, true, group_failure},
        {"release versions first", false, true, true, true, release_prefix},
        {"context fields first", false, false, true, true, field_failure},
        {"definitions alone", false, false, false, true, definition_failure},
        {"nothing fails", false, false, false, false, std::nullopt},
    };
    for (DeployMode mode : {DeployMode::ValidateOnly, DeployMode::AllOrNothing}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(domain::wire_id(mode)) + " " + c.name);
            // New port groups start with no recorded calls, so the counts below belong to one case
            // only. They also have no answers, so script_listings() must run again after the swap.
            testing::RecordingPorts fresh;
            ports.permission_set_name_listing = fresh.permission_set_name_listing;
            ports.schema = fresh.schema;
            ports.core = fresh.core;
            script_listings();
            // The failing answer has to be set after script_listings(), which would otherwise put
            // the working answer back over it.
            if (c.group_fails)
                ports.permission_set_name_listing->script.permission_set_name_listing.answer(
                    std::unexpected(WorkflowFailure::operation("listing broke")));
            if (c.fields_fail)
                ports.schema->script.object_field_listing.answer(
                    std::unexpected(WorkflowFailure::operation("describe broke")));
            // A working package answer is scripted even for the cases that must fail, so the zero
            // count at the end shows that deploy chose not to send.
            ports.core->script.single_package_deployment.answer_with(
                [](const std::vector<ComponentDifference>& sent, auto&&...) {
                    return app::ports::PortResult<Package>(succeeded_package(sent));
                });
            // Invoice__c comes along because the context row refers to it and the target does not
            // have it.
            std::vector<ComponentDifference> chosen{rows[0], rows[1], rows[6]};
            // The document breaks off inside its opening tag, so it cannot be parsed. The healthy
            // context row stays in the selection beside it.
            if (c.release_fails)
                chosen.push_back(row(wire("ContextDefinition"), "Broken", ChangeKind::Update, MetadataDeployScope::Full,
                                     "<ContextDefinition"));
            if (c.definition_fails)
                chosen.push_back(row(wire("PricingRecipe"), "Recipe", ChangeKind::Update, MetadataDeployScope::Full,
                                     document("Flow", "")));
            app::compare::SelectedKeys keys;
            for (const auto& r : chosen) keys.insert(r.key());
            auto chosen_session = session_of({.rows = chosen, .workspace = workspace.workspace()});
            const auto service = real_service(ports, nullptr);
            auto result = service.deploy(*chosen_session, keys, FlsMode::None, std::nullopt, mode, std::nullopt, never);
            // Without an expected failure the deploy must succeed with a single send. The failure
            // checks below would not apply, so the loop moves on.
            if (!c.first) {
                ASSERT_TRUE(result) << result.error().detail_text();
                EXPECT_EQ(ports.core->script.single_package_deployment.count(), 1u);
                continue;
            }
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, FailureKind::Operation);
            // One message even when all four failures are present: the deploy reports the first
            // and does not collect the rest.
            ASSERT_EQ(result.error().messages.size(), 1u);
            EXPECT_TRUE(result.error().messages[0].starts_with("The package was not deployed: " + *c.first))
                << result.error().messages[0];
            // The refusal has to come before the send, not after a package that was then
            // discarded.
            EXPECT_EQ(ports.core->script.single_package_deployment.count(), 0u);
        }
    }
}

// A package whose results reject the permission set for a user permission the target named, and the
// two classes with the target's unexpected error; the retries answer as `retry` says.
std::function<app::ports::PortResult<Package>(const std::vector<ComponentDifference>&)> rejecting_package(
    bool completed, std::size_t& packages) {
    // `packages` is captured by reference and counts the sends across calls, so the caller's
    // counter must outlive the returned function.
    return [completed, &packages](const std::vector<ComponentDifference>& sent) {
        Package package = succeeded_package(sent);
        // The increment is postfix, so the first call reads 0 and counts as the original package.
        // Every later call is answered as a retry.
        const bool first = packages++ == 0;
        for (auto& result : package.component_results) {
            // On a retry the classes fail again with the same error while any other row succeeds
            // with "retried". This lets the tests tell a repaired row from one that stays
            // rejected.
            if (!first) {
                result.message =
                    result.key.metadata_type == MetadataType::ApexClass ? "An unexpected error occurred." : "retried";
                result.status = result.key.metadata_type == MetadataType::ApexClass
                                    ? ComponentDeploymentStatus::Failed
                                    : ComponentDeploymentStatus::Succeeded;
                continue;
            }
            // The permission set is checked first because its message names Mystery, the
            // permission its retry has to remove.
            if (result.key.name == "Sales") {
                result.status = ComponentDeploymentStatus::Failed;
                result.message = "Unknown user permission: Mystery";
            } else if (result.key.metadata_type == MetadataType::ApexClass) {
                result.status = ComponentDeploymentStatus::Failed;
                result.message = "An unexpected error occurred.";
            } else if (!completed) {
                // Reached only for rows with no error of their own in a package that did not
                // complete. In a completed package these rows keep the success that
                // succeeded_package gave them.
                result.status = ComponentDeploymentStatus::Failed;
                result.message = "The deploy failed.";
            }
        }
        package.package_completed = completed;
        return package;
    };
}

TEST_F(RealAdaptation, AfterThePackageEachRetryGetsItsSnapshotAndSendsInOrder) {
    auto recording = std::make_shared<testing::RecordingDeployAdaptation>(app::ports::DeployAdaptation::standard());
    const auto service = real_service(ports, recording);
    // The counter and the answer are locals that the scripted port uses by reference, so both have
    // to stay in scope until deploy returns.
    std::size_t packages = 0;
    auto answer = rejecting_package(true, packages);
    ports.core->script.single_package_deployment.answer_with(
        [&](const std::vector<ComponentDifference>& sent, auto&&...) { return answer(sent); });
    auto result =
        service.deploy(*session(), selected, FlsMode::None, std::nullopt, DeployMode::BestEffort, std::nullopt, never);
    ASSERT_TRUE(result) << result.error().detail_text();

    // The filter passes are in the same log, so only the retry calls are kept before their order
    // is compared.
    auto retries = recording->log();
    std::erase_if(retries, [](const std::string& call) { return !call.starts_with("retry_"); });
    EXPECT_EQ(retries,
              (std::vector<std::string>{"retry_rejected_permission_sets", "retry_rejected_profiles",
                                        "retry_rejected_permission_set_groups", "retry_rejected_context_definitions",
                                        "retry_unexpected_errors", "retry_unexpected_errors_isolated:2"}));
    // The group retry is handed the names from the scripted permission set listing, not the names
    // written in the group's document, which also include Gone.
    EXPECT_EQ(recording->group_retry_names, (std::set<std::string>{"Audit"}));

    // Snapshot 1 (permission sets and profiles): the package's own messages. Snapshot 2 (context
    // definitions): with the permission set, profile and group notes. Snapshot 3 (unexpected errors):
    // with every note.
    const auto snapshots = recording->snapshots;
    // Four recorded entries hold the three snapshots described above: entries 0 and 1 are both the
    // first one, entry 2 is the second and entry 3 the third.
    ASSERT_EQ(snapshots.size(), 4u);
    // std::tie makes a tuple of references, so these names refer to the fixture's rows without
    // copying them.
    const auto& [group, context, permission_set, profile] = std::tie(rows[0], rows[1], rows[2], rows[3]);
    EXPECT_EQ(snapshots[0].at(permission_set.key()), "Unknown user permission: Mystery");
    EXPECT_EQ(snapshots[0].at(group.key()), "deployed");
    // The profile retry sees the messages from before the permission set was sent again. If it
    // were given newer ones, Sales would already read "retried" here.
    EXPECT_EQ(snapshots[1], snapshots[0]);
    EXPECT_EQ(snapshots[2].at(group.key()), "deployed " + kGroupNote);
    EXPECT_EQ(snapshots[2].at(profile.key()), "deployed " + kProfileNote);
    // The retry's result has replaced the rejection, so the message begins with the new answer and
    // no longer with the old error.
    EXPECT_TRUE(snapshots[2].at(permission_set.key()).starts_with("retried")) << snapshots[2].at(permission_set.key());
    // The context row is still without its notes here, because its own retry has to read the
    // target's message as it came. Both notes appear in the next entry.
    EXPECT_EQ(snapshots[2].at(context.key()), "deployed");
    EXPECT_EQ(snapshots[3].at(context.key()), "deployed " + kReleaseNote + " " + kContextNote);
    EXPECT_EQ(snapshots[3].at(rows[5].key()), "deployed " + kGatedNote);

    // The permission set went again without the user permission the target named, then the two
    // classes together; with the session's retry-alone setting off they are not sent one by one.
    const auto sent = ports.core->script.single_package_deployment.calls();
    // Three sends in all: the full package, the permission set alone, and the two classes
    // together.
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_EQ(std::get<0>(sent[1]).size(), 1u);
    EXPECT_EQ(std::get<0>(sent[1])[0].key(), permission_set.key());
    EXPECT_EQ(std::get<0>(sent[1])[0].source.document.find("Mystery"), std::string::npos);
    ASSERT_EQ(std::get<0>(sent[2]).size(), 2u);
    // The classes keep the order they have in `rows`, A before B.
    EXPECT_EQ(std::get<0>(sent[2])[0].key(), rows[7].key());
    EXPECT_EQ(std::get<0>(sent[2])[1].key(), rows[8].key());
    // The scripted retry rejects the classes again, so the row stays failed and its message tells
    // the user which setting would send the rows one at a time.
    EXPECT_EQ(result_of(*result, rows[7].key()).status, ComponentDeploymentStatus::Failed);
    EXPECT_NE(result_of(*result, rows[7].key()).message.find("Turn on Retry rows alone"), std::string::npos);
}

TEST_F(RealAdaptation, APackageRefusedAsAWholeIsNotRetried) {
    // The completed run is the control. With the same rejected rows it does retry, so the single
    // send of the other run comes from the package's state and not from its messages.
    for (bool completed : {true, false}) {
        SCOPED_TRACE(completed);
        testing::RecordingPorts fresh;
        // Every scripted port group is replaced, so the send count starts from zero on each turn.
        // script_listings() then has to fill the new groups.
        ports.core = fresh.core;
        ports.schema = fresh.schema;
        ports.permission_set_name_listing = fresh.permission_set_name_listing;
        ports.procedure_versions = fresh.procedure_versions;
        script_listings();
        // A new counter on each turn makes the first send count as the original package again.
        std::size_t packages = 0;
        auto answer = rejecting_package(completed, packages);
        ports.core->script.single_package_deployment.answer_with(
            [&](const std::vector<ComponentDifference>& sent, auto&&...) { return answer(sent); });
        const auto service = real_service(ports, nullptr);
        auto result = service.deploy(*session(), selected, FlsMode::None, std::nullopt, DeployMode::BestEffort,
                                     std::nullopt, never);
        // A package the target refused is still a returned summary, not an error. The refusal
        // shows in package_completed and in the rows.
        ASSERT_TRUE(result) << result.error().detail_text();
        // The flag reaches the summary unchanged, also after the retries of the completed run.
        EXPECT_EQ(result->package_completed, completed);
        // A completed package with rejected rows is retried; a failed one keeps its results as they are.
        EXPECT_EQ(ports.core->script.single_package_deployment.count(), completed ? 3u : 1u);
        if (!completed) {
            // The notes of the passes are still added to a refused row, after the target's
            // message, so the reader sees what had been left out of the document.
            EXPECT_EQ(result_of(*result, rows[2].key()).message, "Unknown user permission: Mystery " + kPermissionNote);
            // The class keeps the bare error without the advice on sending rows alone, since the
            // retry step did not act on it.
            EXPECT_EQ(result_of(*result, rows[7].key()).message, "An unexpected error occurred.");
        }
    }
}

}  // namespace
}  // namespace ambrel::deploy_tests
