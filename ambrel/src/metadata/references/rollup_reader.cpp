/*
 * Picks out the fields a roll-up summary depends on and holds the shared test for what counts as a
 * custom field reference. on_start labels the counted elements, and on_value applies
 * is_custom_field_reference to each value before storing it. A value that fails is skipped without
 * ending the parse, so a document may succeed with an empty result.
 */
#include "metadata/references/rollup_reader.hpp"

#include <array>

#include "metadata_types/name_rules.hpp"
#include "metadata_types/namespace_policy.hpp"

namespace ambrel::metadata::references::rollup_reader {

namespace {

using reference_parser_frame::CaptureKind;
using reference_parser_frame::OpenElement;
using reference_parser_frame::OpenElements;

constexpr std::string_view kRoot = "CustomField";
constexpr std::array<std::string_view, 1> kRoots = {kRoot};
constexpr std::array<std::string_view, 2> kSummarizedFieldPath = {kRoot, "summarizedField"};
constexpr std::array<std::string_view, 2> kSummaryForeignKeyPath = {kRoot, "summaryForeignKey"};
constexpr std::array<std::string_view, 3> kFilterFieldPath = {kRoot, "summaryFilterItems", "field"};
constexpr std::string_view kCustomFieldSuffix = "__c";

enum Capture : CaptureKind { kNone, kSummarizedField, kSummaryForeignKey, kFilterField };

class Rules final : public reference_parser_frame::Rules {
public:
    CaptureKind on_start(OpenElements open, const OpenElement& element) override {
        using reference_parser_frame::counts_at;
        if (counts_at(open, element, kSummarizedFieldPath)) return kSummarizedField;
        if (counts_at(open, element, kSummaryForeignKeyPath)) return kSummaryForeignKey;
        if (counts_at(open, element, kFilterFieldPath)) return kFilterField;
        return kNone;
    }

    void on_value(CaptureKind kind, std::string_view value) override {
        // Testing before the switch means a later invalid value cannot overwrite an earlier valid
        // one; among valid ones the last wins.
        if (!is_custom_field_reference(value)) return;
        switch (kind) {
            case kSummarizedField: result.summarized_field = std::string(value); break;
            case kSummaryForeignKey: result.summary_foreign_key = std::string(value); break;
            case kFilterField: result.filter_fields.emplace(value); break;
            default: break;
        }
    }

    RollupReferences result;
};

}  // namespace

bool is_custom_field_reference(std::string_view value) {
    const auto parts = metadata_types::split_once_dot(value);
    if (!parts) return false;
    const auto [object, field] = *parts;
    // "Invoice.Total__c" splits into "Invoice" and "Total__c" and goes on; "A.B.Total__c" leaves
    // the field part "B.Total__c", whose dot rejects it.
    if (object.empty() || field.empty() || field.find('.') != std::string_view::npos) return false;
    // The suffix match is case-sensitive, so "Total__C" is refused here.
    if (!field.ends_with(kCustomFieldSuffix)) return false;
    return !metadata_types::NamespacePolicy::is_packaged_field(field);
}

std::expected<RollupReferences, FieldReadError> parse_rollup_references(std::string_view full_name,
                                                                        std::string_view text) {
    return reference_parser_frame::parse_into(full_name, text, reference_parser_frame::Settings{kRoots}, Rules{});
}

}  // namespace ambrel::metadata::references::rollup_reader
