// The single package deployer over a scripted deploy gateway and real temporary folders: what is
// packaged and requested, the row and permission results, the ticket, the retry flag and the
// refusals that stop a run before anything is sent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deployment/single_package/deployer.hpp"
#include "deployment/single_package/results.hpp"
#include "metadata_types/metadata_type.hpp"
#include "support/programming_error.hpp"
#include "support/source_tree.hpp"

namespace ambrel::deployment::single_package {
namespace {

using ambrel::testing::metadata_document;
using ambrel::testing::SourceTree;
using deploy_gateway::MetadataComponentKey;
using deploy_gateway::MetadataDeployResult;
using deploy_gateway::RequestedComponents;
using domain::ComponentDeploymentStatus;
using domain::DeployMode;
using metadata_types::MetadataType;
using Result = MetadataDeployResult;

// Stands in for the org: deploy() ignores the cancellation token, stores its arguments and returns
// whatever result the test scripted. The three recorded_ getters answer from their own fields, so
// a test can script counts that disagree with the result and see which source the deployer uses.
class ScriptedDeployGateway final : public deploy_gateway::MetadataDeployGateway {
public:
    MetadataDeployResult deploy(const std::filesystem::path& source_dir, const std::filesystem::path& working_dir,
                                const std::string& target_org, const RequestedComponents& requested,
                                const domain::CancellationToken&) override {
        ++calls;
        last_source = source_dir;
        last_working = working_dir;
        last_org = target_org;
        last_requested = requested;
        return result;
    }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> recorded_tests() const override { return tests; }
    std::optional<std::string> recorded_test_failures() const override { return failures; }
    std::optional<std::uint64_t> recorded_deployed_count() const override { return count; }

    // Unless a test scripts something else, a deployment succeeds with an empty job id and an
    // unset flag, which is why a test about refusals can check calls alone.
    MetadataDeployResult result{Result::Succeeded{"", false}};
    std::optional<std::pair<std::uint32_t, std::uint32_t>> tests;
    std::optional<std::string> failures;
    std::optional<std::uint64_t> count;
    // Counts over the gateway's whole life, so a test that runs several deployments must reset it
    // before expecting zero again.
    int calls = 0;
    std::filesystem::path last_source;
    std::filesystem::path last_working;
    std::string last_org;
    RequestedComponents last_requested;
};

struct SinglePackage : ::testing::Test {
    // The components' files live in one tree and the package is built in the other, so a file
    // found under work was put there by the deployer, or by the test itself.
    SourceTree source;
    SourceTree work;
    ScriptedDeployGateway gateway;
    domain::NeverCancelled never;

    domain::ComponentDifference row(MetadataType type, std::string name, std::string relative, std::string document,
                                    domain::ChangeKind change = domain::ChangeKind::Update) const {
        domain::ComponentDifference r;
        r.source.key = {type, std::move(name)};
        r.source.document = std::move(document);
        // The document has already been moved into the row, so the file must be written from
        // r.source.document; the parameter is no longer usable here. The difference thus carries
        // the same text in memory and on disk.
        r.source.source_path = source.file("force-app/main/default/" + relative, r.source.document);
        r.change = change;
        r.deployable = true;
        return r;
    }
    domain::ComponentDifference field(std::string object, std::string name) const {
        // For Account and Foo__c the key is Account.Foo__c and the file is
        // objects/Account/fields/Foo__c.field-meta.xml: the object's name is part of both, which
        // lets the field be tied to its object.
        return row(MetadataType::CustomField, object + "." + name,
                   "objects/" + object + "/fields/" + name + ".field-meta.xml",
                   metadata_document("CustomField", "<fullName>" + name + "</fullName>"));
    }
    domain::ComponentDifference object(std::string name, domain::ChangeKind change = domain::ChangeKind::Update) const {
        return row(MetadataType::CustomObject, name, "objects/" + name + "/" + name + ".object-meta.xml",
                   metadata_document("CustomObject", "<label>" + name + "</label>"), change);
    }
    SinglePackageRun request(std::vector<domain::ComponentDifference> rows, DeployMode mode = DeployMode::BestEffort) {
        SinglePackageRun run;
        run.rows = std::move(rows);
        // The path is the same for every request in a test and is not created here. The deployer
        // refuses a folder that already exists, so a test that runs twice has to remove
        // work/quillary in between.
        run.project_root = work.root() / "quillary" / "single-package-1-1";
        // Must lie inside project_root: the project file is written to the root, and the
        // components go below this folder.
        run.package_dir = run.project_root / "force-app";
        run.target_org = "dana@example.com";
        run.mode = mode;
        run.api_version = "60.0";
        return run;
    }
    static std::vector<std::pair<ComponentDeploymentStatus, std::string>> statuses(const SinglePackageSummary& s) {
        std::vector<std::pair<ComponentDeploymentStatus, std::string>> out;
        // Keeps the order of component_results, so the expected lists also pin that results follow
        // the order of the rows.
        for (const auto& r : s.component_results) out.emplace_back(r.status, r.message);
        return out;
    }
};

TEST_F(SinglePackage, AnObjectAndItsChildrenFallTogether) {
    // Only Foo__c is rejected. Account and Bar__c have no failure of their own and fail through
    // the rule, quoting Foo__c's key and reason, while Foo__c keeps its plain message.
    gateway.result = {Result::ComponentFailures{
        {{{"CustomField", "Account.Foo__c"}, "bad field"}}, "bad field", false, std::nullopt}};
    // Set to 2 although all three rows end as failed, which shows that deployed_count is the
    // gateway's figure and is not worked out from the row results.
    gateway.count = 2;
    auto run = request({object("Account"), field("Account", "Foo__c"), field("Account", "Bar__c")});
    auto summary = SinglePackageDeployer(gateway).run(run, never);
    ASSERT_TRUE(summary) << summary.error();
    const std::string rejected =
        "Not deployed: Salesforce deploys an object and its children as one component and rejected Account.Foo__c: "
        "bad field";
    EXPECT_EQ(statuses(*summary), (std::vector<std::pair<ComponentDeploymentStatus, std::string>>{
                                      {ComponentDeploymentStatus::Failed, rejected},
                                      {ComponentDeploymentStatus::Failed, "bad field"},
                                      {ComponentDeploymentStatus::Failed, rejected}}));
    // Completed does not mean successful: component failures without a reason for the job as a
    // whole (the nullopt) still count as a finished package.
    EXPECT_TRUE(summary->package_completed);
    EXPECT_EQ(summary->deployed_count, 2u);
    EXPECT_EQ(gateway.last_requested,
              (RequestedComponents{
                  {"CustomField", "Account.Bar__c"}, {"CustomField", "Account.Foo__c"}, {"CustomObject", "Account"}}));
    EXPECT_EQ(gateway.last_source, run.package_dir);
    EXPECT_EQ(gateway.last_working, run.project_root);
    EXPECT_TRUE(std::filesystem::exists(run.project_root / "sfdx-project.json"));
    // The part of the source path after force-app is kept below the package folder, so
    // main/default/objects/... is found again under the same names.
    EXPECT_TRUE(std::filesystem::exists(run.package_dir / "main/default/objects/Account/fields/Bar__c.field-meta.xml"));
}

// A member the rule fails that the target's own answer listed among its successes says so after the
// rule's sentence; one the answer did not list says the rule's sentence alone.
TEST_F(SinglePackage, AMemberTheTargetListedAsDeployedSaysSoBesideTheRule) {
    Result::ComponentFailures failures{
        {{{"CustomField", "Account.Foo__c"}, "bad field"}}, "bad field", false, std::nullopt};
    // Listing Bar__c does not rescue it: its status stays Failed and only its message grows.
    // Account is not listed, so it gets the bare sentence.
    failures.listed_deployed = {{"CustomField", "Account.Bar__c"}};
    gateway.result = {failures};
    auto summary = SinglePackageDeployer(gateway).run(
        request({object("Account"), field("Account", "Foo__c"), field("Account", "Bar__c")}), never);
    ASSERT_TRUE(summary) << summary.error();
    const std::string rejected =
        "Not deployed: Salesforce deploys an object and its children as one component and rejected Account.Foo__c: "
        "bad field";
    EXPECT_EQ(statuses(*summary),
              (std::vector<std::pair<ComponentDeploymentStatus, std::string>>{
                  {ComponentDeploymentStatus::Failed, rejected},
                  {ComponentDeploymentStatus::Failed, "bad field"},
                  {ComponentDeploymentStatus::Failed,
                   rejected + ". The target's own answer listed this component among its successes."}}));
}

TEST_F(SinglePackage, TwoRejectedMembersNameTheSmallerAndCountTheRest) {
    // The failures are scripted with B__c first, yet the message names A__c with A__c's own reason
    // "a". The choice goes by name rather than by arrival, and B__c is what "(and 1 more)" counts.
    gateway.result = {Result::ComponentFailures{
        {{{"CustomField", "Account.B__c"}, "b"}, {{"CustomField", "Account.A__c"}, "a"}}, "b; a", false, std::nullopt}};
    // Validate Only changes the opening from "Not deployed" to "Would not deploy", as nothing was
    // going to be kept anyway.
    auto summary = SinglePackageDeployer(gateway).run(
        request({object("Account"), field("Account", "B__c"), field("Account", "A__c")}, DeployMode::ValidateOnly),
        never);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->component_results[0].message,
              "Would not deploy: Salesforce deploys an object and its children as one component and rejected "
              "Account.A__c (and 1 more): a");
}

// The two rows, A.X__c and B.Y__c, belong to different objects, so the rule about an object and
// its children cannot apply. Where a case scripts component failures they name A.X__c alone, and
// the second row shows what becomes of a row without a failure of its own.
TEST_F(SinglePackage, OutcomesTable) {
    struct Case {
        const char* label;
        DeployMode mode;
        // In ComponentFailures the third value marks failures that could not be tied to a
        // component, and the fourth is the job's own reason. An empty reason is not the same as
        // none: "" still marks the job as failed, but adds no text after the sentence.
        MetadataDeployResult result;
        // The second row's sentence depends on mode and result. All or Nothing speaks of a
        // rollback, the other modes say "Not deployed: the deployment failed.", and a non-empty
        // job reason follows either one. Untied failures in Best Effort give the "could not be
        // matched" text with the joined "x; y".
        std::vector<std::pair<ComponentDeploymentStatus, std::string>> expected;
        // A job reason makes this false, except where the last flag says that every component
        // failed on its own: then the job's failure adds nothing beyond the rows and the package
        // counts as completed. A whole rejection or an error is false too.
        bool completed;
    };
    // clang-format off
    const Case cases[] = {
        {"success", DeployMode::ValidateOnly, {Result::Succeeded{"", false}},
         {{ComponentDeploymentStatus::Succeeded, "Component would deploy successfully."},
          {ComponentDeploymentStatus::Succeeded, "Component would deploy successfully."}},
         true},
        {"rollback", DeployMode::AllOrNothing,
         {Result::ComponentFailures{{{{"CustomField", "A.X__c"}, "x"}}, "x", false, std::nullopt}},
         {{ComponentDeploymentStatus::Failed, "x"},
          {ComponentDeploymentStatus::Failed,
           "Deployment failed; no components were deployed (transaction rolled back)."}},
         true},
        {"rollback of a rejected job", DeployMode::AllOrNothing,
         {Result::ComponentFailures{{{{"CustomField", "A.X__c"}, "x"}}, "x", false, "x; Apex test failures: T.m: boom"}},
         {{ComponentDeploymentStatus::Failed, "x"},
          {ComponentDeploymentStatus::Failed,
           "Deployment failed; no components were deployed (transaction rolled back). x; Apex test failures: T.m: boom"}},
         false},
        {"rollback of a rejected job without a reason", DeployMode::AllOrNothing,
         {Result::ComponentFailures{{{{"CustomField", "A.X__c"}, "x"}}, "x", false, ""}},
         {{ComponentDeploymentStatus::Failed, "x"},
          {ComponentDeploymentStatus::Failed,
           "Deployment failed; no components were deployed (transaction rolled back)."}},
         false},
        {"unmatched", DeployMode::BestEffort, {Result::ComponentFailures{{{{"CustomField", "A.X__c"}, "x"}}, "x; y", true, std::nullopt}},
         {{ComponentDeploymentStatus::Failed, "x"},
          {ComponentDeploymentStatus::Failed,
           "Component was not checked or deployed because the target's response included failures that could not "
           "be matched to a specific component. x; y"}},
         true},
        {"failed job with one tied failure", DeployMode::ValidateOnly,
         {Result::ComponentFailures{{{{"CustomField", "A.X__c"}, "x"}}, "x", false, "x; Apex test failures: T.m: boom"}},
         {{ComponentDeploymentStatus::Failed, "x"},
          {ComponentDeploymentStatus::Failed, "Not deployed: the deployment failed. x; Apex test failures: T.m: boom"}},
         false},
        {"failed job in best effort", DeployMode::BestEffort,
         {Result::ComponentFailures{{{{"CustomField", "A.X__c"}, "x"}}, "x", false, ""}},
         {{ComponentDeploymentStatus::Failed, "x"}, {ComponentDeploymentStatus::Failed, "Not deployed: the deployment failed."}},
         false},
        {"a job in which every component failed on its own", DeployMode::BestEffort,
         {Result::ComponentFailures{{{{"CustomField", "A.X__c"}, "x"}}, "x", false, "x", true}},
         {{ComponentDeploymentStatus::Failed, "x"}, {ComponentDeploymentStatus::Failed, "Not deployed: the deployment failed. x"}},
         true},
        {"whole rejection", DeployMode::BestEffort, {Result::Failed{"tests failed", {}}},
         {{ComponentDeploymentStatus::Failed, "tests failed"}, {ComponentDeploymentStatus::Failed, "tests failed"}},
         false},
        {"error", DeployMode::BestEffort, {Result::Error{"Salesforce metadata deployment was cancelled."}},
         {{ComponentDeploymentStatus::Failed, "Salesforce metadata deployment was cancelled."},
          {ComponentDeploymentStatus::Failed, "Salesforce metadata deployment was cancelled."}},
         false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case builds the same project path, and from the second case on the folder left by
        // the previous run would be refused before the gateway is reached.
        std::filesystem::remove_all(work.root() / "quillary");
        gateway.result = c.result;
        auto summary =
            SinglePackageDeployer(gateway).run(request({field("A", "X__c"), field("B", "Y__c")}, c.mode), never);
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(statuses(*summary), c.expected);
        EXPECT_EQ(summary->package_completed, c.completed);
        // Holds for the successful validation as well: its job id is empty and its flag unset, so
        // there is nothing to quick deploy.
        EXPECT_EQ(summary->quick_deploy, std::nullopt);
    }
}

// A cancel once the job was sent leaves the job to the org: the summary carries the sentence that says
// so, for the retries to tell each row they sent; any other error carries none.
TEST_F(SinglePackage, ACancelOnceTheJobWasSentIsToldApart) {
    // The deployer hands this text on unchanged as may_still_apply, job id included.
    const std::string sentence =
        "Cancelled while the org was deploying; the org may still apply this deployment (job 0Af000000000001AAA). "
        "Check the deployment status in the org before deploying again.";
    struct Case {
        const char* label;
        MetadataDeployResult result;
        std::optional<std::string> may_still_apply;
    };
    // The first two cases are both errors about a cancel; what separates them is the second value
    // of Error, not the wording. A rejection is a final answer from the org and leaves nothing
    // pending.
    const Case cases[] = {
        {"cancelled once sent", {Result::Error{sentence, true}}, sentence},
        {"cancelled before sending", {Result::Error{"Salesforce metadata deployment was cancelled."}}, std::nullopt},
        {"rejected", {Result::Failed{"tests failed", {}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(work.root() / "quillary");
        gateway.result = c.result;
        auto summary = SinglePackageDeployer(gateway).run(request({field("A", "X__c")}), never);
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(summary->may_still_apply, c.may_still_apply);
        // False in all three cases, also for the job that may still finish in the org, since its
        // outcome is unknown to this run.
        EXPECT_FALSE(summary->package_completed);
    }
}

TEST_F(SinglePackage, AValidationWithTestsLeavesATrimmedTicket) {
    // The job id is scripted with blanks on both sides and the flag set, in contrast to the table
    // above, where an empty id and an unset flag give no ticket.
    gateway.result = {Result::Succeeded{"  0Af000000000001AAA ", true}};
    gateway.tests = std::pair<std::uint32_t, std::uint32_t>{2, 0};
    auto summary = SinglePackageDeployer(gateway).run(request({field("A", "X__c")}, DeployMode::ValidateOnly), never);
    ASSERT_TRUE(summary);
    // The ticket joins the trimmed id with the run's target org, so the validated job stays tied
    // to the org that holds it.
    EXPECT_EQ(summary->quick_deploy, (domain::QuickDeployTicket{"0Af000000000001AAA", "dana@example.com", 1}));
    // The pair comes from the gateway's recorded tests and is passed through unchanged.
    EXPECT_EQ(summary->tests, (std::pair<std::uint32_t, std::uint32_t>{2, 0}));
}

// With no rows and no containers the gateway is not called at all, yet the folder is prepared and
// the run ends as completed instead of as an error.
TEST_F(SinglePackage, NothingToSendStillWritesTheProjectFileAndCompletes) {
    auto run = request({});
    auto summary = SinglePackageDeployer(gateway).run(run, never);
    ASSERT_TRUE(summary);
    EXPECT_EQ(gateway.calls, 0);
    EXPECT_TRUE(summary->package_completed);
    EXPECT_TRUE(std::filesystem::exists(run.project_root / "sfdx-project.json"));
}

TEST_F(SinglePackage, AnExistingProjectFolderIsNeverReused) {
    auto run = request({field("A", "X__c")});
    // Creating the package folder creates the project root above it, which is enough for the
    // refusal. Reusing the folder would send Left.cls along with the requested field.
    std::filesystem::create_directories(run.package_dir / "main/default/classes");
    work.file("quillary/single-package-1-1/force-app/main/default/classes/Left.cls", "left over");
    // The message names just the last part of the path, single-package-1-1, and not the whole
    // temporary location.
    EXPECT_EQ(SinglePackageDeployer(gateway).run(run, never).error(),
              "The temporary package folder single-package-1-1 already exists; nothing was deployed.");
    EXPECT_EQ(gateway.calls, 0);
}

TEST_F(SinglePackage, NamesThatNoPackageMayCarryStopTheRun) {
    struct Case {
        domain::ComponentDifference row;
        std::string message;
    };
    auto packaged = field("Account", "ns__Foo__c");
    // The same namespaced field marked as tracking only is accepted further down, so the namespace
    // check looks at the deploy scope and not just at the name.
    auto tracking = packaged;
    tracking.deploy_scope = domain::MetadataDeployScope::TrackingOnly;
    // An Apex class may not contain a hyphen. For a validation rule the hyphen here is in the
    // object part, My-Object; the same character in the rule's own part is accepted, as
    // Account.Amount-Positive shows in the next test.
    auto hyphenated_class = row(MetadataType::ApexClass, "My-Class", "classes/My-Class.cls-meta.xml",
                                metadata_document("ApexClass", "<status>Active</status>"));
    // from_api_name gives an optional that is dereferenced unchecked, so the name must be one the
    // type table knows.
    const MetadataType rule = *MetadataType::from_api_name("ValidationRule");
    auto hyphenated_object =
        row(rule, "My-Object.Rule", "objects/My-Object/validationRules/Rule.validationRule-meta.xml",
            metadata_document("ValidationRule", "<active>true</active>"));
    const Case cases[] = {
        {packaged, "Namespaced components cannot be deployed: Account.ns__Foo__c"},
        {hyphenated_class, "Component API names are invalid: My-Class"},
        {hyphenated_object, "Component API names are invalid: My-Object.Rule"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Without a fresh start, a folder left by an earlier case could produce the
        // existing-folder error in place of the name's own message.
        std::filesystem::remove_all(work.root() / "quillary");
        EXPECT_EQ(SinglePackageDeployer(gateway).run(request({c.row}), never).error(), c.message);
    }
    // The gateway is shared by all three refusals, so one zero covers them together. It has to be
    // checked before the accepted runs below, the last of which does reach the gateway.
    EXPECT_EQ(gateway.calls, 0);
    std::filesystem::remove_all(work.root() / "quillary");
    EXPECT_TRUE(SinglePackageDeployer(gateway).run(request({tracking}), never));
    // A generic member with a hyphen is a real member name: it travels in the package.
    std::filesystem::remove_all(work.root() / "quillary");
    auto audience =
        row(*MetadataType::from_api_name("Audience"), "Default_E-Bikes", "audience/Default_E-Bikes.audience-meta.xml",
            metadata_document("Audience", "<audienceName>x</audienceName>"));
    // Kept in a variable because package_dir is needed afterwards to look for the written file.
    auto run = request({audience});
    ASSERT_TRUE(SinglePackageDeployer(gateway).run(run, never));
    EXPECT_EQ(gateway.last_requested, (RequestedComponents{{"Audience", "Default_E-Bikes"}}));
    EXPECT_TRUE(
        std::filesystem::is_regular_file(run.package_dir / "main/default/audience/Default_E-Bikes.audience-meta.xml"));
}

// A generic member the retrieve and the branch listing admit (a hyphen, a blank, an apostrophe) is
// deployed with the rest: one such row must not stop the run for every other row.
TEST_F(SinglePackage, GenericMembersTheRetrieveAdmitsAreDeployed) {
    const MetadataType audience = *MetadataType::from_api_name("Audience");
    const MetadataType rule = *MetadataType::from_api_name("ValidationRule");
    auto run = request(
        {row(audience, "Default_E-Bikes", "audience/Default_E-Bikes.audience-meta.xml",
             metadata_document("Audience", "<audienceName>x</audienceName>")),
         row(audience, "Partner's Tier", "audience/Partner's Tier.audience-meta.xml",
             metadata_document("Audience", "<audienceName>y</audienceName>")),
         row(rule, "Account.Amount-Positive", "objects/Account/validationRules/Amount-Positive.validationRule-meta.xml",
             metadata_document("ValidationRule", "<active>true</active>")),
         field("Account", "X__c")});
    auto summary = SinglePackageDeployer(gateway).run(run, never);
    ASSERT_TRUE(summary) << summary.error();
    // All four rows travel in one deployment, not one per type or per row.
    EXPECT_EQ(gateway.calls, 1);
    EXPECT_EQ(gateway.last_requested, (RequestedComponents{{"Audience", "Default_E-Bikes"},
                                                           {"Audience", "Partner's Tier"},
                                                           {"CustomField", "Account.X__c"},
                                                           {"ValidationRule", "Account.Amount-Positive"}}));
    // The hyphen, the blank and the apostrophe must reach the file names unescaped, because the
    // request names the members in that same form.
    for (const std::string relative :
         {"audience/Default_E-Bikes.audience-meta.xml", "audience/Partner's Tier.audience-meta.xml",
          "objects/Account/validationRules/Amount-Positive.validationRule-meta.xml"}) {
        SCOPED_TRACE(relative);
        EXPECT_TRUE(std::filesystem::is_regular_file(run.package_dir / "main/default" / relative));
    }
    EXPECT_EQ(statuses(*summary).size(), 4u);
}

// These are faults of the caller, so they throw, unlike bad names or an existing folder, which
// come back as an error value. No folder is removed between the runs, so the checks must not
// depend on a fresh one.
TEST_F(SinglePackage, BrokenGuaranteesAreProgrammingErrors) {
    auto blank = request({field("A", "X__c")});
    // A target org made of blanks counts as missing; a test for an empty string alone would let it
    // through.
    blank.target_org = " ";
    EXPECT_THROW(SinglePackageDeployer(gateway).run(blank, never), support::ProgrammingError);
    // A row without a change has nothing to deploy and must be filtered out before the run is
    // built.
    auto unchanged = field("A", "X__c");
    unchanged.change = domain::ChangeKind::NoChange;
    EXPECT_THROW(SinglePackageDeployer(gateway).run(request({unchanged}), never), support::ProgrammingError);
    // Two rows with the same key would claim the same package file and the same entry in the
    // request.
    EXPECT_THROW(SinglePackageDeployer(gateway).run(request({field("A", "X__c"), field("A", "X__c")}), never),
                 support::ProgrammingError);
}

TEST_F(SinglePackage, AddedObjectsTravelAsPlaceholdersUnlessEdited) {
    // The change kind Add is what selects the placeholder; the description in the document is
    // there to prove that the full source is not sent.
    auto added = row(MetadataType::CustomObject, "Invoice__c", "objects/Invoice__c/Invoice__c.object-meta.xml",
                     metadata_document("CustomObject",
                                       "<label>Invoice</label><nameField><label>N</label>"
                                       "<type>Text</type></nameField><description>long</description>"),
                     domain::ChangeKind::Add);
    // Attribute values pair with the type's attributes from the front, and this single value fills
    // the label. It differs from the document's "Invoice" on purpose, so the output shows that the
    // label comes from here.
    added.source.attributes = {domain::AttributeValue::text("R&D <Lab>")};
    auto run = request({added});
    ASSERT_TRUE(SinglePackageDeployer(gateway).run(run, never));
    std::ifstream in(run.package_dir / "main/default/objects/Invoice__c/Invoice__c.object-meta.xml");
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The comparison is exact, line ends included. The label is escaped to R&amp;D &lt;Lab&gt;,
    // nameField is carried over from the source document with its children, and the description is
    // gone.
    EXPECT_EQ(written,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<CustomObject xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
              "    <label>R&amp;D &lt;Lab&gt;</label>\n"
              "    <nameField><label>N</label><type>Text</type></nameField>\n"
              "</CustomObject>\n");

    // Without a name field the placeholder fails: the row alone in Best Effort, the run otherwise.
    auto bare = row(MetadataType::CustomObject, "Bare__c", "objects/Bare__c/Bare__c.object-meta.xml",
                    metadata_document("CustomObject", "<label>Bare</label>"), domain::ChangeKind::Add);
    const std::string refusal = "Cannot create CustomObject 'Bare__c': its source metadata has no nameField element.";
    std::filesystem::remove_all(work.root() / "quillary");
    // The first run already called the gateway once, so the count is cleared for the zero expected
    // below.
    gateway.calls = 0;
    auto summary = SinglePackageDeployer(gateway).run(request({bare}), never);
    ASSERT_TRUE(summary);
    EXPECT_EQ(
        statuses(*summary),
        (std::vector<std::pair<ComponentDeploymentStatus, std::string>>{{ComponentDeploymentStatus::Failed, refusal}}));
    // The only row failed before sending, which leaves nothing to deploy: the run completes
    // without a call, just as an empty one does.
    EXPECT_TRUE(summary->package_completed);
    EXPECT_EQ(gateway.calls, 0);
    std::filesystem::remove_all(work.root() / "quillary");
    // All or Nothing cannot go on without one of its rows, so the same refusal becomes the error
    // of the whole run and there is no summary.
    EXPECT_EQ(SinglePackageDeployer(gateway).run(request({bare}, DeployMode::AllOrNothing), never).error(), refusal);
}

TEST_F(SinglePackage, ContainersAreWrittenRequestedAndMapped) {
    PreparedFlsContainer container{"Sales",
                                   domain::FlsContainerKind::PermissionSet,
                                   "Sales",
                                   metadata_document("PermissionSet", "<label>Sales</label>"),
                                   {{domain::PermissionSubject{domain::PermissionSubject::Object{"Account"}},
                                     domain::PermissionGrant{domain::PermissionGrant::Visible{true}}}}};
    auto run = request({field("A", "X__c")});
    run.containers = {container};
    // The failure is tied to the container's key, so it lands in fls_results and the field row
    // still succeeds. A container's failure does not spread to the rows in Best Effort.
    gateway.result = {Result::ComponentFailures{
        {{{"PermissionSet", "Sales"}, "no such field"}}, "no such field", false, std::nullopt}};
    auto summary = SinglePackageDeployer(gateway).run(run, never);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(gateway.last_requested.contains(MetadataComponentKey{"PermissionSet", "Sales"}));
    ASSERT_EQ(summary->fls_results.size(), 1u);
    EXPECT_EQ(summary->fls_results[0].status, domain::FlsResultStatus::Failed);
    EXPECT_EQ(summary->fls_results[0].message, "no such field");
    EXPECT_EQ(summary->component_results[0].status, ComponentDeploymentStatus::Succeeded);

    // A job rejected as a whole updated no container, though the failure names only the row.
    std::filesystem::remove_all(work.root() / "quillary");
    // This time the failure names the field and the job has its own reason, "bad". The container
    // is not mentioned, yet it must not be reported as updated, so it gets the general sentence
    // with that reason.
    gateway.result = {Result::ComponentFailures{{{{"CustomField", "A.X__c"}, "bad"}}, "bad", false, "bad"}};
    summary = SinglePackageDeployer(gateway).run(run, never);
    ASSERT_TRUE(summary) << summary.error();
    ASSERT_EQ(summary->fls_results.size(), 1u);
    EXPECT_EQ(summary->fls_results[0].status, domain::FlsResultStatus::Failed);
    EXPECT_EQ(summary->fls_results[0].message, "Not deployed: the deployment failed. bad");

    // In All or Nothing a container without a failure of its own was rolled back with the job, for the
    // job's reason, as the rows are.
    std::filesystem::remove_all(work.root() / "quillary");
    // The scripted result stays as it was; only the mode differs, so the change from "Not
    // deployed" to the rollback sentence comes from the mode alone.
    run.mode = DeployMode::AllOrNothing;
    summary = SinglePackageDeployer(gateway).run(run, never);
    ASSERT_TRUE(summary) << summary.error();
    ASSERT_EQ(summary->fls_results.size(), 1u);
    EXPECT_EQ(summary->fls_results[0].status, domain::FlsResultStatus::Failed);
    EXPECT_EQ(summary->fls_results[0].message,
              "Deployment failed; no components were deployed (transaction rolled back). bad");
    run.mode = DeployMode::BestEffort;

    std::filesystem::remove_all(work.root() / "quillary");
    // The same container twice would be written to one file. The second write is refused instead
    // of replacing the first, and the refusal ends the whole run even in Best Effort.
    run.containers = {container, container};
    EXPECT_EQ(SinglePackageDeployer(gateway).run(run, never).error(),
              "Permission container destination already exists in the package workspace");
    std::filesystem::remove_all(work.root() / "quillary");
    run.containers = {container};
    // Only the name changes, to one with a slash that would lead out of the container's folder.
    // The error is the general sentence followed by a space and the kind IllegalArgumentException,
    // with the name itself left out.
    run.containers[0].full_name = "../x";
    EXPECT_EQ(SinglePackageDeployer(gateway).run(run, never).error(),
              "Temporary permission deployment workspace, packaging, or deployment failed. IllegalArgumentException");
}

}  // namespace
}  // namespace ambrel::deployment::single_package
