// Links and missing content of the target branch, compared and deployed branch to branch through
// ambrel-server and the pinned JSON-RPC client, as the demo driver does, on both roads (through a temporary
// worktree with the source checked out, and in place with the target checked out). What cannot be read or
// written is said as what it is: a package directory that is a committed link is named as a link in the row of
// every component the target does not keep itself, whatever it would hold; a class whose body or -meta.xml is kept as a
// link is a link (not a class without one of them); and a partial clone that lacks the target's files fetches
// them from its promisor remote as the user's own checkout would, or names that remote and what to run.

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
// class, or a new labels document, would be written through it, or beside what the link may hold. The compare
// names the link in the row of each component the target's own files do not keep (never ADD), so nothing is
// deployable, and nothing moves.
TEST(GitLinksAndContent, APackageDirectoryThatIsACommittedLinkIsNamedAsALink) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        std::string selected;
        std::function<void(const GitRepo&)> source;
        std::string row;
    };
    const Case cases[] = {
        {"a class", "ApexClass=Fresh", [](const GitRepo& repo) { write_plain_class(repo, kClasses, "Fresh"); },
         "Fresh"},
        {"a label", "CustomLabel=Hello",
         [](const GitRepo& repo) {
             repo.write("force-app/main/default/labels/CustomLabels.labels-meta.xml", kHelloLabels);
         },
         "Hello"},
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

            const auto report_file = root.path() / "report.json";
            const auto demo =
                run_demo(root.path(), repo.path(), {"--select", c.selected, "--report", report_file.string()});
            EXPECT_EQ(report_rows(report_file),
                      (std::map<std::string, std::string>{
                          {c.row, "NOT_COMPARABLE linked-app is a symbolic link in " + std::string(kTargetBranch) +
                                      ", which the compare does not follow; keep the file itself there to compare "
                                      "it."}}))
                << demo.out;
            EXPECT_EQ(screen_error(demo), "") << demo.out;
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

// The rows of a demo's report, "Type:Name" -> "CHANGE reason", and its results, "Type:Name" -> "STATUS
// message".
std::map<std::string, std::string> typed_rows(const std::filesystem::path& report_file, std::string_view part,
                                              std::string_view first, std::string_view second) {
    std::map<std::string, std::string> rows;
    const boost::json::object report = boost::json::parse(read_file(report_file)).as_object();
    for (const auto& value : report.at(part).as_array()) {
        const auto& row = value.as_object();
        const std::string more = text_of(row, second);
        rows[text_of(row, "metadataType") + ":" + text_of(row, "name")] =
            more.empty() ? text_of(row, first) : text_of(row, first) + " " + more;
    }
    return rows;
}

// Replaces the file at `relative` with a symbolic link to `to`.
void link_file(const GitRepo& repo, const std::string& relative, const std::string& to) {
    std::filesystem::remove(repo.path() / relative);
    std::filesystem::create_directories((repo.path() / relative).parent_path());
    std::filesystem::create_symlink(to, repo.path() / relative);
}

// A bundle that either branch keeps with a file (or its folder) as a symbolic link, a layout the target keeps
// as a link, and a bundle whose source holds a file named in bytes that are not UTF-8: none of them can be
// compared as it stands, so each row is NOT_COMPARABLE naming that file, as a class whose body is a link is,
// and none is deployed (never a removal of the target's own copy of the file the source keeps as a link, never
// an "added" file where the target keeps a link); the new class beside them goes in.
TEST(GitLinksAndContent, ABundleOrLayoutWithALinkOrANameNotUtf8IsNotComparable) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string lwc = "force-app/main/default/lwc/";
    const std::string layout = "force-app/main/default/layouts/Account-Linked.layout-meta.xml";
    const std::string layout_text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Layout xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
        "</Layout>\n";
    const std::string odd_name = lwc + "odd/odd\xFF.css";
    const auto write_bundle = [&](const GitRepo& repo, const std::string& name, std::string_view body) {
        repo.write(lwc + name + "/" + name + ".js", "export default class C {} // " + std::string(body) + "\n");
        repo.write(lwc + name + "/" + name + ".js-meta.xml", kBundleMeta);
    };
    for (const std::string_view checked_out : {kSourceBranch, kTargetBranch}) {
        SCOPED_TRACE(checked_out);
        TempDir root;
        const GitRepo repo(root.path(), "linked");
        repo.write("sfdx-project.json", kProjectFile);
        write_plain_class(repo, kClasses, "Kept");
        for (const std::string name : {"mine", "theirs", "folder", "odd"}) write_bundle(repo, name, "main");
        repo.write(lwc + "mine/mine.css", ".main {}\n");
        repo.write("styles/theirs.css", ".theirs {}\n");
        link_file(repo, lwc + "theirs/theirs.css", "../../../../../styles/theirs.css");
        repo.write("docs/layout.xml", layout_text);
        link_file(repo, layout, "../../../../docs/layout.xml");
        repo.commit_all("Links and names");
        repo.git({"branch", "-M", std::string(kTargetBranch)});
        repo.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
        for (const std::string name : {"mine", "theirs", "folder", "odd"}) write_bundle(repo, name, "changed");
        repo.write("styles/mine.css", ".mine {}\n");
        link_file(repo, lwc + "mine/mine.css", "../../../../../styles/mine.css");
        std::filesystem::remove(repo.path() / (lwc + "theirs/theirs.css"));
        repo.write(lwc + "theirs/theirs.css", ".theirs { color: red; }\n");
        std::filesystem::remove(repo.path() / layout);
        repo.write(layout, layout_text);
        repo.write(odd_name, ".odd {}\n");
        write_plain_class(repo, kClasses, "Fresh");
        repo.commit_all("The source's changes");
        // The target gains a bundle whose folder is a link to another folder, the source's copy of it as files.
        repo.git({"checkout", "-q", std::string(kTargetBranch)});
        std::filesystem::rename(repo.path() / (lwc + "folder"), repo.path() / "shared-folder");
        std::filesystem::create_directory_symlink("../../../../shared-folder", repo.path() / (lwc + "folder"));
        repo.commit_all("A linked bundle folder");
        repo.git({"checkout", "-q", std::string(checked_out)});
        const std::string before = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));

        const auto report_file = root.path() / "report.json";
        const auto demo =
            run_demo(root.path(), repo.path(),
                     {"--select", "LightningComponentBundle=mine,theirs,folder,odd", "--select",
                      "Layout=Account-Linked", "--select", "ApexClass=Fresh", "--report", report_file.string()});
        const std::string source(kSourceBranch);
        const std::string target(kTargetBranch);
        const auto linked = [](const std::string& path, const std::string& branch) {
            return "NOT_COMPARABLE " + path + " is a symbolic link in " + branch +
                   ", which the compare does not follow; keep the file itself there to compare it.";
        };
        EXPECT_EQ(typed_rows(report_file, "rows", "change", "blockReason"),
                  (std::map<std::string, std::string>{
                      {"ApexClass:Fresh", "ADD"},
                      {"Layout:Account-Linked", linked(layout, target)},
                      {"LightningComponentBundle:folder", linked(lwc + "folder", target)},
                      {"LightningComponentBundle:mine", linked(lwc + "mine/mine.css", source)},
                      {"LightningComponentBundle:odd",
                       "NOT_COMPARABLE " + lwc + "odd/odd\xEF\xBF\xBD.css in " + source +
                           " is named in bytes that are not UTF-8 (U+FFFD stands for them here), which the compare "
                           "cannot read; rename it to compare its bundle."},
                      {"LightningComponentBundle:theirs", linked(lwc + "theirs/theirs.css", target)},
                  }))
            << demo.out;
        EXPECT_EQ(typed_rows(report_file, "results", "status", "message"),
                  (std::map<std::string, std::string>{{"ApexClass:Fresh", "SUCCEEDED"}}))
            << demo.out;
        const std::string after = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
        EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, after})),
                  (std::vector<std::string>{kClasses + "Fresh.cls", kClasses + "Fresh.cls-meta.xml"}));
    }
}

// A partial clone that lacks files of the target's commit (a file the sparse checkout left out, whose
// content was never fetched): the deploy fetches them from the promisor remote in one batch before it checks
// the commit out, as the user's own checkout would, and commits on both roads. Where that remote cannot be
// reached, the deploy names it, with git's words and what to run; where the repository names no promisor
// remote, it says what the repository lacks; and nothing moves.
TEST(GitLinksAndContent, APartialCloneFetchesTheTargetsLackingFilesBeforeItsCheckout) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    enum class Remote { Reachable, MovedAway, NotNamed };
    struct Case {
        std::string name;
        std::string_view checked_out;
        Remote remote;
    };
    for (const Case& c : std::vector<Case>{{"checked out nowhere", kSourceBranch, Remote::Reachable},
                                           {"in place", kTargetBranch, Remote::Reachable},
                                           {"remote moved away", kSourceBranch, Remote::MovedAway},
                                           {"no promisor remote", kSourceBranch, Remote::NotNamed}}) {
        SCOPED_TRACE(c.name);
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
        const std::string origin_url = "file://" + origin.path().string();
        // The source's files are fetched by its checkout; the target's notes never are.
        const GitRun cloned = try_git(root.path(), {"clone", "-q", "--filter=blob:none", "--sparse", "--branch",
                                                    std::string(kSourceBranch), origin_url, clone.string()});
        ASSERT_EQ(cloned.exit_code, 0) << cloned.err;
        ASSERT_EQ(try_git(clone, {"sparse-checkout", "set", "force-app"}).exit_code, 0);
        ASSERT_EQ(try_git(clone, {"branch", "-q", std::string(kTargetBranch), "origin/" + std::string(kTargetBranch)})
                      .exit_code,
                  0);
        if (c.checked_out == kTargetBranch) {
            ASSERT_EQ(try_git(clone, {"checkout", "-q", std::string(kTargetBranch)}).exit_code, 0);
        }
        const std::string notes = std::string(kTargetBranch) + ":docs/notes.md";
        ASSERT_NE(try_git(clone, {"-c", "protocol.allow=never", "cat-file", "-e", notes}).exit_code, 0);
        if (c.remote == Remote::MovedAway) std::filesystem::rename(origin.path(), root.path() / "origin-away");
        if (c.remote == Remote::NotNamed) {
            // Newer git names the remote in the extension as well as in the remote's own settings.
            try_git(clone, {"config", "--unset", "extensions.partialClone"});
            ASSERT_EQ(try_git(clone, {"config", "--unset", "remote.origin.promisor"}).exit_code, 0);
        }
        const std::string before = trimmed(try_git(clone, {"rev-parse", std::string(kTargetBranch)}).out);

        const auto demo = run_demo(root.path(), clone, {"--select", "ApexClass=Fresh"});
        const std::string after = trimmed(try_git(clone, {"rev-parse", std::string(kTargetBranch)}).out);
        if (c.remote == Remote::Reachable) {
            EXPECT_EQ(demo.exit_code, 0) << demo.out;
            EXPECT_EQ(screen_error(demo), "") << demo.out;
            EXPECT_EQ(lines(try_git(clone, {"diff", "--name-only", before, after}).out),
                      (std::vector<std::string>{kClasses + "Fresh.cls", kClasses + "Fresh.cls-meta.xml"}));
            EXPECT_EQ(try_git(clone, {"-c", "protocol.allow=never", "show", notes}).out,
                      "Notes kept on the target alone.\n");
            EXPECT_EQ(try_git(clone, {"status", "--porcelain"}).out, "");
        } else if (c.remote == Remote::MovedAway) {
            const std::string said = screen_error(demo);
            EXPECT_TRUE(said.starts_with(std::string(kTargetBranch) +
                                         " cannot be read: the repository does not hold all of its content, and git "
                                         "could not fetch it from the promisor remote origin (" +
                                         origin_url + "): "))
                << demo.out;
            EXPECT_TRUE(
                said.ends_with(" Once `git fetch origin` runs without an error, deploy again. Nothing was "
                               "committed to " +
                               std::string(kTargetBranch) + "."))
                << demo.out;
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(screen_error(demo), std::string(kTargetBranch) +
                                              " cannot be read: the repository does not hold all of its content. "
                                              "Nothing was committed to " +
                                              std::string(kTargetBranch) + ".")
                << demo.out;
            EXPECT_EQ(after, before);
        }
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e
