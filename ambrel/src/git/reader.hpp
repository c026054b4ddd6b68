#pragma once

// `GitContentReader` reads the files of one side of a repository endpoint: either the working tree on
// disk (uncommitted files count) or one git ref, read through git without touching the working tree.
// Paths are repository-relative, "/"-separated, as git prints them.
//
// Listing runs "ls-files --cached --others --exclude-standard -s -v -z -- <prefix>" (working tree; entries
// that are not regular files, or that lie below a link, are skipped: a link on disk where the index records a
// folder is remembered as the side's link) or "ls-tree -r -z <ref> --
// <prefix>" (a ref; object ids are kept so later reads go by id, one snapshot of the ref;
// symbolic links and submodules are skipped as the working tree skips them). A name that is not UTF-8
// is skipped on both roads and counted (`names_not_utf8`; `names_not_utf8_below` names them, decoded): it
// could only be read or written under another name. Links are remembered too (`is_link`, `links_below`). A reader keeps
// every listing for its life and answers a prefix at or below one already listed from its sorted index without running
// git again; answers come in byte order without duplicates.
//
// The working tree is read as git would commit it: a tracked file that git reports unmodified ("diff-files",
// which looks at the files' stat data and reads nothing behind a link, then "status" of those whose stat data
// changed, with GIT_OPTIONAL_LOCKS=0, which looks at their content) is read by its index entry's object id, as a ref's
// file is, and so is a tracked file the working tree lacks because it is marked skip-worktree or assume-unchanged (a
// sparse checkout, a marked deletion); a modified or untracked file is read from disk and taken in as
// "git add" would take it (git/checkin.hpp: line endings by the attributes and core.autocrlf, "$Id$"),
// its attributes asked of "check-attr". The listing runs with every filter driver of the configuration
// turned off, so a filtered file it cannot judge without its filter reads as modified; such a tracked file is
// then asked of git as `git status` asks it ("status" with GIT_OPTIONAL_LOCKS=0, which runs its filter and
// writes nothing), and read as the index holds it where git calls it unchanged. A modified file whose filter
// (or working-tree-encoding) git would apply cannot be read (UnreadableDocument), nor can a file in the
// middle of a merge (unmerged index entries, whatever the disk holds: conflict markers, one side's version,
// nothing). A file no listing covers yet is listed before it is read (the project file is read as every
// other file is); one that git does not list (ignored) is read from disk as it stands.
//
// Every listing is recorded in one walk of the side's trees (git/tree_walk.hpp), which resolves a path entry by
// entry as git stores it: a folder, a file, a symbolic link or a gitlink, at whatever level. A link on the way to
// a folder (`link_on_the_way`) holds nothing the reader follows. What a side keeps in a submodule (a folder at
// or below a gitlink, `list_in_submodules`) is listed and read from the submodule's own repository (never one
// reached through a link: git/submodules.hpp) at the commit the side records, through a reader of that
// repository whose paths lie below the gitlink's. A partial clone's object that the repository lacks is fetched
// from its promisor remote when a read meets it, with every other listed file it lacks, in one batch
// (git/promisor.hpp); a clone filtered of its folders (`--filter=tree:0`) that cannot list a ref gets the ref's
// folders first, in one batch, as git's own checkout fetches them. Where a fetch fails, the read or the listing
// says why, naming the remote.
//
// Reading from a ref goes by the listed object id through one long-lived "cat-file --batch" child,
// started on the first read and stopped when the reader goes away; a path no listing covered yet is
// listed first (a file at the top of a ref resolved to its commit from the root tree, through the same
// child, so that reading sfdx-project.json starts no listing of its own). Reading from the working tree walks every
// folder below the repository without following a link. Either way the bytes come back exactly as stored, or not at
// all.
//
// Failures (GitError):
//   FileNotFound  "The file does not exist in the selected branch." (nothing there: no such entry, a
//                 file where a folder of the path must be, an unknown ref); the only failure that says
//                 a file is missing
//   UnsafePath    "The repository entry at this metadata path is not a regular file: {path}" (a link,
//                 a folder, a FIFO or a socket; a link on the way named by its own path; a link, folder or
//                 submodule at the ref)
//   UnreadableDocument "{path} in {branch} is not UTF-8 text.", "{path} in {branch} is larger than 10
//                 MB, the limit for one component document." (refused before it is read whole), "{path}
//                 in {branch} cannot be read: {reason}." (a working-tree file there but not readable:
//                 "permission denied", ...; a listed file whose object the repository does not hold:
//                 "the repository does not hold its content")
//                 "{path} in {branch} has uncommitted changes that git stores only after its {what}, which a
//                 compare does not run; commit them to compare it." (an untracked file of the working tree
//                 whose clean filter or working-tree-encoding git would apply), "{path} in {branch} may have
//                 changed since it was committed: git cannot tell without its {what}, ..." (such a tracked
//                 file that git calls modified from its stat data: a touched file may be unchanged)
//                 "{path} is unmerged in {branch}; resolve it to compare it." (a working-tree file git
//                 holds unmerged); "{path} in {branch} cannot be read: the repository does not hold its
//                 content, and git could not fetch it from the promisor remote {remote} ({url}): {reason}
//                 Once `git fetch {remote}` runs without an error, compare again."
//   CommandFailed "{branch} cannot be read: the repository does not hold its folders, and git could not fetch
//                 them from the promisor remote {remote} ({url}): {reason} Once `git fetch {remote}` runs without
//                 an error, compare again." (a clone filtered of its folders);
//                 "{branch} cannot be read as git would commit it: its configuration names a filter
//                 (\"{name}\") that cannot be turned off for a compare." (a driver name git's command line
//                 cannot carry); the cleaned diagnostic of a failed listing (for a read: of a ref that git knows, whose
//                 tree the repository does not hold); "A branch name must not be empty, and a branch
//                 or revision name must not start with a hyphen." for a ref that git would read as an
//                 option; "The git command timed out."
//   GitUnusable   git could not be started.
//
// Thread-safety: every operation may be called from several threads; `mutex_` serialises them.
// Borrows the gateway, which must outlive it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/checkin.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"
#include "git/promisor.hpp"
#include "git/submodules.hpp"
#include "git/tree_walk.hpp"
#include "platform_fs/below.hpp"

namespace ambrel::git {

class GitContentReader {
public:
    // `branch` names the side in messages; without it the ref, or "the working tree".
    GitContentReader(const GitGateway& gateway, std::filesystem::path repository, std::optional<std::string> ref,
                     std::optional<std::string> branch = std::nullopt);
    GitContentReader(const GitContentReader&) = delete;
    GitContentReader& operator=(const GitContentReader&) = delete;
    ~GitContentReader();

    // The files below the prefix ("" lists everything).
    std::expected<std::vector<std::string>, GitError> list_files(std::string_view prefix) const;
    // Hands each file below the prefix to `visit`, in byte order, without a copy (the reader is busy
    // meanwhile: `visit` must not call it).
    std::expected<void, GitError> visit_files(std::string_view prefix,
                                              const std::function<void(const std::string&)>& visit) const;
    std::expected<std::string, GitError> read_file(std::string_view relative_path) const;
    // Where a listed file is read from by its object id: the id, and the repository that holds it (a
    // submodule's own for a file the side keeps in one).
    // The repository is shared with the reader: a compare holds one of these for every file it lists.
    struct ObjectSource {
        std::string id;
        std::shared_ptr<const std::filesystem::path> repository;
        friend bool operator==(const ObjectSource& left, const ObjectSource& right) {
            if (left.id != right.id) return false;
            if (left.repository == right.repository) return true;
            return left.repository && right.repository && *left.repository == *right.repository;
        }
    };
    // The object source of the listed file at the path, as `read_file` would read it; none for a file it
    // reads otherwise (a changed or untracked file of the working tree, from disk), that is unmerged, or
    // that no listing holds.
    std::optional<ObjectSource> object_source(std::string_view relative_path) const;
    // Lists the prefix now (unless a listing already covers it), so that later listings at or below
    // it are answered from the index.
    std::expected<void, GitError> ensure_listed(std::string_view prefix) const;
    // Reads the listed files among `paths` that are read by their object id (a ref's, a working tree's
    // unmodified ones) in one pipelined exchange, so that the next `read_file` of each is answered from
    // memory (once); paths that are not such files, or larger than a component document may be, are
    // left to `read_file`, and so is everything after a failure.
    void prefetch(std::span<const std::string> paths) const;
    // Lists every prefix not yet covered with one git run, as `ensure_listed` would one by one.
    std::expected<void, GitError> ensure_listed_all(std::span<const std::string> prefixes) const;

    // Whether a listing found a symbolic link at the path (a link is never listed as a file).
    bool is_link(std::string_view relative_path) const;
    // The listed files at or below `prefix` ("" for every one) that git holds executable (mode 100755: in a ref's
    // tree, or in the working tree's index), in byte order.
    std::vector<std::string> executable_below(std::string_view prefix) const;
    // The listed files at or below `prefix` that are read by their object id (a ref's, a submodule's, a working-tree
    // file git calls unchanged), each with that id, in byte order of their paths.
    std::vector<std::pair<std::string, std::string>> blobs_below(std::string_view prefix) const;
    // The symbolic links the listings found at or below `prefix` ("" for every one), in byte order.
    std::vector<std::string> links_below(std::string_view prefix) const;
    // The names the listings found at or below `prefix` that are not UTF-8, as decoded (U+FFFD for each
    // sequence that is not), in byte order.
    std::vector<std::string> names_not_utf8_below(std::string_view prefix) const;
    // The names of the regular files directly in `folder` ("" for the top), in byte order: from a listing
    // that covers the folder; else, for a ref, from git's listing of that folder alone, and for the working
    // tree from the folder on disk (reached without following a link). A folder that is not there holds none.
    // A ref's folder is read from its tree through the object reader; each folder's answer is kept.
    std::expected<std::vector<std::string>, GitError> file_names_in(std::string_view folder) const;

    // The folders the side keeps whose names are those of `folder` in composed form (NFC): `folder` itself
    // and each other spelling of it, such as one macOS wrote decomposed (NFD), in byte order. Only a name
    // beyond ASCII has other spellings; a ref's are found in its trees, the working tree's on disk.
    std::expected<std::vector<std::string>, GitError> kept_spellings(std::string_view folder) const;
    // Reads what the side keeps of each of `folders` (listed now unless listed already) in a submodule: a
    // folder at or below a gitlink, found where the folder holds nothing of the side's own, and each gitlink
    // at or below a folder. What the submodule's repository holds at the commit the side records is listed as
    // the side's own, below the gitlink's path, and read from there; a submodule whose repository does not
    // hold that commit is remembered (`unreadable_submodules`). Later listings at or below a gitlink read
    // through that repository too.
    std::expected<void, GitError> list_in_submodules(std::span<const std::string> folders) const;
    // The submodules at, above or below `folder` that no repository holds the recorded commit of, by path,
    // at every depth: a submodule of a submodule by its path in this side, naming the outermost one.
    std::vector<Gitlink> unreadable_submodules(std::string_view folder) const;

    // Where a side keeps what lies in the submodule at `gitlink` (of the side read from `repository` at
    // `revision`, none for its working tree), at any depth: the reader of the repository that holds the
    // recorded commit, where git would look for it (git/submodules.hpp), with each of `rests` (paths below the
    // gitlink, "" for all of it) listed, and what the submodule's own submodules keep there listed through
    // their repositories in turn (their files, links and unreadable submodules taken in below their paths).
    // None (a null reader) where no repository holds the commit. The compare and a deploy's places both ask
    // here, so they read a branch's submodules alike. Its messages name `branch` and each path below
    // `shown_prefix`.
    static std::expected<std::unique_ptr<GitContentReader>, GitError> open_submodule(
        const GitGateway& gateway, const std::filesystem::path& repository, const std::optional<std::string>& revision,
        const Gitlink& gitlink, std::span<const std::string> rests, std::string branch, std::string shown_prefix);
    // The symbolic link the side keeps at `folder` or at a folder on its way, as the listings found it (a
    // folder listed, or one `list_in_submodules` asked about); none where there is none.
    std::optional<std::string> link_on_the_way(std::string_view folder) const;
    // Whether the listings found anything at or below `path`: a file, a link, a submodule, a name that is not
    // UTF-8; for the working tree also anything on disk there.
    bool holds(std::string_view path) const;

    const std::filesystem::path& repository() const noexcept { return repository_; }
    const std::optional<std::string>& ref() const noexcept { return ref_; }
    // The name of the side in messages.
    std::string_view branch_label() const noexcept;
    // How many distinct listed names were skipped because they are not UTF-8.
    std::size_t names_not_utf8() const;

private:
    // One listed file: the object id of what git holds (a ref's file, or a tracked file's index entry),
    // and whether it is read from disk instead (a modified or untracked file of the working tree).
    struct Entry {
        std::optional<std::string> id;
        bool from_disk = false;
        // A working-tree file in the middle of a merge: git cannot commit it as it stands.
        bool unmerged = false;
        // A file of a submodule: read through its repository's reader, by its path there (this path without
        // its first `module_prefix` bytes).
        const GitContentReader* module = nullptr;
        std::size_t module_prefix = 0;
        // A tracked working-tree file that git, running its filter as `git status` does, calls changed.
        bool changed = false;
    };
    // A submodule met by a listing: its gitlink, and the reader of the repository that holds the recorded
    // commit (none: no repository does).
    struct Module {
        Gitlink gitlink;
        std::unique_ptr<GitContentReader> reader;
    };
    // What the working tree's reads need of the configuration.
    struct CheckinSettings {
        checkin::AutoCrlf autocrlf = checkin::AutoCrlf::False;
        // The filter drivers git would run on the way in.
        std::set<std::string, std::less<>> filters;
        // "-c" settings that turn every configured filter driver off.
        std::vector<std::string> filters_off;
    };

    // A submodule's reader: its messages name the side's `branch` and each path below `shown_prefix`.
    GitContentReader(const GitGateway& gateway, std::filesystem::path repository, std::string ref, std::string branch,
                     std::string shown_prefix);

    // The path as messages show it: a submodule's below the submodule's path.
    std::string shown(std::string_view relative) const;
    std::expected<void, GitError> check_ref() const;
    // The submodule whose gitlink lies at or above `path`, if a listing met one.
    Module* module_of_locked(std::string_view path) const;
    // Reads the submodule at `gitlink` (its repository looked for the first time) and lists each of `rests`
    // (paths below it, "" for all of it) through it, taking in what it lists.
    std::expected<void, GitError> list_module_locked(const Gitlink& gitlink,
                                                     const std::vector<std::string>& rests) const;
    // Takes in what the module's reader lists at or below `rest`, below the gitlink's path.
    void take_module_listing_locked(const Module& module, std::string_view rest) const;
    // Whether a listing found anything at or below `path` (a file, a link, a submodule, a name not UTF-8).
    bool listed_anything_locked(std::string_view path) const;
    // Fetches, in one batch, the objects of every listed file read by its id that the repository lacks and
    // that no earlier fetch asked for (`id` among them), from its promisor remotes: true when a fetch
    // brought them. A fetch that fails is remembered (`fetch_failure_`).
    std::expected<bool, GitError> fetch_lacking_locked(const std::string& id) const;
    // Fetches, once for the reader's life, the trees of the ref the repository (a partial clone filtered of its
    // folders) lacks, from its promisor remotes, in one batch: true when a fetch brought them. A fetch that
    // fails is GitError::folders_not_fetched.
    std::expected<bool, GitError> fetch_lacking_trees_locked() const;
    // The tracked files among `on_disk` (listed below `prefixes`) whose working-tree copy git, every filter
    // driver off (`judging`), calls changed from its index entry, as `git status` judges them.
    std::expected<std::set<std::string, std::less<>>, GitError> modified_locked(
        const std::vector<std::string>& prefixes, const std::vector<std::string>& on_disk,
        const GitGateway& judging) const;
    // Asks git, as `git status` asks it (running their clean filter or working-tree encoding), about the
    // tracked files among `on_disk` (those git reports modified with every filter off) that only such a
    // conversion can judge: one git calls unchanged is read as the index holds it, one it calls changed is
    // marked so. A git that cannot tell (a filter that fails, a time-out) leaves them undecided.
    std::expected<void, GitError> judge_through_filters_locked(const std::vector<std::string>& on_disk) const;
    // Runs a listing of `args` followed by the prefixes (every path for ""), through the reader's gateway
    // or `through`; git's failure as a GitError.
    std::expected<GitCommandOutput, GitError> listing_locked(std::vector<std::string> args,
                                                             const std::vector<std::string>& prefixes,
                                                             const GitGateway* through = nullptr) const;
    std::expected<void, GitError> list_locked(const std::string& prefix) const;
    std::expected<void, GitError> list_locked(const std::vector<std::string>& prefixes) const;
    bool covered_locked(std::string_view prefix) const;
    // Whether git resolves the ref to an object name (always, for the working tree); it does not look
    // at the objects themselves.
    bool knows_ref_locked() const;
    // Lists a name at the top of a ref from the ref's root tree, read through the object reader, as
    // "ls-tree -r" of that name would list it; false, with nothing listed, when the ref is no object id,
    // the name is a folder or the object reader fails, and ls-tree must list it.
    bool list_top_entry_locked(std::string_view name) const;
    // Starts the object reader unless it runs already.
    std::expected<void, GitGatewayError> objects_locked() const;
    // The names of the regular files directly in a folder of the ref, from its tree.
    std::expected<std::vector<std::string>, GitError> folder_tree_names_locked(std::string_view folder) const;
    // True when the decoded name is one git really holds, false when decoding replaced its bytes.
    bool name_is_utf8_locked(std::string_view decoded) const;
    // True when the ref's listings hold an entry below the path: the path is a folder of the ref.
    bool holds_entries_below_locked(std::string_view path) const;
    // The first entry of the working tree that stands where a folder of the path must be, and its kind.
    std::optional<std::pair<std::string_view, platform_fs::below::EntryKind>> on_the_way_locked(
        std::string_view relative) const;
    // Lists the working tree below `prefixes`: tracked and untracked files with their index entries, and
    // which tracked files differ from them.
    std::expected<void, GitError> list_working_tree_locked(const std::vector<std::string>& prefixes) const;
    // What the working tree's reads need of the configuration, read once.
    std::expected<void, GitError> checkin_settings_locked() const;
    // Asks "check-attr" how each of `paths` is taken in.
    std::expected<void, GitError> conversions_locked(const std::vector<std::string>& paths) const;
    // A working-tree file read from disk (none: it is not listed), taken in as git add would take it.
    std::expected<std::string, GitError> read_disk_locked(std::string_view relative_path, const Entry* entry) const;
    // The listed file's content read by its object id (or its read-ahead bytes).
    std::expected<std::string, GitError> read_object_locked(std::string_view relative_path,
                                                            const std::string& id) const;

    const GitGateway& gateway_;
    std::filesystem::path repository_;
    // The repository as every object source of the reader names it.
    std::shared_ptr<const std::filesystem::path> shared_repository_;
    std::optional<std::string> ref_;
    std::string branch_;
    // What a submodule's reader puts before each path in its messages: the submodule's path and "/".
    std::string shown_prefix_;

    mutable std::mutex mutex_;
    // State below is guarded by `mutex_`.
    // Every listed regular file.
    mutable std::map<std::string, Entry, std::less<>> index_;
    // Listed entries of a ref that are not regular files (links, submodules).
    mutable std::set<std::string, std::less<>> not_files_;
    // Listed entries, of a ref or of the working tree, that are symbolic links.
    mutable std::set<std::string, std::less<>> links_;
    // Listed files that git holds executable.
    mutable std::set<std::string, std::less<>> executable_;
    // Listed names that are not UTF-8 (as decoded).
    mutable std::set<std::string, std::less<>> not_utf8_;
    // The prefixes listed so far ("" for everything).
    mutable std::set<std::string, std::less<>> listed_;
    mutable std::unique_ptr<ObjectReader> objects_;
    // How each working-tree file read from disk is taken in.
    mutable std::map<std::string, checkin::Conversion, std::less<>> conversions_;
    mutable std::optional<CheckinSettings> checkin_;
    // The names of the files directly in each folder asked about (file_names_in), by folder.
    mutable std::map<std::string, std::vector<std::string>, std::less<>> folder_names_;
    // Bytes read ahead by `prefetch`, each handed out once.
    mutable std::map<std::string, std::string, std::less<>> prefetched_;
    // Working-tree reads go through one cursor, so files of one folder read one after another walk
    // the folders on the way once.
    mutable std::optional<platform_fs::below::FolderCursor> tree_;
    // Listed gitlinks: their path and the commit recorded there.
    mutable std::map<std::string, std::string, std::less<>> gitlinks_;
    // The submodules read so far, by their path; the folders whose way git was asked for a gitlink.
    mutable std::map<std::string, Module, std::less<>> modules_;
    mutable std::set<std::string, std::less<>> asked_on_the_way_;
    // What every listing found, entry by entry: the one reading of the side's trees.
    mutable TreeWalk walk_;
    // The spellings kept of each folder asked about (kept_spellings).
    mutable std::map<std::string, std::vector<std::string>, std::less<>> spellings_;
    // The object ids a fetch of what the repository lacks has looked at; the promisor remotes, once read;
    // why the last fetch gave nothing.
    mutable std::set<std::string, std::less<>> fetch_asked_;
    mutable std::optional<std::vector<PromisorRemote>> promisors_;
    mutable std::optional<FetchFailure> fetch_failure_;
    // Whether the trees the ref lacks were asked for.
    mutable bool trees_fetched_ = false;
};

}  // namespace ambrel::git
