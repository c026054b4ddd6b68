#pragma once

// The compare of two branches as a straightforward full read makes it, for the tests that hold the
// server's own compare to it: every selected component of each branch copied to disk as a retrieve lays
// them out (git::materialize, the source first and the target without what the source could not give, a
// bundle file either git side's rules exclude then taken out of both), read back whole from there by the
// component readers, compared by the comparison engine and assembled into a session as the compare
// assembles one; nothing is left unread and nothing is held in memory between the steps. Also the rows of
// a session as the review shows them, field by field.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/application_service.hpp"
#include "app/compare/compare_roads.hpp"
#include "app/compare/comparison_session.hpp"
#include "comparison/engine.hpp"
#include "domain/cancellation.hpp"
#include "git/component_listing.hpp"
#include "git/container_documents.hpp"
#include "git/copy_plan.hpp"
#include "git/gateway.hpp"
#include "git/materialize.hpp"
#include "metadata/readers/component_reading.hpp"
#include "metadata/retrieve/workspace/workspace.hpp"
#include "process/process_runner.hpp"
#include "support/fake_ports.hpp"
#include "wiring/failure_mapping.hpp"
#include "wiring/git_ports.hpp"

namespace ambrel::server::wiring::test {

// Each row as the review shows it: type, name, change, deployable, deploy scope, block reason, summary,
// the rows it needs (dependencies), its unresolved references, and whether its body changed.
inline std::vector<std::string> row_lines(const app::compare::ComparisonSession& session) {
    std::vector<std::string> lines;
    for (const domain::ComponentDifference& row : session.rows()) {
        std::vector<std::string> needs;
        if (const auto edges = session.dependency_edges().find(row.key()); edges != session.dependency_edges().end()) {
            for (const domain::ComponentKey& key : edges->second) {
                needs.push_back(fmt::format("{} {}", key.metadata_type.wire_id(), key.name));
            }
        }
        std::vector<std::string> unresolved;
        if (const auto found = session.unresolved_dependencies().find(row.key());
            found != session.unresolved_dependencies().end()) {
            for (const dependency::UnresolvedDependency& reference : found->second) {
                unresolved.push_back(fmt::format("{}: {}", reference.reference, reference.message));
            }
        }
        lines.push_back(
            fmt::format("{} | {} | {} | deployable {} | {} | {} | {} | needs [{}] | unresolved [{}] | body "
                        "changed {}",
                        row.key().metadata_type.wire_id(), row.key().name, domain::wire_id(row.change), row.deployable,
                        metadata_types::wire_id(row.deploy_scope), row.block_reason.value_or("-"), row.summary(),
                        fmt::join(needs, ", "), fmt::join(unresolved, ", "), row.body_changed));
    }
    return lines;
}

// The rows a straightforward full read of the two branches gives for the selection (fields by their object),
// or the failure's text. `folder` takes the workspace.
struct FullRead {
    std::vector<std::string> rows;
    std::string error;
};

inline FullRead full_read_compare(const std::filesystem::path& folder, const endpoint::DeployEndpoint& source,
                                  const endpoint::DeployEndpoint& target,
                                  const app::compare::CompareSelection& selection) {
    FullRead out;
    const git::GitGateway gateway(std::make_unique<process::DefaultProcessRunner>());
    std::filesystem::create_directories(folder);
    auto location = workspace_location(folder);
    if (!location) return {{}, location.error()};
    auto workspace = metadata::retrieve::workspace::MetadataWorkspace::create(*location, "65.0");
    if (!workspace) return {{}, "the workspace cannot be made"};
    const std::filesystem::path folders[] = {(*workspace)->source_project() / "force-app/main/default",
                                             (*workspace)->target_project() / "force-app/main/default"};
    const git::ContainerDocuments documents = git::metadata_container_documents();
    app::compare::CompareSelection working = selection;
    dependency::WarningList warnings{"Dependency discovery is unavailable for a git source."};
    app::compare::GitSides git_sides;
    std::vector<GitSide> sides;
    std::vector<const git::ComponentIndex*> indexes;
    const endpoint::DeployEndpoint* endpoints[] = {&source, &target};
    for (std::size_t k = 0; k < 2; ++k) {
        const auto* side = endpoints[k]->git();
        auto opened = git_side(gateway, side->repository, side->branch,
                               k == 0 ? git::BranchSide::Source : git::BranchSide::Target);
        if (!opened) return {{}, opened.error().detail_text()};
        if (!*opened) continue;
        auto written = git::materialize(*(*opened)->index, working, folders[k], documents);
        if (!written) return {{}, git_to_failure(std::move(written.error())).detail_text()};
        for (auto& [type, reasons] : written->unreadable) {
            for (auto& [name, reason] : reasons)
                git_sides.not_comparable.emplace(domain::ComponentKey{type, name}, reason);
        }
        for (const auto& [type, names] : written->skipped) {
            const auto entry = working.find(type);
            if (entry == working.end()) continue;
            for (const std::string& name : names) entry->second.erase(name);
            if (entry->second.empty()) working.erase(entry);
        }
        sides.push_back(std::move(**opened));
        indexes.push_back(sides.back().index);
    }
    if (!indexes.empty()) {
        if (auto removed = git::remove_excluded_bundle_files(working, indexes, folders); !removed) {
            return {{}, removed.error().message()};
        }
    }
    // An object whose folder one branch keeps behind a link holds what the other keeps there: each field of it the
    // other keeps is not comparable by the link's sentence, as the object is.
    if (const auto fields = selection.find(metadata_types::MetadataType::CustomField);
        indexes.size() == 2 && fields != selection.end()) {
        const domain::NeverCancelled planning;
        const metadata_types::TypeDescriptor& descriptor = metadata_types::MetadataType::CustomField.descriptor();
        for (std::size_t k = 0; k < 2; ++k) {
            git::CopyPlanner side(*indexes[k], documents, planning);
            git::CopyPlanner other(*indexes[1 - k], documents, planning);
            for (const std::string& object : fields->second) {
                auto linked = side.plan(metadata_types::MetadataType::CustomField, object);
                if (!linked) return {{}, linked.error().message()};
                const auto whole = linked->linked.find(object);
                if (whole == linked->linked.end()) {
                    if (k != 0) continue;
                    // A folder of the object the target keeps behind a link on the source's way to it, while the
                    // source keeps the object elsewhere: each field only the target keeps there is the link's.
                    std::set<std::string> own;
                    for (const git::PlannedFile& file : linked->files) own.insert(file.relative);
                    const git::GitContentReader& reader = indexes[0]->reader();
                    for (const git::ComponentLocation& place : indexes[1]->locations_of("objects/" + object)) {
                        if (!place.folder) continue;
                        const auto link = reader.link_on_the_way(place.path);
                        if (!link) continue;
                        for (const std::string& path : place.files) {
                            const std::string relative = place.canonical + path.substr(place.path.size());
                            if (own.contains(relative)) continue;
                            if (auto field = git::object_folder_owner(descriptor, object, relative)) {
                                git_sides.not_comparable.emplace(
                                    domain::ComponentKey{metadata_types::MetadataType::CustomField, std::move(*field)},
                                    git::linked_reason(*link, reader.branch_label()));
                            }
                        }
                    }
                    continue;
                }
                auto kept = other.plan(metadata_types::MetadataType::CustomField, object);
                if (!kept) return {{}, kept.error().message()};
                for (const git::PlannedFile& file : kept->files) {
                    if (auto field = git::object_folder_owner(descriptor, object, file.relative)) {
                        git_sides.not_comparable.emplace(
                            domain::ComponentKey{metadata_types::MetadataType::CustomField, std::move(*field)},
                            whole->second);
                    }
                }
            }
        }
    }
    // What one branch may keep behind a link to a package directory that is not its default one, named from what
    // the other keeps there.
    if (indexes.size() == 2) {
        for (const auto& [side, other] : {std::pair{indexes[0], indexes[1]}, std::pair{indexes[1], indexes[0]}}) {
            for (auto& [type, reasons] : git::held_behind_linked_directories(*side, *other, working)) {
                for (auto& [name, reason] : reasons) {
                    git_sides.not_comparable.emplace(domain::ComponentKey{type, name}, std::move(reason));
                }
            }
        }
    }
    // The disk's files read back by the component readers, compared by the engine.
    testing::RecordingPorts ports;
    ports.core->script.component_reading.answer_with(
        [](metadata_types::MetadataType type,
           const std::filesystem::path& root) -> app::ports::PortResult<std::vector<domain::MetadataComponent>> {
            auto read = metadata::readers::read_components(type, root);
            if (!read) return std::unexpected(app::WorkflowFailure::operation(read.error().message()));
            return std::move(*read);
        });
    ports.core->script.component_comparison.answer_with(
        [](const metadata_types::TypeDescriptor& descriptor, const std::vector<domain::MetadataComponent>& from,
           const std::vector<domain::MetadataComponent>& to, const std::set<std::string>& missing) {
            return comparison::ComponentComparisonEngine::compare(descriptor, from, to, missing);
        });
    const auto service = app::QuillaryApplicationService::with_git_and_layouts(
        ports.core, ports.git, ports.target_layout_reading, ports.permission_set_name_listing, ports.schema,
        ports.bundle);
    const domain::NeverCancelled never;
    auto session = app::compare::CompareRoads(service).build_session_from_endpoints(
        source, target, working, selection, app::compare::RetrievedWorkspace{*workspace, {}}, std::nullopt,
        std::move(warnings), metadata_types::LayoutComparisonMode::Whole, "65.0", false, false, never,
        std::move(git_sides));
    if (!session) return {{}, session.error().detail_text()};
    out.rows = row_lines(**session);
    (void)(*session)->close();
    return out;
}

}  // namespace ambrel::server::wiring::test
