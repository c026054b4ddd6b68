// A branch whose components lie all over its package directory, with Jest tests, configuration files
// and mocks that its .forceignore or the CLI's own rules leave out (support/spread_project.hpp), end to
// end: ambrel-server driven over stdio by the pinned JSON-RPC client, the branch in a real temporary
// repository, the org behind the fake `sf`. Compared with another branch and with an org holding the
// same components, every component is a row and nothing of the tests, the static resource or the
// mocks is; deployed to the org, no ignored file is sent.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "support/git_repo.hpp"
#include "support/spread_project.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

namespace fake = ambrel::testing::fake_sf;
namespace fs = std::filesystem;
namespace spread = ambrel::testing::spread;

constexpr std::string_view kTdtmFeature = "feature/tdtm";
constexpr std::string_view kCheckedOut = "work";

boost::json::array names_of(const std::vector<std::string>& names) {
    boost::json::array out;
    for (const auto& name : names) out.emplace_back(name);
    return out;
}

// The names of a type: the project's, with `extra` ones of components only one side holds.
using Names = std::map<std::string, std::vector<std::string>>;
std::vector<std::string> names_of_type(const std::string& type, const Names& extra) {
    std::vector<std::string> names = spread::components().at(type);
    if (const auto more = extra.find(type); more != extra.end()) {
        names.insert(names.end(), more->second.begin(), more->second.end());
    }
    return names;
}

// The orgs loaded when a side is an org, both sides chosen, then each type opened in turn with the
// previous type's names chosen, and the compare of the last.
boost::json::array steps_to_review(const boost::json::object& source, const boost::json::object& target,
                                   const std::vector<std::string>& types, const Names& extra = {}) {
    boost::json::array steps;
    if (source.at("kind") == "org" || target.at("kind") == "org") {
        steps.push_back(step("workflow/loadOrgs", {}, {"selecting"}));
    }
    steps.push_back(step("workflow/selectSource", {{"endpoint", source}}, {"selecting"}));
    steps.push_back(step("workflow/selectTarget", {{"endpoint", target}}, {"selecting"}));
    boost::json::array chosen;
    for (const auto& type : types) {
        steps.push_back(
            step("workflow/selectMetadataType", {{"metadataType", type}, {"currentSelection", chosen}}, {"selecting"}));
        chosen = names_of(names_of_type(type, extra));
    }
    steps.push_back(step("workflow/compare", {{"currentSelection", chosen}}, {"reviewing"}));
    return steps;
}

// "Type:Name" -> change of every row.
std::map<std::string, std::string> typed_changes_of(const boost::json::object& state) {
    std::map<std::string, std::string> out;
    for (const auto& value : state.at("differences").as_array()) {
        const auto& row = value.as_object();
        out[text_of(row, "metadataType") + ":" + text_of(row, "name")] = text_of(row, "change");
    }
    return out;
}

// A repository whose "main" holds the project and whose "feature/tdtm" changes the class below
// force-app/main/tdtm, the field outside main/default, the label of the second labels folder, and only
// the Jest test of the bundle; "work" is checked out.
GitRepo make_repository(const fs::path& parent) {
    GitRepo repo(parent, "spread");
    spread::write_project(repo);
    repo.commit_all("Project");
    repo.git({"branch", "-M", std::string(kMain)});
    repo.git({"checkout", "-q", "-b", std::string(kTdtmFeature)});
    const spread::Files& files = spread::project_files();
    const auto changed = [&](std::string_view path, std::string_view from, std::string_view to) {
        std::string text = files.at(std::string(path));
        text.replace(text.find(from), from.size(), to);
        repo.write(path, text);
    };
    changed(spread::kTdtmClassPath, "return 13;", "return 42;");
    changed(spread::kFieldElsewherePath, "<type>Number</type>", "<type>Text</type>");
    changed(spread::kTdtmLabelsPath, "<value>Trigger handler</value>", "<value>Trigger dispatcher</value>");
    changed(spread::kBundleTestPath, "toBeTruthy()", "not.toBeNull()");
    repo.commit_all("Work on the trigger handlers");
    repo.git({"checkout", "-q", "-b", std::string(kCheckedOut), std::string(kMain)});
    return repo;
}

// Branch to branch: every component of the types compared is a row, wherever it lies; the bundle whose
// only change is its Jest test has none, and no row comes from the static resource's class or the mock.
TEST(GitSpreadProject, BranchToBranchCompareShowsEveryComponentWhereverItLies) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const GitRepo repo = make_repository(root.path());
    const std::vector<std::string> types{"ApexClass", "ApexTrigger", "LightningComponentBundle", "CustomLabel",
                                         "CustomField"};
    const auto session = run_session(
        root.path(),
        {{"steps", steps_to_review(git_endpoint(repo.path(), kTdtmFeature), git_endpoint(repo.path(), kMain), types)}});
    ASSERT_EQ(session.exit_code, 0) << session.out;
    expect_no_error_screen(session);
    const auto reviewing = session.last_state("reviewing");
    ASSERT_TRUE(reviewing.has_value()) << session.out;
    EXPECT_EQ(typed_changes_of(*reviewing), (std::map<std::string, std::string>{
                                                {"ApexClass:AccountService", "NO_CHANGE"},
                                                {"ApexClass:Households", "NO_CHANGE"},
                                                {"ApexClass:TDTM_Runnable", "UPDATE"},
                                                {"ApexTrigger:TDTM_Account", "NO_CHANGE"},
                                                {"CustomObject:Broker__c", "NO_CHANGE"},
                                                {"CustomField:Broker__c.Email__c", "NO_CHANGE"},
                                                {"CustomField:Broker__c.Rating__c", "UPDATE"},
                                                {"CustomLabel:Farewell", "NO_CHANGE"},
                                                {"CustomLabel:Greeting", "NO_CHANGE"},
                                                {"CustomLabel:TDTM_Label", "UPDATE"},
                                                {"LightningComponentBundle:brokerCard", "NO_CHANGE"},
                                            }))
        << boost::json::serialize(*reviewing);
    // Nothing is kept twice, and no warning names a file the project leaves out.
    for (const auto& warning : reviewing->at("dependencyWarnings").as_array()) {
        const std::string text = boost::json::serialize(warning);
        EXPECT_EQ(text.find("kept in two"), std::string::npos) << text;
        EXPECT_EQ(text.find("__tests__"), std::string::npos) << text;
    }
}

// The answers every org road needs, and the org's listing of each type compared.
fake::Scenario org_scenario(const std::vector<std::string>& types, const Names& extra = {}) {
    const auto folder = tests_dir() / "fixtures" / "e2e" / "e2" / "sf";
    const auto fixture_answer = [&](std::string_view name) {
        return fake::Answer()
            .out_file(folder / (std::string(name) + ".out"))
            .err_file(folder / (std::string(name) + ".err"));
    };
    fake::Scenario scenario =
        fake::Scenario()
            .orgs({std::string(kOrgAlias), std::string(kOrgUsername)})
            .on_exact({"version", "--json"}, fake::Answer::capture("version"))
            .on_prefix({"org", "list", "--skip-connection-status"}, fake::Answer::capture("standin/orglist"))
            .on_prefix({"data", "query", "--query", std::string(kObjectListingQuery)}, fixture_answer("q_entitydef"))
            .on_prefix({"data", "query", "--query", "SELECT OrganizationType, IsSandbox FROM Organization LIMIT 1"},
                       fake::Answer::capture("standin/q_org"))
            .on_contains({"data", "query", "--use-tooling-api"}, fixture_answer("qt_mcd_none"));
    for (const auto& type : types) {
        boost::json::array members;
        for (const auto& name : names_of_type(type, extra)) {
            members.push_back(
                boost::json::object{{"fullName", name}, {"manageableState", "unmanaged"}, {"type", type}});
        }
        const boost::json::object answer{{"status", 0}, {"result", members}, {"warnings", boost::json::array{}}};
        scenario.on_prefix({"org", "list", "metadata", "--metadata-type", type},
                           fake::Answer().out(boost::json::serialize(answer)));
    }
    return scenario;
}

// Org to branch: the org holds the same components, never the Jest tests; every component is a row and
// none of them changed, the classes outside main/default and the bundle whose tests the branch keeps
// included.
TEST(GitSpreadProject, OrgToBranchCompareFindsEveryComponentUnchanged) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const GitRepo repo = make_repository(root.path());
    const fs::path orgs = root.path() / "orgs";
    spread::write_org(orgs / kOrgUsername);
    const std::vector<std::string> types{"ApexClass", "ApexTrigger", "LightningComponentBundle", "CustomLabel"};
    fake::FakeSf sf;
    sf.write(org_scenario(types)
                 .on_prefix({"project", "retrieve", "start"}, fake::Answer().retrieve_from(orgs))
                 .otherwise(unanswered_call()));
    const auto session =
        run_session(root.path(), {{"steps", steps_to_review(org_endpoint(), git_endpoint(repo.path(), kMain), types)}},
                    fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out << "\n" << describe_calls(sf);
    expect_no_error_screen(session);
    const auto reviewing = session.last_state("reviewing");
    ASSERT_TRUE(reviewing.has_value()) << session.out;
    std::map<std::string, std::string> expected;
    for (const auto& type : types) {
        for (const auto& name : spread::components().at(type)) expected[type + ":" + name] = "NO_CHANGE";
    }
    EXPECT_EQ(typed_changes_of(*reviewing), expected) << boost::json::serialize(*reviewing);
}

// Branch to org: the bundle goes to the org with its own files only, never the Jest tests or the
// configuration files that the branch's .forceignore excludes.
TEST(GitSpreadProject, BranchToOrgDeploySendsNoIgnoredFile) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const GitRepo repo = make_repository(root.path());
    const fs::path orgs = root.path() / "orgs";
    fs::create_directories(orgs / kOrgUsername);
    const std::vector<std::string> types{"LightningComponentBundle"};
    const boost::json::object deployed{
        {"status", 0},
        {"result",
         {{"checkOnly", false},
          {"done", true},
          {"id", "0Af000gTHfPUbD9CMN"},
          {"numberComponentErrors", 0},
          {"numberComponentsDeployed", 1},
          {"numberComponentsTotal", 1},
          {"numberTestErrors", 0},
          {"numberTestsCompleted", 0},
          {"numberTestsTotal", 0},
          {"status", "Succeeded"},
          {"success", true},
          {"details",
           {{"componentSuccesses", boost::json::array{{{"componentType", ""},
                                                       {"fullName", "package.xml"},
                                                       {"fileName", "package.xml"},
                                                       {"changed", true},
                                                       {"created", false},
                                                       {"deleted", false},
                                                       {"success", true}},
                                                      {{"componentType", "LightningComponentBundle"},
                                                       {"fullName", "brokerCard"},
                                                       {"fileName", "lwc/brokerCard"},
                                                       {"changed", false},
                                                       {"created", true},
                                                       {"deleted", false},
                                                       {"success", true}}}},
            {"runTestResult", {{"numTestsRun", 0}, {"numFailures", 0}}}}}}},
        {"warnings", boost::json::array{}}};
    fake::FakeSf sf;
    sf.write(org_scenario(types)
                 .on_prefix({"project", "retrieve", "start"}, fake::Answer().retrieve_from(orgs))
                 .on_prefix({"project", "deploy", "start"}, fake::Answer().out(boost::json::serialize(deployed)))
                 .otherwise(unanswered_call()));
    auto steps = steps_to_review(git_endpoint(repo.path(), kTdtmFeature), org_endpoint(), types);
    steps.push_back(step("workflow/deploy",
                         {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "ALL_OR_NOTHING"}},
                         {"results"}));
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out << "\n" << describe_calls(sf);
    expect_no_error_screen(session);
    const auto reviewing = session.last_state("reviewing");
    ASSERT_TRUE(reviewing.has_value()) << session.out;
    EXPECT_EQ(typed_changes_of(*reviewing),
              (std::map<std::string, std::string>{{"LightningComponentBundle:brokerCard", "ADD"}}))
        << boost::json::serialize(*reviewing);

    std::vector<fake::RecordedCall> deploys;
    for (const auto& call : sf.calls()) {
        if (call.args.size() >= 2 && call.args[0] == "project" && call.args[1] == "deploy") deploys.push_back(call);
    }
    ASSERT_EQ(deploys.size(), 1u) << describe_calls(sf);
    std::map<std::string, std::string> sent;
    for (const auto& [file, content] : deploys.front().source_dir_files) {
        if (file.starts_with("main/default/")) sent.emplace(file, content);
    }
    std::map<std::string, std::string> expected;
    for (const std::string_view file : {"brokerCard.html", "brokerCard.js", "brokerCard.js-meta.xml"}) {
        expected.emplace("main/default/lwc/brokerCard/" + std::string(file),
                         repo.git({"show", std::string(kTdtmFeature) + ":" + std::string(spread::kBundleFolder) + "/" +
                                               std::string(file)}));
    }
    EXPECT_EQ(sent, expected);
    for (const auto& [file, content] : deploys.front().source_dir_files) {
        EXPECT_EQ(file.find("__tests__"), std::string::npos) << file;
        EXPECT_EQ(file.find("jsconfig"), std::string::npos) << file;
        EXPECT_EQ(file.find("eslintrc"), std::string::npos) << file;
    }
    ASSERT_TRUE(session.last_state("results").has_value()) << session.out;
}

// Org to branch, the bundle kept below main/default with its Jest tests: the org's bundle (which never
// holds the tests) is deployed as one commit that changes its file and leaves the tests, which the
// project's .forceignore excludes, where they are.
TEST(GitSpreadProject, OrgToBranchDeployKeepsTheTestsTheProjectIgnores) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    GitRepo repo(root.path(), "kept");
    const std::string bundle_folder(spread::kBundleFolder);
    const std::string kept_folder = "force-app/main/default/lwc/brokerCard";
    for (const auto& [path, content] : spread::project_files()) {
        repo.write(path.starts_with(bundle_folder) ? kept_folder + path.substr(bundle_folder.size()) : path, content);
    }
    repo.commit_all("Project");
    repo.git({"branch", "-M", std::string(kMain)});
    repo.git({"checkout", "-q", "-b", std::string(kCheckedOut)});
    const std::string test_path = kept_folder + "/__tests__/brokerCard.test.js";
    const std::string test_before = repo.git({"show", std::string(kMain) + ":" + test_path});
    const std::string before = trimmed(repo.git({"rev-parse", std::string(kMain)}));

    const fs::path orgs = root.path() / "orgs";
    spread::write_org(orgs / kOrgUsername);
    const fs::path org_js = orgs / kOrgUsername / "LightningComponentBundle/brokerCard/lwc/brokerCard/brokerCard.js";
    const std::string changed_js = read_file(org_js) + "// changed in the org\n";
    std::ofstream(org_js, std::ios::binary | std::ios::trunc) << changed_js;

    const std::vector<std::string> types{"LightningComponentBundle"};
    fake::FakeSf sf;
    sf.write(org_scenario(types)
                 .on_prefix({"project", "retrieve", "start"}, fake::Answer().retrieve_from(orgs))
                 .otherwise(unanswered_call()));
    auto steps = steps_to_review(org_endpoint(), git_endpoint(repo.path(), kMain), types);
    steps.push_back(step("workflow/deploy",
                         {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "ALL_OR_NOTHING"}},
                         {"results"}));
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out << "\n" << describe_calls(sf);
    expect_no_error_screen(session);
    const auto reviewing = session.last_state("reviewing");
    ASSERT_TRUE(reviewing.has_value()) << session.out;
    EXPECT_EQ(typed_changes_of(*reviewing),
              (std::map<std::string, std::string>{{"LightningComponentBundle:brokerCard", "UPDATE"}}))
        << boost::json::serialize(*reviewing);
    ASSERT_TRUE(session.last_state("results").has_value()) << session.out;

    const std::string after = trimmed(repo.git({"rev-parse", std::string(kMain)}));
    ASSERT_NE(after, before);
    EXPECT_EQ(trimmed(repo.git({"rev-parse", after + "^"})), before);
    EXPECT_EQ(trimmed(repo.git({"show", "--name-only", "--format=", after})), kept_folder + "/brokerCard.js");
    EXPECT_EQ(repo.git({"show", after + ":" + kept_folder + "/brokerCard.js"}), changed_js);
    EXPECT_EQ(repo.git({"show", after + ":" + test_path}), test_before);
}

// The deploy step of every deployable row, without permissions.
boost::json::object deploy_step() {
    return step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "ALL_OR_NOTHING"}},
                {"results"});
}

// The paths a commit changed, in order.
std::set<std::string> changed_paths(const GitRepo& repo, const std::string& commit) {
    std::set<std::string> paths;
    std::string listing = repo.git({"show", "--name-only", "--format=", commit});
    for (std::size_t start = 0; start < listing.size();) {
        const std::size_t end = std::min(listing.find('\n', start), listing.size());
        if (end > start) paths.insert(listing.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

// Branch to branch, into a branch that is not checked out: each component is written where the
// target keeps it (the class and the labels of the tdtm folder, the field outside main/default), a new
// field goes beside its object's definition, a new class below main/default; the bundle whose only
// change is its Jest test is no row, and nothing the .forceignore excludes is written or removed.
TEST(GitSpreadProject, BranchToBranchDeployWritesEachComponentWhereTheTargetKeepsIt) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    GitRepo repo = make_repository(root.path());
    repo.git({"checkout", "-q", std::string(kTdtmFeature)});
    const spread::Files& files = spread::project_files();
    repo.write("force-app/main/tdtm/classes/NewHandler.cls", "public class NewHandler {}\n");
    repo.write("force-app/main/tdtm/classes/NewHandler.cls-meta.xml",
               files.at(std::string(spread::kTdtmClassPath) + "-meta.xml"));
    std::string phone = files.at(std::string(spread::kFieldElsewherePath));
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"Rating__c", "Phone__c"}, {"Number", "Phone"}}) {
        for (std::size_t at = phone.find(from); at != std::string::npos; at = phone.find(from, at + to.size())) {
            phone.replace(at, from.size(), to);
        }
    }
    repo.write("force-app/main/sales/objects/Broker__c/fields/Phone__c.field-meta.xml", phone);
    repo.commit_all("A new handler and a phone field");
    repo.git({"checkout", "-q", std::string(kCheckedOut)});
    const std::string before = trimmed(repo.git({"rev-parse", std::string(kMain)}));

    const std::vector<std::string> types{"ApexClass", "LightningComponentBundle", "CustomLabel", "CustomField"};
    auto steps = steps_to_review(git_endpoint(repo.path(), kTdtmFeature), git_endpoint(repo.path(), kMain), types,
                                 {{"ApexClass", {"NewHandler"}}});
    steps.push_back(deploy_step());
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}});
    ASSERT_EQ(session.exit_code, 0) << session.out;
    expect_no_error_screen(session);
    const auto reviewing = session.last_state("reviewing");
    ASSERT_TRUE(reviewing.has_value()) << session.out;
    const auto changes = typed_changes_of(*reviewing);
    EXPECT_EQ(changes.at("ApexClass:NewHandler"), "ADD");
    EXPECT_EQ(changes.at("CustomField:Broker__c.Phone__c"), "ADD");
    EXPECT_EQ(changes.at("LightningComponentBundle:brokerCard"), "NO_CHANGE");
    ASSERT_TRUE(session.last_state("results").has_value()) << session.out;

    const std::string after = trimmed(repo.git({"rev-parse", std::string(kMain)}));
    ASSERT_NE(after, before);
    EXPECT_EQ(trimmed(repo.git({"rev-parse", after + "^"})), before);
    EXPECT_EQ(changed_paths(repo, after),
              (std::set<std::string>{"force-app/main/default/classes/NewHandler.cls",
                                     "force-app/main/default/classes/NewHandler.cls-meta.xml",
                                     "force-app/main/default/objects/Broker__c/fields/Phone__c.field-meta.xml",
                                     std::string(spread::kTdtmClassPath), std::string(spread::kTdtmLabelsPath),
                                     std::string(spread::kFieldElsewherePath)}));
    for (const std::string_view path : {spread::kTdtmClassPath, spread::kTdtmLabelsPath, spread::kFieldElsewherePath}) {
        EXPECT_EQ(repo.git({"show", after + ":" + std::string(path)}),
                  repo.git({"show", std::string(kTdtmFeature) + ":" + std::string(path)}))
            << path;
    }
    // The main/default documents keep their own members, and the bundle its tests as main had them.
    EXPECT_EQ(repo.git({"show", after + ":force-app/main/default/labels/CustomLabels.labels-meta.xml"}),
              files.at("force-app/main/default/labels/CustomLabels.labels-meta.xml"));
    EXPECT_EQ(repo.git({"show", after + ":" + std::string(spread::kBundleTestPath)}),
              files.at(std::string(spread::kBundleTestPath)));
}

// Org to branch, into the checked-out branch: each changed component is written where the branch keeps
// it, wherever that is, the class the branch lacks below main/default; the working tree receives the
// commit and keeps the Jest tests.
TEST(GitSpreadProject, OrgToBranchDeployWritesEachComponentWhereTheBranchKeepsIt) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const GitRepo repo = make_repository(root.path());
    const std::string before = trimmed(repo.git({"rev-parse", "HEAD"}));

    const fs::path orgs = root.path() / "orgs";
    const fs::path org = orgs / kOrgUsername;
    spread::write_org(org);
    const auto append = [&](const fs::path& file, std::string_view text) {
        const std::string changed = read_file(file) + std::string(text);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << changed;
        return changed;
    };
    const std::map<std::string, std::string> written{
        {std::string(spread::kTdtmClassPath),
         append(org / "ApexClass/TDTM_Runnable/classes/TDTM_Runnable.cls", "// from the org\n")},
        {std::string(spread::kDomainClassPath),
         append(org / "ApexClass/Households/classes/Households.cls", "// from the org\n")},
        {std::string(spread::kTriggerPath),
         append(org / "ApexTrigger/TDTM_Account/triggers/TDTM_Account.trigger", "// from the org\n")},
        {std::string(spread::kBundleFolder) + "/brokerCard.js",
         append(org / "LightningComponentBundle/brokerCard/lwc/brokerCard/brokerCard.js", "// from the org\n")},
    };
    const fs::path fresh = org / "ApexClass/Fresh/classes/Fresh.cls";
    fs::create_directories(fresh.parent_path());
    std::ofstream(fresh, std::ios::binary) << "public class Fresh {}\n";
    std::ofstream(fresh.string() + "-meta.xml", std::ios::binary)
        << spread::project_files().at(std::string(spread::kTdtmClassPath) + "-meta.xml");

    const std::vector<std::string> types{"ApexClass", "ApexTrigger", "LightningComponentBundle"};
    const Names extra{{"ApexClass", {"Fresh"}}};
    fake::FakeSf sf;
    sf.write(org_scenario(types, extra)
                 .on_prefix({"project", "retrieve", "start"}, fake::Answer().retrieve_from(orgs))
                 .otherwise(unanswered_call()));
    auto steps = steps_to_review(org_endpoint(), git_endpoint(repo.path(), kCheckedOut), types, extra);
    steps.push_back(deploy_step());
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out << "\n" << describe_calls(sf);
    expect_no_error_screen(session);
    const auto reviewing = session.last_state("reviewing");
    ASSERT_TRUE(reviewing.has_value()) << session.out;
    EXPECT_EQ(typed_changes_of(*reviewing), (std::map<std::string, std::string>{
                                                {"ApexClass:AccountService", "NO_CHANGE"},
                                                {"ApexClass:Fresh", "ADD"},
                                                {"ApexClass:Households", "UPDATE"},
                                                {"ApexClass:TDTM_Runnable", "UPDATE"},
                                                {"ApexTrigger:TDTM_Account", "UPDATE"},
                                                {"LightningComponentBundle:brokerCard", "UPDATE"},
                                            }))
        << boost::json::serialize(*reviewing);
    ASSERT_TRUE(session.last_state("results").has_value()) << session.out;

    const std::string after = trimmed(repo.git({"rev-parse", std::string(kCheckedOut)}));
    ASSERT_NE(after, before);
    EXPECT_EQ(trimmed(repo.git({"rev-parse", after + "^"})), before);
    std::set<std::string> expected{"force-app/main/default/classes/Fresh.cls",
                                   "force-app/main/default/classes/Fresh.cls-meta.xml"};
    for (const auto& [path, content] : written) {
        expected.insert(path);
        EXPECT_EQ(repo.git({"show", after + ":" + path}), content) << path;
        EXPECT_EQ(read_file(repo.path() / path), content) << path;
    }
    EXPECT_EQ(changed_paths(repo, after), expected);
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(read_file(repo.path() / spread::kBundleTestPath),
              spread::project_files().at(std::string(spread::kBundleTestPath)));
}

}  // namespace
}  // namespace ambrel::testing::e2e
