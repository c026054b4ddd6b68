#pragma once

// The compare roads of the application service: between two orgs (`compare_endpoints`, with an org on
// each side) and with a git branch on a side (`compare_with_git`). Both refuse an empty selection,
// record-data types and blank member names before any port call, widen the selection with its
// dependencies (the expansion loop), fill one private workspace with both sides (with a git target, a
// bundle file either side's rules exclude taken out of both) and assemble the session (`build_session`,
// `build_session_from_endpoints`). Once the workspace exists, every failure removes it before it is
// returned. Their fixed failures, besides those of the steps they call:
//   Validation "Select a source org or git repository." / "Select a target org or git repository."
//   Validation "Select at least one component." (org road) / "Select at least one component to
//              compare." (git road)
//   Validation "The selected source Salesforce alias is no longer available." (or "target")
//   Validation "Could not resolve the selected Salesforce org identities."
//   Validation "Source and target must be different Salesforce orgs."
//   Operation  "Product bundles and constraint models are compared between two orgs only."
//
// `CompareRoads` borrows the ports of the service it is made from, which must outlive it; it holds no
// state of its own, so it may serve several threads at once, as the service does.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/application_service.hpp"

namespace ambrel::app::compare {

// What a compare with a git side brings to its session's assembly: the selected components a side could
// not give as they stand, with the sentence saying why; the commit a git target was read at; what a git
// source keeps of its files (their blobs, those it keeps executable); and the components read of the git
// sides (none: every side is read through the component reading of its folder).
struct GitSides {
    std::map<domain::ComponentKey, std::string> not_comparable;
    std::optional<std::string> target_commit;
    git::SourceFiles source_files;
    ports::ComparedSources* sources = nullptr;
};

// The one listed org whose alias is `alias` byte for byte, with a username and an org id.
UseCaseResult<endpoint::OrgAlias> resolve_single_org(const ports::CorePorts& core, const std::string& alias,
                                                     std::string_view side, const domain::CancellationToken& token);

class CompareRoads {
public:
    explicit CompareRoads(const QuillaryApplicationService& service) noexcept;

    // The compare of `QuillaryUseCases::compare_endpoints_with_settings`: the git road when either side
    // is a git endpoint, the org road otherwise.
    SessionResult compare_endpoints(const endpoint::DeployEndpoint& source, const endpoint::DeployEndpoint& target,
                                    const CompareSelection& selection, metadata_types::LayoutComparisonMode layout_mode,
                                    bool allow_best_effort_on_production, bool retry_unexpected_errors_alone,
                                    const domain::CancellationToken& token) const;
    // The compare when the source or the target is a git endpoint.
    SessionResult compare_with_git(const endpoint::DeployEndpoint& source, const endpoint::DeployEndpoint& target,
                                   const CompareSelection& selection, metadata_types::LayoutComparisonMode layout_mode,
                                   bool allow_best_effort_on_production, bool retry_unexpected_errors_alone,
                                   const domain::CancellationToken& token) const;
    // The session of a compare between two orgs. On failure the caller removes the workspace.
    SessionResult build_session(const std::string& source_alias, const std::string& target_alias,
                                const endpoint::OrgAlias& source, const endpoint::OrgAlias& target,
                                const CompareSelection& working, const CompareSelection& requested,
                                const RetrievedWorkspace& retrieved,
                                std::optional<dependency::DependencyGraph> discovered, dependency::WarningList warnings,
                                metadata_types::LayoutComparisonMode layout_mode, const std::string& api_version,
                                const RecordSynthesis& synthesis, bool allow_best_effort_on_production,
                                bool retry_unexpected_errors_alone, const domain::CancellationToken& token) const;
    // The session of a compare with a git side. Components identical on both sides are rows without their
    // documents, read where an edge of the dependency graph may start at them; the session keeps what reads
    // the others later. On failure the caller removes the workspace.
    SessionResult build_session_from_endpoints(const endpoint::DeployEndpoint& source,
                                               const endpoint::DeployEndpoint& target, const CompareSelection& working,
                                               const CompareSelection& requested, const RetrievedWorkspace& retrieved,
                                               std::optional<dependency::DependencyGraph> discovered,
                                               dependency::WarningList warnings,
                                               metadata_types::LayoutComparisonMode layout_mode,
                                               const std::string& api_version, bool allow_best_effort_on_production,
                                               bool retry_unexpected_errors_alone,
                                               const domain::CancellationToken& token, GitSides git_sides = {}) const;
    // Scratch orgs and sandboxes are non-production without asking; otherwise the org description
    // decides; no org, or a description that fails, is Unconfirmed.
    TargetOrgClass target_org_class(const std::optional<endpoint::OrgAlias>& target,
                                    const domain::CancellationToken& token) const;

private:
    const ports::CorePorts* core_;
    const ports::GitDependencies* git_;
    const ports::BundleDependencies* bundle_;
};

}  // namespace ambrel::app::compare
