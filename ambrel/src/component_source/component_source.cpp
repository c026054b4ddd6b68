/*
 * Finds the requested component among the comparison rows, derives its relative paths from the
 * type's content format and reads the texts of both sides. Control runs from the row match to the
 * path derivation to the is_safe check, and files are read after that. On disk, ProjectFolder
 * reaches read_text_file directly for single files and through collect_bundle_texts for folders. A
 * file that cannot be read leaves its text unset and is not an error; errors stand for a missing
 * row, an unsupported type or an unusable path.
 */
#include "component_source/component_source.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "metadata_types/name_rules.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::component_source {
namespace {

namespace fs = std::filesystem;
using metadata_types::ContentFormat;

ComponentSourceError not_in_comparison() { return {ComponentSourceError::Kind::NotInComparison}; }
ComponentSourceError unsupported_type() { return {ComponentSourceError::Kind::UnsupportedType}; }

bool is_safe(std::string_view path) { return metadata_types::is_safe_relative_path_for(path, false); }

// Reads a whole regular file as UTF-8 text. Opened without blocking so that a FIFO planted in a
// project cannot stall the request; `follow_links` is false for files inside the projects, whose
// links must not lead the viewer out of them.
std::optional<std::string> read_text_file(const fs::path& path, bool follow_links) {
    // A file above the document limit is never read whole, so it is never sent.
    auto bytes = platform_fs::files::read_regular_file(
        path, metadata_types::kMaxComponentDocumentBytes,
        follow_links ? platform_fs::files::LinkPolicy::Followed : platform_fs::files::LinkPolicy::NotFollowed);
    // Text that is not valid UTF-8 counts as unreadable, and the caller cannot tell it from a
    // missing file.
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

fs::path source_folder_of(const fs::path& project_root) { return project_root / kProjectSourceFolder; }

// The relative paths of the document (and sidecar) to show for one component.
struct DerivedPaths {
    std::string document;
    std::optional<std::string> metadata;
};

}  // namespace

std::string ComponentSourceError::message() const {
    switch (kind) {
        case Kind::NotInComparison: return "The requested component is not part of the active comparison.";
        case Kind::UnsupportedType: return "Viewing this metadata type is not supported yet.";
    }
    // Reached just for a value outside the enumerators; the switch has no default, so compilers
    // can warn when a Kind is added.
    return "The requested component is not part of the active comparison.";
}

std::optional<std::string> read_component(const fs::path& project_root, std::string_view relative_path) {
    // The path is joined as given, and an absolute one would replace the root, so it has to be a
    // checked relative path; resolve_component_source runs is_safe first.
    return read_text_file(source_folder_of(project_root) / relative_path, false);
}

void collect_bundle_texts(const fs::path& folder, std::string_view prefix, std::map<std::string, std::string>& texts) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return;
    std::vector<fs::path> paths;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        // A walk that fails partway keeps the entries found so far.
        if (error) break;
        paths.push_back(entries->path());
    }
    // Directory iteration order is unspecified. Sorting fixes which file wins when two names
    // decode to the same text: the later one replaces the earlier.
    std::sort(paths.begin(), paths.end());

    for (const fs::path& path : paths) {
        const std::string file_name = text::decode_lossy(path.filename().string());
        const std::string relative = prefix.empty() ? file_name : fmt::format("{}/{}", prefix, file_name);
        // Skipping a directory here leaves out everything below it as well.
        if (!is_safe(relative)) continue;
        std::error_code status_error;
        // symlink_status describes the link and not its destination, so a link matches neither
        // branch below and is passed over, which also keeps the recursion from looping through
        // links.
        const fs::file_status status = fs::symlink_status(path, status_error);
        if (status_error) continue;
        if (fs::is_regular_file(status)) {
            if (auto content = read_text_file(path, false)) texts.insert_or_assign(relative, std::move(*content));
        } else if (fs::is_directory(status)) {
            collect_bundle_texts(path, relative, texts);
        }
    }
}

std::optional<std::string> joined_bundle(const std::map<std::string, std::string>& files) {
    if (files.empty()) return std::nullopt;
    std::string joined;
    for (const auto& [relative, content] : files) {
        joined += fmt::format("=== {} ===\n", relative);
        joined += content;
        // The empty test must come first, since back() on an empty string is undefined. A file
        // "a.js" with the text "x" becomes "=== a.js ===\nx\n\n".
        if (content.empty() || content.back() != '\n') joined += '\n';
        joined += '\n';
    }
    return joined;
}

std::optional<std::string> read_bundle(const fs::path& project_root, std::string_view folder) {
    return joined_bundle(ProjectFolder(project_root).files_below(folder));
}

std::optional<std::string> ProjectFolder::file(std::string_view relative_path) const {
    return read_component(project_root_, relative_path);
}

std::map<std::string, std::string> ProjectFolder::files_below(std::string_view folder) const {
    std::map<std::string, std::string> texts;
    const fs::path bundle = source_folder_of(project_root_) / folder;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(bundle, error);
    if (error || !fs::is_directory(status)) return texts;
    collect_bundle_texts(bundle, "", texts);
    return texts;
}

std::expected<ComponentSource, ComponentSourceError> resolve_component_source(
    std::span<const domain::ComponentDifference> rows, std::string_view source_label, std::string_view target_label,
    const fs::path& source_project_root, const fs::path& target_project_root,
    metadata_types::MetadataType metadata_type, std::string_view name, const std::optional<fs::path>& source_override) {
    // Both temporary folders live until the call returns, and the result owns its strings, so
    // nothing refers to them afterwards.
    return resolve_component_source(rows, source_label, target_label, ProjectFolder(source_project_root),
                                    ProjectFolder(target_project_root), metadata_type, name, source_override);
}

std::expected<ComponentSource, ComponentSourceError> resolve_component_source(
    std::span<const domain::ComponentDifference> rows, std::string_view source_label, std::string_view target_label,
    const ProjectFiles& source_files, const ProjectFiles& target_files, metadata_types::MetadataType metadata_type,
    std::string_view name, const std::optional<fs::path>& source_override) {
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const domain::ComponentDifference& candidate) {
        return candidate.key().metadata_type == metadata_type && candidate.key().name == name;
    });
    if (row == rows.end()) return std::unexpected(not_in_comparison());
    // Record-data rows have no type descriptor and no file in the projects.
    if (metadata_type.is_data_record()) return std::unexpected(unsupported_type());

    // Without a separator find gives npos and substr keeps the whole name.
    // "Account-Main::field:Name" becomes "Account-Main", so the element rows of one layout show
    // the same document.
    const std::string_view cut_name = name.substr(0, name.find(metadata_types::kLayoutElementSeparator));
    const ContentFormat& format = metadata_type.descriptor().content_format;

    ComponentSource result{.source_label = std::string(source_label), .target_label = std::string(target_label)};

    if (const auto* bundle = std::get_if<ContentFormat::Bundle>(&format.value)) {
        // An empty name would address the directory that holds the bundles rather than one bundle.
        if (cut_name.empty()) return std::unexpected(not_in_comparison());
        const std::string folder = fmt::format("{}/{}", bundle->directory, cut_name);
        if (!is_safe(folder)) return std::unexpected(not_in_comparison());
        // This branch returns before `source_override` is looked at, so a bundle's source text
        // comes from the project files.
        result.source_text = joined_bundle(source_files.files_below(folder));
        result.target_text = joined_bundle(target_files.files_below(folder));
        return result;
    }

    DerivedPaths paths;
    const auto* source_file = std::get_if<ContentFormat::SourceFile>(&format.value);
    // An empty name takes the other branch, where decomposed_path decides the outcome.
    if (source_file != nullptr && !cut_name.empty()) {
        // The directory "classes", the name "Foo" and the suffix "cls" give "classes/Foo.cls" and
        // the sidecar "classes/Foo.cls-meta.xml".
        paths.document = fmt::format("{}/{}.{}", source_file->directory, cut_name, source_file->suffix);
        paths.metadata = fmt::format("{}/{}.{}-meta.xml", source_file->directory, cut_name, source_file->suffix);
    } else {
        const auto decomposed = format.decomposed_path(cut_name);
        // Two levels of absence: no outer value means the type has no single document to show,
        // while an empty inner value means no path comes from this name.
        if (!decomposed) return std::unexpected(unsupported_type());
        if (!decomposed->has_value()) return std::unexpected(not_in_comparison());
        paths.document = std::move(**decomposed);
    }
    if (!is_safe(paths.document) || (paths.metadata && !is_safe(*paths.metadata))) {
        return std::unexpected(not_in_comparison());
    }

    // Links are followed for the override, unlike for project files. An override that cannot be
    // read leaves the source text unset; the project's file is not used in its place.
    result.source_text = source_override ? read_text_file(*source_override, true) : source_files.file(paths.document);
    result.target_text = target_files.file(paths.document);
    if (paths.metadata) {
        result.source_metadata_text = source_files.file(*paths.metadata);
        result.target_metadata_text = target_files.file(*paths.metadata);
    }
    return result;
}

}  // namespace ambrel::component_source
