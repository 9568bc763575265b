// The cashless reader driver against a scripted master core: what it sends
// each cycle, how it reads the reader's answers, and what the exports allow.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "engine/last_error.h"
#include "roles/mdb_master/reader_driver.h"
#include "support/fake_master_bus.h"

using namespace vendlink;
using vendlink::test::FakeMasterBus;
using Bytes = FakeMasterBus::Bytes;

namespace {

constexpr uint32_t kSentinel = 0x5EA1;

Bytes WithSum(Bytes b) {
    uint8_t sum = 0;
    for (uint8_t x : b) sum = static_cast<uint8_t>(sum + x);
    b.push_back(sum);
    return b;
}

Bytes Concat(Bytes a, const std::string &s) {
    a.insert(a.end(), s.begin(), s.end());
    return a;
}

// A level-3 reader, country 1756, scale factor 5, two decimals.
const Bytes kConfigL3 = {0x01, 0x03, 0x17, 0x56, 0x05, 0x02, 0x0A, 0x01};
// Its identity with option bits 0x00000021 (34 data bytes).
const Bytes kIdL3 = [] {
    Bytes id = Concat(Concat(Concat({0x09}, "ABC"), "000000012345"), "MODEL-X     ");
    id.insert(id.end(), {0x02, 0x15, 0x00, 0x00, 0x00, 0x21});
    return id;
}();

const Bytes kPoll = {0x12, 0x12};

class ReaderDriverTest : public ::testing::Test {
protected:
    ReaderDriverTest() {
        bus.config.hWnd = 1;
        bus.config.nVMCFeatureLevel = 3;
        bus.config.nDisplayColumns = 16;
        bus.config.nDisplayRows = 2;
        bus.config.nDisplayInfo = 1;
        bus.config.nMaxPrice = 1000;
        bus.config.nMinPrice = 0xFFFF;  // what ReaderCreate makes of 0
    }

    // n cycles whose POLL the reader answers with a plain ACK.
    void Acks(int n) {
        for (int i = 0; i < n; ++i) {
            bus.ack();
            reader.Step();
        }
    }
    // One cycle with this answer (checksum added) to whatever is sent.
    void Cycle(const Bytes &answer) {
        bus.answer(answer);
        reader.Step();
    }
    // From construction to the SETUP config data step chosen.
    void ToConfigStep() {
        Acks(5);
        reader.Step();  // RESET chosen
        Acks(1);        // RESET acknowledged
        Acks(3);
        reader.Step();  // SETUP config data chosen
        ASSERT_EQ(reader.PendingCommand(), ReaderDriver::kCmdSetupConfig);
    }
    // The whole initialisation with this reader; the record afterwards is
    // checked by the tests that care.
    void BringUp(const Bytes &config = kConfigL3, const Bytes &id = kIdL3) {
        ToConfigStep();
        Cycle(config);
        Acks(3);
        reader.Step();  // prices chosen
        Acks(1);
        Acks(3);
        reader.Step();  // EXPANSION REQUEST ID chosen
        Cycle(id);
        ASSERT_EQ(reader.PendingCommand(), ReaderDriver::kCmdPoll);
        bus.clear();
    }
    // BEGIN SESSION with 100 scaled (500 money units at scale 5); a reader
    // of level 2 or more is then asked for its revalue limit: 20 scaled.
    void OpenSession(const Bytes &begin = {0x03, 0x00, 0x64}) {
        Cycle(begin);
        if (reader.PendingCommand() == ReaderDriver::kCmdRevalueLimit) Cycle({0x0F, 0x00, 0x14});
        ASSERT_EQ(reader.PendingCommand(), ReaderDriver::kCmdPoll);
        bus.clear();
    }
    std::vector<uint32_t> Events() const {
        std::vector<uint32_t> codes;
        for (const auto &e : bus.events) {
            EXPECT_EQ(e.message, WM_READER_EVENT);
            EXPECT_EQ(e.lparam, 0u);
            codes.push_back(e.wparam);
        }
        return codes;
    }
    READER_INFO Info() {
        READER_INFO info{};
        EXPECT_EQ(reader.Info(&info), 1u);
        return info;
    }
    READER_SESSION Session() {
        READER_SESSION s{};
        EXPECT_EQ(reader.Session(&s), 1u);
        return s;
    }

    FakeMasterBus bus;
    ReaderDriver reader{bus};
};

}  // namespace

// ---- initialisation ----

// Cycle by cycle: five answered POLLs, RESET, three POLLs, SETUP config
// data, three POLLs, SETUP prices, three POLLs, EXPANSION REQUEST ID; each
// step is chosen in a cycle that sends nothing and goes out in the next.
TEST_F(ReaderDriverTest, InitialisationSequenceAndPackets) {
    const Bytes none;
    const Bytes reset = {0x10, 0x10};
    const Bytes config = {0x11, 0x00, 0x03, 0x10, 0x02, 0x01, 0x27};
    // scale 5: 1000 / 5 = 0x00C8, 0xFFFF / 5 = 0x3333
    const Bytes prices = {0x11, 0x01, 0x00, 0xC8, 0x33, 0x33, 0x40};
    Bytes request_id = Concat(Concat(Concat({0x17, 0x00}, "QFM"), "QUELLFARM AG"), "WINDOWS DLL ");
    request_id.insert(request_id.end(), {0x01, 0x32});  // version 1.32
    ASSERT_EQ(request_id.size(), 31u);
    const Bytes id_frame = WithSum(request_id);
    struct Row {
        Bytes answer;  // empty: no answer queued
        Bytes sent;    // empty: nothing sent this cycle
    };
    std::vector<Row> rows;
    auto polls = [&](int n) {
        for (int i = 0; i < n; ++i) rows.push_back({{0x00}, kPoll});
    };
    polls(5);
    rows.push_back({none, none});
    rows.push_back({{0x00}, reset});
    polls(3);
    rows.push_back({none, none});
    rows.push_back({WithSum(kConfigL3), config});
    polls(3);
    rows.push_back({none, none});
    rows.push_back({{0x00}, prices});
    polls(3);
    rows.push_back({none, none});
    rows.push_back({WithSum(kIdL3), id_frame});
    polls(4);  // from now on only POLLs

    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        if (!rows[i].answer.empty()) bus.raw(rows[i].answer);
        const size_t before = bus.sent.size();
        reader.Step();
        if (rows[i].sent.empty()) {
            EXPECT_EQ(bus.sent.size(), before);
        } else {
            ASSERT_EQ(bus.sent.size(), before + 1);
            EXPECT_EQ(bus.sent.back().address, kMdbReader);
            EXPECT_EQ(bus.sent.back().frame, rows[i].sent);
        }
    }
    EXPECT_EQ(bus.bytes, (Bytes{0x00, 0x00}));  // config data and identity ACKed
    EXPECT_EQ(Events(), std::vector<uint32_t>{READER_EV_IDENTIFIED});
    EXPECT_FALSE(reader.Activated());

    const READER_INFO info = Info();
    EXPECT_EQ(info.nFeatureLevel, 3u);
    EXPECT_EQ(info.nCountryCode, 1756u);
    EXPECT_EQ(info.nScaleFactor, 5u);
    EXPECT_EQ(info.nDecimalPlaces, 2u);
    EXPECT_EQ(info.nMaxResponseTime, 10u);
    EXPECT_EQ(info.nMiscOptions, 1u);
    EXPECT_EQ(info.dwOptionalFeatures, 0x21u);
    EXPECT_STREQ(info.szManufacturer, "ABC");
    EXPECT_STREQ(info.szSerialNumber, "000000012345");
    EXPECT_STREQ(info.szModelNumber, "MODEL-X     ");
    EXPECT_EQ(info.wSoftwareVersion, 215u);
}

TEST_F(ReaderDriverTest, JustResetOnFirstPollSkipsReset) {
    Cycle({0x00});  // JUST RESET: 0x00 and its checksum
    EXPECT_EQ(bus.bytes, Bytes{0x00});
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdSetupConfig);
    Cycle(kConfigL3);
    EXPECT_EQ(bus.last_command(), (Bytes{0x11, 0x00, 0x03, 0x10, 0x02, 0x01}));
    Acks(40);
    for (const auto &s : bus.sent) EXPECT_NE(s.frame[0], 0x10) << "RESET sent";
    EXPECT_EQ(Info().nScaleFactor, 5u);
}

// An init step that is not answered is chosen again at once; one answered
// with something else waits three answered POLLs; RESET unanswered starts
// over with five; SETUP config data skipped by the link stays pending.
TEST_F(ReaderDriverTest, InitialisationStepsRetried) {
    ToConfigStep();
    bus.silence();
    reader.Step();
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdPoll);
    reader.Step();  // chosen again, nothing sent
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdSetupConfig);

    bus.skip_sends(1);
    const size_t before = bus.sent.size();
    reader.Step();
    EXPECT_EQ(bus.sent.size(), before);
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdSetupConfig);

    Acks(1);  // sent now; a plain ACK is not the configuration
    EXPECT_EQ(bus.last_command()[0], 0x11);
    EXPECT_EQ(reader.InitDelay(), 3u);
    Acks(3);
    reader.Step();
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdSetupConfig);
}

TEST_F(ReaderDriverTest, UnansweredResetWaitsFiveAnsweredPolls) {
    Acks(5);
    reader.Step();
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdReset);
    bus.silence();
    reader.Step();
    EXPECT_EQ(bus.last_command(), Bytes{0x10});
    EXPECT_EQ(reader.InitDelay(), 5u);
    bus.silence();
    reader.Step();  // an unanswered POLL does not count
    Acks(5);
    EXPECT_EQ(bus.last_command(), Bytes{0x12});
    reader.Step();
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdReset);
}

// Prices sent with each scale factor: 0 is taken as 1, and what does not
// fit the bus field keeps its low 16 bits.
TEST_F(ReaderDriverTest, PricesByScaleFactor) {
    struct Case {
        uint8_t scale;
        uint32_t max_price, min_price;
        Bytes sent;
    } cases[] = {
        {5, 1000, 0xFFFF, {0x11, 0x01, 0x00, 0xC8, 0x33, 0x33}},
        {0, 1000, 0xFFFF, {0x11, 0x01, 0x03, 0xE8, 0xFF, 0xFF}},
        {1, 70000, 5, {0x11, 0x01, 0x11, 0x70, 0x00, 0x05}},
        {10, 999, 9, {0x11, 0x01, 0x00, 0x63, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int{c.scale});
        FakeMasterBus b;
        b.config.nMaxPrice = c.max_price;
        b.config.nMinPrice = c.min_price;
        ReaderDriver r(b);
        b.answer({0x00});  // JUST RESET
        r.Step();
        b.answer({0x01, 0x01, 0x00, 0x01, c.scale, 0x02, 0x05, 0x00});
        r.Step();
        for (int i = 0; i < 3; ++i) {
            b.ack();
            r.Step();
        }
        r.Step();
        b.ack();
        r.Step();
        EXPECT_EQ(b.last_command(), c.sent);
        EXPECT_EQ(r.InitDelay(), 3u);
    }
}

// ---- the reader's answers ----

// The BEGIN SESSION layout follows the answer's length, checksum included;
// the checksum is never read as data.
TEST_F(ReaderDriverTest, BeginSessionByLength) {
    struct Case {
        const char *name;
        Bytes data;  // without the checksum
        READER_SESSION expected;
    } cases[] = {
        {"4 bytes, funds only", {0x03, 0x00, 0x64}, {500, 0, 0, 0, 0, 0, 0}},
        {"11 bytes, media and payment",
         {0x03, 0x00, 0x64, 0x11, 0x22, 0x33, 0x44, 0x02, 0x12, 0x34},
         {500, 0x11223344, 2, 0x1234, 0, 0, 0}},
        {"18 bytes, expanded currency",
         {0x03, 0x00, 0x01, 0x00, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0x01, 0x56, 0x78, 0x00, 0x45, 0x19,
          0x78, 0x07},
         {0x10000 * 5, 0xA1B2C3D4, 1, 0x5678, 0x45, 0x1978, 7}},
        {"2 bytes, no funds", {0x03}, {0, 0, 0, 0, 0, 0, 0}},
        {"10 bytes, payment data cut",
         {0x03, 0x00, 0x64, 0x11, 0x22, 0x33, 0x44, 0x02, 0x12},
         {500, 0x11223344, 2, 0, 0, 0, 0}},
        {"17 bytes, options cut",
         {0x03, 0x00, 0x00, 0x00, 0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0x01, 0x56, 0x78, 0x00, 0x45, 0x19,
          0x78},
         {10, 0xA1B2C3D4, 1, 0x5678, 0x45, 0x1978, 0}},
    };
    BringUp();
    OpenSession();  // the revalue limit known: no follow-up command
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bus.clear();
        Cycle(c.data);
        EXPECT_EQ(bus.sent.back().frame, kPoll);
        EXPECT_EQ(bus.bytes, Bytes{0x00});
        EXPECT_EQ(Events(), std::vector<uint32_t>{READER_EV_BEGIN_SESSION});
        const READER_SESSION s = Session();
        EXPECT_EQ(std::memcmp(&s, &c.expected, sizeof s), 0)
            << s.nFunds << " " << s.dwMediaId << " " << s.nPaymentType << " " << s.nPaymentData
            << " " << s.nUserLanguage << " " << s.nUserCurrency << " " << s.nUserOptions;
    }
}

TEST_F(ReaderDriverTest, DisplayRequestText) {
    const std::string s32(32, 'x');
    const std::string s40 = std::string(32, 'y') + "OVERFLOW";
    struct Case {
        Bytes data;
        uint32_t time_ms;
        std::string text;  // the 32 bytes of szText
    } cases[] = {
        {Concat({0x02, 0x1E}, s32), 3000, s32},
        {Concat({0x02, 0x01}, s40), 100, std::string(32, 'y')},
        {Concat({0x02, 0x32}, "HELLO"), 5000, std::string("HELLO") + std::string(27, '\0')},
        {{0x02, 0x14}, 2000, std::string(32, '\0')},  // no text: cleared
        {{0x02}, 0, std::string(32, '\0')},
    };
    BringUp();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data.size());
        bus.clear();
        Cycle(c.data);
        EXPECT_EQ(bus.bytes, Bytes{0x00});
        EXPECT_EQ(Events(), std::vector<uint32_t>{READER_EV_DISPLAY});
        READER_DISPLAY d;
        std::memset(&d, 0x7F, sizeof d);
        ASSERT_EQ(reader.Display(&d), 1u);
        EXPECT_EQ(d.nDisplayTime, c.time_ms);
        EXPECT_EQ(std::string(d.szText, sizeof d.szText), c.text);
    }
}

// Codes the driver does not handle are neither acknowledged nor used; a
// wrong checksum is NAKed by the core and counts as no answer.
// Codes the driver does not handle are acknowledged (a reader resends
// unacknowledged data at every POLL, and would never send anything else)
// but change nothing; lone bytes get nothing.
TEST_F(ReaderDriverTest, UnhandledAnswersAreAcknowledgedAndChangeNothing) {
    BringUp();
    OpenSession();
    const READER_SESSION before = Session();
    for (uint8_t code : Bytes{0x08, 0x0A, 0x0B, 0x0C, 0x10, 0x1F, 0xFE}) {
        SCOPED_TRACE(int{code});
        bus.clear();
        Cycle({code, 0x01, 0x02});
        EXPECT_EQ(bus.bytes, Bytes{0x00});
        bus.raw({code});
        reader.Step();
        EXPECT_EQ(bus.bytes, Bytes{0x00});
        EXPECT_TRUE(bus.events.empty());
        EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdPoll);
    }
    bus.clear();
    bus.raw({0x07, 0x00});  // END SESSION with a wrong checksum
    reader.Step();
    EXPECT_EQ(bus.bytes, Bytes{0xFF});
    EXPECT_TRUE(bus.events.empty());
    const READER_SESSION after = Session();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST_F(ReaderDriverTest, PeripheralIdFromPollKeepsOptionBits) {
    BringUp();
    Cycle(Concat({0x09}, "XYZ"));  // unasked and short
    EXPECT_EQ(Events(), std::vector<uint32_t>{READER_EV_IDENTIFIED});
    READER_INFO info = Info();
    EXPECT_STREQ(info.szManufacturer, "XYZ");
    EXPECT_STREQ(info.szSerialNumber, "");
    EXPECT_EQ(info.wSoftwareVersion, 0u);
    EXPECT_EQ(info.dwOptionalFeatures, 0x21u);
    EXPECT_EQ(info.nScaleFactor, 5u);
}

// The answer to our EXPANSION REQUEST ID from a reader below level 3 has
// no option bits: they read 0, whatever an earlier answer said.
TEST_F(ReaderDriverTest, ShortIdentityAnswerHasNoOptionBits) {
    Bytes id_l2 = kIdL3;
    id_l2.resize(30);  // up to the software version: 31 bytes with the checksum
    BringUp(kConfigL3, id_l2);
    READER_INFO info = Info();
    EXPECT_EQ(info.dwOptionalFeatures, 0u);
    EXPECT_EQ(info.wSoftwareVersion, 215u);
    EXPECT_STREQ(info.szModelNumber, "MODEL-X     ");
}

TEST_F(ReaderDriverTest, NoWindowNoEventsSameRecords) {
    bus.config.hWnd = 0;
    BringUp();
    OpenSession();
    Cycle(Concat({0x02, 0x0A}, "HI"));
    EXPECT_TRUE(bus.events.empty());
    EXPECT_EQ(Session().nFunds, 500u);
    EXPECT_STREQ(Info().szManufacturer, "ABC");
    READER_DISPLAY d{};
    ASSERT_EQ(reader.Display(&d), 1u);
    EXPECT_EQ(d.nDisplayTime, 1000u);
}

// ---- requests ----

TEST_F(ReaderDriverTest, RequestPackets) {
    struct Case {
        const char *name;
        std::function<uint32_t(ReaderDriver &)> request;
        Bytes sent;
    } cases[] = {
        {"enable", [](ReaderDriver &r) { return r.Enable(1); }, {0x14, 0x01}},
        {"disable", [](ReaderDriver &r) { return r.Enable(0); }, {0x14, 0x00}},
        {"negative disables", [](ReaderDriver &r) { return r.Enable(-5); }, {0x14, 0x00}},
        {"session complete", [](ReaderDriver &r) { return r.SessionComplete(); }, {0x13, 0x04}},
        {"vend request",
         [](ReaderDriver &r) {
             READER_VEND v{250, 7};
             return r.VendRequest(&v);
         },
         {0x13, 0x00, 0x00, 0x32, 0x00, 0x07}},
        {"vend cancel", [](ReaderDriver &r) { return r.VendStatus(0); }, {0x13, 0x01}},
        {"vend success", [](ReaderDriver &r) { return r.VendStatus(1); }, {0x13, 0x02, 0x00, 0x00}},
        {"vend failure", [](ReaderDriver &r) { return r.VendStatus(2); }, {0x13, 0x03}},
        {"revalue", [](ReaderDriver &r) { return r.RevalueRequest(53); }, {0x15, 0x00, 0x00, 0x0A}},
        {"features",
         [](ReaderDriver &r) { return r.FeatureEnable(0x80000021); },
         {0x17, 0x04, 0x80, 0x00, 0x00, 0x21}},
        {"reset", [](ReaderDriver &r) { return r.Reset(); }, {0x10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeMasterBus b;
        b.config = bus.config;
        ReaderDriver r(b);
        // Up and in a session, the revalue limit known, the reader quiet.
        b.answer({0x00});
        r.Step();
        b.answer(kConfigL3);
        r.Step();
        b.answer({0x03, 0x00, 0x64});
        r.Step();
        b.answer({0x0F, 0x00, 0x14});
        r.Step();
        ASSERT_EQ(c.request(r), 1u);
        b.ack();
        r.Step();
        EXPECT_EQ(b.last_command(), c.sent);
    }
}

TEST_F(ReaderDriverTest, ExportPreconditions) {
    BringUp(Bytes{0x01, 0x02, 0x17, 0x56, 0x05, 0x02, 0x0A, 0x00});  // level 2
    READER_SESSION session;
    READER_VEND vend{100, 1};
    uint32_t value = 0;
    struct Case {
        const char *name;
        std::function<uint32_t()> call;
        uint32_t error;
    } cases[] = {
        {"session outside one", [&] { return reader.Session(&session); }, ENGINE_ERROR_NO_SESSION},
        {"vend outside a session", [&] { return reader.VendRequest(&vend); },
         ENGINE_ERROR_NO_SESSION},
        {"status outside a session", [&] { return reader.VendStatus(1); }, ENGINE_ERROR_NO_SESSION},
        {"revalue outside a session", [&] { return reader.RevalueRequest(5); },
         ENGINE_ERROR_NO_SESSION},
        {"limit unknown", [&] { return reader.RevalueLimit(&value); }, ENGINE_ERROR_NO_REVALUE},
        {"features below level 3", [&] { return reader.FeatureEnable(1); },
         ENGINE_ERROR_FEATURE_LEVEL},
        {"null info", [&] { return reader.Info(nullptr); }, ENGINE_ERROR_BAD_ARGUMENT},
        {"null session", [&] { return reader.Session(nullptr); }, ENGINE_ERROR_BAD_ARGUMENT},
        {"null display", [&] { return reader.Display(nullptr); }, ENGINE_ERROR_BAD_ARGUMENT},
        {"null vend", [&] { return reader.VendRequest(nullptr); }, ENGINE_ERROR_BAD_ARGUMENT},
        {"null limit", [&] { return reader.RevalueLimit(nullptr); }, ENGINE_ERROR_BAD_ARGUMENT},
        {"outcome 3", [&] { return reader.VendStatus(3); }, kSentinel},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_last_error(kSentinel);
        EXPECT_EQ(c.call(), 0u);
        EXPECT_EQ(last_error(), c.error);
        EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdPoll);
    }
}

// A session without a revalue-capable reader: no limit asked; with the
// session open only the revalue test remains, and outcome 3 still fails
// without a code.
TEST_F(ReaderDriverTest, LevelOneSession) {
    BringUp(Bytes{0x01, 0x01, 0x17, 0x56, 0x05, 0x02, 0x0A, 0x00});
    Cycle({0x03, 0x00, 0x64});
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdPoll);
    set_last_error(kSentinel);
    EXPECT_EQ(reader.RevalueRequest(5), 0u);
    EXPECT_EQ(last_error(), ENGINE_ERROR_NO_REVALUE);
    set_last_error(kSentinel);
    EXPECT_EQ(reader.VendStatus(3), 0u);
    EXPECT_EQ(last_error(), kSentinel);
}

TEST_F(ReaderDriverTest, VendApprovedThenSuccess) {
    BringUp();
    OpenSession();
    READER_VEND first{100, 1}, second{250, 7};
    ASSERT_EQ(reader.VendRequest(&first), 1u);
    ASSERT_EQ(reader.VendRequest(&second), 1u);  // replaces the first
    Cycle({0x05, 0x00, 0x32});                   // approved at once: 50 x 5
    ASSERT_EQ(bus.sent.size(), 1u);
    EXPECT_EQ(bus.last_command(), (Bytes{0x13, 0x00, 0x00, 0x32, 0x00, 0x07}));
    EXPECT_EQ(bus.bytes, Bytes{0x00});
    EXPECT_EQ(Session().nFunds, 250u);

    ASSERT_EQ(reader.VendStatus(1), 1u);
    Acks(1);
    EXPECT_EQ(bus.last_command(), (Bytes{0x13, 0x02, 0x00, 0x07}));
    ASSERT_EQ(reader.SessionComplete(), 1u);
    Cycle({0x07});  // END SESSION as the direct answer
    EXPECT_EQ(Events(), (std::vector<uint32_t>{READER_EV_VEND_APPROVED, READER_EV_VEND_SUCCESS_DONE,
                                               READER_EV_END_SESSION}));
    READER_SESSION s;
    set_last_error(kSentinel);
    EXPECT_EQ(reader.Session(&s), 0u);
    EXPECT_EQ(last_error(), ENGINE_ERROR_NO_SESSION);
}

TEST_F(ReaderDriverTest, VendOutcomesFromLaterPolls) {
    BringUp();
    OpenSession();
    READER_VEND vend{600, 3};
    ASSERT_EQ(reader.VendRequest(&vend), 1u);
    Acks(1);  // the reader takes its time
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdPoll);
    Cycle({0x05, 0x00, 0x78});  // approves 600 of 500: funds stop at 0
    EXPECT_EQ(Session().nFunds, 0u);
    ASSERT_EQ(reader.VendStatus(2), 1u);
    Acks(1);
    ASSERT_EQ(reader.VendStatus(0), 1u);
    Cycle({0x06});  // cancel answered with VEND DENIED
    Cycle({0x04});  // SESSION CANCEL REQUEST
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdSessionComplete);
    Acks(1);
    EXPECT_EQ(bus.last_command(), (Bytes{0x13, 0x04}));
    Cycle({0x07});  // END SESSION in a POLL
    EXPECT_EQ(Events(), (std::vector<uint32_t>{READER_EV_VEND_APPROVED, READER_EV_VEND_FAILURE_DONE,
                                               READER_EV_VEND_DENIED, READER_EV_END_SESSION}));
    EXPECT_EQ(bus.bytes, (Bytes{0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(reader.VendStatus(1), 0u);
}

TEST_F(ReaderDriverTest, RevalueLimitAndRevalue) {
    BringUp();
    Cycle({0x03, 0x00, 0x64});
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdRevalueLimit);
    Cycle({0x0F, 0x00, 0x14});
    EXPECT_EQ(bus.last_command(), (Bytes{0x15, 0x01}));
    uint32_t limit = 0;
    ASSERT_EQ(reader.RevalueLimit(&limit), 1u);
    EXPECT_EQ(limit, 100u);

    ASSERT_EQ(reader.RevalueRequest(50), 1u);
    Cycle({0x0D});
    EXPECT_EQ(bus.last_command(), (Bytes{0x15, 0x00, 0x00, 0x0A}));
    EXPECT_EQ(Session().nFunds, 550u);
    ASSERT_EQ(reader.RevalueRequest(50), 1u);
    Acks(1);
    Cycle({0x0E});  // denied in a later POLL
    EXPECT_EQ(Session().nFunds, 550u);
    Cycle({0x07});
    Cycle({0x03, 0x00, 0x01});  // next session: the limit is still known
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdPoll);
    EXPECT_EQ(Events(), (std::vector<uint32_t>{READER_EV_BEGIN_SESSION, READER_EV_REVALUE_APPROVED,
                                               READER_EV_REVALUE_DENIED, READER_EV_END_SESSION,
                                               READER_EV_BEGIN_SESSION}));
}

// ---- activation, resets, repeated commands ----

TEST_F(ReaderDriverTest, EnableBeforeInitialisationEnds) {
    Acks(2);
    ASSERT_EQ(reader.Enable(1), 1u);
    Acks(1);
    EXPECT_EQ(bus.last_command(), (Bytes{0x14, 0x01}));
    EXPECT_TRUE(reader.Activated());
    EXPECT_EQ(Events(), std::vector<uint32_t>{READER_EV_ENABLED});
    EXPECT_EQ(reader.InitDelay(), 3u);  // only answered POLLs count
    // The initialisation carries on, and its RESET step starts the reader
    // over: the client enables it again after that.
    Acks(3);
    reader.Step();
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdReset);
    EXPECT_FALSE(reader.Activated());
}

TEST_F(ReaderDriverTest, ActivationNeedsTheAckAndEndsWithAnyReset) {
    BringUp();
    reader.Enable(0);
    bus.nak();
    reader.Step();
    EXPECT_FALSE(reader.Activated());
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdPoll);  // dropped
    reader.Enable(0);
    Acks(1);
    EXPECT_TRUE(reader.Activated());
    EXPECT_EQ(Events(), std::vector<uint32_t>{READER_EV_DISABLED});

    OpenSession();
    Cycle({0x00});  // JUST RESET ends activation and session
    EXPECT_FALSE(reader.Activated());
    READER_SESSION s;
    EXPECT_EQ(reader.Session(&s), 0u);
    EXPECT_EQ(Info().nScaleFactor, 0u);
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdSetupConfig);

    reader.Enable(1);
    Acks(1);
    ASSERT_TRUE(reader.Activated());
    EXPECT_EQ(reader.Reset(), 1u);
    EXPECT_FALSE(reader.Activated());
    EXPECT_EQ(reader.InitDelay(), ReaderDriver::kInitialDelay);
    Acks(1);
    EXPECT_EQ(bus.last_command(), Bytes{0x10});
}

TEST_F(ReaderDriverTest, FeatureEnableRepeatedUntilAcknowledged) {
    BringUp();
    ASSERT_EQ(reader.FeatureEnable(0x21), 1u);
    bus.nak();
    reader.Step();
    Cycle({0x02, 0x0A});  // not an ACK either
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdFeatureEnable);
    Acks(1);
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdPoll);
    ASSERT_EQ(bus.sent.size(), 3u);
    for (const auto &s : bus.sent) EXPECT_EQ(s.frame, WithSum({0x17, 0x04, 0, 0, 0, 0x21}));
    ASSERT_EQ(reader.FeatureEnable(0x21), 1u);
    bus.silence();  // unanswered: dropped
    reader.Step();
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdPoll);
}

// Once the reader accepts the 32-bit monetary format it reads and sends
// every amount as 32 bits; one it did not offer, or any reset, keeps or
// brings back 16 bits.
TEST_F(ReaderDriverTest, ThirtyTwoBitAmountsOnceAccepted) {
    Bytes id = kIdL3;
    id.back() = 0x23;  // offers bit 1 besides 0x21
    BringUp(kConfigL3, id);
    ASSERT_EQ(reader.FeatureEnable(0x02), 1u);
    Acks(1);
    // Expanded BEGIN SESSION: 20 scaled = 100; asked for the limit in 32 bits.
    Cycle({0x03, 0x00, 0x00, 0x00, 0x14, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x45, 0x19, 0x78, 0x00});
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdRevalueLimit);
    Cycle({0x0F, 0x00, 0x01, 0x00, 0x00});  // 65536 scaled
    uint32_t limit = 0;
    ASSERT_EQ(reader.RevalueLimit(&limit), 1u);
    EXPECT_EQ(limit, 65536u * 5);

    ASSERT_EQ(reader.RevalueRequest(400000), 1u);  // 80000 scaled: beyond 16 bits
    Cycle({0x0D});
    EXPECT_EQ(bus.last_command(), (Bytes{0x15, 0x00, 0x00, 0x01, 0x38, 0x80}));
    EXPECT_EQ(Session().nFunds, 400100u);

    READER_VEND vend{350000, 9};  // 70000 scaled
    ASSERT_EQ(reader.VendRequest(&vend), 1u);
    Cycle({0x05, 0x00, 0x01, 0x11, 0x70});  // approved: 70000 scaled
    EXPECT_EQ(bus.last_command(), (Bytes{0x13, 0x00, 0x00, 0x01, 0x11, 0x70, 0x00, 0x09}));
    EXPECT_EQ(Session().nFunds, 50100u);
    ASSERT_EQ(reader.VendStatus(1), 1u);
    Acks(1);
    EXPECT_EQ(bus.last_command(), (Bytes{0x13, 0x02, 0x00, 0x09}));

    // The reader resets itself: 16 bits again.
    Cycle({0x00});
    Cycle(kConfigL3);
    Cycle({0x03, 0x00, 0x64});
    READER_VEND small{250, 7};
    ASSERT_EQ(reader.VendRequest(&small), 1u);
    Acks(1);
    EXPECT_EQ(bus.last_command(), (Bytes{0x13, 0x00, 0x00, 0x32, 0x00, 0x07}));
}

TEST_F(ReaderDriverTest, ThirtyTwoBitAmountsNeedTheReadersOffer) {
    BringUp();  // offers 0x21 only
    ASSERT_EQ(reader.FeatureEnable(0x02), 1u);
    Acks(1);
    OpenSession();
    READER_VEND vend{250, 7};
    ASSERT_EQ(reader.VendRequest(&vend), 1u);
    Cycle({0x05, 0x00, 0x32});
    EXPECT_EQ(bus.last_command(), (Bytes{0x13, 0x00, 0x00, 0x32, 0x00, 0x07}));
    EXPECT_EQ(Session().nFunds, 250u);
}

// A command the link skips is dropped like an unanswered one, without
// taking an answer meant for a later command.
TEST_F(ReaderDriverTest, SkippedCommandDropped) {
    BringUp();
    reader.Enable(1);
    bus.skip_sends(1);
    reader.Step();
    EXPECT_TRUE(bus.sent.empty());
    EXPECT_EQ(reader.PendingCommand(), ReaderDriver::kCmdPoll);
    Acks(1);
    EXPECT_EQ(bus.last_command(), Bytes{0x12});
    EXPECT_EQ(bus.answers_left(), 0u);
}

// Short answers leave their missing fields 0 and never read past the end.
TEST_F(ReaderDriverTest, ShortAnswersReadMissingFieldsAsZero) {
    ToConfigStep();
    bus.raw({0x01});  // configuration without data
    reader.Step();
    READER_INFO info = Info();
    EXPECT_EQ(info.nFeatureLevel, 0u);
    EXPECT_EQ(info.nScaleFactor, 0u);
    bus.clear();
    Cycle({0x01, 0x03, 0x17});  // country code cut
    info = Info();
    EXPECT_EQ(info.nFeatureLevel, 3u);
    EXPECT_EQ(info.nCountryCode, 0u);
    Cycle({0x03, 0x00, 0x10});
    EXPECT_EQ(Session().nFunds, 16u);  // scale factor 0 taken as 1
    Cycle({0x0F});                     // limit without amount
    EXPECT_EQ(bus.last_command(), (Bytes{0x15, 0x01}));
    uint32_t limit = 1;
    ASSERT_EQ(reader.RevalueLimit(&limit), 1u);
    EXPECT_EQ(limit, 0u);
    Cycle({0x05});  // approval without amount
    EXPECT_EQ(bus.last_command(), Bytes{0x12});
    EXPECT_EQ(Session().nFunds, 16u);
    EXPECT_EQ(bus.bytes.size(), 4u);
}

// A request stored while the step is on the bus survives the step.
TEST_F(ReaderDriverTest, RequestDuringExchangeKept) {
    // The core as the fake plays it, with a client call in the middle of
    // the wait for the answer.
    struct Hook final : MasterBus {
        FakeMasterBus inner;
        std::function<void()> during;
        bool SendCommand(uint8_t address, uint8_t *frame, uint32_t length) override {
            return inner.SendCommand(address, frame, length);
        }
        bool GetAnswer(uint8_t address, uint8_t *frame, uint32_t *length) override {
            if (during) during();
            return inner.GetAnswer(address, frame, length);
        }
        void SendByte(uint8_t byte) override { inner.SendByte(byte); }
        void PostEvent(uint32_t m, uint32_t w, uint32_t l) override { inner.PostEvent(m, w, l); }
        MDB_MASTER_CONFIG Config() const override { return inner.Config(); }
    } b;
    ReaderDriver r(b);
    r.Enable(1);
    b.during = [&] { r.SessionComplete(); };
    b.inner.ack();
    r.Step();
    EXPECT_TRUE(r.Activated());
    EXPECT_EQ(r.PendingCommand(), ReaderDriver::kCmdSessionComplete);
}

// Client threads copy records while the role thread updates them: a copy
// is always one update, never two mixed.
TEST_F(ReaderDriverTest, RecordCopiesNeverMixed) {
    bus.config.hWnd = 0;
    constexpr int kCycles = 2000;
    for (int i = 0; i < kCycles; ++i) {
        const char c = i % 2 ? 'B' : 'A';
        bus.answer(Concat({0x02, static_cast<uint8_t>(i % 2 ? 2 : 1)}, std::string(32, c)));
    }
    std::atomic<bool> started{false}, done{false};
    std::thread role([&] {
        while (!started) std::this_thread::yield();
        for (int i = 0; i < kCycles; ++i) reader.Step();
        done = true;
    });
    int copies = 0, mixed = 0;
    while (!done) {
        READER_DISPLAY d{};
        reader.Display(&d);
        const std::string text(d.szText, sizeof d.szText);
        const bool ok = (d.nDisplayTime == 0 && text == std::string(32, '\0')) ||
                        (d.nDisplayTime == 100 && text == std::string(32, 'A')) ||
                        (d.nDisplayTime == 200 && text == std::string(32, 'B'));
        mixed += ok ? 0 : 1;
        READER_INFO info;
        reader.Info(&info);
        if (++copies % 100 == 0) reader.Reset();
        started = true;
    }
    role.join();
    EXPECT_EQ(mixed, 0);
}
