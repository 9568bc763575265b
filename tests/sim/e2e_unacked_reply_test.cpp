// A data answer of the peripheral roles that the controller does not take -
// it NAKs it, or leaves it without ACK - is the peripheral's to send again:
// the box keeps it and sends it with the controller's next POLL, and the
// controller takes it then, once.  The roles on the real firmware in an
// emulated box, the simulated controller in front.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/peers/vmc_peer.h"
#include "support/machine_test.h"
#include "support/records.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;

class FirmwareUnackedReply : public MachineTest {
protected:
    void TearDown() override {
        MasterDestroy();
        MasterAcceptorDestroy();
        MachineTest::TearDown();
    }
    VmcDeviceView device(uint8_t address) {
        const VmcSnapshot s = vmc_->snapshot();
        const VmcDeviceView *d = s.device(address);
        return d ? *d : VmcDeviceView{};
    }
    // Events of `kind` from `address` the controller noted so far.
    long events_of(uint8_t address, VmcEventKind kind) {
        for (VmcEvent &e : vmc_->take_events()) events_.push_back(std::move(e));
        return std::count_if(events_.begin(), events_.end(), [&](const VmcEvent &e) {
            return e.address == address && e.kind == kind;
        });
    }
    // The controller's exchanges with `address` whose answer was `answer`
    // (its checksum and mode bit added here).
    std::vector<VmcExchange> answered_with(uint8_t address, const std::vector<uint8_t> &answer) {
        std::vector<uint16_t> line(answer.begin(), answer.end());
        uint8_t sum = 0;
        for (uint8_t b : answer) sum = static_cast<uint8_t>(sum + b);
        line.push_back(static_cast<uint16_t>(0x100 | sum));
        std::vector<VmcExchange> out;
        for (VmcExchange &x : vmc_->exchanges())
            if (x.address == address && x.received == line) out.push_back(std::move(x));
        return out;
    }
    // The data answers the controller's log kept.
    std::string log_text() {
        std::string out;
        for (const VmcExchange &x : vmc_->exchanges()) {
            if (x.received.size() < 2) continue;
            char line[48];
            std::snprintf(line, sizeof line, "%02X %s reply %d:", x.address, vmc_outcome_name(x.outcome),
                          x.reply);
            out += line;
            for (uint16_t c : x.received) {
                std::snprintf(line, sizeof line, " %03X", c);
                out += line;
            }
            out += "\n";
        }
        return out;
    }

    VmcPeer *vmc_ = nullptr;
    std::vector<VmcEvent> events_;
};

TEST_F(FirmwareUnackedReply, AnAnswerTheControllerDidNotTakeGoesOutAgainAndIsTakenOnce) {
    MachineOptions m;
    m.vmc = true;
    m.vmc_options.changer = true;
    m.vmc_options.cashless = true;
    build(m);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(DownloadTarget(0, 25), 1u);
    vmc_ = machine_->vmc();
    const MASTER_ACCEPTOR_CONFIG changer = vendlink::test::panel_record();
    ASSERT_EQ(MasterAcceptorCreate(&changer), 1u);
    MASTER_CONFIG reader = vendlink::test::cashless_record(3);
    ASSERT_EQ(MasterCreate(&reader), 1u);
    ASSERT_TRUE(eventually([&] {
        const VmcDeviceView c = device(mdb::kChanger), r = device(mdb::kCashless1);
        return c.stage == VmcStage::ready && r.stage == VmcStage::ready &&
               r.reader == VmcReaderState::enabled;
    })) << "the controller never got both devices ready";

    struct Row {
        const char *what;
        uint8_t address;
        bool nak;  // the controller NAKs the answer; else it misses it (no ACK)
        std::function<void()> act;
        std::vector<uint8_t> answer;
        VmcEventKind heard;
        uint16_t poll;  // the device's POLL as the line carries it
    };
    const Row rows[] = {
        {"coin status NAKed", mdb::kChanger, true,
         [] { ASSERT_EQ(MasterAcceptorDeposit(0, 2), 1u); }, {0x42, 0x00},
         VmcEventKind::coins_deposited, 0x10B},
        {"BEGIN SESSION left without ACK", mdb::kCashless1, false,
         [] {
             MASTER_SESSION s{};
             s.nFunds = 100;
             s.dwMediaId = 0x12345678;
             ASSERT_EQ(MasterBeginSession(&s), 1u);
         },
         {0x03, 0x00, 0x64, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00},
         VmcEventKind::session_begin, 0x112},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        VmcFaults f;
        (row.nak ? f.nak_answers : f.skip_acks) = 1;
        vmc_->set_faults(f);
        row.act();
        if (HasFatalFailure()) return;
        if (!eventually([&] { return events_of(row.address, row.heard) >= 1; })) {
            ADD_FAILURE() << "the controller never took it\n" << log_text();
            continue;
        }
        // Several POLLs later it still has it once.
        const uint64_t commands = device(row.address).counters.commands;
        ASSERT_TRUE(eventually([&] { return device(row.address).counters.commands >= commands + 5; }));
        EXPECT_EQ(events_of(row.address, row.heard), 1) << log_text();
        // On the line: the answer it did not take, then the same answer
        // with the next POLL, ACKed.
        const auto sent = answered_with(row.address, row.answer);
        ASSERT_EQ(sent.size(), 2u) << log_text();
        EXPECT_EQ(sent[0].reply, row.nak ? mdb::kNak : -1);
        EXPECT_EQ(sent[1].reply, mdb::kAck);
        ASSERT_FALSE(sent[1].sent.empty());
        EXPECT_EQ(sent[1].sent[0], row.poll);
    }
}

}  // namespace
}  // namespace vendlink::sim::test
