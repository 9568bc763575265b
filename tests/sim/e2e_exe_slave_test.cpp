// The Executive slave end to end: the library's Executive* family on the
// real firmware in an emulated box, as the vending machine of the simulated
// Executive payment device on the box's UART 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/peers/exe_payment_peer.h"
#include "support/machine_test.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;
using Kind = ExePaymentPeer::EventKind;

class ExeSlaveE2E : public MachineTest {
protected:
    void start() {
        MachineOptions m;
        m.exe_payment = true;
        m.trace = true;
        build(m);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(DownloadTarget(0, 25), 1u);
        ASSERT_EQ(WindowCreate(&window_), 1u);
        EXECUTIVE_CONFIG c{};
        c.hWnd = window_;
        ASSERT_EQ(ExecutiveCreate(&c), 1u);
        payment_ = machine_->exe_payment();
    }
    void TearDown() override {
        ExecutiveDestroy();
        if (window_) WindowDestroy(window_);
        MachineTest::TearDown();
    }

    // Takes notifications until a credit block showing `credit` (and the
    // exact-change flag) has been read with ExecutiveGetDisplay (each
    // display event is read at once, as a client does); vend events on the
    // way are counted.
    bool wait_display(uint32_t credit, EXECUTIVE_DISPLAY *shown, uint8_t exact_change = 0,
                      std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            WINDOW_MESSAGE m;
            if (!WindowGetMessage(window_, &m, 50)) continue;
            EXPECT_EQ(m.message, WM_EXE_SLAVE_EVENT);
            EXPECT_EQ(m.lParam, 0u);
            if (m.wParam == EXE_SLAVE_EV_VEND) ++vends_;
            if (m.wParam != EXE_SLAVE_EV_DISPLAY) continue;
            EXECUTIVE_DISPLAY d{};
            if (ExecutiveGetDisplay(&d) && d.nCredit == credit && d.bExactChange == exact_change) {
                *shown = d;
                return true;
            }
        }
        return false;
    }
    // Takes notifications until the payment device has commanded a vend.
    bool wait_vend(std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (vends_ == 0 && std::chrono::steady_clock::now() < end) {
            WINDOW_MESSAGE m;
            if (WindowGetMessage(window_, &m, 50) && m.message == WM_EXE_SLAVE_EVENT &&
                m.wParam == EXE_SLAVE_EV_VEND)
                ++vends_;
        }
        if (vends_ == 0) return false;
        --vends_;
        return true;
    }
    bool payment_saw(Kind kind, uint32_t value) {
        const auto r = payment_->records();
        return std::any_of(r.events.begin(), r.events.end(),
                           [&](const auto &e) { return e.kind == kind && e.value == value; });
    }
    // The bus as it went, for failure messages.
    std::string trace() {
        const auto lines = machine_->take_trace();
        std::string out;
        const size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
        for (size_t i = from; i < lines.size(); ++i) out += format_trace_line(lines[i]) + "\n";
        return out;
    }

    uint32_t window_ = 0;
    ExePaymentPeer *payment_ = nullptr;
    int vends_ = 0;
};

TEST_F(ExeSlaveE2E, ACustomerBuysASelectionAndAFailedVendGivesTheMoneyBack) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;

    // The box answers the payment device's status inquiries; once the
    // client reports ready, the device sees an uninhibited machine.
    ASSERT_EQ(ExecutiveControl(0), 1u);
    ASSERT_TRUE(eventually([&] {
        const auto r = payment_->records();
        return r.link == ExePaymentPeer::Link::online && r.status == 0 &&
               payment_saw(Kind::status, 0);
    })) << trace();

    // The customer's money reaches the machine as a credit block.
    payment_->set_credit(500);
    EXECUTIVE_DISPLAY d{};
    ASSERT_TRUE(wait_display(500, &d)) << trace();
    EXPECT_EQ(d.nScaleFactor, 1u);   // the device's scale factor
    EXPECT_EQ(d.nDecimalPoint, 2u);  // and decimal point

    // The customer selects: the price goes out at the next price inquiry,
    // the device charges it (a lowered credit block) and commands the vend.
    ASSERT_EQ(ExecutivePrice(150), 1u);
    ASSERT_TRUE(wait_display(350, &d)) << trace();
    ASSERT_TRUE(wait_vend()) << trace();
    ASSERT_EQ(ExecutiveVend(0x00), 1u);
    ASSERT_TRUE(eventually([&] { return payment_saw(Kind::vend_succeeded, 150); })) << trace();
    EXPECT_EQ(payment_->records().credit, 350u);

    // A second selection that the machine fails to vend: the device gives
    // the price back and shows the restored credit.
    ASSERT_EQ(ExecutivePrice(100), 1u);
    ASSERT_TRUE(wait_display(250, &d)) << trace();
    ASSERT_TRUE(wait_vend()) << trace();
    ASSERT_EQ(ExecutiveVend(0x80), 1u);
    ASSERT_TRUE(eventually([&] { return payment_saw(Kind::vend_failed, 100); })) << trace();
    ASSERT_TRUE(wait_display(350, &d)) << "the restored credit never showed\n" << trace();
    EXPECT_EQ(payment_->records().credit, 350u);
    EXPECT_FALSE(payment_saw(Kind::vend_timed_out, 150));
    EXPECT_FALSE(payment_saw(Kind::vend_timed_out, 100));

    // The exact-change lamp travels in the next credit block.
    payment_->set_exact_change(true);
    ASSERT_TRUE(wait_display(350, &d, 1)) << trace();
    EXPECT_EQ(d.nDecimalPoint, 2u);
}

}  // namespace
}  // namespace vendlink::sim::test
