#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/plan_parts.hpp"
#include "diagnostics/sanitize.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "platform_fs/below.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;
using metadata_types::ContentFormat;
using platform_fs::below::EntryKind;

constexpr std::string_view kSourceUnparsableSentence =
    "The source document of a container component could not be parsed.";
constexpr std::string_view kNoMatchingElementSentence =
    "The source document of a container component has no matching element.";

// Whether a bundle file (its path below main/default) is the bundle's definition: a "-meta.xml" directly in its
// folder.
bool is_bundle_definition(std::string_view path, std::string_view bundle_path) {
    return path.size() > bundle_path.size() + 1 && path.starts_with(bundle_path) && path[bundle_path.size()] == '/' &&
           path.ends_with(git::kMetaSuffix) && path.find('/', bundle_path.size() + 1) == std::string_view::npos;
}

// A file below a bundle's folder: its path in the repository and its kind.
struct BundleEntry {
    std::string path;
    EntryKind kind;
};

// Every entry the commit the deploy builds on holds below the bundle's folder at `bundle_directory` but links. A
// link or a file in the folder's place holds nothing.
std::vector<BundleEntry> bundle_entries(const TargetView& target, const std::string& bundle_directory) {
    std::vector<BundleEntry> found;
    for (auto& [path, entry] : target.places().committed_entries_below(bundle_directory)) {
        if (entry.mode == git::kLinkEntryMode) continue;
        found.push_back({std::move(path), is_regular_mode(entry.mode) ? EntryKind::Regular : EntryKind::Other});
    }
    return found;
}

// The tracked files of the bundle's folder (its location `bundle_directory`, its path below
// main/default `bundle_path`) that the new bundle lacks go; `expected` holds the new bundle's files
// below main/default. Where the compare said which files the target's bundle holds that the source's
// lacks (`removable`, paths in the bundle), only those go: a file it left out, because either side's
// rules exclude it, stays. What the write target tracks is what the commit it was checked out at holds,
// from the plan's one listing.
std::expected<void, GitError> plan_stale_files(const TargetView& target, const std::string& bundle_directory,
                                               const std::string& bundle_path, const std::set<std::string>& expected,
                                               const std::optional<std::set<std::string>>& removable,
                                               PlanBuilder& plan) {
    for (const BundleEntry& entry : bundle_entries(target, bundle_directory)) {
        const std::string relative_name =
            text::decode_lossy(std::string_view(entry.path).substr(bundle_directory.size() + 1));
        if (expected.contains(joined_path(bundle_path, relative_name))) continue;
        if (removable && !removable->contains(relative_name)) continue;
        const std::string staged = joined_path(bundle_directory, relative_name);
        if (!target.places().committed(staged) || target.rules_exclude(staged)) continue;
        plan.remove(staged, entry.path);
    }
    return {};
}

// The files of the bundle's folder at `bundle_directory` whose names (paths in the folder) go beyond ASCII, by
// their composed (NFC) form (none where the folder holds two names of one composed form).
std::map<std::string, std::string> normalised_bundle_names(const TargetView& target,
                                                           const std::string& bundle_directory) {
    std::map<std::string, std::string> names;
    for (const BundleEntry& entry : bundle_entries(target, bundle_directory)) {
        if (entry.kind != EntryKind::Regular) continue;
        std::string relative = entry.path.substr(bundle_directory.size() + 1);
        if (std::ranges::all_of(relative, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) continue;
        // Two names of one composed form: each file is its own, neither is the other's respelling.
        auto [kept, inserted] = names.emplace(text::compose(relative), relative);
        if (!inserted) kept->second.clear();
    }
    return names;
}

// A member of a container document (a label), taken from the source's document and set aside for the document
// that holds it.
std::expected<void, GitError> collect_container(const PlanContext& context, const Twins& twins,
                                                const domain::ComponentDifference& row,
                                                const ContentFormat::ContainerDocument& container,
                                                ContainerWrites& containers) {
    const std::string& name = row.source.key.name;
    auto document_path = ContentFormat{container}.decomposed_path(name);
    if (!document_path || !*document_path) return std::unexpected(GitError::undeliverable_component(name));
    const std::string path = **document_path;
    if (!metadata_types::is_safe_relative_path_for(path, false)) return std::unexpected(GitError::unsafe_path_at(path));
    if (!context.documents.split)
        return std::unexpected(GitError::command_failed(std::string(kSourceUnparsableSentence)));
    auto children = context.documents.split(row.source.document, row.source.source_path.native());
    if (!children) return std::unexpected(GitError::command_failed(std::string(kSourceUnparsableSentence)));
    const std::size_t dot = name.find('.');
    const std::string_view child_name =
        dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1);
    const auto found = std::ranges::find_if(*children, [&](const git::ContainerChild& child) {
        return child.element == container.child_element && child.full_name == child_name;
    });
    if (found == children->end())
        return std::unexpected(GitError::command_failed(std::string(kNoMatchingElementSentence)));
    auto [entry, inserted] = containers.try_emplace(path);
    if (inserted) entry->second.container_type = std::string(container.container_type);
    if (const auto twin = twins.rows.find(&row); twin != twins.rows.end()) {
        entry->second.failed.push_back(domain::ComponentDeploymentResult{row.source.key, twin->second, row.change,
                                                                         domain::ComponentDeploymentStatus::Failed});
        return {};
    }
    entry->second.children.push_back({std::string(container.child_element), found->full_name, found->xml});
    entry->second.components.emplace_back(row.source.key, row.change);
    return {};
}

}  // namespace

std::string excluded_sentence(const domain::ComponentKey& key, std::string_view path) {
    return fmt::format(fmt::runtime(kExcludedDestinationSentence), key.metadata_type.wire_id(),
                       diagnostics::sanitize::replace_control_characters(key.name),
                       diagnostics::sanitize::replace_control_characters(path));
}

std::expected<void, GitError> plan_row(const PlanContext& context, const TargetView& target, const Twins& twins,
                                       const domain::ComponentDifference& row, PlanBuilder& plan,
                                       ContainerWrites& containers) {
    plan.begin_row();
    const domain::MetadataComponent& source = row.source;
    const std::string& name = source.key.name;
    const metadata_types::TypeDescriptor& descriptor = source.key.metadata_type.descriptor();
    const ContentFormat& format = descriptor.content_format;
    if (const auto* container = std::get_if<ContentFormat::ContainerDocument>(&format.value)) {
        return collect_container(context, twins, row, *container, containers);
    }
    if (const auto twin = twins.rows.find(&row); twin != twins.rows.end()) {
        plan.fail(source.key, row.change, twin->second);
        return {};
    }
    if (auto twins = twin_bundle_files(row)) {
        plan.fail(source.key, row.change, std::move(*twins));
        return {};
    }
    // Each file of the row and its text, which the row keeps.
    std::vector<std::pair<std::string, std::string_view>> files;
    if (const auto* path_template = format.decomposed_template()) {
        auto path = path_template->render(name);
        if (!path) return std::unexpected(GitError::undeliverable_component(name));
        files.emplace_back(std::move(*path), source.document);
    } else if (const auto* file = std::get_if<ContentFormat::SourceFile>(&format.value)) {
        if (name.empty()) return std::unexpected(GitError::undeliverable_component(name));
        files.emplace_back(fmt::format("{}/{}.{}-meta.xml", file->directory, name, file->suffix), source.document);
        if (source.body)
            files.emplace_back(fmt::format("{}/{}.{}", file->directory, name, file->suffix), source.body->text);
    } else if (std::holds_alternative<ContentFormat::Bundle>(format.value)) {
        for (const auto& [file_name, content] : source.bundle_files) {
            auto path = name.empty() || file_name.empty() ? std::nullopt : format.bundle_file_path(name, file_name);
            if (!path) return std::unexpected(GitError::undeliverable_component(name));
            files.emplace_back(std::move(*path), content);
        }
    }
    for (const auto& [path, content] : files) {
        if (!metadata_types::is_safe_relative_path_for(path, false)) {
            return std::unexpected(GitError::unsafe_path_at(path));
        }
    }
    const bool is_bundle = std::holds_alternative<ContentFormat::Bundle>(format.value);
    const auto failed = [&](std::string message) {
        plan.fail(source.key, row.change, std::move(message));
        return std::expected<void, GitError>();
    };
    const auto* bundle = std::get_if<ContentFormat::Bundle>(&format.value);
    std::optional<std::string> bundle_path;
    if (bundle != nullptr && !name.empty()) {
        bundle_path = joined_path(bundle->directory, name);
        if (!metadata_types::is_safe_relative_path_for(*bundle_path, false)) {
            return std::unexpected(GitError::unsafe_path_at(*bundle_path));
        }
    }
    // Where the target keeps the component, wherever that is below a package directory: every file
    // of it goes there, never a second copy. `component` is its path below main/default (a bundle's
    // folder, a body, a document); each file's destination is the location followed by the rest of
    // the file's path.
    std::string component;
    std::vector<git::ComponentLocation> kept;
    if (bundle_path) {
        component = *bundle_path;
        kept = target.places().locations_of(component, true);
    } else if (const auto* file = std::get_if<ContentFormat::SourceFile>(&format.value)) {
        component = fmt::format("{}/{}.{}", file->directory, name, file->suffix);
        kept = target.places().locations_of(component, false);
        target.places().locations_of(component + std::string(git::kMetaSuffix), false);
        // A -meta.xml kept without its body: the body belongs beside it.
        if (auto lone = target.places().lone_body_of(component)) {
            if (std::ranges::none_of(kept, [&](const auto& location) { return location.path == lone->path; }))
                kept.push_back(std::move(*lone));
        }
    } else if (!files.empty()) {
        component = files.front().first;
        kept = target.places().locations_of(component, false);
    }
    if (kept.size() > 1) {
        return failed(fmt::format(fmt::runtime(kKeptTwiceSentence), source.key.metadata_type.wire_id(), name,
                                  git::two_places_words(kept[0], kept[1]),
                                  diagnostics::sanitize::replace_control_characters(context.branch),
                                  diagnostics::sanitize::replace_control_characters(kept[0].path),
                                  diagnostics::sanitize::replace_control_characters(kept[1].path)));
    }
    std::string location;
    if (kept.size() == 1) {
        location = kept.front().path;
    } else if (source.key.metadata_type.is_object_child_or_field() && !component.empty()) {
        location = target.new_object_child_location(component);
    } else {
        location = target.new_place(component);
    }
    const auto destination = [&](std::string_view path) {
        return location + std::string(path.substr(std::min(component.size(), path.size())));
    };
    // What stands on the way to each file, entry by entry as the commit holds it: a link is never written
    // through, a gitlink hands the file to a submodule; nothing of the row is written, and the others go ahead.
    for (const auto& [path, content] : files) {
        if (auto blocked = target.blocked_way(source.key, destination(path))) return failed(std::move(*blocked));
    }
    if (bundle_path) {
        if (auto blocked = target.blocked_way(source.key, location)) return failed(std::move(*blocked));
    }
    // A component the branch's own files do not keep may be kept where no file of it is read: behind a link, or
    // in a submodule the repository cannot read. A new place would be its second copy. A part of an object the
    // branch keeps goes into that object's folder, as the compare read the object there.
    if (kept.empty() && !component.empty() && !target.keeps_object_of(component)) {
        if (auto held = target.not_written(source.key, component)) return failed(std::move(*held));
    }
    if (auto other = target.spellings().other_letter_case(source.key, component, location))
        return failed(std::move(*other));
    if (kept.empty()) {
        if (auto twice = target.spellings().two_spellings(source.key.metadata_type.wire_id(), name, location)) {
            return failed(std::move(*twice));
        }
    }
    // The compare of the checked-out branch read its working tree: a component it found nowhere that
    // git keeps where the working tree holds nothing was never compared, and would be overwritten.
    if (kept.size() == 1 && row.change == domain::ChangeKind::Add && context.places.with_working_tree) {
        // A body's -meta.xml is the component's too: the compare read the component when either stands.
        const auto missing = [&](const std::string& path) {
            auto kind = platform_fs::below::entry_kind(context.repository, path);
            return kind && *kind == EntryKind::Missing;
        };
        const std::string& kept_path = kept.front().path;
        if (missing(kept_path) && missing(kept_path + std::string(git::kMetaSuffix))) {
            return failed(fmt::format(fmt::runtime(kNotComparedSentence), source.key.metadata_type.wire_id(), name,
                                      diagnostics::sanitize::replace_control_characters(context.branch),
                                      diagnostics::sanitize::replace_control_characters(kept.front().path)));
        }
    }
    // A link where the component lies (a file of it, its bundle's folder, a file in that folder) holds
    // nothing a deploy writes through or replaces: the row fails naming it, and the others go ahead, as for a
    // link further up (a type folder, a package directory) on the way.
    std::optional<std::string> link;
    for (const auto& [path, content] : files) {
        if (std::string written = destination(path); target.places().is_link(written)) {
            link = std::move(written);
            break;
        }
    }
    if (!link && bundle_path)
        link = target.places().is_link(location) ? location : target.places().link_below(location);
    if (link) {
        return failed(fmt::format(
            fmt::runtime(kLinkedDestinationSentence), diagnostics::sanitize::replace_control_characters(*link),
            diagnostics::sanitize::replace_control_characters(context.branch), source.key.metadata_type.wire_id(),
            diagnostics::sanitize::replace_control_characters(name)));
    }
    std::set<std::string> expected;
    struct Write {
        std::string path;
        std::string_view content;
        std::string received;
    };
    std::vector<Write> writes;
    // The first destination the target's .forceignore excludes that the component needs: the CLI
    // would never see it there, so nothing of the component is written.
    std::optional<std::string> excluded;
    // A bundle file the target keeps under another Unicode normalisation of the name the source gives is that
    // file (a file system folding normalisation holds the two as one, and the org reads one name): it is
    // written under the name the target keeps, never added beside it under the other.
    std::map<std::string, std::string> respelled;
    if (bundle_path) respelled = normalised_bundle_names(target, location);
    for (auto& [path, content] : files) {
        std::string received = path;
        if (!respelled.empty() && path.size() > bundle_path->size()) {
            const std::string relative = path.substr(bundle_path->size() + 1);
            const auto kept_name = respelled.find(text::compose(relative));
            if (kept_name != respelled.end() && !kept_name->second.empty() && kept_name->second != relative) {
                path = joined_path(*bundle_path, kept_name->second);
            }
        }
        expected.insert(path);
        std::string written = destination(path);
        if (!metadata_types::is_safe_relative_path_for(written, false)) {
            return std::unexpected(GitError::unsafe_path_at(written));
        }
        if (target.rules_exclude(written)) {
            // A bundle file the project excludes (a Jest test, a linter's settings) is not the
            // bundle's; the bundle's own definition is.
            if (is_bundle && !(bundle_path && is_bundle_definition(path, *bundle_path))) continue;
            if (!excluded) excluded = written;
            continue;
        }
        writes.push_back({std::move(written), std::move(content), std::move(received)});
    }
    if (is_bundle && !excluded && writes.empty() && !files.empty()) excluded = location;
    if (excluded) return failed(excluded_sentence(source.key, *excluded));
    for (Write& write : writes) {
        if (auto added = plan.write(std::move(write.path), write.content, Origin::Source, std::move(write.received));
            !added) {
            return std::unexpected(added.error());
        }
    }
    if (bundle_path && !files.empty()) {
        if (auto stale = plan_stale_files(target, location, *bundle_path, expected, row.removed_bundle_files, plan);
            !stale)
            return std::unexpected(stale.error());
    }
    plan.succeed(source.key, row.change);
    return {};
}

}  // namespace ambrel::deployment::git_deploy
