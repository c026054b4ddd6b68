#pragma once

// Session assembly: the steps that turn the retrieved files of a compare into the rows of the review.
// Both assembly operations (members of the application service) read and compare every selected
// type one after the other (at most one type's components of each side are held at a time), apply
// the row policies and then differ: between two orgs they add permission-only rows, decide which
// record rows may be transferred, mark the expression sets a constraint model deploys and warn
// about bundles whose tagging models are missing; with a git side record rows stay blocked. Both
// build the dependency graph, keep the requested rows and the rows they need, and make the session.
//
// The pure steps are here; they never fail and may run on any thread. Texts they set:
//   "{type} deployment is not supported yet."
//   "The target is a production org; turn on «Allow Best Effort against production» in the plugin
//    settings to transfer records there." (one line)
//   "The target org class is not confirmed non-production; records are never transferred there."
//   "Deployed by the Constraint Model row of the same name."
//   "Product bundle {} is tagged by constraint model {}, which is not in this comparison."
//   "The retrieve from {alias} reported: {problem}." (a warning)
//   "The retrieve from {alias} did not give this component: {its words}." (a row that is not comparable)

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/compare/compare_selection.hpp"
#include "dependency/warnings.hpp"
#include "domain/difference.hpp"
#include "endpoint/deploy_endpoint.hpp"

namespace ambrel::app::compare {

inline constexpr std::string_view kNotSupportedYetFormat = "{} deployment is not supported yet.";
inline constexpr std::string_view kProductionRecordsReason =
    "The target is a production org; turn on «Allow Best Effort against production» in the plugin settings to "
    "transfer records there.";
inline constexpr std::string_view kUnconfirmedRecordsReason =
    "The target org class is not confirmed non-production; records are never transferred there.";
inline constexpr std::string_view kDeployedByModelReason = "Deployed by the Constraint Model row of the same name.";
inline constexpr std::string_view kTaggedByMissingModelFormat =
    "Product bundle {} is tagged by constraint model {}, which is not in this comparison.";
inline constexpr std::string_view kDeveloperEditionType = "Developer Edition";
inline constexpr std::string_view kRetrieveReportedFormat = "The retrieve from {} reported: {}";
inline constexpr std::string_view kNotRetrievedFormat = "The retrieve from {} did not give this component: {}";

// An org endpoint that carries only the alias, the username and the org id (kind Other).
endpoint::DeployEndpoint org_endpoint(const std::string& alias, const std::string& username, const std::string& org_id);

// A permission-only row for every selected name of a permission-carrying type without a parent type
// (CustomObject, PlatformEvent, ApexClass, ApexPage, CustomTab, RecordType) that has no row; when
// any is added, all rows are sorted stably by key.
void synthesize_permission_only_rows(std::vector<domain::ComponentDifference>& rows, const CompareSelection& working);

// What the retrieves of the org sides said (an alias is empty for a side that is no org): every problem
// becomes a warning naming the side's org, but the target's words on a member it has not (the member
// is new to the target, and its row says so); every member of the working selection that a side did not
// give, but for a member the target has not, is returned with the reason of its row, which is not
// comparable. A problem names its member by type and name in quotes, or by the file it names; a type
// the retrieve calls unknown names every selected member of it. A CustomField entry names an object,
// not a row: its member gets the warning alone.
std::map<domain::ComponentKey, std::string> apply_retrieve_reports(const RetrievedWorkspace& retrieved,
                                                                   const CompareSelection& working,
                                                                   std::string_view source_alias,
                                                                   std::string_view target_alias,
                                                                   dependency::WarningList& warnings);

// The one member of the selection whose files a retrieve's file name (forward slashes, below the retrieve's
// package folder, such as "unpackaged/classes/X.cls") stands for, read through each type's folder and
// suffixes, the whole object file ("objects/X.object") standing for the object definition; none when
// it stands for no member or for more than one.
std::optional<domain::ComponentKey> member_of_file(const CompareSelection& working, std::string_view file);

// Warns about every model that a bundle row's document names but that has no ConstraintModel row.
void tagged_by_warnings(const std::vector<domain::ComponentDifference>& rows, dependency::WarningList& warnings);

}  // namespace ambrel::app::compare
