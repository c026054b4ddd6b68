// The metadata retrieve service over the real gateway, runner and workspace, with the fake `sf`.

#include "metadata/retrieve/retrieve_service.hpp"

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_sf.hpp"
#include "metadata/retrieve/manifest/package_manifest_writer.hpp"
#include "metadata/retrieve/retrieve_pair.hpp"
#include "support/doubles.hpp"
#include "support/test_paths.hpp"

namespace ambrel::metadata::retrieve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ambrel::testing::TempDir;
using ambrel::testing::fake_sf::Answer;
using ambrel::testing::fake_sf::FakeSf;
using ambrel::testing::fake_sf::RecordedCall;
using ambrel::testing::fake_sf::Scenario;
using ambrel::testing::fake_sf::ScopedFakeSf;
using metadata_types::MetadataType;

// Root of the fixture orgs that the fake `sf` copies its retrieve answers from, shared by the
// scenarios below.
fs::path fixture_orgs_retrieve_service() { return ambrel::testing::tests_dir() / "fixtures" / "retrieve" / "orgs"; }
// Dereferences the lookup without a check, so the name passed must be one that from_api_name
// knows.
MetadataType generic(std::string_view api_name) { return *MetadataType::from_api_name(api_name); }

// Folds both outcomes into one string, so a single EXPECT_EQ can check either acceptance or the
// exact refusal. The defaults are valid aliases and no present objects, which lets a test vary
// just the argument it is about.
std::string invalid_input_message(const Selection& selection, const ObjectNames& present = {},
                                  std::string_view source = "src", std::string_view target = "tgt") {
    const auto valid = validate_inputs(source, target, selection, present);
    return valid ? std::string("(valid)") : valid.error().message();
}

TEST(RetrieveSelection, StripTable) {
    // Each row loses something for a different reason. The member standard-Account goes from two
    // types, ProductBundle and ConstraintModel go as whole types, Flow goes because its one member
    // was stripped, and Layout goes because it had no members to begin with.
    const Selection selection{{MetadataType::ApexClass, {"standard-Account", "Util"}},
                              {generic("CustomTab"), {"standard-Account", "standard-1x", "Tab__c"}},
                              {MetadataType::ProductBundle, {"Bundle"}},
                              {MetadataType::ConstraintModel, {"Model"}},
                              {MetadataType::Flow, {"standard-Only"}},
                              {MetadataType::Layout, {}}};
    // "standard-1x" survives while "standard-Account" does not, so the prefix alone is not enough
    // to strip a member; here the rest starts with a digit. No type is left behind with an empty
    // member list.
    EXPECT_EQ(strip_documentless_members(selection),
              (Selection{{MetadataType::ApexClass, {"Util"}}, {generic("CustomTab"), {"Tab__c", "standard-1x"}}}));
}

// The rules differ by type, so the same character can pass in one row and fail in another: a
// hyphen is fine in a Layout or Audience name but not in a Flow name.
TEST(RetrieveSelection, ValidationTable) {
    struct Case {
        MetadataType type;
        std::string name;
        bool valid;
    };
    // For object-qualified types the part before the first point must be an object name:
    // "Account..Partner" passes as Account plus ".Partner", while "Acc-ount.Partner" fails on its
    // hyphen. The NUL row passes a length of 8 (3 + 1 + 4 bytes) because a plain literal would end
    // at the NUL and test the name "Nul" instead.
    const std::vector<Case> cases{
        {MetadataType::ApexClass, "Util", true},
        {MetadataType::ApexClass, "Util.cls", false},
        {MetadataType::ApexClass, "1Util", false},
        {MetadataType::CustomField, "Account", true},
        {MetadataType::CustomField, "Account.Name", false},
        {MetadataType::Flow, "My-Flow", false},
        {MetadataType::Layout, "Account-Account Layout", true},
        {MetadataType::Layout, "AccountLayout", false},
        {MetadataType::Layout, "Account-Layout ", false},
        {MetadataType::Layout, "a/b-c", false},
        {generic("Profile"), "Custom: Marketing Profile", true},
        {generic("Profile"), "a/b", false},
        {generic("Profile"), "..", false},
        {generic("CustomLabel"), "Greeting_Text", true},
        {generic("CustomLabel"), "Greeting.Text", false},
        {generic("AssignmentRule"), "Lead.Standard Rule", true},
        {generic("AssignmentRule"), "Lead", false},
        {generic("AssignmentRule"), "Lead.a/b", false},
        {generic("RecordType"), "Account.Partner", true},
        {generic("RecordType"), ".Account", false},
        {generic("RecordType"), "Account.", false},
        {generic("RecordType"), "Account..Partner", true},
        {generic("RecordType"), "Account.a/b", false},
        {generic("RecordType"), "Acc-ount.Partner", false},
        {generic("CustomTab"), "standard-1x", true},
        // Real member names of generic types: hyphens, spaces, apostrophes and points pass; only what
        // could make a path or break a manifest line is refused.
        {generic("Audience"), "Default_E-Bikes", true},
        {generic("Audience"), "Partner's Audience", true},
        {generic("Audience"), "Sales Q1.Final", true},
        {generic("Audience"), ".hidden", true},
        {generic("Audience"), "", false},
        {generic("Audience"), ".", false},
        {generic("Audience"), "..", false},
        {generic("Audience"), "a/b", false},
        {generic("Audience"), "a\\b", false},
        {generic("Audience"), "Line\nBreak", false},
        {generic("Audience"), "Carriage\rReturn", false},
        {generic("Audience"), std::string("Nul\0Char", 8), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type.wire_id()) + " " + c.name);
        // Each name is checked alone, so a refusal can come from that row only. The message
        // repeats the name unchanged, including line breaks or a NUL.
        EXPECT_EQ(invalid_input_message({{c.type, {c.name}}}),
                  c.valid ? "(valid)" : "Invalid Salesforce object API name: " + c.name);
    }
    // The present object names go through validation too, even when nothing is selected. "Account"
    // passes first, and the message names the one that failed.
    EXPECT_EQ(invalid_input_message({}, {"Account", "Bad Name"}), "Invalid Salesforce object API name: Bad Name");
    EXPECT_EQ(invalid_input_message({}, {}, " \t", "tgt"), "Source alias must not be blank");
    // The two bytes are the UTF-8 form of U+00A0, the no-break space, so blank means more than
    // ASCII spaces and tabs.
    EXPECT_EQ(invalid_input_message({}, {}, "src", "\xC2\xA0"), "Target alias must not be blank");
}

TEST(RetrieveSelection, SideSelectionsAndTheEmptyDeltaTest) {
    const Selection selection{{MetadataType::CustomField, {"Account", "Contact"}},
                              {MetadataType::Layout, {"Account-Account Layout"}}};
    // CustomField members are object names, so they are cut down to the objects present in the
    // target: Account goes and Contact stays. Layout members are not object names and pass through
    // unfiltered.
    EXPECT_EQ(target_scoped(selection, {"Contact"}), (Selection{{MetadataType::CustomField, {"Contact"}},
                                                                {MetadataType::Layout, {"Account-Account Layout"}}}));
    // With no present object the CustomObject entry loses its one member, and the type itself must
    // go too, or the result would not equal an empty Selection.
    EXPECT_EQ(target_scoped({{MetadataType::CustomObject, {"Account"}}}, {}), Selection{});
    // The delta is what is wanted minus what is already there, worked out per type: {Account,
    // Contact} minus {Account} leaves Contact, and Layout, which the second map lacks, stays
    // whole.
    EXPECT_EQ(
        manifest_delta(selection, {{MetadataType::CustomField, {"Account"}}}),
        (Selection{{MetadataType::CustomField, {"Contact"}}, {MetadataType::Layout, {"Account-Account Layout"}}}));
    EXPECT_TRUE(retrieve_delta_is_empty(selection, selection, {}, RetrieveScope::Source));
    // The same selection on both sides is an empty delta for the source but not for the target,
    // where earlier retrieves are not subtracted. The Layout member remains even with no present
    // objects.
    EXPECT_FALSE(retrieve_delta_is_empty(selection, selection, {}, RetrieveScope::Target));
    // Here the target delta is empty for another reason: its one member names an object that is
    // not present, so scoping removes it.
    EXPECT_TRUE(retrieve_delta_is_empty({}, {{MetadataType::CustomField, {"Account"}}}, {}, RetrieveScope::Target));
}

// A workspace root, the fake `sf` answering from the fixture orgs, and the service.
struct RetrieveServiceHarness {
    // The default scenario answers each retrieve from the fixture orgs. Tests that need failures,
    // delays or a limited set of aliases pass their own.
    explicit RetrieveServiceHarness(
        Scenario scenario = Scenario().on_prefix({"project", "retrieve", "start"},
                                                 Answer().retrieve_from(fixture_orgs_retrieve_service()))) {
        fake.write(scenario);
        installed.emplace(fake);
    }
    workspace::WorkspaceLocation location() const {
        return *workspace::WorkspaceTrustAnchor::at(anchor.path()).workspace_at(anchor.path() / "quillary");
    }
    // Builds a new service per call, so what carries over between calls in a test is the workspace
    // on disk, the fake's call log and the token, not service state. The "65.0" here must match
    // the version used to render the expected manifests.
    MetadataRetrieveService service() const { return MetadataRetrieveService{location(), "65.0", 60s, gateway}; }
    // The workspace roots left in the plugin temp parent.
    std::size_t roots() const {
        const fs::path parent = anchor.path() / "quillary";
        // The parent exists only once a workspace has been made, and directory_iterator throws on
        // a missing folder, so a missing parent counts as zero roots.
        if (!fs::exists(parent)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(parent), fs::directory_iterator()));
    }

    FakeSf fake;
    // Optional so that the constructor body can build it after the scenario is written; a plain
    // member would be constructed before the body runs. Declared after `fake`, it is also
    // destroyed before it.
    std::optional<ScopedFakeSf> installed;
    TempDir anchor;
    // Real gateway and real process runner: only the executable is fake, so arguments, working
    // directory and exit codes pass through an actual child process.
    cli::SfCliGateway gateway{ambrel::testing::fake_sf::executable().string(),
                              std::make_unique<process::DefaultProcessRunner>()};
    ambrel::testing::TestToken token;
};

TEST(MetadataRetrieveService, AFirstSourceRetrieveRunsOnceForManyTypesAndMembers) {
    RetrieveServiceHarness h;
    // "Missing" has no class in the fixture orgs, and Contact is not in the present objects passed
    // below. Neither may fail the retrieve, because other members do produce files.
    const Selection selection{{MetadataType::ApexClass, {"Util", "Missing"}},
                              {MetadataType::CustomObject, {"Account"}},
                              {MetadataType::CustomField, {"Account", "Contact"}},
                              {MetadataType::Layout, {"Account-Account Layout"}}};
    auto retrieved = h.service().retrieve("src", "tgt", selection, {"Account"}, RetrieveScope::Source, h.token);
    ASSERT_TRUE(retrieved) << retrieved.error().message();
    // Only object-listed members count as missing objects. Contact is absent from {"Account"} and
    // is reported; the class "Missing" is not an object and does not appear here.
    EXPECT_EQ(retrieved->missing_objects, (ObjectNames{"Contact"}));
    const auto& workspace = *retrieved->workspace;
    // The source manifest holds the full selection, Contact and "Missing" included: present
    // objects narrow the target scope, not this one.
    EXPECT_EQ(ambrel::testing::read_file(workspace.source_project() / "manifest" / "package.xml"),
              manifest::PackageManifestWriter("65.0").render_types(selection));
    const fs::path out = workspace.source_project() / "force-app/main/default";
    EXPECT_TRUE(fs::is_regular_file(out / "classes/Util.cls"));
    EXPECT_TRUE(fs::is_regular_file(out / "objects/Account/fields/Rating__c.field-meta.xml"));
    EXPECT_TRUE(fs::is_regular_file(out / "layouts/Account-Account Layout.layout-meta.xml"));
    const auto calls = h.fake.calls();
    // One process serves all four types. The ASSERT also guards the indexing of calls[0] below.
    ASSERT_EQ(calls.size(), 1u);
    // Arguments are checked by position: 0 to 2 are "project retrieve start", 4 is the manifest
    // path and 6 is the org alias. Adding or moving an option before them shifts these indexes.
    EXPECT_EQ(calls[0].args.at(6), "src");
    EXPECT_EQ(fs::path(calls[0].cwd), workspace.source_project());
    EXPECT_EQ(calls[0].args.at(4), (workspace.source_project() / "manifest" / "package.xml").string());
}

TEST(MetadataRetrieveService, TargetScopeRunsOnlyWhatTheTargetCanHave) {
    {
        SCOPED_TRACE("object-listed members and no present object: nothing runs");
        RetrieveServiceHarness h;
        // The empty present set leaves nothing of the CustomField entry after target scoping, and
        // the call still succeeds with a workspace.
        auto retrieved = h.service().retrieve("src", "tgt", {{MetadataType::CustomField, {"Account"}}}, {},
                                              RetrieveScope::Target, h.token);
        ASSERT_TRUE(retrieved) << retrieved.error().message();
        EXPECT_EQ(retrieved->missing_objects, (ObjectNames{"Account"}));
        EXPECT_TRUE(h.fake.calls().empty());
        // When nothing runs on the target side no manifest folder is written, yet the package
        // folder exists and is empty, so it can still be read as an org without metadata.
        EXPECT_FALSE(fs::exists(retrieved->workspace->target_project() / "manifest"));
        EXPECT_TRUE(fs::is_empty(retrieved->workspace->target_project() / "force-app/main/default"));
    }
    {
        SCOPED_TRACE("a Layout member still runs");
        RetrieveServiceHarness h;
        // The CustomField part is dropped as above, but the Layout member does not depend on
        // present objects, so one run remains.
        auto retrieved = h.service().retrieve(
            "src", "tgt",
            {{MetadataType::CustomField, {"Account"}}, {MetadataType::Layout, {"Account-Account Layout"}}}, {},
            RetrieveScope::Target, h.token);
        ASSERT_TRUE(retrieved) << retrieved.error().message();
        const auto calls = h.fake.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args.at(6), "tgt");
        EXPECT_EQ(fs::path(calls[0].cwd), retrieved->workspace->target_project());
        EXPECT_TRUE(fs::is_regular_file(retrieved->workspace->target_project() /
                                        "force-app/main/default/layouts/Account-Account Layout.layout-meta.xml"));
    }
}

TEST(MetadataRetrieveService, OnlyDocumentlessMembersMakeAnEmptySourceWorkspace) {
    RetrieveServiceHarness h;
    // The selection has a member, so it passes the check for an empty selection, and only
    // afterwards does stripping leave nothing to ask for. That is a success without a process run,
    // not an input error.
    auto retrieved = h.service().retrieve("src", "tgt", {{MetadataType::ProductBundle, {"Bundle"}}}, {},
                                          RetrieveScope::Source, h.token);
    ASSERT_TRUE(retrieved) << retrieved.error().message();
    EXPECT_TRUE(h.fake.calls().empty());
    // Unlike an empty target, the source project does get a manifest, rendered with no types.
    EXPECT_EQ(ambrel::testing::read_file(retrieved->workspace->source_project() / "manifest" / "package.xml"),
              manifest::PackageManifestWriter("65.0").render_types({}));
}

TEST(MetadataRetrieveService, InputErrorsAndCancellationComeBeforeAnyWorkspace) {
    RetrieveServiceHarness h;
    struct Case {
        const char* what;
        Selection selection;
        std::string message;
    };
    // A type with an empty member list counts as no selection at all: the check looks for members,
    // not for type entries.
    const std::vector<Case> cases{
        {"no members", {{MetadataType::ApexClass, {}}}, "At least one source object must be selected"},
        {"a refused name", {{MetadataType::ApexClass, {"Bad.Name"}}}, "Invalid Salesforce object API name: Bad.Name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto failed = h.service().retrieve("src", "tgt", c.selection, {}, RetrieveScope::Source, h.token);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), c.message);
        EXPECT_TRUE(failed.error().cleanup_errors.empty());
    }
    // Cancelled after the table has run, because the harness and its token are shared: a token
    // cancelled earlier would hide the input errors.
    h.token.cancel();
    const auto cancelled =
        h.service().retrieve("src", "tgt", {{MetadataType::ApexClass, {"Util"}}}, {}, RetrieveScope::Source, h.token);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "Salesforce metadata retrieve was cancelled");
    // Stronger than counting zero roots: the parent folder itself was never created. As all calls
    // used this one harness, it covers the refused inputs as well as the cancelled call.
    EXPECT_FALSE(fs::exists(h.anchor.path() / "quillary"));
    EXPECT_TRUE(h.fake.calls().empty());
}

TEST(MetadataRetrieveService, AFailedFirstRetrieveLeavesNoRoot) {
    // Naming the known orgs makes the fake refuse other aliases, so "nosuch" fails in the CLI
    // itself, after the inputs have passed validation.
    RetrieveServiceHarness h(Scenario().orgs({"src"}).on_prefix(
        {"project", "retrieve", "start"}, Answer().retrieve_from(fixture_orgs_retrieve_service())));
    const auto failed = h.service().retrieve("nosuch", "tgt", {{MetadataType::ApexClass, {"Util"}}}, {},
                                             RetrieveScope::Source, h.token);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("NamedOrgNotFoundError"));
    EXPECT_TRUE(failed.error().cleanup_errors.empty());
    // On a first retrieve the caller gets no workspace to clean up, so the service must leave none
    // behind when it fails. The empty cleanup_errors above shows that the removal had no trouble
    // either.
    EXPECT_EQ(h.roots(), 0u);

    // The second way to fail: the org is found, but no file arrives. "Missing" was tolerated next
    // to other members; alone it leaves no output, and that is an error carrying the CLI's own
    // explanation.
    RetrieveServiceHarness empty;
    const auto nothing = empty.service().retrieve("src", "tgt", {{MetadataType::ApexClass, {"Missing"}}}, {},
                                                  RetrieveScope::Source, empty.token);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(
        nothing.error().message(),
        "Salesforce metadata retrieve for alias 'src' produced no metadata output; Salesforce reported: Entity of "
        "type 'ApexClass' named 'Missing' cannot be found");
    EXPECT_EQ(empty.roots(), 0u);
}

TEST(MetadataRetrieveService, DeltaRetrievesAddToTheWorkspaceAndSkipWhatIsDone) {
    RetrieveServiceHarness h(
        Scenario()
            .orgs({"src", "tgt"})
            .on_prefix({"project", "retrieve", "start"}, Answer().retrieve_from(fixture_orgs_retrieve_service())));
    const Selection first{{MetadataType::ApexClass, {"Util"}}};
    auto retrieved = h.service().retrieve("src", "tgt", first, {}, RetrieveScope::Source, h.token);
    ASSERT_TRUE(retrieved) << retrieved.error().message();
    // This reference points into `retrieved`, which has to stay alive and unchanged through all
    // the delta calls below.
    const auto& workspace = *retrieved->workspace;

    EXPECT_TRUE(retrieve_delta_is_empty(first, first, {}, RetrieveScope::Source));
    const auto same =
        h.service().retrieve_delta("src", "tgt", workspace, first, first, {}, RetrieveScope::Source, h.token);
    ASSERT_TRUE(same) << same.error().message();
    // Still the one call of the first retrieve: an empty delta succeeds without starting a
    // process.
    EXPECT_EQ(h.fake.calls().size(), 1u);

    const Selection wider{{MetadataType::ApexClass, {"Util"}}, {MetadataType::CustomObject, {"Account"}}};
    const auto delta =
        h.service().retrieve_delta("src", "tgt", workspace, first, wider, {}, RetrieveScope::Source, h.token);
    ASSERT_TRUE(delta) << delta.error().message();
    // The present set is empty, so Account is reported as missing even though the source delta
    // retrieves it.
    EXPECT_EQ(delta->missing_objects, (ObjectNames{"Account"}));
    ASSERT_EQ(h.fake.calls().size(), 2u);
    // The manifest is replaced by one with just the new part. The selection went from {Util} to
    // {Util, Account}, so only Account is listed, and Util is not fetched again.
    EXPECT_EQ(ambrel::testing::read_file(workspace.source_project() / "manifest" / "package.xml"),
              manifest::PackageManifestWriter("65.0").render_types({{MetadataType::CustomObject, {"Account"}}}));
    const fs::path out = workspace.source_project() / "force-app/main/default";
    // Util.cls comes from the first retrieve, so the delta adds to the project tree and does not
    // clear it.
    EXPECT_TRUE(fs::is_regular_file(out / "classes/Util.cls"));
    EXPECT_TRUE(fs::is_regular_file(out / "objects/Account/Account.object-meta.xml"));

    // The target delta ignores the already-retrieved map.
    const auto target =
        h.service().retrieve_delta("src", "tgt", workspace, wider, {{MetadataType::Layout, {"Account-Account Layout"}}},
                                   {}, RetrieveScope::Target, h.token);
    ASSERT_TRUE(target) << target.error().message();
    ASSERT_EQ(h.fake.calls().size(), 3u);
    EXPECT_EQ(h.fake.calls()[2].args.at(6), "tgt");

    // A failing delta keeps the caller's workspace.
    const auto failed =
        h.service().retrieve_delta("nosuch", "tgt", workspace, wider, {{MetadataType::ApexClass, {"Missing"}}}, {},
                                   RetrieveScope::Source, h.token);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().cleanup_errors.empty());
    // The opposite of a failed first retrieve: a delta works in a workspace that the caller
    // already holds, so its failure must not remove the root.
    EXPECT_TRUE(fs::exists(workspace.root()));
}

TEST(RunRetrievePair, TheFirstFailureStopsTheOtherSide) {
    // The target fails after 500 ms, which normally gives the source time to start, while the
    // source would sleep for 30 s. Both delays are below the 60 s limit, so the message must say
    // "timed out: false".
    RetrieveServiceHarness h(
        Scenario()
            .on_contains({"--target-org", "src"}, Answer().sleep_ms(30000))
            .on_contains({"--target-org", "tgt"}, Answer().out(R"({"status": 1})").sleep_ms(500).exit_code(1)));
    TempDir projects;
    // The pair runner gets bare project folders here; the service that would normally prepare them
    // is not involved.
    for (const char* side : {"s", "t"}) fs::create_directories(projects.path() / side / "manifest");
    const auto result = run_retrieve_pair(h.gateway, 60s, SideRequest{"src", projects.path() / "s"},
                                          SideRequest{"tgt", projects.path() / "t"}, h.token);
    ASSERT_FALSE(result);
    // The reported side is the one that failed first in time, not the first argument. The exit
    // code comes from the process and "Some(1)" from the status field in its JSON output.
    EXPECT_EQ(
        result.error().message(),
        "Salesforce metadata retrieve failed for alias 'tgt' (exit code 1, CLI status Some(1), timed out: false)");
    // The source run (30 s) was stopped, or never started when the target failed first.
    EXPECT_GE(h.fake.calls().size(), 1u);
}

TEST(RunRetrievePair, AWorkerThatCannotStartIsCouldNotRun) {
    RetrieveServiceHarness h(Scenario().on_prefix({"project", "retrieve", "start"}, Answer().sleep_ms(30000)));
    TempDir projects;
    for (const char* side : {"s", "t"}) fs::create_directories(projects.path() / side / "manifest");
    // The source worker waits until the target's start was refused, so nothing of its own run can come first.
    std::promise<void> refused;
    // Shared so that the worker lambda can hold its own copy of the future and wait on it from
    // another thread.
    const std::shared_future<void> second_refused = refused.get_future().share();
    int started = 0;
    // Stands in for the normal way of starting a worker: it returns a running thread, or the
    // reason why none could be started.
    const WorkerStarter refuse_second = [&](std::function<void()> body) -> std::expected<std::thread, std::string> {
        // The source is started first, so the second call is the target's. The counter is a plain
        // int and relies on the starter not being called from two threads at once.
        if (++started == 2) {
            refused.set_value();
            return std::unexpected(std::string("Resource temporarily unavailable"));
        }
        // The wait is bounded, so if the second start never happens the worker goes on after 60 s
        // instead of hanging the test.
        return std::thread([second_refused, body = std::move(body)] {
            (void)second_refused.wait_for(60s);
            body();
        });
    };
    const auto result = run_retrieve_pair(h.gateway, 60s, SideRequest{"src", projects.path() / "s"},
                                          SideRequest{"tgt", projects.path() / "t"}, h.token, refuse_second);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Could not run Salesforce metadata retrieve for alias 'tgt'");
    // The detail is a fixed text: the starter's own reason, "Resource temporarily unavailable",
    // does not reach the caller.
    EXPECT_EQ(result.error().get_if<MetadataRetrieveError::CouldNotRun>()->detail, "metadata retrieve worker panicked");
}

}  // namespace
}  // namespace ambrel::metadata::retrieve
