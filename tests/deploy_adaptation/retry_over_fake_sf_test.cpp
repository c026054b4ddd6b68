// The retries with their package port bound to the single package deployer and the deploy gateway
// over the fake `sf`: a Best Effort answer rejects the permission set for a user permission the target
// does not know, and the retry's own project no longer holds that block.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adaptation_test_support.hpp"
#include "app/adaptation/context_definition_adaptation.hpp"
#include "app/adaptation/permission_retries.hpp"
#include "app/adaptation/permission_set_group_adaptation.hpp"
#include "app/adaptation/unexpected_error_retries.hpp"
#include "cli/gateway.hpp"
#include "cli/resolver.hpp"
#include "deployment/deploy_gateway/gateway.hpp"
#include "deployment/single_package/deployer.hpp"
#include "fakes/fake_sf.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "process/process_runner.hpp"
#include "support/doubles.hpp"

namespace ambrel::adaptation_tests {
namespace {

using testing::fake_sf::Answer;
using testing::fake_sf::FakeSf;
using testing::fake_sf::Scenario;
using testing::fake_sf::ScopedFakeSf;

// Serves both as the username of the target endpoint that the session options carry and as the
// target string of the hand-made first package run, so the first package and its retries aim at
// the same org.
constexpr const char* kOrg = "dana.admin@dreamhouse.standin";

// A file that cannot be opened comes back as an empty string, not as an error. A check that some
// text is absent would therefore also pass on a missing file, so pair it with a check that other
// text is present.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A Best Effort answer that rejects the permission set for one unknown user permission, shaped like the
// CLI's answer to such a job (`deploy_start_ignore_errors`): a partial success answers status and exit
// code 68, a job in which no component deployed answers "Failed" with status and exit code 1.
struct RejectedJob {
    // A view, not a copy: the text behind it must outlive the job. Both constants below point at
    // string literals, which do.
    std::string_view status;
    int exit_code;
};
// The two fields have to agree, since the answer builder takes the word from `status` and derives
// everything else that varies with the outcome from `exit_code`.
constexpr RejectedJob kPartial{"SucceededPartial", 68};
constexpr RejectedJob kFailed{"Failed", 1};

// The exit code goes into the answer three times: as the outer JSON status, as the process exit
// code and, by comparison with 68, as `success`. So kPartial gives status 68 and `success` true,
// while kFailed gives status 1 and `success` false. The component list is the same in both: one
// failed permission set, Sales. `permission` is pasted into the JSON unescaped, so it must hold no
// quote or backslash.
Answer rejected_permission_set_answer(const RejectedJob& job, std::string_view permission) {
    const std::string json =
        std::string(R"({"status":)") + std::to_string(job.exit_code) +
        R"(,"result":{"checkOnly":false,"done":true,"id":"0Af000FJoRC6D7nCWF","ignoreWarnings":false,)"
        R"("numberComponentErrors":1,"numberComponentsDeployed":0,"numberComponentsTotal":1,"numberTestErrors":0,)"
        R"("numberTestsCompleted":0,"numberTestsTotal":0,"rollbackOnError":false,"runTestsEnabled":false,)"
        R"("status":")" +
        std::string(job.status) + R"(","success":)" + (job.exit_code == 68 ? "true" : "false") +
        R"(,"details":{"componentSuccesses":[{"componentType":"",)"
        R"("fullName":"package.xml","fileName":"package.xml","changed":true,"created":false,"deleted":false,"success":true}],)"
        R"("componentFailures":[{"componentType":"PermissionSet","fullName":"Sales","deleted":false,)"
        R"("fileName":"permissionsets/Sales.permissionset-meta.xml","changed":false,"created":false,"success":false,)"
        R"("problemType":"Error","problem":"Unknown user permission: )" +
        std::string(permission) +
        R"("}],)"
        R"("runTestResult":{"numFailures":0,"numTestsRun":0,"totalTime":0,"codeCoverage":[],"codeCoverageWarnings":[],)"
        R"("failures":[],"flowCoverage":[],"flowCoverageWarnings":[],"successes":[]}},"files":[]},"warnings":[]})";
    // The process itself must end with the code the JSON states, so that the caller sees one
    // consistent outcome whichever of the two it reads.
    return Answer().out(json).exit_code(job.exit_code);
}

// Session options whose target is the org "dh".
SessionOptions options_with_target_dh() {
    // Alias and username differ on purpose of the data: the alias is "dh", while the username is
    // the kOrg string that the first package run also passes as its target.
    endpoint::OrgAlias target;
    target.alias = "dh";
    target.username = kOrg;
    SessionOptions options;
    options.target = endpoint::DeployEndpoint{endpoint::DeployEndpoint::Org{target}};
    return options;
}

// The package port bound to the single package deployer over the fake `sf`, each package in a folder
// of its own ("package-1", "package-2", ...).
struct FakeSfPackages {
    // Owns the directory below which every package folder lies, so it has to stay alive for as
    // long as a test reads back what was sent.
    FakeSf fake;
    // Shared with the deploy gateway made in `bind`, which receives the same pointer.
    std::shared_ptr<cli::SfCliGateway> cli;
    // The port's answer dereferences this on every call, so it is filled in `bind` before any
    // package can be sent.
    std::unique_ptr<deployment::deploy_gateway::SfCliMetadataDeployGateway> gateway;
    // Counts the packages the port was asked to send, including those whose run fails, because it
    // goes up before the deployer starts. It is also the number of the newest package folder.
    int packages = 0;

    // Depends on the fake's directory and the number alone, so a test can script an answer for a
    // package that has not been written yet, and can find its files afterwards. Numbers start at
    // 1.
    std::filesystem::path folder(int number) const { return fake.dir() / ("package-" + std::to_string(number)); }

    // Binds the port of `h`; install the fake on PATH first.
    void bind(Harness& h) {
        // The executable is resolved here and once, not at each deployment. With the fake not yet
        // on PATH, the gateway would be built around whatever this lookup found instead.
        cli = std::make_shared<cli::SfCliGateway>(cli::SfCliExecutableResolver::for_this_process().resolve(),
                                                  std::make_unique<process::DefaultProcessRunner>());
        // The gateway's own options ask for component errors to be ignored, in keeping with the
        // Best Effort mode that the tests pass with each package.
        deployment::deploy_gateway::DeployOptions options;
        options.ignore_errors = true;
        gateway = std::make_unique<deployment::deploy_gateway::SfCliMetadataDeployGateway>(options, cli);
        // The stored answer captures `this`, so this object must neither move nor be destroyed
        // while the harness may still call the port. The tests declare it before their Harness,
        // which is therefore destroyed first. The unnamed parameters play no part in the run:
        // selected permissions, field-level security mode, container selection, test configuration
        // and endpoint are all dropped.
        h.ports.core->script.single_package_deployment.answer_with(
            [this](const std::vector<ComponentDifference>& rows, const domain::SelectedPermissions&, domain::FlsMode,
                   const app::ports::ContainerSelection&, domain::DeployMode mode,
                   const std::optional<domain::ApexTestConfig>&, const endpoint::DeployEndpoint&,
                   const std::string& target, const std::string& api_version, const domain::CancellationToken& token)
                -> app::ports::PortResult<deployment::single_package::SinglePackageSummary> {
                // Counted up before use, so the first package lands in "package-1", and a retry
                // never writes over the project of an earlier package. That is what lets a test
                // compare the first project with the last.
                const std::filesystem::path root = folder(++packages);
                deployment::single_package::SinglePackageRun run;
                run.rows = rows;
                run.project_root = root;
                run.package_dir = root / "force-app";
                run.target_org = target;
                run.mode = mode;
                run.api_version = api_version;
                auto summary = deployment::single_package::SinglePackageDeployer(*gateway).run(run, token);
                // A failed run becomes an operation failure of the port, the kind of result the
                // service's callers handle. A job that ran but rejected components is not such a
                // failure: it arrives as a summary with failed rows.
                if (!summary) return std::unexpected(app::WorkflowFailure::operation(summary.error()));
                return *summary;
            });
    }
};

// One enabled permission as a block of its own, indented as a direct child of the document's root.
// Each name sits in a separate block, so one can be left out while its neighbours stay.
std::string user_permission(std::string_view name) {
    return "    <userPermissions>\n        <enabled>true</enabled>\n        <name>" + std::string(name) +
           "</name>\n    </userPermissions>\n";
}

// The target's answer to each package, in order; the first is the package run's own. A job in which
// every component failed still gives each row its own failure, so the retries go on after it.
TEST(PermissionRetryOverFakeSf, EachPackageSendsLessOfWhatTheTargetRejected) {
    // The number of answers is also the number of packages expected: one for the package run and
    // one for each retry after it.
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        // The names the final message must list. They stand in alphabetical order, not in the
        // order of rejection: the third case rejects ViewSetup first and ModifyAllData second, yet
        // expects "ModifyAllData, ViewSetup".
        std::string note;
    };
    // In the third case, package 1 is rejected for ViewSetup, package 2 for ModifyAllData, and
    // package 3 deploys. This shows that a retry's own rejection leads to a further retry, and
    // that the names left out add up over the rounds.
    const std::vector<Case> cases = {
        {"a partial success",
         {rejected_permission_set_answer(kPartial, "ViewSetup"), Answer::capture("deploy_start_ok")},
         "ViewSetup"},
        {"a job in which nothing deployed",
         {rejected_permission_set_answer(kFailed, "ViewSetup"), Answer::capture("deploy_start_ok")},
         "ViewSetup"},
        {"a retry in which nothing deployed",
         {rejected_permission_set_answer(kFailed, "ViewSetup"),
          rejected_permission_set_answer(kFailed, "ModifyAllData"), Answer::capture("deploy_start_ok")},
         "ModifyAllData, ViewSetup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSfPackages sf;
        Scenario scenario;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            // Each answer is tied to the package folder named in the command, not to the order of
            // calls. Index 0 belongs to "package-1", hence the added 1.
            scenario.on_contains({(sf.folder(static_cast<int>(i) + 1) / "force-app").string()}, c.answers[i]);
        }
        sf.fake.write(scenario);
        // Has to come before `bind`, which looks up the executable, and stays in force until the
        // end of the case.
        ScopedFakeSf installed(sf.fake);
        Harness h;
        sf.bind(h);

        // ApiEnabled is rejected in none of the cases. It is there to show that a retry takes out
        // the named block and leaves the rest of the permission set in place.
        const std::string document_text =
            document("PermissionSet", "    <label>Sales</label>\n" + user_permission("ApiEnabled") +
                                          user_permission("ModifyAllData") + user_permission("ViewSetup"));
        std::vector<ComponentDifference> rows = {row("PermissionSet", "Sales", document_text)};
        // The source lies in a folder apart from the package folders, so a retry's changed
        // document cannot be mistaken for it.
        rows[0].source.source_path =
            sf.fake.dir() / "source/force-app/main/default/permissionsets/Sales.permissionset-meta.xml";
        // An output stream creates the file but not its folders, so these must exist first.
        std::filesystem::create_directories(rows[0].source.source_path.parent_path());
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before the first package is built from it.
        std::ofstream(rows[0].source.source_path) << document_text;
        SessionOptions session_options = options_with_target_dh();
        const auto s = session(std::move(session_options));
        domain::NeverCancelled token;

        // The package run itself.
        auto first_package = h.service.core().single_package_deployment(rows, {}, domain::FlsMode::None, std::nullopt,
                                                                        domain::DeployMode::BestEffort, std::nullopt,
                                                                        s->source(), kOrg, "66.0", token);
        // Even kFailed has to give a value here. The retries work on failed rows, and a run
        // reported as an error would bring none.
        ASSERT_TRUE(first_package.has_value()) << first_package.error().detail_text();
        // Holds for the job in which nothing deployed too: the package counts as completed because
        // each of its rows got an answer of its own.
        ASSERT_TRUE(first_package->package_completed);
        deployment::DeploymentSummary summary;
        // The retry works on a deployment summary, so the parts it needs are carried over by hand
        // from the package run's result.
        summary.component_results = first_package->component_results;
        summary.package_completed = first_package->package_completed;
        ASSERT_EQ(summary.component_results.size(), 1u);
        ASSERT_EQ(summary.component_results[0].status, ComponentDeploymentStatus::Failed);
        // A copy of the failures as they stood after the first package. The retry rewrites the
        // summary's messages, while this map keeps the texts it starts from.
        std::map<ComponentKey, std::string> failure_texts;
        for (const auto& r : summary.component_results) failure_texts.emplace(r.key, r.message);

        app::adaptation::UserPermissionCatalogs catalogs;
        app::adaptation::retry_rejected_permission_sets(h.service, *s, rows, summary, domain::DeployMode::BestEffort,
                                                        {}, failure_texts, catalogs, h.retried, token);
        // Fatal, because the next step uses the count to find the last package. A retry too few or
        // too many would make it read the wrong project.
        ASSERT_EQ(sf.packages, static_cast<int>(c.answers.size()));
        // Reads the project of the last package, the one the target accepted, from disk rather
        // than from any value the retry returns.
        const std::string sent =
            read_file(sf.folder(sf.packages) / "force-app/main/default/permissionsets/Sales.permissionset-meta.xml");
        EXPECT_EQ(sent.find("ViewSetup"), std::string::npos);
        // Also proves that the file was there to be read: the check on ViewSetup before it would
        // pass on an empty string.
        EXPECT_NE(sent.find("ApiEnabled"), std::string::npos);
        // The first package still held the block, so its absence from the last one is the work of
        // the retry and not of the document or the package writer.
        EXPECT_NE(read_file(sf.folder(1) / "force-app/main/default/permissionsets/Sales.permissionset-meta.xml")
                      .find("ViewSetup"),
                  std::string::npos);
        // The retry updates the row in place: the same entry that was asserted as Failed after the
        // first package now carries the outcome of the last.
        EXPECT_EQ(summary.component_results[0].status, ComponentDeploymentStatus::Succeeded);
        EXPECT_EQ(summary.component_results[0].message,
                  "Component deployed successfully. Retry of this Permission Set without the reference(s) the target "
                  "named: left out after the target named them: " +
                      c.note + ".");
    }
}

// Each result as one readable line, so a difference shows in words.
std::vector<std::string> lines_of(const std::vector<ComponentDeploymentResult>& results) {
    // The metadata type is not part of a line, so two components of different types with one name
    // would look alike. The cases below give each component in a list its own name. The order of
    // results is kept, and so is part of any comparison.
    std::vector<std::string> lines;
    for (const auto& r : results) {
        lines.push_back(r.key.name + " " + std::string(domain::wire_id(r.operation)) + " [" +
                        std::string(domain::wire_id(r.status)) + "] " + r.message);
    }
    return lines;
}

// Writes each row's document where a retrieve would have put it below `root`, as the package writer
// requires of a row's source.
void place_sources(std::vector<ComponentDifference>& rows, const std::filesystem::path& root) {
    for (ComponentDifference& row : rows) {
        // Only types that have a decomposed path template can be placed this way. Any other fails
        // here by name instead of writing to a made-up path.
        const auto* path_template = row.key().metadata_type.descriptor().content_format.decomposed_template();
        ASSERT_NE(path_template, nullptr) << row.key().name;
        // Rendering can fail for a name, so the result is checked before it is used. A fatal
        // assertion in this helper ends the helper alone, not the test that called it.
        const auto relative = path_template->render(row.key().name);
        ASSERT_TRUE(relative.has_value()) << row.key().name;
        // Changes the caller's row: the path must point at the file written just below, from which
        // the package is then built.
        row.source.source_path = root / "force-app/main/default" / *relative;
        std::filesystem::create_directories(row.source.source_path.parent_path());
        std::ofstream(row.source.source_path) << row.source.document;
    }
}

// How a retry's job was left to the org once its package was sent: a cancel that comes while the
// job's report is awaited, or a report that finds the job still running.
enum class LeftJob { CancelledWhileReporting, StillRunning };

// Runs each retry over one package whose job is left to the org as `left`: every row the retry carried
// keeps its status and its outcome so far, its last sentence ended, which then gains, after one space,
// `sentence`; nothing is sent after it.
void expect_each_retried_row_says(LeftJob left, const std::string& sentence) {
    // The space belongs to the joint, not to the sentence. The expected texts add a full stop only
    // where the first failure lacks one: "Unknown user permission: ViewSetup" gains one, while "An
    // unexpected error occurred." is used as it is.
    const std::string still_applies = " " + sentence;
    using Status = ComponentDeploymentStatus;
    using Retry =
        std::function<void(Harness&, const app::compare::ComparisonSession&, const std::vector<ComponentDifference>&,
                           deployment::DeploymentSummary&, const domain::CancellationToken&)>;
    // Returns a copy. Called as an argument of a retry, it is complete before the retry starts, so
    // later changes to the summary's messages do not reach it.
    const auto messages_of = [](const deployment::DeploymentSummary& summary) {
        std::map<ComponentKey, std::string> messages;
        for (const auto& r : summary.component_results) messages.emplace(r.key, r.message);
        return messages;
    };
    // Holds the very permission that the failure text names, so the retry has something to leave
    // out and therefore a package to send. Without ViewSetup in it there would be no reference to
    // remove.
    const std::string permission_set = document(
        "PermissionSet", "    <label>Sales</label>\n" + user_permission("ApiEnabled") + user_permission("ViewSetup"));
    const std::string profile = document("Profile", user_permission("ApiEnabled") + user_permission("ViewSetup"));
    // Of the two members, Billing is the one whose own Add failed in the case's results and which
    // the group's failure names. Audit is left as a member the retried group can keep.
    const std::string group = document("PermissionSetGroup",
                                       "    <label>G</label>\n    <permissionSets>Audit</permissionSets>\n    "
                                       "<permissionSets>Billing</permissionSets>\n");
    const std::string context =
        document("ContextDefinition",
                 "    <contextNodeMappings>\n        <object>Invoice__c</object>\n"
                 "        <contextAttrHydrationDetails>\n            <objectName>Invoice__c</objectName>\n"
                 "            <queryAttribute>Total__c</queryAttribute>\n        </contextAttrHydrationDetails>\n"
                 "    </contextNodeMappings>\n");
    const ComponentKey sales = key("PermissionSet", "Sales");
    const ComponentKey other = key("PermissionSet", "Other");
    const ComponentKey admin = key("Profile", "Admin");
    const ComponentKey billing = key("PermissionSet", "Billing");
    const ComponentKey g = key("PermissionSetGroup", "G");
    const ComponentKey ctx = key("ContextDefinition", "Ctx");
    // The name joins the context's `objectName` and `queryAttribute` with a dot: Invoice__c and
    // Total__c give Invoice__c.Total__c. This ties the field's failed Add to the reference inside
    // the context definition.
    const ComponentKey total = key("CustomField", "Invoice__c.Total__c");
    const std::string unexpected = "An unexpected error occurred.";
    struct Case {
        const char* name;
        // Holds only what the retry may send. `results` can list more, such as the failed Billing
        // or the failed field, which are there as the reason for the retry and must come out
        // unchanged.
        std::vector<ComponentDifference> rows;
        std::vector<ComponentDeploymentResult> results;
        bool retry_alone;
        // A std::function with concrete parameter types, so that lambdas written with `auto`
        // parameters fit into one table. Several capture this function's locals by reference and
        // so must not be kept beyond it.
        Retry retry;
        std::vector<ComponentDeploymentResult> expected;
        // Also fixes the number of CLI calls, as each package accounts for two: its start and its
        // report.
        int packages;
    };
    // Rows retried one by one are retries of their own: a job still running stops none of the others,
    // while a cancel stops every one not yet sent.
    const bool running = left == LeftJob::StillRunning;
    // Shared by two cases that differ only in how the context definition stood before: Failed in
    // one, Succeeded in the other. The second shows that a row which had deployed keeps that
    // status when its retry is left unfinished.
    const Retry retry_contexts = [&](Harness& h, const auto& s, const auto& rows, auto& summary, const auto& token) {
        app::adaptation::retry_rejected_context_definitions(h.service, s, rows, summary, domain::DeployMode::BestEffort,
                                                            {}, {}, {{ctx, context}}, messages_of(summary), {},
                                                            h.retried, token);
    };
    const std::vector<Case> cases = {
        {"permission sets",
         {row("PermissionSet", "Sales", permission_set)},
         {result(sales, Status::Failed, "Unknown user permission: ViewSetup")},
         false,
         [&](Harness& h, const auto& s, const auto& rows, auto& summary, const auto& token) {
             app::adaptation::UserPermissionCatalogs catalogs;
             app::adaptation::retry_rejected_permission_sets(h.service, s, rows, summary,
                                                             domain::DeployMode::BestEffort, {}, messages_of(summary),
                                                             catalogs, h.retried, token);
         },
         {result(sales, Status::Failed, "Unknown user permission: ViewSetup." + still_applies)},
         1},
        {"profiles",
         {row("Profile", "Admin", profile)},
         {result(admin, Status::Failed, "Unknown user permission: ViewSetup")},
         false,
         [&](Harness& h, const auto& s, const auto& rows, auto& summary, const auto& token) {
             app::adaptation::UserPermissionCatalogs catalogs;
             app::adaptation::retry_rejected_profiles(h.service, s, rows, summary, domain::DeployMode::BestEffort, {},
                                                      messages_of(summary), catalogs, h.retried, token);
         },
         {result(admin, Status::Failed, "Unknown user permission: ViewSetup." + still_applies)},
         1},
        {"permission set groups",
         {row("PermissionSetGroup", "G", group)},
         {result(billing, Status::Failed, "No.", ChangeKind::Add), result(g, Status::Failed, "Unknown Billing")},
         false,
         [](Harness& h, const auto& s, const auto& rows, auto& summary, const auto& token) {
             // The set names Audit but not Billing, in line with the results, where Billing's Add
             // failed.
             app::adaptation::retry_rejected_permission_set_groups(
                 h.service, s, rows, summary, domain::DeployMode::BestEffort, {"Audit"}, h.retried, token);
         },
         {result(billing, Status::Failed, "No.", ChangeKind::Add),
          result(g, Status::Failed, "Unknown Billing." + still_applies)},
         1},
        {"context definitions",
         {row("ContextDefinition", "Ctx", context)},
         {result(total, Status::Failed, "No.", ChangeKind::Add),
          result(ctx, Status::Failed, "Field Total__c does not exist")},
         false,
         retry_contexts,
         {result(total, Status::Failed, "No.", ChangeKind::Add),
          result(ctx, Status::Failed, "Field Total__c does not exist." + still_applies)},
         1},
        {"a context definition that had deployed",
         {row("ContextDefinition", "Ctx", context)},
         {result(total, Status::Failed, "No.", ChangeKind::Add), result(ctx, Status::Succeeded, "Deployed.")},
         false,
         retry_contexts,
         {result(total, Status::Failed, "No.", ChangeKind::Add),
          result(ctx, Status::Succeeded, "Deployed." + still_applies)},
         1},
        {"unexpected errors together",
         {row("PermissionSet", "Sales", permission_set)},
         {result(sales, Status::Failed, unexpected)},
         false,
         [&](Harness& h, const auto& s, const auto& rows, auto& summary, const auto& token) {
             app::adaptation::retry_unexpected_errors(h.service, s, rows, summary, domain::DeployMode::BestEffort,
                                                      messages_of(summary), h.retried, token);
         },
         {result(sales, Status::Failed, unexpected + still_applies)},
         1},
        {"unexpected errors alone",
         {row("PermissionSet", "Sales", permission_set), row("PermissionSet", "Other", permission_set)},
         {result(sales, Status::Failed, unexpected), result(other, Status::Failed, unexpected)},
         true,
         [](Harness& h, const auto& s, const auto& rows, auto& summary, const auto& token) {
             // The 2 stands where the test further down passes the count returned by the group
             // retry. No group retry runs in this case, so the number is given by hand to match
             // its two rows.
             app::adaptation::retry_unexpected_errors_isolated(h.service, s, rows, summary,
                                                               domain::DeployMode::BestEffort, 2, h.retried, token);
         },
         {result(sales, Status::Failed, unexpected + still_applies),
          result(other, Status::Failed, unexpected + (running ? still_applies : ""))},
         running ? 2 : 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSfPackages sf;
        // A marker file that does not exist until the fake runs the report command. It lies in
        // this case's own fake directory, so a marker from an earlier case cannot trigger a
        // cancel.
        const std::filesystem::path reporting = sf.fake.dir() / "reporting";
        Answer report = Answer::capture("deploy_report_pending");
        // The report leaves its marker and then stays busy for 60 seconds, which gives the token
        // time to see the file and cancel while the command is still running. Were the cancel not
        // noticed, the case would hang on for that minute.
        if (left == LeftJob::CancelledWhileReporting) report = Answer().file(reporting.string(), "").sleep_ms(60'000);
        // Answers are matched by command, not by package folder, so every package of a case gets
        // the same pair: a job that was taken, then a report that does not finish it.
        sf.fake.write(Scenario()
                          .on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_start_async"))
                          .on_prefix({"project", "deploy", "report"}, report));
        ScopedFakeSf installed(sf.fake);
        Harness h;
        sf.bind(h);
        // The case is const and its rows have no source files yet, so a copy is made for
        // `place_sources` to fill in.
        std::vector<ComponentDifference> rows = c.rows;
        place_sources(rows, sf.fake.dir() / "source");
        SessionOptions session_options = options_with_target_dh();
        session_options.retry_alone = c.retry_alone;
        const auto s = session(std::move(session_options));
        deployment::DeploymentSummary summary;
        summary.component_results = c.results;
        // Set by hand, since no first package run takes place here. The retries start from a
        // package that had completed.
        summary.package_completed = true;
        // The org takes the retry's job; a cancel comes only while its report is awaited.
        const ambrel::testing::TestToken token(
            [&] { return left == LeftJob::CancelledWhileReporting && std::filesystem::exists(reporting); });

        c.retry(h, *s, rows, summary, token);
        // After a cancel, the isolated retry must stop at one package: the second row is never
        // sent and so keeps its message without the added sentence. With a job still running, both
        // rows are sent.
        EXPECT_EQ(sf.packages, c.packages);
        EXPECT_EQ(lines_of(summary.component_results), lines_of(c.expected));
        // Each package's job was started, then reported once.
        const auto calls = sf.fake.calls();
        // Fatal because the loop below relies on the count. One package makes 2 calls; the two
        // isolated retries make 4.
        ASSERT_EQ(calls.size(), 2u * static_cast<std::size_t>(c.packages));
        // Index 2 is the third word of "project deploy start". Even calls must be starts and odd
        // ones reports, so with two packages the second is started only after the first was
        // reported on.
        for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].args[2], i % 2 == 0 ? "start" : "report");
    }
}

// The group retry of two rows that failed with the unexpected error sends its package, and the CLI's
// answer is lost once the job may have gone out: what the org made of either row is unknown, so neither
// is sent again alone (with the setting on) nor advised to be (with it off). Both keep their failure and
// say that the org may have applied the job; exactly one package went out.
TEST(RetriesOverFakeSf, AGroupRetryWhoseAnswerIsLostIsFollowedByNothing) {
    // The complete output of a successful start, from which the cases cut a prefix. The text is
    // thus genuine up to the point where it breaks off.
    const std::string ok = read_file(testing::fake_sf::capture_path("deploy_start_ok.out"));
    struct Lost {
        const char* name;
        Answer start;
        // Empty where the lost answer leaves no job to ask about. It decides both whether a report
        // is scripted and whether one or two CLI calls are expected.
        std::optional<Answer> report;
        std::string cause;
    };
    // The two cuts differ in what can still be got from the output. After 40 bytes no report
    // follows, and the answer counts as unreadable. After 300 bytes the job's report is asked for,
    // and it is that second command's loss which the message must name.
    const std::vector<Lost> answers = {
        {"ended by a signal before it printed anything", Answer().signal(SIGKILL), std::nullopt,
         "it was ended by a signal"},
        {"cut at 40 bytes", Answer().out(ok.substr(0, 40)), std::nullopt, "it printed no readable answer"},
        {"cut at 300 bytes, its job's report ended by a signal", Answer().out(ok.substr(0, 300)),
         Answer().signal(SIGKILL), "it was ended by a signal"},
    };
    const std::string unexpected = "An unexpected error occurred.";
    const ComponentKey sales = key("PermissionSet", "Sales");
    const ComponentKey other = key("PermissionSet", "Other");
    // Without any permission to blame, the document matches its failure: an unexpected error names
    // nothing that could be left out, so the rows would be sent again as they are.
    const std::string permission_set = document("PermissionSet", "    <label>Sales</label>\n");
    for (const Lost& lost : answers) {
        // Three losses with the setting on and off make six runs. The expectations do not depend
        // on `alone`: the outcome is the same either way.
        for (const bool alone : {true, false}) {
            SCOPED_TRACE(std::string(lost.name) + (alone ? ", rows retried alone" : ", rows not retried alone"));
            FakeSfPackages sf;
            Scenario scenario;
            scenario.on_prefix({"project", "deploy", "start"}, lost.start);
            // Left out where no report is expected, so an unplanned report call would have no
            // scripted answer and would also upset the call count.
            if (lost.report) scenario.on_prefix({"project", "deploy", "report"}, *lost.report);
            sf.fake.write(scenario);
            ScopedFakeSf installed(sf.fake);
            Harness h;
            sf.bind(h);
            std::vector<ComponentDifference> rows = {row("PermissionSet", "Sales", permission_set),
                                                     row("PermissionSet", "Other", permission_set)};
            place_sources(rows, sf.fake.dir() / "source");
            SessionOptions session_options = options_with_target_dh();
            session_options.retry_alone = alone;
            const auto s = session(std::move(session_options));
            deployment::DeploymentSummary summary;
            summary.component_results = {result(sales, ComponentDeploymentStatus::Failed, unexpected),
                                         result(other, ComponentDeploymentStatus::Failed, unexpected)};
            summary.package_completed = true;
            std::map<ComponentKey, std::string> messages;
            for (const auto& r : summary.component_results) messages.emplace(r.key, r.message);
            // Rules out a cancel, so the uncertainty in the messages can come only from the lost
            // answer.
            domain::NeverCancelled token;

            const std::size_t sent = app::adaptation::retry_unexpected_errors(
                h.service, *s, rows, summary, domain::DeployMode::BestEffort, messages, h.retried, token);
            // Counts rows, not packages: both rows travelled in the one package that the next
            // checks count.
            EXPECT_EQ(sent, 2u);
            // Called in both settings with the count from the group retry, as the step that would
            // otherwise send the rows one by one. Only after this call does a package count of 1
            // show that nothing followed.
            app::adaptation::retry_unexpected_errors_isolated(h.service, *s, rows, summary,
                                                              domain::DeployMode::BestEffort, sent, h.retried, token);
            EXPECT_EQ(sf.packages, 1);
            // One start, plus the report where one was scripted. A second start would show here
            // even if the package counter missed it.
            EXPECT_EQ(sf.fake.calls().size(), lost.report ? 2u : 1u);
            ASSERT_EQ(summary.component_results.size(), 2u);
            for (const auto& r : summary.component_results) {
                SCOPED_TRACE(r.key.name);
                EXPECT_EQ(r.status, ComponentDeploymentStatus::Failed);
                // The first failure has to stay in front, word for word, with the account of the
                // lost answer added after it.
                EXPECT_THAT(r.message, ::testing::StartsWith(unexpected + " The Salesforce CLI's "));
                EXPECT_THAT(r.message, ::testing::HasSubstr(lost.cause));
                EXPECT_THAT(r.message,
                            ::testing::HasSubstr("the org may have applied this deployment or may still apply it"));
                // Advice to send the rows alone would be wrong while the first job may still be
                // applied, even in the runs where the setting is off.
                EXPECT_THAT(r.message, ::testing::Not(::testing::HasSubstr("Turn on Retry rows alone")));
                EXPECT_THAT(r.message, ::testing::Not(::testing::HasSubstr("Retried")));
            }
        }
    }
}

// A cancel once a retry package was sent stops the CLI, not the job in the org.
TEST(RetriesOverFakeSf, ACancelOnceARetryWasSentSaysTheRetryMayStillApply) {
    // The job id in the sentence has to come from the answer to the start command, because the
    // report scripted for this case prints nothing before the cancel.
    expect_each_retried_row_says(
        LeftJob::CancelledWhileReporting,
        "Cancelled while the org was deploying; the org may still apply this deployment (job 0Af000Ylw3hUchVCCS). "
        "Check the deployment status in the org before deploying again.");
}

// A retry whose job was still running at its one report may complete later: its rows say so rather than
// keep their first failure as if the retry had never been sent.
TEST(RetriesOverFakeSf, ARetryWhoseJobNeverFinishedSaysItMayStillComplete) {
    // Here the report does answer, but with a job that is still pending, so no cancel is involved
    // and the text speaks of a job that did not reach its end. Rows retried alone go on to the
    // next one in this case.
    expect_each_retried_row_says(LeftJob::StillRunning,
                                 "Salesforce deployment job did not reach a terminal state. Job 0Af000Ylw3hUchVCCS "
                                 "may still complete in the target.");
}

}  // namespace
}  // namespace ambrel::adaptation_tests
