// Changes that only a component's document shows, compared and deployed branch to branch through
// ambrel-server and the pinned JSON-RPC client, as the demo driver does, and checked with real git.
//
// In a project whose Apex sidecars carry the tooling namespace: the field's description and picklist
// values changed and nothing of its listed attributes; one class changed its body; another class only
// changed its sidecar's formatting. The changed rows are UPDATE, the reformatted one NO_CHANGE, the
// deploy carries the two changed components as one commit, and the target branch then holds the
// source branch's bytes for their files and its own for everything else.
//
// Each component judged on its own: beside a field whose description changed, a field of the same
// object whose file is not UTF-8; a flow whose text template went from one blank to two; a class
// without its -meta.xml. The first field and the flow are UPDATE and deployed, the other two rows
// NOT_COMPARABLE and never deployed, and the object's own row, judged from its definition alone, is
// NO_CHANGE.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

const std::string kField = "force-app/main/default/objects/Case/fields/Status_Detail__c.field-meta.xml";

std::string tooling_sidecar(std::string_view name, std::string_view indent) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<ApexClass xmlns=\"urn:metadata.tooling.soap.sforce.com\" "
           "fqn=\"" +
           std::string(name) + "\">\n" + std::string(indent) + "<apiVersion>64.0</apiVersion>\n" + std::string(indent) +
           "<status>Active</status>\n</ApexClass>\n";
}

std::string field_document(std::string_view description, const std::vector<std::string_view>& values) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<CustomField xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
        "    <fullName>Status_Detail__c</fullName>\n"
        "    <description>" +
        std::string(description) +
        "</description>\n"
        "    <externalId>false</externalId>\n"
        "    <label>Status Detail</label>\n"
        "    <required>false</required>\n"
        "    <trackFeedHistory>false</trackFeedHistory>\n"
        "    <trackHistory>false</trackHistory>\n"
        "    <type>Picklist</type>\n"
        "    <valueSet>\n"
        "        <restricted>true</restricted>\n"
        "        <valueSetDefinition>\n"
        "            <sorted>false</sorted>\n";
    for (const std::string_view value : values) {
        out += "            <value>\n                <fullName>" + std::string(value) +
               "</fullName>\n                <default>false</default>\n                <label>" + std::string(value) +
               "</label>\n            </value>\n";
    }
    return out + "        </valueSetDefinition>\n    </valueSet>\n</CustomField>\n";
}

TEST(GitDocumentChanges, DefinitionChangesAreComparedAndDeployedAndFormattingIsNot) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const GitRepo repo(root.path(), "dreamhouse");
    const std::string classes(kClasses);
    repo.write("sfdx-project.json", kProjectFile);
    repo.write(classes + "PagedResult.cls",
               "public with sharing class PagedResult {\n    public Integer pageSize;\n}\n");
    repo.write(classes + "PagedResult.cls-meta.xml", tooling_sidecar("PagedResult", "    "));
    repo.write(classes + "SampleDataController.cls", "public with sharing class SampleDataController {}\n");
    repo.write(classes + "SampleDataController.cls-meta.xml", tooling_sidecar("SampleDataController", "    "));
    repo.write(kField, field_document("Why a case waits.", {"Waiting", "Working"}));
    repo.commit_all("Sample project");
    repo.git({"branch", "-M", std::string(kTargetBranch)});
    repo.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
    repo.write(
        classes + "PagedResult.cls",
        "public with sharing class PagedResult {\n    public Integer pageSize;\n    public Integer pageNumber;\n}\n");
    repo.write(classes + "SampleDataController.cls-meta.xml", tooling_sidecar("SampleDataController", "\t"));
    repo.write(kField, field_document("Why a case waits, and for whom.", {"Waiting", "Working", "Escalated"}));
    repo.commit_all("Page number, escalation status, sidecar indented with tabs");
    const std::string before = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
    const std::string source_rev = trimmed(repo.git({"rev-parse", std::string(kSourceBranch)}));

    const auto report_file = root.path() / "report.json";
    const auto demo = run_demo(root.path(), repo.path(),
                               {"--select", "CustomField=Case", "--select",
                                "ApexClass=PagedResult,SampleDataController", "--report", report_file.string()});
    ASSERT_EQ(demo.exit_code, 0) << demo.out;
    const boost::json::object report = boost::json::parse(read_file(report_file)).as_object();

    std::map<std::string, std::string> changes;
    for (const auto& row : report.at("rows").as_array()) {
        changes[text_of(row.as_object(), "metadataType") + ":" + text_of(row.as_object(), "name")] =
            text_of(row.as_object(), "change");
    }
    EXPECT_EQ(changes, (std::map<std::string, std::string>{{"ApexClass:PagedResult", "UPDATE"},
                                                           {"ApexClass:SampleDataController", "NO_CHANGE"},
                                                           {"CustomField:Case.Status_Detail__c", "UPDATE"}}))
        << demo.out;

    std::map<std::string, std::string> statuses;
    for (const auto& row : report.at("results").as_array()) {
        statuses[text_of(row.as_object(), "metadataType") + ":" + text_of(row.as_object(), "name") + " " +
                 text_of(row.as_object(), "operation")] = text_of(row.as_object(), "status");
    }
    EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"ApexClass:PagedResult UPDATE", "SUCCEEDED"},
                                                            {"CustomField:Case.Status_Detail__c UPDATE", "SUCCEEDED"}}))
        << demo.out;

    // One commit; exactly the changed components' files moved, each to the source branch's bytes.
    const std::string after = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
    EXPECT_EQ(lines(repo.git({"rev-list", before + ".." + after})).size(), 1u);
    const std::set<std::string> deployed = {classes + "PagedResult.cls", kField};
    const auto changed = lines(repo.git({"diff", "--name-only", before, after}));
    EXPECT_EQ(std::set<std::string>(changed.begin(), changed.end()), deployed);
    for (const std::string& file : deployed) {
        SCOPED_TRACE(file);
        EXPECT_EQ(repo.git({"show", after + ":" + file}), repo.git({"show", source_rev + ":" + file}));
    }
    // The tooling-namespace sidecars stay exactly as the target wrote them.
    for (const std::string& file :
         {classes + "PagedResult.cls-meta.xml", classes + "SampleDataController.cls-meta.xml"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(repo.git({"show", after + ":" + file}), repo.git({"show", before + ":" + file}));
    }
}

const std::string kObjects = "force-app/main/default/objects/Gadget__c/";
const std::string kFlow = "force-app/main/default/flows/Greeting.flow-meta.xml";

std::string gadget_field(std::string_view name, std::string_view description) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<CustomField xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
           "    <fullName>" +
           std::string(name) +
           "</fullName>\n"
           "    <description>" +
           std::string(description) +
           "</description>\n"
           "    <label>" +
           std::string(name) +
           "</label>\n"
           "    <length>80</length>\n"
           "    <type>Text</type>\n"
           "</CustomField>\n";
}

std::string greeting_flow(std::string_view separator) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Flow xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
           "    <apiVersion>64.0</apiVersion>\n"
           "    <label>Greeting</label>\n"
           "    <processType>AutoLaunchedFlow</processType>\n"
           "    <status>Active</status>\n"
           "    <textTemplates>\n"
           "        <name>Separator</name>\n"
           "        <isViewedAsPlainText>true</isViewedAsPlainText>\n"
           "        <text>" +
           std::string(separator) +
           "</text>\n"
           "    </textTemplates>\n"
           "</Flow>\n";
}

// Every real change is a row of its own: a field whose description changed beside a field whose file is
// not UTF-8 (the one UPDATE, the other NOT_COMPARABLE, and the deploy carries the first; their object's
// definition is unchanged), a flow whose text template went from one blank to two (UPDATE), and a class
// without its -meta.xml (NOT_COMPARABLE, never deployed).
TEST(GitDocumentChanges, EachComponentIsJudgedOnItsOwnAndEveryRealChangeIsShown) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const GitRepo repo(root.path(), "gadgets");
    repo.write("sfdx-project.json", kProjectFile);
    repo.write(kObjects + "Gadget__c.object-meta.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<CustomObject xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
               "    <deploymentStatus>Deployed</deploymentStatus>\n"
               "    <label>Gadget</label>\n"
               "    <nameField>\n        <label>Gadget Name</label>\n        <type>Text</type>\n    </nameField>\n"
               "    <pluralLabel>Gadgets</pluralLabel>\n"
               "    <sharingModel>ReadWrite</sharingModel>\n"
               "</CustomObject>\n");
    repo.write(kObjects + "fields/A__c.field-meta.xml", gadget_field("A__c", "What the gadget does."));
    repo.write(kObjects + "fields/L__c.field-meta.xml", gadget_field("L__c", "Caf\xe9 hours."));
    repo.write(kFlow, greeting_flow(" "));
    repo.commit_all("Gadgets");
    repo.git({"branch", "-M", std::string(kTargetBranch)});
    repo.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
    repo.write(kObjects + "fields/A__c.field-meta.xml", gadget_field("A__c", "What the gadget does, and for whom."));
    repo.write(kFlow, greeting_flow("  "));
    repo.write(std::string(kClasses) + "Lonely.cls", "public with sharing class Lonely {}\n");
    repo.commit_all("A new description, a wider separator, a class without its sidecar");
    const std::string before = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
    const std::string source_rev = trimmed(repo.git({"rev-parse", std::string(kSourceBranch)}));

    const auto report_file = root.path() / "report.json";
    const auto demo = run_demo(root.path(), repo.path(),
                               {"--select", "CustomField=Gadget__c", "--select", "Flow=Greeting", "--select",
                                "ApexClass=Lonely", "--report", report_file.string()});
    ASSERT_EQ(demo.exit_code, 0) << demo.out;
    const boost::json::object report = boost::json::parse(read_file(report_file)).as_object();

    std::map<std::string, std::string> changes;
    std::map<std::string, std::string> reasons;
    for (const auto& row : report.at("rows").as_array()) {
        const std::string key = text_of(row.as_object(), "metadataType") + ":" + text_of(row.as_object(), "name");
        changes[key] = text_of(row.as_object(), "change");
        if (changes[key] == "NOT_COMPARABLE") reasons[key] = text_of(row.as_object(), "blockReason");
    }
    EXPECT_EQ(changes, (std::map<std::string, std::string>{{"ApexClass:Lonely", "NOT_COMPARABLE"},
                                                           {"CustomField:Gadget__c.A__c", "UPDATE"},
                                                           {"CustomField:Gadget__c.L__c", "NOT_COMPARABLE"},
                                                           {"CustomObject:Gadget__c", "NO_CHANGE"},
                                                           {"Flow:Greeting", "UPDATE"}}))
        << demo.out;
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                           {"ApexClass:Lonely", std::string(kClasses) + "Lonely.cls has no -meta.xml in " +
                                                    std::string(kSourceBranch) + "."},
                           {"CustomField:Gadget__c.L__c", kObjects + "fields/L__c.field-meta.xml in " +
                                                              std::string(kSourceBranch) + " is not UTF-8 text."}}))
        << demo.out;

    std::map<std::string, std::string> statuses;
    for (const auto& row : report.at("results").as_array()) {
        statuses[text_of(row.as_object(), "metadataType") + ":" + text_of(row.as_object(), "name") + " " +
                 text_of(row.as_object(), "operation")] = text_of(row.as_object(), "status");
    }
    EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"CustomField:Gadget__c.A__c UPDATE", "SUCCEEDED"},
                                                            {"Flow:Greeting UPDATE", "SUCCEEDED"}}))
        << demo.out;

    // One commit, carrying exactly the changed field and the flow, each as the source branch has it.
    const std::string after = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
    EXPECT_EQ(lines(repo.git({"rev-list", before + ".." + after})).size(), 1u);
    const std::set<std::string> deployed = {kObjects + "fields/A__c.field-meta.xml", kFlow};
    const auto changed = lines(repo.git({"diff", "--name-only", before, after}));
    EXPECT_EQ(std::set<std::string>(changed.begin(), changed.end()), deployed);
    for (const std::string& file : deployed) {
        SCOPED_TRACE(file);
        EXPECT_EQ(repo.git({"show", after + ":" + file}), repo.git({"show", source_rev + ":" + file}));
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e
