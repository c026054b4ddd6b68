#pragma once

// Staging a deploy's plan in its temporary worktree as git should store it. The files the plan wrote hold
// text as git stores it (the source's bytes); "git add" would take them for working-tree files and
// convert them again (a working-tree-encoding decoded a second time). Each written file is instead taken
// in as git would take it with only the conversions the server makes itself (git/checkin.hpp: line
// endings by the target's attributes and core.autocrlf, "$Id$"), written back where that changes it,
// hashed without filters ("hash-object -w --no-filters") and put in the index by its id with the mode
// the file has on disk ("update-index --cacheinfo"); a removed file leaves the index ("--force-remove").
// No filter of the repository runs: "update-index" runs with every filter driver turned off, since
// writing the index re-hashes the racily clean files of the worktree.
//
// A file git would store through a clean filter (a command the repository names, whose result the
// deploy cannot know) is not staged: the rows it belongs to fail with kFilteredSentence and none of their
// files is staged; such a file that belongs to no row (a permission document, the project file) refuses
// the deploy with kFilteredFileSentence. Where core.safecrlf is true, a file whose line endings the user's own
// "git add" refuses (a checkout would not give them back as written) is held back the same way, with
// kSafeCrlfSentence and kSafeCrlfFileSentence. Once staged, a succeeded row none of whose files the index then
// holds differently from the commit (git stores it as the branch already holds it, for example where the
// target's attributes normalise the line endings the source stores) fails with kStoredUnchangedSentence,
// naming what converted it.
//
// Once staged, the index is read back against the start commit: what it holds beyond the deploy's paths (a
// hook of the user's staged it as the worktree was made) goes back to the start commit's entries, and a
// written file the index does not hold as staged (a path git refuses to store, such as one below "git~1/"
// where core.protectNTFS is on, which "update-index --index-info" passes over) fails its row with
// kRefusedPathSentence, none of the row's files staged. What is left is what the commit must change.
//
// Failures (GitError): the gateway's error converted, CommandFailed with git's cleaned message (the
// repository and the worktree scrubbed), kFilteredFileSentence or kRefusedFileSentence, FileSystem "Could not
// write the metadata file: {}" when a file cannot be written back. Internal to git_deploy; one deploy's
// thread.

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
// core.safecrlf=true the user's own "git add" refuses the file's line endings, which a checkout would not give
// back as written.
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

// The "-c" settings that turn every filter driver of `configuration` off: what is staged is final, so
// neither the staging's "update-index" nor "git commit" may take a file in again through a filter (git
// re-hashes a file whose stat data cannot tell, a racily clean one). Fails with kFilterNotTurnedOffSentence
// (naming `branch`).
std::expected<std::vector<std::string>, git::GitError> filters_off_settings(
    const git::checkin::Configuration& configuration, std::string_view branch);

// `gateway` with `settings` given to every git it runs.
git::GitGateway with_settings(const git::GitGateway& gateway, const std::vector<std::string>& settings);

// `gateway` with every filter driver of the configuration git reads in `worktree` turned off, as
// filters_off_settings says; fails as it does, or as reading the configuration fails.
std::expected<git::GitGateway, git::GitError> with_filters_off(const git::GitGateway& gateway,
                                                               const std::filesystem::path& worktree,
                                                               std::string_view branch);

struct StagedPlan {
    // The files staged, as the plan's actions name them: written, then removed.
    std::vector<std::string> written;
    std::vector<std::string> removed;
    // The paths the index holds differently from the commit the worktree was made at.
    std::set<std::string> changed;
    // What the commit must hold of each of those paths: the entry staged, or none for a path it removes.
    std::map<std::string, std::optional<TreeEntry>> expected;
    // The settings that turn the worktree's filter drivers off (filters_off_settings), for the commit.
    std::vector<std::string> filters_off;
};

// Stages the plan's actions in `worktree`, made at the commit `start`, whose files the plan has written; the
// plan's results are updated as said above. `gateway` runs git in the worktree (running no hook);
// `branch` names the target in sentences.
std::expected<StagedPlan, git::GitError> stage_plan(const git::GitGateway& gateway,
                                                    const std::filesystem::path& repository,
                                                    const std::filesystem::path& worktree, const std::string& start,
                                                    std::string_view branch, Plan& plan);

}  // namespace ambrel::deployment::git_deploy
