#include <algorithm>
#include <functional>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "concurrency/side_by_side.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/plan_parts.hpp"
#include "git/sfdx_project.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "platform_fs/below.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;
using platform_fs::below::EntryKind;

constexpr std::string_view kDefaultProjectFile =
    "{{\n  \"packageDirectories\": [\n    {{ \"path\": \"{}\", \"default\": true }}\n  ],\n"
    "  \"sourceApiVersion\": \"{}\"\n}}\n";

}  // namespace

std::expected<TargetView, GitError> TargetView::read(const PlanContext& context, PlanBuilder& plan) {
    TargetView view(context);
    auto text = context.start_files != nullptr
                    ? context.start_files->read_file(kProjectFile)
                    : std::expected<std::string, GitError>(std::unexpected(GitError(GitError::Kind::FileNotFound, "")));
    if (!text && text.error().kind() == GitError::Kind::FileNotFound) {
        view.package_directory_ = std::string(kDefaultPackageDirectory);
        view.prefixes_ = {view.package_directory_};
        if (auto read = view.read_places(context); !read) return std::unexpected(read.error());
        auto written = plan.write(std::string(kProjectFile), fmt::format(fmt::runtime(kDefaultProjectFile),
                                                                         kDefaultPackageDirectory, kDefaultApiVersion));
        if (!written) return std::unexpected(written.error());
        return view;
    }
    if (!text || !text::is_valid_utf8(*text)) return std::unexpected(GitError::unparsable_manifest_paths({}));
    // The project file is read as a compare of the branch reads it.
    git::ParsedSfdxProject parsed = git::SfdxProject::from_text(*text);
    if (!parsed.project) return std::unexpected(GitError::unparsable_manifest_paths(parsed.refused));
    // A package directory the project refuses is never read: a component kept there would get a
    // second copy in a directory that is read.
    if (!parsed.project->refused_directories.empty()) {
        return std::unexpected(GitError::unparsable_manifest_paths(parsed.project->refused_directories));
    }
    view.prefixes_ = std::move(parsed.project->package_directories);
    view.package_directory_ = view.prefixes_.at(parsed.project->default_directory);
    if (auto read = view.read_places(context); !read) return std::unexpected(read.error());
    return view;
}

// The target's .forceignore files, as a compare of the branch reads them (the nearest upward from
// each package directory): a file they exclude is part of no component, so the deploy neither
// writes it nor removes it. The checked-out branch's are read from the user's working tree, as the
// compare read them (one that git ignores included, which the guards then refuse), and from the
// commit the deploy builds on where the working tree holds none (a sparse checkout); any other branch's from that
// commit.
std::expected<void, GitError> TargetView::read_force_ignore(const PlanContext& context) {
    const auto read_one = [&context](const std::string& path) -> std::expected<std::string, GitError> {
        if (context.places.with_working_tree) {
            auto working = platform_fs::below::read_file(context.repository, path);
            if (!working && working.error() != std::errc::no_such_file_or_directory &&
                working.error() != std::errc::not_a_directory) {
                return std::unexpected(GitError::unreadable_file(path, context.branch, working.error()));
            }
            if (working) {
                if (!text::is_valid_utf8(*working)) {
                    return std::unexpected(GitError::not_utf8_text(path, context.branch));
                }
                return std::move(*working);
            }
        }
        if (context.start_files == nullptr) return std::unexpected(GitError(GitError::Kind::FileNotFound, path));
        // A file where a folder on the way should be holds no .forceignore either; a link is none the deploy reads.
        auto text = context.start_files->read_file(path);
        if (!text && text.error().kind() == GitError::Kind::FileNotFound) {
            return std::unexpected(GitError(GitError::Kind::FileNotFound, path));
        }
        if (!text && text.error().kind() == GitError::Kind::UnsafePath) {
            return std::unexpected(GitError::unreadable_file(
                path, context.branch, std::make_error_code(std::errc::too_many_symbolic_link_levels)));
        }
        return text;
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
        if (context.start_files != nullptr) {
            if (auto committed = context.start_files->file_names_in(kept)) {
                names.insert(std::make_move_iterator(committed->begin()), std::make_move_iterator(committed->end()));
            }
        }
        if (context.places.with_working_tree) {
            if (auto entries = platform_fs::below::list_folder(context.repository, kept)) {
                for (auto& [name, kind] : *entries) {
                    if (kind == EntryKind::Regular) names.insert(std::move(name));
                }
            }
        }
        return std::vector<std::string>(names.begin(), names.end());
    };
    std::vector<std::string> respelled_files;
    auto ignore = git::ForceIgnore::for_project(
        prefixes_,
        git::ForceIgnore::folded_reader(read, names_in,
                                        [&](const std::string& path) { respelled_files.push_back(path); }),
        git::BranchSide::Target, context.branch);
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

std::expected<void, GitError> TargetView::read_places(const PlanContext& context) {
    // Where no working tree holds the .forceignore files, the commit's listing of the files they may be is asked
    // beside the places: their reading then waits on no listing. A listing that fails there is asked again, and
    // says why, where a file is read.
    std::optional<std::expected<TargetPlaces, GitError>> listed;
    std::vector<std::function<void()>> reads{
        [&] { listed = TargetPlaces::list(context.gateway, context.places, prefixes_); }};
    if (context.start_files != nullptr && !context.places.with_working_tree) {
        reads.emplace_back(
            [&] { (void)context.start_files->ensure_listed_all(git::ForceIgnore::candidate_files(prefixes_)); });
    }
    concurrency::side_by_side(reads);
    auto places = std::move(*listed);
    if (!places) return std::unexpected(places.error());
    // A package directory the branch keeps only under another Unicode normalisation of its name (a folder a Mac
    // wrote decomposed) is that folder, as a compare of the branch reads it: its components are found there,
    // and new ones go there.
    if (const auto respelled = places->normalisation_spellings(); !respelled.empty()) {
        for (const auto& [k, spelling] : respelled) {
            if (prefixes_.at(k) == package_directory_) package_directory_ = spelling;
            prefixes_.at(k) = spelling;
        }
        places = TargetPlaces::list(context.gateway, context.places, prefixes_);
        if (!places) return std::unexpected(places.error());
    }
    places_ = std::move(*places);
    if (auto ignore = read_force_ignore(context); !ignore) return ignore;
    return places_.locate(ignore_, package_directory_);
}

std::string TargetView::kept_file(std::string_view path) const {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string(path);
    return joined_path(places_.kept_spelling(path.substr(0, slash)), path.substr(slash + 1));
}

std::string TargetView::package_prefix() const { return joined_path(package_directory_, git::kMainDefault); }

std::string TargetView::new_place(std::string_view component) const {
    const std::size_t slash = component.find('/');
    if (slash == std::string_view::npos) return joined_path(package_prefix(), component);
    return places_.kept_spelling(joined_path(package_prefix(), component.substr(0, slash))) +
           std::string(component.substr(slash));
}

std::string TargetView::new_object_child_location(std::string_view component) const {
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
    const auto below = [&](const git::ComponentLocation& folder) { return kept_file(folder.path + std::string(rest)); };
    if (holder != folders.end()) return below(*holder);
    if (!folders.empty()) return below(folders.front());
    return new_place(component);
}

std::optional<std::string> TargetView::blocked_way(const domain::ComponentKey& key, std::string_view path) const {
    const auto way = places_.way(path);
    if (!way) return std::nullopt;
    if (way->kind == git::WayKind::Link) {
        return fmt::format(fmt::runtime(kLinkedDestinationSentence), shown(way->at), shown(branch_),
                           key.metadata_type.wire_id(), shown(key.name));
    }
    if (way->kind == git::WayKind::Gitlink) {
        return fmt::format(fmt::runtime(kInSubmoduleSentence), key.metadata_type.wire_id(), shown(key.name),
                           shown(path), shown(way->at), shown(branch_));
    }
    return std::nullopt;
}

std::optional<std::string> TargetView::not_written(const domain::ComponentKey& key, std::string_view canonical) const {
    // A container document's member may lie in a document of any package directory.
    const bool member = std::holds_alternative<metadata_types::ContentFormat::ContainerDocument>(
        key.metadata_type.descriptor().content_format.value);
    if (auto link = places_.link_over(canonical, member)) {
        return fmt::format(fmt::runtime(kLinkedDestinationSentence), shown(*link), shown(branch_),
                           key.metadata_type.wire_id(), shown(key.name));
    }
    if (places_.unread_submodules().empty()) return std::nullopt;
    const git::Gitlink& submodule = places_.unread_submodules().front();
    return fmt::format(fmt::runtime(kUnreadSubmoduleSentence), key.metadata_type.wire_id(), shown(key.name),
                       shown(branch_), shown(submodule.path), submodule.commit,
                       shown(git::submodules::setup_arguments(submodule)));
}

bool TargetView::keeps_object_of(std::string_view component) const {
    if (!component.starts_with(kObjectsFolder)) return false;
    const std::size_t end = component.find('/', kObjectsFolder.size());
    if (end == std::string_view::npos) return false;
    return !places_.locations_of(component.substr(0, end), true).empty();
}

std::pair<std::string, bool> TargetView::shared_destination(std::string_view document_path) const {
    const std::vector<git::ComponentLocation> kept = places_.locations_of(document_path, false);
    if (!kept.empty()) return {kept.front().path, true};
    return {new_place(document_path), false};
}

}  // namespace ambrel::deployment::git_deploy
