#pragma once

// The members of one metadata type that a repository side holds, as the Salesforce CLI finds them below its
// package directories (the side's ComponentIndex: git/component_index.hpp), in the shape an org's listing takes:
// each name in its composed form (NFC: a name kept decomposed, as macOS writes it, is the component of the
// composed name), in byte order, packaged ones and names the type's member rule refuses left out. A component the
// side keeps as a symbolic link is listed by the name the link's path gives (a class's body, a bundle's or an
// object's folder): its rows cannot be compared, and say so. Apart from container documents (custom labels and
// the rule types), no file is read.
//
// Failures (GitError): the reader's failures unchanged (a container document that cannot be read ends the
// listing; the overloads that read the side's index themselves fail as ComponentIndex::read does).
//
// Pure functions over their arguments; safe on any thread as far as the reader is.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/salesforce_object.hpp"
#include "git/container_documents.hpp"
#include "git/git_error.hpp"
#include "git/reader.hpp"
#include "git/sfdx_project.hpp"
#include "metadata_types/metadata_type.hpp"

namespace ambrel::git {

class ComponentIndex;

// The ending of an object's definition, "{object}.object-meta.xml" in its folder.
inline constexpr std::string_view kObjectDefinitionEnding = ".object-meta.xml";

// "objects/{object}/" at the start of `relative` (a path below main/default): the object's name and the rest of
// the path after it; none for another path.
std::optional<std::pair<std::string_view, std::string_view>> object_and_rest(std::string_view relative);

using Selection = std::map<metadata_types::MetadataType, std::set<std::string>>;

// The members of the type the side's index holds, in byte order, each name in its composed form (NFC: a
// name kept decomposed, as macOS writes it, is the component of the composed name); packaged ones and
// names the type's member rule refuses (the rule an org selection passes) are left out.
std::expected<std::vector<domain::SalesforceObject>, GitError> list_components(const ComponentIndex& index,
                                                                               metadata_types::MetadataType type,
                                                                               const ContainerDocuments& documents);
// The same over an index read now (ComponentIndex::read, the source's sentences).
std::expected<std::vector<domain::SalesforceObject>, GitError> list_components(const GitContentReader& reader,
                                                                               const SfdxProject& project,
                                                                               metadata_types::MetadataType type,
                                                                               const ContainerDocuments& documents);

// The names of the type the side's index holds that the type's member rule refuses, in byte order: the
// listing leaves them out, and a compare names each in a warning.
std::expected<std::vector<std::string>, GitError> refused_member_names(const ComponentIndex& index,
                                                                       metadata_types::MetadataType type,
                                                                       const ContainerDocuments& documents);
std::expected<std::vector<std::string>, GitError> refused_member_names(const GitContentReader& reader,
                                                                       const SfdxProject& project,
                                                                       metadata_types::MetadataType type,
                                                                       const ContainerDocuments& documents);

// "{name} ({type}) was skipped: its name is not a valid member name of its type."
std::string refused_member_warning(metadata_types::MetadataType type, std::string_view name);

}  // namespace ambrel::git
