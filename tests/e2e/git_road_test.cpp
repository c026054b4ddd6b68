// The demo's road end to end: ambrel-server driven over stdio by the pinned JSON-RPC client compares
// two branches of a real repository and deploys every deployable row to the target branch. Checked
// with real git: one new commit with the deploy's message, each deployed file byte-equal to the
// source branch's, every other file unchanged, no worktree left and the checked-out branch untouched.
// Run once with the source branch checked out (the target checked out nowhere) and once
// with the target branch checked out (through the working tree).

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

// The files the source branch adds or changes; its one deletion is never deployed.
const std::set<std::string> kDeployedFiles = {
    "force-app/main/default/classes/WarrantyService.cls",
    "force-app/main/default/classes/WarrantyService.cls-meta.xml",
    "force-app/main/default/layouts/Product__c-Product Layout.layout-meta.xml",
    "force-app/main/default/objects/Product__c/fields/Description__c.field-meta.xml",
    "force-app/main/default/objects/Product__c/fields/Warranty__c.field-meta.xml",
    "force-app/main/default/objects/Warranty__c/Warranty__c.object-meta.xml",
};
constexpr std::string_view kDeletedOnSource =
    "force-app/main/default/objects/Product__c/fields/Charger__c.field-meta.xml";
constexpr std::size_t kDeployedComponents = 5;

void put_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string blob(const std::filesystem::path& repo, const std::string& rev, const std::string& file) {
    return run_git(repo, {"show", rev + ":" + file});
}

struct Case {
    std::string_view checkout;
};

class GitRoad : public ::testing::TestWithParam<Case> {};

TEST_P(GitRoad, DeploysTheDemoSelectionAsOneCommit) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const auto repo = root.path() / "ebikes";
    const auto made = make_demo_repo(repo, GetParam().checkout);
    ASSERT_EQ(made.exit_code, 0) << made.out;
    const std::string source(kSourceBranch);
    const std::string target(kTargetBranch);
    const std::string before = trimmed(run_git(repo, {"rev-parse", target}));
    const std::string current = trimmed(run_git(repo, {"branch", "--show-current"}));
    const std::string head_before = trimmed(run_git(repo, {"rev-parse", "HEAD"}));
    const std::string source_rev = trimmed(run_git(repo, {"rev-parse", source}));

    const auto demo = run_demo(root.path(), repo);
    ASSERT_EQ(demo.exit_code, 0) << demo.out;

    // One new commit on the target, its parent the old tip, with the deploy's message naming the source
    // by its label (the repository folder's name, "@", the branch).
    const std::string after = trimmed(run_git(repo, {"rev-parse", target}));
    EXPECT_EQ(lines(run_git(repo, {"rev-list", before + ".." + after})).size(), 1u);
    EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", after + "^"})), before);
    EXPECT_EQ(trimmed(run_git(repo, {"log", "-1", "--format=%s", after})),
              "Quillary: " + std::to_string(kDeployedComponents) + " component(s) from ebikes@" + source);

    // Exactly the deployed files changed, each byte-equal to the source branch's.
    const auto changed = lines(run_git(repo, {"diff", "--name-only", before, after}));
    EXPECT_EQ(std::set<std::string>(changed.begin(), changed.end()), kDeployedFiles);
    for (const auto& file : kDeployedFiles) {
        SCOPED_TRACE(file);
        EXPECT_EQ(blob(repo, after, file), blob(repo, source_rev, file));
    }
    // The deletion is not deployed: the target keeps the file as it was.
    EXPECT_EQ(blob(repo, after, std::string(kDeletedOnSource)), blob(repo, before, std::string(kDeletedOnSource)));

    // No worktree left, the same branch checked out, a clean working tree, the source untouched.
    std::size_t worktrees = 0;
    for (const auto& line : lines(run_git(repo, {"worktree", "list", "--porcelain"}))) {
        if (line.starts_with("worktree ")) ++worktrees;
    }
    EXPECT_EQ(worktrees, 1u);
    EXPECT_FALSE(std::filesystem::exists(repo / ".git" / "worktrees") &&
                 !std::filesystem::is_empty(repo / ".git" / "worktrees"));
    EXPECT_EQ(trimmed(run_git(repo, {"branch", "--show-current"})), current);
    EXPECT_EQ(run_git(repo, {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", source})), source_rev);
    if (current == target) {
        EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", "HEAD"})), after);
    } else {
        EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", "HEAD"})), head_before);
    }

    // The driver printed both tables and the new commit.
    EXPECT_NE(demo.out.find("Differences between"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("CustomObject:Warranty__c"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("New commit on " + target + ": " + after), std::string::npos) << demo.out;
}

INSTANTIATE_TEST_SUITE_P(Checkouts, GitRoad, ::testing::Values(Case{"source"}, Case{"target"}), [](const auto& info) {
    return std::string(info.param.checkout) == "source" ? std::string("SourceCheckedOut")
                                                        : std::string("TargetCheckedOut");
});

// A workspace root given relative ("ws", or "." for the folder itself), as a front end started in a folder of its
// own may give it: the server takes it against its own folder, where its workspaces go, the deploy to a branch
// checked out nowhere commits, and nothing of the server's is made inside the repository.
TEST(GitRoadWorkspace, ARelativeWorkspaceRootLiesInTheServersOwnFolder) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const std::string root : {"ws", "."}) {
        SCOPED_TRACE(root);
        TempDir dir;
        const auto repo = dir.path() / "ebikes";
        const auto made = make_demo_repo(repo, "source");
        ASSERT_EQ(made.exit_code, 0) << made.out;
        const auto folder = dir.path() / "desktop";
        std::filesystem::create_directories(folder);
        const std::string target(kTargetBranch);
        const std::string before = trimmed(run_git(repo, {"rev-parse", target}));

        const auto demo = run_demo(root, repo, {}, folder);
        ASSERT_EQ(demo.exit_code, 0) << demo.out;
        EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", target + "^"})), before);
        EXPECT_TRUE(std::filesystem::is_directory(folder / root / "quillary"));
        EXPECT_FALSE(std::filesystem::exists(repo / "quillary"));
        EXPECT_FALSE(std::filesystem::exists(repo / "ws"));
        EXPECT_EQ(run_git(repo, {"status", "--porcelain", "--untracked-files=all", "--ignored"}), "");
    }
}

// What a branch cannot give as it stands never reaches the target and never stops the compare: a class
// the source branch holds in Latin-1 is a row that is not comparable (with the reader's sentence, not
// deployable, nothing of it committed); two files whose names are not UTF-8 are counted in one warning;
// classes whose names the member-name rule refuses are each named (sanitised) in a warning. Every other
// row is deployed byte for byte. Read at a ref (the target checked out) and from the working tree (the
// source checked out).
TEST(GitRoadBytes, UnusableFilesOfABranchAreShownOrWarnedAndTheOtherRowsDeployExactly) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string classes = "force-app/main/default/classes/";
    const std::string latin = classes + "LatinService.cls";
    const std::string class_meta =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ApexClass xmlns=\"http://soap.sforce.com/2006/04/"
        "metadata\">\n    <apiVersion>65.0</apiVersion>\n    <status>Active</status>\n</ApexClass>\n";
    // Names that are not UTF-8, and names of classes that the member-name rule refuses.
    // clang-format off
    const std::vector<std::string> odd_files = {"Bad\xff" "One.cls", "Bad\xfe" "Two.cls", "Bad\"Quote.cls",
                                                "Bad\"Quote.cls-meta.xml", "...cls", "Line\nFeed.cls"};
    // clang-format on
    for (const std::string_view checkout : {"target", "source"}) {
        SCOPED_TRACE(checkout);
        TempDir root;
        const auto repo = root.path() / "ebikes";
        const auto made = make_demo_repo(repo, checkout);
        ASSERT_EQ(made.exit_code, 0) << made.out;
        const std::string source(kSourceBranch);
        const std::string target(kTargetBranch);
        if (checkout == "target") run_git(repo, {"checkout", "-q", source});
        put_bytes(repo / latin, "public class LatinService { String s = 'caf\xe9'; }\n");
        put_bytes(repo / (latin + "-meta.xml"), class_meta);
        for (const std::string& file : odd_files) put_bytes(repo / (classes + file), "public class Odd {}\n");
        run_git(repo, {"add", "-A"});
        run_git(repo, {"-c", "user.name=Ambrel Test", "-c", "user.email=test@ambrel.invalid", "commit", "-q", "-m",
                       "Latin-1 class and odd names"});
        if (checkout == "target") run_git(repo, {"checkout", "-q", target});
        const std::string before = trimmed(run_git(repo, {"rev-parse", target}));
        const std::string source_rev = trimmed(run_git(repo, {"rev-parse", source}));

        const auto report_path = root.path() / "report.json";
        const auto demo =
            run_demo(root.path(), repo,
                     {"--select", "CustomField=Product__c,Warranty__c", "--select", "Layout=Product__c-Product Layout",
                      "--select", "ApexClass=WarrantyService,LatinService", "--report", report_path.string()});
        ASSERT_EQ(demo.exit_code, 0) << demo.out;
        const boost::json::object report = boost::json::parse(read_file(report_path)).as_object();

        // The Latin-1 class: one row, not comparable, not deployable, with the reader's sentence.
        const std::string sentence = latin + " in " + source + " is not UTF-8 text.";
        std::size_t latin_rows = 0;
        for (const auto& value : report.at("rows").as_array()) {
            const auto& row = value.as_object();
            if (row.at("name") != "LatinService") continue;
            ++latin_rows;
            EXPECT_EQ(row.at("metadataType"), "ApexClass");
            EXPECT_EQ(row.at("change"), "NOT_COMPARABLE");
            EXPECT_EQ(row.at("deployable"), false);
            EXPECT_EQ(row.at("canDeploy"), false);
            EXPECT_EQ(row.at("blockReason"), sentence.c_str());
            EXPECT_EQ(row.at("summary"), sentence.c_str());
        }
        EXPECT_EQ(latin_rows, 1u) << demo.out;
        for (const auto& value : report.at("results").as_array()) {
            EXPECT_NE(value.as_object().at("name"), "LatinService") << demo.out;
        }

        // One warning counts both names that are not UTF-8; each refused name is named once.
        const auto count = [&demo](std::string_view text) {
            std::size_t found = 0;
            for (std::size_t at = demo.out.find(text); at != std::string::npos; at = demo.out.find(text, at + 1)) {
                ++found;
            }
            return found;
        };
        EXPECT_EQ(count("file(s) with names that are not UTF-8 were skipped."), 1u) << demo.out;
        EXPECT_EQ(count("warning: 2 file(s) with names that are not UTF-8 were skipped.\n"), 1u) << demo.out;
        // "...cls" is a dot file, which only a .forceignore's default exclusions would leave out: the project
        // has none, so the CLI reads it too, and its name is refused like the others.
        for (const std::string_view name : {"..", "Bad\"Quote", "Line Feed"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(count(fmt::format("warning: {} (ApexClass) was skipped: its name is not a valid member name of "
                                        "its type.\n",
                                        name)),
                      1u)
                << demo.out;
        }
        EXPECT_EQ(count("is not UTF-8 text."), 1u) << demo.out;

        const std::string after = trimmed(run_git(repo, {"rev-parse", target}));
        const auto changed = lines(run_git(repo, {"diff", "--name-only", before, after}));
        EXPECT_EQ(std::set<std::string>(changed.begin(), changed.end()), kDeployedFiles);
        for (const auto& file : kDeployedFiles) {
            SCOPED_TRACE(file);
            EXPECT_EQ(blob(repo, after, file), blob(repo, source_rev, file));
        }
        EXPECT_NE(try_git(repo, {"cat-file", "-e", after + ":" + latin}).exit_code, 0);
        EXPECT_NE(try_git(repo, {"cat-file", "-e", after + ":" + latin + "-meta.xml"}).exit_code, 0);
    }
}

// A target that keeps a class in its second package directory: the compare reads every package
// directory, and the deploy updates the class where the target keeps it instead of writing a second
// copy into the default package directory.
TEST(GitRoadPackageDirectories, AClassKeptInTheSecondPackageDirectoryIsUpdatedThere) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const GitRepo repo(root.path(), "two-dirs");
    const std::string kept = "other/main/default/classes/O.cls";
    const std::string class_meta =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ApexClass xmlns=\"http://soap.sforce.com/2006/04/"
        "metadata\">\n    <apiVersion>65.0</apiVersion>\n    <status>Active</status>\n</ApexClass>\n";
    repo.write("sfdx-project.json",
               "{\n  \"packageDirectories\": [\n    { \"path\": \"force-app\", \"default\": true },\n"
               "    { \"path\": \"other\" }\n  ],\n  \"sourceApiVersion\": \"65.0\"\n}\n");
    repo.write("force-app/main/default/classes/Keep.cls", "public class Keep {}\n");
    repo.write("force-app/main/default/classes/Keep.cls-meta.xml", class_meta);
    repo.write(kept, "public class O { Integer version = 1; }\n");
    repo.write(kept + "-meta.xml", class_meta);
    repo.commit_all("Two package directories");
    repo.git({"branch", "-M", std::string(kTargetBranch)});
    repo.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
    repo.write(kept, "public class O { Integer version = 2; }\n");
    repo.commit_all("O, second version");
    const std::string before = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));

    const auto report_file = root.path() / "report.json";
    const auto demo = run_demo(root.path(), repo.path(), {"--select", "ApexClass=O", "--report", report_file.string()});
    ASSERT_EQ(demo.exit_code, 0) << demo.out;
    const boost::json::object report = boost::json::parse(read_file(report_file)).as_object();
    ASSERT_EQ(report.at("rows").as_array().size(), 1u) << demo.out;
    EXPECT_EQ(text_of(report.at("rows").as_array()[0].as_object(), "change"), "UPDATE");
    ASSERT_EQ(report.at("results").as_array().size(), 1u) << demo.out;
    EXPECT_EQ(text_of(report.at("results").as_array()[0].as_object(), "status"), "SUCCEEDED");

    const std::string after = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
    EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, after})), std::vector<std::string>{kept});
    EXPECT_EQ(repo.git({"show", after + ":" + kept}), "public class O { Integer version = 2; }\n");
    EXPECT_EQ(lines(repo.git({"ls-tree", "-r", "--name-only", after, "--", "force-app/main/default/classes"})),
              (std::vector<std::string>{"force-app/main/default/classes/Keep.cls",
                                        "force-app/main/default/classes/Keep.cls-meta.xml"}));
}

// A source that keeps custom labels in both package directories: each label is compared from the
// document that holds it (a label only the second holds has its row too), one label both hold is named
// once in a warning and compared from the first, and the deploy carries each label's element as that
// document holds it.
TEST(GitRoadPackageDirectories, EachLabelIsComparedFromTheDocumentThatHoldsIt) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const GitRepo repo(root.path(), "two-label-files");
    const std::string labels = "main/default/labels/CustomLabels.labels-meta.xml";
    const auto document = [](std::string_view first, std::string_view second) {
        return fmt::format(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CustomLabels "
            "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    {}\n    {}\n</CustomLabels>\n",
            first, second);
    };
    const auto label = [](std::string_view name, std::string_view value) {
        return fmt::format(
            "<labels>\n        <fullName>{}</fullName>\n        <language>en_US</language>\n"
            "        <protected>false</protected>\n        <shortDescription>{}</shortDescription>\n"
            "        <value>{}</value>\n    </labels>",
            name, name, value);
    };
    repo.write("sfdx-project.json",
               "{\n  \"packageDirectories\": [\n    { \"path\": \"force-app\", \"default\": true },\n"
               "    { \"path\": \"other\" }\n  ],\n  \"sourceApiVersion\": \"65.0\"\n}\n");
    repo.write("force-app/main/default/classes/.gitkeep", "");
    repo.commit_all("Two package directories");
    repo.git({"branch", "-M", std::string(kTargetBranch)});
    repo.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
    const std::string one = label("One", "only  in the first");
    const std::string both_first = label("Both", "from the first");
    const std::string two = label("Two", "only\tin the second");
    repo.write("force-app/" + labels, document(one, both_first));
    repo.write("other/" + labels, document(label("Both", "from the second"), two));
    repo.commit_all("Labels in both package directories");
    const std::string before = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));

    const auto report_file = root.path() / "report.json";
    const auto demo =
        run_demo(root.path(), repo.path(), {"--select", "CustomLabel=Both,One,Two", "--report", report_file.string()});
    ASSERT_EQ(demo.exit_code, 0) << demo.out;
    const boost::json::object report = boost::json::parse(read_file(report_file)).as_object();
    std::map<std::string, std::string> changes;
    for (const auto& row : report.at("rows").as_array()) {
        changes.emplace(text_of(row.as_object(), "name"), text_of(row.as_object(), "change"));
    }
    EXPECT_EQ(changes, (std::map<std::string, std::string>{{"Both", "ADD"}, {"One", "ADD"}, {"Two", "ADD"}}))
        << demo.out;
    const std::string warning = fmt::format(
        "warning: CustomLabel Both is kept in two package directories of {} (force-app/{}, other/{}); compared from "
        "force-app/{}.\n",
        kSourceBranch, labels, labels, labels);
    const std::size_t at = demo.out.find(warning);
    ASSERT_NE(at, std::string::npos) << demo.out;
    // The only one: neither One nor Two is named.
    EXPECT_EQ(demo.out.find("is kept in two package directories"), demo.out.find("is kept in two", at)) << demo.out;
    EXPECT_EQ(demo.out.find("is kept in two", at + warning.size()), std::string::npos) << demo.out;

    const std::string after = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
    EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, after})), std::vector<std::string>{"force-app/" + labels});
    const std::string deployed = repo.git({"show", after + ":force-app/" + labels});
    for (const std::string& element : {one, both_first, two}) {
        EXPECT_NE(deployed.find(element), std::string::npos) << deployed;
    }
    EXPECT_EQ(deployed.find("from the second"), std::string::npos) << deployed;
}

boost::json::object session_step(std::string_view method, boost::json::object params,
                                 std::vector<std::string_view> until) {
    boost::json::object result{{"request", method}, {"params", std::move(params)}};
    boost::json::array kinds;
    for (const auto kind : until) kinds.emplace_back(kind);
    result["until"] = std::move(kinds);
    return result;
}

// A commit lands on the target branch between the compare and the deploy (made elsewhere, as by a
// colleague's push or another terminal). When it changes a file the deploy would write, the deploy is
// refused and writes nothing; when it changes only other files, the deploy goes on top of it and that
// commit is kept.
TEST(GitRoadMovedTarget, ACommitMadeAfterTheCompareIsNeverOverwritten) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string classes = "force-app/main/default/classes/";
    const std::string class_meta =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ApexClass xmlns=\"http://soap.sforce.com/2006/04/"
        "metadata\">\n    <apiVersion>65.0</apiVersion>\n    <status>Active</status>\n</ApexClass>\n";
    struct Case {
        std::string name;
        std::string changed_file;
        bool refused;
    };
    for (const Case& c : {Case{"touches a destination", classes + "A.cls", true},
                          Case{"touches another file", classes + "Other.cls", false}}) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const GitRepo repo(root.path(), "moved");
        repo.write("sfdx-project.json",
                   "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }],\n"
                   "  \"sourceApiVersion\": \"65.0\"\n}\n");
        for (const std::string name : {"A", "Other"}) {
            repo.write(classes + name + ".cls", "public class " + name + " {}\n");
            repo.write(classes + name + ".cls-meta.xml", class_meta);
        }
        repo.commit_all("Sample project");
        repo.git({"branch", "-M", std::string(kTargetBranch)});
        // The commit that will land on the target after the compare, made now on a branch of its own.
        repo.git({"checkout", "-q", "-b", "later"});
        repo.write(c.changed_file, "public class Changed { /* after the compare */ }\n");
        const std::string later = repo.commit_all("After the compare");
        repo.git({"checkout", "-q", "-b", std::string(kSourceBranch), std::string(kTargetBranch)});
        repo.git({"branch", "-D", "later"});
        repo.write(classes + "A.cls", "public class A { Integer reviewed = 1; }\n");
        const std::string source_rev = repo.commit_all("A, reviewed");

        boost::json::array steps{
            session_step("workflow/selectSource", {{"endpoint", git_endpoint(repo.path(), kSourceBranch)}},
                         {"selecting"}),
            session_step("workflow/selectTarget", {{"endpoint", git_endpoint(repo.path(), kTargetBranch)}},
                         {"selecting"}),
            session_step("workflow/selectMetadataType",
                         {{"metadataType", "ApexClass"}, {"currentSelection", boost::json::array{}}}, {"selecting"}),
            session_step("workflow/compare", {{"currentSelection", boost::json::array{"A"}}}, {"reviewing"}),
        };
        steps.push_back(
            boost::json::object{{"run", boost::json::array{"git", "-C", repo.path().string(), "update-ref",
                                                           "refs/heads/" + std::string(kTargetBranch), later}}});
        steps.push_back(
            session_step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", "NONE"}}, {"error", "results"}));
        const auto session = run_session(root.path(), {{"steps", std::move(steps)}});
        ASSERT_EQ(session.exit_code, 0) << session.out;

        const std::string after = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
        if (c.refused) {
            EXPECT_NE(session.out.find(std::string(kTargetBranch) + " changed since the compare in " + classes +
                                       "A.cls; compare again."),
                      std::string::npos)
                << session.out;
            EXPECT_FALSE(session.last_state("results").has_value()) << session.out;
            EXPECT_EQ(after, later);
        } else {
            ASSERT_TRUE(session.last_state("results").has_value()) << session.out;
            EXPECT_EQ(trimmed(repo.git({"rev-parse", after + "^"})), later);
            EXPECT_EQ(lines(repo.git({"diff", "--name-only", later, after})),
                      std::vector<std::string>{classes + "A.cls"});
            EXPECT_EQ(repo.git({"show", after + ":" + classes + "A.cls"}),
                      repo.git({"show", source_rev + ":" + classes + "A.cls"}));
            EXPECT_EQ(repo.git({"show", after + ":" + c.changed_file}),
                      "public class Changed { /* after the compare */ }\n");
        }
        EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_EQ(lines(repo.git({"worktree", "list", "--porcelain"})).front(), "worktree " + repo.path().string());
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e
