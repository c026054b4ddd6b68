// A checked-out branch whose class git stores through a clean filter, compared through ambrel-server and
// the pinned JSON-RPC client, as the demo driver does. The compare runs no filter: a file merely touched
// (its content as committed, its stat data changed) may or may not have changed, which only the filter
// would tell, so the row is NOT_COMPARABLE and says so, and that `git status` (which runs the filter)
// refreshes git's view; once it has, the class compares as the index holds it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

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

TEST(GitFilteredFiles, ATouchedFileUnderACleanFilterSaysThatGitStatusRefreshesGitsView) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const GitRepo repo(root.path(), "keywords");
    // A keyword filter: the working tree holds "$Rev: 42 $", git stores "$Rev$".
    repo.git({"config", "filter.rev.clean", "sed -e 's/\\$Rev:[^$]*\\$/$Rev$/'"});
    repo.git({"config", "filter.rev.smudge", "cat"});
    repo.write(".gitattributes", "Kept.cls filter=rev\n");
    repo.write("sfdx-project.json", kProjectFile);
    repo.write(kKeptClass, "// $Rev: 42 $\npublic class Kept {}\n");
    repo.write(kKeptClass + "-meta.xml", kSidecar);
    repo.commit_all("Kept");
    ASSERT_EQ(repo.git({"show", "HEAD:" + kKeptClass}), "// $Rev$\npublic class Kept {}\n");
    repo.git({"branch", "-M", std::string(kTargetBranch)});
    repo.git({"branch", std::string(kSourceBranch)});
    // Touched: the content as committed, the stat data not.
    std::filesystem::last_write_time(repo.path() / kKeptClass,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_EQ(repo.git({"diff-files", "--name-only"}), kKeptClass + "\n");

    const auto report_file = root.path() / "report.json";
    const auto touched =
        run_demo(root.path(), repo.path(), {"--select", "ApexClass=Kept", "--report", report_file.string()});
    EXPECT_EQ(rows_of(report_file),
              (std::map<std::string, std::string>{
                  {"Kept", "NOT_COMPARABLE " + kKeptClass + " in " + std::string(kTargetBranch) +
                               " may have changed since it was committed: git cannot tell without its clean filter "
                               "\"rev\", which a compare does not run. `git status` refreshes git's view of the file; "
                               "commit any change it then shows, and compare again."}}))
        << touched.out;

    // git status runs the filter, finds the file as committed, and refreshes the index.
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
    const auto refreshed =
        run_demo(root.path(), repo.path(), {"--select", "ApexClass=Kept", "--report", report_file.string()});
    EXPECT_EQ(rows_of(report_file), (std::map<std::string, std::string>{{"Kept", "NO_CHANGE "}})) << refreshed.out;
}

}  // namespace
}  // namespace ambrel::testing::e2e
