// A deploy from one branch to another through the real ambrel-server, beside the compare of the same
// rows in the same run: the reference. A generator makes, once per run, an SFDX project of 3,000 Apex
// classes and 500 Lightning web components (each with a Jest test its .forceignore excludes), and a
// source branch one commit ahead that changes every class and every component; a third branch is
// checked out, so the deploy writes in a temporary worktree. In the second benchmark a clone has the
// target checked out: the commit is made in a temporary worktree as before, and the clone's working tree
// and index take it with the branch (in place). Each round starts a server, chooses both branches and the
// two types, compares all 3,500 components (timed: the compare request to the "reviewing" notification),
// deploys every row (timed: the deploy request to the "results" notification, the screens on the way
// answered as a user passing through) and puts the target branch (and, in place, its working tree) back
// where it was (untimed). The git processes the deploy started are counted, and the deploy's plan is
// timed from the session log: from the end of the worktree's checkout to the start of the first check of
// what git ignores, which follows the plan.
//
// The large cases deploy 20,000 new Apex classes (40,000 new files), which the target lacks, the same two ways:
// one run of each staging command is given every file, and must finish within its time limit, which grows
// with what it is given.
//
// Target: the deploy's plan takes at most twice the compare of the same rows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "domain/cancellation.hpp"
#include "git_server_bench.hpp"
#include "platform_fs/files.hpp"
#include "process/process_runner.hpp"
#include "text/text.hpp"

namespace {

using namespace ambrel::bench;

constexpr int kClasses = 3'000;
constexpr int kBundles = 500;
constexpr int kNewClasses = 20'000;
constexpr std::string_view kTargetBranch = "target";
constexpr std::string_view kSourceBranch = "source";
constexpr std::string_view kOtherBranch = "work";
constexpr std::chrono::minutes kStepTimeout{10};

std::string class_name(int k) { return fmt::format("DeployClass{:04}", k); }
std::string bundle_name(int k) { return fmt::format("deployCard{:03}", k); }

constexpr std::string_view kBundleMeta =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LightningComponentBundle "
    "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    <apiVersion>65.0</apiVersion>\n"
    "    <isExposed>false</isExposed>\n</LightningComponentBundle>\n";

std::string bundle_script(const std::string& name, std::string_view detail) {
    return fmt::format(
        "import {{ LightningElement, api }} from 'lwc';\n\n// {}\nexport default class {} extends LightningElement "
        "{{\n    @api recordId;\n}}\n",
        detail, name);
}

// The commit the branch of the repository points at.
std::string commit_in(const fs::path& repo, std::string_view branch) {
    const ambrel::process::DefaultProcessRunner runner;
    const ambrel::domain::NeverCancelled never;
    auto result = runner.run({"git", "-C", repo.string(), "rev-parse", "--verify", std::string(branch)}, std::nullopt,
                             kStepTimeout, never);
    if (!result || result->exit_code != 0) throw std::runtime_error("git rev-parse failed");
    return std::string(ambrel::text::trim(result->stdout_text));
}

struct Fixture {
    ambrel::platform_fs::files::PrivateTempDir root;
    fs::path repo;
    std::vector<std::string> classes;
    std::vector<std::string> bundles;
    // The target branch's commit before any deploy.
    std::string start;

    // `class_count` classes the source changes (or, with `new_classes`, adds) and `bundle_count` bundles it
    // changes.
    Fixture(int class_count, int bundle_count, bool new_classes)
        : root(*ambrel::platform_fs::files::PrivateTempDir::create("ambrel-bench-deploy-")) {
        use_private_git_environment(root.path());
        repo = root.path() / "repo";
        const std::string base = "force-app/main/default/";
        ImportStream stream;
        commit_project(stream, kTargetBranch);
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::pair<std::string, std::string>> changed;
        for (int k = 0; k < class_count; ++k) {
            const std::string name = class_name(k);
            const std::string path = fmt::format("{}classes/{}.cls", base, name);
            if (new_classes) {
                changed.emplace_back(path, class_body(name, "new"));
                changed.emplace_back(path + "-meta.xml", std::string(kClassMeta));
            } else {
                files.emplace_back(path, class_body(name, "first"));
                files.emplace_back(path + "-meta.xml", std::string(kClassMeta));
                changed.emplace_back(path, class_body(name, "changed"));
            }
            classes.push_back(name);
        }
        // The target holds at least one file besides the project file.
        if (files.empty()) files.emplace_back("README.md", "target\n");
        for (int k = 0; k < bundle_count; ++k) {
            const std::string name = bundle_name(k);
            const std::string folder = fmt::format("{}lwc/{}/", base, name);
            files.emplace_back(folder + name + ".js", bundle_script(name, "first"));
            files.emplace_back(folder + name + ".html", "<template>\n    <p>{recordId}</p>\n</template>\n");
            files.emplace_back(folder + name + ".js-meta.xml", std::string(kBundleMeta));
            files.emplace_back(fmt::format("{}__tests__/{}.test.js", folder, name), "describe('card', () => {});\n");
            changed.emplace_back(folder + name + ".js", bundle_script(name, "changed"));
            bundles.push_back(name);
        }
        stream.commit(kTargetBranch, "components", files);
        stream.commit(kSourceBranch, "source changes", changed, {}, fmt::format("refs/heads/{}", kTargetBranch));
        stream.commit(kOtherBranch, "another branch", {{"README.md", "elsewhere\n"}}, {},
                      fmt::format("refs/heads/{}", kTargetBranch));
        stream.import_into(repo, kTargetBranch, root.path() / "import.stream", kOtherBranch);
        start = commit_of(kTargetBranch);
    }

    std::string commit_of(std::string_view branch) const { return commit_in(repo, branch); }
};

Fixture& fixture() {
    static Fixture instance(kClasses, kBundles, false);
    return instance;
}

Fixture& large_fixture() {
    static Fixture instance(kNewClasses, 0, true);
    return instance;
}

std::string selected_rows(const Fixture& f) {
    std::string out = "[";
    const auto add = [&out](std::string_view type, const std::string& name) {
        if (out.size() > 1) out += ',';
        out += fmt::format(R"({{"metadataType":"{}","name":{}}})", type, json_string(name));
    };
    for (const std::string& name : f.classes) add("ApexClass", name);
    for (const std::string& name : f.bundles) add("LightningComponentBundle", name);
    return out + "]";
}

// Answers the screens between the deploy request and its results as a user passing through: no tests,
// no containers, deploy whatever the target's health.
void pass_through_to_results(ServerPipe& server, std::string kind, std::string_view session) {
    for (int turns = 0; kind != "results"; ++turns) {
        if (turns > 3) throw std::runtime_error("the deploy stays on the " + kind + " screen");
        if (kind == "selectingTests") {
            server.send("workflow/confirmTests", fmt::format(R"({{"sessionId":{},"tests":[]}})", session));
        } else if (kind == "selectingFlsContainers") {
            server.send("workflow/confirmFlsContainers", R"({"containers":[]})");
        } else {
            server.send("workflow/confirmTargetHealth", R"({"action":"deploy"})");
        }
        kind = server.wait_for_any_state({"results", "selectingTests", "selectingFlsContainers", "targetHealth"}).first;
    }
}

// The session id of a "reviewing" notification, as its JSON text.
std::string session_id(const std::string& message) {
    const std::string key = R"("sessionId":)";
    const std::size_t at = message.find(key);
    if (at == std::string::npos) return "null";
    const std::size_t end = message.find_first_of(",}", at + key.size());
    return message.substr(at + key.size(), end - at - key.size());
}

// The number after `"{key}":` in a session log line; none when the line has no such key.
std::optional<std::int64_t> number_of(std::string_view line, std::string_view key) {
    const std::string marker = fmt::format(R"("{}":)", key);
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    return std::strtoll(line.data() + at + marker.size(), nullptr, 10);
}

// The milliseconds from the end of the deploy's `git worktree add` to the start of its first
// `git check-ignore`, read from the newest session log below `logs`.
double plan_millis(const fs::path& logs) {
    fs::path newest;
    for (const auto& entry : fs::directory_iterator(logs)) {
        if (newest.empty() || entry.last_write_time() > fs::last_write_time(newest)) newest = entry.path();
    }
    std::ifstream in(newest);
    std::optional<std::int64_t> checked_out;
    for (std::string line; std::getline(in, line);) {
        if (line.find(R"("event":"cli")") == std::string::npos) continue;
        const auto ended = number_of(line, "ts");
        const auto took = number_of(line, "durationMs");
        if (!ended || !took) continue;
        if (line.find(R"("command":"git worktree add")") != std::string::npos) checked_out = ended;
        if (checked_out && line.find(R"("command":"git check-ignore")") != std::string::npos) {
            return static_cast<double>(*ended - *took - *checked_out);
        }
    }
    throw std::runtime_error("the session log shows no plan between the checkout and the checks");
}

// A clone of the fixture's repository with the target checked out, for the deploy in place.
fs::path in_place_clone(const Fixture& f) {
    const fs::path clone = f.root.path() / "in-place";
    run_git({"clone", "-q", "-b", std::string(kTargetBranch), f.repo.string(), clone.string()});
    run_git(
        {"-C", clone.string(), "branch", "-q", std::string(kSourceBranch), fmt::format("origin/{}", kSourceBranch)});
    return clone;
}

const fs::path& in_place_repo() {
    static const fs::path repo = in_place_clone(fixture());
    return repo;
}

const fs::path& large_in_place_repo() {
    static const fs::path repo = in_place_clone(large_fixture());
    return repo;
}

// Rounds of a deploy of every row of `f` to the target, checked out in `repo` (in place) or not (through a
// worktree); the target and its working tree are put back after each round, untimed.
void deploy_rounds(benchmark::State& state, Fixture& f, const fs::path& repo, bool in_place) {
    const CountedGit git(f.root.path() / "counted-git");
    // The last type chosen is the bundles', where there are any: the compare request carries its selection.
    const std::string compare =
        fmt::format(R"({{"currentSelection":{}}})", json_strings(f.bundles.empty() ? f.classes : f.bundles));
    const std::string deploy = fmt::format(R"({{"selected":{},"flsMode":"NONE"}})", selected_rows(f));
    const auto put_back = [&] {
        if (in_place) {
            run_git({"-C", repo.string(), "reset", "-q", "--hard", f.start});
        } else {
            run_git({"-C", repo.string(), "update-ref", fmt::format("refs/heads/{}", kTargetBranch), f.start});
        }
    };
    const auto target_commit = [&] { return commit_in(repo, kTargetBranch); };
    double compare_seconds = 0;
    double plan_ms = 0;
    std::size_t git_processes = 0;
    double peak = 0;
    for (auto _ : state) {
        put_back();
        const char* old = std::getenv("PATH");
        const std::string old_path = old != nullptr ? old : "";
        ::setenv("PATH", git.path().c_str(), 1);
        ServerPipe server(AMBREL_SERVER_EXE);
        ::setenv("PATH", old_path.c_str(), 1);
        server.send("initialize",
                    fmt::format(R"({{"protocolVersion":41,"workspaceRoot":{},"capabilities":{{"log":"standard"}}}})",
                                json_string(f.root.path().string())));
        server.send("workflow/selectSource", git_endpoint(repo, kSourceBranch, false));
        server.wait_for_state("selecting");
        server.send("workflow/selectTarget", git_endpoint(repo, kTargetBranch, in_place));
        server.wait_for_state("selecting");
        server.send("workflow/selectMetadataType", R"({"metadataType":"ApexClass","currentSelection":[]})");
        server.wait_for_state("selecting");
        if (!f.bundles.empty()) {
            server.send("workflow/selectMetadataType",
                        fmt::format(R"({{"metadataType":"LightningComponentBundle","currentSelection":{}}})",
                                    json_strings(f.classes)));
            server.wait_for_state("selecting");
        }

        const auto compared_from = std::chrono::steady_clock::now();
        server.send("workflow/compare", compare);
        const std::string reviewing = server.wait_for_any_state({"reviewing"}).second;
        compare_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - compared_from).count();

        git.clear();
        const auto deployed_from = std::chrono::steady_clock::now();
        server.send("workflow/deploy", deploy);
        auto reached =
            server.wait_for_any_state({"results", "selectingTests", "selectingFlsContainers", "targetHealth"}).first;
        pass_through_to_results(server, std::move(reached), session_id(reviewing));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - deployed_from).count());
        git_processes = std::max(git_processes, git.calls());
        peak = std::max(peak, peak_rss_mib(server.pid()));
        server.send("shutdown", "");
        server.close_input();
        if (target_commit() == f.start) throw std::runtime_error("the deploy made no commit");
        plan_ms += plan_millis(f.root.path() / "quillary" / "logs");
    }
    put_back();
    state.counters["components"] = static_cast<double>(f.classes.size() + f.bundles.size());
    state.counters["compare_ms"] = compare_seconds * 1000.0 / static_cast<double>(state.iterations());
    state.counters["plan_ms"] = plan_ms / static_cast<double>(state.iterations());
    state.counters["deploy_git_processes"] = static_cast<double>(git_processes);
    state.counters["server_peak_rss_MiB"] = peak;
}

void BM_GitDeployBranchToBranchThroughServer(benchmark::State& state) {
    deploy_rounds(state, fixture(), fixture().repo, false);
}
BENCHMARK(BM_GitDeployBranchToBranchThroughServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same deploy to the checked-out target: its working tree and index take the commit.
void BM_GitDeployInPlaceThroughServer(benchmark::State& state) {
    deploy_rounds(state, fixture(), in_place_repo(), true);
}
BENCHMARK(BM_GitDeployInPlaceThroughServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// 40,000 new files, from branch to branch and to the checked-out target.
void BM_GitDeployLargeBranchToBranchThroughServer(benchmark::State& state) {
    deploy_rounds(state, large_fixture(), large_fixture().repo, false);
}
BENCHMARK(BM_GitDeployLargeBranchToBranchThroughServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GitDeployLargeInPlaceThroughServer(benchmark::State& state) {
    deploy_rounds(state, large_fixture(), large_in_place_repo(), true);
}
BENCHMARK(BM_GitDeployLargeInPlaceThroughServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
