/*
 * Copies the files of a selection from one git side to disk, and separately prunes bundle files
 * from directories already written. The copy plans every component first, then works through the
 * plans in runs, reading each run's documents ahead before the copier writes them, and finally
 * places the members held back. One planner, one copier and one report are shared by all runs, so
 * what an earlier run wrote is known to later ones. The pruning does not use that state: it works
 * from the selection, the sides' indexes and the folders on disk.
 */
#include "git/materialize.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "git/component_copier.hpp"
#include "git/component_index.hpp"
#include "git/copy_plan.hpp"
#include "platform_fs/below.hpp"

namespace ambrel::git {
namespace {

constexpr std::string_view kRemoveFileStep = "Could not remove the metadata file";
// How many components' documents are read from git in one exchange before they are copied.
constexpr std::size_t kReadAheadComponents = 256;

}  // namespace

std::expected<MaterializeReport, GitError> materialize(const GitContentReader& reader, const SfdxProject& project,
                                                       const Selection& selection,
                                                       const std::filesystem::path& target_directory,
                                                       const ContainerDocuments& documents,
                                                       const domain::CancellationToken& token) {
    // Nothing is indexed or written here, and the report carries no side warnings, unlike one
    // built from an index.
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
    report.warnings = side_warnings(index);
    CopyPlanner planner(index, documents, token);
    auto planned = plan_components(planner, selection);
    // Planning finishes before the sink exists, so a failure here leaves the target without any
    // copied file.
    if (!planned) return std::unexpected(planned.error());
    DiskCopySink sink(target_directory);
    ComponentCopier copier(
        planner, documents, sink,
        [&reader](const PlannedFile& file) -> std::expected<std::optional<std::string>, GitError> {
            auto text = reader.read_file(file.path);
            if (!text) return std::unexpected(std::move(text.error()));
            return std::move(*text);
        },
        token, reader.branch_label());
    // With 600 planned components the runs are [0, 256), [256, 512) and [512, 600); the min keeps
    // the last one in bounds.
    for (std::size_t first = 0; first < planned->size(); first += kReadAheadComponents) {
        const std::size_t last = std::min(planned->size(), first + kReadAheadComponents);
        // The documents of a run of components are read from git in one exchange, then copied. A file
        // another component of the run (or an earlier run) gives is copied once: it is not read again (an
        // object's folder is planned for its definition and again for its fields).
        std::vector<std::string> ahead;
        std::unordered_set<std::string_view> queued;
        for (std::size_t k = first; k < last; ++k) {
            // An entry without a plan has nothing to read ahead, but the copier still receives it
            // below.
            if (!(*planned)[k].plan) continue;
            for (const PlannedFile& file : (*planned)[k].plan->files) {
                // `written` knows only earlier runs at this point, since this run's copies have
                // not started; `queued` catches repeats within the run. It is keyed by the target
                // path, so of two sources for one target only the first is read ahead.
                if (file.text != nullptr || copier.written(file.relative)) continue;
                if (queued.insert(file.relative).second) ahead.push_back(file.path);
            }
        }
        reader.prefetch(ahead);
        for (std::size_t k = first; k < last; ++k) {
            if (auto copied = copier.copy((*planned)[k], report); !copied) return std::unexpected(copied.error());
        }
    }
    // Must follow the last run, and is skipped when any copy fails.
    if (auto placed = copier.place_held_members(report); !placed) return std::unexpected(placed.error());
    report.names_not_utf8 = reader.names_not_utf8();
    return report;
}

std::expected<void, GitError> remove_excluded_bundle_files(const Selection& selection,
                                                           std::span<const ComponentIndex* const> sides,
                                                           std::span<const std::filesystem::path> folders) {
    for (const BundleHolders& bundle : bundle_holders(selection, sides)) {
        for (const std::filesystem::path& folder : folders) {
            const std::filesystem::path directory = folder / bundle.canonical;
            std::error_code error;
            // The status is that of the entry itself, so a bundle folder that is a link is passed
            // over, as is a missing one.
            if (!std::filesystem::is_directory(std::filesystem::symlink_status(directory, error))) continue;
            // Names are gathered first and removed after the walk, because deleting entries during
            // a directory iteration leaves unspecified what the iterator still visits.
            std::vector<std::string> excluded;
            for (auto entry = std::filesystem::recursive_directory_iterator(directory, error);
                 !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
                if (!entry->is_regular_file(error)) continue;
                // Rules are matched on the path within the bundle, with forward slashes:
                // `directory`/sub/a.js is judged as "sub/a.js".
                const std::string file = entry->path().lexically_relative(directory).generic_string();
                if (excluded_in_bundle(bundle, file)) excluded.push_back(file);
            }
            // Covers both opening the folder and advancing through it, as either error ends the
            // loop; nothing of this folder has been removed yet.
            if (error) return std::unexpected(GitError::file_system(kRemoveFileStep, error));
            for (const std::string& file : excluded) {
                // A file already gone sets no error and counts as removed.
                if (std::filesystem::remove(directory / file, error); error) {
                    return std::unexpected(GitError::file_system(kRemoveFileStep, error));
                }
            }
        }
    }
    return {};
}

}  // namespace ambrel::git
