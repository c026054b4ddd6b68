// A branch is read as the Salesforce CLI reads it: every component below a package directory counts,
// wherever it lies, and nothing the project's .forceignore excludes is listed or copied.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/component_listing.hpp"
#include "git/materialize.hpp"
#include "metadata_types/name_rules.hpp"
#include "spread_fixture.hpp"

namespace ambrel::git::test {
namespace {

using metadata_types::MetadataType;
namespace spread = testing::spread;

// Every component the branch lists, by type.
std::map<std::string, Texts> listed(const GitContentReader& reader, const ContainerDocuments& documents) {
    std::map<std::string, Texts> out;
    auto project = SfdxProject::read(reader);
    EXPECT_TRUE(project) << project.error().message();
    if (!project) return out;
    for (const MetadataType type : metadata_types::all_metadata_types()) {
        if (type.is_data_record()) continue;
        auto rows = git::list_components(reader, *project, type, documents);
        EXPECT_TRUE(rows) << rows.error().message();
        if (!rows) continue;
        for (const auto& row : *rows) out[std::string(type.wire_id())].push_back(row.api_name);
    }
    return out;
}

std::expected<MaterializeReport, GitError> materialize(const GitContentReader& reader, const Selection& selection,
                                                       const std::filesystem::path& target,
                                                       const ContainerDocuments& documents) {
    auto project = SfdxProject::read(reader);
    if (!project) return std::unexpected(project.error());
    return git::materialize(reader, *project, selection, target, documents);
}

// Classes in two folders outside main/default (one not named "classes"), a trigger elsewhere, a bundle
// in a library folder, an object whose field lies in another folder and labels in two folders are all
// listed; the class inside the static resource, the mock without its -meta.xml and the Jest tests are
// not.
TEST_F(SpreadProjectTest, ListsEveryComponentWhereTheCliFindsIt) {
    for (const bool from_ref : {true, false}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        EXPECT_EQ(listed(*reader(from_ref), documents_), (spread::components()));
    }
}

// Each component reaches the workspace at its usual path below main/default, whole and once: the
// bundle without its tests, the object with its fields from both folders, one labels document holding
// the members of both.
TEST_F(SpreadProjectTest, MaterialisesEachComponentAtItsUsualPath) {
    for (const bool from_ref : {true, false}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        testing::TempDir target;
        auto report = materialize(*reader(from_ref), everything(), target.path(), documents_);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->warnings, Texts{});
        EXPECT_TRUE(report->unreadable.empty());
        EXPECT_TRUE(report->skipped.empty());
        EXPECT_EQ(
            files_below(target.path()),
            (Texts{"classes/AccountService.cls", "classes/AccountService.cls-meta.xml", "classes/Households.cls",
                   "classes/Households.cls-meta.xml", "classes/TDTM_Runnable.cls", "classes/TDTM_Runnable.cls-meta.xml",
                   "labels/CustomLabels.labels-meta.xml", "lwc/brokerCard/brokerCard.html",
                   "lwc/brokerCard/brokerCard.js", "lwc/brokerCard/brokerCard.js-meta.xml",
                   "objects/Broker__c/Broker__c.object-meta.xml", "objects/Broker__c/fields/Email__c.field-meta.xml",
                   "objects/Broker__c/fields/Rating__c.field-meta.xml", "triggers/TDTM_Account.trigger",
                   "triggers/TDTM_Account.trigger-meta.xml"}));
        EXPECT_EQ(testing::read_file(target.path() / "classes/Households.cls"),
                  spread::project_files().at(std::string(spread::kDomainClassPath)));
        EXPECT_EQ(testing::read_file(target.path() / "objects/Broker__c/fields/Rating__c.field-meta.xml"),
                  spread::project_files().at(std::string(spread::kFieldElsewherePath)));
        const std::string labels = testing::read_file(target.path() / "labels/CustomLabels.labels-meta.xml");
        for (const std::string_view label : {"Greeting", "Farewell", "TDTM_Label"}) {
            EXPECT_NE(labels.find(fmt::format("<fullName>{}</fullName>", label)), std::string::npos) << labels;
        }
    }
}

// A component kept twice in one package directory is compared from the copy below main/default (or,
// with neither there, the first by path), with a warning naming both folders.
TEST_F(SpreadProjectTest, AComponentInTwoFoldersIsComparedFromMainDefaultWithAWarning) {
    repo_->write("force-app/main/other/AccountService.cls", "public class AccountService { /* other */ }\n");
    repo_->write("force-app/main/other/AccountService.cls-meta.xml", "<ApexClass/>");
    repo_->write("force-app/main/tdtm/lwc/brokerCard/brokerCard.js", "// another copy\n");
    repo_->commit_all("second copies");
    testing::TempDir target;
    const Selection selection{{MetadataType::ApexClass, {"AccountService"}},
                              {MetadataType::LightningComponentBundle, {"brokerCard"}}};
    auto report = materialize(*reader(true), selection, target.path(), documents_);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->warnings,
              (Texts{"ApexClass AccountService is kept in two folders of main (force-app/main/default/classes/"
                     "AccountService.cls, force-app/main/other/AccountService.cls); compared from "
                     "force-app/main/default/classes/AccountService.cls.",
                     "LightningComponentBundle brokerCard is kept in two folders of main (force-app/main/"
                     "lwcComponentLibrary/lwc/brokerCard, force-app/main/tdtm/lwc/brokerCard); compared from "
                     "force-app/main/lwcComponentLibrary/lwc/brokerCard."}));
    EXPECT_EQ(testing::read_file(target.path() / "classes/AccountService.cls"),
              spread::project_files().at("force-app/main/default/classes/AccountService.cls"));
    EXPECT_EQ(files_below(target.path() / "lwc"),
              (Texts{"brokerCard/brokerCard.html", "brokerCard/brokerCard.js", "brokerCard/brokerCard.js-meta.xml"}));
}

// A .forceignore with a line the CLI's matcher cannot compile is dropped whole, as the CLI drops it:
// nothing is excluded (the Jest tests are part of their bundle) and the compare says why.
TEST_F(SpreadProjectTest, AForceIgnoreWithALineTheCliCannotReadExcludesNothingAndSaysSo) {
    repo_->write(".forceignore", "**/__tests__/**\n**/jsconfig.json\n[~-!]\n");
    repo_->commit_all("a range written backwards");
    for (const bool from_ref : {true, false}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        testing::TempDir target;
        const Selection selection{{MetadataType::LightningComponentBundle, {"brokerCard"}}};
        auto report = materialize(*reader(from_ref), selection, target.path(), documents_);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->warnings, (Texts{"main's .forceignore has a line the Salesforce CLI cannot read ([~-!]); it "
                                           "then excludes nothing."}));
        EXPECT_EQ(files_below(target.path() / "lwc/brokerCard"),
                  (Texts{"__tests__/brokerCard.test.js", "__tests__/data/broker.json", "brokerCard.html",
                         "brokerCard.js", "brokerCard.js-meta.xml"}));
    }
}

// Labels kept in a labels document of another name are listed and compared from it, beside those of
// the usual documents, in one CustomLabels document.
TEST_F(SpreadProjectTest, LabelsOfADocumentOfAnotherNameAreListedAndCompared) {
    repo_->write("force-app/main/infrastructure/labels/fflib-Apex-Common-CustomLabels.labels-meta.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CustomLabels "
                 "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    <labels>\n        "
                 "<fullName>fflib_Label</fullName>\n        <value>lib</value>\n    </labels>\n</CustomLabels>\n");
    repo_->commit_all("a library's labels");
    const MetadataType label = type_named("CustomLabel");
    for (const bool from_ref : {true, false}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        const auto read = reader(from_ref);
        auto project = SfdxProject::read(*read);
        ASSERT_TRUE(project);
        auto rows = git::list_components(*read, *project, label, documents_);
        ASSERT_TRUE(rows) << rows.error().message();
        Texts names;
        for (const auto& row : *rows) names.push_back(row.api_name);
        EXPECT_NE(std::ranges::find(names, "fflib_Label"), names.end());
        EXPECT_NE(std::ranges::find(names, "TDTM_Label"), names.end());
        testing::TempDir target;
        auto report = materialize(*read, {{label, {"fflib_Label", "Greeting"}}}, target.path(), documents_);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->warnings, Texts{});
        const std::string labels = testing::read_file(target.path() / "labels/CustomLabels.labels-meta.xml");
        EXPECT_NE(labels.find("<fullName>fflib_Label</fullName>"), std::string::npos) << labels;
        EXPECT_NE(labels.find("<fullName>Greeting</fullName>"), std::string::npos) << labels;
    }
}

// A .forceignore that is there but cannot be read fails the listing with its own sentence, naming the
// side, the branch and why.
TEST_F(SpreadProjectTest, AForceIgnoreThatCannotBeReadFailsTheListing) {
    repo_->write(".forceignore", "**/__tests__/**\ncaf\xe9\n");
    repo_->commit_all("a Latin-1 line");
    for (const bool from_ref : {true, false}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        const auto read = reader(from_ref);
        auto project = SfdxProject::read(*read);
        ASSERT_TRUE(project);
        auto rows = git::list_components(*read, *project, MetadataType::ApexClass, documents_);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().message(),
                  "The source branch main has a .forceignore that cannot be read: it is not UTF-8 text.");
    }
}

// The whole listing of every type and the materialising of every component read the branch with one
// listing of its package directories and one object reader; the files outside main/default need no
// git run of their own.
TEST_F(SpreadProjectTest, OneListingServesEveryTypeAndComponent) {
    {
        const auto read = reader(true);
        (void)listed(*read, documents_);
        testing::TempDir target;
        ASSERT_TRUE(materialize(*read, everything(), target.path(), documents_));
    }
    EXPECT_EQ(logged_.count("git ls-tree"), 1u);
    EXPECT_EQ(logged_.count("git cat-file"), 1u);
    EXPECT_EQ(logged_.commands().size(), 2u);
}

}  // namespace
}  // namespace ambrel::git::test
