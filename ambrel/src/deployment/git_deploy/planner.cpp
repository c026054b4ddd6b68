#include "deployment/git_deploy/planner.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/spellings.hpp"
#include "diagnostics/sanitize.hpp"
#include "git/component_index.hpp"
#include "git/fls.hpp"
#include "git/force_ignore.hpp"
#include "git/layout.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "platform_fs/below.hpp"
#include "platform_fs/files.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;
using metadata_types::ContentFormat;
using platform_fs::below::EntryKind;

constexpr std::string_view kDefaultProjectFile =
    "{{\n  \"packageDirectories\": [\n    {{ \"path\": \"{}\", \"default\": true }}\n  ],\n"
    "  \"sourceApiVersion\": \"{}\"\n}}\n";
constexpr std::string_view kSourceUnparsableSentence =
    "The source document of a container component could not be parsed.";
constexpr std::string_view kNoMatchingElementSentence =
    "The source document of a container component has no matching element.";
constexpr std::string_view kTargetUnparsableSentence =
    "The container document {} in the target branch could not be parsed.";
constexpr std::string_view kReadFileStep = "Could not read the metadata file";
constexpr std::string_view kReadBundleStep = "Could not read the bundle directory";
constexpr std::string_view kGitignoreName = ".gitignore";
constexpr std::string_view kAttributesName = ".gitattributes";

metadata_types::MetadataType permission_container_type(domain::FlsContainerKind kind) {
    const auto type = metadata_types::generic_type_by_api_name(
        kind == domain::FlsContainerKind::Profile ? "Profile" : "PermissionSet");
    support::require(type.has_value(), "the catalogue holds the permission container types");
    return *type;
}

std::string join(std::string_view a, std::string_view b) { return fmt::format("{}/{}", a, b); }

struct ContainerWrite {
    std::vector<git::IncomingContainerChild> children;
    std::vector<std::pair<domain::ComponentKey, domain::ChangeKind>> components;
    std::string container_type;
    // The rows of the document that failed before it was placed (a member another row spells in another
    // letter case), in row order.
    std::vector<domain::ComponentDeploymentResult> failed;
};

domain::ComponentDeploymentResult succeeded(const domain::ComponentKey& key, domain::ChangeKind change) {
    return domain::ComponentDeploymentResult{key, {}, change, domain::ComponentDeploymentStatus::Succeeded};
}

domain::ComponentDeploymentResult failed_result(const domain::ComponentKey& key, domain::ChangeKind change,
                                                std::string message) {
    return domain::ComponentDeploymentResult{key, std::move(message), change,
                                             domain::ComponentDeploymentStatus::Failed};
}

class Planner {
public:
    explicit Planner(const PlanContext& context)
        : gateway_(context.gateway),
          documents_(context.documents),
          file_system_(context.file_system),
          repository_(context.repository),
          target_(context.target),
          branch_(context.branch),
          source_(context.places),
          folder_cache_(context.folder_cache) {}

    std::expected<Plan, GitError> plan(const std::vector<domain::ComponentDifference>& rows,
                                       const FlsDocuments& fls_documents) {
        if (auto project = plan_project_file(); !project) return std::unexpected(project.error());
        twins_ = find_twins(rows, fls_documents);
        for (const domain::ComponentDifference& row : rows) {
            if (auto planned = plan_row(row); !planned) return std::unexpected(planned.error());
        }
        if (auto containers = plan_containers(); !containers) return std::unexpected(containers.error());
        if (auto permissions = plan_permissions(fls_documents); !permissions) {
            return std::unexpected(permissions.error());
        }
        plan_.package_directories = prefixes_;
        plan_.places = places_.asked();
        plan_.places.insert(rule_files_.begin(), rule_files_.end());
        // The staging takes each file in through the attributes of every folder on its way: the compare of
        // the checked-out branch read them too.
        for (const std::string& path : plan_.staged) {
            for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
                 slash = path.rfind('/', slash - 1)) {
                if (!plan_.attribute_files.insert(join(path.substr(0, slash), kAttributesName)).second) break;
            }
        }
        if (!plan_.staged.empty()) plan_.attribute_files.insert(std::string(kAttributesName));
        for (const std::string& file : plan_.attribute_files) plan_.places.insert(Place{file, false});
        plan_.components = places_.asked_components();
        plan_.ignore = ignore_;
        for (const Action& action : plan_.actions) {
            const auto* write = std::get_if<WriteFile>(&action);
            if (write == nullptr) continue;
            if (auto entry = places_.committed_entry(write->path)) plan_.start_entries[write->path] = std::move(*entry);
        }
        return std::move(plan_);
    }

private:
    std::expected<void, GitError> add_write(std::string path, std::string content) {
        if (auto checked = check_destination(file_system_, target_, path, folder_cache_); !checked) {
            return std::unexpected(checked.error());
        }
        const std::size_t slash = path.rfind('/');
        if (std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1) == kGitignoreName) {
            plan_.writes_gitignore = true;
        }
        plan_.staged.insert(path);
        row_paths_.push_back(path);
        plan_.actions.emplace_back(WriteFile{std::move(path), std::move(content)});
        return {};
    }

    std::expected<void, GitError> plan_project_file() {
        auto text = platform_fs::below::read_file(target_, kProjectFile);
        if (!text && text.error() == std::errc::no_such_file_or_directory) {
            package_directory_ = std::string(kDefaultPackageDirectory);
            prefixes_ = {package_directory_};
            if (auto read = read_places(); !read) return read;
            return add_write(std::string(kProjectFile), fmt::format(fmt::runtime(kDefaultProjectFile),
                                                                    kDefaultPackageDirectory, kDefaultApiVersion));
        }
        if (!text || !text::is_valid_utf8(*text)) return std::unexpected(GitError::unparsable_manifest_paths({}));
        // The project file is read as a compare of the branch reads it.
        git::ParsedSfdxProject parsed = git::SfdxLayout::from_text(*text);
        if (!parsed.layout) return std::unexpected(GitError::unparsable_manifest_paths(parsed.refused));
        // A package directory the layout refuses is never read: a component kept there would get a
        // second copy in a directory that is read.
        if (!parsed.layout->refused_directories.empty()) {
            return std::unexpected(GitError::unparsable_manifest_paths(parsed.layout->refused_directories));
        }
        prefixes_ = std::move(parsed.layout->package_directories);
        package_directory_ = prefixes_.at(parsed.layout->default_directory);
        return read_places();
    }

    // The target's .forceignore files, as a compare of the branch reads them (the nearest upward from
    // each package directory): a file they exclude is part of no component, so the deploy neither
    // writes it nor removes it. The checked-out branch's are read from the user's working tree, as the
    // compare read them (one that git ignores included, which the guards then refuse), and from the
    // write target where the working tree holds none (a sparse checkout); any other branch's from the
    // write target.
    std::expected<void, GitError> read_force_ignore() {
        const auto read_one = [this](const std::string& path) -> std::expected<std::string, GitError> {
            auto text = platform_fs::below::read_file(target_, path);
            if (source_.with_working_tree) {
                auto working = platform_fs::below::read_file(repository_, path);
                if (working || (working.error() != std::errc::no_such_file_or_directory &&
                                working.error() != std::errc::not_a_directory)) {
                    text = std::move(working);
                }
            }
            // A file where a folder on the way should be holds no .forceignore either.
            if (!text &&
                (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::not_a_directory)) {
                return std::unexpected(GitError(GitError::Kind::FileNotFound, path));
            }
            if (!text) return std::unexpected(GitError::unreadable_file(path, branch_, text.error()));
            if (!text::is_valid_utf8(*text)) return std::unexpected(GitError::not_utf8_text(path, branch_));
            return std::move(*text);
        };
        // A folder the target keeps only under another spelling ("Force-App" for "force-app") holds the
        // rules a file system folding letter case reads there, and so does a file kept under another
        // spelling of its own name (".ForceIgnore").
        const auto read = [&](const std::string& path) -> std::expected<std::string, GitError> {
            auto text = read_one(path);
            if (text || text.error().kind() != GitError::Kind::FileNotFound) return text;
            const std::string kept = kept_file(path);
            return kept == path ? text : read_one(kept);
        };
        const auto names_in = [&](const std::string& folder) -> std::expected<std::vector<std::string>, GitError> {
            const std::string kept = folder.empty() ? folder : places_.kept_spelling(folder);
            std::set<std::string> names;
            for (const std::filesystem::path* root : {&target_, source_.with_working_tree ? &repository_ : nullptr}) {
                if (root == nullptr) continue;
                auto entries = platform_fs::below::list_folder(*root, kept);
                if (!entries) continue;
                for (auto& [name, kind] : *entries) {
                    if (kind == EntryKind::Regular) names.insert(std::move(name));
                }
            }
            return std::vector<std::string>(names.begin(), names.end());
        };
        std::vector<std::string> respelled_files;
        auto ignore = git::ForceIgnore::for_project(
            prefixes_,
            git::ForceIgnore::folded_reader(read, names_in,
                                            [&](const std::string& path) { respelled_files.push_back(path); }),
            git::BranchSide::Target, branch_);
        if (!ignore) return std::unexpected(std::move(ignore.error()));
        ignore_ = std::move(*ignore);
        for (const std::string& file : respelled_files) rule_files_.insert(Place{kept_file(file), false});
        // Each place a .forceignore of the package directories may lie decided what the plan leaves
        // alone: one that changes, comes or goes changes the plan.
        for (std::string& file : git::ForceIgnore::candidate_files(prefixes_)) {
            rule_files_.insert(Place{kept_file(file), false});
            rule_files_.insert(Place{std::move(file), false});
        }
        return {};
    }

    std::expected<void, GitError> read_places() {
        auto places = TargetPlaces::list(gateway_, source_, prefixes_);
        if (!places) return std::unexpected(places.error());
        places_ = std::move(*places);
        if (auto ignore = read_force_ignore(); !ignore) return ignore;
        return places_.locate(ignore_);
    }

    // `path` (a repository path) with its folders spelled as the target keeps them.
    std::string kept_file(std::string_view path) const {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string_view::npos) return std::string(path);
        return join(places_.kept_spelling(path.substr(0, slash)), path.substr(slash + 1));
    }

    // Whether the target's .forceignore excludes `path`: below a package directory it keeps under another
    // spelling, as that directory's rules judge it.
    bool rules_exclude(std::string_view path) const { return ignore_.denies(places_.project_spelled(path)); }

    std::string package_prefix() const { return join(package_directory_, git::kMainDefault); }

    Spellings spellings() const { return Spellings(places_, branch_); }

    // Where a new component (its path below main/default) goes: below main/default of the deploy's own
    // package directory, in the folders the target keeps under another spelling of their names, as far as
    // its type's folder (a new class into "Classes/" rather than a second folder "classes/" beside it).
    std::string new_place(std::string_view component) const {
        const std::size_t slash = component.find('/');
        if (slash == std::string_view::npos) return join(package_prefix(), component);
        return places_.kept_spelling(join(package_prefix(), component.substr(0, slash))) +
               std::string(component.substr(slash));
    }

    std::expected<void, GitError> plan_row(const domain::ComponentDifference& row) {
        row_paths_.clear();
        const domain::MetadataComponent& source = row.source;
        const std::string& name = source.key.name;
        const metadata_types::TypeDescriptor& descriptor = source.key.metadata_type.descriptor();
        const ContentFormat& format = descriptor.content_format;
        if (const auto* container = std::get_if<ContentFormat::ContainerDocument>(&format.value)) {
            return collect_container(row, *container);
        }
        if (const auto twin = twins_.rows.find(&row); twin != twins_.rows.end()) {
            plan_.results.push_back(failed_result(source.key, row.change, twin->second));
            return {};
        }
        if (auto twins = twin_bundle_files(row)) {
            plan_.results.push_back(failed_result(source.key, row.change, std::move(*twins)));
            return {};
        }
        std::vector<std::pair<std::string, std::string>> files;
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
            plan_.results.push_back(failed_result(source.key, row.change, std::move(message)));
            return std::expected<void, GitError>();
        };
        const auto* bundle = std::get_if<ContentFormat::Bundle>(&format.value);
        std::optional<std::string> bundle_path;
        if (bundle != nullptr && !name.empty()) {
            bundle_path = join(bundle->directory, name);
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
            kept = places_.locations_of(component, true);
        } else if (const auto* file = std::get_if<ContentFormat::SourceFile>(&format.value)) {
            component = fmt::format("{}/{}.{}", file->directory, name, file->suffix);
            kept = places_.locations_of(component, false);
            places_.locations_of(component + std::string(git::kMetaSuffix), false);
            // A -meta.xml kept without its body: the body belongs beside it.
            if (auto lone = places_.lone_body_of(component)) {
                if (std::ranges::none_of(kept, [&](const auto& location) { return location.path == lone->path; }))
                    kept.push_back(std::move(*lone));
            }
        } else if (!files.empty()) {
            component = files.front().first;
            kept = places_.locations_of(component, false);
        }
        if (kept.size() > 1) {
            return failed(fmt::format(fmt::runtime(kKeptTwiceSentence), source.key.metadata_type.wire_id(), name,
                                      git::two_places_words(kept[0], kept[1]),
                                      diagnostics::sanitize::replace_control_characters(branch_),
                                      diagnostics::sanitize::replace_control_characters(kept[0].path),
                                      diagnostics::sanitize::replace_control_characters(kept[1].path)));
        }
        std::string location;
        if (kept.size() == 1) {
            location = kept.front().path;
        } else if (source.key.metadata_type.is_object_child_or_field() && !component.empty()) {
            location = new_object_child_location(component);
        } else {
            location = new_place(component);
        }
        if (auto other = spellings().other_letter_case(source.key, component, location))
            return failed(std::move(*other));
        if (kept.empty()) {
            if (auto twice = spellings().two_spellings(source.key.metadata_type.wire_id(), name, location)) {
                return failed(std::move(*twice));
            }
        }
        // The compare of the checked-out branch read its working tree: a component it found nowhere that
        // git keeps where the working tree holds nothing was never compared, and would be overwritten.
        if (kept.size() == 1 && row.change == domain::ChangeKind::Add && source_.with_working_tree) {
            // A body's -meta.xml is the component's too: the compare read the component when either stands.
            const auto missing = [&](const std::string& path) {
                auto kind = platform_fs::below::entry_kind(repository_, path);
                return kind && *kind == EntryKind::Missing;
            };
            const std::string& kept_path = kept.front().path;
            if (missing(kept_path) && missing(kept_path + std::string(git::kMetaSuffix))) {
                return failed(fmt::format(fmt::runtime(kNotComparedSentence), source.key.metadata_type.wire_id(), name,
                                          diagnostics::sanitize::replace_control_characters(branch_),
                                          diagnostics::sanitize::replace_control_characters(kept.front().path)));
            }
        }
        const auto destination = [&](std::string_view path) {
            return location + std::string(path.substr(std::min(component.size(), path.size())));
        };
        // A link where the component lies (a file of it, its bundle's folder, a file in that folder) holds
        // nothing a deploy writes through or replaces: the row fails naming it, and the others go ahead. A
        // link further up (a type folder, a package directory) is every row's, and refuses the deploy.
        std::optional<std::string> link;
        for (const auto& [path, content] : files) {
            if (std::string written = destination(path); places_.is_link(written)) {
                link = std::move(written);
                break;
            }
        }
        if (!link && bundle_path) link = places_.is_link(location) ? location : places_.link_below(location);
        if (link) {
            return failed(fmt::format(
                fmt::runtime(kLinkedDestinationSentence), diagnostics::sanitize::replace_control_characters(*link),
                diagnostics::sanitize::replace_control_characters(branch_), source.key.metadata_type.wire_id(),
                diagnostics::sanitize::replace_control_characters(name)));
        }
        std::set<std::string> expected;
        std::vector<std::pair<std::string, std::string>> writes;
        // The first destination the target's .forceignore excludes that the component needs: the CLI
        // would never see it there, so nothing of the component is written.
        std::optional<std::string> excluded;
        for (auto& [path, content] : files) {
            expected.insert(path);
            std::string written = destination(path);
            if (!metadata_types::is_safe_relative_path_for(written, false)) {
                return std::unexpected(GitError::unsafe_path_at(written));
            }
            if (rules_exclude(written)) {
                // A bundle file the project excludes (a Jest test, a linter's settings) is not the
                // bundle's; the bundle's own definition is.
                if (is_bundle && !(bundle_path && is_bundle_definition(path, *bundle_path))) continue;
                if (!excluded) excluded = written;
                continue;
            }
            writes.emplace_back(std::move(written), std::move(content));
        }
        if (is_bundle && !excluded && writes.empty() && !files.empty()) excluded = location;
        if (excluded) return failed(excluded_sentence(source.key, *excluded));
        for (auto& [written, content] : writes) {
            if (auto added = add_write(std::move(written), std::move(content)); !added) {
                return std::unexpected(added.error());
            }
        }
        if (bundle_path && !files.empty()) {
            if (auto stale = plan_stale_files(location, *bundle_path, expected, row.removed_bundle_files); !stale)
                return std::unexpected(stale.error());
        }
        plan_.result_paths[plan_.results.size()] = std::exchange(row_paths_, {});
        plan_.results.push_back(succeeded(source.key, row.change));
        return {};
    }

    std::string excluded_sentence(const domain::ComponentKey& key, std::string_view path) const {
        return fmt::format(fmt::runtime(kExcludedDestinationSentence), key.metadata_type.wire_id(),
                           diagnostics::sanitize::replace_control_characters(key.name),
                           diagnostics::sanitize::replace_control_characters(path));
    }

    // Whether a bundle file (its path below main/default) is the bundle's definition: a "-meta.xml"
    // directly in its folder.
    static bool is_bundle_definition(std::string_view path, std::string_view bundle_path) {
        return path.size() > bundle_path.size() + 1 && path.starts_with(bundle_path) &&
               path[bundle_path.size()] == '/' && path.ends_with(git::kMetaSuffix) &&
               path.find('/', bundle_path.size() + 1) == std::string_view::npos;
    }

    // Where a new child of an object goes ("objects/{object}/..." below main/default): into the object
    // folder that holds the object's definition, else the first that holds anything of the object,
    // else below main/default of the deploy's own package directory; in an object's folder, into the
    // folders the target keeps there under another spelling ("Fields/" for "fields/").
    std::string new_object_child_location(std::string_view component) const {
        const std::size_t object_end =
            component.starts_with(kObjectsFolder) ? component.find('/', kObjectsFolder.size()) : std::string_view::npos;
        if (object_end == std::string_view::npos) return new_place(component);
        const std::string_view object_folder = component.substr(0, object_end);
        const std::string_view object = object_folder.substr(kObjectsFolder.size());
        const std::vector<git::ComponentLocation> folders = places_.locations_of(object_folder, true);
        const std::string definition = fmt::format("/{}.object-meta.xml", object);
        const auto holder = std::ranges::find_if(folders, [&](const git::ComponentLocation& folder) {
            return std::ranges::binary_search(folder.files, folder.path + definition);
        });
        const std::string_view rest = component.substr(object_end);
        const auto below = [&](const git::ComponentLocation& folder) {
            return kept_file(folder.path + std::string(rest));
        };
        if (holder != folders.end()) return below(*holder);
        if (!folders.empty()) return below(folders.front());
        return new_place(component);
    }

    // The tracked files of the bundle's folder (its location `bundle_directory`, its path below
    // main/default `bundle_path`) that the new bundle lacks go; `expected` holds the new bundle's files
    // below main/default. Where the compare said which files the target's bundle holds that the source's
    // lacks (`removable`, paths in the bundle), only those go: a file it left out, because either side's
    // rules exclude it, stays.
    std::expected<void, GitError> plan_stale_files(const std::string& bundle_directory, const std::string& bundle_path,
                                                   const std::set<std::string>& expected,
                                                   const std::optional<std::set<std::string>>& removable) {
        // Only a real folder is walked: a link or a file in its place removes nothing. What the write
        // target tracks is what the commit it was checked out at holds, from the plan's one listing.
        auto kind = platform_fs::below::entry_kind(target_, bundle_directory);
        if (!kind || *kind != EntryKind::Directory) return {};
        std::vector<std::string> stack{bundle_directory};
        while (!stack.empty()) {
            const std::string folder = std::move(stack.back());
            stack.pop_back();
            auto entries = platform_fs::below::list_folder(target_, folder);
            if (!entries) return std::unexpected(GitError::file_system(kReadBundleStep, entries.error()));
            for (const auto& [entry_name, entry_kind] : *entries) {
                const std::string path = join(folder, entry_name);
                if (entry_kind == EntryKind::Link) continue;
                if (entry_kind == EntryKind::Directory) {
                    stack.push_back(path);
                    continue;
                }
                const std::string relative_name =
                    text::decode_lossy(std::string_view(path).substr(bundle_directory.size() + 1));
                if (expected.contains(join(bundle_path, relative_name))) continue;
                if (removable && !removable->contains(relative_name)) continue;
                const std::string staged = join(bundle_directory, relative_name);
                if (!places_.committed(staged) || rules_exclude(staged)) continue;
                plan_.staged.insert(staged);
                row_paths_.push_back(staged);
                plan_.actions.emplace_back(RemoveFile{path});
            }
        }
        return {};
    }

    std::expected<void, GitError> collect_container(const domain::ComponentDifference& row,
                                                    const ContentFormat::ContainerDocument& container) {
        const std::string& name = row.source.key.name;
        auto document_path = ContentFormat{container}.decomposed_path(name);
        if (!document_path || !*document_path) return std::unexpected(GitError::undeliverable_component(name));
        const std::string path = **document_path;
        if (!metadata_types::is_safe_relative_path_for(path, false))
            return std::unexpected(GitError::unsafe_path_at(path));
        if (!documents_.split) return std::unexpected(GitError::command_failed(std::string(kSourceUnparsableSentence)));
        auto children = documents_.split(row.source.document, row.source.source_path.native());
        if (!children) return std::unexpected(GitError::command_failed(std::string(kSourceUnparsableSentence)));
        const std::size_t dot = name.find('.');
        const std::string_view child_name =
            dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1);
        const auto found = std::ranges::find_if(*children, [&](const git::ContainerChild& child) {
            return child.element == container.child_element && child.full_name == child_name;
        });
        if (found == children->end())
            return std::unexpected(GitError::command_failed(std::string(kNoMatchingElementSentence)));
        auto [entry, inserted] = containers_.try_emplace(path);
        if (inserted) entry->second.container_type = std::string(container.container_type);
        if (const auto twin = twins_.rows.find(&row); twin != twins_.rows.end()) {
            entry->second.failed.push_back(failed_result(row.source.key, row.change, twin->second));
            return {};
        }
        entry->second.children.push_back({std::string(container.child_element), found->full_name, found->xml});
        entry->second.components.emplace_back(row.source.key, row.change);
        return {};
    }

    // The document's place: the first place where the target keeps it, else below main/default of the
    // deploy's own package directory. The bool says whether it was found.
    std::pair<std::string, bool> resolve_shared_destination(std::string_view document_path) const {
        const std::vector<git::ComponentLocation> kept = places_.locations_of(document_path, false);
        if (!kept.empty()) return {kept.front().path, true};
        return {new_place(document_path), false};
    }

    // Each container document the rows change. Where the target keeps the document in several places
    // (or, for custom labels, under another file name), each member goes into the one whose document
    // holds it, a new member into the first of its usual name whatever the letter case of that file's
    // name (a customlabels.labels-meta.xml is as much the project's CustomLabels to the CLI; else into a
    // new one below main/default, never beside it in another letter case), and a
    // member that two of them hold fails its own row: never a second copy of a member. A member the
    // target keeps under a name that differs only in letter case (in any of its documents, or in a
    // document whose own name differs so), and, in the checked-out branch, a new member a document holds
    // where the working tree holds nothing, which the compare did not read, fail their rows too.
    std::expected<void, GitError> plan_containers() {
        for (auto& [document_path, write] : containers_) {
            for (domain::ComponentDeploymentResult& result : write.failed) plan_.results.push_back(std::move(result));
            if (write.children.empty()) continue;
            const std::vector<git::ComponentLocation> kept = places_.locations_of(document_path, false);
            // The members the target keeps, by element and their name folded (text::fold_case): (name, place),
            // places in order. A document the user's index or working tree holds but the commit does not is
            // an uncommitted change there, which the deploy refuses before it writes: it holds nothing.
            std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::size_t>>> folded;
            for (std::size_t k = 0; k < kept.size(); ++k) {
                if (!on_disk(kept[k].path)) continue;
                auto text = existing_container(kept[k].path);
                if (!text) return std::unexpected(text.error());
                auto children = documents_.parse ? documents_.parse(*text, document_path, write.container_type)
                                                 : std::unexpected(std::string());
                if (!children) return std::unexpected(target_unparsable(document_path));
                for (git::ContainerChild& child : *children) {
                    std::string lower = text::fold_case(child.full_name);
                    folded[{std::move(child.element), std::move(lower)}].emplace_back(std::move(child.full_name), k);
                }
            }
            const std::size_t slash = document_path.rfind('/');
            const std::string usual_name =
                text::fold_case("/" + (slash == std::string::npos ? document_path : document_path.substr(slash + 1)));
            const auto usual = std::ranges::find_if(kept, [&](const git::ComponentLocation& place) {
                return text::fold_case(place.path).ends_with(usual_name);
            });
            // Where a member no document holds goes: a new document when none has the usual name.
            const std::size_t new_home = static_cast<std::size_t>(usual - kept.begin());
            const std::string new_document = new_place(document_path);
            const auto place_path = [&](std::size_t k) -> const std::string& {
                return k < kept.size() ? kept[k].path : new_document;
            };
            const std::vector<git::ComponentLocation> documents = places_.case_variants_of(document_path);
            std::map<std::size_t, ContainerWrite> by_place;
            for (std::size_t i = 0; i < write.children.size(); ++i) {
                const git::IncomingContainerChild& child = write.children[i];
                const auto& [key, change] = write.components[i];
                // The places that hold the member under its own name.
                std::vector<std::size_t> holders;
                if (const auto same = folded.find({child.element, text::fold_case(child.full_name)});
                    same != folded.end()) {
                    for (const auto& [name, k] : same->second) {
                        if (name == child.full_name && (holders.empty() || holders.back() != k)) holders.push_back(k);
                    }
                }
                const std::size_t home = holders.empty() ? new_home : holders.front();
                auto failure =
                    unwritable_member(key, change, child, documents, folded, kept, place_path(home), document_path);
                if (!failure && home >= kept.size()) {
                    failure = spellings().two_spellings(key.metadata_type.wire_id(), key.name, new_document);
                }
                if (!failure && holders.size() > 1) {
                    failure = fmt::format(fmt::runtime(kKeptTwiceSentence), key.metadata_type.wire_id(),
                                          diagnostics::sanitize::replace_control_characters(key.name),
                                          git::two_places_words(kept[holders[0]], kept[holders[1]]),
                                          diagnostics::sanitize::replace_control_characters(branch_),
                                          diagnostics::sanitize::replace_control_characters(kept[holders[0]].path),
                                          diagnostics::sanitize::replace_control_characters(kept[holders[1]].path));
                }
                if (failure) {
                    plan_.results.push_back(failed_result(key, change, std::move(*failure)));
                    continue;
                }
                ContainerWrite& part = by_place[home];
                part.container_type = write.container_type;
                part.children.push_back(child);
                part.components.emplace_back(key, change);
            }
            for (auto& [k, part] : by_place) {
                if (auto planned = plan_container_write(document_path, place_path(k), part); !planned) return planned;
            }
        }
        return {};
    }

    // Why a member cannot be written into its document at `destination` (`document_path` below main/default):
    // the target keeps the document under a name that differs only in letter case (`documents`), or the
    // member so in one of its
    // documents (`folded`, over the places `kept`); or, in the checked-out branch, a new member is held
    // by a document where the working tree holds nothing, which the compare did not read. None when it
    // can.
    std::optional<std::string> unwritable_member(
        const domain::ComponentKey& key, domain::ChangeKind change, const git::IncomingContainerChild& child,
        const std::vector<git::ComponentLocation>& documents,
        const std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::size_t>>>& folded,
        const std::vector<git::ComponentLocation>& kept, const std::string& destination,
        std::string_view document_path) const {
        if (!documents.empty()) {
            return spellings().other_letter_case_sentence(key.metadata_type.wire_id(), key.name, documents.front(),
                                                          destination, document_path);
        }
        const auto held = folded.find({child.element, text::fold_case(child.full_name)});
        if (held == folded.end()) return std::nullopt;
        for (const auto& [name, k] : held->second) {
            // The members are read from the documents of the commit.
            if (name != child.full_name) {
                return spellings().other_letter_case_sentence(
                    key.metadata_type.wire_id(), key.name, fmt::format("{} in {}", name, kept[k].path),
                    fmt::format("{} in {}", child.full_name, places_.project_spelled(destination)), true,
                    text::differ_only_in_normalisation(name, child.full_name));
            }
            if (change == domain::ChangeKind::Add && source_.with_working_tree) {
                auto kind = platform_fs::below::entry_kind(repository_, kept[k].path);
                if (kind && *kind == EntryKind::Missing) {
                    return fmt::format(fmt::runtime(kNotComparedSentence), key.metadata_type.wire_id(),
                                       diagnostics::sanitize::replace_control_characters(key.name),
                                       diagnostics::sanitize::replace_control_characters(branch_),
                                       diagnostics::sanitize::replace_control_characters(kept[k].path));
                }
            }
        }
        return std::nullopt;
    }

    bool on_disk(const std::string& path) const {
        auto kind = file_system_.entry_kind(target_, path);
        return !kind || *kind != EntryKind::Missing;
    }

    // The text of a container document the target holds, which must be UTF-8.
    std::expected<std::string, GitError> existing_container(const std::string& destination) const {
        auto existing = platform_fs::below::read_file(target_, destination);
        if (!existing) return std::unexpected(GitError::file_system(kReadFileStep, existing.error()));
        if (!text::is_valid_utf8(*existing)) {
            return std::unexpected(
                GitError::file_system(kReadFileStep, std::make_error_code(std::errc::invalid_argument)));
        }
        return std::move(*existing);
    }

    static GitError target_unparsable(std::string_view document_path) {
        const std::size_t slash = document_path.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? document_path : document_path.substr(slash + 1);
        return GitError::command_failed(fmt::format(fmt::runtime(kTargetUnparsableSentence), last));
    }

    // The document at `destination` with the write's members merged in (rendered anew where the target
    // has none), and a succeeded result for each of its rows.
    std::expected<void, GitError> plan_container_write(std::string_view document_path, const std::string& destination,
                                                       ContainerWrite& write) {
        if (rules_exclude(destination)) {
            for (const auto& [key, change] : write.components) {
                plan_.results.push_back(failed_result(key, change, excluded_sentence(key, destination)));
            }
            return {};
        }
        std::ranges::stable_sort(write.children, [](const auto& a, const auto& b) {
            return std::tie(a.element, a.full_name) < std::tie(b.element, b.full_name);
        });
        auto kind = file_system_.entry_kind(target_, destination);
        if (!kind) {
            if (kind.error() == std::errc::not_a_directory ||
                kind.error() == std::errc::too_many_symbolic_link_levels) {
                // Named as every writer names it: a link on the way by the link.
                if (auto checked = check_destination(file_system_, target_, destination, folder_cache_); !checked) {
                    return std::unexpected(checked.error());
                }
                return std::unexpected(GitError::unsafe_path_at(destination));
            }
            return std::unexpected(GitError::file_system(kCheckFileStep, kind.error()));
        }
        std::string text;
        if (*kind == EntryKind::Missing) {
            std::vector<std::string> xml;
            for (const auto& child : write.children) xml.push_back(child.xml);
            text = documents_.render ? documents_.render(write.container_type, xml) : std::string();
        } else if (*kind == EntryKind::Regular) {
            auto existing = existing_container(destination);
            if (!existing) return std::unexpected(existing.error());
            auto merged = documents_.merge
                              ? documents_.merge(*existing, write.container_type, write.children, destination)
                              : std::expected<std::string, std::string>(std::unexpected(std::string()));
            if (!merged) return std::unexpected(target_unparsable(document_path));
            text = std::move(*merged);
        } else {
            return std::unexpected(not_a_regular_file_refusal(destination));
        }
        if (auto added = add_write(destination, std::move(text)); !added) return std::unexpected(added.error());
        row_paths_.clear();
        for (const auto& [key, change] : write.components) {
            plan_.result_paths[plan_.results.size()] = {destination};
            plan_.results.push_back(succeeded(key, change));
        }
        return {};
    }

    // Each permission document where the target keeps it, else (a permission set) below main/default of
    // the deploy's own package directory. Refused with a failed result, nothing written: two documents
    // whose names differ only in letter case; one the target keeps under such a name; one the target
    // keeps only where its .forceignore excludes it (named by that place: the CLI never sees it there, and
    // a copy elsewhere would be a second one), or whose destination the rules exclude, a profile included.
    // Such a result is an ADD when the target keeps no document the CLI sees.
    std::expected<void, GitError> plan_permissions(const FlsDocuments& fls_documents) {
        for (const auto& [id, text] : fls_documents) {
            const auto relative = git::fls::container_relative_path(id.first, id.second);
            if (!relative) return std::unexpected(GitError::undeliverable_component(id.second));
            const auto [destination, found] = resolve_shared_destination(*relative);
            const domain::ComponentKey key{permission_container_type(id.first), id.second};
            const domain::ChangeKind change = found ? domain::ChangeKind::Update : domain::ChangeKind::Add;
            const auto fail = [&](std::string message) {
                plan_.results.push_back(failed_result(key, change, std::move(message)));
            };
            if (const auto twin = twins_.documents.find(id); twin != twins_.documents.end()) {
                fail(twin->second);
                continue;
            }
            if (const auto variants = places_.case_variants_of(*relative); !variants.empty()) {
                fail(spellings().other_letter_case_sentence(key.metadata_type.wire_id(), id.second, variants.front(),
                                                            destination, *relative));
                continue;
            }
            if (const auto hidden = found ? std::vector<std::string>() : places_.excluded_of(*relative);
                !hidden.empty()) {
                fail(excluded_sentence(key, hidden.front()));
                continue;
            }
            if (rules_exclude(destination)) {
                fail(excluded_sentence(key, destination));
                continue;
            }
            if (id.first == domain::FlsContainerKind::Profile && !found) continue;
            if (auto twice = found ? std::nullopt
                                   : spellings().two_spellings(key.metadata_type.wire_id(), id.second, destination)) {
                fail(std::move(*twice));
                continue;
            }
            if (auto added = add_write(destination, text); !added) return std::unexpected(added.error());
        }
        return {};
    }

    const git::GitGateway& gateway_;
    const git::ContainerDocuments& documents_;
    const DeployFileSystem& file_system_;
    const std::filesystem::path& repository_;
    const std::filesystem::path& target_;
    std::string_view branch_;
    PlacesSource source_;
    std::map<std::string, std::set<std::string>>& folder_cache_;
    std::string package_directory_;
    std::vector<std::string> prefixes_;
    TargetPlaces places_;
    git::ForceIgnore ignore_;
    std::set<Place> rule_files_;
    std::map<std::string, ContainerWrite> containers_;
    // The paths the row being planned writes or removes so far.
    std::vector<std::string> row_paths_;
    // The failure of each row, and of each permission document, that another of the deploy spells in
    // another letter case.
    Twins twins_;
    Plan plan_;
};

}  // namespace

std::expected<Plan, GitError> plan_deploy(const PlanContext& context,
                                          const std::vector<domain::ComponentDifference>& rows,
                                          const FlsDocuments& fls_documents) {
    return Planner(context).plan(rows, fls_documents);
}

void hold_back(
    Plan& plan, const std::set<std::string>& paths,
    const std::function<std::string(const domain::ComponentDeploymentResult&, const std::string&)>& message) {
    std::set<std::string> held;
    for (const auto& [index, rests_on] : plan.result_paths) {
        domain::ComponentDeploymentResult& result = plan.results.at(index);
        if (result.status != domain::ComponentDeploymentStatus::Succeeded) continue;
        const auto path = std::ranges::find_if(rests_on, [&](const std::string& one) { return paths.contains(one); });
        if (path == rests_on.end()) continue;
        result.status = domain::ComponentDeploymentStatus::Failed;
        result.message = message(result, *path);
        held.insert(rests_on.begin(), rests_on.end());
    }
    std::erase_if(plan.actions, [&](const Action& action) {
        return held.contains(std::visit([](const auto& one) -> const std::string& { return one.path; }, action));
    });
    for (const std::string& path : held) plan.staged.erase(path);
}

}  // namespace ambrel::deployment::git_deploy
