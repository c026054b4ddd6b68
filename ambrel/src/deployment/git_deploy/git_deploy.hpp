#pragma once

// A deploy whose target is a branch of a git repository ends as one commit on that branch.
// `GitDeployOrchestrator` checks the repository and the branch, reads the commit the branch points at
// (for a new branch, its base; none in a repository without commits), plans the rows from git's own objects at
// that commit (planner.hpp: where the branch keeps each component, the documents a member merges into), and
// makes the commit as git's plumbing makes a change made elsewhere, in a private index below the base directory
// that reads that commit's tree (private_index.hpp; no checkout, no worktree): each file taken unchanged from a
// source branch goes in with that branch's own blob and mode, as `git checkout {source} -- {path}` puts it in
// the index; each file the deploy makes (a document merged into the branch's own, a permission document, content
// from an org) is taken in as `git add` takes it in at its path in the branch (a row under a clean filter, or
// one git stores as the branch already holds it, fails); what it removes goes. The tree is written and the
// commit written with the identity the user's own commit on that branch takes (commit_context.hpp), then handed
// to the commit step (commit_step.hpp; nothing is committed when no path changes): the commit's parent is the
// commit the deploy checked, and the branch moves from that commit to the new one, or not at all. A working tree that
// has the branch checked out (the repository's own when the deploy is in place, or makes a repository's first commit,
// whose branch HEAD then names; a linked worktree that checked it out while the deploy ran) moves with it, under its
// index.lock, by git's own two-way merge, every other change of the user's kept (fast_forward.hpp): the deploy ends
// with the branch, its index and its files holding the commit, or with none of them changed. The private index's folder
// (its record in it, its name held by this process) is removed on every outcome; nothing is registered in the
// repository. No branch is made before the swap, so none is ever deleted.
//
// Where the branch keeps a component is read from git (places.hpp), wherever the Salesforce CLI finds
// it below a package directory: a component it already keeps in one place is written there, every
// file of it, for example "force-app/main/tdtm/classes/Foo.cls" (a bundle's stale files go from there
// too: those its compare counted removed, where the row says, so a file either side's .forceignore
// excludes stays); a new child of an object goes into the object's folder that holds its definition,
// else the first that holds the object; any other new component goes below "main/default" of the
// default package directory. A member of a container document (a label) goes into the document that
// holds it; a new one into the first document of its usual name the branch keeps, whatever the letter
// case of that file's name (for a label, "CustomLabels.labels-meta.xml" or "customlabels.labels-meta.xml"),
// else into a new one below "main/default" of the default package directory, never into a labels
// document of another name. A row whose component (or container member) the branch keeps in two places
// gets a failed result with kKeptTwiceSentence and nothing written, and one the branch keeps under a
// name that differs only in letter case (for a part of an object, an object's folder so named; a
// class's lone -meta.xml; a permission document too; anything below a package directory the branch keeps
// under another spelling, "Force-App" where the project file names "force-app") one with
// kOtherLetterCaseSentence (its reason kUncommittedLetterCaseReason where only the repository's own
// working tree or index holds the other name): the org folds letter case in these names. So do two rows
// (or permission documents) of one deploy that spell one name so, both of them (kTwinRowsSentence). Names
// are folded as a file system that folds letter case and Unicode normalisation folds them (macOS,
// Windows; text::fold_case), not by ASCII letters alone: "Äpp" is "äpp", and so is its NFD spelling; where
// two names differ only in normalisation the refusal says so and shows both by their code points
// (kOtherNormalisationReason). A row that would write where the branch keeps a symbolic link, or through one
// (a file of the component, its bundle's folder, a file in that folder, its type's folder, main/default, a
// package directory or a folder above it), fails with kLinkedDestinationSentence, and so does one the branch's
// own files do not keep where such a link may keep it; one that would write into a submodule (a gitlink on the
// way) fails with kInSubmoduleSentence, and one the branch's own files do not keep while a submodule the
// repository cannot read may keep it with kUnreadSubmoduleSentence; what a readable submodule keeps is found
// there (places.hpp), never written a second copy. A new
// component goes into the folders the branch keeps under another spelling of their names, the package
// directory's and those below an object's folder included (a new field into "Fields/"); one whose folder
// on the way the branch keeps under two spellings fails with kTwoSpellingsSentence (or, where only the
// repository's own working tree or index holds one of them, kTwoSpellingsUncommittedSentence). A package directory
// kept under another spelling takes its .forceignore from there, and a .forceignore kept under another
// spelling of its own name (".ForceIgnore") where none of its own name lies is read. A permission document
// the branch keeps
// only where its .forceignore excludes it is refused naming that place (kExcludedDestinationSentence).
// A project file that lists a package directory that is not read refuses the deploy. The commit message
// counts the rows written; when every row fails where the plan decides it, nothing is committed and the
// summary carries no commit, each row its own sentence.
//
// Every branch name is checked before git sees it: a valid branch name (never an option or revision
// syntax), an existing branch found as a ref below refs/heads/ (refs/remotes/ for a remote side), a new
// one that does not exist yet. Whether the repository's own working tree is written is decided from the
// repository (the branch checked out now), never from the request; a branch checked out in another
// worktree is refused by name (from git's NUL-separated worktree listing, or its line form where an
// older git has no -z), and so is one that git counts in use: rebased or bisected in any working tree, or
// listed in the update-refs of a rebase under way there (read in each working tree's own git folder, also
// where its folder is away), or checked out where a merge, cherry-pick, revert or am is not concluded
// (working_trees.hpp). A repository without an author identity is refused before anything is written. What a
// deploy whose process has ended left (a server that was killed, in any PID namespace sharing the workspace
// folder) is named and cleared before the deploy begins (stopped_deploy.hpp): only what carries a deploy's own
// record; a live deploy's, or anything of the user's under the same naming, stays, and a name that is taken is
// passed over.
//
// Before anything is written: when the branch no longer points at the commit the compare read, the
// places the plan looked at (its destinations, the candidates in every package directory, object
// folders, container documents, the project file, and any file that would hold one of the plan's
// components wherever it lies in a package directory; below an object's folder a removal counts only for
// its definition or a file the plan writes or removes) that changed in between are refused (a commit made
// after the compare is never overwritten or undone, and one that touches none of them stays below the
// deploy's); in the repository's own working tree, an uncommitted change at any of those places is
// refused (an untracked file in a bundle's folder too, or one only the index holds, which the compare
// counted and the deploy would leave; a file git calls modified from its stat data alone where a clean
// filter would tell is no change where the deploy writes it, since that row fails as it is taken in, and is
// refused with the compare's own sentence where it only reads it), and so is a file it reads that git
// ignores (a .forceignore, the project file), with the command that tracks it; a destination that git
// ignores is refused, by the branch's own rules and by those of the user's working tree, and again after the
// plan when the deploy writes a .gitignore of its own. No file of the repository is written before the commit
// exists: the files the deploy makes are written in its private folder and taken in from there, and the
// branch's tree is read whole whatever the repository's sparse-checkout patterns.
//
// What a deploy runs of the repository: no hook of the user's where the commit is made: every git the deploy runs
// on its private index runs with the hooks folder turned off, and its commit is written as git's own plumbing
// writes a change made elsewhere ("write-tree" and "commit-tree", as `git stash` writes its commits), then
// checked before the branch moves. In the user's
// repository only reference-transaction runs, as for the user's own ref updates, where the deploy moves a ref of
// theirs (the branch; in place HEAD with it and ORIG_HEAD; a branch the deploy makes): a working tree takes the
// commit as a fast-forward that runs no hook of its own. Its configuration applies as it does to the user's own
// commands, and its filters where git checks files out (the working tree taking the commit), never to take the
// deploy's files in, except core.ignorecase: where the repository's working tree and the deploy's private
// folders lie on file systems that do not fold letter case (found by looking, not read from the configuration),
// every git run but the ref updates that run the user's hook says core.ignorecase=false; the repository's fsmonitor
// never runs there and no transport is allowed (see the gateway).
//
// A branch that is a symbolic ref to another branch is deployed as that other branch; one whose symbolic
// ref ends at anything else (a tag, a remote-tracking ref) is refused before anything is written. In the
// repository's own working tree a file marked skip-worktree or assume-unchanged that stands on disk at
// a guarded place refuses the deploy with kMarkedDestinationsSentence, which gives the command that
// clears the mark. A row the compare saw as missing whose component (or, for a container member, whose
// document) the branch keeps where the working tree holds nothing fails with kNotComparedSentence.
//
// Failures (GitError), besides those of the inspector, the gateway, the file system and the commit step:
//   CommandFailed "A bare repository cannot be a deployment target.", the branch-name sentences of
//                 git/branch_name.hpp, kNewBranchExistsSentence, "The deployment was cancelled.",
//                 kChangedSinceCompareSentence, kIgnoredDestinationSentence, kIgnoredNewDestinationSentence,
//                 kNoAuthorIdentitySentence, kCheckedOutElsewhereSentence, kDirtyDestinationsSentence,
//                 kDirtyReadPlacesSentence, kIgnoredReadFilesSentence, kMarkedDestinationsSentence and
//                 kMarkedReadPlacesSentence (one after another when several apply),
//                 kNewBranchExistsSentence (a new branch made meanwhile), kSymbolicRefNotBranchSentence,
//                 the sentences of private_index.hpp,
//                 "The deployment produced no files to commit.", the container-document sentences of
//                 planner.hpp, git's cleaned message; from the commit step kCommitNotWrittenSentence,
//                 kCommitNotAsStagedSentence, kChangedWhileWritingSentence,
//                 kCheckedOutWhileWritingSentence, kUnconfirmedCommitSentence, kMovedAgainSentence and those of
//                 fast_forward.hpp
//                 (kIndexLockedSentence, kHeadMovedSentence, kUnbornBranchMadeSentence,
//                 kWorkingTreeChangedSentence, kWorkingTreeNotMovedSentence, kFilesNotPutBackSentence,
//                 kIndexAsItWasSentence, kIndexLeftStagedSentence, kSavedMeanwhileSentence) and of working_trees.hpp
//                 (kWorkingTreeNotFoundSentence, kBranchRebasedSentence, kBranchBisectedSentence, kUnconcludedSentence,
//                 kIndexLockNotTakenSentence)
//   NotAnSfdxProject "The repository's sfdx-project.json could not be parsed." (with the refused entries)
//   UnsafePath    unsafe paths, links on the way, other spellings, undeliverable components
//   FileSystem    "Could not make the deploy's index: {}", "Could not read the metadata file: {}",
//                 "Could not write the metadata file: {}" (a file the deploy makes, in its private folder)
//
// A deploy is one line of stages, each taking what the one before made: the gateway of its git runs (whether they
// say core.ignorecase=false is decided before anything else), the request checked, the road to the branch
// (road.hpp), the plan (planner.hpp), the guards' refusals and the rows they fail (guards.hpp), the private
// index and the rows it fails (private_index.hpp), the commit written (commit_context.hpp), then the commit step.
//
// An orchestrator serves one deploy on its caller's thread; the counters that name its private folders, its
// index copy and its branch view are the only shared state (an atomic increment each). Several deploys to one branch
// may run at once: the swap lets one commit land and refuses the others. Borrows the gateway and the container
// documents, which must outlive it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "deployment/git_deploy/summary.hpp"
#include "deployment/git_deploy/working_trees.hpp"
#include "domain/cancellation.hpp"
#include "domain/deployment.hpp"
#include "domain/difference.hpp"
#include "endpoint/deploy_endpoint.hpp"
#include "git/checkin_attributes.hpp"
#include "git/container_documents.hpp"
#include "git/fls.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"
#include "git/source_files.hpp"
#include "platform_fs/below.hpp"

namespace ambrel::deployment::git_deploy {

inline constexpr std::string_view kDefaultPackageDirectory = "force-app";
inline constexpr std::string_view kDefaultApiVersion = "65.0";
// The most bytes of paths one git command line carries (staging, the checks, the working tree's update);
// more paths take more commands.
inline constexpr std::size_t kDefaultArgumentBudget = git::gateway::kPathArgumentBudget;
// The result message of a row whose component the target keeps in two places (the type, the name,
// "two folders" when one package directory holds both places or "two package directories", the
// branch, the first two places); nothing of the row is written.
// A component whose destination the target's .forceignore excludes.
inline constexpr std::string_view kExcludedDestinationSentence =
    "{} {} would be written to {}, which the branch's .forceignore excludes; nothing was written for it.";
inline constexpr std::string_view kKeptTwiceSentence =
    "{} {} is kept in {} of {} ({}, {}); this deploy would not know which to update.";
// The type, the name, the branch, where the branch keeps the component under a name that differs only in
// letter case or Unicode normalisation (text::fold_case; its path, or "{member} in {document}" for a member
// of a container document), and where this deploy would write it (where the compare read it, else its new
// place; as the project file spells its package directory): the org folds letter case in these names, and
// a file system that folds letter case holds both names as one file, so the branch would hold one
// component twice.
inline constexpr std::string_view kOtherLetterCaseReason =
    "{} {} is kept in {} as {}, a name that differs only in letter case from {}, which this deploy would write; "
    "rename or remove one of them in the branch.";
// The same for what no commit of the branch holds but the repository's own working tree or index does (a
// file the user made, or staged): the type, the name, the branch, that place, and where this deploy would
// write it.
inline constexpr std::string_view kUncommittedLetterCaseReason =
    "{} {} is held uncommitted in {}'s working tree or index as {}, a name that differs only in letter case from "
    "{}, which this deploy would write; rename or remove it there.";
// The same where the two names differ only in Unicode normalisation (a name macOS wrote decomposed, NFD, and
// its composed form, NFC), which look alike: the type, the name, the branch, the place and where this deploy
// would write it, both shown by their code points (text::code_points), then the fix: kComposeInBranchFix
// where the branch's name is not composed, else kRenameInBranchFix.
inline constexpr std::string_view kOtherNormalisationReason =
    "{} {} is kept in {} as {}, a name that differs only in Unicode normalisation from {}, which this deploy would "
    "write (each character beyond ASCII shown as its code point, \\uXXXX); {}";
inline constexpr std::string_view kUncommittedNormalisationReason =
    "{} {} is held uncommitted in {}'s working tree or index as {}, a name that differs only in Unicode "
    "normalisation from {}, which this deploy would write (each character beyond ASCII shown as its code point, "
    "\\uXXXX); {}";
inline constexpr std::string_view kComposeInBranchFix =
    "rename it in the branch to its composed (NFC) form with git mv.";
inline constexpr std::string_view kRenameInBranchFix = "rename or remove one of them in the branch.";
inline constexpr std::string_view kComposeThereFix = "rename it there to its composed (NFC) form.";
inline constexpr std::string_view kRenameThereFix = "rename or remove it there.";
// A row (or permission document) refused for that reason (kOtherLetterCaseReason): nothing of it is written.
inline constexpr std::string_view kOtherLetterCaseSentence = "{} Nothing was written for it.";
// The type and name of a row, then of another row (or permission document) of the same deploy that spells
// its name, or its object's, in another letter case: nothing of either is written.
inline constexpr std::string_view kTwinRowsSentence =
    "{} {} and {} {} of this deploy spell one name in two letter cases, which the org does not tell apart; "
    "nothing was written for either.";
// The type and name of a bundle row, then two of its files (paths in the bundle's folder, in byte order)
// whose names differ only in letter case: the org reads them as one file, so nothing of the bundle
// is written.
inline constexpr std::string_view kTwinBundleFilesSentence =
    "{} {} holds the files {} and {}, whose names differ only in letter case, which the org does not tell apart; "
    "nothing was written for it.";
// The same where the two files' names differ only in Unicode normalisation, both shown by their code points.
inline constexpr std::string_view kTwinBundleFilesNormalisationSentence =
    "{} {} holds the files {} and {}, whose names differ only in Unicode normalisation (each character beyond ASCII "
    "shown as its code point, \\uXXXX), which the org does not tell apart; nothing was written for it.";
// The type and name of a new component, where this deploy would write it, the branch, then two folders on
// the way that the branch keeps under names that differ only in letter case (in byte order).
inline constexpr std::string_view kTwoSpellingsSentence =
    "{} {} would be written to {}, but {} keeps both {} and {}, folders whose names differ only in letter case, "
    "which a file system that folds letter case holds as one; rename or remove one of them in the branch. Nothing "
    "was written for it.";
// The same where no commit of the branch holds one of the two folders, but the repository's own working tree
// or index does.
inline constexpr std::string_view kTwoSpellingsUncommittedSentence =
    "{} {} would be written to {}, but {}'s working tree or index holds both {} and {}, folders whose names differ "
    "only in letter case, which a file system that folds letter case holds as one; rename or remove one of them "
    "there. Nothing was written for it.";
// The same two where the two folders differ only in Unicode normalisation: where this deploy would write and
// the two folders shown by their code points.
inline constexpr std::string_view kTwoNormalisationsSentence =
    "{} {} would be written to {}, but {} keeps both {} and {}, folders whose names differ only in Unicode "
    "normalisation (each character beyond ASCII shown as its code point, \\uXXXX), which a file system that folds it "
    "holds as one; move what the one not in composed (NFC) form holds into the other with git mv. Nothing was "
    "written for it.";
inline constexpr std::string_view kTwoNormalisationsUncommittedSentence =
    "{} {} would be written to {}, but {}'s working tree or index holds both {} and {}, folders whose names differ "
    "only in Unicode normalisation (each character beyond ASCII shown as its code point, \\uXXXX), which a file "
    "system that folds it holds as one; move what the one not in composed (NFC) form holds into the other there. "
    "Nothing was written for it.";
// The places with uncommitted changes.
inline constexpr std::string_view kDirtyDestinationsSentence =
    "The checked-out branch has uncommitted changes in files this deploy would change; commit or stash them and "
    "deploy again. Changed files: {}";
// The places with uncommitted changes that this deploy reads but does not write (the project file, a
// .forceignore, a file of a component elsewhere, an untracked file in a bundle's folder).
inline constexpr std::string_view kDirtyReadPlacesSentence =
    "The checked-out branch has uncommitted changes in files this deploy reads to decide what to write; commit or "
    "stash them and deploy again. Changed files: {}";
// The files git ignores that this deploy reads (a .forceignore, the project file), then the same as shell
// words: no commit or stash reaches a file git ignores.
inline constexpr std::string_view kIgnoredReadFilesSentence =
    "The checked-out branch has files that git ignores, which the compare read but no commit holds: {}. `git add -f "
    "-- {}` tracks them, or remove them; then compare and deploy again.";
// The mark ("skip-worktree" or "assume-unchanged"), the marked files this deploy would change, then the
// mark again and the files as shell words: git status shows no edit of a marked file, so commit or stash
// alone cannot help until the mark is cleared.
inline constexpr std::string_view kMarkedDestinationsSentence =
    "The checked-out branch has files marked {} that this deploy would change, whose edits git does not show: {}. "
    "`git update-index --no-{} -- {}` clears the mark; then commit or stash what git shows and deploy again.";
// The same for the marked files this deploy reads but does not write.
inline constexpr std::string_view kMarkedReadPlacesSentence =
    "The checked-out branch has files marked {} that this deploy reads to decide what to write, whose edits git does "
    "not show: {}. `git update-index --no-{} -- {}` clears the mark; then commit or stash what git shows and deploy "
    "again.";
// The destination, then the repository's folder name: an existing file, and a new one.
inline constexpr std::string_view kIgnoredDestinationSentence =
    "{} is ignored by git in {}; this deploy would overwrite it.";
inline constexpr std::string_view kIgnoredNewDestinationSentence =
    "{} is ignored by git in {}; this deploy would add a file that git does not track.";
// The repository's folder name.
inline constexpr std::string_view kNoAuthorIdentitySentence =
    "git has no author identity for {}: set user.name and user.email.";
// The branch, then the folder of the worktree that has it checked out.
inline constexpr std::string_view kCheckedOutElsewhereSentence =
    "{} is checked out in {}; switch that folder to another branch, or deploy to the repository at that folder.";
// The branch, " as {commit id}", the reason (ending with its own period), the branch again: the swap
// failed (or could not be taken back) and the branch could not be read, so the commit may or may not be on it.
inline constexpr std::string_view kUnconfirmedCommitSentence =
    "The deploy committed to {}{}, then could not confirm it: {} The commit may be on {}; check its log.";
// The folder of the working tree that has the branch checked out, its index.lock, then the branch: another
// git command holds the lock, or one that was stopped (a killed server's deploy too) left it, so nothing moved.
inline constexpr std::string_view kIndexLockedSentence =
    "Another git command is running in {}, or one was stopped there before it ended: {} exists, so nothing was "
    "committed to {}. Deploy again once it has ended; if no git command runs there, remove that file.";
// The folder of the working tree, the branch its HEAD had to name (for a first commit, the unborn one it
// named when the deploy began), then the deploy's branch.
inline constexpr std::string_view kHeadMovedSentence =
    "HEAD in {} no longer names {}, so nothing was committed to {}. Compare again.";
// The unborn branch HEAD named when a repository's first commit began, which got a commit of the user's
// meanwhile, then the deploy's branch.
inline constexpr std::string_view kUnbornBranchMadeSentence =
    "{} got a first commit while this deploy was writing, so nothing was committed to {}. Compare again.";
// The folder of the working tree, the first symbolic link on disk there where the index records a folder (one
// the user made, which git does not record), then the branch: git refreshing or moving that working tree would
// read what lies behind the link, wherever it leads.
inline constexpr std::string_view kLinkedWorkingTreeSentence =
    "The working tree in {} holds a symbolic link where git records a folder ({}), and git would read what lies "
    "behind it as the working tree takes the commit, so nothing was committed to {}. Put the folder back there, or "
    "commit the link, and deploy again.";
// The folder of the working tree, the deployed paths holding uncommitted changes there, then the branch:
// git's two-way merge refused to write over them.
inline constexpr std::string_view kWorkingTreeChangedSentence =
    "The working tree in {} has uncommitted changes in files this deploy changes ({}), so nothing was committed "
    "to {}. Commit or stash them and deploy again.";
// The folder of the working tree, the paths where the commit adds a file or makes a folder and git ignores
// what is there, then the branch.
inline constexpr std::string_view kIgnoredInTheWaySentence =
    "The working tree in {} holds files that git ignores where this deploy adds files or folders ({}), so nothing "
    "was committed to {}. Move or remove them and deploy again.";
// The same for what git does not track there (an untracked file or link), which `git stash` does not take.
inline constexpr std::string_view kUntrackedInTheWaySentence =
    "The working tree in {} holds files that git does not track where this deploy adds files or folders ({}), so "
    "nothing was committed to {}. Move or remove them and deploy again.";
// The folder of the working tree, git's reason (ending with its own period), then the branch.
inline constexpr std::string_view kWorkingTreeNotMovedSentence =
    "git could not bring the commit into the working tree in {}: {} Nothing was committed to {}.";
// The folder, the reason (ending with its own period), the branch, then the deployed paths that could not be
// put back and may hold what the commit holds: the one ending where files moved and could not go back.
inline constexpr std::string_view kFilesNotPutBackSentence =
    "git could not bring the commit into the working tree in {}: {} Nothing was committed to {} and the index is "
    "as it was, but these files could not be put back and may hold what the commit holds: {}.";
// The sentence after a back-out's own failure once the files moved: the folder, then the deployed paths that
// still differ from the index, which is as it was.
inline constexpr std::string_view kIndexAsItWasSentence =
    "The index in {} is as it was, but these files could not be put back and may hold what the commit holds: {}.";
// The same where the index could not be put back either: the folder, the branch, the deployed paths, then the
// command (with the paths) that drops what the index and the files hold of the deploy.
inline constexpr std::string_view kIndexLeftStagedSentence =
    "The index in {} holds this deploy's changes staged over {}, and the files may hold them too: {}. Run {} there "
    "to drop them.";
// The folder of the working tree, then the files saved there after the deploy wrote them, which a failure
// that followed left as saved: the sentence after the failure's own.
inline constexpr std::string_view kSavedMeanwhileSentence =
    "These files were saved in {} after this deploy wrote them, so they keep what was saved there, which may hold "
    "this deploy's version of them: {}.";
// Notes of a deploy whose working tree's HEAD moved right as the branch did and still holds the commit: the
// folder, then the branch HEAD names now.
inline constexpr std::string_view kHeadRenamedNote = "HEAD in {} now names {}, which holds the commit.";
inline constexpr std::string_view kHeadDetachedNote = "HEAD in {} is detached at the commit.";
// The branch a deploy makes, then the folder of the working tree that checked it out, unborn, meanwhile.
inline constexpr std::string_view kCheckedOutWhileWritingSentence =
    "{} was checked out in {} while this deploy was writing, so nothing was committed to it. Compare again.";
// What the commit git wrote holds beyond what this deploy staged against the commit it checked, and what it lacks
// ("it added {paths}", "it dropped {paths}", "its parent is {id}", joined with " and "), then the branch: the
// commit is not the deploy's, and nothing moves.
inline constexpr std::string_view kCommitNotAsStagedSentence =
    "git wrote a commit that is not what this deploy staged: {}, so nothing was committed to {}.";

// The symbolic link the branch keeps where a row would write or on the way there (a file of the component, its
// bundle's folder, a file in that folder, its type's folder, main/default, a package directory or a folder
// above it), or where it may keep the component, the branch, the row's type and name: nothing of the row is
// written.
inline constexpr std::string_view kLinkedDestinationSentence =
    "{} is a symbolic link in {}, which a deploy does not write through; keep the file itself there to deploy {} "
    "{}. Nothing was written for it.";
// The type, the name, a path the row would write or remove, the submodule's path that holds it, and the branch:
// what lies in a submodule is another repository's, so nothing of the row is written.
inline constexpr std::string_view kInSubmoduleSentence =
    "{} {} would be written to {}, which lies in the submodule {} of {}; a deploy does not write into a submodule: "
    "deploy it to that submodule's own repository. Nothing was written for it.";
// The type, the name, the branch, the path of a submodule at, above or below a package directory (or in a
// submodule so) whose commit the repository does not hold, that commit, and what sets it up
// (submodules::setup_arguments): the branch's own files do not keep the component, and the submodule may, so a
// new place could be its second copy.
inline constexpr std::string_view kUnreadSubmoduleSentence =
    "{} {} is not in the files of {} itself, and the submodule {} may keep it, at a commit ({}) that the repository "
    "does not hold; a deploy never writes a second copy of a component: set the submodule up (git submodule update "
    "--init {}) and deploy again. Nothing was written for it.";
// The type, the name, the branch and the path where the branch keeps the component.
inline constexpr std::string_view kNotComparedSentence =
    "{} {} is kept in {} at {}, which the compare did not read; compare again.";
// The new branch's name (also when another writer made it while the deploy ran).
inline constexpr std::string_view kNewBranchExistsSentence =
    "A branch named {} already exists; choose another name for the new branch.";

// The branch asked for, then the ref its symbolic ref ends at (a tag, a remote-tracking ref).
inline constexpr std::string_view kSymbolicRefNotBranchSentence = "{} is a symbolic ref to {}, which is not a branch.";

// The type, the name, the branch, the clean filter's driver and the file git would store through it: a
// command the repository names, whose result the deploy cannot know, so nothing of the row is committed.
inline constexpr std::string_view kFilteredSentence =
    "{} {} would be stored in {} through its clean filter \"{}\" ({}), which a deploy does not run; nothing was "
    "committed for it.";
// The same for a file that belongs to no row (a permission document, the project file): the path, the
// branch and the driver.
inline constexpr std::string_view kFilteredFileSentence =
    "{} would be stored in {} through its clean filter \"{}\", which a deploy does not run; nothing was committed.";
// The type, the name, a file of the row that the deploy removes from the checked-out branch, the branch,
// then what git cannot judge it without ("clean filter \"rev\""): the file was touched since it was
// committed and may hold a change of the user's, which taking the commit would lose.
inline constexpr std::string_view kUndecidedRemovalSentence =
    "{} {} would remove {} from {}, which may have changed since it was committed: git cannot tell without its {}, "
    "which a deploy does not run. `git status` refreshes git's view of the file; nothing was committed for it.";
// The type, the name, the branch and ", since {what converts it} makes git store what this deploy wrote
// that way" (or nothing, when the bytes were written as the branch holds them): none of the row's files
// changes in the commit, so the row would come back on every compare.
inline constexpr std::string_view kStoredUnchangedSentence =
    "{} {} is stored in {} as the branch already holds it{}; nothing was committed for it.";

// The branch, when it moved between the deploy's check and its commit.
inline constexpr std::string_view kChangedWhileWritingSentence =
    "{} changed while this deploy was writing; nothing was committed to it. Compare again.";

// The branch, the deploy's commit, where the branch is now ("it is at {id} now", or "it no longer exists"),
// then the branch again: the branch was moved once more right after the deploy's swap moved it (by a
// reference-transaction hook of the repository, or another writer), so the commit is not its tip.
inline constexpr std::string_view kMovedAgainSentence =
    "{} moved again right after this deploy moved it to its commit {}: {}, so this deploy's commit is not {}'s tip. "
    "A reference-transaction hook of the repository may have moved it; check its log, then compare again.";

// The branch (or, for a new branch, its base), then the places that changed.
inline constexpr std::string_view kChangedSinceCompareSentence = "{} changed since the compare in {}; compare again.";
// The remote-tracking branch the compare read, its local branch (which a deploy to it writes), how the local branch
// differs ("holds 2 commits that origin/main does not", "lacks 1 commit that origin/main holds", or both joined with
// " and "), the places where the two differ, then the local branch twice and the remote-tracking one: comparing
// again reads the remote-tracking branch again, which cannot mend it.
inline constexpr std::string_view kLocalBranchDiffersSentence =
    "A deploy to {} commits to its local branch {}, which {}, so the two differ in {}. Choose {} as the target, or "
    "bring {} level with {}; then compare again.";

using FlsDocuments = std::map<git::FlsContainerId, std::string>;

struct Plan;

// What the compare read of the target: the commit the branch pointed at (for a new branch, its base;
// for the checked-out branch, HEAD), or none when the repository had no commit yet.
struct ComparedTarget {
    std::optional<std::string> commit;
    friend bool operator==(const ComparedTarget&, const ComparedTarget&) = default;
};

// What the compare read of a git source (git/source_files.hpp); none of an org. A file the deploy writes with exactly
// the bytes of the blob the source keeps at its path is the source's own.
using ComparedSource = git::SourceFiles;

class GitDeployOrchestrator {
public:
    GitDeployOrchestrator(const git::GitGateway& gateway, std::filesystem::path base_directory,
                          const git::ContainerDocuments& documents,
                          std::size_t argument_budget = kDefaultArgumentBudget);

    // With `compared`, a deploy whose branch moved since the compare is refused, before anything is
    // written, when the move changed a place the deploy looked at (a file it would write or remove,
    // where else the component could lie, sfdx-project.json).
    std::expected<GitDeploySummary, git::GitError> deploy_with_fls(
        const std::filesystem::path& repository, const endpoint::GitBranchRef& branch,
        const std::vector<domain::ComponentDifference>& rows, const FlsDocuments& fls_documents,
        std::string_view source_label, const domain::CancellationToken& token,
        const std::optional<ComparedTarget>& compared = std::nullopt, const ComparedSource& source = {}) const;

    std::expected<bool, git::GitError> local_branch_exists(const std::filesystem::path& repository,
                                                           std::string_view name) const;

private:
    const git::GitGateway& gateway_;
    std::filesystem::path base_directory_;
    const git::ContainerDocuments& documents_;
    std::size_t argument_budget_;
};

}  // namespace ambrel::deployment::git_deploy
