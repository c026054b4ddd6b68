#include "deployment/git_deploy/commit_step.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "deployment/git_deploy/fast_forward.hpp"
#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/staging.hpp"
#include "diagnostics/sanitize.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

// "git commit" in the worktree; the commit it made, or why none was made.
std::expected<std::string, GitError> make_commit(const git::GitGateway& gateway, const CommitStep& step) {
    std::vector<std::string> args{"commit", "--no-gpg-sign", "-m", step.message};
    // The empty root goes: the commit takes its place, so it has no parent, and the author is now.
    if (step.first_commit) args.insert(args.begin() + 1, {"--amend", "--reset-author"});
    // What is staged is final: the commit re-hashes no file through a filter of the repository.
    auto filters_off = with_filters_off(gateway, step.worktree, step.branch);
    if (!filters_off) return std::unexpected(std::move(filters_off.error()));
    // The hooks the user's own commits run, wherever the worktree would look for them otherwise.
    git::GitGateway committing = filters_off->with_timeout(step.commit_timeout);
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
    if (!committed || committed->exit_code != 0)
        return std::unexpected(failure_of(committed, step.repository, step.worktree));
    if (!head) return std::unexpected(GitError::from_gateway(head.error()));
    return std::unexpected(command_failed(*committed, step.repository, step.worktree));
}

// The working tree whose HEAD names the ref, if any.
const Worktree* holding(const std::vector<Worktree>& worktrees, const std::string& ref) {
    const auto found = std::ranges::find_if(worktrees, [&](const Worktree& one) { return one.head == ref; });
    return found == worktrees.end() ? nullptr : &*found;
}

// The compare-and-swap that moves the branch.
BranchSwap swap_of(const CommitStep& step) {
    return BranchSwap{step.repository, step.branch, step.branch_ref, step.expected_tip, step.message};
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
                fmt::runtime(kHeadMovedSentence), shown(folder), shown(branch_of_ref(head)), shown(step.branch))));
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

    if (auto swapped = swap_branch(gateway, swap_of(step), commit); !swapped) {
        return std::unexpected(std::move(swapped.error().error));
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
    if (auto back = swap_back(gateway, swap_of(step), commit); !back) {
        return std::unexpected(unconfirmed_commit(step.branch, commit, back.error()));
    }
    return std::unexpected(moved.error());
}

}  // namespace ambrel::deployment::git_deploy
