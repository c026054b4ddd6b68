#include "git/blob_id.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "git_helpers.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::git {
namespace {

// The id of each content is the one git itself gives it: every length up to a few blocks (the padding of the
// last block changes with the length of the header and the bytes together), NULs and bytes that are not
// UTF-8, and a large file.
TEST(BlobId, IsTheIdGitGivesTheSameBytes) {
    AMBREL_REQUIRE_GIT();
    testing::TempDir dir;
    std::vector<std::string> contents;
    for (std::size_t length = 0; length <= 200; ++length) {
        std::string content;
        for (std::size_t k = 0; k < length; ++k) content.push_back(static_cast<char>((k * 131 + length) % 256));
        contents.push_back(std::move(content));
    }
    contents.emplace_back("public class Foo {\r\n}\r\n");
    contents.emplace_back(std::size_t{1} << 20, 'z');
    std::vector<std::string> args{"hash-object", "--no-filters"};
    for (std::size_t k = 0; k < contents.size(); ++k) {
        const auto file = dir.path() / ("blob" + std::to_string(k));
        std::ofstream(file, std::ios::binary) << contents[k];
        args.push_back(file.string());
    }
    const std::string printed = testing::run_git(dir.path(), args);
    std::string ours;
    for (const std::string& content : contents) ours += sha1_blob_id(content) + "\n";
    EXPECT_EQ(ours, printed);
}

}  // namespace
}  // namespace ambrel::git
