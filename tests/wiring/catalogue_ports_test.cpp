// The catalogue and org ports over the fake `sf`: the command lines they run, the progress stages they
// report in order, the org alias on their failures or not, and their own sentences.

#include "wiring/catalogue_ports.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/credentials.hpp"
#include "support/programming_error.hpp"
#include "wiring/fake_sf_context.hpp"
#include "workflow/queue_executor.hpp"

namespace ambrel::wiring_test {
namespace {

using app::FailureKind;
using app::WorkflowFailure;
using metadata_types::MetadataType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Lines = std::vector<std::vector<std::string>>;
namespace wiring = server::wiring;

// Compared as a whole sentence in the org listing and dependency discovery tests, so rewording the
// ports' cancellation message fails both.
constexpr std::string_view kCancelled = "Salesforce field workflow was cancelled";
// The sanitizer test embeds this string as an accessToken value; it and the org listing test then
// require that it is absent from the cleaned text.
constexpr std::string_view kSecret = "00D5g00000DHOUS!standin";

std::filesystem::path catalogue_fixture(std::string_view name) {
    return ambrel::testing::tests_dir() / "fixtures" / "catalogs" / std::string(name);
}

// Rebuilds one recorded CLI run from three files that share a stem: "orglist" reads orglist.out,
// orglist.err and orglist.rc. The exit code starts at 0 and stays 0 when the .rc file cannot be
// read, so a recording of a failed run depends on its .rc file being present.
fake::Answer catalogue_capture(std::string_view name) {
    fake::Answer answer;
    answer.out_file(catalogue_fixture(std::string(name) + ".out"));
    answer.err_file(catalogue_fixture(std::string(name) + ".err"));
    int code = 0;
    std::ifstream(catalogue_fixture(std::string(name) + ".rc")) >> code;
    answer.exit_code(code);
    return answer;
}

// Wraps a JSON array in the envelope of a successful query. totalSize is fixed at 1 whatever the
// array holds, so pass exactly one record to keep the envelope consistent.
fake::Answer records(std::string_view records_json) {
    return fake::Answer().out(R"({"status":0,"result":{"records":)" + std::string(records_json) +
                              R"(,"totalSize":1,"done":true},"warnings":[]})");
}

class CatalogueContextTest : public FakeSfContextTest {};

TEST_F(CatalogueContextTest, OrgListingChecksTheCliThenListsTheOrgs) {
    // Both commands are scripted with their full argument lists, so an extra or missing flag in
    // the port would not match.
    scenario(fake::Scenario()
                 .on_exact({"version", "--json"}, fake::Answer::capture("version"))
                 .on_exact({"org", "list", "--skip-connection-status", "--json"}, catalogue_capture("orglist")));
    const auto orgs = wiring::make_org_alias_listing(context_)(token_);
    // Has to stop the test on failure, because the lines below dereference the result; the
    // streamed detail says why the listing failed.
    ASSERT_TRUE(orgs) << orgs.error().detail_text();
    ASSERT_EQ(orgs->size(), 1u);
    EXPECT_EQ(orgs->front().username, "dana.admin@dreamhouse.standin");
    // Compares the whole history in order: the version check has to come first, and nothing else
    // may run.
    EXPECT_EQ(command_lines(), (Lines{{"version", "--json"}, {"org", "list", "--skip-connection-status", "--json"}}));
    EXPECT_THAT(stages(), ElementsAre("checkingCli", "listingOrgs"));
}

// Three ways for the version check to fail must all end in the same Prerequisite failure, with one
// fixed sentence, no org alias and no listing command.
TEST_F(CatalogueContextTest, OrgListingWithoutAUsableCliIsAPrerequisiteFailureAndListsNothing) {
    struct Case {
        std::string name;
        std::string executable;
        fake::Answer version;
    };
    // The first case points at a path under the test root that the test never creates, so its
    // scripted answer plays no part. The other two run the fake, which prints nothing or prints
    // text that is not JSON.
    const std::vector<Case> cases = {
        {"no executable", (root_.path() / "no-such-sf").string(), fake::Answer()},
        {"no answer", fake::executable().string(), fake::Answer().out("")},
        {"not JSON", fake::executable().string(), fake::Answer().out("sf: command not found here\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own context because the executable is fixed when the context is
        // made, but all the sinks feed the same reporter_.
        auto sink = progress::ProgressSink::create(reporter_);
        // Stages pile up in the shared reporter across the loop, so the count beforehand marks
        // where this case begins. By the second case one checkingCli is already there, and the
        // comparison below starts at index 1.
        const auto before = stages().size();
        sink->set_operation_id(1);
        const auto context = wiring::make_wiring_context(root_.path(), sink, nullptr, cache_, c.executable);
        // The org listing is scripted to answer, so a port that skipped the failed check would get
        // a result and be caught by the assertions.
        scenario(fake::Scenario()
                     .on_exact({"version", "--json"}, c.version)
                     .on_prefix({"org", "list"}, catalogue_capture("orglist")));
        const auto orgs = wiring::make_org_alias_listing(context)(token_);
        ASSERT_FALSE(orgs);
        EXPECT_EQ(orgs.error().kind, FailureKind::Prerequisite);
        EXPECT_EQ(orgs.error().messages, std::vector<std::string>{std::string(kNoCli)});
        EXPECT_FALSE(orgs.error().org_alias);
        // Held in one local vector so that the begin and end iterators used below belong to the
        // same object.
        const auto all = stages();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                  std::vector<std::string>{"checkingCli"});
        // Looks at the first word of each command rather than at a count, since the case without
        // an executable may leave no command at all.
        for (const auto& line : command_lines()) EXPECT_NE(line.at(0), "org");
    }
}

TEST_F(CatalogueContextTest, OrgListingCancelledDuringTheCheckRunsNoListing) {
    // The ten second sleep keeps the version process running long enough for the cancellation to
    // arrive while the check is still in progress.
    scenario(fake::Scenario()
                 .on_exact({"version", "--json"}, fake::Answer::capture("version").sleep_ms(10000))
                 .on_prefix({"org", "list"}, catalogue_capture("orglist")));
    // The token turns cancelled once the fake has recorded a call, which ties the cancellation to
    // a started process instead of to a timer.
    ambrel::testing::TestToken token([this] { return !fake_.calls().empty(); });
    const auto orgs = wiring::make_org_alias_listing(context_)(token);
    ASSERT_FALSE(orgs);
    EXPECT_EQ(orgs.error().kind, FailureKind::Cancelled);
    EXPECT_EQ(orgs.error().messages, std::vector<std::string>{std::string(kCancelled)});
    // The listing is scripted too, so its absence here shows that the port stopped after the check
    // rather than failing on an unmatched command.
    EXPECT_EQ(command_lines(), (Lines{{"version", "--json"}}));
    EXPECT_THAT(stages(), ElementsAre("checkingCli"));
}

TEST_F(CatalogueContextTest, CleanedOrgListingErrorsHideTokens) {
    // The version check succeeds and the listing exits with 1, which is why the expected kind is
    // Operation and not Prerequisite.
    scenario(fake::Scenario()
                 .on_exact({"version", "--json"}, fake::Answer::capture("version"))
                 .on_prefix({"org", "list"}, fake::Answer()
                                                 .out_file(ambrel::testing::tests_dir() / "fixtures" / "wiring" /
                                                           "orglist_failed_with_token.out")
                                                 .exit_code(1)));
    const auto orgs = wiring::make_org_alias_listing(context_)(token_);
    ASSERT_FALSE(orgs);
    EXPECT_EQ(orgs.error().kind, FailureKind::Operation);
    // Both checks are needed: the marker proves that something was replaced, and the next line
    // that the token does not also survive elsewhere in the text.
    EXPECT_THAT(orgs.error().detail_text(), HasSubstr("[REDACTED]"));
    EXPECT_THAT(orgs.error().detail_text(), Not(HasSubstr(kSecret)));
}

// Runs three listing ports through one table. Each success must add exactly one command and one
// progress event, and each failure must carry the alias it was called with.
TEST_F(CatalogueContextTest, ListingsReportTheirStageAndDetailAndNameTheOrgOnFailure) {
    scenario(fake::Scenario()
                 .orgs({"dh"})
                 .on_contains({"--metadata-type", "ApexClass"}, fake::Answer::capture("standin/listmeta_apexclass"))
                 .on_contains({"--metadata-type", "Profile"}, fake::Answer::capture("standin/listmeta_profile"))
                 .on_prefix({"data", "query"},
                            records(R"([{"QualifiedApiName":"Account","Label":"Account","NamespacePrefix":null,)"
                                    R"("IsCustomizable":true}])")));
    // The run member hides the ports' different signatures behind a single org argument. An empty
    // detail means that the event must have none, and command_start is compared only with the
    // beginning of the arguments.
    struct Case {
        std::string name;
        std::function<app::ports::PortResult<std::vector<cli::catalogs::SalesforceObject>>(const std::string&)> run;
        std::string stage;
        std::optional<std::string> detail;
        std::vector<std::string> command_start;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"objects",
         [&](const std::string& org) { return wiring::make_object_listing(context_)(org, "detail of " + org, token_); },
         "listingObjects", "detail of dh", {"data", "query", "--query"}},
        {"metadata",
         [&](const std::string& org) { return wiring::make_metadata_listing(context_)("Profile", org, token_); },
         "listingMetadata", "Profile", {"org", "list", "metadata", "--metadata-type", "Profile"}},
        {"Apex classes", [&](const std::string& org) { return wiring::make_apex_class_listing(context_)(org, token_); },
         "listingApexTests", std::nullopt, {"org", "list", "metadata", "--metadata-type", "ApexClass"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls and events accumulate over the loop, so the checks compare against these counts
        // plus one instead of absolute totals.
        const auto before_calls = calls().size();
        const auto before_events = reporter_->events().size();
        const auto listed = c.run("dh");
        ASSERT_TRUE(listed) << listed.error().detail_text();
        EXPECT_FALSE(listed->empty());
        // The copy must outlive args, which is a reference into its last element.
        const auto all = calls();
        ASSERT_EQ(all.size(), before_calls + 1);
        const auto& args = all.back().args;
        // Compares only as many arguments as command_start holds; the org and JSON flags are
        // checked separately, in any order.
        EXPECT_TRUE(std::equal(c.command_start.begin(), c.command_start.end(), args.begin()));
        EXPECT_THAT(args, ::testing::IsSupersetOf({"--target-org", "dh", "--json"}));
        const auto events = reporter_->events();
        ASSERT_EQ(events.size(), before_events + 1);
        EXPECT_EQ(progress::wire_id(events.back().stage), c.stage);
        EXPECT_EQ(events.back().detail, c.detail);
        EXPECT_FALSE(events.back().current);
        EXPECT_FALSE(events.back().total);

        // Only "dh" is a known org in the scenario, so the same port now fails and must put the
        // requested alias both on the error and in its text.
        const auto failed = c.run("unknown-org");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, FailureKind::Operation);
        EXPECT_EQ(failed.error().org_alias, "unknown-org");
        EXPECT_THAT(failed.error().detail_text(), HasSubstr("unknown-org"));
    }
}

// Unlike the listings above, this port leaves the alias off its failure and reports no stage,
// whether it succeeds or fails.
TEST_F(CatalogueContextTest, OrgDescriptionAnswersTheTypeAndNamesNoOrgOnFailure) {
    scenario(fake::Scenario().orgs({"dh"}).on_prefix({"data", "query"}, catalogue_capture("q_org")));
    const auto port = wiring::make_org_description(context_);
    const auto described = port("dh", token_);
    ASSERT_TRUE(described) << described.error().detail_text();
    EXPECT_EQ(described->organization_type, "Developer Edition");
    EXPECT_FALSE(described->is_sandbox);
    const auto failed = port("unknown-org", token_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, FailureKind::Operation);
    EXPECT_FALSE(failed.error().org_alias);
    EXPECT_TRUE(stages().empty());
}

TEST_F(CatalogueContextTest, DependencyDiscoveryAnswersAGraphTheDisabledTextOrACancellation) {
    // The dependency answer is given only to a command that contains exactly this text, so the
    // column order and the id in the IN clause are part of what is tested. The id has to be the
    // one the port finds for PropertyController.
    const std::string dependency_query =
        "SELECT MetadataComponentId, MetadataComponentType, MetadataComponentName, RefMetadataComponentId, "
        "RefMetadataComponentType, RefMetadataComponentName, RefMetadataComponentNamespace FROM "
        "MetadataComponentDependency WHERE MetadataComponentId IN ('01p000J6jcOiY4k')";
    // Queries other than the dependency query get an empty record list, so the expected graph can
    // take its edges only from the scripted dependency answer.
    scenario(
        fake::Scenario()
            .orgs({"dana"})
            .on_contains({"--metadata-type", "ApexClass"}, fake::Answer::capture("standin/listmeta_apexclass"))
            .on_contains({dependency_query}, fake::Answer::capture("standin/qt_mcd"))
            .on_prefix({"data", "query"}, fake::Answer().out(R"({"status":0,"result":{"records":[],"totalSize":0}})")));
    const auto port = wiring::make_dependency_discovery(context_);
    const std::vector keys{domain::ComponentKey{MetadataType::ApexClass, "PropertyController"}};

    const auto graph = port("dana", keys, token_);
    ASSERT_TRUE(graph) << graph.error().detail_text();
    ASSERT_TRUE(std::holds_alternative<dependency::DependencyGraph>(*graph));
    // One key with one edge: PropertyController depends on PagedResult. Comparing whole graphs
    // also rejects extra keys or edges.
    dependency::DependencyGraph expected;
    expected.edges[keys[0]] = {{MetadataType::ApexClass, "PagedResult"}};
    EXPECT_EQ(std::get<dependency::DependencyGraph>(*graph), expected);
    // Taken before the later port calls, so that the stage checks cover only the successful
    // discovery.
    const auto first_stages = stages();
    ASSERT_FALSE(first_stages.empty());
    EXPECT_EQ(first_stages.front(), "resolvingDependencyIds");
    // From then on the catalogue reports its own phases through the session's sink.
    EXPECT_GT(first_stages.size(), 1u);

    // An unknown org is not an error here: the port succeeds with a DiscoveryDisabled value whose
    // reason starts with a fixed phrase. Callers must therefore check which alternative they hold
    // before reading a graph.
    const auto disabled = port("nosuch", keys, token_);
    ASSERT_TRUE(disabled) << disabled.error().detail_text();
    ASSERT_TRUE(std::holds_alternative<app::ports::DiscoveryDisabled>(*disabled));
    EXPECT_TRUE(std::get<app::ports::DiscoveryDisabled>(*disabled).reason.starts_with(
        "Dependency auto-selection is disabled: "));

    // The token is cancelled before the call. Cancellation comes back as a failure, not as a
    // disabled result, and here the org alias is kept.
    ambrel::testing::TestToken cancelled;
    cancelled.cancel();
    const auto stopped = port("dana", keys, cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, FailureKind::Cancelled);
    EXPECT_EQ(stopped.error().messages, std::vector<std::string>{std::string(kCancelled)});
    EXPECT_EQ(stopped.error().org_alias, "dana");
}

TEST_F(CatalogueContextTest, ComparisonAndSanitizerNeverRunOrReport) {
    // No command is scripted, and the last two checks confirm that none was started and no stage
    // reported.
    scenario(fake::Scenario());
    const auto sanitized = wiring::make_diagnostic_sanitizer(context_)(std::string(R"({"accessToken":")") +
                                                                       std::string(kSecret) + R"("})");
    EXPECT_THAT(sanitized, HasSubstr("[REDACTED]"));
    EXPECT_THAT(sanitized, Not(HasSubstr(kSecret)));
    // Every failure the workflow shows or logs passes through this port: an auth URL and an access
    // token in it are scrubbed.
    EXPECT_EQ(wiring::make_diagnostic_sanitizer(context_)("Salesforce CLI project retrieve failed: " +
                                                          std::string(ambrel::testing::kCredentialFailure)),
              "Salesforce CLI project retrieve failed: " + std::string(ambrel::testing::kScrubbedCredentialFailure));
    // One component in the first list and nothing in the other two must still produce one row.
    domain::MetadataComponent component;
    component.key = domain::ComponentKey{MetadataType::ApexClass, "A"};
    component.document = "<ApexClass/>";
    const auto rows = wiring::make_component_comparison()(MetadataType::ApexClass.descriptor(), {component}, {}, {});
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(stages().empty());
}

TEST_F(CatalogueContextTest, PermissionSetNamesAndSchemaListingsNameNoOrg) {
    scenario(fake::Scenario().orgs({"dh"}));
    // A name made only of spaces counts as empty and gets the port's own sentence, compared word
    // for word.
    const auto names = wiring::make_permission_set_name_listing(context_)->permission_set_name_listing("  ", token_);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().kind, FailureKind::Operation);
    EXPECT_EQ(names.error().messages,
              std::vector<std::string>{"The target org username is empty, so its Permission Sets cannot be listed."});
    EXPECT_FALSE(names.error().org_alias);

    // "other" is not among the scenario's orgs, so this failure comes from a name that is filled
    // in but unknown; it too must carry no alias.
    const auto unknown =
        wiring::make_permission_set_name_listing(context_)->permission_set_name_listing("other", token_);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, FailureKind::Operation);
    EXPECT_FALSE(unknown.error().org_alias);

    // One schema object serves both field listings, and each must leave the alias off its failure.
    const auto schema = wiring::make_schema_ports(context_);
    const auto fields = schema->object_field_listing("other", {"Account"}, token_);
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error().kind, FailureKind::Operation);
    EXPECT_FALSE(fields.error().org_alias);
    const auto keys = schema->external_key_field_listing("other", {"Account"}, token_);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().kind, FailureKind::Operation);
    EXPECT_FALSE(keys.error().org_alias);

    ambrel::testing::TestToken cancelled;
    cancelled.cancel();
    // Uses the known org "dh", so the failure can be put down to the cancelled token and not to
    // the org.
    const auto stopped = schema->object_field_listing("dh", {"Account"}, cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, FailureKind::Cancelled);
    EXPECT_TRUE(stages().empty());
}

TEST_F(CatalogueContextTest, UserPermissionsComeFromThePermissionSetDescribe) {
    // The "bare" org is known but its describe answers with a recorded not-found error, while "dh"
    // returns two boolean permission fields next to a plain Id field.
    scenario(
        fake::Scenario()
            .orgs({"dh", "bare"})
            .on_contains({"--target-org", "bare"}, catalogue_capture("describe_notfound"))
            .on_exact(
                {"sobject", "describe", "--sobject", "PermissionSet", "--target-org", "dh", "--json"},
                fake::Answer().out(
                    R"({"status":0,"result":{"name":"PermissionSet","fields":[)"
                    R"({"name":"Id","label":"Permission Set ID","type":"id"},)"
                    R"({"name":"PermissionsApiEnabled","label":"API Enabled","type":"boolean"},)"
                    R"({"name":"PermissionsViewSetup","label":"View Setup and Configuration","type":"boolean"}]},"warnings":[]})")));
    const auto schema = wiring::make_schema_ports(context_);

    // A tab between spaces also counts as blank. The empty call list shows that the name is
    // rejected before any process starts.
    const auto blank = schema->user_permission_listing(" \t ", token_);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind, FailureKind::Operation);
    EXPECT_EQ(blank.error().messages,
              std::vector<std::string>{"The org username is empty, so its user permissions cannot be listed."});
    EXPECT_TRUE(calls().empty());

    const auto catalog = schema->user_permission_listing("dh", token_);
    ASSERT_TRUE(catalog) << catalog.error().detail_text();
    // Permission names are the field names without their "Permissions" prefix:
    // PermissionsApiEnabled becomes ApiEnabled. Id has neither the prefix nor the boolean type and
    // must not appear.
    EXPECT_TRUE(catalog->knows("ApiEnabled"));
    EXPECT_TRUE(catalog->knows("ViewSetup"));
    EXPECT_FALSE(catalog->knows("Id"));

    // A missing entity gets a sentence of its own, which sets it apart from the unknown org tested
    // next.
    const auto absent = schema->user_permission_listing("bare", token_);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, FailureKind::Operation);
    EXPECT_EQ(absent.error().messages, std::vector<std::string>{"The org does not expose the PermissionSet entity."});

    const auto unknown = schema->user_permission_listing("other", token_);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, FailureKind::Operation);
    EXPECT_FALSE(unknown.error().org_alias);
    EXPECT_TRUE(stages().empty());
}

TEST_F(CatalogueContextTest, QuickDeployRunsInTheWorkspaceRootAndNamesTheTarget) {
    scenario(
        fake::Scenario().orgs({"dh"}).on_prefix({"project", "deploy", "quick"}, fake::Answer::capture("deploy_quick")));
    const auto port = wiring::make_quick_deploy_port(context_);
    const auto answer = port->quick_deployment("0Af000AfXZkcRkzC0E", "dh", token_);
    ASSERT_TRUE(answer) << answer.error().detail_text();
    EXPECT_TRUE(answer->succeeded);
    ASSERT_EQ(calls().size(), 1u);
    // Keeps the recorded calls alive for the reference taken on the next line.
    const auto recorded = calls();
    const auto& call = recorded.front();
    EXPECT_THAT(call.args, ::testing::IsSupersetOf(
                               {"project", "deploy", "quick", "--job-id", "0Af000AfXZkcRkzC0E", "--target-org", "dh"}));
    // Both paths are made canonical because a temporary directory may be reached through a
    // symbolic link, which would make equal directories compare as different.
    EXPECT_EQ(std::filesystem::canonical(call.cwd), std::filesystem::canonical(root_.path()));
    EXPECT_THAT(stages(), ElementsAre("deployingPackage"));

    // A blank target is refused before a process starts, so the call count stays at 1. The alias
    // is still put on the error exactly as given, spaces included.
    const auto refused = port->quick_deployment("0Af000AfXZkcRkzC0E", "  ", token_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FailureKind::Operation);
    EXPECT_EQ(refused.error().org_alias, "  ");
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(CatalogueContextTest, BrowserSignInReportsItsStageAndNamesNoOrg) {
    scenario(fake::Scenario().on_prefix({"org", "login", "web"}, catalogue_capture("login_web_headless")));
    const auto port = wiring::make_login_port(context_);
    const auto created = port->alias_login("newalias", "https://login.salesforce.com", {}, token_);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, FailureKind::Operation);
    // The requested alias is left off the failure even though it was passed to the port and
    // appears in the command line.
    EXPECT_FALSE(created.error().org_alias);
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_THAT(recorded.front().args, ::testing::IsSupersetOf({"org", "login", "web", "--alias", "newalias"}));
    EXPECT_THAT(stages(), ElementsAre("waitingForBrowserSignIn"));

    // A second scenario changes the fake's answer, so the same port object that just failed can
    // now sign in.
    scenario(fake::Scenario().on_prefix({"org", "login", "web"}, catalogue_capture("login")));
    const auto signed_in = port->alias_login("newalias", "https://login.salesforce.com", {}, token_);
    ASSERT_TRUE(signed_in) << signed_in.error().detail_text();
}

// Blank arguments raise an exception instead of returning a failed result, so callers must check
// them first. The second half shows that such an exception inside a queued task does not stop the
// queue.
TEST_F(CatalogueContextTest, ABlankAliasIsAProgrammingErrorThatTheExecutorSurvives) {
    scenario(fake::Scenario());
    EXPECT_THROW((void)wiring::make_object_listing(context_)("  ", "", token_), support::ProgrammingError);
    EXPECT_THROW((void)wiring::make_metadata_listing(context_)("ApexClass", "", token_), support::ProgrammingError);
    EXPECT_THROW((void)wiring::make_dependency_discovery(context_)(
                     "", {domain::ComponentKey{MetadataType::ApexClass, "A"}}, token_),
                 support::ProgrammingError);

    const auto executor = workflow::QueueExecutor::create();
    // The second task captures this promise by reference, so it has to stay alive until the
    // executor has been joined below.
    std::promise<void> later;
    auto ran = later.get_future();
    const auto port = wiring::make_object_listing(context_);
    // The port is copied into the task, which throws when it runs. The call itself must return a
    // false value, which the test takes to mean that the task was accepted.
    ASSERT_FALSE(executor->execute([port, this] { (void)port("", "", token_); }));
    ASSERT_FALSE(executor->execute([&later] { later.set_value(); }));
    // The future becomes ready only if the second task runs after the first one threw. The time
    // limit turns a dead queue into a test failure instead of an endless wait.
    EXPECT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    executor->shutdown_and_join();
    // Neither the direct calls nor the queued one reached the CLI, so the blank check comes before
    // any command.
    EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace ambrel::wiring_test
