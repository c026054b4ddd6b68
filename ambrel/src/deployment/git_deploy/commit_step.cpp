#include "deployment/git_deploy/commit_step.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "deployment/git_deploy/bring_in.hpp"
#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "diagnostics/sanitize.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

// The exit status of "rev-parse --verify --quiet" for a ref that does not exist.
constexpr std::int32_t kRefMissingExitCode = 1;
// The old value of a swap that makes a branch: git's id of no object, as long as the ids it makes.
constexpr char kZeroDigit = '0';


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

// What the index holds of the deployed paths now, as the middle of kWorkingTreeBehindSentence.
std::string index_state(const git::GitGateway& gateway, const CommitStep& step, const std::string& commit) {
    const std::vector<std::string> paths = deployed_paths(step.written, step.removed);
    auto differing = index_differs_from_commit(gateway, step.repository, commit, paths, step.argument_budget);
    if (!differing) return std::string(kIndexUnknownSentence);
    if (differing->empty()) return std::string(kIndexCommittedSentence);
    if (differing->size() == paths.size()) return std::string(kIndexBeforeSentence);
    std::vector<std::string> committed;
    std::ranges::set_difference(paths, *differing, std::back_inserter(committed));
    return fmt::format(fmt::runtime(kIndexPartlySentence), listed_paths(committed));
}

// The commit is on the branch, and bringing its files in stopped: what the index holds and how to finish.
GitError working_tree_behind(const git::GitGateway& gateway, const CommitStep& step, const std::string& commit,
                             const GitError& reason, const std::vector<std::string>& changed) {
    return GitError::command_failed(fmt::format(
        fmt::runtime(kWorkingTreeBehindSentence), shown(step.branch), commit, reason_of(reason), shown(step.branch),
        index_state(gateway, step, commit), finish_sentence(commit, step.written, step.removed, changed)));
}

std::string switch_command(const CommitStep& step) { return "git switch " + shell_word(step.branch); }

// The working tree and the index of the user's repository get the deployed paths as the commit holds them,
// when they are still what the guards saw.
std::expected<CommitOutcome, GitError> bring_into_working_tree(const git::GitGateway& gateway, const CommitStep& step,
                                                               const std::string& commit) {
    const std::vector<std::string> paths = deployed_paths(step.written, step.removed);
    // An edit saved, a file staged or another branch checked out since the guards looked stays as the user
    // left it.
    auto now = read_working_tree_state(gateway, step.repository, paths, step.argument_budget);
    if (!now) return std::unexpected(working_tree_behind(gateway, step, commit, now.error(), {}));
    if (!step.seen || step.seen->head != step.head_ref || now->head != step.head_ref || *now != *step.seen) {
        if (now->head != step.branch_ref) {
            constexpr std::string_view kHeadsPrefix = "refs/heads/";
            std::string named = "a detached commit";
            if (now->head) {
                named = now->head->starts_with(kHeadsPrefix) ? now->head->substr(kHeadsPrefix.size()) : *now->head;
            }
            return CommitOutcome{commit,
                                 fmt::format(fmt::runtime(kHeadElsewhereSentence), shown(named), switch_command(step))};
        }
        const std::vector<std::string> changed = step.seen ? changed_paths(*step.seen, *now) : paths;
        return CommitOutcome{commit, fmt::format(fmt::runtime(kNotBroughtInSentence),
                                                 finish_sentence(commit, step.written, step.removed, changed))};
    }
    if (step.point_head) {
        auto pointed = gateway.execute(step.repository, {"symbolic-ref", "HEAD", step.branch_ref});
        if (!pointed || pointed->exit_code != 0) {
            const GitError reason = failure_of(pointed, step, step.repository);
            return std::unexpected(
                GitError::command_failed(fmt::format(fmt::runtime(kHeadNotPointedSentence), shown(step.branch), commit,
                                                     reason_of(reason), shown(step.branch), switch_command(step))));
        }
    }
    BringIn work;
    work.repository = step.repository;
    work.scratch_parent = step.worktree.parent_path();
    work.commit = commit;
    work.written = step.written;
    work.removed = step.removed;
    work.seen = *step.seen;
    work.argument_budget = step.argument_budget;
    auto brought = bring_in(gateway, work);
    if (!brought) {
        return std::unexpected(
            working_tree_behind(gateway, step, commit, brought.error().reason, brought.error().changed));
    }
    std::vector<std::string> notes;
    if (brought->hook_note) notes.push_back(*brought->hook_note);
    if (!brought->changed.empty()) {
        notes.push_back(fmt::format(fmt::runtime(kChangedWhileBringingInSentence), listed_paths(brought->changed)));
    }
    if (notes.empty()) return CommitOutcome{commit, std::nullopt};
    return CommitOutcome{commit, fmt::format("{}", fmt::join(notes, " "))};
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
    return bring_into_working_tree(gateway, step, commit);
}

}  // namespace ambrel::deployment::git_deploy
