// The coin changer emulation: its answers to the controller, on the role
// object directly, behind a small model of the box.
#include <gtest/gtest.h>

#include "roles/mdb_slave/mdb_coinpad.h"
#include "support/records.h"
#include "support/scripted_usb.h"

using namespace vendlink;
using vendlink::test::Bytes;
using vendlink::test::panel_record;

namespace {

const Bytes kPoll = {0x03, 0x0B};
const Bytes kTubeStatus = {0x02, 0x0A};
const Bytes kSetup = {0x01, 0x09};

// The role without its threads, and the box in front of it as the firmware
// behaves: a reply the role stores reaches the box (at once, or for a slow
// host when the test says so) and goes out with the controller's next
// message; a command whose answer carries data is held (not answered) until
// the answer is there, and given up when the controller sends another
// message than its repeat - the answer then dropped, there already or when
// it comes (and a command held meanwhile goes to the host again at its next
// repeat); each forwarded message carries the box's marks.
struct Changer : CMDBCoinpad {
    using CMDBCoinpad::CMDBCoinpad;
    using CMDBCoinpad::OnIdle;
    using Role::incoming_;
    using Role::failed_writes_;
    using Role::outgoing_;

    bool slow_host = false;  // stored replies stay on their way until arrive()
    int failing_writes = 0;  // the writer's next writes of a reply fail
    Bytes on_way, at_box;
    uint8_t done = 0;
    bool held = false, drop_next = false;
    uint8_t held_index = 0, held_byte1 = 0;

    // The controller's message: returns what the box answered it with
    // (empty: an ACK, or nothing while held).
    Bytes message(Bytes m) {
        const uint8_t index = m[0] & 7;
        const uint8_t byte1 = m.size() > 1 ? m[1] : 0;
        if (held && (index != held_index || byte1 != held_byte1)) {  // given up
            held = false;
            if (!at_box.empty()) {
                at_box.clear();
                ++done;
            } else {
                drop_next = true;
            }
        }
        Bytes heard;
        uint8_t replied = 0;
        if (!at_box.empty()) {
            heard.swap(at_box);
            ++done;
            replied = kForwardReplied;
            held = false;
        } else if (index == 1 || index == 2 || index == 6 ||
                   (index == 7 && !(m.size() >= 3 && (m[1] == 1 || m[1] == 2)))) {
            if (held) return heard;  // the repeat of a held command: nothing yet
            held = true;
            held_index = index;
            held_byte1 = byte1;
        }
        m[0] =
            static_cast<uint8_t>(index | replied | (done << kForwardDoneShift & kForwardDoneMask));
        Dispatch(m.data(), static_cast<uint32_t>(m.size()));
        uint8_t buf[64];
        if (const uint32_t n = outgoing_.take(buf)) {
            EXPECT_TRUE(on_way.empty() && at_box.empty())
                << "a second reply while one is still to go out";
            if (failing_writes > 0) {
                --failing_writes;
                failed_writes_.fetch_add(1);  // as the writer counts it
            } else {
                on_way.assign(buf, buf + n);
            }
        }
        if (!slow_host) arrive();
        return heard;
    }
    void arrive() {
        if (on_way.empty() || !at_box.empty()) return;
        if (drop_next) {
            drop_next = false;
            held = false;
            on_way.clear();
            ++done;
            return;
        }
        at_box.swap(on_way);
    }
    Bytes poll() { return message(kPoll); }
    // A data command and the controller's repeats until it is answered.
    Bytes ask(const Bytes &m) {
        for (int i = 0; i < 4; ++i) {
            Bytes heard = message(m);
            if (!heard.empty()) return heard;
            arrive();
        }
        return {};
    }
    // The first POLLs: "changer was reset" is prepared, heard, and the
    // next POLL finds nothing.
    void start() {
        EXPECT_EQ(poll(), Bytes{});
        EXPECT_EQ(poll(), (Bytes{0x0B, 0x0B}));
        EXPECT_EQ(poll(), Bytes{});
    }
    // Deposits one coin and POLLs until the controller hears of it.
    Bytes coin(uint32_t routing, uint32_t type) {
        uint32_t error = 0;
        EXPECT_TRUE(Deposit(routing, type, &error));
        EXPECT_EQ(poll(), Bytes{});
        return poll();
    }
};

}  // namespace

TEST(Coinpad, SetupAnswerCarriesTheRecord) {
    Changer c(panel_record());
    Bytes expected = {0x02, 0x19, 0x78, 0x01, 0x02, 0x00, 0x0F, 0x0A, 0x14, 0x32, 0x64};
    expected.resize(23, 0x00);
    expected.push_back(0x59);
    EXPECT_EQ(c.ask(kSetup), expected);
}

TEST(Coinpad, FirstPollReportsChangerWasResetOnce) {
    Changer c(panel_record());
    c.start();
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
        EXPECT_EQ(c.coin(k.routing, k.type), k.answer) << k.routing << "/" << k.type;
    }
}

TEST(Coinpad, CoinTypeAbove15IsRefusedAndCountsNothing) {
    Changer c(panel_record());
    c.start();
    uint32_t error = 0;
    EXPECT_FALSE(c.Deposit(0, 16, &error));
    EXPECT_EQ(error, ENGINE_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(c.poll(), Bytes{});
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
    EXPECT_EQ(c.ask(kTubeStatus), expected);
}

TEST(Coinpad, TubeCountWrapsAt256) {
    Changer c(panel_record());
    c.start();
    for (int i = 0; i < 256; ++i) ASSERT_EQ(c.coin(0, 5), (Bytes{0x45, 0x00, 0x45}));
    EXPECT_EQ(c.TubeCount(5), 0);
    uint32_t error;
    c.Deposit(0, 5, &error);
    EXPECT_EQ(c.TubeCount(5), 1);
}

TEST(Coinpad, ControllerResetChangesNothing) {
    Changer c(panel_record());
    c.start();
    EXPECT_EQ(c.message({0x00, 0x08}), Bytes{});
    EXPECT_EQ(c.poll(), Bytes{});
    EXPECT_EQ(c.poll(), Bytes{});
}

TEST(Coinpad, DepositAfterResetIsWhatTheControllerHears) {
    Changer c(panel_record());
    c.start();
    c.Reset();
    EXPECT_EQ(c.coin(0, 2), (Bytes{0x42, 0x00, 0x42}));
    EXPECT_EQ(c.poll(), Bytes{});
    EXPECT_EQ(c.poll(), Bytes{}) << "the coin won over the reset";
}

// MasterAcceptorReset on the client's thread just as a POLL takes the coin
// it reports: the reset comes wholly before that report or wholly after it,
// and is never lost.
TEST(Coinpad, AResetWhileAPollTakesACoinIsStillReported) {
    struct ResetDuringPoll : Changer {
        using Changer::Changer;
        bool armed = false, reset_after = false;
        void StatusTaken() override {
            if (!armed) return;
            armed = false;
            // The client's Reset() now: it goes ahead if the lock lets it,
            // else it waits for the lock.
            if (deposits_mutex_.try_lock()) {
                deposits_mutex_.unlock();
                Reset();
            } else {
                reset_after = true;
            }
        }
    } c(panel_record());
    c.start();
    uint32_t error;
    c.Deposit(0, 2, &error);
    c.armed = true;
    EXPECT_EQ(c.poll(), Bytes{});  // takes the coin
    if (c.reset_after) c.Reset();
    EXPECT_EQ(c.poll(), (Bytes{0x42, 0x00, 0x42}));
    EXPECT_EQ(c.poll(), Bytes{});
    EXPECT_EQ(c.poll(), (Bytes{0x0B, 0x0B}));
    EXPECT_EQ(c.poll(), Bytes{});
    EXPECT_EQ(c.poll(), Bytes{});
}

TEST(Coinpad, ResetDropsThePendingDepositButKeepsTubeCounts) {
    Changer c(panel_record());
    c.start();
    uint32_t error;
    c.Deposit(1, 4, &error);
    c.Reset();
    EXPECT_EQ(c.poll(), Bytes{});
    EXPECT_EQ(c.poll(), (Bytes{0x0B, 0x0B}));
    EXPECT_EQ(c.poll(), Bytes{});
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
    EXPECT_EQ(c.poll(), Bytes{});
    EXPECT_EQ(c.poll(), (Bytes{0x41, 0x00, 0x41}));
    const Bytes tubes = c.ask(kTubeStatus);  // the controller follows the coin up
    ASSERT_EQ(tubes.size(), 19u);
    EXPECT_EQ(tubes[2 + 1], 1);
    EXPECT_EQ(tubes[2 + 2], 1);
    EXPECT_EQ(tubes[2 + 3], 1);
    EXPECT_EQ(c.poll(), Bytes{});
    EXPECT_EQ(c.poll(), (Bytes{0x52, 0x00, 0x52}));
    EXPECT_EQ(c.poll(), Bytes{});
    EXPECT_EQ(c.poll(), (Bytes{0x43, 0x00, 0x43}));
    EXPECT_EQ(c.poll(), Bytes{});
    EXPECT_EQ(c.poll(), Bytes{});
}

// A host that answers later than the next POLL: its status goes out with a
// later POLL than meant.  The next status waits until that one is out, so
// that the controller's TUBE STATUS after the coin gets the tube counts and
// no POLL gets them (the controller would read the counts as coins).
TEST(Coinpad, ALateStatusStillAnswersAPollAndOnlyAPoll) {
    Changer c(panel_record());
    c.start();
    c.slow_host = true;
    uint32_t error;
    c.Deposit(1, 1, &error);
    c.Deposit(1, 2, &error);
    for (const Bytes &coin : {Bytes{0x51, 0x00, 0x51}, Bytes{0x52, 0x00, 0x52}}) {
        EXPECT_EQ(c.poll(), Bytes{});  // the status is prepared ...
        EXPECT_EQ(c.poll(), Bytes{});  // ... and still on its way at this POLL
        c.arrive();
        EXPECT_EQ(c.poll(), coin);
        const Bytes tubes = c.ask(kTubeStatus);
        ASSERT_EQ(tubes.size(), 19u);
        EXPECT_EQ(tubes[0], 0x00);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.poll(), Bytes{});
        c.arrive();
    }
}

// The controller asks for data right after a POLL that found nothing, and
// the status prepared at that POLL answers it: the controller does not take
// it for a coin, so the coin is reported again at a POLL; the command it
// answered is not answered a second time.
TEST(Coinpad, AStatusThatAnsweredAnotherCommandIsReportedAgain) {
    for (const bool held : {false, true}) {
        Changer c(panel_record());
        c.start();
        c.slow_host = true;
        uint32_t error;
        c.Deposit(1, 3, &error);
        EXPECT_EQ(c.poll(), Bytes{});
        if (!held) c.arrive();  // there before TUBE STATUS, or while it is held
        EXPECT_EQ(c.ask(kTubeStatus), (Bytes{0x53, 0x00, 0x53})) << held;
        EXPECT_TRUE(c.on_way.empty() && c.at_box.empty()) << held;
        EXPECT_EQ(c.poll(), Bytes{}) << held;
        c.arrive();
        EXPECT_EQ(c.poll(), (Bytes{0x53, 0x00, 0x53})) << held;
        EXPECT_EQ(c.poll(), Bytes{}) << held;
        c.arrive();
        EXPECT_EQ(c.poll(), Bytes{}) << held;
    }
}

// A TUBE STATUS given up by the controller before the answer came: the box
// drops the answer, and the role goes on with the next POLL.
TEST(Coinpad, AnAnswerTheBoxDroppedDoesNotStopTheStatuses) {
    Changer c(panel_record());
    c.start();
    c.slow_host = true;
    EXPECT_EQ(c.message(kTubeStatus), Bytes{});  // held; the answer is on its way
    uint32_t error;
    c.Deposit(0, 0, &error);
    EXPECT_EQ(c.poll(), Bytes{});  // given up
    c.arrive();                    // dropped
    EXPECT_EQ(c.poll(), Bytes{});
    c.arrive();
    EXPECT_EQ(c.poll(), (Bytes{0x40, 0x00, 0x40}));
}

// A reply whose write to the box failed is written again with the next
// forwarded message, so the statuses go on: a coin status lost on the way
// is still heard once, at a POLL; a held command's answer lost on the way
// is dropped by the box once the controller has given the command up.
TEST(Coinpad, AReplyWhoseWriteFailedIsWrittenAgain) {
    {
        Changer c(panel_record());
        c.start();
        uint32_t error;
        c.Deposit(0, 3, &error);
        c.failing_writes = 2;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(c.poll(), Bytes{}) << i;
        EXPECT_EQ(c.poll(), (Bytes{0x43, 0x00, 0x43}));
        EXPECT_EQ(c.poll(), Bytes{});
        EXPECT_EQ(c.failed_writes_.load(), 2u);
    }
    {
        Changer c(panel_record());
        c.start();
        c.failing_writes = 1;
        EXPECT_EQ(c.message(kTubeStatus), Bytes{});  // held; our answer lost
        EXPECT_EQ(c.message(kTubeStatus), Bytes{});  // the repeat: still held
        uint32_t error;
        c.Deposit(0, 1, &error);
        EXPECT_EQ(c.poll(), Bytes{});  // given up; the answer again, dropped
        EXPECT_EQ(c.poll(), Bytes{});
        EXPECT_EQ(c.poll(), (Bytes{0x41, 0x00, 0x41}));
        Bytes tubes = {0x00, 0x00, 0x00, 0x01};
        tubes.resize(18, 0x00);
        tubes.push_back(0x01);
        EXPECT_EQ(c.ask(kTubeStatus), tubes);
    }
}

// Every command the box holds for the role's answer gets one: its data, or
// a NAK for what a changer of this level does not do.  A level-3 controller
// asks for the identification before it goes on with the set-up; the role
// offers no optional feature (it pays nothing out).
TEST(Coinpad, EveryHeldCommandIsAnswered) {
    Bytes identification(27, ' ');
    identification.resize(33, 0x00);
    identification.push_back(0x60);  // the checksum: 27 * 0x20 = 0x360
    const Bytes nak = {0xFF};
    struct Case {
        uint32_t level;
        Bytes command, answer;
    } cases[] = {
        {2, {0x07, 0x00, 0x0F}, nak},        // IDENTIFICATION below level 3
        {3, {0x07, 0x00, 0x0F}, identification},
        {3, {0x07, 0x03, 0x12}, nak},        // PAYOUT STATUS
        {3, {0x07, 0x04, 0x13}, nak},        // PAYOUT VALUE POLL
        {3, {0x07, 0x05, 0x14}, {0x03, 0x00, 0x03}},  // SEND DIAGNOSTIC STATUS: all well
        {2, {0x07, 0x05, 0x14}, nak},
        {3, {0x07, 0x0F}, nak},              // EXPANSION without a sub-command
        {2, {0x06, 0x0E}, nak},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.command));
        MASTER_ACCEPTOR_CONFIG config = panel_record();
        config.nFeatureLevel = k.level;
        Changer c(config);
        c.start();
        EXPECT_EQ(c.ask(k.command), k.answer);
        EXPECT_EQ(c.coin(0, 1), (Bytes{0x41, 0x00, 0x41}));
    }
}

// A held command the controller gives up (it sends another message instead
// of the repeat) has its answer dropped by the box, there already or when it
// comes; no coin status may be dropped in its place, and a status that was
// on its way and dropped all the same is reported again.
TEST(Coinpad, ACommandTheControllerGivesUpCostsNoCoin) {
    const Bytes identification = {0x07, 0x00, 0x0F};
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow host" : "prompt host");
        {
            // Three tries of EXPANSION IDENTIFICATION, then POLLs.
            Changer c(panel_record());
            c.start();
            c.slow_host = slow;
            for (int i = 0; i < 3; ++i) c.message(identification);
            uint32_t error;
            c.Deposit(0, 2, &error);
            int heard = 0;
            for (int i = 0; i < 8; ++i) {
                if (c.poll() == Bytes{0x42, 0x00, 0x42}) ++heard;
                c.arrive();
            }
            EXPECT_EQ(heard, 1);
        }
        {
            // A coin status on its way when the controller asks TUBE STATUS
            // and gives it up for a POLL.
            Changer c(panel_record());
            c.start();
            c.slow_host = true;
            uint32_t error;
            c.Deposit(1, 3, &error);
            EXPECT_EQ(c.poll(), Bytes{});  // the status is stored ...
            EXPECT_EQ(c.message(kTubeStatus), Bytes{});  // ... TUBE STATUS held
            EXPECT_EQ(c.poll(), Bytes{});  // given up
            c.slow_host = slow;
            c.arrive();                    // the status arrives: dropped
            int heard = 0;
            for (int i = 0; i < 8; ++i) {
                if (c.poll() == Bytes{0x53, 0x00, 0x53}) ++heard;
                c.arrive();
            }
            EXPECT_EQ(heard, 1);
        }
    }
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
    c.start();
    const Bytes silent[] = {{0xFE},
                            {0xAA},
                            {0x04, 0x00, 0x0F, 0x00, 0x0F, 0x2A},
                            {0x05, 0x12, 0x1F},
                            {0x07, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10},
                            {0x07, 0x02, 0x05, 0x16},
                            {0x08},
                            {0xFF}};
    for (const auto &m : silent) {
        c.Dispatch(m.data(), static_cast<uint32_t>(m.size()));
        uint8_t buf[64];
        EXPECT_EQ(c.outgoing_.take(buf), 0u) << int(m[0]);
    }
}

TEST(Coinpad, OnlyTheLastOfTwoWaitingPacketsIsDispatched) {
    Changer c(panel_record());
    c.incoming_.store(kSetup.data(), 2);
    c.incoming_.store(kTubeStatus.data(), 2);
    EXPECT_TRUE(c.OnIdle());
    EXPECT_FALSE(c.OnIdle());
    uint8_t buf[64];
    EXPECT_EQ(c.outgoing_.take(buf), 19u);  // TUBE STATUS, not SETUP
}
