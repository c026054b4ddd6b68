// Package manifests on the selection screen: import (checked against the source's listings), export
// and clearing the choice.

#include <utility>

#include <fmt/format.h>

#include "metadata/retrieve/manifest/package_manifest_writer.hpp"
#include "metadata/retrieve/manifest_reader/manifest_reader.hpp"
#include "metadata_types/name_rules.hpp"
#include "platform_fs/files.hpp"
#include "workflow/controller.hpp"

namespace ambrel::workflow {

namespace {

using metadata_types::MetadataType;

// Every "{0}" of the template replaced by the text.
std::string fill_all(std::string_view pattern, std::string_view text) {
    // Text that itself contains the placeholder is not expanded again, because the search resumes
    // behind the placeholder in the pattern and never looks at the output. With pattern "a {0} b"
    // and text "x", at is 2, "a " and "x" are appended, from becomes 5, and the tail " b" follows
    // after the loop.
    constexpr std::string_view kPlaceholder = "{0}";
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = pattern.find(kPlaceholder); at != std::string_view::npos;
         at = pattern.find(kPlaceholder, from)) {
        out.append(pattern.substr(from, at - from));
        out.append(text);
        from = at + kPlaceholder.size();
    }
    out.append(pattern.substr(from));
    return out;
}

}  // namespace

// Works in two passes, first making sure there is a listing for each type involved, then keeping
// only the names those listings contain. It touches no workflow state: newly fetched listings
// travel back in the resolution, and import_manifest stores them once the operation is known to be
// still current.
std::expected<ManifestResolution, app::WorkflowFailure> Inner::resolve_manifest_against_source(
    ManifestSelection manifest, const std::set<MetadataType>& wildcard_types, std::vector<std::string>& notes,
    const ListingCache& cache, const endpoint::DeployEndpoint& source,
    const std::optional<endpoint::DeployEndpoint>& target, const domain::CancellationToken& token) const {
    // Record-data types have no member listing to check against: they never reach the selection.
    std::set<MetadataType> types;
    for (const auto& entry : manifest) {
        if (!entry.first.is_data_record()) types.insert(entry.first);
    }
    for (const MetadataType type : wildcard_types) {
        if (!type.is_data_record()) types.insert(type);
    }
    ManifestResolution resolution;
    for (const MetadataType type : types) {
        const auto& strategy = type.descriptor().listing_strategy;
        // Listings are keyed by strategy, not by type, so types that share a strategy cost one
        // request, and a strategy already in the cache costs none.
        if (cache.contains(strategy) || resolution.fetched.contains(strategy)) continue;
        auto listed = parts_.use_cases->list_source_objects(source, target, type, token);
        // One failed listing abandons the whole import; the listings fetched before it are dropped
        // with the local resolution.
        if (!listed) return std::unexpected(std::move(listed.error()));
        resolution.fetched.emplace(strategy, std::move(*listed));
    }
    for (const MetadataType type : types) {
        const auto& strategy = type.descriptor().listing_strategy;
        const auto fetched = resolution.fetched.find(strategy);
        const std::vector<cli::catalogs::SalesforceObject>* objects = nullptr;
        if (fetched != resolution.fetched.end()) {
            objects = &fetched->second;
        } else if (const auto cached = cache.find(strategy); cached != cache.end()) {
            objects = &cached->second;
        }
        std::set<std::string> available;
        if (objects != nullptr) {
            for (const auto& object : *objects) {
                // A listing may serve several types through its shared strategy, so each type
                // picks out the objects it admits.
                if (type.object_listing_admits(object.api_name)) available.insert(object.api_name);
            }
        }
        std::set<std::string> result;
        // A wildcard and explicit names for the same type add up. With A and B available, a
        // wildcard plus the names B and C gives A and B, and a note for C.
        if (wildcard_types.contains(type)) result = available;
        if (const auto named = manifest.find(type); named != manifest.end()) {
            for (const auto& name : named->second) {
                if (available.contains(name)) {
                    result.insert(name);
                } else {
                    // A name the source lacks costs only a note; the rest of the import goes on.
                    notes.push_back(fmt::format(fmt::runtime(kMemberNotFound), name, type.descriptor().plural_label,
                                                source.is_git() ? "branch" : "org"));
                }
            }
        }
        // A type whose names were all missing gets no entry here, rather than an empty one.
        if (!result.empty()) resolution.manifest.emplace(type, std::move(result));
    }
    // Must follow the loop, so that it works on names already checked against the source.
    metadata_types::apply_derived_members(resolution.manifest, MetadataType::CustomField);
    // The caller's notes come first, followed by the missing names added above.
    resolution.notes = notes;
    return resolution;
}

// Ends the import on the selection screen with a message, where complete_failure would show the
// error screen. The work is posted to the UI executor, so the caller may be on a background
// thread.
void Inner::fail_manifest_import(std::uint64_t id, std::string message) {
    auto refused = parts_.ui->execute([self = shared_from_this(), id, message = std::move(message)]() mutable {
        std::optional<Publication> publication;
        {
            auto guard = self->lock();
            State& state = self->state_;
            // The id moves on when the import is cancelled or superseded; a late failure must then
            // not end the newer operation.
            if (state.closed || state.operation_id != id) return;
            self->parts_.log->failure(message);
            state.listing_incomplete = true;
            self->end_operation_locked(state);
            publication = selecting_publication(state, std::move(message));
        }
        self->deliver(std::move(*publication));
    });
    // With the UI executor refusing tasks, the operation would otherwise stay active for good.
    if (refused) record_ui_dispatcher_failure(id);
}

// Returns as soon as the work is scheduled; the outcome arrives later as a published state. An
// empty result means that no import was started.
std::optional<std::uint64_t> WorkflowController::import_manifest(const std::filesystem::path& path) const {
    std::optional<endpoint::DeployEndpoint> source;
    std::vector<endpoint::OrgAlias> orgs;
    std::optional<endpoint::DeployEndpoint> target;
    {
        auto guard = inner_->lock();
        const State& state = inner_->state(guard);
        if (state.closed || !std::holds_alternative<SelectingState>(*state.current)) return std::nullopt;
        if (inner_->target_change_running_locked()) return std::nullopt;
        source = state.source;
        orgs = state.orgs;
        target = state.target;
    }
    if (!source) {
        inner_->selection_error(std::string(kSelectSource));
        return std::nullopt;
    }
    // The lock was released since the checks above, so this call tests again for a closed workflow
    // and for work that has changed its target. The flags detach the open sessions and leave those
    // awaiting disposal alone.
    auto started = inner_->begin_operation_if(OperationKind::ImportManifest, true, false, std::nullopt);
    if (!started) return std::nullopt;
    const std::uint64_t id = started->id;
    // The source is copied here because the task below still needs it.
    inner_->transition(LoadingComponentsState{std::move(orgs), *source, std::move(target)});
    std::shared_ptr<Inner> self = inner_;
    self->schedule_after_cleanup(std::move(*started), [self, id, path, source = std::move(*source)]() {
        self->execute_background(id, [self, id, path, source]() {
            // For an operation that is no longer current this yields an already cancelled token,
            // not null.
            auto token = self->require_token(id);
            const auto& use_cases = *self->parts().use_cases;
            auto parsed = metadata::retrieve::manifest_reader::read_package_manifest(path);
            if (!parsed) {
                self->fail_manifest_import(id, use_cases.sanitize_diagnostic(parsed.error().message()));
                return;
            }
            auto mapping = metadata::retrieve::manifest_reader::map_manifest_sections(*parsed);
            ListingCache cache;
            std::optional<endpoint::DeployEndpoint> target;
            {
                // Copied under the lock so that the slow listing calls below run without holding
                // it.
                auto guard = self->lock();
                cache = self->state(guard).listing_cache;
                target = self->state(guard).target;
            }
            auto resolved = self->resolve_manifest_against_source(std::move(mapping.selection), mapping.wildcard_types,
                                                                  mapping.notes, cache, source, target, *token);
            if (!resolved) {
                self->fail_manifest_import(id, self->failure_message(resolved.error()));
                return;
            }
            // Counted before the resolution is moved into the completion, and after derived
            // members were applied.
            const std::uint64_t imported = app::compare::member_count(resolved->manifest);
            self->dispatch_completion(
                id, [label = source.label(), imported, resolution = std::move(*resolved)](State& state) mutable {
                    // A source changed meanwhile: the import is not its own, so only the screen returns.
                    if (!state.source || state.source->label() != label) {
                        return selecting_state(state, std::nullopt, std::nullopt, nullptr);
                    }
                    const bool fetched_any = !resolution.fetched.empty();
                    for (auto& [strategy, objects] : resolution.fetched)
                        state.listing_cache[strategy] = std::move(objects);
                    // When the cache answered everything, nothing new was learned, so the flag
                    // keeps its value.
                    if (fetched_any) state.listing_incomplete = false;
                    // The first selectable type in manifest order becomes current; without one,
                    // the previous type stays.
                    for (const auto& entry : resolution.manifest) {
                        if (entry.first.is_selectable()) {
                            state.current_type = entry.first;
                            break;
                        }
                    }
                    // The import replaces the earlier selection instead of merging with it.
                    state.manifest = std::move(resolution.manifest);
                    return selecting_state(state, std::nullopt, ImportSummary{std::move(resolution.notes), imported},
                                           nullptr);
                });
        });
    });
    return id;
}

std::expected<void, std::string> WorkflowController::export_manifest(const std::string& path,
                                                                     std::set<std::string> names) const {
    ManifestSelection manifest;
    {
        auto guard = inner_->lock();
        State& state = inner_->state(guard);
        if (state.closed || !std::holds_alternative<SelectingState>(*state.current)) {
            return std::unexpected(std::string(kManifestExportOffScreen));
        }
        // The names on screen are committed to the state first, so they stay selected even if the
        // export fails afterwards.
        commit_selection(state.manifest, state.current_type, std::move(names));
        // A copy, so that the filtering below leaves the user's selection whole.
        manifest = state.manifest;
        Publication publication = selecting_publication(state, std::nullopt);
        // Publishing happens outside the lock, with a publication built while it was held.
        guard.unlock();
        inner_->publish(std::move(publication));
    }
    // Record rows are not metadata: a package manifest never names them.
    std::erase_if(manifest, [](const auto& entry) {
        return entry.first == MetadataType::ProductBundle || entry.first == MetadataType::ConstraintModel ||
               entry.first.is_data_record();
    });
    // Tested after the filtering: a selection of nothing but excluded types counts as empty, and
    // no file is touched.
    if (manifest.empty()) return std::unexpected(std::string(kManifestExportEmpty));
    const std::string text =
        metadata::retrieve::manifest::PackageManifestWriter(std::string(kExportApiVersion)).render_types(manifest);
    // Written into the file the user named (through a link, keeping its mode), never into anything else;
    // a failed write leaves the previous file as it was.
    const std::filesystem::path target(path);
    if (auto written = platform_fs::files::write_named_file(target, text); !written) {
        const std::string detail = inner_->parts().use_cases->sanitize_diagnostic(written.error().message(target));
        return std::unexpected(fill_all(kManifestWriteFailed, detail));
    }
    return {};
}

// Only the chosen members go; the current type and the cached listings stay, so nothing has to be
// listed again.
std::expected<void, std::string> WorkflowController::clear_manifest() const {
    std::optional<Publication> publication;
    {
        auto guard = inner_->lock();
        State& state = inner_->state(guard);
        if (state.closed || !std::holds_alternative<SelectingState>(*state.current)) {
            return std::unexpected(std::string(kClearOffScreen));
        }
        state.manifest.clear();
        publication = selecting_publication(state, std::nullopt);
    }
    inner_->publish(std::move(*publication));
    return {};
}

}  // namespace ambrel::workflow
