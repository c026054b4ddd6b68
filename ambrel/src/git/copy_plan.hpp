#pragma once

// What each selected component takes from one side when a compare copies it into its workspace
// (git/materialize.hpp), decided from the side's component index before anything is written: the files to copy
// and the path below main/default each is received at, the warnings about where they lie (a component kept in
// two places), the reason it cannot be compared (a symbolic link at one of its files or folders, or on the way
// to its usual place; a submodule the repository cannot read that may keep it; a class, trigger or page without
// its -meta.xml or its body; a bundle whose definition the .forceignore excludes, or holding a name that is not
// UTF-8; a container document that cannot be read), and, for a member of a container document kept in several
// package directories, the element to place in the copy of the first one's document.
//
// Failures (GitError): the reader's, unchanged, where reading a container document fails other than as an
// unreadable document; "The git command was cancelled." for a cancelled token.
//
// Internal to the git module. One caller's thread. Borrows the index, the documents and the token, which must
// outlive it.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/cancellation.hpp"
#include "git/component_index.hpp"
#include "git/container_documents.hpp"
#include "git/git_error.hpp"
#include "metadata_types/metadata_type.hpp"
#include "metadata_types/type_descriptor.hpp"

namespace ambrel::git {

// One listed file to copy: its repository path, its path below its package directory's prefix, and
// its bytes when they were read already (a container document read to see which members it holds).
struct PlannedFile {
    std::string path;
    std::string relative;
    const std::string* text = nullptr;
};

// A member of a container document that only a later package directory's document holds: its element
// is placed in the copy of the first package directory's document, which the compare reads.
struct ContainerPlacement {
    // The document's path below the package prefixes, and the first package directory's document.
    std::string relative;
    std::string first_path;
    // The document that holds the member.
    std::string path;
    std::string_view root;
    metadata_types::MetadataType type;
    std::string name;
    IncomingContainerChild child;
};

// What one selected component takes from the side, decided from the listing (and, for a container
// document kept in several package directories, from what each holds) before anything is copied: the
// files to copy, the warnings about where they lie, the reason it cannot be compared (a source file
// without its -meta.xml companion, a later container document that cannot be read), and the element
// to place in a container document copied from another package directory.
struct ComponentPlan {
    std::vector<PlannedFile> files;
    std::vector<std::string> warnings;
    std::optional<std::string> not_comparable;
    std::optional<ContainerPlacement> placement;
    // For an object's folder: the components of the type the side keeps there as links, each with its
    // sentence (a field by its full name; the object's own name where the folder itself is a link).
    std::map<std::string, std::string> linked;
};

// What a package directory's container document holds: its text and members, or, when it cannot be
// read or parsed, why (it may then hold any member).
struct InspectedContainer {
    std::optional<std::string> text;
    std::optional<std::vector<ContainerChild>> children;
    // (element, full name) -> the first such child.
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    std::string reason;
};

// CustomField, CustomObject, CustomMetadataType and PlatformEvent: types whose members are named by an
// object folder, several types sharing one folder.
bool is_object_folder_type(const metadata_types::TypeDescriptor& descriptor);

// Which component a file of the folder of object `object` (at `relative`, a path below main/default) belongs to
// when the folder is copied for the type: the field's full name for CustomField, the object's name for the
// definition of an object-definition type, none for a file that belongs to neither.
std::optional<std::string> object_folder_owner(const metadata_types::TypeDescriptor& descriptor,
                                               std::string_view object, std::string_view relative);

// "{type} {name} in {path} of {branch} cannot be compared: {first path} declares its namespaces
// differently."
std::string unplaceable_member_reason(metadata_types::MetadataType type, std::string_view name, std::string_view path,
                                      std::string_view branch, std::string_view first_path);

class CopyPlanner {
public:
    CopyPlanner(const ComponentIndex& index, const ContainerDocuments& documents,
                const domain::CancellationToken& token)
        : reader_(index.reader()), index_(index), documents_(documents), token_(token) {}

    // Where the component's files lie. A component the side keeps in several places is taken whole
    // from the first that holds it (never mixed from two), with a warning naming the first two places;
    // a source file is held where its body lies. The object folder of the object-folder types holds
    // many components: its files are taken from every folder of the object, the first winning per
    // file, and each file of the type's own components found twice is named.
    //
    // A member of a container document is held by a document only when that document holds it,
    // which is read and parsed only when the side keeps several documents of that path; with one, the
    // member is taken from that one as it stands.
    std::expected<ComponentPlan, GitError> plan(metadata_types::MetadataType type, std::string_view name);

    // A container document the plans read, by its repository path (one they read).
    const InspectedContainer& inspected(const std::string& path) const { return inspected_.at(path); }

private:
    ComponentPlan plan_object_folder(metadata_types::MetadataType type,
                                     const metadata_types::TypeDescriptor& descriptor, std::string_view name,
                                     const std::vector<ComponentLocation>& folders);
    std::expected<const InspectedContainer*, GitError> inspect(const std::string& path, std::string_view relative,
                                                               std::string_view root);
    std::expected<ComponentPlan, GitError> plan_container_member(
        metadata_types::MetadataType type, const metadata_types::ContentFormat::ContainerDocument& container,
        std::string_view name, const std::string& relative, const std::vector<ComponentLocation>& kept);

    const GitContentReader& reader_;
    const ComponentIndex& index_;
    const ContainerDocuments& documents_;
    const domain::CancellationToken& token_;
    // Container documents read to see which members they hold, by repository path; the texts are
    // copied from here.
    std::map<std::string, InspectedContainer, std::less<>> inspected_;
};

// The selected components `other` keeps that `side` does not keep in its own files and may keep behind a
// symbolic link on the way to one of its package directories that is not the default one
// (ComponentIndex::link_holding): per type, each name with the link sentence naming that link in `side`
// ("{link} is a symbolic link in {branch}, which the compare does not follow; keep the file itself there to
// compare it."); a CustomField name (an object's) comes with each field `other` keeps of that object behind the
// link, by its full name ("{object}.{field}"). Such a link holds only what the other side keeps behind it, so this
// is the one place its rows are named.
std::map<metadata_types::MetadataType, std::map<std::string, std::string>> held_behind_linked_directories(
    const ComponentIndex& side, const ComponentIndex& other,
    const std::map<metadata_types::MetadataType, std::set<std::string>>& selection);

// Where no other side lists what it keeps (an org): the link sentence ("{link} is a symbolic link in {branch},
// which the compare does not follow; keep the file itself there to compare it.") of every symbolic link `side`
// keeps on the way to the usual places of the types' components (ComponentIndex::links_on_the_way), in byte
// order of the links, each once. The components behind them are neither listed nor compared.
std::vector<std::string> unlisted_behind_links(const ComponentIndex& side,
                                               const std::set<metadata_types::MetadataType>& types);

// The members of `type` that `other` keeps (`others`, its listing) and `side` does not list (`listed`, its
// listing), that `side` may keep where a compare cannot read them: behind a symbolic link at one of the
// component's files or folders or on the way to its usual place, or in a submodule the repository cannot read (the
// plan's reason), or behind a link on the way to another package directory where `other` keeps it
// (held_behind_linked_directories), in byte order; an object `side` lists under another letter case is never one
// of them. A compare of the two gives each a NOT_COMPARABLE row naming why, so a listing of `side` offers them
// beside its own.
std::expected<std::vector<std::string>, GitError> held_where_unread(
    const ComponentIndex& side, const ComponentIndex& other, metadata_types::MetadataType type,
    const std::set<std::string>& listed, const std::set<std::string>& others, const ContainerDocuments& documents,
    const domain::CancellationToken& token);

}  // namespace ambrel::git
