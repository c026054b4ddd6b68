// A partial clone (`git clone --filter=blob:none`) compared through ambrel-server and the pinned JSON-RPC
// client, as the demo driver does: the source branch's changed class is an object the clone lacks, which the
// compare fetches from the promisor remote as `git checkout` would, through the transport the repository's
// own configuration names (its upload-pack program, its ssh command): once, in one batch, and in no other git
// run of the server. Where that remote cannot be reached, the class is NOT_COMPARABLE with a sentence that
// names the remote and says what to run.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

const std::string kLazyClass = "force-app/main/default/classes/Lazy.cls";

void write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(GitPartialClone, WhatTheCloneLacksIsFetchedOnceThroughItsOwnTransport) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        // What the clone's configuration gets once cloned: the remote's URL (empty: kept) and settings
        // naming the marker script.
        std::string url;
        std::vector<std::pair<std::string, std::string>> settings;
        // The row of the class: "UPDATE", or the start of the sentence that names the remote.
        std::string row;
    };
    for (const Case& c : std::vector<Case>{
             {"remote.origin.uploadpack", "", {{"remote.origin.uploadpack", "{script}"}}, "UPDATE"},
             {"core.sshCommand",
              "ssh://git.example.invalid/origin.git",
              // The variant named, so that git does not first run the command to tell which ssh it is.
              {{"core.sshCommand", "{script}"}, {"ssh.variant", "ssh"}},
              "NOT_COMPARABLE: " + kLazyClass + " in " + std::string(kSourceBranch) +
                  " cannot be read: the repository does not hold its content, and git could not fetch it from the "
                  "promisor remote origin (ssh://git.example.invalid/origin.git): "},
         }) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const GitRepo origin(root.path(), "origin");
        origin.write("sfdx-project.json", kProjectFile);
        origin.write(kLazyClass, "public class Lazy {}\n");
        origin.write(kLazyClass + "-meta.xml", kSidecar);
        origin.commit_all("Lazy");
        origin.git({"branch", "-M", std::string(kTargetBranch)});
        origin.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
        origin.write(kLazyClass, "public class Lazy {\n    Integer count;\n}\n");
        origin.commit_all("A field in Lazy");
        origin.git({"checkout", "-q", std::string(kTargetBranch)});
        origin.git({"config", "uploadpack.allowFilter", "true"});

        const auto clone = root.path() / "clone";
        run_git(root.path(), {"clone", "-q", "--filter=blob:none", "file://" + origin.path().string(), "clone"});
        run_git(clone, {"branch", "-q", std::string(kSourceBranch), "origin/" + std::string(kSourceBranch)});
        // The changed class is not in the clone: git has to fetch it.
        ASSERT_NE(try_git(clone, {"-c", "protocol.allow=never", "cat-file", "-e",
                                  "refs/heads/" + std::string(kSourceBranch) + ":" + kLazyClass})
                      .exit_code,
                  0);
        const auto marker = root.path() / "transport-ran";
        const auto script = root.path() / "transport.sh";
        write_script(script, "echo ran >> '" + marker.string() + "'\nexec git-upload-pack \"$@\"");
        if (!c.url.empty()) run_git(clone, {"remote", "set-url", "origin", c.url});
        for (const auto& [key, value] : c.settings) {
            run_git(clone, {"config", key, value == "{script}" ? script.string() : value});
        }

        const auto report_file = root.path() / "report.json";
        const auto demo =
            run_demo(root.path(), clone, {"--select", "ApexClass=Lazy", "--report", report_file.string()});
        // The one fetch of what the compare lacks ran the transport the repository names, once.
        EXPECT_EQ(std::filesystem::exists(marker) ? read_file(marker) : "", "ran\n") << demo.out;
        const boost::json::object report = boost::json::parse(read_file(report_file)).as_object();
        std::map<std::string, std::string> rows;
        for (const auto& row : report.at("rows").as_array()) {
            std::string shown = text_of(row.as_object(), "change");
            if (const auto reason = text_of(row.as_object(), "blockReason"); !reason.empty()) shown += ": " + reason;
            rows[text_of(row.as_object(), "name")] = shown;
        }
        ASSERT_EQ(rows.size(), 1u) << demo.out;
        EXPECT_TRUE(rows["Lazy"].starts_with(c.row)) << rows["Lazy"];
        if (c.row == "UPDATE") {
            EXPECT_EQ(rows["Lazy"], "UPDATE");
            // The deploy writes the fetched class into the target.
            EXPECT_EQ(demo.exit_code, 0) << demo.out;
            EXPECT_EQ(run_git(clone, {"show", std::string(kTargetBranch) + ":" + kLazyClass}),
                      "public class Lazy {\n    Integer count;\n}\n");
        } else {
            EXPECT_TRUE(rows["Lazy"].ends_with(" Once `git fetch origin` runs without an error, compare again."))
                << rows["Lazy"];
            // Nothing was deployed, so nothing moved.
            EXPECT_NE(demo.exit_code, 0);
            EXPECT_EQ(report.at("results").as_array().size(), 0u) << demo.out;
        }
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e
