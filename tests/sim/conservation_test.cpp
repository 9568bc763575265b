// The whole-machine conservation check: one emulated box running the real
// firmware, the coin changer and cashless device roles on it, and the
// simulated controller in front, all driven at random - the client
// deposits, resets, opens and ends sessions, answers vends, shows texts,
// destroys and creates the roles; the controller requests vends, gives
// commands up, sends commands nobody answers, ACKs late, NAKs or misses a
// data answer, sleeps, resets a device or the bus.  Through all of it the
// money must add up: every coin the client deposited is credited once (or
// refused by the export), every approval is heard once, every session ends
// once, every Destroy returns and leaves no thread behind.
//
// VENDLINK_SEED sets the seed (random when unset; printed at the start and
// with a failure), VENDLINK_CONSERVATION_SECONDS the emulated duration (20
// when unset).
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/role.h"
#include "sim/peers/vmc_peer.h"
#include "support/conservation_ledger.h"
#include "support/machine_test.h"
#include "support/records.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int thread_count() {
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/task")) {
        while (const dirent *e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Destroy may take the role's worker wait twice (writer, reader) and the
// stop's pause: beyond three times that it hangs.
constexpr auto kDestroyBound = 3 * Role::kThreadWait;

class ConservationTest : public MachineTest {
protected:
    void TearDown() override {
        MasterDestroy();
        MasterAcceptorDestroy();
        if (window_) WindowDestroy(window_);
        MachineTest::TearDown();
    }

    uint64_t now_ms() { return vmc_->snapshot().clock / bus_ms(1); }
    void note(std::string what) { trace_.add(now_ms(), std::move(what)); }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    // ---- roles ----
    void create_coinpad() {
        const MASTER_ACCEPTOR_CONFIG c = vendlink::test::panel_record();
        ASSERT_EQ(MasterAcceptorCreate(&c), 1u);
        coinpad_up_ = true;
        note("coin changer created");
    }
    void create_cashless() {
        MASTER_CONFIG c = vendlink::test::cashless_record(3, window_);
        c.nMaxResponseTime = 5;
        c.nMiscOptions = 0;
        ASSERT_EQ(MasterCreate(&c), 1u);
        cashless_up_ = true;
        note("cashless device created");
    }
    // Destroys and checks its bound; the role's unheard answers are void.
    void destroy(bool coinpad) {
        const auto start = Clock::now();
        const uint32_t ok = coinpad ? MasterAcceptorDestroy() : MasterDestroy();
        const auto took = Clock::now() - start;
        note(std::string(coinpad ? "coin changer" : "cashless device") + " destroyed in " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
             " ms");
        if (ok != 1) violations_.push_back("Destroy returned 0");
        if (took > kDestroyBound) violations_.push_back("Destroy took longer than its bound");
        if (coinpad) {
            coins_.void_waiting();
            coinpad_up_ = false;
        } else {
            approvals_.void_waiting();
            denials_.void_waiting();
            vend_requests_ = 0;
            cashless_up_ = false;
        }
    }

    // ---- what each side saw ----
    void read_client_messages() {
        WINDOW_MESSAGE m;
        while (WindowGetMessage(window_, &m, 0))
            if (m.message == WM_CASHLESS_SLAVE_EVENT && m.wParam == CASHLESS_EV_VEND_REQUEST)
                ++vend_requests_;
    }
    void read_controller_events() {
        for (const VmcEvent &e : vmc_->take_events()) {
            const bool reader = e.address == mdb::kCashless1;
            switch (e.kind) {
                case VmcEventKind::coins_deposited:
                    coins_.credited(static_cast<uint8_t>(e.values[0]), &violations_);
                    break;
                case VmcEventKind::vend_approved: approvals_.heard(&violations_); break;
                case VmcEventKind::vend_denied: denials_.heard(&violations_); break;
                case VmcEventKind::session_begin: sessions_.begun(); break;
                case VmcEventKind::session_end: sessions_.ended(&violations_); break;
                case VmcEventKind::bus_reset: reader_voided(); break;
                case VmcEventKind::offline:
                case VmcEventKind::just_reset:
                case VmcEventKind::vend_timed_out:
                    if (reader) reader_voided();
                    break;
                default: break;
            }
            if (e.kind != VmcEventKind::command_done && e.kind != VmcEventKind::online)
                trace_.add(e.clock / bus_ms(1), "  controller: " + e.text);
        }
    }
    // The controller forgot the reader's session and the answers it had
    // not heard.
    void reader_voided() {
        approvals_.void_waiting();
        denials_.void_waiting();
        sessions_.reader_reset();
    }

    // ---- random steps ----
    void client_step();
    void controller_step();
    void settle();

    std::mt19937 rng_;
    uint32_t window_ = 0;
    VmcPeer *vmc_ = nullptr;
    bool coinpad_up_ = false, cashless_up_ = false;
    bool session_offered_ = false;
    int vend_requests_ = 0;  // VEND REQUESTs the client has not answered
    bool sleeping_ = false;
    Clock::time_point wake_at_{};
    CoinLedger coins_;
    AnswerLedger approvals_{"vend approval"}, denials_{"vend denial"};
    SessionWatch sessions_;
    ActionTrace trace_;
    std::vector<std::string> violations_;
    uint64_t deposits_ = 0, refused_ = 0;
};

void ConservationTest::client_step() {
    const int what = pick(0, 99);
    if (what < 40) {
        const uint8_t type = static_cast<uint8_t>(pick(0, 3));
        const uint32_t routing = static_cast<uint32_t>(pick(0, 1));
        if (MasterAcceptorDeposit(routing, type) == 1) {
            coins_.deposited(type);
            ++deposits_;
            note("deposit type " + std::to_string(type));
        } else {
            const uint32_t error = EngineGetLastError();
            const uint32_t expected = coinpad_up_ ? ENGINE_ERROR_QUEUE_FULL : ENGINE_ERROR_NOT_CREATED;
            if (error != expected)
                violations_.push_back("a refused deposit gave error " + std::to_string(error));
            ++refused_;
            note("deposit refused");
        }
    } else if (what < 43) {
        if (MasterAcceptorReset() == 1) coins_.void_waiting();
        note("coin changer reset by the client");
    } else if (what < 45) {
        if (coinpad_up_)
            destroy(true);
        else
            create_coinpad();
    } else if (what < 47) {
        if (cashless_up_) {
            destroy(false);
            session_offered_ = false;
        } else {
            create_cashless();
        }
    } else if (what < 60) {
        if (!session_offered_) {
            MASTER_SESSION s{};
            s.nFunds = static_cast<uint32_t>(pick(20, 400));
            s.dwMediaId = static_cast<uint32_t>(pick(1, 1 << 30));
            if (MasterBeginSession(&s) == 1) session_offered_ = true;
            note("session offered, funds " + std::to_string(s.nFunds));
        } else if (chance(0.3)) {
            MasterEndSession();
            session_offered_ = false;
            note("session withdrawn by the client");
        }
    } else if (what < 85) {
        if (vend_requests_ <= 0) return;
        --vend_requests_;
        if (chance(0.75)) {
            const uint16_t amount = static_cast<uint16_t>(pick(1, 100));
            if (MasterApproved(&amount) == 1) {
                approvals_.given();
                note("vend approved, " + std::to_string(amount));
            } else {
                note("approval refused by the export");
            }
        } else {
            if (MasterDenied() == 1) denials_.given();
            note("vend denied");
        }
        // A text right behind the answer: the answer must not be lost.
        if (chance(0.5)) {
            MASTER_DISPLAY d{};
            d.nDisplayTime = 2000;
            std::strcpy(d.szText, "THANK YOU");
            MasterDisplay(&d);
            note("display right after the answer");
        }
    } else if (what < 90) {
        MASTER_DISPLAY d{};
        d.nDisplayTime = static_cast<uint32_t>(pick(0, 5000));
        std::strcpy(d.szText, "HELLO");
        MasterDisplay(&d);
        note("display");
    } else if (what < 92) {
        MasterReset();
        note("cashless device reset by the client");
    }
}

void ConservationTest::controller_step() {
    const int what = pick(0, 99);
    const VmcSnapshot s = vmc_->snapshot();
    const VmcDeviceView *r = s.device(mdb::kCashless1);
    if (what < 30) {
        if (!r) return;
        if (r->reader == VmcReaderState::session || r->reader == VmcReaderState::vend_denied) {
            vmc_->vend_request(static_cast<uint32_t>(pick(1, 60)) * 5, static_cast<uint16_t>(pick(1, 40)));
            note("controller: vend request");
        } else if (r->reader == VmcReaderState::vend_approved) {
            if (chance(0.8))
                vmc_->vend_success(static_cast<uint16_t>(pick(1, 40)));
            else
                vmc_->vend_failure();
            note("controller: vend outcome");
        }
    } else if (what < 35) {
        if (r && (r->reader == VmcReaderState::session || r->reader == VmcReaderState::vend_denied)) {
            vmc_->session_complete();
            note("controller: session complete");
        }
    } else if (what < 45) {
        VmcFaults f;
        f.give_up_after = chance(0.5) ? static_cast<uint32_t>(pick(2, 8)) : 0;
        f.ack_delay = chance(0.3) ? bus_ms(static_cast<uint64_t>(pick(1, 8))) : 0;
        // A data answer the controller NAKs or misses is the box's to send
        // again, and the controller's to take once.
        f.skip_acks = chance(0.1) ? 1 : 0;
        f.nak_answers = chance(0.1) ? 1 : 0;
        vmc_->set_faults(f);
        sleeping_ = false;
        note("controller faults: give up after " + std::to_string(f.give_up_after) + ", ACK delay " +
             std::to_string(f.ack_delay / bus_ms(1)) + " ms, skip ACK " +
             std::to_string(f.skip_acks) + ", NAK " + std::to_string(f.nak_answers));
    } else if (what < 50) {
        if (sleeping_) return;
        VmcFaults f;
        f.stop_polling = true;
        vmc_->set_faults(f);
        sleeping_ = true;
        wake_at_ = Clock::now() + std::chrono::milliseconds(pick(100, 2500));
        note("controller sleeps");
    } else if (what < 58) {
        // Commands the roles never answer with data.
        switch (pick(0, 3)) {
            case 0: vmc_->send_command(mdb::kCashless1, 7, {0xFF, 0x01}); break;
            case 1: vmc_->send_command(mdb::kChanger, 6, {}); break;
            case 2: vmc_->send_command(mdb::kChanger, 7, {0x03}); break;
            default: vmc_->send_command(mdb::kCashless1, 6, {0x00}); break;
        }
        note("controller: a command nobody answers with data");
    } else if (what < 61) {
        const uint8_t a = chance(0.5) ? mdb::kChanger : mdb::kCashless1;
        vmc_->reset_device(a);
        if (a == mdb::kCashless1) reader_voided();
        note(std::string("controller resets the ") + (a == mdb::kChanger ? "changer" : "reader"));
    } else if (what < 62) {
        vmc_->bus_reset();
        reader_voided();
        note("controller: bus reset");
    } else if (what < 64) {
        vmc_->request_tube_status();
        note("controller: tube status");
    }
}

// Everything calm again: faults off, the controller awake, the client's
// session withdrawn and both roles up; then the controller must catch up.
void ConservationTest::settle() {
    // Except that the controller gives commands up: one of the commands
    // nobody answers, sent while it was repeating commands for ever, would
    // otherwise hold it at that command for good (the box NAKs the repeats,
    // so the device never even goes offline), and no POLL would ever carry
    // a coin again.  A controller that keeps a bus alive gives such a
    // command up.
    VmcFaults giving_up;
    giving_up.give_up_after = 8;
    vmc_->set_faults(giving_up);
    sleeping_ = false;
    note("settle: faults off");
    if (!coinpad_up_) create_coinpad();
    if (!cashless_up_) create_cashless();
    MasterEndSession();
    session_offered_ = false;
    // Vend requests still open get an answer; the controller finishes its
    // vend (asked again now and then: a vend success can be given up).
    auto vend_success_at = Clock::now();
    const bool caught_up = eventually(
        [&] {
            read_client_messages();
            read_controller_events();
            while (vend_requests_ > 0) {
                --vend_requests_;
                const uint16_t amount = 10;
                if (MasterApproved(&amount) == 1) approvals_.given();
            }
            const VmcSnapshot s = vmc_->snapshot();
            const VmcDeviceView *r = s.device(mdb::kCashless1);
            const VmcDeviceView *c = s.device(mdb::kChanger);
            if (r && r->reader == VmcReaderState::vend_approved && Clock::now() >= vend_success_at) {
                vmc_->vend_success(1);
                vend_success_at = Clock::now() + 2s;
            }
            const bool calm = r && c && r->stage == VmcStage::ready && c->stage == VmcStage::ready &&
                              (r->reader == VmcReaderState::enabled || r->reader == VmcReaderState::disabled);
            return calm && coins_.owed() == 0 && approvals_.owed() == 0 && denials_.owed() == 0;
        },
        60s);
    if (!caught_up) {
        const VmcSnapshot s = vmc_->snapshot();
        const VmcDeviceView *r = s.device(mdb::kCashless1);
        violations_.push_back("after settling: " + std::to_string(coins_.owed()) + " coins, " +
                              std::to_string(approvals_.owed()) + " approvals, " +
                              std::to_string(denials_.owed()) + " denials never reached the controller; reader " +
                              (r ? vmc_reader_state_name(r->reader) : "?") + ", stage " +
                              (r ? vmc_stage_name(r->stage) : "?"));
    }
}

// What the controller's own log kept (its last exchanges), one per line:
// what a failure needs to tell whether a message went on the bus.
std::string exchanges_text(const VmcPeer &vmc) {
    std::string out;
    char line[64];
    for (const VmcExchange &x : vmc.exchanges()) {
        std::snprintf(line, sizeof line, "%9.3f ms %02X%s", static_cast<double>(x.clock) / bus_ms(1),
                      x.address, x.repeat ? " again" : "");
        out += line;
        out += " >";
        for (uint16_t c : x.sent) {
            std::snprintf(line, sizeof line, " %03X", c);
            out += line;
        }
        out += " <";
        for (uint16_t c : x.received) {
            std::snprintf(line, sizeof line, " %03X", c);
            out += line;
        }
        out += std::string(" ") + vmc_outcome_name(x.outcome);
        if (x.reply >= 0) {
            std::snprintf(line, sizeof line, " reply %02X", x.reply);
            out += line;
        }
        out += "\n";
    }
    return out;
}

}  // namespace

TEST_F(ConservationTest, MoneyAddsUpUnderRandomClientAndController) {
    const ScenarioRun run = scenario_run("conservation");
    const uint64_t seed = run.seed;
    const uint64_t seconds = run.seconds;
    RecordProperty("seed", std::to_string(seed));
    rng_.seed(static_cast<std::mt19937::result_type>(seed));

    MachineOptions m;
    m.vmc = true;
    m.vmc_options.changer = true;
    m.vmc_options.cashless = true;
    m.vmc_options.exchange_limit = 100;  // the controller's own log stays small
    m.vmc_options.event_limit = 100000;
    build(m);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(DownloadTarget(0, 25), 1u);
    ASSERT_EQ(WindowCreate(&window_), 1u);
    vmc_ = machine_->vmc();
    const int threads_before = thread_count();

    create_coinpad();
    create_cashless();
    if (HasFatalFailure()) return;
    const uint64_t end_ms = now_ms() + seconds * 1000;
    while (now_ms() < end_ms && violations_.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(5, 150)));
        if (sleeping_ && Clock::now() >= wake_at_) {
            vmc_->set_faults(VmcFaults{});
            sleeping_ = false;
            note("controller wakes");
        }
        read_client_messages();
        if (chance(0.6))
            client_step();
        else
            controller_step();
        if (HasFatalFailure()) break;
        read_controller_events();
    }
    if (violations_.empty() && !HasFatalFailure()) settle();

    // Every role stops within its bound and leaves no thread behind.
    if (coinpad_up_) destroy(true);
    if (cashless_up_) destroy(false);
    if (!eventually([&] { return thread_count() <= threads_before; }, 30s))
        violations_.push_back("threads left after every Destroy: " + std::to_string(thread_count()) +
                              ", " + std::to_string(threads_before) + " before");

    // Data answers the controller NAKed or missed (each to be sent again).
    uint64_t naked = 0, missed = 0;
    for (const VmcDeviceView &d : vmc_->snapshot().devices) {
        naked += d.counters.naks_sent;
        missed += d.counters.missed_answers;
    }
    std::printf("conservation: %llu deposits (%llu refused), %llu coins credited, %llu sessions, "
                "%llu approvals heard, %llu denials heard; %llu data answers NAKed and %llu "
                "missed by the controller\n",
                static_cast<unsigned long long>(deposits_), static_cast<unsigned long long>(refused_),
                static_cast<unsigned long long>(coins_.credited_count()),
                static_cast<unsigned long long>(sessions_.sessions()),
                static_cast<unsigned long long>(approvals_.heard_count()),
                static_cast<unsigned long long>(denials_.heard_count()),
                static_cast<unsigned long long>(naked), static_cast<unsigned long long>(missed));
    std::string all;
    for (const std::string &v : violations_) all += "  " + v + "\n";
    if (!violations_.empty() && vmc_) all += "controller's last exchanges:\n" + exchanges_text(*vmc_);
    EXPECT_TRUE(violations_.empty()) << "seed " << seed << " (VENDLINK_SEED=" << seed
                                     << " to repeat):\n"
                                     << all << "last actions:\n"
                                     << trace_.text();
}

}  // namespace vendlink::sim::test
