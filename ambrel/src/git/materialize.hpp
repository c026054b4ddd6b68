#pragma once

// Copies the files of selected components of one repository side into a metadata directory on disk, in the shape
// of a retrieve: each at its usual path below main/default, wherever the side keeps it (git/component_index.hpp),
// as git/copy_plan.hpp decides for each; and takes out of a compare's two copies the bundle files either git
// side's .forceignore excludes.
//
// Failures (GitError):
//   UnsafePath       "The repository contains an unsafe metadata path. Offending path: {path}" (a file
//                    already present in the target, or a link on the way below it)
//   FileSystem       "Could not create the metadata directory: {}", "Could not write the metadata file:
//                    {}", "Could not remove the metadata file: {}" (the description of the error's kind)
//   UnusableSfdxProject "The {source|target} branch {branch} has a .forceignore that cannot be read:
//                    {reason}." (the overload that reads the side's index itself)
//   and the reader's failures unchanged.
// Writing below the target walks every folder without following a link (a link on the way is "UnsafePath" with
// the relative path) and creates files exclusively.
//
// Pure functions over their arguments; safe on any thread as far as the reader is.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "domain/cancellation.hpp"
#include "git/component_listing.hpp"
#include "git/container_documents.hpp"
#include "git/git_error.hpp"
#include "git/reader.hpp"
#include "git/sfdx_project.hpp"
#include "metadata_types/metadata_type.hpp"

namespace ambrel::git {

class ComponentIndex;

// What a materialisation left out. A component that cannot be compared (a member name its type
// refuses, a file whose path is not safe, a document that is not UTF-8 or too large, a class, trigger
// or page without its -meta.xml companion, a bundle whose definition the side's .forceignore excludes,
// a component a file of which, or whose bundle's folder, the side keeps as a symbolic link, a bundle
// holding a file whose name is not UTF-8) is skipped whole: its files are removed again and it is
// named in `skipped`, with its reason in `warnings` (a refused name) or `unreadable` (files that cannot
// be given as they stand). An object folder is judged file by file: a field that cannot be given is
// named in `unreadable` under CustomField by its full name ("{object}.{field}") while the folder's
// other files are copied, and an object definition that cannot be given skips that object of its type
// alone. A member of a container document that only a later document of the same path may hold,
// where that document cannot be read or parsed, or whose element cannot be read beside the first
// document's members, cannot be compared either.
struct MaterializeReport {
    // One sentence per selected name that its type refuses, in selection order, and one per component
    // kept in two places ("{type} {name} is kept in two package directories of {branch} ({first
    // path}, {second path}); compared from {first path}.", "... is kept in two folders of ..." when
    // both lie in one package directory).
    std::vector<std::string> warnings;
    Selection skipped;
    // Per type, each component whose files cannot be given as they stand, with the sentence saying
    // why ("{path} in {branch} is not UTF-8 text.", "{path} has no -meta.xml in {branch}.", "{path} in
    // {branch} cannot be read: it is not a valid {root} document.", "{path} in {branch} is the
    // definition of its bundle, which the branch's .forceignore excludes.", "{type} {name} in {path} of
    // {branch} cannot be compared: {first path} declares its namespaces differently.", "{path} is a
    // symbolic link in {branch}, which the compare does not follow; keep the file itself there to compare
    // it.", "{path} in {branch} is named in bytes that are not UTF-8 (U+FFFD stands for them here), which
    // the compare cannot read; rename it to compare its bundle.", ...).
    std::map<metadata_types::MetadataType, std::map<std::string, std::string>> unreadable;
    // The distinct names below the package directories that are not UTF-8 (never listed, never read).
    std::size_t names_not_utf8 = 0;

    friend bool operator==(const MaterializeReport&, const MaterializeReport&) = default;
};

// Copies the files of the selected components into `target_directory` (created with its missing
// parents when the first file is written; each relative path written once), each at its canonical
// path below main/default wherever the side keeps it (a name the side keeps decomposed, NFD, at its
// composed one: the names of the selection are composed, as the listing gives them). A component the
// side keeps in several places is copied whole from the first that holds it (a class, trigger or page
// where its body lies); an object
// folder, which holds the components of several types, is copied from every folder of that object,
// the first winning per file. A container document (custom labels, sharing rules, ...) kept in
// several places is parsed with `documents`: a member is held where the document holds it (a document
// that cannot be read or parsed may hold any member), is compared from the first that holds it, and is
// named twice only when two documents hold it; the copy is the first document, every byte kept, with
// the element of each member that only a later document holds placed after its last member, byte for
// byte. With one document nothing is parsed. The first failure that is not a component's own ends the
// call; files written before it stay. A cancelled token ends the call before the next file ("The git
// command was cancelled.").
std::expected<MaterializeReport, GitError> materialize(
    const ComponentIndex& index, const Selection& selection, const std::filesystem::path& target_directory,
    const ContainerDocuments& documents, const domain::CancellationToken& token = domain::NeverCancelled{});
// The same over an index read now (none for an empty selection, which reads nothing).
std::expected<MaterializeReport, GitError> materialize(
    const GitContentReader& reader, const SfdxProject& project, const Selection& selection,
    const std::filesystem::path& target_directory, const ContainerDocuments& documents,
    const domain::CancellationToken& token = domain::NeverCancelled{});

// Takes out of the materialised bundles of a compare's two sides (`folders`, the metadata directories
// each side was written to) every file that the rules of one of `sides` (the git sides whose rules
// count) exclude where that side keeps the bundle: such a file is part of neither side's compare. A
// bundle's definition (a -meta.xml at its top) always stays; a side that keeps no such bundle judges
// nothing. Failure: FileSystem "Could not remove the metadata file: {}".
std::expected<void, GitError> remove_excluded_bundle_files(const Selection& selection,
                                                           std::span<const ComponentIndex* const> sides,
                                                           std::span<const std::filesystem::path> folders);

}  // namespace ambrel::git
