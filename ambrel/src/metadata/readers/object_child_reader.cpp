/*
 * Gathers child documents in two levels: the object folders under "objects", then, inside each of
 * them, the child folder that the type's descriptor names. The lists of the single objects are
 * joined and sorted again, and both `find` and `read` work from that one result. Validating a
 * document and building its component is left to the generic reader, which receives the joined
 * name and the descriptor's root element. `list_entries` stands apart from this path and only
 * shares the wording of the messages.
 */
#include "metadata/readers/object_child_reader.hpp"

#include <iterator>

#include <fmt/format.h>

#include "metadata/readers/generic_reader.hpp"
#include "metadata/readers/source_folder.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "metadata_types/type_descriptor.hpp"

namespace ambrel::metadata::readers {

namespace {

// The label goes into both messages: "objects" gives "Could not list objects directory" and "Could
// not read objects directory entry".
source_folder::ListingMessages messages_for(std::string_view label) {
    return {fmt::format("Could not list {} directory", label), fmt::format("Could not read {} directory entry", label)};
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, FieldReadError> object_child_reader::list_entries(
    const std::filesystem::path& folder, std::string_view label) {
    return source_folder::list_entries(folder, messages_for(label));
}

namespace {

struct ChildDocuments {
    // Borrowed from the type's descriptor and set whenever child_documents succeeds; `read` takes
    // the root element name from it.
    const metadata_types::ContentFormat::DecomposedXml* format = nullptr;
    std::vector<source_folder::Candidate> children;
};

std::expected<ChildDocuments, FieldReadError> child_documents(metadata_types::MetadataType type,
                                                              const SourceTree& tree) {
    const metadata_types::TypeDescriptor& descriptor = type.descriptor();
    const auto* format = std::get_if<metadata_types::ContentFormat::DecomposedXml>(&descriptor.content_format.value);
    const auto* layout =
        format ? std::get_if<metadata_types::PathTemplate::ObjectChild>(&format->path_template.value) : nullptr;
    // Null both for a type of another content format and for a decomposed type with another path
    // template.
    if (layout == nullptr) {
        return std::unexpected(
            FieldReadError::invalid({}, fmt::format("metadata type {} is not an object-child type", type.wire_id())));
    }
    const std::string ending = generic_reader::file_ending(layout->suffix);
    // The child folder has the same name under each object, so its messages are built once, ahead
    // of the loop.
    const source_folder::ListingMessages child_messages = messages_for(layout->directory);
    auto objects = source_folder::collect(tree, tree.root() / "objects", messages_for("objects"),
                                          source_folder::EntryKind::Directory,
                                          [](std::string_view name) -> std::optional<std::string> {
                                              // The dot separates object from child in the full
                                              // name. If either part could hold one, object "A.B"
                                              // with child "C" and object "A" with child "B.C"
                                              // would both become "A.B.C".
                                              if (name.empty() || name.find('.') != std::string_view::npos) {
                                                  return std::nullopt;
                                              }
                                              return std::string(name);
                                          });
    if (!objects) return std::unexpected(std::move(objects.error()));

    std::vector<source_folder::Candidate> children;
    for (const source_folder::Candidate& object : *objects) {
        auto found = source_folder::collect(
            tree, object.path / layout->directory, child_messages, source_folder::EntryKind::RegularFile,
            [&](std::string_view name) -> std::optional<std::string> {
                auto stem = source_folder::stem_before(name, ending);
                if (!stem || stem->find('.') != std::string::npos) return std::nullopt;
                // Object "Account" and stem "Open" give "Account.Open". The packaged test below
                // takes this full name, not the stem, so the name has to be built first.
                std::string full_name = fmt::format("{}.{}", object.name, *stem);
                if (metadata_types::NamespacePolicy::is_packaged_object_child(full_name)) return std::nullopt;
                return full_name;
            });
        if (!found) return std::unexpected(std::move(found.error()));
        std::move(found->begin(), found->end(), std::back_inserter(children));
    }
    // Sorted folders do not guarantee sorted full names. Folder "A" comes before "A-B", yet
    // "A-B.x" comes before "A.x" in byte order, because "-" is lower than ".".
    source_folder::sort_candidates(children);
    return ChildDocuments{format, std::move(children)};
}

}  // namespace

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> ObjectChildMetadataReader::read(
    metadata_types::MetadataType type, const std::filesystem::path& source_root) {
    return read(type, DiskSourceTree(source_root));
}

std::expected<std::vector<FoundComponent>, FieldReadError> ObjectChildMetadataReader::find(
    metadata_types::MetadataType type, const SourceTree& tree) {
    auto found = child_documents(type, tree);
    if (!found) return std::unexpected(std::move(found.error()));
    return source_folder::found_by_their_entry(found->children, tree);
}

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> ObjectChildMetadataReader::read(
    metadata_types::MetadataType type, const SourceTree& tree, const SkippedNames* skipped) {
    auto found = child_documents(type, tree);
    if (!found) return std::unexpected(std::move(found.error()));
    std::vector<domain::MetadataComponent> components;
    components.reserve(found->children.size());
    for (source_folder::Candidate& child : found->children) {
        // Names in `skipped` must be full names such as "Account.Open", since that is what the
        // candidate holds here.
        if (skipped != nullptr && skipped->contains(child.name)) continue;
        auto component = generic_reader::parse_generic_document(tree, type, std::move(child.name), child.path,
                                                                found->format->root_element);
        if (!component) return std::unexpected(std::move(component.error()));
        components.push_back(std::move(*component));
    }
    return components;
}

}  // namespace ambrel::metadata::readers
