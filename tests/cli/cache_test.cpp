/*
 * Checks a cache of CLI answers: which calls share an entry, which commands are kept and when
 * entries are dropped. Nothing is kept until begin_operation turns caching on, and a later call to
 * it forgets what was held. An entry is found by program, exact argument list and working
 * directory. store gives no sign when it keeps nothing, so the tests look the entry up afterwards.
 */
#include "cli/cache.hpp"

#include <gtest/gtest.h>

namespace ambrel::cli {
namespace {

using Args = std::vector<std::string>;
using Dir = std::optional<std::filesystem::path>;

// The marker goes into both the parsed result and the raw text, so answers with different markers
// compare unequal.
CliJsonResult answer(std::string_view marker) {
    return CliJsonResult{json::Object{{"status", 0}, {"result", json::String(marker)}}, std::string(marker), "", 0,
                         false};
}

// The org alias stands last; the key test replaces back() to get another org.
const Args kQuery{"data", "query", "--query", "SELECT Id FROM Account", "--target-org", "dh"};

TEST(CliCommandCache, KeepsNothingWhileCachingIsOff) {
    auto cache = CliCommandCache::create();
    cache->store("sf", kQuery, std::nullopt, answer("a"));
    EXPECT_FALSE(cache->lookup("sf", kQuery, std::nullopt));
    // Turning caching on must not bring back what was offered while it was off.
    cache->begin_operation(true);
    EXPECT_FALSE(cache->lookup("sf", kQuery, std::nullopt));
}

TEST(CliCommandCache, AnswersOnlyAnEqualKey) {
    auto cache = CliCommandCache::create();
    cache->begin_operation(true);
    cache->store("sf", kQuery, Dir("/work/project"), answer("a"));

    // Doubled slashes, a trailing slash and an inner "." do not change the directory part of the
    // key.
    EXPECT_EQ(cache->lookup("sf", kQuery, Dir("/work/project")), answer("a"));
    EXPECT_EQ(cache->lookup("sf", kQuery, Dir("/work//project/")), answer("a"));
    EXPECT_EQ(cache->lookup("sf", kQuery, Dir("/work/./project")), answer("a"));

    Args other_alias = kQuery;
    other_alias.back() = "other";
    // The same options in another order are a different key: arguments are compared as a list, not
    // by meaning.
    Args reordered{"data", "query", "--target-org", "dh", "--query", "SELECT Id FROM Account"};
    EXPECT_FALSE(cache->lookup("sf", other_alias, Dir("/work/project")));
    EXPECT_FALSE(cache->lookup("sf", reordered, Dir("/work/project")));
    // The program is compared as given, so "sf" and a full path to it do not share an entry.
    EXPECT_FALSE(cache->lookup("/usr/bin/sf", kQuery, Dir("/work/project")));
    EXPECT_FALSE(cache->lookup("sf", kQuery, Dir("/work/Project")));
    EXPECT_FALSE(cache->lookup("sf", kQuery, Dir("/work")));
    EXPECT_FALSE(cache->lookup("sf", kQuery, std::nullopt));
    // A leading "." is a component of its own.
    cache->store("sf", kQuery, Dir("./p"), answer("dot"));
    EXPECT_FALSE(cache->lookup("sf", kQuery, Dir("p")));
    EXPECT_EQ(cache->lookup("sf", kQuery, Dir(".//p/")), answer("dot"));
}

// A deploy keeps the CLI's version and the org list only: a query may answer differently once the
// deploy has changed the org, and "org list metadata" lists the org's contents.
TEST(CliCommandCache, TheOrgFactsScopeKeepsOnlyTheVersionAndTheOrgList) {
    auto cache = CliCommandCache::create();
    cache->begin_operation(CacheScope::OrgFacts);
    // "org list" is kept with or without options, but a third word "metadata" makes it another
    // command, so two matching words are not enough.
    const std::vector<std::pair<Args, bool>> cases = {
        {{"version"}, true},
        {{"org", "list", "--skip-connection-status"}, true},
        {{"org", "list"}, true},
        {{"org", "list", "metadata", "--metadata-type", "ApexClass", "--target-org", "dh"}, false},
        {kQuery, false},
    };
    for (const auto& [args, kept] : cases) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : std::string()) +
                     (args.size() > 2 ? " " + args[2] : std::string()));
        cache->store("sf", args, std::nullopt, answer("a"));
        EXPECT_EQ(cache->lookup("sf", args, std::nullopt).has_value(), kept);
    }
    // Turning the cache off also drops the version answer stored above.
    cache->begin_operation(CacheScope::Off);
    EXPECT_FALSE(cache->lookup("sf", Args{"version"}, std::nullopt));
}

TEST(CliCommandCache, ALaterStoreReplacesAndANewOperationForgets) {
    auto cache = CliCommandCache::create();
    cache->begin_operation(true);
    cache->store("sf", kQuery, std::nullopt, answer("a"));
    cache->store("sf", kQuery, std::nullopt, answer("b"));
    EXPECT_EQ(cache->lookup("sf", kQuery, std::nullopt), answer("b"));
    // Starting again with caching still on is enough to forget the old answers.
    cache->begin_operation(true);
    EXPECT_FALSE(cache->lookup("sf", kQuery, std::nullopt));
    cache->store("sf", kQuery, std::nullopt, answer("c"));
    cache->begin_operation(false);
    EXPECT_FALSE(cache->lookup("sf", kQuery, std::nullopt));
}

TEST(CliCommandCache, CachesOnlyReadOnlyPrefixes) {
    struct Case {
        Args arguments;
        bool cacheable;
    };
    // Matching goes by whole leading arguments: "version" alone is enough, while "org", "data" or
    // an empty list is too short. "org list metadata" is cacheable here, though the narrower
    // OrgFacts scope leaves it out.
    const std::vector<Case> cases = {
        {Args{"version"}, true},
        {Args{"version", "--verbose"}, true},
        {Args{"org", "list", "--skip-connection-status"}, true},
        {Args{"org", "list", "metadata", "--metadata-type", "ApexClass"}, true},
        {Args{"data", "query", "--use-tooling-api"}, true},
        {Args{"org"}, false},
        {Args{"data"}, false},
        {Args{}, false},
        {Args{"sobject", "describe", "--sobject", "Account"}, false},
        {Args{"project", "retrieve", "start"}, false},
        {Args{"api", "request", "rest", "/services/data/v65.0"}, false},
        {Args{"data", "upsert", "bulk"}, false},
        {Args{"org", "login", "web"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cache::is_cacheable_prefix(c.arguments), c.cacheable) << ::testing::PrintToString(c.arguments);
        // A fresh cache per case, with full caching on, shows that store follows the same rule as
        // the predicate.
        auto cache = CliCommandCache::create();
        cache->begin_operation(true);
        cache->store("sf", c.arguments, std::nullopt, answer("x"));
        EXPECT_EQ(cache->lookup("sf", c.arguments, std::nullopt).has_value(), c.cacheable);
    }
}

}  // namespace
}  // namespace ambrel::cli
