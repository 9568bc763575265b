// The whole-machine conservation check, master side: the coin changer and
// bill validator families (AcceptorCreate, BillCreate) poll the simulated
// changer and validator through the real firmware while coins and bills go
// in at random.  Rounds alternate: in a rough round the client destroys and
// creates the roles and resets the peripherals, and the peripherals answer
// slowly, NAK, garble checksums and miss commands; in a counted round the
// lifecycle holds still (the faults go on) and every coin the changer
// accepted must raise the client's funds exactly once, and every bill the
// validator stacked must be reported stacked exactly once.
//
// VENDLINK_SEED and VENDLINK_CONSERVATION_SECONDS as in conservation_test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/role.h"
#include "sim/peers/bill_peer.h"
#include "sim/peers/changer_peer.h"
#include "support/conservation_ledger.h"
#include "support/machine_test.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDestroyBound = 3 * Role::kThreadWait;

class MasterConservationTest : public MachineTest {
protected:
    void TearDown() override {
        AcceptorDestroy();
        BillDestroy();
        if (window_) WindowDestroy(window_);
        MachineTest::TearDown();
    }

    uint64_t now_ms() const { return box_clock_ms_(); }
    void note(std::string what) { trace_.add(now_ms(), std::move(what)); }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    void create(bool acceptor) {
        MDB_MASTER_CONFIG c{};
        c.hWnd = window_;
        ASSERT_EQ(acceptor ? AcceptorCreate(&c) : BillCreate(&c), 1u);
        note(acceptor ? "acceptor created" : "bill validator created");
    }
    void destroy(bool acceptor) {
        const auto start = Clock::now();
        const uint32_t ok = acceptor ? AcceptorDestroy() : BillDestroy();
        const auto took = Clock::now() - start;
        note(std::string(acceptor ? "acceptor" : "bill validator") + " destroyed in " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms");
        if (ok != 1) violations_.push_back("Destroy returned 0");
        if (took > kDestroyBound) violations_.push_back("Destroy took longer than its bound");
    }
    // The client's side: escrowed bills answered, stacked ones counted.
    void read_messages() {
        WINDOW_MESSAGE m;
        while (WindowGetMessage(window_, &m, 0)) {
            if (m.message == WM_ACCEPTOR_EVENT && m.wParam == ACCEPTOR_EV_RESET) ++changer_resets_;
            if (m.message != WM_BILL_EVENT) continue;
            if (m.wParam == BILL_EV_ESCROW) {
                const bool stack = chance(0.8);
                BillEscrow(stack ? 1 : 0);
                note(stack ? "bill in escrow: stack it" : "bill in escrow: return it");
            } else if (m.wParam == BILL_EV_STACKED) {
                ++stacked_reported_;
            }
        }
    }
    // Both families up and enabled (the enables are asked again until the
    // peripherals show them: a Create or a reset starts them over).
    bool ready() {
        return eventually(
            [&] {
                read_messages();
                // Funds readable: the changer is online and set up (a
                // changer silent in the rough round is started over).
                ACCEPTOR_INFO info{};
                uint32_t funds = 0;
                if (AcceptorInfo(&info) != 1 || AcceptorFunds(&funds) != 1) return false;
                ACCEPTOR_ENABLE all{0xFFFF, 0xFFFF};
                if (changer_->records().coin_enable != 0xFFFF) AcceptorEnable(&all);
                if (bill_->records().bill_enable != 0xFFFF) BillEnable(0xFFFF, 0xFFFF);
                return changer_->records().coin_enable != 0 && bill_->records().bill_enable == 0xFFFF &&
                       bill_->records().escrow_type < 0;
            },
            60s);
    }
    void peripheral_faults(bool rough) {
        MdbPeripheralFaults f;
        f.answer_delay = bus_us(static_cast<uint64_t>(pick(300, 4900)));
        f.nak_next = chance(0.3) ? static_cast<uint32_t>(pick(1, 2)) : 0;
        f.bad_checksum_next = chance(0.3) ? static_cast<uint32_t>(pick(1, 2)) : 0;
        f.ignore_next = chance(0.3) ? static_cast<uint32_t>(pick(1, 2)) : 0;
        f.silent = rough && chance(0.05);
        const bool on_changer = chance(0.5);
        (on_changer ? static_cast<MdbPeripheral &>(*changer_) : *bill_).set_faults(f);
        note(std::string(on_changer ? "changer" : "validator") + " faults: delay " +
             std::to_string(f.answer_delay / bus_us(1)) + " us, NAK " + std::to_string(f.nak_next) +
             ", bad checksum " + std::to_string(f.bad_checksum_next) + ", missed " +
             std::to_string(f.ignore_next) + (f.silent ? ", silent" : ""));
    }
    void insert_something() {
        if (chance(0.7)) {
            const uint8_t type = static_cast<uint8_t>(pick(0, 5));
            changer_->insert_coin(type);
            ++coins_inserted_;
            note("coin type " + std::to_string(type) + " inserted");
        } else {
            const uint8_t type = static_cast<uint8_t>(pick(0, 3));
            bill_->insert_bill(type);
            note("bill type " + std::to_string(type) + " inserted");
        }
    }
    void rough_round(Clock::time_point until);
    void counted_round(Clock::time_point until);

    std::mt19937 rng_;
    uint32_t window_ = 0;
    ChangerPeer *changer_ = nullptr;
    BillPeer *bill_ = nullptr;
    std::function<uint64_t()> box_clock_ms_;
    uint64_t coins_inserted_ = 0, stacked_reported_ = 0;
    uint64_t changer_resets_ = 0, voided_rounds_ = 0;
    uint64_t counted_coins_ = 0, counted_bills_ = 0, rounds_ = 0;
    ActionTrace trace_;
    std::vector<std::string> violations_;
};

void MasterConservationTest::rough_round(Clock::time_point until) {
    note("rough round");
    while (Clock::now() < until && violations_.empty() && !HasFatalFailure()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(20, 300)));
        read_messages();
        const int what = pick(0, 99);
        if (what < 50) {
            insert_something();
        } else if (what < 60) {
            peripheral_faults(true);
        } else if (what < 66) {
            destroy(true);
            create(true);
        } else if (what < 72) {
            destroy(false);
            create(false);
        } else if (what < 76) {
            AcceptorReset();
            note("acceptor reset by the client");
        } else if (what < 80) {
            BillReset();
            note("validator reset by the client");
        }
    }
    changer_->set_faults(MdbPeripheralFaults{});
    bill_->set_faults(MdbPeripheralFaults{});
}

void MasterConservationTest::counted_round(Clock::time_point until) {
    if (!ready()) {
        violations_.push_back("the families never came back up and enabled");
        return;
    }
    ++rounds_;
    // Quiet first: what the rough round left is told before the count starts.
    std::this_thread::sleep_for(500ms);
    read_messages();
    uint32_t funds_before = 0;
    if (AcceptorFunds(&funds_before) != 1) {
        note("the changer went away again before the count: no count this round");
        return;
    }
    const ChangerRecords coins_before = changer_->records();
    const uint16_t stacker_before = bill_->records().stacker_count;
    const uint64_t stacked_before = stacked_reported_;
    const size_t inserted_before = coins_inserted_;
    const uint64_t resets_before = changer_resets_;
    note("counted round: funds " + std::to_string(funds_before));
    while (Clock::now() < until && !HasFatalFailure()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(20, 300)));
        read_messages();
        if (chance(0.8))
            insert_something();
        else
            peripheral_faults(false);
    }
    changer_->set_faults(MdbPeripheralFaults{});
    bill_->set_faults(MdbPeripheralFaults{});
    const ChangerConfig cc = changer_->config();
    uint64_t accepted = 0;
    bool accepted_void = false;
    auto settled = [&] {
        read_messages();
        // A changer reset clears the funds the driver holds (documented):
        // a reset the rough round set off that lands in this round voids
        // the count of coins, not of bills.
        if (changer_resets_ != resets_before) accepted_void = true;
        const ChangerRecords r = changer_->records();
        if (r.coins.size() < coins_before.coins.size() + (coins_inserted_ - inserted_before)) return false;
        accepted = 0;
        for (size_t i = coins_before.coins.size(); i < r.coins.size(); ++i)
            if (r.coins[i].route != ChangerRecords::CoinRoute::rejected)
                accepted += uint64_t{cc.coin_credit[r.coins[i].type]} * cc.scaling_factor;
        uint32_t funds = 0;
        const BillRecords b = bill_->records();
        return AcceptorFunds(&funds) == 1 && (accepted_void || funds == funds_before + accepted) &&
               b.escrow_type < 0 &&
               stacked_reported_ - stacked_before == uint64_t(b.stacker_count - stacker_before);
    };
    if (!eventually(settled, 30s)) {
        uint32_t funds = 0;
        AcceptorFunds(&funds);
        const BillRecords b = bill_->records();
        violations_.push_back("counted round: funds " + std::to_string(funds_before) + " -> " +
                              std::to_string(funds) + ", coins accepted worth " +
                              std::to_string(accepted) + "; bills stacked " +
                              std::to_string(b.stacker_count - stacker_before) + ", reported stacked " +
                              std::to_string(stacked_reported_ - stacked_before));
    }
    if (accepted_void) {
        ++voided_rounds_;
        note("coin count voided by a changer reset");
    } else {
        counted_coins_ += changer_->records().coins.size() - coins_before.coins.size();
    }
    counted_bills_ += bill_->records().stacker_count - stacker_before;
}

}  // namespace

TEST_F(MasterConservationTest, EveryCoinAndBillAPeripheralAcceptedReachesTheClientOnce) {
    const ScenarioRun run = scenario_run("conservation (master)");
    const uint64_t seed = run.seed;
    const uint64_t seconds = run.seconds;
    RecordProperty("seed", std::to_string(seed));
    rng_.seed(static_cast<std::mt19937::result_type>(seed));

    MachineOptions m;
    m.changer = m.bill = true;
    build(m);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(DownloadTarget(0, 25), 1u);
    ASSERT_EQ(WindowCreate(&window_), 1u);
    changer_ = machine_->changer();
    bill_ = machine_->bill();
    box_clock_ms_ = [this] { return box_->clock() / bus_ms(1); };
    create(true);
    create(false);
    if (HasFatalFailure()) return;

    const uint64_t end_ms = now_ms() + seconds * 1000;
    while (now_ms() < end_ms && violations_.empty() && !HasFatalFailure()) {
        rough_round(Clock::now() + std::chrono::milliseconds(pick(1000, 4000)));
        if (!violations_.empty()) break;
        counted_round(Clock::now() + std::chrono::milliseconds(pick(2000, 5000)));
    }
    destroy(true);
    destroy(false);
    std::printf("conservation (master): %llu counted rounds (coins voided by a reset in %llu), "
                "%llu coins and %llu bills counted, %llu coins inserted in all\n",
                static_cast<unsigned long long>(rounds_), static_cast<unsigned long long>(voided_rounds_),
                static_cast<unsigned long long>(counted_coins_),
                static_cast<unsigned long long>(counted_bills_),
                static_cast<unsigned long long>(coins_inserted_));
    std::string all;
    for (const std::string &v : violations_) all += "  " + v + "\n";
    EXPECT_TRUE(violations_.empty()) << "seed " << seed << " (VENDLINK_SEED=" << seed
                                     << " to repeat):\n"
                                     << all << "last actions:\n"
                                     << trace_.text();
}

}  // namespace vendlink::sim::test
