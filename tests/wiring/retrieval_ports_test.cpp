// The retrieval and document-reading ports: org retrieves over the fake `sf` (command lines, progress,
// nothing left inside "quillary"), branch reads against real repositories, and the readers' handling
// of missing, unsafe and hostile files.

#include "wiring/retrieval_ports.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "adapter_context.hpp"
#include "domain/cancellation.hpp"
#include "support/doubles.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"
#include "wiring/git_ports.hpp"

namespace ambrel::server::wiring {
namespace {

namespace fs = std::filesystem;
using app::FailureKind;
using endpoint::DeployEndpoint;
using endpoint::GitBranchRef;
using metadata_types::MetadataType;
using testing::fake_sf::Answer;
using testing::fake_sf::FakeSf;
using testing::fake_sf::Scenario;
using testing::fake_sf::ScopedFakeSf;
using Names = std::vector<std::string>;

// Root of the canned answers that the fake serves for a retrieve. Below it the path runs alias,
// metadata type, component name, then the usual project layout, as in
// src/CustomObject/Account/objects/Account/fields/Rating__c.field-meta.xml.
fs::path fixture_orgs() { return testing::tests_dir() / "fixtures" / "retrieve" / "orgs"; }

DeployEndpoint org_of_alias(std::string alias) {
    endpoint::OrgAlias org;
    org.alias = alias;
    org.username = alias + "@example.com";
    return DeployEndpoint{DeployEndpoint::Org{std::move(org)}};
}

using test::git_endpoint;

// Reduces the documents to their names, so that a test can pin exactly which requested names got a
// document and check the text separately.
Names keys(const DocumentMap& documents) {
    Names names;
    for (const auto& [name, text] : documents) names.push_back(name);
    return names;
}

// Members are built in declaration order: installed_ takes a reference to fake_, so fake_ has to
// stand before it and outlives it on the way down.
class RetrievalPortsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The match is on a prefix because the manifest path that follows lies in a temporary
        // workspace and differs from run to run. Only "src" and "tgt" are listed, which is what
        // makes the alias "nobody" fail in the tests below.
        fake_.write(Scenario()
                        .orgs({"src", "tgt"})
                        .on_prefix({"project", "retrieve", "start"}, Answer().retrieve_from(fixture_orgs())));
    }

    // Reads the expected text from the same fixture the fake hands out, so the comparison holds
    // when the fixture is edited.
    std::string read_layout_text() const {
        return testing::read_file(fixture_orgs() /
                                  "src/Layout/Account-Account Layout/layouts/Account-Account Layout.layout-meta.xml");
    }

    test::AdapterContext adapter_;
    FakeSf fake_;
    ScopedFakeSf installed_{fake_};
    domain::NeverCancelled never_;
};

TEST_F(RetrievalPortsTest, AFirstRetrieveHandsOverItsWorkspaceAndAnEmptyDeltaShowsNoProgress) {
    const auto retrieval = build_metadata_retrieval(adapter_.context);
    const app::compare::CompareSelection selection{{MetadataType::ApexClass, {"Util"}}};
    // The null continuation makes this a first retrieve: there is no earlier workspace to build
    // on, so one is created and handed to the caller in the result.
    auto first =
        retrieval("src", "tgt", selection, {}, nullptr, metadata::retrieve::RetrieveScope::Source, "62.0", never_);
    ASSERT_TRUE(first) << first.error().detail_text();
    ASSERT_TRUE(first->workspace);
    EXPECT_EQ(first->workspace->root().parent_path(), adapter_.root / "quillary");
    EXPECT_TRUE(fs::exists(first->workspace->source_project() / "force-app/main/default/classes/Util.cls"));
    // One call, although two aliases were passed: the Source scope contacts the source org alone.
    const auto calls = fake_.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The whole argument list is pinned, including that the manifest lies inside the workspace
    // that was handed over.
    EXPECT_EQ(calls[0].args, (Names{"project", "retrieve", "start", "--manifest",
                                    (first->workspace->source_project() / "manifest/package.xml").string(),
                                    "--target-org", "src", "--json"}));
    EXPECT_EQ(adapter_.reporter->stages(), (Names{"retrievingMetadata"}));

    // A continuation pairs the open workspace with the selection already in it. Asking for that
    // same selection again leaves nothing to fetch.
    const app::compare::RetrieveContinuation continuation{first->workspace, selection};
    auto delta = retrieval("src", "tgt", selection, {}, &continuation, metadata::retrieve::RetrieveScope::Source,
                           "62.0", never_);
    ASSERT_TRUE(delta) << delta.error().detail_text();
    // The result refers to the very same workspace, not to a second one with equal content.
    EXPECT_EQ(delta->workspace, first->workspace);
    // The reporter and the fake both collect over the whole test, so an unchanged list and an
    // unchanged call count mean that the second request added neither a stage nor a command.
    EXPECT_EQ(adapter_.reporter->stages(), (Names{"retrievingMetadata"}));
    EXPECT_EQ(fake_.calls().size(), 1u);

    // Util is already covered by the continuation, so the layout is the only addition. That is
    // enough for one more stage and one more command, giving two of each.
    const app::compare::CompareSelection wider{{MetadataType::ApexClass, {"Util"}},
                                               {MetadataType::Layout, {"Account-Account Layout"}}};
    auto grown =
        retrieval("src", "tgt", wider, {}, &continuation, metadata::retrieve::RetrieveScope::Source, "62.0", never_);
    ASSERT_TRUE(grown) << grown.error().detail_text();
    EXPECT_EQ(adapter_.reporter->stages(), (Names{"retrievingMetadata", "retrievingMetadata"}));
    EXPECT_EQ(fake_.calls().size(), 2u);
    // A successful retrieve leaves its workspace open for the caller, so it has to be closed here
    // before the leftover check can hold.
    ASSERT_TRUE(first->workspace->close());
    EXPECT_TRUE(adapter_.leftovers().empty());
}

TEST_F(RetrievalPortsTest, AFailedRetrieveLeavesNothingBehind) {
    const auto retrieval = build_metadata_retrieval(adapter_.context);
    // "nobody" is not among the scenario's orgs, so the command itself fails after the port has
    // begun its work.
    auto failed = retrieval("nobody", "tgt", {{MetadataType::ApexClass, {"Util"}}}, {}, nullptr,
                            metadata::retrieve::RetrieveScope::Source, "62.0", never_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, FailureKind::Operation);
    EXPECT_TRUE(failed.error().first_message().starts_with("Salesforce metadata retrieve failed for alias 'nobody'"))
        << failed.error().first_message();
    // The alias appears in the message text only; the separate field of the failure stays unset.
    EXPECT_FALSE(failed.error().org_alias);
    EXPECT_TRUE(adapter_.leftovers().empty());

    // The token is cancelled before the call starts. The result has to equal the dedicated
    // cancelled failure, not an operation failure with some other text.
    testing::TestToken cancelled;
    cancelled.cancel();
    auto stopped = retrieval("src", "tgt", {{MetadataType::ApexClass, {"Util"}}}, {}, nullptr,
                             metadata::retrieve::RetrieveScope::Source, "62.0", cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), app::WorkflowFailure::cancelled());
    EXPECT_TRUE(adapter_.leftovers().empty());
}

TEST_F(RetrievalPortsTest, TargetDocumentsOfAnOrgComeFromAThrowAwayRetrieve) {
    const auto layouts = make_target_layout_reading(adapter_.context);
    // The fixtures hold the first layout but not "Account-Missing". A name without a file is
    // dropped from the result and does not fail the reading.
    auto documents = layouts->target_layout_reading(org_of_alias("src"), {"Account-Account Layout", "Account-Missing"},
                                                    "62.0", never_);
    ASSERT_TRUE(documents) << documents.error().detail_text();
    EXPECT_EQ(keys(*documents), (Names{"Account-Account Layout"}));
    EXPECT_EQ(documents->at("Account-Account Layout"), read_layout_text());
    EXPECT_EQ(adapter_.reporter->stages(), (Names{"retrievingMetadata"}));
    ASSERT_EQ(fake_.calls().size(), 1u);
    // Counting from zero, argument 4 is the value after --manifest and argument 6 the value after
    // --target-org. The manifest sits in the workspace's target project here, while the first test
    // found it in the source project.
    EXPECT_EQ(fake_.calls()[0].args.at(6), "src");
    EXPECT_TRUE(fake_.calls()[0].args.at(4).ends_with("target-project/manifest/package.xml"));
    // The documents are still in use at this point, yet the workspace is gone: the result holds
    // the texts themselves and needs no open folder.
    EXPECT_TRUE(adapter_.leftovers().empty());
}

TEST_F(RetrievalPortsTest, TargetFieldsOfAnOrgAreRetrievedWithTheirObject) {
    const auto fields = make_tracking_dependencies(adapter_.context);
    // The part before the dot names the object and the part after it the field, so
    // "Account.Rating__c" is found at objects/Account/fields/Rating__c.field-meta.xml.
    auto documents =
        fields->target_field_reading(org_of_alias("src"), {"Account.Rating__c", "Account.Missing__c"}, "62.0", never_);
    ASSERT_TRUE(documents) << documents.error().detail_text();
    EXPECT_EQ(keys(*documents), (Names{"Account.Rating__c"}));
    EXPECT_EQ(documents->at("Account.Rating__c"),
              testing::read_file(fixture_orgs() /
                                 "src/CustomObject/Account/objects/Account/fields/Rating__c.field-meta.xml"));
    EXPECT_TRUE(adapter_.leftovers().empty());
    // A name that names no object has no document and fetches nothing.
    auto none = fields->target_field_reading(org_of_alias("src"), {"Rating__c"}, "62.0", never_);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // Still the single call of the first reading, so the name without a dot was settled without
    // running a command.
    EXPECT_EQ(fake_.calls().size(), 1u);
}

// Unlike an absent component, which is merely left out, an org that cannot be reached fails the
// whole reading, and the temporary workspace still has to go.
TEST_F(RetrievalPortsTest, ATargetReadThatFailsLeavesNothingBehind) {
    const auto layouts = make_target_layout_reading(adapter_.context);
    auto failed = layouts->target_layout_reading(org_of_alias("nobody"), {"Account-Account Layout"}, "62.0", never_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, FailureKind::Operation);
    EXPECT_TRUE(adapter_.leftovers().empty());
}

TEST(ComponentReadingPort, ReadsATypeAndRefusesRecordData) {
    testing::TempDir dir;
    const fs::path classes = dir.path() / "classes";
    fs::create_directories(classes);
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before anything reads it.
    std::ofstream(classes / "Util.cls") << "public class Util {}";
    std::ofstream(classes / "Util.cls-meta.xml") << "<ApexClass xmlns=\"http://soap.sforce.com/2006/04/metadata\"/>";
    const auto reading = build_component_reading();
    auto components = reading(MetadataType::ApexClass, dir.path());
    ASSERT_TRUE(components) << components.error().detail_text();
    // The class body and its -meta.xml companion make up one component, named without any
    // extension.
    ASSERT_EQ(components->size(), 1u);
    EXPECT_EQ(components->at(0).key.name, "Util");
    // Record data has no metadata files to read. It has to come back as a failure with its own
    // text, because an empty list would look like a folder without records.
    auto records = reading(MetadataType::DataRecord(0), dir.path());
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error(), app::WorkflowFailure::operation("Revenue Cloud records are not retrieved as metadata."));
}

TEST(WorkspaceDocuments, MissingUnsafeAndHostileFilesAreLeftOut) {
    testing::TempDir dir;
    const fs::path layouts = dir.path() / "force-app/main/default/layouts";
    fs::create_directories(layouts);
    std::ofstream(layouts / "A-A.layout-meta.xml") << "<Layout/>";
    std::ofstream(dir.path() / "secret.txt") << "outside";
    // The link points at an existing, readable file, so its absence from the result comes from
    // being a link and not from a missing target.
    fs::create_symlink(dir.path() / "secret.txt", layouts / "L-Link.layout-meta.xml");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A reader that opened it like a regular file would hang this test.
    ASSERT_EQ(::mkfifo((layouts / "F-Fifo.layout-meta.xml").c_str(), 0600), 0);
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this file exists and is regular but
    // is not text.
    std::ofstream(layouts / "N-Bad.layout-meta.xml") << std::string("\xff\xfe", 2);
    // Of the seven names one survives. "B-B" has no file, the next three have one of the unusable
    // files made above, "../x" would climb out of the layouts folder, and "/abs" is an absolute
    // path.
    const DocumentMap documents = read_workspace_documents(
        dir.path(), {"A-A", "B-B", "L-Link", "F-Fifo", "N-Bad", "../x", "/abs"}, MetadataType::Layout);
    EXPECT_EQ(keys(documents), (Names{"A-A"}));
    EXPECT_EQ(documents.at("A-A"), "<Layout/>");
}

// These tests run real git on repositories made inside the adapter's temporary folder. No fake
// `sf` is installed, since branch reads take their documents from the repository.
class BranchDocumentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The isolation has to come before the first GitRepo of a test is made, so it belongs in
        // the set-up.
        if (!testing::isolate_git_environment()) AMBREL_SKIP_UNLESS_CI("git is not installed");
    }
    test::AdapterContext adapter_;
    domain::NeverCancelled never_;
};

TEST_F(BranchDocumentsTest, TheFirstPackageDirectoryHoldingADocumentWins) {
    testing::GitRepo repo(adapter_.dir.path(), "repo");
    // The order of this list decides, not the default flag: "second" is the default, yet "first"
    // is searched before it. Both__c therefore comes from "first", and Only__c, absent there, from
    // "second".
    repo.write("sfdx-project.json", R"({"packageDirectories":[{"path":"first"},{"path":"second","default":true}]})");
    repo.write("first/main/default/objects/Account/fields/Both__c.field-meta.xml", "first both");
    repo.write("second/main/default/objects/Account/fields/Both__c.field-meta.xml", "second both");
    repo.write("second/main/default/objects/Account/fields/Only__c.field-meta.xml", "second only");
    // This file lies exactly where "../x" would lead if it were joined to the objects folder:
    // objects/../x.field-meta.xml. The name is left out although a file is there to be found.
    repo.write("first/main/default/x.field-meta.xml", "unsafe");
    // The endpoint names a branch, so the files have to be committed before they belong to what is
    // read.
    repo.commit_all("fields");
    const auto fields = make_tracking_dependencies(adapter_.context);
    auto documents =
        fields->target_field_reading(git_endpoint(repo.path(), repo.branch()),
                                     {"Account.Both__c", "Account.Only__c", "Account.None__c", "../x"}, "62.0", never_);
    ASSERT_TRUE(documents) << documents.error().detail_text();
    EXPECT_EQ(*documents, (DocumentMap{{"Account.Both__c", "first both"}, {"Account.Only__c", "second only"}}));
    // Reading a branch reports no progress at all, whereas the same reading from an org reports a
    // retrieve stage.
    EXPECT_TRUE(adapter_.reporter->events().empty());
}

TEST_F(BranchDocumentsTest, ABranchThatIsNotAnSfdxProjectHasNoDocuments) {
    testing::GitRepo repo(adapter_.dir.path(), "plain");
    // The layout is at the conventional place, so the missing sfdx-project.json is the sole reason
    // for the empty result.
    repo.write("force-app/main/default/layouts/A-A.layout-meta.xml", "<Layout/>");
    repo.commit_all("no project file");
    const auto layouts = make_target_layout_reading(adapter_.context);
    auto documents = layouts->target_layout_reading(git_endpoint(repo.path(), repo.branch()), {"A-A"}, "62.0", never_);
    ASSERT_TRUE(documents) << documents.error().detail_text();
    EXPECT_TRUE(documents->empty());
    // A repository that does not exist is a failure, in contrast to the readable branch above that
    // merely holds no project.
    auto missing =
        layouts->target_layout_reading(git_endpoint(adapter_.dir.path() / "absent", "main"), {"A-A"}, "62.0", never_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FailureKind::Operation);
}

}  // namespace
}  // namespace ambrel::server::wiring
