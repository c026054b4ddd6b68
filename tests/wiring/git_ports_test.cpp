// The git ports against real temporary repositories: which side of a repository each reads, the root
// rule, the tolerance for branches that are not SFDX projects, the three answers of the target check,
// and the commit of a deploy made from git's objects.

#include "wiring/git_ports.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>

#include "adapter_context.hpp"
#include "counted_git.hpp"
#include "domain/cancellation.hpp"
#include "metadata_types/metadata_type.hpp"
#include "process/process_runner.hpp"
#include "support/blocking_git.hpp"
#include "support/git_repo.hpp"
#include "support/mode_bits.hpp"
#include "support/test_paths.hpp"
#include "text/text.hpp"

namespace ambrel::server::wiring {
namespace {

using app::FailureKind;
using endpoint::DeployEndpoint;
using endpoint::GitBranchRef;
using metadata_types::MetadataType;
using testing::GitRepo;
using Names = std::vector<std::string>;

using test::kProject;
constexpr std::string_view kClasses = "force-app/main/default/classes/";

DeployEndpoint git_endpoint(const std::filesystem::path& path, GitBranchRef branch) {
    return DeployEndpoint{DeployEndpoint::Git{path, std::move(branch)}};
}

DeployEndpoint dev_org_endpoint(std::string alias = "dev", std::string username = "dev@example.com") {
    endpoint::OrgAlias org;
    org.alias = std::move(alias);
    org.username = std::move(username);
    return DeployEndpoint{DeployEndpoint::Org{std::move(org)}};
}

GitBranchRef local(std::string name, bool current = false) {
    return GitBranchRef{std::move(name), {}, {}, current, false};
}

// A class's -meta.xml as the component reader reads one.
constexpr std::string_view kNamespacedClassMeta = R"(<ApexClass xmlns="http://soap.sforce.com/2006/04/metadata"/>)";

void write_class(const GitRepo& repo, std::string_view name) {
    repo.write(std::string(kClasses) + std::string(name) + ".cls", "class " + std::string(name) + " {}");
    repo.write(std::string(kClasses) + std::string(name) + ".cls-meta.xml", kNamespacedClassMeta);
}

class GitPortsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::isolate_git_environment()) AMBREL_SKIP_UNLESS_CI("git is not installed");
        ports_ = make_git_dependencies(adapter_.context);
    }

    // A project with class A committed on the checked-out branch and on "other".
    std::unique_ptr<GitRepo> project(std::string_view name = "repo") {
        auto repo = std::make_unique<GitRepo>(adapter_.dir.path(), name);
        repo->write("sfdx-project.json", kProject);
        write_class(*repo, "A");
        repo->commit_all("initial");
        repo->git({"branch", "other"});
        return repo;
    }

    Names listed(const DeployEndpoint& endpoint) {
        auto objects = ports_->git_component_listing(endpoint, std::nullopt, MetadataType::ApexClass, never_);
        EXPECT_TRUE(objects) << (objects ? "" : objects.error().detail_text());
        Names names;
        if (objects) {
            for (const auto& object : *objects) names.push_back(object.api_name);
        }
        return names;
    }

    // One git side of a compare as the port reads it, an org on the other side: what it left out, and its
    // components of the selection's first type.
    struct SideRead {
        app::ports::GitMaterialization report;
        std::vector<domain::MetadataComponent> components;
    };
    app::ports::PortResult<SideRead> read_side(const DeployEndpoint& endpoint,
                                               const app::compare::CompareSelection& selection, bool target_side,
                                               const app::ports::GitDependencies* ports = nullptr) {
        if (ports == nullptr) ports = ports_.get();
        const DeployEndpoint org = dev_org_endpoint();
        const std::filesystem::path out = adapter_.dir.path() / "out";
        auto read = ports->git_compare_reading(target_side ? org : endpoint, target_side ? endpoint : org, selection,
                                               {}, {out / "source", out / "target"}, std::nullopt, never_);
        if (!read) return std::unexpected(std::move(read.error()));
        SideRead side;
        side.report = std::move(*(target_side ? read->target : read->source));
        if (!selection.empty()) {
            auto components =
                read->sources->components(selection.begin()->first, target_side ? app::ports::CompareSide::Target
                                                                                : app::ports::CompareSide::Source);
            EXPECT_TRUE(components) << (components ? "" : components.error().detail_text());
            if (components) side.components = std::move(*components);
        }
        return side;
    }

    server::wiring::test::AdapterContext adapter_;
    std::shared_ptr<const app::ports::GitDependencies> ports_;
    domain::NeverCancelled never_;
};

// What the target keeps where the source may keep it unread (behind its linked main/default) is offered beside
// the source's own, but never an object the source keeps under another letter case: the org folds it to the
// source's, whose fields the compare reads.
TEST_F(GitPortsTest, TheTargetsObjectsBehindALinkOfTheSourceAreOfferedUnlessTheSourceKeepsThemInAnotherCase) {
    auto repo = std::make_unique<GitRepo>(adapter_.dir.path(), "cased");
    repo->write("sfdx-project.json",
                R"({"packageDirectories":[{"path":"force-app","default":true},{"path":"extra"}]})");
    const auto object = [&](std::string_view directory, std::string_view name) {
        const std::string folder = std::string(directory) + "/main/default/objects/" + std::string(name) + "/";
        repo->write(folder + std::string(name) + ".object-meta.xml",
                    R"(<CustomObject xmlns="http://soap.sforce.com/2006/04/metadata"/>)");
        repo->write(
            folder + "fields/F__c.field-meta.xml",
            R"(<CustomField xmlns="http://soap.sforce.com/2006/04/metadata"><fullName>F__c</fullName></CustomField>)");
    };
    object("force-app", "Obj__c");
    object("force-app", "Other__c");
    repo->commit_all("target");
    const std::string target_branch = repo->branch();
    repo->git({"checkout", "-q", "-b", "source"});
    std::filesystem::remove_all(repo->path() / "force-app/main/default/objects");
    object("extra", "obj__c");
    std::filesystem::create_directories(repo->path() / "stash");
    std::filesystem::rename(repo->path() / "force-app/main/default", repo->path() / "stash/default");
    std::filesystem::create_directory_symlink("../../stash/default", repo->path() / "force-app/main/default");
    repo->commit_all("source");
    auto objects = ports_->git_component_listing(git_endpoint(repo->path(), local("source", true)),
                                                 git_endpoint(repo->path(), local(target_branch)),
                                                 MetadataType::CustomField, never_);
    ASSERT_TRUE(objects) << objects.error().detail_text();
    Names names;
    for (const auto& each : *objects) names.push_back(each.api_name);
    EXPECT_EQ(names, (Names{"Other__c", "obj__c"}));
}

// The body of the component named in `components`; none when there is no such component.
std::optional<std::string> body_of(const std::vector<domain::MetadataComponent>& components, std::string_view name) {
    for (const domain::MetadataComponent& component : components) {
        if (component.key.name == name) return component.body ? component.body->text : std::string();
    }
    return std::nullopt;
}

TEST_F(GitPortsTest, TheCheckedOutBranchIsReadFromTheWorkingTreeAndOtherBranchesFromTheirCommits) {
    auto repo = project();
    write_class(*repo, "B");  // not committed
    repo->write("force-app/main/default/classes/deep/ignored.txt", "x");
    EXPECT_EQ(listed(git_endpoint(repo->path(), local(repo->branch(), true))), (Names{"A", "B"}));
    EXPECT_EQ(listed(git_endpoint(repo->path(), local("other"))), (Names{"A"}));
    // A path inside the working tree reads the same repository from its top.
    EXPECT_EQ(listed(git_endpoint(repo->path() / "force-app" / "main", local(repo->branch(), true))),
              (Names{"A", "B"}));
    const auto events = adapter_.reporter->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(progress::wire_id(events[0].stage), "listingObjects");
    EXPECT_EQ(events[0].detail, "repo@" + repo->branch());
    EXPECT_FALSE(events[0].current);
}

using test::calls_text;
using test::CountedGit;
using test::starting_with;
using test::subcommands;

// Within one operation a side is looked at once, whatever the number of types listed: the repository
// inspected once, the package directories listed in one run, the documents read through one reader.
// The next operation looks again and sees a commit made in between.
TEST_F(GitPortsTest, AnOperationLooksAtASideOnceAndTheNextOneLooksAgain) {
    auto repo = project();
    const std::string working = repo->branch();
    repo->git({"checkout", "-q", "other"});
    repo->write("force-app/main/default/labels/CustomLabels.labels-meta.xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CustomLabels "
                "xmlns=\"http://soap.sforce.com/2006/04/metadata\"><labels><fullName>Hello</fullName></labels>"
                "</CustomLabels>\n");
    repo->write("force-app/main/default/objects/Broker__c/Broker__c.object-meta.xml", "<CustomObject/>");
    repo->write("force-app/main/default/objects/Broker__c/fields/Phone__c.field-meta.xml", "<CustomField/>");
    repo->commit_all("more");
    repo->git({"checkout", "-q", working});
    const std::vector<MetadataType> types = [] {
        std::vector<MetadataType> all;
        for (const MetadataType type : metadata_types::all_metadata_types()) {
            if (!type.is_data_record()) all.push_back(type);
        }
        return all;
    }();
    ASSERT_GT(types.size(), 100u);
    const CountedGit git(adapter_.dir.path() / "counted-git");
    struct Case {
        std::string name;
        DeployEndpoint endpoint;
        std::string listing;
        // The git processes of the whole operation, by subcommand, in order: the branch's name checked, then
        // the repository located in one run that also names the checked-out branch and resolves the branch's
        // ref; at a commit sfdx-project.json and every document read through one object reader, every package
        // directory listed in one run; in the working tree the commit checked out told by the run that located
        // the repository, the configuration's filters read (to turn them off), sfdx-project.json listed and
        // judged against the index in one run with the package directories it names on disk, so that it is
        // read as git would commit it and they need no run of their own, and the files git holds as they stand
        // read through one object reader, which starts no git here: the commit's case read the same objects before, and
        // the session keeps what an object id names. The materialization then finds the repository's git folders, once,
        // to look for what a stopped deploy left there (its root is the one the side's look found).
        Names processes;
        std::size_t rows;
        // The listings run: in the working tree the project file's with the package directories'.
        std::size_t listings;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"a branch read at its commit", git_endpoint(repo->path(), local("other")), "ls-tree",
         {"check-ref-format", "rev-parse", "cat-file", "ls-tree", "rev-parse"}, 4, 1},
        {"the working tree", git_endpoint(repo->path(), local(repo->branch(), true)), "ls-files",
         {"check-ref-format", "rev-parse", "config", "ls-files", "diff-files", "rev-parse"}, 1, 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter_.context.git_snapshots->operation_boundary(true);
        git.clear();
        std::size_t rows = 0;
        for (const MetadataType type : types) {
            auto objects = ports_->git_component_listing(c.endpoint, std::nullopt, type, never_);
            ASSERT_TRUE(objects) << type.wire_id() << ": " << objects.error().detail_text();
            rows += objects->size();
        }
        EXPECT_EQ(rows, c.rows);
        auto materialized = read_side(c.endpoint, {{MetadataType::ApexClass, {"A"}}}, true);
        ASSERT_TRUE(materialized) << materialized.error().detail_text();
        adapter_.context.git_snapshots->operation_boundary(false);
        const Names calls = git.calls();
        EXPECT_EQ(subcommands(calls), c.processes) << calls_text(calls);
        EXPECT_EQ(starting_with(calls, c.listing), c.listings) << calls_text(calls);
    }

    // A commit between two operations: the next one reads it.
    repo->git({"checkout", "-q", "other"});
    write_class(*repo, "Later");
    repo->commit_all("later");
    repo->git({"checkout", "-q", working});
    adapter_.context.git_snapshots->operation_boundary(true);
    EXPECT_EQ(listed(git_endpoint(repo->path(), local("other"))), (Names{"A", "Later"}));
    adapter_.context.git_snapshots->operation_boundary(false);
}

// A commit's listing serves every operation of the session that reads it: the next operation that reads the branch
// at the commit the last one read takes that listing, and reads through it though the last operation's end stopped
// its runs; a commit made in between is listed anew, and so is the working tree, by every operation.
TEST_F(GitPortsTest, ACommitsListingServesEveryOperationThatReadsIt) {
    auto repo = project();
    const git::GitGateway& gateway = *adapter_.context.git;
    GitSnapshots& snapshots = *adapter_.context.git_snapshots;
    // The sides looked at are held, so that no later listing takes the place of an earlier one.
    std::vector<GitSide> held;
    const auto look = [&](const GitBranchRef& branch) -> const git::ComponentIndex* {
        snapshots.operation_boundary(true);
        auto side = git_side(gateway, repo->path(), branch, git::BranchSide::Source, &snapshots);
        EXPECT_TRUE(side && *side) << (side ? "no project" : side.error().detail_text());
        if (!side || !*side) return nullptr;
        auto read = (*side)->reader->read_file(std::string(kClasses) + "A.cls");
        EXPECT_TRUE(read) << (read ? "" : read.error().message());
        EXPECT_EQ(listed(git_endpoint(repo->path(), branch)).front(), "A");
        snapshots.operation_boundary(false);
        held.push_back(std::move(**side));
        return held.back().index;
    };
    const auto* first = look(local("other"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(look(local("other")), first);
    EXPECT_EQ(look(local("other")), first);

    repo->git({"checkout", "-q", "other"});
    write_class(*repo, "Later");
    repo->commit_all("later");
    const auto* later = look(local("other", true));
    EXPECT_NE(later, first);
    EXPECT_NE(look(local("other", true)), later);
    repo->git({"checkout", "-q", "-"});
    const auto* committed = look(local("other"));
    EXPECT_NE(committed, first);
    EXPECT_EQ(look(local("other")), committed);
    snapshots.operation_boundary(true);
    EXPECT_EQ(listed(git_endpoint(repo->path(), local("other"))), (Names{"A", "Later"}));
    snapshots.operation_boundary(false);
}

// In the working tree the package directories are those of the project file as git would commit it, whatever the
// file on disk names: a project file git takes as it is in the index (marked assume-unchanged, or a link) lists
// the index's package directories; an uncommitted change to it lists the changed ones.
TEST_F(GitPortsTest, TheWorkingTreeListsThePackageDirectoriesOfTheProjectFileGitWouldCommit) {
    const std::string elsewhere = R"({"packageDirectories":[{"path":"elsewhere","default":true}]})";
    const auto class_in = [](const GitRepo& repo, std::string_view folder, std::string_view name) {
        const std::string base = std::string(folder) + "/main/default/classes/" + std::string(name);
        repo.write(base + ".cls", "class " + std::string(name) + " {}");
        repo.write(base + ".cls-meta.xml", kNamespacedClassMeta);
    };
    struct Case {
        std::string name;
        std::function<void(const GitRepo&)> change;
        Names listed;
    };
    const std::vector<Case> cases = {
        {"an uncommitted change", [&](const GitRepo& repo) { repo.write("sfdx-project.json", elsewhere); },
         Names{"Far"}},
        {"assume-unchanged",
         [&](const GitRepo& repo) {
             repo.git({"update-index", "--assume-unchanged", "sfdx-project.json"});
             repo.write("sfdx-project.json", elsewhere);
         },
         Names{"A"}},
        {"a link to a project file naming another folder",
         [&](const GitRepo& repo) {
             repo.write("linked.json", elsewhere);
             std::filesystem::remove(repo.path() / "sfdx-project.json");
             std::filesystem::create_symlink("linked.json", repo.path() / "sfdx-project.json");
         },
         Names{}},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        auto repo = project("project-file-" + std::to_string(index));
        class_in(*repo, "elsewhere", "Far");
        c.change(*repo);
        adapter_.context.git_snapshots->operation_boundary(true);
        auto objects = ports_->git_component_listing(git_endpoint(repo->path(), local(repo->branch(), true)),
                                                     std::nullopt, MetadataType::ApexClass, never_);
        adapter_.context.git_snapshots->operation_boundary(false);
        if (c.listed.empty()) {
            ASSERT_FALSE(objects);
            EXPECT_EQ(objects.error().first_message(),
                      "The repository entry at this metadata path is not a regular file: sfdx-project.json");
            continue;
        }
        ASSERT_TRUE(objects) << objects.error().detail_text();
        Names names;
        for (const auto& object : *objects) names.push_back(object.api_name);
        EXPECT_EQ(names, c.listed);
    }
}

// A branch's commit comes from the run that finds the repository only where that run resolved the branch's own
// ref: a branch that is a symbolic ref of another, and a name whose ref is missing while git would take another
// ref spelt with it ("refs/heads/refs/heads/{name}"), are asked of show-ref as before.
TEST_F(GitPortsTest, ABranchIsResolvedWithTheRepositoryOnlyWhereThatRunNamesItsOwnRef) {
    auto repo = project();
    repo->git({"symbolic-ref", "refs/heads/alias", "refs/heads/other"});
    repo->git({"update-ref", "refs/heads/refs/heads/ghost", "other"});
    const CountedGit git(adapter_.dir.path() / "counted-git");
    struct Case {
        std::string branch;
        // Whether show-ref was asked.
        bool shown;
        std::optional<Names> listed;
    };
    const std::vector<Case> cases{
        {"other", false, Names{"A"}},
        {"alias", true, Names{"A"}},
        {"ghost", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.branch);
        adapter_.context.git_snapshots->operation_boundary(true);
        git.clear();
        auto objects = ports_->git_component_listing(git_endpoint(repo->path(), local(c.branch)), std::nullopt,
                                                     MetadataType::ApexClass, never_);
        adapter_.context.git_snapshots->operation_boundary(false);
        if (c.listed) {
            ASSERT_TRUE(objects) << objects.error().detail_text();
            Names names;
            for (const auto& object : *objects) names.push_back(object.api_name);
            EXPECT_EQ(names, *c.listed);
        } else {
            ASSERT_FALSE(objects);
            EXPECT_EQ(objects.error().first_message(), "The branch ghost does not exist in the repository.");
        }
        EXPECT_EQ(starting_with(git.calls(), "show-ref"), c.shown ? 1u : 0u);
    }
}

// The end of an operation never waits for a side still being looked at (its package directories being
// listed by a git that does not answer): it stops that look, whose git process goes, and the listing
// that asked for it fails as cancelled.
TEST_F(GitPortsTest, AnOperationsEndStopsASideBeingLookedAtWithoutWaitingForIt) {
    auto repo = project();
    // Git's own time-out would end the held run too; given an hour, only the end of the operation can.
    adapter_.context.git = std::make_shared<const git::GitGateway>(
        std::make_unique<process::DefaultProcessRunner>(), std::string(git::kGitProgram), std::chrono::hours(1));
    ports_ = make_git_dependencies(adapter_.context);
    std::future<app::ports::PortResult<std::vector<cli::catalogs::SalesforceObject>>> listing;
    std::future<void> ended;
    // Declared after the futures: a failing run releases the held git before anything waits for them.
    testing::BlockingGit git(adapter_.dir.path() / "blocking-git", "ls-tree");
    adapter_.context.git_snapshots->operation_boundary(true);
    listing = std::async(std::launch::async, [&] {
        return ports_->git_component_listing(git_endpoint(repo->path(), local("other")), std::nullopt,
                                             MetadataType::ApexClass, never_);
    });
    ASSERT_TRUE(git.wait_until_started()) << "the package directories were never listed";
    ended = std::async(std::launch::async, [&] { adapter_.context.git_snapshots->operation_boundary(false); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the end waited for git";
    EXPECT_TRUE(git.wait_until_gone()) << "the held git was not stopped";
    auto listed = listing.get();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().first_message(), "The git command was cancelled.");
}

TEST_F(GitPortsTest, TheRepositoryNotTheRequestSaysWhichBranchIsReadFromTheWorkingTree) {
    auto repo = project();
    const std::string first = repo->branch();
    // The user switched branches in a terminal after choosing: the flags are stale.
    repo->git({"checkout", "-q", "other"});
    write_class(*repo, "Switched");  // not committed, on "other"
    EXPECT_EQ(listed(git_endpoint(repo->path(), local(first, true))), (Names{"A"}));
    EXPECT_EQ(listed(git_endpoint(repo->path(), local("other", false))), (Names{"A", "Switched"}));
    // Names that are not branch names are refused before anything is read.
    auto refused = ports_->git_component_listing(git_endpoint(repo->path(), local("other~0")), std::nullopt,
                                                 MetadataType::ApexClass, never_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().first_message(), "The branch name is not a valid git branch name.");
}

TEST_F(GitPortsTest, ACheckedOutBranchNamedLikeATagIsReadFromTheWorkingTree) {
    auto repo = project();
    repo->git({"checkout", "-q", "-b", "same"});
    repo->git({"tag", "same"});
    write_class(*repo, "Uncommitted");
    EXPECT_EQ(listed(git_endpoint(repo->path(), local("same", true))), (Names{"A", "Uncommitted"}));
}

TEST_F(GitPortsTest, ARemoteTrackingBranchIsReadAtItsListedName) {
    auto repo = project();
    GitRepo origin(adapter_.dir.path(), "origin.git", true);
    repo->git({"remote", "add", "origin", origin.path().string()});
    repo->git({"push", "-q", "origin", repo->branch()});
    repo->git({"fetch", "-q", "origin"});
    write_class(*repo, "Local");
    repo->commit_all("local only");
    const std::string remote_name = "origin/" + repo->branch();
    EXPECT_EQ(listed(git_endpoint(repo->path(), GitBranchRef{remote_name, "origin", {}, false, false})), (Names{"A"}));
    // The checked-out branch named through its remote is the remote's commit, not the working tree.
    EXPECT_EQ(listed(git_endpoint(repo->path(), GitBranchRef{remote_name, "origin", {}, true, false})), (Names{"A"}));
    EXPECT_EQ(listed(git_endpoint(repo->path(), local(repo->branch(), true))), (Names{"A", "Local"}));
}

TEST_F(GitPortsTest, ABranchToBeCreatedIsReadAtItsBaseOrAtHead) {
    auto repo = project();
    write_class(*repo, "Head");
    repo->commit_all("head");
    write_class(*repo, "Uncommitted");
    EXPECT_EQ(listed(git_endpoint(repo->path(), GitBranchRef{"new", {}, "other", false, true})), (Names{"A"}));
    EXPECT_EQ(listed(git_endpoint(repo->path(), GitBranchRef{"new", {}, {}, true, true})), (Names{"A", "Head"}));
}

TEST_F(GitPortsTest, ABareRepositoryIsReadAtThePathGivenAndRefusedAsATarget) {
    auto repo = project();
    GitRepo bare(adapter_.dir.path(), "bare.git", true);
    repo->git({"push", "-q", bare.path().string(), repo->branch()});
    const DeployEndpoint endpoint = git_endpoint(bare.path(), local(repo->branch()));
    EXPECT_EQ(listed(endpoint), (Names{"A"}));
    auto check = ports_->git_target_validation(endpoint, never_);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->refusal, "A bare repository cannot be a deployment target.");
}

TEST_F(GitPortsTest, TheTargetCheckKeepsAcceptanceRefusalAndFailureApart) {
    auto repo = project();
    struct Case {
        std::string name;
        DeployEndpoint endpoint;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases{
        {"org endpoint", dev_org_endpoint(), std::nullopt},
        {"existing branch", git_endpoint(repo->path(), local("other")), std::nullopt},
        {"revision syntax", git_endpoint(repo->path(), local(repo->branch() + "~0")),
         "The branch name is not a valid git branch name."},
        {"not a branch name at all", git_endpoint(repo->path(), local("weird..existing")),
         "The branch name is not a valid git branch name."},
        {"missing branch", git_endpoint(repo->path(), local("nosuch")),
         "The branch nosuch does not exist in the repository."},
        {"missing remote branch", git_endpoint(repo->path(), GitBranchRef{"origin/main", "origin", {}, false, false}),
         "The branch origin/main does not exist in the repository."},
        {"option as base", git_endpoint(repo->path(), GitBranchRef{"feature/y", {}, "--output=x", false, true}),
         "The base branch name is not a valid git branch name."},
        {"existing base", git_endpoint(repo->path(), GitBranchRef{"feature/y", {}, "other", false, true}),
         std::nullopt},
        {"valid new branch", git_endpoint(repo->path(), GitBranchRef{"feature/x", {}, {}, false, true}), std::nullopt},
        {"invalid new branch", git_endpoint(repo->path(), GitBranchRef{"bad..name", {}, {}, false, true}),
         "The new branch name is not a valid git branch name."},
        {"invalid new remote branch from a sub-folder",
         git_endpoint(repo->path() / "force-app", GitBranchRef{"origin/bad..name", "origin", {}, false, true}),
         "The new branch name is not a valid git branch name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto check = ports_->git_target_validation(c.endpoint, never_);
        ASSERT_TRUE(check) << check.error().detail_text();
        EXPECT_EQ(check->refusal, c.refusal);
    }
    const std::filesystem::path plain = adapter_.dir.path() / "plain";
    std::filesystem::create_directories(plain);
    auto failed = ports_->git_target_validation(git_endpoint(plain, local("main")), never_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, FailureKind::Operation);
    EXPECT_TRUE(failed.error().first_message().starts_with("The selected path is not a git repository."))
        << failed.error().first_message();
    auto missing = ports_->git_target_validation(git_endpoint(adapter_.dir.path() / "absent", local("main")), never_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().first_message(), "The selected path is not a git repository. The path does not exist.");
}

// The target check finds the repository, tells it is no bare one and reads HEAD's commit in one git run, then
// checks and looks up the branch's name; a repository without a commit, which fails that run, is asked step by
// step and its branch is one the first commit makes.
TEST_F(GitPortsTest, TheTargetCheckAsksWhereTheRepositoryIsOnce) {
    auto repo = project();
    GitRepo empty(adapter_.dir.path(), "empty");
    struct Case {
        std::string name;
        DeployEndpoint endpoint;
        Names processes;
    };
    const std::vector<Case> cases{
        {"a branch of a repository with commits",
         git_endpoint(repo->path() / "force-app", local("other")),
         {"rev-parse", "check-ref-format", "show-ref"}},
        {"a repository without a commit",
         git_endpoint(empty.path(), local("main")),
         {"rev-parse", "rev-parse", "rev-parse", "rev-parse", "rev-parse", "check-ref-format"}},
    };
    const CountedGit git(adapter_.dir.path() / "counted-git");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        git.clear();
        auto check = ports_->git_target_validation(c.endpoint, never_);
        ASSERT_TRUE(check) << check.error().detail_text();
        EXPECT_EQ(check->refusal, std::nullopt);
        const Names calls = git.calls();
        EXPECT_EQ(subcommands(calls), c.processes) << calls_text(calls);
    }
}

// A target branch without sfdx-project.json compares as empty and has no containers; a source branch
// without one fails, the sentence naming the side and the branch.
TEST_F(GitPortsTest, ABranchThatIsNotAnSfdxProjectIsEmptyOnlyWhereTolerated) {
    GitRepo repo(adapter_.dir.path(), "plain-repo");
    write_class(repo, "A");
    repo.commit_all("no project file");
    const DeployEndpoint endpoint = git_endpoint(repo.path(), local(repo.branch(), true));
    const std::string kNotSfdx =
        "The source branch " + repo.branch() + " is not an SFDX project (missing sfdx-project.json).";
    const app::compare::CompareSelection selection{{MetadataType::ApexClass, {"A"}}};

    auto as_target = read_side(endpoint, selection, true);
    ASSERT_TRUE(as_target) << as_target.error().detail_text();
    app::ports::GitMaterialization empty;
    empty.commit = repo.head();
    EXPECT_EQ(as_target->report, empty);
    EXPECT_TRUE(as_target->components.empty());
    auto as_source = read_side(endpoint, selection, false);
    ASSERT_FALSE(as_source);
    EXPECT_EQ(as_source.error(), app::WorkflowFailure::operation(kNotSfdx));
    auto listing = ports_->git_component_listing(endpoint, std::nullopt, MetadataType::ApexClass, never_);
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), app::WorkflowFailure::operation(kNotSfdx));
    auto containers = ports_->git_container_listing(endpoint, never_);
    ASSERT_TRUE(containers) << containers.error().detail_text();
    EXPECT_TRUE(containers->empty());
    auto documents = ports_->git_container_reading(endpoint, {{domain::FlsContainerKind::Profile, "Admin"}}, never_);
    ASSERT_TRUE(documents) << documents.error().detail_text();
    EXPECT_TRUE(documents->empty());
    EXPECT_EQ(adapter_.reporter->stages(), (Names{"retrievingMetadata", "retrievingMetadata", "listingObjects"}));
}

// Only a missing project file makes a target empty: a project file that is there but gives no package
// directory, or that cannot be read as it stands, fails the target as it fails the source, each with
// the side named (or the reader's own sentence); so do the container ports of the target.
TEST_F(GitPortsTest, ATargetWhoseProjectFileCannotBeUsedIsNeverEmpty) {
    struct Case {
        std::string name;
        // The project file's bytes; none: a link to a good project file; "/": a folder holding a good
        // project file; "160000": a submodule (an empty folder in the working tree, as git leaves one).
        std::optional<std::string> project;
        // With "{side}" for the side and "{branch}" for the branch.
        std::string message;
    };
    const std::vector<Case> cases = {
        {"not JSON", "not json",
         "The {side} branch {branch} has an sfdx-project.json that lists no package directory."},
        {"no package directory", R"({"packageDirectories":[]})",
         "The {side} branch {branch} has an sfdx-project.json that lists no package directory."},
        {"only unsafe package directories", R"({"packageDirectories":[{"path":"/etc"},{"path":"../x"}]})",
         "The {side} branch {branch} lists package directories, but none of them is a safe relative path: etc, ../x"},
        {"not UTF-8", std::string(R"({"packageDirectories":[{"path":"caf)") + "\xe9" + R"("}]})",
         "sfdx-project.json in {branch} is not UTF-8 text."},
        {"a link", std::nullopt, "The repository entry at this metadata path is not a regular file: sfdx-project.json"},
        {"a folder", "/", "The repository entry at this metadata path is not a regular file: sfdx-project.json"},
        {"a submodule", "160000",
         "The repository entry at this metadata path is not a regular file: sfdx-project.json"},
    };
    const app::compare::CompareSelection selection{{MetadataType::ApexClass, {"A"}}};
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        GitRepo repo(adapter_.dir.path(), "repo-" + std::to_string(index));
        write_class(repo, "A");
        if (c.project == "/") {
            repo.write("sfdx-project.json/sfdx-project.json", kProject);
        } else if (c.project == "160000") {
            repo.git({"update-index", "--add", "--cacheinfo",
                      "160000,1111111111111111111111111111111111111111,sfdx-project.json"});
            std::filesystem::create_directory(repo.path() / "sfdx-project.json");
        } else if (c.project) {
            repo.write("sfdx-project.json", *c.project);
        } else {
            repo.write("real.json", kProject);
            std::filesystem::create_symlink("real.json", repo.path() / "sfdx-project.json");
        }
        repo.commit_all("unusable project file");
        repo.git({"branch", "other"});
        // The checked-out branch from the working tree, the other one at its commit.
        for (const std::string& branch : {repo.branch(), std::string("other")}) {
            SCOPED_TRACE(branch);
            const DeployEndpoint endpoint = git_endpoint(repo.path(), local(branch, branch != "other"));
            const auto expected = [&](std::string_view side) {
                std::string text = c.message;
                if (const std::size_t at = text.find("{side}"); at != std::string::npos) text.replace(at, 6, side);
                if (const std::size_t at = text.find("{branch}"); at != std::string::npos) text.replace(at, 8, branch);
                return app::WorkflowFailure::operation(text);
            };
            auto as_target = read_side(endpoint, selection, true);
            ASSERT_FALSE(as_target);
            EXPECT_EQ(as_target.error(), expected("target"));
            auto as_source = read_side(endpoint, selection, false);
            ASSERT_FALSE(as_source);
            EXPECT_EQ(as_source.error(), expected("source"));
            auto containers = ports_->git_container_listing(endpoint, never_);
            ASSERT_FALSE(containers);
            EXPECT_EQ(containers.error(), expected("target"));
            auto documents =
                ports_->git_container_reading(endpoint, {{domain::FlsContainerKind::Profile, "Admin"}}, never_);
            ASSERT_FALSE(documents);
            EXPECT_EQ(documents.error(), expected("target"));
        }
    }
}

// In the working tree of the checked-out branch, a project file that is there but cannot be opened (a
// socket, which even root cannot open) fails the target as it fails the source.
TEST_F(GitPortsTest, ATargetWhoseProjectFileCannotBeOpenedIsNeverEmpty) {
    GitRepo repo(adapter_.dir.path(), "socket-repo");
    write_class(repo, "A");
    repo.commit_all("no project file yet");
    ASSERT_EQ(::mknod((repo.path() / "sfdx-project.json").c_str(), S_IFSOCK | 0600, 0), 0);
    const DeployEndpoint endpoint = git_endpoint(repo.path(), local(repo.branch(), true));
    const app::WorkflowFailure refused = app::WorkflowFailure::operation(
        "The repository entry at this metadata path is not a regular file: sfdx-project.json");
    for (const bool target_side : {true, false}) {
        SCOPED_TRACE(target_side ? "target" : "source");
        auto read = read_side(endpoint, {{MetadataType::ApexClass, {"A"}}}, target_side);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), refused);
    }
    auto containers = ports_->git_container_listing(endpoint, never_);
    ASSERT_FALSE(containers);
    EXPECT_EQ(containers.error(), refused);
}

TEST_F(GitPortsTest, ATargetWhoseProjectFileMayNotBeReadIsNeverEmpty) {
    GitRepo repo(adapter_.dir.path(), "locked-repo");
    const testing::ModeBitsBind bound;  // root too is held to the permission bits
    if (!bound.holds()) AMBREL_SKIP_UNLESS_CI(bound.why_not());
    repo.write("sfdx-project.json", kProject);
    write_class(repo, "A");
    repo.commit_all("initial");
    std::filesystem::permissions(repo.path() / "sfdx-project.json", std::filesystem::perms::none);
    const DeployEndpoint endpoint = git_endpoint(repo.path(), local(repo.branch(), true));
    auto read = read_side(endpoint, {{MetadataType::ApexClass, {"A"}}}, true);
    auto documents = ports_->git_container_reading(endpoint, {{domain::FlsContainerKind::Profile, "Admin"}}, never_);
    std::filesystem::permissions(repo.path() / "sfdx-project.json", std::filesystem::perms::owner_read);
    const app::WorkflowFailure refused = app::WorkflowFailure::operation("sfdx-project.json in " + repo.branch() +
                                                                         " cannot be read: permission denied.");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), refused);
    ASSERT_FALSE(documents);
    EXPECT_EQ(documents.error(), refused);
}

TEST_F(GitPortsTest, ReadingGivesTheSelectedComponentsOfTheBranch) {
    auto repo = project();
    auto written = read_side(git_endpoint(repo->path(), local("other")), {{MetadataType::ApexClass, {"A"}}}, true);
    ASSERT_TRUE(written) << written.error().detail_text();
    EXPECT_EQ(body_of(written->components, "A"), "class A {}");
}

// What the branch cannot give comes back apart: a class that is not UTF-8 with its sentence, and each
// name of a selected type that the listing refused as one warning (once, even when it is selected).
TEST_F(GitPortsTest, ReadingGivesUnreadableComponentsApartAndNamesRefusedNames) {
    auto repo = project();
    repo->write(std::string(kClasses) + "Latin.cls", "class Latin { String s = 'caf\xe9'; }");
    repo->write(std::string(kClasses) + "Latin.cls-meta.xml", kNamespacedClassMeta);
    write_class(*repo, "Bad\"Quote");
    write_class(*repo, "Line\nFeed");
    repo->commit_all("unusable");
    auto read = read_side(git_endpoint(repo->path(), local(repo->branch(), true)),
                          {{MetadataType::ApexClass, {"A", "Latin", "Line\nFeed"}}}, false);
    ASSERT_TRUE(read) << read.error().detail_text();
    const app::ports::GitMaterialization* written = &read->report;
    EXPECT_EQ(written->warnings,
              (Names{"Line Feed (ApexClass) was skipped: its name is not a valid member name of its type.",
                     "Bad\"Quote (ApexClass) was skipped: its name is not a valid member name of its type."}));
    EXPECT_EQ(
        written->not_comparable,
        (std::map<MetadataType, std::map<std::string, std::string>>{
            {MetadataType::ApexClass,
             {{"Latin", "force-app/main/default/classes/Latin.cls in " + repo->branch() + " is not UTF-8 text."}}}}));
    EXPECT_EQ(written->skipped, (app::compare::CompareSelection{{MetadataType::ApexClass, {"Latin", "Line\nFeed"}}}));
    EXPECT_EQ(body_of(read->components, "A"), "class A {}");
    EXPECT_EQ(body_of(read->components, "Latin"), std::nullopt);
}

// A branch whose objects the repository does not hold (a partial clone that cannot fetch, a damaged
// repository) hides nothing: a class whose content is gone is not comparable, never absent, and a target
// whose project file is gone fails instead of comparing as empty.
TEST_F(GitPortsTest, ReadingABranchWhoseContentIsGoneHidesNothing) {
    auto repo = project();
    repo->git({"checkout", "-q", "other"});
    repo->write(std::string(kClasses) + "Gone.cls", "class Gone { /* only on other */ }");
    repo->write(std::string(kClasses) + "Gone.cls-meta.xml", kNamespacedClassMeta);
    repo->commit_all("a class whose content goes");
    repo->git({"checkout", "-q", "-"});
    ASSERT_TRUE(repo->drop_object("other:" + std::string(kClasses) + "Gone.cls"));
    const DeployEndpoint endpoint = git_endpoint(repo->path(), local("other"));
    auto read = read_side(endpoint, {{MetadataType::ApexClass, {"A", "Gone"}}}, true);
    ASSERT_TRUE(read) << read.error().detail_text();
    EXPECT_EQ(read->report.not_comparable,
              (std::map<MetadataType, std::map<std::string, std::string>>{
                  {MetadataType::ApexClass,
                   {{"Gone", std::string(kClasses) +
                                 "Gone.cls in other cannot be read: the repository does not hold its content."}}}}));
    EXPECT_EQ(body_of(read->components, "A"), "class A {}");

    // The session keeps what it read of an object id; a session that starts once the project file's content
    // is gone meets the loss.
    ASSERT_TRUE(repo->drop_object("other:sfdx-project.json"));
    const server::wiring::test::AdapterContext next_session;
    const auto next_ports = make_git_dependencies(next_session.context);
    auto as_target = read_side(endpoint, {{MetadataType::ApexClass, {"A"}}}, true, next_ports.get());
    ASSERT_FALSE(as_target);
    EXPECT_EQ(as_target.error(),
              app::WorkflowFailure::operation(
                  "sfdx-project.json in other cannot be read: the repository does not hold its content."));
}

// The compare keeps the commit it read of a side, so that the deploy can tell whether the branch moved.
TEST_F(GitPortsTest, ReadingGivesTheCommitRead) {
    auto repo = project();
    const std::string head = repo->head();
    repo->git({"checkout", "-q", "other"});
    write_class(*repo, "OnOther");
    const std::string other = repo->commit_all("other moves on");
    repo->git({"checkout", "-q", "-"});
    write_class(*repo, "Uncommitted");
    GitRepo fresh(adapter_.dir.path(), "fresh");
    fresh.write("sfdx-project.json", kProject);
    write_class(fresh, "A");
    struct Case {
        std::string name;
        DeployEndpoint endpoint;
        std::optional<std::string> commit;
    };
    const std::vector<Case> cases{
        {"a branch", git_endpoint(repo->path(), local("other")), other},
        {"the working tree", git_endpoint(repo->path(), local(repo->branch(), true)), head},
        {"a new branch from a base", git_endpoint(repo->path(), GitBranchRef{"new", {}, "other", false, true}), other},
        {"a new branch from HEAD", git_endpoint(repo->path(), GitBranchRef{"new", {}, {}, false, true}), head},
        {"a repository without a commit", git_endpoint(fresh.path(), local(fresh.branch(), true)), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = read_side(c.endpoint, {{MetadataType::ApexClass, {"A"}}}, false);
        ASSERT_TRUE(written) << written.error().detail_text();
        EXPECT_EQ(written->report.commit, c.commit);
    }
}

// The commit the compare read travels to the deploy: a change made to a destination since refuses it
// with nothing written.
TEST_F(GitPortsTest, ACommitRefusesWhatChangedSinceTheCompare) {
    auto repo = project();
    const DeployEndpoint target = git_endpoint(repo->path(), local("other"));
    auto read = read_side(target, {{MetadataType::ApexClass, {"A"}}}, false);
    ASSERT_TRUE(read) << read.error().detail_text();
    repo->git({"checkout", "-q", "other"});
    repo->write(std::string(kClasses) + "A.cls", "class A { /* since the compare */ }");
    const std::string later = repo->commit_all("since the compare");
    repo->git({"checkout", "-q", "-"});
    domain::ComponentDifference row;
    row.source.key = {MetadataType::ApexClass, "A"};
    row.source.document = "<ApexClass/>";
    row.source.body = domain::ComponentBody{{}, "class A { /* reviewed */ }"};
    row.change = domain::ChangeKind::Update;
    auto summary = ports_->git_commit(target, {row}, {}, "dev", read->report.commit, {}, never_);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), app::WorkflowFailure::operation(
                                   "other changed since the compare in force-app/main/default/classes/A.cls; compare "
                                   "again."));
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "other"})), later);
    EXPECT_TRUE(adapter_.leftovers().empty());
}

TEST_F(GitPortsTest, AnOrgEndpointIsRefusedWithTheSideNamed) {
    const DeployEndpoint org = dev_org_endpoint();
    const auto validation = [](std::string_view text) {
        return app::WorkflowFailure::single(FailureKind::Validation, text);
    };
    auto listing = ports_->git_component_listing(org, std::nullopt, MetadataType::ApexClass, never_);
    EXPECT_EQ(listing.error(), validation("The selected source is not a git repository."));
    auto read = ports_->git_compare_reading(org, org, {}, {}, {}, std::nullopt, never_);
    EXPECT_EQ(read.error(), validation("The selected side is not a git repository."));
    auto containers = ports_->git_container_listing(org, never_);
    EXPECT_EQ(containers.error(), validation("The selected side is not a git repository."));
    auto documents = ports_->git_container_reading(org, {}, never_);
    EXPECT_EQ(documents.error(), validation("The selected side is not a git repository."));
    auto commit = ports_->git_commit(org, {}, {}, "dev", std::nullopt, {}, never_);
    EXPECT_EQ(commit.error(), validation("The selected target is not a git repository."));
    EXPECT_TRUE(adapter_.reporter->events().empty());
}

TEST_F(GitPortsTest, InspectionAndInitialisation) {
    auto repo = project();
    auto inspection = ports_->repo_inspection(repo->path() / "force-app", never_);
    ASSERT_TRUE(inspection) << inspection.error().detail_text();
    EXPECT_EQ(inspection->current_branch, repo->branch());
    EXPECT_TRUE(inspection->has_sfdx_project);

    EXPECT_FALSE(ports_->repo_init_check(repo->path() / "force-app", never_));
    auto inside = ports_->repo_initialization(repo->path() / "force-app", never_);
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().kind, FailureKind::Operation);

    const std::filesystem::path fresh = adapter_.dir.path() / "fresh";
    std::filesystem::create_directories(fresh);
    EXPECT_TRUE(ports_->repo_init_check(fresh, never_));
    auto created = ports_->repo_initialization(fresh, never_);
    ASSERT_TRUE(created) << created.error().detail_text();
    EXPECT_FALSE(created->has_sfdx_project);
    EXPECT_TRUE(std::filesystem::exists(fresh / ".git"));
}

// The inspection finds the repository, its checked-out branch (none where HEAD is detached) and HEAD's commit in
// one git run, then lists the branches and reads the project file; a repository without a commit, which fails
// that run, is asked step by step, its branch the one its first commit makes.
TEST_F(GitPortsTest, TheInspectionFindsTheRepositoryAndItsBranchInOneRun) {
    auto repo = project();
    GitRepo detached(adapter_.dir.path(), "detached");
    detached.write("sfdx-project.json", std::string(kProject));
    detached.commit_all("project");
    detached.git({"checkout", "-q", "--detach"});
    GitRepo empty(adapter_.dir.path(), "empty");
    struct Case {
        std::string name;
        std::filesystem::path folder;
        std::optional<std::string> current;
        bool has_project;
        Names processes;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"a branch checked out", repo->path() / "force-app", repo->branch(), true,
         {"rev-parse", "for-each-ref", "config", "ls-files", "diff-files", "cat-file", "rev-parse"}},
        {"a detached HEAD", detached.path(), std::nullopt, true,
         {"rev-parse", "for-each-ref", "cat-file", "rev-parse"}},
        {"a repository without a commit", empty.path(), empty.branch(), false,
         {"rev-parse", "rev-parse", "rev-parse", "rev-parse", "symbolic-ref", "for-each-ref", "config", "ls-files",
          "rev-parse"}},
    };
    // clang-format on
    const CountedGit git(adapter_.dir.path() / "counted-git");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        git.clear();
        auto inspection = ports_->repo_inspection(c.folder, never_);
        ASSERT_TRUE(inspection) << inspection.error().detail_text();
        EXPECT_EQ(inspection->current_branch, c.current);
        EXPECT_EQ(inspection->has_sfdx_project, c.has_project);
        const Names calls = git.calls();
        EXPECT_EQ(subcommands(calls), c.processes) << calls_text(calls);
    }
}

TEST_F(GitPortsTest, ContainersOfABranch) {
    auto repo = project();
    repo->write("force-app/main/default/profiles/Admin.profile-meta.xml", "<Profile/>");
    repo->write("force-app/main/default/permissionsets/ns__Sales.permissionset-meta.xml", "<PermissionSet/>");
    repo->commit_all("containers");
    const DeployEndpoint endpoint = git_endpoint(repo->path(), local(repo->branch()));
    auto files = ports_->git_container_listing(endpoint, never_);
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, (std::vector<app::ports::FlsContainerFile>{{domain::FlsContainerKind::PermissionSet, "ns__Sales"},
                                                                 {domain::FlsContainerKind::Profile, "Admin"}}));
    auto documents = ports_->git_container_reading(
        endpoint, {{domain::FlsContainerKind::Profile, "Admin"}, {domain::FlsContainerKind::Profile, "Missing"}},
        never_);
    ASSERT_TRUE(documents);
    EXPECT_EQ(*documents,
              (app::ports::ContainerDocuments{{{domain::FlsContainerKind::Profile, "Admin"}, "<Profile/>"}}));
}

// A container the branch's .forceignore excludes is none the CLI sees: the container screen never offers
// it as the branch's, on either side.
TEST_F(GitPortsTest, ContainersTheRulesExcludeAreNotListed) {
    auto repo = project();
    repo->write(".forceignore", "**/profiles/**\n**/permissionsets/Hidden*\n");
    repo->write("force-app/main/default/profiles/Admin.profile-meta.xml", "<Profile/>");
    repo->write("force-app/main/default/permissionsets/Hidden.permissionset-meta.xml", "<PermissionSet/>");
    repo->write("force-app/main/default/permissionsets/Sales.permissionset-meta.xml", "<PermissionSet/>");
    repo->commit_all("containers the rules exclude");
    repo->git({"branch", "copy"});
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "working tree" : "ref");
        auto files = ports_->git_container_listing(
            git_endpoint(repo->path(), local(current ? repo->branch() : "copy", current)), never_);
        ASSERT_TRUE(files) << files.error().detail_text();
        EXPECT_EQ(*files,
                  (std::vector<app::ports::FlsContainerFile>{{domain::FlsContainerKind::PermissionSet, "Sales"}}));
    }
}

// The bundle files a git target's rules exclude where it keeps the bundle are part of neither side's
// compare: taken out of the other git side and of an org source's retrieved folder, as are those a git
// source's rules exclude; a bundle's definition always stays, a bundle no git side keeps is judged by none,
// and an org target leaves both sides as they are.
TEST_F(GitPortsTest, BundleFilesEitherSidesRulesExcludeLeaveBothSides) {
    auto repo = project();
    const std::string lwc = "force-app/main/default/lwc/";
    for (const std::string file : {"card.js", "card.js-meta.xml", "card.svg", "deep/x.svg"}) {
        repo->write(lwc + "card/" + file, "x");
    }
    repo->commit_all("a bundle");
    repo->git({"branch", "-f", "other"});
    repo->git({"checkout", "-q", "-b", "rules"});
    repo->write(".forceignore", "**/*.svg\n**/*-meta.xml\n");
    repo->commit_all("rules that exclude pictures and definitions");
    repo->git({"checkout", "-q", "-"});
    // The checked-out branch's bundle differs, so that it is read beside the other branch's.
    repo->write(lwc + "card/card.js", "changed");
    const app::compare::CompareSelection selection{{MetadataType::LightningComponentBundle, {"card", "fresh"}}};
    // An org's retrieved folder: both bundles, every kind of file.
    const auto retrieved = [&](const std::string& name) {
        const std::filesystem::path folder = adapter_.dir.path() / name;
        for (const std::string bundle : {"card", "fresh"}) {
            for (const std::string file : {".js", ".js-meta.xml", ".svg", "/deep/x.svg"}) {
                const std::filesystem::path path = folder / "lwc" / bundle / (bundle + file);
                std::filesystem::create_directories(path.parent_path());
                std::ofstream(path) << "x";
            }
        }
        return folder;
    };
    const auto left = [](const std::filesystem::path& folder) {
        Names files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(folder).generic_string());
        }
        std::ranges::sort(files);
        return files;
    };
    const Names everything{"card.js", "card.js-meta.xml", "card.svg", "deep/x.svg"};
    const Names pruned{"card.js", "card.js-meta.xml"};
    struct Case {
        std::string name;
        DeployEndpoint source;
        DeployEndpoint target;
        // The git side whose card bundle is looked at, and the files it keeps.
        app::ports::CompareSide side;
        Names left;
    };
    const Case cases[] = {
        {"an org source", dev_org_endpoint(), git_endpoint(repo->path(), local("rules")),
         app::ports::CompareSide::Source, pruned},
        {"a git source", git_endpoint(repo->path(), local("other")), git_endpoint(repo->path(), local("rules")),
         app::ports::CompareSide::Source, pruned},
        {"a git source's rules", git_endpoint(repo->path(), local("rules")), git_endpoint(repo->path(), local("other")),
         app::ports::CompareSide::Target, pruned},
        {"neither side's rules", git_endpoint(repo->path(), local("other")),
         git_endpoint(repo->path(), local(repo->branch(), true)), app::ports::CompareSide::Source, everything},
        {"an org target", git_endpoint(repo->path(), local("other")), dev_org_endpoint(),
         app::ports::CompareSide::Source, everything},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = retrieved(c.name);
        auto read = ports_->git_compare_reading(c.source, c.target, selection, {},
                                                {adapter_.dir.path() / "s", adapter_.dir.path() / "t"}, folder, never_);
        ASSERT_TRUE(read) << read.error().detail_text();
        if (!c.source.is_git()) {
            EXPECT_EQ(left(folder),
                      (Names{"lwc/card/card.js", "lwc/card/card.js-meta.xml", "lwc/fresh/fresh.js",
                             "lwc/fresh/fresh.js-meta.xml", "lwc/fresh/fresh.svg", "lwc/fresh/fresh/deep/x.svg"}));
            continue;
        }
        // A git source leaves an org's folder alone.
        EXPECT_EQ(left(folder).size(), 8u);
        auto bundles = read->sources->components(MetadataType::LightningComponentBundle, c.side);
        ASSERT_TRUE(bundles) << bundles.error().detail_text();
        ASSERT_EQ(bundles->size(), 1u);
        Names files;
        for (const auto& [file, text] : bundles->front().bundle_files) files.push_back(file);
        EXPECT_EQ(files, c.left);
    }
}

TEST_F(GitPortsTest, TheWorkspaceOfAGitCompareLiesBelowTheWorkspaceRoot) {
    auto workspace = ports_->workspace_creation();
    ASSERT_TRUE(workspace) << workspace.error().detail_text();
    EXPECT_EQ((*workspace)->root().parent_path(), adapter_.root / "quillary");
    EXPECT_TRUE(std::filesystem::exists((*workspace)->source_project() / "sfdx-project.json"));
    ASSERT_TRUE((*workspace)->close());
    EXPECT_TRUE(adapter_.leftovers().empty());
}

// A commit to a branch checked out nowhere is made from git's objects: no worktree is made, the branch moves to
// the commit, the working tree (another branch) is left alone, and nothing of the deploy stays in the workspace.
TEST_F(GitPortsTest, ACommitIsMadeWithoutAWorktreeAndLeavesNothing) {
    auto repo = project();
    domain::ComponentDifference row;
    row.source.key = {MetadataType::ApexClass, "New"};
    row.source.document = "<ApexClass/>";
    row.source.body = domain::ComponentBody{{}, "class New {}"};
    row.change = domain::ChangeKind::Add;
    const std::string before = repo->head();
    const std::string worktrees = repo->git({"worktree", "list", "--porcelain"});
    const DeployEndpoint target = git_endpoint(repo->path() / "force-app", local("other"));
    auto summary = ports_->git_commit(target, {row}, {}, "dev", repo->head(), {}, never_);
    ASSERT_TRUE(summary) << summary.error().detail_text();
    EXPECT_FALSE(std::filesystem::exists(repo->path() / ".git/worktrees"));
    EXPECT_EQ(repo->git({"worktree", "list", "--porcelain"}), worktrees);
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "other"})), summary->commit);
    EXPECT_EQ(repo->git({"show", "other:force-app/main/default/classes/New.cls"}), "class New {}");
    EXPECT_EQ(repo->head(), before);
    EXPECT_TRUE(std::filesystem::is_directory(adapter_.root / "quillary"));
    EXPECT_TRUE(adapter_.leftovers().empty());
    EXPECT_EQ(adapter_.reporter->stages(), (Names{"deployingPackage"}));
    EXPECT_EQ(adapter_.reporter->events()[0].detail, "force-app@other");
}

TEST_F(GitPortsTest, ACommitFailsWhenTheWorktreeFolderCannotBeMade) {
    auto repo = project();
    std::filesystem::create_directories(adapter_.root);
    std::ofstream(adapter_.root / "quillary") << "a file in the way";
    auto summary =
        ports_->git_commit(git_endpoint(repo->path(), local("other")), {}, {}, "dev", std::nullopt, {}, never_);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().kind, FailureKind::Operation);
    EXPECT_EQ(summary.error().first_message(), std::make_error_code(std::errc::not_a_directory).message());
}

}  // namespace
}  // namespace ambrel::server::wiring
