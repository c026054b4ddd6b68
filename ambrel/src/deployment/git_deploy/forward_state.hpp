#pragma once

// The working tree that moves with its branch (fast_forward.hpp), as the forward step holds it: its folder, its
// index.lock (and, for a first commit, HEAD's lock), the index copy git's two-way merge writes beside the index,
// and the old index kept by a second name while the new one is in. Two decisions of the step have parts of their
// own over it: what stands in the working tree where the commit adds a file or makes a folder, and why that
// refuses the step (`present_new_paths`, `in_the_way`); and putting back what moved, once the files moved and the
// step fails (`BackOut`). Internal to git_deploy; one deploy's thread.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deployment/git_deploy/fast_forward.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/stopped_deploy.hpp"
#include "deployment/git_deploy/working_trees.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

// Beside the index, the copy git's two-way merge writes while the deploy holds the index lock
// ("index.quillary-{pid}-{n}"), and the old index kept by a second name (a link, which needs no space) while the new
// one is in, to go back by a rename ("{copy}.kept"); the deploy's record names both (stopped_deploy.hpp).
inline constexpr std::string_view kIndexCopyPrefix = "index.quillary-";
inline constexpr std::string_view kIndexKeptSuffix = ".kept";

// What `ForwardState::changes` finds, each list in byte order.
struct WorkingTreeChanges {
    std::vector<std::string> users;
    std::vector<std::string> as_checked_out;
};

struct ForwardState {
    ForwardState(const git::GitGateway& gateway, const FastForward& step);

    // Takes a lock as git takes it, holding the deploy's record: kIndexLockedSentence where another git holds it.
    std::expected<void, git::GitError> take(LockFile& lock) const;
    // Writes the deploy's record beside the index, before anything of the working tree changes.
    std::expected<void, git::GitError> record_deploy();
    // What the step's locks hold: the deploy's record (stopped_deploy.hpp).
    std::string record() const;
    // Lets go of the locks, and of the index copy and the kept index the step made while it held them.
    void release();
    void remove_copy() const;
    void remove_kept();
    // The old index back in its place by the rename that needs no space (none, where there was none).
    bool put_index_back();

    // The ref HEAD names, none when detached.
    std::expected<std::optional<std::string>, git::GitError> read_symbolic_head() const;
    std::expected<std::optional<std::string>, git::GitError> read_tip(const std::string& ref) const;
    // The compare-and-swap that moves the branch, run in the working tree so that its HEAD log gets the move.
    BranchSwap swap_of() const;
    // Where the branch's tip is read when the working tree's folder may be gone (moved away meanwhile).
    std::filesystem::path confirm_in() const;
    // The commit's paths git calls changed on disk against the index copy, or against the index itself with
    // `in_index`: the user's changes, and the files git calls modified that hold what git's own checkout of their
    // entries writes (a blob stored otherwise than git would store the file now, as CRLF where the attributes say
    // `text`: git calls such a file modified from the moment it writes it, and it is no one's change).
    std::expected<WorkingTreeChanges, git::GitError> changes(bool in_index = false) const;
    // The user's changes alone: the commit's paths that differ on disk from what the index holds (changed or made
    // anew by the user).
    std::expected<std::vector<std::string>, git::GitError> users_changes(bool in_index = false) const;

    git::GitError working_tree_changed(const std::vector<std::string>& paths) const;
    git::GitError not_moved(const git::GitError& reason) const;

    const git::GitGateway& gateway;
    const FastForward& step;
    std::filesystem::path folder;
    LockFile own_lock;
    LockFile head_lock;
    // The index lock held: the caller's, or `own_lock`; none once released.
    LockFile* lock = nullptr;
    // Beside the index: the copy git's two-way merge writes, and the old index's second name.
    std::filesystem::path copy;
    std::filesystem::path kept;
    // The deploy's record in the working tree's git folder, from before anything changes there.
    std::optional<DeployRecord> record_file;
    // Whether the step made the second name; whether there was an index at all; whether the copy has taken the
    // index's place.
    bool kept_held = false;
    bool had_index = true;
    bool installed = false;
    // What the step moved besides the files and the index, which a failure puts back: HEAD, pointed at the branch
    // for a first commit whose HEAD named another unborn branch, and the branch, moved by the step's swap while
    // no other move followed it.
    bool head_pointed = false;
    bool branch_moved = false;
    // The gateway whose commands read and write the index copy, running no hook, git's words untranslated.
    git::GitGateway private_gateway;
};

// The paths the commit adds that exist in the working tree, as a file, a link or a folder, and the folders it
// makes where anything but a folder is.
std::vector<std::string> present_new_paths(const ForwardState& state);
// The folders that hold a path of the commit, or would, that exist now.
std::set<std::filesystem::path> existing_folders(const ForwardState& state);
// Why what is in the way refuses the step: the files git ignores there and those it does not track (neither of
// which `git stash` takes), then the user's other changes in the commit's paths, as git's own refusal names them.
git::GitError in_the_way(const ForwardState& state, std::vector<std::string> present);

// What the reverse merge could not put back, and the files it left as the user saved them.
struct PutBack {
    std::vector<std::string> left;
    std::vector<std::string> kept;
};

// Putting back what moved when the step fails: HEAD, the branch, the files and the index, each as far as it
// moved, a file the user saved meanwhile kept as saved and named.
class BackOut {
public:
    explicit BackOut(ForwardState& state) : state_(state) {}

    // Puts back what moved, as the state says: HEAD (where the step pointed it and it still names the branch), the
    // branch (where the swap moved it), then the files and the index; answers `why`, or the failure that kept
    // something from going back, and names the files the user saved meanwhile, which keep what they saved. Where
    // the files cannot go back, the old index does, by a rename; the sentence after `why` says what the index
    // holds and names the files that still differ from it.
    std::unexpected<git::GitError> run(git::GitError why);

    // After a two-way merge that stopped part of the way, the commit's paths as the index copy holds them: its
    // files written again, the files it does not hold removed, and the folders git made for them (`existing`
    // were there before), left empty, removed; a write that fails stops none of the rest. Answers the paths that
    // still differ.
    std::expected<std::vector<std::string>, git::GitError> put_back_written(
        const std::set<std::filesystem::path>& existing);

    // kFilesNotPutBackSentence for `why`, naming the paths.
    git::GitError files_not_put_back(const git::GitError& why, const std::vector<std::string>& paths) const;

private:
    void point_head_back();
    std::expected<PutBack, git::GitError> reverse();
    std::expected<std::map<std::string, std::string>, git::GitError> old_entries(
        const std::vector<std::string>& paths) const;
    std::expected<std::vector<std::string>, git::GitError> old_entry_arguments(
        const std::vector<std::string>& paths) const;
    std::expected<void, git::GitError> restore_entries(const std::vector<std::string>& paths) const;
    std::expected<std::string, git::GitError> tree_keeping(const std::vector<std::string>& paths) const;
    std::expected<std::vector<std::string>, git::GitError> put_back_ours(const std::vector<std::string>& paths);
    bool remove_written(const std::string& path) const;

    ForwardState& state_;
};

}  // namespace ambrel::deployment::git_deploy
