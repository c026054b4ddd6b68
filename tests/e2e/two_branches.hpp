#pragma once

// The small project of the end-to-end tests of a deploy's working trees: a repository whose branch main
// holds the project and the class Kept, and whose branch "feature" adds the class Added and changes Kept;
// the two roads of a deploy to a branch; and how a deploy session ended. Shared by the tests of which
// working tree moves and of how a back-out ends.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
inline const std::vector<Road> kRoads{{"in place", true}, {"through a worktree", false}};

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
    run_git(folder, {"config", "user.name", "Test Person"});
    run_git(folder, {"config", "user.email", "test@example.com"});
    run_git(folder, {"config", "commit.gpgsign", "false"});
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
            ending.results[text_of(row, "name")] =
                status == "SUCCEEDED" ? status : status + ": " + text_of(row, "message");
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

// The folder as git prints it in messages: its links resolved.
inline std::string shown(const std::filesystem::path& folder) { return std::filesystem::canonical(folder).string(); }

}  // namespace ambrel::testing::e2e::two_branches
