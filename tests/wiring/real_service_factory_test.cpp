// The composition root: a session starts without any `sf`, the first org listing then says why; the
// cache it answers is the one the `sf` gateway consults, and the one whose operations bound the git
// snapshots when a controller drives it; HOME unset changes nothing else; and no optional port group is
// left at its "not available" default.

#include "wiring/real_service_factory.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/application_service.hpp"
#include "counted_git.hpp"
#include "dispatch/dispatcher.hpp"
#include "json/json.hpp"
#include "main/outgoing.hpp"
#include "support/git_repo.hpp"
#include "wiring/fake_sf_context.hpp"
#include "wiring/machine_without_sf.hpp"
#include "workflow/controller.hpp"
#include "workflow/queue_executor.hpp"

namespace ambrel::wiring_test {
namespace {

using ambrel::testing::TempDir;
using app::FailureKind;
namespace wiring = server::wiring;

// Unsets a variable of this process until it goes away, then restores it.
class ScopedUnset {
public:
    explicit ScopedUnset(std::string name) : name_(std::move(name)) {
        if (const char* value = std::getenv(name_.c_str())) old_ = value;
        ::unsetenv(name_.c_str());
    }
    ~ScopedUnset() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    }
    ScopedUnset(const ScopedUnset&) = delete;
    ScopedUnset& operator=(const ScopedUnset&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// `sf` is the fake, found through PATH.
wiring::FactoryEnvironment fake_sf_on_path() {
    wiring::FactoryEnvironment environment;
    environment.resolver = [] {
        auto resolver = cli::SfCliExecutableResolver::for_this_process();
        resolver.path = ambrel::testing::fake_bin_dir().string();
        resolver.system_candidates.clear();
        return resolver;
    };
    return environment;
}

TEST(RealServiceFactory, WithoutAnySfTheSessionStartsAndTheFirstOrgListingSaysWhy) {
    TempDir machine;
    TempDir root;
    auto cache = cli::CliCommandCache::create();
    const auto factory = wiring::real_service_factory(cache, no_sf_anywhere(machine.path()));

    dispatch::Dispatcher dispatcher(server::OutgoingChannel::create(), factory);
    const auto response = dispatcher.process_frame(fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":41,"workspaceRoot":{}}}}})",
        json::quote(root.path().string())));
    ASSERT_TRUE(response);
    EXPECT_TRUE(json::write_compact(*response).starts_with(R"({"jsonrpc":"2.0","id":1,"result":)"))
        << json::write_compact(*response);
    (void)dispatcher.process_frame(R"({"jsonrpc":"2.0","id":2,"method":"shutdown"})");

    const auto parts = factory(root.path(), progress::ProgressSink::disabled(), logging::LogSink::disabled());
    const auto orgs = parts.use_cases->list_orgs(domain::NeverCancelled{});
    ASSERT_FALSE(orgs);
    EXPECT_EQ(orgs.error().kind, FailureKind::Prerequisite);
    EXPECT_EQ(orgs.error().messages, std::vector<std::string>{std::string(kNoCli)});
}

TEST(RealServiceFactory, AnswersTheProcessCacheThatTheGatewayConsults) {
    fake::FakeSf fake;
    fake.write(fake::Scenario()
                   .on_exact({"version", "--json"}, fake::Answer::capture("version"))
                   .on_prefix({"org", "list"}, fake::Answer::capture("standin/orglist")));
    const fake::ScopedFakeSf installed(fake, false);
    TempDir root;
    auto cache = cli::CliCommandCache::create();
    const auto factory = wiring::real_service_factory(cache, fake_sf_on_path());
    const auto parts = factory(root.path(), progress::ProgressSink::disabled(), logging::LogSink::disabled());
    ASSERT_EQ(parts.cli_cache, cache);

    // Caching switched on through the answered cache serves the repeated org list without a run (the
    // version answer carries no status, so it is never cached).
    auto org_list_runs = [&fake] {
        std::size_t runs = 0;
        for (const auto& call : fake.calls()) runs += call.args.at(0) == "org" ? 1 : 0;
        return runs;
    };
    parts.cli_cache->begin_operation(true);
    ASSERT_TRUE(parts.use_cases->list_orgs(domain::NeverCancelled{}));
    EXPECT_EQ(org_list_runs(), 1u);
    ASSERT_TRUE(parts.use_cases->list_orgs(domain::NeverCancelled{}));
    EXPECT_EQ(org_list_runs(), 1u);

    parts.cli_cache->begin_operation(false);
    ASSERT_TRUE(parts.use_cases->list_orgs(domain::NeverCancelled{}));
    EXPECT_EQ(org_list_runs(), 2u);
}

TEST(RealServiceFactory, TheSessionLogRecordsEverySfCommand) {
    fake::FakeSf fake;
    fake.write(fake::Scenario()
                   .on_exact({"version", "--json"}, fake::Answer::capture("version"))
                   .on_prefix({"org", "list"}, fake::Answer::capture("standin/orglist")));
    const fake::ScopedFakeSf installed(fake, false);
    TempDir root;
    auto writer = std::make_shared<ambrel::testing::CapturingLogWriter>();
    const auto factory = wiring::real_service_factory(cli::CliCommandCache::create(), fake_sf_on_path());
    const auto parts = factory(root.path(), progress::ProgressSink::disabled(),
                               logging::LogSink::create(writer, logging::LogLevel::Detailed));
    ASSERT_TRUE(parts.use_cases->list_orgs(domain::NeverCancelled{}));
    std::string log;
    for (const auto& line : writer->raw_lines()) log += line + "\n";
    EXPECT_THAT(log, ::testing::HasSubstr(R"("command":"version")"));
    EXPECT_THAT(log, ::testing::HasSubstr(R"("command":"org list")"));
}

// A guard against a hang, never a speed check.
constexpr auto kHangGuard = std::chrono::seconds(60);

// What a screen says, for a failure message: its kind and, on the error screen, its texts.
std::string shown(const workflow::WorkflowState& state) {
    std::string text(workflow::wire_name(workflow::kind_of(state)));
    if (const auto* error = std::get_if<workflow::ErrorState>(&state)) {
        text += ": " + error->message + " " + error->details.value_or("");
    }
    return text;
}

// A controller over the factory's parts, built as a session builds it, with its executors on worker
// threads; it records the kind of every state delivered once no operation is active.
class DrivenSession {
public:
    explicit DrivenSession(const dispatch::ServiceParts& parts) {
        controller_.emplace(workflow::WorkflowControllerBuilder(parts.use_cases, background_, ui_)
                                .cleanup(cleanup_)
                                .external_keys_executor(external_keys_)
                                .is_ui_thread([ui = ui_] { return ui->is_worker_thread(); })
                                .cli_cache(parts.cli_cache)
                                .endpoint_memory(parts.endpoint_memory)
                                .build());
        (void)controller_->add_state_listener([this](const workflow::StateSnapshot& snapshot) {
            std::lock_guard lock(mutex_);
            const bool idle = !snapshot.active_operation;
            std::string kind = idle ? std::string(workflow::wire_name(workflow::kind_of(snapshot.state))) : "";
            settled_.push_back(Delivered{snapshot.operation_id, std::move(kind)});
            changed_.notify_all();
        });
    }
    DrivenSession(const DrivenSession&) = delete;
    DrivenSession& operator=(const DrivenSession&) = delete;
    ~DrivenSession() {
        controller_->close();
        for (const auto& executor : {background_, external_keys_, ui_, cleanup_}) executor->shutdown_and_join();
    }

    const workflow::WorkflowController& controller() const { return *controller_; }
    // The kind of the first state delivered with no operation active once operation `id` has begun
    // (empty when none came). States published before it began may still arrive after it was asked
    // for: they carry an older operation id and are passed over.
    std::string settled_after(std::uint64_t id) {
        std::unique_lock lock(mutex_);
        const auto first_idle = [&] {
            return std::find_if(settled_.begin(), settled_.end(), [id](const Delivered& delivered) {
                return delivered.operation_id >= id && !delivered.idle_kind.empty();
            });
        };
        if (!changed_.wait_for(lock, kHangGuard, [&] { return first_idle() != settled_.end(); })) return {};
        return first_idle()->idle_kind;
    }

private:
    std::shared_ptr<workflow::QueueExecutor> background_ = workflow::QueueExecutor::create();
    std::shared_ptr<workflow::QueueExecutor> external_keys_ = workflow::QueueExecutor::create();
    std::shared_ptr<workflow::QueueExecutor> ui_ = workflow::QueueExecutor::create();
    std::shared_ptr<workflow::QueueExecutor> cleanup_ = workflow::QueueExecutor::create();
    std::mutex mutex_;
    std::condition_variable changed_;
    struct Delivered {
        std::uint64_t operation_id = 0;
        std::string idle_kind;  // empty while an operation is active
    };
    std::vector<Delivered> settled_;
    std::optional<workflow::WorkflowController> controller_;
};

// A branch at its commit, compared with the checked-out branch through the controller as the server
// drives it. Within one operation a side is looked at once, however often it is read: importing a
// manifest that names every member of four types lists the branch four times, yet its package
// directories are listed in one git run and its documents read through one object reader. The next
// operation looks again, and lists a commit the session has not listed before: the import and the compare
// that follow the choice of the branch list nothing, and a field committed on the branch between two
// compares is seen by the second.
TEST(RealServiceFactory, EachOperationLooksAtAGitSideOnceAndTheNextSeesANewCommit) {
    if (!ambrel::testing::isolate_git_environment()) AMBREL_SKIP_UNLESS_CI("git is not installed");
    TempDir machine;
    TempDir root;
    const ambrel::testing::GitRepo repo(machine.path(), "repo");
    const auto document = [](std::string_view root_name, std::string_view body) {
        return fmt::format(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<{0} "
            "xmlns=\"http://soap.sforce.com/2006/04/metadata\">{1}</{0}>\n",
            root_name, body);
    };
    const std::string objects = "force-app/main/default/objects/";
    repo.write("sfdx-project.json", R"({"packageDirectories":[{"path":"force-app","default":true}]})");
    repo.write("force-app/main/default/classes/A.cls", "public class A {}");
    repo.write("force-app/main/default/classes/A.cls-meta.xml",
               document("ApexClass", "<apiVersion>65.0</apiVersion><status>Active</status>"));
    repo.write(objects + "Property__c/Property__c.object-meta.xml", document("CustomObject", "<label>P</label>"));
    repo.write(objects + "Property__c/fields/Broker__c.field-meta.xml",
               document("CustomField",
                        "<fullName>Broker__c</fullName><label>Broker</label><length>80</length>"
                        "<type>Text</type>"));
    repo.commit_all("initial");
    const std::string working = repo.branch();
    repo.git({"branch", "feature"});
    const auto manifest = machine.path() / "package.xml";
    std::ofstream(manifest) << document("Package",
                                        "<types><members>*</members><name>ApexClass</name></types>"
                                        "<types><members>*</members><name>ApexTrigger</name></types>"
                                        "<types><members>*</members><name>Flow</name></types>"
                                        "<types><members>*</members><name>Layout</name></types>"
                                        "<version>65.0</version>");

    const wiring::test::CountedGit git(machine.path() / "counted-git");
    const auto factory = wiring::real_service_factory(cli::CliCommandCache::create(), no_sf_anywhere(machine.path()));
    const auto parts = factory(root.path(), progress::ProgressSink::disabled(), logging::LogSink::disabled());
    DrivenSession session(parts);
    const auto& controller = session.controller();
    // Runs a command that begins an operation; the git processes it started, once it has ended on `kind`.
    const auto operation = [&](const std::function<std::optional<std::uint64_t>()>& command, std::string_view kind) {
        git.clear();
        const auto id = command();
        EXPECT_TRUE(id);
        EXPECT_EQ(session.settled_after(id.value_or(0)), kind) << shown(*controller.state());
        return git.calls();
    };
    // `listings`: 1 when the operation reads a commit of the branch the session has not listed, else 0.
    const auto looked_once = [](const std::vector<std::string>& calls, std::size_t listings) {
        std::string all;
        for (const auto& call : calls) all += call + "\n";
        EXPECT_EQ(wiring::test::starting_with(calls, "ls-tree"), listings) << all;
        // The working tree, when the operation reads it, is listed once (its project file with the package
        // directories it names), the listing's files judged against the index by one run of "diff-files" (which
        // reads nothing behind a link), and "status" only of those whose stat data changed.
        const std::size_t working_tree = wiring::test::starting_with(calls, "ls-files");
        EXPECT_LE(working_tree, 1u) << all;
        EXPECT_EQ(wiring::test::starting_with(calls, "diff-files"), working_tree) << all;
        // At most one object reader per side read: the branch's, and the working tree's for the files git holds
        // as they stand (none where the session read every object asked before).
        EXPECT_LE(wiring::test::starting_with(calls, "cat-file"), working_tree == 0 ? 1u : 2u) << all;
    };
    const auto shown_rows = [&controller] {
        std::map<std::string, domain::ChangeKind> rows;
        if (const auto* review = std::get_if<workflow::ReviewingState>(controller.state().get())) {
            for (const auto& row : review->rows) rows.emplace(row.source.key.name, row.change);
        }
        return rows;
    };

    using endpoint::DeployEndpoint;
    (void)operation(
        [&] {
            return controller.select_source_endpoint(DeployEndpoint{
                DeployEndpoint::Git{repo.path(), endpoint::GitBranchRef{"feature", {}, {}, false, false}}});
        },
        "selecting");
    (void)controller.select_target_endpoint(
        DeployEndpoint{DeployEndpoint::Git{repo.path(), endpoint::GitBranchRef{working, {}, {}, true, false}}});
    // A git source lists its current type again beside a branch target.
    EXPECT_EQ(session.settled_after(controller.state_snapshot().operation_id), "selecting");

    // The branch's commit was listed when it was chosen as the source.
    looked_once(operation([&] { return controller.import_manifest(manifest); }, "selecting"), 0);
    if (const auto* selecting = std::get_if<workflow::SelectingState>(controller.state().get())) {
        EXPECT_EQ(selecting->manifest, (workflow::ManifestSelection{{metadata_types::MetadataType::ApexClass, {"A"}}}));
    }

    // The objects were listed when the source was chosen: back on custom fields, nothing is listed again.
    EXPECT_FALSE(controller.select_metadata_type(metadata_types::MetadataType::CustomField, {}));
    const auto compare = [&] {
        return controller.compare_with_options({"Property__c"}, metadata_types::LayoutComparisonMode::Whole, false,
                                               false);
    };
    looked_once(operation(compare, "reviewing"), 0);
    EXPECT_EQ(shown_rows(),
              (std::map<std::string, domain::ChangeKind>{{"Property__c", domain::ChangeKind::NoChange},
                                                         {"Property__c.Broker__c", domain::ChangeKind::NoChange}}));

    repo.git({"checkout", "-q", "feature"});
    repo.write(objects + "Property__c/fields/Later__c.field-meta.xml",
               document("CustomField",
                        "<fullName>Later__c</fullName><label>Later</label><length>80</length>"
                        "<type>Text</type>"));
    repo.commit_all("later");
    repo.git({"checkout", "-q", working});

    looked_once(operation(compare, "reviewing"), 1);
    EXPECT_EQ(shown_rows(),
              (std::map<std::string, domain::ChangeKind>{{"Property__c", domain::ChangeKind::NoChange},
                                                         {"Property__c.Broker__c", domain::ChangeKind::NoChange},
                                                         {"Property__c.Later__c", domain::ChangeKind::Add}}));
}

TEST(RealServiceFactory, WithoutHomeTheEndpointsAreNotRememberedAndNothingElseChanges) {
    fake::FakeSf fake;
    fake.write(fake::Scenario()
                   .on_exact({"version", "--json"}, fake::Answer::capture("version"))
                   .on_prefix({"org", "list"}, fake::Answer::capture("standin/orglist")));
    const fake::ScopedFakeSf installed(fake, false);
    const ScopedUnset home("HOME");
    const ScopedUnset xdg("XDG_DATA_HOME");
    TempDir root;
    wiring::FactoryEnvironment environment = fake_sf_on_path();
    const auto factory = wiring::real_service_factory(cli::CliCommandCache::create(), environment);
    const auto parts = factory(root.path(), progress::ProgressSink::disabled(), logging::LogSink::disabled());
    const auto* memory = dynamic_cast<const endpoint_memory::FileEndpointMemory*>(parts.endpoint_memory.get());
    ASSERT_NE(memory, nullptr);
    EXPECT_FALSE(memory->data_directory());
    EXPECT_FALSE(memory->remember(endpoint_memory::RememberedEndpoints{}));
    const auto orgs = parts.use_cases->list_orgs(domain::NeverCancelled{});
    ASSERT_TRUE(orgs) << orgs.error().detail_text();
    EXPECT_FALSE(orgs->empty());
}

TEST(RealServiceFactory, NoOptionalGroupAnswersItsNotAvailableDefault) {
    fake::FakeSf fake;
    fake.write(fake::Scenario().otherwise(fake::Answer().out("{}").exit_code(1)));
    const fake::ScopedFakeSf installed(fake, false);
    TempDir root;
    const auto factory = wiring::real_service_factory(cli::CliCommandCache::create(), fake_sf_on_path());
    const auto parts = factory(root.path(), progress::ProgressSink::disabled(), logging::LogSink::disabled());
    const auto* service = dynamic_cast<const app::QuillaryApplicationService*>(parts.use_cases.get());
    ASSERT_NE(service, nullptr);
    const domain::NeverCancelled token;
    endpoint::OrgAlias org;
    org.alias = "dh";
    org.username = "dana.admin@dreamhouse.standin";
    const endpoint::DeployEndpoint target{endpoint::DeployEndpoint::Org{org}};

    struct Case {
        std::string name;
        std::optional<app::WorkflowFailure> failure;
        std::string_view unsupported;
    };
    auto failure_of = [](const auto& result) -> std::optional<app::WorkflowFailure> {
        if (result) return std::nullopt;
        return result.error();
    };
    const std::vector<Case> cases = {
        {"tracking", failure_of(service->tracking().target_field_reading(target, {"Account.Name"}, "65.0", token)),
         app::ports::kTrackingUnsupported},
        {"quick deploy", failure_of(service->quick_deploy_dependencies().quick_deployment("", "dh", token)),
         app::ports::kQuickDeployUnsupported},
        {"login", failure_of(service->login().alias_login("", "https://login.salesforce.com", {}, token)),
         app::ports::kLoginUnsupported},
        {"preparation", failure_of(service->preparation().preparation_inspection("a", "b", token)),
         app::ports::kPreparationUnsupported},
        {"procedure versions",
         failure_of(service->procedure_versions().expression_set_version_listing("dh", "Definition", token)),
         app::ports::kProcedureVersionsUnsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.failure) continue;
        EXPECT_THAT(c.failure->messages, ::testing::Not(::testing::Contains(std::string(c.unsupported))));
        EXPECT_NE(c.failure->kind, FailureKind::Validation);
    }
}

}  // namespace
}  // namespace ambrel::wiring_test
