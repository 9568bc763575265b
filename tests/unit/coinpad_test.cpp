// The coin changer emulation: its answers to the controller, on the role
// object directly.
#include <gtest/gtest.h>

#include "roles/mdb_slave/mdb_coinpad.h"
#include "support/records.h"
#include "support/scripted_usb.h"

using namespace vendlink;
using vendlink::test::Bytes;
using vendlink::test::panel_record;

namespace {

// The role without its threads: dispatch in, answers out.
struct Changer : CMDBCoinpad {
    using CMDBCoinpad::CMDBCoinpad;
    using CMDBCoinpad::OnIdle;
    using Role::incoming_;

    Bytes send(Bytes message) {
        Dispatch(message.data(), static_cast<uint32_t>(message.size()));
        return answer();
    }
    Bytes answer() {
        uint8_t buf[64];
        const uint32_t n = outgoing_.take(buf);
        return Bytes(buf, buf + n);
    }
    Bytes poll() { return send({0x03, 0x0B}); }
    // The controller's first POLLs: the first prepares "changer was reset",
    // the second (which carries it) prepares nothing, so that a follow-up
    // command is not answered with a status.
    void start() {
        EXPECT_EQ(poll(), (Bytes{0x0B, 0x0B}));
        EXPECT_EQ(poll(), Bytes{});
    }
};

}  // namespace

TEST(Coinpad, SetupAnswerCarriesTheRecord) {
    Changer c(panel_record());
    Bytes expected = {0x02, 0x19, 0x78, 0x01, 0x02, 0x00, 0x0F, 0x0A, 0x14, 0x32, 0x64};
    expected.resize(23, 0x00);
    expected.push_back(0x59);
    EXPECT_EQ(c.send({0x01, 0x09}), expected);
}

TEST(Coinpad, FirstPollReportsChangerWasResetOnce) {
    Changer c(panel_record());
    EXPECT_EQ(c.poll(), (Bytes{0x0B, 0x0B}));
    EXPECT_EQ(c.poll(), Bytes{});
}

TEST(Coinpad, DepositStatusCarriesRoutingAndCoinType) {
    struct Case {
        uint32_t routing, type;
        Bytes answer;
    } cases[] = {
        {0, 2, {0x42, 0x00, 0x42}},
        {1, 3, {0x53, 0x00, 0x53}},
        {3, 15, {0x7F, 0x00, 0x7F}},
        {7, 0, {0x70, 0x00, 0x70}},  // only the routing's two low bits count
    };
    for (const auto &k : cases) {
        Changer c(panel_record());
        c.start();
        uint32_t error = 0;
        ASSERT_TRUE(c.Deposit(k.routing, k.type, &error));
        EXPECT_EQ(c.poll(), k.answer) << k.routing << "/" << k.type;
    }
}

TEST(Coinpad, CoinTypeAbove15IsRefusedAndCountsNothing) {
    Changer c(panel_record());
    c.poll();
    uint32_t error = 0;
    EXPECT_FALSE(c.Deposit(0, 16, &error));
    EXPECT_EQ(error, ENGINE_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(c.poll(), Bytes{});
    for (unsigned t = 0; t < 16; ++t) EXPECT_EQ(c.TubeCount(t), 0);
}

TEST(Coinpad, TubeStatusCountsDepositsPerType) {
    Changer c(panel_record());
    uint32_t error;
    for (int i = 0; i < 3; ++i) c.Deposit(0, 0, &error);
    c.Deposit(1, 1, &error);
    Bytes expected = {0x00, 0x00, 0x03, 0x01};
    expected.resize(18, 0x00);
    expected.push_back(0x04);
    EXPECT_EQ(c.send({0x02, 0x0A}), expected);
}

TEST(Coinpad, TubeCountWrapsAt256) {
    Changer c(panel_record());
    uint32_t error;
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(c.Deposit(0, 5, &error));
        c.poll();
        c.poll();
    }
    EXPECT_EQ(c.TubeCount(5), 0);
    c.Deposit(0, 5, &error);
    EXPECT_EQ(c.TubeCount(5), 1);
}

TEST(Coinpad, ControllerResetChangesNothing) {
    Changer c(panel_record());
    c.poll();
    EXPECT_EQ(c.send({0x00, 0x08}), Bytes{});
    EXPECT_EQ(c.poll(), Bytes{});
}

TEST(Coinpad, DepositAfterResetIsWhatTheControllerHears) {
    Changer c(panel_record());
    c.start();
    uint32_t error;
    c.Reset();
    c.Deposit(0, 2, &error);
    EXPECT_EQ(c.poll(), (Bytes{0x42, 0x00, 0x42}));
    EXPECT_EQ(c.poll(), Bytes{});
    EXPECT_EQ(c.poll(), Bytes{}) << "the coin won over the reset";
}

TEST(Coinpad, ResetDropsThePendingDepositButKeepsTubeCounts) {
    Changer c(panel_record());
    c.start();
    uint32_t error;
    c.Deposit(1, 4, &error);
    c.Reset();
    EXPECT_EQ(c.poll(), (Bytes{0x0B, 0x0B}));
    EXPECT_EQ(c.poll(), Bytes{});
    EXPECT_EQ(c.TubeCount(4), 1);
}

// Each coin is reported at a POLL of its own, in order; the POLL that
// carries one prepares nothing, since the controller may follow a coin up
// with TUBE STATUS, which a status stored then would answer (and lose).
TEST(Coinpad, DepositsBetweenTwoPollsAreEachReportedInOrder) {
    Changer c(panel_record());
    c.start();
    uint32_t error;
    c.Deposit(0, 1, &error);
    c.Deposit(1, 2, &error);
    c.Deposit(0, 3, &error);
    EXPECT_EQ(c.poll(), (Bytes{0x41, 0x00, 0x41}));
    EXPECT_EQ(c.poll(), Bytes{});
    // The controller asks for the tube status after the coin.
    const Bytes tubes = c.send({0x02, 0x0A});
    ASSERT_EQ(tubes.size(), 19u);
    EXPECT_EQ(tubes[2 + 1], 1);
    EXPECT_EQ(tubes[2 + 2], 1);
    EXPECT_EQ(tubes[2 + 3], 1);
    EXPECT_EQ(c.poll(), (Bytes{0x52, 0x00, 0x52}));
    EXPECT_EQ(c.poll(), Bytes{});
    EXPECT_EQ(c.poll(), (Bytes{0x43, 0x00, 0x43}));
    EXPECT_EQ(c.poll(), Bytes{});
    EXPECT_EQ(c.poll(), Bytes{});
}

TEST(Coinpad, TooManyWaitingDepositsAreRefusedUncounted) {
    Changer c(panel_record());
    uint32_t error = 0;
    for (size_t i = 0; i < CMDBCoinpad::kMaxPendingDeposits; ++i)
        ASSERT_TRUE(c.Deposit(0, 0, &error));
    EXPECT_FALSE(c.Deposit(0, 0, &error));
    EXPECT_EQ(error, ENGINE_ERROR_QUEUE_FULL);
    EXPECT_EQ(c.TubeCount(0), CMDBCoinpad::kMaxPendingDeposits);
}

TEST(Coinpad, MessagesWithoutAnAnswer) {
    Changer c(panel_record());
    c.poll();
    const Bytes silent[] = {{0xFE},
                            {0xAA},
                            {0x04, 0x00, 0x0F, 0x00, 0x0F, 0x2A},
                            {0x05, 0x12, 0x1F},
                            {0x06},
                            {0x07, 0x00, 0x0F},
                            {0x08},
                            {0xFF},
                            {0x03 + 8}};
    for (const auto &m : silent) EXPECT_EQ(c.send(m), Bytes{}) << int(m[0]);
}

TEST(Coinpad, OnlyTheLastOfTwoWaitingPacketsIsDispatched) {
    Changer c(panel_record());
    c.poll();
    const uint8_t setup[] = {0x01, 0x09}, tube[] = {0x02, 0x0A};
    c.incoming_.store(setup, 2);
    c.incoming_.store(tube, 2);
    EXPECT_TRUE(c.OnIdle());
    EXPECT_FALSE(c.OnIdle());
    const Bytes answer = c.answer();
    ASSERT_EQ(answer.size(), 19u);  // TUBE STATUS, not SETUP
}
