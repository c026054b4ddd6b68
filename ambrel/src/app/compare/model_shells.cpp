/*
 * Prepares the bundle and constraint model part of a compare in steps that share one selection, a
 * map from metadata type to member names. The widening step asks a port which models tag the
 * chosen bundles and inserts the new ones into the caller's selection in place, so a manifest or
 * synthesis request built before it lacks those models. The manifest step works on a copy, which
 * keeps the added definitions out of the selection itself. Both steps that call a port look at the
 * cancellation token just before the call.
 */
#include "app/compare/model_shells.hpp"

#include <utility>

#include <fmt/format.h>

#include "app/application_service.hpp"
#include "app/compare/compare_steps.hpp"
#include "app/wire_ids.hpp"
#include "data/bundles/synthesis/versions.hpp"
#include "metadata/retrieve/selection.hpp"

namespace ambrel::app::compare {

namespace {

using metadata_types::MetadataType;

// Looks up with find, so asking for a type that is not selected adds no entry. The reference
// points into the selection, or to a shared empty set, and is good only as long as that selection
// entry lives.
const std::set<std::string>& names_of(const compare::CompareSelection& selection, MetadataType type) {
    static const std::set<std::string> kNone;
    const auto found = selection.find(type);
    return found == selection.end() ? kNone : found->second;
}

}  // namespace

compare::CompareSelection retrieve_manifest_with_model_shells(const compare::CompareSelection& selection) {
    compare::CompareSelection manifest = selection;
    std::vector<std::string> shells;
    for (const std::string& name : names_of(selection, MetadataType::ConstraintModel)) {
        // A name that fails this test gets no shell, but the model itself stays in the manifest.
        if (metadata::retrieve::is_object_api_name(name)) shells.push_back(name);
    }
    if (shells.empty()) return manifest;
    const auto definition = metadata_types::metadata_type_by_wire_id(kExpressionSetDefinitionWireId);
    if (!definition) return manifest;
    // Creates the entry when the type was not selected. This is reached only with at least one
    // shell, so no empty type entry appears, and a definition that was already selected stays a
    // single name.
    std::set<std::string>& into = manifest[*definition];
    for (std::string& name : shells) into.insert(std::move(name));
    return manifest;
}

// With tagging A to {b1, b2}, B to {b3} and C to {b1}, selected bundle b1 and selected model C,
// the result is A alone: B tags no selected bundle and C is already there.
std::vector<std::string> constraint_model_additions(const std::map<std::string, std::set<std::string>>& tagging,
                                                    const std::set<std::string>& selected_bundles,
                                                    const std::set<std::string>& selected_models) {
    std::vector<std::string> additions;
    for (const auto& [model, bundles] : tagging) {
        if (selected_models.contains(model)) continue;
        for (const std::string& bundle : bundles) {
            if (selected_bundles.contains(bundle)) {
                additions.push_back(model);
                // One matching bundle is enough; going on would add the model again for its next
                // match.
                break;
            }
        }
    }
    return additions;
}

std::expected<void, WorkflowFailure> widen_with_tagging_models(const ports::BundleDependencies& bundle,
                                                               compare::CompareSelection& selection,
                                                               const std::string& org, const std::string& label,
                                                               const std::string& api_version,
                                                               dependency::WarningList& warnings,
                                                               const domain::CancellationToken& token) {
    const std::set<std::string> bundles = names_of(selection, MetadataType::ProductBundle);
    if (bundles.empty()) return {};
    // An unsupported version counts as success: no port call, no warning, and the selection stays
    // as it was.
    if (!data::bundles::synthesis::api_version_is_supported(api_version)) return {};
    if (auto live = compare::throw_if_cancelled(token); !live) return live;
    auto tagging = bundle.tagging_model_listing(org, bundles, token);
    if (!tagging) {
        // A cancellation has to leave as a failure; turned into a warning like other listing
        // errors, it would let the compare go on.
        if (tagging.error().kind == FailureKind::Cancelled) return std::unexpected(std::move(tagging.error()));
        const std::string first = tagging.error().messages.empty() ? std::string() : tagging.error().messages.front();
        dependency::push_warning(warnings,
                                 fmt::format(fmt::runtime(compare::kTaggingListingFailedFormat), label, first));
        return {};
    }
    std::vector<std::string> additions =
        compare::constraint_model_additions(*tagging, bundles, names_of(selection, MetadataType::ConstraintModel));
    // Returns before the subscript below, which would otherwise leave an empty constraint model
    // entry in the selection.
    if (additions.empty()) return {};
    std::set<std::string>& models = selection[MetadataType::ConstraintModel];
    for (std::string& model : additions) models.insert(std::move(model));
    return {};
}

UseCaseResult<RecordSynthesis> synthesize_record_documents(
    const ports::BundleDependencies& bundle, const compare::CompareSelection& selection,
    const endpoint::OrgAlias& source, const endpoint::OrgAlias& target,
    const std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace>& workspace, const std::string& api_version,
    const domain::CancellationToken& token) {
    const std::set<std::string>& bundles = names_of(selection, MetadataType::ProductBundle);
    const std::set<std::string>& models = names_of(selection, MetadataType::ConstraintModel);
    // The workspace pointer is first dereferenced below this check, so it must not be null once a
    // bundle or model is selected.
    if (bundles.empty() && models.empty()) return RecordSynthesis{};
    if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(std::move(live.error()));
    ports::RecordSynthesisRequest request{
        .source_username = source.username,
        .target_username = target.username,
        .source_alias = source.alias,
        .target_alias = target.alias,
        .bundle_names = bundles,
        .model_names = models,
        .api_version = api_version,
        .source_documents_folder = workspace->source_project() / compare::kProjectMetadataFolder,
        .target_documents_folder = workspace->target_project() / compare::kProjectMetadataFolder,
    };
    return bundle.bundle_document_synthesis(request, token);
}

}  // namespace ambrel::app::compare
