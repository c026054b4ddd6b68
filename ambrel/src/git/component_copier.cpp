#include "git/component_copier.hpp"

#include <algorithm>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "diagnostics/sanitize.hpp"
#include "git/component_index.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "xml/xml.hpp"

namespace ambrel::git {
namespace {

using metadata_types::ContentFormat;
using metadata_types::MetadataType;
using metadata_types::TypeDescriptor;

// "{branch} lists package directories that are not read: {list}."
std::string refused_directories_warning(std::string_view branch, const std::vector<std::string>& refused) {
    return fmt::format("{} lists package directories that are not read: {}.",
                       diagnostics::sanitize::replace_control_characters(branch),
                       diagnostics::sanitize::refused_directory_list(refused));
}

GitError cancelled() { return GitError::from_gateway({GitGatewayError::Kind::Cancelled}); }

constexpr std::string_view kCreateDirectoryStep = "Could not create the metadata directory";
constexpr std::string_view kWriteFileStep = "Could not write the metadata file";

GitError write_failure(std::string_view relative, std::string_view step, std::error_code error) {
    // A link or a file where a folder must be: the path would lead outside the target.
    if (error == std::errc::not_a_directory || error == std::errc::too_many_symbolic_link_levels) {
        return GitError::unsafe_path_at(relative);
    }
    return GitError::file_system_at(step, relative, error);
}

// The relative path split into its folder and its file name.
std::pair<std::string_view, std::string_view> folder_and_name(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

}  // namespace

DiskCopySink::DiskCopySink(const std::filesystem::path& target_directory)
    : target_directory_(target_directory), target_(target_directory) {}

std::expected<void, GitError> DiskCopySink::create(const PlannedFile& file, std::optional<std::string> text) {
    const std::string& relative = file.relative;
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
    const std::error_code error = platform_fs::below::write_file_at(*directory, file_name, text.value_or(""),
                                                                    platform_fs::below::WriteMode::Exclusive);
    if (error == std::errc::file_exists) return std::unexpected(GitError::unsafe_path_at(relative));
    if (error) return std::unexpected(write_failure(relative, kWriteFileStep, error));
    return {};
}

std::expected<void, GitError> DiskCopySink::replace(std::string_view relative, std::string text) {
    const auto [parent, file_name] = folder_and_name(relative);
    auto directory = target_.folder(parent, false);
    if (!directory) return std::unexpected(write_failure(relative, kWriteFileStep, directory.error()));
    const std::error_code error =
        platform_fs::below::write_file_at(*directory, file_name, text, platform_fs::below::WriteMode::Replace);
    if (error) return std::unexpected(write_failure(relative, kWriteFileStep, error));
    return {};
}

void DiskCopySink::remove(std::string_view relative) {
    (void)platform_fs::below::remove_file(target_directory_, relative);
}

std::vector<std::string> side_warnings(const ComponentIndex& index) {
    const GitContentReader& reader = index.reader();
    std::vector<std::string> warnings;
    if (!index.project().refused_directories.empty()) {
        warnings.push_back(refused_directories_warning(reader.branch_label(), index.project().refused_directories));
    }
    for (std::string& warning : index.ignore().warnings(reader.branch_label())) warnings.push_back(std::move(warning));
    for (std::string& warning : index.package_directory_warnings()) warnings.push_back(std::move(warning));
    return warnings;
}

std::expected<std::vector<PlannedComponent>, GitError> plan_components(CopyPlanner& planner,
                                                                       const Selection& selection) {
    std::vector<PlannedComponent> planned;
    for (const auto& [type, names] : selection) {
        for (const std::string& name : names) {
            if (!metadata_types::is_valid_member_name(type, name)) {
                planned.push_back({type, name, std::nullopt});
                continue;
            }
            auto plan = planner.plan(type, name);
            if (!plan) return std::unexpected(plan.error());
            planned.push_back({type, name, std::move(*plan)});
        }
    }
    return planned;
}

std::expected<void, GitError> ComponentCopier::copy(const PlannedComponent& component, MaterializeReport& report) {
    const MetadataType type = component.type;
    const std::string& name = component.name;
    const TypeDescriptor& descriptor = type.descriptor();
    const std::optional<ComponentPlan>& plan = component.plan;
    if (!plan) {
        report.warnings.push_back(refused_member_warning(type, name));
        report.skipped[type].insert(name);
        return {};
    }
    for (const std::string& warning : plan->warnings) report.warnings.push_back(warning);
    if (plan->not_comparable) {
        report.unreadable[type].emplace(name, *plan->not_comparable);
        report.skipped[type].insert(name);
        return {};
    }
    if (is_object_folder_type(descriptor)) {
        // An object whose folder or definition the side keeps as a link is that object's row; where the
        // folder is a link, the fields the other side holds are compared, each then said not comparable by
        // the object's sentence.
        const bool fields = type == MetadataType::CustomField;
        if (const auto whole = plan->linked.find(name); whole != plan->linked.end() && !fields) {
            report.unreadable[type].emplace(name, whole->second);
            report.skipped[type].insert(name);
            return {};
        }
        auto reasons = copy_object_folder(descriptor, name, *plan);
        if (!reasons) return std::unexpected(reasons.error());
        for (const auto& [owner, reason] : plan->linked) reasons->try_emplace(owner, reason);
        for (auto& [owner, reason] : *reasons) {
            // The definition is the object row itself; a field's reason is that field's own row.
            if (owner == name && !fields) report.skipped[type].insert(name);
            report.unreadable[type].emplace(owner, std::move(reason));
        }
        return {};
    }
    auto copied = copy_component(*plan);
    if (!copied) return std::unexpected(copied.error());
    if (*copied) {
        report.unreadable[type].emplace(name, (*copied)->message());
        report.skipped[type].insert(name);
        return {};
    }
    if (plan->placement) placements_[plan->placement->relative].push_back(*plan->placement);
    return {};
}

// A failure of the component's own (its path or document) is the value of the inner expected, and what
// it put is taken out again; another failure ends the call.
std::expected<std::optional<GitError>, GitError> ComponentCopier::copy_component(const ComponentPlan& plan) {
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

// An object folder for one object-folder type, file by file: a file that cannot be given is left out and,
// when it belongs to one of the type's own components, named by that component's name; every other file is
// copied. Another failure ends the call.
std::expected<std::map<std::string, std::string>, GitError> ComponentCopier::copy_object_folder(
    const TypeDescriptor& descriptor, std::string_view object, const ComponentPlan& plan) {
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

std::expected<std::optional<GitError>, GitError> ComponentCopier::copy_file(const PlannedFile& file,
                                                                            std::vector<std::string>& own) {
    const std::string& relative = file.relative;
    // A file put once (an object's folder is planned for its definition and again for its fields) was found safe
    // then.
    if (written_.contains(relative)) return std::optional<GitError>();
    if (!metadata_types::is_safe_relative_path_for(relative, false)) return GitError::unsafe_path_at(relative);
    if (token_.is_cancelled()) return std::unexpected(cancelled());
    std::optional<std::string> text;
    if (file.text != nullptr) {
        text = *file.text;
    } else {
        auto read = read_(file);
        if (!read) {
            if (read.error().kind() == GitError::Kind::UnreadableDocument) return std::move(read.error());
            return std::unexpected(read.error());
        }
        text = std::move(*read);
    }
    if (auto created = sink_.create(file, std::move(text)); !created) return std::unexpected(created.error());
    written_.insert(relative);
    own.push_back(relative);
    return std::optional<GitError>();
}

void ComponentCopier::take_out(const std::vector<std::string>& own) {
    for (const std::string& relative : own) {
        sink_.remove(relative);
        written_.erase(relative);
    }
}

std::expected<void, GitError> ComponentCopier::place_held_members(MaterializeReport& report) {
    for (const auto& [relative, placements] : placements_) {
        const ContainerPlacement& any = placements.front();
        const InspectedContainer& first = planner_.inspected(any.first_path);
        std::string text = with_placed_members(first, placements);
        if (!reads_as(text, relative, first, placements)) {
            for (const ContainerPlacement& placement : placements) {
                report.unreadable[placement.type].emplace(
                    placement.name, unplaceable_member_reason(placement.type, placement.name, placement.path, branch_,
                                                              placement.first_path));
                report.skipped[placement.type].insert(placement.name);
            }
            continue;
        }
        if (token_.is_cancelled()) return std::unexpected(cancelled());
        if (auto replaced = sink_.replace(relative, std::move(text)); !replaced) {
            return std::unexpected(replaced.error());
        }
    }
    return {};
}

// The first package directory's document with the placed elements after its last member (a document
// without members is rendered anew around them), every byte of the document and of each element kept.
std::string ComponentCopier::with_placed_members(const InspectedContainer& first,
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

// Whether the text parses to exactly the first document's members and the placed ones, each with its own
// bytes.
bool ComponentCopier::reads_as(std::string_view text, std::string_view relative, const InspectedContainer& first,
                               const std::vector<ContainerPlacement>& placements) const {
    auto children = documents_.parse(text, relative, placements.front().root);
    if (!children) return false;
    using Member = std::tuple<std::string_view, std::string_view, std::string_view>;
    std::vector<Member> expected;
    for (const ContainerChild& child : *first.children)
        expected.emplace_back(child.element, child.full_name, child.xml);
    for (const ContainerPlacement& placement : placements) {
        expected.emplace_back(placement.child.element, placement.child.full_name, placement.child.xml);
    }
    std::vector<Member> found;
    for (const ContainerChild& child : *children) found.emplace_back(child.element, child.full_name, child.xml);
    std::ranges::sort(expected);
    std::ranges::sort(found);
    return expected == found;
}

std::vector<BundleHolders> bundle_holders(const Selection& selection, std::span<const ComponentIndex* const> sides) {
    std::vector<BundleHolders> bundles;
    for (const auto& [type, names] : selection) {
        const auto* bundle = std::get_if<ContentFormat::Bundle>(&type.descriptor().content_format.value);
        if (bundle == nullptr) continue;
        for (const std::string& name : names) {
            BundleHolders holders{fmt::format("{}/{}", bundle->directory, name), {}};
            // Where each side keeps the bundle: its rules judge the bundle's files there.
            for (const ComponentIndex* side : sides) {
                for (const ComponentLocation& location : side->locations_of(holders.canonical)) {
                    if (!location.folder) continue;
                    holders.places.emplace_back(side, location.path);
                    break;
                }
            }
            if (!holders.places.empty()) bundles.push_back(std::move(holders));
        }
    }
    return bundles;
}

bool excluded_in_bundle(const BundleHolders& bundle, std::string_view file) {
    if (file.find('/') == std::string_view::npos && file.ends_with(kMetaSuffix)) return false;
    return std::ranges::any_of(bundle.places, [&file](const auto& place) {
        return place.first->ignore().denies(fmt::format("{}/{}", place.second, file));
    });
}

}  // namespace ambrel::git
