#pragma once

// Where the target branch keeps its files, as git holds them: the one unit a deploy asks whether a
// component, an object's folder or a container document already lies in a package directory, and
// where. Read once per deploy from the tree of the commit the deploy builds on (none for a repository
// without commits) and, when the deploy writes into the repository's own working tree, from its index
// and the untracked files git does not ignore, so a component is found whatever the disk holds (a
// sparse checkout, a skip-worktree file, an uncommitted deletion). Only the package directories are
// listed: every place lies below one of them.
//
// Every file and folder asked about is remembered: the places a deploy looked at are what its guards
// then check (an uncommitted change there, a commit since the compare that changed one). A file found
// outside main/default only refuses its row, so it is not remembered.
//
// Failures: the gateway's error converted, or CommandFailed with git's cleaned message when a listing
// fails. One deploy's thread; not shared.

#include <compare>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "git/force_ignore.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

// One place a deploy asked about: a file, or a folder (held when git holds anything below it). Paths
// are relative to the top of the repository, "/"-separated.
struct Place {
    std::string path;
    bool folder = false;
    auto operator<=>(const Place&) const = default;
};

// What to read the places from.
struct PlacesSource {
    // The repository, where every listing runs.
    std::filesystem::path repository;
    // The commit whose tree is read; none for a repository without commits.
    std::optional<std::string> commit;
    // Also the repository's index and its untracked files that git does not ignore.
    bool with_working_tree = false;
};

class TargetPlaces {
public:
    // The places below the package directories (as sfdx-project.json lists them, in order).
    // A file `ignore` excludes is part of no component, so it is never found outside main/default.
    static std::expected<TargetPlaces, git::GitError> read(const git::GitGateway& gateway, const PlacesSource& source,
                                                           const std::vector<std::string>& package_directories,
                                                           const git::ForceIgnore& ignore);

    // Whether a regular file lies at the path; a link or a submodule never counts.
    bool holds_file(std::string_view path) const;
    // Whether anything lies below the folder.
    bool holds_folder(std::string_view path) const;
    // A file of a package directory outside its main/default that the Salesforce CLI finds as the file
    // `relative` (below main/default) of a component, for example "force-app/main/tdtm/classes/Foo.cls"
    // or "force-app/test/Foo.cls" for "classes/Foo.cls"; the first in byte order.
    std::optional<std::string> outside_main_default(std::string_view relative) const;

    // Every place asked about so far, in order.
    const std::set<Place>& asked() const noexcept { return asked_; }

private:
    // path -> whether it is a regular file.
    std::map<std::string, bool, std::less<>> entries_;
    // Files of a package directory outside its main/default, by the path the CLI finds them at below
    // main/default.
    std::multimap<std::string, std::string, std::less<>> outside_by_canonical_path_;
    mutable std::set<Place> asked_;
};

}  // namespace ambrel::deployment::git_deploy
