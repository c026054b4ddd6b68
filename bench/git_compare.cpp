// A git↔git compare through the real ambrel-server, driven over pipes with the project's framing as
// the front end drives it, beside git's own work for the same two refs in the same run: the reference.
// A generator makes, once per run, an SFDX project of 300 custom objects with 20 fields and a layout each
// (6,600 components, the corpus documents as templates) over 300 commits, and two source branches, each
// one commit ahead of the target: one changes, adds and deletes about a tenth of the components, the
// other differs in three (a field's label changed, a field added, a layout changed). Endpoints, types
// and components are selected beforehand; each round times the compare request to the "reviewing"
// notification (then "workflow/back" for the next round, untimed), then `git diff --no-renames -p` of
// the same two refs, which reads and compares the content of every changed file. The benchmark's time
// is the compare's; its counters give the patch's time and their ratio (medians of the rounds), and
// the server's peak resident memory. Each compare runs twice: with the target the checked-out branch (read
// from its working tree), and with HEAD detached (both branches read at their commits, as two tags are).
//
// Target: the compare within 1.5 times the patch, for both source branches.
//
// The selection step is measured too: importing a manifest that names "*" for every type (see
// BM_GitImportStarManifestThroughServer), beside `git ls-tree -r -z` of the source branch.
//
// A second project keeps its components where large public projects keep many of theirs, outside
// main/default: twenty folders of a hundred Apex classes each ("force-app/main/feature07/classes/"),
// the source branch changing every tenth class (BM_GitCompareOutsideMainDefaultThroughServer, the
// compare of all 2,000 classes, beside the patch of its branches in the same way).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "domain/cancellation.hpp"
#include "git_server_bench.hpp"
#include "metadata_types/metadata_type.hpp"
#include "platform_fs/files.hpp"
#include "process/process_runner.hpp"

namespace {

using namespace ambrel::bench;

constexpr int kObjects = 300;
constexpr int kFieldsPerObject = 20;
// Of every object's fields on the source branch: one changed, and on every third object one added
// and one deleted (together about a tenth of all components).
constexpr int kDeleteEvery = 3;
constexpr std::string_view kTargetBranch = "target";
constexpr std::string_view kSourceBranch = "source";
// The source branch that differs from the target in three components.
constexpr std::string_view kFewChangesBranch = "source-few";
// Its changes: the first field of this object relabelled, a field added to it, and its layout changed.
constexpr int kFewChangesObject = 150;
// The rounds of each compare, each beside one patch.
constexpr int kRounds = 5;
constexpr std::chrono::minutes kStepTimeout{10};

std::string object_name(int i) { return fmt::format("Obj{:03}__c", i); }
std::string field_name(int j) { return fmt::format("Field{:02}__c", j); }

// The corpus documents the generated components are made from.
struct Templates {
    std::string object;
    std::string field;
    std::string layout;

    Templates() {
        const fs::path product = fs::path(AMBREL_CORPUS_DIR) / "ebikes-lwc/force-app/main/default";
        object = read_text(product / "objects/Product__c/Product__c.object-meta.xml");
        field = read_text(product / "objects/Product__c/fields/Material__c.field-meta.xml");
        layout = read_text(product / "layouts/Product__c-Product Layout.layout-meta.xml");
    }

    std::string field_document(const std::string& name, std::string_view label) const {
        return replaced(replaced(field, "<fullName>Material__c</fullName>", "<fullName>" + name + "</fullName>"),
                        "<label>Material</label>", fmt::format("<label>{}</label>", label));
    }
};

struct Fixture {
    ambrel::platform_fs::files::PrivateTempDir root;
    fs::path repo;
    std::vector<std::string> fields;
    std::vector<std::string> objects;
    std::vector<std::string> layouts;
    // The fields of the branch with three changes.
    std::vector<std::string> few_fields;

    Fixture() : root(*ambrel::platform_fs::files::PrivateTempDir::create("ambrel-bench-compare-")) {
        use_private_git_environment(root.path());
        repo = root.path() / "repo";
        const Templates templates;
        const std::string base = "force-app/main/default/";
        ImportStream stream;
        stream.commit(kTargetBranch, "project",
                      {{"sfdx-project.json",
                        R"({"packageDirectories":[{"path":"force-app","default":true}],"sourceApiVersion":"67.0"})"}});
        // One commit per object: the object, its fields and its layout.
        for (int i = 0; i < kObjects; ++i) {
            const std::string object = object_name(i);
            std::vector<std::pair<std::string, std::string>> files;
            files.emplace_back(
                fmt::format("{}objects/{}/{}.object-meta.xml", base, object, object),
                replaced(templates.object, "<label>Product</label>", fmt::format("<label>Object {}</label>", i)));
            for (int j = 0; j < kFieldsPerObject; ++j) {
                files.emplace_back(fmt::format("{}objects/{}/fields/{}.field-meta.xml", base, object, field_name(j)),
                                   templates.field_document(field_name(j), fmt::format("Field {}", j)));
            }
            const std::string layout = fmt::format("{}-Object {} Layout", object, i);
            files.emplace_back(fmt::format("{}layouts/{}.layout-meta.xml", base, layout), templates.layout);
            stream.commit(kTargetBranch, fmt::format("object {}", i), files);
        }
        // The source branch: one commit ahead of the target.
        std::vector<std::pair<std::string, std::string>> changed;
        std::vector<std::string> deleted;
        for (int i = 0; i < kObjects; ++i) {
            const std::string object = object_name(i);
            objects.push_back(object);
            layouts.push_back(fmt::format("{}-Object {} Layout", object, i));
            for (int j = 0; j < kFieldsPerObject; ++j) {
                const bool gone = i % kDeleteEvery == 0 && j == kFieldsPerObject - 1;
                if (gone) {
                    deleted.push_back(
                        fmt::format("{}objects/{}/fields/{}.field-meta.xml", base, object, field_name(j)));
                } else {
                    fields.push_back(object + "." + field_name(j));
                }
            }
            changed.emplace_back(fmt::format("{}objects/{}/fields/{}.field-meta.xml", base, object, field_name(0)),
                                 templates.field_document(field_name(0), "Changed label"));
            if (i % kDeleteEvery == 0) {
                const std::string added = fmt::format("Added{:03}__c", i);
                changed.emplace_back(fmt::format("{}objects/{}/fields/{}.field-meta.xml", base, object, added),
                                     templates.field_document(added, "Added"));
                fields.push_back(object + "." + added);
            }
        }
        stream.commit(kSourceBranch, "source changes", changed, deleted, fmt::format("refs/heads/{}", kTargetBranch));
        // A branch beside it that differs from the target in three components.
        const std::string object = object_name(kFewChangesObject);
        const std::string layout =
            fmt::format("{}layouts/{}-Object {} Layout.layout-meta.xml", base, object, kFewChangesObject);
        stream.commit(kFewChangesBranch, "three changes",
                      {{fmt::format("{}objects/{}/fields/{}.field-meta.xml", base, object, field_name(0)),
                        templates.field_document(field_name(0), "Changed label")},
                       {fmt::format("{}objects/{}/fields/Added__c.field-meta.xml", base, object),
                        templates.field_document("Added__c", "Added")},
                       {layout, replaced(templates.layout, "<showHighlightsPanel>false</showHighlightsPanel>",
                                         "<showHighlightsPanel>true</showHighlightsPanel>")}},
                      {}, fmt::format("refs/heads/{}", kTargetBranch));
        for (int i = 0; i < kObjects; ++i) {
            for (int j = 0; j < kFieldsPerObject; ++j) few_fields.push_back(object_name(i) + "." + field_name(j));
        }
        few_fields.push_back(object + ".Added__c");
        stream.import_into(repo, kTargetBranch, root.path() / "import.stream", kTargetBranch);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

constexpr int kSpreadFolders = 20;
constexpr int kClassesPerFolder = 100;
// Every tenth class changes on the source branch.
constexpr int kChangeEveryClass = 10;

std::string class_name(int folder, int k) { return fmt::format("Feature{:02}Class{:03}", folder, k); }

// The project of twenty folders of classes outside main/default, in the same private root as the
// first fixture.
struct SpreadFixture {
    fs::path repo;
    std::vector<std::string> classes;

    SpreadFixture() {
        const Fixture& base = fixture();
        repo = base.root.path() / "spread-repo";
        ImportStream stream;
        commit_project(stream, kTargetBranch);
        std::vector<std::pair<std::string, std::string>> changed;
        for (int folder = 0; folder < kSpreadFolders; ++folder) {
            std::vector<std::pair<std::string, std::string>> files;
            for (int k = 0; k < kClassesPerFolder; ++k) {
                const std::string name = class_name(folder, k);
                const std::string path = fmt::format("force-app/main/feature{:02}/classes/{}.cls", folder, name);
                files.emplace_back(path, class_body(name, "first"));
                files.emplace_back(path + "-meta.xml", std::string(kClassMeta));
                if (k % kChangeEveryClass == 0) changed.emplace_back(path, class_body(name, "changed"));
                classes.push_back(name);
            }
            stream.commit(kTargetBranch, fmt::format("feature {}", folder), files);
        }
        stream.commit(kSourceBranch, "source changes", changed, {}, fmt::format("refs/heads/{}", kTargetBranch));
        stream.import_into(repo, kTargetBranch, base.root.path() / "spread-import.stream", kTargetBranch);
        std::ranges::sort(classes);
    }
};

SpreadFixture& spread_fixture() {
    static SpreadFixture instance;
    return instance;
}

// Initialises the server on the fixture's workspace and chooses the source and target branches of
// `repo` (the fixture's own by default).
void choose_branches(ServerPipe& server, const Fixture& f, const fs::path& repo,
                     std::string_view source = kSourceBranch) {
    server.send("initialize",
                fmt::format(R"({{"protocolVersion":41,"workspaceRoot":{},"capabilities":{{"log":"off"}}}})",
                            json_string(f.root.path().string())));
    server.send("workflow/selectSource", git_endpoint(repo, source, false));
    server.wait_for_state("selecting");
    server.send("workflow/selectTarget", git_endpoint(repo, kTargetBranch, true));
    server.wait_for_state("selecting");
}

void choose_branches(ServerPipe& server, const Fixture& f) { choose_branches(server, f, f.repo); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    return values[values.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// `git diff --no-renames -p` of the target and `source` in `repo`: its seconds.
double patch_once(const fs::path& repo, std::string_view source) {
    const ambrel::process::DefaultProcessRunner runner;
    const ambrel::domain::NeverCancelled never;
    const auto from = std::chrono::steady_clock::now();
    auto result = runner.run(
        {"git", "-C", repo.string(), "diff", "--no-renames", "-p", std::string(kTargetBranch), std::string(source)},
        std::nullopt, kStepTimeout, never);
    const double seconds = seconds_since(from);
    if (!result || result->exit_code != 0) throw std::runtime_error("git diff failed");
    return seconds;
}

// Rounds of the compare `request` on a server whose branches and types are chosen, each followed by the
// patch of the same two refs; the counters give both medians and their ratio.
void compare_rounds(benchmark::State& state, ServerPipe& server, const std::string& request, const fs::path& repo,
                    std::string_view source, std::size_t components) {
    std::vector<double> compares;
    std::vector<double> patches;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        server.send("workflow/compare", request);
        server.wait_for_state("reviewing");
        const double seconds = seconds_since(start);
        state.SetIterationTime(seconds);
        compares.push_back(seconds);
        server.send("workflow/back", "");
        server.wait_for_state("selecting");
        patches.push_back(patch_once(repo, source));
    }
    const double compare = median(compares);
    const double patch = median(patches);
    state.counters["components"] = static_cast<double>(components);
    state.counters["compare_ms"] = compare * 1000.0;
    state.counters["patch_ms"] = patch * 1000.0;
    state.counters["ratio_to_patch"] = patch > 0 ? compare / patch : 0;
    state.counters["server_peak_rss_MiB"] = peak_rss_mib(server.pid());
    server.send("shutdown", "");
    server.close_input();
}

// Every object, field and layout of the project compared between the target and `source`.
// With `at_commits`, HEAD is detached for the rounds, as a release engineer comparing two tags has it: no side
// is a checked-out branch, so both are read at their commits; otherwise the target is the checked-out branch,
// read from its working tree.
void compare_every_object(benchmark::State& state, std::string_view source, std::size_t fields,
                          bool at_commits = false) {
    Fixture& f = fixture();
    if (at_commits) run_git({"-C", f.repo.string(), "checkout", "-q", "--detach"});
    ServerPipe server(AMBREL_SERVER_EXE);
    choose_branches(server, f, f.repo, source);
    // The screen opens on "Objects & Custom Fields", whose names are object names (each brings the
    // object and its fields); moving on to layouts hands that choice over.
    server.send("workflow/selectMetadataType",
                fmt::format(R"({{"metadataType":"Layout","currentSelection":{}}})", json_strings(f.objects)));
    server.wait_for_state("selecting");
    compare_rounds(state, server, fmt::format(R"({{"currentSelection":{}}})", json_strings(f.layouts)), f.repo, source,
                   fields + f.objects.size() + f.layouts.size());
    if (at_commits) run_git({"-C", f.repo.string(), "checkout", "-q", std::string(kTargetBranch)});
}

void BM_GitCompareThroughServer(benchmark::State& state) {
    compare_every_object(state, kSourceBranch, fixture().fields.size());
}
BENCHMARK(BM_GitCompareThroughServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRounds);

// The same project and selection against the branch that differs in three components.
void BM_GitCompareFewChangesThroughServer(benchmark::State& state) {
    compare_every_object(state, kFewChangesBranch, fixture().few_fields.size());
}
BENCHMARK(BM_GitCompareFewChangesThroughServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRounds);

// Both compares with no side checked out: each branch read at its commit.
void BM_GitCompareAtCommitsThroughServer(benchmark::State& state) {
    compare_every_object(state, kSourceBranch, fixture().fields.size(), true);
}
BENCHMARK(BM_GitCompareAtCommitsThroughServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRounds);

void BM_GitCompareFewChangesAtCommitsThroughServer(benchmark::State& state) {
    compare_every_object(state, kFewChangesBranch, fixture().few_fields.size(), true);
}
BENCHMARK(BM_GitCompareFewChangesAtCommitsThroughServer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRounds);

// The compare of all 2,000 classes of the project that keeps them in twenty folders outside
// main/default, beside the patch of its branches.
void BM_GitCompareOutsideMainDefaultThroughServer(benchmark::State& state) {
    SpreadFixture& f = spread_fixture();
    ServerPipe server(AMBREL_SERVER_EXE);
    choose_branches(server, fixture(), f.repo);
    server.send("workflow/selectMetadataType", R"({"metadataType":"ApexClass","currentSelection":[]})");
    server.wait_for_state("selecting");
    compare_rounds(state, server, fmt::format(R"({{"currentSelection":{}}})", json_strings(f.classes)), f.repo,
                   kSourceBranch, f.classes.size());
}
BENCHMARK(BM_GitCompareOutsideMainDefaultThroughServer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRounds);

// The git processes the import of a manifest may start, whatever the number of types it names.
constexpr std::size_t kMaxImportGitProcesses = 12;

// The selection step before the compare: a package.xml naming "*" for every type of the catalogue
// imported with the source branch chosen, so every type is listed from the branch. The timed span runs
// from the request to the "selecting" notification; the git processes the server started for it are
// counted (the benchmark fails above 12). Reference: `git ls-tree -r -z` of the source branch.
// Target: the import takes at most 5 times the reference.
void BM_GitImportStarManifestThroughServer(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path manifest = f.root.path() / "star-package.xml";
    std::size_t types = 0;
    {
        std::ofstream out(manifest);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Package "
               "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n";
        for (const auto type : ambrel::metadata_types::all_metadata_types()) {
            if (type.is_data_record()) continue;
            out << "    <types>\n        <members>*</members>\n        <name>" << type.wire_id()
                << "</name>\n    </types>\n";
            ++types;
        }
        out << "    <version>65.0</version>\n</Package>\n";
    }
    const CountedGit git(f.root.path() / "counted-git");
    const char* old = std::getenv("PATH");
    const std::string old_path = old != nullptr ? old : "";
    ::setenv("PATH", git.path().c_str(), 1);
    ServerPipe server(AMBREL_SERVER_EXE);
    ::setenv("PATH", old_path.c_str(), 1);
    choose_branches(server, f);
    const std::string import = fmt::format(R"({{"path":{}}})", json_string(manifest.string()));
    std::size_t most = 0;
    for (auto _ : state) {
        git.clear();
        const auto start = std::chrono::steady_clock::now();
        server.send("workflow/importManifest", import);
        server.wait_for_state("selecting");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        most = std::max(most, git.calls());
    }
    state.counters["types"] = static_cast<double>(types);
    state.counters["git_processes"] = static_cast<double>(most);
    state.counters["server_peak_rss_MiB"] = peak_rss_mib(server.pid());
    server.send("shutdown", "");
    server.close_input();
    if (most > kMaxImportGitProcesses) {
        state.SkipWithError(
            fmt::format("the import started {} git processes (at most {})", most, kMaxImportGitProcesses).c_str());
    }
}
BENCHMARK(BM_GitImportStarManifestThroughServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GitLsTreeReference(benchmark::State& state) {
    Fixture& f = fixture();
    const ambrel::process::DefaultProcessRunner runner;
    const ambrel::domain::NeverCancelled never;
    for (auto _ : state) {
        auto result = runner.run({"git", "-C", f.repo.string(), "ls-tree", "-r", "-z", std::string(kSourceBranch)},
                                 std::nullopt, kStepTimeout, never);
        if (!result || result->exit_code != 0) throw std::runtime_error("git ls-tree failed");
        benchmark::DoNotOptimize(result->stdout_text.size());
    }
}
BENCHMARK(BM_GitLsTreeReference)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_GitDiffNameStatusReference(benchmark::State& state) {
    Fixture& f = fixture();
    const ambrel::process::DefaultProcessRunner runner;
    const ambrel::domain::NeverCancelled never;
    std::size_t lines = 0;
    for (auto _ : state) {
        auto result = runner.run({"git", "-C", f.repo.string(), "diff", "--name-status", std::string(kTargetBranch),
                                  std::string(kSourceBranch)},
                                 std::nullopt, kStepTimeout, never);
        if (!result || result->exit_code != 0) throw std::runtime_error("git diff failed");
        lines = static_cast<std::size_t>(std::count(result->stdout_text.begin(), result->stdout_text.end(), '\n'));
    }
    state.counters["changed_files"] = static_cast<double>(lines);
}
BENCHMARK(BM_GitDiffNameStatusReference)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_GitDiffNameStatusOutsideMainDefaultReference(benchmark::State& state) {
    SpreadFixture& f = spread_fixture();
    const ambrel::process::DefaultProcessRunner runner;
    const ambrel::domain::NeverCancelled never;
    std::size_t lines = 0;
    for (auto _ : state) {
        auto result = runner.run({"git", "-C", f.repo.string(), "diff", "--name-status", std::string(kTargetBranch),
                                  std::string(kSourceBranch)},
                                 std::nullopt, kStepTimeout, never);
        if (!result || result->exit_code != 0) throw std::runtime_error("git diff failed");
        lines = static_cast<std::size_t>(std::count(result->stdout_text.begin(), result->stdout_text.end(), '\n'));
    }
    state.counters["changed_files"] = static_cast<double>(lines);
}
BENCHMARK(BM_GitDiffNameStatusOutsideMainDefaultReference)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
