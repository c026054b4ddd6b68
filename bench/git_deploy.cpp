// A deploy from one branch to another through the real ambrel-server, beside git's own work for the same
// commit in the same run: the references. A generator makes, once per size, an SFDX project of Apex classes and
// Lightning web components (each with a Jest test its .forceignore excludes) and a source branch one commit
// ahead that changes every class and every component; a third branch is checked out, so the target is checked out
// nowhere and the deploy makes its commit from git's objects alone. The sizes are a quarter, a half, one and two
// times the shape of 3,000 classes and 500 components. In the second road a clone has the target checked out: the
// commit is made the same way, and the clone's working tree and index take it with the branch (in place).
//
// Each round starts a server, chooses both branches and the two types, compares every component (timed: the
// compare request to the "reviewing" notification), deploys every row (timed: the deploy request to the
// "results" notification, the screens on the way answered as a user passing through) and puts the target branch
// (and, in place, its working tree) back where it was (untimed); then git alone makes the same commit (timed), two
// ways, the target put back after each: git's worktree route, `git worktree add` of the target, `git checkout` of
// the two type folders from the source, `git commit`, the branch moved by `git update-ref` (in place, `git merge
// --ff-only` in the clone's working tree, which moves the branch, the index and the files), `git worktree remove`;
// and, where the target is checked out nowhere, git's plumbing, the target read into a private index (`git
// read-tree`), the source's entries of the two type folders put in (`git update-index --index-info`, the entries
// listed before the clock starts), `git write-tree`, `git commit-tree`, `git update-ref`. The benchmark's time is
// the deploy's; its counters give git's times, the ratios (medians of the rounds) and the git processes each
// started, nested runs included (git's trace2 writes one file per process into a folder), counted in a first
// round that is not timed.
//
// The deploy's plan is timed in this process too, on the benchmark's own shape: the plan of every row over a
// worktree of the target, beside the compare of the same rows through the server.
//
// The large cases deploy 20,000 new Apex classes (40,000 new files), which the target lacks, the same two ways:
// one run of each staging command is given every file, and must finish within its time limit, which grows
// with what it is given.
//
// Targets: where the target is checked out nowhere, the deploy within 1.5 times git's plumbing and within half its
// worktree route, at every size; in place, within 1.5 times git's `merge --ff-only` route; the plan within twice
// the compare of the same rows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "deployment/git_deploy/planner.hpp"
#include "domain/cancellation.hpp"
#include "git/container_documents.hpp"
#include "git/gateway.hpp"
#include "git/reader.hpp"
#include "git_server_bench.hpp"
#include "platform_fs/files.hpp"
#include "process/process_runner.hpp"
#include "text/text.hpp"

namespace {

using namespace ambrel::bench;

constexpr int kClasses = 3'000;
constexpr int kBundles = 500;
constexpr int kNewClasses = 20'000;
constexpr double kScales[] = {0.25, 0.5, 1.0, 2.0};
constexpr std::string_view kTargetBranch = "target";
constexpr std::string_view kSourceBranch = "source";
constexpr std::string_view kOtherBranch = "work";
constexpr std::chrono::minutes kStepTimeout{10};
constexpr std::string_view kBase = "force-app/main/default/";
// The folders the source changes: what git's own work checks out of it.
constexpr std::string_view kClassesFolder = "force-app/main/default/classes";
constexpr std::string_view kBundlesFolder = "force-app/main/default/lwc";
// Rounds of the plan timed in this process.
constexpr int kPlanRounds = 3;

std::string class_name(int k) { return fmt::format("DeployClass{:05}", k); }
std::string bundle_name(int k) { return fmt::format("deployCard{:04}", k); }

constexpr std::string_view kBundleMeta =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LightningComponentBundle "
    "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    <apiVersion>65.0</apiVersion>\n"
    "    <isExposed>false</isExposed>\n</LightningComponentBundle>\n";
constexpr std::string_view kBundleMarkup = "<template>\n    <p>{recordId}</p>\n</template>\n";

std::string bundle_script(const std::string& name, std::string_view detail) {
    return fmt::format(
        "import {{ LightningElement, api }} from 'lwc';\n\n// {}\nexport default class {} extends LightningElement "
        "{{\n    @api recordId;\n}}\n",
        detail, name);
}

// Runs git with `words` and answers its standard output, trimmed; fails unless it ends with status 0.
std::string git_output(const std::vector<std::string>& words) {
    const ambrel::process::DefaultProcessRunner runner;
    const ambrel::domain::NeverCancelled never;
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto result = runner.run(argv, std::nullopt, kStepTimeout, never);
    if (!result || result->exit_code != 0) throw std::runtime_error("git " + words.front() + " failed");
    return std::string(ambrel::text::trim(result->stdout_text));
}

// The commit the branch of the repository points at.
std::string commit_in(const fs::path& repo, std::string_view branch) {
    return git_output({"-C", repo.string(), "rev-parse", "--verify", std::string(branch)});
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// How many files a folder holds.
std::size_t files_in(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) count += entry.is_regular_file();
    return count;
}

struct Fixture {
    ambrel::platform_fs::files::PrivateTempDir root;
    fs::path repo;
    std::vector<std::string> classes;
    std::vector<std::string> bundles;
    // The target branch's commit before any deploy.
    std::string start;
    // Whether the source adds its classes (the target lacks them) rather than changing them.
    bool new_classes = false;

    // `class_count` classes the source changes (or, with `new_classes`, adds) and `bundle_count` bundles it
    // changes.
    Fixture(int class_count, int bundle_count, bool adds)
        : root(*ambrel::platform_fs::files::PrivateTempDir::create("ambrel-bench-deploy-")), new_classes(adds) {
        use_private_git_environment(root.path());
        repo = root.path() / "repo";
        const std::string base(kBase);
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
            files.emplace_back(folder + name + ".html", std::string(kBundleMarkup));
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

    // A clone with the target checked out, for the deploy in place; made once.
    const fs::path& in_place() {
        if (!clone) {
            clone = root.path() / "in-place";
            run_git({"clone", "-q", "-b", std::string(kTargetBranch), repo.string(), clone->string()});
            run_git({"-C", clone->string(), "branch", "-q", std::string(kSourceBranch),
                     fmt::format("origin/{}", kSourceBranch)});
        }
        return *clone;
    }

    std::optional<fs::path> clone;
};

// The fixture of a size (a scale of the benchmark's shape), made on first use.
Fixture& fixture(double scale) {
    static std::map<double, std::unique_ptr<Fixture>> made;
    auto& slot = made[scale];
    if (!slot) {
        slot = std::make_unique<Fixture>(static_cast<int>(kClasses * scale), static_cast<int>(kBundles * scale), false);
    }
    return *slot;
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

// Sets an environment variable for the scope (unset again, or back to what it was, at its end).
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A fresh folder for git's trace2, which writes one file into it per git process (nested runs included).
fs::path trace_folder(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// The road of a deploy: to the target checked out nowhere, or in place.
enum class Road { BranchToBranch, InPlace };

struct Timings {
    std::vector<double> deploy;
    std::vector<double> git;
    std::vector<double> plumbing;
    std::vector<double> compare;
    std::size_t deploy_processes = 0;
    std::size_t git_processes = 0;
    double peak = 0;
};

// Puts the target (and, in place, the working tree that has it) back where it was before any deploy.
void put_back(const Fixture& f, const fs::path& repo, Road road) {
    if (road == Road::InPlace) {
        run_git({"-C", repo.string(), "reset", "-q", "--hard", f.start});
    } else {
        run_git({"-C", repo.string(), "update-ref", fmt::format("refs/heads/{}", kTargetBranch), f.start});
    }
}

// One deploy of every row through a server; answers its seconds, and adds the compare's to `timings`. With
// `trace`, every git the server starts (nested runs included) writes git's trace2 into that folder, one file per
// git process, and `timings` gets the number of those the deploy started.
double deploy_once(const Fixture& f, const fs::path& repo, Road road, Timings& timings,
                   const std::optional<fs::path>& trace = std::nullopt) {
    const bool in_place = road == Road::InPlace;
    // The last type chosen is the bundles', where there are any: the compare request carries its selection.
    const std::string compare =
        fmt::format(R"({{"currentSelection":{}}})", json_strings(f.bundles.empty() ? f.classes : f.bundles));
    const std::string deploy = fmt::format(R"({{"selected":{},"flsMode":"NONE"}})", selected_rows(f));
    std::optional<ScopedVariable> tracing;
    if (trace) tracing.emplace("GIT_TRACE2_EVENT", trace->string());
    ServerPipe server(AMBREL_SERVER_EXE);
    tracing.reset();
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
    timings.compare.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - compared_from).count());

    const std::size_t before = trace ? files_in(*trace) : 0;
    const auto deployed_from = std::chrono::steady_clock::now();
    server.send("workflow/deploy", deploy);
    auto reached =
        server.wait_for_any_state({"results", "selectingTests", "selectingFlsContainers", "targetHealth"}).first;
    pass_through_to_results(server, std::move(reached), session_id(reviewing));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - deployed_from).count();
    if (trace) timings.deploy_processes = files_in(*trace) - before;
    timings.peak = std::max(timings.peak, peak_rss_mib(server.pid()));
    server.send("shutdown", "");
    server.close_input();
    if (commit_in(repo, kTargetBranch) == f.start) throw std::runtime_error("the deploy made no commit");
    return seconds;
}

// git alone making the same commit: a worktree of the target, the source's two type folders checked out there,
// committed, the branch moved to the commit (in place, the working tree that has it fast-forwarded), the worktree
// removed. Answers its seconds.
double git_once(const Fixture& f, const fs::path& repo, Road road) {
    const fs::path worktree = f.root.path() / "git-own-worktree";
    const auto from = std::chrono::steady_clock::now();
    run_git({"-C", repo.string(), "worktree", "add", "-q", "--detach", worktree.string(), std::string(kTargetBranch)});
    std::vector<std::string> checkout{"-C", worktree.string(),          "checkout", "-q", std::string(kSourceBranch),
                                      "--", std::string(kClassesFolder)};
    if (!f.bundles.empty()) checkout.emplace_back(kBundlesFolder);
    run_git(checkout);
    run_git({"-C", worktree.string(), "commit", "-q", "-m", "git's own commit"});
    const std::string commit = git_output({"-C", worktree.string(), "rev-parse", "HEAD"});
    if (road == Road::InPlace) {
        run_git({"-C", repo.string(), "merge", "-q", "--ff-only", commit});
    } else {
        run_git({"-C", repo.string(), "update-ref", fmt::format("refs/heads/{}", kTargetBranch), commit, f.start});
    }
    run_git({"-C", repo.string(), "worktree", "remove", "--force", worktree.string()});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The source's entries of the two type folders, as `git update-index --index-info` takes them.
std::string source_entries(const Fixture& f, const fs::path& repo) {
    std::vector<std::string> args{"-C",
                                  repo.string(),
                                  "ls-tree",
                                  "-r",
                                  "--format=%(objectmode) %(objectname)%x09%(path)",
                                  std::string(kSourceBranch),
                                  "--",
                                  std::string(kClassesFolder)};
    if (!f.bundles.empty()) args.emplace_back(kBundlesFolder);
    return git_output(args) + "\n";
}

// git's plumbing making the same commit: the target read into a private index, the source's entries put in, the
// tree and the commit written, the branch moved. Answers its seconds.
double plumbing_once(const Fixture& f, const fs::path& repo, const std::string& entries) {
    const fs::path index = f.root.path() / "plumbing-index";
    fs::remove(index);
    const ScopedVariable private_index("GIT_INDEX_FILE", index.string());
    const ambrel::process::DefaultProcessRunner runner;
    const ambrel::domain::NeverCancelled never;
    const auto from = std::chrono::steady_clock::now();
    run_git({"-C", repo.string(), "read-tree", f.start});
    auto put = runner.run_with_input({"git", "-C", repo.string(), "update-index", "--index-info"}, std::nullopt,
                                     kStepTimeout, never, {}, entries);
    if (!put || put->exit_code != 0) throw std::runtime_error("git update-index failed");
    const std::string tree = git_output({"-C", repo.string(), "write-tree"});
    const std::string commit =
        git_output({"-C", repo.string(), "commit-tree", "-p", f.start, "-m", "git's own commit", tree});
    run_git({"-C", repo.string(), "update-ref", fmt::format("refs/heads/{}", kTargetBranch), commit, f.start});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Rounds of a deploy of every row of `f` to the target, checked out in `repo` (in place) or not, each followed by
// git's own work for the same commit; the target and its working tree are put back before each, untimed.
void deploy_rounds(benchmark::State& state, Fixture& f, const fs::path& repo, Road road) {
    Timings timings;
    // A first round, not timed, counts the git processes of each (nested runs included) and warms the caches.
    put_back(f, repo, road);
    {
        Timings counted;
        (void)deploy_once(f, repo, road, counted, trace_folder(f.root.path() / "trace-deploy"));
        timings.deploy_processes = counted.deploy_processes;
    }
    put_back(f, repo, road);
    {
        const fs::path traced = trace_folder(f.root.path() / "trace-git");
        const ScopedVariable tracing("GIT_TRACE2_EVENT", traced.string());
        (void)git_once(f, repo, road);
        timings.git_processes = files_in(traced);
    }
    const std::string entries = road == Road::BranchToBranch ? source_entries(f, repo) : std::string();
    for (auto _ : state) {
        put_back(f, repo, road);
        const double seconds = deploy_once(f, repo, road, timings);
        timings.deploy.push_back(seconds);
        state.SetIterationTime(seconds);
        put_back(f, repo, road);
        timings.git.push_back(git_once(f, repo, road));
        if (road == Road::BranchToBranch) {
            put_back(f, repo, road);
            timings.plumbing.push_back(plumbing_once(f, repo, entries));
        }
    }
    put_back(f, repo, road);
    const double deploy = median(timings.deploy);
    const double git = median(timings.git);
    state.counters["components"] = static_cast<double>(f.classes.size() + f.bundles.size());
    state.counters["deploy_ms"] = deploy * 1000.0;
    state.counters["git_ms"] = git * 1000.0;
    state.counters["ratio_to_git"] = git > 0 ? deploy / git : 0;
    if (road == Road::BranchToBranch) {
        const double plumbing = median(timings.plumbing);
        state.counters["plumbing_ms"] = plumbing * 1000.0;
        state.counters["ratio_to_plumbing"] = plumbing > 0 ? deploy / plumbing : 0;
    }
    state.counters["compare_ms"] = median(timings.compare) * 1000.0;
    state.counters["deploy_git_processes"] = static_cast<double>(timings.deploy_processes);
    state.counters["git_own_processes"] = static_cast<double>(timings.git_processes);
    state.counters["server_peak_rss_MiB"] = timings.peak;
}

// The rows the compare gives for the fixture: every class and every component as the source holds it.
std::vector<ambrel::domain::ComponentDifference> rows_of(const Fixture& f) {
    using ambrel::metadata_types::MetadataType;
    std::vector<ambrel::domain::ComponentDifference> rows;
    for (const std::string& name : f.classes) {
        ambrel::domain::ComponentDifference row;
        row.source.key = {MetadataType::ApexClass, name};
        row.source.document = std::string(kClassMeta);
        row.source.body = ambrel::domain::ComponentBody{{}, class_body(name, "changed")};
        row.change = ambrel::domain::ChangeKind::Update;
        rows.push_back(std::move(row));
    }
    for (const std::string& name : f.bundles) {
        ambrel::domain::ComponentDifference row;
        row.source.key = {MetadataType::LightningComponentBundle, name};
        row.source.bundle_files = {{name + ".html", std::string(kBundleMarkup)},
                                   {name + ".js", bundle_script(name, "changed")},
                                   {name + ".js-meta.xml", std::string(kBundleMeta)}};
        row.removed_bundle_files = std::set<std::string>{};
        row.change = ambrel::domain::ChangeKind::Update;
        rows.push_back(std::move(row));
    }
    return rows;
}

// The deploy's plan of every row over the target's commit, timed in this process, beside the compare of the same
// rows through the server.
void BM_GitDeployPlan(benchmark::State& state) {
    Fixture& f = fixture(1.0);
    const ambrel::git::GitGateway gateway(std::make_unique<ambrel::process::DefaultProcessRunner>());
    const ambrel::git::ContainerDocuments documents = ambrel::git::metadata_container_documents();
    const std::vector<ambrel::domain::ComponentDifference> rows = rows_of(f);
    Timings timings;
    std::vector<double> plans;
    for (auto _ : state) {
        for (int round = 0; round < kPlanRounds; ++round) {
            const ambrel::git::GitContentReader start_files(gateway, f.repo, f.start, std::string(kTargetBranch));
            const ambrel::deployment::git_deploy::PlanContext context{
                gateway,
                documents,
                f.repo,
                kTargetBranch,
                ambrel::deployment::git_deploy::PlacesSource{f.repo, f.start, false},
                &start_files};
            const auto from = std::chrono::steady_clock::now();
            auto plan = ambrel::deployment::git_deploy::plan_deploy(context, rows, {});
            plans.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
            if (!plan) throw std::runtime_error("the plan failed: " + plan.error().message());
        }
        state.SetIterationTime(median(plans));
        put_back(f, f.repo, Road::BranchToBranch);
        (void)deploy_once(f, f.repo, Road::BranchToBranch, timings);
    }
    put_back(f, f.repo, Road::BranchToBranch);
    const double compare = median(timings.compare);
    state.counters["components"] = static_cast<double>(f.classes.size() + f.bundles.size());
    state.counters["plan_ms"] = median(plans) * 1000.0;
    state.counters["compare_ms"] = compare * 1000.0;
    state.counters["plan_to_compare"] = compare > 0 ? median(plans) / compare : 0;
}
BENCHMARK(BM_GitDeployPlan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Every size on both roads: "BranchToBranch/{scale}" and "InPlace/{scale}", the scale in hundredths.
const bool registered = [] {
    for (const double scale : kScales) {
        const int hundredths = static_cast<int>(scale * 100);
        benchmark::RegisterBenchmark(fmt::format("BM_GitDeployBranchToBranch/{}", hundredths).c_str(),
                                     [scale](benchmark::State& state) {
                                         Fixture& f = fixture(scale);
                                         deploy_rounds(state, f, f.repo, Road::BranchToBranch);
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchmark::RegisterBenchmark(fmt::format("BM_GitDeployInPlace/{}", hundredths).c_str(),
                                     [scale](benchmark::State& state) {
                                         Fixture& f = fixture(scale);
                                         deploy_rounds(state, f, f.in_place(), Road::InPlace);
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    return true;
}();

// 40,000 new files, from branch to branch and to the checked-out target.
void BM_GitDeployLargeBranchToBranch(benchmark::State& state) {
    Fixture& f = large_fixture();
    deploy_rounds(state, f, f.repo, Road::BranchToBranch);
}
BENCHMARK(BM_GitDeployLargeBranchToBranch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GitDeployLargeInPlace(benchmark::State& state) {
    Fixture& f = large_fixture();
    deploy_rounds(state, f, f.in_place(), Road::InPlace);
}
BENCHMARK(BM_GitDeployLargeInPlace)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
