// The simulated peers against the real firmware in an emulated box, driven
// by link packets straight from the host: the box as MDB controller of the
// simulated changer, reader and bill validator (UART 1), as Executive
// payment device of the simulated vending machine (UART 1), and as
// Executive vending machine of the simulated payment device (UART 0).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "sim/peers/bill_peer.h"
#include "sim/peers/cashless_peer.h"
#include "sim/peers/changer_peer.h"
#include "sim/peers/exe_payment_peer.h"
#include "sim/peers/exe_vending_peer.h"
#include "support/machine_test.h"

namespace vendlink::sim::test {
namespace {

using Bytes = std::vector<uint8_t>;

class PeersFirmwareTest : public MachineTest {
protected:
    void start(const MachineOptions &m) {
        build(m);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(DownloadTarget(0, 25), 1u);
        open_host();
    }
    // One MDB command from the box as controller: its answer as the
    // firmware passes it on (0xFE: none).
    Bytes mdb(Bytes command) {
        uint8_t sum = 0;
        for (uint8_t b : command) sum = static_cast<uint8_t>(sum + b);
        command.push_back(sum);
        EXPECT_TRUE(host_.BulkWrite(6, command.data(), static_cast<uint32_t>(command.size())));
        uint8_t buf[64];
        uint32_t n = 0;
        if (!host_.BulkRead(6, buf, &n)) return {};
        Bytes answer(buf, buf + n);
        // A data answer is acknowledged, as a controller does.
        if (answer.size() > 1) {
            const uint8_t ack[] = {MDB_ACK};
            EXPECT_TRUE(host_.BulkWrite(6, ack, 1));
        }
        return answer;
    }
};

TEST_F(PeersFirmwareTest, TheBoxAsControllerOfTheSimulatedPeripherals) {
    MachineOptions m;
    m.changer = m.cashless = m.bill = true;
    m.trace = true;
    start(m);
    if (IsSkipped() || HasFatalFailure()) return;
    select(MODE_MDB_MASTER);

    // Each answers RESET with ACK, then reports its reset at the next POLL.
    struct Device {
        uint8_t address;
        Bytes just_reset;  // POLL answer with checksum
    };
    const Device devices[] = {{0x08, {0x0B, 0x0B}}, {0x10, {0x00, 0x00}}, {0x30, {0x06, 0x06}}};
    for (const Device &d : devices) {
        SCOPED_TRACE(d.address);
        EXPECT_EQ(mdb({d.address}), Bytes{0x00});
        Bytes poll;
        // A peripheral may need a moment after its reset.
        ASSERT_TRUE(eventually([&] {
            poll = mdb({static_cast<uint8_t>(d.address + (d.address == 0x10 ? 2 : 3))});
            return poll.size() > 1;
        }));
        EXPECT_EQ(poll, d.just_reset);
    }

    // The changer's SETUP, then a coin to the cash box at the next POLL.
    const Bytes setup = mdb({0x09});
    ASSERT_GE(setup.size(), 24u);
    EXPECT_TRUE(setup[0] == 2 || setup[0] == 3) << int(setup[0]);
    EXPECT_EQ(mdb({0x0C, 0x00, 0xFF, 0x00, 0xFF}), Bytes{0x00});  // COIN TYPE: accept all
    machine_->changer()->insert_coin(2);
    Bytes poll;
    ASSERT_TRUE(eventually([&] {
        poll = mdb({0x0B});
        return poll.size() > 1;
    }));
    ASSERT_GE(poll.size(), 3u);
    EXPECT_EQ(poll[0] & 0xCF, 0x42) << "coins deposited, type 2";

    // The trace saw both sides of it.  The decoder writes a message's line
    // once the bus has gone quiet after it, which on a loaded machine can
    // come after the host has read the answer.
    std::vector<std::string> texts;
    auto has = [&](const std::string &t) {
        for (const auto &l : texts)
            if (l.find(t) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(eventually([&] {
        for (const TraceLine &l : machine_->take_trace()) texts.push_back(l.text);
        return has("changer -> VMC coins deposited: type 2");
    }));
    EXPECT_TRUE(has("VMC -> changer RESET"));
    EXPECT_TRUE(has("bill validator -> VMC"));
}

TEST_F(PeersFirmwareTest, TheBoxAsPaymentDeviceOfTheSimulatedVendingMachine) {
    MachineOptions m;
    m.exe_vending = true;
    start(m);
    if (IsSkipped() || HasFatalFailure()) return;
    select(MODE_EXE_MASTER);
    // A status inquiry: the vending machine answers, the firmware reports
    // the answer with the byte it answered.
    const uint8_t status[] = {0x31};
    ASSERT_TRUE(host_.BulkWrite(6, status, 1));
    uint8_t buf[64];
    uint32_t n = 0;
    ASSERT_TRUE(host_.BulkRead(6, buf, &n));
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(buf[1], 0x31);
    EXPECT_NE(buf[0], LINK_NO_ANSWER_EXE);
    EXPECT_EQ(machine_->exe_vending()->records().status_inquiries, 1u);
}

TEST_F(PeersFirmwareTest, TheBoxAsVendingMachineOfTheSimulatedPaymentDevice) {
    MachineOptions m;
    m.exe_payment = true;
    start(m);
    if (IsSkipped() || HasFatalFailure()) return;
    select(MODE_EXE_SLAVE);
    // The payment device polls the box's status and finds it answering.
    ASSERT_TRUE(eventually([&] {
        return machine_->exe_payment()->records().link == ExePaymentPeer::Link::online;
    })) << [&] {
        std::string out = "the payment device never saw the box answer:";
        const auto r = machine_->exe_payment()->records();
        for (size_t i = 0; i < r.log.size() && i < 40; ++i)
            out += " " + std::string(r.log[i].dir == LineDir::down ? ">" : "<") +
                   std::to_string(r.log[i].value);
        return out;
    }();
}

}  // namespace
}  // namespace vendlink::sim::test
