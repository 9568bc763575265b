// The coin changer driver against a scripted master core: what it sends in
// each cycle, how it reads the changer's answers, and what the exports allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/last_error.h"
#include "roles/mdb_master/changer_driver.h"
#include "support/fake_master_bus.h"

using namespace vendlink;
using vendlink::test::FakeMasterBus;
using Bytes = FakeMasterBus::Bytes;

namespace {

constexpr uint32_t kUserData = 0x55;
constexpr uint32_t kSentinel = 0x5EA1;
const Bytes kPoll = {0x0B};
const Bytes kNothing = {};

Bytes WithSum(Bytes b) {
    uint8_t sum = 0;
    for (uint8_t x : b) sum = static_cast<uint8_t>(sum + x);
    b.push_back(sum);
    return b;
}

// SETUP answer: euro (BCD 1978), two decimals, coin types 0..3 to the tubes,
// coin credits 1, 2, 5, 10 and 20 (type 4) scaling-factor units.
Bytes SetupAnswer(int level, int scale) {
    Bytes a = {static_cast<uint8_t>(level), 0x19, 0x78, static_cast<uint8_t>(scale), 0x02, 0x00, 0x0F, 1, 2, 5, 10, 20};
    a.resize(23, 0x00);
    return WithSum(a);
}

// IDENTIFICATION answer: maker "XYZ", serial, model, software 1.32 (BCD),
// optional features 0x00000003.
Bytes IdentAnswer() {
    const std::string text = "XYZ000000012345CM-2000     ";
    Bytes a(text.begin(), text.end());
    a.insert(a.end(), {0x01, 0x32, 0x00, 0x00, 0x00, 0x03});
    return WithSum(a);
}

// TUBE STATUS answer: tube full bits, then 20, 21, ... coins in tubes 0..15.
Bytes TubeAnswer() {
    Bytes a = {0x00, 0x01};
    for (uint8_t i = 0; i < 16; ++i) a.push_back(static_cast<uint8_t>(20 + i));
    return WithSum(a);
}

// One cycle of a script: the answer queued for it (none when the driver
// only chooses its next command) and the command it must send.
struct Cycle {
    std::optional<Bytes> answer;
    Bytes sent;
};

// From construction to ready: five answered POLLs, then each bring-up step
// chosen in one cycle and sent in the next, then the POLL that makes it ready.
std::vector<Cycle> BringUpScript(int level, int scale) {
    const Bytes ack = {0x00};
    std::vector<Cycle> s(5, Cycle{ack, kPoll});
    s.push_back({std::nullopt, kNothing});
    s.push_back({ack, {0x08}});
    s.push_back({std::nullopt, kNothing});
    s.push_back({SetupAnswer(level, scale), {0x09}});
    if (level >= 3) {
        s.push_back({std::nullopt, kNothing});
        s.push_back({IdentAnswer(), {0x0F, 0x00}});
    }
    s.push_back({std::nullopt, kNothing});
    s.push_back({TubeAnswer(), {0x0A}});
    s.push_back({std::nullopt, kNothing});
    s.push_back({ack, {0x0C, 0x00, 0x00, 0x00, 0x00}});  // no coin enabled yet
    s.push_back({ack, kPoll});
    return s;
}

// A driver on its own scripted bus, with the window set so that events are
// recorded.
struct Rig {
    Rig() {
        bus.config.hWnd = 1;
        bus.config.dwUserData = kUserData;
    }

    // One cycle; the command it sent (address included, checksum left
    // off), nothing when it sent none.
    Bytes Step() {
        const size_t before = bus.sent.size();
        changer.Step();
        if (bus.sent.size() == before) return {};
        EXPECT_EQ(bus.sent.size(), before + 1) << "one exchange in this cycle";
        const Bytes &f = bus.sent[before].frame;
        return Bytes(f.begin(), f.end() - 1);
    }
    Bytes Step(const Bytes &answer) {
        bus.raw(answer);
        return Step();
    }
    Bytes StepAck() { return Step(Bytes{0x00}); }

    void Play(const std::vector<Cycle> &script) {
        for (size_t i = 0; i < script.size(); ++i) {
            SCOPED_TRACE("cycle " + std::to_string(i));
            if (script[i].answer) bus.raw(*script[i].answer);
            EXPECT_EQ(Step(), script[i].sent);
        }
        EXPECT_EQ(bus.answers_left(), 0u);
    }
    void BringUp(int level = 3, int scale = 5) {
        Play(BringUpScript(level, scale));
        ASSERT_TRUE(changer.Ready());
        bus.clear();
    }
    // A balance from the client, so that tests start from it.
    void Fund(uint32_t amount) {
        ASSERT_EQ(changer.Refund(amount), 1u);
        bus.clear();
    }
    uint32_t Funds() {
        uint32_t f = kSentinel;
        EXPECT_EQ(changer.Funds(&f), 1u);
        return f;
    }
    // The event codes posted, each checked for its message and client value.
    std::vector<uint32_t> Events() const {
        std::vector<uint32_t> codes;
        for (const auto &e : bus.events) {
            EXPECT_EQ(e.message, WM_ACCEPTOR_EVENT);
            EXPECT_EQ(e.lparam, kUserData);
            codes.push_back(e.wparam);
        }
        return codes;
    }
    // Cycles whose POLL is answered by ACK, until the driver chooses a
    // command instead of polling: the number of POLLs sent.  The ACK queued
    // for the cycle that chose stays queued for the chosen command.
    int PollsUntilChoice(int limit) {
        for (int polls = 0; polls < limit; ++polls) {
            if (bus.answers_left() == 0) bus.ack();
            if (Step().empty()) return polls;
        }
        return limit;
    }

    FakeMasterBus bus;
    ChangerDriver changer{bus};
};

class ChangerDriverTest : public ::testing::Test, public Rig {};

// ---------------------------------------------------------------------------
// Bring-up

TEST_F(ChangerDriverTest, BringUpSequencePerFeatureLevel) {
    for (int level : {2, 3}) {
        SCOPED_TRACE("level " + std::to_string(level));
        Rig r;
        const auto script = BringUpScript(level, 5);
        for (size_t i = 0; i < script.size(); ++i) {
            SCOPED_TRACE("cycle " + std::to_string(i));
            EXPECT_FALSE(r.changer.Ready());
            if (script[i].answer) r.bus.raw(*script[i].answer);
            EXPECT_EQ(r.Step(), script[i].sent);
        }
        EXPECT_TRUE(r.changer.Ready());
        // SETUP, IDENTIFICATION and TUBE STATUS carry data and are ACKed.
        EXPECT_EQ(r.bus.bytes, Bytes(level >= 3 ? 3 : 2, 0x00));
        EXPECT_EQ(r.Events(), (std::vector<uint32_t>{ACCEPTOR_EV_TUBE_STATUS, ACCEPTOR_EV_READY}));
    }
}

TEST_F(ChangerDriverTest, BringUpWaitsForFiveAnsweredPolls) {
    // Silence, a NAK and a bad checksum do not count.
    bus.silence();
    EXPECT_EQ(Step(), kPoll);
    EXPECT_EQ(Step({0xFF}), kPoll);
    EXPECT_EQ(Step({0x41, 0x05, 0x00}), kPoll);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(StepAck(), kPoll);
    EXPECT_EQ(Step(), kNothing);  // RESET chosen
    EXPECT_EQ(StepAck(), (Bytes{0x08}));
    EXPECT_EQ(bus.bytes, Bytes{0xFF}) << "only the bad checksum is NAKed, nothing ACKed";
    EXPECT_TRUE(bus.events.empty());
}

TEST_F(ChangerDriverTest, InfoCarriesSetupIdentificationAndTubes) {
    BringUp(3, 5);
    ACCEPTOR_INFO info;
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(changer.Info(&info), 1u);
    EXPECT_EQ(info.nFeatureLevel, 3u);
    EXPECT_EQ(info.nCurrencyCode, 1978u);
    EXPECT_EQ(info.nScaleFactor, 5u);
    EXPECT_EQ(info.nDecimalPlaces, 2u);
    EXPECT_EQ(info.nCoinRouting, 0x000Fu);
    EXPECT_EQ(info.nSoftwareVersion, 132u);
    EXPECT_EQ(info.dwOptionalFeatures, 3u);
    EXPECT_EQ(Bytes(info.abCoinCredit, info.abCoinCredit + 5), (Bytes{1, 2, 5, 10, 20}));
    EXPECT_EQ(info.abCoinCredit[15], 0);
    EXPECT_EQ(info.abTubeCount[0], 20);
    EXPECT_EQ(info.abTubeCount[15], 35);
    EXPECT_STREQ(info.szManufacturer, "XYZ");
    EXPECT_STREQ(info.szSerialNumber, "000000012345");
    EXPECT_STREQ(info.szModelNumber, "CM-2000     ");
}

TEST_F(ChangerDriverTest, WrongLengthAnswerIsDroppedAndAskedAgain) {
    // The bring-up with one answer a byte short at SETUP, IDENTIFICATION or
    // TUBE STATUS: no ACK for it, the step is chosen again and repeated.
    for (const Bytes &cmd : {Bytes{0x09}, Bytes{0x0F, 0x00}, Bytes{0x0A}}) {
        SCOPED_TRACE(testing::PrintToString(cmd));
        Rig r;
        std::vector<Cycle> script;
        for (const Cycle &k : BringUpScript(3, 5)) {
            if (k.sent == cmd) {
                const Bytes data(k.answer->begin(), k.answer->end() - 2);
                script.push_back({WithSum(data), cmd});
                script.push_back({std::nullopt, kNothing});
            }
            script.push_back(k);
        }
        r.Play(script);
        EXPECT_TRUE(r.changer.Ready());
        EXPECT_EQ(r.bus.bytes, Bytes(3, 0x00)) << "the short answer was not ACKed";
    }
}

// ---------------------------------------------------------------------------
// Exports before ready and bad arguments

TEST_F(ChangerDriverTest, FundsExportsWaitForReady) {
    set_last_error(kSentinel);
    ACCEPTOR_INFO info{};
    uint32_t funds = 0;
    EXPECT_EQ(changer.Info(&info), 0u);
    EXPECT_EQ(changer.Funds(&funds), 0u);
    EXPECT_EQ(changer.Deduct(0), 0u);
    EXPECT_EQ(changer.Refund(10), 0u);
    EXPECT_EQ(changer.FeatureEnable(1), 0u);  // level unknown yet
    EXPECT_EQ(changer.Payout(), 1u);          // nothing to pay
    EXPECT_EQ(last_error(), kSentinel) << "these failures set no code";
    EXPECT_TRUE(bus.events.empty());

}

TEST_F(ChangerDriverTest, PayoutWithBalanceNeedsReady) {
    // A changer of feature level 0 never becomes ready, but its coins are
    // credited.
    Play(BringUpScript(0, 5));
    EXPECT_FALSE(changer.Ready());
    bus.clear();
    EXPECT_EQ(Step(WithSum({0x41, 0x05})), kPoll);
    EXPECT_EQ(Events(), std::vector<uint32_t>{ACCEPTOR_EV_FUNDS});
    set_last_error(kSentinel);
    EXPECT_EQ(changer.Payout(), 0u);
    EXPECT_EQ(last_error(), kSentinel);
    EXPECT_EQ(StepAck(), kPoll) << "no payout requested";
}

TEST_F(ChangerDriverTest, NullAddressesFailWithBadArgument) {
    BringUp();
    using Call = uint32_t (*)(ChangerDriver &);
    const Call calls[] = {
        [](ChangerDriver &c) { return c.Info(nullptr); },
        [](ChangerDriver &c) { return c.Enable(nullptr); },
        [](ChangerDriver &c) { return c.Funds(nullptr); },
        [](ChangerDriver &c) { return c.DiagnosticStatus(nullptr); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE(i);
        set_last_error(0);
        EXPECT_EQ(calls[i](changer), 0u);
        EXPECT_EQ(last_error(), ENGINE_ERROR_BAD_ARGUMENT);
    }
    EXPECT_EQ(StepAck(), kPoll) << "no request was stored";
}

// ---------------------------------------------------------------------------
// POLL answers

TEST_F(ChangerDriverTest, PollAnswersCreditCoins) {
    // Scale 5; coin credits 1, 2, 5, 10 units for types 0..3, none for 15.
    struct Case {
        const char *name;
        Bytes data;
        uint32_t funds;
        size_t fund_events;
        bool pause;  // all coins disabled in the same cycle
    } cases[] = {
        {"one coin to the cash box", {0x41, 0x05}, 10, 1, false},
        {"one coin to the tubes", {0x52, 0x03}, 25, 1, false},
        {"routing 2 credits nothing", {0x62, 0x03}, 0, 0, false},
        {"rejected coin credits nothing", {0x73, 0x00}, 0, 0, false},
        {"two coins", {0x41, 0x05, 0x52, 0x03}, 35, 2, true},
        {"a coin and a rejected coin", {0x41, 0x05, 0x73, 0x00}, 10, 1, true},
        {"odd byte after the pair", {0x41, 0x05, 0x52}, 10, 1, false},
        {"status in the second pair", {0x41, 0x05, 0x0B, 0x00}, 10, 1, false},
        {"coin type 15 without credit", {0x5F, 0x00}, 0, 1, false},
        {"manual dispense", {0x92, 0x03}, 0, 0, false},
        {"slug", {0x21}, 0, 0, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        r.BringUp(3, 5);
        r.bus.answer(k.data);
        if (k.pause) r.bus.ack();
        r.changer.Step();
        ASSERT_EQ(r.bus.sent.size(), k.pause ? 2u : 1u);
        EXPECT_EQ(r.bus.sent[0].frame, WithSum(kPoll));
        if (k.pause) {
            EXPECT_EQ(r.bus.sent[1].frame, WithSum({0x0C, 0, 0, 0, 0}));
        }
        EXPECT_EQ(r.bus.bytes, Bytes{0x00}) << "the answer is ACKed";
        EXPECT_EQ(r.Funds(), k.funds);
        EXPECT_EQ(r.Events(), std::vector<uint32_t>(k.fund_events, ACCEPTOR_EV_FUNDS));
    }
}

TEST_F(ChangerDriverTest, FullAnswerOfCoinsIsReadUpToItsChecksum) {
    BringUp(3, 5);
    // 31 coin pairs, one stray byte, the checksum: 64 bytes.
    Bytes data;
    for (int i = 0; i < 31; ++i) data.insert(data.end(), {0x40, 0x00});
    data.push_back(0x40);
    bus.answer(data);
    bus.ack();
    changer.Step();
    EXPECT_EQ(Funds(), 31u * 5);
    EXPECT_EQ(bus.events.size(), 31u);
}

TEST_F(ChangerDriverTest, CoinRushDisablesCoinsUntilThePollIsQuiet) {
    BringUp(3, 5);
    const ACCEPTOR_ENABLE en{0x0003, 0x0001};
    ASSERT_EQ(changer.Enable(&en), 1u);
    const Bytes client_masks = {0x0C, 0x00, 0x03, 0x00, 0x01};
    const Bytes all_off = WithSum({0x0C, 0, 0, 0, 0});
    EXPECT_EQ(StepAck(), client_masks);

    // The pause goes unanswered: the next coin rush tries it again.
    bus.clear();
    bus.answer({0x41, 0x05, 0x52, 0x03});
    bus.silence();
    changer.Step();
    bus.answer({0x41, 0x05, 0x52, 0x03});
    bus.ack();
    changer.Step();
    ASSERT_EQ(bus.sent.size(), 4u);
    EXPECT_EQ(bus.sent[1].frame, all_off);
    EXPECT_EQ(bus.sent[3].frame, all_off);
    EXPECT_EQ(Funds(), 70u);

    // Paused: more coins in one answer bring no second pause.
    bus.answer({0x40, 0x05, 0x40, 0x06});
    EXPECT_EQ(Step(), kPoll);
    // Nothing to report: the client's masks come back.
    EXPECT_EQ(StepAck(), kPoll);
    EXPECT_EQ(Step(), kNothing);
    EXPECT_EQ(StepAck(), client_masks);
    EXPECT_EQ(StepAck(), kPoll);
    EXPECT_EQ(StepAck(), kPoll) << "a quiet POLL without a pause changes nothing";
}

TEST_F(ChangerDriverTest, PollStatusCodesPostTheirEvents) {
    struct Case {
        Bytes answer;
        uint32_t event;
    } cases[] = {
        {WithSum({0x01}), ACCEPTOR_EV_ESCROW_REQUEST},
        {WithSum({0x05}), ACCEPTOR_EV_STATUS},
        {WithSum({0x00}), ACCEPTOR_EV_STATUS},
        {WithSum({0x0F, 0x00}), ACCEPTOR_EV_STATUS},
    };
    BringUp();
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.answer));
        bus.clear();
        EXPECT_EQ(Step(k.answer), kPoll);
        EXPECT_EQ(bus.bytes, Bytes{0x00});
        EXPECT_EQ(Events(), std::vector<uint32_t>{k.event});
        EXPECT_TRUE(changer.Ready());
    }
    // Answers that carry no usable data: no ACK, no event.
    for (const Bytes &noise : {Bytes{0xFF}, Bytes{0x0B}, Bytes{0x01, 0x02}}) {
        SCOPED_TRACE(testing::PrintToString(noise));
        bus.clear();
        EXPECT_EQ(Step(noise), kPoll);
        EXPECT_TRUE(bus.events.empty());
        EXPECT_EQ(std::count(bus.bytes.begin(), bus.bytes.end(), 0x00), 0);
        EXPECT_TRUE(changer.Ready());
    }
}

TEST_F(ChangerDriverTest, ChangerWasResetStartsOverWithoutAnotherReset) {
    BringUp(3, 5);
    Fund(40);
    EXPECT_EQ(Step(WithSum({0x0B})), kPoll);
    EXPECT_EQ(Events(), std::vector<uint32_t>{ACCEPTOR_EV_RESET});
    EXPECT_FALSE(changer.Ready());
    uint32_t funds = 0;
    EXPECT_EQ(changer.Funds(&funds), 0u);
    ACCEPTOR_INFO info;
    EXPECT_EQ(changer.Info(&info), 0u);
    auto script = BringUpScript(3, 5);
    script.erase(script.begin() + 5, script.begin() + 7);  // no RESET this time
    Play(script);
    EXPECT_EQ(Funds(), 0u) << "the balance went with the reset";
}

// ---------------------------------------------------------------------------
// Requests

TEST_F(ChangerDriverTest, DispenseSendsCountAndCoinType) {
    struct Case {
        uint32_t type, count;
        uint32_t result;
        Bytes sent;
    } cases[] = {
        {3, 2, 1, {0x0D, 0x23}},   {0, 0, 1, {0x0D, 0x00}}, {15, 15, 1, {0x0D, 0xFF}},
        {16, 1, 0, kPoll},         {1, 16, 0, kPoll},       {0xFFFFFFFF, 0, 0, kPoll},
    };
    BringUp();
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.type) + ", " + std::to_string(k.count));
        set_last_error(kSentinel);
        EXPECT_EQ(changer.Dispense(k.type, k.count), k.result);
        EXPECT_EQ(last_error(), kSentinel);
        EXPECT_EQ(StepAck(), k.sent);
        EXPECT_EQ(StepAck(), kPoll) << "back to polling once answered";
    }
}

TEST_F(ChangerDriverTest, UnansweredRequestIsSentAgain) {
    BringUp();
    ASSERT_EQ(changer.Dispense(3, 2), 1u);
    const Bytes dispense = {0x0D, 0x23};
    bus.skip_sends(1);
    EXPECT_EQ(Step(), kNothing);  // link supervision skipped it
    bus.silence();
    EXPECT_EQ(Step(), dispense);
    EXPECT_EQ(Step({0xFF}), dispense);  // NAKed
    EXPECT_EQ(Step({0x05, 0x06}), dispense);  // bad checksum
    EXPECT_EQ(StepAck(), dispense);
    EXPECT_EQ(StepAck(), kPoll);
}

TEST_F(ChangerDriverTest, DeductAndRefundChangeTheBalance) {
    BringUp();
    Fund(100);
    set_last_error(kSentinel);
    EXPECT_EQ(changer.Deduct(101), 0u);
    EXPECT_EQ(Funds(), 100u);
    EXPECT_TRUE(bus.events.empty());
    EXPECT_EQ(changer.Deduct(30), 1u);
    EXPECT_EQ(changer.Deduct(70), 1u);
    EXPECT_EQ(Funds(), 0u);
    EXPECT_EQ(changer.Refund(25), 1u);
    EXPECT_EQ(Funds(), 25u);
    EXPECT_EQ(last_error(), kSentinel);
    EXPECT_EQ(Events(), std::vector<uint32_t>(3, ACCEPTOR_EV_FUNDS));
    // A refund that would wrap the balance is refused.
    EXPECT_EQ(changer.Refund(0xFFFFFFFF), 0u);
    EXPECT_EQ(last_error(), ENGINE_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(Funds(), 25u);
    EXPECT_EQ(bus.events.size(), 3u);
}

TEST_F(ChangerDriverTest, PayoutPaysAtMost255UnitsAndKeepsWhatWasNotPaid) {
    // Coin credits 1, 2, 5, 10, 20 units (types 0 to 4); PAYOUT STATUS
    // counts the coins paid per type.
    const Bytes all255 = WithSum({0, 0, 1, 1, 12});  // 5 + 10 + 240 units
    struct Case {
        uint8_t scale;
        uint32_t funds;
        uint8_t units;  // payout value sent
        uint32_t left;  // balance once settled
        Bytes status;   // PAYOUT STATUS answer
    } cases[] = {
        {5, 100, 20, 0, WithSum({0, 0, 0, 2})},
        {5, 123, 24, 3, WithSum({0, 2, 0, 2})},  // below one unit: stays
        {5, 1275, 255, 0, all255},
        {5, 1500, 255, 225, all255},
        {1, 300, 255, 45, all255},
        {200, 60000, 255, 9000, all255},
        // The changer paid less than asked (its tubes ran short), or
        // nothing (it never offered the payout): the rest stays.
        {5, 100, 20, 50, WithSum({0, 0, 0, 1})},
        {5, 100, 20, 100, WithSum(Bytes(16, 0))},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.scale) + " x " + std::to_string(k.funds));
        Rig r;
        r.BringUp(3, k.scale);
        r.Fund(k.funds);
        ASSERT_EQ(r.changer.Payout(), 1u);
        EXPECT_EQ(r.StepAck(), (Bytes{0x0F, 0x02, k.units}));
        EXPECT_EQ(r.Funds(), k.funds) << "nothing settled before the status";
        EXPECT_EQ(r.Step(k.status), (Bytes{0x0F, 0x03}));
        EXPECT_EQ(r.bus.bytes, Bytes{0x00}) << "the status answer is ACKed";
        EXPECT_EQ(r.Funds(), k.left);
        EXPECT_EQ(r.Events(), std::vector<uint32_t>{ACCEPTOR_EV_FUNDS});
        // Then the tubes are read again.
        EXPECT_EQ(r.Step(), kNothing);
        EXPECT_EQ(r.Step(), kNothing);
        EXPECT_EQ(r.Step(TubeAnswer()), (Bytes{0x0A}));
        EXPECT_EQ(r.Events().back(), ACCEPTOR_EV_TUBE_STATUS);
        EXPECT_EQ(r.StepAck(), kPoll);
    }
}

TEST_F(ChangerDriverTest, APayoutStatusAckMeansStillPaying) {
    BringUp(3, 5);
    Fund(100);
    ASSERT_EQ(changer.Payout(), 1u);
    EXPECT_EQ(StepAck(), (Bytes{0x0F, 0x02, 20}));
    EXPECT_EQ(StepAck(), (Bytes{0x0F, 0x03}));
    EXPECT_EQ(Funds(), 100u) << "nothing settled while it pays";
    EXPECT_TRUE(bus.events.empty());
    EXPECT_EQ(Step(WithSum({0, 0, 0, 2})), (Bytes{0x0F, 0x03}));
    EXPECT_EQ(Funds(), 0u);
    EXPECT_EQ(Events(), std::vector<uint32_t>{ACCEPTOR_EV_FUNDS});
}

TEST_F(ChangerDriverTest, PayoutOfNothingPayableEndsAtOnce) {
    // Scale factor 0 (a changer that cannot tell its coin values) or a
    // balance below one unit: no division fault, no payout sent, the balance
    // stays and the client hears that the payout ended.
    for (int scale : {0, 5}) {
        SCOPED_TRACE(scale);
        Rig r;
        r.BringUp(3, scale);
        r.Fund(4);
        ASSERT_EQ(r.changer.Payout(), 1u);
        EXPECT_EQ(r.Step(), kNothing);
        EXPECT_EQ(r.Events(), std::vector<uint32_t>{ACCEPTOR_EV_FUNDS});
        EXPECT_EQ(r.Funds(), 4u);
        EXPECT_EQ(r.StepAck(), kPoll);
    }
}

TEST_F(ChangerDriverTest, ScaleFactorZeroCreditsNothing) {
    BringUp(3, 0);
    bus.answer({0x43, 0x05});
    changer.Step();
    EXPECT_EQ(Funds(), 0u);
}

TEST_F(ChangerDriverTest, PayoutWithoutBalanceSendsNothing) {
    BringUp();
    EXPECT_EQ(changer.Payout(), 1u);
    EXPECT_EQ(StepAck(), kPoll);
    EXPECT_TRUE(bus.events.empty());
}

TEST_F(ChangerDriverTest, PayoutRepeatsUntilAcknowledgedAndNeedsLevelThree) {
    {
        // A level-2 changer knows no ALTERNATIVE PAYOUT: refused at once
        // rather than sent in place of the POLLs for good.
        Rig r;
        r.BringUp(2, 5);
        r.Fund(50);
        set_last_error(kSentinel);
        EXPECT_EQ(r.changer.Payout(), 0u);
        EXPECT_EQ(last_error(), ENGINE_ERROR_FEATURE_LEVEL);
        EXPECT_EQ(r.StepAck(), kPoll);
    }
    BringUp(3, 5);
    Fund(50);
    ASSERT_EQ(changer.Payout(), 1u);
    const Bytes payout = {0x0F, 0x02, 10};
    bus.silence();
    EXPECT_EQ(Step(), payout);
    EXPECT_EQ(Step({0xFF}), payout);
    EXPECT_EQ(Step(WithSum({0x01})), payout) << "only an ACK takes it";
    EXPECT_EQ(StepAck(), payout);
    EXPECT_EQ(Step(), (Bytes{0x0F, 0x03}));
}

TEST_F(ChangerDriverTest, RequestsOfDifferentKindsMadeTogetherAllGoOut) {
    // One request word used to hold them: each export replaced the one
    // before while both returned 1.
    BringUp(3, 5);
    Fund(50);
    const ACCEPTOR_ENABLE en{3, 0};
    ASSERT_EQ(changer.Payout(), 1u);
    ASSERT_EQ(changer.Dispense(1, 2), 1u);
    ASSERT_EQ(changer.Enable(&en), 1u);
    ASSERT_EQ(changer.FeatureEnable(1), 1u);
    // A feature enable before a payout, whatever order they came in.
    EXPECT_EQ(StepAck(), (Bytes{0x0F, 0x01, 0, 0, 0, 1}));
    EXPECT_EQ(StepAck(), (Bytes{0x0C, 0x00, 0x03, 0x00, 0x00}));
    EXPECT_EQ(StepAck(), (Bytes{0x0D, 0x21}));
    EXPECT_EQ(StepAck(), (Bytes{0x0F, 0x02, 10}));
    EXPECT_EQ(Step(WithSum({0, 0, 2})), (Bytes{0x0F, 0x03}));
    EXPECT_EQ(Funds(), 0u);
}

TEST_F(ChangerDriverTest, RequestDuringPayoutWaitsUntilTheBalanceIsSettled) {
    BringUp(3, 5);
    Fund(50);
    ASSERT_EQ(changer.Payout(), 1u);
    EXPECT_EQ(StepAck(), (Bytes{0x0F, 0x02, 10}));
    const ACCEPTOR_ENABLE en{1, 0};
    ASSERT_EQ(changer.Enable(&en), 1u);
    bus.silence();
    EXPECT_EQ(Step(), (Bytes{0x0F, 0x03})) << "unanswered: asked again";
    EXPECT_EQ(Step({0xFF}), (Bytes{0x0F, 0x03})) << "NAKed: asked again";
    EXPECT_EQ(Funds(), 50u);
    EXPECT_EQ(Step(WithSum({0x00, 0x00, 0x00, 0x01})), (Bytes{0x0F, 0x03}));
    EXPECT_EQ(Funds(), 0u);
    EXPECT_EQ(Step(), kNothing);  // tubes marked unknown
    EXPECT_EQ(StepAck(), (Bytes{0x0C, 0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(Step(), kNothing);  // TUBE STATUS chosen
    EXPECT_EQ(Step(TubeAnswer()), (Bytes{0x0A}));
}

// A client request stored while the driver waits for the changer's answer
// to another request goes out next, even one of the same kind: the end of
// the first exchange must not put the driver back to idle over it.
TEST_F(ChangerDriverTest, RequestStoredDuringAnExchangeIsSentNext) {
    struct Case {
        const char *name;
        std::function<void(ChangerDriver &)> first, second;
        Bytes first_sent, second_sent;
    } cases[] = {
        {"payout while a feature enable waits", [](ChangerDriver &c) { c.FeatureEnable(1); },
         [](ChangerDriver &c) { c.Payout(); }, {0x0F, 0x01, 0, 0, 0, 1}, {0x0F, 0x02, 10}},
        {"a second dispense of the same kind", [](ChangerDriver &c) { c.Dispense(1, 1); },
         [](ChangerDriver &c) { c.Dispense(2, 3); }, {0x0D, 0x11}, {0x0D, 0x32}},
        {"an enable while a dispense waits", [](ChangerDriver &c) { c.Dispense(1, 1); },
         [](ChangerDriver &c) {
             const ACCEPTOR_ENABLE en{3, 0};
             c.Enable(&en);
         },
         {0x0D, 0x11}, {0x0C, 0x00, 0x03, 0x00, 0x00}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        r.BringUp(3, 5);
        r.Fund(50);
        k.first(r.changer);
        r.bus.while_waiting = [&] {
            r.bus.while_waiting = nullptr;
            k.second(r.changer);
        };
        EXPECT_EQ(r.StepAck(), k.first_sent);
        EXPECT_EQ(r.StepAck(), k.second_sent);
    }
}

TEST_F(ChangerDriverTest, FeatureEnableNeedsLevelThree) {
    for (int level : {1, 2}) {
        SCOPED_TRACE(level);
        Rig r;
        r.BringUp(level, 5);
        set_last_error(kSentinel);
        EXPECT_EQ(r.changer.FeatureEnable(1), 0u);
        EXPECT_EQ(last_error(), kSentinel);
        EXPECT_EQ(r.StepAck(), kPoll);
    }
    BringUp(3, 5);
    ASSERT_EQ(changer.FeatureEnable(0x12345678), 1u);
    const Bytes cmd = {0x0F, 0x01, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(Step(WithSum({0x01})), cmd);
    EXPECT_EQ(StepAck(), cmd);
    EXPECT_EQ(StepAck(), kPoll);
}

TEST_F(ChangerDriverTest, TubeStatusReadsTheTubesAgain) {
    BringUp();
    ASSERT_EQ(changer.TubeStatus(), 1u);
    EXPECT_EQ(Step(), kNothing);
    EXPECT_EQ(Step(TubeAnswer()), (Bytes{0x0A}));
    EXPECT_EQ(Events(), std::vector<uint32_t>{ACCEPTOR_EV_TUBE_STATUS});
    EXPECT_EQ(StepAck(), kPoll);
}

TEST_F(ChangerDriverTest, ResetStartsOverAndKeepsALaterEnable) {
    BringUp(3, 5);
    Fund(40);
    ASSERT_EQ(changer.Reset(), 1u);
    EXPECT_FALSE(changer.Ready());
    uint32_t funds = 0;
    EXPECT_EQ(changer.Funds(&funds), 0u);
    // Coins enabled right after the reset go out at once, and the bring-up
    // needs no COIN TYPE of its own then.
    const ACCEPTOR_ENABLE en{0x00FF, 0x0003};
    ASSERT_EQ(changer.Enable(&en), 1u);
    EXPECT_EQ(StepAck(), (Bytes{0x0C, 0x00, 0xFF, 0x00, 0x03}));
    auto script = BringUpScript(3, 5);
    script.erase(script.end() - 3, script.end() - 1);
    Play(script);
    EXPECT_TRUE(changer.Ready());
    EXPECT_EQ(Funds(), 0u);
}

TEST_F(ChangerDriverTest, NoWindowMeansNoEventsButTheSameBehaviour) {
    bus.config.hWnd = 0;
    BringUp();
    Fund(10);
    EXPECT_EQ(changer.Deduct(10), 1u);
    EXPECT_EQ(Funds(), 0u);
    EXPECT_TRUE(bus.events.empty());
}

TEST_F(ChangerDriverTest, BalanceStaysExactWhileBothSidesChangeIt) {
    // Coins credited on the role thread while a client refunds and deducts:
    // no change is lost.  (No window: the scripted bus records events on one
    // thread only.)
    bus.config.hWnd = 0;
    BringUp(2, 5);  // no diagnostic requests in between
    constexpr int kCoins = 5000;
    for (int i = 0; i < kCoins; ++i) bus.answer({0x40, 0x00});  // 1 unit x 5
    std::atomic<bool> done{false};
    std::thread client([&] {
        // Refund and deduct for as long as coins come in.
        while (!done.load()) {
            ASSERT_EQ(changer.Refund(3), 1u);
            ASSERT_EQ(changer.Deduct(3), 1u);
        }
    });
    for (int i = 0; i < kCoins; ++i) changer.Step();
    done.store(true);
    client.join();
    EXPECT_EQ(Funds(), 5u * kCoins);
}

// ---------------------------------------------------------------------------
// Diagnostics

TEST_F(ChangerDriverTest, DiagnosticEveryHundredPollsAtLevelThreeOnly) {
    BringUp(2, 5);
    EXPECT_EQ(PollsUntilChoice(300), 300) << "a level-2 changer is never asked";

    Rig r;
    r.BringUp(3, 5);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The POLL that made the changer ready was the first of 100.
        EXPECT_EQ(r.PollsUntilChoice(200), round == 0 ? 99 : 100);
        r.bus.clear();
        // The ACK left over from the choosing cycle answers the request,
        // and even that is ACKed.
        EXPECT_EQ(r.Step(), (Bytes{0x0F, 0x05}));
        EXPECT_EQ(r.bus.bytes, Bytes{0x00});
        EXPECT_TRUE(r.bus.events.empty());
    }
}

TEST_F(ChangerDriverTest, DiagnosticCodesFillTheRecord) {
    struct Case {
        Bytes answer;
        std::vector<std::pair<int, uint8_t>> set;  // byte, value
    } cases[] = {
        {WithSum({0x05, 0x0A, 0x03, 0x00}), {{4, 1}, {2, 1}}},
        {WithSum({0x0C, 0x00}), {{9, 12}}},
        {WithSum({0x01, 0, 0x02, 0, 0x04, 0, 0x06, 0}), {{0, 1}, {1, 1}, {3, 1}, {6, 1}}},
        {WithSum({0x05, 0x14}), {{5, 1}}},
        {WithSum({0x05, 0x0B}), {}},
        {WithSum({0x0A, 0x00, 0x0F, 0x01}), {{7, 10}, {12, 15}}},
        {WithSum({0x07, 0x00, 0x10, 0x00}), {{13, 16}}},  // the last such code
        {WithSum({0x03, 0x00, 0x01}), {{2, 1}}},           // stray byte
        {WithSum({0x03}), {}},                             // no pair
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.answer));
        Rig r;
        r.BringUp(3, 5);
        for (int i = 0; i < 99; ++i) ASSERT_EQ(r.StepAck(), kPoll);
        ASSERT_EQ(r.Step(), kNothing);  // the diagnostic request chosen
        EXPECT_EQ(r.Step(k.answer), (Bytes{0x0F, 0x05}));
        EXPECT_EQ(r.bus.bytes, Bytes{0x00});
        EXPECT_EQ(r.Events(), std::vector<uint32_t>{ACCEPTOR_EV_DIAGNOSTIC});
        ACCEPTOR_DIAGNOSTIC expected{}, got;
        for (auto [i, v] : k.set) expected.abCode[i] = v;
        ASSERT_EQ(r.changer.DiagnosticStatus(&got), 1u);
        EXPECT_EQ(Bytes(got.abCode, got.abCode + 14), Bytes(expected.abCode, expected.abCode + 14));
        ASSERT_EQ(r.changer.DiagnosticStatus(&got), 1u);
        EXPECT_EQ(Bytes(got.abCode, got.abCode + 14), Bytes(14, 0)) << "cleared once read";
        EXPECT_EQ(r.StepAck(), kPoll);
    }
}

}  // namespace
