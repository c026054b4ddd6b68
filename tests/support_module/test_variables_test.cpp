// The project's own variables that change what a test does (tests/support/test_variables.hpp): none
// may make a run pass having checked less than it says. Under CI a set one fails the test that reads
// it, naming it; outside CI a seed that names no seed fails, and a golden file rewritten is a failure
// that names it, never a comparison that passed.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/test_paths.hpp"
#include "support/test_variables.hpp"

namespace ambrel::testing {
namespace {

namespace fs = std::filesystem;

// Sets `name` to `value`, or unsets it for nullopt, until the object goes away.
class ScopedSetting {
public:
    ScopedSetting(const std::string& name, const std::optional<std::string>& value) : variable_(name, "") {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    ScopedVariable variable_;
};

// The failures `run` reports, each message on its own, without failing this test.
template <typename Run>
std::vector<std::string> failures_of(Run run) {
    ::testing::TestPartResultArray results;
    {
        const ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        run();
    }
    std::vector<std::string> messages;
    for (int i = 0; i < results.size(); ++i) {
        if (!results.GetTestPartResult(i).failed()) continue;
        // Without ADD_FAILURE's first line and the trace of this test's SCOPED_TRACE.
        std::string message = results.GetTestPartResult(i).message();
        if (message.starts_with("Failed\n")) message.erase(0, 7);
        message = message.substr(0, message.find("\nGoogle Test trace:"));
        messages.push_back(message);
    }
    return messages;
}

std::vector<std::size_t> every_seed_of(std::size_t shard) {
    std::vector<std::size_t> seeds;
    for (std::size_t seed = shard; seed < 400; seed += 20) seeds.push_back(seed);
    return seeds;
}

TEST(TestVariables, APropertySeedRunsAloneInItsShardAndOneThatNamesNoSeedFails) {
    struct Case {
        std::optional<std::string> value;
        bool ci;
        std::size_t shard;
        std::vector<std::size_t> seeds;
        // What the shard says when it runs none because the seed is another shard's; empty when it runs.
        std::string elsewhere;
        // The failure it reports; empty for none.
        std::string failure;
    };
    const std::string no_seed = " names no seed of this test: write one of 0 to 399 as the test writes it";
    const std::string under_ci =
        "AMBREL_PROPERTY_SEED is set under CI: a CI run checks every seed, and this one checked them all; unset it";
    const std::vector<Case> cases = {
        {std::nullopt, false, 3, every_seed_of(3), "", ""},
        {"", false, 3, every_seed_of(3), "", ""},
        {"7", false, 7, {7}, "", ""},
        {"383", false, 3, {383}, "", ""},
        {"7", false, 3, {}, "AMBREL_PROPERTY_SEED=7 runs seed 7 alone, in shard 7", ""},
        {"007", false, 7, {}, "", "AMBREL_PROPERTY_SEED=007" + no_seed},
        {"007", false, 3, {}, "", "AMBREL_PROPERTY_SEED=007" + no_seed},
        {"400", false, 0, {}, "", "AMBREL_PROPERTY_SEED=400" + no_seed},
        {"-1", false, 19, {}, "", "AMBREL_PROPERTY_SEED=-1" + no_seed},
        {"7 ", false, 7, {}, "", "AMBREL_PROPERTY_SEED=7 " + no_seed},
        {"seven", false, 7, {}, "", "AMBREL_PROPERTY_SEED=seven" + no_seed},
        {"18446744073709551623", false, 7, {}, "", "AMBREL_PROPERTY_SEED=18446744073709551623" + no_seed},
        {"7", true, 3, every_seed_of(3), "", under_ci},
        {"007", true, 7, every_seed_of(7), "", under_ci},
        {"", true, 3, every_seed_of(3), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.value ? "'" + *c.value + "'" : "unset") << (c.ci ? " under CI" : "")
                                          << ", shard " << c.shard);
        const ScopedSetting ci("CI", c.ci ? std::optional<std::string>("1") : std::nullopt);
        const ScopedSetting seed("AMBREL_PROPERTY_SEED", c.value);
        PropertySeeds chosen;
        const auto failures = failures_of([&] { chosen = property_seeds(c.shard, 20, 400); });
        EXPECT_EQ(chosen.seeds, c.seeds);
        EXPECT_EQ(chosen.elsewhere, c.elsewhere);
        EXPECT_EQ(failures, c.failure.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.failure});
    }
}

TEST(TestVariables, AGoldenFileRewrittenFailsTheTestNamingItAndCIRewritesNone) {
    struct Case {
        std::string name;
        std::optional<std::string> golden;
        std::optional<std::string> variable;
        bool ci;
        // What the test reports, each failure by a piece of its message; the file afterwards.
        std::vector<std::string> failures;
        std::optional<std::string> after;
    };
    const std::string rewritten =
        "AMBREL_WRITE_GOLDEN is set: rewrote the golden file, so nothing was compared with it; review the "
        "difference, then run again without AMBREL_WRITE_GOLDEN: ";
    const std::string under_ci =
        "AMBREL_WRITE_GOLDEN is set under CI: a CI run compares with the golden files and rewrites none; unset it";
    const std::vector<Case> cases = {
        {"equal", "shape\n", std::nullopt, false, {}, "shape\n"},
        {"different", "old\n", std::nullopt, false, {"old\\n"}, "old\n"},
        {"missing", std::nullopt, std::nullopt, false, {"missing golden file "}, std::nullopt},
        {"equal, rewriting asked", "shape\n", "1", false, {}, "shape\n"},
        {"different, rewriting asked", "old\n", "1", false, {rewritten}, "shape\n"},
        {"missing, rewriting asked", std::nullopt, "1", false, {rewritten}, "shape\n"},
        {"different, an empty variable", "old\n", "", false, {"old\\n"}, "old\n"},
        {"different, under CI", "old\n", "1", true, {under_ci, "old\\n"}, "old\n"},
        {"equal, under CI", "shape\n", "1", true, {under_ci}, "shape\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir folder;
        const auto file = folder.path() / "fixtures" / "shape.json";
        if (c.golden) {
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << *c.golden;
        }
        const ScopedSetting ci("CI", c.ci ? std::optional<std::string>("1") : std::nullopt);
        const ScopedSetting rewrite("AMBREL_WRITE_GOLDEN", c.variable);
        const auto failures = failures_of([&] { expect_golden(file, "shape\n", "AMBREL_WRITE_GOLDEN"); });
        ASSERT_EQ(failures.size(), c.failures.size()) << ::testing::PrintToString(failures);
        for (std::size_t i = 0; i < failures.size(); ++i) {
            EXPECT_NE(failures[i].find(c.failures[i]), std::string::npos) << failures[i];
            if (c.failures[i] == rewritten) {
                EXPECT_NE(failures[i].find(file.string()), std::string::npos) << failures[i];
            }
        }
        EXPECT_EQ(fs::exists(file), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(read_file(file), *c.after);
        }
        // Nothing but the file itself is left in its folder.
        if (fs::exists(file.parent_path())) {
            EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
                      c.after ? 1 : 0);
        }
    }
}

}  // namespace
}  // namespace ambrel::testing
