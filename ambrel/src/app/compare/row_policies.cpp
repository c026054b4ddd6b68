/*
 * Rewrites finished comparison rows in place so that their deployable flag, block reason and
 * change reflect what a deployment can do. The passes pass state to each other only through the
 * rows, so their order matters. The field pass counts added, deployable object definitions as
 * created, so it relies on the object definition pass having already neutralised or blocked the
 * names without the right suffix. The path pass skips blocked rows, so a field unblocked after it
 * would miss its path check.
 */
#include "app/compare/row_policies.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "app/wire_ids.hpp"
#include "comparison/engine.hpp"
#include "metadata/adaptation/profile_reference_filter/custom_flag.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "text/text.hpp"

namespace ambrel::app::compare {

namespace {

using domain::ChangeKind;
using domain::ComponentDifference;
using metadata_types::ContentFormat;
using metadata_types::MetadataType;

constexpr std::string_view kCustomMetadataTypeOnly = "Only custom metadata types can be deployed.";
constexpr std::string_view kPlatformEventOnly = "Only platform events can be deployed.";
constexpr std::string_view kStandardProfile = "A standard profile is never created in the target.";
constexpr std::string_view kPackageNotInstalled =
    "The package this object belongs to is not installed in the target org, and its object row cannot be "
    "selected because packaged objects are never created.";
constexpr std::string_view kNoSafePath =
    "This component cannot be deployed: no safe metadata file path can be derived for its name on this operating "
    "system.";

// Sets flag and reason together and overwrites an earlier reason; a caller that must keep the
// first one tests the deployable flag beforehand.
void block(ComponentDifference& row, std::string reason) {
    row.deployable = false;
    row.block_reason = std::move(reason);
}

// The metadata file paths of a row, or none when its name renders no path.
std::optional<std::vector<std::string>> metadata_file_paths(const ContentFormat& format, std::string_view name) {
    // The visitor needs an overload for each content format, so a new format does not compile
    // until its paths are given here.
    struct Paths {
        std::string_view name;
        std::optional<std::vector<std::string>> operator()(const ContentFormat::DecomposedXml& xml) const {
            auto path = xml.path_template.render(name);
            if (!path) return std::nullopt;
            return std::vector<std::string>{std::move(*path)};
        }
        std::optional<std::vector<std::string>> operator()(const ContentFormat::ContainerDocument& container) const {
            auto path = metadata_types::PathTemplate{container.container}.render(name);
            if (!path) return std::nullopt;
            return std::vector<std::string>{std::move(*path)};
        }
        std::optional<std::vector<std::string>> operator()(const ContentFormat::SourceFile& source) const {
            if (name.empty()) return std::nullopt;
            // Both the metadata file and the body are checked: directory classes, name A and
            // suffix cls give classes/A.cls-meta.xml and classes/A.cls.
            return std::vector<std::string>{fmt::format("{}/{}.{}-meta.xml", source.directory, name, source.suffix),
                                            fmt::format("{}/{}.{}", source.directory, name, source.suffix)};
        }
        std::optional<std::vector<std::string>> operator()(const ContentFormat::Bundle& bundle) const {
            if (name.empty()) return std::vector<std::string>{};
            // Only the bundle's folder is checked, not the files inside it.
            return std::vector<std::string>{fmt::format("{}/{}", bundle.directory, name)};
        }
    };
    return std::visit(Paths{name}, format.value);
}

}  // namespace

std::string escape_path_for_message(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    std::size_t at = 0;
    while (at < path.size()) {
        const text::DecodedChar decoded = text::decode_at(path, at);
        const char32_t c = decoded.value;
        switch (c) {
            // Doubling the backslash keeps a literal one in the name apart from the escapes
            // written here.
            case U'\\': out.append("\\\\"); break;
            case U'\'': out.append("\\'"); break;
            case U'"': out.append("\\\""); break;
            case U'\0': out.append("\\0"); break;
            case U'\t': out.append("\\t"); break;
            case U'\r': out.append("\\r"); break;
            case U'\n': out.append("\\n"); break;
            default:
                // Tab, carriage return, line feed and zero are control characters too, so their
                // short forms must be matched before this general one.
                if (text::is_control(c)) {
                    out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)));
                } else if (decoded.valid) {
                    out.append(path.substr(at, decoded.length));
                } else {
                    // The undecodable bytes themselves are not copied; the value the decoder gave
                    // for them is encoded instead.
                    text::append_utf8(out, c);
                }
        }
        // Moves on by the bytes the character took in the input, not by the length of what was
        // written.
        at += decoded.length;
    }
    return out;
}

void apply_object_definition_policy(std::vector<ComponentDifference>& rows) {
    for (ComponentDifference& row : rows) {
        const MetadataType type = row.key().metadata_type;
        std::string_view suffix;
        if (type == MetadataType::CustomObject) {
            suffix = "__c";
        } else if (type == MetadataType::CustomMetadataType) {
            suffix = "__mdt";
        } else if (type == MetadataType::PlatformEvent) {
            suffix = "__e";
        } else {
            continue;
        }
        // A name with its type's suffix leaves the row untouched: a custom object Order__c is
        // skipped, while Account goes on to the branch below.
        if (row.key().name.ends_with(suffix)) continue;
        if (type == MetadataType::CustomObject) {
            // A standard object is never deployed itself; its row carries permissions only.
            row.change = ChangeKind::NoChange;
            row.deploy_scope = domain::MetadataDeployScope::PermissionsOnly;
            // Differences left behind would contradict a row that now says nothing changed.
            row.attribute_differences.clear();
            row.definition_changed = false;
        } else if (type == MetadataType::CustomMetadataType) {
            block(row, std::string(kCustomMetadataTypeOnly));
        } else {
            block(row, std::string(kPlatformEventOnly));
        }
    }
}

void apply_standard_profile_policy(std::vector<ComponentDifference>& rows) {
    const std::optional<MetadataType> profile = metadata_types::metadata_type_by_wire_id(kProfileWireId);
    if (!profile) return;
    for (ComponentDifference& row : rows) {
        // Only profiles the deployment would create are judged, and a row that is already blocked
        // keeps its reason.
        if (row.key().metadata_type != *profile || row.change != ChangeKind::Add || !row.deployable) continue;
        auto flag = metadata::adaptation::profile_reference_filter::profile_custom_flag(row.source.document);
        // The row passes only if a result came back, it holds a flag, and that flag is true. A gap
        // at either level blocks the row just as a false flag does.
        if (flag && *flag && **flag) continue;
        block(row, std::string(kStandardProfile));
    }
}

// Runs over the rows twice because a field's row may come before the row of its object; the set of
// created objects must be complete before any field is judged.
void apply_field_unblock_policy(std::vector<ComponentDifference>& rows) {
    std::set<std::string, std::less<>> created_objects;
    for (const ComponentDifference& row : rows) {
        if (row.change == ChangeKind::Add && row.deployable && row.key().metadata_type.is_object_definition()) {
            created_objects.insert(row.key().name);
        }
    }
    for (ComponentDifference& row : rows) {
        if (row.key().metadata_type != MetadataType::CustomField) continue;
        // Matches the exact reason text set by the comparison, so fields blocked for another
        // reason stay blocked.
        if (!row.block_reason || *row.block_reason != comparison::kTargetObjectMissing) continue;
        const std::string object = row.key().to_field_key().object_api_name;
        // An object created in the same deployment wins over the packaged name test. In the other
        // branch the field stays blocked and only its reason becomes more precise.
        if (created_objects.contains(object)) {
            row.deployable = true;
            row.block_reason.reset();
        } else if (metadata_types::PACKAGED_FIELD_PATTERN.matches(object)) {
            row.block_reason = std::string(kPackageNotInstalled);
        }
    }
}

void apply_path_safety_policy(std::vector<ComponentDifference>& rows, metadata_types::LayoutComparisonMode mode) {
    for (ComponentDifference& row : rows) {
        if (!row.deployable) continue;
        std::string_view name = row.key().name;
        if (row.key().metadata_type == MetadataType::Layout && mode == metadata_types::LayoutComparisonMode::Elements) {
            // In this mode the row name carries an element after the layout's name, but the file
            // belongs to the layout, so the path uses the part before the separator. Without a
            // separator, find gives npos and the whole name is kept.
            name = name.substr(0, name.find(metadata_types::kLayoutElementSeparator));
        }
        auto paths = metadata_file_paths(row.key().metadata_type.descriptor().content_format, name);
        if (!paths) {
            block(row, std::string(kNoSafePath));
            continue;
        }
        for (const std::string& path : *paths) {
            if (!metadata_types::is_safe_relative_path_for(path, false)) {
                block(row,
                      fmt::format("This component cannot be deployed from this operating system: its metadata file "
                                  "path '{}' is not a safe path here.",
                                  escape_path_for_message(path)));
                // A row holds one reason, so the first unsafe path is the one reported.
                break;
            }
        }
    }
}

}  // namespace ambrel::app::compare
