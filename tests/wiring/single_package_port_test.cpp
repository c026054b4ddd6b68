// The single-package deployment port over the fake `sf`: the deploy command line of each mode, what
// the package folder held while the deploy ran, its name per call, its removal after every call, and
// the removal of a folder that an earlier process left at the same place.

#include "wiring/single_package_port.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "adapter_context.hpp"
#include "domain/cancellation.hpp"
#include "support/git_repo.hpp"
#include "support/mode_bits.hpp"
#include "support/programming_error.hpp"
#include "support/source_tree.hpp"
#include "support/test_paths.hpp"

namespace ambrel::server::wiring {
namespace {

namespace fs = std::filesystem;
using app::FailureKind;
using domain::DeployMode;
using endpoint::DeployEndpoint;
using metadata_types::MetadataType;
using testing::fake_sf::Answer;
using testing::fake_sf::FakeSf;
using testing::fake_sf::RecordedCall;
using testing::fake_sf::Scenario;
using testing::fake_sf::ScopedFakeSf;
using Names = std::vector<std::string>;

// Serves as both the document of a row and the content of its source file, so the two agree.
constexpr std::string_view kClassMeta = "<ApexClass xmlns=\"http://soap.sforce.com/2006/04/metadata\"/>";

// The username is a parameter so that a test can pass a blank one and see whether the source is
// looked at; the alias stays fixed.
DeployEndpoint source_org_endpoint(std::string username) {
    endpoint::OrgAlias org;
    org.alias = "src";
    org.username = std::move(username);
    return DeployEndpoint{DeployEndpoint::Org{std::move(org)}};
}

// port_ is built from adapter_.context and declared last, so it is destroyed before the context,
// the fake and the source files it may work with.
class SinglePackagePortTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the target is listed as an org. The tests that deploy without a permission sync get
        // by with this, and the test that does sync writes a scenario of its own.
        fake_.write(Scenario()
                        .orgs({"tgt@example.com"})
                        .on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_start_ok")));
        port_ = build_deploy_single_package(adapter_.context);
    }

    // Builds a deployable update of one Apex class, with its metadata written to a real file in
    // source_ and its body held in memory. The name feeds the key, both paths and the class text,
    // so a test that needs them to disagree changes the row afterwards.
    domain::ComponentDifference apex_row(std::string name = "PropertyController") const {
        domain::ComponentDifference row;
        row.source.key = {MetadataType::ApexClass, name};
        row.source.document = std::string(kClassMeta);
        const std::string body = "public class " + name + " {}";
        row.source.source_path = source_.file("force-app/main/default/classes/" + name + ".cls-meta.xml", kClassMeta);
        // The body path is relative to the package's main/default folder:
        // "classes/PropertyController.cls" turns up in the deploy as
        // main/default/classes/PropertyController.cls.
        row.source.body = domain::ComponentBody{"classes/" + name + ".cls", body};
        row.change = domain::ChangeKind::Update;
        row.deployable = true;
        return row;
    }

    // Calls the port with defaults for whatever a test does not care about: one class, no
    // permissions, no sync and a token that is never cancelled. Tests that need another token or a
    // container selection call port_ directly.
    app::ports::PortResult<deployment::single_package::SinglePackageSummary> deploy(
        DeployMode mode, std::optional<domain::ApexTestConfig> tests = std::nullopt,
        const domain::SelectedPermissions& permissions = {}, domain::FlsMode fls = domain::FlsMode::None,
        const DeployEndpoint& source = source_org_endpoint("src@example.com"),
        std::vector<domain::ComponentDifference> rows = {}) {
        // An empty list stands for the default row, so this helper cannot express a deploy without
        // rows.
        if (rows.empty()) rows.push_back(apex_row());
        return port_(rows, permissions, fls, std::nullopt, mode, tests, source, "tgt@example.com", "62.0", never_);
    }

    // Keeps the deploy commands and drops others such as retrieves and queries, so counts and
    // back() refer to deploys. The size check comes first because args[1] is read after it.
    std::vector<RecordedCall> deploy_calls() const {
        std::vector<RecordedCall> calls;
        for (auto& call : fake_.calls()) {
            if (call.args.size() > 2 && call.args[1] == "deploy") calls.push_back(std::move(call));
        }
        return calls;
    }

    // The counter value of a package folder "single-package-{pid}-{n}".
    static std::uint64_t counter_of(const fs::path& folder) {
        // The process id also stands between dashes, so the search runs from the end:
        // "single-package-4711-3" gives 3.
        const std::string name = folder.filename().string();
        return std::stoull(name.substr(name.rfind('-') + 1));
    }

    // The inverse of counter_of. The port runs in this same process, so the id matches and a test
    // can work out the folder of a coming call before it is made.
    fs::path package_folder(std::uint64_t counter) const {
        return adapter_.root / "quillary" / fmt::format("single-package-{}-{}", ::getpid(), counter);
    }

    test::AdapterContext adapter_;
    FakeSf fake_;
    ScopedFakeSf installed_{fake_};
    testing::SourceTree source_;
    domain::NeverCancelled never_;
    // The type is derived from the member of CorePorts, so the signature used here follows the
    // port's declaration.
    PortFunction<&app::ports::CorePorts::single_package_deployment> port_;
};

TEST_F(SinglePackagePortTest, EachModeSetsItsFlagsAndTheFolderIsGoneAfterEveryCall) {
    // The flags are those expected after the part of the command line that all modes share, in
    // order.
    struct Case {
        std::string name;
        DeployMode mode;
        std::optional<domain::ApexTestConfig> tests;
        Names flags;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"best effort", DeployMode::BestEffort, std::nullopt, {"--ignore-errors"}},
        {"validate only", DeployMode::ValidateOnly, std::nullopt, {"--dry-run"}},
        {"all or nothing with tests", DeployMode::AllOrNothing, domain::ApexTestConfig{{"ATest", "BTest"}},
         {"--test-level", "RunSpecifiedTests", "--tests", "ATest", "--tests", "BTest"}},
    };
    // clang-format on
    std::optional<std::uint64_t> previous;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake's record grows over the loop, so each round compares with the count taken
        // before its own call.
        const std::size_t before = deploy_calls().size();
        auto summary = deploy(c.mode, c.tests);
        ASSERT_TRUE(summary) << summary.error().detail_text();
        ASSERT_EQ(summary->component_results.size(), 1u);
        EXPECT_EQ(summary->component_results[0].status, domain::ComponentDeploymentStatus::Succeeded);
        const auto calls = deploy_calls();
        ASSERT_EQ(calls.size(), before + 1);
        const RecordedCall& call = calls.back();
        // The deploy runs inside the package folder, and that folder is gone by now, so the
        // recorded working directory is the only way to learn its name.
        const fs::path folder = call.cwd;
        EXPECT_EQ(folder.parent_path(), adapter_.root / "quillary");
        EXPECT_TRUE(folder.filename().string().starts_with(fmt::format("single-package-{}-", ::getpid())));
        if (previous) {
            // Only the step between two calls is pinned. The first value is not, because other
            // tests in the same process may already have used the counter.
            EXPECT_EQ(counter_of(folder), *previous + 1);
        }
        previous = counter_of(folder);
        // These eleven arguments are the same for every mode; only the source folder changes from
        // call to call.
        Names expected{
            "project",           "deploy",          "start",  "--source-dir", (folder / "force-app").string(),
            "--target-org",      "tgt@example.com", "--wait", "30",           "--json",
            "--ignore-conflicts"};
        Names args = call.args;
        // The fixed part first, then the mode's flags in order.
        ASSERT_GE(args.size(), expected.size());
        EXPECT_EQ(Names(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
        // The rest has to match exactly, so a flag of another mode would be noticed. With two
        // tests it is six entries, as --tests is repeated for each name, and neither
        // --ignore-errors nor --dry-run is among them.
        EXPECT_EQ(Names(args.begin() + static_cast<std::ptrdiff_t>(expected.size()), args.end()), c.flags);
        // The fake noted the files while the command ran, with paths relative to force-app, so the
        // content can be checked after the folder has been removed.
        EXPECT_EQ(call.source_dir_files.at("main/default/classes/PropertyController.cls"),
                  "public class PropertyController {}");
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_TRUE(adapter_.leftovers().empty());
    }
    EXPECT_EQ(adapter_.reporter->stages(), (Names{"deployingPackage", "deployingPackage", "deployingPackage"}));
    // The stage is reported by name alone, without a count or a detail text.
    EXPECT_FALSE(adapter_.reporter->events()[0].current);
    EXPECT_FALSE(adapter_.reporter->events()[0].detail);
}

TEST_F(SinglePackagePortTest, AFolderLeftByAnEarlierProcessIsClearedBeforeTheDeploy) {
    ASSERT_TRUE(deploy(DeployMode::BestEffort));
    // The first deploy exists to reveal the counter. The next call takes the following number, so
    // the folder it will use can be filled in advance.
    const std::uint64_t next = counter_of(deploy_calls().back().cwd) + 1;
    // What a crashed process with the same id left: a stale class and a link to a folder outside.
    testing::SourceTree outside;
    // This file is reachable through the link made below. Removal has to delete the link itself
    // and not follow it, or the file would be lost.
    outside.file("keep.txt", "outside");
    const fs::path stale = package_folder(next);
    fs::create_directories(stale / "force-app/main/default/classes");
    std::ofstream(stale / "force-app/main/default/classes/Stale.cls") << "stale";
    std::ofstream(stale / "force-app/main/default/classes/Stale.cls-meta.xml") << kClassMeta;
    fs::create_directory_symlink(outside.root(), stale / "force-app/main/default/linked");

    auto summary = deploy(DeployMode::BestEffort);
    ASSERT_TRUE(summary) << summary.error().detail_text();
    const RecordedCall call = deploy_calls().back();
    // Without this check the test could pass for the wrong reason: a deploy into some other folder
    // would show no stale class either.
    EXPECT_EQ(fs::path(call.cwd), stale);
    Names files;
    for (const auto& [file, content] : call.source_dir_files) files.push_back(file);
    // Looks for the name anywhere in the path, which covers both the class and its -meta.xml file.
    EXPECT_EQ(std::ranges::count_if(files, [](const std::string& f) { return f.find("Stale") != std::string::npos; }),
              0);
    EXPECT_EQ(testing::read_file(outside.root() / "keep.txt"), "outside");
    EXPECT_FALSE(fs::exists(stale));
}

TEST_F(SinglePackagePortTest, AFolderThatCannotBeClearedFailsBeforeAnythingIsDeployed) {
    // As in the test before, one successful deploy reveals which folder the next call will use.
    ASSERT_TRUE(deploy(DeployMode::BestEffort));
    const testing::ModeBitsBind bound;  // root too is held to the permission bits
    if (!bound.holds()) AMBREL_SKIP_UNLESS_CI(bound.why_not());
    const std::uint64_t next = counter_of(deploy_calls().back().cwd) + 1;
    const fs::path stuck = package_folder(next) / "force-app/locked";
    fs::create_directories(stuck);
    std::ofstream(stuck / "file") << "x";
    // Deleting an entry needs write permission on the folder that holds it. With 0500 the folder
    // can be listed and entered, but "file" cannot be removed from it, so clearing the package
    // folder fails partway.
    ASSERT_EQ(::chmod(stuck.c_str(), 0500), 0);
    const std::size_t before = deploy_calls().size();
    auto summary = deploy(DeployMode::BestEffort);
    ::chmod(stuck.c_str(), 0700);
    // The write permission is given back before the first check that can end the test, so a
    // failure here does not leave a folder that nobody can delete.
    ASSERT_FALSE(summary);
    // The text is the system's own wording for a denied permission, built from the error code so
    // that it does not depend on the platform.
    EXPECT_EQ(summary.error(),
              app::WorkflowFailure::operation(std::make_error_code(std::errc::permission_denied).message()));
    // No deploy may go out from a folder with old content still in it, so the count has to be
    // unchanged.
    EXPECT_EQ(deploy_calls().size(), before);
    // The port was unable to remove this folder, so the test does it, which works only because the
    // mode was restored.
    fs::remove_all(package_folder(next));
}

TEST_F(SinglePackagePortTest, AFailedDeployReturnsTheDeployerTextAndLeavesNothing) {
    auto row = apex_row();
    // Only the key is changed; the files keep the valid name. The space makes the name invalid,
    // and the deployer's own message comes back unchanged.
    row.source.key.name = "Bad Name";
    auto summary = deploy(DeployMode::BestEffort, std::nullopt, {}, domain::FlsMode::None,
                          source_org_endpoint("src@example.com"), {row});
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().kind, FailureKind::Operation);
    EXPECT_EQ(summary.error().first_message(), "Component API names are invalid: Bad Name");
    // The name is refused before any deploy command runs, and the package folder is removed on
    // this path too.
    EXPECT_TRUE(deploy_calls().empty());
    EXPECT_TRUE(adapter_.leftovers().empty());
}

// A token that fails as a programming error once the package folder exists, so that the call ends
// by an exception in the middle of the deploy.
class ThrowingOncePackaged final : public domain::CancellationToken {
public:
    explicit ThrowingOncePackaged(fs::path quillary) : quillary_(std::move(quillary)) {}
    bool is_cancelled() const override {
        std::error_code error;
        // The error code overload yields an empty range while the folder does not exist yet, so
        // early polls answer false and do not throw a filesystem error.
        for (const auto& entry : fs::directory_iterator(quillary_, error)) {
            if (entry.path().filename().string().starts_with("single-package-")) {
                throw support::ProgrammingError("broken guarantee");
            }
        }
        return false;
    }

private:
    fs::path quillary_;
};

TEST_F(SinglePackagePortTest, AProgrammingErrorDuringTheDeployLeavesNothing) {
    const ThrowingOncePackaged token(adapter_.root / "quillary");
    const std::vector<domain::ComponentDifference> rows{apex_row()};
    // The helper is bypassed because it passes the token that is never cancelled. The exception
    // also proves that a package folder existed at that moment, since the token throws only on
    // seeing one; the leftover check below therefore tests a real removal.
    EXPECT_THROW((void)port_(rows, {}, domain::FlsMode::None, std::nullopt, DeployMode::BestEffort, std::nullopt,
                             source_org_endpoint("src@example.com"), "tgt@example.com", "62.0", token),
                 support::ProgrammingError);
    EXPECT_TRUE(adapter_.leftovers().empty());
}

// A token that, once the package folder exists (the deploy is about to go out), puts an empty folder
// in place of the one temporary workspace beside it, the permission retrieve's, so that removing that
// workspace afterwards is refused.
class ReplacingRetrieveWorkspace final : public domain::CancellationToken {
public:
    explicit ReplacingRetrieveWorkspace(fs::path quillary) : quillary_(std::move(quillary)) {}
    bool is_cancelled() const override {
        // The method is const but changes the mutable state, so the lock covers the whole search
        // and swap, and two polls from different threads cannot both do it.
        const std::lock_guard lock(mutex_);
        // One swap per token. Later polls have to leave the folders as they are, so that the
        // removal meets the replacement.
        if (replaced_) return false;
        bool packaged = false;
        std::vector<fs::path> workspaces;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(quillary_, error)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("single-package-")) packaged = true;
            // The moved original keeps this prefix, so it would count as a second workspace in any
            // later search.
            if (name.starts_with("quillary-")) workspaces.push_back(entry.path());
        }
        // Before the package folder exists the retrieve may still need its workspace, and with
        // more than one candidate the right one is unclear. In both cases the poll changes nothing
        // and a later one tries again.
        if (!packaged || workspaces.size() != 1) return false;
        // The original is renamed, not deleted: the path then leads to a different folder, and as
        // the old one still exists the new one cannot be given its inode number.
        fs::rename(workspaces[0], moved(workspaces[0]));
        fs::create_directory(workspaces[0]);
        replaced_ = workspaces[0];
        return false;
    }
    // Stays empty when the swap never took place, which lets the test tell that case from a
    // cleanup that simply succeeded.
    std::optional<fs::path> replaced() const {
        const std::lock_guard lock(mutex_);
        return replaced_;
    }
    // A sibling of the workspace, so "quillary-a" moves to "quillary-a-moved" within the same
    // parent folder.
    static fs::path moved(const fs::path& workspace) { return workspace.string() + "-moved"; }

private:
    fs::path quillary_;
    mutable std::mutex mutex_;
    mutable std::optional<fs::path> replaced_;
};

// The permission sync's retrieve stays open until the package carrying its containers has gone out; a
// retrieve folder that cannot be removed then is told in the notes beside the results (and on standard
// error), in both modes that deploy the containers in the package.
TEST_F(SinglePackagePortTest, ARetrieveFolderLeftBehindIsToldBesideTheResults) {
    const std::string source = "dana.admin@dreamhouse.standin";
    const std::string target = "dana.admin@dreamhouse.standin.uat";
    const fs::path e4 = testing::tests_dir() / "fixtures" / "e2e" / "e4";
    Scenario scenario;
    scenario.orgs({source, target});
    // Both orgs answer the container query and the two listings. The matches are exact, so a
    // change in the query text or the argument order leaves the command without its answer.
    for (const std::string& org : {source, target}) {
        scenario
            .on_exact({"data", "query", "--query",
                       "SELECT Id, Name, NamespacePrefix, IsOwnedByProfile, ProfileId, Label, Profile.Name, TYPEOF "
                       "License WHEN PermissionSetLicense THEN DeveloperName WHEN UserLicense THEN Name END FROM "
                       "PermissionSet WHERE Type != 'Group'",
                       "--target-org", org, "--json"},
                      Answer().out_file(e4 / "q_containers.out"))
            .on_exact({"org", "list", "metadata", "--metadata-type", "PermissionSet", "--target-org", org, "--json"},
                      Answer::capture("standin/listmeta_permset"))
            .on_exact({"org", "list", "metadata", "--metadata-type", "Profile", "--target-org", org, "--json"},
                      Answer::capture("standin/listmeta_profile"));
    }
    scenario.on_prefix({"project", "retrieve", "start"}, Answer().retrieve_from(e4 / "orgs"))
        .on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_start_ok"));
    // SetUp has already written a scenario that knows neither of these orgs, so this one has to be
    // written before the port is called.
    fake_.write(scenario);
    // One field is selected, with the same key in the map and in its definition. It gives the sync
    // something to do; an empty selection would skip the retrieve and with it the workspace that
    // this test is about.
    domain::SelectedPermissions permissions;
    domain::CustomFieldDefinition field;
    field.key = {"Property__c", "Date_Agreement__c"};
    permissions.fields.emplace(field.key, field);
    const app::ports::ContainerSelection containers =
        std::set<app::ports::ContainerKey>{{domain::FlsContainerKind::PermissionSet, "dreamhouse"}};
    const std::vector<domain::ComponentDifference> rows{apex_row()};

    for (const DeployMode mode : {DeployMode::ValidateOnly, DeployMode::AllOrNothing}) {
        SCOPED_TRACE(mode == DeployMode::ValidateOnly ? "validate only" : "all or nothing");
        // A token swaps only once, so each mode needs a fresh one.
        const ReplacingRetrieveWorkspace token(adapter_.root / "quillary");
        ::testing::internal::CaptureStderr();
        auto summary = port_(rows, permissions, domain::FlsMode::Additive, containers, mode, std::nullopt,
                             source_org_endpoint(source), target, "62.0", token);
        // The capture ends before the first check that can leave the test, so a failure does not
        // leave standard error redirected.
        const std::string diagnostics = ::testing::internal::GetCapturedStderr();
        // The failed cleanup does not turn a successful deploy into a failure; it shows up only in
        // the notes.
        ASSERT_TRUE(summary) << summary.error().detail_text();
        const std::optional<fs::path> replaced = token.replaced();
        // Guards the checks that follow: without a swap the cleanup would have had no reason to
        // fail.
        ASSERT_TRUE(replaced) << "no retrieve workspace beside the package";
        // The permission set went out with the package.
        EXPECT_EQ(deploy_calls().back().source_dir_files.count(
                      "main/default/permissionsets/dreamhouse.permissionset-meta.xml"),
                  1u);
        ASSERT_FALSE(summary->fls_results.empty());
        ASSERT_EQ(summary->notes.size(), 1u);
        EXPECT_TRUE(summary->notes[0].starts_with(
            "Temporary permission retrieve workspace cleanup failed: Refusing to use replaced workspace path"))
            << summary->notes[0];
        // Standard error carries the same text as the note, behind the program's prefix and as a
        // line of its own.
        EXPECT_NE(diagnostics.find("ambrel-server: " + summary->notes[0] + "\n"), std::string::npos) << diagnostics;
        // The port refused to touch the replacement, so the test removes it and the moved
        // original. If either stayed, the next mode's token would see more than one workspace and
        // never swap.
        fs::remove_all(*replaced);
        fs::remove_all(ReplacingRetrieveWorkspace::moved(*replaced));
        EXPECT_TRUE(adapter_.leftovers().empty());
    }
}

TEST_F(SinglePackagePortTest, APreparationThatCannotStartFailsBeforeAnythingExists) {
    domain::SelectedPermissions permissions;
    // A selected subject together with the Additive mode is what makes the port read the source.
    // Both parts are needed, as the end of this test shows.
    permissions.subjects.insert(domain::PermissionSubject{domain::PermissionSubject::Object{"Account"}});
    auto blank = deploy(DeployMode::BestEffort, std::nullopt, permissions, domain::FlsMode::Additive,
                        source_org_endpoint("   "));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), app::WorkflowFailure::single(FailureKind::Validation,
                                                          "This operation requires a Salesforce org endpoint."));

    // A plain condition and not a skip, so the checks after this block also run on a machine
    // without git.
    if (testing::isolate_git_environment()) {
        testing::GitRepo repo(adapter_.dir.path(), "plain");
        // The repository is valid and has a commit, so the missing sfdx-project.json is the only
        // thing wrong with it.
        repo.write("README", "no project");
        repo.commit_all("plain");
        const DeployEndpoint git_source{
            DeployEndpoint::Git{repo.path(), endpoint::GitBranchRef{repo.branch(), {}, {}, false, false}}};
        auto unreadable =
            deploy(DeployMode::BestEffort, std::nullopt, permissions, domain::FlsMode::Additive, git_source);
        ASSERT_FALSE(unreadable);
        EXPECT_EQ(unreadable.error(),
                  app::WorkflowFailure::operation("The source branch " + repo.branch() +
                                                  " is not an SFDX project (missing sfdx-project.json)."));
    }
    // Without a mode or a selection the source is never looked at.
    auto ignored =
        deploy(DeployMode::BestEffort, std::nullopt, permissions, domain::FlsMode::None, source_org_endpoint(" "));
    // Here permissions are selected but the mode is None; in the next call the mode is All but
    // nothing is selected. The blank username would fail as above if either call looked at the
    // source.
    ASSERT_TRUE(ignored) << ignored.error().detail_text();
    auto unselected = deploy(DeployMode::BestEffort, std::nullopt, {}, domain::FlsMode::All, source_org_endpoint(" "));
    ASSERT_TRUE(unselected) << unselected.error().detail_text();
    // Two deploys for four calls: the last two went out, and the two failures above sent no
    // command.
    EXPECT_EQ(deploy_calls().size(), 2u);
    EXPECT_TRUE(adapter_.leftovers().empty());
}

}  // namespace
}  // namespace ambrel::server::wiring
