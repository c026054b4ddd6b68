/*
 * Turns layout documents into models of sections, columns, items and related lists, and reads
 * layout files from a source tree as components. Building a model is one walk over the root's
 * children that goes down through columns to items, copying texts out of the parsed document. The
 * component reader works separately: it collects candidate files, then either reports them unread
 * or loads each text and parses it as a check, keeping the text and not a model. Failures travel
 * back as the error of the first step that failed, with no partial result.
 */
#include "metadata/layout/layout_model.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_map>
#include <utility>

#include <re2/re2.h>

#include "metadata/readers/source_folder.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "text/text.hpp"

namespace ambrel::metadata::layout {

namespace {

// Matched at the end of a file name; what stands before it becomes the component name, so
// "Account-Main.layout-meta.xml" gives "Account-Main".
constexpr std::string_view kLayoutSuffix = ".layout-meta.xml";

// Every LayoutComponentKind needs one row here, because parse_item sizes its table of flags by the
// number of rows and indexes it by the enum value.
constexpr std::array<std::pair<std::string_view, LayoutComponentKind>, 5> kComponentElements{{
    {"customLink", LayoutComponentKind::CustomLink},
    {"page", LayoutComponentKind::Page},
    {"report", LayoutComponentKind::Report},
    {"canvas", LayoutComponentKind::Canvas},
    {"analyticsCloudComponent", LayoutComponentKind::AnalyticsCloudComponent},
}};

// The comparison is exact and case-sensitive: "customLink" finds its kind, "customlink" gives
// nullopt.
std::optional<LayoutComponentKind> component_kind(std::string_view element) {
    for (const auto& [name, kind] : kComponentElements) {
        if (name == element) return kind;
    }
    return std::nullopt;
}

// The caller has already read the relatedList text, which is moved in rather than looked up again.
// Missing sort elements stay nullopt, which keeps them distinct from elements that are present but
// empty.
RelatedListItem parse_related_list(const LayoutDocument& document, const LayoutChild& element,
                                   std::string related_list) {
    RelatedListItem item;
    item.related_list = std::move(related_list);
    item.raw = document.raw(element.start, element.end);
    item.fields = document.child_texts(element.start, "fields");
    item.sort_field = document.child_text(element.start, "sortField");
    item.sort_order = document.child_text(element.start, "sortOrder");
    item.custom_buttons = document.child_texts(element.start, "customButtons");
    item.exclude_buttons = document.child_texts(element.start, "excludeButtons");
    return item;
}

}  // namespace

namespace layout_reader {

// A non-empty field wins over any component element in the same item. An empty field element does
// not end the search: an item with an empty field and a page named "Chart" becomes a Page
// component.
LayoutItem parse_item(const LayoutDocument& document, std::size_t start, std::size_t end) {
    if (auto field = document.child_text(start, "field"); field && !field->empty()) {
        return {LayoutItem::Field{std::move(*field), document.raw(start, end), document.child_text(start, "behavior")}};
    }
    // The first child of a kind's name decides for that kind, so each kind is looked at once: an
    // item repeating an empty component element many times stays linear to read.
    std::array<bool, kComponentElements.size()> tried{};
    // Children are visited in document order, so with several kinds present the first one holding
    // a non-empty name wins, whatever the order of kComponentElements.
    for (const LayoutChild& child : document.children(start)) {
        const std::optional<LayoutComponentKind> kind = component_kind(child.local_name);
        if (!kind) continue;
        // The enum value is the index, so the kinds must stay numbered from 0 without gaps; a
        // value of 5 would fall outside the five flags.
        bool& kind_tried = tried[static_cast<std::size_t>(*kind)];
        if (kind_tried) continue;
        kind_tried = true;
        // The text is looked up by name from the item, not taken from this child. An empty page
        // followed by a page named "Chart" therefore does not yield "Chart", while an empty report
        // followed by that page does.
        if (auto name = document.child_text(start, child.local_name); name && !name->empty()) {
            return {LayoutItem::Component{std::move(*name), document.raw(start, end), *kind}};
        }
    }
    return {LayoutItem::Other{}};
}

// Children other than layoutItems are passed over and take no position, so an index in the result
// counts items only.
std::vector<LayoutItem> parse_column(const LayoutDocument& document, std::size_t column) {
    std::vector<LayoutItem> items;
    for (const LayoutChild& child : document.children(column)) {
        if (child.local_name == "layoutItems") items.push_back(parse_item(document, child.start, child.end));
    }
    return items;
}

LayoutModel build_model(const LayoutDocument& document, std::string_view full_name) {
    LayoutModel model;
    model.name = std::string(full_name);
    std::unordered_map<std::string, std::uint64_t> label_counts;
    for (const LayoutChild& child : document.children(document.root())) {
        if (child.local_name == "relatedLists") {
            // Only a missing relatedList drops the element; the text is not tested for being
            // empty, unlike the names in parse_item.
            std::optional<std::string> related_list = document.child_text(child.start, "relatedList");
            if (!related_list) continue;
            model.related_lists.push_back(parse_related_list(document, child, std::move(*related_list)));
        } else if (child.local_name == "layoutSections") {
            LayoutSection section;
            section.label = document.child_text(child.start, "label").value_or(std::string());
            // The count starts at 0 and is raised after use: sections labelled "A", "B", "A" get
            // occurrences 0, 0 and 1. Sections without a label share the count of the empty label.
            section.occurrence = label_counts[section.label]++;
            section.style = document.child_text(child.start, "style");
            section.custom_label = document.child_text(child.start, "customLabel");
            section.detail_heading = document.child_text(child.start, "detailHeading");
            section.edit_heading = document.child_text(child.start, "editHeading");
            for (const LayoutChild& column : document.children(child.start)) {
                // A column without items is still added as an empty vector, so column indices
                // match the layoutColumns elements of the section.
                if (column.local_name == "layoutColumns")
                    section.columns.push_back(parse_column(document, column.start));
            }
            model.sections.push_back(std::move(section));
        }
    }
    return model;
}

std::expected<LayoutModel, FieldReadError> parse_layout_model(std::string_view full_name, std::string_view text,
                                                              const std::filesystem::path& path) {
    auto document = LayoutDocument::parse(text, path);
    if (!document) return std::unexpected(std::move(document.error()));
    // The parsed document is destroyed on return, so build_model must copy what it keeps and never
    // store views into it.
    return build_model(*document, full_name);
}

}  // namespace layout_reader

namespace {

// Both find and the tree form of read start here, so a change to the filter affects the two alike
// and they keep agreeing on which layouts exist.
std::expected<std::vector<readers::source_folder::Candidate>, FieldReadError> layout_documents(
    const readers::SourceTree& tree) {
    static const readers::source_folder::ListingMessages kMessages{"Could not list layout directory",
                                                                   "Could not read layout directory entry"};
    return readers::source_folder::collect(tree, tree.root() / "layouts", kMessages,
                                           readers::source_folder::EntryKind::RegularFile,
                                           [](std::string_view name) -> std::optional<std::string> {
                                               auto stem = readers::source_folder::stem_before(name, kLayoutSuffix);
                                               // The suffix test must come first: without a stem
                                               // there is nothing to dereference for the packaged
                                               // test, which looks at the name with the suffix
                                               // removed.
                                               if (!stem || metadata_types::is_packaged_layout(*stem)) {
                                                   return std::nullopt;
                                               }
                                               return stem;
                                           });
}

}  // namespace

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> LayoutMetadataReader::read(
    const std::filesystem::path& source_root) {
    // The temporary tree lives until this call returns, so the components must not refer to it.
    return read(readers::DiskSourceTree(source_root));
}

// No document is opened, so a layout whose text cannot be parsed is still listed here although
// read would fail on it.
std::expected<std::vector<readers::FoundComponent>, FieldReadError> LayoutMetadataReader::find(
    const readers::SourceTree& tree) {
    auto found = layout_documents(tree);
    if (!found) return std::unexpected(std::move(found.error()));
    std::vector<readers::FoundComponent> layouts;
    layouts.reserve(found->size());
    for (readers::source_folder::Candidate& candidate : *found) {
        layouts.push_back({std::move(candidate.name), {readers::source_folder::below_root(tree, candidate.path)}});
    }
    return layouts;
}

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> LayoutMetadataReader::read(
    const readers::SourceTree& tree, const readers::SkippedNames* skipped) {
    auto found = layout_documents(tree);
    if (!found) return std::unexpected(std::move(found.error()));

    std::vector<domain::MetadataComponent> components;
    components.reserve(found->size());
    for (readers::source_folder::Candidate& candidate : *found) {
        // Skipping comes before the file is opened, so a skipped layout that is unreadable or
        // malformed cannot fail the whole read.
        if (skipped != nullptr && skipped->contains(candidate.name)) continue;
        auto text = tree.read_text(candidate.path, "Could not read layout metadata");
        if (!text) return std::unexpected(std::move(text.error()));
        // Only proves that the document is a readable layout; building the model cannot fail, so
        // the parse alone decides.
        if (auto document = LayoutDocument::parse(*text, candidate.path); !document) {
            return std::unexpected(std::move(document.error()));
        }
        domain::MetadataComponent component;
        component.key = {metadata_types::MetadataType::Layout, std::move(candidate.name)};
        component.source_path = candidate.path;
        // The text is moved only after the parse, whose document has already gone out of scope
        // with the if statement.
        component.document = std::move(*text);
        components.push_back(std::move(component));
    }
    return components;
}

}  // namespace ambrel::metadata::layout
