// The field-level-security ports and their helpers: which endpoints they accept, what they read from
// a repository or retrieve from an org (over the fake `sf`), the licence channel, and that nothing is
// left inside "quillary" after any call.

#include "wiring/fls_ports.hpp"

#include <gtest/gtest.h>

#include "adapter_context.hpp"
#include "domain/cancellation.hpp"
#include "support/doubles.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::server::wiring {
namespace {

namespace fs = std::filesystem;
using app::FailureKind;
using app::WorkflowFailure;
using domain::FlsContainerKind;
using endpoint::DeployEndpoint;
using endpoint::GitBranchRef;
using testing::fake_sf::Answer;
using testing::fake_sf::FakeSf;
using testing::fake_sf::Scenario;
using testing::fake_sf::ScopedFakeSf;
using Names = std::vector<std::string>;

// The same text is expected for a branch and for an org with a blank username, so it cannot tell a
// caller which of the two was given.
constexpr std::string_view kOrgRequired = "This operation requires a Salesforce org endpoint.";
using test::kProject;

// The default alias differs from the usernames used below. If a port passed the alias to the CLI
// in place of the username, "org" would appear in the recorded call.
DeployEndpoint org_endpoint(std::string username, std::string alias = "org") {
    endpoint::OrgAlias org;
    org.alias = std::move(alias);
    org.username = std::move(username);
    return DeployEndpoint{DeployEndpoint::Org{std::move(org)}};
}

using test::git_endpoint;

// Tests compare against this whole failure, so kind, text and the absence of further messages are
// checked together.
WorkflowFailure org_required() { return WorkflowFailure::single(FailureKind::Validation, kOrgRequired); }

TEST(FlsHelpers, AnOrgUsernameIsRequiredAndKeptAsStored) {
    EXPECT_EQ(require_org_username(org_endpoint("dev@example.com")), "dev@example.com");
    EXPECT_EQ(require_org_username(org_endpoint(" dev@example.com ")), " dev@example.com ");
    EXPECT_EQ(require_org_username(org_endpoint(" \t ")).error(), org_required());
    EXPECT_EQ(require_org_username(org_endpoint("")).error(), org_required());
    // A branch is refused with the same validation failure as a blank username.
    EXPECT_EQ(require_org_username(git_endpoint("/repo", "main")).error(), org_required());
}

// The id is built from a fixed "git" prefix, the kind and the name. The namespace is whatever
// stands before the first double underscore.
TEST(FlsHelpers, RepositoryContainersGetTheirIdAndNamespaceFromTheName) {
    struct Case {
        git::FlsContainerFile file;
        std::string id;
        std::optional<std::string> prefix;
    };
    // The edge cases are "a__b__c", where the first separator counts and gives "a", and "__Odd",
    // which gives an empty prefix that is present. "Admin" has no separator and so no prefix at
    // all. Code reading the prefix must keep empty and absent apart.
    const std::vector<Case> cases{
        {{FlsContainerKind::PermissionSet, "ns__Sales"}, "git:PermissionSet:ns__Sales", "ns"},
        {{FlsContainerKind::PermissionSet, "__Odd"}, "git:PermissionSet:__Odd", ""},
        {{FlsContainerKind::Profile, "Admin"}, "git:Profile:Admin", std::nullopt},
        {{FlsContainerKind::Profile, "a__b__c"}, "git:Profile:a__b__c", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.name);
        const domain::FlsContainer container = git_container(c.file);
        EXPECT_EQ(container.id, c.id);
        EXPECT_EQ(container.api_name, c.file.name);
        EXPECT_EQ(container.label, c.file.name);
        EXPECT_EQ(container.namespace_prefix, c.prefix);
        EXPECT_EQ(container.kind, c.file.kind);
        // The conversion gets just the file's kind and name, not its content, so the licence stays
        // unset even for a file that names one.
        EXPECT_FALSE(container.license_name);
        EXPECT_TRUE(container.retrievable);
    }
}

class FlsPortsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_.write(Scenario()
                        .orgs({"src@example.com", "tgt@example.com"})
                        .on_prefix({"project", "retrieve", "start"},
                                   Answer().retrieve_from(testing::tests_dir() / "fixtures" / "retrieve" / "orgs")));
        // Remembered instead of skipping here, because several tests need no git and should still
        // run without it.
        git_ok_ = testing::isolate_git_environment();
    }

    // A repository whose checked-out branch holds a project (when asked) with a profile and a
    // permission set naming a licence.
    std::unique_ptr<testing::GitRepo> repository(std::string_view name, bool sfdx) {
        // The caller owns the repository and must keep it while a port reads from its path.
        auto repo = std::make_unique<testing::GitRepo>(adapter_.dir.path(), name);
        // Only the project file depends on the flag. Without it the branch still holds both
        // containers, so a refusal can come only from the missing project file and not from an
        // empty branch.
        if (sfdx) repo->write("sfdx-project.json", kProject);
        repo->write("force-app/main/default/profiles/Admin.profile-meta.xml",
                    "<Profile xmlns=\"http://soap.sforce.com/2006/04/metadata\"><custom>false</custom></Profile>");
        // The permission set names a licence and the profile does not; the licence test relies on
        // that difference.
        repo->write("force-app/main/default/permissionsets/Sales.permissionset-meta.xml",
                    "<PermissionSet xmlns=\"http://soap.sforce.com/2006/04/metadata\"><label>Sales</label>"
                    "<license>Salesforce</license></PermissionSet>");
        // The ports are given a branch to read, so the files have to be committed and not merely
        // lie in the working folder.
        repo->commit_all("containers");
        return repo;
    }

    test::AdapterContext adapter_;
    FakeSf fake_;
    // Must be declared after the fake it refers to. Members are built in this order and destroyed
    // in reverse, so the installation ends while the fake still exists.
    ScopedFakeSf installed_{fake_};
    domain::NeverCancelled never_;
    bool git_ok_ = false;
};

// Covers both sides: first a branch as the target, then a source org whose username is blank.
TEST_F(FlsPortsTest, SynchronisingTowardsABranchIsRefusedAfterItsProgress) {
    const auto sync = build_sync_fls(adapter_.context);
    domain::SelectedPermissions permissions;
    // One object is selected so that an empty selection cannot be the reason for the refusal.
    permissions.subjects.insert(domain::PermissionSubject{domain::PermissionSubject::Object{"Account"}});
    auto result = sync(org_endpoint("src@example.com"), git_endpoint(adapter_.dir.path(), "main"), permissions,
                       domain::FlsMode::Additive, std::nullopt, never_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), org_required());
    auto blank = sync(org_endpoint("   "), org_endpoint("tgt@example.com"), permissions, domain::FlsMode::Additive,
                      std::nullopt, never_);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), org_required());
    // One stage for each of the two calls: progress is reported before the endpoints are checked,
    // so a user sees the step that was refused.
    EXPECT_EQ(adapter_.reporter->stages(), (Names{"synchronizingFls", "synchronizingFls"}));
    // Both endpoints are checked before the CLI is started, so a bad target costs no query on the
    // good source.
    EXPECT_TRUE(fake_.calls().empty());
    EXPECT_TRUE(adapter_.leftovers().empty());
}

TEST_F(FlsPortsTest, SynchronisingFromABranchWithoutAProjectFailsWithTheGitText) {
    if (!git_ok_) AMBREL_SKIP_UNLESS_CI("git is not installed");
    auto repo = repository("plain", false);
    const auto sync = build_sync_fls(adapter_.context);
    domain::SelectedPermissions permissions;
    permissions.subjects.insert(domain::PermissionSubject{domain::PermissionSubject::Object{"Account"}});
    auto result = sync(git_endpoint(repo->path(), repo->branch()), org_endpoint("tgt@example.com"), permissions,
                       domain::FlsMode::Additive, std::nullopt, never_);
    ASSERT_FALSE(result);
    // The text names the branch and not the repository's path, and the failure is an Operation,
    // unlike the Validation failure of a wrong endpoint.
    EXPECT_EQ(result.error(), WorkflowFailure::operation("The source branch " + repo->branch() +
                                                         " is not an SFDX project (missing sfdx-project.json)."));
    // The source is examined first; the target org, which the fake does know, is never asked.
    EXPECT_TRUE(fake_.calls().empty());
}

// A no-break space is white space, so such a file names no container.
TEST_F(FlsPortsTest, ASourceContainerNamedOnlyByWhiteSpaceIsRefused) {
    if (!git_ok_) AMBREL_SKIP_UNLESS_CI("git is not installed");
    auto repo = repository("blank", true);
    // The two escapes are the UTF-8 bytes of the no-break space. The dot after them is no
    // hexadecimal digit, so the second escape ends where it should.
    repo->write("force-app/main/default/profiles/\xC2\xA0.profile-meta.xml",
                "<Profile xmlns=\"http://soap.sforce.com/2006/04/metadata\"><custom>false</custom></Profile>");
    repo->commit_all("blank name");
    const auto sync = build_sync_fls(adapter_.context);
    domain::SelectedPermissions permissions;
    permissions.subjects.insert(domain::PermissionSubject{domain::PermissionSubject::Object{"Account"}});
    // The branch also holds the valid Admin and Sales files. One unusable name still refuses the
    // whole synchronisation instead of being passed over.
    auto result = sync(git_endpoint(repo->path(), repo->branch()), org_endpoint("tgt@example.com"), permissions,
                       domain::FlsMode::Additive, std::nullopt, never_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), WorkflowFailure::operation("Permission metadata full name must not be blank"));
    EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(FlsPortsTest, OrgDocumentsComeFromAPermissionRetrieveThatLeavesNothing) {
    // With no containers to read there is nothing to retrieve, so the result is an empty map and
    // the CLI is not started.
    auto none = read_container_documents(*adapter_.context.sf, *adapter_.context.git, adapter_.root,
                                         org_endpoint("src@example.com"), {}, {}, never_);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(fake_.calls().empty());

    domain::FlsContainer admin;
    admin.api_name = "Admin";
    admin.kind = FlsContainerKind::Profile;
    fake_.write(Scenario().on_prefix({"project", "retrieve", "start"},
                                     Answer().retrieve_from(testing::tests_dir() / "fixtures" / "retrieve" / "orgs")));
    // The same container is given twice. Documents are keyed by kind and name, so one entry is
    // expected, and one CLI run must be enough for the request.
    auto documents = read_container_documents(*adapter_.context.sf, *adapter_.context.git, adapter_.root,
                                              org_endpoint("src"), {admin, admin}, {}, never_);
    ASSERT_TRUE(documents) << documents.error().detail_text();
    ASSERT_EQ(documents->size(), 1u);
    EXPECT_EQ(documents->at({FlsContainerKind::Profile, "Admin"}),
              testing::read_file(testing::tests_dir() /
                                 "fixtures/retrieve/orgs/src/Profile/Admin/profiles/Admin.profile-meta.xml"));
    ASSERT_EQ(fake_.calls().size(), 1u);
    // The argument after the retrieve's options is the username "src", which also picks the
    // fixture folder compared above. The endpoint's alias would have been "org".
    EXPECT_EQ(fake_.calls()[0].args.at(6), "src");
    EXPECT_TRUE(adapter_.leftovers().empty());

    testing::TestToken cancelled;
    cancelled.cancel();
    auto stopped = read_container_documents(*adapter_.context.sf, *adapter_.context.git, adapter_.root,
                                            org_endpoint("src"), {admin}, {}, cancelled);
    ASSERT_FALSE(stopped);
    // At this level a cancelled retrieve comes back as an Operation failure with the retrieve's
    // own text. A caller cannot recognise the cancellation by its kind, whereas the
    // synchronisation port reports Cancelled for a cancelled token.
    EXPECT_EQ(stopped.error(), WorkflowFailure::operation("Salesforce metadata retrieve was cancelled"));
    EXPECT_TRUE(adapter_.leftovers().empty());
}

// A container absent from the branch is simply not in the result, so callers have to look for it
// there and get no error.
TEST_F(FlsPortsTest, BranchDocumentsLeaveOutMissingContainers) {
    if (!git_ok_) AMBREL_SKIP_UNLESS_CI("git is not installed");
    auto repo = repository("repo", true);
    domain::FlsContainer admin;
    admin.api_name = "Admin";
    admin.kind = FlsContainerKind::Profile;
    domain::FlsContainer missing = admin;
    missing.api_name = "Missing";
    // The missing container comes first, to show that reading goes on after it.
    auto documents = read_container_documents(*adapter_.context.sf, *adapter_.context.git, adapter_.root,
                                              git_endpoint(repo->path(), repo->branch()), {missing, admin}, {}, never_);
    ASSERT_TRUE(documents) << documents.error().detail_text();
    ASSERT_EQ(documents->size(), 1u);
    EXPECT_TRUE(documents->contains({FlsContainerKind::Profile, "Admin"}));

    // This branch does hold the Admin file, yet the read fails: a branch without a project file is
    // an error and does not count as a branch lacking the containers.
    auto plain = repository("plain", false);
    auto failed = read_container_documents(*adapter_.context.sf, *adapter_.context.git, adapter_.root,
                                           git_endpoint(plain->path(), plain->branch()), {admin}, {}, never_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, FailureKind::Operation);
    EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(FlsPortsTest, TheLicenceChannelReadsTheSourceRepositoryAndTheTargetOrg) {
    // Without a source branch the channel has no files to read licences from. It answers with an
    // empty map, which is a success.
    const CliContainerLicenses without(std::string("tgt@example.com"), std::nullopt, *adapter_.context.sf);
    auto empty = without.source_licenses({{FlsContainerKind::PermissionSet, "Sales"}}, never_);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    testing::TestToken cancelled;
    cancelled.cancel();
    auto stopped = without.target_licenses(cancelled);
    ASSERT_FALSE(stopped);
    // Cancellation is a flag of its own on this error. The unknown org below fails with the flag
    // unset and a text to show.
    EXPECT_TRUE(stopped.error().cancelled);

    const CliContainerLicenses unknown(std::string("nobody@example.com"), std::nullopt, *adapter_.context.sf);
    auto failed = unknown.target_licenses(never_);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().cancelled);
    EXPECT_FALSE(failed.error().text.empty());

    // The skip stands here and not at the top, so the checks above also run where git is absent.
    if (!git_ok_) AMBREL_SKIP_UNLESS_CI("git is not installed");
    auto repo = repository("repo", true);
    auto side = git_side(*adapter_.context.git, repo->path(), GitBranchRef{repo->branch(), {}, {}, false, false},
                         git::BranchSide::Source);
    // Two layers are tested: whether the call succeeded, and whether it yielded a side at all.
    // Both must hold before the double dereference below moves the side into the channel.
    ASSERT_TRUE(side && *side);
    const CliContainerLicenses with(std::string("tgt@example.com"), std::move(**side), *adapter_.context.sf);
    // Three situations in one request: a file with a licence, a file without one, and a profile
    // that does not exist. Only the first may appear in the map, so a missing entry does not tell
    // the other two apart.
    auto licenses = with.source_licenses({{FlsContainerKind::PermissionSet, "Sales"},
                                          {FlsContainerKind::Profile, "Admin"},
                                          {FlsContainerKind::Profile, "None"}},
                                         never_);
    ASSERT_TRUE(licenses);
    EXPECT_EQ(*licenses,
              (deployment::fls_synchronizer::LicenseMap{{{FlsContainerKind::PermissionSet, "Sales"}, "Salesforce"}}));
}

// The two sides are treated differently. A target without a project file counts as having no
// containers, while the same branch as the source is an error.
TEST_F(FlsPortsTest, MatchingWithATargetBranchThatIsNoProjectOffersTheSourceContainers) {
    if (!git_ok_) AMBREL_SKIP_UNLESS_CI("git is not installed");
    auto source = repository("source", true);
    auto target = repository("target", false);
    const auto matching = build_container_matching(adapter_.context);
    auto choices = matching(git_endpoint(source->path(), source->branch()),
                            git_endpoint(target->path(), target->branch()), never_);
    ASSERT_TRUE(choices) << choices.error().detail_text();
    Names names;
    for (const auto& choice : *choices) names.push_back(choice.api_name);
    // Sorted because the order of the choices is not what this test is about.
    std::ranges::sort(names);
    EXPECT_EQ(names, (Names{"Admin", "Sales"}));
    auto reversed = matching(git_endpoint(target->path(), target->branch()),
                             git_endpoint(source->path(), source->branch()), never_);
    ASSERT_FALSE(reversed);
    EXPECT_EQ(reversed.error(), WorkflowFailure::operation("The source branch " + target->branch() +
                                                           " is not an SFDX project (missing sfdx-project.json)."));
    EXPECT_EQ(adapter_.reporter->stages(), (Names{"matchingFlsContainers", "matchingFlsContainers"}));
    EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(FlsPortsTest, CatalogueFailuresOfOrgSidesAreMappedAndLeaveNothing) {
    domain::SelectedPermissions permissions;
    permissions.subjects.insert(domain::PermissionSubject{domain::PermissionSubject::Object{"Account"}});
    const auto sync = build_sync_fls(adapter_.context);
    // The source org is the unknown one, so the failure arises while the source is being looked
    // up.
    auto unknown = sync(org_endpoint("nobody@example.com"), org_endpoint("tgt@example.com"), permissions,
                        domain::FlsMode::Additive, std::nullopt, never_);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, FailureKind::Operation);
    EXPECT_FALSE(unknown.error().first_message().empty());
    // The endpoint had an alias, but the mapped failure does not carry it.
    EXPECT_FALSE(unknown.error().org_alias);
    ASSERT_FALSE(fake_.calls().empty());
    // The first command is a data query and not a retrieve, which shows that the org is looked up
    // before metadata is fetched.
    EXPECT_EQ(fake_.calls()[0].args.at(0), "data");

    testing::TestToken cancelled;
    cancelled.cancel();
    auto stopped = sync(org_endpoint("src@example.com"), org_endpoint("tgt@example.com"), permissions,
                        domain::FlsMode::Additive, std::nullopt, cancelled);
    ASSERT_FALSE(stopped);
    // The whole failure is compared, so a cancelled run must not bring along a second message from
    // closing its workspace.
    EXPECT_EQ(stopped.error(), WorkflowFailure::cancelled());

    const auto matching = build_container_matching(adapter_.context);
    // The matching port has to map the same two situations in the same way: an unknown org to
    // Operation and a cancelled token to Cancelled.
    auto unmatched = matching(org_endpoint("nobody@example.com"), org_endpoint("tgt@example.com"), never_);
    ASSERT_FALSE(unmatched);
    EXPECT_EQ(unmatched.error().kind, FailureKind::Operation);
    auto cancelled_matching = matching(org_endpoint("src@example.com"), org_endpoint("tgt@example.com"), cancelled);
    ASSERT_FALSE(cancelled_matching);
    EXPECT_EQ(cancelled_matching.error(), WorkflowFailure::cancelled());
    // Checked once at the end, so it covers the failed and cancelled calls of both ports together.
    EXPECT_TRUE(adapter_.leftovers().empty());
}

// Nothing to merge is a success with no documents and no grants, so callers need no special case
// before calling.
TEST(FlsMerge, EmptyDocumentsMergeToNothing) {
    auto merged = merge_container_documents({}, {}, {}, domain::FlsMode::Additive);
    ASSERT_TRUE(merged) << merged.error().detail_text();
    EXPECT_TRUE(merged->documents.empty());
    EXPECT_TRUE(merged->grants.empty());
}

}  // namespace
}  // namespace ambrel::server::wiring
