/*
 * Compares a set of source components with a target set and gives one row per source component,
 * sorted by name; a component that only the target holds yields no row. The target is first
 * indexed by type and name, then each source component is looked up there and judged on
 * attributes, body, bundle files and document, and any one difference makes the row an update. A
 * component whose container is missing is settled before that lookup, as a blocked addition. The
 * line-end comparison at the bottom also serves as the cheap first pass of the document
 * comparison.
 */
#include "comparison/engine.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "comparison/document_equality.hpp"
#include "metadata/readers/custom_field_reader.hpp"
#include "metadata_types/metadata_type.hpp"
#include "metadata_types/namespace_policy.hpp"

namespace ambrel::comparison {
namespace {

using domain::AttributeDifference;
using domain::ChangeKind;
using domain::ComponentDifference;
using domain::MetadataComponent;
using domain::MetadataDeployScope;
using metadata_types::MetadataType;
using metadata_types::TypeDescriptor;

// What the two bundles' files compare to: the counts, and the names of the files only the target's holds.
struct BundleFiles {
    domain::BundleChangeCounts counts;
    // Filled in ascending order by the merge walk.
    std::set<std::string> removed;
};

// Names decide added and removed, contents decide changed. With source files a, b, d and target
// files b (other content), c, d, the walk counts a as added, b as changed and c as removed, and d
// leaves no trace.
BundleFiles bundle_files_compared(const MetadataComponent& source, const MetadataComponent& target) {
    BundleFiles files;
    // Both maps are ordered by file name: one merge walk.
    auto s = source.bundle_files.begin();
    auto t = target.bundle_files.begin();
    while (s != source.bundle_files.end() || t != target.bundle_files.end()) {
        // The end checks come first, so neither iterator is read past its map. The smaller name
        // goes first: a source name below the target's current one cannot appear later in the
        // target, so it is an addition.
        if (t == target.bundle_files.end() || (s != source.bundle_files.end() && s->first < t->first)) {
            ++files.counts.added;
            ++s;
        } else if (s == source.bundle_files.end() || t->first < s->first) {
            ++files.counts.removed;
            // Names arrive in ascending order, so the end is the right hint and spares a search of
            // the set.
            files.removed.insert(files.removed.end(), t->first);
            ++t;
        } else {
            if (s->second != t->second) ++files.counts.changed;
            ++s;
            ++t;
        }
    }
    return files;
}

// A component key seen through views, so that indexing the target copies no name.
struct KeyView {
    MetadataType type;
    std::string_view name;
    bool operator==(const KeyView&) const = default;
};

// The type is mixed in so that equal names under different types, which are different keys, tend
// to land in different buckets.
struct KeyViewHash {
    std::size_t operator()(const KeyView& key) const noexcept {
        const std::size_t type_hash = std::hash<MetadataType>{}(key.type);
        return std::hash<std::string_view>{}(key.name) ^ (type_hash + 0x9e3779b97f4a7c15ULL + (type_hash << 6));
    }
};

using TargetIndex = std::unordered_map<KeyView, const MetadataComponent*, KeyViewHash>;

// The index borrows: its keys view the names inside the target components and its values point at
// them, so the target must stay alive and unmoved while the index is used. When two target
// components share a key, the later one wins.
TargetIndex index_targets(std::span<const MetadataComponent> target) {
    TargetIndex index;
    index.reserve(target.size());
    for (const MetadataComponent& component : target) {
        index.insert_or_assign(KeyView{component.key.metadata_type, component.key.name}, &component);
    }
    return index;
}

// Gives the end when no carriage return is left, so that a plain run then reaches to the end of
// the text. The check for an empty range keeps memchr from being called on the null pointer an
// empty view may hold.
const char* next_carriage_return(const char* from, const char* end) noexcept {
    const void* found = from < end ? std::memchr(from, '\r', static_cast<std::size_t>(end - from)) : nullptr;
    return found != nullptr ? static_cast<const char*>(found) : end;
}

// One document read as a sequence of characters in which "\r\n" counts as "\n".
class NormalisedCursor {
public:
    explicit NormalisedCursor(std::string_view text) noexcept
        : at_(text.data()), end_(text.data() + text.size()), carriage_return_(next_carriage_return(at_, end_)) {}

    // Bytes before the next carriage return (which all read as themselves).
    std::size_t plain_run() const noexcept { return static_cast<std::size_t>(carriage_return_ - at_); }
    const char* position() const noexcept { return at_; }
    // The count must not exceed the plain run: the cached carriage return is not looked up again
    // here and would fall behind the position.
    void skip(std::size_t count) noexcept { at_ += count; }

    // The next character (-1 at the end), consumed.
    int take() noexcept {
        // The cast to unsigned char below keeps every byte at 0 or above, so -1 can only mean the
        // end.
        if (at_ == end_) return -1;
        int character = static_cast<unsigned char>(*at_);
        // Only the pair is folded. A lone carriage return is taken as itself, so in "\r\r\n" the
        // first one stays and the next two bytes read as one line feed.
        if (*at_ == '\r' && at_ + 1 < end_ && at_[1] == '\n') {
            character = '\n';
            at_ += 2;
        } else {
            ++at_;
        }
        // Searches again only once the known carriage return has been passed, so text without any
        // is scanned for it just once.
        if (at_ > carriage_return_) carriage_return_ = next_carriage_return(at_, end_);
        return character;
    }

private:
    const char* at_;
    const char* end_;
    const char* carriage_return_;
};

// Two absent bodies are equal; an absent body and a present one differ, even when the present one
// is empty.
bool bodies_equal(const MetadataComponent& source, const MetadataComponent& target) {
    if (!source.body || !target.body) return !source.body && !target.body;
    return source.body->text == target.body->text;
}

// Only custom fields can have a scope other than full. The policy is asked about the part after
// the first dot, so "Account.Industry" is judged as "Industry"; a name with no dot has no such
// part and stays full.
MetadataDeployScope deploy_scope_of(const MetadataComponent& component) {
    if (component.key.metadata_type != MetadataType::CustomField) return MetadataDeployScope::Full;
    const std::string_view name = component.key.name;
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return MetadataDeployScope::Full;
    return metadata_types::NamespacePolicy::field_deploy_scope(name.substr(dot + 1));
}

// A position past the end and a value that is not text both read as none, so two lists of
// different lengths can be compared position by position.
std::optional<std::string> text_at(std::span<const domain::AttributeValue> values, std::size_t position) {
    if (position >= values.size()) return std::nullopt;
    if (const std::string* text = values[position].text_value()) return *text;
    return std::nullopt;
}

std::optional<std::int64_t> number_at(std::span<const domain::AttributeValue> values, std::size_t position) {
    if (position >= values.size()) return std::nullopt;
    return values[position].number_value();
}

std::optional<std::string> decimal(std::optional<std::int64_t> value) {
    if (!value) return std::nullopt;
    return std::to_string(*value);
}

// Fills every part of the row except its source component, which the caller copies or moves in
// last (the comparison reads the component first).
void fill_row(ComponentDifference& row, const TypeDescriptor& descriptor, const MetadataComponent& source,
              const TargetIndex& targets, const std::set<std::string>& missing_containers) {
    row.deploy_scope = deploy_scope_of(source);
    row.required_by = std::nullopt;
    row.edited = false;

    // Must run before the lookup: a component in a missing container cannot be deployed, whatever
    // the index holds. The early return leaves the difference fields of the row as they were
    // constructed.
    if (!missing_containers.empty() &&
        missing_containers.contains(std::string(container_name(descriptor, source.key.name)))) {
        row.change = ChangeKind::Add;
        row.block_reason = std::string(kTargetObjectMissing);
        row.deployable = false;
        return;
    }

    row.deployable = true;
    const auto found = targets.find(KeyView{source.key.metadata_type, source.key.name});
    if (found == targets.end()) {
        // With tracking alone to deploy, there is nothing to create in a target that lacks the
        // field, so its absence is no change.
        row.change = row.deploy_scope == MetadataDeployScope::TrackingOnly ? ChangeKind::NoChange : ChangeKind::Add;
        return;
    }

    const MetadataComponent& target = *found->second;
    row.attribute_differences = row.deploy_scope == MetadataDeployScope::TrackingOnly
                                    ? tracking_differences(source, target)
                                    : compare_attributes(descriptor, source.attributes, target.attributes);
    row.body_changed = !bodies_equal(source, target);
    BundleFiles files = bundle_files_compared(source, target);
    // Set only when some file differs, because the change test below takes the mere presence of
    // counts as a change.
    if (files.counts.any()) row.bundle_counts = files.counts;
    if (std::holds_alternative<metadata_types::ContentFormat::Bundle>(descriptor.content_format.value)) {
        row.removed_bundle_files = std::move(files.removed);
    }
    // A standard or packaged field deploys its tracking switches alone, so nothing else of its
    // document is a change.
    row.definition_changed = descriptor.compares_document && row.deploy_scope == MetadataDeployScope::Full &&
                             !documents_equal(source.document, target.document);
    const bool changed = !row.attribute_differences.empty() || row.body_changed || row.definition_changed ||
                         row.bundle_counts.has_value();
    row.change = changed ? ChangeKind::Update : ChangeKind::NoChange;
}

// Gives positions into the source, not components: the names "b", "a" yield 1, 0. The stable sort
// keeps components of equal name in their source order, so the rows come out the same on each run.
std::vector<std::size_t> name_order(std::span<const MetadataComponent> source) {
    std::vector<std::size_t> order(source.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&source](std::size_t a, std::size_t b) { return source[a].key.name < source[b].key.name; });
    return order;
}

}  // namespace

std::vector<ComponentDifference> ComponentComparisonEngine::compare(const TypeDescriptor& descriptor,
                                                                    std::span<const MetadataComponent> source,
                                                                    std::span<const MetadataComponent> target,
                                                                    const std::set<std::string>& missing_containers) {
    // Every row owns a copy of its source component; copying up front lets one loop serve both forms.
    return compare(descriptor, std::vector<MetadataComponent>(source.begin(), source.end()), target,
                   missing_containers);
}

// Empties the caller's vector and moves its components into the rows. The target must not view
// that same vector, since later lookups would then read components already moved away.
std::vector<ComponentDifference> ComponentComparisonEngine::compare(const TypeDescriptor& descriptor,
                                                                    std::vector<MetadataComponent>&& source,
                                                                    std::span<const MetadataComponent> target,
                                                                    const std::set<std::string>& missing_containers) {
    const TargetIndex targets = index_targets(target);
    std::vector<ComponentDifference> rows(source.size());
    const std::vector<std::size_t> order = name_order(source);
    for (std::size_t position = 0; position < order.size(); ++position) {
        MetadataComponent& component = source[order[position]];
        // Has to come before the move below, which would leave the name, attributes and document
        // it reads in an unspecified state.
        fill_row(rows[position], descriptor, component, targets, missing_containers);
        rows[position].source = std::move(component);
    }
    source.clear();
    return rows;
}

// Values are matched to the descriptor by position, so both lists must follow the order of its
// attributes. Each difference carries the target's value first and the source's second: a source
// of 80 against a target of 255 gives "255", then "80". A value absent on both sides is no
// difference; absent on one side, it is.
std::vector<AttributeDifference> compare_attributes(const TypeDescriptor& descriptor,
                                                    std::span<const domain::AttributeValue> source,
                                                    std::span<const domain::AttributeValue> target) {
    std::vector<AttributeDifference> differences;
    for (std::size_t position = 0; position < descriptor.attributes.size(); ++position) {
        const metadata_types::AttributeSpec& attribute = descriptor.attributes[position];
        // Numbers are compared as integers and turned into text only for the row.
        if (attribute.numeric) {
            const auto source_number = number_at(source, position);
            const auto target_number = number_at(target, position);
            if (source_number != target_number) {
                differences.push_back({std::string(attribute.label), decimal(target_number), decimal(source_number)});
            }
        } else {
            auto source_text = text_at(source, position);
            auto target_text = text_at(target, position);
            if (source_text != target_text) {
                differences.push_back({std::string(attribute.label), std::move(target_text), std::move(source_text)});
            }
        }
    }
    return differences;
}

std::optional<domain::BundleChangeCounts> bundle_change_counts(const MetadataComponent& source,
                                                               const MetadataComponent& target) {
    const BundleFiles files = bundle_files_compared(source, target);
    if (!files.counts.any()) return std::nullopt;
    return files.counts;
}

// Reads the switches from both documents rather than from the attribute values, so a difference
// elsewhere in the field does not show here. History is reported before feed history, each with
// the target's setting ahead of the source's.
std::vector<AttributeDifference> tracking_differences(const MetadataComponent& source,
                                                      const MetadataComponent& target) {
    using metadata::readers::field_reader::read_tracking_toggles;
    const auto source_toggles = read_tracking_toggles(source.document, source.source_path);
    const auto target_toggles = read_tracking_toggles(target.document, target.source_path);
    const auto flag_text = [](bool flag) { return std::string(flag ? "true" : "false"); };
    std::vector<AttributeDifference> differences;
    if (source_toggles.track_history != target_toggles.track_history) {
        differences.push_back(
            {"Track History", flag_text(target_toggles.track_history), flag_text(source_toggles.track_history)});
    }
    if (source_toggles.track_feed_history != target_toggles.track_feed_history) {
        differences.push_back({"Track Feed History", flag_text(target_toggles.track_feed_history),
                               flag_text(source_toggles.track_feed_history)});
    }
    return differences;
}

// For a part of an object, "Invoice__c.Total__c" gives "Invoice__c"; without a dot the whole name
// comes back, as it does for other types. The result views the name passed in and must not outlive
// it.
std::string_view container_name(const TypeDescriptor& descriptor, std::string_view full_name) {
    if (descriptor.container_scope != metadata_types::ContainerScope::ObjectPart) return full_name;
    return full_name.substr(0, full_name.find('.'));
}

// Compares in blocks up to the nearer carriage return, then one character from each side. For
// "x\r\ny" and "x\ny", the block "x" matches, both sides then yield a line feed (two bytes on the
// left, one on the right), "y" matches, and both reach the end.
bool documents_equal_ignoring_crlf(std::string_view a, std::string_view b) noexcept {
    if (a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0)) return true;
    NormalisedCursor left(a);
    NormalisedCursor right(b);
    while (true) {
        const std::size_t run = std::min(left.plain_run(), right.plain_run());
        if (run != 0) {
            if (std::memcmp(left.position(), right.position(), run) != 0) return false;
            left.skip(run);
            right.skip(run);
        }
        // Taken even after an empty block, so each round consumes a character or finds an end and
        // the loop must finish. If only one text has ended, its -1 matches no character of the
        // other.
        const int l = left.take();
        if (l != right.take()) return false;
        if (l == -1) return true;
    }
}

}  // namespace ambrel::comparison
