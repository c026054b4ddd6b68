/*
 * Reads metadata types whose components are a source file with an XML sidecar beside it, such as
 * Apex code. One shared listing step pairs bodies with sidecars, so finding and reading start from
 * the same files. Finding stops there and returns names with paths below the root, while reading
 * loads both files, parses the sidecar in the Metadata API namespace and builds full components.
 * Types stored in another format give an empty result, not an error.
 */
#include "metadata/readers/apex_reader.hpp"

#include <fmt/format.h>

#include "metadata/metadata_namespace.hpp"
#include "metadata/readers/object_reader.hpp"
#include "metadata/readers/source_folder.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "metadata_types/type_descriptor.hpp"

namespace ambrel::metadata::readers {

// Takes a plain path and no SourceTree, unlike the reads in ApexBodyReader.
std::expected<std::string, FieldReadError> apex_reader::read_text(const std::filesystem::path& path,
                                                                  std::string_view message) {
    return source_folder::read_text(path, message);
}

namespace {

// A body whose sidecar lies beside it as a regular file: the stem and the two paths.
struct ApexFiles {
    std::string stem;
    std::filesystem::path body;
    std::filesystem::path sidecar;
};

// Lists the type's folder and keeps regular files that end in the type's suffix and are not
// packaged code. A listing error ends the call, but a body without a sidecar is silently left out.
std::expected<std::vector<ApexFiles>, FieldReadError> apex_files(
    const metadata_types::ContentFormat::SourceFile& format, const SourceTree& tree) {
    const std::filesystem::path folder = tree.root() / format.directory;
    const std::string ending = fmt::format(".{}", format.suffix);
    static const source_folder::ListingMessages kMessages{"Could not list Apex source directory",
                                                          "Could not read Apex directory entry"};
    auto stems =
        source_folder::collect(tree, folder, kMessages, source_folder::EntryKind::RegularFile,
                               [&](std::string_view name) -> std::optional<std::string> {
                                   // The ending includes the dot, so with suffix "cls" the name
                                   // "Foo.cls" gives the stem "Foo". The packaged check needs that
                                   // bare stem.
                                   auto stem = source_folder::stem_before(name, ending);
                                   if (!stem || metadata_types::NamespacePolicy::is_packaged_code_component(*stem)) {
                                       return std::nullopt;
                                   }
                                   return stem;
                               });
    if (!stems) return std::unexpected(std::move(stems.error()));
    std::vector<ApexFiles> files;
    files.reserve(stems->size());
    for (source_folder::Candidate& stem : *stems) {
        std::filesystem::path sidecar = stem.path;
        // The += operator appends to the file name without a separator: "Foo.cls" becomes
        // "Foo.cls-meta.xml". The /= operator would name an entry inside a folder instead.
        sidecar += "-meta.xml";
        if (tree.entry_kind(sidecar) != source_folder::EntryKind::RegularFile) continue;
        files.push_back({std::move(stem.name), std::move(stem.path), std::move(sidecar)});
    }
    return files;
}

}  // namespace

// Wraps the root in a temporary disk tree, which lives until the inner read has returned.
std::expected<std::vector<domain::MetadataComponent>, FieldReadError> ApexBodyReader::read(
    metadata_types::MetadataType type, const std::filesystem::path& source_root) {
    return read(type, DiskSourceTree(source_root));
}

// Opens no file contents, so an unreadable or malformed file is still found here although read
// fails on it.
std::expected<std::vector<FoundComponent>, FieldReadError> ApexBodyReader::find(metadata_types::MetadataType type,
                                                                                const SourceTree& tree) {
    std::vector<FoundComponent> found;
    const auto* format =
        std::get_if<metadata_types::ContentFormat::SourceFile>(&type.descriptor().content_format.value);
    if (format == nullptr) return found;
    auto files = apex_files(*format, tree);
    if (!files) return std::unexpected(std::move(files.error()));
    for (ApexFiles& each : *files) {
        found.push_back({std::move(each.stem),
                         {source_folder::below_root(tree, each.body), source_folder::below_root(tree, each.sidecar)}});
    }
    return found;
}

// All or nothing: the first file that cannot be read or parsed ends the call, and the components
// built so far are dropped. Errors from those steps are marked with the document kind of the type.
std::expected<std::vector<domain::MetadataComponent>, FieldReadError> ApexBodyReader::read(
    metadata_types::MetadataType type, const SourceTree& tree, const SkippedNames* skipped) {
    std::vector<domain::MetadataComponent> components;
    const metadata_types::TypeDescriptor& descriptor = type.descriptor();
    const auto* format = std::get_if<metadata_types::ContentFormat::SourceFile>(&descriptor.content_format.value);
    if (format == nullptr) return components;
    auto files = apex_files(*format, tree);
    if (!files) return std::unexpected(std::move(files.error()));

    const std::string ending = fmt::format(".{}", format->suffix);
    const std::vector<std::string_view> wanted = object_reader::wanted_elements(type);
    for (ApexFiles& each : *files) {
        // Tested before any file access, so a skipped component costs no reads and its broken
        // files cannot fail the call.
        if (skipped != nullptr && skipped->contains(each.stem)) continue;
        auto body = tree.read_text(each.body, "Could not read Apex source body");
        if (!body) return std::unexpected(std::move(body.error()).of_kind(document_kind(type)));
        auto document = tree.read_text(each.sidecar, "Could not read Apex metadata sidecar");
        if (!document) return std::unexpected(std::move(document.error()).of_kind(document_kind(type)));
        // The sidecar's path goes along with its text, and the root element expected is the one
        // that the type's format names.
        auto texts = object_reader::parse_child_texts_in_namespace(*document, each.sidecar, format->root_type,
                                                                   kMetadataNamespaceUri, wanted);
        if (!texts) return std::unexpected(std::move(texts.error()).of_kind(document_kind(type)));

        domain::MetadataComponent component;
        component.attributes = object_reader::attribute_values(type, *texts);
        component.source_path = each.sidecar;
        // The text is moved only now because the parser above still needed it.
        component.document = std::move(*document);
        // Always "/"-separated, whatever the platform: the path is compared and shown as text.
        component.body =
            domain::ComponentBody{fmt::format("{}/{}{}", format->directory, each.stem, ending), std::move(*body)};
        // The stem is moved last, since the body path above is built from it: directory "classes",
        // stem "Foo" and suffix "cls" give "classes/Foo.cls". Moving it earlier could leave that
        // path without its name.
        component.key = {type, std::move(each.stem)};
        components.push_back(std::move(component));
    }
    return components;
}

}  // namespace ambrel::metadata::readers
