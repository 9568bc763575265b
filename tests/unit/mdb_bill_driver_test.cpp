// The bill validator driver against a scripted bus: bring-up, POLL codes and
// their events, the client's requests, and the records the client reads.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/last_error.h"
#include "roles/mdb_master/bill_driver.h"
#include "support/fake_master_bus.h"

using namespace vendlink;
using test::FakeMasterBus;
using Bytes = FakeMasterBus::Bytes;
using Events = std::vector<uint32_t>;

namespace {

constexpr uint32_t kUser = 0x5EED;

// The scripted bus, with hooks that let a test act while an exchange runs
// (the core's offline retry resets the driver from inside SendCommand; a
// client may store a request while the role thread waits for an answer).
class HookBus final : public MasterBus {
public:
    explicit HookBus(FakeMasterBus &bus) : bus_(bus) {}
    std::function<void()> on_send, on_answer;

    bool SendCommand(uint8_t address, uint8_t *frame, uint32_t length) override {
        if (on_send) on_send();
        return bus_.SendCommand(address, frame, length);
    }
    bool GetAnswer(uint8_t address, uint8_t *frame, uint32_t *length) override {
        if (on_answer) on_answer();
        // Nothing scripted is silence; answered here because the fake would
        // hand memcpy the null data of an empty vector.
        if (bus_.answers_left() == 0) {
            *length = 0;
            return false;
        }
        return bus_.GetAnswer(address, frame, length);
    }
    void SendByte(uint8_t byte) override { bus_.SendByte(byte); }
    void PostEvent(uint32_t m, uint32_t w, uint32_t l) override { bus_.PostEvent(m, w, l); }
    MDB_MASTER_CONFIG Config() const override { return bus_.Config(); }

private:
    FakeMasterBus &bus_;
};

// An unanswered command.  Not the fake's silence(): its empty answer has no
// buffer, and copying "nothing" from a null pointer is undefined behaviour.
void silence(FakeMasterBus &bus) {
    Bytes none;
    none.reserve(1);
    bus.raw(std::move(none));
}

// SETUP answer: level, currency 1978, scaling factor, 2 decimals, stacker
// 500, security levels 0x000F, escrow capable, bill values.
Bytes setup_answer(uint8_t level, uint16_t scale = 100) {
    Bytes b = {level, 0x19, 0x78, uint8_t(scale >> 8), uint8_t(scale), 0x02, 0x01, 0xF4, 0x00, 0x0F, 0xFF};
    for (int v : {1, 2, 5, 10, 20, 50, 100, 200}) b.push_back(uint8_t(v));
    b.resize(27, 0x00);
    return b;
}

// IDENTIFICATION answer with option bits 3 (33 bytes: a level-2 layout).
Bytes identify_answer() {
    const std::string text = "ABC000012345678BV-MODEL-001";
    Bytes b(text.begin(), text.end());
    for (int v : {0x01, 0x32, 0x00, 0x00, 0x00, 0x03}) b.push_back(uint8_t(v));
    return b;
}

struct Rig {
    FakeMasterBus bus;
    HookBus hook{bus};
    BillDriver driver{hook};

    Rig() {
        bus.config.hWnd = 1;
        bus.config.dwUserData = kUser;
    }

    // One step; the command it sent (address included, checksum left
    // off), empty when it sent none.
    Bytes step() {
        const size_t before = bus.sent.size();
        driver.Step();
        if (bus.sent.size() == before) return {};
        EXPECT_EQ(bus.sent.size(), before + 1) << "one exchange per step";
        EXPECT_EQ(bus.sent.back().address, kMdbBill);
        return bus.last_command();
    }
    // A POLL answered with `data`; the events it posted.
    Events poll(Bytes data) {
        bus.answer(std::move(data));
        EXPECT_EQ(step(), Bytes{0x33});
        return events();
    }
    Events events() {
        Events codes;
        for (const auto &e : bus.events) {
            EXPECT_EQ(e.message, WM_BILL_EVENT);
            EXPECT_EQ(e.lparam, kUser);
            codes.push_back(e.wparam);
        }
        bus.events.clear();
        return codes;
    }
    BILL_STATUS status() {
        BILL_STATUS s{};
        EXPECT_EQ(driver.Status(&s), 1u);
        return s;
    }
    // From construction (or a reset) to polling, every exchange answered.
    void bring_up(Bytes setup = setup_answer(2), Bytes identify = identify_answer()) {
        for (uint32_t i = 0; i < BillDriver::kInitDelayCycles; ++i) step();
        step();
        bus.ack();
        step();
        step();
        bus.answer(std::move(setup));
        step();
        step();
        bus.answer(std::move(identify));
        step();
        ASSERT_EQ(bus.answers_left(), 0u);
        bus.clear();
    }
};

void expect_status(const BILL_STATUS &s, uint32_t type, uint32_t routing, uint32_t code) {
    EXPECT_EQ(s.nBillType, type);
    EXPECT_EQ(s.nRouting, routing);
    EXPECT_EQ(s.nStatusCode, code);
}

}  // namespace

// ---- bring-up --------------------------------------------------------------------

TEST(BillDriver, BringUpPollsFiveCyclesThenResetSetupIdentifyOnePerCycle) {
    struct Case {
        const char *name;
        uint8_t level;
        bool delay_answered;
        Bytes identify;
    } cases[] = {
        {"level 1, silent while waiting", 1, false, {0x37, 0x00}},
        {"level 2, acknowledging while waiting", 2, true, {0x37, 0x02}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        std::vector<Bytes> sent;
        for (int i = 0; i < 5; ++i) {
            k.delay_answered ? r.bus.ack() : silence(r.bus);
            sent.push_back(r.step());
        }
        sent.push_back(r.step());  // picks RESET
        r.bus.ack();
        sent.push_back(r.step());
        sent.push_back(r.step());  // picks SETUP
        r.bus.answer(setup_answer(k.level));
        sent.push_back(r.step());
        sent.push_back(r.step());  // picks IDENTIFICATION
        r.bus.answer(identify_answer());
        sent.push_back(r.step());
        sent.push_back(r.step());  // polls from now on
        const std::vector<Bytes> expected = {{0x33}, {0x33}, {0x33}, {0x33}, {0x33}, {},     {0x30},
                                             {},     {0x31}, {},     k.identify, {0x33}};
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(r.bus.bytes, (Bytes{0x00, 0x00})) << "SETUP and IDENTIFICATION acknowledged";
        EXPECT_TRUE(r.events().empty());
        EXPECT_FALSE(r.driver.Present());
    }
}

TEST(BillDriver, ValidatorResetDuringTheWaitReplacesOurReset) {
    Rig r;
    EXPECT_EQ(r.poll({0x06}), (Events{BILL_EV_PRESENT, BILL_EV_STATUS, BILL_EV_RESET}));
    // The next data is the first since that reset.
    EXPECT_EQ(r.poll({0x09}), (Events{BILL_EV_PRESENT, BILL_EV_STATUS}));
    for (int i = 0; i < 4; ++i) {
        silence(r.bus);
        EXPECT_EQ(r.step(), Bytes{0x33}) << i;
    }
    EXPECT_EQ(r.step(), Bytes{});
    r.bus.answer(setup_answer(1));
    EXPECT_EQ(r.step(), Bytes{0x31}) << "no RESET of our own";
}

TEST(BillDriver, BringUpCommandIsRepeatedUntilAnswered) {
    struct Case {
        const char *name;
        std::function<void(Rig &)> fail;
        bool sends;
    } cases[] = {
        {"silence", [](Rig &r) { silence(r.bus); }, true},
        {"skipped by the link", [](Rig &r) { r.bus.skip_sends(1); }, false},
        {"bad checksum", [](Rig &r) { r.bus.raw({0x01, 0x02, 0x00}); }, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        for (int i = 0; i < 6; ++i) r.step();
        const std::pair<Bytes, std::function<void()>> stages[] = {
            {{0x30}, [&] { r.bus.ack(); }},
            {{0x31}, [&] { r.bus.answer(setup_answer(1)); }},
            {{0x37, 0x00}, [&] { r.bus.answer(identify_answer()); }},
        };
        for (const auto &[command, answer] : stages) {
            k.fail(r);
            EXPECT_EQ(r.step(), k.sends ? command : Bytes{});
            answer();
            EXPECT_EQ(r.step(), command);
            const bool last = command[0] == 0x37;
            EXPECT_EQ(r.step(), last ? Bytes{0x33} : Bytes{});
        }
    }
}

TEST(BillDriver, SetupOrIdentificationAnsweredByALoneByteIsAskedAgain) {
    for (const Bytes &lone : {Bytes{0x00}, Bytes{0xFF}}) {
        SCOPED_TRACE(int(lone[0]));
        Rig r;
        for (int i = 0; i < 6; ++i) r.step();
        r.bus.ack();
        r.step();
        r.step();
        r.bus.raw(lone);
        EXPECT_EQ(r.step(), Bytes{0x31});
        r.bus.answer(setup_answer(2));
        EXPECT_EQ(r.step(), Bytes{0x31});
        r.step();
        r.bus.raw(lone);
        EXPECT_EQ(r.step(), (Bytes{0x37, 0x02}));
        r.bus.answer(identify_answer());
        EXPECT_EQ(r.step(), (Bytes{0x37, 0x02}));
        EXPECT_EQ(r.bus.bytes, (Bytes{0x00, 0x00})) << "only the answers with data are acknowledged";
    }
}

// ---- what the validator tells about itself ------------------------------------------

TEST(BillDriver, InfoComesFromSetupAndIdentificationWithinTheirLength) {
    struct Case {
        const char *name;
        Bytes setup, identify;
        uint32_t level, currency, scale, decimals, stacker, security, escrow, version, options;
        uint8_t first_credit;
        const char *manufacturer, *serial, *model;
    } cases[] = {
        {"level 2", setup_answer(2), identify_answer(), 2, 1978, 100, 2, 500, 15, 255, 132, 3, 1, "ABC",
         "000012345678", "BV-MODEL-001"},
        {"level 1 ignores option bytes", setup_answer(1), identify_answer(), 1, 1978, 100, 2, 500, 15, 255,
         132, 0, 1, "ABC", "000012345678", "BV-MODEL-001"},
        {"scaling factor 0", setup_answer(1, 0), identify_answer(), 1, 1978, 0, 2, 500, 15, 255, 132, 0, 1,
         "ABC", "000012345678", "BV-MODEL-001"},
        // The frame still holds the longer answers of the first bring-up
        // behind these; none of it may show.
        {"short answers", {0x02, 0x19}, {'X', 'Y'}, 2, 1900, 0, 0, 0, 0, 0, 0, 0, 0, "XY", "", ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        r.bring_up();
        r.driver.Reset();
        r.bring_up(k.setup, k.identify);
        BILL_INFO info;
        std::memset(&info, 0xCC, sizeof info);
        EXPECT_EQ(r.driver.Info(&info), 0u) << "no POLL data yet";
        EXPECT_EQ(r.poll({0x80}), (Events{BILL_EV_PRESENT, BILL_EV_STACKED}));
        ASSERT_EQ(r.driver.Info(&info), 1u);
        EXPECT_EQ(info.nFeatureLevel, k.level);
        EXPECT_EQ(info.nCurrencyCode, k.currency);
        EXPECT_EQ(info.nScaleFactor, k.scale);
        EXPECT_EQ(info.nDecimalPlaces, k.decimals);
        EXPECT_EQ(info.nStackerCapacity, k.stacker);
        EXPECT_EQ(info.nSecurityLevels, k.security);
        EXPECT_EQ(info.nEscrow, k.escrow);
        EXPECT_EQ(info.nSoftwareVersion, k.version);
        EXPECT_EQ(info.dwOptionalFeatures, k.options);
        EXPECT_EQ(info.abBillCredit[0], k.first_credit);
        EXPECT_EQ(info.abBillCredit[15], 0);
        EXPECT_STREQ(info.szManufacturer, k.manufacturer);
        EXPECT_STREQ(info.szSerialNumber, k.serial);
        EXPECT_STREQ(info.szModelNumber, k.model);
    }
}

// ---- POLL ------------------------------------------------------------------------------

TEST(BillDriver, BillEventsFillTheStatusAndPostByRouting) {
    struct Case {
        Bytes answer;
        uint32_t type, routing;
        Events events;
    } cases[] = {
        {{0x80}, 0, 0, {BILL_EV_STACKED}},
        {{0x90}, 0, 1, {BILL_EV_ESCROW}},
        {{0xA3}, 3, 2, {BILL_EV_RETURNED}},
        {{0xB1}, 1, 3, {BILL_EV_ESCROW, BILL_EV_RETURNED}},
        {{0xC5}, 5, 4, {BILL_EV_REJECTED}},
        {{0xEE}, 14, 6, {BILL_EV_RETURNED, BILL_EV_REJECTED}},
        {{0xFF}, 15, 7, {BILL_EV_ESCROW, BILL_EV_RETURNED, BILL_EV_REJECTED}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(int(k.answer[0]));
        Rig r;
        r.bring_up();
        Events expected = {BILL_EV_PRESENT};
        expected.insert(expected.end(), k.events.begin(), k.events.end());
        EXPECT_EQ(r.poll(k.answer), expected);
        EXPECT_EQ(r.bus.bytes, Bytes{0x00});
        expect_status(r.status(), k.type, k.routing, 0);
    }
}

// Several codes in one answer are all reported, in order (the ACK covers
// them all): a bill returned and the next one escrowed, a bill stacked
// behind a status.  The record holds the last.
TEST(BillDriver, EveryCodeOfAnAnswerIsReported) {
    struct Case {
        Bytes answer;
        Events events;
        BILL_STATUS status;
    } cases[] = {
        {{0xA3, 0x91}, {BILL_EV_RETURNED, BILL_EV_ESCROW}, {1, 1, 0}},
        {{0x09, 0x82}, {BILL_EV_STATUS, BILL_EV_STACKED}, {2, 0, 0}},
        {{0x80, 0x81, 0x82}, {BILL_EV_STACKED, BILL_EV_STACKED, BILL_EV_STACKED}, {2, 0, 0}},
        {{0x80, 0x09}, {BILL_EV_STACKED, BILL_EV_STATUS}, {255, 0, 9}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(int(k.answer[0]));
        Rig r;
        r.bring_up();
        Events expected = {BILL_EV_PRESENT};
        expected.insert(expected.end(), k.events.begin(), k.events.end());
        EXPECT_EQ(r.poll(k.answer), expected);
        EXPECT_EQ(r.bus.bytes, Bytes{0x00});
        expect_status(r.status(), k.status.nBillType, k.status.nRouting, k.status.nStatusCode);
    }
}

TEST(BillDriver, StatusIsPostedOncePerChangeAndRecordedEveryTime) {
    struct Row {
        Bytes answer;
        Events events;
        BILL_STATUS status;
    } rows[] = {
        {{0x09}, {BILL_EV_PRESENT, BILL_EV_STATUS}, {255, 0, 9}},
        {{0x09}, {}, {255, 0, 9}},
        {{0x80}, {BILL_EV_STACKED}, {0, 0, 0}},
        {{0x09}, {}, {255, 0, 9}},
        {{0x0A}, {BILL_EV_STATUS}, {255, 0, 10}},
        {{0x09}, {BILL_EV_STATUS}, {255, 0, 9}},
        {{0x00}, {BILL_EV_STATUS}, {255, 0, 0}},
    };
    Rig r;
    r.bring_up();
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.poll(rows[i].answer), rows[i].events);
        expect_status(r.status(), rows[i].status.nBillType, rows[i].status.nRouting,
                      rows[i].status.nStatusCode);
    }
}

TEST(BillDriver, ValidatorResetForgetsItsStateAndStartsOver) {
    Rig r;
    r.bring_up();
    EXPECT_EQ(r.poll({0x09}), (Events{BILL_EV_PRESENT, BILL_EV_STATUS}));
    EXPECT_EQ(r.poll({0x06}), (Events{BILL_EV_STATUS, BILL_EV_RESET}));
    expect_status(r.status(), 255, 0, 6);
    BILL_INFO info;
    EXPECT_EQ(r.driver.Info(&info), 0u);
    EXPECT_EQ(r.driver.FeatureEnable(1), 0u) << "feature level unknown again";
    // Everything was forgotten, the last status too.
    EXPECT_EQ(r.poll({0x06}), (Events{BILL_EV_PRESENT, BILL_EV_STATUS, BILL_EV_RESET}));
    for (int i = 0; i < 5; ++i) r.step();
    EXPECT_EQ(r.step(), Bytes{});
    EXPECT_EQ(r.step(), Bytes{0x31});
}

TEST(BillDriver, AnswersWithoutDataReportNothing) {
    struct Case {
        const char *name;
        std::function<void(FakeMasterBus &)> answer;
        Bytes bytes_sent;
    } cases[] = {
        {"ACK", [](FakeMasterBus &b) { b.ack(); }, {}},
        {"NAK", [](FakeMasterBus &b) { b.nak(); }, {}},
        {"silence", [](FakeMasterBus &b) { silence(b); }, {}},
        {"bad checksum", [](FakeMasterBus &b) { b.raw({0x80, 0x81}); }, {0xFF}},
        {"skipped", [](FakeMasterBus &b) { b.skip_sends(1); }, {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        r.bring_up();
        k.answer(r.bus);
        r.driver.Step();
        EXPECT_EQ(r.bus.bytes, k.bytes_sent);
        EXPECT_TRUE(r.events().empty());
        EXPECT_FALSE(r.driver.Present());
        BILL_INFO info;
        EXPECT_EQ(r.driver.Info(&info), 0u);
        expect_status(r.status(), 255, 0, 0);
    }
}

// ---- requests -------------------------------------------------------------------------

TEST(BillDriver, RequestsSendTheirFrames) {
    struct Case {
        const char *name;
        std::function<uint32_t(BillDriver &)> request;
        Bytes frame;  // as on the bus, checksum included
    } cases[] = {
        {"enable", [](BillDriver &d) { return d.Enable(0xFFFF, 0x0003); }, {0x34, 0xFF, 0xFF, 0x00, 0x03, 0x35}},
        {"enable, low 16 bits",
         [](BillDriver &d) { return d.Enable(0x12345678, 0xABCD0001); },
         {0x34, 0x56, 0x78, 0x00, 0x01, 0x03}},
        {"escrow 1", [](BillDriver &d) { return d.Escrow(1); }, {0x35, 0x01, 0x36}},
        {"escrow max", [](BillDriver &d) { return d.Escrow(INT32_MAX); }, {0x35, 0x01, 0x36}},
        {"escrow 0", [](BillDriver &d) { return d.Escrow(0); }, {0x35, 0x00, 0x35}},
        {"escrow -1", [](BillDriver &d) { return d.Escrow(-1); }, {0x35, 0x00, 0x35}},
        {"escrow min", [](BillDriver &d) { return d.Escrow(INT32_MIN); }, {0x35, 0x00, 0x35}},
        {"features 1", [](BillDriver &d) { return d.FeatureEnable(1); }, {0x37, 0x01, 0x00, 0x00, 0x00, 0x01, 0x39}},
        {"features",
         [](BillDriver &d) { return d.FeatureEnable(0xA5000080); },
         {0x37, 0x01, 0xA5, 0x00, 0x00, 0x80, 0x5D}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        r.bring_up();
        EXPECT_EQ(k.request(r.driver), 1u);
        r.bus.ack();
        r.step();
        EXPECT_EQ(r.bus.sent.back().frame, k.frame);
        silence(r.bus);
        EXPECT_EQ(r.step(), Bytes{0x33}) << "done after the ACK";
    }
}

TEST(BillDriver, UnansweredRequestIsRepeatedUntilAnswered) {
    struct Failure {
        const char *name;
        std::function<void(FakeMasterBus &)> apply;
        bool sends;
    } failures[] = {
        {"silence", [](FakeMasterBus &b) { silence(b); }, true},
        {"skipped", [](FakeMasterBus &b) { b.skip_sends(1); }, false},
        {"bad checksum", [](FakeMasterBus &b) { b.raw({0x00, 0x01}); }, true},
        // Not acted on: a NAKed ESCROW left the bill in escrow for good.
        {"NAK", [](FakeMasterBus &b) { b.nak(); }, true},
    };
    const std::pair<std::function<void(BillDriver &)>, Bytes> requests[] = {
        {[](BillDriver &d) { d.Enable(1, 0); }, {0x34, 0x00, 0x01, 0x00, 0x00}},
        {[](BillDriver &d) { d.Escrow(1); }, {0x35, 0x01}},
        {[](BillDriver &d) { d.FeatureEnable(2); }, {0x37, 0x01, 0x00, 0x00, 0x00, 0x02}},
    };
    for (const auto &f : failures) {
        for (const auto &[request, command] : requests) {
            SCOPED_TRACE(std::string(f.name) + " / " + std::to_string(command[0]));
            Rig r;
            r.bring_up();
            request(r.driver);
            f.apply(r.bus);
            EXPECT_EQ(r.step(), f.sends ? command : Bytes{});
            f.apply(r.bus);
            EXPECT_EQ(r.step(), f.sends ? command : Bytes{});
            r.bus.ack();
            EXPECT_EQ(r.step(), command);
            EXPECT_EQ(r.step(), Bytes{0x33});
        }
    }
}

TEST(BillDriver, FeatureEnableWaitsForTheValidatorsAck) {
    struct Case {
        const char *name;
        std::function<void(FakeMasterBus &)> answer;
        bool done;
    } cases[] = {
        {"ACK", [](FakeMasterBus &b) { b.ack(); }, true},
        {"NAK", [](FakeMasterBus &b) { b.nak(); }, false},
        {"data", [](FakeMasterBus &b) { b.answer({0x00}); }, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        r.bring_up();
        ASSERT_EQ(r.driver.FeatureEnable(1), 1u);
        k.answer(r.bus);
        r.step();
        EXPECT_TRUE(r.bus.bytes.empty());
        const Bytes again = {0x37, 0x01, 0x00, 0x00, 0x00, 0x01};
        EXPECT_EQ(r.step(), k.done ? Bytes{0x33} : again);
    }
}

TEST(BillDriver, FeatureEnableNeedsLevelTwoOrAbove) {
    struct Case {
        const char *name;
        int level;  // -1: SETUP not yet answered
        uint32_t result;
    } cases[] = {{"unknown", -1, 0}, {"level 1", 1, 0}, {"level 2", 2, 1}, {"level 3", 3, 1}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        if (k.level >= 0) r.bring_up(setup_answer(uint8_t(k.level)));
        EXPECT_EQ(r.driver.FeatureEnable(1), k.result);
        if (k.level < 0) continue;
        r.bus.ack();
        EXPECT_EQ(r.step()[0], k.result ? 0x37 : 0x33) << "a refused request stores nothing";
    }
}

TEST(BillDriver, ResetForgetsTheValidatorButKeepsThePendingRequest) {
    Rig r;
    r.bring_up();
    EXPECT_EQ(r.poll({0x81}), (Events{BILL_EV_PRESENT, BILL_EV_STACKED}));
    r.driver.Enable(0xFFFF, 0xFFFF);
    EXPECT_EQ(r.driver.Reset(), 1u);
    BILL_INFO info;
    EXPECT_EQ(r.driver.Info(&info), 0u);
    EXPECT_FALSE(r.driver.Present());
    expect_status(r.status(), 255, 0, 0);
    EXPECT_EQ(r.driver.FeatureEnable(1), 0u);
    // The request goes out with the masks as the reset left them; the
    // client enables anew after a reset.
    r.bus.ack();
    EXPECT_EQ(r.step(), (Bytes{0x34, 0x00, 0x00, 0x00, 0x00}));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.step(), Bytes{0x33});
    EXPECT_EQ(r.step(), Bytes{});
    EXPECT_EQ(r.step(), Bytes{0x30});
}

TEST(BillDriver, RequestStoredDuringAnExchangeIsNotLost) {
    Rig r;
    r.bring_up();
    r.driver.Enable(1, 0);
    r.hook.on_answer = [&] {
        r.hook.on_answer = nullptr;
        r.driver.Enable(2, 0);
    };
    r.bus.ack();
    EXPECT_EQ(r.step(), (Bytes{0x34, 0x00, 0x01, 0x00, 0x00}));
    r.bus.ack();
    EXPECT_EQ(r.step(), (Bytes{0x34, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(r.step(), Bytes{0x33});
}

TEST(BillDriver, OfflineRetryResetInsideTheSendStartsOver) {
    Rig r;
    r.bring_up();
    EXPECT_EQ(r.poll({0x09}), (Events{BILL_EV_PRESENT, BILL_EV_STATUS}));
    // The core resets the driver before the retry of an offline validator.
    r.hook.on_send = [&] {
        r.hook.on_send = nullptr;
        r.driver.ResetState();
    };
    EXPECT_EQ(r.poll({0x09}), (Events{BILL_EV_PRESENT, BILL_EV_STATUS}));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.step(), Bytes{0x33});
    EXPECT_EQ(r.step(), Bytes{});
    EXPECT_EQ(r.step(), Bytes{0x30});
}

TEST(BillDriver, OnlyANullAddressSetsALastError) {
    Rig r;
    BILL_INFO info;
    set_last_error(0x1234);
    EXPECT_EQ(r.driver.Info(&info), 0u);
    EXPECT_EQ(r.driver.FeatureEnable(1), 0u);
    EXPECT_EQ(last_error(), 0x1234u);
    r.bring_up();
    r.poll({0x80});
    EXPECT_EQ(r.driver.Info(nullptr), 0u);
    EXPECT_EQ(last_error(), ENGINE_ERROR_BAD_ARGUMENT);
    set_last_error(0);
    EXPECT_EQ(r.driver.Status(nullptr), 0u);
    EXPECT_EQ(last_error(), ENGINE_ERROR_BAD_ARGUMENT);
}

// Client threads against the role thread: every record copied is one the
// driver wrote whole.
TEST(BillDriver, RecordsCopiedWhileTheRoleThreadStepsAreWhole) {
    Rig r;
    r.bring_up();
    const Bytes codes[] = {{0x80}, {0x09}, {0x93}, {0x06}, {0x0A}};
    for (int i = 0; i < 2000; ++i) {
        if (i % 7 == 0) r.bus.ack();
        r.bus.answer(codes[i % std::size(codes)]);
    }
    std::atomic<bool> stop{false};
    std::thread role([&] {
        while (r.bus.answers_left() > 0) r.driver.Step();
        stop = true;
    });
    int torn = 0;
    while (!stop) {
        BILL_STATUS s;
        r.driver.Status(&s);
        const bool bill = s.nBillType != 255 && s.nStatusCode == 0 &&
                          ((s.nBillType == 0 && s.nRouting == 0) || (s.nBillType == 3 && s.nRouting == 1));
        const bool status = s.nBillType == 255 && s.nRouting == 0 &&
                            (s.nStatusCode == 0 || s.nStatusCode == 6 || s.nStatusCode == 9 || s.nStatusCode == 10);
        if (!bill && !status) ++torn;
        BILL_INFO info;
        r.driver.Info(&info);
        r.driver.Enable(0xFFFF, 0);
        r.driver.Escrow(1);
        r.driver.FeatureEnable(1);
        r.driver.Reset();
    }
    role.join();
    EXPECT_EQ(torn, 0);
}
