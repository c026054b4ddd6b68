#pragma once

// The index a deploy builds its commit in, as git's own plumbing builds a commit made elsewhere: an index file of
// the deploy's own, in a private folder below the deploy's base folder, into which git reads the commit the deploy
// builds on ("read-tree": no file is checked out anywhere). Every git run over it names the git folder whose
// configuration the user's own commit on the branch reads (commit_context.hpp), the private index
// (GIT_INDEX_FILE) and, as its work tree, a scratch folder of the private folder that holds nothing but the files
// the deploy makes; it runs no hook, reads the whole index whatever the repository's sparse-checkout patterns,
// runs no filter driver, and writes nothing of the user's but objects.
//
// The stage (`stage_plan`) puts the plan into that index:
//   - a file the deploy takes unchanged from a source branch (its bytes are the blob the compare read there, by the
//     path at which the workspace received it) goes in by that blob and the source's mode ("update-index
//     --index-info"), exactly what `git checkout {source} -- {path}` puts in the index: a blob stored with CRLF
//     stays so, an executable bit added or dropped comes with it; a blob the repository lacks (the source is
//     another repository) is written as it is, through no filter;
//   - a file the deploy makes (a document merged into the branch's own, a permission document, content from an org,
//     a file the user edited, the default project file) is written into the scratch folder and taken in as `git add`
//     stores it at its path in the target ("update-index --add"): the target's attributes (read from the private
//     index, which holds the target's .gitattributes), git's guess of CRLF from the target's entry there,
//     core.autocrlf, core.eol, core.safecrlf and a working-tree-encoding as the configuration says; its mode the
//     target's (executable where the target keeps the file executable), 100644 for a new file;
//   - a removed file leaves the index ("--force-remove").
// A file the deploy makes that git would store through a clean filter (a command the repository names, whose
// result the deploy cannot know) fails its rows (kFilteredSentence), or refuses the deploy where it belongs to no
// row (kFilteredFileSentence); one git refuses to take in (core.safecrlf=true, an encoding it cannot convert) fails
// its rows with git's words (kSafeCrlfSentence, or kSafeCrlfFileSentence); a path git refuses to store (one below
// "git~1/" where core.protectNTFS is on) fails its rows (kRefusedPathSentence, kRefusedFileSentence). Once staged, a
// succeeded row none of whose files the index holds differently from the commit it builds on fails with
// kStoredUnchangedSentence, naming what converted it. What is left is what the commit must change.
//
// Failures (GitError): the gateway's error converted, or CommandFailed with git's cleaned message, in
// kCommitNotWrittenSentence; GitError::branch_content_not_held where git needs an object the repository lacks (a
// partial clone that could not fetch it); FileSystem where the private folder or a file in it cannot be written; the
// refusals above of a file that belongs to no row. Internal to git_deploy; one deploy's thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/planner.hpp"
#include "deployment/git_deploy/working_trees.hpp"
#include "git/checkin_attributes.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

// The branch, then the filter driver whose name git's command line cannot carry, so that it cannot be turned off
// for the deploy's own git runs.
inline constexpr std::string_view kFilterNotTurnedOffSentence =
    "{} cannot take a deploy's commit without running a command the repository names: its configuration names a "
    "filter (\"{}\") that cannot be turned off; nothing was committed.";
// The type, the name, the branch, git's words ("CRLF would be replaced by LF") and the file: git's add refuses the
// file the deploy makes (under core.safecrlf=true, line endings a checkout would not give back once stored).
inline constexpr std::string_view kSafeCrlfSentence =
    "{} {} cannot be committed to {} as written: {} in {}, which core.safecrlf=true refuses, as git add does; "
    "nothing was committed for it.";
// The same for a file that belongs to no row: the path, the branch and git's words.
inline constexpr std::string_view kSafeCrlfFileSentence =
    "{} cannot be committed to {} as written: {} in it, which core.safecrlf=true refuses, as git add does; nothing "
    "was committed.";
// The type, the name, the path git refuses and the branch: a row with a file at a path git will not store.
inline constexpr std::string_view kRefusedPathSentence =
    "{} {} would be written to {}, a path that git refuses to store in {}; nothing was committed for it.";
// The same for a file that belongs to no row: the path and the branch.
inline constexpr std::string_view kRefusedFileSentence =
    "{}, a path that git refuses to store, would be written to {}; nothing was committed.";

// The "-c" settings that turn every filter driver of `configuration` off: no git the deploy runs takes a file in
// through a filter. Fails with kFilterNotTurnedOffSentence (naming `branch`).
std::expected<std::vector<std::string>, git::GitError> filters_off_settings(
    const git::checkin::Configuration& configuration, std::string_view branch);

// `gateway` with `settings` given to every git it runs.
git::GitGateway with_settings(const git::GitGateway& gateway, const std::vector<std::string>& settings);

// The private folder of one deploy's index: its own name below the base folder, held by this process for as long as
// this lives (folder_hold: a stopped server's is removed by the next deploy), and removed when this goes.
class PrivateIndex {
public:
    // Makes the folder and its index below `base_directory`; git runs in `repository` with the configuration of
    // `git_dir` (the git folder of the user's own commit on the branch).
    static std::expected<PrivateIndex, git::GitError> make(const git::GitGateway& gateway,
                                                           const std::filesystem::path& base_directory,
                                                           const std::filesystem::path& repository,
                                                           const std::filesystem::path& git_dir);
    PrivateIndex(PrivateIndex&& other) noexcept;
    PrivateIndex(const PrivateIndex&) = delete;
    PrivateIndex& operator=(const PrivateIndex&) = delete;
    PrivateIndex& operator=(PrivateIndex&&) = delete;
    ~PrivateIndex();

    // git over the private index, as said above; `over(other)` over another index file of the same folder.
    const git::GitGateway& gateway() const noexcept { return gateway_; }
    git::GitGateway over(const std::filesystem::path& index_file) const;
    // The index file, and a file name of the folder for another index or scratch use.
    const std::filesystem::path& file() const noexcept { return file_; }
    std::filesystem::path beside(std::string_view name) const { return folder_ / name; }
    // The work tree of the runs: the files the deploy makes, and nothing else.
    const std::filesystem::path& scratch() const noexcept { return scratch_; }
    const std::filesystem::path& repository() const noexcept { return repository_; }
    // The runs also take `settings` (the filters turned off, once the configuration is read).
    void add_settings(const std::vector<std::string>& settings);

private:
    PrivateIndex(const git::GitGateway& gateway, std::filesystem::path folder, FolderHold hold,
                 std::filesystem::path repository, const std::filesystem::path& git_dir);

    std::filesystem::path folder_;
    std::optional<FolderHold> hold_;
    std::filesystem::path file_;
    std::filesystem::path scratch_;
    std::filesystem::path repository_;
    std::filesystem::path git_dir_;
    git::GitGateway gateway_;
};

// What the source branch of a deploy holds of the files the compare read there (ComparedSource): how one written file
// goes into the index.
struct ToStage {
    const Plan& plan;
    // The rows that failed since the plan was made: none of their files is staged.
    const FailedRows& failed;
    const std::vector<Action>& actions;
    const ComparedSource& source;
    // What the commit the deploy builds on holds ("read-tree" of it; none: the empty tree of a first commit).
    const std::optional<std::string>& start;
    // The name of that commit in what is said (the branch, or the base of a new one).
    std::string_view read_as;
};

struct StagedPlan {
    // The paths the index holds differently from the start.
    std::set<std::string> changed;
    // What the commit must hold of each of those paths: the entry staged, or none for a path it removes.
    std::map<std::string, std::optional<TreeEntry>> expected;
    // The rows that fail as their files are taken in, each with why, as said above.
    FailedRows failed;
    // The tree "write-tree" wrote of the index once staged, and what it changes against the start as "diff-tree"
    // read it back: the commit step makes its commit of that tree.
    std::string tree;
    std::map<std::string, RawChange> tree_changes;
};

// Stages `what` in `index`; `branch` names the target in sentences, `configuration` is how git takes files in
// there (read in the git folder of the index's runs).
std::expected<StagedPlan, git::GitError> stage_plan(PrivateIndex& index, std::string_view branch, const ToStage& what,
                                                    const git::checkin::Configuration& configuration);

// The folder below which a deploy to `repository` makes its private folders: `base_directory`, unless that lies inside
// the repository (its working tree, its git folder or the common one: a workspace chosen inside the project), where a
// folder of the server's would stand among the user's own; then "quillary-{uid}" in the system's temporary folder,
// which only this user may enter.
std::filesystem::path deploy_base(const std::filesystem::path& base_directory, const RepositoryFolders& repository);

// Removes the private folders of deploys below `base_directory` that no process holds (a stopped server's): named as
// deploys name them and holding a deploy's record; and the empty hold files a process left there beside no folder;
// nothing else (a folder of that name without the record is someone else's).
void remove_abandoned_private_folders(const std::filesystem::path& base_directory);

// The id of the empty tree: what a repository's first commit starts from.
inline constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

}  // namespace ambrel::deployment::git_deploy
