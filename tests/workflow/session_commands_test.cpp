/*
 * Drives a scripted workflow controller through writing a session to a JSON file, reading it back
 * and replaying it on later screens. Export merges what the screen holds live with the stored
 * state or deploy snapshot and then writes the file. Import checks the file at once, then resolves
 * endpoints and members in the background, so its results are read only after settle(). What an
 * import leaves for later screens travels as the pending scenario, which the review, container and
 * test screens consult for their preselections. Each test builds its own harness and scripted
 * answers, so none depends on another having run.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deploy_fixtures.hpp"
#include "named_file_exports.hpp"
#include "selection_support.hpp"
#include "session_export/session_scenario.hpp"
#include "support/test_paths.hpp"

namespace ambrel::workflow {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using metadata_types::LayoutComparisonMode;

using Names = std::vector<std::string>;

// The source lists the same members for every type.
void source_lists(Harness& h, const std::vector<std::string>& names) {
    // The lambda holds its own copy of the names because it runs later, when the controller asks
    // for a listing. It ignores endpoint, type and token, so a manifest spanning several types
    // resolves as long as the names of all of them are in the one list.
    h.use_cases->script.list_source_objects.answer_with(
        [names](const endpoint::DeployEndpoint&, MetadataType,
                const domain::CancellationToken&) -> app::UseCaseResult<std::vector<cli::catalogs::SalesforceObject>> {
            return members(names);
        });
}

// Returns a copy, so the result stays valid for comparison after the state moves on; it is empty
// when no scenario is waiting.
std::optional<PendingScenario> pending_of(Harness& h) {
    return with_state(h, [](State& state) { return state.pending_scenario; });
}

// Three rows of three different types. Tests pick some of them as chosen keys, and use names such
// as "Gone" that are absent here to provoke the unmatched path.
const std::vector<domain::ComponentDifference> kRows = {
    row(MetadataType::ApexClass, "Svc"), row(MetadataType::Flow, "Go"), row(MetadataType::Layout, "Account-Layout")};

// ---- Export ----

TEST(SessionExport, ScreensThatCannotBeExportedRefuseAndWriteNothing) {
    // One row per refusing screen: the state to move to and the exact sentence the user must get.
    struct Case {
        std::string name;
        WorkflowState screen;
        std::string message;
    };
    // Loading and returning share one sentence, as do deploying and quick deploying; the other
    // screens have their own. The texts are compared whole, so a change of wording has to be made
    // here too.
    const std::vector<Case> cases = {
        {"loading orgs", LoadingOrgsState{},
         "The session cannot be exported while the screen is still loading. Wait for it to finish."},
        {"returning", ReturningToSelectionState{},
         "The session cannot be exported while the screen is still loading. Wait for it to finish."},
        {"comparing", ComparingState{org("a"), org("b"), {}},
         "The session cannot be exported while the comparison is running. Wait for the differences."},
        {"target health", TargetHealthState{}, "The target health check is waiting for a decision."},
        {"deploying", DeployingState{},
         "The session cannot be exported while a deployment is running. Wait for the results screen."},
        {"quick deploying", QuickDeployingState{},
         "The session cannot be exported while a deployment is running. Wait for the results screen."},
        {"error", error_state("boom"),
         "The session cannot be exported from the error screen: no session content is left to write."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ambrel::testing::TempDir temp;
        Harness h;
        // A component is selected before the move, so the refusal that follows cannot be the one
        // for an empty selection.
        show_selecting(h, [](State& state) { state.manifest[MetadataType::Flow] = {"Go"}; });
        h.inner().transition(c.screen);
        h.settle();
        // The directory exists and the path could be written, which leaves the screen as the
        // reason for refusing. The later exists() check shows that no partial file was left behind
        // either.
        const auto answer = h.controller->export_session(temp.path() / "s.json", {});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.message);
        EXPECT_FALSE(fs::exists(temp.path() / "s.json"));
    }
    Harness h;
    h.controller->close();
    // The directory in this path does not exist, yet the expected sentence is about the closed
    // panel: that check comes before the disk is touched.
    EXPECT_EQ(h.controller->export_session("/nonexistent/s.json", {}).error(),
              "The session cannot be exported: the panel has been closed.");
}

// Exporting from the selection screen is not read-only: the names ticked on the screen are first
// stored in the manifest, and the file is written from the result.
TEST(SessionExport, TheSelectionScreenCommitsTheLiveSelection) {
    ambrel::testing::TempDir temp;
    Harness h;
    show_selecting(h, [](State& state) {
        state.orgs = listed_orgs({"dev", "qa"});
        state.source = org("dev");
        state.target = git_endpoint("/work/repos/app", "origin/main");
        state.current_type = MetadataType::ApexClass;
    });
    // Drops what was recorded during setup, so the count of one further down belongs to the export
    // alone.
    h.seen->clear();
    LiveScreenSelection live;
    // The live set holds bare names and gets its type from current_type. With ApexClass current,
    // "Svc" ends up in the manifest as ApexClass: {"Svc"}.
    live.current_selection = std::set<std::string>{"Svc"};
    ASSERT_TRUE(h.controller->export_session(temp.path() / "s.json", live));
    h.settle();
    ASSERT_EQ(h.seen->size(), 1U);
    // The controller's own state is checked here, not the file: the committed selection stays
    // after the export has finished.
    EXPECT_EQ(as_selecting(*h.state()).manifest, (ManifestSelection{{MetadataType::ApexClass, {"Svc"}}}));
    const std::string text = ambrel::testing::read_file(temp.path() / "s.json");
    auto read = session_export::SessionScenario::from_json(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->screen, session_export::Screen::Selecting);
    // No keys have been chosen for deployment yet, so the field is absent, which differs from the
    // empty set a review writes.
    EXPECT_FALSE(read->deploy_selection);
    EXPECT_EQ(read->source, (session_export::ScenarioEndpoint{session_export::ScenarioEndpoint::Org{"dev"}}));
    // Only the last part of the repository path is written: "/work/repos/app" becomes "app", next
    // to the branch "origin/main".
    EXPECT_EQ(read->target,
              (session_export::ScenarioEndpoint{session_export::ScenarioEndpoint::Git{"app", "origin/main"}}));
    // Searches the raw text rather than the parsed fields, so a local directory leaking into any
    // part of the file would be caught.
    EXPECT_EQ(text.find("/work/repos"), std::string::npos);
    EXPECT_GT(read->captured_at, 0U);
}

// The live selection is committed before the check for emptiness. The export is therefore refused,
// but the user's unticking of "Svc" is kept rather than rolled back.
TEST(SessionExport, AnEmptySelectionIsRefusedAndItsRemovalStays) {
    ambrel::testing::TempDir temp;
    Harness h;
    show_selecting(h, [](State& state) {
        state.current_type = MetadataType::ApexClass;
        state.manifest[MetadataType::ApexClass] = {"Svc"};
    });
    LiveScreenSelection live;
    // A set that is present but empty says that everything of the current type was unticked, so it
    // replaces the stored {"Svc"}.
    live.current_selection = std::set<std::string>{};
    const auto answer = h.controller->export_session(temp.path() / "s.json", live);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Select at least one component before exporting the session.");
    EXPECT_FALSE(fs::exists(temp.path() / "s.json"));
    h.settle();
    EXPECT_TRUE(as_selecting(*h.state()).manifest.empty());
}

// Covers a review exported first with no live selection and then with one, and shows that keys of
// data records do not reach the file.
TEST(SessionExport, TheReviewWritesTheLiveKeysAndLeavesRecordDataOut) {
    ambrel::testing::TempDir temp;
    DeployRoad road({kRows});
    {
        // The inner braces end the guard's life, so the lock is released before export_session is
        // called.
        auto guard = road.h.inner().lock();
        road.h.inner().state(guard).manifest = {{MetadataType::ApexClass, {"Svc"}}};
    }
    const auto path = temp.path() / "s.json";
    ASSERT_TRUE(road.h.controller->export_session(path, {}));
    auto read = session_export::read_session_scenario_file(path);
    ASSERT_TRUE(read) << read.error().message();
    // The parsed field is optional, so comparing it with an empty set also proves that it was
    // written: an absent field would not be equal.
    EXPECT_EQ(read->deploy_selection, app::compare::SelectedKeys{});
    EXPECT_EQ(read->permissions_mode, domain::FlsMode::None);
    EXPECT_EQ(read->screen, session_export::Screen::Reviewing);

    LiveScreenSelection live;
    // One metadata key and one data record key go in; only the Flow key is expected back, so the
    // record "R1" is filtered out on the way to the file.
    live.selected_keys =
        app::compare::SelectedKeys{key(MetadataType::Flow, "Go"), key(MetadataType::DataRecord(0), "R1")};
    live.fls_mode = domain::FlsMode::All;
    // Writes to the same path again, so the values read next also show that the second export
    // replaced the first.
    ASSERT_TRUE(road.h.controller->export_session(path, live));
    read = session_export::read_session_scenario_file(path);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->deploy_selection, (app::compare::SelectedKeys{key(MetadataType::Flow, "Go")}));
    EXPECT_EQ(read->permissions_mode, domain::FlsMode::All);
}

// The screens after the review have a stored deploy snapshot to draw on. The test selection screen
// and the results screen take different fields from it, so both are exported from the same
// snapshot.
TEST(SessionExport, DeployScreensTakeTheSnapshotAndTheLiveChoice) {
    ambrel::testing::TempDir temp;
    const auto path = temp.path() / "s.json";
    DeployRoad road({kRows});
    DeploySnapshot snapshot;
    snapshot.selected = {key(MetadataType::ApexClass, "Svc")};
    snapshot.fls_mode = domain::FlsMode::Additive;
    snapshot.deploy_mode = domain::DeployMode::ValidateOnly;
    // This name tells the two exports apart: the test selection screen must not write it, while
    // the results screen must.
    snapshot.test_names = std::vector<std::string>{"OldTest"};
    // The stored decision comes back from the file as the target health choice
    // DeployWithoutFixing.
    snapshot.decision = DeployWithoutFixing{};
    {
        auto guard = road.h.inner().lock();
        State& state = road.h.inner().state(guard);
        state.manifest = {{MetadataType::ApexClass, {"Svc"}}};
        state.deploy_snapshot = snapshot;
    }
    // The screen state carries its own selection and modes, filled here from the snapshot so that
    // the two agree.
    road.h.inner().transition(SelectingTestsState{road.session(),
                                                  kRows,
                                                  {},
                                                  snapshot.selected,
                                                  snapshot.fls_mode,
                                                  snapshot.deploy_mode,
                                                  std::nullopt,
                                                  std::nullopt});
    ASSERT_TRUE(road.h.controller->export_session(path, {}));
    const std::string tests_text = ambrel::testing::read_file(path);
    // With no live choice of tests, the screen writes an empty list instead of falling back to
    // "OldTest". The raw text is searched so that an empty array cannot be confused with a missing
    // field.
    EXPECT_NE(tests_text.find("\"apexTests\": []"), std::string::npos);
    auto read = session_export::SessionScenario::from_json(tests_text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->deploy_selection, snapshot.selected);
    EXPECT_EQ(read->deploy_mode, domain::DeployMode::ValidateOnly);
    // The mode can still change while tests are being chosen, so it is marked as not final; the
    // results export below marks it final.
    EXPECT_FALSE(read->deploy_mode_is_final);
    EXPECT_EQ(read->target_health, session_export::TargetHealthChoice::DeployWithoutFixing);

    deployment::DeploymentSummary summary;
    // Deliberately differs from the ValidateOnly in the snapshot. Reading AllOrNothing back proves
    // that the results screen takes the mode from the summary, while the test names still come
    // from the snapshot.
    summary.deploy_mode = domain::DeployMode::AllOrNothing;
    road.h.inner().transition(ResultsState{summary});
    ASSERT_TRUE(road.h.controller->export_session(path, {}));
    read = session_export::read_session_scenario_file(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->screen, session_export::Screen::Results);
    EXPECT_EQ(read->deploy_mode, domain::DeployMode::AllOrNothing);
    EXPECT_TRUE(read->deploy_mode_is_final);
    EXPECT_EQ(read->apex_tests, (std::vector<std::string>{"OldTest"}));
}

TEST(SessionExport, AFailedWriteAnswersWithTheSanitisedReasonAndAnExistingFileIsReplaced) {
    ambrel::testing::TempDir temp;
    Harness h;
    show_selecting(h, [](State& state) { state.manifest[MetadataType::Flow] = {"Go"}; });
    // The parent directory "missing" is never created, so the write fails with the system's own
    // reason, which the answer must carry after the path.
    const auto answer = h.controller->export_session(temp.path() / "missing" / "s.json", {});
    ASSERT_FALSE(answer);
    // The path is said with the reason, as every other refusal of a named path says it.
    EXPECT_EQ(answer.error(), "Could not write the session file: " + (temp.path() / "missing" / "s.json").string() +
                                  ": No such file or directory.");
    // The old text is not JSON, so the successful read afterwards proves that the whole content
    // was replaced, with no remains of it after the new text.
    const auto path = write_file(temp.path() / "s.json", "old content that is longer than nothing");
    ASSERT_TRUE(h.controller->export_session(path, {}));
    EXPECT_TRUE(session_export::read_session_scenario_file(path));
    EXPECT_EQ(fs::directory_entry(temp.path()).exists(), true);
    // One entry is the session file itself; a second would mean that a temporary file from either
    // the failed or the successful write was left in the directory.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path())) ++entries;
    EXPECT_EQ(entries, 1U);
}

// The path the user names is written through a link, keeps its mode, and is refused untouched when it is
// not a regular file or its own bits refuse the writer; a failed write keeps what was there, and an
// empty path writes nothing.
TEST(SessionExport, WritesIntoTheFileTheUserNamed) {
    Harness h;
    show_selecting(h, [](State& state) { state.manifest[MetadataType::Flow] = {"Go"}; });
    // Holds the harness by reference, so it must not outlive this test. The shared helpers call it
    // with paths of their own, and the Flow in the manifest keeps each call from being refused as
    // an empty selection.
    const testing::Export export_to = [&h](const fs::path& path) { return h.controller->export_session(path, {}); };
    testing::expect_exports_to_named_paths("Could not write the session file: ", export_to,
                                           "\"screen\": \"SELECTING\"");
    testing::expect_a_failed_write_keeps_the_old_content("Could not write the session file: ", export_to);
    testing::expect_an_empty_path_writes_nothing("Could not write the session file: ", export_to);
}

// ---- Import ----

TEST(SessionImport, ExportThenImportThenCompareReachesTheSameReview) {
    // The full round trip: compare and choose keys, export, import into a second controller,
    // compare again, and find the same rows with the same keys chosen.
    ambrel::testing::TempDir temp;
    const auto path = temp.path() / "release.json";
    // The original session: reviewing a comparison of dev against qa with two keys chosen.
    Harness original;
    show_selecting(original, [](State& state) {
        state.orgs = listed_orgs({"dev", "qa"});
        state.source = org("dev");
        state.target = org("qa");
        // The manifest holds only the Flow. "Svc" is passed to compare_with_options and joins it
        // under the current type, so two types are compared and later exported.
        state.current_type = MetadataType::ApexClass;
        state.manifest = {{MetadataType::Flow, {"Go"}}};
    });
    RowSession first({kRows});
    original.use_cases->script.compare_endpoints_with_settings.answer(first.session);
    ASSERT_TRUE(original.controller->compare_with_options({"Svc"}, LayoutComparisonMode::Elements, false, false));
    original.settle();
    ASSERT_EQ(original.kind(), "reviewing");
    LiveScreenSelection live;
    // Two of the three rows are chosen and the Layout is left out, so a replay that simply
    // selected every row would fail.
    live.selected_keys = app::compare::SelectedKeys{key(MetadataType::ApexClass, "Svc"), key(MetadataType::Flow, "Go")};
    live.fls_mode = domain::FlsMode::Additive;
    ASSERT_TRUE(original.controller->export_session(path, live));

    // A fresh controller on another workstation with the same aliases.
    Harness replay;
    show_selecting(replay, [](State& state) { state.orgs = listed_orgs({"dev", "qa"}); });
    // Imported members are checked against the source's listing; without both names here, one
    // would be skipped with a warning.
    source_lists(replay, {"Svc", "Go"});
    const auto id = replay.controller->import_session(path);
    ASSERT_TRUE(id);
    // Has to be read before settle(), while the import is still the running operation.
    EXPECT_EQ(replay.controller->state_snapshot().active_operation, "importSession");
    replay.settle();
    const auto& selecting = as_selecting(*replay.state());
    ASSERT_TRUE(selecting.import_summary);
    EXPECT_EQ(selecting.import_summary->warnings, Names{});
    // Counts members, not files or types: one ApexClass and one Flow make two.
    EXPECT_EQ(selecting.import_summary->imported, 2U);
    EXPECT_EQ(selecting.source, org("dev"));
    EXPECT_EQ(selecting.target, org("qa"));
    EXPECT_EQ(selecting.manifest,
              (ManifestSelection{{MetadataType::ApexClass, {"Svc"}}, {MetadataType::Flow, {"Go"}}}));
    EXPECT_EQ(selecting.current_type, MetadataType::ApexClass);

    RowSession second({kRows});
    replay.use_cases->script.compare_endpoints_with_settings.answer(second.session);
    ASSERT_TRUE(replay.controller->compare_with_options({"Svc"}, LayoutComparisonMode::Elements, false, false));
    replay.settle();
    ASSERT_EQ(replay.kind(), "reviewing");
    // The same comparison was asked for, and the review preselects what the original user chose.
    EXPECT_EQ(std::get<2>(replay.use_cases->script.compare_endpoints_with_settings.calls()[0]),
              std::get<2>(original.use_cases->script.compare_endpoints_with_settings.calls()[0]));
    // Both reviews are compared with each other rather than with fixed values, so the test holds
    // whatever the rows contain.
    const auto& before = std::get<ReviewingState>(*original.state());
    const auto& after = std::get<ReviewingState>(*replay.state());
    EXPECT_EQ(after.rows, before.rows);
    ASSERT_TRUE(after.scenario);
    EXPECT_EQ(after.scenario->selected, *live.selected_keys);
    EXPECT_EQ(after.scenario->fls_mode, live.fls_mode);
    EXPECT_TRUE(after.scenario->unmatched.empty());
    // A review does not settle on a deploy mode, so the exported file gives the replay none to
    // preselect.
    EXPECT_FALSE(after.scenario->deploy_mode);
}

// Problems that the file's own content reveals are reported straight away: no operation starts, no
// listing is requested, and the selection, endpoints and earlier pending scenario stay as they
// were.
TEST(SessionImport, DamagedFilesShowTheirMessageAndChangeNothing) {
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    // Grows by 12 bytes a turn until it passes the size limit, and is then closed properly. The
    // result is well-formed JSON, so size is the only ground for refusing it.
    std::string huge = R"({"version": 4, "capturedAt": 1, "comparisonManifest": {"Flow": [)";
    while (huge.size() <= session_export::kMaxScenarioFileBytes) huge += "\"AFlowName\",";
    huge += "\"Z\"]}}";
    // The positions in the messages can be checked by hand. The truncated text is 68 characters
    // long and the parser reports column 69, just past its end. In the UTF-8 case 68 bytes precede
    // the bad one, so its offset counted from zero is 68. With the duplicated "screen" key the
    // first value is valid and the second is not, so the error shows that the later one is not
    // ignored.
    const std::vector<Case> cases = {
        {"truncated", R"({"version": 4, "capturedAt": 1, "comparisonManifest": {"Flow": ["Go")",
         "Could not parse the session scenario file: unexpected end of input at line 1 column 69"},
        {"wrong version", R"({"version": 7, "capturedAt": 1})",
         "Unsupported session scenario format version 7 (supported versions: 1, 2, 3 and 4)."},
        {"wrong member type", R"({"version": 4, "capturedAt": 1, "apexTests": {"a": 1}})",
         "The session scenario file has an invalid \"apexTests\" field."},
        {"unknown type id", R"({"version": 4, "capturedAt": 1, "comparisonManifest": {"Gadget": ["x"]}})",
         "Unknown metadata type \"Gadget\" in the session scenario file."},
        {"duplicate keys, the broken one last", R"({"version": 4, "capturedAt": 1, "screen": "RESULTS", "screen": 3})",
         "The session scenario file has an invalid \"screen\" field."},
        {"invalid UTF-8", "{\"version\": 4, \"capturedAt\": 1, \"source\": {\"kind\": \"org\", \"alias\": \"\xFF\"}}",
         "Could not read the session scenario file: invalid UTF-8 sequence of 1 byte at byte offset 68"},
        {"huge member list", huge, "The session scenario file is too large (limit 5 MB)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ambrel::testing::TempDir temp;
        const auto path = write_file(temp.path() / "s.json", c.text);
        Harness h;
        // A manifest and a pending scenario with recognisable values, so that an import that
        // cleared or replaced them before failing would show.
        const ManifestSelection kept = {{MetadataType::Layout, {"Kept"}}};
        PendingScenario earlier;
        earlier.deploy_mode = domain::DeployMode::ValidateOnly;
        show_selecting(h, [&](State& state) {
            state.orgs = listed_orgs({"dev"});
            state.source = org("dev");
            state.manifest = kept;
            state.pending_scenario = earlier;
        });
        // A full copy, because the live state is what the import might change.
        const State before = h.copy_of_state();
        EXPECT_FALSE(h.controller->import_session(path));
        h.settle();
        const auto& screen = as_selecting(*h.state());
        EXPECT_EQ(screen.error_message, c.message);
        const State after = h.copy_of_state();
        EXPECT_EQ(after.manifest, before.manifest);
        EXPECT_EQ(after.source, before.source);
        EXPECT_EQ(after.target, before.target);
        EXPECT_EQ(after.pending_scenario, before.pending_scenario);
        // An unchanged id shows that the refusal came before any operation was begun, and the
        // listing count of zero below says the same from the outside.
        EXPECT_EQ(after.operation_id, before.operation_id);
        EXPECT_EQ(h.use_cases->script.list_source_objects.count(), 0U);
    }
}

TEST(SessionImport, OnlyTheSelectionScreenImports) {
    ambrel::testing::TempDir temp;
    // The smallest file used here that is accepted elsewhere, so the refusal comes from the review
    // screen and not from the content.
    const auto path = write_file(temp.path() / "s.json", R"({"version": 4, "capturedAt": 1})");
    DeployRoad road({kRows});
    EXPECT_FALSE(road.h.controller->import_session(path));
    road.h.settle();
    EXPECT_EQ(road.h.kind(), "reviewing");
    EXPECT_FALSE(pending_of(road.h));
}

// An endpoint that cannot be matched does not fail the import. Each problem adds a warning, and
// whatever depended on that endpoint is left alone.
TEST(SessionImport, EndpointsThatCannotBeRestoredBecomeWarnings) {
    ambrel::testing::TempDir temp;
    // The alias is "Dev" while the configured org is "dev": aliases are matched with their case,
    // so this one counts as unknown.
    const auto path = write_file(temp.path() / "s.json", R"({"version": 4, "capturedAt": 1,
        "source": {"kind": "org", "alias": "Dev"}, "target": {"kind": "git", "repository": "app", "branch": "main"},
        "comparisonManifest": {"Flow": ["Go"]}})");
    Harness h;
    show_selecting(h, [](State& state) {
        state.orgs = listed_orgs({"dev"});
        state.manifest = {{MetadataType::Layout, {"Kept"}}};
    });
    // The call still succeeds, since the file is valid; the losses appear only in the summary.
    ASSERT_TRUE(h.controller->import_session(path));
    h.settle();
    const auto& screen = as_selecting(*h.state());
    ASSERT_TRUE(screen.import_summary);
    EXPECT_EQ(screen.import_summary->warnings,
              (Names{"The source org alias 'Dev' from the session file is not configured locally and was not applied.",
                     "The target git endpoint 'app@main' from the session file cannot be restored and was not applied.",
                     "The comparison manifest was not applied because no source endpoint is available to validate it "
                     "against."}));
    EXPECT_EQ(screen.import_summary->imported, 0U);
    // With no source to check "Go" against, the file's manifest is dropped and the user's existing
    // one is kept rather than emptied.
    EXPECT_EQ(screen.manifest, (ManifestSelection{{MetadataType::Layout, {"Kept"}}}));
    EXPECT_FALSE(screen.source);
    // The scenario is stored for the later screens even though neither endpoint nor the manifest
    // could be applied.
    EXPECT_TRUE(pending_of(h));
}

TEST(SessionImport, AnAliasListedTwiceIsNotApplied) {
    // Two orgs share the alias, so it does not point to a single one. The answer is the warning
    // text, worded the same as for an alias that is not configured at all.
    const auto orgs = listed_orgs({"dev", "dev"});
    const auto resolved = resolve_scenario_endpoint(orgs, kSourceSide, {session_export::ScenarioEndpoint::Org{"dev"}});
    ASSERT_TRUE(std::holds_alternative<std::string>(resolved));
    EXPECT_EQ(std::get<std::string>(resolved),
              "The source org alias 'dev' from the session file is not configured locally and was not applied.");
}

TEST(SessionImport, MissingMembersAreSkippedAndAnEmptyManifestEmptiesTheSelection) {
    ambrel::testing::TempDir temp;
    Harness h;
    show_selecting(h, [](State& state) {
        state.orgs = listed_orgs({"dev"});
        state.source = org("dev");
        state.manifest = {{MetadataType::Layout, {"Kept"}}};
    });
    // The source knows "Go" but not "Gone", so one of the two members in the first file is
    // imported and the other becomes a warning.
    source_lists(h, {"Go"});
    const auto missing = write_file(temp.path() / "a.json", R"({"version": 3, "capturedAt": 1,
        "comparisonManifest": {"Flow": ["Go", "Gone"]}})");
    ASSERT_TRUE(h.controller->import_session(missing));
    h.settle();
    {
        // The inner block ends this reference before the second import changes the screen.
        const auto& screen = as_selecting(*h.state());
        ASSERT_TRUE(screen.import_summary);
        EXPECT_EQ(screen.import_summary->warnings,
                  (Names{"Member 'Gone' of type Flows was not found in the source org and was skipped."}));
        EXPECT_EQ(screen.import_summary->imported, 1U);
        // The import replaces the manifest instead of merging into it: the earlier Layout "Kept"
        // is gone.
        EXPECT_EQ(screen.manifest, (ManifestSelection{{MetadataType::Flow, {"Go"}}}));
    }
    // This file has no comparisonManifest at all, which is treated as an empty one. Since a source
    // is available, it is applied and clears the "Go" left by the first import, without counting
    // as an error.
    const auto empty = write_file(temp.path() / "b.json", R"({"version": 1, "capturedAt": 1})");
    ASSERT_TRUE(h.controller->import_session(empty));
    h.settle();
    const auto& screen = as_selecting(*h.state());
    ASSERT_TRUE(screen.import_summary);
    EXPECT_EQ(screen.import_summary->imported, 0U);
    EXPECT_TRUE(screen.manifest.empty());
}

// No listing answer is scripted here, so checking the file's members against the source ends in an
// error instead of a result.
TEST(SessionImport, AFailingResolutionKeepsTheEarlierPendingScenario) {
    ambrel::testing::TempDir temp;
    Harness h;
    PendingScenario earlier;
    earlier.deploy_mode = domain::DeployMode::AllOrNothing;
    show_selecting(h, [&](State& state) {
        state.orgs = listed_orgs({"dev"});
        state.source = org("dev");
        state.pending_scenario = earlier;
    });
    const auto path = write_file(temp.path() / "s.json", R"({"version": 4, "capturedAt": 1,
        "comparisonManifest": {"Flow": ["Go"]}, "deployMode": "BEST_EFFORT"})");
    // The import starts normally because the file is sound; the failure shows only after settle(),
    // unlike that of a damaged file.
    ASSERT_TRUE(h.controller->import_session(path));
    h.settle();
    EXPECT_EQ(as_selecting(*h.state()).error_message, "Salesforce operation failed.");
    // Still AllOrNothing and not the file's BEST_EFFORT: the new scenario is stored only once
    // resolution has succeeded.
    EXPECT_EQ(pending_of(h), earlier);
    // The interrupted import leaves the screen's listing marked as incomplete, as a cancelled one
    // does.
    EXPECT_TRUE(with_state(h, [](State& state) { return state.listing_incomplete; }));
}

TEST(SessionImport, ANewComparisonDropsThePendingScenario) {
    ambrel::testing::TempDir temp;
    Harness h;
    show_selecting(h, [](State& state) { state.orgs = listed_orgs({"dev"}); });
    // A deploy mode alone is enough to leave a pending scenario; no endpoint or manifest is
    // needed.
    const auto path =
        write_file(temp.path() / "s.json", R"({"version": 4, "capturedAt": 1, "deployMode": "VALIDATE_ONLY"})");
    ASSERT_TRUE(h.controller->import_session(path));
    h.settle();
    ASSERT_TRUE(pending_of(h));
    // Restarting begins a new comparison, so choices meant for the imported one must not carry
    // over to it.
    ASSERT_TRUE(h.controller->restart());
    EXPECT_FALSE(pending_of(h));
}

// ---- Replay ----

TEST(ScenarioReplay, TheReviewPreselectsTheKeysAmongTheRows) {
    // The stored keys are split by whether the comparison has a row for them: "Go" is selected,
    // while "Gone" turns into a message for the user.
    PendingScenario pending;
    pending.deploy_selection =
        app::compare::SelectedKeys{key(MetadataType::Flow, "Go"), key(MetadataType::ApexClass, "Gone")};
    pending.deploy_mode = domain::DeployMode::ValidateOnly;
    const auto scenario = reviewing_scenario(pending, kRows);
    ASSERT_TRUE(scenario);
    EXPECT_EQ(scenario->selected, (app::compare::SelectedKeys{key(MetadataType::Flow, "Go")}));
    EXPECT_EQ(scenario->unmatched,
              (Names{"Component 'Gone' of type Apex Classes from the scenario file was not found in this comparison "
                     "and was skipped."}));
    EXPECT_EQ(scenario->deploy_mode, domain::DeployMode::ValidateOnly);

    // A scenario with only a permissions mode still counts, with nothing selected and nothing
    // missing. One with no content, or none at all, yields no review scenario.
    PendingScenario mode_only;
    mode_only.permissions_mode = domain::FlsMode::None;
    const auto only = reviewing_scenario(mode_only, kRows);
    ASSERT_TRUE(only);
    EXPECT_TRUE(only->selected.empty());
    EXPECT_TRUE(only->unmatched.empty());
    EXPECT_FALSE(reviewing_scenario(PendingScenario{}, kRows));
    EXPECT_FALSE(reviewing_scenario(std::nullopt, kRows));
}

TEST(ScenarioReplay, ContainersTheTargetLacksAreReported) {
    // Matching needs both kind and name. The target has a Permission Set called "Sales", which
    // does not satisfy the Profile "Sales", so that one is reported together with "Ops".
    const ContainerChoice named = {{domain::FlsContainerKind::Profile, "Admin"},
                                   {domain::FlsContainerKind::PermissionSet, "Ops"},
                                   {domain::FlsContainerKind::Profile, "Sales"}};
    domain::FlsContainerChoice admin;
    admin.kind = domain::FlsContainerKind::Profile;
    admin.api_name = "Admin";
    domain::FlsContainerChoice sales_set;
    sales_set.kind = domain::FlsContainerKind::PermissionSet;
    sales_set.api_name = "Sales";
    EXPECT_EQ(scenario_unmatched_containers(named, {admin, sales_set}),
              (Names{"Permission Set 'Ops' from the scenario file was not found among the target's containers and was "
                     "skipped.",
                     "Profile 'Sales' from the scenario file was not found among the target's containers and was "
                     "skipped."}));
}

TEST(ScenarioReplay, TestsArePreselectedByExactName) {
    // The starting marks are true, false, true, so each later step shows whether the marks were
    // kept, replaced or cleared.
    std::vector<domain::ApexTestCandidate> candidates(3);
    candidates[0].name = "MyTest";
    candidates[0].preselected = true;
    candidates[1].name = "mytest2";
    candidates[2].name = "Other";
    candidates[2].preselected = true;
    PendingScenario pending;
    // With no test list in the scenario the candidates keep the marks they came with.
    preselect_scenario_tests(pending, candidates);
    EXPECT_TRUE(candidates[0].preselected);
    // "mytest" does not match "MyTest", because case counts, so the first candidate loses its
    // mark. "mytest2" matches exactly and gains one, and "Other" is not listed and loses its own.
    pending.apex_tests = std::vector<std::string>{"mytest", "mytest2"};
    preselect_scenario_tests(pending, candidates);
    EXPECT_FALSE(candidates[0].preselected);
    EXPECT_TRUE(candidates[1].preselected);
    EXPECT_FALSE(candidates[2].preselected);
    // An empty list is a choice of no tests and clears every mark, unlike the missing list above.
    pending.apex_tests = std::vector<std::string>{};
    preselect_scenario_tests(pending, candidates);
    for (const auto& candidate : candidates) EXPECT_FALSE(candidate.preselected);
}

TEST(ScenarioReplay, BackToTheReviewKeepsThePreselection) {
    DeployRoad road({kRows});
    PendingScenario pending;
    pending.deploy_selection = app::compare::SelectedKeys{key(MetadataType::Flow, "Go")};
    {
        auto guard = road.h.inner().lock();
        road.h.inner().state(guard).pending_scenario = pending;
    }
    // The screen is entered with an empty selection, so the "Go" found in the review afterwards
    // can only come from the stored pending scenario.
    road.h.inner().transition(SelectingTestsState{road.session(), kRows, {}, {}, {}, {}, std::nullopt, std::nullopt});
    road.h.controller->back_to_review();
    road.h.settle();
    const auto& reviewing = std::get<ReviewingState>(*road.h.state());
    ASSERT_TRUE(reviewing.scenario);
    EXPECT_EQ(reviewing.scenario->selected, *pending.deploy_selection);
}

}  // namespace
}  // namespace ambrel::workflow

namespace ambrel::workflow {
namespace {

using namespace testing;

// Puts a scenario in place as an import would have left it. The guard lives until the function
// returns, so the lock is free again when the test makes its next controller call.
void set_pending(DeployRoad& road, PendingScenario pending) {
    auto guard = road.h.inner().lock();
    road.h.inner().state(guard).pending_scenario = std::move(pending);
}

// The scenario's tests override the marks that the listing itself suggested, and its deploy mode
// is handed to the screen.
TEST(ScenarioReplay, TheTestScreenTakesTheScenarioTestsAndMode) {
    DeployRoad road({{row(MetadataType::ApexClass, "SvcTest")}});
    PendingScenario pending;
    pending.apex_tests = std::vector<std::string>{"OtherTest"};
    pending.deploy_mode = domain::DeployMode::ValidateOnly;
    set_pending(road, pending);
    // The marks are the reverse of what the scenario asks for: "MyTest" arrives marked and must
    // lose it, "OtherTest" arrives unmarked and must gain it.
    road.h.use_cases->script.list_apex_tests.answer(
        std::vector<domain::ApexTestCandidate>{{"MyTest", domain::TestCandidateOrigin::Session, true},
                                               {"OtherTest", domain::TestCandidateOrigin::Target, false}});
    // The call asks for AllOrNothing, yet the screen reports ValidateOnly as the scenario's mode,
    // so the two values are carried separately.
    ASSERT_TRUE(road.h.controller->deploy({key(MetadataType::ApexClass, "SvcTest")}, domain::FlsMode::None,
                                          domain::DeployMode::AllOrNothing));
    road.h.settle();
    const auto& screen = std::get<SelectingTestsState>(*road.h.state());
    ASSERT_EQ(screen.candidates.size(), 2U);
    EXPECT_FALSE(screen.candidates[0].preselected);
    EXPECT_TRUE(screen.candidates[1].preselected);
    EXPECT_EQ(screen.scenario_deploy_mode, domain::DeployMode::ValidateOnly);
}

TEST(ScenarioReplay, TheContainerScreenCarriesTheScenarioContainersAndWarnings) {
    DeployRoad road({{row(MetadataType::CustomField, "Account.X__c")}});
    PendingScenario pending;
    pending.permission_containers =
        ContainerChoice{{domain::FlsContainerKind::Profile, "Admin"}, {domain::FlsContainerKind::PermissionSet, "Ops"}};
    set_pending(road, pending);
    // The target offers only the Profile "Admin", which leaves "Ops" without a match.
    std::vector<domain::FlsContainerChoice> choices(1);
    choices[0].kind = domain::FlsContainerKind::Profile;
    choices[0].api_name = "Admin";
    road.h.use_cases->script.match_fls_containers.answer(choices);
    ASSERT_TRUE(road.h.controller->deploy({key(MetadataType::CustomField, "Account.X__c")}, domain::FlsMode::Additive,
                                          domain::DeployMode::AllOrNothing));
    road.h.settle();
    const auto& screen = std::get<SelectingFlsContainersState>(*road.h.state());
    // The scenario's list is passed on whole, including the unmatched "Ops"; what is missing is
    // reported beside it, not removed from it.
    EXPECT_EQ(screen.scenario_containers, pending.permission_containers);
    EXPECT_EQ(screen.scenario_unmatched_containers,
              (std::vector<std::string>{"Permission Set 'Ops' from the scenario file was not found among the target's "
                                        "containers and was skipped."}));
    // Stays empty because this pending scenario names no mode; the one passed to deploy() is not
    // put in its place.
    EXPECT_FALSE(screen.scenario_deploy_mode);
}

TEST(ScenarioReplay, ARefusedDeployReturnsToTheReviewWithThePreselection) {
    DeployRoad road({kRows});
    PendingScenario pending;
    pending.deploy_mode = domain::DeployMode::BestEffort;
    set_pending(road, pending);
    // No keys are given, so the deploy is refused. The review comes back with the reason, and its
    // scenario must still be there.
    EXPECT_FALSE(road.h.controller->deploy({}, domain::FlsMode::None, domain::DeployMode::BestEffort));
    road.h.settle();
    const auto& reviewing = std::get<ReviewingState>(*road.h.state());
    EXPECT_EQ(reviewing.error_message, "Select at least one deployable component.");
    ASSERT_TRUE(reviewing.scenario);
    EXPECT_EQ(reviewing.scenario->deploy_mode, domain::DeployMode::BestEffort);
}

}  // namespace
}  // namespace ambrel::workflow

namespace ambrel::workflow {
namespace {

using namespace testing;

TEST(SessionImport, ACancelledImportStoresNothing) {
    ambrel::testing::TempDir temp;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the import reads it.
    std::ofstream(temp.path() / "s.json") << R"({"version": 4, "capturedAt": 1, "deployMode": "VALIDATE_ONLY"})";
    Harness h;
    show_selecting(h, [](State& state) { state.orgs = listed_orgs({"dev"}); });
    const auto id = h.controller->import_session(temp.path() / "s.json");
    ASSERT_TRUE(id);
    // Cancelled before settle(), while the import is still under way; once it had finished, its
    // scenario would already be stored.
    ASSERT_TRUE(h.controller->cancel_operation(id));
    h.settle();
    EXPECT_FALSE(with_state(h, [](State& state) { return state.pending_scenario; }));
    // The cancelled import leaves the listing marked as incomplete.
    EXPECT_TRUE(with_state(h, [](State& state) { return state.listing_incomplete; }));
}

// The two files set different fields, so merging them would be visible.
TEST(SessionImport, ASecondImportReplacesThePendingScenario) {
    ambrel::testing::TempDir temp;
    std::ofstream(temp.path() / "a.json") << R"({"version": 4, "capturedAt": 1, "deployMode": "VALIDATE_ONLY"})";
    std::ofstream(temp.path() / "b.json") << R"({"version": 4, "capturedAt": 2, "permissionsMode": "ALL"})";
    Harness h;
    show_selecting(h, [](State& state) { state.orgs = listed_orgs({"dev"}); });
    ASSERT_TRUE(h.controller->import_session(temp.path() / "a.json"));
    h.settle();
    ASSERT_TRUE(h.controller->import_session(temp.path() / "b.json"));
    h.settle();
    // Only the second file's permissions mode is expected. Had the deploy mode of the first file
    // survived, the comparison would fail.
    PendingScenario expected;
    expected.permissions_mode = domain::FlsMode::All;
    EXPECT_EQ(with_state(h, [](State& state) { return state.pending_scenario; }), expected);
}

}  // namespace
}  // namespace ambrel::workflow
