// A checked-out branch whose classes git stores through a clean filter, compared through ambrel-server and
// the pinned JSON-RPC client, as the demo driver does. A file whose stat data git cannot trust (a racily clean
// one right after a checkout, a touched one) is asked of git as `git status` asks it, its filter run: what git
// then calls unchanged compares as the index holds it, and what git calls changed cannot be compared as git
// would store it, and says so. The deploy in place judges a file touched after the compare as git does: by
// what git can tell without running the filter.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

const std::string kKeptClass = "force-app/main/default/classes/Kept.cls";

std::map<std::string, std::string> rows_of(const std::filesystem::path& report_file) {
    std::map<std::string, std::string> rows;
    const boost::json::object report = boost::json::parse(read_file(report_file)).as_object();
    for (const auto& row : report.at("rows").as_array()) {
        rows[text_of(row.as_object(), "name")] =
            text_of(row.as_object(), "change") + " " + text_of(row.as_object(), "blockReason");
    }
    return rows;
}

// A keyword filter: the working tree holds "$Rev: 42 $", git stores "$Rev$".
void use_keyword_filter(const GitRepo& repo) {
    repo.git({"config", "filter.rev.clean", "sed -e 's/\\$Rev:[^$]*\\$/$Rev$/'"});
    repo.git({"config", "filter.rev.smudge", "cat"});
}

// The user's file holds `content` (the keyword again) where a checkout wrote what git stores: `git add`
// takes it in through the filter as committed, keeping its stat data, older than the index so that no
// look takes it for racily clean.
void rewrite_as_committed(const GitRepo& repo, const std::string& file, std::string_view content) {
    repo.write(file, content);
    std::filesystem::last_write_time(repo.path() / file,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    repo.git({"add", "--", file});
}

TEST(GitFilteredFiles, AFileGitStatusCallsUnchangedUnderACleanFilterComparesAsUnchanged) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const GitRepo repo(root.path(), "keywords");
    use_keyword_filter(repo);
    repo.write(".gitattributes", "*.cls filter=rev\n");
    repo.write("sfdx-project.json", kProjectFile);
    const std::string classes = "force-app/main/default/classes/";
    for (const std::string name : {"Kept", "Racy", "Keyword", "Edited"}) {
        repo.write(classes + name + ".cls", "// $Rev: 42 $\npublic class " + name + " {}\n");
        repo.write(classes + name + ".cls-meta.xml", kSidecar);
    }
    // Written no earlier than the index git writes next, as a checkout writes files and index in one second:
    // racily clean.
    std::filesystem::last_write_time(repo.path() / (classes + "Racy.cls"),
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    repo.commit_all("Classes");
    ASSERT_EQ(repo.git({"show", "HEAD:" + kKeptClass}), "// $Rev$\npublic class Kept {}\n");
    repo.git({"branch", "-M", std::string(kTargetBranch)});
    repo.git({"branch", std::string(kSourceBranch)});
    // Touched: the content as committed, the stat data not.
    std::filesystem::last_write_time(repo.path() / kKeptClass,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    // Only the keyword's value changed, which git does not store; and a real change.
    repo.write(classes + "Keyword.cls", "// $Rev: 43 $\npublic class Keyword {}\n");
    repo.write(classes + "Edited.cls", "// $Rev: 42 $\npublic class Edited { Integer count; }\n");
    // What `git status` calls changed (asked without writing the index it refreshes).
    ASSERT_EQ(repo.git({"--no-optional-locks", "status", "--porcelain", "--untracked-files=no"}),
              " M " + classes + "Edited.cls\n");

    const auto report_file = root.path() / "report.json";
    const auto demo = run_demo(root.path(), repo.path(),
                               {"--select", "ApexClass=Edited,Keyword,Kept,Racy", "--report", report_file.string()});
    EXPECT_EQ(rows_of(report_file),
              (std::map<std::string, std::string>{
                  {"Edited", "NOT_COMPARABLE " + classes + "Edited.cls in " + std::string(kTargetBranch) +
                                 " has uncommitted changes that git stores only after its clean filter \"rev\", "
                                 "which a compare does not run; commit them to compare it."},
                  {"Keyword", "NO_CHANGE "},
                  {"Kept", "NO_CHANGE "},
                  {"Racy", "NO_CHANGE "}}))
        << demo.out;
}

// The checked-out target's files under a clean filter that changes bytes ("$Rev: 42 $" on disk, "$Rev$" in
// git), refreshed by `git status` so that git takes them as committed, then touched between the compare and
// the deploy (an editor's save of the same bytes). A touched class the deploy takes from the source's blob is
// judged as the user's own fast-forward judges it (git refreshes the index through the filter, which finds no
// change), and goes ahead with the rest of the deploy; a touched project file, which the
// deploy only reads, is said as the compare says it: git cannot tell without its clean filter, and `git
// status` refreshes git's view. Once it has, the deploy goes ahead. Never "uncommitted changes" that `git
// status` does not show.
TEST(GitFilteredFiles, AFileOnlyTouchedUnderACleanFilterIsNoUncommittedChange) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string plain_class = "force-app/main/default/classes/Plain.cls";
    const std::string project_file =
        "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }],\n"
        "  \"name\": \"$Rev: 42 $\",\n  \"sourceApiVersion\": \"64.0\"\n}\n";
    struct Case {
        std::string name;
        // The files touched after the compare, then whether `git status` runs before the deploy.
        std::vector<std::string> touched;
        bool refreshed = false;
        std::string refusal;
    };
    const Case cases[] = {
        {"the class the deploy writes, touched", {kKeptClass}, false, ""},
        {"the project file, touched",
         {"sfdx-project.json"},
         false,
         "sfdx-project.json in main may have changed since it was committed: git cannot tell without its clean "
         "filter \"rev\", which a compare does not run. `git status` refreshes git's view of the file; commit any "
         "change it then shows, and compare again."},
        {"the project file, touched, then git status", {"sfdx-project.json"}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const GitRepo repo(root.path(), "keywords");
        use_keyword_filter(repo);
        repo.write(".gitattributes", "Kept.cls filter=rev\nsfdx-project.json filter=rev\n");
        repo.write("sfdx-project.json", project_file);
        repo.write(kKeptClass, "// $Rev: 42 $\npublic class Kept {}\n");
        repo.write(kKeptClass + "-meta.xml", kSidecar);
        repo.commit_all("Kept");
        repo.git({"branch", "-M", std::string(kTargetBranch)});
        repo.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
        repo.write(kKeptClass, "// $Rev: 43 $\npublic class Kept {\n    Integer count;\n}\n");
        repo.write(plain_class, "public class Plain {}\n");
        repo.write(plain_class + "-meta.xml", kSidecar);
        repo.commit_all("Kept counts; Plain");
        repo.git({"checkout", "-q", std::string(kTargetBranch)});
        rewrite_as_committed(repo, kKeptClass, "// $Rev: 42 $\npublic class Kept {}\n");
        rewrite_as_committed(repo, "sfdx-project.json", project_file);
        ASSERT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
        const std::string before = trimmed(repo.git({"rev-parse", "HEAD"}));

        boost::json::array steps{
            step("workflow/selectSource", {{"endpoint", git_endpoint(repo.path(), kSourceBranch)}}, {"selecting"}),
            step("workflow/selectTarget", {{"endpoint", git_endpoint(repo.path(), kTargetBranch, true)}},
                 {"selecting"}),
            step("workflow/selectMetadataType",
                 {{"metadataType", "ApexClass"}, {"currentSelection", boost::json::array{}}}, {"selecting"}),
            step("workflow/compare", {{"currentSelection", boost::json::array{"Kept", "Plain"}}}, {"reviewing"}),
        };
        for (const std::string& file : c.touched) {
            steps.push_back(boost::json::object{
                {"run", boost::json::array{"touch", "-d", "2001-02-03 04:05:06", (repo.path() / file).string()}}});
        }
        if (c.refreshed) {
            steps.push_back(
                boost::json::object{{"run", boost::json::array{"git", "-C", repo.path().string(), "status"}}});
        }
        steps.push_back(
            step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", "NONE"}}, {"error", "results"}));
        const auto session = run_session(root.path(), {{"steps", std::move(steps)}});
        ASSERT_EQ(session.exit_code, 0) << session.out;
        const auto reviewing = session.last_state("reviewing");
        ASSERT_TRUE(reviewing.has_value()) << session.out;
        if (!c.refusal.empty()) {
            const auto error = session.last_state("error");
            EXPECT_EQ(error ? text_of(*error, "details") : "", c.refusal) << session.out;
            EXPECT_EQ(trimmed(repo.git({"rev-parse", "HEAD"})), before);
            continue;
        }
        const auto results = session.last_state("results");
        if (!results) {
            ADD_FAILURE() << session.out;
            continue;
        }
        std::map<std::string, std::string> shown;
        for (const auto& value : results->at("summary").at("fieldResults").as_array()) {
            const auto& row = value.as_object();
            shown[text_of(row, "name")] = text_of(row, "status") + ": " + text_of(row, "message");
        }
        EXPECT_EQ(shown, (std::map<std::string, std::string>{{"Kept", "SUCCEEDED: "}, {"Plain", "SUCCEEDED: "}}))
            << session.out;
        EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, "HEAD"})),
                  (std::vector<std::string>{kKeptClass, plain_class, plain_class + "-meta.xml"}));
        EXPECT_EQ(repo.git({"rev-parse", "HEAD:" + kKeptClass}),
                  repo.git({"rev-parse", std::string(kSourceBranch) + ":" + kKeptClass}));
    }
}

// A bundle file under a clean filter that the deploy removes (the source's bundle lacks it), touched between
// the compare and the deploy: git cannot tell whether it holds a change of the user's without the filter, so
// the bundle's row fails, as a written file under a clean filter fails its own, and the rest of the deploy
// goes ahead; the file stays as it was, nothing of the bundle committed.
TEST(GitFilteredFiles, ATouchedFileTheDeployRemovesUnderACleanFilterFailsItsOwnRow) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string card = "force-app/main/default/lwc/card/";
    const std::string plain_class = "force-app/main/default/classes/Plain.cls";
    const std::string stylesheet = "/* $Rev: 42 $ */\n";
    TempDir root;
    const GitRepo repo(root.path(), "keywords");
    use_keyword_filter(repo);
    repo.write(".gitattributes", "*.css filter=rev\n");
    repo.write("sfdx-project.json", kProjectFile);
    repo.write(card + "card.js", "export default class Card {}\n");
    repo.write(card + "card.js-meta.xml", kBundleMeta);
    repo.write(card + "card.css", stylesheet);
    repo.commit_all("Card");
    repo.git({"branch", "-M", std::string(kTargetBranch)});
    repo.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
    repo.write(card + "card.js", "export default class Card { count = 1; }\n");
    std::filesystem::remove(repo.path() / (card + "card.css"));
    repo.write(plain_class, "public class Plain {}\n");
    repo.write(plain_class + "-meta.xml", kSidecar);
    repo.commit_all("Card counts without its stylesheet; Plain");
    repo.git({"checkout", "-q", std::string(kTargetBranch)});
    rewrite_as_committed(repo, card + "card.css", stylesheet);
    ASSERT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
    const std::string before = trimmed(repo.git({"rev-parse", "HEAD"}));

    const boost::json::array steps{
        step("workflow/selectSource", {{"endpoint", git_endpoint(repo.path(), kSourceBranch)}}, {"selecting"}),
        step("workflow/selectTarget", {{"endpoint", git_endpoint(repo.path(), kTargetBranch, true)}}, {"selecting"}),
        step("workflow/selectMetadataType",
             {{"metadataType", "LightningComponentBundle"}, {"currentSelection", boost::json::array{}}}, {"selecting"}),
        step("workflow/selectMetadataType",
             {{"metadataType", "ApexClass"}, {"currentSelection", boost::json::array{"card"}}}, {"selecting"}),
        step("workflow/compare", {{"currentSelection", boost::json::array{"Plain"}}}, {"reviewing"}),
        boost::json::object{{"run", boost::json::array{"touch", "-d", "2001-02-03 04:05:06",
                                                       (repo.path() / (card + "card.css")).string()}}},
        step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", "NONE"}}, {"error", "results"}),
    };
    const auto session = run_session(root.path(), {{"steps", steps}});
    ASSERT_EQ(session.exit_code, 0) << session.out;
    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    std::map<std::string, std::string> shown;
    for (const auto& value : results->at("summary").at("fieldResults").as_array()) {
        const auto& row = value.as_object();
        shown[text_of(row, "name")] = text_of(row, "status") + ": " + text_of(row, "message");
    }
    EXPECT_EQ(shown, (std::map<std::string, std::string>{
                         {"card", "FAILED: LightningComponentBundle card would remove " + card + "card.css from " +
                                      std::string(kTargetBranch) +
                                      ", which may have changed since it was committed: git cannot tell without its "
                                      "clean filter \"rev\", which a deploy does not run. `git status` refreshes git's "
                                      "view of the file; nothing was committed for it."},
                         {"Plain", "SUCCEEDED: "}}))
        << session.out;
    EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, "HEAD"})),
              (std::vector<std::string>{plain_class, plain_class + "-meta.xml"}));
    EXPECT_EQ(read_file(repo.path() / (card + "card.css")), stylesheet);
}

}  // namespace
}  // namespace ambrel::testing::e2e
