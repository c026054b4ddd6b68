#include "support/git_repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "domain/cancellation.hpp"
#include "process/process_runner.hpp"
#include "support/test_paths.hpp"
#include "text/text.hpp"

namespace ambrel::testing {
namespace {

constexpr const char* kRemovedVariables[] = {"GIT_DIR",
                                             "GIT_WORK_TREE",
                                             "GIT_INDEX_FILE",
                                             "GIT_OBJECT_DIRECTORY",
                                             "GIT_COMMON_DIR",
                                             "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                             "GIT_CEILING_DIRECTORIES",
                                             "GIT_NAMESPACE",
                                             "GIT_PREFIX"};

}  // namespace

bool isolate_git_environment() {
    static std::once_flag once;
    static bool usable = false;
    std::call_once(once, [] {
        // Lives for the process: every git child of every test reads it.
        static TempDir home;
        const std::filesystem::path config = home.path() / "gitconfig";
        // Nothing but this: a test repository never grows to where git's housekeeping would do anything, so
        // the `git maintenance run --auto` that git starts after each commit or fetch of a test would only
        // cost a process.
        std::ofstream(config) << "[maintenance]\n\tauto = false\n";
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
        for (const char* name : kRemovedVariables) ::unsetenv(name);
        const process::DefaultProcessRunner runner;
        const domain::NeverCancelled never;
        auto result = runner.run({"git", "version"}, std::nullopt, std::chrono::seconds(10), never);
        usable = result && result->exit_code == 0;
    });
    return usable;
}

GitRun try_git(const std::filesystem::path& directory, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-C", directory.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const process::DefaultProcessRunner runner;
    const domain::NeverCancelled never;
    auto result = runner.run(argv, std::nullopt, std::chrono::seconds(60), never);
    if (!result) return GitRun{-1, {}, result.error().message()};
    return GitRun{result->exit_code, result->stdout_text, result->stderr_text};
}

std::string run_git(const std::filesystem::path& directory, const std::vector<std::string>& args) {
    GitRun run = try_git(directory, args);
    std::string words;
    for (const auto& arg : args) words += arg + " ";
    EXPECT_EQ(run.exit_code, 0) << "git " << words << ": " << run.err;
    return run.out;
}

std::vector<std::string> printed_commands(std::string_view text) {
    std::vector<std::string> commands;
    for (std::size_t open = text.find('`'); open != std::string_view::npos; open = text.find('`', open)) {
        const std::size_t close = text.find('`', open + 1);
        if (close == std::string_view::npos) break;
        commands.emplace_back(text.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    return commands;
}

GitRun run_in_bash(const std::filesystem::path& directory, const std::string& command) {
    const process::DefaultProcessRunner runner;
    const domain::NeverCancelled never;
    auto result = runner.run({"bash", "-c", command}, directory, std::chrono::seconds(60), never);
    if (!result) return GitRun{-1, {}, result.error().message()};
    return GitRun{result->exit_code, result->stdout_text, result->stderr_text};
}

GitRepo::GitRepo(const std::filesystem::path& parent, std::string_view name, bool bare) : path_(parent / name) {
    std::filesystem::create_directories(path_);
    run_git(path_, bare ? std::vector<std::string>{"init", "-q", "--bare"} : std::vector<std::string>{"init", "-q"});
    add_identity(path_ / (bare ? "config" : ".git/config"));
}

void add_identity(const std::filesystem::path& config_file) {
    // As `git config` would write it, without a git run for each setting: many tests make several
    // repositories, and a git run is most of what one costs.
    std::ofstream config(config_file, std::ios::binary | std::ios::app);
    config << "[user]\n\tname = Test Person\n\temail = test@example.com\n[commit]\n\tgpgsign = false\n";
    EXPECT_TRUE(config.good()) << "cannot configure " << config_file;
}

GitRepo GitRepo::existing(std::filesystem::path folder) { return GitRepo(std::move(folder)); }

void GitRepo::write(std::string_view relative, std::string_view content) const {
    const std::filesystem::path file = path_ / std::filesystem::path(relative);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string GitRepo::commit_all(std::string_view message) const {
    run_git(path_, {"add", "-A"});
    // "commit" names the new commit on its first line ("[branch id] message"), in full with the abbreviation
    // as long as an id, which saves asking for HEAD in a run of its own.
    const std::string said = run_git(path_, {"-c", "core.abbrev=no", "commit", "-m", std::string(message)});
    const std::size_t close = said.find(']');
    const std::size_t space = close == std::string::npos ? close : said.rfind(' ', close);
    if (space == std::string::npos) return head();
    std::string id = said.substr(space + 1, close - space - 1);
    const bool hex = (id.size() == 40 || id.size() == 64) &&
                     std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    return hex ? id : head();
}

std::string GitRepo::head() const { return std::string(text::trim(run_git(path_, {"rev-parse", "HEAD"}))); }

bool GitRepo::drop_object(std::string_view revision) const {
    const std::string id(text::trim(run_git(path_, {"rev-parse", std::string(revision)})));
    if (id.size() < 3) return false;
    return std::filesystem::remove(path_ / ".git/objects" / id.substr(0, 2) / id.substr(2));
}

std::string GitRepo::branch() const {
    // The full ref: "--short" answers "heads/{name}" when a tag has the branch's name.
    const std::string output = run_git(path_, {"symbolic-ref", "HEAD"});
    std::string_view ref = text::trim(output);
    constexpr std::string_view kLocalRefPrefix = "refs/heads/";
    if (ref.starts_with(kLocalRefPrefix)) ref.remove_prefix(kLocalRefPrefix.size());
    return std::string(ref);
}

}  // namespace ambrel::testing
