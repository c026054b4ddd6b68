// Links and missing content of the target branch, compared and deployed branch to branch through
// ambrel-server and the pinned JSON-RPC client, as the demo driver does, on both roads (through a temporary
// worktree with the source checked out, and in place with the target checked out). What cannot be read or
// written is said as what it is: a package directory that is a committed link is named as a link the
// deploy does not write through, whatever it writes there; a class whose body or -meta.xml is kept as a
// link is a link (not a class without one of them); and a partial clone that lacks the target's files says
// the repository does not hold the branch's content, as the compare says of a file, rather than git's words
// about a fetch it was never allowed.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

constexpr std::string_view kScreenErrorMark = "ended on the error screen: ";

// What the error screen said, without the screen's own first line, or "" when no step ended there.
std::string screen_error(const RunOutput& demo) {
    const std::size_t at = demo.out.find(kScreenErrorMark);
    if (at == std::string::npos) return {};
    std::string rest = demo.out.substr(at + kScreenErrorMark.size());
    rest = rest.substr(0, rest.find("\n\nSession log"));
    return trimmed(rest.substr(rest.find('\n') + 1));
}

// A labels document holding the label Hello.
constexpr std::string_view kHelloLabels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CustomLabels xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
    "    <labels>\n        <fullName>Hello</fullName>\n        <language>en_US</language>\n        "
    "<protected>false</protected>\n        <shortDescription>Hello</shortDescription>\n        "
    "<value>hello</value>\n    </labels>\n</CustomLabels>\n";

void write_plain_class(const GitRepo& repo, const std::string& folder, const std::string& name) {
    repo.write(folder + name + ".cls", "public class " + name + " {}\n");
    repo.write(folder + name + ".cls-meta.xml", kSidecar);
}

// The rows of a demo's report: name -> "CHANGE reason".
std::map<std::string, std::string> report_rows(const std::filesystem::path& report_file) {
    std::map<std::string, std::string> rows;
    const boost::json::object report = boost::json::parse(read_file(report_file)).as_object();
    for (const auto& row : report.at("rows").as_array()) {
        rows[text_of(row.as_object(), "name")] =
            trimmed(text_of(row.as_object(), "change") + " " + text_of(row.as_object(), "blockReason"));
    }
    return rows;
}

// The default package directory is a committed link to the other: git keeps nothing below it, and a new
// class, or a new labels document, would be written through it. The deploy refuses, naming the link, as
// every writer names it, and nothing moves.
TEST(GitLinksAndContent, APackageDirectoryThatIsACommittedLinkIsNamedAsALink) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        std::string selected;
        std::function<void(const GitRepo&)> source;
        std::string written;
    };
    const Case cases[] = {
        {"a class", "ApexClass=Fresh", [](const GitRepo& repo) { write_plain_class(repo, kClasses, "Fresh"); },
         "linked-app/main/default/classes/Fresh.cls-meta.xml"},
        {"a label", "CustomLabel=Hello",
         [](const GitRepo& repo) {
             repo.write("force-app/main/default/labels/CustomLabels.labels-meta.xml", kHelloLabels);
         },
         "linked-app/main/default/labels/CustomLabels.labels-meta.xml"},
    };
    for (const Case& c : cases) {
        for (const std::string_view checked_out : {kSourceBranch, kTargetBranch}) {
            SCOPED_TRACE(c.name + ", " + std::string(checked_out));
            TempDir root;
            const GitRepo repo(root.path(), "linked");
            repo.write("sfdx-project.json",
                       "{\n  \"packageDirectories\": [{ \"path\": \"force-app\" }, { \"path\": \"linked-app\", "
                       "\"default\": true }],\n  \"sourceApiVersion\": \"64.0\"\n}\n");
            write_plain_class(repo, kClasses, "Kept");
            std::filesystem::create_directory_symlink("force-app", repo.path() / "linked-app");
            repo.commit_all("A linked package directory");
            repo.git({"branch", "-M", std::string(kTargetBranch)});
            repo.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
            c.source(repo);
            repo.commit_all("A new component");
            repo.git({"checkout", "-q", std::string(checked_out)});
            const std::string before = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));

            const auto demo = run_demo(root.path(), repo.path(), {"--select", c.selected});
            EXPECT_EQ(screen_error(demo),
                      "linked-app is a symbolic link in the repository, which a deploy does not write through; "
                      "nothing was written to " +
                          c.written + ".")
                << demo.out;
            EXPECT_EQ(trimmed(repo.git({"rev-parse", std::string(kTargetBranch)})), before);
            EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
        }
    }
}

// The target keeps a class's body, or its -meta.xml, as a committed link beside the other file: the compare
// says that file is a link, not that the class has no body or no -meta.xml, and deploys nothing of it.
TEST(GitLinksAndContent, AClassTheTargetKeepsAsALinkIsNamedAsALink) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        // The file of the class kept as a link, and the one kept as a file.
        std::string linked;
        std::string content;
        std::string plain;
        std::string plain_content;
    };
    const Case cases[] = {
        {"its body", "Foo.cls", "public class Foo {}\n", "Foo.cls-meta.xml", std::string(kSidecar)},
        {"its -meta.xml", "Foo.cls-meta.xml", std::string(kSidecar), "Foo.cls", "public class Foo {}\n"},
    };
    for (const Case& c : cases) {
        for (const std::string_view checked_out : {kSourceBranch, kTargetBranch}) {
            SCOPED_TRACE(c.name + ", " + std::string(checked_out));
            TempDir root;
            const GitRepo repo(root.path(), "linked");
            repo.write("sfdx-project.json", kProjectFile);
            repo.write("kept/" + c.linked, c.content);
            repo.write(kClasses + c.plain, c.plain_content);
            std::filesystem::create_directories(repo.path() / kClasses);
            std::filesystem::create_symlink("../../../../kept/" + c.linked, repo.path() / (kClasses + c.linked));
            repo.commit_all("A class kept as a link");
            repo.git({"branch", "-M", std::string(kTargetBranch)});
            repo.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
            std::filesystem::remove(repo.path() / (kClasses + c.linked));
            repo.write(kClasses + c.linked, c.content);
            repo.write(kClasses + "Foo.cls", "public class Foo {\n    Integer count;\n}\n");
            repo.commit_all("The class as files");
            repo.git({"checkout", "-q", std::string(checked_out)});
            const std::string before = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));

            const auto report_file = root.path() / "report.json";
            const auto demo =
                run_demo(root.path(), repo.path(), {"--select", "ApexClass=Foo", "--report", report_file.string()});
            EXPECT_EQ(report_rows(report_file),
                      (std::map<std::string, std::string>{
                          {"Foo", "NOT_COMPARABLE " + kClasses + c.linked + " is a symbolic link in " +
                                      std::string(kTargetBranch) +
                                      ", which the compare does not follow; keep the file itself there to compare "
                                      "it."}}))
                << demo.out;
            EXPECT_EQ(trimmed(repo.git({"rev-parse", std::string(kTargetBranch)})), before);
        }
    }
}

// A partial clone that lacks files of the target's commit (a file the sparse checkout left out, whose
// content was never fetched): the deploy, which fetches nothing, says the repository does not hold the
// branch's content, and nothing moves.
TEST(GitLinksAndContent, APartialCloneLackingTheTargetsFilesSaysTheRepositoryDoesNotHoldThem) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const std::string_view checked_out : {kSourceBranch, kTargetBranch}) {
        SCOPED_TRACE(checked_out);
        TempDir root;
        const GitRepo origin(root.path(), "origin");
        origin.write("sfdx-project.json", kProjectFile);
        write_plain_class(origin, kClasses, "Kept");
        origin.commit_all("A class");
        origin.git({"branch", "-M", std::string(kTargetBranch)});
        origin.git({"branch", std::string(kSourceBranch)});
        origin.write("docs/notes.md", "Notes kept on the target alone.\n");
        origin.commit_all("Notes");
        origin.git({"checkout", "-q", std::string(kSourceBranch)});
        write_plain_class(origin, kClasses, "Fresh");
        origin.commit_all("A new class");
        origin.git({"config", "uploadpack.allowFilter", "true"});

        const auto clone = root.path() / "clone";
        // The source's files are fetched by its checkout; the target's notes never are.
        const GitRun cloned =
            try_git(root.path(), {"clone", "-q", "--filter=blob:none", "--sparse", "--branch",
                                  std::string(kSourceBranch), "file://" + origin.path().string(), clone.string()});
        ASSERT_EQ(cloned.exit_code, 0) << cloned.err;
        ASSERT_EQ(try_git(clone, {"sparse-checkout", "set", "force-app"}).exit_code, 0);
        ASSERT_EQ(try_git(clone, {"branch", "-q", std::string(kTargetBranch), "origin/" + std::string(kTargetBranch)})
                      .exit_code,
                  0);
        if (checked_out == kTargetBranch) {
            ASSERT_EQ(try_git(clone, {"checkout", "-q", std::string(kTargetBranch)}).exit_code, 0);
        }
        const std::string before = trimmed(try_git(clone, {"rev-parse", std::string(kTargetBranch)}).out);

        const auto demo = run_demo(root.path(), clone, {"--select", "ApexClass=Fresh"});
        EXPECT_EQ(screen_error(demo),
                  std::string(kTargetBranch) +
                      " cannot be read: the repository does not hold all of its content, so nothing "
                      "was committed to " +
                      std::string(kTargetBranch) + ". Fetch what it lacks and deploy again.")
            << demo.out;
        EXPECT_EQ(trimmed(try_git(clone, {"rev-parse", std::string(kTargetBranch)}).out), before);
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e
