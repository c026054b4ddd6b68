/*
 * Reads two single names from a document by matching element paths that start at the root.
 * on_start labels an element with a kind, and that kind comes back to on_value with the element's
 * text, where it decides which member to fill. Nothing is filtered by suffix or packaging, so
 * judging the names is left to the caller.
 */
#include "metadata/references/dataset_link_reader.hpp"

#include <array>

#include "metadata/references/reference_parser_frame.hpp"

namespace ambrel::metadata::references::dataset_link_reader {

namespace {

using reference_parser_frame::CaptureKind;
using reference_parser_frame::OpenElement;
using reference_parser_frame::OpenElements;

constexpr std::string_view kRoot = "DecisionTableDatasetLink";
constexpr std::array<std::string_view, 1> kRoots = {kRoot};
constexpr std::array<std::string_view, 2> kDecisionTablePath = {kRoot, "decisionTableName"};
constexpr std::array<std::string_view, 2> kSourceObjectPath = {kRoot, "sourceObject"};

enum Capture : CaptureKind { kNone, kDecisionTable, kSourceObject };

class Rules final : public reference_parser_frame::Rules {
public:
    CaptureKind on_start(OpenElements open, const OpenElement& element) override {
        using reference_parser_frame::counts_at;
        if (counts_at(open, element, kDecisionTablePath)) return kDecisionTable;
        if (counts_at(open, element, kSourceObjectPath)) return kSourceObject;
        return kNone;
    }

    void on_value(CaptureKind kind, std::string_view value) override {
        // Plain assignment lets a later element win: "A" followed by "B" leaves "B".
        if (kind == kDecisionTable) result.decision_table = std::string(value);
        if (kind == kSourceObject) result.source_object = std::string(value);
    }

    DatasetLinkReferences result;
};

}  // namespace

std::expected<DatasetLinkReferences, FieldReadError> parse_dataset_link_references(std::string_view full_name,
                                                                                   std::string_view text) {
    // Neither element is required: a document that parses without them leaves both members absent,
    // so callers must test each one before use.
    return reference_parser_frame::parse_into(full_name, text, reference_parser_frame::Settings{kRoots}, Rules{});
}

}  // namespace ambrel::metadata::references::dataset_link_reader
