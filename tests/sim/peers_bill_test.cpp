// The simulated bill validator, driven by a scripted controller in virtual
// time: set-up, where inserted bills go, escrow, stacker, statuses and the
// expansion commands by level.
#include <gtest/gtest.h>

#include <vector>

#include "sim/bus/bus.h"
#include "support/scripted_mdb_master.h"
#include "sim/peers/bill_peer.h"

namespace vendlink::sim {
namespace {

using namespace mdb_wire;
using Outcome = BillRecords::Outcome;

using ScriptedMaster = test::ScriptedMdbMaster;
using test::kAckAnswer;
std::vector<uint16_t> answer(const std::vector<uint8_t> &bytes) { return test::peripheral_answer(bytes); }

struct Rig {
    explicit Rig(BillConfig config = {}) : validator(bus, config) {
        bus.attach(&validator, BusSide::slave);
    }
    ~Rig() { bus.detach(&validator); }

    std::vector<uint16_t> command(const std::vector<uint8_t> &bytes) {
        return master.command(bytes);
    }
    std::vector<uint16_t> poll() {
        auto a = master.command({0x33});
        if (a.size() > 1) master.ack();
        return a;
    }
    std::vector<uint16_t> bill_type(uint16_t enable, uint16_t escrow) {
        return command({0x34, static_cast<uint8_t>(enable >> 8), static_cast<uint8_t>(enable),
                        static_cast<uint8_t>(escrow >> 8), static_cast<uint8_t>(escrow)});
    }
    // Past the power-up report, bills enabled as asked.
    void start(uint16_t enable = 0xFFFF, uint16_t escrow = 0xFFFF) {
        EXPECT_EQ(poll(), answer({0x06}));
        EXPECT_EQ(bill_type(enable, escrow), kAckAnswer);
    }

    Bus bus{BusKind::mdb};
    BillPeer validator;
    ScriptedMaster master{bus};
};

BillConfig level(uint8_t l) {
    BillConfig c;
    c.level = l;
    return c;
}

TEST(BillPeerTest, PowerUpThenSetupAndSecurity) {
    Rig rig;
    EXPECT_EQ(rig.poll(), answer({0x06}));
    EXPECT_EQ(rig.poll(), kAckAnswer);
    EXPECT_EQ(rig.command({0x31}),
              answer({2,  0x19, 0x78, 0x00, 0x64, 2, 0x01, 0xF4, 0x00, 0x00, 0xFF, 5, 10, 20,
                      50, 100,  200,  0,    0,    0, 0,    0,    0,    0,    0,    0, 0}));
    rig.master.ack();
    EXPECT_EQ(rig.command({0x32, 0x00, 0x0F}), kAckAnswer);
    EXPECT_EQ(rig.validator.records().security, 0x000F);
}

struct BillCase {
    const char *name;
    uint16_t enable, escrow;
    uint16_t stacker_before;
    uint8_t type;
    std::vector<uint16_t> poll;
    Outcome outcome;
    uint16_t stacker_after;
};

TEST(BillPeerTest, InsertedBillsGoWhereTheEnablesSay) {
    const BillCase cases[] = {
        {"stacked", 0xFFFF, 0x0000, 3, 1, answer({0x81}), Outcome::stacked, 4},
        {"escrow", 0xFFFF, 0x0004, 3, 2, answer({0x92}), Outcome::escrowed, 3},
        {"type not enabled", 0xFFFE, 0xFFFF, 0, 0, answer({0xC0}), Outcome::rejected_type, 0},
        {"no such bill", 0xFFFF, 0xFFFF, 0, 9, answer({0xC9}), Outcome::rejected_type, 0},
        {"validator disabled", 0x0000, 0x0000, 0, 1, answer({0x41}), Outcome::refused_disabled, 0},
        {"stacker full", 0xFFFF, 0x0000, 500, 1, kAckAnswer, Outcome::refused, 500},
        {"to the recycler", 0xFFFF, 0x0000, 3, 4, answer({0xB4}), Outcome::to_recycler, 3},
    };
    BillConfig config;
    config.recycler_types = 0x0010;
    for (const BillCase &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(config);
        rig.start(c.enable, c.escrow);
        rig.validator.set_stacker_count(c.stacker_before);
        rig.validator.insert_bill(c.type);
        EXPECT_EQ(rig.poll(), c.poll);
        const auto rec = rig.validator.records();
        ASSERT_EQ(rec.bills.size(), 1u);
        EXPECT_EQ(rec.bills[0].type, c.type);
        EXPECT_EQ(rec.bills[0].outcome, c.outcome);
        EXPECT_EQ(rec.stacker_count, c.stacker_after);
    }
}

struct EscrowCase {
    const char *name;
    unsigned busy_polls;
    bool bill_in_escrow;
    uint8_t escrow_byte;
    std::vector<std::vector<uint16_t>> polls;
    uint16_t stacker_after;
};

TEST(BillPeerTest, EscrowOutcomeComesAtTheNextPoll) {
    const EscrowCase cases[] = {
        {"stack", 0, true, 0x01, {answer({0x82})}, 1},
        {"return", 0, true, 0x00, {answer({0xA2})}, 0},
        {"nothing in escrow", 0, false, 0x01, {answer({0x0A})}, 0},
        {"busy twice first", 2, true, 0x01, {answer({0x03}), answer({0x03}), answer({0x82})}, 1},
    };
    for (const EscrowCase &c : cases) {
        SCOPED_TRACE(c.name);
        BillConfig config;
        config.escrow_busy_polls = c.busy_polls;
        Rig rig(config);
        rig.start();
        if (c.bill_in_escrow) {
            rig.validator.insert_bill(2);
            EXPECT_EQ(rig.poll(), answer({0x92}));
        }
        EXPECT_EQ(rig.command({0x35, c.escrow_byte}), kAckAnswer);
        for (const auto &expected : c.polls) EXPECT_EQ(rig.poll(), expected);
        EXPECT_EQ(rig.poll(), kAckAnswer);
        EXPECT_EQ(rig.validator.records().stacker_count, c.stacker_after);
        EXPECT_EQ(rig.validator.records().escrow_type, -1);
    }
}

TEST(BillPeerTest, SecondBillIsRefusedWhileOneIsInEscrow) {
    Rig rig;
    rig.start();
    rig.validator.insert_bill(1);
    rig.validator.insert_bill(2);
    EXPECT_EQ(rig.poll(), answer({0x91}));
    const auto rec = rig.validator.records();
    ASSERT_EQ(rec.bills.size(), 2u);
    EXPECT_EQ(rec.bills[1].outcome, Outcome::refused);
    EXPECT_EQ(rec.escrow_type, 1);
}

TEST(BillPeerTest, StackerGivesCountAndFullBit) {
    Rig rig;
    rig.validator.set_stacker_count(12);
    EXPECT_EQ(rig.command({0x36}), answer({0x00, 0x0C}));
    rig.master.ack();
    rig.validator.set_stacker_count(500);
    EXPECT_EQ(rig.command({0x36}), answer({0x81, 0xF4}));
}

TEST(BillPeerTest, AttemptsWhileDisabledAreCountedUntilAcknowledged) {
    Rig rig;
    rig.poll();
    for (int i = 0; i < 3; ++i) rig.validator.insert_bill(0);
    const auto first = rig.command({0x33});
    EXPECT_EQ(first, answer({0x43}));
    rig.validator.insert_bill(0);
    EXPECT_EQ(rig.command({0x33}), first);  // not acknowledged: the same again
    rig.master.ack();
    EXPECT_EQ(rig.poll(), answer({0x41}));  // the one since
    EXPECT_EQ(rig.poll(), kAckAnswer);
}

TEST(BillPeerTest, StatusesBusyAndDisabled) {
    BillConfig config;
    config.report_disabled = true;
    Rig rig(config);
    EXPECT_EQ(rig.poll(), answer({0x06, 0x09}));
    EXPECT_EQ(rig.poll(), answer({0x09}));  // at every POLL while disabled
    rig.bill_type(0x0001, 0);
    rig.validator.set_busy(true);
    rig.validator.queue_status(0x05);
    EXPECT_EQ(rig.poll(), answer({0x05, 0x03}));
    EXPECT_EQ(rig.poll(), answer({0x03}));
    rig.validator.set_busy(false);
    EXPECT_EQ(rig.poll(), kAckAnswer);
}

TEST(BillPeerTest, ExpansionByLevel) {
    Rig level1(level(1));
    const auto id = level1.command({0x37, 0x00});
    ASSERT_EQ(id.size(), 30u);
    EXPECT_EQ(id[0], 'V');
    level1.master.ack();
    EXPECT_TRUE(level1.command({0x37, 0x02}).empty());
    EXPECT_TRUE(level1.command({0x37, 0x01, 0, 0, 0, 1}).empty());

    BillConfig c;
    c.optional_features = 0x00000002;
    Rig level2(c);
    const auto options = level2.command({0x37, 0x02});
    ASSERT_EQ(options.size(), 34u);
    EXPECT_EQ(options[32], 0x02);
    level2.master.ack();
    EXPECT_EQ(level2.command({0x37, 0x01, 0, 0, 0, 0x03}), kAckAnswer);
    EXPECT_EQ(level2.validator.records().features_enabled, 0x2u);  // only what it offers
}

TEST(BillPeerTest, ResetReturnsTheEscrowedBillAndDisables) {
    for (bool bus_reset : {false, true}) {
        SCOPED_TRACE(bus_reset ? "bus reset" : "RESET");
        Rig rig;
        rig.start();
        rig.validator.insert_bill(3);
        rig.poll();
        if (bus_reset)
            rig.master.reset_bus();
        else
            EXPECT_EQ(rig.command({0x30}), kAckAnswer);
        EXPECT_EQ(rig.poll(), answer({0x06}));
        const auto rec = rig.validator.records();
        EXPECT_EQ(rec.escrow_type, -1);
        EXPECT_EQ(rec.bills.back().outcome, Outcome::returned);
        EXPECT_EQ(rec.bill_enable, 0);
        EXPECT_EQ(rec.resets, 1u);
    }
}

}  // namespace
}  // namespace vendlink::sim
