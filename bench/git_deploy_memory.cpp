// The memory of a deploy to a branch: 2,000 Apex classes of 40 KB each, every one of them updated, deployed
// to the branch checked out in the repository's own working tree (the working tree and its index then
// take the commit with the branch) and, as the reference measured in the same run, to a branch of the
// same commit that is not checked out (the commit is made from git's objects in a private index, and nothing
// else is written). Each deploy runs in a process of its own, started through the `peak_rss` helper
// (tests/helpers), which reports that process's peak resident memory; a deploy holds the rows (80 MB of
// class bodies) and its plan on both roads, so what the in-place road adds is what it holds while its
// working tree moves (a copy of the index; git writes the files).
//
// Target: the in-place deploy's peak is at most 1.2 times the road's that checks the target out nowhere.
//
// Release build: `cmake --build build/rel -j4 --target bench_git_deploy_memory peak_rss &&
// ./build/rel/bench/git_deploy_memory`.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "deployment/git_deploy/git_deploy.hpp"
#include "domain/cancellation.hpp"
#include "git/container_documents.hpp"
#include "git/gateway.hpp"
#include "git_server_bench.hpp"
#include "metadata_types/metadata_type.hpp"
#include "platform_fs/files.hpp"
#include "process/process_runner.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kClasses = 2'000;
constexpr std::size_t kClassBytes = 40 * 1024;
constexpr std::string_view kChildFlag = "--deploy-child";
constexpr std::string_view kInPlace = "in-place";
constexpr std::string_view kWorktree = "worktree";
// The branch the deploy checked out nowhere goes to: the same commit, never checked out.
constexpr std::string_view kOtherBranch = "target";
constexpr std::string_view kClassFolder = "force-app/main/default/classes/";

std::string class_name(int i) { return fmt::format("Cls{:04}", i); }

// A class body of 40 KB whose lines carry the class's number and the revision, so every class differs
// from every other and each revision from the one before.
std::string class_body(int i, std::string_view revision) {
    std::string body = fmt::format("public class {} {{\n", class_name(i));
    for (int line = 0; body.size() + 64 < kClassBytes; ++line) {
        body +=
            fmt::format("    // {} line {:05} of class {:04}, kept as the {} revision.\n", revision, line, i, revision);
    }
    body.resize(kClassBytes - 2, ' ');
    body += "}\n";
    return body;
}

void git(const fs::path& repo, const std::vector<std::string>& args) {
    std::vector<std::string> words{"-C", repo.string()};
    words.insert(words.end(), args.begin(), args.end());
    ambrel::bench::run_git(words);
}

std::string git_output(const fs::path& repo, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ambrel::process::DefaultProcessRunner runner;
    const ambrel::domain::NeverCancelled never;
    auto result = runner.run(argv, std::nullopt, std::chrono::minutes(1), never);
    if (!result || result->exit_code != 0) throw std::runtime_error("git " + args.front() + " failed");
    std::string out = result->stdout_text;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The deploy of one road, in this (child) process: every class updated.
int run_child(std::string_view road, const fs::path& repo, const fs::path& base) {
    std::vector<ambrel::domain::ComponentDifference> rows;
    rows.reserve(kClasses);
    for (int i = 0; i < kClasses; ++i) {
        ambrel::domain::ComponentDifference row;
        row.source.key = {ambrel::metadata_types::MetadataType::ApexClass, class_name(i)};
        row.source.document = std::string(ambrel::bench::kClassMeta);
        row.source.body = ambrel::domain::ComponentBody{{}, class_body(i, "deployed")};
        row.change = ambrel::domain::ChangeKind::Update;
        rows.push_back(std::move(row));
    }
    const bool in_place = road == kInPlace;
    const std::string branch = in_place ? git_output(repo, {"branch", "--show-current"}) : std::string(kOtherBranch);
    const ambrel::git::GitGateway gateway(std::make_unique<ambrel::process::DefaultProcessRunner>());
    const ambrel::git::ContainerDocuments documents = ambrel::git::metadata_container_documents();
    const ambrel::deployment::git_deploy::GitDeployOrchestrator orchestrator(gateway, base, documents);
    const ambrel::domain::NeverCancelled never;
    auto summary = orchestrator.deploy_with_fls(repo, ambrel::endpoint::GitBranchRef{branch, {}, {}, in_place, false},
                                                rows, {}, "bench", never);
    if (!summary) {
        std::cerr << "deploy failed: " << summary.error().message() << '\n';
        return 1;
    }
    return 0;
}

// A repository holding the 2,000 classes in their first revision, main checked out, made once per run;
// each deploy works on a clone of it.
struct Fixture {
    ambrel::platform_fs::files::PrivateTempDir root;
    fs::path templ;
    int clones = 0;

    Fixture() : root(*ambrel::platform_fs::files::PrivateTempDir::create("ambrel-bench-deploy-")) {
        ambrel::bench::use_private_git_environment(root.path());
        templ = root.path() / "template";
        fs::create_directories(templ / kClassFolder);
        git(templ, {"init", "-q", "-b", "main"});
        std::ofstream(templ / "sfdx-project.json") << R"({"packageDirectories":[{"path":"force-app","default":true}]})";
        for (int i = 0; i < kClasses; ++i) {
            const fs::path cls = templ / kClassFolder / (class_name(i) + ".cls");
            std::ofstream(cls, std::ios::binary) << class_body(i, "first");
            std::ofstream(fs::path(cls).concat("-meta.xml"), std::ios::binary) << ambrel::bench::kClassMeta;
        }
        git(templ, {"add", "-A"});
        git(templ, {"commit", "-q", "-m", "classes"});
    }

    // A fresh clone with the branch of the other road beside main.
    fs::path clone() {
        const fs::path repo = root.path() / fmt::format("repo{}", clones++);
        git(root.path(), {"clone", "-q", templ.string(), repo.string()});
        git(repo, {"branch", std::string(kOtherBranch)});
        return repo;
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

// Runs one road's deploy in a child started through peak_rss; its peak resident memory in MiB.
double deployed_peak_mib(std::string_view road, benchmark::State& state) {
#ifndef AMBREL_PEAK_RSS_EXE
    (void)road;
    state.SkipWithError("the peak_rss helper is not built (configure with the tests)");
    return 0;
#else
    Fixture& f = fixture();
    const fs::path repo = f.clone();
    const fs::path report = f.root.path() / fmt::format("peak-{}", f.clones);
    const fs::path base = f.root.path() / fmt::format("workspace{}", f.clones) / "quillary";
    std::vector<std::string> words{AMBREL_PEAK_RSS_EXE, report.string(), self_path().string(), std::string(kChildFlag),
                                   std::string(road),   repo.string(),   base.string()};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        state.SkipWithError("peak_rss could not be started");
        return 0;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("the deploy failed");
        return 0;
    }
    std::ifstream in(report);
    double kib = 0;
    in >> kib;
    std::error_code ignored;
    fs::remove_all(repo, ignored);
    return kib / 1024.0;
#endif
}

// The reference, measured first: the peak of the deploy checked out nowhere, which the in-place road is compared with.
double nowhere_peak_mib = 0;

void BM_DeployPeakCheckedOutNowhere(benchmark::State& state) {
    double peak = 0;
    for (auto _ : state) peak = std::max(peak, deployed_peak_mib(kWorktree, state));
    nowhere_peak_mib = peak;
    state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_DeployPeakCheckedOutNowhere)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_DeployPeakInPlace(benchmark::State& state) {
    double peak = 0;
    for (auto _ : state) peak = std::max(peak, deployed_peak_mib(kInPlace, state));
    state.counters["peak_rss_MiB"] = peak;
    if (nowhere_peak_mib > 0) state.counters["times_checked_out_nowhere"] = peak / nowhere_peak_mib;
}
BENCHMARK(BM_DeployPeakInPlace)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && argv[1] == kChildFlag) {
        try {
            return run_child(argv[2], argv[3], argv[4]);
        } catch (const std::exception& error) {
            std::cerr << error.what() << '\n';
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
