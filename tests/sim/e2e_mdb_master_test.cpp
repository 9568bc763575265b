// The MDB master role end to end: the library's Reader*, Acceptor* and
// Bill* families on the real firmware in an emulated box, facing the
// simulated changer, cashless reader and bill validator on the box's
// controller side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/peers/bill_peer.h"
#include "sim/peers/cashless_peer.h"
#include "sim/peers/changer_peer.h"
#include "roles/mdb_master/mdb_master.h"
#include "support/machine_test.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;

class MdbMasterE2E : public MachineTest {
protected:
    void start() {
        MachineOptions m;
        m.changer = m.cashless = m.bill = true;
        m.trace = true;
        build(m);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(DownloadTarget(0, 25), 1u);
        ASSERT_EQ(WindowCreate(&window_), 1u);
        config_.hWnd = window_;
        config_.dwUserData = 77;
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i) {
            ReaderDestroy();
            AcceptorDestroy();
            BillDestroy();
        }
        if (window_) WindowDestroy(window_);
        MachineTest::TearDown();
    }
    // Waits for a notification (message, wParam); earlier ones are kept.
    bool wait_event(uint32_t message, uint32_t wparam, std::chrono::seconds limit = 10s) {
        auto seen = [&] {
            return std::any_of(events_.begin(), events_.end(), [&](const WINDOW_MESSAGE &m) {
                return m.message == message && m.wParam == wparam;
            });
        };
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!seen()) {
            WINDOW_MESSAGE m;
            if (WindowGetMessage(window_, &m, 50)) events_.push_back(m);
            if (std::chrono::steady_clock::now() > end) return false;
        }
        return true;
    }
    // The bus as it went, for failure messages: the last lines other than
    // idle POLLs and ACKs.
    std::string trace() {
        std::vector<std::string> kept;
        for (const TraceLine &l : machine_->take_trace())
            if (!l.text.ends_with(" POLL") && !l.text.ends_with("-> VMC ACK"))
                kept.push_back(format_trace_line(l));
        std::string out;
        const size_t from = kept.size() > 40 ? kept.size() - 40 : 0;
        for (size_t i = from; i < kept.size(); ++i) out += kept[i] + "\n";
        return out;
    }
    void forget_events() {
        events_.clear();
        WINDOW_MESSAGE m;
        while (WindowGetMessage(window_, &m, 0)) {
        }
    }

    uint32_t window_ = 0;
    MDB_MASTER_CONFIG config_{};
    std::vector<WINDOW_MESSAGE> events_;
};

TEST_F(MdbMasterE2E, ACoinChangerComesUpCreditsCoinsDispensesAndPaysOut) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    ChangerPeer &changer = *machine_->changer();
    changer.set_tube_count(1, 20);
    changer.set_tube_count(3, 10);
    ASSERT_EQ(AcceptorCreate(&config_), 1u);
    ASSERT_TRUE(wait_event(WM_ACCEPTOR_EVENT, ACCEPTOR_EV_READY)) << "changer never ready\n"
                                                                  << trace();

    ACCEPTOR_INFO info{};
    ASSERT_EQ(AcceptorInfo(&info), 1u);
    const ChangerConfig cc = changer.config();
    EXPECT_EQ(info.nFeatureLevel, 3u);
    EXPECT_EQ(info.nScaleFactor, cc.scaling_factor);
    EXPECT_EQ(info.abCoinCredit[3], cc.coin_credit[3]);
    EXPECT_STREQ(info.szManufacturer, "VLS");
    EXPECT_EQ(info.abTubeCount[1], 20);
    // The events carry the client value.
    for (const auto &m : events_) EXPECT_EQ(m.lParam, 77u);

    // The client enables the coins; a coin is credited in money units.
    ACCEPTOR_ENABLE all{0xFFFF, 0xFFFF};
    ASSERT_EQ(AcceptorEnable(&all), 1u);
    ASSERT_TRUE(eventually([&] { return changer.records().coin_enable == 0xFFFF; })) << trace();
    forget_events();
    changer.insert_coin(3);
    ASSERT_TRUE(wait_event(WM_ACCEPTOR_EVENT, ACCEPTOR_EV_FUNDS)) << trace();
    uint32_t funds = 0;
    ASSERT_EQ(AcceptorFunds(&funds), 1u);
    const uint32_t coin = uint32_t{cc.coin_credit[3]} * cc.scaling_factor;
    EXPECT_EQ(funds, coin);
    EXPECT_EQ(AcceptorDeduct(coin + 1), 0u);
    EXPECT_EQ(AcceptorDeduct(10), 1u);
    ASSERT_EQ(AcceptorFunds(&funds), 1u);
    EXPECT_EQ(funds, coin - 10);

    // Dispense two coins of type 1 from the tube.
    ASSERT_EQ(AcceptorDispense(1, 2), 1u);
    ASSERT_TRUE(eventually([&] {
        const auto r = changer.records();
        return std::count_if(r.dispensed.begin(), r.dispensed.end(), [](const auto &d) {
                   return d.type == 1 && d.source == ChangerRecords::Source::dispense;
               }) == 2;
    })) << "the changer did not dispense";

    // Pay the rest of the funds out: alternative payout, a level-3
    // feature the client switches on first.
    ASSERT_EQ(AcceptorFeatureEnable(0x01), 1u);
    ASSERT_TRUE(eventually([&] { return (changer.records().features_enabled & 1) != 0; }))
        << trace();
    forget_events();
    ASSERT_EQ(AcceptorPayout(), 1u);
    // Coin after coin, each with its PAYOUT STATUS polls: generous on a
    // loaded machine.
    ASSERT_TRUE(eventually(
        [&] {
            uint32_t f = 1;
            return AcceptorFunds(&f) == 1 && f == 0;
        },
        30s))
        << "funds not paid out\n"
        << trace();
    ASSERT_TRUE(eventually([&] { return !changer.records().payouts.empty(); }));
    EXPECT_EQ(changer.records().payouts[0].requested * uint32_t{cc.scaling_factor}, coin - 10);
}

// The master's timer command carries the slave end-of-message value too:
// it must leave the box's own 2.0 ms, or a slave role beside the master on
// the same box answers its controller 16.4 ms after each message.
TEST_F(MdbMasterE2E, TheMasterLeavesTheSlaveEndOfMessageWaitAsItWas) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(AcceptorCreate(&config_), 1u);
    ASSERT_TRUE(test::eventually([] {
        ACCEPTOR_INFO info{};
        return AcceptorInfo(&info) == 1;  // the changer is set up
    })) << trace();
    open_host();
    const uint8_t status[] = {LINK_CMD_STATUS};
    uint8_t reply[64];
    uint32_t n = 0;
    ASSERT_TRUE(host_.BulkWrite(0, status, 1) && host_.BulkRead(0, reply, &n));
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(reply[0] & MODE_MDB_MASTER, MODE_MDB_MASTER);
    EXPECT_EQ(reply[1], 0xE0);  // 0xE0BF: 2.0 ms, the firmware's own
    EXPECT_EQ(reply[2], 0xBF);
    EXPECT_EQ(reply[3], 0xB1);  // the 5 ms answer time-out
    EXPECT_EQ(reply[4], 0xDF);
    host_.Close();
}

TEST_F(MdbMasterE2E, ACashlessReaderSessionWithVends) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    CashlessPeer &reader = *machine_->cashless();
    config_.nVMCFeatureLevel = 3;
    config_.nMaxPrice = 1000;
    ASSERT_EQ(ReaderCreate(&config_), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_IDENTIFIED));
    ASSERT_EQ(ReaderEnable(1), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_ENABLED));

    reader.card_in(500);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_BEGIN_SESSION));
    READER_SESSION s{};
    ASSERT_EQ(ReaderSession(&s), 1u);
    EXPECT_EQ(s.nFunds, 500u);

    READER_VEND vend{150, 3};
    ASSERT_EQ(ReaderVendRequest(&vend), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_VEND_APPROVED));
    ASSERT_EQ(ReaderVendStatus(1), 1u);  // success
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_VEND_SUCCESS_DONE)) << trace();

    // A second vend the funds do not cover.
    READER_VEND big{900, 4};
    ASSERT_EQ(ReaderVendRequest(&big), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_VEND_DENIED));

    ASSERT_EQ(ReaderSessionComplete(), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_END_SESSION));
    EXPECT_EQ(ReaderSession(&s), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NO_SESSION);

    const CashlessRecords r = reader.records();
    ASSERT_GE(r.vends.size(), 1u);
    EXPECT_EQ(r.vends[0].price, 150u);
    EXPECT_EQ(r.funds, 350u);
}

TEST_F(MdbMasterE2E, ABillThroughEscrowStackedAndReturned) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    BillPeer &bill = *machine_->bill();
    ASSERT_EQ(BillCreate(&config_), 1u);
    ASSERT_TRUE(wait_event(WM_BILL_EVENT, BILL_EV_PRESENT));
    // The driver reads SETUP and the identification (as the bus shows),
    // then the client enables.  (A validator that reported its reset and
    // has sent nothing since counts as not present: BillInfo waits for its
    // next data.)
    std::string seen;
    ASSERT_TRUE(eventually([&] {
        for (const TraceLine &l : machine_->take_trace()) seen += l.text + "\n";
        return seen.find("bill validator -> VMC IDENTIFICATION") != std::string::npos;
    })) << seen;
    ASSERT_EQ(BillEnable(0xFFFF, 0xFFFF), 1u);
    ASSERT_TRUE(eventually([&] { return bill.records().bill_enable == 0xFFFF; })) << trace();

    bill.insert_bill(1);
    ASSERT_TRUE(wait_event(WM_BILL_EVENT, BILL_EV_ESCROW)) << trace();
    BILL_INFO info{};
    ASSERT_EQ(BillInfo(&info), 1u);
    EXPECT_EQ(info.nFeatureLevel, 2u);
    EXPECT_EQ(info.abBillCredit[1], 10);
    EXPECT_STREQ(info.szManufacturer, "VLS");
    BILL_STATUS status{};
    ASSERT_EQ(BillStatus(&status), 1u);
    EXPECT_EQ(status.nBillType, 1u);
    ASSERT_EQ(BillEscrow(1), 1u);
    ASSERT_TRUE(wait_event(WM_BILL_EVENT, BILL_EV_STACKED));
    EXPECT_TRUE(eventually([&] { return bill.records().stacker_count == 1; }));

    forget_events();
    bill.insert_bill(2);
    ASSERT_TRUE(wait_event(WM_BILL_EVENT, BILL_EV_ESCROW));
    ASSERT_EQ(BillEscrow(0), 1u);
    ASSERT_TRUE(wait_event(WM_BILL_EVENT, BILL_EV_RETURNED));
    EXPECT_EQ(bill.records().stacker_count, 1);
}

TEST_F(MdbMasterE2E, AChangerThatDisappearsComesBack) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    config_.nFailLimit = 3;
    config_.nRetryPeriod = 2;
    ASSERT_EQ(AcceptorCreate(&config_), 1u);
    ASSERT_TRUE(wait_event(WM_ACCEPTOR_EVENT, ACCEPTOR_EV_READY));
    auto master = mdb_master_or_fail();
    ASSERT_TRUE(master);

    MdbPeripheralFaults silent;
    silent.silent = true;
    machine_->changer()->set_faults(silent);
    ASSERT_TRUE(eventually([&] { return !master->link(MasterFamily::changer).IsOnline(); }));
    // Its next try starts it over: not ready, no funds to spend.
    EXPECT_TRUE(eventually([&] {
        uint32_t funds;
        return AcceptorFunds(&funds) == 0;
    })) << "funds while the changer is gone";

    forget_events();
    machine_->changer()->set_faults(MdbPeripheralFaults{});
    ASSERT_TRUE(wait_event(WM_ACCEPTOR_EVENT, ACCEPTOR_EV_READY)) << "never came back";
    EXPECT_TRUE(master->link(MasterFamily::changer).IsOnline());
}

TEST_F(MdbMasterE2E, ALevelOneReaderWithAFailedVendAndADisplayRequest) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    CashlessPeer &reader = *machine_->cashless();
    CashlessConfig level1;
    level1.level = 1;
    reader.set_config(level1);
    ASSERT_EQ(ReaderCreate(&config_), 1u);
    READER_INFO info{};
    ASSERT_TRUE(eventually([&] { return ReaderInfo(&info) == 1 && info.nFeatureLevel == 1; }))
        << trace();
    ASSERT_EQ(ReaderEnable(1), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_ENABLED)) << trace();

    reader.card_in(300);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_BEGIN_SESSION)) << trace();
    READER_SESSION s{};
    ASSERT_EQ(ReaderSession(&s), 1u);
    EXPECT_EQ(s.nFunds, 300u);
    // The revalue limit is a level-2 matter.
    EXPECT_EQ(ReaderRevalueRequest(100), 0u);

    READER_VEND vend{120, 9};
    ASSERT_EQ(ReaderVendRequest(&vend), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_VEND_APPROVED)) << trace();
    ASSERT_EQ(ReaderVendStatus(2), 1u);  // the product did not come out
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_VEND_FAILURE_DONE)) << trace();

    reader.show_display(30, "PLEASE TAKE YOUR CARD");
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_DISPLAY)) << trace();
    READER_DISPLAY d{};
    ASSERT_EQ(ReaderDisplay(&d), 1u);
    EXPECT_EQ(std::string(d.szText, strnlen(d.szText, sizeof d.szText)).rfind("PLEASE TAKE YOUR CARD", 0),
              0u);

    ASSERT_EQ(ReaderSessionComplete(), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_END_SESSION)) << trace();
    const CashlessRecords r = reader.records();
    ASSERT_EQ(r.vends.size(), 1u);
    EXPECT_EQ(r.funds, 300u) << "a failed vend charges nothing";
}

TEST_F(MdbMasterE2E, ARevalueOnALevelThreeReader) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    CashlessPeer &reader = *machine_->cashless();
    ASSERT_EQ(ReaderCreate(&config_), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_IDENTIFIED)) << trace();
    ASSERT_EQ(ReaderEnable(1), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_ENABLED)) << trace();
    reader.card_in(1000);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_BEGIN_SESSION)) << trace();
    // The driver asks the limit at the session's start.
    uint32_t limit = 0;
    ASSERT_TRUE(eventually([&] { return ReaderRevalueLimit(&limit) == 1; })) << trace();
    EXPECT_GT(limit, 0u);
    ASSERT_EQ(ReaderRevalueRequest(200), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_REVALUE_APPROVED)) << trace();
    READER_SESSION s{};
    ASSERT_EQ(ReaderSession(&s), 1u);
    EXPECT_EQ(s.nFunds, 1200u);
    ASSERT_EQ(reader.records().revalues.size(), 1u);
}

// A client that enables the reader before the driver has set it up: the
// reader answers that command out of sequence, which the driver does not
// use but must acknowledge, or the reader would resend it at every POLL
// and never come up.  The set-up's RESET undoes the early enable (no event
// says so): the client enables again once the reader is identified.
TEST_F(MdbMasterE2E, AReaderEnabledTooEarlyStillComesUp) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    CashlessPeer &reader = *machine_->cashless();
    ASSERT_EQ(ReaderCreate(&config_), 1u);
    ASSERT_EQ(ReaderEnable(1), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_IDENTIFIED)) << trace();
    EXPECT_GE(reader.records().out_of_sequence, 1u);
    ASSERT_EQ(ReaderEnable(1), 1u);
    ASSERT_TRUE(eventually([&] { return reader.records().state == CashlessState::enabled; }))
        << trace();
    reader.card_in(300);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_BEGIN_SESSION)) << trace();
}

// Expanded currency: the client enables the 32-bit monetary format the
// reader offers; from then on sessions, vends and revalues carry amounts
// beyond 16 bits both ways.
TEST_F(MdbMasterE2E, AnExpandedCurrencyReaderWithAmountsBeyondSixteenBits) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    CashlessPeer &reader = *machine_->cashless();
    CashlessConfig config;
    config.revalue_limit = 200000;
    reader.set_config(config);
    ASSERT_EQ(ReaderCreate(&config_), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_IDENTIFIED)) << trace();
    READER_INFO info{};
    ASSERT_EQ(ReaderInfo(&info), 1u);
    ASSERT_EQ(info.dwOptionalFeatures & 0x2u, 0x2u);
    ASSERT_EQ(ReaderFeatureEnable(0x2), 1u);
    // No event tells that the reader took it; the next request would replace it.
    ASSERT_TRUE(eventually([&] { return reader.records().expanded_currency; })) << trace();
    ASSERT_EQ(ReaderEnable(1), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_ENABLED)) << trace();

    reader.card_in(100000);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_BEGIN_SESSION)) << trace();
    READER_SESSION s{};
    ASSERT_EQ(ReaderSession(&s), 1u);
    EXPECT_EQ(s.nFunds, 100000u);
    EXPECT_EQ(s.nUserLanguage, config.user_language);
    EXPECT_EQ(s.nUserCurrency, config.user_currency);
    // The driver asks the revalue limit first; a request now would replace that.
    uint32_t limit = 0;
    ASSERT_TRUE(eventually([&] { return ReaderRevalueLimit(&limit) == 1; })) << trace();
    EXPECT_EQ(limit, 100000u);  // the room left on the card

    READER_VEND vend{70000, 12};
    ASSERT_EQ(ReaderVendRequest(&vend), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_VEND_APPROVED)) << trace();
    ASSERT_EQ(ReaderSession(&s), 1u);
    EXPECT_EQ(s.nFunds, 30000u);
    ASSERT_EQ(ReaderVendStatus(1), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_VEND_SUCCESS_DONE)) << trace();

    READER_VEND too_dear{90000, 13};
    ASSERT_EQ(ReaderVendRequest(&too_dear), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_VEND_DENIED)) << trace();

    ASSERT_EQ(ReaderRevalueRequest(70000), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_REVALUE_APPROVED)) << trace();
    ASSERT_EQ(ReaderSession(&s), 1u);
    EXPECT_EQ(s.nFunds, 100000u);

    ASSERT_EQ(ReaderSessionComplete(), 1u);
    ASSERT_TRUE(wait_event(WM_READER_EVENT, READER_EV_END_SESSION)) << trace();
    const CashlessRecords r = reader.records();
    ASSERT_EQ(r.vends.size(), 2u);
    EXPECT_EQ(r.vends[0].price, 70000u);
    EXPECT_EQ(r.vends[0].item, 12u);
    EXPECT_EQ(r.vends[1].price, 90000u);
    ASSERT_EQ(r.revalues.size(), 1u);
    EXPECT_EQ(r.revalues[0].amount, 70000u);
    EXPECT_TRUE(r.revalues[0].approved);
    EXPECT_EQ(r.funds, 100000u);
}

}  // namespace
}  // namespace vendlink::sim::test
