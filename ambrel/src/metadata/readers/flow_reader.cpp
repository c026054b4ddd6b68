/*
 * Turns the flow documents of a source tree into Flow components. `find` and the tree form of
 * `read` start from the same listing helper, so they agree on which files count as flows. `find`
 * stops at names and paths, while `read` goes on to load each document, parse the wanted children
 * of its root and build a component. The path form of `read` wraps the folder in a DiskSourceTree
 * and joins the same route. An error from any step is passed up unchanged.
 */
#include "metadata/readers/flow_reader.hpp"

#include "metadata/metadata_namespace.hpp"
#include "metadata/readers/object_reader.hpp"
#include "metadata/readers/source_folder.hpp"
#include "metadata_types/namespace_policy.hpp"

namespace ambrel::metadata::readers {

namespace {

constexpr std::string_view kFlowFolder = "flows";
constexpr std::string_view kFlowEnding = ".flow-meta.xml";
constexpr std::string_view kFlowRoot = "Flow";

}  // namespace

namespace {

std::expected<std::vector<source_folder::Candidate>, FieldReadError> flow_documents(const SourceTree& tree) {
    static const source_folder::ListingMessages kMessages{"Could not list flow directory",
                                                          "Could not read flow directory entry"};
    return source_folder::collect(tree, tree.root() / kFlowFolder, kMessages, source_folder::EntryKind::RegularFile,
                                  [](std::string_view name) -> std::optional<std::string> {
                                      auto stem = source_folder::stem_before(name, kFlowEnding);
                                      // A file without the flow ending has no stem, so that test
                                      // must come first: the packaged check dereferences the stem.
                                      if (!stem || metadata_types::NamespacePolicy::is_packaged_code_component(*stem)) {
                                          return std::nullopt;
                                      }
                                      return stem;
                                  });
}

}  // namespace

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> FlowMetadataReader::read(
    const std::filesystem::path& source_root) {
    return read(DiskSourceTree(source_root));
}

std::expected<std::vector<FoundComponent>, FieldReadError> FlowMetadataReader::find(const SourceTree& tree) {
    auto flows = flow_documents(tree);
    if (!flows) return std::unexpected(std::move(flows.error()));
    std::vector<FoundComponent> found;
    found.reserve(flows->size());
    for (source_folder::Candidate& flow : *flows) {
        found.push_back({std::move(flow.name), {source_folder::below_root(tree, flow.path)}});
    }
    return found;
}

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> FlowMetadataReader::read(
    const SourceTree& tree, const SkippedNames* skipped) {
    auto flows = flow_documents(tree);
    if (!flows) return std::unexpected(std::move(flows.error()));

    const metadata_types::MetadataType type = metadata_types::MetadataType::Flow;
    // The element names depend on the type alone, so one list serves all flows.
    const std::vector<std::string_view> wanted = object_reader::wanted_elements(type);
    std::vector<domain::MetadataComponent> components;
    components.reserve(flows->size());
    for (source_folder::Candidate& flow : *flows) {
        // Tested before the document is opened, so an unreadable or malformed flow that is skipped
        // cannot fail the read. It must also stay ahead of the move of the name below.
        if (skipped != nullptr && skipped->contains(flow.name)) continue;
        auto text = tree.read_text(flow.path, "Could not read flow metadata");
        if (!text) return std::unexpected(std::move(text.error()));
        auto texts =
            object_reader::parse_child_texts_in_namespace(*text, flow.path, kFlowRoot, kMetadataNamespaceUri, wanted);
        if (!texts) return std::unexpected(std::move(texts.error()));
        domain::MetadataComponent component;
        component.key = {type, std::move(flow.name)};
        component.attributes = object_reader::attribute_values(type, *texts);
        component.source_path = flow.path;
        // The text is given away only after parsing, which reads it in place; the parsed values
        // are strings of their own.
        component.document = std::move(*text);
        components.push_back(std::move(component));
    }
    return components;
}

}  // namespace ambrel::metadata::readers
