#include "support/test_variables.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/test_paths.hpp"

namespace ambrel::testing {
namespace {

// The value of the project's variable `name` when it is set and not empty. Under CI a set one fails
// the test, naming it and saying `under_ci` (what the test does instead), and reads as unset.
std::optional<std::string> project_variable(const char* name, std::string_view under_ci) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    if (testing::under_ci()) {
        ADD_FAILURE() << name << " is set under CI: " << under_ci << "; unset it";
        return std::nullopt;
    }
    return std::string(value);
}

// Writes `text` to `file` through a file beside it renamed over it, so that the file is whole or
// unchanged; false when it could not.
bool replace_file(const std::filesystem::path& file, const std::string& text) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return false;
    const auto temporary = file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            std::filesystem::remove(temporary, error);
            return false;
        }
    }
    std::filesystem::rename(temporary, file, error);
    if (error) std::filesystem::remove(temporary, error);
    return !error;
}

}  // namespace

PropertySeeds property_seeds(std::size_t shard, std::size_t shards, std::size_t seeds) {
    PropertySeeds chosen;
    const auto only =
        project_variable("AMBREL_PROPERTY_SEED", "a CI run checks every seed, and this one checked them all");
    for (std::size_t seed = shard; seed < seeds; seed += shards) {
        if (!only) chosen.seeds.push_back(seed);
    }
    if (!only) return chosen;
    // A seed is named as the test writes it, so "007" or "7 " names none rather than seed 7.
    for (std::size_t seed = 0; seed < seeds; ++seed) {
        if (std::to_string(seed) != *only) continue;
        if (seed % shards == shard) {
            chosen.seeds.push_back(seed);
        } else {
            chosen.elsewhere = "AMBREL_PROPERTY_SEED=" + *only + " runs seed " + *only + " alone, in shard " +
                               std::to_string(seed % shards);
        }
        return chosen;
    }
    ADD_FAILURE() << "AMBREL_PROPERTY_SEED=" << *only << " names no seed of this test: write one of 0 to " << seeds - 1
                  << " as the test writes it";
    return chosen;
}

void expect_golden(const std::filesystem::path& file, const std::string& text, const char* variable) {
    const auto rewrite = project_variable(variable, "a CI run compares with the golden files and rewrites none");
    const bool present = std::filesystem::exists(file);
    const std::string golden = present ? read_file(file) : std::string();
    if (present && golden == text) return;
    if (rewrite) {
        if (!replace_file(file, text)) {
            ADD_FAILURE() << variable << " is set: could not rewrite the golden file " << file.string();
            return;
        }
        ADD_FAILURE() << variable << " is set: rewrote the golden file, so nothing was compared with it; review the "
                      << "difference, then run again without " << variable << ": " << file.string();
        return;
    }
    if (!present) {
        ADD_FAILURE() << "missing golden file " << file.string();
        return;
    }
    EXPECT_EQ(text, golden) << file.string();
}

}  // namespace ambrel::testing
