#include "deployment/git_deploy/road.hpp"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/guards.hpp"
#include "diagnostics/sanitize.hpp"
#include "git/branch_name.hpp"
#include "git/inspector.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

// The road to an existing branch, whose start is read: in place or not, and refused where another working tree has
// it checked out or it is in use.
std::expected<Road, GitError> checked_out_road(const git::GitGateway& gateway, const std::filesystem::path& repository,
                                               Road road,
                                               std::optional<std::expected<std::vector<Worktree>, GitError>> listed) {
    // git's list of the working trees says where the branch is checked out now; the request's flag may be stale.
    auto worktrees = listed ? std::move(*listed) : list_worktrees(gateway, road.folders);
    if (!worktrees) return std::unexpected(worktrees.error());
    // A branch git counts in use (rebased or bisected in any working tree) does not move, as git moves none.
    if (auto in_use = refuse_branch_in_use(gateway, road.folders, *worktrees, road.branch); !in_use) {
        return std::unexpected(in_use.error());
    }
    for (const Worktree& worktree : *worktrees) {
        if (worktree.head != road.branch_ref) continue;
        std::error_code error;
        if (!std::filesystem::equivalent(worktree.folder, repository, error)) {
            return std::unexpected(GitError::command_failed(
                fmt::format(fmt::runtime(kCheckedOutElsewhereSentence),
                            diagnostics::sanitize::replace_control_characters(road.branch),
                            diagnostics::sanitize::replace_control_characters(worktree.folder))));
        }
        road.in_place = true;
        // A fast-forward does not run across a merge, cherry-pick, revert or am that the working tree has
        // not concluded: nothing is made.
        auto view = view_working_tree(gateway, road.folders, worktree, road.branch);
        if (!view) return std::unexpected(view.error());
        if (auto refused = unconcluded_refusal(*view, road.branch)) return std::unexpected(std::move(*refused));
    }
    road.worktrees = std::move(*worktrees);
    return road;
}

}  // namespace

std::expected<bool, GitError> local_branch_exists(const git::GitGateway& gateway,
                                                  const std::filesystem::path& repository, std::string_view name) {
    auto output = gateway.execute(
        repository, {"rev-parse", "--verify", "--quiet", fmt::format(fmt::runtime(kLocalRefFormat), name)});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    return output->exit_code == 0;
}

bool is_own_tip(const std::optional<std::pair<std::string, std::string>>& asked_tip, std::string_view branch_ref) {
    return asked_tip && git::gateway::is_object_id(asked_tip->first) && asked_tip->second == branch_ref;
}

std::expected<Road, GitError> choose_road(const git::GitGateway& gateway, const std::filesystem::path& repository,
                                          const endpoint::GitBranchRef& branch, RepositoryFolders folders,
                                          const std::optional<std::pair<std::string, std::string>>& asked_tip,
                                          EarlyAnswers early) {
    const git::GitRepoInspector inspector(gateway);
    Road road;
    road.folders = std::move(folders);
    road.branch = std::string(branch.local_name());
    road.branch_ref = fmt::format(fmt::runtime(kLocalRefFormat), road.branch);
    // A local branch that is its own ref and holds a commit is read in one run (the one that found the
    // repository, where it asked): its commit, then the ref its name comes to. Where git prints its own ref, that ref
    // exists and is no symbolic one, and the commit it holds is there to read: whether it exists and what "show-ref
    // --verify" finds need no run of their own.
    std::optional<std::string> own_tip;
    if (asked_tip) {
        if (is_own_tip(asked_tip, road.branch_ref)) own_tip = asked_tip->first;
    } else if (!branch.create && !branch.remote) {
        auto read = gateway.execute(
            repository, {"rev-parse", road.branch_ref + "^{commit}", "--symbolic-full-name", road.branch_ref});
        if (!read) return std::unexpected(GitError::from_gateway(read.error()));
        const std::string_view printed = read->stdout_text;
        const std::size_t end = printed.find('\n');
        const std::string_view commit = printed.substr(0, end);
        if (read->exit_code == 0 && end != std::string_view::npos && git::gateway::is_object_id(commit) &&
            printed.substr(end + 1) == road.branch_ref + "\n") {
            own_tip = std::string(commit);
        }
    }
    if (!branch.create && !own_tip) {
        // A branch that is a symbolic ref to another moves that other one: the deploy is a deploy to it,
        // in place when it is checked out here.
        auto referent = gateway.execute(repository, {"rev-parse", "--symbolic-full-name", road.branch_ref});
        if (!referent) return std::unexpected(GitError::from_gateway(referent.error()));
        const std::string_view full = text::trim(referent->stdout_text);
        if (referent->exit_code == 0 && full != road.branch_ref && full.starts_with(kHeadsPrefix) &&
            git::branch_name::is_branch_name(full.substr(kHeadsPrefix.size()))) {
            road.branch = std::string(full.substr(kHeadsPrefix.size()));
            road.branch_ref = std::string(full);
        } else if (referent->exit_code == 0 && full != road.branch_ref && !full.starts_with(kHeadsPrefix)) {
            // The swap would move the ref the chain ends at (a tag, a remote-tracking ref), not a branch.
            return std::unexpected(
                GitError::command_failed(fmt::format(fmt::runtime(kSymbolicRefNotBranchSentence),
                                                     diagnostics::sanitize::replace_control_characters(road.branch),
                                                     diagnostics::sanitize::replace_control_characters(full))));
        }
    }
    // A move of a new branch's base is named by the base; the base of none is HEAD.
    road.compared_name = branch.create ? branch.base.value_or(std::string(kHeadName)) : road.branch;
    const auto commit_of = [&](std::string_view revision) -> std::expected<std::optional<std::string>, GitError> {
        auto commit = git::gateway::resolve_commit(gateway, repository, revision);
        if (!commit) return std::unexpected(GitError::from_gateway(commit.error()));
        return std::move(*commit);
    };
    if (own_tip) {
        // The name is still git's to judge, as "verify_branch" judges it.
        auto valid =
            early.valid_name ? std::move(*early.valid_name) : inspector.is_valid_branch_name(repository, branch.name);
        if (!valid) return std::unexpected(valid.error());
        if (!*valid) return std::unexpected(GitError::command_failed(std::string(git::kInvalidBranchSentence)));
        road.start = own_tip;
        road.expected_tip = std::move(own_tip);
        return checked_out_road(gateway, repository, std::move(road), std::move(early.worktrees));
    }
    auto head = commit_of(kHeadName);
    if (!head) return std::unexpected(head.error());
    auto exists = local_branch_exists(gateway, repository, road.branch);
    if (!exists) return std::unexpected(exists.error());

    if (!*head && !*exists && !(branch.create && branch.base) && !branch.remote) {
        // No commit yet: the first commit makes the branch, in the repository's own working tree, and
        // HEAD then names it.
        auto previous = gateway.execute(repository, {"symbolic-ref", "--quiet", "HEAD"});
        if (!previous) return std::unexpected(GitError::from_gateway(previous.error()));
        road.in_place = true;
        if (previous->exit_code == 0) road.head_ref = std::string(text::trim(previous->stdout_text));
        return road;
    }
    if (branch.create) {
        if (*exists) {
            return std::unexpected(
                GitError::command_failed(fmt::format(fmt::runtime(kNewBranchExistsSentence),
                                                     diagnostics::sanitize::replace_control_characters(road.branch))));
        }
        road.start = *head;
        if (branch.base) {
            auto base = inspector.verify_branch(repository, *branch.base, git::BranchRole::Base);
            if (!base) return std::unexpected(base.error());
            auto commit = commit_of(*base);
            if (!commit) return std::unexpected(commit.error());
            road.start = std::move(*commit);
        }
        return road;
    }
    auto found = inspector.verify_branch(repository, branch.name,
                                         branch.remote ? git::BranchRole::Remote : git::BranchRole::Local);
    if (!found) return std::unexpected(found.error());
    if (!*exists) {
        // The local branch of a remote-tracking one is this deploy's own: it starts where the remote one is.
        auto commit = commit_of(*found);
        if (!commit) return std::unexpected(commit.error());
        road.start = std::move(*commit);
        return road;
    }
    // A deploy to a remote-tracking branch writes its local branch, which may differ from the one compared.
    if (branch.remote) road.tracked = Tracked{branch.name, *found};
    auto tip = commit_of(road.branch_ref);
    if (!tip) return std::unexpected(tip.error());
    road.start = *tip;
    road.expected_tip = std::move(*tip);
    return checked_out_road(gateway, repository, std::move(road), std::nullopt);
}

std::expected<void, GitError> refuse_changed_on_road(const git::GitGateway& gateway,
                                                     const std::filesystem::path& repository, const Road& road,
                                                     const std::optional<std::string>& compared, const Plan& plan,
                                                     std::size_t budget) {
    auto changed = changed_since_compare(gateway, repository, compared, road.start, plan, budget);
    if (!changed) return std::unexpected(changed.error());
    if (changed->empty()) return {};
    const std::string places = diagnostics::sanitize::refused_directory_list(*changed);
    std::string_view compared_name = road.compared_name;
    if (road.tracked && compared && road.start) {
        // The compare read the remote-tracking branch: where it is still there, its local branch differs from it.
        auto tracked = read_tip(gateway, repository, road.tracked->ref);
        if (!tracked) return std::unexpected(tracked.error());
        if (*tracked == compared) {
            auto counted = gateway.execute(
                repository, {"rev-list", "--left-right", "--count", fmt::format("{}...{}", *compared, *road.start)});
            if (!counted) return std::unexpected(GitError::from_gateway(counted.error()));
            if (counted->exit_code != 0) return std::unexpected(command_failed(*counted, repository, repository));
            const std::string_view text = text::trim(counted->stdout_text);
            const std::size_t tab = text.find('\t');
            std::size_t lacks = 0;
            std::size_t holds = 0;
            if (tab == std::string_view::npos ||
                std::from_chars(text.data(), text.data() + tab, lacks).ec != std::errc() ||
                std::from_chars(text.data() + tab + 1, text.data() + text.size(), holds).ec != std::errc()) {
                return std::unexpected(
                    GitError::command_failed("git rev-list gave an answer this deploy cannot read."));
            }
            const std::string remote = shown(road.tracked->name);
            const auto commits = [](std::size_t count) {
                return fmt::format("{} {}", count, count == 1 ? "commit" : "commits");
            };
            std::vector<std::string> differs;
            if (holds > 0) differs.push_back(fmt::format("holds {} that {} does not", commits(holds), remote));
            if (lacks > 0) differs.push_back(fmt::format("lacks {} that {} holds", commits(lacks), remote));
            const std::string local = shown(road.branch);
            return std::unexpected(
                GitError::command_failed(fmt::format(fmt::runtime(kLocalBranchDiffersSentence), remote, local,
                                                     fmt::join(differs, " and "), places, local, local, remote)));
        }
        compared_name = road.tracked->name;
    }
    return std::unexpected(GitError::command_failed(
        fmt::format(fmt::runtime(kChangedSinceCompareSentence), shown(compared_name), places)));
}

}  // namespace ambrel::deployment::git_deploy
