#pragma once

// Where one side of a repository endpoint keeps its components, found where the Salesforce CLI finds
// them: anywhere below a package directory, not only below its "main/default" folder. The index is
// made from one listing of the package directories (the reader's), leaving out every file the
// project's .forceignore files exclude (each package directory's nearest one upward); nothing is read
// but those files.
//
// A component's *location* is the repository path of its file, or of its folder for a bundle and an
// object: "force-app/main/tdtm/classes/Foo.cls", "force-app/main/lib/lwc/card", "force-app/main/sales/
// objects/Account". Each location also has its *canonical* path, where the workspace receives it
// below main/default ("classes/Foo.cls", "lwc/card", "objects/Account"), so whatever reads a
// materialised side finds the usual SFDX shape. A path below a package directory is judged from the
// top down, as the CLI walks the folders:
//   - the first folder on the way named "objects", "lwc" or "aura" with a folder below it claims the
//     file for that object folder or bundle ("objects/{object}", "lwc/{bundle}"); a file directly in
//     such a folder belongs to nothing;
//   - a folder of a bundle or static content of another kind (staticresources, documents, experiences,
//     aiAuthoringBundles, bots, objectTranslations, waveTemplates, ... and digitalExperiences) claims
//     every file below it for a type the system does not compare: nothing there is a component;
//   - otherwise the file's name decides, wherever it lies: a "{stem}.{suffix}-meta.xml" document of a
//     type with that suffix goes to "{type folder}/{file}" (a custom site, a field restriction rule and
//     a restriction rule only inside a folder of their type's name, as the CLI gives their suffixes to
//     other types elsewhere); a class, trigger or page body ("{stem}.cls", ...) goes to "classes/{file}"
//     with its -meta.xml when that lies beside it, and without one only inside a folder named like its
//     type folder (the CLI skips such a body elsewhere); its -meta.xml alone is no component. A labels
//     document goes to "labels/CustomLabels.labels-meta.xml" whatever its file is called: the CLI reads
//     every "{name}.labels-meta.xml" as the project's one CustomLabels container, so each is one more
//     place of it.
// Files of an object folder are judged by the object-folder rules (definition, fields, object
// children) only. A file the .forceignore excludes is no location, but where it lies is remembered by
// the canonical path it would have (a document kept only where the rules exclude it, a bundle's
// definition the rules take away from the bundle). Two locations of one canonical path are both kept,
// in the order the side holds them: package directories as sfdx-project.json lists them, below
// main/default first within one, then by repository path; a file below two nested package directories
// belongs to the first.
//
// The index of a compare spells canonical paths in their composed form (NFC): a name the side keeps
// decomposed (NFD, as macOS writes it) is the component of the composed name, and a component kept under
// both is kept in two places. It also knows the side's symbolic links and names that are not UTF-8 where a
// component would otherwise receive a file (link_at_or_below, name_not_utf8_at_or_below).
//
// Failures (GitError): the reader's listing failures unchanged.
//
// Immutable once made; any thread, as far as the reader is. Borrows the reader, which must outlive it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/force_ignore.hpp"
#include "git/git_error.hpp"
#include "git/reader.hpp"
#include "git/sfdx_project.hpp"

namespace ambrel::git {

// One place where a side keeps a component.
struct ComponentLocation {
    // The repository path of the component's file, or of its folder (a bundle, an object's folder).
    std::string path;
    // Where the workspace receives it, below main/default.
    std::string canonical;
    // The package directory that holds it: its place in SfdxProject::package_directories.
    std::size_t package_directory = 0;
    // Whether it lies below that package directory's main/default folder.
    bool main_default = false;
    bool folder = false;
    // The repository paths of the files it brings, in byte order: every file of a folder that the
    // .forceignore keeps; a class, trigger or page body and its -meta.xml when that lies beside it;
    // else the file itself.
    std::vector<std::string> files;

    friend bool operator==(const ComponentLocation&, const ComponentLocation&) = default;
};

// The suffix of a component's metadata document, and of the sidecar of a class, trigger or page body.
inline constexpr std::string_view kMetaSuffix = "-meta.xml";

// "{path} is a symbolic link in {branch}, which the compare does not follow; keep the file itself there to
// compare it."
std::string linked_reason(std::string_view path, std::string_view branch);

// What a symbolic link at `relative` (a path below a package directory) stands for where the workspace receives
// components: the canonical path of the component's file or folder it stands at ("classes/Foo.cls",
// "objects/Account", "lwc/card"; `folder` false), or the canonical folder whose components' usual places lie at
// or below it (`folder` true: "" for a link at "main" or "main/default", "classes" for "main/default/classes");
// none for a link elsewhere.
struct LinkedPlace {
    std::string canonical;
    bool folder = false;
};
std::optional<LinkedPlace> linked_place(std::string_view relative);

// How messages name two places of one component: "two folders" when one package directory holds both,
// else "two package directories".
std::string_view two_places_words(const ComponentLocation& first, const ComponentLocation& second);

// Where the workspace receives the file at `relative` (a path below a package directory), by the
// rules above: "classes/Foo.cls" for "main/tdtm/Foo.cls", "lwc/card/card.js" for
// "main/ui/lwc/card/card.js"; none for a file that is part of no component.
std::optional<std::string> canonical_file_path(std::string_view relative);

// The locations of one side's components, made from the files below its package directories.
class ComponentLocations {
public:
    using Locations = std::map<std::string, std::vector<ComponentLocation>, std::less<>>;
    // Hands `visit` the repository path of each file below one package directory, in any order (a path
    // outside it is passed over); files of one folder one after another are placed fastest.
    using FileVisitor = std::function<void(const std::string& path)>;
    using FileLister =
        std::function<std::expected<void, GitError>(const std::string& directory, const FileVisitor& visit)>;

    ComponentLocations() = default;
    // How canonical paths are spelled: as the side keeps them, or in their composed form (NFC), so that a
    // name kept decomposed (NFD, as macOS writes it) and its composed form are one component, as the org
    // and a file system folding Unicode normalisation hold them.
    enum class Names : std::uint8_t { AsKept, Composed };

    // The locations of every file `files_of` gives for the package directories (in their order),
    // leaving out what `ignore` excludes.
    static std::expected<ComponentLocations, GitError> build(const std::vector<std::string>& package_directories,
                                                             const ForceIgnore& ignore, const FileLister& files_of,
                                                             Names names = Names::AsKept);
    // The same where each package directory is kept in the folders `spellings` gives for it (its own name,
    // and another spelling a file system folding Unicode normalisation holds as the same folder): each
    // file found below one of them lies in that package directory.
    static std::expected<ComponentLocations, GitError> build(const std::vector<std::vector<std::string>>& spellings,
                                                             const ForceIgnore& ignore, const FileLister& files_of,
                                                             Names names);

    // Every canonical path that names a location, in byte order, each with its locations in the order
    // the side holds them.
    const Locations& all() const noexcept { return locations_; }
    // The locations of a canonical path in holding order: those it names, or for a file below an
    // object folder or a bundle ("objects/Account/fields/X__c.field-meta.xml") each folder location
    // that holds that file, as a location of the file alone. Empty when the side holds none.
    std::vector<ComponentLocation> locations_of(std::string_view canonical) const;
    // A class, trigger or page -meta.xml that lies in a folder of its type without its body (the side
    // keeps something of the component that cannot be compared), by the body's canonical path: the
    // first in byte order.
    std::optional<std::string> lone_companion_of(std::string_view canonical) const;
    // Every such -meta.xml: the body's canonical path -> their repository paths, in byte order.
    const std::map<std::string, std::vector<std::string>, std::less<>>& lone_companions() const noexcept {
        return lone_companions_;
    }
    // The repository paths, in byte order, of the files the .forceignore excludes that the workspace
    // would otherwise receive at `canonical` (for a class, trigger or page body: its -meta.xml's
    // canonical path names the -meta.xml).
    std::vector<std::string> excluded_of(std::string_view canonical) const;
    // Every canonical path the .forceignore leaves files out of, with their repository paths in byte order.
    const std::map<std::string, std::vector<std::string>, std::less<>>& excluded() const noexcept { return excluded_; }
    // The definition of the bundle at `location` (a bundle's folder location), "{name}.{suffix}-meta.xml"
    // directly in its folder as the CLI looks it up, when the .forceignore excludes it while none is kept:
    // its repository path. The CLI refuses a bundle so kept.
    std::optional<std::string> excluded_definition_of(const ComponentLocation& location) const;

private:
    Locations locations_;
    // Canonical path -> the repository paths of the excluded files that would be received there.
    std::map<std::string, std::vector<std::string>, std::less<>> excluded_;
    // Canonical path of the body -> repository paths of its lone -meta.xml documents, in byte order.
    std::map<std::string, std::vector<std::string>, std::less<>> lone_companions_;
};

class ComponentIndex {
public:
    using Locations = ComponentLocations::Locations;

    // Each package directory's folders as the side keeps them: its own name, and each other spelling of it
    // in another Unicode normalisation form (a folder macOS wrote decomposed, NFD), in byte order.
    static std::expected<std::vector<std::vector<std::string>>, GitError> kept_folders(const GitContentReader& reader,
                                                                                       const SfdxProject& project);
    // The paths `list` lists in the side itself: every package directory in each folder that keeps it, then every
    // place a .forceignore of one may lie.
    static std::expected<std::vector<std::string>, GitError> listed_paths(const GitContentReader& reader,
                                                                          const SfdxProject& project);
    // Lists the side once: the paths `listed_paths` names, and what of them lies in a submodule
    // (GitContentReader::list_in_submodules).
    static std::expected<void, GitError> list(const GitContentReader& reader, const SfdxProject& project);
    // The side's .forceignore rules, per package directory, read through the one listing; the sentences
    // of a .forceignore that cannot be read name `side`.
    static std::expected<ForceIgnore, GitError> read_ignore(const GitContentReader& reader, const SfdxProject& project,
                                                            BranchSide side);
    // The index from the reader's listing of the package directories (listed now unless the reader
    // holds the listing already), leaving out what `ignore` excludes.
    static std::expected<ComponentIndex, GitError> build(const GitContentReader& reader, const SfdxProject& project,
                                                         ForceIgnore ignore);
    // Lists the side once, reads its .forceignore files and builds the index; the sentences of a
    // .forceignore that cannot be read name `side`.
    static std::expected<ComponentIndex, GitError> read(const GitContentReader& reader, const SfdxProject& project,
                                                        BranchSide side = BranchSide::Source);

    const GitContentReader& reader() const noexcept { return *reader_; }
    const SfdxProject& project() const noexcept { return project_; }
    // What the side's .forceignore excludes ("is this path ignored?" for any repository path).
    const ForceIgnore& ignore() const noexcept { return ignore_; }

    const Locations& all() const noexcept { return locations_.all(); }
    std::vector<ComponentLocation> locations_of(std::string_view canonical) const {
        return locations_.locations_of(canonical);
    }
    std::optional<std::string> lone_companion_of(std::string_view canonical) const {
        return locations_.lone_companion_of(canonical);
    }
    std::vector<std::string> excluded_of(std::string_view canonical) const { return locations_.excluded_of(canonical); }
    std::optional<std::string> excluded_definition_of(const ComponentLocation& location) const {
        return locations_.excluded_definition_of(location);
    }
    // The first symbolic link (its repository path) the side keeps at `canonical` or below it, as a file or
    // a folder of the component there: git keeps no content of the component at a link, so it cannot be
    // compared as it stands. None when there is none; links the .forceignore excludes do not count.
    std::optional<std::string> link_at_or_below(std::string_view canonical) const;
    // Every symbolic link the side keeps at or below `canonical`: the canonical path it stands at, and its
    // repository path, in canonical order (the first repository path of each).
    std::vector<std::pair<std::string, std::string>> links_at_or_below(std::string_view canonical) const;
    // Every symbolic link the side keeps where a component's file or folder lies, by that canonical path, with
    // their repository paths in byte order.
    const std::map<std::string, std::vector<std::string>, std::less<>>& links() const noexcept { return links_; }
    // The first file at or below `canonical` whose name is not UTF-8 (its repository path as decoded, with
    // U+FFFD for each sequence that is not): it could only be read or written under another name.
    std::optional<std::string> name_not_utf8_at_or_below(std::string_view canonical) const;
    // Why the side cannot be said to lack the component at `canonical` that it does not keep in its own files:
    // a symbolic link on the way to the component's usual place (a package directory, a folder above or below
    // it, main/default, the type's folder) may hold it (the link sentence, naming the first such link in byte
    // order), or a submodule at, above or below a package directory whose commit the repository does not hold
    // may (its sentence of package_directory_warnings). None when neither may. Only links on the way to the
    // default package directory count, unless `any_package_directory`: a member of a container document (a
    // label) may lie in a document of any package directory, so a link on the way to any of them may hold it.
    std::optional<std::string> not_read_reason(std::string_view canonical, bool any_package_directory = false) const;
    // What the side keeps of its package directories that a compare cannot read, one sentence each: a
    // package directory sfdx-project.json lists and the side lacks ("{branch} does not hold the package
    // directory {directory} that its sfdx-project.json lists, so nothing of it is compared; the Salesforce
    // CLI refuses such a project."), and one that lies in, or holds, a submodule whose repository does not
    // hold the commit the side records ("{branch} keeps the package directory {directory} in the submodule
    // {submodule}, at a commit ({commit}) that the repository does not hold, so the compare cannot read it;
    // set the submodule up (git submodule update --init -- {submodule}) or fetch that commit into it, and
    // compare again.", or "{branch} keeps the submodule {submodule} in the package directory {directory}, at a
    // commit ... so the compare cannot read what it holds; ..."). A submodule of a submodule, at any depth,
    // counts as one of the side's own, and is set up with "--init --recursive -- {outermost submodule}".
    std::vector<std::string> package_directory_warnings() const;
    // The first symbolic link (in byte order) of this side that holds what another side keeps at `location` (one
    // of its locations): a link on the way to a package directory that is not the default one (a vendored
    // package kept as a link, say), at its main/default or at a type's folder there, that the location lies
    // behind. A link in the default package directory, where a component this side lacks would go, holds every
    // such component already (not_read_reason). None where there is none.
    std::optional<std::string> link_holding(const ComponentLocation& location) const;
    // Every symbolic link (in byte order) on the way to the usual places of the components at or below
    // `canonical` (a type's folder, "classes"), in any package directory: at a package directory or a folder
    // above it, at its main or main/default, or at that type's folder there. What lies behind them is never
    // read; only another side's listing can say which components they may hold.
    std::vector<std::string> links_on_the_way(std::string_view canonical) const;

private:
    ComponentIndex(const GitContentReader& reader, SfdxProject project, ForceIgnore ignore)
        : reader_(&reader), project_(std::move(project)), ignore_(std::move(ignore)) {}

    const GitContentReader* reader_;
    SfdxProject project_;
    ForceIgnore ignore_;
    // The folders that keep each package directory (kept_folders).
    std::vector<std::vector<std::string>> folders_;
    ComponentLocations locations_;
    // Canonical path -> the repository paths of the links (and of the names that are not UTF-8) that the
    // workspace would otherwise receive there, in byte order.
    std::map<std::string, std::vector<std::string>, std::less<>> links_;
    std::map<std::string, std::vector<std::string>, std::less<>> names_not_utf8_;
    // Canonical folder ("" for all of them) -> the links on the way to its components' usual places in the
    // default package directory.
    std::map<std::string, std::vector<std::string>, std::less<>> linked_folders_;
    // The same in each other package directory, which hold only what lies behind them: the directory as the
    // project names it, the canonical folder, and the link.
    struct LinkedElsewhere {
        std::string directory;
        std::string canonical;
        std::string link;
    };
    std::vector<LinkedElsewhere> linked_elsewhere_;
};

}  // namespace ambrel::git
