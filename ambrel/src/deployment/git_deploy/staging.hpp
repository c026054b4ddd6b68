#pragma once

// Staging a deploy's plan in its temporary worktree as `git checkout <source> -- <path>` stages a file: the
// files the plan wrote hold what the source holds, as git stores it; each is written to the objects as it stands,
// through no filter ("hash-object -w --no-filters"), and put in the index by its id with the mode the file has on
// disk ("update-index --index-info"); a removed file leaves the index ("--force-remove"). Where the target's
// attributes or configuration make git's checkout write a file otherwise than its blob (line endings by
// core.autocrlf, core.eol and the text, eol and crlf attributes, "$Id$", a working-tree-encoding), git's checkout
// writes it ("checkout-index", no smudge filter run), and git takes it in again as it adds a file whose index entry
// is the source's blob, as after the user's own `git checkout <source> -- <path>` (where git converts line endings
// automatically, a blob that holds CRLF keeps it), or for a document the deploy makes of the branch's own (a
// container or permission document merged) the branch's entry, as after the user's own edit of that file: what it
// stores is the file's entry. So the worktree holds every
// file as git's checkout writes it there, and the index the blob git adds of it: the source's own blob wherever git
// gives it back through a checkout. No filter of the repository runs
// in the staging: every git that writes the index runs with every filter driver turned off, and no hook runs.
//
// A file git would store through a clean filter (a command the repository names, whose result the deploy cannot
// know) is not staged: the rows it belongs to fail with kFilteredSentence and none of their files is staged; such a
// file that belongs to no row (a permission document, the project file) refuses the deploy with
// kFilteredFileSentence. Where core.safecrlf is true and git's add of the file its checkout gives does not give
// back its blob, git itself is asked ("hash-object -w"), and a file it refuses (a checkout cannot reproduce the
// line endings it holds) is held back the same way, with git's words, kSafeCrlfSentence and kSafeCrlfFileSentence.
// Once staged, a succeeded row none of whose files the index then holds differently from the commit (git stores
// it as the branch already holds it, for example where the target's attributes normalise the line endings the
// source stores) fails with kStoredUnchangedSentence, naming what converted it.
//
// A written file the index does not hold as staged (a path git refuses to store, such as one below "git~1/"
// where core.protectNTFS is on, which "update-index --index-info" passes over) fails its row with
// kRefusedPathSentence, none of the row's files staged. What is left is what the commit must change.
//
// Failures (GitError): the gateway's error converted, CommandFailed with git's cleaned message (the
// repository and the worktree scrubbed) in kCommitNotWrittenSentence, kFilteredFileSentence, kSafeCrlfFileSentence
// or kRefusedFileSentence. Internal to git_deploy; one deploy's thread.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/planner.hpp"
#include "git/checkin_attributes.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

// The branch, then the filter driver whose name git's command line cannot carry, so that it cannot be
// turned off for the deploy's own git runs in its worktree.
inline constexpr std::string_view kFilterNotTurnedOffSentence =
    "{} cannot take a deploy's commit without running a command the repository names: its configuration names a "
    "filter (\"{}\") that cannot be turned off; nothing was committed.";

// The type, the name, the branch, git's words ("CRLF would be replaced by LF") and the file: under
// core.safecrlf=true git's add refuses the line endings of the file its checkout gives, which a checkout would
// not give back once stored.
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

// The "-c" settings that turn every filter driver of `configuration` off: no git the staging runs may take a
// file in through a filter (git re-hashes a file whose stat data cannot tell, a racily clean one). Fails with
// kFilterNotTurnedOffSentence (naming `branch`).
std::expected<std::vector<std::string>, git::GitError> filters_off_settings(
    const git::checkin::Configuration& configuration, std::string_view branch);

// `gateway` with `settings` given to every git it runs.
git::GitGateway with_settings(const git::GitGateway& gateway, const std::vector<std::string>& settings);

// What a deploy stages: its plan, the rows that failed since the plan was made (none of their files written), the
// plan's changes the deploy made in the worktree, in the plan's order, and the written files git reads as
// executable, as their writes said.
struct ToStage {
    const Plan& plan;
    const FailedRows& failed;
    const std::vector<Action>& actions;
    const std::set<std::string>& executable;
};

struct StagedPlan {
    // The files staged, as the actions name them: written, then removed.
    std::vector<std::string> written;
    std::vector<std::string> removed;
    // The paths the index holds differently from the commit the worktree was made at.
    std::set<std::string> changed;
    // What the commit must hold of each of those paths: the entry staged, or none for a path it removes.
    std::map<std::string, std::optional<TreeEntry>> expected;
    // The rows that fail in the staging, each with why, as said above.
    FailedRows failed;
};

// Stages the actions of `what` in `worktree`, made at the commit `start`, where they were written. `gateway` runs
// git in the worktree (running no hook); `branch` names the target in sentences; `known`, the worktree's
// configuration where it was read already.
std::expected<StagedPlan, git::GitError> stage_plan(
    const git::GitGateway& gateway, const std::filesystem::path& repository, const std::filesystem::path& worktree,
    const std::string& start, std::string_view branch, const ToStage& what,
    const std::optional<git::checkin::Configuration>& known = std::nullopt);

}  // namespace ambrel::deployment::git_deploy
