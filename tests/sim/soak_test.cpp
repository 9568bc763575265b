// Soak tests: a role runs for minutes against the real firmware in an
// emulated box while money goes through it at random moments; at the end
// every coin is accounted for and the process has not grown.
//
// VENDLINK_SOAK_SECONDS sets the duration (120 when unset),
// VENDLINK_SOAK_SEED the random seed (printed either way, to repeat a run).
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/peers/changer_peer.h"
#include "sim/peers/vmc_peer.h"
#include "roles/mdb_slave/master_acceptor_exports.h"
#include "support/machine_test.h"
#include "support/records.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory and shadow pages of their own: resident
// size tells nothing about the library there.
constexpr bool kMemoryMeaningful = false;
#else
constexpr bool kMemoryMeaningful = true;
#endif
// Growth allowed between the warm-up and the end: allocator and stack
// pages that settle late, never a per-coin or per-poll leak (a leak of a
// few dozen bytes per exchange grows by megabytes in ten minutes).
constexpr long kRssSlackKiB = 1024;

std::chrono::seconds soak_duration() {
    const char *s = std::getenv("VENDLINK_SOAK_SECONDS");
    const long v = s ? std::strtol(s, nullptr, 10) : 0;
    return std::chrono::seconds(v > 0 ? v : 120);
}

unsigned soak_seed() {
    if (const char *s = std::getenv("VENDLINK_SOAK_SEED")) return static_cast<unsigned>(std::strtoul(s, nullptr, 0));
    return std::random_device{}();
}

// Resident set size in KiB, from /proc/self/statm.
long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Paces a soak: random waits, the warm-up mark and the end.
class Soak {
public:
    Soak() : seed_(soak_seed()), rng_(seed_), duration_(soak_duration()) {
        start_ = Clock::now();
        std::printf("soak: %lld s, seed %u (VENDLINK_SOAK_SEED to repeat)\n",
                    static_cast<long long>(duration_.count()), seed_);
    }
    bool running() const { return Clock::now() - start_ < duration_; }
    // The warm-up: a fifth of the run, at most 20 s.
    bool warmed_up() const { return Clock::now() - start_ >= std::min<Clock::duration>(duration_ / 5, 20s); }
    void pause() {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 500)(rng_)));
    }
    uint8_t coin_type() { return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 3)(rng_)); }

private:
    unsigned seed_;
    std::mt19937 rng_;
    std::chrono::seconds duration_;
    Clock::time_point start_;
};

// Samples the resident size once warmed up and at the end; checks it.
class MemoryWatch {
public:
    void sample(const Soak &soak) {
        if (before_ == 0 && soak.warmed_up()) before_ = resident_kib();
    }
    void finish() {
        after_ = resident_kib();
        std::printf("soak: resident %ld KiB after the warm-up, %ld KiB at the end\n", before_, after_);
        ::testing::Test::RecordProperty("rss_kib_before", static_cast<int>(before_));
        ::testing::Test::RecordProperty("rss_kib_after", static_cast<int>(after_));
        ASSERT_GT(before_, 0) << "the run ended before the warm-up";
        if (kMemoryMeaningful) {
            EXPECT_LE(after_ - before_, kRssSlackKiB) << "the process grew";
        }
    }

private:
    long before_ = 0, after_ = 0;
};

class SoakTest : public MachineTest {
protected:
    void TearDown() override {
        MasterAcceptorDestroy();
        AcceptorDestroy();
        MachineTest::TearDown();
    }
};

// Coin changer emulation: the client deposits coins at random moments; the
// simulated controller POLLs them in.
TEST_F(SoakTest, CoinChangerEmulationReportsEveryDeposit) {
    MachineOptions m;
    m.vmc = true;
    m.vmc_options.changer = true;
    m.vmc_options.cashless = false;
    m.vmc_options.exchange_limit = 100;  // the simulator's own log stays small
    build(m);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(DownloadTarget(0, 25), 1u);
    const MASTER_ACCEPTOR_CONFIG config = vendlink::test::panel_record();
    ASSERT_EQ(MasterAcceptorCreate(&config), 1u);
    VmcPeer &vmc = *machine_->vmc();
    ASSERT_TRUE(eventually([&] {
        const VmcSnapshot s = vmc.snapshot();
        const VmcDeviceView *d = s.device(mdb::kChanger);
        return d && d->stage == VmcStage::ready;
    }, 20s));

    std::vector<uint8_t> deposited, reported;
    std::array<unsigned, 4> per_type{};
    auto take = [&] {
        for (const VmcEvent &e : vmc.take_events())
            if (e.kind == VmcEventKind::coins_deposited) reported.push_back(static_cast<uint8_t>(e.values[0]));
    };
    Soak soak;
    MemoryWatch memory;
    unsigned refused = 0;
    while (soak.running()) {
        soak.pause();
        const uint8_t type = soak.coin_type();
        if (MasterAcceptorDeposit(1, type) == 1) {
            deposited.push_back(type);
            ++per_type[type];
        } else {
            ++refused;
        }
        take();
        memory.sample(soak);
    }
    ASSERT_TRUE(eventually([&] {
        take();
        return reported.size() >= deposited.size();
    }, 20s)) << reported.size() << " of " << deposited.size() << " deposits reported";
    std::printf("soak: %zu deposits, %zu reported, %u refused\n", deposited.size(), reported.size(),
                refused);
    RecordProperty("deposits", static_cast<int>(deposited.size()));
    EXPECT_EQ(refused, 0u) << "the deposit queue filled up";
    EXPECT_EQ(reported, deposited) << "deposits lost, doubled or out of order";

    // Tube counts: the role's, and the controller's TUBE STATUS view.
    auto role = coinpad_instance().get();
    ASSERT_TRUE(role);
    for (unsigned t = 0; t < 4; ++t) EXPECT_EQ(role->TubeCount(t), per_type[t] % 256) << "type " << t;
    vmc.take_events();
    vmc.request_tube_status();
    ASSERT_TRUE(eventually([&] {
        for (const VmcEvent &e : vmc.take_events())
            if (e.kind == VmcEventKind::tube_status) return true;
        return false;
    }));
    const VmcSnapshot s = vmc.snapshot();
    const VmcDeviceView *d = s.device(mdb::kChanger);
    ASSERT_NE(d, nullptr);
    for (unsigned t = 0; t < 4; ++t) EXPECT_EQ(d->tube_counts[t], per_type[t] % 256) << "type " << t;
    memory.finish();
    EXPECT_EQ(MasterAcceptorDestroy(), 1u);
}

// MDB master: coins go into the simulated changer at random moments; the
// Acceptor* family credits each one once.
TEST_F(SoakTest, MdbMasterCreditsEveryCoinOnce) {
    MachineOptions m;
    m.changer = true;
    build(m);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(DownloadTarget(0, 25), 1u);
    uint32_t window = 0;
    ASSERT_EQ(WindowCreate(&window), 1u);
    MDB_MASTER_CONFIG config{};
    config.hWnd = window;
    ASSERT_EQ(AcceptorCreate(&config), 1u);
    ChangerPeer &changer = *machine_->changer();
    ACCEPTOR_INFO info{};
    ASSERT_TRUE(eventually([&] { return AcceptorInfo(&info) == 1; }, 20s));
    ACCEPTOR_ENABLE all{0xFFFF, 0xFFFF};
    ASSERT_EQ(AcceptorEnable(&all), 1u);
    ASSERT_TRUE(eventually([&] { return changer.records().coin_enable == 0xFFFF; }));
    const ChangerConfig cc = changer.config();

    auto drain = [&] {
        WINDOW_MESSAGE msg;
        while (WindowGetMessage(window, &msg, 0)) {
        }
    };
    Soak soak;
    MemoryWatch memory;
    uint64_t expected = 0;
    size_t coins = 0;
    auto last_clear = Clock::now();
    while (soak.running()) {
        soak.pause();
        const uint8_t type = soak.coin_type();
        changer.insert_coin(type);
        expected += uint64_t{cc.coin_credit[type]} * cc.scaling_factor;
        ++coins;
        drain();
        if (Clock::now() - last_clear > 1s) {  // the peer's own log stays small
            changer.clear_log();
            last_clear = Clock::now();
        }
        memory.sample(soak);
    }
    // Coins that came faster than the driver's coin-rush guard allows were
    // refused by the changer (it had them disabled) and went back to the
    // customer: the funds are what the changer accepted, each coin once.
    // (The last insert_coin is posted to the bus's thread: wait for it.)
    ASSERT_TRUE(eventually([&] { return changer.records().coins.size() >= coins; }));
    const ChangerRecords r = changer.records();
    EXPECT_EQ(r.coins.size(), coins);
    uint64_t accepted = 0;
    size_t rejected = 0;
    for (const auto &c : r.coins) {
        if (c.route == ChangerRecords::CoinRoute::rejected) {
            ++rejected;
        } else {
            accepted += uint64_t{cc.coin_credit[c.type]} * cc.scaling_factor;
        }
    }
    uint32_t funds = 0;
    ASSERT_TRUE(eventually([&] { return AcceptorFunds(&funds) == 1 && funds >= accepted; }, 20s))
        << "funds " << funds << ", accepted " << accepted;
    std::printf("soak: %zu coins inserted, %zu refused by the changer while disabled, funds %u, "
                "accepted %llu\n",
                coins, rejected, funds, static_cast<unsigned long long>(accepted));
    RecordProperty("coins", static_cast<int>(coins));
    EXPECT_EQ(funds, accepted) << "a coin was lost or credited twice";
    EXPECT_LE(accepted, expected);
    memory.finish();
    EXPECT_EQ(AcceptorDestroy(), 1u);
    drain();
    EXPECT_EQ(WindowDestroy(window), 1u);
}

}  // namespace
}  // namespace vendlink::sim::test
