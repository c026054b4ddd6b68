#include "deployment/git_deploy/commit_step.hpp"

#include <fmt/format.h>

#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "diagnostics/sanitize.hpp"
#include "platform_fs/below.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

constexpr std::string_view kHeadName = "HEAD";
constexpr std::string_view kRemoveStep = "Could not remove the stale bundle file";
// The exit status of "rev-parse --verify --quiet" for a ref that does not exist.
constexpr std::int32_t kRefMissingExitCode = 1;
// The old value of a swap that makes a branch: git's id of no object, as long as the ids it makes.
constexpr char kZeroDigit = '0';

std::string shown(std::string_view branch) { return diagnostics::sanitize::replace_control_characters(branch); }

// The failure's message as the middle of a sentence: never empty, ending with a period.
std::string reason_of(const GitError& error) {
    std::string text = error.message();
    if (text.empty()) text = "git gave no reason";
    if (!text.ends_with('.')) text += '.';
    return text;
}

// A commit on the branch that could not be confirmed afterwards: the failure says the branch keeps it.
GitError unconfirmed(const CommitStep& step, const std::string& commit, const GitError& reason) {
    return GitError::command_failed(fmt::format(fmt::runtime(kUnconfirmedCommitSentence), shown(step.branch),
                                                fmt::format(" as {}", commit), reason_of(reason), shown(step.branch)));
}

GitError working_tree_behind(const CommitStep& step, const std::string& commit, const GitError& reason) {
    return GitError::command_failed(fmt::format(fmt::runtime(kWorkingTreeBehindSentence), shown(step.branch), commit,
                                                reason_of(reason), shown(step.branch)));
}

// The error of a command that did not do its work: the gateway's, or git's cleaned message.
GitError failure_of(const std::expected<git::GitCommandOutput, git::GitGatewayError>& output, const CommitStep& step,
                    const std::filesystem::path& directory) {
    if (!output) return GitError::from_gateway(output.error());
    return command_failed(*output, step.repository, directory);
}

// The commit the branch points at, none when the branch does not exist; a git that fails otherwise is an
// error, never taken for a missing branch.
std::expected<std::optional<std::string>, GitError> read_tip(const git::GitGateway& gateway, const CommitStep& step) {
    auto output = gateway.execute(step.repository,
                                  {"rev-parse", "--verify", "--quiet", fmt::format("{}^{{commit}}", step.branch_ref)});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code == kRefMissingExitCode) return std::optional<std::string>();
    const std::string_view id = text::trim(output->stdout_text);
    if (output->exit_code != 0 || !git::gateway::is_object_id(id)) {
        return std::unexpected(command_failed(*output, step.repository, step.repository));
    }
    return std::optional<std::string>(std::string(id));
}

// "git commit" in the worktree; the commit it made, or why none was made.
std::expected<std::string, GitError> make_commit(const git::GitGateway& gateway, const CommitStep& step) {
    std::vector<std::string> args{"commit", "--no-gpg-sign", "-m", step.message};
    // The empty root goes: the commit takes its place, so it has no parent, and the author is now.
    if (step.first_commit) args.insert(args.begin() + 1, {"--amend", "--reset-author"});
    // The hooks the user's own commits run, wherever the worktree would look for them otherwise.
    git::GitGateway committing = gateway.with_timeout(step.commit_timeout);
    if (step.hooks_path) committing = committing.with_setting("core.hooksPath=" + *step.hooks_path);
    auto committed = committing.execute(step.worktree, args);
    // A commit whose process was stopped afterwards (a hook past the time-out) has been made all the
    // same: the worktree's HEAD says so.
    auto head = git::gateway::resolve_commit(gateway, step.worktree, kHeadName);
    if (head && *head && **head != step.start) return std::move(**head);
    // A hook that refuses without a word leaves git silent too.
    if (committed && committed->exit_code != 0 && text::trim(committed->stdout_text).empty() &&
        text::trim(committed->stderr_text).empty()) {
        return std::unexpected(
            GitError::command_failed(fmt::format(fmt::runtime(kHookRefusedSentence), committed->exit_code)));
    }
    if (!committed || committed->exit_code != 0) return std::unexpected(failure_of(committed, step, step.worktree));
    if (!head) return std::unexpected(GitError::from_gateway(head.error()));
    return std::unexpected(command_failed(*committed, step.repository, step.worktree));
}

}  // namespace

std::expected<CommitOutcome, GitError> run_commit_step(const git::GitGateway& gateway, const CommitStep& step) {
    auto made = make_commit(gateway, step);
    if (!made) return std::unexpected(made.error());
    const std::string& commit = *made;

    const std::string old = step.expected_tip.value_or(std::string(commit.size(), kZeroDigit));
    auto swapped = gateway.execute(step.repository, {"update-ref", "-m", step.message, step.branch_ref, commit, old});
    if (!swapped || swapped->exit_code != 0) {
        // Whatever the swap ended with, the branch says where it points now.
        const GitError reason = failure_of(swapped, step, step.repository);
        auto tip = read_tip(gateway, step);
        if (!tip) return std::unexpected(unconfirmed(step, commit, reason));
        if (*tip != commit) {
            if (*tip == step.expected_tip) return std::unexpected(reason);
            // A branch the deploy was to make that another writer made meanwhile: comparing again
            // cannot help, another name can.
            const std::string_view sentence =
                step.expected_tip ? kChangedWhileWritingSentence : kNewBranchExistsSentence;
            return std::unexpected(GitError::command_failed(fmt::format(fmt::runtime(sentence), shown(step.branch))));
        }
    }

    // The branch holds the commit from here on: nothing below undoes it.
    if (!step.in_place) return CommitOutcome{commit, std::nullopt};
    const std::vector<std::string> paths = deployed_paths(step.written, step.removed);
    // An edit saved, a file staged or another branch checked out while the commit was made stays as the
    // user left it.
    if (step.seen) {
        auto now = read_working_tree_state(gateway, step.repository, paths, step.argument_budget);
        if (!now) return std::unexpected(working_tree_behind(step, commit, now.error()));
        if (*now != *step.seen) {
            return CommitOutcome{
                commit, fmt::format(fmt::runtime(kNotBroughtInSentence), shown(step.branch), shell_words(paths))};
        }
    }
    // A failure once the files are being brought in says which of them the index holds as the commit does.
    const auto behind = [&](const GitError& reason) -> GitError {
        GitError error = working_tree_behind(step, commit, reason);
        if (!step.seen) return error;
        auto now = read_working_tree_state(gateway, step.repository, paths, step.argument_budget);
        if (!now) return error;
        std::vector<std::string> staged;
        for (const std::string& path : paths) {
            const auto before = step.seen->index.find(path);
            const auto after = now->index.find(path);
            const bool was = before != step.seen->index.end();
            const bool is = after != now->index.end();
            if (was != is || (was && before->second != after->second)) staged.push_back(path);
        }
        if (staged.empty()) return error;
        return GitError::command_failed(fmt::format("{} {}", error.message(),
                                                    fmt::format(fmt::runtime(kLeftStagedSentence), shell_words(staged),
                                                                shown(step.branch), shell_words(paths))));
    };
    if (step.point_head) {
        auto pointed = gateway.execute(step.repository, {"symbolic-ref", "HEAD", step.branch_ref});
        if (!pointed || pointed->exit_code != 0) {
            return std::unexpected(working_tree_behind(step, commit, failure_of(pointed, step, step.repository)));
        }
    }
    // The working tree and the index get each written path as the commit holds it, git's filters
    // applied, and lose each removed one (its folder stays); every other change of the user's stays.
    auto restored =
        run_in_batches(gateway, step.repository, step.repository,
                       {"restore", "--source=" + commit, "--staged", "--worktree", "--ignore-skip-worktree-bits", "--"},
                       step.written, step.argument_budget);
    if (!restored) return std::unexpected(behind(restored.error()));
    auto unstaged =
        run_in_batches(gateway, step.repository, step.repository,
                       {"rm", "--cached", "--quiet", "--ignore-unmatch", "--"}, step.removed, step.argument_budget);
    if (!unstaged) return std::unexpected(behind(unstaged.error()));
    for (const std::string& path : step.removed) {
        const std::error_code error = platform_fs::below::remove_file(step.repository, path);
        if (error && error != std::errc::no_such_file_or_directory) {
            return std::unexpected(behind(GitError::file_system(kRemoveStep, error)));
        }
    }
    return CommitOutcome{commit, std::nullopt};
}

}  // namespace ambrel::deployment::git_deploy
