/*
 * Walks a definition document once with a pull reader, collects the versions blocks directly under
 * the root, and turns them into byte edits on the original text. version_blocks does the reading
 * and is the first step of both strip_versions and plan_package_versions, which pass its errors on
 * unchanged. They hand block ranges to line_aware_cuts and all resulting edits to a single
 * apply_edits call. Block offsets count in the whole document, so the edit functions must get that
 * same document, not the part after the byte-order marks.
 */
#include "metadata/adaptation/expression_set_definition_versions/expression_set_definition_versions.hpp"

#include <fmt/format.h>

#include "metadata/adaptation/document_edits/document_edits.hpp"
#include "metadata/metadata_namespace.hpp"
#include "metadata/references/reference_parser_frame.hpp"
#include "xml/xml.hpp"

namespace ambrel::metadata::adaptation::expression_set_definition_versions {
namespace {

constexpr std::string_view kVersionsElement = "versions";
constexpr std::string_view kFullNameElement = "fullName";
constexpr std::string_view kStatusElement = "status";
constexpr std::string_view kInactive = "Inactive";
constexpr std::string_view kOutsideNamespace = "outside the metadata namespace";
constexpr std::string_view kWrongRoot = "the root element is `{}`, not `{}`";
constexpr std::string_view kNoClosingRoot = "the document has no closing root element";

}  // namespace

std::expected<std::vector<VersionBlock>, std::string> version_blocks(std::string_view document) {
    const std::size_t base = xml::leading_bom_length(document);
    const std::string_view body = document.substr(base);
    // The reader sees only the text after the byte-order marks, so each stored offset needs base
    // added: behind one three-byte mark, position 100 in body is position 103 in document.
    xml::Reader reader(body);
    std::vector<VersionBlock> blocks;
    std::optional<VersionBlock> open;
    // The child whose text is being captured, if any.
    enum class Capture { None, FullName, Status };
    Capture capture = Capture::None;
    std::size_t capture_start = 0;
    std::string captured;
    references::reference_parser_frame::TextRun run;
    // Counts the open elements: 1 inside the root, 2 inside a versions block, 3 inside one of its
    // children. Empty elements leave it alone, as no end event would lower it again.
    std::size_t depth = 0;
    bool root_seen = false;
    bool root_closed = false;
    for (;;) {
        auto event = reader.next();
        if (!event) return std::unexpected(event.error().message());
        // Only text directly inside the captured child counts. If a status holds a, then an
        // element around b, then c, the b arrives at depth 4 and is passed over, so the captured
        // text is ac.
        if (capture != Capture::None && depth == 3 && xml::is_text_piece(event->kind)) {
            run.extend(*event);
            continue;
        }
        // A different event ends the run, which must be joined before the switch below; otherwise
        // the child's end event would store text without its last run.
        if (run.pending()) captured += run.take(body);
        const bool element_start = event->kind == xml::EventKind::Start || event->kind == xml::EventKind::Empty;
        if (element_start && !root_seen) {
            root_seen = true;
            if (!in_metadata_namespace(reader.resolve_element(*event))) {
                return std::unexpected(fmt::format(fmt::runtime(kWrongRoot), kOutsideNamespace, kDefinitionRoot));
            }
            if (xml::after_last_colon(event->name) != kDefinitionRoot) {
                return std::unexpected(
                    fmt::format(fmt::runtime(kWrongRoot), xml::after_last_colon(event->name), kDefinitionRoot));
            }
            if (event->kind == xml::EventKind::Start) {
                depth = 1;
            } else {
                // No end event will follow for an empty-element root, so it is closed at once and
                // the result is an empty list, not an error.
                root_closed = true;
            }
            continue;
        }
        switch (event->kind) {
            case xml::EventKind::Start: {
                const bool in_namespace = in_metadata_namespace(reader.resolve_element(*event));
                const std::string_view local = xml::after_last_colon(event->name);
                // Tested before depth grows, so 1 means a direct child of the root. A block opens
                // only while none is open, which keeps the blocks disjoint and in document order,
                // as line_aware_cuts requires.
                if (depth == 1 && !open && in_namespace && local == kVersionsElement) {
                    open = VersionBlock{};
                    open->start = base + event->begin;
                } else if (depth == 2 && open && capture == Capture::None && in_namespace &&
                           (local == kFullNameElement || local == kStatusElement)) {
                    capture = local == kStatusElement ? Capture::Status : Capture::FullName;
                    capture_start = event->end;
                    captured.clear();
                }
                ++depth;
                break;
            }
            case xml::EventKind::End:
                // Lowered first, so the tests below see the parent's depth: 2 when a block's child
                // has ended, 1 for the block itself, 0 for the root.
                if (depth > 0) --depth;
                if (depth == 2 && capture != Capture::None && open) {
                    if (capture == Capture::Status) {
                        // The first status wins. Text and offsets are set together so that they
                        // describe the same element; a later duplicate changes neither but still
                        // ends its capture below.
                        if (!open->status) {
                            open->status = captured;
                            open->status_start = base + capture_start;
                            open->status_end = base + event->begin;
                        }
                    } else if (!open->name) {
                        open->name = captured;
                    }
                    capture = Capture::None;
                } else if (depth == 1 && open) {
                    open->end = base + event->end;
                    blocks.push_back(std::move(*open));
                    open.reset();
                } else if (depth == 0 && root_seen) {
                    root_closed = true;
                }
                break;
            case xml::EventKind::Eof:
                if (!root_closed) return std::unexpected(std::string(kNoClosingRoot));
                return blocks;
            default: break;
        }
    }
}

std::expected<StrippedVersions, std::string> strip_versions(std::string_view document) {
    auto blocks = version_blocks(document);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    StrippedVersions stripped;
    std::vector<document_edits::Bounds> removed;
    for (const VersionBlock& block : *blocks) {
        removed.push_back({block.start, block.end});
        if (block.name) {
            stripped.names.push_back(*block.name);
        } else {
            ++stripped.unnamed;
        }
    }
    std::vector<document_edits::Edit> edits;
    for (const auto& bounds : document_edits::line_aware_cuts(document, removed))
        edits.push_back({bounds.start, bounds.end, {}});
    stripped.document = document_edits::apply_edits(document, std::move(edits));
    return stripped;
}

std::expected<PlannedVersions, std::string> plan_package_versions(std::string_view document,
                                                                  const std::set<std::string>& active) {
    auto blocks = version_blocks(document);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    PlannedVersions planned;
    std::vector<document_edits::Edit> edits;
    std::vector<document_edits::Bounds> removed;
    for (const VersionBlock& block : *blocks) {
        // The match is exact on the decoded, untrimmed name. A block without a name can't match,
        // so it stays in the package and is counted in unnamed.
        if (block.name && active.contains(*block.name)) {
            removed.push_back({block.start, block.end});
            planned.left_out.push_back(*block.name);
            continue;
        }
        if (block.name) {
            planned.kept.push_back(*block.name);
        } else {
            ++planned.unnamed;
        }
        // A kept block without a status is left as it is. Where the status tags enclose nothing,
        // start equals end and the edit inserts the word between them.
        if (block.status && *block.status != kInactive) {
            edits.push_back({block.status_start, block.status_end, std::string(kInactive)});
        }
    }
    // Cuts come from removed blocks and status edits from kept ones, so the two kinds don't
    // overlap. Appending the cuts last breaks document order, which apply_edits accepts.
    for (const auto& bounds : document_edits::line_aware_cuts(document, removed))
        edits.push_back({bounds.start, bounds.end, {}});
    planned.document = document_edits::apply_edits(document, std::move(edits));
    return planned;
}

}  // namespace ambrel::metadata::adaptation::expression_set_definition_versions
