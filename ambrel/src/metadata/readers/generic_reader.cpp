/*
 * Reads single-document types by following their descriptors: the listing helper takes the folder,
 * file suffix and root element from there, and `find` and `read` walk the candidates it returns.
 * `find` reports the candidates without opening them, while `read` hands each one to the document
 * step, which validates the text and stores it whole. The functions in `generic_reader` take
 * explicit paths and do no listing, which lets readers with another folder layout share them. A
 * listing error ends the call before a document is opened.
 */
#include "metadata/readers/generic_reader.hpp"

#include <fmt/format.h>

#include "metadata/metadata_namespace.hpp"
#include "metadata/readers/object_reader.hpp"
#include "metadata/readers/source_folder.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "metadata_types/type_descriptor.hpp"

namespace ambrel::metadata::readers {

namespace generic_reader {

// Types other than the two tested here fall through to the Metadata API namespace, so a new type
// needs a branch only when its root is bound elsewhere.
std::string_view root_namespace(metadata_types::MetadataType type) {
    if (type == metadata_types::MetadataType::ProductBundle) return kProductBundleNamespaceUri;
    if (type == metadata_types::MetadataType::ConstraintModel) return kConstraintModelNamespaceUri;
    return kMetadataNamespaceUri;
}

// The suffix is passed without a dot: "layout" gives ".layout-meta.xml".
std::string file_ending(std::string_view suffix) { return fmt::format(".{}-meta.xml", suffix); }

std::expected<std::string, FieldReadError> read_and_validate_document_in_namespace(const std::filesystem::path& path,
                                                                                   std::string_view root_name,
                                                                                   std::string_view namespace_uri) {
    // The tree serves only to read the file, so its root stays empty and `path` is handed on
    // exactly as given.
    return read_and_validate_document_in_namespace(DiskSourceTree(std::filesystem::path()), path, root_name,
                                                   namespace_uri);
}

std::expected<std::string, FieldReadError> read_and_validate_document_in_namespace(const SourceTree& tree,
                                                                                   const std::filesystem::path& path,
                                                                                   std::string_view root_name,
                                                                                   std::string_view namespace_uri) {
    auto text = tree.read_text(path, "Could not read component metadata");
    if (!text) return std::unexpected(std::move(text.error()));
    // Parsing with an empty list of wanted children is the validation: no child text is collected,
    // but the parser still runs to the end of the document and checks the root on the way. Only
    // success or failure matters, and the resulting map is dropped.
    auto valid = object_reader::parse_child_texts_in_namespace(*text, path, root_name, namespace_uri, {});
    if (!valid) return std::unexpected(std::move(valid.error()));
    // `text` is an expected, so its string is moved out explicitly to avoid copying the whole
    // document.
    return std::move(*text);
}

std::expected<domain::MetadataComponent, FieldReadError> parse_generic_document(const SourceTree& tree,
                                                                                metadata_types::MetadataType type,
                                                                                std::string name,
                                                                                const std::filesystem::path& path,
                                                                                std::string_view root_name) {
    auto text = read_and_validate_document_in_namespace(tree, path, root_name, root_namespace(type));
    if (!text) return std::unexpected(std::move(text.error()));
    domain::MetadataComponent component;
    component.key = {type, std::move(name)};
    component.source_path = path;
    component.document = std::move(*text);
    return component;
}

}  // namespace generic_reader

namespace {

struct GenericDocuments {
    // Borrowed from the type's descriptor, not owned. It is set whenever generic_documents
    // succeeds, so `read` uses it without a null test.
    const metadata_types::ContentFormat::DecomposedXml* format = nullptr;
    std::vector<source_folder::Candidate> documents;
};

std::expected<GenericDocuments, FieldReadError> generic_documents(metadata_types::MetadataType type,
                                                                  const SourceTree& tree) {
    const metadata_types::TypeDescriptor& descriptor = type.descriptor();
    const auto* format = std::get_if<metadata_types::ContentFormat::DecomposedXml>(&descriptor.content_format.value);
    // A type with another content format leaves `format` null, and a decomposed type with another
    // path template leaves only `layout` null. Testing `layout` alone therefore covers both cases,
    // and past that test both pointers can be used.
    const auto* layout =
        format ? std::get_if<metadata_types::PathTemplate::DirectorySuffix>(&format->path_template.value) : nullptr;
    if (layout == nullptr) {
        return std::unexpected(
            FieldReadError::invalid({}, fmt::format("metadata type {} is not a single-XML-file type", type.wire_id()))
                .of_kind(document_kind(type)));
    }
    const std::string folder(layout->directory);
    const std::string ending = generic_reader::file_ending(layout->suffix);
    // Revenue Cloud records are named by the org, not by a package, so no name of theirs is skipped.
    const bool skips_packaged =
        type != metadata_types::MetadataType::ProductBundle && type != metadata_types::MetadataType::ConstraintModel;
    const source_folder::ListingMessages messages{fmt::format("Could not list {} directory", folder),
                                                  fmt::format("Could not read {} directory entry", folder)};
    auto found = source_folder::collect(
        tree, tree.root() / folder, messages, source_folder::EntryKind::RegularFile,
        [&](std::string_view name) -> std::optional<std::string> {
            // With the suffix "layout", the file "Main.layout-meta.xml" gives the component name
            // "Main". Files with another ending are passed over without an error.
            auto stem = source_folder::stem_before(name, ending);
            if (!stem) return std::nullopt;
            if (skips_packaged && metadata_types::NamespacePolicy::is_packaged_generic_component(*stem)) {
                return std::nullopt;
            }
            return stem;
        });
    if (!found) return std::unexpected(std::move(found.error()));
    return GenericDocuments{format, std::move(*found)};
}

}  // namespace

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> GenericMetadataReader::read(
    metadata_types::MetadataType type, const std::filesystem::path& source_root) {
    return read(type, DiskSourceTree(source_root));
}

std::expected<std::vector<FoundComponent>, FieldReadError> GenericMetadataReader::find(
    metadata_types::MetadataType type, const SourceTree& tree) {
    auto found = generic_documents(type, tree);
    if (!found) return std::unexpected(std::move(found.error()));
    return source_folder::found_by_their_entry(found->documents, tree);
}

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> GenericMetadataReader::read(
    metadata_types::MetadataType type, const SourceTree& tree, const SkippedNames* skipped) {
    auto found = generic_documents(type, tree);
    if (!found) return std::unexpected(std::move(found.error()));
    std::vector<domain::MetadataComponent> components;
    components.reserve(found->documents.size());
    for (source_folder::Candidate& candidate : found->documents) {
        // The skip test needs the name, which is moved into the component just below. Skipped
        // documents are never opened, so their content cannot end the read.
        if (skipped != nullptr && skipped->contains(candidate.name)) continue;
        auto component = generic_reader::parse_generic_document(tree, type, std::move(candidate.name), candidate.path,
                                                                found->format->root_element);
        // The document kind is added here and not in parse_generic_document, whose errors the
        // object child reader returns as they are.
        if (!component) return std::unexpected(std::move(component.error()).of_kind(document_kind(type)));
        components.push_back(std::move(*component));
    }
    return components;
}

}  // namespace ambrel::metadata::readers
