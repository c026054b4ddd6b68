// The container catalogue over the real CLI gateway and the fake `sf`.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/gateway.hpp"
#include "cli/resolver.hpp"
#include "deployment/fls_catalog/fls_catalog.hpp"
#include "fakes/fake_sf.hpp"
#include "support/doubles.hpp"
#include "support/programming_error.hpp"
#include "support/test_paths.hpp"

namespace ambrel {
namespace {

using deployment::fls_catalog::FlsCatalogError;
using deployment::fls_catalog::SfFlsContainerCatalog;
using domain::FlsContainer;
using domain::FlsContainerKind;
using testing::fake_sf::Answer;
using testing::fake_sf::FakeSf;
using testing::fake_sf::Scenario;
using testing::fake_sf::ScopedFakeSf;

// Used both as the argument to the catalogue and as the expected value after "--target-org" in the
// recorded calls.
constexpr const char* kOrg = "dana.admin@dreamhouse.standin";

std::filesystem::path standin(std::string name) { return testing::tests_dir() / "fixtures/sf-cli/standin" / name; }

// Rebuilds one recorded CLI run from up to three files with the same stem: standard output,
// standard error and exit code.
Answer standin_capture(const std::string& name) {
    Answer answer;
    answer.out_file(standin(name + ".out"));
    // The error file is optional, so a capture without one simply sets no standard error.
    if (std::filesystem::exists(standin(name + ".err"))) answer.err_file(standin(name + ".err"));
    std::ifstream rc(standin(name + ".rc"));
    // Reading from a missing or empty ".rc" file leaves the 0 in place, so such a capture counts
    // as a run that exited normally.
    std::int64_t code = 0;
    rc >> code;
    answer.exit_code(code);
    return answer;
}

// Records shaped like the org's plain PermissionSet answer, with a License object.
std::string plain_record(std::string id, std::string name, std::string license = "null") {
    // The arguments are pasted into the JSON without escaping, so they must not contain quotes or
    // backslashes. license is raw JSON, either null or a whole object, and gets no quotes of its
    // own.
    return R"({"attributes":{"type":"PermissionSet","url":"/services/data/v65.0/sobjects/PermissionSet/)" + id +
           R"("},"Id":")" + id + R"(","Name":")" + name +
           R"(","NamespacePrefix":null,"IsOwnedByProfile":false,)"
           R"("ProfileId":null,"Label":")" +
           name + R"( Label","Profile":null,"License":)" + license + "}";
}
std::string profile_record(std::string id, std::string profile_id, std::string profile_name) {
    // The set's own Name is a fixed filler; the readable name sits in the nested Profile object,
    // and ProfileId identifies the profile.
    return R"({"attributes":{"type":"PermissionSet"},"Id":")" + id +
           R"(","Name":"X00ex","NamespacePrefix":null,)"
           R"("IsOwnedByProfile":true,"ProfileId":")" +
           profile_id + R"(","Label":null,"Profile":{"attributes":{"type":"Profile"},"Name":")" + profile_name +
           R"("},"License":{"attributes":{"type":"UserLicense"},"Name":"Salesforce"}})";
}
// Wraps the records in a complete answer: totalSize is the real count and done is true, so the
// completeness check passes. extra is pasted into the result object after "done", so any text
// given must begin with a comma.
std::string query_answer(const std::vector<std::string>& records, std::string extra = "") {
    std::string joined;
    // The comma is added once joined has content, so the first record gets none in front of it.
    for (const auto& r : records) joined += (joined.empty() ? "" : ",") + r;
    return R"({"status":0,"result":{"records":[)" + joined + R"(],"totalSize":)" + std::to_string(records.size()) +
           R"(,"done":true)" + extra + R"(},"warnings":[]})";
}

// Members are destroyed in reverse order: the catalogue goes before the gateway it was built from,
// and the fake goes last. The optionals let the constructor build each part in its body, after the
// scenario has been written.
struct Harness {
    explicit Harness(const Scenario& scenario) {
        fake.write(scenario);
        // The fake has to be in place before the next statement resolves the executable, or the
        // gateway could be built around a different `sf`.
        installed.emplace(fake);
        gateway.emplace(cli::SfCliExecutableResolver::for_this_process().resolve(),
                        std::make_unique<process::DefaultProcessRunner>());
        catalog.emplace(*gateway);
    }
    FakeSf fake;
    std::optional<ScopedFakeSf> installed;
    std::optional<cli::SfCliGateway> gateway;
    std::optional<SfFlsContainerCatalog> catalog;
    domain::NeverCancelled never;
};

// A std::string copy of the query, so the same text can serve as the match in a scenario and as an
// element of an expected argument list.
const std::string kContainerSoql(deployment::fls_catalog::kContainerQuery);

// One query is followed by one listing for permission sets and one for profiles. The result comes
// back as Admin, beta, dreamhouse, the reverse of the order in which the query returned the
// records.
TEST(FlsCatalog, ListsContainersFromTheQueryAndBothListings) {
    Harness h(
        Scenario()
            .on_contains({kContainerSoql},
                         Answer().out(query_answer(
                             {plain_record("0PS000Z32tdRtShGCK", "dreamhouse"),
                              plain_record("0PS000000000002AAA", "beta", R"({"DeveloperName":" Lic "})"),
                              profile_record("0PS000000000003AAA", "00z358BEfoULr8qJTX", "System Administrator")})))
            .on_contains({"PermissionSet", "--metadata-type"}, standin_capture("listmeta_permset"))
            .on_contains({"Profile", "--metadata-type"}, standin_capture("listmeta_profile")));
    auto containers = h.catalog->containers(kOrg, h.never);
    // The ASSERT stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(containers) << containers.error().message();
    ASSERT_EQ(containers->size(), 3u);
    // The record itself says just "System Administrator", which becomes the label. The API name
    // "Admin" does not appear in the query's answer.
    EXPECT_EQ((*containers)[0].api_name, "Admin");
    EXPECT_EQ((*containers)[0].label, "System Administrator");
    EXPECT_EQ((*containers)[0].kind, FlsContainerKind::Profile);
    EXPECT_TRUE((*containers)[0].retrievable);
    EXPECT_EQ((*containers)[0].license_name, std::optional<std::string>("Salesforce"));
    EXPECT_EQ((*containers)[1].api_name, "beta");
    // Being returned by the query does not make a container retrievable: beta is listed but marked
    // false.
    EXPECT_FALSE((*containers)[1].retrievable);
    // This licence was given as DeveloperName " Lic ", so that field is read as well as Name, and
    // the value is trimmed.
    EXPECT_EQ((*containers)[1].license_name, std::optional<std::string>("Lic"));
    EXPECT_EQ((*containers)[2].api_name, "dreamhouse");
    EXPECT_EQ((*containers)[2].label, "dreamhouse Label");
    EXPECT_TRUE((*containers)[2].retrievable);
    const auto calls = h.fake.calls();
    ASSERT_EQ(calls.size(), 3u);
    // The full argument list is compared, so an added, missing or reordered option fails the test.
    EXPECT_EQ(calls[0].args,
              (std::vector<std::string>{"data", "query", "--query", kContainerSoql, "--target-org", kOrg, "--json"}));
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"org", "list", "metadata", "--metadata-type", "PermissionSet",
                                                       "--target-org", kOrg, "--json"}));
}

// Covers three situations: no records, where the listings are skipped; a listing that is empty and
// says so in a warning; and a listing whose warning does not fit its content.
TEST(FlsCatalog, NoRecordsMeansNoListingAndEmptyListingsAreValid) {
    Harness none(Scenario().on_contains({kContainerSoql}, Answer().out(query_answer({}))));
    auto empty = none.catalog->containers(kOrg, none.never);
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());
    // One call means that the query ran and neither listing was started.
    EXPECT_EQ(none.fake.calls().size(), 1u);

    // The CLI reports "nothing of this type" as a warning beside an empty result, so this
    // particular warning must not count as a failure.
    const std::string nothing =
        R"({"status":0,"result":[],"warnings":["No metadata found for type: PermissionSet in org: dana.admin@dreamhouse.standin."]})";
    Harness h(Scenario()
                  .on_contains(
                      {kContainerSoql},
                      Answer().out(query_answer({profile_record("0PS000000000003AAA", "00z358BEfoULr8qJTX", "Admin")})))
                  .on_contains({"PermissionSet", "--metadata-type"}, Answer().out(nothing))
                  .on_contains({"Profile", "--metadata-type"}, standin_capture("listmeta_profile")));
    auto listed = h.catalog->containers(kOrg, h.never);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->size(), 1u);

    // The same kind of warning, but beside a row and naming another org. The listing is then
    // refused as a whole instead of the row being used.
    const std::string warned_with_rows =
        R"({"status":0,"result":[{"type":"PermissionSet","fullName":"a"}],"warnings":["No metadata found for type: PermissionSet in org: x."]})";
    Harness other(
        Scenario()
            .on_contains({kContainerSoql}, Answer().out(query_answer({plain_record("0PS000Z32tdRtShGCK", "a")})))
            .on_contains({"PermissionSet", "--metadata-type"}, Answer().out(warned_with_rows)));
    auto refused = other.catalog->containers(kOrg, other.never);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Salesforce PermissionSet metadata inventory contains warnings");
}

// Each failure is expected to cost two calls, the first attempt and one retry. The detail after
// the fixed sentence is reduced to a single line, with secret values replaced.
TEST(FlsCatalog, FailedAnswersAreRetriedOnceWithACleanDetail) {
    struct Case {
        std::string name;
        Answer answer;
        std::string message;
        std::size_t calls;
    };
    // The detail comes from different places: standard error when there is no output, the raw
    // output when it is not JSON, and otherwise the envelope, where "ERR" from name wins over
    // "second" from message. A non-zero exit code counts as a failure even with status 0. In the
    // clientSecret row the text after the comma disappears together with the value.
    const std::vector<Case> cases{
        {"no json", Answer().err("boom accessToken=SECRET123\n\tmore").exit_code(1),
         "Salesforce CLI returned an invalid permission-container query response. boom accessToken=\"[REDACTED]\" more",
         2},
        {"malformed", Answer().out("{not json"),
         "Salesforce CLI returned an invalid permission-container query response. {not json", 2},
        {"status 0 with exit 1", Answer().out(R"({"status":0,"result":{},"message":"odd"})").exit_code(1),
         "Salesforce permission-container query failed. odd", 2},
        {"error envelope", Answer().out(R"({"status":1,"name":"ERR","message":"second"})").exit_code(1),
         "Salesforce permission-container query failed. ERR", 2},
        {"secret inside a JSON message",
         Answer().out(R"({"status":1,"message":"bad clientSecret=xyz, rest"})").exit_code(1),
         "Salesforce permission-container query failed. bad clientSecret=\"[REDACTED]\"", 2},
        {"unknown org", Answer::capture("listmeta"),
         "Salesforce permission-container query failed. NamedOrgNotFoundError", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // otherwise() gives the same answer to each call, so the retry meets the same failure and
        // the final message is predictable.
        Harness h(Scenario().otherwise(c.answer));
        auto result = h.catalog->containers(kOrg, h.never);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), FlsCatalogError::Kind::QueryFailed);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(h.fake.calls().size(), c.calls);
    }
}

// The answer is a failure that would normally be retried, so a single recorded call shows that
// cancellation stopped the second attempt.
TEST(FlsCatalog, CancellationDuringAnAttemptIsNeverRetried) {
    // The delay keeps the process running long enough for the token to be polled while the attempt
    // is still in progress.
    Harness h(Scenario().otherwise(Answer().out(R"({"status":1})").exit_code(1).sleep_ms(300)));
    // The token reports cancelled once the fake has recorded a call, which places the cancellation
    // after the start of the first attempt and not before it.
    testing::TestToken token([&] { return !h.fake.calls().empty(); });
    auto result = h.catalog->permission_set_names(kOrg, token);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_cancelled());
    EXPECT_EQ(h.fake.calls().size(), 1u);
    testing::TestToken already;
    already.cancel();
    auto before = h.catalog->containers(kOrg, already);
    ASSERT_FALSE(before);
    EXPECT_TRUE(before.error().is_cancelled());
    // The count is still 1 from the first half of the test, so a token that was cancelled
    // beforehand starts no process.
    EXPECT_EQ(h.fake.calls().size(), 1u);
}

// The parts are built by hand because the Harness has no way to pass a shorter timeout to the
// catalogue.
TEST(FlsCatalog, ATimedOutAnswerIsNeverASuccess) {
    FakeSf fake;
    // The delayed answer is a valid, empty success. At 5000 ms against a limit of 300 ms it
    // arrives too late, and the result must be an error, not an empty list.
    fake.write(Scenario().otherwise(Answer().out(query_answer({})).sleep_ms(5000)));
    ScopedFakeSf installed(fake);
    const cli::SfCliGateway gateway(cli::SfCliExecutableResolver::for_this_process().resolve(),
                                    std::make_unique<process::DefaultProcessRunner>());
    const SfFlsContainerCatalog catalog(gateway, std::chrono::milliseconds(300));
    domain::NeverCancelled never;
    auto result = catalog.containers(kOrg, never);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), FlsCatalogError::Kind::QueryFailed);
    EXPECT_TRUE(result.error().message().starts_with("Salesforce")) << result.error().message();
}

// A single bad record or field fails the whole call, so a caller never receives a partial list
// that looks complete.
TEST(FlsCatalog, IncompleteOrMalformedAnswersGiveNoContainers) {
    struct Case {
        std::string answer;
        std::string message;
    };
    const std::string record = plain_record("0PS000Z32tdRtShGCK", "a");
    // Three rows share the "incomplete or truncated" message: one record against a totalSize of 3,
    // done set to false, and a warning. The first Id row has 19 characters where an Id has 15 or
    // 18, and the second has the wrong prefix. A profile-owned record without a Name is reported
    // for its missing Profile, so that check comes first.
    const std::vector<Case> cases{
        {R"({"status":0,"result":[]})", "Salesforce query response has no result object"},
        {R"({"status":0,"result":{"done":true,"totalSize":0}})", "Salesforce query response has no result.records"},
        {R"({"status":0,"result":{"records":[1],"done":true,"totalSize":1}})",
         "Salesforce query returned a non-object record"},
        {R"({"status":0,"result":{"records":"x","done":true,"totalSize":1}})",
         "Salesforce query returned invalid result.records"},
        {R"({"status":0,"result":{"records":[],"totalSize":0}})", "Salesforce query response has no valid result.done"},
        {R"({"status":0,"result":{"records":[],"done":true,"totalSize":-1}})",
         "Salesforce query response has no valid result.totalSize"},
        {R"({"status":0,"result":{"records":[],"done":true,"totalSize":0},"warnings":"x"})",
         "Salesforce query response has malformed warnings"},
        {R"({"status":0,"result":{"records":[)" + record + R"(],"done":true,"totalSize":3}})",
         "Salesforce permission-container query result is incomplete or truncated"},
        {R"({"status":0,"result":{"records":[)" + record + R"(],"done":false,"totalSize":1}})",
         "Salesforce permission-container query result is incomplete or truncated"},
        {R"({"status":0,"result":{"records":[)" + record + R"(],"done":true,"totalSize":1},"warnings":["w"]})",
         "Salesforce permission-container query result is incomplete or truncated"},
        {query_answer({plain_record("0PS000Z32tdRtShGCKx", "a")}), "PermissionSet record has no valid Id"},
        {query_answer({plain_record("0AB000Z32tdRtShGCK", "a")}), "PermissionSet record has no valid Id"},
        {query_answer({R"({"Id":"0PS000Z32tdRtShGCK","Name":"a","IsOwnedByProfile":false})"}),
         "Salesforce record has no NamespacePrefix field"},
        {query_answer({R"({"Id":"0PS000Z32tdRtShGCK","Name":"a","IsOwnedByProfile":false,"NamespacePrefix":5})"}),
         "Salesforce record has invalid NamespacePrefix text"},
        {query_answer({R"({"Id":"0PS000Z32tdRtShGCK","Name":"a","NamespacePrefix":null})"}),
         "Salesforce record has no valid IsOwnedByProfile boolean"},
        {query_answer({R"({"Id":"0PS000Z32tdRtShGCK","IsOwnedByProfile":true,"NamespacePrefix":null})"}),
         "Profile-owned PermissionSet record has no Profile relationship"},
        {query_answer({R"({"Id":"0PS000Z32tdRtShGCK","IsOwnedByProfile":true,"Profile":{},"NamespacePrefix":null})"}),
         "Profile-owned PermissionSet record has no Profile.Name"},
        {query_answer({R"({"Id":"0PS000Z32tdRtShGCK","IsOwnedByProfile":false,"NamespacePrefix":null})"}),
         "PermissionSet record has no Name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Harness h(Scenario().otherwise(Answer().out(c.answer)));
        auto result = h.catalog->containers(kOrg, h.never);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
    }
    // The query succeeds here and the listing is at fault. Leaving out the warnings array is an
    // error for a listing, while query answers above without one are reported for other reasons.
    Harness listing(
        Scenario()
            .on_contains({kContainerSoql}, Answer().out(query_answer({record})))
            .on_contains({"PermissionSet", "--metadata-type"}, Answer().out(R"({"status":0,"result":[]})")));
    auto result = listing.catalog->containers(kOrg, listing.never);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Salesforce PermissionSet metadata inventory has no warnings array");
    // A blank org throws here, whereas license_names and permission_set_names return an error for
    // it. Callers of containers must check the name beforehand.
    EXPECT_THROW((void)listing.catalog->containers("  ", listing.never), support::ProgrammingError);
}

// The names are gathered from two queries, one for permission set licences and one for user
// licences, into a sorted set of trimmed names.
TEST(FlsCatalog, LicenceNames) {
    const std::string psl(deployment::fls_catalog::kPermissionSetLicenseQuery);
    const std::string users(deployment::fls_catalog::kUserLicenseQuery);
    Harness h(
        Scenario()
            .on_contains({psl}, Answer().out(query_answer({})))
            .on_contains({users}, Answer().out(query_answer({R"({"Name":" Salesforce "})", R"({"Name":"Chatter"})"}))));
    auto names = h.catalog->license_names(kOrg, h.never);
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, (std::set<std::string>{"Chatter", "Salesforce"}));
    EXPECT_EQ(h.fake.calls().size(), 2u);

    // Here both queries come back empty, and that is refused instead of being returned as an empty
    // set.
    Harness no_users(Scenario().otherwise(Answer().out(query_answer({}))));
    auto refused = no_users.catalog->license_names(kOrg, no_users.never);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Salesforce license query returned no records");

    // Two calls fit the first query and its one retry. The failure ends the work before the user
    // licence query is sent.
    Harness invalid_type(Scenario().on_contains({psl}, standin_capture("q_psl")));
    auto failed = invalid_type.catalog->license_names(kOrg, invalid_type.never);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Salesforce license query failed. INVALID_TYPE");
    EXPECT_EQ(invalid_type.fake.calls().size(), 2u);

    auto blank = h.catalog->license_names(" ", h.never);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "The target org username is empty, so its licenses cannot be listed.");
}

// Needs no listing: the scenario answers just the query. The profile-owned record is left out, the
// two records named "b" give one name, and a namespace is joined to the name with "__".
TEST(FlsCatalog, PermissionSetNames) {
    std::string namespaced = plain_record("0PS000000000005AAA", "Sales_Ops");
    // 22 is the length of the text being replaced, "NamespacePrefix":null with its quotes. If the
    // record's layout changes, the search text and this count have to change together.
    namespaced.replace(namespaced.find("\"NamespacePrefix\":null"), 22, "\"NamespacePrefix\":\"ns\"");
    Harness h(Scenario().on_contains(
        {kContainerSoql},
        Answer().out(query_answer({plain_record("0PS000Z32tdRtShGCK", "b"), plain_record("0PS000000000002AAA", "b"),
                                   namespaced, profile_record("0PS000000000003AAA", "00z358BEfoULr8qJTX", "Admin")}))));
    auto names = h.catalog->permission_set_names(kOrg, h.never);
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, (std::vector<std::string>{"b", "ns__Sales_Ops"}));
    auto blank = h.catalog->permission_set_names("", h.never);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "The target org username is empty, so its Permission Sets cannot be listed.");
}

// The three calls are one successful query and two runs of the permission set listing, so the
// retry repeats the failed command and not the query before it.
TEST(FlsCatalog, UnknownOrgListingFailsAfterTwoRuns) {
    Harness h(Scenario()
                  .on_contains({kContainerSoql}, Answer().out(query_answer({plain_record("0PS000Z32tdRtShGCK", "a")})))
                  .on_contains({"--metadata-type"}, Answer::capture("listmeta")));
    auto result = h.catalog->containers(kOrg, h.never);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Salesforce PermissionSet metadata inventory failed. NamedOrgNotFoundError");
    EXPECT_EQ(h.fake.calls().size(), 3u);
}

}  // namespace
}  // namespace ambrel
