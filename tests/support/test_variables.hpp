#pragma once

// The project's own variables that change what a test does: AMBREL_PROPERTY_SEED, AMBREL_WRITE_GOLDEN
// and AMBREL_UPDATE_GOLDEN. Each is read here alone, so that none can make a run pass having checked
// less than it says. A variable set to an empty value counts as unset. Under CI (`CI` set) a set one
// fails the test that reads it, naming it, and changes nothing of what the test checks.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace ambrel::testing {

// The seeds one shard of a property test runs.
struct PropertySeeds {
    std::vector<std::size_t> seeds;
    // Why the shard runs none, when AMBREL_PROPERTY_SEED chose a seed of another shard: the test skips,
    // saying so.
    std::string elsewhere;
};

// The seeds shard `shard` of `shards` runs, of seeds 0 to `seeds` - 1: shard, shard + shards, ...
// AMBREL_PROPERTY_SEED=N runs seed N alone, to reproduce a failure: N as the test writes it ("seed 7"),
// in the shard that holds it, while the other shards run none. A value that names no seed ("007",
// "400", "7 ") fails the test, which then runs none.
PropertySeeds property_seeds(std::size_t shard, std::size_t shards, std::size_t seeds);

// Compares `text` with the golden file `file`, byte for byte; a missing file fails. With `variable`
// (AMBREL_WRITE_GOLDEN or AMBREL_UPDATE_GOLDEN) set, a file that differs or is missing is rewritten
// with `text` (whole or not at all), and the test fails, naming the file: that run compared nothing
// with it, the next one compares with the new file once the difference is reviewed. A file that is
// equal is left alone and passes.
void expect_golden(const std::filesystem::path& file, const std::string& text, const char* variable);

}  // namespace ambrel::testing
