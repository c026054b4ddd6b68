// The command lines of the record port against the real CLI: every request, those with a real
// "--body @file" included, must get as far as the CLI's unknown-org error. The CLI looks the org up
// before it checks the flags, so the constraint-model read is also run against an org it resolves
// without a login, where a flag it refused would show.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "real_sf/real_sf_fixture.hpp"
#include "support/test_paths.hpp"
#include "wiring/record_channels.hpp"

namespace ambrel {
namespace {

namespace synthesis = data::bundles::synthesis;
using ::testing::HasSubstr;
using ::testing::Not;

using RealSfRecordChannels = testing::RealSfTest;

constexpr std::string_view kOrg = "nosuch";
constexpr std::string_view kId = "0kE000000000001AAA";

void expect_unknown_org(const synthesis::ChannelError& error) {
    ASSERT_FALSE(error.is_cancelled());
    EXPECT_THAT(*error.message, HasSubstr("NamedOrgNotFoundError"));
    EXPECT_THAT(*error.message, HasSubstr("nosuch"));
    EXPECT_THAT(*error.message, Not(HasSubstr("Nonexistent flag")));
    EXPECT_THAT(*error.message, Not(HasSubstr("Unexpected argument")));
}

TEST_F(RealSfRecordChannels, EveryRequestReachesTheUnknownOrg) {
    server::wiring::CliRecordChannels channels("65.0", *gateway_);
    const std::vector<json::Object> records = {
        json::Object{{"attributes", json::Object{{"type", "Product2"}}}, {"Name", "Bike"}}};
    {
        SCOPED_TRACE("composite create");
        auto outcomes = channels.composite(kOrg, synthesis::CompositeMethod::Create, records, never_);
        ASSERT_FALSE(outcomes);
        expect_unknown_org(outcomes.error());
    }
    {
        SCOPED_TRACE("composite update");
        auto outcomes = channels.composite(kOrg, synthesis::CompositeMethod::Update, records, never_);
        ASSERT_FALSE(outcomes);
        expect_unknown_org(outcomes.error());
    }
    {
        SCOPED_TRACE("delete");
        auto outcomes = channels.remove(kOrg, {std::string(kId)}, never_);
        ASSERT_FALSE(outcomes);
        expect_unknown_org(outcomes.error());
    }
    {
        SCOPED_TRACE("write cml");
        auto written = channels.write_cml(kOrg, kId, "type Car;", never_);
        ASSERT_FALSE(written);
        expect_unknown_org(written.error());
    }
    {
        SCOPED_TRACE("read cml");
        auto text = channels.read_cml(kOrg, "Alpha", kId, never_);
        ASSERT_FALSE(text);
        expect_unknown_org(text.error());
    }
    {
        SCOPED_TRACE("activation");
        auto active = channels.set_version_active(kOrg, kId, true, never_);
        ASSERT_FALSE(active);
        expect_unknown_org(active.error());
    }
    {
        SCOPED_TRACE("query");
        auto rows = channels.query(kOrg, "SELECT Id FROM ExpressionSetVersion", never_);
        ASSERT_FALSE(rows);
        expect_unknown_org(rows.error());
    }
}

// A loopback port that refuses every connection for as long as this lives: bound, never listening.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~RefusingPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    // 0 when no port could be bound.
    int port() const noexcept { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// An access token given as the target org is used as it stands, at the instance SF_ORG_INSTANCE_URL
// names: the CLI resolves the org without a login, checks every flag, and fails only when it reaches
// for the instance, here a port that refuses the connection. A flag it does not know fails first.
TEST_F(RealSfRecordChannels, TheModelReadPassesTheFlagChecksOfAnOrgTheCliResolves) {
    const std::string access_token = "00D000000000001!AQ0AQ.standin";
    const RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const testing::ScopedVariable instance("SF_ORG_INSTANCE_URL", fmt::format("http://127.0.0.1:{}", refusing.port()));
    const std::string path =
        fmt::format("/services/data/v65.0/sobjects/ExpressionSetDefinitionVersion/{}/ConstraintModel", kId);

    server::wiring::CliRecordChannels channels("65.0", *gateway_);
    auto text = channels.read_cml(access_token, "Alpha", kId, never_);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message,
              std::optional<std::string>(
                  "Salesforce REST request failed on "
                  "/services/data/v65.0/sobjects/ExpressionSetDefinitionVersion/<id>/ConstraintModel (Error (10): "
                  "fetch failed). Verify the selected Salesforce org is authenticated and retry."));

    // The same setting tells a refused command line: the flag check comes before the network.
    auto refused = gateway_->execute_raw(
        {"api", "request", "rest", path, "--method", "GET", "--json", "--target-org", access_token}, std::nullopt,
        std::chrono::seconds(120), never_);
    ASSERT_TRUE(refused);
    EXPECT_THAT(refused->stderr_text, HasSubstr("Nonexistent flag: --json"));
    EXPECT_EQ(refused->exit_code, 2);
}

TEST_F(RealSfRecordChannels, VersionListingReachesTheUnknownOrgWithItsAlias) {
    auto records = server::wiring::list_expression_set_versions(*gateway_, kOrg, "Pricing_Rules", never_);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().org_alias, std::optional<std::string>(kOrg));
    EXPECT_THAT(records.error().first_message(), HasSubstr("NamedOrgNotFoundError"));
}

}  // namespace
}  // namespace ambrel
