#include "deployment/git_deploy/commit_step.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "concurrency/side_by_side.hpp"
#include "deployment/git_deploy/fast_forward.hpp"
#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/private_index.hpp"
#include "deployment/git_deploy/stopped_deploy.hpp"
#include "diagnostics/sanitize.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

// The tree of the private index the deploy staged, as "git write-tree" writes it (the index's runs turn the hooks
// folder off: git writes the index again as it does).
std::expected<std::string, GitError> write_tree(const CommitStep& step) {
    auto written = step.index->gateway().execute(step.repository, {"write-tree"});
    if (!written || written->exit_code != 0)
        return std::unexpected(failure_of(written, step.repository, step.index->scratch()));
    const std::string_view tree = text::trim(written->stdout_text);
    if (!git::gateway::is_object_id(tree)) {
        return std::unexpected(GitError::command_failed("git write-tree gave an answer this deploy cannot read."));
    }
    return std::string(tree);
}

// The deploy's commit, as git's own plumbing writes a commit made elsewhere: "commit-tree" of the staged tree with
// the configuration and identity of the user's own commit on the branch, the commit the deploy checked as its
// parent, unsigned. No hook runs.
std::expected<std::string, GitError> make_commit(const CommitStep& step) {
    // git needs every object the tree names: one the repository does not hold (a partial clone that could not fetch
    // it) leaves the branch unreadable.
    const auto not_written = [&](const GitError& reason) {
        if (git::says_content_not_held(reason.message())) {
            return std::unexpected(GitError::branch_content_not_held(step.read_as, step.branch));
        }
        return std::unexpected(failed_step(kCommitNotWrittenSentence, reason, step.branch));
    };
    auto tree = step.tree ? std::expected<std::string, GitError>(*step.tree) : write_tree(step);
    if (!tree) return not_written(tree.error());
    std::vector<std::string> args{"commit-tree", "--no-gpg-sign", "-m", step.message};
    if (!step.first_commit) args.insert(args.end(), {"-p", step.start});
    args.push_back(*tree);
    auto committed = step.context->execute(step.repository, args);
    if (!committed || committed->exit_code != 0) {
        return not_written(failure_of(committed, step.repository, step.repository));
    }
    const std::string_view commit = text::trim(committed->stdout_text);
    if (!git::gateway::is_object_id(commit)) {
        return not_written(GitError::command_failed("git commit-tree gave an answer this deploy cannot read."));
    }
    return std::string(commit);
}

// What a commit holds as the check reads it: its parents, and what its tree changes from the first of them.
struct ReadCommit {
    std::vector<std::string> parents;
    std::map<std::string, RawChange> changes;
};

// One run reads both: the commit's parents ("%P", one line, empty for none), then what it changes from its first
// parent (from the empty tree for none, which a first commit's start holds too).
std::expected<ReadCommit, GitError> read_commit(const git::GitGateway& gateway, const CommitStep& step,
                                                const std::string& commit) {
    auto read = gateway.execute(step.repository, {"diff-tree", "-r", "-z", "--no-renames", "--root", "--always",
                                                  "--pretty=format:%P", commit, "--"});
    if (!read || read->exit_code != 0) return std::unexpected(failure_of(read, step.repository, step.repository));
    const std::string_view printed = read->stdout_text;
    const std::size_t line_end = printed.find('\n');
    auto changes = raw_changes(line_end == std::string_view::npos ? std::string_view() : printed.substr(line_end + 1));
    if (!changes)
        return std::unexpected(GitError::command_failed("git diff-tree gave a listing this deploy cannot read."));
    ReadCommit found{{}, std::move(*changes)};
    for (std::string_view rest = printed.substr(0, line_end); !rest.empty();) {
        const std::size_t end = rest.find(' ');
        if (const std::string_view id = text::trim(rest.substr(0, end)); !id.empty()) found.parents.emplace_back(id);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return found;
}

// The commit's parents as its own header says them ("cat-file commit": its tree and its parents, in one short run).
// None where it names another tree than the stage wrote: the commit is then read whole.
std::expected<std::optional<std::vector<std::string>>, GitError> read_parents(const git::GitGateway& gateway,
                                                                              const CommitStep& step,
                                                                              const std::string& commit) {
    auto read = gateway.execute(step.repository, {"cat-file", "commit", commit});
    if (!read || read->exit_code != 0) return std::unexpected(failure_of(read, step.repository, step.repository));
    std::optional<std::string> tree;
    std::vector<std::string> parents;
    for (std::string_view rest = read->stdout_text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // The header ends at the first empty line; only its first lines name the tree and the parents.
        if (line.empty()) break;
        if (line.starts_with("tree ") && !tree) {
            tree = std::string(line.substr(5));
        } else if (line.starts_with("parent ") && tree) {
            parents.emplace_back(line.substr(7));
        } else {
            break;
        }
    }
    if (!tree || *tree != *step.tree) return std::nullopt;
    return std::optional<std::vector<std::string>>(std::move(parents));
}

// The commit held against what the deploy staged, before anything moves: its parents must be exactly the commit
// the deploy checked (none for a first commit), and its tree must differ from that commit's in exactly the entries
// staged, path by path. The tree the stage wrote was read back against the start already: a commit of that tree
// has its header read alone.
std::expected<void, GitError> check_commit(const git::GitGateway& gateway, const CommitStep& step,
                                           const std::string& commit) {
    const auto not_written = [&](const GitError& reason) {
        return std::unexpected(failed_step(kCommitNotWrittenSentence, reason, step.branch));
    };
    ReadCommit read;
    const std::map<std::string, RawChange>* changes = &step.tree_changes;
    std::optional<std::vector<std::string>> parents;
    if (step.tree) {
        auto header = read_parents(gateway, step, commit);
        if (!header) return not_written(header.error());
        parents = std::move(*header);
    }
    if (!parents) {
        auto whole = read_commit(gateway, step, commit);
        if (!whole) return not_written(whole.error());
        read = std::move(*whole);
        parents = std::move(read.parents);
        changes = &read.changes;
    }
    const std::vector<std::string>& found = *parents;
    std::vector<std::string> what;
    const std::vector<std::string> meant =
        step.first_commit ? std::vector<std::string>{} : std::vector<std::string>{step.start};
    if (found != meant)
        what.push_back(
            fmt::format("its parents are {}", found.empty() ? "none" : fmt::format("{}", fmt::join(found, ", "))));
    std::vector<std::string> added;
    std::vector<std::string> dropped;
    for (const auto& [path, change] : *changes) {
        const auto wanted = step.expected.find(path);
        if (wanted == step.expected.end()) {
            added.push_back(path);
        } else if (wanted->second != change.after) {
            dropped.push_back(path);
        }
    }
    for (const auto& [path, entry] : step.expected) {
        if (!changes->contains(path)) dropped.push_back(path);
    }
    std::ranges::sort(dropped);
    if (!added.empty()) what.push_back("it added " + diagnostics::sanitize::refused_directory_list(added));
    if (!dropped.empty()) what.push_back("it dropped " + diagnostics::sanitize::refused_directory_list(dropped));
    if (what.empty()) return {};
    return std::unexpected(GitError::command_failed(
        fmt::format(fmt::runtime(kCommitNotAsStagedSentence), fmt::join(what, " and "), shown(step.branch))));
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
    forward.index = step.index;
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

// The index lock of every working tree git can be run in: a
// checkout that would make one of them hold the branch cannot begin while they are held, and one under way
// (another git's lock) refuses the deploy. The working trees are those listed as the deploy began: one added
// since holds no lock of the step's, and is read with the others once the locks are held.
std::expected<LockedWorkingTrees, GitError> lock_working_trees(const git::GitGateway& gateway, const CommitStep& step,
                                                               const std::string& commit) {
    const std::string record = deploy_lock_record(step.branch_ref, step.start, commit);
    auto worktrees = step.worktrees ? std::expected<std::vector<Worktree>, GitError>(*step.worktrees)
                                    : list_worktrees(gateway, step.folders);
    if (!worktrees) return std::unexpected(worktrees.error());
    LockedWorkingTrees locked;
    for (const Worktree& worktree : *worktrees) {
        auto view = view_working_tree(gateway, step.folders, worktree, step.branch);
        // One git cannot run in cannot check anything out; if it has the branch, the look names it.
        if (!view) continue;
        LockFile lock(view->index);
        auto held = std::make_unique<LockedWorkingTree>(LockedWorkingTree{std::move(*view), std::move(lock)});
        if (const std::error_code error = held->lock.take(record)) {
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
    auto locked = lock_working_trees(gateway, step, commit);
    if (!locked) return std::unexpected(locked.error());
    auto worktrees = list_worktrees(gateway, step.folders);
    if (!worktrees) return std::unexpected(worktrees.error());
    if (auto in_use = refuse_branch_in_use(gateway, step.folders, *worktrees, step.branch); !in_use) {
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
    // Two reads once the branch moved, side by side: neither writes, and each reads what the swap left.
    // The branch read again, as the working tree's HEAD is where it moves with it: the swap's own
    // reference-transaction hook may have moved it on, and then the commit is not what the branch holds.
    // The working trees listed again: one that checked the branch out between the look and the swap holds the
    // old commit, and is brought to the new one, or the swap is taken back.
    std::optional<std::expected<std::optional<std::string>, GitError>> tip;
    std::optional<std::expected<std::vector<Worktree>, GitError>> listed;
    const std::function<void()> reads[] = {[&] { tip = read_tip(gateway, step.repository, step.branch_ref); },
                                           [&] { listed = list_worktrees(gateway, step.folders); }};
    concurrency::side_by_side(reads);
    if (const auto& now = *tip; !now) {
        return std::unexpected(unconfirmed_commit(step.branch, commit, now.error()));
    } else if (*now != commit) {
        const std::string where = *now ? fmt::format("it is at {} now", **now) : std::string("it no longer exists");
        return std::unexpected(GitError::command_failed(
            fmt::format(fmt::runtime(kMovedAgainSentence), shown(step.branch), commit, where, shown(step.branch))));
    }
    const auto& again = *listed;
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

std::expected<CommitMade, GitError> run_commit_step(const git::GitGateway& gateway, CommitStep step) {
    auto made = make_commit(step);
    if (!made) return std::unexpected(made.error());
    if (auto checked = check_commit(gateway, step, *made); !checked) return std::unexpected(checked.error());
    // What the stage read back served the check alone: the working tree's move does without it.
    step.tree_changes.clear();
    return run_move(gateway, step, *made);
}

}  // namespace ambrel::deployment::git_deploy
