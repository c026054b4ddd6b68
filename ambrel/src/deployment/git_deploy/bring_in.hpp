#pragma once

// Bringing a deploy's commit into the repository's own working tree once the checked-out branch holds it,
// and saying how to finish when that stops or cannot start. The index takes the commit's entries first
// ("git restore --staged", which runs the repository's post-checkout hook; a restore that fails while the
// index holds the commit's entries all the same goes on, with a note); then each file is written, and each
// removed one deleted, only while its entry on disk is still what the deploy's guards saw, compared right
// before it is written (the file comes from "git checkout-index" into a private folder, so git's filters
// apply); a file that changed meanwhile is left as the user saved it. Afterwards every path is read once
// more, and one that then differs from the commit is named in a note.
//
// The finishing texts name what the index holds now and give one command, run at the top of the working
// tree, that brings the rest in: "git --literal-pathspecs restore --source=HEAD --staged --worktree" for the
// written paths and "git --literal-pathspecs rm --quiet --force --ignore-unmatch" for the removed ones (a
// path already out of the index never makes it fail), the paths as shell words; when that would pass
// kMaxCommandChars, or a path cannot be printed as it is, the paths come from git itself ("git diff-tree" of
// the commit, NUL-separated, into "--pathspec-from-file=- --pathspec-file-nul"), so the command never
// depends on a list cut short. Paths the user changed are named, to be committed or stashed first, and left
// out of the command where it can name them.
//
// Internal to git_deploy; one deploy's thread. Failures are `BringInFailure` values: the reason (the
// gateway's error converted, git's cleaned message, or FileSystem "Could not write the metadata file: {}",
// "Could not read the metadata file: {}", "Could not remove the stale bundle file: {}") with the paths
// left as the user changed them so far.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deployment/git_deploy/working_tree_state.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

// The most characters of a command a deploy prints with its paths; a longer one takes them from git.
inline constexpr std::size_t kMaxCommandChars = 4'096;
// The most characters of the paths a sentence names; the rest are counted ("and 12 more").
inline constexpr std::size_t kMaxListedChars = 1'024;

// What one bring-in works on.
struct BringIn {
    // The user's repository and the folder below which the private scratch folder is made.
    std::filesystem::path repository;
    std::filesystem::path scratch_parent;
    // The commit brought in.
    std::string commit;
    std::vector<std::string> written;
    std::vector<std::string> removed;
    // What the guards saw at those paths.
    WorkingTreeState seen;
    std::size_t argument_budget = 0;
};

struct BroughtIn {
    // The paths that changed while the files were brought in (or differ from the commit afterwards).
    std::vector<std::string> changed;
    // kBringInExitSentence, when "git restore" failed once the index held the commit's entries.
    std::optional<std::string> hook_note;
};

struct BringInFailure {
    git::GitError reason;
    // The paths left as the user changed them before the failure.
    std::vector<std::string> changed;
};

std::expected<BroughtIn, BringInFailure> bring_in(const git::GitGateway& gateway, const BringIn& work);

// The deployed paths whose index entry differs from the commit's (an index without the entry of a removed
// path holds it as the commit does).
std::expected<std::vector<std::string>, git::GitError> index_differs_from_commit(
    const git::GitGateway& gateway, const std::filesystem::path& repository, const std::string& commit,
    const std::vector<std::string>& paths, std::size_t budget);

// The command that brings the written and removed paths in, leaving out `changed`; empty when nothing is
// left to bring in.
std::string bring_in_command(const std::string& commit, const std::vector<std::string>& written,
                             const std::vector<std::string>& removed, const std::vector<std::string>& changed);

// How to finish (kFinishSentence, kFinishAroundChangesSentence or kFinishChangesOnlySentence).
std::string finish_sentence(const std::string& commit, const std::vector<std::string>& written,
                            const std::vector<std::string>& removed, const std::vector<std::string>& changed);

// The paths as shell words, as many as kMaxListedChars holds, the others counted.
std::string listed_paths(const std::vector<std::string>& paths);

}  // namespace ambrel::deployment::git_deploy
