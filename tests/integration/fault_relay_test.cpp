// The fault-injecting relay itself, seen through plain blocking connections to the real
// PostgreSQL: each fault does to a link what it claims, and the link carries data again after.

#include "support/fault_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/run_async.hpp"
#include "support/test_database.hpp"

namespace talvora::test {
namespace {

using namespace std::chrono_literals;

class FaultRelayTest : public DatabaseTest {
  protected:
    [[nodiscard]] std::uint16_t DatabasePort() const {
        return static_cast<std::uint16_t>(std::stoi(Db().port));
    }

    // A connection string to the test database through `relay`.
    [[nodiscard]] std::string Through(const FaultRelay& relay, int connectTimeout = 10) const {
        return "host=127.0.0.1 port=" + std::to_string(relay.Port()) + " user=" + Db().user +
               " dbname=" + Db().name +
               " sslmode=disable connect_timeout=" + std::to_string(connectTimeout);
    }

    // The error of `work`, or none when it succeeds.
    template <typename F>
    static std::optional<std::string> FailureOf(F work) {
        try {
            work();
            return std::nullopt;
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
    }
};

TEST_F(FaultRelayTest, PassCarriesEverythingAndDelayHoldsEachChunk) {
    FaultRelay relay("127.0.0.1", DatabasePort());
    SideConnection side(Through(relay));
    EXPECT_EQ(side.Int("SELECT count(*) FROM generate_series(1, 10000)"), 10000);

    relay.Set(LinkFault::Delay, 300ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(side.Value("SELECT 'slow'"), "slow");
    // The statement and its answer were each held once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
    EXPECT_EQ(relay.Accepted(), 1U);
}

// A cut link delivers the start of a result and then closes; what carries no rows passes.
TEST_F(FaultRelayTest, CutClosesTheLinkInTheMiddleOfAResult) {
    FaultRelay relay("127.0.0.1", DatabasePort());
    relay.Set(LinkFault::Cut);
    SideConnection side(Through(relay));  // the handshake carries no rows
    EXPECT_FALSE(FailureOf([&] { side.Exec("SET application_name = 'cut-probe'"); }));
    const auto failure = FailureOf([&] { side.Int("SELECT count(*) FROM patient"); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(FailureOf([&] { side.Exec("SELECT 1"); }).has_value()) << "the link survived";

    relay.Set(LinkFault::Pass);
    SideConnection again(Through(relay));
    EXPECT_EQ(again.Value("SELECT 'whole'"), "whole");
}

// A silenced link answers nothing, not even the handshake; the data it held flows once the
// fault ends.
TEST_F(FaultRelayTest, SilenceHoldsTheLinkUntilItEnds) {
    FaultRelay relay("127.0.0.1", DatabasePort());
    relay.Set(LinkFault::Silence);
    const auto failure = FailureOf([&] { SideConnection side(Through(relay, 2)); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("timeout expired"), std::string::npos) << *failure;
    EXPECT_EQ(relay.Accepted(), 1U);

    relay.Set(LinkFault::Pass);
    SideConnection side(Through(relay));
    relay.Set(LinkFault::Silence);
    std::thread resume([&relay] {
        std::this_thread::sleep_for(300ms);
        relay.Set(LinkFault::Pass);
    });
    EXPECT_EQ(side.Value("SELECT 'held, then delivered'"), "held, then delivered");
    resume.join();
}

TEST_F(FaultRelayTest, ResetBreaksOpenLinksAndRefuseOnlyNewOnes) {
    FaultRelay relay("127.0.0.1", DatabasePort());
    SideConnection open(Through(relay));

    relay.Set(LinkFault::Refuse);
    const auto refused = FailureOf([&] { SideConnection side(Through(relay)); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("refused"), std::string::npos) << *refused;
    EXPECT_EQ(open.Value("SELECT 'still open'"), "still open");

    relay.Set(LinkFault::Reset);
    EXPECT_TRUE(FailureOf([&] { open.Exec("SELECT 1"); }).has_value());
    EXPECT_TRUE(FailureOf([&] { SideConnection side(Through(relay)); }).has_value());
    EXPECT_TRUE(PollUntil([&relay] { return relay.Open() == 0; }, 5s)) << relay.Open();

    relay.Set(LinkFault::Pass);
    SideConnection fresh(Through(relay));
    EXPECT_EQ(fresh.Value("SELECT 'back'"), "back");
}

}  // namespace
}  // namespace talvora::test
