/*
 * Finds the node mapping and hydration blocks of an XML document in one pass, then either cuts
 * those whose reference must go or lists what they reference. index_blocks does the reading and
 * returns the blocks in start-tag order, each with its byte range, enclosing block and reference.
 * The filter first judges each block alone, then spreads the verdict through the nesting, and last
 * hands the outermost removed ranges to document_edits as text cuts. The two listing functions use
 * the same index without cutting. A reading error ends the call before any cut is made.
 */
#include "metadata/adaptation/context_definition_filter/context_definition_filter.hpp"

#include <variant>
#include <vector>

#include <fmt/format.h>

#include "metadata/adaptation/document_edits/document_edits.hpp"
#include "metadata/adaptation/user_permission_filter/user_permission_filter.hpp"
#include "metadata/metadata_namespace.hpp"
#include "metadata/references/reference_parser_frame.hpp"
#include "text/text.hpp"
#include "xml/xml.hpp"

namespace ambrel::metadata::adaptation::context_definition_filter {
namespace {

constexpr std::string_view kNodeMapping = "contextNodeMappings";
constexpr std::string_view kHydrationDetail = "contextAttrHydrationDetails";
constexpr std::string_view kObjectChild = "object";
constexpr std::string_view kObjectNameChild = "objectName";
constexpr std::string_view kQueryAttributeChild = "queryAttribute";
constexpr std::string_view kNeverOpened = "document closes an element that was never opened";
constexpr std::string_view kNotNested = "document is not properly nested";
constexpr std::string_view kNotClosed = "document is not properly closed";
constexpr std::string_view kNote =
    "Kept {} of {} field references and {} of {} object mappings in this context; {} left out: {}{}.";
constexpr std::string_view kChainSuffix = "; {} more removed with their hydration chain";

using Reference = std::variant<std::monostate, std::string, FieldRef>;

// The offsets are half-open byte positions in the text after the byte-order marks. The parent is
// an index into the same vector, lower than the block's own because the parent's start tag comes
// first.
struct Block {
    std::optional<std::size_t> parent;
    // Stays at std::monostate when the block lacks the children it needs. Such a block is never
    // dropped for itself, but it still goes with its chain or with a removed block around it.
    Reference reference;
    std::size_t start = 0;
    std::size_t end = 0;
    bool node_mapping = false;
};

// Kept for open elements of any name, so that text can be matched against its direct element and
// the one around that. The block index is set just for elements that start a block.
struct OpenElement {
    std::optional<std::size_t> block;
    std::string local_name;
    bool in_namespace = false;
};

// What is known of a block whose end tag has not been read yet. The values are gathered apart
// because objectName and queryAttribute may come in either order, and a field reference needs
// both.
struct PendingBlock {
    std::optional<std::size_t> parent;
    std::size_t start = 0;
    bool node_mapping = false;
    std::optional<std::string> object;
    std::optional<std::string> object_name;
    std::optional<std::string> query_attribute;
};

// UTF-8, then entity unescaping, then trimming; an undecodable piece is empty.
std::string decode(std::string_view raw) {
    return std::string(text::trim(references::reference_parser_frame::decode_text(raw)));
}

// Works with three stacks: elements for every open element, and pending with open_blocks for open
// blocks, which grow and shrink together. A slot in blocks is reserved at the start tag and filled
// at the end tag, so the result keeps start-tag order although inner blocks finish first.
std::expected<std::vector<Block>, std::string> index_blocks(std::string_view body) {
    xml::Reader reader(body);
    std::vector<OpenElement> elements;
    std::vector<PendingBlock> pending;
    std::vector<std::size_t> open_blocks;
    std::vector<std::optional<Block>> blocks;
    for (;;) {
        auto event = reader.next();
        if (!event) return std::unexpected(event.error().message());
        switch (event->kind) {
            case xml::EventKind::Start: {
                OpenElement element{std::nullopt, text::decode_lossy(event->local_name()),
                                    in_metadata_namespace(reader.resolve_element(*event))};
                if (element.in_namespace &&
                    (element.local_name == kNodeMapping || element.local_name == kHydrationDetail)) {
                    const std::size_t index = blocks.size();
                    blocks.emplace_back();
                    PendingBlock block;
                    // The innermost open block becomes the parent, even with other elements in
                    // between. This must be read before the block's own index is pushed below.
                    if (!open_blocks.empty()) block.parent = open_blocks.back();
                    block.start = event->begin;
                    block.node_mapping = element.local_name == kNodeMapping;
                    pending.push_back(std::move(block));
                    open_blocks.push_back(index);
                    element.block = index;
                }
                elements.push_back(std::move(element));
                break;
            }
            case xml::EventKind::Text:
            case xml::EventKind::CData: {
                // Text counts only inside a direct child of a block, so at least two elements must
                // be open.
                if (elements.size() < 2 || pending.empty()) break;
                const OpenElement& inner = elements.back();
                const OpenElement& parent = elements[elements.size() - 2];
                if (!inner.in_namespace || !parent.block || !parent.in_namespace) break;
                std::string value = decode(event->kind == xml::EventKind::Text ? event->raw : event->content);
                // Whitespace between tags or an undecodable piece must not wipe out a value that
                // an earlier piece set.
                if (value.empty()) break;
                // The last pending entry is the parent's: were the inner element a block itself,
                // its name would match none of the child names below and nothing would be stored.
                PendingBlock& block = pending.back();
                if (block.node_mapping) {
                    if (inner.local_name == kObjectChild) block.object = std::move(value);
                } else if (inner.local_name == kObjectNameChild) {
                    block.object_name = std::move(value);
                } else if (inner.local_name == kQueryAttributeChild) {
                    block.query_attribute = std::move(value);
                }
                break;
            }
            case xml::EventKind::End: {
                if (elements.empty()) return std::unexpected(std::string(kNeverOpened));
                const OpenElement element = std::move(elements.back());
                elements.pop_back();
                if (!element.block) break;
                if (pending.empty()) return std::unexpected(std::string(kNotNested));
                PendingBlock block = std::move(pending.back());
                pending.pop_back();
                open_blocks.pop_back();
                Block done{block.parent, std::monostate{}, block.start, event->end, block.node_mapping};
                if (block.node_mapping) {
                    if (block.object) done.reference = std::move(*block.object);
                } else if (block.object_name && block.query_attribute) {
                    done.reference = FieldRef{std::move(*block.object_name), std::move(*block.query_attribute)};
                }
                blocks[*element.block] = std::move(done);
                break;
            }
            case xml::EventKind::Eof: {
                // An element still open here may be a block without an end offset, so the whole
                // index is refused instead of returned in part.
                if (!elements.empty()) return std::unexpected(std::string(kNotClosed));
                std::vector<Block> result;
                result.reserve(blocks.size());
                for (auto& block : blocks) {
                    if (!block) return std::unexpected(std::string(kNotClosed));
                    result.push_back(std::move(*block));
                }
                return result;
            }
            default: break;
        }
    }
}

// Looks at the entries one by one, because std::set orders by exact bytes and its own find would
// miss a name that differs only in letter case.
template <class Set>
bool contains_ascii_case_insensitive(const Set& set, std::string_view name) {
    for (const auto& entry : set) {
        if (text::equals_ascii_case_insensitive(entry, name)) return true;
    }
    return false;
}

// Subtraction that stops at 0, since std::size_t would wrap around: 2 minus 5 gives 0, not a huge
// count.
std::size_t less_clamped(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

}  // namespace

bool ExplicitOmissions::knows_object(std::string_view object) const {
    return contains_ascii_case_insensitive(objects, object);
}

// Both halves must match within one pair: with A.x and B.y listed, A.y is not known.
bool ExplicitOmissions::knows_field(std::string_view object, std::string_view field) const {
    for (const auto& [o, f] : fields) {
        if (text::equals_ascii_case_insensitive(o, object) && text::equals_ascii_case_insensitive(f, field))
            return true;
    }
    return false;
}

std::optional<std::string> FilteredContextDefinition::message() const {
    if (left_out_objects.empty() && left_out_fields.empty()) return std::nullopt;
    std::vector<std::string> names(left_out_objects.begin(), left_out_objects.end());
    for (const auto& [object, field] : left_out_fields) names.push_back(fmt::format("{}.{}", object, field));
    // Counts what went without being left out for itself. With 5 fields in total, 2 kept and 1
    // left out, 5 - 2 - 1 = 2 were removed only because of another block in their nesting. Objects
    // are counted the same way and added.
    const std::size_t chained = less_clamped(less_clamped(total_fields, kept_fields), left_out_fields.size()) +
                                less_clamped(less_clamped(total_objects, kept_objects), left_out_objects.size());
    const std::string suffix = chained > 0 ? fmt::format(fmt::runtime(kChainSuffix), chained) : std::string();
    // The format strings are checked at run time only, so a change to their placeholders must be
    // matched in the number and order of these arguments.
    return fmt::format(fmt::runtime(kNote), kept_fields, total_fields, kept_objects, total_objects,
                       left_out_objects.size() + left_out_fields.size(), user_permission_filter::listed_names(names),
                       suffix);
}

std::expected<FilteredContextDefinition, ContextDefinitionFilterError> filter_context_definition(
    std::string_view document, const cli::SchemaListing& source, const cli::SchemaListing& target,
    const ExplicitOmissions& omissions) {
    // Block offsets are relative to the body after the byte-order marks, so the cuts are made on
    // the body and the marks are put back as the prefix of apply_edits.
    const std::size_t prefix = xml::leading_bom_length(document);
    const std::string_view body = document.substr(prefix);
    auto indexed = index_blocks(body);
    if (!indexed) return std::unexpected(ContextDefinitionFilterError(std::move(indexed.error())));
    const std::vector<Block>& blocks = *indexed;
    const std::size_t count = blocks.size();

    FilteredContextDefinition filtered;
    std::set<std::string> all_objects;
    std::set<FieldRef> all_fields;
    std::vector<bool> dropped(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        if (const auto* object = std::get_if<std::string>(&blocks[i].reference)) {
            all_objects.insert(*object);
            // A name missing from both listings is kept; it takes a source that knows it and a
            // target that does not. An explicit omission drops it whatever the listings say.
            dropped[i] =
                omissions.knows_object(*object) || (source.knows_object(*object) && !target.knows_object(*object));
            if (dropped[i]) filtered.left_out_objects.insert(*object);
        } else if (const auto* field = std::get_if<FieldRef>(&blocks[i].reference)) {
            all_fields.insert(*field);
            dropped[i] =
                omissions.knows_field(field->first, field->second) ||
                (source.knows_field(field->first, field->second) && !target.knows_field(field->first, field->second));
            if (dropped[i]) filtered.left_out_fields.insert(*field);
        }
    }
    std::vector<bool> chain_root(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        if (!dropped[i] || blocks[i].node_mapping) continue;
        // Climbs to the topmost hydration block below a node mapping, because one unusable link
        // takes the whole chain with it. With mapping 0 holding hydration 1 holding hydration 2, a
        // dropped 2 climbs to 1 and stops there, so 1 and everything inside it go while mapping 0
        // stays.
        std::size_t at = i;
        while (blocks[at].parent && !blocks[*blocks[at].parent].node_mapping) at = *blocks[at].parent;
        chain_root[at] = true;
    }
    std::vector<bool> removed(count, false);
    std::vector<document_edits::Bounds> removed_blocks;
    std::set<std::string> kept_objects;
    std::set<FieldRef> kept_fields;
    for (std::size_t i = 0; i < count; ++i) {
        const bool own = blocks[i].node_mapping ? dropped[i] : chain_root[i];
        // The parent's entry is already settled, since parents have lower indexes than their
        // children.
        const bool parent_removed = blocks[i].parent && removed[*blocks[i].parent];
        removed[i] = parent_removed || own;
        // Only the outermost removed block gives a range, which keeps the ranges ascending and
        // apart for line_aware_cuts.
        if (own && !parent_removed) removed_blocks.push_back({blocks[i].start, blocks[i].end});
        if (removed[i]) continue;
        // One surviving block is enough for a name to count as kept, even if another block with
        // the same name was removed with a chain.
        if (const auto* object = std::get_if<std::string>(&blocks[i].reference)) kept_objects.insert(*object);
        if (const auto* field = std::get_if<FieldRef>(&blocks[i].reference)) kept_fields.insert(*field);
    }
    // These are counts of distinct names, compared by exact bytes, and not of blocks: three
    // mappings of one object count as 1.
    filtered.total_objects = all_objects.size();
    filtered.total_fields = all_fields.size();
    filtered.kept_objects = kept_objects.size();
    filtered.kept_fields = kept_fields.size();
    std::vector<document_edits::Edit> cuts;
    for (const auto& bounds : document_edits::line_aware_cuts(body, removed_blocks))
        cuts.push_back({bounds.start, bounds.end, {}});
    filtered.document = document_edits::apply_edits(body, std::move(cuts), document.substr(0, prefix));
    return filtered;
}

std::expected<ContextReferenceIndex, ContextDefinitionFilterError> referenced_components(std::string_view document) {
    auto blocks = index_blocks(xml::strip_leading_boms(document));
    if (!blocks) return std::unexpected(ContextDefinitionFilterError(std::move(blocks.error())));
    ContextReferenceIndex index;
    // Blocks without a complete reference add nothing, and repeated references collapse in the
    // sets.
    for (auto& block : *blocks) {
        if (auto* object = std::get_if<std::string>(&block.reference)) index.objects.insert(std::move(*object));
        if (auto* field = std::get_if<FieldRef>(&block.reference)) index.fields.insert(std::move(*field));
    }
    return index;
}

std::expected<std::set<std::string>, ContextDefinitionFilterError> referenced_object_names(std::string_view document) {
    auto index = referenced_components(document);
    if (!index) return std::unexpected(std::move(index.error()));
    std::set<std::string> names = std::move(index->objects);
    // An object that appears only through its fields counts too: fields A.x and A.y with object B
    // give A and B.
    for (const auto& [object, field] : index->fields) names.insert(object);
    return names;
}

}  // namespace ambrel::metadata::adaptation::context_definition_filter
