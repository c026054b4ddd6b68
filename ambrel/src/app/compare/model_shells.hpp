#pragma once

// How product bundles and constraint models ride along in a compare between two orgs: the manifest
// of a retrieve gives every selected constraint model its expression set definition of the same name
// (its shell), and the constraint models that tag a selected bundle join the selection. The first two
// are pure functions that never fail; the two steps after them call the bundle ports. Any thread.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/compare/compare_selection.hpp"
#include "app/ports/bundle.hpp"
#include "app/record_synthesis.hpp"
#include "app/use_cases.hpp"
#include "app/workflow_failure.hpp"
#include "dependency/warnings.hpp"
#include "domain/cancellation.hpp"
#include "endpoint/org_alias.hpp"
#include "metadata/retrieve/workspace/workspace.hpp"

namespace ambrel::app::compare {

inline constexpr std::string_view kTaggingListingFailedFormat =
    "Constraint models tagging the selected product bundles could not be listed in {}: {}";

// A copy of the selection in which every constraint model whose name is an object API name also
// names the ExpressionSetDefinition of the same name (when the catalogue knows that type).
CompareSelection retrieve_manifest_with_model_shells(const CompareSelection& selection);

// The models of the tagging answer (model name to the bundles it tags) that tag one of the selected
// bundles and are not selected yet, in model-name order.
std::vector<std::string> constraint_model_additions(const std::map<std::string, std::set<std::string>>& tagging,
                                                    const std::set<std::string>& selected_bundles,
                                                    const std::set<std::string>& selected_models);

// Adds the constraint models that tag a selected product bundle. Only a cancellation fails; a listing
// failure becomes the warning "Constraint models tagging the selected product bundles could not be
// listed in {label}: {first message}".
std::expected<void, WorkflowFailure> widen_with_tagging_models(const ports::BundleDependencies& bundle,
                                                               CompareSelection& selection, const std::string& org,
                                                               const std::string& label, const std::string& api_version,
                                                               dependency::WarningList& warnings,
                                                               const domain::CancellationToken& token);

// Asks the synthesis port to write the selected bundles and models of both orgs into the workspace;
// nothing is asked when none is selected.
UseCaseResult<RecordSynthesis> synthesize_record_documents(
    const ports::BundleDependencies& bundle, const CompareSelection& selection, const endpoint::OrgAlias& source,
    const endpoint::OrgAlias& target,
    const std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace>& workspace, const std::string& api_version,
    const domain::CancellationToken& token);

}  // namespace ambrel::app::compare
