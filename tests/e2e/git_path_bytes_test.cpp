// A repository whose real folder's name is not UTF-8, reached through a link with a plain name, compared
// and deployed branch to branch through ambrel-server and the pinned JSON-RPC client, as the demo driver
// does. Beside it lies a decoy: a repository with the same branches in a folder named as a lossy decoding
// would name the real one (its bad byte read as U+FFFD). Every git run works in the real folder: the
// compare reads its branches, and the deploy's commit lands on its target branch, never on the decoy's.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

const std::string kLedgerClass = "force-app/main/default/classes/Ledger.cls";

// A project whose target branch holds Ledger and whose source branch changes it to `changed`.
void make_project(const GitRepo& repo, const std::string& changed) {
    repo.write("sfdx-project.json", kProjectFile);
    repo.write(kLedgerClass, "public class Ledger {}\n");
    repo.write(kLedgerClass + "-meta.xml", kSidecar);
    repo.commit_all("Ledger");
    repo.git({"branch", "-M", std::string(kTargetBranch)});
    repo.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
    repo.write(kLedgerClass, changed);
    repo.commit_all("Ledger changes");
    repo.git({"checkout", "-q", std::string(kTargetBranch)});
}

TEST(GitPathBytes, ARepositoryWhoseFolderIsNotUtf8IsTheOneGitWorksIn) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    // "caf" and the byte 0xFF: the decoy is that name as a lossy decoding gives it.
    const GitRepo real(root.path(), "caf\xff");
    const GitRepo decoy(root.path(), "caf\xEF\xBF\xBD");
    const std::string real_change = "public class Ledger {\n    Decimal total;\n}\n";
    make_project(real, real_change);
    make_project(decoy, "public class Ledger {\n    String decoy;\n}\n");
    const auto link = root.path() / "ledger";
    std::filesystem::create_directory_symlink(real.path(), link);
    const std::string real_before = trimmed(real.git({"rev-parse", std::string(kTargetBranch)}));
    const std::string decoy_before = trimmed(decoy.git({"rev-parse", std::string(kTargetBranch)}));

    const auto report_file = root.path() / "report.json";
    const auto demo = run_demo(root.path(), link, {"--select", "ApexClass=Ledger", "--report", report_file.string()});
    ASSERT_EQ(demo.exit_code, 0) << demo.out;
    const boost::json::object report = boost::json::parse(read_file(report_file)).as_object();
    std::map<std::string, std::string> statuses;
    for (const auto& row : report.at("results").as_array()) {
        statuses[text_of(row.as_object(), "name")] = text_of(row.as_object(), "status");
    }
    EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"Ledger", "SUCCEEDED"}})) << demo.out;

    // The real repository's target holds the real source's change; the decoy did not move.
    const std::string real_after = trimmed(real.git({"rev-parse", std::string(kTargetBranch)}));
    EXPECT_NE(real_after, real_before);
    EXPECT_EQ(real.git({"show", real_after + ":" + kLedgerClass}), real_change);
    EXPECT_EQ(read_file(real.path() / kLedgerClass), real_change);
    EXPECT_EQ(trimmed(decoy.git({"rev-parse", std::string(kTargetBranch)})), decoy_before);
    EXPECT_EQ(decoy.git({"status", "--porcelain", "--untracked-files=all"}), "");
}

}  // namespace
}  // namespace ambrel::testing::e2e
