/*
 * Binds the replaceable DeployAdaptation interface to the free adaptation functions, the metadata
 * document helpers and the bundle document reader. The filter passes take the rows by mutable
 * reference and hand back a record of what they did, while the retries take the rows as const and
 * work on the deploy summary. The binding class has no data members, so what must carry over from
 * one step to the next, such as the user permission catalogs or the record of retried rows, lives
 * in objects the caller owns and passes in again.
 */
#include "app/ports/deploy_adaptation.hpp"

#include <memory>
#include <utility>

#include "app/adaptation/context_definition_adaptation.hpp"
#include "app/adaptation/context_release_versions.hpp"
#include "app/adaptation/expression_set_adaptation.hpp"
#include "app/adaptation/permission_retries.hpp"
#include "app/adaptation/permission_set_group_adaptation.hpp"
#include "app/adaptation/profile_adaptation.hpp"
#include "app/adaptation/unexpected_error_retries.hpp"
#include "metadata/adaptation/tracking_merger/tracking_merger.hpp"

namespace ambrel::app::ports {

namespace {

// Each operation is the adaptation function of the same name.
class StandardAdaptation final : public DeployAdaptation {
public:
    // Here and in the members below, the namespace in front of the call matters: the bare name
    // would find this member first, and the call would recurse without end.
    PortResult<deploy::PermissionSetGroupFiltering> filter_permission_set_groups(
        const QuillaryApplicationService& service, const compare::ComparisonSession& session, Rows& rows,
        const domain::CancellationToken& token) const override {
        return app::adaptation::filter_permission_set_groups(service, session, rows, token);
    }
    // A pass may remove rows from the vector, so the caller must not keep iterators or references
    // into `rows` across the call. Rows removed here are no longer seen by a later pass over the
    // same vector.
    PortResult<deploy::ContextReleaseVersionFiltering> filter_context_release_versions(
        const QuillaryApplicationService& service, const compare::ComparisonSession& session, Rows& rows,
        const domain::CancellationToken& token) const override {
        return app::adaptation::filter_context_release_versions(service, session, rows, token);
    }
    PortResult<deploy::ContextDefinitionFiltering> filter_context_definitions(
        const QuillaryApplicationService& service, const compare::ComparisonSession& session, Rows& rows,
        const domain::CancellationToken& token) const override {
        return app::adaptation::filter_context_definitions(service, session, rows, token);
    }
    // The catalogs come in by mutable reference and are not kept here. Handing the same object to
    // the profile pass and to the retries lets them use what this pass left in it.
    PortResult<deploy::ProfileFiltering> filter_permission_sets(const QuillaryApplicationService& service,
                                                                const compare::ComparisonSession& session, Rows& rows,
                                                                adaptation::UserPermissionCatalogs& catalogs,
                                                                const domain::CancellationToken& token) const override {
        return app::adaptation::filter_permission_sets(service, session, rows, catalogs, token);
    }
    // Returns the same record type as the permission set pass, so the caller has to keep track of
    // which of the two a record came from.
    PortResult<deploy::ProfileFiltering> filter_profiles(const QuillaryApplicationService& service,
                                                         const compare::ComparisonSession& session, Rows& rows,
                                                         adaptation::UserPermissionCatalogs& catalogs,
                                                         const domain::CancellationToken& token) const override {
        return app::adaptation::filter_profiles(service, session, rows, catalogs, token);
    }
    // The only filter pass that is told the deploy mode.
    PortResult<deploy::ExpressionSetVersionStatusFiltering> filter_expression_set_version_status(
        const QuillaryApplicationService& service, const compare::ComparisonSession& session, Rows& rows,
        domain::DeployMode mode, const domain::CancellationToken& token) const override {
        return app::adaptation::filter_expression_set_version_status(service, session, rows, mode, token);
    }
    // Takes the core ports instead of the service, and has neither a token nor a PortResult: this
    // pass cannot be cancelled and has no way to report a failure as a whole.
    deploy::ExpressionSetDefinitionFiltering filter_expression_set_definitions(
        const CorePorts& sanitizer, const compare::ComparisonSession& session, Rows& rows) const override {
        return app::adaptation::filter_expression_set_definitions(sanitizer, session, rows);
    }

    // With no return value, the effects reach the caller through `summary`, `catalogs` and
    // `retried`. The rows are const, so a document changed for a retry cannot be written back to
    // them.
    void retry_rejected_permission_sets(const QuillaryApplicationService& service,
                                        const compare::ComparisonSession& session, const Rows& rows,
                                        deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                        const deploy::RowNotes& pre_deploy_notes,
                                        const deploy::MessageSnapshot& failure_texts,
                                        adaptation::UserPermissionCatalogs& catalogs, deploy::RetriedRows& retried,
                                        const domain::CancellationToken& token) const override {
        app::adaptation::retry_rejected_permission_sets(service, session, rows, summary, mode, pre_deploy_notes,
                                                        failure_texts, catalogs, retried, token);
    }
    void retry_rejected_profiles(const QuillaryApplicationService& service, const compare::ComparisonSession& session,
                                 const Rows& rows, deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                 const deploy::RowNotes& pre_deploy_notes, const deploy::MessageSnapshot& failure_texts,
                                 adaptation::UserPermissionCatalogs& catalogs, deploy::RetriedRows& retried,
                                 const domain::CancellationToken& token) const override {
        app::adaptation::retry_rejected_profiles(service, session, rows, summary, mode, pre_deploy_notes, failure_texts,
                                                 catalogs, retried, token);
    }
    // Needs no catalogs, notes or failure texts, unlike the two retries above; it gets the
    // target's names instead.
    void retry_rejected_permission_set_groups(const QuillaryApplicationService& service,
                                              const compare::ComparisonSession& session, const Rows& rows,
                                              deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                              const std::set<std::string>& target_names, deploy::RetriedRows& retried,
                                              const domain::CancellationToken& token) const override {
        app::adaptation::retry_rejected_permission_set_groups(service, session, rows, summary, mode, target_names,
                                                              retried, token);
    }
    // Both listings have the same type, so swapping source and target would still compile; keep
    // the order source, then target. `documents` is looked up by component key, not by position in
    // `rows`.
    void retry_rejected_context_definitions(
        const QuillaryApplicationService& service, const compare::ComparisonSession& session, const Rows& rows,
        deployment::DeploymentSummary& summary, domain::DeployMode mode, const cli::SchemaListing& source_listing,
        const cli::SchemaListing& target_listing, const std::map<domain::ComponentKey, std::string>& documents,
        const deploy::MessageSnapshot& messages, const deploy::RowNotes& release_notes, deploy::RetriedRows& retried,
        const domain::CancellationToken& token) const override {
        app::adaptation::retry_rejected_context_definitions(service, session, rows, summary, mode, source_listing,
                                                            target_listing, documents, messages, release_notes, retried,
                                                            token);
    }
    // Pass the same `retried` object that the retries of rejected rows filled, since this step
    // sends again what is recorded there. An empty one would hide their adapted documents and
    // notes from it.
    std::size_t retry_unexpected_errors(const QuillaryApplicationService& service,
                                        const compare::ComparisonSession& session, const Rows& rows,
                                        deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                        const deploy::MessageSnapshot& messages, deploy::RetriedRows& retried,
                                        const domain::CancellationToken& token) const override {
        return app::adaptation::retry_unexpected_errors(service, session, rows, summary, mode, messages, retried,
                                                        token);
    }
    // Returns no count, unlike the retry above; `group_count` is an input and is handed on
    // unchanged.
    void retry_unexpected_errors_isolated(const QuillaryApplicationService& service,
                                          const compare::ComparisonSession& session, const Rows& rows,
                                          deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                          std::size_t group_count, deploy::RetriedRows& retried,
                                          const domain::CancellationToken& token) const override {
        app::adaptation::retry_unexpected_errors_isolated(service, session, rows, summary, mode, group_count, retried,
                                                          token);
    }

    // The result type is the same on both sides, so the planner's plan or error text passes
    // through untouched.
    std::expected<metadata::adaptation::expression_set_definition_versions::PlannedVersions, std::string>
    plan_package_versions(std::string_view document, const std::set<std::string>& active_names) const override {
        return metadata::adaptation::expression_set_definition_versions::plan_package_versions(document, active_names);
    }
    // The two flags are both bool and would swap unnoticed: history tracking comes first, feed
    // history second.
    std::expected<std::string, std::string> splice_tracking(std::string_view document, bool track_history,
                                                            bool track_feed_history) const override {
        return metadata::adaptation::tracking_merger::splice_tracking(document, track_history, track_feed_history);
    }
    std::expected<data::bundles::document::ModelDocument, std::string> parse_model_document(
        std::string_view document) const override {
        // The reader reports a typed error while this interface promises plain text, so the error
        // is reduced to its message here and callers cannot tell kinds of failure apart.
        auto parsed = data::bundles::document::parse_model_document(document);
        if (!parsed) return std::unexpected(parsed.error().message());
        // `*parsed` is an lvalue even though `parsed` is about to go away; without the move the
        // whole model document would be copied.
        return std::move(*parsed);
    }
};

}  // namespace

// The local static is built on the first call, and the language guarantees that this happens once
// even when several threads arrive together. Each caller gets a shared pointer to the same object,
// which works because the class has no state to mix up. A holder of a copy also keeps the object
// alive past the destruction of the static at program exit.
std::shared_ptr<const DeployAdaptation> DeployAdaptation::standard() {
    static const auto instance = std::make_shared<const StandardAdaptation>();
    return instance;
}

}  // namespace ambrel::app::ports
