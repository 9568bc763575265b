// Back to back: two emulated boxes with the real firmware on one simulated
// MDB bus, one as the controller (the library's Acceptor* family), the
// other as the coin changer it polls (the library's MasterAcceptor*
// family).  A coin reported on one side is credited on the other.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "device/module_resource.h"
#include "device/usb_registry.h"
#include "sim/box/emulated_backend.h"
#include "sim/box/emulated_box.h"
#include "sim/ezusb/chip.h"
#include "sim/bus/bus.h"
#include "sim/trace/trace_monitor.h"
#include "support/machine_test.h"
#include "support/records.h"
#include "vendlink.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;

TEST(BackToBack, ACoinFromOurChangerReachesOurController) {
    if (find_module_resource(kFirmwareResourceType, kFirmwareResourceId).size() < 7168)
        GTEST_SKIP() << "this build carries no firmware image";
    OwnAtomTable own_atoms;
    // Interface 0 is the controller's box, 1 the changer's (by address).
    // The boxes keep one clock: they meet in emulated time however the
    // machine's load holds either thread back.  The controller's box drives
    // the bus.
    EmulatedBox::Options o;
    o.overrun_check = o.stop_on_fault = true;
    o.clock_group = std::make_shared<ClockGroup>();
    o.address = 2;
    o.group_lead = kDriverLead;
    auto controller = std::make_shared<EmulatedBox>(o);
    o.address = 3;
    o.group_lead = 0;
    auto changer = std::make_shared<EmulatedBox>(o);
    auto backend = std::make_shared<EmulatedBackend>();
    backend->add_box(controller);
    backend->add_box(changer);
    usb::install_backends({backend});
    // The trace outlives the bus that calls it.
    TraceMonitor trace(BusKind::mdb);
    Bus bus(BusKind::mdb);
    bus.add_monitor(&trace);
    bus.attach_box(controller, 1, BusSide::master);
    bus.attach_box(changer, 0, BusSide::slave);
    uint32_t window = 0;
    OnExit cleanup([&] {
        AcceptorDestroy();
        MasterAcceptorDestroy();
        if (window) WindowDestroy(window);
        bus.detach_box(changer);
        bus.detach_box(controller);
        bus.remove_monitor(&trace);
        usb::install_backends({});
    });

    // Generous probe counts and waits: on a loaded machine both boxes slip
    // against the wall clock together (they keep one clock), and the
    // library waits on the wall clock.  Each returns as soon as it can.
    ASSERT_EQ(DownloadTarget(0, 100), 1u);
    ASSERT_EQ(DownloadTarget(1, 100), 1u);
    MASTER_ACCEPTOR_CONFIG panel = vendlink::test::panel_record(1);
    ASSERT_EQ(MasterAcceptorCreate(&panel), 1u);

    ASSERT_EQ(WindowCreate(&window), 1u);
    MDB_MASTER_CONFIG vmc{};
    vmc.hWnd = window;
    vmc.nDevice = 0;
    // The changer's box does not drive the bus: its characters reach the
    // bus 3 ms late, so the controller gives it a longer
    // time-out.
    vmc.nAnswerTimeout = 12;
    ASSERT_EQ(AcceptorCreate(&vmc), 1u);

    auto wait_event = [&](uint32_t wparam) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        WINDOW_MESSAGE m;
        while (std::chrono::steady_clock::now() < end)
            if (WindowGetMessage(window, &m, 100) && m.message == WM_ACCEPTOR_EVENT &&
                m.wParam == wparam)
                return true;
        return false;
    };
    auto lines = [&] {
        // Where each box stands, for a failure that shows no bus traffic.
        std::string out;
        for (EmulatedBox *box : {controller.get(), changer.get()}) {
            uint64_t clock = 0;
            box->with_chip([&](ezusb::EzUsbChip &chip) { clock = chip.clock(); });
            out += "box at " + std::to_string(clock / 48'000) + " ms, " +
                   std::to_string(box->stats().instructions) + " instructions, " +
                   std::to_string(box->stats().wakeups) + " wake-ups, listed " +
                   std::to_string(box->presence().listed) + ", fault '" + box->fault().what + "'\n";
        }
        for (const TraceLine &l : trace.take_lines()) out += format_trace_line(l) + "\n";
        return out;
    };
    ASSERT_TRUE(wait_event(ACCEPTOR_EV_READY)) << lines();
    ACCEPTOR_INFO info{};
    ASSERT_EQ(AcceptorInfo(&info), 1u);
    EXPECT_EQ(info.nFeatureLevel, 2u);
    EXPECT_EQ(info.nCurrencyCode, 1978u);  // BCD 0x1978
    EXPECT_EQ(info.abCoinCredit[2], 50);
    ACCEPTOR_ENABLE all{0xFFFF, 0xFFFF};
    ASSERT_EQ(AcceptorEnable(&all), 1u);

    ASSERT_EQ(MasterAcceptorDeposit(0, 2), 1u);
    ASSERT_TRUE(wait_event(ACCEPTOR_EV_FUNDS)) << lines();
    uint32_t funds = 0;
    ASSERT_EQ(AcceptorFunds(&funds), 1u);
    EXPECT_EQ(funds, 50u);

    EXPECT_EQ(AcceptorDestroy(), 1u);
    EXPECT_EQ(MasterAcceptorDestroy(), 1u);
    WindowDestroy(window);
    window = 0;
    bus.detach_box(changer);
    bus.detach_box(controller);
    bus.remove_monitor(&trace);
    usb::install_backends({});
    EXPECT_EQ(controller->fault().kind, Fault::none) << controller->fault().what;
    EXPECT_EQ(changer->fault().kind, Fault::none) << changer->fault().what;
}

}  // namespace
}  // namespace vendlink::sim::test
