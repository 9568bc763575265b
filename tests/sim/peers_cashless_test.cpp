// The simulated cashless reader, driven by a scripted controller in
// virtual time: set-up, sessions, vends and their decisions, revalues,
// reply formats by level, out-of-sequence answers and repeats.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/bus/bus.h"
#include "support/scripted_mdb_master.h"
#include "sim/peers/cashless_peer.h"

namespace vendlink::sim {
namespace {

using namespace mdb_wire;
using Outcome = CashlessRecords::VendOutcome;

using ScriptedMaster = test::ScriptedMdbMaster;
using test::kAckAnswer;
std::vector<uint16_t> answer(const std::vector<uint8_t> &bytes) { return test::peripheral_answer(bytes); }

// A bus with a reader and a controller.
struct Rig {
    explicit Rig(CashlessConfig config = {}) : reader(bus, config) {
        bus.attach(&reader, BusSide::slave);
    }
    ~Rig() { bus.detach(&reader); }

    std::vector<uint16_t> command(const std::vector<uint8_t> &bytes) {
        return master.command(bytes);
    }
    // A command whose data answer is acknowledged at once.
    std::vector<uint16_t> acked(const std::vector<uint8_t> &bytes) {
        auto a = master.command(bytes);
        if (a.size() > 1) master.ack();
        return a;
    }
    std::vector<uint16_t> poll() { return acked({0x12}); }
    // Past the power-up report, set up for `vmc_level`, enabled.
    void start(uint8_t vmc_level = 3) {
        EXPECT_EQ(poll(), answer({0x00}));
        EXPECT_EQ(acked({0x11, 0x00, vmc_level, 16, 2, 0}).at(0), 0x01);
        EXPECT_EQ(command({0x14, 0x01}), kAckAnswer);
    }
    void wide_amounts() { EXPECT_EQ(command({0x17, 0x04, 0, 0, 0, 0x02}), kAckAnswer); }
    // A card in, its begin session taken.
    std::vector<uint16_t> session(uint32_t funds) {
        reader.card_in(funds);
        return poll();
    }
    std::vector<uint16_t> vend_request(uint16_t price, uint16_t item) {
        return command({0x13, 0x00, static_cast<uint8_t>(price >> 8), static_cast<uint8_t>(price),
                        static_cast<uint8_t>(item >> 8), static_cast<uint8_t>(item)});
    }

    Bus bus{BusKind::mdb};
    CashlessPeer reader;
    ScriptedMaster master{bus};
};

CashlessConfig level(uint8_t l) {
    CashlessConfig c;
    c.level = l;
    return c;
}

TEST(CashlessPeerTest, PowerUpThenConfigDataAndDisabled) {
    Rig rig;
    EXPECT_EQ(rig.poll(), answer({0x00}));
    EXPECT_EQ(rig.poll(), kAckAnswer);
    EXPECT_EQ(rig.acked({0x11, 0x00, 2, 16, 2, 0}), answer({0x01, 3, 0x19, 0x78, 1, 2, 5, 0x09}));
    EXPECT_EQ(rig.command({0x11, 0x01, 0x01, 0xF4, 0x00, 0x0A}), kAckAnswer);
    const auto rec = rig.reader.records();
    EXPECT_EQ(rec.state, CashlessState::disabled);
    EXPECT_EQ(rec.vmc_level, 2);
    EXPECT_EQ(rec.max_price, 500u);
    EXPECT_EQ(rec.min_price, 10u);
    // Disabled: a card waits for READER ENABLE.
    rig.reader.card_in(300);
    EXPECT_EQ(rig.poll(), kAckAnswer);
    EXPECT_EQ(rig.command({0x14, 0x01}), kAckAnswer);
    EXPECT_EQ(rig.poll(), answer({0x03, 0x01, 0x2C, 0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x00}));
}

struct BeginSessionCase {
    const char *name;
    uint8_t reader_level, vmc_level;
    bool wide;
    std::vector<uint8_t> begin_session;
};

TEST(CashlessPeerTest, BeginSessionFormFollowsTheLevels) {
    const BeginSessionCase cases[] = {
        {"level 1 reader", 1, 3, false, {0x03, 0x01, 0xF4}},
        {"level 1 controller", 3, 1, false, {0x03, 0x01, 0xF4}},
        {"level 2", 2, 2, false, {0x03, 0x01, 0xF4, 0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x00}},
        {"level 3, 32-bit amounts",
         3,
         3,
         true,
         {0x03, 0, 0, 0x01, 0xF4, 0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x00, 0x65, 0x6E, 0x19, 0x78,
          0x00}},
    };
    for (const BeginSessionCase &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(level(c.reader_level));
        rig.start(c.vmc_level);
        if (c.wide) rig.wide_amounts();
        EXPECT_EQ(rig.session(500), answer(c.begin_session));
        EXPECT_EQ(rig.reader.records().state, CashlessState::session_idle);
    }
}

struct VendCase {
    const char *name;
    uint32_t funds;
    CashlessVendDecision decision;
    std::vector<uint16_t> reply;
    Outcome outcome;  // after VEND SUCCESS for approved vends
    uint32_t funds_after;
};

TEST(CashlessPeerTest, VendIsDecidedAndReportedAtTheNextPoll) {
    const VendCase cases[] = {
        {"funds suffice", 500, CashlessVendDecision::automatic, answer({0x05, 0x00, 0x96}),
         Outcome::success, 350},
        {"funds short", 100, CashlessVendDecision::automatic, answer({0x06}), Outcome::denied, 100},
        {"scripted deny", 500, CashlessVendDecision::deny, answer({0x06}), Outcome::denied, 500},
        {"scripted approve", 100, CashlessVendDecision::approve, answer({0x05, 0x00, 0x96}),
         Outcome::success, 0},
    };
    for (const VendCase &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.start();
        rig.session(c.funds);
        rig.reader.next_vend(c.decision);
        EXPECT_EQ(rig.vend_request(150, 7), kAckAnswer);
        EXPECT_EQ(rig.reader.records().state, CashlessState::vend);
        EXPECT_EQ(rig.poll(), c.reply);
        if (c.outcome == Outcome::success) {
            EXPECT_EQ(rig.command({0x13, 0x02, 0x00, 0x07}), kAckAnswer);
        }
        EXPECT_EQ(rig.acked({0x13, 0x04}), answer({0x07}));
        const auto rec = rig.reader.records();
        ASSERT_EQ(rec.vends.size(), 1u);
        EXPECT_EQ(rec.vends[0].item, 7);
        EXPECT_EQ(rec.vends[0].price, 150u);
        EXPECT_EQ(rec.vends[0].outcome, c.outcome);
        EXPECT_EQ(rec.funds, c.funds_after);
        ASSERT_EQ(rec.sessions.size(), 1u);
        EXPECT_TRUE(rec.sessions[0].ended);
        EXPECT_EQ(rec.state, CashlessState::enabled);
        EXPECT_FALSE(rec.card_present);
    }
}

TEST(CashlessPeerTest, SlowHostAnswersAfterSeveralPolls) {
    Rig rig;
    rig.start();
    rig.session(500);
    rig.reader.next_vend(CashlessVendDecision::automatic, 3);
    rig.vend_request(100, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.poll(), kAckAnswer) << i;
    EXPECT_EQ(rig.poll(), answer({0x05, 0x00, 0x64}));
}

TEST(CashlessPeerTest, VendDecisionCanBeTheDirectAnswer) {
    CashlessConfig c;
    c.answer_vend_directly = true;
    Rig rig(c);
    rig.start();
    rig.session(500);
    EXPECT_EQ(rig.vend_request(100, 1), answer({0x05, 0x00, 0x64}));
    rig.master.ack();
    EXPECT_EQ(rig.poll(), kAckAnswer);
    EXPECT_EQ(rig.command({0x13, 0x03}), kAckAnswer);  // failure: refunded, nothing spent
    EXPECT_EQ(rig.reader.records().vends[0].outcome, Outcome::failure);
    EXPECT_EQ(rig.reader.records().funds, 500u);
}

TEST(CashlessPeerTest, VendCancelBeforeTheDecisionIsDenied) {
    CashlessConfig c;
    c.vend_reply_polls = 5;
    Rig rig(c);
    rig.start();
    rig.session(500);
    rig.vend_request(100, 1);
    EXPECT_EQ(rig.poll(), kAckAnswer);
    EXPECT_EQ(rig.acked({0x13, 0x01}), answer({0x06}));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(rig.poll(), kAckAnswer);  // no late approval
    const auto rec = rig.reader.records();
    EXPECT_EQ(rec.vends[0].outcome, Outcome::cancelled);
    EXPECT_EQ(rec.state, CashlessState::session_idle);
}

TEST(CashlessPeerTest, CardOutAsksTheControllerToEndTheSession) {
    Rig rig;
    rig.start();
    rig.session(500);
    rig.reader.card_out();
    EXPECT_EQ(rig.poll(), answer({0x04}));
    EXPECT_EQ(rig.acked({0x13, 0x04}), answer({0x07}));
    const auto rec = rig.reader.records();
    EXPECT_TRUE(rec.sessions[0].cancel_requested);
    EXPECT_EQ(rec.state, CashlessState::enabled);
}

struct SequenceCase {
    const char *name;
    uint8_t level;
    bool set_up;  // SETUP and READER ENABLE done
    std::vector<uint8_t> command;
    std::vector<uint16_t> reply;
};

TEST(CashlessPeerTest, CommandsOutOfSequenceAreSaidSo) {
    const SequenceCase cases[] = {
        {"vend request without a session",
         3,
         true,
         {0x13, 0x00, 0, 100, 0, 1},
         answer({0x0B, 0x03})},
        {"vend success without a vend", 3, true, {0x13, 0x02, 0, 1}, answer({0x0B, 0x03})},
        {"enable before setup", 3, false, {0x14, 0x01}, answer({0x0B, 0x01})},
        {"session complete without a session", 2, true, {0x13, 0x04}, answer({0x0B, 0x03})},
        {"level 1: no state byte", 1, true, {0x13, 0x00, 0, 100, 0, 1}, answer({0x0B})},
    };
    for (const SequenceCase &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(level(c.level));
        if (c.set_up)
            rig.start();
        else
            rig.poll();
        EXPECT_EQ(rig.acked(c.command), c.reply);
        EXPECT_EQ(rig.reader.records().out_of_sequence, 1u);
    }
}

TEST(CashlessPeerTest, RepeatedCommandsActOnce) {
    Rig rig;
    rig.start();
    EXPECT_EQ(rig.command({0x14, 0x01}), kAckAnswer);  // enable twice
    rig.session(500);
    EXPECT_EQ(rig.vend_request(100, 1), kAckAnswer);
    EXPECT_EQ(rig.vend_request(100, 1), kAckAnswer);  // the controller missed the ACK
    EXPECT_EQ(rig.poll(), answer({0x05, 0x00, 0x64}));
    EXPECT_EQ(rig.command({0x13, 0x02, 0, 1}), kAckAnswer);
    EXPECT_EQ(rig.command({0x13, 0x02, 0, 1}), kAckAnswer);
    EXPECT_EQ(rig.acked({0x13, 0x04}), answer({0x07}));
    EXPECT_EQ(rig.command({0x13, 0x04}), kAckAnswer);
    const auto rec = rig.reader.records();
    EXPECT_EQ(rec.vends.size(), 1u);
    EXPECT_EQ(rec.funds, 400u);
    EXPECT_EQ(rec.out_of_sequence, 0u);
    EXPECT_EQ(rig.poll(), kAckAnswer);  // one end session only
}

TEST(CashlessPeerTest, RevalueWithinTheLimit) {
    Rig rig(level(2));
    rig.start(2);
    rig.session(4000);
    EXPECT_EQ(rig.acked({0x15, 0x01}), answer({0x0F, 0x03, 0xE8}));  // 5000 - 4000
    EXPECT_EQ(rig.command({0x15, 0x00, 0x03, 0x20}), kAckAnswer);    // 800
    EXPECT_EQ(rig.poll(), answer({0x0D}));
    EXPECT_EQ(rig.command({0x15, 0x00, 0x01, 0x00}), kAckAnswer);  // 256 more: too much
    EXPECT_EQ(rig.poll(), answer({0x0E}));
    const auto rec = rig.reader.records();
    EXPECT_EQ(rec.funds, 4800u);
    ASSERT_EQ(rec.revalues.size(), 2u);
    EXPECT_TRUE(rec.revalues[0].approved);
    EXPECT_FALSE(rec.revalues[1].approved);

    Rig level1(level(1));
    level1.start(1);
    EXPECT_TRUE(level1.command({0x15, 0x01}).empty());  // not a level-1 command
}

TEST(CashlessPeerTest, WideAmountsAtLevelThree) {
    Rig rig;
    rig.start();
    rig.wide_amounts();
    EXPECT_EQ(rig.command({0x11, 0x01, 0, 1, 0x86, 0xA0, 0, 0, 0, 50, 0x19, 0x78}), kAckAnswer);
    rig.session(200000);
    EXPECT_EQ(rig.command({0x13, 0x00, 0, 1, 0x38, 0x80, 0, 9}), kAckAnswer);  // 80000, item 9
    EXPECT_EQ(rig.poll(), answer({0x05, 0, 1, 0x38, 0x80}));
    EXPECT_EQ(rig.command({0x13, 0x02, 0, 9}), kAckAnswer);
    EXPECT_EQ(rig.acked({0x13, 0x04}), answer({0x07}));
    EXPECT_EQ(rig.command({0x13, 0x05, 0, 0, 0x01, 0x2C, 0, 3, 0x19, 0x78}), kAckAnswer);
    const auto rec = rig.reader.records();
    EXPECT_TRUE(rec.expanded_currency);
    EXPECT_EQ(rec.max_price, 100000u);
    EXPECT_EQ(rec.min_price, 50u);
    EXPECT_EQ(rec.funds, 120000u);
    ASSERT_EQ(rec.cash_sales.size(), 1u);
    EXPECT_EQ(rec.cash_sales[0].price, 300u);
    EXPECT_EQ(rec.cash_sales[0].item, 3);
}

TEST(CashlessPeerTest, PeripheralIdAndDisplayRequest) {
    for (uint8_t l : {uint8_t{2}, uint8_t{3}}) {
        SCOPED_TRACE(l);
        Rig rig(level(l));
        rig.start();
        std::vector<uint8_t> request_id{0x17, 0x00};
        for (int i = 0; i < 29; ++i) request_id.push_back(static_cast<uint8_t>('A' + i % 26));
        const auto id = rig.acked(request_id);
        ASSERT_EQ(id.size(), l == 3 ? 35u : 31u);
        EXPECT_EQ(id[0], 0x09);
        EXPECT_EQ(id[1], 'V');
        EXPECT_EQ(rig.reader.records().vmc_identification.size(), 29u);
        EXPECT_EQ(rig.reader.records().vmc_identification[0], 'A');
    }
    Rig rig;
    rig.start();
    rig.reader.show_display(30, "THANK YOU");
    const auto display = rig.poll();
    ASSERT_EQ(display.size(), 35u);
    EXPECT_EQ(display[0], 0x02);
    EXPECT_EQ(display[1], 30);
    EXPECT_EQ(display[2], 'T');
    EXPECT_EQ(display[33], ' ');
}

TEST(CashlessPeerTest, RepliesWaitBehindUnacknowledgedData) {
    Rig rig;
    rig.start();
    rig.reader.card_in(500);
    const auto begin = rig.command({0x12});  // not acknowledged
    EXPECT_EQ(begin.at(0), 0x03);
    EXPECT_EQ(rig.command({0x14, 0x02}), kAckAnswer);  // READER CANCEL: its reply waits
    EXPECT_EQ(rig.command({0x12}), begin);
    rig.master.ack();
    EXPECT_EQ(rig.poll(), answer({0x08}));
}

TEST(CashlessPeerTest, SecondReaderAnswersAtItsOwnAddress) {
    Rig rig;
    CashlessPeer second(rig.bus, {}, kCashless2Address);
    rig.bus.attach(&second, BusSide::slave);
    EXPECT_EQ(rig.poll(), answer({0x00}));
    EXPECT_EQ(rig.master.command({0x62}), answer({0x00}));
    rig.master.ack();
    EXPECT_EQ(rig.master.command({0x62}), kAckAnswer);
    rig.bus.detach(&second);
}

TEST(CashlessPeerTest, ResetEndsTheSession) {
    Rig rig;
    rig.start();
    rig.session(500);
    EXPECT_EQ(rig.command({0x10}), kAckAnswer);
    EXPECT_EQ(rig.poll(), answer({0x00}));
    const auto rec = rig.reader.records();
    EXPECT_EQ(rec.state, CashlessState::inactive);
    EXPECT_TRUE(rec.sessions[0].ended);
    EXPECT_EQ(rec.resets, 1u);
}

}  // namespace
}  // namespace vendlink::sim
