#pragma once

// The small project of the end-to-end tests of a deploy's working trees: a repository whose branch main
// holds the project and the class Kept, and whose branch "feature" adds the class Added and changes Kept;
// the two roads of a deploy to a branch; the session that compares the two and deploys every row; how a
// deploy session ended; and a `git` wrapper that runs a prelude before a chosen command. Shared by the tests
// of which working tree moves, of how a back-out ends and of what the repository's hooks do.

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e::two_branches {

inline constexpr std::string_view kFeature = "feature";
inline const std::string kAdded = kClasses + "Added.cls";
inline const std::string kKept = kClasses + "Kept.cls";
inline const std::string kLwc = "force-app/main/default/lwc/";
inline constexpr std::string_view kKeptOnMain = "public class Kept {}\n";
inline constexpr std::string_view kKeptOnFeature = "public class Kept { Integer count; }\n";
inline constexpr std::string_view kAddedOnFeature = "public class Added {}\n";

// The two roads of a deploy to a branch.
struct Road {
    std::string name;
    bool in_place = false;
};
inline const std::vector<Road> kRoads{{"in place", true}, {"checked out nowhere", false}};

inline void put(const std::filesystem::path& folder, const std::string& relative, std::string_view content) {
    std::filesystem::create_directories((folder / relative).parent_path());
    std::ofstream(folder / relative, std::ios::binary) << content;
}

// `git init` in `folder` (made as needed) with `options`, and an identity of its own.
inline void init_repository(const std::filesystem::path& folder, const std::vector<std::string>& options = {}) {
    std::filesystem::create_directories(folder);
    std::vector<std::string> args{"init", "-q"};
    args.insert(args.end(), options.begin(), options.end());
    run_git(folder, args);
    std::filesystem::path git_folder = folder / ".git";
    for (auto option = options.begin(); option != options.end(); ++option) {
        if (*option == "--separate-git-dir" && std::next(option) != options.end()) git_folder = *std::next(option);
    }
    add_identity(git_folder / "config");
}

inline void commit_all(const std::filesystem::path& folder, std::string_view message) {
    run_git(folder, {"add", "-A"});
    run_git(folder, {"commit", "-q", "-m", std::string(message)});
}

inline std::string tip(const std::filesystem::path& folder, std::string_view branch = kMain) {
    return trimmed(run_git(folder, {"rev-parse", "refs/heads/" + std::string(branch)}));
}

inline std::string status_of(const std::filesystem::path& folder) {
    return run_git(folder, {"status", "--porcelain", "--untracked-files=all"});
}

// How a deploy ended: the error screen's message and details, or the results' rows and details.
struct Ending {
    SessionOutput session;
    std::optional<std::string> error;
    std::map<std::string, std::string> results;
    // The messages of the rows that succeeded with one, by name.
    std::map<std::string, std::string> notes;
    std::string details;
};

inline Ending ending_of(SessionOutput session) {
    Ending ending;
    if (const auto error = session.last_state("error")) {
        ending.error = text_of(*error, "message") + " " + text_of(*error, "details");
    }
    if (const auto results = session.last_state("results")) {
        const auto& summary = results->at("summary").as_object();
        for (const auto& value : summary.at("fieldResults").as_array()) {
            const auto& row = value.as_object();
            const std::string status = text_of(row, "status");
            const std::string message = text_of(row, "message");
            ending.results[text_of(row, "name")] = status == "SUCCEEDED" ? status : status + ": " + message;
            if (status == "SUCCEEDED" && !message.empty()) ending.notes[text_of(row, "name")] = message;
        }
        ending.details = text_of(summary, "sanitizedDetails");
    }
    ending.session = std::move(session);
    return ending;
}

// The end of what a session printed, for a failure's message.
inline std::string tail(const SessionOutput& session) {
    constexpr std::size_t kShown = 1500;
    return session.out.size() <= kShown ? session.out : "..." + session.out.substr(session.out.size() - kShown);
}

// main holds the project and the class Kept, then what `more` writes in further commits; "feature", made
// from main's first commit, adds the class Added and changes Kept. main is checked out on the in-place
// road; otherwise HEAD is detached at main.
inline void make_branches(const std::filesystem::path& folder, bool in_place, const std::function<void()>& more = {}) {
    put(folder, "sfdx-project.json", kProjectFile);
    put(folder, kKept, kKeptOnMain);
    put(folder, kKept + "-meta.xml", kSidecar);
    commit_all(folder, "Main");
    run_git(folder, {"branch", "-M", std::string(kMain)});
    run_git(folder, {"checkout", "-q", "-b", std::string(kFeature)});
    put(folder, kAdded, kAddedOnFeature);
    put(folder, kAdded + "-meta.xml", kSidecar);
    put(folder, kKept, kKeptOnFeature);
    commit_all(folder, "Feature");
    run_git(folder, {"checkout", "-q", std::string(kMain)});
    if (more) more();
    if (!in_place) run_git(folder, {"checkout", "-q", "--detach"});
}

// The steps that compare feature with main (classes Added and Kept) and deploy every deployable row.
// With `source`, feature is that repository's; a target in a repository without commits is made (the
// deploy's commit is its first).
inline boost::json::object deploy_script(const std::filesystem::path& repo, bool in_place,
                                         const std::optional<std::filesystem::path>& source = std::nullopt) {
    boost::json::object target = git_endpoint(repo, kMain, in_place);
    if (source) target["branch"].as_object()["create"] = true;
    boost::json::array steps{
        step("workflow/inspectGitRepo", {{"path", repo.string()}}),
        step("workflow/selectSource", {{"endpoint", git_endpoint(source.value_or(repo), kFeature)}}, {"selecting"}),
        step("workflow/selectTarget", {{"endpoint", std::move(target)}}, {"selecting"}),
        step("workflow/selectMetadataType", {{"metadataType", "ApexClass"}, {"currentSelection", boost::json::array{}}},
             {"selecting"}),
        step("workflow/compare", {{"currentSelection", boost::json::array{"Added", "Kept"}}}, {"reviewing"}),
        step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "ALL_OR_NOTHING"}},
             {"error", "results"}),
    };
    return {{"steps", std::move(steps)}};
}

inline Ending deploy(const std::filesystem::path& root, const std::filesystem::path& repo, bool in_place,
                     const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    return ending_of(run_session(root, deploy_script(repo, in_place), environment));
}

inline const std::map<std::string, std::string> kBothSucceeded{{"Added", "SUCCEEDED"}, {"Kept", "SUCCEEDED"}};

// main moved by one commit, the deploy's, whose parent is `before` and which holds both classes as feature
// has them.
inline void expect_deployed(const std::filesystem::path& repo, const std::string& before) {
    const std::string after = tip(repo);
    ASSERT_NE(after, before);
    EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", after + "^"})), before);
    EXPECT_EQ(run_git(repo, {"show", after + ":" + kAdded}), kAddedOnFeature);
    EXPECT_EQ(run_git(repo, {"show", after + ":" + kKept}), kKeptOnFeature);
}

inline std::size_t worktree_count(const std::filesystem::path& repo) {
    std::size_t count = 0;
    for (const auto& line : lines(run_git(repo, {"worktree", "list", "--porcelain"}))) {
        count += line.starts_with("worktree ");
    }
    return count;
}

// A `git` first on the server's PATH that runs `prelude` (bash) before the real git when the command line
// holds `word`.
inline std::vector<std::pair<std::string, std::string>> wrapped_git(const std::filesystem::path& folder,
                                                                    std::string_view word, std::string_view prelude) {
    const auto real = find_on_path("git");
    EXPECT_TRUE(real.has_value());
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "git") << "#!/bin/bash\ncase \" $* \" in *\" " << word << " \"*) " << prelude
                                  << " ;; esac\nexec '" << real.value_or("git").string() << "' \"$@\"\n";
    std::filesystem::permissions(folder / "git", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    return {{"PATH", folder.string() + ":" + (path != nullptr ? path : "")}};
}

// The folder as git prints it in messages: its links resolved.
inline std::string shown(const std::filesystem::path& folder) { return std::filesystem::canonical(folder).string(); }

}  // namespace ambrel::testing::e2e::two_branches
