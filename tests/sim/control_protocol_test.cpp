// The simulated machine's control interface, request by request: every
// command reaches its peer, every bad request gets one error line and
// changes nothing.  (The socket and `vendbox ctl` around it are tested with
// the vendbox program.)
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "sim/control/machine_control.h"
#include "sim/peers/bill_peer.h"
#include "sim/peers/cashless_peer.h"
#include "sim/peers/changer_peer.h"
#include "sim/peers/exe_payment_peer.h"
#include "sim/peers/exe_vending_peer.h"
#include "support/machine_test.h"

namespace vendlink::sim::test {
namespace {

using control::MachineControl;

class ControlProtocolTest : public MachineTest {
protected:
    void start(const MachineOptions &m) {
        build(m);
        if (IsSkipped() || HasFatalFailure()) return;
        control_ = std::make_unique<MachineControl>(*machine_, 1);
    }
    void TearDown() override {
        control_.reset();
        MachineTest::TearDown();
    }
    std::string run(const std::string &line) { return control_->execute(line); }

    struct Case {
        const char *request;
        std::function<bool()> done;  // the effect, once the bus has taken it; null: none to see
    };
    void expect_all(const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.request);
            EXPECT_EQ(run(c.request), "ok\n");
            if (c.done) {
                EXPECT_TRUE(eventually(c.done));
            }
        }
    }

    std::unique_ptr<MachineControl> control_;
};

TEST_F(ControlProtocolTest, PeripheralCommandsReachTheirPeers) {
    MachineOptions m;
    m.changer = m.bill = m.cashless = true;
    start(m);
    if (IsSkipped() || HasFatalFailure()) return;
    ChangerPeer &changer = *machine_->changer();
    BillPeer &bill = *machine_->bill();
    CashlessPeer &reader = *machine_->cashless();
    const MdbPeripheralFaults clean;
    expect_all({
        // Nothing enabled them yet: the coin goes back, the bill is refused,
        // and both are recorded.
        {"changer coin 2", [&] { return changer.records().coins.size() == 1; }},
        {"changer coin 3 cashbox", [&] { return changer.records().coins.size() == 2; }},
        {"changer tube 1 7", [&] { return changer.records().tubes[1] == 7; }},
        {"changer tube 0x2 010", [&] { return changer.records().tubes[2] == 10; }},  // no octal
        {"changer return", nullptr},
        {"changer dispense 1 2", nullptr},
        {"changer status 0x0C", nullptr},
        {"bill insert 1", [&] { return bill.records().bills.size() == 1; }},
        {"bill jam", nullptr},
        {"bill fault motor", nullptr},
        {"bill fault 0x0B", nullptr},
        {"bill busy on", nullptr},
        {"cashless card 500", [&] { return reader.records().card_present; }},
        {"cashless approve", nullptr},
        {"cashless deny", nullptr},
        {"cashless malfunction 0x02", nullptr},
        {"cashless remove", [&] { return !reader.records().card_present; }},
        {"fault changer nak for 2", [&] { return changer.faults().nak_next == 2; }},
        {"fault changer slow 8 for 3",
         [&] {
             const auto f = changer.faults();
             return f.answer_delay == bus_ms(8) && f.slow_next == 3;
         }},
        {"fault bill silent", [&] { return bill.faults().silent; }},
        {"fault bill silent for 4", [&] { return bill.faults().ignore_next == 4; }},
        {"fault cashless checksum", [&] { return reader.faults().bad_checksum_next == UINT32_MAX; }},
        {"fault cashless garbage 0x1AA 0x55 for 2",
         [&] {
             const auto f = reader.faults();
             return f.garbage == std::vector<uint16_t>{0x1AA, 0x55} && f.garbage_next == 2;
         }},
        {"fault changer clear",
         [&] {
             const auto f = changer.faults();
             return f.nak_next == 0 && f.answer_delay == clean.answer_delay && f.slow_next == 0;
         }},
    });
    const std::string state = run("state");
    for (const char *section : {"changer: tubes 0 7 10", "bill: ", "cashless: ", "bill faults: silent"})
        EXPECT_NE(state.find(section), std::string::npos) << section << " in\n" << state;
    EXPECT_TRUE(state.ends_with("\nok\n"));
    const std::string json = run("state json");
    EXPECT_TRUE(json.starts_with("{\"box\":1,\"changer\":{\"tubes\":[0,7,10,")) << json;
    EXPECT_TRUE(json.ends_with("}\nok\n")) << json;
}

TEST_F(ControlProtocolTest, ControllerAndVendingMachineCommands) {
    MachineOptions m;
    m.vmc = true;
    m.exe_vending = true;
    start(m);
    if (IsSkipped() || HasFatalFailure()) return;
    VmcPeer &vmc = *machine_->vmc();
    ExeVendingPeer &machine = *machine_->exe_vending();
    expect_all({
        {"vmc poll-period 250", [&] { return vmc.snapshot().poll_period == bus_ms(250); }},
        {"vmc credit 150", [&] { return vmc.snapshot().credit == 150; }},
        {"vmc vend 150 7", nullptr},
        {"vmc success 7", nullptr},
        {"vmc failure", nullptr},
        {"vmc end", nullptr},
        {"vmc cash-sale 120 3", nullptr},
        {"vmc revalue 500", nullptr},
        {"vmc reset changer", nullptr},
        {"vmc reset cashless", nullptr},
        {"vmc reset bus", nullptr},
        {"vmc dispense 2 3", nullptr},
        {"vmc payout 100", nullptr},
        {"vmc escrow stack", nullptr},
        {"vmc vend-cancel", nullptr},
        {"vmc reader off", nullptr},
        {"vmc reader-cancel", nullptr},
        {"vmc revalue-limit", nullptr},
        {"vmc coins 0x000F 0", nullptr},
        {"vmc bills 0xFFFF 0x0003", nullptr},
        {"fault vmc nak for 2", [&] { return vmc.faults().nak_answers == 2; }},
        {"fault vmc silent", [&] { return vmc.faults().stop_polling; }},
        {"fault vmc clear", [&] { return !vmc.faults().stop_polling; }},
        {"exe-vending select 25 fail 100", nullptr},
        {"exe-vending cancel", nullptr},
        {"exe-vending inhibit on", nullptr},
        {"fault exe-vending nak for 2", [&] { return machine.faults().refuse == 2; }},
        {"fault exe-vending silent for 3", [&] { return machine.faults().drop == 3; }},
    });
    // What a peer cannot do is refused, not approximated.
    EXPECT_EQ(run("fault vmc silent for 2"),
              "error: fault: the controller's silence holds until cleared; 'for K' does not "
              "apply\n");
    EXPECT_EQ(run("vmc reset bill"),
              "error: vmc reset: the controller does not look after that device (vendbox --vmc "
              "DEVICES)\n");
}

TEST_F(ControlProtocolTest, PaymentDeviceCommands) {
    MachineOptions m;
    m.exe_payment = true;
    start(m);
    if (IsSkipped() || HasFatalFailure()) return;
    ExePaymentPeer &payment = *machine_->exe_payment();
    expect_all({
        {"exe-payment credit 50", [&] { return payment.records().credit == 50; }},
        {"exe-payment credit 25", [&] { return payment.records().credit == 75; }},
        {"exe-payment exact-change on", nullptr},
        {"exe-payment approve off", nullptr},
        // The payment device sends all the time and uses the count up; a
        // long one is still there when the test looks.
        {"fault exe-payment checksum for 500",
         [&] {
             const uint32_t left = payment.faults().bad_parity;
             return left > 0 && left <= 500;
         }},
    });
    EXPECT_TRUE(run("fault exe-payment nak").starts_with("error: fault: an Executive payment device"));
}

TEST_F(ControlProtocolTest, BadRequestsGetOneErrorLineAndChangeNothing) {
    MachineOptions m;
    m.changer = m.bill = m.cashless = true;  // no controller: nothing moves by itself
    start(m);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string before = run("state json");
    const char *const bad[] = {
        "",
        "   ",
        "nonsense",
        "changer",
        "changer shake",
        "changer coin",
        "changer coin 16",
        "changer coin -1",
        "changer coin 2x",
        "changer coin 0x",
        "changer coin 99999999999999999999999",
        "changer coin 2 sideways",
        "changer coin 2 tube extra",
        "changer dispense 1 8",
        "bill insert",
        "bill fault 0",
        "cashless card 0x100000000",
        "fault",
        "fault changer",
        "fault changer slow",
        "fault changer slow 5000",
        "fault changer nak for 0",
        "fault changer nak for",
        "fault nobody nak",
        "vmc vend 1 2",
        "exe-vending select 3",
        "exe-payment credit 1",
        "state yaml",
        "help me",
        "changer coin \x01",
        "changer coin 2\xff",
    };
    for (const char *line : bad) {
        SCOPED_TRACE(line);
        const std::string r = run(line);
        EXPECT_TRUE(r.starts_with("error: ")) << r;
        EXPECT_EQ(r.find('\n'), r.size() - 1) << r;
    }
    const std::string long_line = "changer coin 2 " + std::string(2000, 'x');
    EXPECT_EQ(run(long_line), "error: request longer than 1024 characters\n");
    // Give the bus time to have taken anything wrongly posted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(run("state json"), before);
    EXPECT_TRUE(run("help").ends_with("\nok\n"));
}

}  // namespace
}  // namespace vendlink::sim::test
