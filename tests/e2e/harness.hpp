#pragma once

// The end-to-end harness: the demo's git repository (scripts/make-demo-repo) and the demo driver
// (tools/jsonrpc-client/demo.js) run against the built ambrel-server, exactly as scripts/run runs
// them, and scripted sessions (tools/jsonrpc-client/session.js) for the other roads, each with a
// private HOME and data directory inside the test's temporary folder. Not thread-safe: one run at a
// time per process.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "fakes/fake_sf.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {

inline constexpr std::string_view kSourceBranch = "feature/warranty";
inline constexpr std::string_view kTargetBranch = "main";

// What one run printed and how it ended.
struct RunOutput {
    int exit_code = -1;
    std::string out;
};

// The pinned client's node_modules folder.
std::filesystem::path client_modules();
// True when node and the pinned client are installed.
bool client_installed();

// Ends the test when node or the pinned client is missing: a skip, a failure under CI.
#define AMBREL_REQUIRE_JSONRPC_CLIENT()                                     \
    do {                                                                    \
        if (!::ambrel::testing::e2e::client_installed()) {                  \
            AMBREL_SKIP_UNLESS_CI(                                          \
                "node or the pinned vscode-jsonrpc client is missing (run " \
                "scripts/install-jsonrpc-client)");                         \
        }                                                                   \
    } while (false)

// The same for a test that also needs git, whose environment `isolate_git_environment` makes private.
#define AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT()                                                             \
    do {                                                                                                    \
        if (!::ambrel::testing::isolate_git_environment() || !::ambrel::testing::e2e::client_installed()) { \
            AMBREL_SKIP_UNLESS_CI(                                                                          \
                "git, node or the pinned vscode-jsonrpc client is missing (run "                            \
                "scripts/install-jsonrpc-client)");                                                         \
        }                                                                                                   \
    } while (false)

// Makes the demo repository at `repo` (a new folder), leaving `checkout` ("source" or "target")
// checked out.
RunOutput make_demo_repo(const std::filesystem::path& repo, std::string_view checkout);
// Runs the demo driver against `repo` with `root` as the workspace root (HOME and XDG_DATA_HOME below
// it); `extra` are more driver options. With `folder`, the driver and the server it starts run there,
// and a relative `root` is given to the server as it is, relative to that folder.
RunOutput run_demo(const std::filesystem::path& root, const std::filesystem::path& repo,
                   const std::vector<std::string>& extra = {},
                   const std::optional<std::filesystem::path>& folder = std::nullopt);

// What a scripted session (tools/jsonrpc-client/session.js) printed: its events in order.
struct SessionOutput {
    int exit_code = -1;
    // Everything printed, for failure messages.
    std::string out;
    std::vector<boost::json::object> events;

    // The published states, in order.
    std::vector<boost::json::object> states() const;
    // The last published state of this kind that runs no operation, if any.
    std::optional<boost::json::object> last_state(std::string_view kind) const;
    // The answer of the step with this index (-1 for initialize), if it was answered.
    std::optional<boost::json::value> answer(int step) const;
    // Every progress message, in order.
    std::vector<std::string> progress_messages() const;
};

// Expects that no published state of the session is the error screen.
void expect_no_error_screen(const SessionOutput& session);

// Runs a scripted session against ambrel-server: `script` is the session.js script without
// "initialize.workspaceRoot", which is `root`/workspace. HOME and XDG_DATA_HOME lie below `root`;
// `environment` adds or replaces variables (PATH, the fake sf's scenario and record). With `server`, that
// program stands in for ambrel-server.
SessionOutput run_session(const std::filesystem::path& root, boost::json::object script,
                          const std::vector<std::pair<std::string, std::string>>& environment = {},
                          const std::optional<std::filesystem::path>& server = std::nullopt);

// The org's object listing, which every compare and preparation runs.
inline constexpr std::string_view kObjectListingQuery =
    "SELECT QualifiedApiName, Label, NamespacePrefix, IsCustomizable FROM EntityDefinition WHERE IsCustomizable = "
    "true ORDER BY QualifiedApiName";
// The external-key check's field listing of the Revenue Cloud objects, which choosing an org runs.
inline constexpr std::string_view kRevenueCloudFieldQuery =
    "SELECT EntityDefinition.QualifiedApiName, QualifiedApiName, DataType FROM FieldDefinition WHERE "
    "EntityDefinition.QualifiedApiName IN ('AttributeBasedAdjRule', 'AttributeBasedAdjustment', 'AttributeCategory', "
    "'AttributeCategoryAttribute', 'AttributeDefinition', 'AttributePicklist', 'AttributePicklistValue', "
    "'BundleBasedAdjustment', 'CostBook', 'CostBookEntry', 'LegalEntity', 'PriceAdjustmentSchedule', "
    "'PriceAdjustmentTier', 'Pricebook2', 'PricebookEntry', 'Product2', 'ProductAttributeDefinition', "
    "'ProductCatalog', 'ProductCategory', 'ProductCategoryProduct', 'ProductClassification', "
    "'ProductClassificationAttr', 'ProductComponentGroup', 'ProductRelatedComponent', 'ProductSellingModel', "
    "'RateCard', 'RateCardEntry', 'TaxPolicy', 'TaxTreatment', 'UsageResource') LIMIT 2000";

// The exit code of the fake `sf` for a call that no rule of a road answers, so a missed call shows.
inline constexpr int kUnansweredExitCode = 97;
// That answer, for Scenario::otherwise.
fake_sf::Answer unanswered_call();

// The environment that puts the fake `sf` first on PATH and points it at `sf`'s scenario and record,
// for run_session.
std::vector<std::pair<std::string, std::string>> fake_sf_environment(const fake_sf::FakeSf& sf);

// Runs initialize and workflow/loadOrgs (tools/jsonrpc-client/load_orgs.js) with `root` as the
// workspace root and `path` as the server's PATH; the output carries "state {json}".
RunOutput run_load_orgs(const std::filesystem::path& root, const std::string& path);

// `text` without its trailing line ends (what git prints after a commit id or a ref).
std::string trimmed(std::string text);
// The non-empty lines of `text`.
std::vector<std::string> lines(const std::string& text);
// The string at `key` of `object`, or an empty text when there is none.
std::string text_of(const boost::json::object& object, std::string_view key);
// The rows of a "reviewing" state: "Type:Name" -> change, and ": reason" when the row has one.
std::map<std::string, std::string> review_rows(const boost::json::object& reviewing);
// The warnings of a "reviewing" state.
std::vector<std::string> review_warnings(const boost::json::object& reviewing);

// The classes folder and the project file most repositories of these tests hold.
inline const std::string kClasses = "force-app/main/default/classes/";
inline constexpr std::string_view kProjectFile =
    "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }],\n"
    "  \"sourceApiVersion\": \"64.0\"\n}\n";
inline constexpr std::string_view kMain = "main";
// A class's -meta.xml and a Lightning web component's definition.
inline constexpr std::string_view kSidecar =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ApexClass xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
    "    <apiVersion>64.0</apiVersion>\n    <status>Active</status>\n</ApexClass>\n";
inline constexpr std::string_view kBundleMeta =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LightningComponentBundle "
    "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    <apiVersion>65.0</apiVersion>\n    "
    "<isExposed>false</isExposed>\n</LightningComponentBundle>\n";

// The org the fake CLI lists for the org-and-branch roads, and its username.
inline constexpr std::string_view kOrgAlias = "dh";
inline constexpr std::string_view kOrgUsername = "dana.admin@dreamhouse.standin";

// One step of a scripted session: the request, its parameters and the screens to wait for (none: its
// answer alone).
inline boost::json::object step(std::string_view method, boost::json::object params,
                                std::vector<std::string_view> until = {}) {
    boost::json::object result{{"request", method}, {"params", std::move(params)}};
    if (!until.empty()) {
        boost::json::array kinds;
        for (const auto kind : until) kinds.emplace_back(kind);
        result["until"] = std::move(kinds);
    }
    return result;
}

// Both sides chosen, then each type opened in turn with the previous type's names chosen, and the compare of
// the last: the steps up to the review.
inline boost::json::array steps_to_compare(boost::json::object source, boost::json::object target,
                                           const std::vector<std::pair<std::string, std::vector<std::string>>>& types) {
    boost::json::array steps{step("workflow/selectSource", {{"endpoint", std::move(source)}}, {"selecting"}),
                             step("workflow/selectTarget", {{"endpoint", std::move(target)}}, {"selecting"})};
    boost::json::array chosen;
    for (const auto& [type, names] : types) {
        steps.push_back(
            step("workflow/selectMetadataType", {{"metadataType", type}, {"currentSelection", chosen}}, {"selecting"}));
        chosen = boost::json::array();
        for (const auto& name : names) chosen.emplace_back(name);
    }
    steps.push_back(step("workflow/compare", {{"currentSelection", chosen}}, {"reviewing"}));
    return steps;
}

// The endpoint of a local branch of the repository.
inline boost::json::object git_endpoint(const std::filesystem::path& repo, std::string_view branch,
                                        bool current = false) {
    return {{"kind", "git"},
            {"path", repo.string()},
            {"branch", {{"name", branch}, {"kind", "local"}, {"isCurrent", current}, {"create", false}}}};
}

inline boost::json::object org_endpoint() { return {{"kind", "org"}, {"alias", kOrgAlias}}; }

// Every command the fake CLI was given, one line each, for a failure's message.
inline std::string describe_calls(const fake_sf::FakeSf& sf) {
    std::string text;
    for (const auto& call : sf.calls()) {
        text += "sf";
        for (const auto& arg : call.args) text += " " + arg;
        text += "\n";
    }
    return text;
}

}  // namespace ambrel::testing::e2e
