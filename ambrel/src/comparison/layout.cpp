/*
 * Compares source and target layouts and produces difference rows and warnings. The target is
 * indexed by name, the source layouts are walked in name order, and a layout present on both sides
 * has both documents parsed. The field and related-list comparisons then append to one shared list
 * of pending rows, which is sorted by name before the full rows are built. The lookup maps hold
 * views and pointers into the components and parsed models, so those must stay alive and in place
 * while the maps are in use.
 */
#include "comparison/layout.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "metadata_types/metadata_type.hpp"

namespace ambrel::comparison::layout {
namespace {

using domain::AttributeDifference;
using domain::ChangeKind;
using domain::ComponentDifference;
using domain::MetadataComponent;
using metadata::layout::LayoutItem;
using metadata::layout::LayoutModel;
using metadata::layout::RelatedListItem;
using metadata_types::LayoutElementKind;

constexpr std::string_view kElementSeparator = "::";

// An empty list gives no value rather than an empty text, so it shows as absent in a difference.
// Order counts: {"A", "B"} gives "A, B", which differs from "B, A".
std::optional<std::string> joined(const std::vector<std::string>& texts) {
    if (texts.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(texts, ", "));
}

// What one element contributes before the rows are made: rows are sorted by name first, so that
// each copies the source layout only once it is known to be kept.
struct PendingRow {
    std::string name;
    ChangeKind change;
    // Empty for an Add; an Update carries at least one entry.
    std::vector<AttributeDifference> differences;
};

// The first placement of each field name, walking sections, columns and items in order.
std::unordered_map<std::string_view, const LayoutItem::Field*> first_field_placements(const LayoutModel& model) {
    std::unordered_map<std::string_view, const LayoutItem::Field*> placements;
    for (const auto& section : model.sections) {
        for (const auto& column : section.columns) {
            for (const LayoutItem& item : column) {
                if (const auto* field = std::get_if<LayoutItem::Field>(&item.value)) {
                    // try_emplace leaves an existing entry alone, which is what makes the first
                    // placement win when a field is placed twice.
                    placements.try_emplace(field->field, field);
                }
            }
        }
    }
    return placements;
}

// Position is not compared: a field moved to another section with the same behavior gives no row.
// A field the source places twice is checked twice against the same first target placement, so two
// pending rows can share one name.
void compare_fields(std::string_view layout_name, const LayoutModel& source, const LayoutModel& target,
                    std::vector<PendingRow>& pending) {
    const auto placements = first_field_placements(target);
    for (const auto& section : source.sections) {
        for (const auto& column : section.columns) {
            for (const LayoutItem& item : column) {
                const auto* field = std::get_if<LayoutItem::Field>(&item.value);
                // Items that hold no field, and fields without a name, give nothing a row name
                // could address.
                if (field == nullptr || field->field.empty()) continue;
                const std::string name = element_row_name(layout_name, LayoutElementKind::Field, field->field);
                const auto found = placements.find(field->field);
                if (found == placements.end()) {
                    pending.push_back({name, ChangeKind::Add, {}});
                } else if (found->second->behavior != field->behavior) {
                    // The target's value comes before the source's, as in `keep` below: "Edit" in
                    // the target and "Readonly" in the source reads as a change from Edit to
                    // Readonly.
                    pending.push_back(
                        {name, ChangeKind::Update, {{"Behavior", found->second->behavior, field->behavior}}});
                }
            }
        }
    }
}

void compare_related_lists(std::string_view layout_name, const LayoutModel& source, const LayoutModel& target,
                           std::vector<PendingRow>& pending) {
    std::unordered_map<std::string_view, const RelatedListItem*> first_lists;
    for (const RelatedListItem& list : target.related_lists) first_lists.try_emplace(list.related_list, &list);

    for (const RelatedListItem& list : source.related_lists) {
        const std::string name = element_row_name(layout_name, LayoutElementKind::RelatedList, list.related_list);
        const auto found = first_lists.find(list.related_list);
        if (found == first_lists.end()) {
            pending.push_back({name, ChangeKind::Add, {}});
            continue;
        }
        const RelatedListItem& other = *found->second;
        std::vector<AttributeDifference> differences;
        // Values are compared as optionals, so an absent value differs from an empty text. The
        // order of the calls below is the order of the differences in the row.
        const auto keep = [&differences](std::string_view label, std::optional<std::string> target_value,
                                         std::optional<std::string> source_value) {
            if (target_value != source_value) {
                differences.push_back({std::string(label), std::move(target_value), std::move(source_value)});
            }
        };
        keep("Columns", joined(other.fields), joined(list.fields));
        keep("Sort field", other.sort_field, list.sort_field);
        keep("Sort order", other.sort_order, list.sort_order);
        keep("Buttons", buttons(other), buttons(list));
        if (!differences.empty()) pending.push_back({name, ChangeKind::Update, std::move(differences)});
    }
}

// The component is copied with its own key, so the row addresses the layout itself and not one of
// its elements.
ComponentDifference whole_layout_row(const MetadataComponent& source_layout) {
    ComponentDifference result;
    result.source = source_layout;
    result.change = ChangeKind::Add;
    result.deployable = true;
    result.deploy_scope = domain::MetadataDeployScope::Full;
    return result;
}

// The row names one element but carries the document and other data of the whole layout. The
// fields are copied one by one because the key is replaced; a field added to MetadataComponent has
// to be added here too, whereas whole_layout_row picks it up by itself.
ComponentDifference element_row(const MetadataComponent& source_layout, std::string name, ChangeKind change,
                                std::vector<AttributeDifference> differences) {
    ComponentDifference result;
    result.source.key = {metadata_types::MetadataType::Layout, std::move(name)};
    result.source.attributes = source_layout.attributes;
    result.source.source_path = source_layout.source_path;
    result.source.document = source_layout.document;
    result.source.body = source_layout.body;
    result.source.bundle_files = source_layout.bundle_files;
    result.source.required = source_layout.required;
    result.change = change;
    result.attribute_differences = std::move(differences);
    result.deployable = true;
    result.deploy_scope = domain::MetadataDeployScope::Full;
    return result;
}

}  // namespace

// Any kind other than Field gets the related-list prefix. "Account-Main" with the field "Name"
// gives "Account-Main::field:Name". Since "f" sorts before "r", sorting by name puts a layout's
// field rows ahead of its related lists.
std::string element_row_name(std::string_view layout_name, LayoutElementKind kind, std::string_view element_name) {
    const std::string_view prefix = kind == LayoutElementKind::Field ? "field:" : "relatedList:";
    std::string name;
    name.reserve(layout_name.size() + kElementSeparator.size() + prefix.size() + element_name.size());
    name.append(layout_name).append(kElementSeparator).append(prefix).append(element_name);
    return name;
}

std::expected<LayoutModel, std::string> parse(const MetadataComponent& layout) {
    auto model =
        metadata::layout::layout_reader::parse_layout_model(layout.key.name, layout.document, layout.source_path);
    if (!model) {
        return std::unexpected(fmt::format(
            "Layout '{}' was excluded from the comparison: its metadata could not be parsed.", layout.key.name));
    }
    return std::move(*model);
}

ComponentDifference row(const MetadataComponent& source_layout, LayoutElementKind kind, std::string_view element_name,
                        ChangeKind change, std::vector<AttributeDifference> differences) {
    return element_row(source_layout, element_row_name(source_layout.key.name, kind, element_name), change,
                       std::move(differences));
}

// Custom buttons "A" and "B" with "Edit" excluded give "custom: A, B; excluded: Edit".
std::optional<std::string> buttons(const RelatedListItem& related_list) {
    std::vector<std::string> parts;
    if (auto custom = joined(related_list.custom_buttons)) parts.push_back("custom: " + *custom);
    if (auto excluded = joined(related_list.exclude_buttons)) parts.push_back("excluded: " + *excluded);
    if (parts.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(parts, "; "));
}

LayoutComparison compare_layouts(std::span<const MetadataComponent> source, std::span<const MetadataComponent> target) {
    std::unordered_map<std::string_view, const MetadataComponent*> targets;
    targets.reserve(target.size());
    // Of two target layouts with the same name the later one counts, the opposite of duplicates
    // inside a layout, where the first does.
    for (const MetadataComponent& layout : target) targets.insert_or_assign(layout.key.name, &layout);

    // Pointers are sorted, so the caller's span keeps its order and no component is copied for the
    // sort.
    std::vector<const MetadataComponent*> ordered;
    ordered.reserve(source.size());
    for (const MetadataComponent& layout : source) ordered.push_back(&layout);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const MetadataComponent* a, const MetadataComponent* b) { return a->key.name < b->key.name; });

    LayoutComparison result;
    std::vector<PendingRow> pending;
    for (const MetadataComponent* layout : ordered) {
        const std::string& name = layout->key.name;
        // Checked before the target lookup, so such a layout gives a warning and no Add row even
        // when the target lacks it.
        if (name.find(kElementSeparator) != std::string::npos) {
            result.warnings.push_back(fmt::format(
                "Layout '{}' was excluded from the comparison: its name contains '::', which the plugin uses to "
                "address layout elements.",
                name));
            continue;
        }
        const auto found = targets.find(name);
        // Decided before parsing, so a new layout gets its row even if its document could not be
        // parsed.
        if (found == targets.end()) {
            result.rows.push_back(whole_layout_row(*layout));
            continue;
        }
        // The source is parsed first; when both documents fail, just the source's warning is
        // added.
        auto source_model = parse(*layout);
        if (!source_model) {
            result.warnings.push_back(std::move(source_model.error()));
            continue;
        }
        auto target_model = parse(*found->second);
        if (!target_model) {
            result.warnings.push_back(std::move(target_model.error()));
            continue;
        }
        // The list is reused between layouts and still holds the moved-from rows of the previous
        // one.
        pending.clear();
        compare_fields(name, *source_model, *target_model, pending);
        compare_related_lists(name, *source_model, *target_model, pending);
        // Stable, so rows that share a name, from a field placed twice, keep their order in the
        // source.
        std::stable_sort(pending.begin(), pending.end(),
                         [](const PendingRow& a, const PendingRow& b) { return a.name < b.name; });
        for (PendingRow& element : pending) {
            result.rows.push_back(
                element_row(*layout, std::move(element.name), element.change, std::move(element.differences)));
        }
    }
    return result;
}

}  // namespace ambrel::comparison::layout
