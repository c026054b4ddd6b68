/*
 * Writes metadata components as files below a package directory, choosing the route by the content
 * format of each component's type. Bundles are written file by file and documents together with
 * their optional body, while container children are first gathered by destination and rendered
 * into one document each after the loop. Except for bundles, verify_component_destination first
 * derives the destination and compares it with the place the component was read from. Errors
 * travel back as text and the first one ends the run; files written before it stay in place.
 */
#include "deployment/component_batch/component_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <variant>

#include <fmt/format.h>
#include <re2/re2.h>

#include "metadata/readers/container_child_reader.hpp"
#include "metadata/retrieve/manifest/api_versions.hpp"
#include "metadata_types/name_rules.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::component_batch {
namespace {

using metadata_types::ContentFormat;
using metadata_types::PathTemplate;
using Outcome = std::expected<void, std::string>;

// The children collected for one container document.
struct ContainerPackage {
    // Passed to the renderer with the children; taken from the format of the child that creates
    // the entry.
    std::string root;
    // (child element, component full name, child XML), in insertion order until rendered.
    std::vector<std::tuple<std::string, std::string, std::string>> children;
};

std::string unsafe_path(std::string_view path) { return fmt::format("{}: {}", kUnsafePath, path); }

// lstat looks at the entry itself, so a symbolic link to a directory yields false, as does a
// missing path.
bool is_directory_no_follow(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Empty parts are kept, and an empty path gives one empty part, so the result always has a last
// element. The parts are views into path, whose text must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Creates the parent folders and the file, and checks what was written is a regular file.
Outcome write_destination(const std::filesystem::path& package_dir, std::string_view relative, std::string_view bytes,
                          std::string_view no_parent, std::string_view not_regular) {
    // Joining with an absolute path would discard package_dir, so relative must not begin with a
    // slash.
    const std::filesystem::path destination = package_dir / kMainDefault / std::filesystem::path(std::string(relative));
    if (!destination.has_parent_path()) return std::unexpected(std::string(no_parent));
    std::error_code error;
    std::filesystem::create_directories(destination.parent_path(), error);
    if (error) return std::unexpected(error.message());
    // An existing file is an error here, so two components that lead to the same destination fail
    // at the second instead of overwriting the first.
    if (auto written = write_new_file(destination, bytes)) return std::unexpected(written.message());
    if (!component_batch::is_regular_file(destination)) return std::unexpected(std::string(not_regular));
    return {};
}

// Writes nothing itself: it finds the component's own element in its container document and adds
// that XML to containers, for package_metadata_components to write later.
Outcome package_container_child(const ContentFormat::ContainerDocument& format,
                                const metadata_types::TypeDescriptor& descriptor,
                                const domain::MetadataComponent& component,
                                std::map<std::string, ContainerPackage>& containers) {
    auto relative = verify_component_destination(descriptor, component);
    if (!relative) return std::unexpected(std::move(relative.error()));
    if (text::trim(component.document).empty()) return std::unexpected(std::string(kSnapshotEmpty));
    auto split = metadata::readers::container_child_reader::split_container_document_reporting_root(
        component.document, component.source_path.string());
    if (!split) return std::unexpected(std::string(kSnapshotUnparsed));
    const std::string& full_name = component.key.name;
    const auto dot = full_name.find('.');
    // The member is what follows the first dot: "Account.Region" looks for "Region", and a name
    // without a dot is used whole.
    const std::string_view member =
        dot == std::string::npos ? std::string_view(full_name) : std::string_view(full_name).substr(dot + 1);
    const auto& children = split->second;
    // Both the element and the name must agree, since children of different kinds in one container
    // may share a name.
    const auto child = std::find_if(children.begin(), children.end(), [&](const auto& candidate) {
        return candidate.element == format.child_element && candidate.full_name == member;
    });
    if (child == children.end()) return std::unexpected(std::string(kNoMatchingElement));
    // The map is keyed by destination, so children of the same container meet in one entry and end
    // up in one file.
    auto [entry, created] = containers.try_emplace(*relative);
    if (created) entry->second.root = std::string(format.container_type);
    entry->second.children.emplace_back(std::string(format.child_element), full_name, child->xml);
    return {};
}

Outcome package_bundle(const ContentFormat& format, const domain::MetadataComponent& component,
                       const std::filesystem::path& package_dir) {
    // Bundles do not pass through verify_component_destination, which refuses their format, so the
    // name is checked here.
    if (!re2::RE2::FullMatch(component.key.name, api_name())) return std::unexpected(std::string(kInvalidName));
    if (component.bundle_files.empty()) return std::unexpected(std::string(kBundleEmpty));
    for (const auto& [file_name, content] : component.bundle_files) {
        auto relative = format.bundle_file_path(component.key.name, file_name);
        if (!relative) return std::unexpected(std::string(kNoBundlePath));
        // Checked for each file, because the path depends on the file name from the bundle as well
        // as on the component's name.
        if (!metadata_types::is_safe_relative_path_for(*relative, false))
            return std::unexpected(unsafe_path(*relative));
        if (auto written = write_destination(package_dir, *relative, content, kBundleNoParent, kBundleNotRegular);
            !written) {
            return written;
        }
    }
    return {};
}

Outcome package_document(const metadata_types::TypeDescriptor& descriptor, const domain::MetadataComponent& component,
                         const std::filesystem::path& package_dir) {
    auto relative = verify_component_destination(descriptor, component);
    if (!relative) return std::unexpected(std::move(relative.error()));
    if (auto written =
            write_destination(package_dir, *relative, component.document, kDocumentNoParent, kDocumentNotRegular);
        !written) {
        return written;
    }
    // A component without a body is complete once its document is written.
    if (!component.body) return {};
    auto body_path = descriptor.content_format.body_path(component.key.name);
    if (!body_path) return std::unexpected(std::string(kNoBodyPath));
    const std::string recorded = component.body->path.generic_string();
    // The recorded body path must equal the path derived from the component's name, character for
    // character, so a body read from elsewhere is not packaged under this name.
    if (!text::is_valid_utf8(recorded) || recorded != *body_path) return std::unexpected(std::string(kBodyMismatch));
    return write_destination(package_dir, *body_path, component.body->text, kBodyNoParent, kBodyNotRegular);
}

Outcome package_metadata_component(const domain::MetadataComponent& component, const std::filesystem::path& package_dir,
                                   std::map<std::string, ContainerPackage>& containers) {
    const auto& descriptor = component.key.metadata_type.descriptor();
    const auto& format = descriptor.content_format;
    if (const auto* container = std::get_if<ContentFormat::ContainerDocument>(&format.value)) {
        return package_container_child(*container, descriptor, component, containers);
    }
    if (std::holds_alternative<ContentFormat::Bundle>(format.value)) {
        return package_bundle(format, component, package_dir);
    }
    // Decomposed XML and source files come here; both have a destination that
    // verify_component_destination can derive.
    return package_document(descriptor, component, package_dir);
}

}  // namespace

const re2::RE2& api_name() {
    // Compiled once, on the first call, and shared afterwards; the initialisation of a local
    // static is thread-safe.
    static const re2::RE2 compiled{re2::StringPiece(kApiNamePattern.data(), kApiNamePattern.size())};
    return compiled;
}

// Returns an empty error code on success, so callers treat a code that tests true as the failure.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    platform_fs::files::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(kNewFileMode)));
    if (!fd) return platform_fs::files::last_error();
    if (auto error = platform_fs::files::write_all(fd.get(), bytes)) return error;
    // The result of closing is passed on because a write error may only surface there.
    return fd.close();
}

// A symbolic link is not followed and counts as not regular, even when its target is a regular
// file.
bool is_regular_file(const std::filesystem::path& path) noexcept {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The order of the cases matters: layouts, profiles, container children and generic types return
// with their own rule, and only the remaining types reach the check by dotted parts.
bool valid_component_full_name(metadata_types::MetadataType type, std::string_view full_name) {
    const metadata_types::TypeDescriptor& descriptor = type.descriptor();
    const auto& format = descriptor.content_format.value;
    if (const auto* xml = std::get_if<ContentFormat::DecomposedXml>(&format);
        xml != nullptr && std::holds_alternative<PathTemplate::Layout>(xml->path_template.value)) {
        return metadata_types::is_valid_layout_full_name(full_name);
    }
    if (descriptor.api_name == "Profile") return metadata_types::is_valid_profile_full_name(full_name);
    if (const auto* container = std::get_if<ContentFormat::ContainerDocument>(&format)) {
        return metadata_types::is_valid_container_child_full_name(full_name,
                                                                  container->container.fixed_container.has_value());
    }
    // A generic member is deployed under the name the retrieve and a branch's listing admit (hyphens,
    // blanks and apostrophes included), so a compare never shows a row that no package could carry.
    if (type.is_generic()) return metadata_types::is_valid_member_name(type, full_name);
    // Each part between dots is matched separately: "A.B" tests "A" and then "B", and the first
    // part that does not match rejects the whole name.
    std::size_t start = 0;
    while (true) {
        const auto dot = full_name.find('.', start);
        const auto part = full_name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (!re2::RE2::FullMatch(re2::StringPiece(part.data(), part.size()), api_name())) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Renders the relative destination from the full name, then walks the source path upwards to
// confirm that it ends in the same folders and file name. Returns that relative path, or the text
// of the first check that failed.
std::expected<std::string, std::string> verify_component_destination(const metadata_types::TypeDescriptor& descriptor,
                                                                     const domain::MetadataComponent& component) {
    const std::string& full_name = component.key.name;
    std::optional<std::string> relative;
    const auto& format = descriptor.content_format.value;
    if (const auto* xml = std::get_if<ContentFormat::DecomposedXml>(&format)) {
        relative = xml->path_template.render(full_name);
    } else if (const auto* source = std::get_if<ContentFormat::SourceFile>(&format)) {
        // An empty name leaves relative unset and so ends as kNoDestination. With directory
        // "classes", suffix "cls" and name "Foo" the result is "classes/Foo.cls-meta.xml".
        if (!full_name.empty())
            relative = fmt::format("{}/{}.{}-meta.xml", source->directory, full_name, source->suffix);
    } else if (const auto* container = std::get_if<ContentFormat::ContainerDocument>(&format)) {
        // This is the path of the container document, not of the child, which is why several
        // children can share it.
        relative = PathTemplate{container->container}.render(full_name);
    } else {
        return std::unexpected(std::string(kBundleUnsupported));
    }
    if (!relative) return std::unexpected(std::string(kNoDestination));
    if (!metadata_types::is_safe_relative_path_for(*relative, false)) return std::unexpected(unsafe_path(*relative));
    if (!valid_component_full_name(component.key.metadata_type, full_name))
        return std::unexpected(std::string(kInvalidName));

    const auto parts = split_path(*relative);
    // The path is made absolute and normalized first, so that the comparison by name below sees
    // real folder names rather than "." or "..".
    const std::filesystem::path source = metadata::retrieve::manifest::absolute_normalized(component.source_path);
    if (!source.has_filename() || text::decode_lossy(source.filename().string()) != parts.back()) {
        return std::unexpected(std::string(kSourceNameMismatch));
    }
    std::filesystem::path ancestor = source.parent_path();
    // Starts at the part before the file name. For "a/b/c.xml" and the source "/repo/a/b/c.xml" it
    // compares "b", then "a", and stops; folders above, such as "/repo", are not examined.
    for (auto part = parts.rbegin() + 1; part != parts.rend(); ++part) {
        if (!ancestor.has_filename() || ancestor.filename().string() != *part) {
            return std::unexpected(std::string(kSourcePathMismatch));
        }
        // A linked folder is refused even when its name fits, because the check does not follow
        // links.
        if (!is_directory_no_follow(ancestor)) return std::unexpected(std::string(kSourceAncestry));
        ancestor = ancestor.parent_path();
    }
    if (!component_batch::is_regular_file(source)) return std::unexpected(std::string(kSourceNotRegular));
    // A document that is blank after trimming is refused even though its source file exists.
    if (text::trim(component.document).empty()) return std::unexpected(std::string(kSnapshotEmpty));
    // The parts are views into this string, so it may be moved only now that they are no longer
    // used.
    return std::move(*relative);
}

std::expected<void, std::string> package_metadata_components(const std::vector<domain::MetadataComponent>& components,
                                                             const std::filesystem::path& package_dir) {
    std::map<std::string, ContainerPackage> containers;
    for (const auto& component : components) {
        // Returning here also drops the containers gathered so far, so none of their documents is
        // written.
        if (auto packaged = package_metadata_component(component, package_dir, containers); !packaged) return packaged;
    }
    // Container documents go last, once every child of the package is known.
    for (auto& [relative, container] : containers) {
        // Sorting by child element and then by full name makes the document independent of the
        // order of components; children equal in both keep their input order.
        std::stable_sort(container.children.begin(), container.children.end(), [](const auto& a, const auto& b) {
            return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
        });
        std::vector<std::string> xml;
        xml.reserve(container.children.size());
        // The XML is moved out only after sorting, and the children are not read again.
        for (auto& child : container.children) xml.push_back(std::move(std::get<2>(child)));
        const std::string document =
            metadata::readers::container_child_reader::render_container_document(container.root, xml);
        // The destination was already verified for each child that was added, so it is used here
        // as it stands.
        if (auto written = write_destination(package_dir, relative, document, kDocumentNoParent, kDocumentNotRegular);
            !written) {
            return written;
        }
    }
    return {};
}

}  // namespace ambrel::deployment::component_batch
