#include "git/materialize.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "diagnostics/sanitize.hpp"
#include "git/component_index.hpp"
#include "git/copy_plan.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "platform_fs/below.hpp"
#include "xml/xml.hpp"

namespace ambrel::git {
namespace {

using diagnostics::sanitize::replace_control_characters;
using metadata_types::ContentFormat;
using metadata_types::MetadataType;
using metadata_types::TypeDescriptor;

constexpr std::string_view kCreateDirectoryStep = "Could not create the metadata directory";
constexpr std::string_view kWriteFileStep = "Could not write the metadata file";
constexpr std::string_view kRemoveFileStep = "Could not remove the metadata file";
// How many components' documents are read from git in one exchange before they are copied.
constexpr std::size_t kReadAheadComponents = 256;

GitError write_failure(std::string_view relative, std::string_view step, std::error_code error) {
    // A link or a file where a folder must be: the path would lead outside the target.
    if (error == std::errc::not_a_directory || error == std::errc::too_many_symbolic_link_levels) {
        return GitError::unsafe_path_at(relative);
    }
    return GitError::file_system_at(step, relative, error);
}

// "{branch} lists package directories that are not read: {list}."
std::string refused_directories_warning(std::string_view branch, const std::vector<std::string>& refused) {
    return fmt::format("{} lists package directories that are not read: {}.", replace_control_characters(branch),
                       diagnostics::sanitize::refused_directory_list(refused));
}

// The relative path split into its folder and its file name.
std::pair<std::string_view, std::string_view> folder_and_name(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// Copies the files of one selection at a time into the target, as planned (copy_plan.hpp); remembers which
// file came from which component, so a component that cannot be compared is taken out again whole.
class ComponentCopier {
public:
    ComponentCopier(const ComponentIndex& index, const CopyPlanner& planner,
                    const std::filesystem::path& target_directory, const ContainerDocuments& documents,
                    const domain::CancellationToken& token)
        : reader_(index.reader()),
          planner_(planner),
          documents_(documents),
          target_directory_(target_directory),
          token_(token),
          target_(target_directory) {}

    // Copies one component as planned. A failure of the component's own (its path or document) is the
    // value of the inner expected, and what it wrote is taken out again; another failure ends the call.
    std::expected<std::optional<GitError>, GitError> copy_component(const ComponentPlan& plan) {
        std::vector<std::string> own;
        for (const PlannedFile& file : plan.files) {
            auto outcome = copy_file(file, own);
            if (!outcome) return std::unexpected(outcome.error());
            if (*outcome) {
                take_out(own);
                return outcome;
            }
        }
        return std::optional<GitError>();
    }

    // Whether a component copied earlier wrote the file at `relative`.
    bool written(std::string_view relative) const { return written_.contains(relative); }

    // Keeps a member's element to place in its container document's copy once every component is copied.
    void hold_for_placement(ContainerPlacement placement) {
        placements_[placement.relative].push_back(std::move(placement));
    }

    // Places the held elements: each copy of a first package directory's document gets the elements of
    // the members that only later documents hold, after its last member (a document without members
    // is rendered anew around them), every byte of the document and of each element kept. A document
    // that does not then read as exactly its own members and the placed ones (the documents declare
    // the namespace differently) stays as it was copied, and each of its placed members is named in
    // `unreadable` and `skipped`. A cancelled token ends the call before the next document.
    std::expected<void, GitError> place_held_members(MaterializeReport& report) {
        for (const auto& [relative, placements] : placements_) {
            const ContainerPlacement& any = placements.front();
            const InspectedContainer& first = planner_.inspected(any.first_path);
            std::string text = with_placed_members(first, placements);
            if (!reads_as(text, relative, first, placements)) {
                for (const ContainerPlacement& placement : placements) {
                    report.unreadable[placement.type].emplace(
                        placement.name, unplaceable_member_reason(placement.type, placement.name, placement.path,
                                                                  reader_.branch_label(), placement.first_path));
                    report.skipped[placement.type].insert(placement.name);
                }
                continue;
            }
            if (token_.is_cancelled()) {
                return std::unexpected(GitError::from_gateway({GitGatewayError::Kind::Cancelled}));
            }
            const auto [parent, file_name] = folder_and_name(relative);
            auto directory = target_.folder(parent, false);
            if (!directory) return std::unexpected(write_failure(relative, kWriteFileStep, directory.error()));
            const std::error_code error =
                platform_fs::below::write_file_at(*directory, file_name, text, platform_fs::below::WriteMode::Replace);
            if (error) return std::unexpected(write_failure(relative, kWriteFileStep, error));
        }
        return {};
    }

    // Copies an object folder for one object-folder type, file by file: a file that cannot be given is
    // left out and, when it belongs to one of the type's own components, named by that component's
    // name; every other file is copied. Another failure ends the call.
    std::expected<std::map<std::string, std::string>, GitError> copy_object_folder(const TypeDescriptor& descriptor,
                                                                                   std::string_view object,
                                                                                   const ComponentPlan& plan) {
        std::map<std::string, std::string> reasons;
        std::vector<std::string> own;
        for (const PlannedFile& file : plan.files) {
            auto outcome = copy_file(file, own);
            if (!outcome) return std::unexpected(outcome.error());
            if (!*outcome) continue;
            if (auto owner = object_folder_owner(descriptor, object, file.relative)) {
                reasons.emplace(std::move(*owner), (*outcome)->message());
            }
        }
        return reasons;
    }

private:
    // The first package directory's document with the placed elements after its last member.
    std::string with_placed_members(const InspectedContainer& first,
                                    const std::vector<ContainerPlacement>& placements) const {
        if (first.children->empty()) {
            std::vector<std::string> xml;
            xml.reserve(placements.size());
            for (const ContainerPlacement& placement : placements) xml.push_back(placement.child.xml);
            return documents_.render(placements.front().root, xml);
        }
        const std::string& original = *first.text;
        // The offsets of the members count after the document's leading U+FEFF characters.
        const std::size_t at = xml::leading_bom_length(original) + first.children->back().end;
        std::size_t size = original.size();
        for (const ContainerPlacement& placement : placements) size += placement.child.xml.size() + 5;
        std::string text;
        text.reserve(size);
        text.append(original, 0, at);
        for (const ContainerPlacement& placement : placements) text.append("\n    ").append(placement.child.xml);
        text.append(original, at);
        return text;
    }

    // Whether the text parses to exactly the first document's members and the placed ones, each with
    // its own bytes.
    bool reads_as(std::string_view text, std::string_view relative, const InspectedContainer& first,
                  const std::vector<ContainerPlacement>& placements) const {
        auto children = documents_.parse(text, relative, placements.front().root);
        if (!children) return false;
        using Member = std::tuple<std::string_view, std::string_view, std::string_view>;
        std::vector<Member> expected;
        for (const ContainerChild& child : *first.children) {
            expected.emplace_back(child.element, child.full_name, child.xml);
        }
        for (const ContainerPlacement& placement : placements) {
            expected.emplace_back(placement.child.element, placement.child.full_name, placement.child.xml);
        }
        std::vector<Member> found;
        for (const ContainerChild& child : *children) found.emplace_back(child.element, child.full_name, child.xml);
        std::ranges::sort(expected);
        std::ranges::sort(found);
        return expected == found;
    }

    std::expected<std::optional<GitError>, GitError> copy_file(const PlannedFile& file, std::vector<std::string>& own) {
        const std::string& relative = file.relative;
        if (!metadata_types::is_safe_relative_path_for(relative, false)) return GitError::unsafe_path_at(relative);
        if (written_.contains(relative)) return std::optional<GitError>();
        if (token_.is_cancelled()) return std::unexpected(GitError::from_gateway({GitGatewayError::Kind::Cancelled}));
        std::expected<std::string, GitError> read;
        if (file.text == nullptr) {
            read = reader_.read_file(file.path);
            if (!read) {
                if (read.error().kind() == GitError::Kind::UnreadableDocument) return std::move(read.error());
                return std::unexpected(read.error());
            }
        }
        const std::string& text = file.text != nullptr ? *file.text : *read;
        if (!target_ready_) {
            // The metadata folder of a new project may not exist yet.
            std::error_code error;
            std::filesystem::create_directories(target_directory_, error);
            if (error) return std::unexpected(GitError::file_system(kCreateDirectoryStep, error));
            target_ready_ = true;
        }
        const auto [parent, file_name] = folder_and_name(relative);
        auto directory = target_.folder(parent, true);
        if (!directory) return std::unexpected(write_failure(relative, kCreateDirectoryStep, directory.error()));
        const std::error_code error =
            platform_fs::below::write_file_at(*directory, file_name, text, platform_fs::below::WriteMode::Exclusive);
        if (error == std::errc::file_exists) return std::unexpected(GitError::unsafe_path_at(relative));
        if (error) return std::unexpected(write_failure(relative, kWriteFileStep, error));
        written_.insert(relative);
        own.push_back(relative);
        return std::optional<GitError>();
    }

    // Removes what one component wrote; a removal that fails leaves a file no row reads.
    void take_out(const std::vector<std::string>& own) {
        for (const std::string& relative : own) {
            (void)platform_fs::below::remove_file(target_directory_, relative);
            written_.erase(relative);
        }
    }

    const GitContentReader& reader_;
    const CopyPlanner& planner_;
    const ContainerDocuments& documents_;
    const std::filesystem::path& target_directory_;
    const domain::CancellationToken& token_;
    // The files of one component lie in one folder: the cursor walks the target's folders once per run.
    platform_fs::below::FolderCursor target_;
    bool target_ready_ = false;
    std::set<std::string, std::less<>> written_;
    // The elements to place, by the container document's path below the package prefixes.
    std::map<std::string, std::vector<ContainerPlacement>, std::less<>> placements_;
};

}  // namespace

std::expected<MaterializeReport, GitError> materialize(const GitContentReader& reader, const SfdxProject& project,
                                                       const Selection& selection,
                                                       const std::filesystem::path& target_directory,
                                                       const ContainerDocuments& documents,
                                                       const domain::CancellationToken& token) {
    if (selection.empty()) {
        MaterializeReport report;
        report.names_not_utf8 = reader.names_not_utf8();
        return report;
    }
    auto index = ComponentIndex::read(reader, project);
    if (!index) return std::unexpected(std::move(index.error()));
    return materialize(*index, selection, target_directory, documents, token);
}

std::expected<MaterializeReport, GitError> materialize(const ComponentIndex& index, const Selection& selection,
                                                       const std::filesystem::path& target_directory,
                                                       const ContainerDocuments& documents,
                                                       const domain::CancellationToken& token) {
    const GitContentReader& reader = index.reader();
    MaterializeReport report;
    if (!index.project().refused_directories.empty()) {
        report.warnings.push_back(
            refused_directories_warning(reader.branch_label(), index.project().refused_directories));
    }
    for (std::string& warning : index.ignore().warnings(reader.branch_label())) {
        report.warnings.push_back(std::move(warning));
    }
    for (std::string& warning : index.package_directory_warnings()) report.warnings.push_back(std::move(warning));
    CopyPlanner planner(index, documents, token);
    ComponentCopier copier(index, planner, target_directory, documents, token);
    std::vector<std::pair<MetadataType, const std::string*>> components;
    for (const auto& [type, names] : selection) {
        for (const std::string& name : names) components.emplace_back(type, &name);
    }
    std::vector<std::optional<ComponentPlan>> plans;
    for (std::size_t first = 0; first < components.size(); first += kReadAheadComponents) {
        const std::size_t last = std::min(components.size(), first + kReadAheadComponents);
        // The documents of a run of components are read from git in one exchange, then copied.
        plans.clear();
        // Reserved whole, so that `queued` may view the planned paths while the run is planned.
        plans.reserve(last - first);
        std::vector<std::string> ahead;
        // A file another component of the run (or an earlier run) gives is copied once: it is not read
        // again. (An object's folder is planned for its definition and again for its fields.)
        std::unordered_set<std::string_view> queued;
        for (std::size_t k = first; k < last; ++k) {
            const auto& [type, name] = components[k];
            if (!metadata_types::is_valid_member_name(type, *name)) {
                plans.emplace_back();
                continue;
            }
            auto planned = planner.plan(type, *name);
            if (!planned) return std::unexpected(planned.error());
            plans.emplace_back(std::move(*planned));
            for (const PlannedFile& file : plans.back()->files) {
                if (file.text != nullptr || copier.written(file.relative)) continue;
                if (queued.insert(file.relative).second) ahead.push_back(file.path);
            }
        }
        reader.prefetch(ahead);
        for (std::size_t k = first; k < last; ++k) {
            const MetadataType type = components[k].first;
            const std::string& name = *components[k].second;
            const TypeDescriptor& descriptor = type.descriptor();
            std::optional<ComponentPlan>& plan = plans[k - first];
            if (!plan) {
                report.warnings.push_back(refused_member_warning(type, name));
                report.skipped[type].insert(name);
                continue;
            }
            for (const std::string& warning : plan->warnings) report.warnings.push_back(warning);
            if (plan->not_comparable) {
                report.unreadable[type].emplace(name, *plan->not_comparable);
                report.skipped[type].insert(name);
                continue;
            }
            if (is_object_folder_type(descriptor)) {
                // An object whose folder or definition the side keeps as a link is that object's row; where
                // the folder is a link, the fields the other side holds are compared, each then said not
                // comparable by the object's sentence.
                const bool fields = type == MetadataType::CustomField;
                if (const auto whole = plan->linked.find(name); whole != plan->linked.end() && !fields) {
                    report.unreadable[type].emplace(name, whole->second);
                    report.skipped[type].insert(name);
                    continue;
                }
                auto reasons = copier.copy_object_folder(descriptor, name, *plan);
                if (!reasons) return std::unexpected(reasons.error());
                for (auto& [owner, reason] : plan->linked) reasons->try_emplace(owner, std::move(reason));
                for (auto& [owner, reason] : *reasons) {
                    // The definition is the object row itself; a field's reason is that field's own row.
                    if (owner == name && !fields) report.skipped[type].insert(name);
                    report.unreadable[type].emplace(owner, std::move(reason));
                }
                continue;
            }
            auto copied = copier.copy_component(*plan);
            if (!copied) return std::unexpected(copied.error());
            if (*copied) {
                report.unreadable[type].emplace(name, (*copied)->message());
                report.skipped[type].insert(name);
                continue;
            }
            if (plan->placement) copier.hold_for_placement(std::move(*plan->placement));
        }
    }
    if (auto placed = copier.place_held_members(report); !placed) return std::unexpected(placed.error());
    report.names_not_utf8 = reader.names_not_utf8();
    return report;
}

std::expected<void, GitError> remove_excluded_bundle_files(const Selection& selection,
                                                           std::span<const ComponentIndex* const> sides,
                                                           std::span<const std::filesystem::path> folders) {
    for (const auto& [type, names] : selection) {
        const auto* bundle = std::get_if<ContentFormat::Bundle>(&type.descriptor().content_format.value);
        if (bundle == nullptr) continue;
        for (const std::string& name : names) {
            const std::string canonical = fmt::format("{}/{}", bundle->directory, name);
            // Where each side keeps the bundle: its rules judge the bundle's files there.
            std::vector<std::pair<const ComponentIndex*, std::string>> holders;
            for (const ComponentIndex* side : sides) {
                for (const ComponentLocation& location : side->locations_of(canonical)) {
                    if (!location.folder) continue;
                    holders.emplace_back(side, location.path);
                    break;
                }
            }
            if (holders.empty()) continue;
            for (const std::filesystem::path& folder : folders) {
                const std::filesystem::path directory = folder / canonical;
                std::error_code error;
                if (!std::filesystem::is_directory(std::filesystem::symlink_status(directory, error))) continue;
                std::vector<std::string> excluded;
                for (auto entry = std::filesystem::recursive_directory_iterator(directory, error);
                     !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
                    if (!entry->is_regular_file(error)) continue;
                    const std::string file = entry->path().lexically_relative(directory).generic_string();
                    // The bundle's definition is the bundle's own: a rule that excludes it excludes the bundle.
                    if (file.find('/') == std::string::npos && file.ends_with(kMetaSuffix)) continue;
                    if (std::ranges::any_of(holders, [&file](const auto& holder) {
                            return holder.first->ignore().denies(fmt::format("{}/{}", holder.second, file));
                        })) {
                        excluded.push_back(file);
                    }
                }
                if (error) return std::unexpected(GitError::file_system(kRemoveFileStep, error));
                for (const std::string& file : excluded) {
                    if (std::filesystem::remove(directory / file, error); error) {
                        return std::unexpected(GitError::file_system(kRemoveFileStep, error));
                    }
                }
            }
        }
    }
    return {};
}

}  // namespace ambrel::git
