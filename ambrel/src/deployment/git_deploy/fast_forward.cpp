#include "deployment/git_deploy/fast_forward.hpp"

#include <unistd.h>

#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "deployment/git_deploy/forward_state.hpp"
#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/guards.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

// The exit status of "update-index --refresh" when some file needs updating: not a failure here.
constexpr std::int32_t kRefreshNeedsUpdate = 1;
// What git says (its messages untranslated) of a two-way merge that it refused before writing anything;
// a message naming a write it could not make ("unable to create file …") is a failure part of the way.
constexpr std::string_view kRefusalMarks[] = {"not uptodate. Cannot merge.", "would be overwritten by merge",
                                              "would be removed by merge", "would lose untracked files"};
constexpr std::string_view kWriteFailureMark = "unable to";

bool refused_before_writing(const git::GitCommandOutput& output) {
    const std::string_view said = output.stderr_text;
    if (output.exit_code <= 0 || said.find(kWriteFailureMark) != std::string_view::npos) return false;
    return std::ranges::any_of(kRefusalMarks,
                               [&](std::string_view mark) { return said.find(mark) != std::string_view::npos; });
}

// The move of one working tree with its branch: under its locks the checks, git's two-way merge on the index
// copy, the copy installed, the branch swapped and HEAD read again; what moved goes back on a failure
// (forward_state.hpp).
class ForwardStep {
public:
    ForwardStep(const git::GitGateway& gateway, const FastForward& step)
        : state_(gateway, step), step_(step), back_out_(state_) {}
    ForwardStep(const ForwardStep&) = delete;
    ForwardStep& operator=(const ForwardStep&) = delete;
    // The copy is this step's only while it holds the lock: another deploy's is left alone.
    ~ForwardStep() {
        if (state_.lock != nullptr) {
            state_.remove_copy();
            state_.remove_kept();
        }
    }

    std::expected<std::optional<std::string>, GitError> run() {
        state_.lock = step_.index_lock;
        if (state_.lock == nullptr) {
            if (auto refused = state_.take(state_.own_lock); !refused) return std::unexpected(refused.error());
            state_.lock = &state_.own_lock;
        }
        // A first commit writes HEAD: nothing else may write it from the look at it on.
        if (step_.first_commit) {
            if (auto refused = state_.take(state_.head_lock); !refused) return std::unexpected(refused.error());
        }
        // git's messages untranslated, so a refusal is told from a failure part of the way.
        state_.private_gateway = state_.gateway.with_environment("GIT_INDEX_FILE", state_.copy.native())
                                     .with_setting(std::string(kNoHooks))
                                     .with_environment("LC_ALL", "C");

        auto checked = check_head_and_tip();
        if (!checked) return std::unexpected(checked.error());
        // A working tree that checked the branch out once it held the commit already holds it, or let it go.
        if (!*checked) return std::optional<std::string>();
        if (auto refused = unconcluded_refusal(step_.working_tree, step_.branch)) return std::unexpected(*refused);
        // The deploy's record goes in before anything of the working tree changes: a server stopped from here on
        // leaves it for the next look, whatever the user removes of git's own files.
        if (auto recorded = state_.record_deploy(); !recorded) return std::unexpected(recorded.error());
        if (auto copied = copy_index(); !copied) return std::unexpected(copied.error());
        if (auto merged = merge_forward(); !merged) return std::unexpected(merged.error());

        // The files hold the commit from here on: every failure below puts them back first. The index goes
        // in before the branch moves, as `git merge` orders it, the lock still held; the old one stays by a
        // second name, so that it can go back by a rename where nothing else can be written.
        if (state_.had_index) state_.kept_held = ::link(step_.working_tree.index.c_str(), state_.kept.c_str()) == 0;
        if (::rename(state_.copy.c_str(), step_.working_tree.index.c_str()) != 0) {
            return back_out_.run(state_.not_moved(
                GitError::file_system("Could not install the index", platform_fs::files::last_error())));
        }
        state_.installed = true;
        if (step_.first_commit) {
            // HEAD is written as git writes it, through its lock; the branch's move then logs it.
            const bool points_head = step_.head_ref != step_.branch_ref;
            const std::error_code error =
                points_head ? state_.head_lock.commit(fmt::format("ref: {}\n", step_.branch_ref)) : std::error_code();
            state_.head_lock.release();
            if (error) return back_out_.run(state_.not_moved(GitError::file_system("Could not write HEAD", error)));
            state_.head_pointed = points_head;
        }
        if (step_.swap) {
            if (auto swapped = swap_branch(state_.gateway, state_.swap_of(), step_.commit); !swapped) {
                SwapFailure& failure = swapped.error();
                return back_out_.run(std::move(failure.error));
            }
            state_.branch_moved = true;
        }
        auto head = read_head();
        if (!head) return back_out_.run(state_.not_moved(head.error()));
        const auto& [commit, ref] = *head;
        if (commit != step_.commit && step_.swap && ref == step_.branch_ref) {
            // HEAD still names the branch, which moved on right after the swap (its own reference-transaction
            // hook, or another writer): the branch stays where that move put it, the files go back.
            state_.branch_moved = false;
            const std::string where =
                commit.empty() ? std::string("it no longer exists") : fmt::format("it is at {} now", commit);
            return back_out_.run(GitError::command_failed(fmt::format(
                fmt::runtime(kMovedAgainSentence), shown(step_.branch), step_.commit, where, shown(step_.branch))));
        }
        if (commit != step_.commit) {
            return back_out_.run(
                GitError::command_failed(fmt::format(fmt::runtime(kHeadMovedSentence), shown(state_.folder.native()),
                                                     shown(branch_of_ref(step_.branch_ref)), shown(step_.branch))));
        }
        // As `git merge` leaves it, where the working tree moved.
        if (!step_.first_commit) {
            (void)state_.gateway.for_hooks().execute(state_.folder, {"update-ref", "ORIG_HEAD", step_.from});
        }
        state_.release();
        if (ref == step_.branch_ref) return std::optional<std::string>();
        // HEAD moved meanwhile and still holds the commit: the working tree keeps it, and says where.
        if (ref.starts_with(kHeadsPrefix)) {
            return std::optional<std::string>(
                fmt::format(fmt::runtime(kHeadRenamedNote), shown(state_.folder.native()), shown(branch_of_ref(ref))));
        }
        return std::optional<std::string>(fmt::format(fmt::runtime(kHeadDetachedNote), shown(state_.folder.native())));
    }

private:
    // The commit HEAD resolves to and the ref it names ("HEAD" when detached).
    std::expected<std::pair<std::string, std::string>, GitError> read_head() const {
        auto output =
            state_.gateway.execute(state_.folder, {"rev-parse", "HEAD^{commit}", "--symbolic-full-name", "HEAD"});
        if (!output) return std::unexpected(GitError::from_gateway(output.error()));
        const std::string_view text = output->stdout_text;
        const std::size_t end = text.find('\n');
        // An unborn HEAD resolves to no commit.
        if (output->exit_code != 0 || end == std::string_view::npos) return std::pair<std::string, std::string>();
        return std::pair{std::string(text.substr(0, end)), std::string(text::trim(text.substr(end + 1)))};
    }
    // HEAD names what it must, and the branch is where the step expects it; false when a branch that holds
    // the commit already is no longer checked out there, or no longer holds it (another writer's doing).
    std::expected<bool, GitError> check_head_and_tip() const {
        if (step_.head_ref == step_.branch_ref) {
            // Where HEAD resolves, the run that reads the ref it names reads the branch's commit with it.
            auto head = read_head();
            if (!head) return std::unexpected(state_.not_moved(head.error()));
            const auto& [commit, ref] = *head;
            if (!commit.empty()) return ref == step_.head_ref ? judge_tip(commit) : head_elsewhere();
        }
        auto head = state_.read_symbolic_head();
        if (!head) return std::unexpected(state_.not_moved(head.error()));
        if (*head != step_.head_ref) return head_elsewhere();
        if (step_.head_ref != step_.branch_ref) {
            // A first commit's unborn branch that got a commit of the user's meanwhile is theirs.
            auto born = state_.read_tip(step_.head_ref);
            if (!born) return std::unexpected(state_.not_moved(born.error()));
            if (*born) {
                return refused(fmt::format(fmt::runtime(kUnbornBranchMadeSentence),
                                           shown(branch_of_ref(step_.head_ref)), shown(step_.branch)));
            }
        }
        auto tip = state_.read_tip(step_.branch_ref);
        if (!tip) return std::unexpected(state_.not_moved(tip.error()));
        return judge_tip(*tip);
    }
    // HEAD names another ref than the step's, or none.
    std::expected<bool, GitError> head_elsewhere() const {
        if (!step_.swap) return false;
        return refused(fmt::format(fmt::runtime(kHeadMovedSentence), shown(state_.folder.native()),
                                   shown(branch_of_ref(step_.head_ref)), shown(step_.branch)));
    }
    std::expected<bool, GitError> judge_tip(const std::optional<std::string>& tip) const {
        if (!step_.swap) return tip == step_.commit;
        if (tip != step_.expected_tip) return std::unexpected(moved_meanwhile());
        return true;
    }

    // The copy holds the index as it is: git's own index is written only by the copy's installation. A copy
    // left by a deploy that was stopped goes first: under the lock, none is another's.
    std::expected<void, GitError> copy_index() {
        state_.remove_copy();
        state_.remove_kept();
        auto bytes = platform_fs::files::read_regular_file(step_.working_tree.index);
        if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) {
            state_.had_index = false;
            // No index yet (nothing staged in a repository without commits): an empty one, as git reads it.
            auto emptied = state_.private_gateway.execute(state_.folder, {"read-tree", "--empty"});
            if (!emptied || emptied->exit_code != 0) {
                return std::unexpected(state_.not_moved(failure_of(emptied, step_.repository, state_.folder)));
            }
            return {};
        }
        std::error_code error = bytes ? std::error_code() : bytes.error();
        if (!error) error = platform_fs::files::write_new_private_file(state_.copy, *bytes);
        if (error) return std::unexpected(state_.not_moved(GitError::file_system("Could not copy the index", error)));
        return {};
    }

    // git's two-way merge from the commit the working tree holds to the deploy's, after the stat data of
    // unchanged files is refreshed, as "git merge" refreshes it. git judges the user's changes: a path of
    // the commit the user changed (or an untracked file in its way) refuses it before git writes anything;
    // git stopping part of the way puts back what it wrote.
    std::expected<void, GitError> merge_forward() {
        // git's refresh reads every file whose stat data it cannot trust, through a link the user made where the
        // index records a folder too.
        auto linked = link_where_git_records_a_folder(state_.private_gateway, state_.folder);
        if (!linked) return std::unexpected(state_.not_moved(linked.error()));
        if (*linked) {
            return refused(fmt::format(fmt::runtime(kLinkedWorkingTreeSentence), shown(state_.folder.native()),
                                       shown(**linked), shown(step_.branch)));
        }
        auto refreshed = state_.private_gateway.execute(state_.folder, {"update-index", "-q", "--refresh"});
        if (!refreshed || (refreshed->exit_code != 0 && refreshed->exit_code != kRefreshNeedsUpdate)) {
            return std::unexpected(state_.not_moved(failure_of(refreshed, step_.repository, state_.folder)));
        }
        // git's two-way merge takes an ignored file where the commit adds one for expendable: whatever is
        // there now (made while the commit was written) is the user's, and refuses the step.
        if (auto present = present_new_paths(state_); !present.empty())
            return std::unexpected(in_the_way(state_, std::move(present)));
        const std::set<std::filesystem::path> folders = existing_folders(state_);
        auto merged =
            state_.private_gateway.execute(state_.folder, {"read-tree", "-m", "-u", step_.from, step_.commit});
        if (merged && merged->exit_code == 0) return {};
        if (merged && refused_before_writing(*merged)) {
            // Something of the user's is in the way: git wrote nothing.
            auto now = state_.users_changes();
            if (now && !now->empty()) return std::unexpected(state_.working_tree_changed(*now));
            return std::unexpected(state_.not_moved(command_failed(*merged, step_.repository, state_.folder)));
        }
        // git stopped part of the way (a folder it could not write, a full disk, a git that was killed):
        // what it wrote goes back from the index copy, which still holds the old tree.
        const GitError reason = failure_of(merged, step_.repository, state_.folder);
        auto left = back_out_.put_back_written(folders);
        if (!left || !left->empty())
            return std::unexpected(back_out_.files_not_put_back(reason, left ? *left : step_.paths));
        return std::unexpected(state_.not_moved(reason));
    }

    std::unexpected<GitError> refused(std::string sentence) const {
        return std::unexpected(GitError::command_failed(std::move(sentence)));
    }
    // The branch is not where the step expects it: another writer moved (or made) it.
    GitError moved_meanwhile() const {
        const std::string_view sentence =
            step_.expected_tip || !step_.swap ? kChangedWhileWritingSentence : kNewBranchExistsSentence;
        return GitError::command_failed(fmt::format(fmt::runtime(sentence), shown(step_.branch)));
    }

    ForwardState state_;
    const FastForward& step_;
    BackOut back_out_;
};

}  // namespace

std::expected<std::optional<std::string>, GitError> fast_forward(const git::GitGateway& gateway,
                                                                 const FastForward& step) {
    return ForwardStep(gateway, step).run();
}

}  // namespace ambrel::deployment::git_deploy
