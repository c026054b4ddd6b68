// The pre-deploy steps over recording fakes: which ports they ask, how often, what they change in
// the rows, and which rows they fail with which sentences.

#include <fstream>

#include <gtest/gtest.h>

#include "adaptation_test_support.hpp"
#include "app/adaptation/context_definition_adaptation.hpp"
#include "app/adaptation/context_release_versions.hpp"
#include "app/adaptation/expression_set_adaptation.hpp"
#include "app/adaptation/permission_set_group_adaptation.hpp"
#include "app/adaptation/profile_adaptation.hpp"
#include "metadata/retrieve/workspace/workspace.hpp"
#include "support/doubles.hpp"
#include "support/test_paths.hpp"

namespace ambrel::adaptation_tests {
namespace {

using Status = ComponentDeploymentStatus;
using domain::SalesforceObject;
using metadata::adaptation::profile_reference_filter::ReferenceKind;

// The label repeats the API name and the origin keeps its default, so a test that needs another
// origin, such as a standard tab, sets it on the returned object.
SalesforceObject listed(std::string name) {
    SalesforceObject object;
    object.api_name = std::move(name);
    object.label = object.api_name;
    return object;
}

// Names go in as the org reports them, with the "Permissions" prefix: "PermissionsViewSetup" in a
// catalogue stands for ViewSetup in a document. Leaving out the prefix would make a permission
// look absent.
metadata::adaptation::user_permission_filter::UserPermissionCatalog catalog(std::set<std::string, std::less<>> names) {
    metadata::adaptation::user_permission_filter::UserPermissionCatalog c;
    c.names = std::move(names);
    return c;
}

// Four references, namely two classes, one field and one object, are the "of 4" in the expected
// note. One test compares the whole document afterwards, so a change of whitespace here has to
// survive the filter as well.
const std::string kProfileBody =
    "    <classAccesses>\n        <apexClass>Foo</apexClass>\n        <enabled>true</enabled>\n    </classAccesses>\n"
    "    <classAccesses>\n        <apexClass>Bar</apexClass>\n        <enabled>true</enabled>\n    </classAccesses>\n"
    "    <fieldPermissions>\n        <field>Account.Foo__c</field>\n    </fieldPermissions>\n"
    "    <objectPermissions>\n        <object>Account</object>\n    </objectPermissions>\n";

// The target knows Account, its field and the class Bar but not Foo, so one of the four references
// goes and three stay. Both the edited document and the note are checked.
TEST(ProfileAdaptation, RemovesAClassTheTargetDoesNotListAndNotesIt) {
    Harness h;
    const auto s = session();
    std::vector<ComponentDifference> rows = {row("Profile", "Admin", document("Profile", kProfileBody))};
    // The listing is written in a different case from the profile ("account" and
    // "ACCOUNT"/"foo__c" against Account and Account.Foo__c). The count of 3 kept holds only if
    // objects and fields match without regard to case.
    h.ports.schema->script.object_field_listing.answer(cli::SchemaListing{{"account"}, {{"ACCOUNT", "foo__c"}}});
    h.ports.core->script.metadata_listing.answer(std::vector<SalesforceObject>{listed("Bar")});
    app::adaptation::UserPermissionCatalogs catalogs;
    domain::NeverCancelled token;
    auto filtering = app::adaptation::filter_profiles(h.service, *s, rows, catalogs, token);
    // Fatal on purpose, because the lines below dereference the result.
    ASSERT_TRUE(filtering.has_value());
    EXPECT_TRUE(filtering->failed.empty());
    EXPECT_EQ(
        filtering->notes.at(key("Profile", "Admin")),
        "Kept 3 of 4 component references; left out (not among the components the target org lists): ApexClass Foo.");
    EXPECT_EQ(rows[0].source.document.find("<apexClass>Foo</apexClass>"), std::string::npos);
    EXPECT_NE(rows[0].source.document.find("<apexClass>Bar</apexClass>"), std::string::npos);
    // Foo and Bar are both classes and share a single listing call; a call for each reference
    // would give two here.
    const auto listings = h.ports.core->script.metadata_listing.calls();
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(std::get<0>(listings[0]), "ApexClass");
    // The target's listings are asked by its endpoint's alias, not by its username.
    EXPECT_EQ(std::get<1>(listings[0]), "tgt");
    const auto schema_calls = h.ports.schema->script.object_field_listing.calls();
    ASSERT_EQ(schema_calls.size(), 1u);
    EXPECT_EQ(std::get<0>(schema_calls[0]), "tgt");
}

// Foo is again missing from the target's listing, but an ApexClass row that adds it travels in the
// same package. The filter counts such a component as present, so nothing is cut, no note is
// written and the document stays identical to the last byte.
TEST(ProfileAdaptation, AClassThePackageBringsStays) {
    Harness h;
    const auto s = session();
    std::vector<ComponentDifference> rows = {row("Profile", "Admin", document("Profile", kProfileBody)),
                                             row("ApexClass", "Foo", "class", ChangeKind::Add)};
    h.ports.schema->script.object_field_listing.answer(cli::SchemaListing{{"Account"}, {{"Account", "Foo__c"}}});
    h.ports.core->script.metadata_listing.answer(std::vector<SalesforceObject>{listed("Bar")});
    app::adaptation::UserPermissionCatalogs catalogs;
    domain::NeverCancelled token;
    auto filtering = app::adaptation::filter_profiles(h.service, *s, rows, catalogs, token);
    ASSERT_TRUE(filtering.has_value());
    EXPECT_TRUE(filtering->notes.empty());
    EXPECT_EQ(rows[0].source.document, document("Profile", kProfileBody));
}

// A user permission leaves when the source org reports it and the target does not. ViewSetup meets
// both conditions. Mystery is in neither catalogue, so its absence from the target proves nothing
// and it stays.
TEST(ProfileAdaptation, UserPermissionsTheTargetLacksLeaveAndTheCatalogueIsAskedOncePerOrg) {
    Harness h;
    const auto s = session();
    const std::string body =
        "    <userPermissions>\n        <name>ViewSetup</name>\n    </userPermissions>\n"
        "    <userPermissions>\n        <name>Mystery</name>\n    </userPermissions>\n";
    std::vector<ComponentDifference> rows = {row("PermissionSet", "A", document("PermissionSet", body)),
                                             row("PermissionSet", "B", document("PermissionSet", body))};
    // Answers are used up in call order: the first is the source's catalogue and the second the
    // target's, as the calls checked below confirm. Swapped, ViewSetup would be known to the
    // target and would stay.
    h.ports.schema->script.user_permission_listing.answer(catalog({"PermissionsViewSetup"}));
    h.ports.schema->script.user_permission_listing.answer(catalog({"PermissionsOther"}));
    app::adaptation::UserPermissionCatalogs catalogs;
    domain::NeverCancelled token;
    auto filtering = app::adaptation::filter_permission_sets(h.service, *s, rows, catalogs, token);
    ASSERT_TRUE(filtering.has_value());
    const auto calls = h.ports.schema->script.user_permission_listing.calls();
    ASSERT_EQ(calls.size(), 2u);
    // Catalogues are asked by username, unlike the component and schema listings, which go by the
    // endpoint's alias ("tgt").
    EXPECT_EQ(std::get<0>(calls[0]), "src@example.com");
    EXPECT_EQ(std::get<0>(calls[1]), "tgt@example.com");
    // Both rows are trimmed from the same two catalogues, which is why two rows cost two calls and
    // not four.
    for (const auto& r : rows) {
        EXPECT_EQ(r.source.document.find("ViewSetup"), std::string::npos);
        EXPECT_NE(r.source.document.find("Mystery"), std::string::npos);
    }
    EXPECT_EQ(
        filtering->notes.at(key("PermissionSet", "A")),
        "Kept 1 of 2 user permissions; left out (not among the user permissions the target org reports): ViewSetup.");
    // A second filter in the same deploy takes both catalogues from the cache.
    std::vector<ComponentDifference> profiles = {row("Profile", "P", document("Profile", body))};
    // The same catalogs object is passed in again, and that object is what carries the cache from
    // one filter to the next. The count below is the total over both filters, so it must still be
    // 2.
    ASSERT_TRUE(app::adaptation::filter_profiles(h.service, *s, profiles, catalogs, token).has_value());
    EXPECT_EQ(h.ports.schema->script.user_permission_listing.count(), 2u);
}

// Each of the first three rows fails at another stage: reading the document, fetching the
// permission catalogue, listing a component type. The fourth needs none of the answers that fail.
// The call as a whole still returns a value, since a refused listing costs only the rows that
// depend on it.
TEST(ProfileAdaptation, FailuresFailOnlyTheirRows) {
    Harness h;
    const auto s = session();
    std::vector<ComponentDifference> rows = {
        row("PermissionSet", "Broken",
            "<PermissionSet xmlns=\"" + std::string(kNs) + "\"><fieldPermissions/></PermissionSet>"),
        row("PermissionSet", "Flows", document("PermissionSet", "<flowAccesses><flow>F</flow></flowAccesses>\n")),
        row("PermissionSet", "Perms", document("PermissionSet", "<userPermissions><name>X</name></userPermissions>\n")),
        row("PermissionSet", "Plain", document("PermissionSet", "<label>x</label>\n"))};
    h.ports.schema->script.user_permission_listing.answer(
        std::unexpected(app::WorkflowFailure::operation("no describe")));
    h.ports.core->script.metadata_listing.answer(std::unexpected(app::WorkflowFailure::operation("list failed")));
    app::adaptation::UserPermissionCatalogs catalogs;
    domain::NeverCancelled token;
    auto filtering = app::adaptation::filter_permission_sets(h.service, *s, rows, catalogs, token);
    ASSERT_TRUE(filtering.has_value());
    ASSERT_EQ(filtering->failed.size(), 3u);
    // The empty fieldPermissions block holds no field name at all, which breaks the rule of
    // exactly one reference in each block.
    EXPECT_EQ(filtering->failed[0].message,
              "Could not parse the permission set document: a block does not carry exactly one non-empty reference");
    // Failures come in the order of the stages and not of the rows: Perms precedes Flows here
    // although it follows it in the package, because user permissions are settled before component
    // listings.
    EXPECT_EQ(filtering->failed[1], result(key("PermissionSet", "Perms"), Status::Failed,
                                           "The org's user permissions could not be listed: no describe"));
    EXPECT_EQ(filtering->failed[2], result(key("PermissionSet", "Flows"), Status::Failed,
                                           "The target org's Flow components could not be listed: list failed"));
    // Failed rows are erased from the caller's vector, so what is left is exactly what may still
    // be deployed.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key().name, "Plain");
}

// A listing that the target refuses on the way to a deploy advises what the deploy's user does (sign in
// again and deploy again), not what the listing screen's user does.
TEST(ProfileAdaptation, AListingFailureGivesTheDeploysAdvice) {
    Harness h;
    const auto s = session();
    std::vector<ComponentDifference> rows = {
        row("PermissionSet", "Flows", document("PermissionSet", "<flowAccesses><flow>F</flow></flowAccesses>\n"))};
    // The port's text has three parts: the failure with its exit code, the advice, and the CLI
    // details. The expected message further down keeps the first and last word for word and
    // replaces only the advice between them.
    h.ports.core->script.metadata_listing.answer(std::unexpected(app::WorkflowFailure::operation(
        "Salesforce CLI metadata listing command failed (exit code 1, status 1, timed out: false). Verify the selected "
        "Salesforce org is authenticated and retry component loading. CLI details: RefreshTokenAuthError: x")));
    app::adaptation::UserPermissionCatalogs catalogs;
    domain::NeverCancelled token;
    auto filtering = app::adaptation::filter_permission_sets(h.service, *s, rows, catalogs, token);
    ASSERT_TRUE(filtering.has_value());
    ASSERT_EQ(filtering->failed.size(), 1u);
    EXPECT_EQ(filtering->failed[0].message,
              "The target org's Flow components could not be listed: Salesforce CLI metadata listing command failed "
              "(exit code 1, status 1, timed out: false). Verify the target org is authenticated (sign in to it again "
              "when its session has expired), then deploy again. CLI details: RefreshTokenAuthError: x");
}

// Two ways in which the filter does no work: a cancelled token ends the whole call with an error,
// while a git target gives an ordinary empty result.
TEST(ProfileAdaptation, CancellationAndGitEndpoints) {
    Harness h;
    std::vector<ComponentDifference> rows = {row("Profile", "P", document("Profile", kProfileBody))};
    app::adaptation::UserPermissionCatalogs catalogs;
    testing::TestToken cancelled;
    cancelled.cancel();
    // Cancellation is returned as the call's own error and not as failed rows, so a caller can
    // tell a stopped deploy from one in which the rows were refused.
    auto ended = app::adaptation::filter_profiles(h.service, *session(), rows, catalogs, cancelled);
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), app::WorkflowFailure::cancelled());
    SessionOptions options;
    // A git target has no org to ask. No port is scripted in this test, although the profile holds
    // class, field and object references that an org target would have to check.
    options.target = git("/repo");
    domain::NeverCancelled token;
    auto skipped = app::adaptation::filter_profiles(h.service, *session(std::move(options)), rows, catalogs, token);
    ASSERT_TRUE(skipped.has_value());
    EXPECT_TRUE(skipped->notes.empty() && skipped->failed.empty());
}

// Standard tabs are judged by the same CustomTab listing as custom ones. The listing holds
// standard-Account and Kept__c, so standard-Account stays in the profile and Gone__c leaves.
TEST(ProfileAdaptation, StandardTabsComeWithTheTabListing) {
    Harness h;
    const auto s = session();
    std::vector<ComponentDifference> rows = {
        row("Profile", "P",
            document("Profile",
                     "<tabVisibilities><tab>standard-Account</tab></tabVisibilities>\n"
                     "<tabVisibilities><tab>Gone__c</tab></tabVisibilities>\n"))};
    SalesforceObject standard = listed("standard-Account");
    // The helper leaves the origin at its default, so the standard tab is marked by hand.
    standard.origin = domain::ListingOrigin::StandardTab;
    h.ports.core->script.metadata_listing.answer(std::vector<SalesforceObject>{standard, listed("Kept__c")});
    app::adaptation::UserPermissionCatalogs catalogs;
    domain::NeverCancelled token;
    auto filtering = app::adaptation::filter_profiles(h.service, *s, rows, catalogs, token);
    ASSERT_TRUE(filtering.has_value());
    EXPECT_EQ(std::get<0>(h.ports.core->script.metadata_listing.calls()[0]), "CustomTab");
    EXPECT_NE(rows[0].source.document.find("standard-Account"), std::string::npos);
    EXPECT_EQ(rows[0].source.document.find("Gone__c"), std::string::npos);
}

// Calls the rule directly, without ports. A name is reported only when it can be judged and is
// absent; names that cannot be judged are passed over, so the filter leaves them in the document.
TEST(ProfileAdaptation, UnknownReferenceRules) {
    app::adaptation::ProfileReferences references;
    // Of the three fields only Account.Foo__c is reported: the hyphen in Bad-Object and the
    // missing dot in NoDot keep those two from being read as an object and a field. Layouts and
    // flows with a namespace prefix, such as ns__Flow, are passed over as well.
    references.names = {{ReferenceKind::Field, {"Account.Foo__c", "Bad-Object.X", "NoDot"}},
                        {ReferenceKind::Layout, {"Account-ns__Packaged", "Account-Local"}},
                        {ReferenceKind::Flow, {"ns__Flow", "Local"}},
                        {ReferenceKind::ApexPage, {"Page"}}};
    // Account is known but has no fields listed, which makes Account.Foo__c an absent field.
    const cli::SchemaListing schema{{"Account"}, {}};
    // An empty set means that the kind was listed and nothing was found, so Account-Local and
    // Local count as unknown. ApexPage has no entry, meaning that it was not listed, and its Page
    // is therefore not reported.
    const std::map<ReferenceKind, std::set<std::string>> listed = {{ReferenceKind::Layout, {}},
                                                                   {ReferenceKind::Flow, {}}};
    const auto unknown = app::adaptation::unknown_references(references, schema, listed, {});
    const metadata::adaptation::profile_reference_filter::ReferencesByKind expected = {
        {ReferenceKind::Field, {"Account.Foo__c"}},
        {ReferenceKind::Layout, {"Account-Local"}},
        {ReferenceKind::Flow, {"Local"}}};
    EXPECT_EQ(unknown, expected);
}

// Of three members, Audit is on the target, New is added by a row of this package and Gone is in
// neither place. Two of three stay. The second half checks a listing that fails.
TEST(PermissionSetGroupStep, FiltersAgainstTheTargetAndThePackage) {
    Harness h;
    const auto s = session();
    const std::string doc = document("PermissionSetGroup",
                                     "    <permissionSets>Audit</permissionSets>\n"
                                     "    <permissionSets>New</permissionSets>\n"
                                     "    <permissionSets>Gone</permissionSets>\n");
    std::vector<ComponentDifference> rows = {row("PermissionSetGroup", "G", doc),
                                             row("PermissionSet", "New", "x", ChangeKind::Add)};
    h.ports.permission_set_name_listing->script.permission_set_name_listing.answer(std::set<std::string>{"Audit"});
    domain::NeverCancelled token;
    auto filtering = app::adaptation::filter_permission_set_groups(h.service, *s, rows, token);
    ASSERT_TRUE(filtering.has_value());
    // The returned names are what the target listed and nothing more: New is accepted as a member
    // but does not appear here.
    EXPECT_EQ(filtering->target_names, std::set<std::string>{"Audit"});
    EXPECT_EQ(filtering->notes.at(key("PermissionSetGroup", "G")),
              "Kept 2 of 3 permission sets in this group; 1 left out: Gone.");
    EXPECT_EQ(rows[0].source.document.find("Gone"), std::string::npos);

    // A fresh harness and a fresh row keep the first half's answers and its trimmed document out
    // of this case.
    Harness failing;
    std::vector<ComponentDifference> again = {row("PermissionSetGroup", "G", doc)};
    failing.ports.permission_set_name_listing->script.permission_set_name_listing.answer(
        std::unexpected(app::WorkflowFailure::operation("denied")));
    auto failed = app::adaptation::filter_permission_set_groups(failing.service, *s, again, token);
    ASSERT_TRUE(failed.has_value());
    ASSERT_EQ(failed->failed.size(), 1u);
    EXPECT_EQ(failed->failed[0].message, "The target's Permission Sets could not be listed: denied");
    // With no listing the members cannot be judged, so the group is failed and taken out of the
    // package instead of being sent unchecked.
    EXPECT_TRUE(again.empty());
}

// The source has both objects and the target has none, but the package adds Invoice__c. Its
// mapping stays and the one for Gone__c is cut, in each definition that can be read.
TEST(ContextDefinitionStep, ListsBothOrgsOnceAndKeepsWhatThePackageBrings) {
    Harness h;
    const auto s = session();
    const std::string doc =
        document("ContextDefinition",
                 "    <contextNodeMappings>\n        <object>Invoice__c</object>\n    </contextNodeMappings>\n"
                 "    <contextNodeMappings>\n        <object>Gone__c</object>\n    </contextNodeMappings>\n");
    std::vector<ComponentDifference> rows = {row("ContextDefinition", "A", doc), row("ContextDefinition", "B", doc),
                                             row("CustomObject", "Invoice__c", "o", ChangeKind::Add),
                                             row("ContextDefinition", "Broken", "<x")};
    // The first answer serves the source and the second, empty one the target. In the other order
    // the target would appear to have both objects and nothing would be cut.
    h.ports.schema->script.object_field_listing.answer(cli::SchemaListing{{"Invoice__c", "Gone__c"}, {}});
    h.ports.schema->script.object_field_listing.answer(cli::SchemaListing{});
    domain::NeverCancelled token;
    auto filtering = app::adaptation::filter_context_definitions(h.service, *s, rows, token);
    ASSERT_TRUE(filtering.has_value());
    // Two calls in all, one for each org, however many definitions are in the package.
    EXPECT_EQ(h.ports.schema->script.object_field_listing.count(), 2u);
    ASSERT_EQ(filtering->failed.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the parser's own wording open.
    EXPECT_EQ(filtering->failed[0].message.rfind("Could not parse the context definition document: ", 0), 0u);
    // Four rows less the unreadable one: A, B and the CustomObject row, which the step leaves in
    // place.
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].source.document.find("Gone__c"), std::string::npos);
    EXPECT_NE(rows[0].source.document.find("Invoice__c"), std::string::npos);
    // The untrimmed document is kept by key, because the row itself now holds the shortened one.
    EXPECT_EQ(filtering->documents_before_filter.at(key("ContextDefinition", "A")), doc);
    EXPECT_EQ(filtering->notes.at(key("ContextDefinition", "A")),
              "Kept 0 of 0 field references and 1 of 2 object mappings in this context; 1 left out: Gone__c.");
    // The target answered with an empty listing, yet the returned one knows Invoice__c: what the
    // package adds has been merged into it. Code that reads this listing later must not take it
    // for the target's bare answer.
    EXPECT_TRUE(filtering->target_listing.knows_object("Invoice__c"));
}

// Target copies are real files in a workspace: Own has 64.5, Other 64.1, Third 65 and Fourth 65.0,
// while New has none. A row's own copy decides first, and the highest version found is the
// fallback.
TEST(ReleaseVersionStep, RewritesToTheTargetCopyOrTheHighest) {
    // Declared first and so destroyed last, after the workspace and the session that use paths
    // below it.
    testing::TempDir anchor;
    auto location =
        metadata::retrieve::workspace::WorkspaceTrustAnchor::at(anchor.path()).workspace_at(anchor.path() / "quillary");
    ASSERT_TRUE(location.has_value());
    auto created = metadata::retrieve::workspace::MetadataWorkspace::create(*location, "66.0");
    ASSERT_TRUE(created.has_value());
    std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace> workspace = std::move(*created);
    const auto type = type_of("ContextDefinition");
    // The path comes from the type's own content format, so the file lies where the step looks for
    // it. A fatal assertion in here leaves only the lambda and not the test.
    const auto write_target = [&](const std::string& name, const std::string& version) {
        const auto relative = type.descriptor().content_format.edited_document_path(name);
        ASSERT_TRUE(relative.has_value());
        const auto path = workspace->target_project() / "force-app/main/default" / *relative;
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the step reads it.
        std::ofstream(path) << document("ContextDefinition", "<releaseVersion>" + version + "</releaseVersion>\n");
    };
    write_target("Own", "64.5");
    write_target("Other", "64.1");
    write_target("Third", "65");
    write_target("Fourth", "65.0");
    const auto doc = document("ContextDefinition", "<releaseVersion>66.0</releaseVersion>\n");
    std::vector<ComponentDifference> all = {row("ContextDefinition", "Own", doc), row("ContextDefinition", "New", doc),
                                            row("ContextDefinition", "Other", doc),
                                            row("ContextDefinition", "Third", doc),
                                            row("ContextDefinition", "Fourth", doc)};
    SessionOptions options;
    options.rows = all;
    options.workspace = workspace;
    const auto s = session(std::move(options));
    // Only Own and New are deployed while the session holds all five rows. The 65.0 expected for
    // New comes from Fourth, so the search for the highest version reaches beyond the rows being
    // sent.
    std::vector<ComponentDifference> rows = {all[0], all[1]};
    Harness h;
    domain::NeverCancelled token;
    auto filtering = app::adaptation::filter_context_release_versions(h.service, *s, rows, token);
    ASSERT_TRUE(filtering.has_value());
    // 65.0 exists elsewhere on the target, but Own has a copy of its own and follows that one.
    EXPECT_EQ(filtering->notes.at(key("ContextDefinition", "Own")),
              "Release version 66.0 rewritten to the target's 64.5.");
    // Without a copy of its own, the highest copy applies; 65.0 outranks 65.
    EXPECT_EQ(filtering->notes.at(key("ContextDefinition", "New")),
              "Release version 66.0 rewritten to the target's 65.0.");
    EXPECT_NE(rows[1].source.document.find("<releaseVersion>65.0</releaseVersion>"), std::string::npos);
}

// V2 and V3 belong to one definition, of which the target runs V1. They are sent as Inactive and
// remembered for a later activation, and one listing serves both.
TEST(VersionStatusStep, RewritesAgainstTheTargetsActiveVersionListingEachDefinitionOnce) {
    Harness h;
    const auto s = session();
    const auto version = [](std::string definition) {
        return document(
            "ExpressionSetDefinitionVersion",
            "    <expressionSetDefinition>" + definition + "</expressionSetDefinition>\n    <status>Active</status>\n");
    };
    std::vector<ComponentDifference> rows = {row("ExpressionSetDefinitionVersion", "V2", version("Def")),
                                             row("ExpressionSetDefinitionVersion", "V3", version("Def")),
                                             row("ExpressionSetDefinitionVersion", "Q", version("Bad'Name"))};
    // The target already holds V2 but inactive, and V1 is the active version that the note for V2
    // names.
    h.ports.procedure_versions->script.expression_set_version_listing.answer(
        std::vector<app::ports::ExpressionSetVersionRecord>{{"0x1", "V1", true}, {"0x2", "V2", false}});
    domain::NeverCancelled token;
    auto filtering = app::adaptation::filter_expression_set_version_status(h.service, *s, rows,
                                                                           domain::DeployMode::BestEffort, token);
    ASSERT_TRUE(filtering.has_value());
    // One call for three rows: Def is listed once, and the quote in Bad'Name keeps that name from
    // being asked for at all.
    EXPECT_EQ(h.ports.procedure_versions->script.expression_set_version_listing.count(), 1u);
    EXPECT_EQ(filtering->notes.at(key("ExpressionSetDefinitionVersion", "V2")),
              "Status Active rewritten to Inactive: the target runs V1 as active.");
    EXPECT_EQ(filtering->notes.at(key("ExpressionSetDefinitionVersion", "Q")),
              "Status left as it is: the definition name is not a valid API name.");
    // V2 and V3 each leave an entry. Q does not, since its status was left alone.
    ASSERT_EQ(filtering->pending_activations.size(), 2u);
    // The last two values identify the version that is active now, 0x1 and V1, and not the one to
    // be activated. The outer parentheses keep the macro from splitting the braced list at its
    // commas.
    EXPECT_EQ(filtering->pending_activations[0],
              (app::deploy::PendingActivation{key("ExpressionSetDefinitionVersion", "V2"), "Def", "V2", "0x1", "V1"}));
    EXPECT_NE(rows[0].source.document.find("<status>Inactive</status>"), std::string::npos);

    // A validation changes nothing on the target, so its active version is not asked for and no
    // answer is scripted.
    Harness other;
    std::vector<ComponentDifference> untouched = {row("ExpressionSetDefinitionVersion", "V2", version("Def"))};
    auto none = app::adaptation::filter_expression_set_version_status(other.service, *s, untouched,
                                                                      domain::DeployMode::ValidateOnly, token);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(other.ports.procedure_versions->script.expression_set_version_listing.count(), 0u);
}

// Covers three outcomes in one package: a definition reduced to an empty shell, version rows that
// stay, and a recipe whose document has the wrong root element.
TEST(DefinitionStep, SendsAShellAndCutsGatedTagsBelowTheGate) {
    Harness h;
    SessionOptions options;
    // One step below the 68.0 from which usageSubtype is sent, so the tag has to be cut.
    options.api_version = "67.0";
    const auto s = session(std::move(options));
    const std::string definition = document("ExpressionSetDefinition",
                                            "    <versions>\n        <fullName>V1</fullName>\n    </versions>\n"
                                            "    <versions>\n        <fullName>V2</fullName>\n    </versions>\n"
                                            "    <versions>\n        <fullName>V3</fullName>\n    </versions>\n"
                                            "    <usageSubtype>RevenueCloud</usageSubtype>\n");
    const auto version = [](std::string name) {
        (void)name;
        return document("ExpressionSetDefinitionVersion", "<expressionSetDefinition>Def</expressionSetDefinition>\n");
    };
    // Of the nested versions V1, V2 and V3, the first two have rows of their own. The note
    // separates them, so a reader sees that V3 is not sent by this package.
    std::vector<ComponentDifference> rows = {row("ExpressionSetDefinition", "Def", definition, ChangeKind::Add),
                                             row("ExpressionSetDefinitionVersion", "V1", version("V1")),
                                             row("ExpressionSetDefinitionVersion", "V2", version("V2")),
                                             row("PricingRecipe", "R", document("Flow", ""))};
    // This step needs no answer from an org here, and it returns its result directly, without an
    // error case to check first.
    const auto filtering = app::adaptation::filter_expression_set_definitions(*h.ports.core, *s, rows);
    EXPECT_EQ(filtering.notes.at(key("ExpressionSetDefinition", "Def")),
              "Sent as a shell without its 3 nested version(s); version rows in this package: V1, V2; 1 nested "
              "version(s) not in this package: V3. usageSubtype RevenueCloud left out: the comparison's API version "
              "67.0 is below 68.0, the lowest measured to accept it.");
    // The three versions and the gated tag were the entire body, so cutting them leaves just the
    // root element.
    EXPECT_EQ(rows[0].source.document, document("ExpressionSetDefinition", ""));
    ASSERT_EQ(filtering.failed.size(), 1u);
    EXPECT_EQ(filtering.failed[0].message,
              "The Pricing Recipe document of R could not be read: root element must be PricingRecipe.");
    EXPECT_EQ(rows.size(), 3u);
}

}  // namespace
}  // namespace ambrel::adaptation_tests
