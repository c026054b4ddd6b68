/*
 * Splits a container document, one XML file whose root holds many named children, into those
 * children, and puts changed children back while leaving the rest of the text as it was. Both work
 * on byte offsets from a streaming XML pass instead of a built tree. The merge validates the
 * document, splits and splices once per incoming child, then parses the result again and compares
 * child keys before handing it out. The component reader gathers the documents of a type's folder,
 * splits each one and renders the children of the wanted kind as small documents of their own.
 */
#include "metadata/readers/container_child_reader.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "metadata/metadata_namespace.hpp"
#include "metadata/readers/generic_reader.hpp"
#include "metadata/readers/object_reader.hpp"
#include "metadata/readers/source_folder.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"
#include "xml/xml.hpp"

namespace ambrel::metadata::readers {

namespace container_child_reader {

namespace {

// The direct child whose text names a container child; together with the child's element name it
// forms the key the merge works by.
constexpr std::string_view kChildFullNameElement = "fullName";
// One level of indentation for a child written by this unit.
constexpr std::string_view kIndent = "    ";
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// What a split of the body (the text after its leading U+FEFF characters) finds.
struct Split {
    // Also true for an empty-element root; false for a blank text or one holding nothing but
    // comments and declarations.
    bool root_seen = false;
    // Offset of the end tag of the last top-level element; none when that element is an
    // empty-element tag, was never closed, or there is none.
    std::optional<std::size_t> root_end_tag;
    // The last top-level element started and never ended.
    bool root_unclosed = false;
    // In document order, with ranges that do not overlap. Only children in the metadata namespace
    // that have a non-empty name are listed.
    std::vector<ContainerChild> children;
};

// With `keep_xml` false the children carry their ranges but no copy of their text: the merge needs
// only the ranges, and copying every child for every incoming one would copy the document each time.
std::expected<Split, FieldReadError> split_body(std::string_view body, const std::filesystem::path& path,
                                                bool keep_xml = true) {
    Split split;
    xml::Reader reader(body);
    // Number of open elements: 0 is outside the root, 1 directly inside it, 2 directly inside a
    // child. A start tag is judged before the count goes up and an end tag after it goes down, so
    // both see the depth of their parent.
    std::size_t depth = 0;
    // Set only while inside a child of the metadata namespace; while it is empty, no name is
    // captured.
    std::optional<std::string> child_element;
    std::size_t child_start = 0;
    std::optional<std::string> full_name;
    // Holds a value only while a name is being read, so text elsewhere is passed over.
    std::optional<std::string> capture;
    while (true) {
        auto event = reader.next();
        if (!event) return std::unexpected(object_reader::parse_error(path, event.error().message()));
        switch (event->kind) {
            case xml::EventKind::Start:
                if (depth == 0) {
                    split.root_seen = true;
                    // Another top-level element makes the earlier end tag out of date, as the
                    // field describes the last one.
                    split.root_end_tag.reset();
                } else if (depth == 1) {
                    child_element.reset();
                    full_name.reset();
                    // A child from another namespace leaves `child_element` empty, so its end tag
                    // records nothing and a name inside it is ignored.
                    if (in_metadata_namespace(reader.resolve_element(*event))) {
                        child_element = std::string(event->local_name());
                        child_start = event->begin;
                    }
                } else if (depth == 2 && child_element && event->local_name() == kChildFullNameElement &&
                           in_metadata_namespace(reader.resolve_element(*event))) {
                    // Only depth 2 counts: a name element nested deeper, say inside a filter of
                    // the child, belongs to something else and does not name the child.
                    capture.emplace();
                }
                ++depth;
                break;
            // An empty-element tag brings no end event, so the depth stays as it is. Directly
            // under the root it is a child without a name and is not recorded.
            case xml::EventKind::Empty:
                if (depth == 0) {
                    split.root_seen = true;
                    split.root_end_tag.reset();
                } else if (depth == 2 && child_element && event->local_name() == kChildFullNameElement &&
                           in_metadata_namespace(reader.resolve_element(*event))) {
                    // An empty name element wipes out a name read earlier in the same child; the
                    // last one counts.
                    full_name.reset();
                }
                break;
            case xml::EventKind::Text:
                // A name arrives in pieces wherever a reference or CDATA section breaks it: "A&B"
                // written with an entity comes as "A", a reference and "B". The pieces are
                // therefore appended.
                if (capture) capture->append(event->raw);
                break;
            case xml::EventKind::CData:
                if (capture) capture->append(event->content);
                break;
            case xml::EventKind::GeneralRef:
            case xml::EventKind::CharRef:
                if (capture) {
                    // References are resolved only inside a name; elsewhere they are passed over
                    // here, and a failing one inside a name ends the split.
                    if (auto pushed = object_reader::push_reference(*capture, *event, path); !pushed) {
                        return std::unexpected(std::move(pushed.error()));
                    }
                }
                break;
            case xml::EventKind::End:
                // The guard keeps the unsigned count from wrapping round to a huge value.
                if (depth > 0) --depth;
                if (capture) {
                    // Normalised once all pieces are joined, replacing a name found earlier in the
                    // child.
                    full_name = object_reader::normalize_text(*capture);
                    capture.reset();
                } else if (depth == 1) {
                    // A child without a usable name is left out of the list but stays in the
                    // document, since the merge cuts and replaces only listed ranges.
                    if (child_element && full_name && !full_name->empty()) {
                        // The reader now stands just past the end tag, so the range covers the
                        // whole element. A child that begins at 40 and is 29 bytes long gets start
                        // 40 and end 69.
                        const std::size_t end = reader.position();
                        std::string xml;
                        if (keep_xml) xml = body.substr(child_start, end - child_start);
                        split.children.push_back(
                            {std::move(*child_element), std::move(*full_name), std::move(xml), child_start, end});
                    }
                    child_element.reset();
                    full_name.reset();
                } else if (depth == 0) {
                    split.root_end_tag = event->begin;
                }
                break;
            // An open root is reported as a state and not as an error, leaving the decision to the
            // caller.
            case xml::EventKind::Eof: split.root_unclosed = depth > 0; return split;
            case xml::EventKind::Comment:
            case xml::EventKind::Decl:
            case xml::EventKind::PI:
            case xml::EventKind::DocType: break;
        }
    }
}

using ChildKey = std::pair<std::string, std::string>;

// The order matters: the first two checks together put both offsets inside the text, which the
// boundary check then looks at. Cutting within a multi-byte character would leave invalid UTF-8.
void check_splice_range(std::string_view text, std::size_t start, std::size_t end) {
    support::require(start <= end, "splice: the start offset lies after the end offset");
    support::require(end <= text.size(), "splice: an offset lies beyond the end of the text");
    support::require(text::is_char_boundary(text, start) && text::is_char_boundary(text, end),
                     "splice: an offset is not on a character boundary");
}

// The merge edits its working text where it lies instead of building a new one per child.
void splice_in_place(std::string& text, std::size_t start, std::size_t end, std::string_view replacement) {
    check_splice_range(text, start, end);
    text.replace(start, end - start, replacement);
}

}  // namespace

std::expected<std::pair<bool, std::vector<ContainerChild>>, FieldReadError> split_container_document_reporting_root(
    std::string_view text, std::string_view path) {
    // The children's offsets count from after the leading U+FEFF characters, not from the start of
    // `text`.
    auto split = split_body(xml::strip_leading_boms(text), std::filesystem::path(path));
    if (!split) return std::unexpected(std::move(split.error()));
    return std::pair{split->root_seen, std::move(split->children)};
}

std::expected<std::vector<ContainerChild>, FieldReadError> split_container_document(std::string_view text,
                                                                                    std::string_view path) {
    auto split = split_container_document_reporting_root(text, path);
    if (!split) return std::unexpected(std::move(split.error()));
    return std::move(split->second);
}

std::expected<std::vector<ContainerChild>, FieldReadError> parse_container_document(std::string_view text,
                                                                                    std::string_view path,
                                                                                    std::string_view root_name) {
    // Two passes: the first only judges whether the document is acceptable under `root_name` and
    // its result is dropped; the second finds the children and their ranges.
    const std::filesystem::path document_path(path);
    // A document without a root element is named below, in this format's own words.
    if (auto valid = object_reader::parse_child_texts_in_namespace(
            text, document_path, root_name, kMetadataNamespaceUri, {}, object_reader::RootlessDocument::Accepted);
        !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    const std::string_view body = xml::strip_leading_boms(text);
    auto split = split_body(body, document_path);
    if (!split) return std::unexpected(std::move(split.error()));
    // A blank text passes as a document with no children, while one that holds, say, only a
    // comment is refused.
    if (!split->root_seen && !text::is_blank(body)) {
        return std::unexpected(
            object_reader::parse_error(document_path, fmt::format("document has no {} root element", root_name)));
    }
    return std::move(split->children);
}

// Only the first line of a child is indented; its further lines keep the spacing they had. No
// children gives three lines, one single-line child gives four. `root_name` is written as it
// stands, so it must already be a valid element name.
std::string render_container_document(std::string_view root_name, std::span<const std::string> child_xml) {
    std::string out;
    out.append(kDeclaration).append("\n");
    out.append(fmt::format("<{} xmlns=\"{}\">\n", root_name, kMetadataNamespaceUri));
    for (const std::string& child : child_xml) out.append(kIndent).append(text::trim(child)).append("\n");
    out.append(fmt::format("</{}>\n", root_name));
    return out;
}

std::string splice(std::string_view text, std::size_t start, std::size_t end, std::string_view replacement) {
    // Must come before the size is worked out, where a start beyond the end would make the
    // subtraction wrap.
    check_splice_range(text, start, end);
    std::string out;
    // For a text of 100 bytes, replacing 40 to 69 with 35 bytes needs 100 - 29 + 35 = 106.
    out.reserve(text.size() - (end - start) + replacement.size());
    out.append(text.substr(0, start)).append(replacement).append(text.substr(end));
    return out;
}

std::expected<std::string, FieldReadError> merge_container_document(std::string_view existing,
                                                                    std::string_view root_name,
                                                                    std::span<const IncomingContainerChild> incoming,
                                                                    std::string_view path) {
    const std::filesystem::path document_path(path);
    // The leading U+FEFF characters are set aside so that offsets from `split_body` apply directly
    // to `working`; they are put back at the end.
    const std::size_t boms = xml::leading_bom_length(existing);
    std::string working(existing.substr(boms));

    auto existing_children = parse_container_document(working, path, root_name);
    if (!existing_children) return std::unexpected(std::move(existing_children.error()));
    // The union of old and incoming keys, fixed before any edit; replacing a child adds nothing to
    // it, as its key is already there.
    std::set<ChildKey> expected_keys;
    for (const ContainerChild& child : *existing_children) expected_keys.emplace(child.element, child.full_name);
    for (const IncomingContainerChild& child : incoming) expected_keys.emplace(child.element, child.full_name);

    for (const IncomingContainerChild& child : incoming) {
        const std::string_view trimmed = text::trim(child.xml);
        // Re-read before every child: the previous splice moved every offset after it.
        auto split = split_body(working, document_path, false);
        if (!split) return std::unexpected(std::move(split.error()));
        const std::vector<ContainerChild>& children = split->children;

        // A child with the same key is replaced where it stands, so its position and the white
        // space around it are kept.
        const auto same_key = std::find_if(children.begin(), children.end(), [&](const ContainerChild& c) {
            return c.element == child.element && c.full_name == child.full_name;
        });
        if (same_key != children.end()) {
            splice_in_place(working, same_key->start, same_key->end, trimmed);
            continue;
        }
        // Searched from the back, so a new child follows the last of its kind and the kinds stay
        // grouped.
        const auto same_kind = std::find_if(children.rbegin(), children.rend(),
                                            [&](const ContainerChild& c) { return c.element == child.element; });
        if (same_kind != children.rend()) {
            // Equal start and end make the splice a pure insertion.
            splice_in_place(working, same_kind->end, same_kind->end, fmt::format("\n{}{}", kIndent, trimmed));
            continue;
        }
        // With no child of its kind, the new one goes before the first whose element name sorts
        // later: "labels" goes between "fields" and "rules". It takes over the indentation already
        // there, and the displaced child gets a fresh line and indent.
        const auto later_kind = std::find_if(children.begin(), children.end(),
                                             [&](const ContainerChild& c) { return c.element > child.element; });
        if (later_kind != children.end()) {
            splice_in_place(working, later_kind->start, later_kind->start, fmt::format("{}\n{}", trimmed, kIndent));
            continue;
        }
        // No listed child sorts later, so the new one goes after the last.
        if (!children.empty()) {
            const std::size_t end = children.back().end;
            splice_in_place(working, end, end, fmt::format("\n{}{}", kIndent, trimmed));
            continue;
        }
        // The root's end tag comes from the parse, so a prefixed end tag or a comment after the root
        // that mentions it cannot mislead the insertion.
        if (split->root_end_tag) {
            // Reached when the root has no named child; whatever else it holds stays in front of
            // the new one.
            const std::size_t at = *split->root_end_tag;
            splice_in_place(working, at, at, fmt::format("{}{}\n", kIndent, trimmed));
            continue;
        }
        if (split->root_unclosed) {
            // Rendering anew would drop everything the open root holds.
            return std::unexpected(
                object_reader::parse_error(document_path, fmt::format("{} root element is not closed", root_name)));
        }
        // A blank text or an empty-element root: nothing of it is worth keeping.
        std::vector<std::string> all_xml;
        all_xml.reserve(incoming.size());
        for (const IncomingContainerChild& each : incoming) all_xml.push_back(each.xml);
        working = render_container_document(root_name, all_xml);
        // The fresh document already holds all incoming children, so going on would only replace
        // them with themselves.
        break;
    }

    // Incoming text is not checked beforehand; parsing the result is what catches a child that
    // breaks the document.
    auto merged = parse_container_document(working, path, root_name);
    if (!merged) return std::unexpected(std::move(merged.error()));
    std::set<ChildKey> merged_keys;
    for (const ContainerChild& child : *merged) merged_keys.emplace(child.element, child.full_name);
    // Catches a child whose text does not match its stated key: with A present and B announced, a
    // text naming itself C gives A and C where A and B were expected. Order plays no part.
    if (merged_keys != expected_keys) {
        return std::unexpected(
            object_reader::parse_error(document_path, "the merged container document lost or gained a child"));
    }
    return std::string(existing.substr(0, boms)) + working;
}

}  // namespace container_child_reader

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> ContainerChildMetadataReader::read(
    metadata_types::MetadataType type, const std::filesystem::path& source_root) {
    return read(type, DiskSourceTree(source_root));
}

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> ContainerChildMetadataReader::read(
    metadata_types::MetadataType type, const SourceTree& tree) {
    const metadata_types::TypeDescriptor& descriptor = type.descriptor();
    const auto* format =
        std::get_if<metadata_types::ContentFormat::ContainerDocument>(&descriptor.content_format.value);
    // Here a type of another format is an error, not an empty list.
    if (format == nullptr) {
        return std::unexpected(FieldReadError::invalid(
            {}, fmt::format("metadata type {} is not a container-document type", type.wire_id())));
    }
    const std::string folder(format->container.directory);
    const std::string ending = generic_reader::file_ending(format->container.suffix);
    // When set, the type lives in one document of this name, and a child's own name is the whole
    // component name.
    const std::optional<std::string_view> fixed = format->container.fixed_container;
    const source_folder::ListingMessages messages{fmt::format("Could not list {} directory", folder),
                                                  fmt::format("Could not read {} directory entry", folder)};
    auto documents =
        source_folder::collect(tree, tree.root() / folder, messages, source_folder::EntryKind::RegularFile,
                               [&](std::string_view name) -> std::optional<std::string> {
                                   auto stem = source_folder::stem_before(name, ending);
                                   // Without dots in the stem, the first dot of a joined name such
                                   // as "Case.Escalate" always ends the document's part.
                                   if (!stem || stem->find('.') != std::string::npos) return std::nullopt;
                                   if (fixed) {
                                       // A fixed container is matched by its exact stem, and the
                                       // packaged test is not applied to it.
                                       if (*stem != *fixed) return std::nullopt;
                                   } else if (metadata_types::NamespacePolicy::is_packaged_generic_component(*stem)) {
                                       return std::nullopt;
                                   }
                                   return stem;
                               });
    if (!documents) return std::unexpected(std::move(documents.error()));

    std::vector<domain::MetadataComponent> components;
    for (const source_folder::Candidate& document : *documents) {
        // The root's name and namespace are checked before the split, which by itself accepts any
        // root.
        auto text = generic_reader::read_and_validate_document_in_namespace(tree, document.path, format->container_type,
                                                                            kMetadataNamespaceUri);
        if (!text) return std::unexpected(std::move(text.error()));
        auto split = container_child_reader::split_container_document_reporting_root(*text, document.path.native());
        if (!split) return std::unexpected(std::move(split.error()));
        for (container_child_reader::ContainerChild& child : split->second) {
            // One document may hold children of several kinds; those of other kinds are passed
            // over without an error.
            if (child.element != format->child_element) continue;
            std::string name =
                fixed ? std::move(child.full_name) : fmt::format("{}.{}", document.name, child.full_name);
            // Tested on the full name, so a packaged child is left out even when its document's
            // name passed.
            if (metadata_types::NamespacePolicy::is_packaged_generic_component(name)) continue;
            domain::MetadataComponent component;
            component.key = {type, std::move(name)};
            component.source_path = document.path;
            // The child's text is moved into a one-element array because the renderer takes a
            // span.
            const std::string child_xml[] = {std::move(child.xml)};
            component.document = container_child_reader::render_container_document(format->container_type, child_xml);
            components.push_back(std::move(component));
        }
    }
    // Children come in document order, so the whole list is sorted by name; equal names keep the
    // order in which they were met.
    std::stable_sort(
        components.begin(), components.end(),
        [](const domain::MetadataComponent& a, const domain::MetadataComponent& b) { return a.key.name < b.key.name; });
    return components;
}

}  // namespace ambrel::metadata::readers
