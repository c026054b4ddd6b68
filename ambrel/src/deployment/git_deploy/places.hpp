#pragma once

// Where the target branch keeps its components, as git holds them: the one unit a deploy asks whether
// a component, an object's folder or a container document already lies in a package directory, and
// where. A component is found where the Salesforce CLI finds it, anywhere below a package directory
// (git/component_index.hpp), and never from a file the project's .forceignore excludes. Read once per
// deploy from the tree of the commit the deploy builds on (none for a repository without commits) and,
// when the deploy writes into the repository's own working tree, from its index and the untracked
// files git does not ignore, so a component is found whatever the disk holds (a sparse checkout, a
// skip-worktree file, an uncommitted deletion). Only the package directories are listed, once for the
// whole deploy: every place lies below one of them, and the commit's listing also says which files a
// checkout of it tracks (a bundle's stale files). Listing and finding the components are two steps, so
// that the .forceignore files can be read where the target keeps their folders (kept_spelling) before
// they judge what is found.
//
// Names are folded as a file system that folds letter case and Unicode normalisation folds them
// (text::fold_case: "Force-App" and "force-app", "Äpp" and "äpp", an NFD "äpp" and its NFC form). A
// package directory the target also keeps under another spelling (the project file names "force-app",
// the branch, or in the repository's own working tree its index or disk, holds "Force-App/..."; a file
// system that folds letter case keeps either as one folder) is listed under that spelling too: what lies
// there is the package directory's on such a file system, while the CLI elsewhere never finds it. Its
// components are no place to write (case_variants_of names them), and its folders are the ones a new
// component goes into (kept_spelling).
//
// Everything asked about is remembered, for the guards to check (an uncommitted change there, a commit
// since the compare that changed one): the usual place below main/default of every package directory,
// every location found (the files of a file location, the folder of a folder location), and the
// component's path below main/default itself, so that the component coming anywhere else counts too.
//
// What the commit holds is read as git's tree walk reads it, entry by entry at every level (git/tree_walk.hpp),
// so a deploy asks `way` what stands on the way to each place it writes: a symbolic link there (at a package
// directory, above it, at main/default, at a type's folder, at a component) is never written through, and a
// gitlink hands the place to a submodule. What a submodule at, above or below a package directory keeps is read
// from its own repository at the commit recorded (never through a link: git/submodules.hpp) and found like the
// branch's own files, so a component it keeps is found there and never written a second copy; a submodule whose
// commit no repository holds is remembered (`unread_submodules`).
//
// Failures: the gateway's error converted, or CommandFailed with git's cleaned message when a listing
// fails. One deploy's thread; not shared.

#include <compare>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deployment/git_deploy/git_runs.hpp"
#include "git/component_index.hpp"
#include "git/force_ignore.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"
#include "git/reader.hpp"
#include "git/submodules.hpp"
#include "git/tree_walk.hpp"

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
    // What git holds below the package directories (as sfdx-project.json lists them, in order) and below
    // their other spellings; no component is found until `locate`.
    static std::expected<TargetPlaces, git::GitError> list(const git::GitGateway& gateway, const PlacesSource& source,
                                                           const std::vector<std::string>& package_directories);
    // Finds the components in what was listed, leaving out what `ignore` excludes. Links and submodules
    // are no component's files. `default_directory` is the package directory a new component goes into: a
    // link at it or on its way, at its main/default or at a type's folder there may hold any component the
    // target does not keep in its own files; one in another package directory holds only what lies behind it.
    std::expected<void, git::GitError> locate(const git::ForceIgnore& ignore, std::string_view default_directory);

    // Where the target keeps what the workspace holds at `canonical` (a path below main/default: a
    // component's file, a bundle's or an object's folder for `folder`, or a file of one), in holding
    // order (git::ComponentLocations::locations_of). Empty when the target keeps none.
    std::vector<git::ComponentLocation> locations_of(std::string_view canonical, bool folder) const;
    // A class, trigger or page -meta.xml the target keeps in its type's folder without the body, by
    // the body's canonical path: as the location of the body, which belongs beside it.
    std::optional<git::ComponentLocation> lone_body_of(std::string_view canonical) const;
    // Where the target keeps what the workspace would hold at a path that differs from `canonical` only
    // in letter case ("classes/foo.cls" for "classes/Foo.cls"; a field below an object's folder of
    // another spelling too; a class's lone "foo.cls-meta.xml"), in holding order: the org folds letter
    // case in these names, so each is the same component under another name. Empty when there is none.
    // The target's components below another spelling of a package directory count too, under any
    // spelling of their own, after the others.
    std::vector<git::ComponentLocation> case_variants_of(std::string_view canonical) const;
    // `path` (a repository path) as the project file spells its package directory, where it lies below
    // another spelling of one ("force-app/main/default/classes/K.cls" for "Force-App/..."); else `path`.
    std::string project_spelled(std::string_view path) const;
    // The repository paths, in byte order, of the files the target keeps at `canonical`, or at a path
    // that differs from it only in letter case, only where its .forceignore excludes them (the CLI
    // never sees them there; the org reads either spelling as the same component).
    std::vector<std::string> excluded_of(std::string_view canonical) const;
    // `folder` (a repository path) with each of its folders spelled as the target keeps a folder whose
    // name differs only in letter case ("force-app/main/default/Classes" for ".../classes"): a file
    // system that folds letter case would put a new file there, and the org reads both as one folder.
    std::string kept_spelling(std::string_view folder) const;
    // The first folder on the way to `folder` (a repository path, as kept_spelling spells it) that the
    // target keeps under two spellings ("force-app" and "Force-App"), as those two spellings in byte
    // order: a new file there would lie in one of two folders that a file system folding letter case
    // keeps as one. None when every folder on the way has one spelling, or none.
    std::optional<std::pair<std::string, std::string>> two_spellings(std::string_view folder) const;

    // Whether git holds a symbolic link (in the commit, or in the repository's own index) at `path`, a
    // repository path below a package directory or another spelling of one: a deploy never writes through a
    // link, nor replaces one.
    bool is_link(std::string_view path) const { return links_.contains(path); }
    // The first symbolic link git holds below `folder` (a repository path), in byte order.
    std::optional<std::string> link_below(std::string_view folder) const;

    // Whether the commit the places were read from holds an entry at `path` (a repository path below a
    // package directory): what a fresh checkout of that commit tracks there.
    bool committed(std::string_view path) const { return committed_.contains(path); }
    // Whether that commit holds an entry below `folder` (a repository path).
    bool committed_below(std::string_view folder) const;
    // The entries that commit holds below `folder` (a repository path), in byte order of their paths.
    std::vector<std::pair<std::string, TreeEntry>> committed_entries_below(std::string_view folder) const;
    // What that commit holds at `path` (a repository path): its entry, or none where it holds nothing there;
    // not known (the outer none) for a path below no folder that was listed.
    std::optional<std::optional<TreeEntry>> committed_entry(std::string_view path) const;

    // What decides `path` (a repository path) in the commit, entry by entry from the top (git/tree_walk.hpp): a
    // link or a gitlink on the way, or the path's own entry; none where the listings never reached a folder
    // on its way (every folder on the way to, and below, the package directories was listed).
    std::optional<git::WayEntry> way(std::string_view path) const { return tree_.resolve(path); }
    // The first symbolic link (a repository path, in byte order) that may hold the component at `canonical` (a
    // path below main/default): one at a package directory or on its way, at main/default or at a type's
    // folder there, or one at the component's own file or folder wherever it lies; none where there is none.
    // A link in another package directory counts only with `any_package_directory` (a container document's
    // member, which a document of any package directory may hold).
    std::optional<std::string> link_over(std::string_view canonical, bool any_package_directory = false) const;
    // The submodules at, above or below the package directories whose commit no repository of their own holds:
    // what they keep cannot be known.
    const std::vector<git::Gitlink>& unread_submodules() const noexcept { return unread_submodules_; }
    // The text of the file at `path` (a repository path) as the submodule that holds it records it; none for a
    // path in no submodule read.
    std::optional<std::expected<std::string, git::GitError>> read_in_submodule(std::string_view path) const;

    // Each package directory (by its place in the list) that git keeps only under one other spelling that
    // differs from it in Unicode normalisation alone (a folder a Mac wrote decomposed): that spelling. A file
    // system folding normalisation shows the CLI that folder as the package directory, so it is that directory.
    std::map<std::size_t, std::string> normalisation_spellings() const;

    // Every place asked about so far, in order.
    const std::set<Place>& asked() const noexcept { return asked_; }
    // Every canonical path asked about so far, in order.
    const std::set<Place>& asked_components() const noexcept { return asked_components_; }
    // The places and the canonical paths asked about, handed over whole once nothing more is asked: the places are
    // left asked about nothing.
    std::pair<std::set<Place>, std::set<Place>> take_asked() noexcept {
        return {std::exchange(asked_, {}), std::exchange(asked_components_, {})};
    }

private:
    // Reads what each submodule at, above or below a folder listed keeps at the commit the commit records (from
    // its own repository: git/submodules.hpp), as entries below the gitlink's path; one no repository holds the
    // commit of goes to `unread_submodules_`.
    std::expected<void, git::GitError> read_submodules(const git::GitGateway& gateway, const PlacesSource& source);

    std::vector<std::string> package_directories_;
    git::ComponentLocations locations_;
    // What the listing found below the package directories and their other spellings: each path with
    // whether it is a regular file.
    std::map<std::string, bool, std::less<>> entries_;
    // Every canonical path of `locations_` by its folded form (text::fold_case).
    std::map<std::string, std::vector<std::string>, std::less<>> folded_;
    // The canonical body path of every lone class, trigger or page -meta.xml by its folded form.
    std::map<std::string, std::vector<std::string>, std::less<>> folded_lone_;
    // Every canonical path the .forceignore leaves files out of, by its folded form.
    std::map<std::string, std::vector<std::string>, std::less<>> folded_excluded_;
    // Every folder that holds an entry below the package directories, by its folded form.
    std::map<std::string, std::vector<std::string>, std::less<>> folded_folders_;
    // Each other spelling of a package directory the target keeps, with that directory's place in
    // `package_directories_`, and what lies below it, found as the CLI finds it in that directory (its
    // .forceignore judging it there) with the paths spelled as the project file spells the directory.
    struct Respelled {
        std::string spelling;
        std::size_t directory = 0;
        git::ComponentLocations locations;
    };
    std::vector<Respelled> respelled_;
    // Every canonical path of each `Respelled::locations` by its folded form (the place in
    // `respelled_`, the canonical path); the lone -meta.xml too.
    std::map<std::string, std::vector<std::pair<std::size_t, std::string>>, std::less<>> folded_respelled_;
    std::map<std::string, std::vector<std::pair<std::size_t, std::string>>, std::less<>> folded_respelled_lone_;
    // A path found in `respelled_[k]` as it lies in the branch.
    std::string as_kept(std::size_t k, std::string_view path) const;
    // Every entry the commit holds below the package directories, and each one's mode and object id.
    std::map<std::string, TreeEntry, std::less<>> committed_;
    // Every symbolic link git holds below the package directories and their other spellings: the commit's,
    // and the repository's own index's where it is written in place.
    std::set<std::string, std::less<>> links_;
    // The folders listed: the package directories and their other spellings.
    std::vector<std::string> listed_;
    // What the commit holds on the way to and below them, entry by entry.
    git::TreeWalk tree_;
    // The readers of the submodules read, by their path; those no repository could give.
    std::map<std::string, std::unique_ptr<git::GitContentReader>, std::less<>> modules_;
    std::vector<git::Gitlink> unread_submodules_;
    // The links that may hold components: by the canonical path of the component's file or folder they stand
    // at, and by the canonical folder ("" for all) of the usual places they lie on the way to.
    std::map<std::string, std::vector<std::string>, std::less<>> linked_components_;
    std::map<std::string, std::vector<std::string>, std::less<>> linked_folders_;
    // The same on the way to the usual places of the other package directories.
    std::map<std::string, std::vector<std::string>, std::less<>> linked_elsewhere_;
    mutable std::set<Place> asked_;
    mutable std::set<Place> asked_components_;
};

// The path below main/default where the workspace holds the file at `path` (a repository path): what
// git::canonical_file_path gives for it below the first package directory that holds it; none for a
// path outside them or part of no component.
std::optional<std::string> component_path_of(std::string_view path,
                                             const std::vector<std::string>& package_directories);

// Whether a component path (from component_path_of) is one of `components` or lies below one of its
// folders.
bool names_asked_component(std::string_view component_path, const std::set<Place>& components);

}  // namespace ambrel::deployment::git_deploy
