#pragma once

// The small pieces every step of a deploy to a branch uses to run git: NUL-separated listings, a
// failed command turned into its cleaned message, commands over many paths cut so that no command line
// passes the system's limit, and texts as shell words. Internal to git_deploy.
//
// Pure functions, or calls through the gateway on the caller's thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/sanitize.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

// The name git gives the commit checked out, and where the branches' refs lie.
inline constexpr std::string_view kHeadName = "HEAD";
inline constexpr std::string_view kHeadsPrefix = "refs/heads/";
// The folder of the object definitions below main/default, and the step of a failed write of a file.
inline constexpr std::string_view kObjectsFolder = "objects/";
inline constexpr std::string_view kWriteFileStep = "Could not write the metadata file";

// A hooks folder that holds no hook: every git the deploy runs on its private index, and its own index writes and
// trial ref updates in the user's repository, run none of the user's hooks.
inline constexpr std::string_view kNoHooks = "core.hooksPath=/dev/null";

// A name as a message shows it: control characters replaced.
inline std::string shown(std::string_view name) { return diagnostics::sanitize::replace_control_characters(name); }

// The gateway for git commands that only look at a working tree: a status that would refresh the index
// takes no index lock to write it back (GIT_OPTIONAL_LOCKS=0), so it writes nothing there and runs no
// hook of an index write.
inline git::GitGateway only_looking(const git::GitGateway& gateway) {
    return gateway.with_environment("GIT_OPTIONAL_LOCKS", "0");
}

// A ref below refs/heads/ by its branch's name; any other ref as it is.
std::string branch_of_ref(std::string_view ref);

// The NUL-separated names of a git listing, trailing line feeds removed, empty ones dropped.
std::vector<std::string> nul_pieces(std::string_view output);

// One entry of a tree or an index: its mode and object id as git prints them.
struct TreeEntry {
    std::string mode;
    std::string id;
    friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// Whether a mode is one git gives a regular file; a link (120000) or a submodule (160000) is no place of a file.
bool is_regular_mode(std::string_view mode);

// One path of git's raw diff ("diff-index", "diff-tree" with -r -z --no-renames): the entry before and after,
// none where the path is absent on that side.
struct RawChange {
    std::optional<TreeEntry> before;
    std::optional<TreeEntry> after;
};

// The paths of a raw diff's output (":<mode> <mode> <id> <id> <status>" NUL <path> NUL, each), by path; none
// when the output is not of that form.
std::optional<std::map<std::string, RawChange>> raw_changes(std::string_view output);

// Runs a raw diff (`args`, "diff-index" or "diff-tree" with -r -z --no-renames) in `directory` and reads its paths.
std::expected<std::map<std::string, RawChange>, git::GitError> read_raw_changes(const git::GitGateway& gateway,
                                                                                const std::filesystem::path& repository,
                                                                                const std::filesystem::path& directory,
                                                                                const std::vector<std::string>& args);

// The arguments of "update-index -z --index-info" that put each path's entry back to `before` (removing a
// path it lacks).
std::string entries_back(const std::map<std::string, RawChange>& changes, const std::vector<std::string>& paths);

// CommandFailed with the command's cleaned message, the repository and the folder git ran in scrubbed.
git::GitError command_failed(const git::GitCommandOutput& output, const std::filesystem::path& repository,
                             const std::filesystem::path& directory);

// The error of a command that did not do its work: the gateway's, or git's cleaned message.
git::GitError failure_of(const std::expected<git::GitCommandOutput, git::GitGatewayError>& output,
                         const std::filesystem::path& repository, const std::filesystem::path& directory);

// A failure's message as the middle of a sentence: never empty, ending with a period.
std::string reason_of(const git::GitError& error);

// The commit `ref` points at, none when it does not exist; a git that fails otherwise is an error, never
// taken for a missing ref.
std::expected<std::optional<std::string>, git::GitError> read_tip(const git::GitGateway& gateway,
                                                                  const std::filesystem::path& repository,
                                                                  const std::string& ref);

// Why git failed at the writing of the deploy's commit (its objects, its index, the commit), ending with its own
// period, then the branch.
inline constexpr std::string_view kCommitNotWrittenSentence =
    "git could not write this deploy's commit: {} Nothing was committed to {}.";
// The step that failed on a file of the plan, as GitError::file_system_at words it ("{step} {path}: {reason}",
// kWriteFileStep, say, and the file's path below the project), then the branch: the deploy wrote nothing but its
// private folder.
inline constexpr std::string_view kFileNotWrittenSentence = "{}. Nothing was committed to {}.";
git::GitError file_not_written(std::string_view step, std::string_view path, std::error_code error,
                               std::string_view branch);

// `reason` (a git failure: git's cleaned message, or the gateway's) named as a step of the deploy: `sentence`,
// one of the step sentences above, filled with the reason and the branch.
git::GitError failed_step(std::string_view sentence, const git::GitError& reason, std::string_view branch);

// The branch, git's reason (ending with its own period), then the branch again: the update that moves the
// branch failed, and the branch is where it was.
inline constexpr std::string_view kBranchNotMovedSentence =
    "git could not move {} to this deploy's commit: {} Nothing was committed to {}.";
// The same where the repository's reference-transaction hook refused the update (what it and git said).
inline constexpr std::string_view kRefUpdateRefusedSentence =
    "A reference-transaction hook of the repository refused to move {} to this deploy's commit: {} Nothing was "
    "committed to {}.";

// A branch that a deploy moves by compare-and-swap, from `expected_tip` (none: it must not exist yet) to
// the deploy's commit; `branch` names it in sentences, `message` is its ref log's.
struct BranchSwap {
    std::filesystem::path repository;
    std::string branch;
    std::string branch_ref;
    std::optional<std::string> expected_tip;
    std::string message;
    // Where the branch's tip is read again after a failed swap, when not in `repository` (a folder that may be
    // gone by then, such as a working tree moved away).
    std::filesystem::path confirm_in;
    // The hooks folder of the user's repository, where a refusing reference-transaction hook would be.
    std::optional<std::string> hooks_path;
};

// Why a swap left the branch without the commit: with `unmoved`, the branch is where it was
// (kBranchNotMovedSentence with git's reason, or kRefUpdateRefusedSentence); otherwise the sentence of another
// writer's branch (kChangedWhileWritingSentence, or kNewBranchExistsSentence for a branch the deploy makes) or,
// when the tip cannot be read again, kUnconfirmedCommitSentence.
struct SwapFailure {
    bool unmoved = false;
    git::GitError error;
};

// Moves the branch to `commit`, as the user's own `git merge --ff-only` moves a branch: the update runs the
// repository's reference-transaction hook with none of the deploy's own options (`GitGateway::for_hooks`).
// Whatever git ended with, the branch's tip read again says whether it holds the commit. Where the update
// failed with the branch unmoved, the same update made ready and dropped again without hooks (git's own
// "prepare" and "abort" of a ref transaction) tells a refusing hook from git failing to lock or write the ref.
std::expected<void, SwapFailure> swap_branch(const git::GitGateway& gateway, const BranchSwap& swap,
                                             const std::string& commit);

// Takes a swap back: the branch moves from `commit` to where it was (a branch the deploy made goes), running
// the reference-transaction hook as the swap did.
std::expected<void, git::GitError> swap_back(const git::GitGateway& gateway, const BranchSwap& swap,
                                             const std::string& commit);

// kUnconfirmedCommitSentence: the commit may be on the branch, and `reason` says why that is not known.
git::GitError unconfirmed_commit(std::string_view branch, const std::string& commit, const git::GitError& reason);

// Runs git in `directory` with the fixed leading arguments and the paths, as many commands as the
// argument budget needs; `each` sees every command's output. An exit code other than 0 and
// `also_success` fails the call.
std::expected<void, git::GitError> run_in_batches(
    const git::GitGateway& gateway, const std::filesystem::path& repository, const std::filesystem::path& directory,
    const std::vector<std::string>& leading, const std::vector<std::string>& paths, std::size_t budget,
    const std::function<void(const git::GitCommandOutput&)>& each = {}, std::int32_t also_success = 0);

// A word of a shell command line: the text itself when all its characters are plain, any other in single
// quotes; control characters replaced.
std::string shell_word(std::string_view text);

// The texts, each after `prefix`, as shell words separated by spaces.
std::string shell_words(const std::vector<std::string>& texts, std::string_view prefix = {});

}  // namespace ambrel::deployment::git_deploy
