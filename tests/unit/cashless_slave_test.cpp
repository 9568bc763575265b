// The cashless device emulation: its replies to the controller, what it
// stores and tells the client, on the role object directly; and once
// through the exports against a scripted box, for the pipes and the
// lifecycle.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/records.h"
#include "roles/mdb_slave/mdb_cashless_slave.h"
#include "support/fixtures.h"
#include "support/scripted_usb.h"
#include "vendlink.h"

using namespace vendlink;
using namespace vendlink::test;
using namespace std::chrono_literals;

namespace {

Bytes WithSum(Bytes b) {
    uint8_t sum = 0;
    for (uint8_t x : b) sum = static_cast<uint8_t>(sum + x);
    b.push_back(sum);
    return b;
}

MASTER_CONFIG Record(uint32_t level = 3, uint32_t window = 0) {
    return vendlink::test::cashless_record(level, window);
}

// The controller's EXPANSION REQUEST ID as the box forwards it.
Bytes RequestId() {
    Bytes m = {0x07, 0x00};
    for (char ch : std::string("VMC" "SERIAL-00001" "MODEL-VMC-01"))
        m.push_back(static_cast<uint8_t>(ch));
    m.insert(m.end(), {0x02, 0x15});
    m.push_back(0x00);  // the controller's checksum (not checked)
    return m;
}

// The role without its threads: dispatch in, replies out.
struct Slave : CMDBSlave {
    using CMDBSlave::CMDBSlave;
    // Forwards `message` (the controller's checksum appended) and returns
    // the reply prepared for the next POLL, if any.
    Bytes send(Bytes message) {
        message.push_back(0x00);
        Dispatch(message.data(), static_cast<uint32_t>(message.size()));
        return reply();
    }
    // Takes the reply in the mailbox, as the writer does (the next one
    // waiting moves in).
    Bytes reply() {
        uint8_t buf[64];
        const uint32_t n = outgoing_.take(buf);
        OnOutgoingTaken();
        return Bytes(buf, buf + n);
    }
    Bytes poll() { return send({0x02}); }
    void enable() { send({0x04, 0x01}); }

    // The box in front of the role, as the firmware behaves: a reply the
    // role hands out reaches it (at once, or for a slow host when the test
    // says so) and goes out with the controller's next POLL, which comes
    // marked; the writer holds the next reply meanwhile.
    bool slow_host = false;
    Bytes on_way, at_box;
    // A controller message through the box: returns what it heard (a POLL
    // that took a reply), else nothing (the box's ACK).
    Bytes through_box(Bytes message) {
        Bytes heard;
        if (message[0] == CMD_POLL && !at_box.empty()) {
            heard.swap(at_box);
            message[0] |= kForwardReplied;
        }
        message.push_back(0x00);
        Dispatch(message.data(), static_cast<uint32_t>(message.size()));
        if (on_way.empty()) on_way = reply();
        if (!slow_host) arrive();
        return heard;
    }
    Bytes poll_box() { return through_box({CMD_POLL}); }
    void arrive() {
        if (!at_box.empty() || on_way.empty()) return;
        at_box.swap(on_way);
        on_way = reply();
    }
    MASTER_INFO info() const {
        MASTER_INFO i{};
        Info(&i);
        return i;
    }
};

MASTER_SESSION Session(uint32_t funds) {
    MASTER_SESSION s{};
    s.nFunds = funds;
    s.dwMediaId = 0x12345678;
    s.nPaymentType = 0x01;
    s.nPaymentData = 0xABCD;
    return s;
}

class CashlessSlaveEvents : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(WindowCreate(&window_), 1u); }
    void TearDown() override { WindowDestroy(window_); }
    std::vector<uint32_t> events() {
        std::vector<uint32_t> out;
        WINDOW_MESSAGE m;
        while (WindowGetMessage(window_, &m, 0)) {
            EXPECT_EQ(m.message, WM_CASHLESS_SLAVE_EVENT);
            EXPECT_EQ(m.lParam, 0u);
            out.push_back(m.wParam);
        }
        return out;
    }
    uint32_t window_ = 0;
};

}  // namespace

// ---- configuration and identity ----

TEST(CashlessSlave, ReaderConfigDataWithTheZeroReplacements) {
    struct Case {
        const char *name;
        MASTER_CONFIG config;
        Bytes reply;
    } cases[] = {
        {"as configured", Record(3), WithSum({0x01, 0x03, 0x19, 0x78, 0x05, 0x02, 0x0A, 0x09})},
        {"zeros replaced",
         [] {
             MASTER_CONFIG c = Record(0);
             c.nScaleFactor = 0;
             c.nDecimalPlaces = 0;
             return c;
         }(),
         WithSum({0x01, 0x01, 0x19, 0x78, 0x01, 0x02, 0x0A, 0x09})},
        {"low bytes only",
         [] {
             MASTER_CONFIG c = Record(0x103);
             c.nScaleFactor = 0x1FF;
             c.nMiscOptions = 0xA5;
             return c;
         }(),
         WithSum({0x01, 0x03, 0x19, 0x78, 0xFF, 0x02, 0x0A, 0xA5})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Slave s(c.config);
        EXPECT_EQ(s.send({0x01, 0x00, 0x03, 0x10, 0x02, 0x01}), c.reply);
        const MASTER_INFO i = s.info();
        EXPECT_EQ(i.nFeatureLevel, 3u);
        EXPECT_EQ(i.nDisplayColumns, 16u);
        EXPECT_EQ(i.nDisplayRows, 2u);
        EXPECT_EQ(i.nDisplayInfo, 1u);
    }
}

TEST(CashlessSlave, PricesAreStoredWithoutAReply) {
    Slave s(Record());
    EXPECT_EQ(s.send({0x01, 0x01, 0x01, 0x00, 0x00, 0x05}), Bytes{});
    EXPECT_EQ(s.info().nMaxPrice, 256u);
    EXPECT_EQ(s.info().nMinPrice, 5u);
}

TEST(CashlessSlave, RequestIdStoresTheControllerAndAnswersOurIdentity) {
    Slave s(Record());
    Bytes expected = {0x09, 'Q', 'F', 'M'};
    for (char ch : std::string("000000000042PC READER   ")) expected.push_back(static_cast<uint8_t>(ch));
    expected.insert(expected.end(), {0x01, 0x32});
    EXPECT_EQ(s.send(RequestId()), WithSum(expected));
    MASTER_INFO i;
    std::memset(&i, 0x7E, sizeof i);  // the terminators stay as the caller set them
    s.Info(&i);
    EXPECT_EQ(std::string(i.szManufacturer, 3), "VMC");
    EXPECT_EQ(std::string(i.szSerialNumber, 12), "SERIAL-00001");
    EXPECT_EQ(std::string(i.szModelNumber, 12), "MODEL-VMC-01");
    EXPECT_EQ(i.szManufacturer[3], 0x7E);
    EXPECT_EQ(i.szSerialNumber[12], 0x7E);
    EXPECT_EQ(i.szModelNumber[12], 0x7E);
    EXPECT_EQ(i.wSoftwareVersion, 0x0215u);
}

TEST(CashlessSlave, ResetAnswersJustResetAndForgetsTheController) {
    Slave s(Record());
    s.send({0x01, 0x00, 0x03, 0x10, 0x02, 0x01});
    s.send({0x01, 0x01, 0x01, 0x00, 0x00, 0x05});
    s.send(RequestId());
    s.send({0x03, 0x00, 0x00, 0x64, 0x00, 0x07});
    s.send({0x05, 0x00, 0x00, 0x32});
    s.enable();
    s.BeginSession(Session(100));
    EXPECT_EQ(s.send({0x00}), WithSum({0x00}));
    EXPECT_FALSE(s.ReaderEnabled());
    EXPECT_FALSE(s.SessionRequested());
    EXPECT_FALSE(s.SessionOpen());
    MASTER_INFO zero{};
    const MASTER_INFO i = s.info();
    EXPECT_EQ(std::memcmp(&i, &zero, sizeof i), 0);
    EXPECT_EQ(s.poll(), Bytes{});  // the session offer went with the reset
}

// The client's reset is the reader's own: the controller sets it up again
// without a RESET, and the next session offered goes out as a new one.
TEST(CashlessSlave, TheClientsResetEndsTheReadersSession) {
    Slave s(Record());
    s.enable();
    s.BeginSession(Session(100));
    ASSERT_EQ(s.poll()[0], CMDBSlave::kBeginSession);
    ASSERT_TRUE(s.Reset());
    EXPECT_EQ(s.reply(), WithSum({0x00}));
    EXPECT_FALSE(s.ReaderEnabled());
    EXPECT_FALSE(s.SessionRequested());
    EXPECT_FALSE(s.SessionOpen());
    s.enable();  // the controller's set-up ends with READER ENABLE
    s.BeginSession(Session(50));
    EXPECT_EQ(s.poll()[0], CMDBSlave::kBeginSession);
}

// ---- sessions ----

TEST(CashlessSlave, BeginSessionByFeatureLevel) {
    struct Case {
        uint32_t level;
        Bytes reply;
    } cases[] = {
        {1, WithSum({0x03, 0x01, 0xF4})},
        {0, WithSum({0x03, 0x01, 0xF4})},  // level 0 counts as 1
        {2, WithSum({0x03, 0x01, 0xF4, 0x12, 0x34, 0x56, 0x78, 0x01, 0xAB, 0xCD})},
        {3, WithSum({0x03, 0x01, 0xF4, 0x12, 0x34, 0x56, 0x78, 0x01, 0xAB, 0xCD})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        Slave s(Record(c.level));
        s.BeginSession(Session(0x101F4));  // only the low 16 bits of the funds travel
        EXPECT_EQ(s.poll(), Bytes{}) << "reader not enabled yet";
        s.enable();
        EXPECT_EQ(s.poll(), c.reply);
        EXPECT_TRUE(s.SessionOpen());
        EXPECT_EQ(s.poll(), Bytes{}) << "BEGIN SESSION goes once";
    }
}

// MasterEndSession in an open session: the controller is asked to complete
// it (SESSION CANCEL REQUEST) and hears END SESSION for its SESSION
// COMPLETE - once each, however late the host's replies reach the box.
TEST(CashlessSlave, EndSessionAsksOnceAndTheSessionEndsOnce) {
    const Bytes cancel = WithSum({0x04}), end = WithSum({0x07});
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow host" : "prompt host");
        Slave s(Record());
        s.through_box({0x04, 0x01});
        s.BeginSession(Session(100));
        EXPECT_EQ(s.poll_box(), Bytes{});
        EXPECT_EQ(s.poll_box()[0], 0x03);  // BEGIN SESSION
        s.slow_host = slow;
        s.EndSession();
        EXPECT_EQ(s.poll_box(), Bytes{});  // the request is stored ...
        if (slow) {
            EXPECT_EQ(s.poll_box(), Bytes{});  // ... still on its way ...
            s.arrive();
        }
        EXPECT_EQ(s.poll_box(), cancel);   // ... and heard
        EXPECT_EQ(s.through_box({0x03, 0x04}), Bytes{});  // SESSION COMPLETE
        EXPECT_FALSE(s.SessionOpen());
        s.arrive();
        EXPECT_EQ(s.poll_box(), end);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(s.poll_box(), Bytes{}) << i;
            s.arrive();
        }
    }
}

// A controller that POLLs on after it heard the request (a vend still under
// way) is asked again at the POLL after; before the session opened,
// MasterEndSession only withdraws the offer.
TEST(CashlessSlave, EndSessionAsksAgainWhileTheControllerPollsOn) {
    Slave s(Record());
    s.through_box({0x04, 0x01});
    s.BeginSession(Session(100));
    s.poll_box();
    s.poll_box();
    s.EndSession();
    EXPECT_EQ(s.poll_box(), Bytes{});
    EXPECT_EQ(s.poll_box(), WithSum({0x04}));
    EXPECT_EQ(s.poll_box(), Bytes{});
    EXPECT_EQ(s.poll_box(), WithSum({0x04}));
    EXPECT_EQ(s.through_box({0x03, 0x04}), Bytes{});
    EXPECT_EQ(s.poll_box(), WithSum({0x07}));
    EXPECT_FALSE(s.SessionRequested());
    EXPECT_EQ(s.poll_box(), Bytes{});

    s.BeginSession(Session(100));
    s.EndSession();
    EXPECT_EQ(s.poll_box(), Bytes{});
    EXPECT_EQ(s.poll_box(), Bytes{});
}

TEST(CashlessSlave, SessionCompleteEndsTheSessionTheClientStillWants) {
    Slave s(Record());
    s.enable();
    s.BeginSession(Session(100));
    s.poll();
    EXPECT_EQ(s.send({0x03, 0x04}), WithSum({0x07}));
    EXPECT_EQ(s.poll(), Bytes{}) << "a new session needs a new offer";
}

TEST_F(CashlessSlaveEvents, VendsRevaluesAndTheReaderSwitchTellTheClient) {
    Slave s(Record(3, window_));
    EXPECT_EQ(s.send({0x04, 0x01}), Bytes{});
    EXPECT_TRUE(s.ReaderEnabled());
    EXPECT_EQ(s.send({0x03, 0x00, 0x01, 0x2C, 0x00, 0x07}), Bytes{});
    EXPECT_EQ(s.info().nItemPrice, 300u);
    EXPECT_EQ(s.info().nItemNumber, 7u);
    EXPECT_EQ(s.send({0x03, 0x02, 0x00, 0x08}), Bytes{});
    EXPECT_EQ(s.info().nItemNumber, 8u);
    EXPECT_EQ(s.send({0x03, 0x03}), Bytes{});
    EXPECT_EQ(s.send({0x05, 0x00, 0x03, 0xE8}), Bytes{});
    EXPECT_EQ(s.info().nRevalueAmount, 1000u);
    EXPECT_EQ(s.send({0x04, 0x00}), Bytes{});
    EXPECT_FALSE(s.ReaderEnabled());
    EXPECT_EQ(events(), (std::vector<uint32_t>{
                            CASHLESS_EV_READER_ENABLED, CASHLESS_EV_VEND_REQUEST,
                            CASHLESS_EV_VEND_SUCCESS, CASHLESS_EV_VEND_FAILURE,
                            CASHLESS_EV_REVALUE_REQUEST, CASHLESS_EV_READER_DISABLED}));
}

TEST_F(CashlessSlaveEvents, CommandsWithoutReplyOrEvent) {
    Slave s(Record(3, window_));
    const Bytes silent[] = {
        {0x03, 0x01},                          // VEND CANCEL
        {0x03, 0x05, 0x00, 0x10, 0x00, 0x01},  // CASH SALE
        {0x04, 0x02},                          // READER CANCEL
        {0x07, 0x04, 0x00, 0x00, 0x00, 0x02},  // OPTIONAL FEATURE ENABLED
        {0x07, 0x03},                          // WRITE TIME/DATE
        {0x01, 0x02},                          // SETUP, unknown
        {0x06},                                // no such command
        {0x08, 0x01},
        {0xFE},                                // the box's "no answer" alone
        {},
    };
    for (const Bytes &m : silent) {
        Slave copy(Record(3, window_));
        Bytes raw = m;
        copy.Dispatch(raw.data(), static_cast<uint32_t>(raw.size()));
        EXPECT_EQ(copy.reply(), Bytes{}) << testing::PrintToString(m);
    }
    EXPECT_EQ(events(), std::vector<uint32_t>{});
    EXPECT_EQ(s.send({0x05, 0x01}), WithSum({0x0E})) << "the revalue limit is always denied";
}

// Messages shorter than their command read the missing bytes as 0.
TEST(CashlessSlave, ShortMessagesReadMissingBytesAsZero) {
    Slave s(Record());
    const uint8_t vend[] = {0x03, 0x00, 0x01};
    s.Dispatch(vend, sizeof vend);
    EXPECT_EQ(s.info().nItemPrice, 0x0100u);
    EXPECT_EQ(s.info().nItemNumber, 0u);
    const uint8_t config[] = {0x01, 0x00, 0x02};
    s.Dispatch(config, sizeof config);
    EXPECT_EQ(s.reply(), WithSum({0x01, 0x03, 0x19, 0x78, 0x05, 0x02, 0x0A, 0x09}));
    EXPECT_EQ(s.info().nFeatureLevel, 2u);
    EXPECT_EQ(s.info().nDisplayColumns, 0u);
    const uint8_t id[] = {0x07, 0x00, 'A', 'B'};
    s.Dispatch(id, sizeof id);
    EXPECT_EQ(s.reply().size(), 31u);
    const MASTER_INFO i = s.info();
    EXPECT_EQ(std::string(i.szManufacturer, 3), std::string("AB\0", 3));
    EXPECT_EQ(i.wSoftwareVersion, 0u);
}

// ---- replies the client prepares ----

TEST(CashlessSlave, ClientReplies) {
    MASTER_DISPLAY shorter{};
    shorter.nDisplayTime = 2599;
    std::strcpy(shorter.szText, "HELLO");
    Bytes hello = {0x02, 25, 'H', 'E', 'L', 'L', 'O'};
    hello.resize(34, 0x00);

    MASTER_DISPLAY longer{};
    longer.nDisplayTime = 100 * 300;  // 300 tenths: the low byte, 44
    std::memset(longer.szText, 'x', sizeof longer.szText);  // no terminator at all
    Bytes xs = {0x02, 44};
    xs.resize(34, 'x');

    struct Case {
        const char *name;
        std::function<void(Slave &)> call;
        Bytes reply;
    } cases[] = {
        {"approved", [](Slave &s) { s.Approved(0x1234); }, WithSum({0x05, 0x12, 0x34})},
        {"denied", [](Slave &s) { s.Denied(); }, WithSum({0x06})},
        {"revalue approved", [](Slave &s) { s.Revalue(true); }, WithSum({0x0D})},
        {"revalue denied", [](Slave &s) { s.Revalue(false); }, WithSum({0x0E})},
        {"reset", [](Slave &s) { s.Reset(); }, WithSum({0x00})},
        {"display", [&](Slave &s) { s.Display(shorter); }, WithSum(hello)},
        {"display of 33 characters", [&](Slave &s) { s.Display(longer); }, WithSum(xs)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Slave s(Record());
        c.call(s);
        EXPECT_EQ(s.reply(), c.reply);
    }
}

// Answers made before the box has room wait in order: a text shown right
// after an approval must not take the approval's place (the controller
// would wait for it until it gave the vend up, the customer charged by the
// client and given nothing).  Beyond the bound the export refuses.
TEST(CashlessSlave, RepliesWaitInOrderUpToTheirBound) {
    Slave s(Record());
    MASTER_DISPLAY text{};
    std::strcpy(text.szText, "THANK YOU");
    ASSERT_TRUE(s.Display(text));
    ASSERT_TRUE(s.Approved(0x0042));
    ASSERT_TRUE(s.Display(text));
    EXPECT_EQ(s.reply()[0], CMDBSlave::kDisplayRequest);
    EXPECT_EQ(s.reply(), WithSum({0x05, 0x00, 0x42}));
    EXPECT_EQ(s.reply()[0], CMDBSlave::kDisplayRequest);
    EXPECT_EQ(s.reply(), Bytes{});

    // One in the mailbox and the bound's worth behind it; the next is
    // refused and kept nowhere.
    size_t taken = 0;
    while (s.Denied()) ++taken;
    EXPECT_EQ(taken, CMDBSlave::kMaxClientReplies + 1);
    EXPECT_FALSE(s.Revalue(true));
    for (size_t i = 0; i < taken; ++i) EXPECT_EQ(s.reply(), WithSum({0x06})) << i;
    EXPECT_EQ(s.reply(), Bytes{});
    EXPECT_TRUE(s.Revalue(true));
    EXPECT_EQ(s.reply(), WithSum({0x0D}));
}

// The controller's RESET drops answers still waiting for it: JUST RESET
// comes next, not an approval for a vend it has forgotten.
TEST(CashlessSlave, TheControllersResetDropsWaitingReplies) {
    Slave s(Record());
    ASSERT_TRUE(s.Approved(0x0010));  // in the mailbox: on its way
    ASSERT_TRUE(s.Approved(0x0020));
    ASSERT_TRUE(s.Denied());
    EXPECT_EQ(s.send({CMDBSlave::CMD_RESET}), WithSum({0x05, 0x00, 0x10}));
    EXPECT_EQ(s.reply(), WithSum({0x00}));
    EXPECT_EQ(s.reply(), Bytes{});
}

// ---- through the exports, against a box that answers like the firmware ----

namespace {

class CashlessSlaveExports : public ScriptedTest {
protected:
    void SetUp() override {
        ScriptedTest::SetUp();
        box_ = backend_->add_box(0x1002);
        model_ = install_firmware_model(*box_, true);
        EngineSetLastError(0);
    }
    void TearDown() override {
        MasterDestroy();
        ScriptedTest::TearDown();
    }
    std::shared_ptr<ScriptedBox> box_;
    std::shared_ptr<FirmwareModel> model_;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST_F(CashlessSlaveExports, ExportsWithoutTheRoleFail) {
    MASTER_INFO info;
    MASTER_SESSION session{};
    MASTER_DISPLAY display{};
    const uint16_t amount = 1;
    const std::function<uint32_t()> calls[] = {
        [] { return MasterDestroy(); },
        [] { return MasterReset(); },
        [&] { return MasterInfo(&info); },
        [&] { return MasterBeginSession(&session); },
        [] { return MasterEndSession(); },
        [&] { return MasterApproved(&amount); },
        [] { return MasterDenied(); },
        [] { return MasterRevalue(1); },
        [&] { return MasterDisplay(&display); },
    };
    for (const auto &call : calls) {
        EngineSetLastError(0);
        EXPECT_EQ(call(), 0u);
        EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NOT_CREATED);
    }
}

TEST_F(CashlessSlaveExports, SelectsTheModeRepliesOnPipeOneAndStops) {
    const MASTER_CONFIG rec = Record();
    ASSERT_EQ(MasterCreate(&rec), 1u);
    EXPECT_EQ(MasterCreate(&rec), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_ALREADY_CREATED);
    ASSERT_TRUE(box_->wait_for_writes(0x01, 1));
    EXPECT_EQ(box_->writes(0x01)[0], (Bytes{LINK_CMD_SELECT_MODE, MODE_MDB_CASHLESS_SLAVE}));

    // A forwarded SETUP config data on pipe 8; the reply on pipe 1.
    box_->deliver(0x82, {0x01, 0x00, 0x03, 0x10, 0x02, 0x01, 0x27});
    ASSERT_TRUE(box_->wait_for_writes(0x02, 1));
    EXPECT_EQ(box_->writes(0x02)[0], WithSum({0x01, 0x03, 0x19, 0x78, 0x05, 0x02, 0x0A, 0x09}));
    MASTER_INFO info{};
    ASSERT_TRUE(eventually([&] { return MasterInfo(&info) == 1 && info.nDisplayColumns == 16; }));

    const uint16_t amount = 0x0102;
    ASSERT_EQ(MasterApproved(&amount), 1u);
    ASSERT_TRUE(box_->wait_for_writes(0x02, 2));
    EXPECT_EQ(box_->writes(0x02)[1], WithSum({0x05, 0x01, 0x02}));

    EXPECT_EQ(MasterApproved(nullptr), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(MasterInfo(nullptr), 0u);
    EXPECT_EQ(MasterBeginSession(nullptr), 0u);
    EXPECT_EQ(MasterDisplay(nullptr), 0u);

    ASSERT_EQ(MasterDestroy(), 1u);
    EXPECT_EQ(model_->modes, 0);
    ASSERT_EQ(model_->stops.size(), 1u);
    EXPECT_EQ(model_->stops[0], MODE_MDB_CASHLESS_SLAVE);
    EXPECT_EQ(pauses(), std::vector<unsigned>{500});
    EXPECT_EQ(MasterReset(), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NOT_CREATED);
}

namespace {

// The role thread held up in its idle step (a busy machine) until the test
// lets it go.
struct BusySlave : CMDBSlave {
    using CMDBSlave::CMDBSlave;
    bool OnIdle() override {
        {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return free; });
        }
        return CMDBSlave::OnIdle();
    }
    void Free() {
        {
            std::lock_guard lock(mutex);
            free = true;
        }
        cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool free = false;
};

}  // namespace

// The controller enables the reader and POLLs a few milliseconds later; the
// box forwards both, and the reader thread reads both while the role thread
// is still busy: READER ENABLE is dispatched all the same, and the client
// hears of it.
TEST_F(CashlessSlaveExports, ACommandForwardedWhileTheRoleIsBusyIsStillDispatched) {
    uint32_t window = 0;
    ASSERT_EQ(WindowCreate(&window), 1u);
    auto role = std::make_shared<BusySlave>(Record(3, window));
    struct Stop {
        std::shared_ptr<BusySlave> role;
        ~Stop() {
            role->Free();
            role->StopSequence();
            role->PostThreadMessage(WM_QUIT);
            role->WaitForEnd(Role::kThreadWait);
        }
    } stop{role};
    ASSERT_TRUE(role->CreateThread());
    ASSERT_TRUE(box_->wait_for_writes(0x01, 1));  // the mode: the workers start
    box_->deliver(0x82, {0x04, 0x01, 0x15});       // READER ENABLE
    box_->deliver(0x82, {0x02, 0x12});             // POLL
    ASSERT_TRUE(eventually([&] { return box_->undelivered(0x82) == 0; }));
    role->Free();
    WINDOW_MESSAGE m{};
    ASSERT_EQ(WindowGetMessage(window, &m, 10000), 1u);
    EXPECT_EQ(m.wParam, CASHLESS_EV_READER_ENABLED);
    EXPECT_TRUE(eventually([&] { return role->ReaderEnabled(); }));
    WindowDestroy(window);
}
