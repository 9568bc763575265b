// The simulated coin changer, driven by a scripted controller in virtual
// time: set-up answers, coin routing, POLL events, dispensing and the
// level-3 expansion commands.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sim/bus/bus.h"
#include "support/scripted_mdb_master.h"
#include "sim/peers/changer_peer.h"

namespace vendlink::sim {
namespace {

using namespace mdb_wire;
using Route = ChangerRecords::CoinRoute;

// Long enough for a whole command and answer at this changer's pace.
class ScriptedMaster : public test::ScriptedMdbMaster {
public:
    explicit ScriptedMaster(Bus &bus) : ScriptedMdbMaster(bus, bus_ms(60)) {}
};
using test::kAckAnswer;
std::vector<uint16_t> answer(const std::vector<uint8_t> &bytes) { return test::peripheral_answer(bytes); }

class ChangerTest : public ::testing::Test {
protected:
    explicit ChangerTest(ChangerConfig config = {}) : changer(bus, config) {
        bus.attach(&changer, BusSide::slave);
    }
    ~ChangerTest() override { bus.detach(&changer); }

    // POLL, acknowledging any data.
    std::vector<uint16_t> poll() {
        auto a = master.command({0x0B});
        if (a.size() > 1) master.ack();
        return a;
    }
    // Past the power-up report, every coin enabled, manual dispense too.
    void start() {
        EXPECT_EQ(poll(), answer({0x0B}));
        EXPECT_EQ(master.command({0x0C, 0xFF, 0xFF, 0xFF, 0xFF}), kAckAnswer);
    }
    void enable_features(uint8_t bits) {
        EXPECT_EQ(master.command({0x0F, 0x01, 0x00, 0x00, 0x00, bits}), kAckAnswer);
    }

    Bus bus{BusKind::mdb};
    ChangerPeer changer;
    ScriptedMaster master{bus};
};

TEST_F(ChangerTest, PowerUpIsReportedOnceAndSetupAnswersTheConfiguration) {
    EXPECT_EQ(poll(), answer({0x0B}));
    EXPECT_EQ(poll(), kAckAnswer);
    EXPECT_EQ(master.command({0x09}), answer({3,  0x19, 0x78, 5, 2, 0x00, 0x3F, 1, 2, 4, 10, 20,
                                              40, 0,    0,    0, 0, 0,    0,    0, 0, 0, 0}));
    master.ack();
}

TEST_F(ChangerTest, SetupFollowsTheConfiguredLevelAndScaling) {
    ChangerConfig c;
    c.level = 2;
    c.country_code = 0x0001;
    c.scaling_factor = 1;
    c.decimal_places = 2;
    c.coin_routing = 0x0003;
    c.coin_credit = {5, 10, 25};
    changer.set_config(c);
    EXPECT_EQ(master.command({0x09}), answer({2, 0x00, 0x01, 1, 2, 0x00, 0x03, 5, 10, 25, 0, 0,
                                              0, 0,    0,    0, 0, 0,    0,    0, 0,  0,  0}));
}

struct CoinCase {
    const char *name;
    uint8_t type;
    uint8_t tube_before;
    uint16_t enable;
    std::vector<uint16_t> poll;
    Route route;
    uint8_t tube_after;
    bool to_cash_box = false;  // the acceptor's gate set to the cash box
};

TEST_F(ChangerTest, CoinsGoToTheirTubeTheCashBoxOrBack) {
    ChangerConfig c;
    c.coin_credit[6] = 100;  // a coin without a tube
    changer.set_config(c);
    const CoinCase cases[] = {
        {"to its tube", 0, 5, 0xFFFF, answer({0x50, 6}), Route::tube, 6},
        {"tube full: cash box", 3, 80, 0xFFFF, answer({0x43, 80}), Route::cash_box, 80},
        {"no tube: cash box", 6, 0, 0xFFFF, answer({0x46, 0}), Route::cash_box, 0},
        {"not enabled: back", 1, 4, 0xFFFD, kAckAnswer, Route::rejected, 4},
        {"no such coin: back", 9, 0, 0xFFFF, kAckAnswer, Route::rejected, 0},
        {"sent to the cash box", 0, 6, 0xFFFF, answer({0x40, 6}), Route::cash_box, 6, true},
        {"sent to the cash box, not enabled: back", 1, 4, 0xFFFD, kAckAnswer, Route::rejected, 4,
         true},
    };
    start();
    for (const CoinCase &k : cases) {
        SCOPED_TRACE(k.name);
        master.command(
            {0x0C, static_cast<uint8_t>(k.enable >> 8), static_cast<uint8_t>(k.enable), 0, 0});
        changer.set_tube_count(k.type, k.tube_before);
        changer.insert_coin(k.type, k.to_cash_box);
        EXPECT_EQ(poll(), k.poll);
        const auto rec = changer.records();
        ASSERT_FALSE(rec.coins.empty());
        EXPECT_EQ(rec.coins.back().type, k.type);
        EXPECT_EQ(rec.coins.back().route, k.route);
        EXPECT_EQ(rec.tubes[k.type], k.tube_after);
    }
}

TEST_F(ChangerTest, EventsShareAPollUpToSixteenBytes) {
    start();
    changer.set_tube_count(0, 10);
    changer.insert_coin(0);
    changer.insert_coin(1);
    changer.dispense_manually(0, 2);
    EXPECT_EQ(poll(), answer({0x50, 11, 0x51, 1, 0xA0, 9}));

    for (int i = 0; i < 10; ++i) changer.insert_coin(2);
    const auto first = poll();
    EXPECT_EQ(first.size(), 17u);  // eight coin events and the checksum
    EXPECT_EQ(poll(), answer({0x52, 9, 0x52, 10}));
}

TEST_F(ChangerTest, ManualDispenseNeedsItsEnableBitAndTheCoins) {
    EXPECT_EQ(poll(), answer({0x0B}));
    changer.set_tube_count(4, 3);
    master.command({0x0C, 0xFF, 0xFF, 0x00, 0x00});  // coins yes, manual dispense no
    changer.dispense_manually(4, 1);
    EXPECT_EQ(poll(), kAckAnswer);
    master.command({0x0C, 0xFF, 0xFF, 0x00, 0x10});
    changer.dispense_manually(4, 4);  // more than the tube holds
    EXPECT_EQ(poll(), kAckAnswer);
    changer.dispense_manually(4, 3);
    EXPECT_EQ(poll(), answer({0xB4, 0}));
    EXPECT_EQ(changer.records().dispensed.size(), 3u);
}

TEST_F(ChangerTest, TubeStatusGivesFullBitsAndCounts) {
    changer.set_tube_count(0, 100);  // full
    changer.set_tube_count(1, 7);
    changer.set_tube_count(5, 60);  // full
    EXPECT_EQ(master.command({0x0A}),
              answer({0x00, 0x21, 100, 7, 0, 0, 0, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ChangerTest, DispenseReportsPayoutBusyWhileCoinsLeave) {
    start();
    changer.set_tube_count(2, 10);
    changer.set_tube_count(3, 1);
    EXPECT_EQ(master.command({0x0D, 0x32}), kAckAnswer);  // three of type 2
    EXPECT_EQ(poll(), answer({0x02}));
    EXPECT_TRUE(changer.records().payout_busy);
    bus.run_until(bus.now() + bus_ms(300));
    EXPECT_EQ(poll(), kAckAnswer);
    EXPECT_EQ(changer.records().tubes[2], 7);

    master.command({0x0D, 0x53});  // five of type 3, one in the tube
    bus.run_until(bus.now() + bus_ms(500));
    const auto rec = changer.records();
    EXPECT_EQ(rec.tubes[3], 0);
    EXPECT_FALSE(rec.payout_busy);
    ASSERT_EQ(rec.dispensed.size(), 4u);
    EXPECT_EQ(rec.dispensed.back().type, 3);
    EXPECT_EQ(rec.dispensed.back().source, ChangerRecords::Source::dispense);
}

TEST_F(ChangerTest, AlternativePayoutPaysLargestCoinsFirst) {
    ChangerConfig slow;
    slow.coin_payout_time = bus_ms(1000);  // coins out at 1 s, 2 s and 3 s
    changer.set_config(slow);
    start();
    for (uint8_t t = 0; t < 3; ++t) changer.set_tube_count(t, 10);
    enable_features(0x01);
    const uint64_t t0 = bus.now();
    EXPECT_EQ(master.command({0x0F, 0x02, 7}), kAckAnswer);  // 35 cents: 20 + 10 + 5
    EXPECT_EQ(master.command({0x0F, 0x04}), answer({0}));    // payout value: none out yet
    master.ack();
    EXPECT_EQ(master.command({0x0F, 0x03}), kAckAnswer);  // payout status: still paying
    bus.run_until(t0 + bus_ms(1500));
    EXPECT_EQ(master.command({0x0F, 0x04}), answer({4}));  // the 20 cents
    master.ack();
    bus.run_until(t0 + bus_ms(3500));
    EXPECT_EQ(master.command({0x0F, 0x04}), kAckAnswer);  // done
    EXPECT_EQ(master.command({0x0F, 0x03}),
              answer({1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    master.ack();
    EXPECT_EQ(master.command({0x0F, 0x03}), answer(std::vector<uint8_t>(16, 0)));
    master.ack();

    const auto rec = changer.records();
    ASSERT_EQ(rec.payouts.size(), 1u);
    EXPECT_EQ(rec.payouts[0].requested, 7);
    EXPECT_EQ(rec.payouts[0].planned, 7u);
    EXPECT_EQ(rec.tubes[0], 9);
    EXPECT_EQ(rec.tubes[1], 9);
    EXPECT_EQ(rec.tubes[2], 9);
    EXPECT_EQ(rec.dispensed.front().type, 2);
    EXPECT_EQ(rec.dispensed.front().source, ChangerRecords::Source::alternative_payout);
}

TEST_F(ChangerTest, AlternativePayoutWithoutTheFeatureEnabledPaysNothing) {
    start();
    changer.set_tube_count(0, 10);
    EXPECT_EQ(master.command({0x0F, 0x02, 2}), kAckAnswer);
    bus.run_until(bus.now() + bus_ms(500));
    EXPECT_TRUE(changer.records().payouts.empty());
    EXPECT_EQ(changer.records().tubes[0], 10);
}

TEST_F(ChangerTest, ExpansionIsLevelThreeOnly) {
    const auto id = master.command({0x0F, 0x00});
    ASSERT_EQ(id.size(), 34u);
    EXPECT_EQ(std::vector<uint16_t>(id.begin(), id.begin() + 3),
              (std::vector<uint16_t>{'V', 'L', 'S'}));
    EXPECT_EQ(std::vector<uint16_t>(id.end() - 5, id.end() - 1),
              (std::vector<uint16_t>{0, 0, 0, 0x03}));  // alternative payout, diagnostic
    master.ack();
    EXPECT_EQ(master.command({0x0F, 0x05}), answer({0x03, 0x00}));
    master.ack();

    ChangerConfig level2;
    level2.level = 2;
    changer.set_config(level2);
    EXPECT_TRUE(master.command({0x0F, 0x00}).empty());
    EXPECT_TRUE(master.command({0x0F, 0x05}).empty());
}

TEST_F(ChangerTest, ResetAndBusResetReturnToTheJustResetState) {
    EXPECT_EQ(poll(), answer({0x0B}));
    for (bool bus_reset : {false, true}) {
        SCOPED_TRACE(bus_reset ? "bus reset" : "RESET");
        EXPECT_EQ(master.command({0x0C, 0xFF, 0xFF, 0xFF, 0xFF}), kAckAnswer);
        enable_features(0x01);
        changer.insert_coin(0);  // reported...
        if (bus_reset)
            master.reset_bus();
        else
            EXPECT_EQ(master.command({0x08}), kAckAnswer);
        EXPECT_EQ(poll(), answer({0x0B}));  // ...but the reset came first
        changer.insert_coin(0);             // coins are disabled again
        EXPECT_EQ(poll(), kAckAnswer);
        const auto rec = changer.records();
        EXPECT_EQ(rec.coin_enable, 0);
        EXPECT_EQ(rec.features_enabled, 0u);
        EXPECT_EQ(rec.coins.back().route, Route::rejected);
    }
    EXPECT_EQ(changer.records().resets, 2u);
}

TEST_F(ChangerTest, UnacknowledgedCoinEventComesAgainAtTheNextPoll) {
    start();
    changer.insert_coin(1);
    const auto first = master.command({0x0B});
    EXPECT_EQ(first, answer({0x51, 1}));
    changer.insert_coin(1);
    EXPECT_EQ(master.command({0x0B}), first);  // no ACK came: the same again
    master.ack();
    EXPECT_EQ(poll(), answer({0x51, 2}));
}

TEST_F(ChangerTest, ScriptingAndReadingFromAnotherThread) {
    start();
    std::thread other([this] {
        for (int i = 0; i < 20; ++i) {
            changer.insert_coin(0);
            EXPECT_LE(changer.records().coins.size(), 20u);
            EXPECT_FALSE(changer.log().empty());
        }
    });
    for (int i = 0; i < 20; ++i) poll();
    other.join();
    for (int i = 0; i < 4; ++i) poll();
    const auto rec = changer.records();
    EXPECT_EQ(rec.coins.size(), 20u);
    EXPECT_EQ(rec.tubes[0], 20);
}

}  // namespace
}  // namespace vendlink::sim
