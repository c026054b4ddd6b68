// Relative paths of a component's files for each content format, and the small value operations of
// the descriptor types.

#include <array>

#include "fmt/format.h"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "support/overloaded.hpp"

namespace ambrel::metadata_types {

namespace {

bool has_slash(std::string_view text) noexcept { return text.find('/') != std::string_view::npos; }

bool has_dot(std::string_view text) noexcept { return text.find('.') != std::string_view::npos; }

// A rendered path is used only when it is itself a safe relative path.
std::optional<std::string> checked(std::string path) {
    // Filters the finished path rather than its parts, so a name that passes the part checks is
    // still refused when the joined path fails the rule.
    if (!is_safe_relative_path(path)) return std::nullopt;
    return path;
}

// Needs a dotted name with text on both sides: "Account.Region__c" gives
// "objects/Account/fields/Region__c.field-meta.xml", while a name without a dot gives none.
std::optional<std::string> render_custom_field(std::string_view name) {
    const auto parts = split_once_dot(name);
    if (!parts || parts->first.empty() || parts->second.empty()) return std::nullopt;
    return fmt::format("objects/{}/fields/{}.field-meta.xml", parts->first, parts->second);
}

std::optional<std::string> render_directory_suffix(const PathTemplate::DirectorySuffix& t, std::string_view name) {
    // The name has to be a single path segment; a slash would place the file in a subdirectory of
    // the template's directory.
    if (name.empty() || has_slash(name) || !is_safe_relative_path(name)) return std::nullopt;
    return checked(fmt::format("{}/{}.{}-meta.xml", t.directory, name, t.suffix));
}

// The file sits below its object's folder. With directory "listViews" and suffix "listView",
// "Account.Open" becomes "objects/Account/listViews/Open.listView-meta.xml".
std::optional<std::string> render_object_child(const PathTemplate::ObjectChild& t, std::string_view name) {
    const auto parts = split_once_dot(name);
    if (!parts) return std::nullopt;
    const auto [object, child] = *parts;
    // A child that still holds a dot after the split is refused, and a slash on either side would
    // add a folder level to the path.
    if (object.empty() || child.empty() || has_dot(child) || has_slash(child) || has_slash(object)) {
        return std::nullopt;
    }
    return checked(fmt::format("objects/{}/{}/{}.{}-meta.xml", object, t.directory, child, t.suffix));
}

// Maps many members to one file: the child part decides only whether the name is accepted and
// never appears in the path. With directory "workflows" and suffix "workflow", "Case.First" and
// "Case.Second" both lead to "workflows/Case.workflow-meta.xml", provided the child names are
// valid. Callers therefore can't treat the path as unique to a member.
std::optional<std::string> render_container_child(const PathTemplate::ContainerChild& t, std::string_view name) {
    if (t.fixed_container) {
        // Every child lives in the one container document; the name only has to be a plain name.
        if (name.empty() || has_dot(name) || has_slash(name) || !is_safe_relative_path(name)) return std::nullopt;
        return checked(fmt::format("{}/{}.{}-meta.xml", t.directory, *t.fixed_container, t.suffix));
    }
    const auto parts = split_once_dot(name);
    if (!parts) return std::nullopt;
    const auto [container, child] = *parts;
    // The container becomes a path segment and is checked as one; the child is held to its own
    // name rule because it is only looked up inside the document.
    if (container.empty() || has_slash(container) || !is_safe_relative_path(container) ||
        !is_valid_container_child_name(child)) {
        return std::nullopt;
    }
    return checked(fmt::format("{}/{}.{}-meta.xml", t.directory, container, t.suffix));
}

// Path of the source itself, without the "-meta.xml" ending that decomposed_path adds for the same
// component: "classes/Foo.cls" here, "classes/Foo.cls-meta.xml" there.
std::optional<std::string> source_file_path(const ContentFormat::SourceFile& f, std::string_view name) {
    if (name.empty()) return std::nullopt;
    return fmt::format("{}/{}.{}", f.directory, name, f.suffix);
}

}  // namespace

// Suffixes are compared case-sensitively at the end of the name. With "__e" and "__mdt" excluded,
// "Order__e" is refused and "Order__c" admitted; an empty exclusion list admits everything.
bool NameFilter::admits(std::string_view name) const noexcept {
    return std::visit(support::Overloaded{
                          [](const None&) { return true; },
                          [&](const RequiredSuffix& f) { return name.ends_with(f.suffix); },
                          [&](const ExcludedSuffixes& f) {
                              for (const auto suffix : f.suffixes) {
                                  if (name.ends_with(suffix)) return false;
                              }
                              return true;
                          },
                      },
                      value);
}

// Each alternative applies its own name rule before building the path, and none means that the
// name can't belong to this kind of template.
std::optional<std::string> PathTemplate::render(std::string_view full_name) const {
    return std::visit(support::Overloaded{
                          [&](const CustomField&) { return render_custom_field(full_name); },
                          [&](const ObjectDefinition&) -> std::optional<std::string> {
                              if (full_name.empty()) return std::nullopt;
                              // The name is used twice, as folder and as file: "Account" gives
                              // "objects/Account/Account.object-meta.xml".
                              return fmt::format("objects/{0}/{0}.object-meta.xml", full_name);
                          },
                          [&](const Layout&) -> std::optional<std::string> {
                              if (!is_valid_layout_full_name(full_name)) return std::nullopt;
                              return fmt::format("layouts/{}.layout-meta.xml", full_name);
                          },
                          [&](const Flow&) -> std::optional<std::string> {
                              if (!is_valid_flow_full_name(full_name)) return std::nullopt;
                              return fmt::format("flows/{}.flow-meta.xml", full_name);
                          },
                          [&](const DirectorySuffix& t) { return render_directory_suffix(t, full_name); },
                          [&](const ObjectChild& t) { return render_object_child(t, full_name); },
                          [&](const ContainerChild& t) { return render_container_child(t, full_name); },
                      },
                      value);
}

std::string BundleUnsupported::message() const { return "BundleUnsupported"; }

// Has three outcomes that callers must tell apart: a path, a success holding no path when the name
// is unacceptable, and an error for bundles, which have no single XML file whatever the name is.
std::expected<std::optional<std::string>, BundleUnsupported> ContentFormat::decomposed_path(
    std::string_view full_name) const {
    using Result = std::expected<std::optional<std::string>, BundleUnsupported>;
    return std::visit(
        support::Overloaded{
            [&](const DecomposedXml& f) -> Result { return f.path_template.render(full_name); },
            [&](const SourceFile& f) -> Result {
                if (full_name.empty()) return std::optional<std::string>{};
                return fmt::format("{}/{}.{}-meta.xml", f.directory, full_name, f.suffix);
            },
            [&](const ContainerDocument& f) -> Result { return PathTemplate{f.container}.render(full_name); },
            [](const Bundle&) -> Result { return std::unexpected(BundleUnsupported{}); },
        },
        value);
}

// For source files this is the body, not its "-meta.xml" companion. Container documents and
// bundles give none.
std::optional<std::string> ContentFormat::edited_document_path(std::string_view full_name) const {
    if (const auto* f = std::get_if<DecomposedXml>(&value)) return f->path_template.render(full_name);
    if (const auto* f = std::get_if<SourceFile>(&value)) return source_file_path(*f, full_name);
    return std::nullopt;
}

std::optional<std::string> ContentFormat::body_path(std::string_view full_name) const {
    if (const auto* f = std::get_if<SourceFile>(&value)) return source_file_path(*f, full_name);
    return std::nullopt;
}

// Bundles need a second name because they hold several files: directory "lwc", bundle "card" and
// file "card.js" give "lwc/card/card.js".
std::optional<std::string> ContentFormat::bundle_file_path(std::string_view bundle_name,
                                                           std::string_view file_name) const {
    const auto* f = std::get_if<Bundle>(&value);
    if (f == nullptr || bundle_name.empty() || file_name.empty()) return std::nullopt;
    return fmt::format("{}/{}/{}", f->directory, bundle_name, file_name);
}

// The pointer refers into this object, so it is valid only while the format lives and keeps its
// current alternative. Null means that the format isn't decomposed XML.
const PathTemplate* ContentFormat::decomposed_template() const noexcept {
    const auto* f = std::get_if<DecomposedXml>(&value);
    return f != nullptr ? &f->path_template : nullptr;
}

// Exact, case-sensitive match. The two texts must stay equal to those that wire_id returns, or a
// written mode can't be read back.
std::optional<LayoutComparisonMode> LayoutComparisonMode::from_wire_id(std::string_view id) noexcept {
    if (id == "whole") return LayoutComparisonMode{Whole};
    if (id == "elements") return LayoutComparisonMode{Elements};
    return std::nullopt;
}

std::string_view LayoutComparisonMode::wire_id() const noexcept { return value_ == Whole ? "whole" : "elements"; }

}  // namespace ambrel::metadata_types
