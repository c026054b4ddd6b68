/*
 * Exercises importing, resolving, exporting and clearing a metadata manifest through a scripted
 * harness. An import test usually writes a package file to a temporary folder, puts the harness on
 * the selection screen, queues the listing answers, starts the command and calls settle; only then
 * are the screen, the log events and the recorded calls read. Listing answers have to be queued
 * before settle, because the listings run during it. The resolution tests bypass the controller
 * and pass their own cache and token to the resolver. Export and clear answer within the call, so
 * their results are checked without settling.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "metadata/retrieve/manifest/package_manifest_writer.hpp"
#include "named_file_exports.hpp"
#include "selection_support.hpp"
#include "support/test_paths.hpp"

namespace ambrel::workflow {
namespace {

namespace fs = std::filesystem;
using metadata_types::MetadataType;
using testing::as_selecting;
using testing::Harness;
using testing::members;
using testing::org;
using testing::show_selecting;
using testing::strategy_of;
using testing::with_state;
using testing::write_file;

using Names = std::vector<std::string>;
using NameSet = std::set<std::string>;

// A record data type, for the cases where the choice holds something a package file has no place
// for: resolution drops it and export treats a choice of nothing else as empty.
const MetadataType kSecondRecordType = MetadataType::DataRecord(1);

// Sections are written in the order given and neither merged nor sorted, so a test controls what
// the reader meets first. Names go in unescaped and must therefore hold no XML special characters.
std::string package(const std::vector<std::pair<std::string, Names>>& sections) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Package xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n";
    for (const auto& [name, names] : sections) {
        text += "<types>";
        for (const auto& member : names) text += "<members>" + member + "</members>";
        text += "<name>" + name + "</name></types>\n";
    }
    return text + "<version>65.0</version>\n</Package>\n";
}

// Starts each import from the source org "dev" with a Layout choice of "Previous", so a replaced
// choice can be told from one left alone. The callback runs last and may override these values, as
// the git source test does with the source.
void show_source(Harness& h, const std::function<void(State&)>& more = {}) {
    show_selecting(h, [&](State& state) {
        state.orgs = testing::listed_orgs({"dev"});
        state.source = org("dev");
        state.current_type = MetadataType::Layout;
        state.manifest[MetadataType::Layout] = {"Previous"};
        if (more) more(state);
    });
}

// ---- Import ----

TEST(ManifestImport, WildcardsAndMissingMembersAgainstTheSourceListing) {
    ambrel::testing::TempDir temp;
    // The file names Flow before ApexClass, while the listings are expected the other way round:
    // the order of listing does not follow the file. The class section mixes the wildcard, a name
    // the source lacks and a name the wildcard already covers.
    const auto file = write_file(temp.path() / "package.xml",
                                 package({{"Flow", {"Onboard"}}, {"ApexClass", {"*", "Ghost", "Alpha"}}}));
    Harness h;
    show_source(h);
    // Answers are taken in the order they were queued, so the classes must come first here.
    // Swapped, Alpha and Onboard would each be looked up in the wrong listing.
    h.use_cases->script.list_source_objects.answer(members({"Alpha", "Beta"}));
    h.use_cases->script.list_source_objects.answer(members({"Onboard"}));
    const auto id = h.controller->import_manifest(file);
    ASSERT_TRUE(id);
    // Read before settle: the command shows the loading screen and names its operation at once,
    // while the work itself is still queued.
    EXPECT_EQ(h.kind(), "loadingComponents");
    EXPECT_EQ(h.controller->state_snapshot().active_operation, "importManifest");
    h.settle();
    const auto& screen = as_selecting(*h.state());
    const ManifestSelection expected = {{MetadataType::ApexClass, {"Alpha", "Beta"}},
                                        {MetadataType::Flow, {"Onboard"}}};
    EXPECT_EQ(screen.manifest, expected);
    // The import holds no Layout, so the screen moves from there to the first type of the new
    // choice.
    EXPECT_EQ(screen.current_type, MetadataType::ApexClass);
    ASSERT_TRUE(screen.import_summary);
    // Two classes and one flow. Alpha is named by the wildcard and by itself but counts once, and
    // the skipped Ghost does not count.
    EXPECT_EQ(screen.import_summary->imported, 3U);
    EXPECT_EQ(screen.import_summary->warnings,
              (Names{"Member 'Ghost' of type Apex Classes was not found in the source org and was skipped."}));
    EXPECT_EQ(testing::names_of(screen.components), (Names{"Alpha", "Beta"}));
    const auto listed = h.use_cases->script.list_source_objects.calls();
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(std::get<1>(listed[0]), MetadataType::ApexClass);
    EXPECT_EQ(std::get<1>(listed[1]), MetadataType::Flow);
    EXPECT_EQ(h.log_events(), (Names{"operationStarted", "operationFinished"}));
    // A successful import leaves the listing complete; the failure test further down expects the
    // opposite.
    EXPECT_FALSE(with_state(h, [](State& s) { return s.listing_incomplete; }));
}

// A member the source branch does not keep is said to be missing from the branch, not from an org.
TEST(ManifestImport, AMemberAGitSourceLacksIsSaidToBeMissingFromItsBranch) {
    ambrel::testing::TempDir temp;
    const auto file = write_file(temp.path() / "package.xml", package({{"ApexClass", {"Ghost", "Alpha"}}}));
    Harness h;
    // Only the kind of source differs from an org import, and it alone decides whether the warning
    // speaks of a branch or an org.
    show_source(h, [](State& state) { state.source = testing::git_endpoint(); });
    h.use_cases->script.list_source_objects.answer(members({"Alpha"}));
    ASSERT_TRUE(h.controller->import_manifest(file));
    h.settle();
    const auto& screen = as_selecting(*h.state());
    ASSERT_TRUE(screen.import_summary);
    EXPECT_EQ(screen.import_summary->warnings,
              (Names{"Member 'Ghost' of type Apex Classes was not found in the source branch and was skipped."}));
}

// Objects and fields are both resolved from one listing of objects: the cache entry stored under
// the strategy of CustomField serves CustomObject as well. Two sections therefore cost one listing
// with an empty cache and none when that entry is there. The field Account.Name__c is looked up
// although the listing names only Account.
TEST(ManifestImport, EachListingStrategyIsListedAtMostOnce) {
    struct Case {
        std::string name;
        bool cached;
        std::size_t listings;
    };
    for (const auto& c : std::vector<Case>{{"not cached", false, 1}, {"cached", true, 0}}) {
        SCOPED_TRACE(c.name);
        ambrel::testing::TempDir temp;
        const auto file = write_file(temp.path() / "package.xml",
                                     package({{"CustomObject", {"Account"}}, {"CustomField", {"Account.Name__c"}}}));
        Harness h;
        show_source(h, [&](State& state) {
            if (c.cached) state.listing_cache[strategy_of(MetadataType::CustomField)] = members({"Account"});
        });
        // Queued in both cases; with the cache filled it stays unused, which the count below
        // confirms.
        h.use_cases->script.list_source_objects.answer(members({"Account"}));
        ASSERT_TRUE(h.controller->import_manifest(file));
        h.settle();
        EXPECT_EQ(h.use_cases->script.list_source_objects.count(), c.listings);
        EXPECT_EQ(h.kind(), "selecting");
    }
}

// Unknown types are a warning and not a failure, so the import still succeeds and replaces the
// previous choice, here with an empty one. With no type left to move to, Layout remains current,
// and nothing is asked of the source.
TEST(ManifestImport, UnsupportedTypesOnlyResolveToNothing) {
    ambrel::testing::TempDir temp;
    const auto file = write_file(temp.path() / "package.xml", package({{"NoSuchType", {"X"}}}));
    Harness h;
    show_source(h);
    ASSERT_TRUE(h.controller->import_manifest(file));
    h.settle();
    const auto& screen = as_selecting(*h.state());
    EXPECT_TRUE(screen.manifest.empty());
    EXPECT_EQ(screen.current_type, MetadataType::Layout);
    ASSERT_TRUE(screen.import_summary);
    EXPECT_EQ(screen.import_summary->imported, 0U);
    EXPECT_EQ(screen.import_summary->warnings, (Names{"Manifest type 'NoSuchType' is not supported and was skipped."}));
    EXPECT_EQ(h.use_cases->script.list_source_objects.count(), 0U);
}

// The cases fail at three successive stages: the size check, the parsing and the listing. All end
// alike, with the old choice kept and one failure event between the start and the end of the
// operation. The command itself still answers with an id, because the failure comes only after it
// has started.
TEST(ManifestImport, FailuresKeepThePreviousChoiceOnTheSelectionScreen) {
    struct Case {
        std::string name;
        std::string content;
        bool listing_fails;
        std::string message;
    };
    // The limit of 5 MB is 5 * 1024 * 1024 = 5,242,880 bytes, so the first content is one byte
    // over. It is no valid package either, so its message also shows that the size is judged
    // before the parsing.
    const std::vector<Case> cases = {
        {"too large", std::string(5'242'881, ' '), false, "The manifest file is too large (limit 5 MB)."},
        {"not a package", "<Other/>", false, "Could not parse package.xml: root element must be Package"},
        {"listing fails", package({{"ApexClass", {"A"}}}), true, "Salesforce operation failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ambrel::testing::TempDir temp;
        const auto file = write_file(temp.path() / "package.xml", c.content);
        Harness h;
        show_source(h);
        if (c.listing_fails) {
            // The text "boom" must not reach the screen; a general sentence is expected in its
            // place.
            h.use_cases->script.list_source_objects.answer(std::unexpected(app::WorkflowFailure::operation("boom")));
        }
        ASSERT_TRUE(h.controller->import_manifest(file));
        h.settle();
        const auto& screen = as_selecting(*h.state());
        EXPECT_EQ(screen.error_message, c.message);
        EXPECT_EQ(screen.manifest.at(MetadataType::Layout), (NameSet{"Previous"}));
        // The choice is back, but the component listing is still marked as incomplete.
        EXPECT_TRUE(with_state(h, [](State& s) { return s.listing_incomplete; }));
        EXPECT_EQ(h.log_events(), (Names{"operationStarted", "failure", "operationFinished"}));
    }
}

// Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
// does so here. An import that opened the path plainly would hang in settle, so the kind of file
// has to be found out without waiting.
TEST(ManifestImport, AFifoIsRefusedWithoutWaitingForAWriter) {
    ambrel::testing::TempDir temp;
    const auto piped = temp.path() / "package.xml";
    ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);
    Harness h;
    show_source(h);
    ASSERT_TRUE(h.controller->import_manifest(piped));
    h.settle();
    EXPECT_EQ(as_selecting(*h.state()).error_message, "Could not read the manifest file: not a regular file");
}

TEST(ManifestImport, AFileOfExactlyTheLimitIsRead) {
    ambrel::testing::TempDir temp;
    std::string text = package({{"ApexClass", {"A"}}});
    // Pads with spaces behind the closing tag, where XML allows white space, until the file has
    // exactly 5,242,880 bytes. It must still be accepted and parsed, which makes the limit
    // inclusive.
    text.append(5'242'880 - text.size(), ' ');
    const auto file = write_file(temp.path() / "package.xml", text);
    Harness h;
    show_source(h);
    h.use_cases->script.list_source_objects.answer(members({"A"}));
    ASSERT_TRUE(h.controller->import_manifest(file));
    h.settle();
    EXPECT_EQ(as_selecting(*h.state()).manifest, (ManifestSelection{{MetadataType::ApexClass, {"A"}}}));
}

// Both refusals come before the file is looked at, so a path that does not exist serves. Without a
// source the reason appears on the selection screen; on another screen the command only answers
// with no id and leaves that screen as it is.
TEST(ManifestImport, RefusedWithoutASourceOrOffTheSelectionScreen) {
    Harness h;
    show_selecting(h);
    EXPECT_FALSE(h.controller->import_manifest("/nowhere/package.xml"));
    EXPECT_EQ(as_selecting(*h.state()).error_message, std::string(kSelectSource));
    Harness off;
    off.inner().transition(LoadingOrgsState{});
    EXPECT_FALSE(off.controller->import_manifest("/nowhere/package.xml"));
    EXPECT_EQ(off.kind(), "loadingOrgs");
}

TEST(ManifestImport, AnImportWhoseSourceChangedEndsItsOperationWithoutApplying) {
    ambrel::testing::TempDir temp;
    const auto file = write_file(temp.path() / "package.xml", package({{"ApexClass", {"A"}}}));
    Harness h;
    show_source(h);
    h.use_cases->script.list_source_objects.answer(members({"A"}));
    ASSERT_TRUE(h.controller->import_manifest(file));
    // Runs the queues by hand but leaves out the ui queue, so the import has done its listing and
    // its result is not yet applied when the source changes.
    h.background->run_all();
    h.cleanup->run_all();
    h.background->run_all();
    with_state(h, [](State& state) {
        // Set directly in the state and not through a command, so the import itself has to notice
        // that its result belongs to another source.
        state.source = org("other");
        return 0;
    });
    h.settle();
    const State copy = h.copy_of_state();
    // Dropping the result must still close the operation, or the controller would go on showing an
    // import that has ended.
    EXPECT_FALSE(copy.active_operation.has_value());
    EXPECT_EQ(copy.operation_token, nullptr);
    const auto& screen = as_selecting(*h.state());
    EXPECT_EQ(screen.manifest, (ManifestSelection{{MetadataType::Layout, {"Previous"}}}));
    EXPECT_FALSE(screen.import_summary.has_value());
    // Members fetched from "dev" must not enter the cache, where they would later pass for members
    // of "other".
    EXPECT_TRUE(with_state(h, [](State& s) { return s.listing_cache.empty(); }));
    EXPECT_EQ(h.log_events(), (Names{"operationStarted", "operationFinished"}));
}

TEST(ManifestResolution, RecordDataTypesAreKeptOut) {
    Harness h;
    std::vector<std::string> notes = {"first"};
    // The record type is also handed over as the set of types to keep out. It disappears from the
    // result without adding a note, while the note already present is passed through.
    const ManifestSelection manifest = {{kSecondRecordType, {"row"}}, {MetadataType::ApexClass, {"A"}}};
    ListingCache cache;
    // With the class listing already cached, nothing has to be fetched, so both the fetched
    // listings and the count of calls stay at zero.
    cache[strategy_of(MetadataType::ApexClass)] = members({"A"});
    domain::NeverCancelled token;
    auto resolved = h.inner().resolve_manifest_against_source(manifest, {kSecondRecordType}, notes, cache, org("dev"),
                                                              std::nullopt, token);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->manifest, (ManifestSelection{{MetadataType::ApexClass, {"A"}}}));
    EXPECT_EQ(resolved->notes, (Names{"first"}));
    EXPECT_TRUE(resolved->fetched.empty());
    EXPECT_EQ(h.use_cases->script.list_source_objects.count(), 0U);
}

TEST(ManifestResolution, TheFirstListingFailureStopsTheResolution) {
    Harness h;
    std::vector<std::string> notes;
    // One answer for two types: the count of one below shows that Flow is not asked for after
    // ApexClass failed. The failure keeps its kind, so the caller can still tell a cancellation
    // from an error.
    h.use_cases->script.list_source_objects.answer(std::unexpected(app::WorkflowFailure::cancelled()));
    domain::NeverCancelled token;
    auto resolved =
        h.inner().resolve_manifest_against_source({{MetadataType::ApexClass, {"A"}}, {MetadataType::Flow, {"F"}}}, {},
                                                  notes, {}, org("dev"), std::nullopt, token);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind, app::FailureKind::Cancelled);
    EXPECT_EQ(h.use_cases->script.list_source_objects.count(), 1U);
}

// ---- Export and clear ----

TEST(ManifestExport, WritesTheChoiceWithTheShownNames) {
    ambrel::testing::TempDir temp;
    const auto file = temp.path() / "out.xml";
    // An existing file makes the export replace content and not merely create it.
    write_file(file, "old content");
    Harness h;
    show_selecting(h, [](State& state) {
        state.current_type = MetadataType::ApexClass;
        state.manifest[MetadataType::Flow] = {"F"};
        state.manifest[MetadataType::ProductBundle] = {"Bundle"};
    });
    // The names of the current type come with the call, since the state holds none for ApexClass
    // yet. They are given as B, A and end up sorted, as the choice keeps them in a set.
    ASSERT_TRUE(h.controller->export_manifest(file.string(), {"B", "A"}));
    // The product bundle is left out of the file but stays in the stored choice, as checked below.
    const ManifestSelection written = {{MetadataType::ApexClass, {"A", "B"}}, {MetadataType::Flow, {"F"}}};
    EXPECT_EQ(ambrel::testing::read_file(file),
              metadata::retrieve::manifest::PackageManifestWriter("65.0").render_types(written));
    EXPECT_NE(ambrel::testing::read_file(file).find("<version>65.0</version>"), std::string::npos);
    // The shown names were stored and the screen rebuilt.
    EXPECT_EQ(as_selecting(*h.state()).manifest.at(MetadataType::ApexClass), (NameSet{"A", "B"}));
    EXPECT_EQ(as_selecting(*h.state()).manifest.count(MetadataType::ProductBundle), 1U);
    // The folder must hold the exported file alone, so no temporary file may be left beside it.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(temp.path())) entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, (Names{"out.xml"}));
}

TEST(ManifestExport, Refusals) {
    struct Case {
        std::string name;
        bool selecting;
        ManifestSelection manifest;
        std::string message;
    };
    // The first three choices have nothing left once product bundles and record data are taken
    // out. The last holds a Flow that could be exported, so only the screen can be the reason for
    // its refusal.
    const std::vector<Case> cases = {
        {"only product bundles", true, {{MetadataType::ProductBundle, {"B"}}}, std::string(kManifestExportEmpty)},
        {"nothing chosen", true, {}, std::string(kManifestExportEmpty)},
        {"record data only", true, {{kSecondRecordType, {"r"}}}, std::string(kManifestExportEmpty)},
        {"review screen", false, {{MetadataType::Flow, {"F"}}}, std::string(kManifestExportOffScreen)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ambrel::testing::TempDir temp;
        Harness h;
        show_selecting(h, [&](State& state) {
            state.current_type = MetadataType::ApexClass;
            state.manifest = c.manifest;
        });
        // The screen changes after the choice was stored, so the state still holds something to
        // export.
        if (!c.selecting) h.inner().transition(LoadingOrgsState{});
        // Passing no shown names keeps the current type from adding members to the choice under
        // test.
        const auto answer = h.controller->export_manifest((temp.path() / "out.xml").string(), {});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.message);
        EXPECT_FALSE(fs::exists(temp.path() / "out.xml"));
    }
}

TEST(ManifestExport, AFailedWriteKeepsWhatWasThere) {
    ambrel::testing::TempDir temp;
    // A folder where the file should go cannot be replaced; its content stays.
    const auto target = temp.path() / "package.xml";
    fs::create_directories(target / "inside");
    Harness h;
    show_selecting(h, [](State& state) { state.current_type = MetadataType::ApexClass; });
    // The names are taken into the choice before the write is tried, so a failure of the write
    // does not undo them.
    const auto answer = h.controller->export_manifest(target.string(), {"A"});
    ASSERT_FALSE(answer);
    // A match at position 0 means the message starts with these words. The reason after them comes
    // from the system and is only required to be present.
    EXPECT_EQ(answer.error().rfind("Could not write the manifest file: ", 0), 0U);
    EXPECT_GT(answer.error().size(), std::string("Could not write the manifest file: ").size());
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    std::size_t entries = 0;
    // The one entry is the folder package.xml itself; a second would be a leftover temporary file.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path())) ++entries;
    EXPECT_EQ(entries, 1U);
    // The names were stored all the same.
    EXPECT_EQ(as_selecting(*h.state()).manifest.at(MetadataType::ApexClass), (NameSet{"A"}));
}

// The path the user names is written through a link, keeps its mode, and is refused untouched when it is
// not a regular file or its own bits refuse the writer; a failed write keeps what was there, and an
// empty path writes nothing.
TEST(ManifestExport, WritesIntoTheFileTheUserNamed) {
    Harness h;
    show_selecting(h, [](State& state) { state.current_type = MetadataType::ApexClass; });
    // Fits the command to the signature the shared checks expect. It passes the member A each
    // time, so every file written holds the marker text given below.
    const testing::Export export_to = [&h](const fs::path& path) {
        return h.controller->export_manifest(path.string(), {"A"});
    };
    testing::expect_exports_to_named_paths("Could not write the manifest file: ", export_to, "<members>A</members>");
    testing::expect_a_failed_write_keeps_the_old_content("Could not write the manifest file: ", export_to);
    testing::expect_an_empty_path_writes_nothing("Could not write the manifest file: ", export_to);
}

TEST(ManifestClear, EmptiesTheChoiceOnlyOnTheSelectionScreen) {
    Harness h;
    show_selecting(h, [](State& state) {
        state.current_type = MetadataType::Flow;
        state.manifest[MetadataType::Flow] = {"F"};
        // The cached listing lets the screen still show the members of Flow after the clear,
        // without asking a source: clearing empties the choice, not the list to choose from.
        state.listing_cache[strategy_of(MetadataType::Flow)] = members({"F"});
    });
    ASSERT_TRUE(h.controller->clear_manifest());
    const auto& screen = as_selecting(*h.state());
    EXPECT_TRUE(screen.manifest.empty());
    EXPECT_EQ(screen.current_type, MetadataType::Flow);
    EXPECT_EQ(testing::names_of(screen.components), (Names{"F"}));

    // A second harness on the review screen, where the command must answer with its reason and
    // leave the screen in place.
    Harness review;
    testing::ProbeSession probe;
    review.inner().transition(ReviewingState{probe.session, {}, std::nullopt, std::nullopt});
    const auto answer = review.controller->clear_manifest();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::string(kClearOffScreen));
    EXPECT_EQ(review.kind(), "reviewing");
}

}  // namespace
}  // namespace ambrel::workflow
