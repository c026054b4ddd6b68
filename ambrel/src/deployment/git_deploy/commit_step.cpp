#include "deployment/git_deploy/commit_step.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>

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

// HEAD of the worktree and its parents, in one run.
struct HeadRead {
    std::string commit;
    std::vector<std::string> parents;
};

std::expected<std::optional<HeadRead>, GitError> read_head(const git::GitGateway& gateway,
                                                           const std::filesystem::path& worktree) {
    auto read = gateway.execute(worktree, {"rev-parse", "HEAD", "HEAD^@"});
    if (!read) return std::unexpected(GitError::from_gateway(read.error()));
    if (read->exit_code != 0) return std::optional<HeadRead>();
    HeadRead head;
    std::string_view rest = read->stdout_text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!git::gateway::is_object_id(line)) return std::optional<HeadRead>();
        if (head.commit.empty()) {
            head.commit = line;
        } else {
            head.parents.emplace_back(line);
        }
    }
    if (head.commit.empty()) return std::optional<HeadRead>();
    return std::optional<HeadRead>(std::move(head));
}

// "git commit" in the worktree, as git commits a change made elsewhere (a cherry-pick, a rebase, am): the
// commit's own hooks but pre-commit and commit-msg, which judge a change made here and a message written here;
// the commit it made (HEAD, whose parent is the start, or which has none for a first commit), or why none was
// made.
std::expected<std::string, GitError> make_commit(const git::GitGateway& gateway, const CommitStep& step) {
    std::vector<std::string> args{"commit", "--no-verify", "--no-gpg-sign", "-m", step.message};
    // The empty root goes: the commit takes its place, so it has no parent, and the author is now.
    if (step.first_commit) args.insert(args.begin() + 1, {"--amend", "--reset-author"});
    // The hooks the user's own commits run, wherever the worktree would look for them otherwise, and nothing
    // else of the deploy's: git hands its options on to them.
    git::GitGateway committing = gateway.for_hooks().with_timeout(step.commit_timeout);
    if (step.hooks_path) committing = committing.with_setting("core.hooksPath=" + *step.hooks_path);
    auto committed = committing.execute(step.worktree, args);
    const auto not_written = [&](const GitError& reason) {
        return std::unexpected(failed_step(kCommitNotWrittenSentence, reason, step.branch));
    };
    // A commit whose process was stopped afterwards (a hook past the time-out) has been made all the
    // same: the worktree's HEAD says so.
    auto head = read_head(gateway, step.worktree);
    if (!head) return not_written(head.error());
    if (*head && (*head)->commit != step.start) {
        const std::vector<std::string> parents =
            step.first_commit ? std::vector<std::string>{} : std::vector<std::string>{step.start};
        if ((*head)->parents == parents) return std::move((*head)->commit);
        const std::string meant = step.first_commit
                                      ? std::string("the first commit this deploy made")
                                      : fmt::format("a commit made on {}, where this deploy began", step.start);
        return std::unexpected(GitError::command_failed(
            fmt::format(fmt::runtime(kHookMovedHeadSentence), (*head)->commit, meant, shown(step.branch))));
    }
    if (!committed && committed.error().kind == git::GitGatewayError::Kind::TimedOut) {
        return std::unexpected(GitError::command_failed(
            fmt::format(fmt::runtime(kCommitTimedOutSentence), seconds_of(step.commit_timeout), shown(step.branch))));
    }
    if (!committed) return not_written(GitError::from_gateway(committed.error()));
    if (committed->exit_code == 0) {
        // git says it made the commit, and HEAD is where the deploy began: a hook took it back.
        return std::unexpected(
            GitError::command_failed(fmt::format(fmt::runtime(kHookUndidCommitSentence), shown(step.branch))));
    }
    // A hook that refuses without a word leaves git silent too.
    if (text::trim(committed->stdout_text).empty() && text::trim(committed->stderr_text).empty() &&
        !committed->signal) {
        return not_written(
            GitError::command_failed(fmt::format(fmt::runtime(kHookRefusedSentence), committed->exit_code)));
    }
    return not_written(command_failed(*committed, step.repository, step.worktree));
}

// The commit against the start, path by path, held against what the deploy staged: a path a hook added or
// dropped fails the step; the staged paths whose blob or mode a hook changed are answered.
std::expected<std::vector<std::string>, GitError> check_commit(const git::GitGateway& gateway, const CommitStep& step,
                                                               const std::string& commit) {
    auto changes = read_raw_changes(gateway, step.repository, step.worktree,
                                    {"diff-tree", "-r", "-z", "--no-renames", step.start, commit, "--"});
    if (!changes) return std::unexpected(failed_step(kCommitNotWrittenSentence, changes.error(), step.branch));
    // A path the deploy wrote that git stores as the start holds it changes nothing, so it is not expected;
    // a hook may still change it.
    const std::set<std::string> ours(step.paths.begin(), step.paths.end());
    std::vector<std::string> added;
    std::vector<std::string> dropped;
    std::vector<std::string> changed;
    for (const auto& [path, change] : *changes) {
        const auto wanted = step.expected.find(path);
        if (wanted == step.expected.end()) {
            if (!ours.contains(path)) {
                added.push_back(path);
            } else if (change.after) {
                changed.push_back(path);
            } else {
                dropped.push_back(path);
            }
        } else if (wanted->second.has_value() != change.after.has_value()) {
            // A removal the commit does not make, or a file it removes that the deploy wrote.
            dropped.push_back(path);
        } else if (change.after && *change.after != *wanted->second) {
            changed.push_back(path);
        }
    }
    for (const auto& [path, entry] : step.expected) {
        if (!changes->contains(path)) dropped.push_back(path);
    }
    if (added.empty() && dropped.empty()) return changed;
    std::ranges::sort(dropped);
    std::vector<std::string> what;
    if (!added.empty()) what.push_back("it added " + diagnostics::sanitize::refused_directory_list(added));
    if (!dropped.empty()) what.push_back("it dropped " + diagnostics::sanitize::refused_directory_list(dropped));
    return std::unexpected(GitError::command_failed(
        fmt::format(fmt::runtime(kHookChangedCommitSentence), fmt::join(what, " and "), shown(step.branch))));
}

// The working tree whose HEAD names the ref, if any.
const Worktree* holding(const std::vector<Worktree>& worktrees, const std::string& ref) {
    const auto found = std::ranges::find_if(worktrees, [&](const Worktree& one) { return one.head == ref; });
    return found == worktrees.end() ? nullptr : &*found;
}

// The compare-and-swap that moves the branch.
BranchSwap swap_of(const CommitStep& step) {
    return BranchSwap{step.repository, step.branch, step.branch_ref, step.expected_tip,
                      step.message,    {},          step.hooks_path};
}

// The step that moves the working tree `holder` with the branch.
FastForward fast_forward_of(const CommitStep& step, WorkingTreeView holder, LockFile* lock, const std::string& commit,
                            bool swap) {
    FastForward forward;
    forward.repository = step.repository;
    forward.working_tree = std::move(holder);
    forward.index_lock = lock;
    forward.branch = step.branch;
    forward.branch_ref = step.branch_ref;
    forward.head_ref = step.first_commit ? step.head_ref.value_or(step.branch_ref) : step.branch_ref;
    forward.first_commit = step.first_commit;
    forward.swap = swap;
    forward.expected_tip = step.expected_tip;
    forward.from = step.start;
    forward.commit = commit;
    forward.message = step.message;
    forward.paths = step.paths;
    forward.new_paths = step.new_paths;
    forward.new_folders = step.new_folders;
    forward.common_dir = step.folders.common_dir;
    forward.scratch = step.worktree;
    forward.hooks_path = step.hooks_path;
    return forward;
}

bool same_folder(const std::filesystem::path& one, const std::filesystem::path& other) {
    std::error_code error;
    return std::filesystem::equivalent(one, other, error) && !error;
}

// A working tree whose index the step holds locked.
struct LockedWorkingTree {
    WorkingTreeView view;
    LockFile lock;
};

using LockedWorkingTrees = std::vector<std::unique_ptr<LockedWorkingTree>>;

// The index lock of every working tree git can be run in, but the temporary worktrees of deploys: a
// checkout that would make one of them hold the branch cannot begin while they are held, and one under way
// (another git's lock) refuses the deploy.
std::expected<LockedWorkingTrees, GitError> lock_working_trees(const git::GitGateway& gateway, const CommitStep& step) {
    auto worktrees = list_worktrees(gateway, step.folders);
    if (!worktrees) return std::unexpected(worktrees.error());
    LockedWorkingTrees locked;
    for (const Worktree& worktree : *worktrees) {
        if (deploy_worktree_process(worktree) || same_folder(worktree.folder, step.worktree)) continue;
        auto view = view_working_tree(gateway, step.folders, worktree, step.branch);
        // One git cannot run in cannot check anything out; if it has the branch, the look names it.
        if (!view) continue;
        LockFile lock(view->index);
        auto held = std::make_unique<LockedWorkingTree>(LockedWorkingTree{std::move(*view), std::move(lock)});
        if (const std::error_code error = held->lock.take()) {
            if (error != std::errc::file_exists)
                return std::unexpected(index_lock_refusal(held->view.folder, held->lock, error, step.branch));
            return std::unexpected(GitError::command_failed(
                fmt::format(fmt::runtime(kIndexLockedSentence), shown(held->view.folder.native()),
                            shown(text::decode_lossy(held->lock.path().native())), shown(step.branch))));
        }
        locked.push_back(std::move(held));
    }
    return locked;
}

// Moves the working tree `holder` with the branch, under the lock the step holds of it (or one the move
// takes, for a working tree added since the locks were taken).
std::expected<std::optional<std::string>, GitError> move_with(const git::GitGateway& gateway, const CommitStep& step,
                                                              const LockedWorkingTrees& locked, const Worktree& holder,
                                                              const std::string& commit, bool swap) {
    for (const auto& held : locked) {
        if (same_folder(held->view.folder, holder.folder)) {
            return fast_forward(gateway, fast_forward_of(step, held->view, &held->lock, commit, swap));
        }
    }
    auto view = view_working_tree(gateway, step.folders, holder, step.branch);
    if (!view) return std::unexpected(view.error());
    return fast_forward(gateway, fast_forward_of(step, std::move(*view), nullptr, commit, swap));
}

CommitMade made_with(std::string commit, std::optional<std::string> note) {
    CommitMade made{std::move(commit), {}};
    if (note) made.notes.push_back(std::move(*note));
    return made;
}

// Moves the branch, and the working tree that has it checked out, to the checked commit.
std::expected<CommitMade, GitError> run_move(const git::GitGateway& gateway, const CommitStep& step,
                                             const std::string& commit) {
    if (step.first_commit) {
        // The working tree whose HEAD still names the unborn branch it named when the deploy began.
        auto worktrees = list_worktrees(gateway, step.folders);
        if (!worktrees) return std::unexpected(worktrees.error());
        const std::string head = step.head_ref.value_or(std::string(kHeadName));
        const Worktree* holder = holding(*worktrees, head);
        if (holder == nullptr) {
            const std::string folder = worktrees->empty() ? step.repository.string() : worktrees->front().folder;
            return std::unexpected(GitError::command_failed(fmt::format(
                fmt::runtime(kHeadMovedSentence), shown(folder), shown(branch_of_ref(head)), shown(step.branch))));
        }
        auto moved = move_with(gateway, step, {}, *holder, commit, true);
        if (!moved) return std::unexpected(moved.error());
        return made_with(commit, std::move(*moved));
    }

    // Which working tree has the branch checked out, read right before the branch moves, with every working
    // tree's index locked.
    auto locked = lock_working_trees(gateway, step);
    if (!locked) return std::unexpected(locked.error());
    auto worktrees = list_worktrees(gateway, step.folders);
    if (!worktrees) return std::unexpected(worktrees.error());
    if (auto in_use = refuse_branch_in_use(gateway, step.folders, *worktrees, step.branch, step.worktree); !in_use) {
        return std::unexpected(in_use.error());
    }
    if (const Worktree* holder = holding(*worktrees, step.branch_ref)) {
        // An unborn branch of the name the deploy makes: another writer's.
        if (!step.expected_tip) {
            return std::unexpected(GitError::command_failed(
                fmt::format(fmt::runtime(kCheckedOutWhileWritingSentence), shown(step.branch), shown(holder->folder))));
        }
        auto moved = move_with(gateway, step, *locked, *holder, commit, true);
        if (!moved) return std::unexpected(moved.error());
        return made_with(commit, std::move(*moved));
    }

    if (auto swapped = swap_branch(gateway, swap_of(step), commit); !swapped) {
        return std::unexpected(std::move(swapped.error().error));
    }
    // The branch read again once it moved, as the working tree's HEAD is where it moves with it: the swap's
    // own reference-transaction hook may have moved it on, and then the commit is not what the branch holds.
    if (auto now = read_tip(gateway, step.repository, step.branch_ref); !now) {
        return std::unexpected(unconfirmed_commit(step.branch, commit, now.error()));
    } else if (*now != commit) {
        const std::string where = *now ? fmt::format("it is at {} now", **now) : std::string("it no longer exists");
        return std::unexpected(GitError::command_failed(
            fmt::format(fmt::runtime(kMovedAgainSentence), shown(step.branch), commit, where, shown(step.branch))));
    }

    // A working tree that checked the branch out between the look and the swap holds the old commit: it
    // is brought to the new one, or the swap is taken back.
    auto again = list_worktrees(gateway, step.folders);
    std::expected<std::optional<std::string>, GitError> moved;
    if (!again) {
        moved = std::unexpected(again.error());
    } else if (const Worktree* holder = holding(*again, step.branch_ref)) {
        moved = move_with(gateway, step, *locked, *holder, commit, false);
    }
    if (moved) return made_with(commit, std::move(*moved));
    if (auto back = swap_back(gateway, swap_of(step), commit); !back) {
        return std::unexpected(unconfirmed_commit(step.branch, commit, back.error()));
    }
    return std::unexpected(moved.error());
}

}  // namespace

std::expected<CommitMade, GitError> run_commit_step(const git::GitGateway& gateway, const CommitStep& step) {
    auto made = make_commit(gateway, step);
    if (!made) return std::unexpected(made.error());
    const std::string& commit = *made;
    auto checked = check_commit(gateway, step, commit);
    if (!checked) return std::unexpected(checked.error());
    auto result = run_move(gateway, step, commit);
    if (result) result->changed_by_hooks = std::move(*checked);
    return result;
}

}  // namespace ambrel::deployment::git_deploy
