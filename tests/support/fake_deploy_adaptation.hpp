/*
 * Stands in for the deploy adaptation passes and retries, so that a test can see which ones ran,
 * in what order, and steer what they answer. A filter pass or a document helper logs its name and
 * then asks a single source: its handler, else the inner group, else a default. A retry works
 * differently: it logs, runs the inner group if there is one, and then calls one shared hook,
 * which adds to the inner work instead of replacing it. The mutex is held just while the records
 * change, not while a handler, a hook or the inner group runs, so those may read the log
 * themselves.
 */
#pragma once

// A recording fake of the deploy adaptation group: every operation appends its name to `calls` (the
// isolated retry with the count it was given) and answers through a replaceable handler. Without a
// handler an operation answers through `inner` when one is given (the standard group, to record the
// real adaptation at work), else neutrally: a pass changes nothing and gives an empty record, a retry
// sends nothing (the unexpected-error retry reports `redeployed`), and the document helpers are the
// standard ones. The log, the snapshots and the group retry's names are guarded by `mutex`.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/ports/deploy_adaptation.hpp"

namespace ambrel::testing {

// The operations are const, so what they record is mutable. The handlers are plain members that
// the operations read without taking the lock; set them before the deploy starts if it runs on
// another thread.
class RecordingDeployAdaptation final : public app::ports::DeployAdaptation {
public:
    using Rows = app::ports::Rows;
    using Service = app::QuillaryApplicationService;
    using Session = app::compare::ComparisonSession;
    using Token = const domain::CancellationToken&;
    // The result of an operation that reports failure as a port does. Planned and Model below
    // carry a text as their error instead, so a handler for those fails with std::unexpected of a
    // string.
    template <class T>
    using Result = app::ports::PortResult<T>;
    using Planned =
        std::expected<metadata::adaptation::expression_set_definition_versions::PlannedVersions, std::string>;
    using Model = std::expected<data::bundles::document::ModelDocument, std::string>;

    RecordingDeployAdaptation() = default;
    // Shares ownership of the group, which therefore lives at least as long as this fake. A null
    // pointer gives the same object as the default constructor, since the operations test inner_
    // before they use it.
    explicit RecordingDeployAdaptation(std::shared_ptr<const app::ports::DeployAdaptation> inner)
        : inner_(std::move(inner)) {}

    // A handler that is set replaces the inner group for its pass, which is then not called at
    // all. It gets the caller's rows by reference, so it can change them as a real pass would and
    // return a matching record. The service, the session and the token are not handed over;
    // capture whatever the test needs of them.
    std::function<Result<app::deploy::PermissionSetGroupFiltering>(Rows&)> on_permission_set_groups;
    std::function<Result<app::deploy::ContextReleaseVersionFiltering>(Rows&)> on_release_versions;
    std::function<Result<app::deploy::ContextDefinitionFiltering>(Rows&)> on_context_definitions;
    // The catalogs are the caller's own object, passed by reference like the rows, so what a
    // handler stores in them is still there when the caller hands them to a later pass or retry.
    std::function<Result<app::deploy::ProfileFiltering>(Rows&, app::adaptation::UserPermissionCatalogs&)>
        on_permission_sets;
    std::function<Result<app::deploy::ProfileFiltering>(Rows&, app::adaptation::UserPermissionCatalogs&)> on_profiles;
    // The deploy mode given to this pass is not handed on, so a handler that has to behave
    // differently per mode must learn it in another way.
    std::function<Result<app::deploy::ExpressionSetVersionStatusFiltering>(Rows&)> on_version_status;
    // Returns the bare record, unlike the handlers above: this pass has no error result, so a test
    // cannot make it fail through its answer.
    std::function<app::deploy::ExpressionSetDefinitionFiltering(Rows&)> on_definitions;
    std::function<Planned(std::string_view, const std::set<std::string>&)> on_plan_package_versions;
    // The two flags are history, then feed. Both are bool, so a lambda that names them the other
    // way round still compiles.
    std::function<std::expected<std::string, std::string>(std::string_view, bool, bool)> on_splice_tracking;
    // Returning std::unexpected with a text lets a test play a document that cannot be parsed
    // without having to write one.
    std::function<Model(std::string_view)> on_parse_model_document;
    // Runs after every retry is recorded, with the summary it was given.
    std::function<void(deployment::DeploymentSummary&)> on_retry;

    // What the unexpected-error retry reports as re-deployed when it answers neutrally.
    std::size_t redeployed = 0;
    // The snapshots the retries received, in call order (kept only while `keep_snapshots`), and the
    // group retry's names.
    bool keep_snapshots = true;
    // Not recursive: code that already holds it must not call log() or an operation of this fake,
    // since both take it again.
    mutable std::mutex mutex;
    // A name is added before the handler or the inner group runs, so it is present even when the
    // operation then fails. The document helpers log here too, so an expected list must contain
    // them between the passes.
    mutable std::vector<std::string> calls;
    // Does not line up with calls, because passes, the group retry and the isolated retry add
    // nothing here. After a permission set retry, a group retry and a profile retry, calls has
    // three entries and this has two, the second one belonging to calls[2].
    mutable std::vector<app::deploy::MessageSnapshot> snapshots;
    // Holds the names of the latest group retry; a second one overwrites those of the first.
    mutable std::set<std::string> group_retry_names;

    // Gives a copy taken under the lock, so a test may look at it while another thread is still
    // deploying. Reading calls directly needs the mutex.
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex);
        return calls;
    }

    Result<app::deploy::PermissionSetGroupFiltering> filter_permission_set_groups(const Service& service,
                                                                                  const Session& session, Rows& rows,
                                                                                  Token token) const override {
        note("filter_permission_set_groups");
        if (on_permission_set_groups) return on_permission_set_groups(rows);
        if (inner_) return inner_->filter_permission_set_groups(service, session, rows, token);
        // A default-constructed record converts to a successful result, so the caller carries on
        // as after a pass that found nothing to change.
        return app::deploy::PermissionSetGroupFiltering{};
    }
    Result<app::deploy::ContextReleaseVersionFiltering> filter_context_release_versions(const Service& service,
                                                                                        const Session& session,
                                                                                        Rows& rows,
                                                                                        Token token) const override {
        note("filter_context_release_versions");
        if (on_release_versions) return on_release_versions(rows);
        if (inner_) return inner_->filter_context_release_versions(service, session, rows, token);
        return app::deploy::ContextReleaseVersionFiltering{};
    }
    Result<app::deploy::ContextDefinitionFiltering> filter_context_definitions(const Service& service,
                                                                               const Session& session, Rows& rows,
                                                                               Token token) const override {
        note("filter_context_definitions");
        if (on_context_definitions) return on_context_definitions(rows);
        if (inner_) return inner_->filter_context_definitions(service, session, rows, token);
        return app::deploy::ContextDefinitionFiltering{};
    }
    Result<app::deploy::ProfileFiltering> filter_permission_sets(const Service& service, const Session& session,
                                                                 Rows& rows,
                                                                 app::adaptation::UserPermissionCatalogs& catalogs,
                                                                 Token token) const override {
        note("filter_permission_sets");
        if (on_permission_sets) return on_permission_sets(rows, catalogs);
        if (inner_) return inner_->filter_permission_sets(service, session, rows, catalogs, token);
        return app::deploy::ProfileFiltering{};
    }
    Result<app::deploy::ProfileFiltering> filter_profiles(const Service& service, const Session& session, Rows& rows,
                                                          app::adaptation::UserPermissionCatalogs& catalogs,
                                                          Token token) const override {
        note("filter_profiles");
        if (on_profiles) return on_profiles(rows, catalogs);
        if (inner_) return inner_->filter_profiles(service, session, rows, catalogs, token);
        return app::deploy::ProfileFiltering{};
    }
    Result<app::deploy::ExpressionSetVersionStatusFiltering> filter_expression_set_version_status(
        const Service& service, const Session& session, Rows& rows, domain::DeployMode mode,
        Token token) const override {
        note("filter_expression_set_version_status");
        if (on_version_status) return on_version_status(rows);
        if (inner_) return inner_->filter_expression_set_version_status(service, session, rows, mode, token);
        return app::deploy::ExpressionSetVersionStatusFiltering{};
    }
    // Takes the core ports instead of the service and has no token, so this pass cannot be told to
    // stop the way the others can.
    app::deploy::ExpressionSetDefinitionFiltering filter_expression_set_definitions(
        const app::ports::CorePorts& sanitizer, const Session& session, Rows& rows) const override {
        note("filter_expression_set_definitions");
        if (on_definitions) return on_definitions(rows);
        if (inner_) return inner_->filter_expression_set_definitions(sanitizer, session, rows);
        return {};
    }

    // The hook comes last, so it sees the summary as the inner group left it. Without an inner
    // group the hook is the one place where this retry can change the summary.
    void retry_rejected_permission_sets(const Service& service, const Session& session, const Rows& rows,
                                        deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                        const app::deploy::RowNotes& notes,
                                        const app::deploy::MessageSnapshot& snapshot,
                                        app::adaptation::UserPermissionCatalogs& catalogs,
                                        app::deploy::RetriedRows& rows_retried, Token token) const override {
        retried("retry_rejected_permission_sets", &snapshot);
        if (inner_)
            inner_->retry_rejected_permission_sets(service, session, rows, summary, mode, notes, snapshot, catalogs,
                                                   rows_retried, token);
        if (on_retry) on_retry(summary);
    }
    void retry_rejected_profiles(const Service& service, const Session& session, const Rows& rows,
                                 deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                 const app::deploy::RowNotes& notes, const app::deploy::MessageSnapshot& snapshot,
                                 app::adaptation::UserPermissionCatalogs& catalogs,
                                 app::deploy::RetriedRows& rows_retried, Token token) const override {
        retried("retry_rejected_profiles", &snapshot);
        if (inner_)
            inner_->retry_rejected_profiles(service, session, rows, summary, mode, notes, snapshot, catalogs,
                                            rows_retried, token);
        if (on_retry) on_retry(summary);
    }
    void retry_rejected_permission_set_groups(const Service& service, const Session& session, const Rows& rows,
                                              deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                              const std::set<std::string>& names,
                                              app::deploy::RetriedRows& rows_retried, Token token) const override {
        // Null because this retry is given a set of names in place of a message snapshot.
        retried("retry_rejected_permission_set_groups", nullptr);
        {
            // A lock of its own: retried() has already let go of the mutex, and taking it while
            // still held would deadlock. Between the two locks another thread can see the call in
            // the log before its names are stored.
            std::lock_guard lock(mutex);
            group_retry_names = names;
        }
        if (inner_)
            inner_->retry_rejected_permission_set_groups(service, session, rows, summary, mode, names, rows_retried,
                                                         token);
        if (on_retry) on_retry(summary);
    }
    // Of these arguments just the snapshot is recorded. A test that must check the listings, the
    // documents or the release notes needs an inner group that looks at them.
    void retry_rejected_context_definitions(const Service& service, const Session& session, const Rows& rows,
                                            deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                            const cli::SchemaListing& source, const cli::SchemaListing& target,
                                            const std::map<domain::ComponentKey, std::string>& documents,
                                            const app::deploy::MessageSnapshot& snapshot,
                                            const app::deploy::RowNotes& release_notes,
                                            app::deploy::RetriedRows& rows_retried, Token token) const override {
        retried("retry_rejected_context_definitions", &snapshot);
        if (inner_)
            inner_->retry_rejected_context_definitions(service, session, rows, summary, mode, source, target, documents,
                                                       snapshot, release_notes, rows_retried, token);
        if (on_retry) on_retry(summary);
    }
    std::size_t retry_unexpected_errors(const Service& service, const Session& session, const Rows& rows,
                                        deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                        const app::deploy::MessageSnapshot& snapshot,
                                        app::deploy::RetriedRows& rows_retried, Token token) const override {
        retried("retry_unexpected_errors", &snapshot);
        // Settled before the hook runs, so a hook cannot change this call's answer. With
        // redeployed at 2 and a hook that sets it to 5, this call returns 2 and the next one 5.
        // With an inner group its own number is returned and redeployed is not read.
        const std::size_t sent = inner_ ? inner_->retry_unexpected_errors(service, session, rows, summary, mode,
                                                                          snapshot, rows_retried, token)
                                        : redeployed;
        if (on_retry) on_retry(summary);
        return sent;
    }
    void retry_unexpected_errors_isolated(const Service& service, const Session& session, const Rows& rows,
                                          deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                          std::size_t count, app::deploy::RetriedRows& rows_retried,
                                          Token token) const override {
        // A count of 3 is logged as retry_unexpected_errors_isolated:3, so one comparison checks
        // both the name and the count.
        retried("retry_unexpected_errors_isolated:" + std::to_string(count), nullptr);
        if (inner_)
            inner_->retry_unexpected_errors_isolated(service, session, rows, summary, mode, count, rows_retried, token);
        if (on_retry) on_retry(summary);
    }

    Planned plan_package_versions(std::string_view document, const std::set<std::string>& active) const override {
        note("plan_package_versions");
        if (on_plan_package_versions) return on_plan_package_versions(document, active);
        return helpers().plan_package_versions(document, active);
    }
    std::expected<std::string, std::string> splice_tracking(std::string_view document, bool history,
                                                            bool feed) const override {
        note("splice_tracking");
        if (on_splice_tracking) return on_splice_tracking(document, history, feed);
        return helpers().splice_tracking(document, history, feed);
    }
    Model parse_model_document(std::string_view document) const override {
        note("parse_model_document");
        if (on_parse_model_document) return on_parse_model_document(document);
        return helpers().parse_model_document(document);
    }

private:
    // Chooses who answers a document helper that has no handler. Without an inner group the
    // standard one works on the document for real, so a plain fake can still return real errors
    // from the three helpers, whereas its passes succeed with an empty record.
    const app::ports::DeployAdaptation& helpers() const { return inner_ ? *inner_ : *standard(); }
    void note(std::string what) const {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(what));
    }
    // Adds the name and the snapshot under one lock, so retries on several threads leave their
    // snapshots in the same order as their names. A null snapshot means that the retry has none to
    // keep.
    void retried(std::string what, const app::deploy::MessageSnapshot* snapshot) const {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(what));
        if (snapshot != nullptr && keep_snapshots) snapshots.push_back(*snapshot);
    }

    // Null when no group was given. It is held as const, so the fake can call just its const
    // operations.
    std::shared_ptr<const app::ports::DeployAdaptation> inner_;
};

}  // namespace ambrel::testing
