#include "deployment/git_deploy/commit_step.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "deployment/git_deploy/fast_forward.hpp"
#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "diagnostics/sanitize.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

// A commit on the branch that could not be confirmed afterwards: the failure says the branch keeps it.
GitError unconfirmed(const CommitStep& step, const std::string& commit, const GitError& reason) {
    return GitError::command_failed(fmt::format(fmt::runtime(kUnconfirmedCommitSentence), shown(step.branch),
                                                fmt::format(" as {}", commit), reason_of(reason), shown(step.branch)));
}

// The error of a command that did not do its work: the gateway's, or git's cleaned message.
GitError step_failure(const std::expected<git::GitCommandOutput, git::GitGatewayError>& output, const CommitStep& step,
                      const std::filesystem::path& directory) {
    return failure_of(output, step.repository, directory);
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
    if (!committed || committed->exit_code != 0) return std::unexpected(step_failure(committed, step, step.worktree));
    if (!head) return std::unexpected(GitError::from_gateway(head.error()));
    return std::unexpected(command_failed(*committed, step.repository, step.worktree));
}

// The working tree whose HEAD names the ref, if any.
const Worktree* holding(const std::vector<Worktree>& worktrees, const std::string& ref) {
    const auto found = std::ranges::find_if(worktrees, [&](const Worktree& one) { return one.head == ref; });
    return found == worktrees.end() ? nullptr : &*found;
}

// The step that moves the working tree `holder` with the branch.
FastForward fast_forward_of(const CommitStep& step, const Worktree& holder, const std::string& commit, bool swap) {
    FastForward forward;
    forward.repository = step.repository;
    forward.working_tree = holder.folder;
    forward.branch = step.branch;
    forward.branch_ref = step.branch_ref;
    forward.head_ref = step.first_commit ? step.head_ref.value_or(step.branch_ref) : step.branch_ref;
    forward.swap = swap;
    forward.expected_tip = step.expected_tip;
    forward.from = step.start;
    forward.commit = commit;
    forward.message = step.message;
    forward.paths = step.paths;
    forward.scratch = step.worktree;
    return forward;
}

// Takes a swap back: the branch moves from the commit to where it was (a branch the deploy made goes).
std::expected<void, GitError> swap_back(const git::GitGateway& gateway, const CommitStep& step,
                                        const std::string& commit) {
    std::vector<std::string> args{"update-ref", "-m", step.message};
    if (step.expected_tip) {
        args.insert(args.end(), {step.branch_ref, *step.expected_tip, commit});
    } else {
        args.insert(args.end(), {"-d", step.branch_ref, commit});
    }
    auto undone = gateway.execute(step.repository, args);
    if (!undone || undone->exit_code != 0) return std::unexpected(step_failure(undone, step, step.repository));
    return {};
}

}  // namespace

std::expected<std::string, GitError> run_commit_step(const git::GitGateway& gateway, const CommitStep& step) {
    auto made = make_commit(gateway, step);
    if (!made) return std::unexpected(made.error());
    const std::string& commit = *made;

    // Which working tree has the branch checked out, read right before the branch moves.
    auto worktrees = list_worktrees(gateway, step.repository);
    if (!worktrees) return std::unexpected(worktrees.error());
    if (step.first_commit) {
        const std::string head = step.head_ref.value_or(std::string(kHeadName));
        const Worktree* holder = holding(*worktrees, head);
        if (holder == nullptr) {
            const std::string folder = worktrees->empty() ? step.repository.string() : worktrees->front().folder;
            return std::unexpected(GitError::command_failed(fmt::format(
                fmt::runtime(kHeadMovedSentence), shown(folder),
                shown(head.starts_with(kHeadsPrefix) ? head.substr(kHeadsPrefix.size()) : head), shown(step.branch))));
        }
        auto moved = fast_forward(gateway, fast_forward_of(step, *holder, commit, true));
        if (!moved) return std::unexpected(moved.error());
        return commit;
    }
    if (const Worktree* holder = holding(*worktrees, step.branch_ref)) {
        // An unborn branch of the name the deploy makes: another writer's.
        if (!step.expected_tip) {
            return std::unexpected(GitError::command_failed(
                fmt::format(fmt::runtime(kCheckedOutWhileWritingSentence), shown(step.branch), shown(holder->folder))));
        }
        auto moved = fast_forward(gateway, fast_forward_of(step, *holder, commit, true));
        if (!moved) return std::unexpected(moved.error());
        return commit;
    }

    const std::string old = step.expected_tip.value_or(std::string(commit.size(), kZeroDigit));
    auto swapped = gateway.execute(step.repository, {"update-ref", "-m", step.message, step.branch_ref, commit, old});
    if (!swapped || swapped->exit_code != 0) {
        // Whatever the swap ended with, the branch says where it points now.
        const GitError reason = step_failure(swapped, step, step.repository);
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

    // A working tree that checked the branch out between the look and the swap holds the old commit: it
    // is brought to the new one, or the swap is taken back.
    auto again = list_worktrees(gateway, step.repository);
    std::expected<void, GitError> moved;
    if (!again) {
        moved = std::unexpected(again.error());
    } else if (const Worktree* holder = holding(*again, step.branch_ref)) {
        moved = fast_forward(gateway, fast_forward_of(step, *holder, commit, false));
    }
    if (moved) return commit;
    if (auto back = swap_back(gateway, step, commit); !back) {
        return std::unexpected(unconfirmed(step, commit, back.error()));
    }
    return std::unexpected(moved.error());
}

}  // namespace ambrel::deployment::git_deploy
