#include "git/blob_id.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "git_helpers.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"
#include "text/text.hpp"

namespace ambrel::git {
namespace {

// The id of each content is the one git itself gives it: across the lengths where the padding of the last
// block changes (55, 56 and 64 bytes), over several blocks, with NULs and bytes that are not UTF-8.
TEST(BlobId, IsTheIdGitGivesTheSameBytes) {
    AMBREL_REQUIRE_GIT();
    testing::TempDir dir;
    std::string binary;
    for (int k = 0; k < 3000; ++k) binary.push_back(static_cast<char>((k * 131) % 256));
    const std::string contents[] = {
        "",
        "a",
        std::string(55, 'x'),
        std::string(56, 'x'),
        std::string(63, 'x'),
        std::string(64, 'x'),
        std::string(119, 'y'),
        "public class Foo {\r\n}\r\n",
        std::string("nul\0inside", 10),
        binary,
        std::string(1 << 20, 'z'),
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(content.size());
        const auto file = dir.path() / "blob";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        const std::string wanted(text::trim(testing::run_git(dir.path(), {"hash-object", "--no-filters", file.string()})));
        EXPECT_EQ(sha1_blob_id(content), wanted);
    }
}

}  // namespace
}  // namespace ambrel::git
