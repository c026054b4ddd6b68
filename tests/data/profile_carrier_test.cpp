/*
 * Checks how a Salesforce org alias or user name is turned into the full name of the running
 * user's profile. The fixture tests script fake CLI answers, run one lookup, then compare the
 * result and the recorded commands, so an extra, missing or reordered CLI call fails as surely as
 * a wrong name. The full path is org list, then alias list only if the first gave no match, then a
 * user query and a profile listing. The plain tests at the end feed the parsers and the id matcher
 * directly, without a CLI.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/catalog_test_support.hpp"
#include "data/permission_carrier/profile_carrier.hpp"
#include "json/json.hpp"

namespace ambrel::data::permission_carrier {
namespace {

namespace fake = testing::fake_sf;

// The query assertion in the first test spells this name out again, so change both together.
constexpr std::string_view kUser = "dana.admin@dreamhouse.standin";

fake::Answer standin(std::string_view name) { return fake::Answer::capture("standin/" + std::string(name)); }

// Cuts at the first argument starting with a dash, so a call such as org list --json becomes {org,
// list}. Anything after a flag is dropped, which lets tests compare the order of commands without
// pinning options.
std::vector<std::string> command_words(const fake::RecordedCall& call) {
    std::vector<std::string> words;
    for (const std::string& arg : call.args) {
        if (arg.starts_with("-")) break;
        words.push_back(arg);
    }
    return words;
}

class ProfileCarrierTest : public catalogs_test::FakeCliTest {
protected:
    // The result has three outcomes: an error when a command fails, an empty optional when nothing
    // matches, and a name. Tests therefore assert the expected first, and then compare *profile,
    // where an empty optional simply differs from any name.
    std::expected<std::optional<std::string>, cli::CatalogError> lookup(std::string_view alias) {
        const ProfileCarrierCatalog catalog(gateway_, catalogs_test::kTimeout);
        return catalog.running_user_profile_full_name(alias, token_);
    }

    std::vector<std::vector<std::string>> commands() const {
        std::vector<std::vector<std::string>> result;
        for (const auto& call : calls()) result.push_back(command_words(call));
        return result;
    }

    // The prefix org list also covers org list metadata, so the longer prefix is registered ahead
    // of it; keep that order when adding answers.
    fake::Scenario standard(std::string_view orglist, std::string_view listing = "listmeta_profile") {
        return fake::Scenario()
            .on_prefix({"org", "list", "metadata"}, standin(listing))
            .on_prefix({"org", "list"}, standin(orglist))
            .on_prefix({"alias", "list"}, standin("alias_list"))
            .on_prefix({"data", "query"}, standin("q_profileid"));
    }
};

using Commands = std::vector<std::vector<std::string>>;
const std::vector<std::string> kOrgList{"org", "list"};
const std::vector<std::string> kAliasList{"alias", "list"};
const std::vector<std::string> kQuery{"data", "query"};
const std::vector<std::string> kListing{"org", "list", "metadata"};

// The alias is already in the org list, so no alias list call may appear between the first command
// and the query.
TEST_F(ProfileCarrierTest, FindsTheProfileThroughTheListedAlias) {
    scenario(standard("orglist"));
    const auto profile = lookup("dh");
    ASSERT_TRUE(profile) << profile.error().message();
    EXPECT_EQ(*profile, "Admin");
    EXPECT_EQ(commands(), (Commands{kOrgList, kQuery, kListing}));
    const auto listing = calls().back().args;
    EXPECT_EQ(listing, (std::vector<std::string>{"org", "list", "metadata", "--metadata-type", "Profile",
                                                 "--target-org", "dh", "--json"}));
    // Every argument of the second call is searched, so the test pins the exact query text but not
    // its position or the flag before it.
    bool queried_user = false;
    // The local copy keeps the recorded calls alive for the whole loop.
    const auto recorded = calls();
    for (const std::string& arg : recorded[1].args) {
        queried_user |= arg == "SELECT ProfileId FROM User WHERE Username = 'dana.admin@dreamhouse.standin' LIMIT 1";
    }
    EXPECT_TRUE(queried_user);
}

// Here the org list does not settle dh, so the alias list is asked before the query.
TEST_F(ProfileCarrierTest, AnOlderAliasIsFoundThroughTheAliasList) {
    scenario(standard("orglist_two_aliases"));
    const auto profile = lookup("dh");
    ASSERT_TRUE(profile) << profile.error().message();
    EXPECT_EQ(*profile, "Admin");
    EXPECT_EQ(commands(), (Commands{kOrgList, kAliasList, kQuery, kListing}));
    EXPECT_EQ(calls()[1].args, (std::vector<std::string>{"alias", "list", "--json"}));
}

// Uses the same org list answer as the previous test, but the user name matches there directly, so
// the alias list is skipped.
TEST_F(ProfileCarrierTest, AUserNameNamesTheOrgToo) {
    scenario(standard("orglist_two_aliases"));
    const auto profile = lookup(kUser);
    ASSERT_TRUE(profile) << profile.error().message();
    EXPECT_EQ(*profile, "Admin");
    EXPECT_EQ(commands(), (Commands{kOrgList, kQuery, kListing}));
}

// Not finding the alias is a success with no value, and the lookup stops before it queries or
// lists anything.
TEST_F(ProfileCarrierTest, AnUnknownAliasHasNoProfile) {
    scenario(standard("orglist"));
    const auto profile = lookup("nosuch");
    ASSERT_TRUE(profile) << profile.error().message();
    EXPECT_EQ(*profile, std::nullopt);
    EXPECT_EQ(commands(), (Commands{kOrgList, kAliasList}));
}

TEST_F(ProfileCarrierTest, AnEmptyListingHasNoProfile) {
    scenario(standard("orglist", "listmeta_empty"));
    const auto profile = lookup("dh");
    ASSERT_TRUE(profile) << profile.error().message();
    EXPECT_EQ(*profile, std::nullopt);
}

// The alias list needs no answer because dh is found in the org list. The error must name the
// profile listing step and still carry the CLI's own error name.
TEST_F(ProfileCarrierTest, ARefusedListingIsTheListingFailure) {
    scenario(fake::Scenario()
                 .on_prefix({"org", "list", "metadata"}, fake::Answer::capture("listmeta"))
                 .on_prefix({"org", "list"}, standin("orglist"))
                 .on_prefix({"data", "query"}, standin("q_profileid")));
    const auto profile = lookup("dh");
    ASSERT_FALSE(profile);
    const std::string message = profile.error().message();
    EXPECT_TRUE(
        message.starts_with("Salesforce CLI profile listing command failed (exit code 2, status 2, timed out: "
                            "false). Check that the org is reachable and retry."))
        << message;
    EXPECT_NE(message.find("NamedOrgNotFoundError"), std::string::npos) << message;
}

// An alias absent from the org list forces the alias list call. Its failure must surface as an
// error, unlike an unknown alias, which yields an empty optional.
TEST_F(ProfileCarrierTest, AFailedAliasListIsTheAliasListingFailure) {
    scenario(fake::Scenario()
                 .on_prefix({"org", "list"}, standin("orglist"))
                 .on_prefix({"alias", "list"},
                            fake::Answer().exit_code(1).out(R"({"status":1,"name":"Boom","message":"broken"})")));
    const auto profile = lookup("other");
    ASSERT_FALSE(profile);
    EXPECT_TRUE(
        profile.error().message().starts_with("Salesforce CLI alias listing command failed (exit code 1, status 1"))
        << profile.error().message();
    EXPECT_NE(profile.error().message().find("Check that the org is reachable and retry."), std::string::npos);
}

// EXPECT is used because gtest's ASSERT macros work only in functions returning void. On bad JSON
// the failure is recorded and a default value lets the caller continue.
json::Value parse(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value);
    return value ? *value : json::Value();
}

// Of six elements three survive. A blank or non-string fullName, or an element that is not an
// object, drops the entry, while a blank or numeric id only empties the id. Names keep their
// surrounding spaces.
TEST(ProfileListing, ParsesEntries) {
    const auto entries = parse_profile_listing(parse(
        R"({"result": [{"fullName": " Admin ", "id": "00e1"}, {"fullName": "  "}, {"fullName": 5},
                      {"fullName": "NoId", "id": " "}, {"fullName": "NumberId", "id": 7}, "text"]})"));
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, (std::vector<ProfileListingEntry>{
                            {" Admin ", "00e1"}, {"NoId", std::nullopt}, {"NumberId", std::nullopt}}));
    // A result that is not an array refuses the whole answer instead of counting as an empty
    // listing.
    const auto refused = parse_profile_listing(parse(R"({"result": {"fullName": "Admin"}})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Salesforce CLI profile listing command returned an invalid response: result is missing or is not an "
              "array of metadata entries. Check that the org is reachable and retry.");
    // No --json here, although the recorded call in the first test ends with it: the flag is not
    // part of what this function builds.
    EXPECT_EQ(profile_listing_arguments("dh"), (std::vector<std::string>{"org", "list", "metadata", "--metadata-type",
                                                                         "Profile", "--target-org", "dh"}));
}

// Salesforce ids come in a 15-character form and an 18-character form with a three-character
// suffix, so only the shared part is compared.
TEST(ProfileListing, MatchesTheFirst15Characters) {
    const std::vector<ProfileListingEntry> entries = {
        {"NoId", std::nullopt},
        {"Admin", "00e000YTxhULc1r"},
        {"Second", "00e000YTxhULc1rXYZ"},
        {"Odd%Name", "00e000000000009AAA"},
    };
    // Both Admin and Second share the first 15 characters, and the earlier entry wins.
    EXPECT_EQ(profile_full_name_for_id(entries, "00e000YTxhULc1rAGD"), "Admin");
    // Skipping two entries leaves Second, whose XYZ suffix is ignored against the 15-character id.
    EXPECT_EQ(profile_full_name_for_id(std::span(entries).subspan(2), "00e000YTxhULc1r"), "Second");
    // The id does match the last entry, yet no name is returned; what sets that entry apart is the
    // percent sign in its name.
    EXPECT_EQ(profile_full_name_for_id(entries, "00e000000000009"), std::nullopt);
    EXPECT_EQ(profile_full_name_for_id(entries, "00e999999999999"), std::nullopt);
}

// Matching is case-sensitive and whole: DH comes first but is passed over for dh, and d does not
// match as a prefix. A result that is not an array is an error, not a missing alias.
TEST(AliasListing, TakesTheValueOfTheExactAlias) {
    const json::Value answer =
        parse(R"({"status":0,"result":[{"alias":"DH","value":"x"},{"alias":"dh","value":"u@x"}]})");
    EXPECT_EQ(*parse_alias_listing(answer, "dh"), "u@x");
    EXPECT_EQ(*parse_alias_listing(answer, "d"), std::nullopt);
    EXPECT_FALSE(parse_alias_listing(parse(R"({"status":0,"result":{}})"), "dh"));
}

}  // namespace
}  // namespace ambrel::data::permission_carrier
