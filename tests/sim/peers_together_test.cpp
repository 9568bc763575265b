// The simulated controller and the simulated peripherals, written apart
// from each other from the bus's rules, on one bus in virtual time: they
// must understand each other as real devices do.
#include <gtest/gtest.h>

#include <memory>

#include "sim/bus/bus.h"
#include "sim/peers/bill_peer.h"
#include "sim/peers/cashless_peer.h"
#include "sim/peers/changer_peer.h"
#include "sim/peers/vmc_peer.h"
#include "sim/trace/trace_monitor.h"

namespace vendlink::sim {
namespace {

class PeersTogether : public ::testing::Test {
protected:
    void start(uint8_t changer_level, uint8_t reader_level) {
        ChangerConfig cc;
        cc.level = changer_level;
        changer_ = std::make_unique<ChangerPeer>(bus_, cc);
        CashlessConfig rc;
        rc.level = reader_level;
        reader_ = std::make_unique<CashlessPeer>(bus_, rc);
        bill_ = std::make_unique<BillPeer>(bus_);
        bus_.attach(changer_.get(), BusSide::slave);
        bus_.attach(reader_.get(), BusSide::slave);
        bus_.attach(bill_.get(), BusSide::slave);
        bus_.add_monitor(&trace_);
        VmcOptions o;
        o.bill_validator = true;
        vmc_ = std::make_unique<VmcPeer>(bus_, o);
        run(bus_ms(3000));
    }
    void TearDown() override {
        vmc_.reset();
        for (BusPeer *p : {static_cast<BusPeer *>(changer_.get()),
                           static_cast<BusPeer *>(reader_.get()), static_cast<BusPeer *>(bill_.get())})
            if (p) bus_.detach(p);
        bus_.remove_monitor(&trace_);
    }
    void run(uint64_t clocks) { bus_.run_until(bus_.now() + clocks); }
    const VmcDeviceView &device(uint8_t address) {
        snapshot_ = vmc_->snapshot();
        const VmcDeviceView *d = snapshot_.device(address);
        EXPECT_NE(d, nullptr);
        static const VmcDeviceView none;
        return d ? *d : none;
    }
    bool has_event(VmcEventKind kind) {
        for (const VmcEvent &e : vmc_->take_events()) events_.push_back(e);
        for (const VmcEvent &e : events_)
            if (e.kind == kind) return true;
        return false;
    }

    Bus bus_{BusKind::mdb};
    TraceMonitor trace_{BusKind::mdb};
    std::unique_ptr<ChangerPeer> changer_;
    std::unique_ptr<CashlessPeer> reader_;
    std::unique_ptr<BillPeer> bill_;
    std::unique_ptr<VmcPeer> vmc_;
    VmcSnapshot snapshot_;
    std::vector<VmcEvent> events_;
};

struct Levels {
    uint8_t changer, reader;
};

class PeersTogetherAtLevels : public PeersTogether, public ::testing::WithParamInterface<Levels> {};

TEST_P(PeersTogetherAtLevels, AllComeUpAndTrade) {
    start(GetParam().changer, GetParam().reader);
    for (uint8_t a : {mdb::kChanger, mdb::kCashless1, mdb::kBillValidator}) {
        const VmcDeviceView &d = device(a);
        EXPECT_TRUE(d.online) << int(a);
        EXPECT_EQ(d.stage, VmcStage::ready) << int(a);
    }
    EXPECT_EQ(device(mdb::kChanger).level, GetParam().changer);
    EXPECT_EQ(device(mdb::kCashless1).level, GetParam().reader);
    EXPECT_EQ(device(mdb::kCashless1).reader, VmcReaderState::enabled);
    EXPECT_EQ(device(mdb::kCashless1).expanded_currency, GetParam().reader == 3);

    // A coin and a bill: both credited.
    changer_->insert_coin(2);
    bill_->insert_bill(0);
    run(bus_ms(1000));
    const ChangerConfig cc = changer_->config();
    const BillConfig bc = bill_->config();
    const int64_t coin = int64_t{cc.coin_credit[2]} * cc.scaling_factor;
    const int64_t bill = int64_t{bc.bill_credit[0]} * bc.scaling_factor;
    EXPECT_GT(coin, 0);
    EXPECT_GT(bill, 0);
    EXPECT_EQ(vmc_->snapshot().credit, coin + bill);
    EXPECT_EQ(bill_->records().stacker_count, 1u);

    // A card, a vend approved and completed, the session ended.
    reader_->card_in(500);
    run(bus_ms(500));
    EXPECT_EQ(device(mdb::kCashless1).reader, VmcReaderState::session);
    EXPECT_EQ(device(mdb::kCashless1).funds, 500);
    vmc_->vend_request(150, 7);
    run(bus_ms(500));
    EXPECT_EQ(device(mdb::kCashless1).reader, VmcReaderState::vend_approved);
    EXPECT_EQ(device(mdb::kCashless1).approved_amount, 150);
    vmc_->vend_success(7);
    vmc_->session_complete();
    run(bus_ms(500));
    EXPECT_TRUE(has_event(VmcEventKind::session_end));
    EXPECT_EQ(device(mdb::kCashless1).reader, VmcReaderState::enabled);
    const CashlessRecords r = reader_->records();
    ASSERT_EQ(r.vends.size(), 1u);
    EXPECT_EQ(r.vends[0].price, 150u);
    EXPECT_EQ(r.funds, 350u);

    // A vend the funds do not cover is denied.
    reader_->card_in(100);
    run(bus_ms(500));
    vmc_->vend_request(150, 8);
    run(bus_ms(500));
    EXPECT_EQ(device(mdb::kCashless1).reader, VmcReaderState::vend_denied);

    // The trace could read all of it.
    bool deposited = false;
    for (const TraceLine &l : trace_.take_lines())
        deposited |= l.text.find("changer -> VMC coins deposited: type 2") != std::string::npos;
    EXPECT_TRUE(deposited);
}

INSTANTIATE_TEST_SUITE_P(Levels, PeersTogetherAtLevels,
                         ::testing::Values(Levels{2, 1}, Levels{3, 3}, Levels{3, 2}));

TEST_F(PeersTogether, ASilentChangerGoesOfflineAndComesBack) {
    start(3, 1);
    MdbPeripheralFaults silent;
    silent.silent = true;
    changer_->set_faults(silent);
    run(bus_ms(3000));
    EXPECT_FALSE(device(mdb::kChanger).online);
    EXPECT_TRUE(has_event(VmcEventKind::offline));
    // The others go on meanwhile.
    EXPECT_TRUE(device(mdb::kBillValidator).online);
    changer_->set_faults(MdbPeripheralFaults{});
    run(bus_ms(3000));
    EXPECT_TRUE(device(mdb::kChanger).online);
    EXPECT_EQ(device(mdb::kChanger).stage, VmcStage::ready);
}

TEST_F(PeersTogether, BadChecksumsAndSlowAnswersAreRidden) {
    start(2, 1);
    MdbPeripheralFaults f;
    f.bad_checksum_next = 2;
    f.answer_delay = bus_us(4900);
    changer_->set_faults(f);
    changer_->insert_coin(0);
    run(bus_ms(1000));
    const VmcDeviceView &d = device(mdb::kChanger);
    EXPECT_GE(d.counters.bad_checksums, 1u);
    EXPECT_TRUE(d.online);
    EXPECT_TRUE(has_event(VmcEventKind::coins_deposited));
}

}  // namespace
}  // namespace vendlink::sim
