/*
 * Extracts the texts of a root element's direct children and builds object components from them.
 * For objects, the route starts with the folder listing in object_definitions, goes on to reading
 * each definition file, and ends in parse_object, which takes the wanted elements from the type's
 * descriptor and runs the event-driven parser. The parser returns a map of texts, which
 * attribute_values then puts into descriptor order. The parser and the two descriptor helpers know
 * nothing about object folders, so readers of other types call them as well.
 */
#include "metadata/readers/object_reader.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "metadata/metadata_namespace.hpp"
#include "metadata/readers/source_folder.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "text/text.hpp"

namespace ambrel::metadata::readers {

namespace object_reader {

namespace {

constexpr std::string_view kDefinitionEnding = ".object-meta.xml";

}  // namespace

// Makes every line break a single "\n" and then trims the ends: "a\r\nb\rc" becomes "a\nb\nc".
std::string normalize_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // Steps over the second half of a pair so that it counts as one break. The bound test
            // covers a "\r" that ends the text.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    const std::string_view trimmed = text::trim(out);
    // `trimmed` is a view into `out`, so the shortened text must be copied before `out` goes away.
    // When nothing was trimmed, `out` itself is returned without that copy.
    if (trimmed.size() == out.size()) return out;
    return std::string(trimmed);
}

FieldReadError parse_error(const std::filesystem::path& path, std::string_view reason) {
    return FieldReadError::invalid(path, std::string(reason));
}

std::expected<void, FieldReadError> validate_root(const xml::Namespace& ns, std::string_view local_name,
                                                  std::string_view root_name, std::string_view namespace_uri,
                                                  const std::filesystem::path& path) {
    // The comparison uses the resolved namespace and the local name, so the prefix chosen in the
    // document plays no part. A wrong name and a wrong namespace give the same message.
    if (in_namespace(ns, namespace_uri) && local_name == root_name) return {};
    return std::unexpected(parse_error(path, fmt::format("root element must be {}", root_name)));
}

// A child in a foreign namespace is ignored, not reported. The result is an owned copy, so the
// caller can keep it while the reader moves on to later events.
std::optional<std::string> wanted_local_name(const xml::Namespace& ns, std::string_view local_name,
                                             std::string_view namespace_uri, std::span<const std::string_view> wanted) {
    if (!in_namespace(ns, namespace_uri)) return std::nullopt;
    if (std::find(wanted.begin(), wanted.end(), local_name) == wanted.end()) return std::nullopt;
    return std::string(local_name);
}

std::expected<ChildTexts, FieldReadError> parse_child_texts_in_namespace(
    std::string_view text, const std::filesystem::path& path, std::string_view root_name,
    std::string_view namespace_uri, std::span<const std::string_view> wanted, RootlessDocument rootless) {
    ChildTexts texts;
    xml::Reader reader(text);
    // The number of open elements: 0 outside the root, 1 directly inside it, 2 inside one of its
    // children. For a root holding a wanted "label" with the text "Hi", the root's start raises it
    // to 1, the label's start begins the capture and raises it to 2, and the label's end lowers it
    // to 1 and stores "Hi".
    std::size_t depth = 0;
    // Holds a value only while the parser is inside a wanted child. While it is empty, text and
    // references are dropped.
    std::optional<std::string> capture_name;
    std::string buffer;
    xml::DocumentShape shape;
    bool root_seen = false;
    // A declaration, comment or processing instruction: what makes a document more than white space.
    bool markup_seen = false;
    while (true) {
        auto event = reader.next();
        if (!event) return std::unexpected(parse_error(path, event.error().message()));
        // The shape check sees each event before the switch does, the end of the document
        // included, so its error comes ahead of the root and child checks.
        if (auto fault = shape.observe(*event, reader)) return std::unexpected(parse_error(path, fault->message()));
        if (event->is_element()) root_seen = true;
        switch (event->kind) {
            case xml::EventKind::Start: {
                if (depth == 0) {
                    const xml::Namespace ns = reader.resolve_element(*event);
                    if (auto valid = validate_root(ns, event->local_name(), root_name, namespace_uri, path); !valid) {
                        return std::unexpected(std::move(valid.error()));
                    }
                } else if (depth == 1 && !capture_name && !wanted.empty()) {
                    const xml::Namespace ns = reader.resolve_element(*event);
                    auto name = wanted_local_name(ns, event->local_name(), namespace_uri, wanted);
                    // The first child of a name wins; a repeated one is not captured and cannot
                    // overwrite the stored text.
                    if (name && !texts.contains(*name)) {
                        capture_name = std::move(name);
                        buffer.clear();
                    }
                }
                // Raised only after the checks above, which need the depth of the element's
                // parent.
                ++depth;
                break;
            }
            case xml::EventKind::End:
                if (depth > 0) --depth;
                // Depth is lowered first, so the end of the captured child is seen as 1. The end
                // of an element nested in it goes from 3 to 2 and leaves the capture running,
                // which means nested text joins the child's text.
                if (depth == 1 && capture_name) {
                    texts.emplace(std::move(*capture_name), normalize_text(buffer));
                    // Moving the string out leaves the optional engaged, so without the reset
                    // later text would still count as captured.
                    capture_name.reset();
                }
                break;
            // An element of this kind is complete in one event, so the depth does not change. A
            // wanted one is stored at once as an empty string, which keeps it distinct from an
            // element that is absent.
            case xml::EventKind::Empty: {
                if (depth == 0) {
                    const xml::Namespace ns = reader.resolve_element(*event);
                    if (auto valid = validate_root(ns, event->local_name(), root_name, namespace_uri, path); !valid) {
                        return std::unexpected(std::move(valid.error()));
                    }
                } else if (depth == 1 && !wanted.empty()) {
                    const xml::Namespace ns = reader.resolve_element(*event);
                    auto name = wanted_local_name(ns, event->local_name(), namespace_uri, wanted);
                    if (name && !texts.contains(*name)) texts.emplace(std::move(*name), std::string());
                }
                break;
            }
            case xml::EventKind::Text:
                // One value can arrive in several events: "A & B" written with an entity comes as
                // text, reference and text, and the buffer joins the pieces. Normalizing waits
                // until the child ends, so spaces next to a reference are kept.
                if (capture_name) buffer.append(event->raw);
                break;
            case xml::EventKind::CData:
                if (capture_name) buffer.append(event->content);
                break;
            case xml::EventKind::GeneralRef:
            case xml::EventKind::CharRef:
                // References are resolved only inside a captured child; elsewhere this step passes
                // over them, known or not.
                if (capture_name) {
                    if (auto pushed = push_reference(buffer, *event, path); !pushed) {
                        return std::unexpected(std::move(pushed.error()));
                    }
                }
                break;
            case xml::EventKind::DocType: return std::unexpected(parse_error(path, "doctype is not allowed"));
            case xml::EventKind::Eof:
                // Markup without a root element is no document of the expected kind; an empty one, or one
                // of white space alone, is read as no children at all.
                if (!root_seen && markup_seen && rootless == RootlessDocument::Refused) {
                    return std::unexpected(parse_error(path, fmt::format("root element must be {}", root_name)));
                }
                return texts;
            case xml::EventKind::Comment:
            case xml::EventKind::Decl:
            case xml::EventKind::PI: markup_seen = true; break;
        }
    }
}

// The names are views of the descriptor's own strings, in the order of its attributes.
std::vector<std::string_view> wanted_elements(metadata_types::MetadataType type) {
    std::vector<std::string_view> names;
    for (const metadata_types::AttributeSpec& spec : type.descriptor().attributes) names.push_back(spec.element);
    return names;
}

// Returns exactly one value for each attribute of the descriptor, in its order, so values can be
// matched to attributes by position. If the descriptor lists label and status and the map holds
// only status as "Active", the result is no value followed by "Active". An element that was
// present but empty gives an empty string instead.
std::vector<domain::AttributeValue> attribute_values(metadata_types::MetadataType type, const ChildTexts& texts) {
    std::vector<domain::AttributeValue> values;
    for (const metadata_types::AttributeSpec& spec : type.descriptor().attributes) {
        const auto it = texts.find(std::string(spec.element));
        values.push_back(
            domain::AttributeValue::text(it == texts.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }
    return values;
}

std::expected<domain::MetadataComponent, FieldReadError> parse_object(metadata_types::MetadataType type,
                                                                      std::string name,
                                                                      const std::filesystem::path& path,
                                                                      std::string text) {
    const metadata_types::TypeDescriptor& descriptor = type.descriptor();
    // Used for types whose content format is not decomposed XML; for the others the descriptor's
    // root element replaces it.
    std::string_view root_name = "CustomObject";
    if (const auto* decomposed =
            std::get_if<metadata_types::ContentFormat::DecomposedXml>(&descriptor.content_format.value)) {
        root_name = decomposed->root_element;
    }
    const std::vector<std::string_view> wanted = wanted_elements(type);
    auto texts = parse_child_texts_in_namespace(text, path, root_name, kMetadataNamespaceUri, wanted);
    if (!texts) return std::unexpected(std::move(texts.error()));
    domain::MetadataComponent component;
    component.key = {type, std::move(name)};
    component.attributes = attribute_values(type, *texts);
    component.source_path = path;
    // Moved only now, because the parser reads `text` through a view. The attribute values were
    // copied out of the map and do not depend on it.
    component.document = std::move(text);
    return component;
}

}  // namespace object_reader

namespace {

// The object folders with a regular definition file: the folder's name and the definition's path.
std::expected<std::vector<source_folder::Candidate>, FieldReadError> object_definitions(const SourceTree& tree) {
    namespace sf = source_folder;
    static const sf::ListingMessages kMessages{"Could not list metadata directory",
                                               "Could not read metadata directory entry"};
    // The filter accepts every folder name; packaged objects are dropped in the loop below.
    auto folders = sf::collect(tree, tree.root() / "objects", kMessages, sf::EntryKind::Directory,
                               [](std::string_view name) { return std::optional<std::string>(name); });
    if (!folders) return std::unexpected(std::move(folders.error()));
    std::vector<sf::Candidate> definitions;
    for (sf::Candidate& folder : *folders) {
        if (metadata_types::PACKAGED_FIELD_PATTERN.matches(folder.name)) continue;
        std::filesystem::path definition = folder.path;
        // The definition repeats the folder's name: "objects/Account" leads to
        // "objects/Account/Account.object-meta.xml". The operator /= adds a separator, while +=
        // extends the last part without one.
        definition /= folder.path.filename();
        definition += std::string(object_reader::kDefinitionEnding);
        // A folder without a regular definition file is left out and is not an error.
        if (tree.entry_kind(definition) != sf::EntryKind::RegularFile) continue;
        definitions.push_back({std::move(folder.name), std::move(definition)});
    }
    return definitions;
}

}  // namespace

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> CustomObjectMetadataReader::read(
    metadata_types::MetadataType type, const std::filesystem::path& source_root) {
    return read(type, DiskSourceTree(source_root));
}

std::expected<std::vector<FoundComponent>, FieldReadError> CustomObjectMetadataReader::find(const SourceTree& tree) {
    auto definitions = object_definitions(tree);
    if (!definitions) return std::unexpected(std::move(definitions.error()));
    std::vector<FoundComponent> found;
    found.reserve(definitions->size());
    for (source_folder::Candidate& definition : *definitions) {
        found.push_back({std::move(definition.name), {source_folder::below_root(tree, definition.path)}});
    }
    return found;
}

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> CustomObjectMetadataReader::read(
    metadata_types::MetadataType type, const SourceTree& tree, const SkippedNames* skipped) {
    auto definitions = object_definitions(tree);
    if (!definitions) return std::unexpected(std::move(definitions.error()));
    std::vector<domain::MetadataComponent> components;
    for (source_folder::Candidate& definition : *definitions) {
        // Checked before the file is read and before the name is moved into parse_object.
        if (skipped != nullptr && skipped->contains(definition.name)) continue;
        auto text = tree.read_text(definition.path, "Could not read custom object metadata");
        if (!text) return std::unexpected(std::move(text.error()));
        auto component =
            object_reader::parse_object(type, std::move(definition.name), definition.path, std::move(*text));
        if (!component) return std::unexpected(std::move(component.error()));
        components.push_back(std::move(*component));
    }
    return components;
}

}  // namespace ambrel::metadata::readers
