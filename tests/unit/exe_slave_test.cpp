// The Executive slave (the PC as the vending machine): forwarded credit
// blocks and vend commands in on pipe 8, the client's two-byte messages out
// on pipe 1, notifications and ExecutiveGetDisplay, against a scripted box
// that answers link commands like the firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "roles/executive/exe_slave.h"
#include "support/fixtures.h"
#include "vendlink.h"

using namespace vendlink;
using namespace vendlink::test;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kCommands = 0x01, kOut = 0x02, kIn = 0x82;
constexpr uint32_t kUntouched = 0x5A5A5A5A;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

Bytes block(std::initializer_list<uint8_t> data) {
    Bytes b(1 + data.size(), 0x02);
    std::copy(data.begin(), data.end(), b.begin() + 1);
    return b;
}

ExeDisplay display_of(const EXECUTIVE_DISPLAY &d) {
    return ExeDisplay{d.nCredit, d.nScaleFactor, d.nDecimalPoint, d.bExactChange};
}

class ExeSlave : public ScriptedTest {
protected:
    void SetUp() override {
        ScriptedTest::SetUp();
        EngineSetLastError(0);
        ASSERT_EQ(WindowCreate(&window_), 1u);
    }
    void TearDown() override {
        ExecutiveDestroy();
        WindowDestroy(window_);
        ScriptedTest::TearDown();
    }
    // A box running the firmware, the role created on it with both workers
    // up.
    void start() {
        box_ = backend_->add_box(0x1002);
        model_ = install_firmware_model(*box_, true);
        EXECUTIVE_CONFIG c{};
        c.dwUserData = 7;
        c.hWnd = window_;
        ASSERT_EQ(ExecutiveCreate(&c), 1u);
        role_ = exe_slave_instance().get();
        ASSERT_TRUE(eventually([&] { return role_->RunningWorkers() == 2; }));
    }
    std::optional<WINDOW_MESSAGE> next_event(uint32_t timeout_ms = 5000) {
        WINDOW_MESSAGE m;
        if (!WindowGetMessage(window_, &m, timeout_ms)) return std::nullopt;
        return m;
    }
    // Delivers a forwarded message and waits for its notification.
    void expect_event(const Bytes &message, uint32_t event) {
        box_->deliver(kIn, message);
        const auto m = next_event();
        ASSERT_TRUE(m.has_value()) << "no notification";
        EXPECT_EQ(m->message, WM_EXE_SLAVE_EVENT);
        EXPECT_EQ(m->wParam, event);
        EXPECT_EQ(m->lParam, 0u);
    }

    uint32_t window_ = 0;
    std::shared_ptr<ScriptedBox> box_;
    std::shared_ptr<FirmwareModel> model_;
    std::shared_ptr<CEXESlave> role_;
};

}  // namespace

TEST_F(ExeSlave, ExportsBeforeCreateFailWithNotCreated) {
    EXECUTIVE_DISPLAY d{};
    struct Call {
        const char *name;
        std::function<uint32_t()> fn;
    } calls[] = {
        {"Destroy", [] { return ExecutiveDestroy(); }},
        {"Control", [] { return ExecutiveControl(0); }},
        {"Price", [] { return ExecutivePrice(10); }},
        {"Vend", [] { return ExecutiveVend(0); }},
        {"GetDisplay", [&] { return ExecutiveGetDisplay(&d); }},
        {"GetDisplay(null)", [] { return ExecutiveGetDisplay(nullptr); }},
    };
    for (const auto &c : calls) {
        EngineSetLastError(0);
        EXPECT_EQ(c.fn(), 0u) << c.name;
        EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NOT_CREATED) << c.name;
    }
    EXPECT_EQ(ExecutiveCreate(nullptr), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_BAD_ARGUMENT);
}

TEST_F(ExeSlave, StartSelectsTheModeOnlyAndDestroyStopsIt) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    // No timer command: the box answers the master itself.
    ASSERT_FALSE(box_->writes(kCommands).empty());
    EXPECT_EQ(box_->writes(kCommands)[0], (Bytes{0x02, 0x10}));
    EXPECT_EQ(model_->modes, 0x10);

    EXECUTIVE_CONFIG c{};
    EXPECT_EQ(ExecutiveCreate(&c), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_ALREADY_CREATED);
    EXPECT_EQ(exe_slave_instance().get(), role_);

    EXPECT_EQ(ExecutiveDestroy(), 1u);
    EXPECT_EQ(box_->writes(kCommands).back(), (Bytes{0x03, 0x10, 0xAA}));
    EXPECT_EQ(model_->modes, 0);
    EXPECT_EQ(pauses(), std::vector<unsigned>{500});
    EXPECT_TRUE(role_->HasEnded());
    EXPECT_EQ(role_->RunningWorkers(), 0);
    EXPECT_EQ(ExecutiveDestroy(), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NOT_CREATED);
    ASSERT_EQ(ExecutiveCreate(&c), 1u);  // after Destroy: fine again
}

TEST_F(ExeSlave, CreditBlocksDecodeIntoTheDisplay) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char *what;
        Bytes message;
        ExeDisplay shown;
    } cases[] = {
        {"1234, scale 5, point 2", block({0x22, 0x2D, 0x24, 0x20, 0x25, 0x20, 0x24, 0x20}),
         {1234, 5, 2, 0}},
        {"d7 with bits 1 and 3", block({0x20, 0x20, 0x20, 0x20, 0x21, 0x20, 0x2A, 0x20}),
         {0, 1, 3, 0}},
        {"d7 without a bit", block({0x20, 0x20, 0x20, 0x20, 0x21, 0x20, 0x20, 0x20}),
         {0, 1, 0, 0}},
        {"d7 with bit 0 alone", block({0x20, 0x20, 0x20, 0x20, 0x21, 0x20, 0x21, 0x20}),
         {0, 1, 0, 0}},
        {"point 1", block({0x20, 0x20, 0x20, 0x20, 0x21, 0x20, 0x22, 0x20}), {0, 1, 1, 0}},
        {"point 3, exact change", block({0x21, 0x20, 0x20, 0x20, 0x2A, 0x20, 0x28, 0x21}),
         {1, 10, 3, 1}},
        {"exact change is bit 0 only", block({0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x24, 0x2E}),
         {0, 0, 2, 0}},
        {"largest values", block({0x2F, 0x2F, 0x2F, 0x2F, 0x2F, 0x2F, 0x2F, 0x2F}),
         {65535, 255, 3, 1}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        expect_event(k.message, EXE_SLAVE_EV_DISPLAY);
        EXECUTIVE_DISPLAY d;
        std::memset(&d, 0xEE, sizeof d);
        ASSERT_EQ(ExecutiveGetDisplay(&d), 1u);
        EXPECT_EQ(display_of(d), k.shown);
        // Once per block: the second call has nothing and sets no error.
        EngineSetLastError(kUntouched);
        EXECUTIVE_DISPLAY again = d;
        EXPECT_EQ(ExecutiveGetDisplay(&again), 0u);
        EXPECT_EQ(EngineGetLastError(), kUntouched);
        EXPECT_EQ(std::memcmp(&again, &d, sizeof d), 0);
    }
}

TEST_F(ExeSlave, VendIsNotifiedAndAnsweredOnPipe1) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    expect_event({0x03}, EXE_SLAVE_EV_VEND);
    ASSERT_EQ(ExecutiveVend(0x80), 1u);
    ASSERT_TRUE(box_->wait_for_writes(kOut, 1));
    EXPECT_EQ(box_->writes(kOut)[0], (Bytes{0x03, 0x80}));
}

TEST_F(ExeSlave, ControlPriceAndVendSendTheirTwoBytesInOrder) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ExecutiveControl(0), 1u);
    EXPECT_EQ(ExecutiveControl(0x1240), 1u);  // the low byte goes
    EXPECT_EQ(ExecutivePrice(25), 1u);
    EXPECT_EQ(ExecutivePrice(0), 1u);  // withdraws the price: the box answers "none"
    EXPECT_EQ(ExecutiveVend(0x00), 1u);
    EXPECT_EQ(ExecutiveVend(0x180), 1u);
    // A price that does not fit the byte would be cut to another price.
    EngineSetLastError(0);
    EXPECT_EQ(ExecutivePrice(256 + 25), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_BAD_ARGUMENT);
    const std::vector<Bytes> sent = {{0x00, 0x00}, {0x00, 0x40}, {0x01, 25},
                                     {0x01, 0x00}, {0x03, 0x00}, {0x03, 0x80}};
    ASSERT_TRUE(box_->wait_for_writes(kOut, sent.size()));
    std::this_thread::sleep_for(20ms);  // nothing more follows
    EXPECT_EQ(box_->writes(kOut), sent);
}

TEST_F(ExeSlave, MessagesWaitInOrderAndNoSendWaitsForTheBox) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    box_->hold_writes(kOut, true);  // the writer is stuck with the first
    ASSERT_EQ(ExecutiveControl(0), 1u);
    ASSERT_EQ(ExecutivePrice(30), 1u);
    ASSERT_EQ(ExecutiveVend(0x80), 1u);  // none of these waits
    box_->hold_writes(kOut, false);
    ASSERT_TRUE(box_->wait_for_writes(kOut, 3));
    EXPECT_EQ(box_->writes(kOut), (std::vector<Bytes>{{0x00, 0x00}, {0x01, 30}, {0x03, 0x80}}));
}

TEST_F(ExeSlave, MessagesThatComeTogetherAllReachTheClientInOrder) {
    // The box forwards a credit block and the vend command right after it
    // whether or not the host has read the block; a burst of them must not
    // replace one another before the role thread has taken them (the
    // client read a stale display when the vend came).
    start();
    ASSERT_FALSE(HasFatalFailure());
    for (uint8_t credit = 1; credit <= 8; ++credit)
        box_->deliver(kIn, block({static_cast<uint8_t>(0x20 | credit), 0x20, 0x20, 0x20, 0x21,
                                  0x20, 0x20, 0x20}));
    box_->deliver(kIn, {0x03});
    std::vector<uint32_t> events;
    while (events.size() < 9) {
        const auto m = next_event();
        ASSERT_TRUE(m.has_value()) << events.size() << " notifications";
        events.push_back(static_cast<uint32_t>(m->wParam));
    }
    std::vector<uint32_t> expected(8, EXE_SLAVE_EV_DISPLAY);
    expected.push_back(EXE_SLAVE_EV_VEND);
    EXPECT_EQ(events, expected);
    EXECUTIVE_DISPLAY d{};
    ASSERT_EQ(ExecutiveGetDisplay(&d), 1u);
    EXPECT_EQ(d.nCredit, 8u);
}

TEST_F(ExeSlave, ABoxThatTakesNothingFillsTheQueueThenSendsFailAtOnce) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    box_->hold_writes(kOut, true);
    // The queue, the mailbox and (once it has taken one) the writer's
    // hands hold them; the next send fails at once.
    size_t fits = 0;
    EngineSetLastError(0);
    while (fits < 64 && ExecutivePrice(static_cast<uint32_t>(fits + 1)) == 1) ++fits;
    EXPECT_GE(fits, CEXESlave::kQueueCapacity + 1);
    EXPECT_LE(fits, CEXESlave::kQueueCapacity + 2);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_QUEUE_FULL);
    box_->hold_writes(kOut, false);
    ASSERT_TRUE(box_->wait_for_writes(kOut, fits));
    std::this_thread::sleep_for(20ms);
    const auto writes = box_->writes(kOut);
    ASSERT_EQ(writes.size(), fits);
    for (size_t i = 0; i < fits; ++i) EXPECT_EQ(writes[i], (Bytes{0x01, uint8_t(i + 1)}));
}

TEST_F(ExeSlave, AfterAFailedStartTheSendingExportsStillSucceedAtOnce) {
    EXECUTIVE_CONFIG c{};
    c.nDevice = 7;  // no box there: the start fails
    ASSERT_EQ(ExecutiveCreate(&c), 1u);
    auto role = exe_slave_instance().get();
    ASSERT_TRUE(role);
    ASSERT_TRUE(eventually([&] { return role->HasEnded(); }));
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(ExecutiveControl(0), 1u);
        EXPECT_EQ(ExecutivePrice(30), 1u);
        EXPECT_EQ(ExecutiveVend(0x00), 1u);
    }
    EXPECT_EQ(ExecutiveDestroy(), 1u);
}

TEST_F(ExeSlave, GetDisplayWithANullAddressIsABadArgumentAndKeepsTheBlock) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    expect_event(block({0x22, 0x2D, 0x24, 0x20, 0x25, 0x20, 0x24, 0x20}), EXE_SLAVE_EV_DISPLAY);
    EXPECT_EQ(ExecutiveGetDisplay(nullptr), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_BAD_ARGUMENT);
    EXECUTIVE_DISPLAY d{};
    ASSERT_EQ(ExecutiveGetDisplay(&d), 1u);
    EXPECT_EQ(d.nCredit, 1234u);
}

TEST_F(ExeSlave, ADisplayIsNeverTornWhileBlocksArrive) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    // Block k shows credit k, scale k, point k % 4 and exact change k % 2:
    // a reader that saw the values of two blocks mixed would notice.
    constexpr uint32_t kBlocks = 200;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> torn{0}, seen{0};
    std::thread client([&] {
        EXECUTIVE_DISPLAY d{};
        while (!done.load()) {
            if (!ExecutiveGetDisplay(&d)) {
                std::this_thread::yield();
                continue;
            }
            ++seen;
            const uint32_t k = d.nCredit;
            if (d.nScaleFactor != k || d.nDecimalPoint != k % 4 || d.bExactChange != k % 2)
                ++torn;
            if (k == kBlocks - 1) done = true;
        }
    });
    const uint8_t points[4] = {0x21, 0x22, 0x24, 0x28};
    for (uint32_t k = 0; k < kBlocks; ++k) {
        const auto n = [&](uint32_t v) { return static_cast<uint8_t>(0x20 | (v & 0xF)); };
        box_->deliver(kIn, {0x02, n(k), n(k >> 4), n(k >> 8), n(k >> 12), n(k), n(k >> 4),
                            points[k % 4], n(k % 2)});
    }
    const bool finished = eventually([&] { return done.load(); });
    done = true;
    client.join();
    EXPECT_TRUE(finished) << "the last block never showed";
    EXPECT_GT(seen.load(), 0u);
    EXPECT_EQ(torn.load(), 0u);
}

// Forwarded messages that are not a credit block of eight data characters
// or a lone vend command, on the role object itself (no threads), so that
// each one is certainly dispatched.
TEST_F(ExeSlave, MalformedMessagesPostNothingAndKeepTheStoredValues) {
    EXECUTIVE_CONFIG c{};
    c.hWnd = window_;
    CEXESlave slave(c);
    const Bytes good = block({0x22, 0x2D, 0x24, 0x20, 0x25, 0x20, 0x24, 0x20});
    slave.Dispatch(good.data(), static_cast<uint32_t>(good.size()));
    ASSERT_TRUE(next_event(0).has_value());

    Bytes too_long(64, 0x2F);
    too_long[0] = 0x02;
    const Bytes ignored[] = {
        block({0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21}),              // seven data bytes
        block({0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21}),  // nine
        {0x02},
        too_long,
        {0x03, 0x00},  // a vend command is one byte
        {0xAA},
        {0xFD},
        {0x00},
        {0x31},
    };
    for (const Bytes &m : ignored) {
        slave.Dispatch(m.data(), static_cast<uint32_t>(m.size()));
        EXPECT_FALSE(next_event(0).has_value()) << m.size() << " bytes from " << int(m[0]);
    }
    slave.Dispatch(good.data(), 0);  // an empty packet is never read
    EXPECT_FALSE(next_event(0).has_value());

    ExeDisplay shown;
    ASSERT_TRUE(slave.TakeDisplay(&shown));
    EXPECT_EQ(shown, (ExeDisplay{1234, 5, 2, 0}));
    EXPECT_FALSE(slave.TakeDisplay(&shown));
}
