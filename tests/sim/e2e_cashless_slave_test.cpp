// The cashless device emulation end to end: the library's Master* family on
// the real firmware in an emulated box, answering the simulated vending
// machine controller as its cashless device #1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/peers/vmc_peer.h"
#include "support/machine_test.h"
#include "support/records.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;

class CashlessSlaveE2E : public MachineTest {
protected:
    void start(uint32_t level = 3) {
        MachineOptions m;
        m.vmc = true;
        m.vmc_options.changer = false;
        m.vmc_options.cashless = true;
        m.trace = true;
        build(m);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(DownloadTarget(0, 25), 1u);
        ASSERT_EQ(WindowCreate(&window_), 1u);
        MASTER_CONFIG c = vendlink::test::cashless_record(level, window_);
        c.nMaxResponseTime = 5;
        c.nMiscOptions = 0;
        ASSERT_EQ(MasterCreate(&c), 1u);
        vmc_ = machine_->vmc();
        // The controller sets the reader up and enables it.
        ASSERT_TRUE(wait_event(CASHLESS_EV_READER_ENABLED)) << trace();
    }
    void TearDown() override {
        MasterDestroy();
        if (window_) WindowDestroy(window_);
        MachineTest::TearDown();
    }
    // Waits for a notification; earlier ones are kept.
    bool wait_event(uint32_t wparam, std::chrono::seconds limit = 10s) {
        auto seen = [&] {
            return std::any_of(events_.begin(), events_.end(),
                               [&](const WINDOW_MESSAGE &m) { return m.wParam == wparam; });
        };
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!seen()) {
            WINDOW_MESSAGE m;
            if (WindowGetMessage(window_, &m, 50)) {
                EXPECT_EQ(m.message, WM_CASHLESS_SLAVE_EVENT);
                events_.push_back(m);
            }
            if (std::chrono::steady_clock::now() > end) return false;
        }
        return true;
    }
    // Waits for the controller to note an event of this kind.
    bool vmc_saw(VmcEventKind kind, VmcEvent *out = nullptr) {
        return eventually([&] {
            for (const VmcEvent &e : vmc_->take_events()) vmc_events_.push_back(e);
            for (const VmcEvent &e : vmc_events_) {
                if (e.address != mdb::kCashless1 || e.kind != kind) continue;
                if (out) *out = e;
                return true;
            }
            return false;
        });
    }
    void forget() {
        events_.clear();
        vmc_events_.clear();
        vmc_->take_events();
    }
    const VmcDeviceView reader() {
        const VmcSnapshot s = vmc_->snapshot();
        const VmcDeviceView *d = s.device(mdb::kCashless1);
        return d ? *d : VmcDeviceView{};
    }
    std::string trace() {
        std::string out;
        std::vector<std::string> kept;
        for (const TraceLine &l : machine_->take_trace())
            if (!l.text.ends_with(" POLL") && !l.text.ends_with(" ACK"))
                kept.push_back(format_trace_line(l));
        const size_t from = kept.size() > 40 ? kept.size() - 40 : 0;
        for (size_t i = from; i < kept.size(); ++i) out += kept[i] + "\n";
        return out;
    }

    uint32_t window_ = 0;
    VmcPeer *vmc_ = nullptr;
    std::vector<WINDOW_MESSAGE> events_;
    std::vector<VmcEvent> vmc_events_;
};

}  // namespace

TEST_F(CashlessSlaveE2E, TheControllerSetsUpTheReaderAndASessionRunsThrough) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    // What each side learned of the other during the set-up.
    const VmcDeviceView r = reader();
    EXPECT_EQ(r.level, 3);
    EXPECT_EQ(r.country, 0x1978);
    EXPECT_EQ(r.scaling, 5);
    EXPECT_EQ(r.manufacturer, "QFM");
    EXPECT_EQ(r.serial, "000000000042");
    EXPECT_EQ(r.software_version, 0x0132);
    EXPECT_FALSE(r.expanded_currency);
    MASTER_INFO info{};
    ASSERT_EQ(MasterInfo(&info), 1u);
    EXPECT_EQ(info.nFeatureLevel, 3u);
    EXPECT_EQ(std::string(info.szManufacturer, 3), "VLK");

    MASTER_SESSION s{};
    s.nFunds = 100;  // 5.00 at scale factor 5
    s.dwMediaId = 0x12345678;
    ASSERT_EQ(MasterBeginSession(&s), 1u);
    VmcEvent e;
    ASSERT_TRUE(vmc_saw(VmcEventKind::session_begin, &e)) << trace();
    EXPECT_EQ(e.values[0], 500);

    // A vend approved and vended.
    vmc_->vend_request(150, 3);
    ASSERT_TRUE(wait_event(CASHLESS_EV_VEND_REQUEST)) << trace();
    ASSERT_EQ(MasterInfo(&info), 1u);
    EXPECT_EQ(info.nItemPrice, 30u);  // scaled, as it travels
    EXPECT_EQ(info.nItemNumber, 3u);
    const uint16_t charge = 30;
    ASSERT_EQ(MasterApproved(&charge), 1u);
    ASSERT_TRUE(vmc_saw(VmcEventKind::vend_approved, &e)) << trace();
    EXPECT_EQ(e.values[0], 150);
    vmc_->vend_success(3);
    ASSERT_TRUE(wait_event(CASHLESS_EV_VEND_SUCCESS)) << trace();

    // A vend denied.
    events_.clear();
    vmc_->vend_request(900, 4);
    ASSERT_TRUE(wait_event(CASHLESS_EV_VEND_REQUEST)) << trace();
    ASSERT_EQ(MasterDenied(), 1u);
    ASSERT_TRUE(vmc_saw(VmcEventKind::vend_denied)) << trace();

    // A revalue the client accepts.
    vmc_->revalue_request(200);
    ASSERT_TRUE(wait_event(CASHLESS_EV_REVALUE_REQUEST)) << trace();
    ASSERT_EQ(MasterInfo(&info), 1u);
    EXPECT_EQ(info.nRevalueAmount, 40u);
    ASSERT_EQ(MasterRevalue(1), 1u);
    ASSERT_TRUE(vmc_saw(VmcEventKind::revalue_approved)) << trace();

    // The controller ends the session.
    vmc_->session_complete();
    ASSERT_TRUE(vmc_saw(VmcEventKind::session_end)) << trace();
}

TEST_F(CashlessSlaveE2E, TheClientEndsASessionAndShowsAText) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    MASTER_SESSION s{};
    s.nFunds = 20;
    ASSERT_EQ(MasterBeginSession(&s), 1u);
    ASSERT_TRUE(vmc_saw(VmcEventKind::session_begin)) << trace();

    MASTER_DISPLAY d{};
    d.nDisplayTime = 3000;
    std::strcpy(d.szText, "CARD ACCEPTED");
    ASSERT_EQ(MasterDisplay(&d), 1u);
    VmcEvent e;
    ASSERT_TRUE(vmc_saw(VmcEventKind::display_request, &e)) << trace();
    EXPECT_EQ(e.values[0], 30);
    EXPECT_EQ(reader().display.substr(0, 13), "CARD ACCEPTED");

    // The card leaves: the reader asks the controller to complete the
    // session, and then the session is over on both sides - once: one
    // request, one SESSION COMPLETE, one END SESSION, however many POLLs
    // follow.
    ASSERT_EQ(MasterEndSession(), 1u);
    ASSERT_TRUE(vmc_saw(VmcEventKind::session_cancel_request)) << trace();
    ASSERT_TRUE(vmc_saw(VmcEventKind::session_end)) << trace();
    EXPECT_TRUE(eventually([&] { return reader().reader == VmcReaderState::enabled; }));
    const uint64_t commands = reader().counters.commands;
    ASSERT_TRUE(eventually([&] { return reader().counters.commands >= commands + 5; }));
    for (const VmcEvent &later : vmc_->take_events()) vmc_events_.push_back(later);
    auto events_of = [&](VmcEventKind kind) {
        return std::count_if(vmc_events_.begin(), vmc_events_.end(), [&](const VmcEvent &v) {
            return v.address == mdb::kCashless1 && v.kind == kind;
        });
    };
    EXPECT_EQ(events_of(VmcEventKind::session_cancel_request), 1) << trace();
    EXPECT_EQ(events_of(VmcEventKind::session_end), 1) << trace();
    const auto exchanges = vmc_->exchanges();
    EXPECT_EQ(std::count_if(exchanges.begin(), exchanges.end(),
                            [](const VmcExchange &x) {
                                return !x.repeat && x.sent.size() >= 2 && x.sent[0] == 0x113 &&
                                       x.sent[1] == 0x04;  // VEND SESSION COMPLETE
                            }),
              1);

    // A reset from the client: the controller sets the reader up again.
    forget();
    ASSERT_EQ(MasterReset(), 1u);
    ASSERT_TRUE(vmc_saw(VmcEventKind::just_reset)) << trace();
    ASSERT_TRUE(wait_event(CASHLESS_EV_READER_ENABLED)) << trace();
}

}  // namespace vendlink::sim::test
