/*
 * Translates the error types of the called gateways and services into WorkflowFailure, and a
 * WorkflowFailure into a channel error. The mappings that can meet a cancellation test for it
 * before they read a text, because a cancelled error turned into a message could no longer be told
 * from an ordinary failure. Errors that wrap others reuse the inner mapping: the synchroniser's
 * retrieve form goes through retrieve_failure_to_workflow and so keeps its clean-up texts.
 */
#include "wiring/failure_mapping.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace ambrel::server::wiring {

using app::FailureKind;
using app::WorkflowFailure;

WorkflowFailure catalog_to_failure(cli::CatalogError error) {
    if (error.is_cancelled()) return WorkflowFailure::cancelled();
    if (const auto* prerequisite = error.get_if<cli::CatalogError::Prerequisite>()) {
        return WorkflowFailure::single(FailureKind::Prerequisite, prerequisite->message);
    }
    return WorkflowFailure::operation(error.message());
}

WorkflowFailure schema_to_failure(cli::SchemaCatalogError error) {
    if (error.is_cancelled()) return WorkflowFailure::cancelled();
    return WorkflowFailure::operation(error.message());
}

WorkflowFailure git_to_failure(git::GitError error) { return WorkflowFailure::operation(error.message()); }

WorkflowFailure retrieve_failure_to_workflow(metadata::retrieve::RetrieveFailure failure) {
    WorkflowFailure mapped = failure.error.is_cancelled() ? WorkflowFailure::cancelled()
                                                          : WorkflowFailure::operation(failure.error.message());
    // Added after the main failure is chosen, so the retrieve's own text stays the first message,
    // the one that workflow_failure_to_channel_error carries on.
    for (const auto& cleanup : failure.cleanup_errors) mapped.add_suppressed(cleanup.message());
    return mapped;
}

WorkflowFailure fls_to_failure(deployment::fls_synchronizer::FlsSyncError error,
                               std::optional<metadata::retrieve::workspace::WorkspaceError> close_error) {
    using deployment::fls_synchronizer::FlsSyncError;
    // The visit runs on a temporary variant, so the lambda may move out of the form it gets.
    WorkflowFailure mapped = std::visit(
        [](auto&& form) -> WorkflowFailure {
            using Form = std::decay_t<decltype(form)>;
            if constexpr (std::is_same_v<Form, FlsSyncError::Cancelled>) {
                return WorkflowFailure::cancelled();
            } else if constexpr (std::is_same_v<Form, FlsSyncError::Catalog>) {
                // A catalogue form can itself hold a cancelled run, which the Cancelled form above
                // does not cover.
                if (form.error.is_cancelled()) return WorkflowFailure::cancelled();
                return WorkflowFailure::operation(form.error.message());
            } else if constexpr (std::is_same_v<Form, FlsSyncError::Message>) {
                return WorkflowFailure::operation(form.text);
            } else if constexpr (std::is_same_v<Form, FlsSyncError::Retrieve>) {
                return retrieve_failure_to_workflow(std::move(form.failure));
            } else {
                // Takes the forms not named above. A form added later compiles here only if it has
                // an error member with a message, and it then becomes an Operation failure.
                return WorkflowFailure::operation(form.error.message());
            }
        },
        FlsSyncError::Variant(error.variant()));
    if (close_error) mapped.add_suppressed(close_error->message());
    return mapped;
}

cli::CatalogError sanitized_catalog_error(const cli::SfCliGateway& gateway, cli::CatalogError error) {
    return cli::CatalogError::Message{gateway.sanitize(error.message())};
}

data::bundles::synthesis::ChannelError workflow_failure_to_channel_error(WorkflowFailure failure) {
    using data::bundles::synthesis::ChannelError;
    if (failure.kind == FailureKind::Cancelled) return ChannelError::cancelled();
    return ChannelError::failure(failure.first_message());
}

std::expected<metadata::retrieve::workspace::WorkspaceLocation, std::string> workspace_location(
    const std::filesystem::path& workspace_root) {
    const auto anchor = metadata::retrieve::workspace::WorkspaceTrustAnchor::at(workspace_root);
    // Anchor and folder are built from the same root, so for a root /srv/work the folder tested is
    // /srv/work/quillary, a direct child of the anchor.
    auto location = anchor.workspace_at(workspace_root / kPortTempFolder);
    if (!location) return std::unexpected(location.error().message());
    return std::move(*location);
}

}  // namespace ambrel::server::wiring
