// Back to back on an Executive bus: two emulated boxes with the real
// firmware, one as the payment master (the library's VMC* family), the
// other as the vending machine it serves (the library's Executive*
// family).  Credit, a price, a vend that succeeds and one that fails, each
// side seeing what the other sent.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "device/module_resource.h"
#include "device/usb_registry.h"
#include "sim/box/emulated_backend.h"
#include "sim/box/emulated_box.h"
#include "sim/bus/bus.h"
#include "sim/trace/trace_monitor.h"
#include "support/machine_test.h"
#include "vendlink.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;

// Notifications of one window, kept as they come.
class Events {
public:
    explicit Events(uint32_t message) : message_(message) { WindowCreate(&window_); }
    ~Events() { WindowDestroy(window_); }
    uint32_t window() const { return window_; }
    // Waits for (wparam, lparam) - any lparam when `lparam` is negative -
    // after the ones already waited for.
    bool wait(uint32_t wparam, int64_t lparam = -1, std::chrono::seconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (; next_ < seen_.size(); ++next_) {
                const WINDOW_MESSAGE &m = seen_[next_];
                if (m.wParam == wparam && (lparam < 0 || m.lParam == lparam)) {
                    ++next_;
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() > end) return false;
            WINDOW_MESSAGE m;
            if (WindowGetMessage(window_, &m, 50) && m.message == message_) seen_.push_back(m);
        }
    }

private:
    uint32_t message_;
    uint32_t window_ = 0;
    std::vector<WINDOW_MESSAGE> seen_;
    size_t next_ = 0;
};

TEST(ExeBackToBack, CreditPriceAndTwoVendsBetweenOurMasterAndOurVendingMachine) {
    if (find_module_resource(kFirmwareResourceType, kFirmwareResourceId).size() < 7168)
        GTEST_SKIP() << "this build carries no firmware image";
    // Interface 0 is the payment master's box, 1 the vending machine's.
    // The boxes keep one clock: the master waits at most 16.4 ms for each
    // character's answer, in emulated time, which a loaded machine (or a
    // sanitizer) slows for both boxes alike.  The master's box drives the
    // bus.
    EmulatedBox::Options o;
    o.overrun_check = o.stop_on_fault = true;
    o.clock_group = std::make_shared<ClockGroup>();
    o.address = 2;
    o.group_lead = kDriverLead;
    auto master_box = std::make_shared<EmulatedBox>(o);
    o.address = 3;
    o.group_lead = 0;
    auto slave_box = std::make_shared<EmulatedBox>(o);
    auto backend = std::make_shared<EmulatedBackend>();
    backend->add_box(master_box);
    backend->add_box(slave_box);
    usb::install_backends({backend});
    // The trace outlives the bus that calls it.
    TraceMonitor trace(BusKind::executive);
    Bus bus(BusKind::executive);
    bus.add_monitor(&trace);
    bus.attach_box(master_box, 1, BusSide::master);
    bus.attach_box(slave_box, 0, BusSide::slave);
    OnExit cleanup([&] {
        VMCDestroy();
        ExecutiveDestroy();
        bus.detach_box(slave_box);
        bus.detach_box(master_box);
        bus.remove_monitor(&trace);
        usb::install_backends({});
    });
    auto lines = [&] {
        std::string out;
        std::vector<TraceLine> all = trace.take_lines();
        const size_t from = 0;
        for (size_t i = from; i < all.size(); ++i) out += format_trace_line(all[i]) + "\n";
        return out;
    };

    // Generous probe counts and waits: on a loaded machine both boxes slip
    // against the wall clock together (they keep one clock), and the
    // library waits on the wall clock.  Each returns as soon as it can.
    ASSERT_EQ(DownloadTarget(0, 100), 1u);
    ASSERT_EQ(DownloadTarget(1, 100), 1u);

    Events machine(WM_EXE_SLAVE_EVENT), payment(WM_EXE_MASTER_EVENT);
    EXECUTIVE_CONFIG slave{};
    slave.hWnd = machine.window();
    slave.nDevice = 1;
    ASSERT_EQ(ExecutiveCreate(&slave), 1u);
    ASSERT_EQ(ExecutiveControl(0), 1u);  // ready

    VMC_CONFIG master{};
    master.hWnd = payment.window();
    master.nDevice = 0;
    // Above 16 ms the box waits its longest (16.4 ms) for each answer - the
    // vending machine's box does not drive the bus and its answers reach
    // the bus 3 ms late - while the role waits up to this long for the
    // box's report of an exchange: a loaded machine may keep the role's
    // threads off the processor for a while.
    master.nLinkTiming = 250;
    master.nScaleFactor = 5;
    master.nDecimalPoint = 2;
    master.nVendTimeout = 10;
    ASSERT_EQ(VMCCreate(&master), 1u);

    // Ready after ten zero statuses; the first credit block carries 0.
    ASSERT_TRUE(payment.wait(EXE_MASTER_EV_READY)) << lines();
    ASSERT_TRUE(payment.wait(EXE_MASTER_EV_CREDIT_SENT, 0)) << lines();
    ASSERT_TRUE(machine.wait(EXE_SLAVE_EV_DISPLAY)) << lines();
    EXECUTIVE_DISPLAY d{};

    ASSERT_EQ(VMCCredit(1000), 1u);
    ASSERT_TRUE(payment.wait(EXE_MASTER_EV_CREDIT_SENT, 1000)) << lines();
    ASSERT_TRUE(machine.wait(EXE_SLAVE_EV_DISPLAY)) << lines();
    ASSERT_EQ(ExecutiveGetDisplay(&d), 1u);
    EXPECT_EQ(d.nCredit, 1000u);
    EXPECT_EQ(d.nScaleFactor, 5u);
    EXPECT_EQ(d.nDecimalPoint, 2u);
    EXPECT_EQ(d.bExactChange, 0);

    // A selection of 60 scale units (3.00) that vends.
    ASSERT_EQ(ExecutivePrice(60), 1u);
    ASSERT_TRUE(payment.wait(EXE_MASTER_EV_PRICE, 300)) << lines();
    ASSERT_EQ(VMCVend(), 1u);
    ASSERT_TRUE(payment.wait(EXE_MASTER_EV_CREDIT_SENT, 700)) << lines();
    ASSERT_TRUE(machine.wait(EXE_SLAVE_EV_VEND)) << lines();
    ASSERT_EQ(ExecutiveGetDisplay(&d), 1u);
    EXPECT_EQ(d.nCredit, 700u);
    ASSERT_EQ(ExecutiveVend(0x00), 1u);
    ASSERT_TRUE(payment.wait(EXE_MASTER_EV_VEND_SUCCESS)) << lines();

    // One of 40 units (2.00) that fails: the credit comes back.
    ASSERT_EQ(ExecutivePrice(40), 1u);
    ASSERT_TRUE(payment.wait(EXE_MASTER_EV_PRICE, 200)) << lines();
    ASSERT_EQ(VMCVend(), 1u);
    ASSERT_TRUE(payment.wait(EXE_MASTER_EV_CREDIT_SENT, 500)) << lines();
    ASSERT_TRUE(machine.wait(EXE_SLAVE_EV_VEND)) << lines();
    ASSERT_EQ(ExecutiveVend(0x80), 1u);
    ASSERT_TRUE(payment.wait(EXE_MASTER_EV_CREDIT_SENT, 700)) << lines();
    ASSERT_TRUE(payment.wait(EXE_MASTER_EV_VEND_FAILURE)) << lines();
    ASSERT_TRUE(eventually([&] { return ExecutiveGetDisplay(&d) == 1 && d.nCredit == 700; }))
        << lines();

    // Idle or asking for a selection again: the role posts the failure just
    // before it leaves the vend step.
    VMC_DEBUG dbg{};
    EXPECT_TRUE(eventually([&] { return VMCDebug(&dbg) == 1 && dbg.nState <= 2u; }))
        << "state " << dbg.nState;

    EXPECT_EQ(VMCDestroy(), 1u);
    EXPECT_EQ(ExecutiveDestroy(), 1u);
    bus.detach_box(slave_box);
    bus.detach_box(master_box);
    bus.remove_monitor(&trace);
    usb::install_backends({});
    EXPECT_EQ(master_box->fault().kind, Fault::none) << master_box->fault().what;
    EXPECT_EQ(slave_box->fault().kind, Fault::none) << slave_box->fault().what;
}

}  // namespace
}  // namespace vendlink::sim::test
