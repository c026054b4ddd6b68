#pragma once

// The checks a deploy to a branch makes of its plan before anything is committed: which of the places it
// looked at a commit changed since the compare read the branch, which of them have uncommitted changes
// in the repository's own working tree, and which destinations git ignores. Each answers a list; the
// deploy turns a non-empty one into its refusal. Internal to git_deploy.
//
// Failures: the gateway's error converted, or CommandFailed with git's cleaned message. Calls through
// the gateway on the caller's thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "deployment/git_deploy/planner.hpp"
#include "git/checkin_attributes.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

// The places of the plan (its destinations, every place it looked at and the project file) that differ
// between the commit the compare read and the commit the deploy builds on: a file whose content or
// existence changed, a folder that came or went, a component's file taken away below a folder it looked
// at (below an object's folder, only its definition or a file the plan writes or removes). Empty when both
// are the same commit; when one of them is none (no commit yet), every place the other holds.
std::expected<std::vector<std::string>, git::GitError> changed_since_compare(const git::GitGateway& gateway,
                                                                             const std::filesystem::path& repository,
                                                                             const std::optional<std::string>& compared,
                                                                             const std::optional<std::string>& current,
                                                                             const Plan& plan, std::size_t budget);

// The places of the plan with uncommitted changes in the repository's working tree or index: any change
// of a destination or of a file it looked at (the project file, a .forceignore, a .gitattributes the
// staging reads, an untracked file there included), a file taken away (deleted, or renamed elsewhere) below a folder it
// looked at (below an object's folder, only its definition or a file the plan writes or removes), and an untracked file
// (or one only the index holds, an intent-to-add entry included) in a bundle's folder it looked at that the rules keep
// (the compare counts it among the target's files; the deploy would leave it there).
//
// A tracked file that git calls modified from its stat data alone where it would take the file in through a
// clean filter (a command the repository names, which the look does not run) may be one merely touched:
// git cannot tell without the filter. Such a file the plan writes is no change here (the private index fails its
// row, which never reaches the working tree); one the plan removes is undecided for its row alone, whose
// removal could lose a change of the user's; any other is undecided, by the filter that would tell.
struct UncommittedChanges {
    // The places with uncommitted changes, in byte order.
    std::vector<std::string> changed;
    // The places git cannot judge without their clean filter: path -> what ("clean filter \"rev\"").
    std::map<std::string, std::string> undecided;
    // The same of the files the plan removes.
    std::map<std::string, std::string> undecided_removals;
};
std::expected<UncommittedChanges, git::GitError> uncommitted_changes(
    const git::GitGateway& gateway, const std::filesystem::path& repository, const Plan& plan,
    const std::optional<git::checkin::Configuration>& known = std::nullopt);

// The first folder, in byte order, that the index of the working tree in `folder` records (a folder of a path it
// holds) where the disk holds a symbolic link: git refreshing or moving that working tree, or judging its files,
// would read through it. Found by git's listing of the index alone (nothing on disk is opened by git) and by
// each folder's own entry, walked from the top without following a link. None where there is none.
std::expected<std::optional<std::string>, git::GitError> link_where_git_records_a_folder(
    const git::GitGateway& gateway, const std::filesystem::path& folder);

// The files the plan reads that git ignores in the repository's working tree, where no commit holds them:
// a .forceignore where the package directories take one from, a .gitattributes the private index reads, or the
// project file (the compare read them; git status does not show them).
std::expected<std::vector<std::string>, git::GitError> ignored_read_files(const git::GitGateway& gateway,
                                                                          const std::filesystem::path& repository,
                                                                          const Plan& plan);

// A file of the working tree whose edits git status does not show, by the marks it carries.
struct MarkedFile {
    std::string path;
    bool skip_worktree = false;
    bool assume_unchanged = false;
};

// The files marked skip-worktree or assume-unchanged that stand on disk at a place of the plan (a
// destination, a file it looked at, a file below a folder it looked at), in byte order of their paths:
// an edit git hides there would be lost when the working tree takes the commit.
std::expected<std::vector<MarkedFile>, git::GitError> marked_files(const git::GitGateway& gateway,
                                                                   const std::filesystem::path& repository,
                                                                   const Plan& plan);

// Whether git reads the index to tell a tracked path, which it never calls ignored, from an untracked one: for
// paths the index may hold. Without, git judges each path by the ignore rules alone, at a cost that does not grow
// with the index: for paths the index is known not to hold.
enum class IndexRead : std::uint8_t { Yes, No };

// The paths that git ignores in `directory` (a working tree of the repository), in byte order; git
// tracks none of them there. One run of git, whatever the number of paths.
std::expected<std::set<std::string>, git::GitError> ignored_paths(const git::GitGateway& gateway,
                                                                  const std::filesystem::path& repository,
                                                                  const std::filesystem::path& directory,
                                                                  const std::set<std::string>& paths, IndexRead index);

// The guard of the repository's own working tree, which takes the commit: the refusal of uncommitted changes at
// the plan's places, of files it reads that git ignores, and of marked files (kDirtyDestinationsSentence,
// kDirtyReadPlacesSentence, kIgnoredReadFilesSentence, kMarkedDestinationsSentence, kMarkedReadPlacesSentence and
// the compare's sentence of a file git cannot judge, one after another). Answers the rows whose removal git cannot
// judge without its clean filter, each failing with kUndecidedRemovalSentence, nothing of it written; the rest go
// ahead.
std::expected<FailedRows, git::GitError> guard_working_tree(
    const git::GitGateway& looking, const std::filesystem::path& repository, std::string_view branch, const Plan& plan,
    const std::optional<git::checkin::Configuration>& known = std::nullopt);

}  // namespace ambrel::deployment::git_deploy
