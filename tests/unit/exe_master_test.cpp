// The Executive master (VMC*) at the USB seam: the scripted box answers the
// link commands like the firmware, and the test plays the vending machine
// behind it, answering each packet written on pipe 6 with the box's report
// on pipe 13 ([answer, first byte] or 0xFD).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "roles/executive/exe_master.h"
#include "support/fixtures.h"
#include "support/timer_clock.h"
#include "vendlink.h"

using namespace vendlink;
using namespace vendlink::test;
using namespace std::chrono_literals;

namespace {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

Bytes block(uint32_t credit, uint32_t scale, uint32_t point, bool exact) {
    uint8_t b[CEXEMaster::kCreditBlockSize];
    CEXEMaster::BuildCreditBlock(credit, scale, point, exact, b);
    return Bytes(b, b + sizeof b);
}

// One packet as the machine saw it, with the role's state at that moment.
struct Sent {
    Bytes bytes;
    uint32_t ticks;
    int32_t failures;
};

struct Event {
    uint32_t code, lparam;
    bool operator==(const Event &) const = default;
};

class ExeMaster : public ScriptedTest {
protected:
    void SetUp() override {
        ScriptedTest::SetUp();
        box_ = backend_->add_box(0x1002);
        model_ = install_firmware_model(*box_, true);
        model_->data_pipe = [this](ScriptedBox &b, uint8_t endpoint, const Bytes &p) {
            if (endpoint == 0x07 && !p.empty()) machine(b, p);
        };
        ASSERT_EQ(WindowCreate(&window_), 1u);
        config_.hWnd = window_;
        config_.nLinkTiming = 5;
        config_.nScaleFactor = 5;
        config_.nDecimalPoint = 2;
        config_.nVendTimeout = 10;
        EngineSetLastError(0);
    }
    void TearDown() override {
        VMCDestroy();
        WindowDestroy(window_);
        ScriptedTest::TearDown();
    }

    // ---- the vending machine behind the box (writer thread) ----
    void machine(ScriptedBox &b, const Bytes &p) {
        std::unique_lock lock(mutex_);
        VMC_DEBUG d{};
        VMCDebug(&d);
        auto role = exe_master_instance().get();
        sent_.push_back({p, d.nTicks, role ? role->FailureCount() : 0});
        if (silent_) {
            b.deliver(0x87, {LINK_NO_ANSWER_EXE});
            return;
        }
        const uint8_t first = p[0];
        if (first == CEXEMaster::kStatusInquiry && !status_answers_.empty()) {
            std::vector<Bytes> reports = status_answers_.front();
            if (status_answers_.size() > 1) status_answers_.pop_front();
            lock.unlock();
            deliver_all(b, reports);
            return;
        }
        if (first == CEXEMaster::kBlockStart && !block_answers_.empty()) {
            std::vector<Bytes> reports = block_answers_.front();
            block_answers_.pop_front();
            lock.unlock();
            deliver_all(b, reports);
            return;
        }
        switch (first) {
            case CEXEMaster::kStatusInquiry: b.deliver(0x87, {status_, first}); break;
            case CEXEMaster::kPriceInquiry: {
                uint8_t price = 0xFE;
                if (!prices_.empty()) {
                    price = prices_.front();
                    prices_.pop_front();
                }
                const auto delay = std::exchange(first_price_delay_, 0ms);
                lock.unlock();
                std::this_thread::sleep_for(delay);
                b.deliver(0x87, {price, first});
                prices_answered_.fetch_add(1);
                break;
            }
            case CEXEMaster::kBlockStart:
                if (blocks_fail_after_vend_ && vend_seen_)
                    b.deliver(0x87, {LINK_NO_ANSWER_EXE});
                else
                    b.deliver(0x87, {0x00, first});
                break;
            case CEXEMaster::kVendCommand: {
                vend_seen_ = true;
                // The box gives up at once; the answer comes when the vend
                // is over (the writer has nothing else to do meanwhile).
                const auto reports = vend_reports_;
                lock.unlock();
                b.deliver(0x87, {LINK_NO_ANSWER_EXE});
                for (const Bytes &r : reports) {
                    std::this_thread::sleep_for(50ms);
                    b.deliver(0x87, r);
                }
                break;
            }
            default: break;
        }
    }

    static void deliver_all(ScriptedBox &b, const std::vector<Bytes> &reports) {
        for (size_t i = 0; i < reports.size(); ++i) {
            if (i) std::this_thread::sleep_for(2ms);
            b.deliver(0x87, reports[i]);
        }
    }

    void start() {
        box_->clear_records();
        ASSERT_EQ(VMCCreate(&config_), 1u);
        ASSERT_TRUE(box_->wait_for_writes(0x01, 3));
    }
    void start_ready() {
        start();
        ASSERT_TRUE(wait_event({EXE_MASTER_EV_CREDIT_SENT, 0})) << "never ready" << dump();
    }
    // Waits for an event (earlier ones are kept in events_).
    bool wait_event(Event e, std::chrono::milliseconds limit = 20s) {
        return eventually([&] {
            take_events();
            return std::find(events_.begin(), events_.end(), e) != events_.end();
        }, limit);
    }
    void take_events() {
        WINDOW_MESSAGE m;
        while (WindowGetMessage(window_, &m, 0)) {
            EXPECT_EQ(m.message, WM_EXE_MASTER_EVENT);
            events_.push_back({m.wParam, m.lParam});
        }
    }
    std::vector<Sent> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    size_t count_sent(uint8_t first, size_t from = 0) {
        const auto s = sent();
        return static_cast<size_t>(std::count_if(s.begin() + std::min(from, s.size()), s.end(),
                                                 [&](const Sent &x) { return x.bytes[0] == first; }));
    }
    // What the machine saw (first bytes) and where the cycle is, for failures.
    std::string dump() {
        std::string out = "\nsent:";
        for (const Sent &x : sent()) out += " " + std::to_string(x.bytes[0]);
        VMC_DEBUG d{};
        VMCDebug(&d);
        return out + "\nstate " + std::to_string(d.nState) + ", ticks " + std::to_string(d.nTicks);
    }
    Bytes last_block() {
        const auto s = sent();
        for (auto it = s.rbegin(); it != s.rend(); ++it)
            if (it->bytes[0] == CEXEMaster::kBlockStart) return it->bytes;
        return {};
    }
    uint32_t ticks() {
        VMC_DEBUG d{};
        EXPECT_EQ(VMCDebug(&d), 1u);
        return d.nTicks;
    }
    uint32_t state() {
        VMC_DEBUG d{};
        EXPECT_EQ(VMCDebug(&d), 1u);
        return d.nState;
    }
    void wait_ticks(uint32_t n) {
        const uint32_t until = ticks() + n;
        ASSERT_TRUE(eventually([&] { return ticks() >= until; }));
    }

    std::shared_ptr<ScriptedBox> box_;
    std::shared_ptr<FirmwareModel> model_;
    uint32_t window_ = 0;
    VMC_CONFIG config_{};
    std::vector<Event> events_;

    std::mutex mutex_;  // the machine's script and record
    std::vector<Sent> sent_;
    bool silent_ = false;
    uint8_t status_ = 0x00;
    std::deque<std::vector<Bytes>> status_answers_;  // the last one repeats
    std::deque<uint8_t> prices_;                     // then 0xFE: no selection
    std::chrono::milliseconds first_price_delay_{0};  // before the first price answer
    std::atomic<int> prices_answered_{0};
    std::deque<std::vector<Bytes>> block_answers_;   // per credit block, then taken
    std::vector<Bytes> vend_reports_;                // after the 0xFD
    bool blocks_fail_after_vend_ = false;            // the machine stops taking credit
    bool vend_seen_ = false;
};

}  // namespace

TEST(ExeMasterBlock, CreditBlockCarriesNibblesScalePointAndExactChange) {
    struct Case {
        uint32_t credit, scale, point;
        bool exact;
        Bytes expected;
    };
    const Case cases[] = {
        {1234, 5, 2, false, {0x38, 0x22, 0x2D, 0x24, 0x20, 0x25, 0x20, 0x24, 0x20, 0x39}},
        {0, 1, 0, true, {0x38, 0x20, 0x20, 0x20, 0x20, 0x21, 0x20, 0x21, 0x21, 0x39}},
        {0xFFFF, 0xFF, 1, false, {0x38, 0x2F, 0x2F, 0x2F, 0x2F, 0x2F, 0x2F, 0x22, 0x20, 0x39}},
        {0, 0, 3, false, {0x38, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x28, 0x20, 0x39}},
        // Only the low 16 bits of the credit and 8 of the scale fit.
        {0x12345, 0x1A7, 2, false, {0x38, 0x25, 0x24, 0x23, 0x22, 0x27, 0x2A, 0x24, 0x20, 0x39}},
        // Positions above 3 are sent as 3: the block stays readable.
        {10, 1, 4, false, {0x38, 0x2A, 0x20, 0x20, 0x20, 0x21, 0x20, 0x28, 0x20, 0x39}},
        {10, 1, 0xFFFFFFFF, false, {0x38, 0x2A, 0x20, 0x20, 0x20, 0x21, 0x20, 0x28, 0x20, 0x39}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.credit);
        SCOPED_TRACE(c.point);
        const Bytes b = block(c.credit, c.scale, c.point, c.exact);
        EXPECT_EQ(b, c.expected);
        for (size_t i = 1; i <= 8; ++i) EXPECT_TRUE(b[i] >= 0x20 && b[i] <= 0x2F);
    }
}

TEST_F(ExeMaster, ExportsBeforeCreateFailAndASecondCreateIsRefused) {
    struct Call {
        const char *name;
        uint32_t (*fn)();
    } calls[] = {
        {"Destroy", [] { return VMCDestroy(); }},
        {"Debug", [] {
             VMC_DEBUG d;
             return VMCDebug(&d);
         }},
        {"Credit", [] { return VMCCredit(5); }},
        {"Vend", [] { return VMCVend(); }},
        {"ExactChange", [] { return VMCExactChange(1); }},
    };
    for (const auto &c : calls) {
        EngineSetLastError(0);
        EXPECT_EQ(c.fn(), 0u) << c.name;
        EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NOT_CREATED) << c.name;
    }
    EXPECT_EQ(VMCCreate(nullptr), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_BAD_ARGUMENT);

    start();
    auto role = exe_master_instance().get();
    ASSERT_TRUE(role);
    EXPECT_EQ(VMCCreate(&config_), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_ALREADY_CREATED);
    EXPECT_EQ(VMCDebug(nullptr), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(VMCCredit(1), 1u);
    EXPECT_EQ(VMCVend(), 1u);
    EXPECT_EQ(VMCExactChange(0), 1u);
    ASSERT_TRUE(eventually([&] { return role->RunningWorkers() == 2; }));

    EXPECT_EQ(VMCDestroy(), 1u);
    EXPECT_EQ(box_->writes(0x01).back(), (Bytes{0x03, 0x40, 0xAA}));
    EXPECT_TRUE(role->HasEnded());
    EXPECT_EQ(role->RunningWorkers(), 0);
    EXPECT_EQ(model_->modes, 0);
    const auto p = pauses();
    EXPECT_NE(std::find(p.begin(), p.end(), 500u), p.end());
    EXPECT_EQ(VMCDestroy(), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NOT_CREATED);
}

TEST_F(ExeMaster, StartSendsTheAnswerTimerThenTheMode) {
    struct Case {
        uint32_t timing;
        Bytes timer;
    };
    // 0 would be 0xFFFF (a time-out of one count): the box's own 6 ms instead.
    for (const Case &c : {Case{0, {0x04, 0xE0, 0xBF, 0xA2, 0x3F}},
                          Case{5, {0x04, 0xE0, 0xBF, 0xB1, 0xDF}},
                          Case{16, {0x04, 0xE0, 0xBF, 0x05, 0xFF}},
                          Case{17, {0x04, 0xE0, 0xBF, 0x00, 0x00}},
                          Case{0xFFFFFFFF, {0x04, 0xE0, 0xBF, 0x00, 0x00}}}) {
        SCOPED_TRACE(c.timing);
        config_.nLinkTiming = c.timing;
        start();
        const auto w = box_->writes(0x01);
        EXPECT_EQ(w[0], (Bytes{0x01}));  // the box's end-of-message value, read first
        EXPECT_EQ(w[1], c.timer);
        EXPECT_EQ(w[2], (Bytes{0x02, 0x40}));
        ASSERT_EQ(VMCDestroy(), 1u);
    }
}

// A link timing of 0 works like the default: the machine becomes ready.
TEST_F(ExeMaster, ReadyAfterTenZeroStatusesInARowFailuresLeaveTheCount) {
    config_.nLinkTiming = 0;
    const Bytes zero{0x00, 0x31}, busy{0x40, 0x31}, none{LINK_NO_ANSWER_EXE};
    for (int i = 0; i < 5; ++i) status_answers_.push_back({zero});
    status_answers_.push_back({busy});  // starts the count again
    for (int i = 0; i < 9; ++i) status_answers_.push_back({zero});
    for (int i = 0; i < 3; ++i) status_answers_.push_back({none});  // leave it as it is
    status_answers_.push_back({zero});
    start_ready();
    take_events();
    const std::vector<Event> expected{{EXE_MASTER_EV_READY, 0}, {EXE_MASTER_EV_CREDIT_SENT, 0}};
    EXPECT_EQ(events_, expected);
    const auto s = sent();
    const auto first_block = std::find_if(s.begin(), s.end(), [](const Sent &x) {
        return x.bytes[0] == CEXEMaster::kBlockStart;
    });
    ASSERT_NE(first_block, s.end());
    EXPECT_EQ(first_block - s.begin(), 19);
    EXPECT_EQ(first_block->bytes, block(0, 5, 2, false));
    EXPECT_TRUE(eventually([&] { return state() == CEXEMaster::kIdle; }));
}

TEST_F(ExeMaster, AnswersThatAreNoZeroStatusKeepTheRoleWaiting) {
    struct Case {
        const char *name;
        std::vector<Bytes> reports;  // per status inquiry
        bool ready;
    };
    const Case cases[] = {
        {"a report of an earlier packet, then ours", {{0x00, 0x32}, {0x00, 0x31}}, true},
        {"a lone byte", {{0x00}}, false},
        {"three bytes", {{0x00, 0x31, 0x00}}, false},
        {"a full packet", {Bytes(64, 0x00)}, false},
        // Our echo never comes; the box is there, though (it reports).
        {"only reports of an earlier packet", {{0x00, 0x32}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex_);
            status_answers_ = {c.reports};
            sent_.clear();
        }
        // What the previous case's role posted before it was destroyed.
        take_events();
        events_.clear();
        start();
        auto role = exe_master_instance().get();
        if (c.ready) {
            EXPECT_TRUE(wait_event({EXE_MASTER_EV_READY, 0}));
        } else {
            // Every tick still sends: the role never went offline.
            ASSERT_TRUE(eventually([&] { return count_sent(0x31) >= 14; }));
            take_events();
            EXPECT_TRUE(events_.empty());
            EXPECT_EQ(role->ZeroStatusCount(), 0u);
            EXPECT_NE(role->FailureCount(), CEXEMaster::kOffline);
            EXPECT_EQ(state(), CEXEMaster::kWaitingForMachine);
        }
        ASSERT_EQ(VMCDestroy(), 1u);
    }
}

TEST_F(ExeMaster, CreditAndExactChangeOnlyTravelInCreditBlocks) {
    start_ready();
    // Credit 0: only status inquiries.
    wait_ticks(12);
    EXPECT_EQ(count_sent(0x32), 0u);
    EXPECT_EQ(count_sent(0x38), 1u);
    // The exact change flag alone sends nothing.
    ASSERT_EQ(VMCExactChange(1), 1u);
    wait_ticks(5);
    EXPECT_EQ(count_sent(0x38), 1u);
    EXPECT_EQ(count_sent(0x32), 0u);
    for (const Sent &s : sent()) EXPECT_TRUE(s.bytes[0] == 0x31 || s.bytes[0] == 0x38);
    // A credit above 16 bits: its low 16 bits go out, the event has it all.
    ASSERT_EQ(VMCCredit(0x12345), 1u);
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_CREDIT_SENT, 0x12345}));
    EXPECT_EQ(last_block(), block(0x2345, 5, 2, true));
    // With credit on hand the selection is asked for.
    EXPECT_TRUE(eventually([&] { return count_sent(0x32) >= 2; }));
    ASSERT_EQ(VMCExactChange(-3), 1u);
    ASSERT_EQ(VMCCredit(7), 1u);
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_CREDIT_SENT, 7}));
    EXPECT_EQ(last_block(), block(7, 5, 2, false));
}

TEST_F(ExeMaster, APriceByteUpTo250IsReportedInMoney) {
    prices_ = {251, 0xFE, 250};
    start_ready();
    ASSERT_EQ(VMCCredit(100), 1u);
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_PRICE, 1250}));
    take_events();
    const auto prices = std::count_if(events_.begin(), events_.end(),
                                      [](const Event &e) { return e.code == EXE_MASTER_EV_PRICE; });
    EXPECT_EQ(prices, 1);  // 251 and 0xFE posted nothing
    EXPECT_GE(count_sent(0x32), 3u);
    EXPECT_EQ(exe_master_instance().get()->Price(), 1250u);
    // Status and price inquiries take turns; each price answer goes back to idle.
    const auto s = sent();
    for (size_t i = 1; i < s.size(); ++i)
        EXPECT_TRUE(s[i].bytes[0] != 0x32 || s[i - 1].bytes[0] == 0x31) << i;
}

TEST_F(ExeMaster, AVendLowersTheCreditAndReportsItsOutcome) {
    struct Case {
        const char *name;
        uint32_t credit;
        std::vector<Bytes> vend_reports;  // after the box's 0xFD
        uint32_t vend_timeout;
        std::vector<Event> events;
        std::vector<uint32_t> blocks;  // credits sent from the vend on
        bool vend_sent;
        uint32_t credit_after;
    };
    const Case cases[] = {
        {"success", 100, {{0x00, 0x33}}, 10,
         {{EXE_MASTER_EV_CREDIT_SENT, 40}, {EXE_MASTER_EV_VEND_SUCCESS, 0}}, {40}, true, 40},
        {"failure: the credit is restored and sent again", 100, {{0x80, 0x33}}, 10,
         {{EXE_MASTER_EV_CREDIT_SENT, 40}, {EXE_MASTER_EV_CREDIT_SENT, 100},
          {EXE_MASTER_EV_VEND_FAILURE, 0}},
         {40, 100}, true, 100},
        {"a stray report is not the vend's answer", 100, {{0x00, 0x38}, {0x80, 0x33}}, 10,
         {{EXE_MASTER_EV_CREDIT_SENT, 40}, {EXE_MASTER_EV_CREDIT_SENT, 100},
          {EXE_MASTER_EV_VEND_FAILURE, 0}},
         {40, 100}, true, 100},
        {"another answer posts nothing", 100, {{0x55, 0x33}}, 10,
         {{EXE_MASTER_EV_CREDIT_SENT, 40}}, {40}, true, 40},
        {"no answer within the vend time-out", 100, {}, 1,
         {{EXE_MASTER_EV_CREDIT_SENT, 40}}, {40}, true, 40},
        // The client vended without cover: refused, the credit stands.
        {"credit below the price", 40, {{0x00, 0x33}}, 10,
         {{EXE_MASTER_EV_CREDIT_SENT, 40}, {EXE_MASTER_EV_VEND_FAILURE, 0}}, {40}, false, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config_.nVendTimeout = c.vend_timeout;
        {
            std::lock_guard lock(mutex_);
            vend_reports_ = c.vend_reports;
            prices_ = {12};  // 12 x 5 = 60
            sent_.clear();
        }
        events_.clear();
        start_ready();
        ASSERT_EQ(VMCCredit(c.credit), 1u);
        ASSERT_TRUE(wait_event({EXE_MASTER_EV_PRICE, 60}));
        auto role = exe_master_instance().get();
        ASSERT_TRUE(eventually([&] { return state() == CEXEMaster::kIdle; }));
        events_.clear();
        const size_t from = sent().size();
        ASSERT_EQ(VMCVend(), 1u);
        // Back in idle: a status inquiry after the vend's blocks and command.
        ASSERT_TRUE(eventually([&] {
            const auto s = sent();
            if (s.size() <= from || count_sent(0x38, from) < c.blocks.size()) return false;
            for (size_t i = s.size(); i-- > from;) {
                if (s[i].bytes[0] == 0x31) return true;
                if (s[i].bytes[0] == 0x38 || s[i].bytes[0] == 0x33) return false;
            }
            return false;
        }));
        take_events();
        EXPECT_EQ(events_, c.events);
        std::vector<uint32_t> blocks;
        const auto s = sent();
        for (size_t i = from; i < s.size(); ++i)
            if (s[i].bytes[0] == 0x38) {
                blocks.push_back((s[i].bytes[1] & 0x0Fu) | (s[i].bytes[2] & 0x0Fu) << 4 |
                                 (s[i].bytes[3] & 0x0Fu) << 8 | (s[i].bytes[4] & 0x0Fu) << 12);
            }
        EXPECT_EQ(blocks, c.blocks);
        EXPECT_EQ(count_sent(0x33, from), c.vend_sent ? 1u : 0u);
        EXPECT_EQ(role->Credit(), c.credit_after);
        EXPECT_EQ(role->Price(), 0u);
        ASSERT_EQ(VMCDestroy(), 1u);
    }
}

// The vend failed, but the machine does not take the restored credit: the
// cycle starts over (credit 0, READY again, the client sets the credit
// again) and the client still hears that the vend failed.
TEST_F(ExeMaster, AFailedVendIsReportedEvenWhenTheRestoredCreditIsNotTaken) {
    {
        std::lock_guard lock(mutex_);
        vend_reports_ = {{0x80, 0x33}};
        prices_ = {12};
        blocks_fail_after_vend_ = true;
    }
    start_ready();
    ASSERT_EQ(VMCCredit(100), 1u);
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_PRICE, 60}));
    ASSERT_TRUE(eventually([&] { return state() == CEXEMaster::kIdle; }));
    events_.clear();
    ASSERT_EQ(VMCVend(), 1u);
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_VEND_FAILURE, 0})) << dump();
    ASSERT_TRUE(eventually([&] { return state() == CEXEMaster::kWaitingForMachine; }));
    auto role = exe_master_instance().get();
    EXPECT_EQ(role->Credit(), 0u);
    const std::vector<Event> expected = {{EXE_MASTER_EV_CREDIT_SENT, 40},
                                         {EXE_MASTER_EV_VEND_FAILURE, 0}};
    take_events();
    // (READY and the block of 0 follow once the machine has answered ten
    // statuses.)
    ASSERT_GE(events_.size(), expected.size());
    EXPECT_EQ(std::vector<Event>(events_.begin(), events_.begin() + 2), expected);
}

TEST_F(ExeMaster, ElevenFailuresGoOfflineThenOnePacketInElevenUntilAnAnswer) {
    // A long link timing keeps each wait far longer than the scripted box
    // needs, so the ticks seen with each packet belong to its own step.
    config_.nLinkTiming = 100;
    start_ready();
    ASSERT_EQ(VMCCredit(100), 1u);
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_CREDIT_SENT, 100}));
    auto role = exe_master_instance().get();
    size_t from = 0;
    {
        std::lock_guard lock(mutex_);
        silent_ = true;
        from = sent_.size();
    }
    ASSERT_TRUE(eventually([&] {
        const auto s = sent();
        return std::count_if(s.begin() + from, s.end(),
                             [](const Sent &x) { return x.failures == CEXEMaster::kOffline; }) >= 3;
    }));
    // Eleven failed exchanges in a row, then the cycle was reset.
    const auto s = sent();
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(s[from + i].failures, i);
    EXPECT_EQ(role->Credit(), 0u);
    // Offline: ten packets dropped for each that goes out.
    for (size_t i = from + 11, k = 1; i < s.size(); ++i, ++k) {
        EXPECT_EQ(s[i].failures, CEXEMaster::kOffline);
        EXPECT_EQ(s[i].ticks, 11 * k);
    }
    EXPECT_EQ(s[from + 11].bytes[0], 0x31);  // the cycle starts again
    // The machine answers again: back online at once, and ready again with
    // credit 0 (the client sets its credit anew).
    events_.clear();
    {
        std::lock_guard lock(mutex_);
        silent_ = false;
    }
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_CREDIT_SENT, 0}));
    EXPECT_EQ(role->FailureCount(), 0);
    const auto after = sent();
    const size_t last_offline =
        std::find_if(after.rbegin(), after.rend(),
                     [](const Sent &x) { return x.failures == CEXEMaster::kOffline; }) -
        after.rbegin();
    ASSERT_GE(last_offline, 10u);  // nine zero statuses after the answered one, the block
    // Online again: a packet every tick.
    for (size_t i = after.size() - last_offline - 1; i + 1 < after.size(); ++i)
        EXPECT_EQ(after[i + 1].ticks, after[i].ticks + 1);
}

// What an earlier user of the pipe left unread in the box (here a stop echo,
// which would make the reader end the new role) is dropped at the start.
TEST_F(ExeMaster, PacketsLeftOnThePipeBeforeTheStartAreDropped) {
    box_->deliver(0x87, {0x00, 0x31});
    box_->deliver(0x87, {LINK_STOP_ECHO});
    start_ready();
    auto role = exe_master_instance().get();
    EXPECT_FALSE(role->HasEnded());
}

TEST_F(ExeMaster, DestroyDuringAVendWaitEndsTheRoleThread) {
    config_.nVendTimeout = 3600;
    prices_ = {1};
    start_ready();
    ASSERT_EQ(VMCCredit(10), 1u);
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_PRICE, 5}));
    ASSERT_EQ(VMCVend(), 1u);
    ASSERT_TRUE(eventually([&] { return state() == CEXEMaster::kWaitingForVend; }));
    auto role = exe_master_instance().get();
    ASSERT_EQ(VMCDestroy(), 1u);
    EXPECT_TRUE(role->HasEnded());
    EXPECT_EQ(role->RunningWorkers(), 0);
}

namespace {

class ExeMasterTicks : public ExeMaster {
protected:
    void SetUp() override {
        ExeMaster::SetUp();
        // The waits inside a step still run on the real clock: the longest
        // link timing keeps a loaded machine from failing an exchange that
        // the vending machine answered.
        config_.nLinkTiming = CEXEMaster::kMaxLinkWaitMs;
    }
    void TearDown() override {
        // The role ends while the test's clock is still in force.
        ExeMaster::TearDown();
        clock_.reset();
    }
    // The role runs, its timer set and both workers there; no tick yet.
    void start_on_test_clock() {
        const uint64_t reads = TestTimerClock::reads();
        start();
        auto role = exe_master_instance().get();
        ASSERT_TRUE(role);
        ASSERT_TRUE(eventually(
            [&] { return role->RunningWorkers() == 2 && TestTimerClock::reads() > reads; }));
    }
    void advance(uint32_t ms) {
        ASSERT_TRUE(TestTimerClock::advance(std::chrono::milliseconds(ms)));
    }
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            advance(40);
            if (HasFatalFailure()) return;
        }
    }
    Bytes firsts_from(size_t from) {
        Bytes out;
        const auto s = sent();
        for (size_t i = from; i < s.size(); ++i) out.push_back(s[i].bytes[0]);
        return out;
    }

    std::unique_ptr<TestTimerClock> clock_ = std::make_unique<TestTimerClock>();
};

}  // namespace

// One step of the cycle per tick of a 40 ms timer, nothing in between, and
// a tick that comes late is one tick (the next comes a period after it).
TEST_F(ExeMasterTicks, TheCycleTakesOneStepPerFortyMillisecondTick) {
    prices_ = {12};
    vend_reports_ = {{0x00, 0x33}};
    start_on_test_clock();
    enum Call { none, credit, vend };
    struct Move {
        Call call;  // made before the clock moves
        uint32_t ms;
        bool tick;
        Bytes firsts;  // first bytes of the packets the move put on the bus
        uint32_t state;
    };
    const Move moves[] = {
        {none, 39, false, {}, 0},
        {none, 1, true, {0x31}, 0},
        {none, 40, true, {0x31}, 0},
        {none, 20, false, {}, 0},
        {none, 20, true, {0x31}, 0},
        {none, 400, true, {0x31}, 0},  // late: one tick, not ten
        {none, 39, false, {}, 0},
        {none, 1, true, {0x31}, 0},
        {none, 40, true, {0x31}, 0},
        {none, 40, true, {0x31}, 0},
        {none, 40, true, {0x31}, 0},
        {none, 40, true, {0x31}, 0},
        {none, 40, true, {0x31}, 0},  // the tenth zero status
        {none, 40, true, {0x38}, 1},  // READY, the block of 0
        {credit, 39, false, {}, 1},
        {none, 1, true, {0x38}, 1},
        {none, 40, true, {0x31}, 2},
        {none, 40, true, {0x32}, 1},  // the price of 12 units
        {vend, 40, true, {}, 3},
        {none, 40, true, {0x38, 0x33}, 4},
        {none, 40, true, {}, 1},  // the vend's answer
    };
    uint32_t ticks_so_far = 0;
    for (size_t i = 0; i < std::size(moves); ++i) {
        const Move &m = moves[i];
        SCOPED_TRACE("move " + std::to_string(i));
        if (m.call == credit) {
            ASSERT_EQ(VMCCredit(100), 1u);
        }
        if (m.call == vend) {
            ASSERT_EQ(VMCVend(), 1u);
        }
        const size_t from = sent().size();
        advance(m.ms);
        if (m.tick) ++ticks_so_far;
        // A packet the step does not wait an answer for (the vend command)
        // is still on its way to the box through the writer thread when
        // the tick is over.
        eventually([&] { return sent().size() >= from + m.firsts.size(); });
        EXPECT_EQ(firsts_from(from), m.firsts) << dump();
        EXPECT_EQ(state(), m.state);
        EXPECT_EQ(ticks(), ticks_so_far);
    }
    take_events();
    const std::vector<Event> expected{
        {EXE_MASTER_EV_READY, 0},         {EXE_MASTER_EV_CREDIT_SENT, 0},
        {EXE_MASTER_EV_CREDIT_SENT, 100}, {EXE_MASTER_EV_PRICE, 60},
        {EXE_MASTER_EV_CREDIT_SENT, 40},  {EXE_MASTER_EV_VEND_SUCCESS, 0}};
    EXPECT_EQ(events_, expected);
}

// The box's report of the PRICE answer reaches the role only after its wait
// ran out (a slow host).  The machine gives a selection once, so the late
// report is still the selection: taken at the next tick, with no second
// inquiry, and the vend goes on as usual.
TEST_F(ExeMasterTicks, APriceAnswerThatComesAfterTheWaitIsStillTheSelection) {
    config_.nLinkTiming = 5;
    prices_ = {12};
    first_price_delay_ = 100ms;
    vend_reports_ = {{0x00, 0x33}};
    start_on_test_clock();
    tick(11);  // ten zero statuses, then READY and the block of 0
    ASSERT_EQ(VMCCredit(100), 1u);
    tick(2);  // the block of 100, a status
    ASSERT_EQ(state(), CEXEMaster::kAskingSelection) << dump();
    tick();  // the inquiry, its answer held back by the machine
    ASSERT_TRUE(eventually([&] { return prices_answered_.load() == 1; }));
    std::this_thread::sleep_for(20ms);  // the report's way from the box to the role
    const size_t inquiries = count_sent(CEXEMaster::kPriceInquiry);
    tick();
    take_events();
    EXPECT_NE(std::find(events_.begin(), events_.end(), Event{EXE_MASTER_EV_PRICE, 60}),
              events_.end())
        << dump();
    EXPECT_EQ(state(), CEXEMaster::kIdle);
    EXPECT_EQ(count_sent(CEXEMaster::kPriceInquiry), inquiries);
    ASSERT_EQ(VMCVend(), 1u);
    tick(3);  // starts the vend, the block of 40 and the vend command, its answer
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_VEND_SUCCESS, 0})) << dump();
    EXPECT_EQ(last_block(), block(40, 5, 2, false));
}

// A credit block the machine does not take - the client's credit in idle,
// or the lowered credit at the start of a vend - starts the cycle over:
// state 0 with the credit, the price, the tick and zero-status counts, the
// vend request and the exact change flag gone (the failure count stays).
// The machine must then be ready again before the next block, of 0.
TEST_F(ExeMasterTicks, ACreditBlockNotTakenInIdleOrAtTheVendStartResetsTheCycle) {
    constexpr int32_t kAny = -2;
    struct Case {
        const char *name;
        bool at_vend;
        std::vector<Bytes> reports;  // the box's reports for the block
        int32_t failures;            // afterwards (kAny: depends on how the reports meet the waits)
    };
    const std::vector<Bytes> silent{{LINK_NO_ANSWER_EXE}}, lone{{0x00}},
        other{{0x00, 0x31}, {0x00, 0x31}, {0x00, 0x31}};
    const Case cases[] = {
        {"idle, the machine silent", false, silent, 1},
        {"idle, a lone byte", false, lone, 0},
        {"idle, only reports of another packet", false, other, kAny},
        {"vend start, the machine silent", true, silent, 1},
        {"vend start, a lone byte", true, lone, 0},
        {"vend start, only reports of another packet", true, other, kAny},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex_);
            sent_.clear();
            block_answers_.clear();
            prices_ = {12};  // 60
        }
        start_on_test_clock();
        tick(11);  // ten zero statuses, then READY and the block of 0
        ASSERT_EQ(state(), CEXEMaster::kIdle) << dump();
        ASSERT_EQ(VMCExactChange(1), 1u);
        if (c.at_vend) {
            ASSERT_EQ(VMCCredit(100), 1u);
            tick(3);  // the block of 100, a status, the price inquiry
            ASSERT_EQ(VMCVend(), 1u);
            tick();
            ASSERT_EQ(state(), CEXEMaster::kStartingVend) << dump();
        }
        {
            std::lock_guard lock(mutex_);
            block_answers_ = {c.reports};
        }
        if (!c.at_vend) {
            ASSERT_EQ(VMCCredit(100), 1u);
            ASSERT_EQ(VMCVend(), 1u);
        }
        take_events();
        events_.clear();
        const size_t from = sent().size();
        tick();
        auto role = exe_master_instance().get();
        EXPECT_EQ(state(), CEXEMaster::kWaitingForMachine);
        EXPECT_EQ(ticks(), 1u);  // the reset's own tick
        EXPECT_EQ(role->Credit(), 0u);
        EXPECT_EQ(role->Price(), 0u);
        EXPECT_EQ(role->ZeroStatusCount(), 0u);
        if (c.failures != kAny) {
            EXPECT_EQ(role->FailureCount(), c.failures);
        }
        // The block was the step's only packet: no vend command after it.
        auto s = sent();
        ASSERT_EQ(s.size(), from + 1) << dump();
        EXPECT_EQ(s[from].bytes, block(c.at_vend ? 40 : 100, 5, 2, true));
        take_events();
        EXPECT_TRUE(events_.empty());

        tick(10);
        EXPECT_EQ(state(), CEXEMaster::kWaitingForMachine);
        tick();
        take_events();
        EXPECT_EQ(events_,
                  (std::vector<Event>{{EXE_MASTER_EV_READY, 0}, {EXE_MASTER_EV_CREDIT_SENT, 0}}));
        EXPECT_EQ(sent().back().bytes, block(0, 5, 2, false));
        tick();  // the vend request went with the reset: a status inquiry
        EXPECT_EQ(state(), CEXEMaster::kIdle);
        EXPECT_EQ(sent().back().bytes, Bytes{CEXEMaster::kStatusInquiry});
        EXPECT_EQ(count_sent(CEXEMaster::kVendCommand, from), 0u);
        ASSERT_EQ(VMCDestroy(), 1u);
    }
}
