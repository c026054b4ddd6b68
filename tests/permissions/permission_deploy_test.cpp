// The permission batch deployer (workspace, identities, files, gateway call) and the orchestrator
// that halves rejected batches.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/gateway.hpp"
#include "cli/resolver.hpp"
#include "deployment/fls_orchestrator/fls_orchestrator.hpp"
#include "deployment/permission_batch/batch_deployer.hpp"
#include "deployment/permission_batch/permission_batch.hpp"
#include "fakes/fake_sf.hpp"
#include "support/doubles.hpp"
#include "support/programming_error.hpp"
#include "support/test_paths.hpp"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using deployment::deploy_gateway::MetadataComponentKey;
using deployment::deploy_gateway::MetadataDeployResult;
using deployment::deploy_gateway::RequestedComponents;
using deployment::fls_orchestrator::FlsComponentDeployState;
using deployment::fls_orchestrator::FlsComponentDeployStatus;
using deployment::fls_orchestrator::FlsDeploymentOrchestrator;
using deployment::permission_batch::PermissionComponentBatchDeployer;
using deployment::permission_batch::SfCliPermissionComponentBatchDeployer;
using domain::FlsContainerKind;
using metadata::permissions::permission_models::PermissionComponentKey;
using metadata::permissions::permission_models::PreparedPermissionComponent;

// The default document is deliberately not blank: the batch deployer refuses a document of spaces,
// so tests that care only about names can leave it out.
PreparedPermissionComponent prepared(FlsContainerKind kind, std::string name, std::string xml = "<x/>") {
    return {PermissionComponentKey::create(kind, std::move(name)), std::move(xml), {}};
}

// ---- orchestrator ----

// Answers each batch from a rule; records the batches it saw.
class ScriptedBatchDeployer final : public PermissionComponentBatchDeployer {
public:
    // Must be set before the first deploy, because calling an empty std::function throws
    // std::bad_function_call.
    std::function<MetadataDeployResult(const std::vector<std::string>&)> answer;
    std::vector<std::vector<std::string>> batches;
    // Optional hook that runs once the answer is computed but before it is returned, so a test can
    // change something, such as a cancellation token, between two batches.
    std::function<void()> after;

    // Ignores the alias and the token. When a run stops after a cancellation, it is therefore the
    // orchestrator that noticed, not this double.
    MetadataDeployResult deploy(std::span<const PreparedPermissionComponent> components, const std::string&,
                                const domain::CancellationToken&) override {
        std::vector<std::string> names;
        for (const auto& c : components) names.push_back(c.key.full_name());
        batches.push_back(names);
        auto result = answer(names);
        if (after) after();
        return result;
    }
};

// Models an all-or-nothing deploy: one rejected name fails the whole batch, yet only the rejected
// names get an entry. For {"P5", "P6"} with "P6" rejected, the result holds the single entry "bad
// P6" and says nothing of P5, which is why the orchestrator has to send P5 again.
MetadataDeployResult reject(const std::vector<std::string>& names, const std::set<std::string>& rejected) {
    MetadataDeployResult::ComponentFailures failures;
    failures.message = "overall";
    bool any = false;
    for (const auto& name : names) {
        if (rejected.contains(name)) {
            failures.failures.emplace_back(MetadataComponentKey{"PermissionSet", name}, "bad " + name);
            any = true;
        }
    }
    // A batch without a rejected name succeeds as a whole, which is what ends the halving on that
    // branch.
    if (!any) return {MetadataDeployResult::Succeeded{"0Af", false}};
    return {failures};
}

// Eight components halve evenly into batches of 4, 2 and 1, which keeps the expected sequences
// easy to follow.
std::vector<PreparedPermissionComponent> eight() {
    std::vector<PreparedPermissionComponent> out;
    for (int i = 1; i <= 8; ++i) out.push_back(prepared(FlsContainerKind::PermissionSet, "P" + std::to_string(i)));
    return out;
}

TEST(FlsOrchestrator, HalvesUntilTheRejectedComponentStandsAlone) {
    ScriptedBatchDeployer deployer;
    deployer.answer = [](const auto& names) { return reject(names, {"P6"}); };
    FlsDeploymentOrchestrator orchestrator(deployer);
    domain::NeverCancelled never;
    const auto states = orchestrator.deploy(eight(), "org", never);
    // Halving goes depth first, left half before right. The full batch fails, P1 to P4 pass at
    // once, P5 to P8 fail, then P5 and P6 fail as a pair and are sent singly. P7 and P8 go last
    // and pass together, so seven calls isolate one bad component.
    const std::vector<std::vector<std::string>> expected{{"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8"},
                                                         {"P1", "P2", "P3", "P4"},
                                                         {"P5", "P6", "P7", "P8"},
                                                         {"P5", "P6"},
                                                         {"P5"},
                                                         {"P6"},
                                                         {"P7", "P8"}};
    EXPECT_EQ(deployer.batches, expected);
    ASSERT_EQ(states.size(), 8u);
    for (const auto& [key, state] : states) {
        SCOPED_TRACE(key.full_name());
        if (key.full_name() == "P6") {
            // Only the component that failed alone is marked Failed, with its own message. P5
            // shared three rejected batches with P6 and must still end as Deployed.
            EXPECT_EQ(state, (FlsComponentDeployState{FlsComponentDeployStatus::Failed, "bad P6"}));
        } else {
            EXPECT_EQ(state, (FlsComponentDeployState{FlsComponentDeployStatus::Deployed,
                                                      "Permission metadata deployed successfully."}));
        }
    }
}

TEST(FlsOrchestrator, FatalFailureStopsAndCancellationMarksTheRest) {
    ScriptedBatchDeployer deployer;
    // Traced through: the batch of eight and then P1 to P4 are rejected over P1, the pair P1 and
    // P2 is accepted, and P3 with P4 returns an Error. That makes four calls, and P5 to P8 are
    // never sent.
    deployer.answer = [](const std::vector<std::string>& names) -> MetadataDeployResult {
        if (names.size() == 8 || names.size() == 4) return reject(names, {"P1"});
        // An Error, unlike ComponentFailures, condemns no particular component, so it is not
        // halved: it ends the whole run.
        if (names == std::vector<std::string>{"P3", "P4"}) return {MetadataDeployResult::Error{"boom"}};
        return {MetadataDeployResult::Succeeded{}};
    };
    FlsDeploymentOrchestrator orchestrator(deployer);
    domain::NeverCancelled never;
    auto states = orchestrator.deploy(eight(), "org", never);
    EXPECT_EQ(deployer.batches.size(), 4u);
    // Being named in earlier rejections does not count against P1. The last batch that held it was
    // accepted, and that decides its state.
    EXPECT_EQ(states.begin()->second.status, FlsComponentDeployStatus::Deployed);
    // A component in the batch that hit the fatal failure is Failed with the error's text, while
    // those still waiting, like P8 below, are NotAttempted.
    EXPECT_EQ(states.at(PermissionComponentKey::create(FlsContainerKind::PermissionSet, "P3")),
              (FlsComponentDeployState{FlsComponentDeployStatus::Failed, "boom"}));
    EXPECT_EQ(states.at(PermissionComponentKey::create(FlsContainerKind::PermissionSet, "P8")),
              (FlsComponentDeployState{FlsComponentDeployStatus::NotAttempted,
                                       "Not attempted because permission deployment stopped after a fatal failure."}));

    ScriptedBatchDeployer cancelled;
    testing::TestToken token;
    cancelled.answer = [](const auto& names) { return reject(names, {"P2"}); };
    // Cancels while the first batch is being answered, so the orchestrator gets a normal rejection
    // and meets the cancelled token only when it is about to send the first half.
    cancelled.after = [&] { token.cancel(); };
    FlsDeploymentOrchestrator second(cancelled);
    states = second.deploy(eight(), "org", token);
    EXPECT_EQ(cancelled.batches.size(), 1u);
    // All eight are NotAttempted although one batch was sent: the rejected batch deployed nothing,
    // and no component had been tried alone. Even P2, which the rejection named, gets no Failed
    // state.
    for (const auto& [key, state] : states) {
        EXPECT_EQ(state, (FlsComponentDeployState{
                             FlsComponentDeployStatus::NotAttempted,
                             "Not attempted because permission deployment was cancelled before this batch started."}));
    }
}

TEST(FlsOrchestrator, OrdersPermissionSetsFirstAndChecksItsCallers) {
    ScriptedBatchDeployer deployer;
    // No component here is called "Only", so every batch is accepted and the test sees just the
    // order in which components are sent.
    deployer.answer = [](const auto& names) { return reject(names, {"Only"}); };
    FlsDeploymentOrchestrator orchestrator(deployer);
    domain::NeverCancelled never;
    // Empty input yields an empty result without calling the deployer.
    EXPECT_TRUE(orchestrator.deploy({}, "org", never).empty());
    EXPECT_TRUE(deployer.batches.empty());
    // The profile comes first both in the input and by name, so the order Z, A can only come from
    // putting permission sets ahead of profiles.
    std::vector<PreparedPermissionComponent> mixed{prepared(FlsContainerKind::Profile, "A"),
                                                   prepared(FlsContainerKind::PermissionSet, "Z")};
    orchestrator.deploy(mixed, "org", never);
    EXPECT_EQ(deployer.batches.back(), (std::vector<std::string>{"Z", "A"}));
    // A lone rejection without its own message carries the overall one.
    deployer.answer = [](const auto&) {
        // The list of failures stays empty, so there is no entry to match with the component. A
        // single component cannot be halved further, and the overall message is the only text left
        // to report.
        MetadataDeployResult::ComponentFailures failures;
        failures.message = "overall";
        return MetadataDeployResult{failures};
    };
    auto states = orchestrator.deploy(std::vector{prepared(FlsContainerKind::Profile, "A")}, "org", never);
    EXPECT_EQ(states.begin()->second, (FlsComponentDeployState{FlsComponentDeployStatus::Failed, "overall"}));
    // A blank alias throws instead of producing Failed states: it counts as a mistake of the
    // caller, not as a deployment outcome.
    EXPECT_THROW(orchestrator.deploy(mixed, " ", never), support::ProgrammingError);
    // Repeats the first key. States are looked up by component key, so two components with the
    // same key could not have separate results.
    mixed.push_back(mixed.front());
    EXPECT_THROW(orchestrator.deploy(mixed, "org", never), support::ProgrammingError);
}

// ---- batch deployer ----

class RecordingGateway final : public deployment::deploy_gateway::MetadataDeployGateway {
public:
    // Returned by every call. A test may replace it between deploys, even after the deployer was
    // created.
    MetadataDeployResult result{MetadataDeployResult::Succeeded{"0Af1", false}};
    // What one call saw. The file contents are copied here because the workspace is normally
    // deleted before the deployer returns, so a test could not read them afterwards.
    struct Call {
        fs::path source;
        fs::path project;
        std::string alias;
        RequestedComponents requested;
        std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    };
    std::vector<Call> calls;

    MetadataDeployResult deploy(const fs::path& source_dir, const fs::path& working_dir, const std::string& target_org,
                                const RequestedComponents& requested, const domain::CancellationToken&) override {
        Call call{source_dir, working_dir, target_org, requested, {}};
        for (const auto& entry : fs::recursive_directory_iterator(source_dir)) {
            if (entry.is_regular_file()) {
                call.files.emplace_back(fs::relative(entry.path(), source_dir).string(),
                                        testing::read_file(entry.path()));
            }
        }
        // Directory iteration has no specified order, so the list is sorted by relative path to
        // compare equal on every file system.
        std::sort(call.files.begin(), call.files.end());
        calls.push_back(std::move(call));
        return result;
    }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> recorded_tests() const override { return std::nullopt; }
    std::optional<std::string> recorded_test_failures() const override { return std::nullopt; }
    std::optional<std::uint64_t> recorded_deployed_count() const override { return std::nullopt; }
};

struct BatchHarness {
    // Reads dir while initialising location, which works only because dir is declared before
    // location: members are initialised in declaration order, whatever the initialiser list says.
    BatchHarness()
        : location(metadata::retrieve::workspace::WorkspaceTrustAnchor::at(dir.path())
                       .workspace_at(dir.path() / "quillary")
                       .value()) {}
    // The deployer uses the harness's own gateway, not a copy. Tests rely on this to read calls
    // and swap result later, so the harness must outlive the deployer.
    SfCliPermissionComponentBatchDeployer deployer() {
        return SfCliPermissionComponentBatchDeployer::create(gateway, location);
    }
    // No workspace is left once a batch returns.
    std::size_t leftovers() const {
        // A batch refused early may never create the directory, and directory_iterator throws on a
        // missing path.
        if (!fs::exists(dir.path() / "quillary")) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir.path() / "quillary"), fs::directory_iterator()));
    }
    testing::TempDir dir;
    metadata::retrieve::workspace::WorkspaceLocation location;
    RecordingGateway gateway;
    domain::NeverCancelled never;
};

TEST(PermissionBatchDeployer, WritesEachDocumentAndDeploysForceApp) {
    BatchHarness h;
    auto deployer = h.deployer();
    // The second name has spaces and a non-ASCII letter, both of which must reach the requested
    // components and the file name unchanged.
    const std::vector components{prepared(FlsContainerKind::Profile, "Admin", "<Profile/>"),
                                 prepared(FlsContainerKind::PermissionSet, "Sales Ops é", "<PermissionSet/>")};
    const auto result = deployer.deploy(components, "org", h.never);
    EXPECT_EQ(result, (MetadataDeployResult{MetadataDeployResult::Succeeded{"0Af1", false}}));
    ASSERT_EQ(h.gateway.calls.size(), 1u);
    const auto& call = h.gateway.calls.front();
    // The source is the force-app directory, and the working directory handed to the gateway is
    // the project directly above it.
    EXPECT_EQ(call.source.filename(), "force-app");
    EXPECT_EQ(call.source.parent_path(), call.project);
    EXPECT_EQ(call.alias, "org");
    EXPECT_EQ(call.requested, (RequestedComponents{{"PermissionSet", "Sales Ops é"}, {"Profile", "Admin"}}));
    // In the gateway's sorted order, so permissionsets comes before profiles although the profile
    // was passed first.
    const std::vector<std::pair<std::string, std::string>> files{
        {"main/default/permissionsets/Sales Ops é.permissionset-meta.xml", "<PermissionSet/>"},
        {"main/default/profiles/Admin.profile-meta.xml", "<Profile/>"}};
    EXPECT_EQ(call.files, files);
    EXPECT_FALSE(fs::exists(call.project));
    EXPECT_EQ(h.leftovers(), 0u);
}

TEST(PermissionBatchDeployer, RefusesBadBatchesBeforeAnyWorkspace) {
    BatchHarness h;
    auto deployer = h.deployer();
    struct Case {
        std::vector<PreparedPermissionComponent> components;
        std::string alias;
        std::string message;
    };
    const std::string packaging =
        "Temporary permission deployment workspace, packaging, or deployment failed. IllegalArgumentException";
    // In order: a blank alias, the same key twice, a path separator in a name, a name with a
    // namespace-like prefix, and a document of spaces only. Only the alias has a message of its
    // own; the others share the packaging text and do not say which component was at fault.
    const std::vector<Case> cases{
        {{prepared(FlsContainerKind::Profile, "A")}, " ", "Target Salesforce alias is blank."},
        {{prepared(FlsContainerKind::Profile, "A"), prepared(FlsContainerKind::Profile, "A")}, "org", packaging},
        {{prepared(FlsContainerKind::Profile, "a/b")}, "org", packaging},
        {{prepared(FlsContainerKind::Profile, "ns__Ops")}, "org", packaging},
        {{prepared(FlsContainerKind::Profile, "A", "   ")}, "org", packaging},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(deployer.deploy(c.components, c.alias, h.never),
                  (MetadataDeployResult{MetadataDeployResult::Error{c.message}}));
    }
    // An empty batch is a success with default values, not an error, and the gateway is not called
    // for it.
    EXPECT_EQ(deployer.deploy({}, "org", h.never), (MetadataDeployResult{MetadataDeployResult::Succeeded{}}));
    testing::TestToken cancelled;
    // Cancelled before the deploy begins, which comes back as an Error result instead of an
    // exception.
    cancelled.cancel();
    EXPECT_EQ(deployer.deploy(std::vector{prepared(FlsContainerKind::Profile, "A")}, "org", cancelled),
              (MetadataDeployResult{
                  MetadataDeployResult::Error{"Salesforce permission metadata deployment was cancelled."}}));
    EXPECT_TRUE(h.gateway.calls.empty());
    // The parent directory itself may exist; what matters is that no workspace is left inside it.
    EXPECT_FALSE(fs::exists(h.dir.path() / "quillary") && h.leftovers() > 0);
}

TEST(PermissionBatchDeployer, FullNameRules) {
    using deployment::permission_batch::validate_full_name;
    // Covers outer spaces, separators, the two dot names, control characters, an empty name and
    // characters some file systems reserve. U+0085 is a control character outside ASCII, two bytes
    // in UTF-8, so a check of ASCII control bytes alone would let it through.
    for (std::string refused : {" A", "A ", "a/b", "a\\b", "a:b", ".", "..", "a\tb", "a\x7f", "a\u0085b", "ns__Ops", "",
                                "a*b", "a?b", "a|b", "a\"b", "a<b"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(validate_full_name(refused), std::optional<std::string>("IllegalArgumentException"));
    }
    // The near misses: a dot inside a name is fine, only "." and ".." as whole names are refused,
    // and a double underscore is not enough by itself, since "_x__y" passes while "ns__Ops" does
    // not.
    for (std::string allowed : {"Sales Ops", "Vente_é", "a.b", "Admin", "_x__y"}) {
        SCOPED_TRACE(allowed);
        EXPECT_EQ(validate_full_name(allowed), std::nullopt);
    }
    // A blank kind is replaced by a fixed phrase, so the message never ends in a dangling space.
    EXPECT_EQ(deployment::permission_batch::append_kind("Failed.", "  "), "Failed. Unexpected failure");
}

TEST(PermissionBatchDeployer, TamperingIsRefusedAndTheWorkspaceStillGoes) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& project)> tamper;
    };
    const std::vector<Case> cases{
        {"link planted at the target path",
         [](const fs::path& project) {
             // Puts a link exactly where the profile document is to be written. Writing through it
             // would change the link's target, outside the workspace.
             fs::create_symlink("/etc/passwd", project / "force-app/main/default/profiles/Admin.profile-meta.xml");
         }},
        {"permissionsets swapped",
         [](const fs::path& project) {
             // Afterwards the path exists again and is a plain directory, but not the one the
             // workspace created. Checking only that the path exists would miss this; the
             // directory's identity has to be compared.
             const auto dir = project / "force-app/main/default/permissionsets";
             fs::rename(dir, project / "moved");
             fs::create_directory(dir);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BatchHarness h;
        fs::path project;
        bool done = false;
        auto deployer = h.deployer().with_before_write_hook([&] {
            // The batch has two documents, so the hook may run more than once. Tampering twice
            // would make create_symlink throw because the link is already there.
            if (done) return;
            done = true;
            // The workspace's directory name is not known beforehand. The harness is new for each
            // case, so the one entry found here is the current workspace.
            for (const auto& entry : fs::directory_iterator(h.dir.path() / "quillary"))
                project = entry.path() / "source-project";
            c.tamper(project);
        });
        const std::vector components{prepared(FlsContainerKind::Profile, "Admin"),
                                     prepared(FlsContainerKind::PermissionSet, "Ops")};
        const auto result = deployer.deploy(components, "org", h.never);
        EXPECT_EQ(result, (MetadataDeployResult{MetadataDeployResult::Error{
                              "Temporary permission deployment workspace, packaging, or deployment failed. "
                              "IllegalArgumentException"}}));
        EXPECT_TRUE(h.gateway.calls.empty());
        // Cleanup must also cope with what the tampering added: the planted link or the moved
        // directory goes with the workspace, while the link's target stays.
        EXPECT_EQ(h.leftovers(), 0u);
        EXPECT_TRUE(fs::exists("/etc/passwd"));
    }
}

TEST(PermissionBatchDeployer, CleanupFailureNeverChangesTheOutcomeKind) {
    using deployment::permission_batch::with_cleanup_failure;
    const MetadataDeployResult success{MetadataDeployResult::Succeeded{"0Af", false}};
    // An accepted deploy comes back unchanged: the components are already in the org, so a
    // leftover directory is not mentioned in the result.
    EXPECT_EQ(with_cleanup_failure(success), success);
    MetadataDeployResult::ComponentFailures failures;
    failures.message = std::string(3000, 'x') + "\n";
    const auto composed = with_cleanup_failure({failures});
    const auto* kept = std::get_if<MetadataDeployResult::ComponentFailures>(&composed.value);
    ASSERT_NE(kept, nullptr);
    // The text is cut to make room for the suffix: 1942 characters plus the 58 of the suffix, its
    // leading space included, make 2000. The note about the cleanup therefore survives however
    // long the original message is.
    EXPECT_EQ(kept->message, std::string(1942, 'x') + " Temporary permission deployment workspace cleanup failed.");
    // A run of whitespace, here a carriage return, a newline and a tab, collapses into one space,
    // which keeps the message on one line.
    const auto error = with_cleanup_failure({MetadataDeployResult::Error{"a\r\n\tb"}});
    EXPECT_EQ(error, (MetadataDeployResult{MetadataDeployResult::Error{
                         "a b Temporary permission deployment workspace cleanup failed."}}));
}

TEST(PermissionBatchDeployer, AcceptedDeployStaysAcceptedWhenItsWorkspaceCannotBeRemoved) {
    using deployment::permission_batch::PermissionDeploymentWorkspace;
    using deployment::permission_batch::PermissionInternalError;
    BatchHarness h;
    const auto project = h.dir.path() / "project";
    // This factory hands over an existing project instead of building one, so both target
    // directories have to be there before the deployer writes.
    fs::create_directories(project / "force-app/main/default/permissionsets");
    fs::create_directories(project / "force-app/main/default/profiles");
    int cleanups = 0;
    auto factory = [&]() -> std::expected<PermissionDeploymentWorkspace, PermissionInternalError> {
        // The second argument is the cleanup step. This one counts its calls and fails without
        // removing anything, so the project stays on disk after each deploy.
        return PermissionDeploymentWorkspace::create(
            project, [&]() -> std::expected<void, metadata::retrieve::workspace::WorkspaceError> {
                ++cleanups;
                return std::unexpected(
                    metadata::retrieve::workspace::WorkspaceError::io({}, "Could not remove workspace"));
            });
    };
    auto deployer = h.deployer().with_workspace_factory(factory);
    const std::vector components{prepared(FlsContainerKind::Profile, "A")};
    EXPECT_EQ(deployer.deploy(components, "org", h.never),
              (MetadataDeployResult{MetadataDeployResult::Succeeded{"0Af1", false}}));
    EXPECT_EQ(cleanups, 1);
    // Since cleanup removed nothing, the first deploy's document for A is still there. A new,
    // empty directory lets the second deploy write to the same path.
    fs::remove_all(project / "force-app/main/default/profiles");
    fs::create_directories(project / "force-app/main/default/profiles");
    MetadataDeployResult::ComponentFailures failures;
    failures.message = "rejected";
    h.gateway.result = {failures};
    const auto result = deployer.deploy(components, "org", h.never);
    const auto* kept = std::get_if<MetadataDeployResult::ComponentFailures>(&result.value);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->message, "rejected Temporary permission deployment workspace cleanup failed.");
    // Cleanup was tried once per deploy, after the rejection as well as after the success.
    EXPECT_EQ(cleanups, 2);
}

TEST(PermissionBatchDeployer, WorkspaceFailuresNameTheirKind) {
    BatchHarness h;
    // The malformed version is accepted here and reported only by deploy, when the workspace is
    // built. The message therefore says the workspace could not be created, unlike the packaging
    // failures, and ends with the kind InvalidApiVersion.
    auto deployer = SfCliPermissionComponentBatchDeployer::with_api_version(h.gateway, h.location, "sixty");
    EXPECT_EQ(deployer.deploy(std::vector{prepared(FlsContainerKind::Profile, "A")}, "org", h.never),
              (MetadataDeployResult{MetadataDeployResult::Error{
                  "Temporary permission deployment workspace could not be created. InvalidApiVersion"}}));
}

TEST(PermissionBatchDeployer, OwnerChecksOnlyAsRoot) {
    // Giving a directory to another user needs privileges on common systems, so an ordinary run
    // skips this test instead of failing.
    if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
    BatchHarness h;
    bool done = false;
    auto deployer = h.deployer().with_before_write_hook([&] {
        if (done) return;
        done = true;
        for (const auto& entry : fs::directory_iterator(h.dir.path() / "quillary")) {
            // Changes the directory the document is about to go into, so its owner no longer
            // matches the running user, which is root here. A failed ASSERT_EQ leaves only this
            // lambda, not the test, and the checks after the deploy still run.
            ASSERT_EQ(::lchown((entry.path() / "source-project/force-app/main/default/profiles").c_str(), 12345, 12345),
                      0);
        }
    });
    EXPECT_EQ(
        deployer.deploy(std::vector{prepared(FlsContainerKind::Profile, "A")}, "org", h.never),
        (MetadataDeployResult{MetadataDeployResult::Error{
            "Temporary permission deployment workspace, packaging, or deployment failed. IllegalArgumentException"}}));
    EXPECT_EQ(h.leftovers(), 0u);
}

TEST(PermissionBatchDeployer, EndToEndOverTheFakeCli) {
    using testing::fake_sf::Answer;
    using testing::fake_sf::FakeSf;
    using testing::fake_sf::Scenario;
    using testing::fake_sf::ScopedFakeSf;
    struct Case {
        std::string capture;
        bool succeeded;
    };
    // One accepted and one rejected answer go through the real gateway, so the checks on arguments
    // and cleanup hold for both outcomes.
    for (const Case& c : {Case{"deploy_start_ok", true}, Case{"deploy_start_compfail", false}}) {
        SCOPED_TRACE(c.capture);
        FakeSf fake;
        fake.write(Scenario().on_prefix({"project", "deploy", "start"}, Answer::capture(c.capture)));
        // Has to be in place before the resolver runs below, so that the executable it finds is
        // the fake one.
        ScopedFakeSf installed(fake);
        auto cli = std::make_shared<cli::SfCliGateway>(cli::SfCliExecutableResolver::for_this_process().resolve(),
                                                       std::make_unique<process::DefaultProcessRunner>());
        deployment::deploy_gateway::DeployOptions options;
        deployment::deploy_gateway::SfCliMetadataDeployGateway gateway(options, cli);
        testing::TempDir dir;
        auto location = metadata::retrieve::workspace::WorkspaceTrustAnchor::at(dir.path())
                            .workspace_at(dir.path() / "quillary")
                            .value();
        auto deployer = SfCliPermissionComponentBatchDeployer::create(gateway, location);
        domain::NeverCancelled never;
        const auto result = deployer.deploy(std::vector{prepared(FlsContainerKind::PermissionSet, "dreamhouse")},
                                            "dana.admin@dreamhouse.standin", never);
        EXPECT_EQ(std::holds_alternative<MetadataDeployResult::Succeeded>(result.value), c.succeeded);
        const auto calls = fake.calls();
        ASSERT_EQ(calls.size(), 1u);
        const auto& args = calls.front().args;
        // Stops the test here if arguments are missing, because the checks below index up to
        // args[4].
        ASSERT_GE(args.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
                  (std::vector<std::string>{"project", "deploy", "start"}));
        EXPECT_NE(std::find(args.begin(), args.end(), "--ignore-conflicts"), args.end());
        // Neither flag may appear: a dry run would deploy nothing, and ignoring errors would keep
        // part of a failed batch, while the halving relies on a rejected batch leaving nothing
        // behind.
        EXPECT_EQ(std::find(args.begin(), args.end(), "--dry-run"), args.end());
        EXPECT_EQ(std::find(args.begin(), args.end(), "--ignore-errors"), args.end());
        EXPECT_TRUE(args[4].ends_with("/source-project/force-app")) << args[4];
        // The command runs inside the project directory, one level above the source path it is
        // given.
        EXPECT_EQ(fs::path(calls.front().cwd), fs::path(args[4]).parent_path());
        // The fake recorded this directory while it ran; by the time deploy has returned it is
        // gone, after a rejection too.
        EXPECT_FALSE(fs::exists(calls.front().cwd));
    }
}

}  // namespace
}  // namespace ambrel
