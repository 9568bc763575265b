// The Executive master (VMC*) end to end: the library drives the real
// firmware in an emulated box, whose Executive master side (UART 1) talks to
// the simulated Executive vending machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "roles/executive/exe_master.h"
#include "sim/peers/exe_vending_peer.h"
#include "support/machine_test.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;

struct Event {
    uint32_t code, lparam;
    bool operator==(const Event &) const = default;
};

class ExeMasterE2E : public MachineTest {
protected:
    void start() {
        MachineOptions m;
        m.exe_vending = true;
        m.trace = true;
        build(m);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(DownloadTarget(0, 25), 1u);
        ASSERT_EQ(WindowCreate(&window_), 1u);
        config_.hWnd = window_;
        // The longest answer time-out the box has: on a loaded machine the
        // emulated box may fall behind the wall clock that the role's
        // waits follow, and a credit block that misses its wait resets the
        // whole cycle.
        config_.nLinkTiming = 16;
        config_.nScaleFactor = 5;
        config_.nDecimalPoint = 2;
        config_.nVendTimeout = 30;
    }
    void TearDown() override {
        VMCDestroy();
        if (window_) WindowDestroy(window_);
        MachineTest::TearDown();
    }
    ExeVendingPeer &machine() { return *machine_->exe_vending(); }

    bool wait_event(Event e, std::chrono::seconds limit = 20s) {
        return eventually([&] {
            WINDOW_MESSAGE m;
            while (WindowGetMessage(window_, &m, 0))
                if (m.message == WM_EXE_MASTER_EVENT) events_.push_back({m.wParam, m.lParam});
            return std::find(events_.begin(), events_.end(), e) != events_.end();
        }, limit);
    }
    // The end of the bus trace, for failure messages.
    std::string trace() {
        std::vector<std::string> lines;
        for (const TraceLine &l : machine_->take_trace()) lines.push_back(format_trace_line(l));
        std::string out;
        for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
            out += lines[i] + "\n";
        return out;
    }
    uint16_t shown_credit() {
        const auto d = machine().display();
        return d ? d->credit : 0xFFFF;
    }

    uint32_t window_ = 0;
    VMC_CONFIG config_{};
    std::vector<Event> events_;
};

TEST_F(ExeMasterE2E, ReadyCreditASelectionPricedAndVendsThatSucceedAndFail) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(VMCCreate(&config_), 1u);
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_CREDIT_SENT, 0})) << trace();
    EXPECT_EQ(events_.front(), (Event{EXE_MASTER_EV_READY, 0}));
    EXPECT_GE(machine().records().status_inquiries, 10u);
    const auto shown = machine().display();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(*shown, (ExeCredit{0, 5, 2, false}));

    // The customer's money reaches the machine's display.
    ASSERT_EQ(VMCExactChange(1), 1u);
    ASSERT_EQ(VMCCredit(500), 1u);
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_CREDIT_SENT, 500})) << trace();
    ASSERT_TRUE(eventually([&] { return shown_credit() == 500; }));
    EXPECT_TRUE(machine().display()->exact_change);

    // A selection of 20 scale units is priced 100; the vend succeeds.
    ExeVendingPeer::Selection pick;
    pick.price = 20;
    pick.vend_time = bus_ms(300);
    machine().select(pick);
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_PRICE, 100})) << trace();
    events_.clear();
    ASSERT_EQ(VMCVend(), 1u);
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_VEND_SUCCESS, 0})) << trace();
    EXPECT_EQ(events_, (std::vector<Event>{{EXE_MASTER_EV_CREDIT_SENT, 400},
                                           {EXE_MASTER_EV_VEND_SUCCESS, 0}}));
    auto vends = machine().records().vends;
    ASSERT_EQ(vends.size(), 1u);
    EXPECT_EQ(vends[0].outcome, ExeVendingPeer::VendOutcome::succeeded);
    EXPECT_EQ(vends[0].price, 20);
    EXPECT_EQ(shown_credit(), 400);

    // A selection of 30 units (150) that the machine cannot vend: the
    // credit goes down before the vend and back up after it.
    pick.price = 30;
    pick.vend_succeeds = false;
    machine().select(pick);
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_PRICE, 150})) << trace();
    events_.clear();
    ASSERT_EQ(VMCVend(), 1u);
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_VEND_FAILURE, 0})) << trace();
    EXPECT_EQ(events_, (std::vector<Event>{{EXE_MASTER_EV_CREDIT_SENT, 250},
                                           {EXE_MASTER_EV_CREDIT_SENT, 400},
                                           {EXE_MASTER_EV_VEND_FAILURE, 0}}));
    vends = machine().records().vends;
    ASSERT_EQ(vends.size(), 2u);
    EXPECT_EQ(vends[1].outcome, ExeVendingPeer::VendOutcome::failed);
    EXPECT_EQ(shown_credit(), 400);
    // Every credit block the machine got made sense to it.
    for (const auto &b : machine().records().blocks) EXPECT_TRUE(b.credit.has_value());
    EXPECT_EQ(machine().records().parity_errors, 0u);
}

TEST_F(ExeMasterE2E, AnInhibitedOrSilentMachineIsWaitedForAndReadyAgainAfterwards) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    machine().set_inhibited(true);
    config_.nLinkTiming = 0;  // the box's own default answer time-out
    ASSERT_EQ(VMCCreate(&config_), 1u);
    ASSERT_TRUE(eventually([&] { return machine().records().status_inquiries >= 15; }));
    EXPECT_TRUE(machine().records().blocks.empty());
    machine().set_inhibited(false);
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_CREDIT_SENT, 0})) << trace();

    // The machine falls silent: eleven failed exchanges take the role
    // offline (the cycle starts again); its answers bring it back.
    auto role = exe_master_instance().get();
    ASSERT_TRUE(role);
    ExeFaults silent;
    silent.silent = true;
    machine().set_faults(silent);
    ASSERT_TRUE(eventually([&] { return role->FailureCount() == CEXEMaster::kOffline; }))
        << trace();
    VMC_DEBUG debug{};
    ASSERT_EQ(VMCDebug(&debug), 1u);
    EXPECT_EQ(debug.nState, CEXEMaster::kWaitingForMachine);
    events_.clear();
    machine().set_faults(ExeFaults{});
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_READY, 0}, 30s)) << trace();
    ASSERT_TRUE(wait_event({EXE_MASTER_EV_CREDIT_SENT, 0})) << trace();
    EXPECT_EQ(shown_credit(), 0);
}

}  // namespace
}  // namespace vendlink::sim::test
