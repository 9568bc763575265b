// Faults end to end: the box pulled out or its firmware stopped while each
// role runs, MDB peripherals that misbehave under the MDB master, a
// controller that puts rubbish on the changer emulation's bus, and client
// processes killed or racing over the shared MDB master.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/atom_names.h"
#include "engine/global_atom.h"
#include "engine/role.h"
#include "roles/executive/exe_master.h"
#include "roles/executive/exe_slave.h"
#include "roles/mdb_master/mdb_master.h"
#include "roles/mdb_slave/master_acceptor_exports.h"
#include "roles/mdb_slave/mdb_coinpad.h"
#include "sim/ezusb/chip.h"
#include "sim/peers/changer_peer.h"
#include "sim/peers/exe_payment_peer.h"
#include "sim/peers/vmc_peer.h"
#include "support/machine_test.h"
#include "support/records.h"
#include "support/scripted_usb.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Threads of this process now (the box's own and the test's included).
int thread_count() {
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/task")) {
        while (const dirent *e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// How long Destroy may take when the box is gone or silent: the stop
// sequence's transfers each give up after the plain transfer time-out,
// the reader gives up its wait for the stop echo, and Destroy waits for
// the role thread.  Generous on purpose: this only tells "returned" from
// "hangs".
constexpr auto kPlainTransferTimeout = 2s;
constexpr auto kDestroyBound =
    Role::kThreadWait + Role::kEchoWait + 4 * kPlainTransferTimeout + 10s;

class FaultE2E : public MachineTest {
public:
    // The machine with the firmware downloaded and a window for the
    // notifications.
    void start(MachineOptions m) {
        m.trace = true;
        build(m);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(DownloadTarget(0, 25), 1u);
        ASSERT_EQ(WindowCreate(&window_), 1u);
    }
    void TearDown() override {
        MasterAcceptorDestroy();
        MasterDestroy();
        for (int i = 0; i < 3; ++i) {
            ReaderDestroy();
            AcceptorDestroy();
            BillDestroy();
        }
        VMCDestroy();
        ExecutiveDestroy();
        if (window_) WindowDestroy(window_);
        MachineTest::TearDown();
    }

    // Takes notifications until (message, wparam) came; others are dropped.
    bool wait_message(uint32_t message, uint32_t wparam, std::chrono::seconds limit = 20s,
                      WINDOW_MESSAGE *out = nullptr) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            WINDOW_MESSAGE m;
            if (!WindowGetMessage(window_, &m, 50)) continue;
            if (m.message == message && m.wParam == wparam) {
                if (out) *out = m;
                return true;
            }
        }
        return false;
    }
    void drain() {
        WINDOW_MESSAGE m;
        while (WindowGetMessage(window_, &m, 0)) {
        }
    }
    // Waits for the controller to report a coin of `type`.
    bool vmc_saw_coin(uint8_t type, std::chrono::seconds limit = 20s) {
        return eventually(
            [&] {
                for (const VmcEvent &e : machine_->vmc()->take_events())
                    if (e.kind == VmcEventKind::coins_deposited && e.values[0] == type) return true;
                return false;
            },
            limit);
    }
    bool vmc_changer_ready() {
        return eventually([&] {
            const VmcSnapshot s = machine_->vmc()->snapshot();
            const VmcDeviceView *d = s.device(mdb::kChanger);
            return d && d->stage == VmcStage::ready;
        }, 20s);
    }
    // The end of the buses' trace, for failure messages.
    std::string trace() {
        const auto lines = machine_->take_trace();
        std::string out;
        for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
            out += format_trace_line(lines[i]) + "\n";
        return out;
    }
    std::shared_ptr<EmulatedBox> box() { return box_; }
    EmulatedMachine &machine() { return *machine_; }

    uint32_t window_ = 0;
};

// ---------------------------------------------------------------------------
// The box pulled out, or its firmware stopped, while a role runs.

struct RoleCase {
    const char *name;
    MachineOptions (*machine)();
    uint32_t (*create)(FaultE2E &);
    // One coin or one exchange through the running role (`round` tells
    // the rounds apart, so that each needs news of its own).
    bool (*works)(FaultE2E &, int round);
    uint32_t (*destroy)();
    // The role object, where the library has a handle for tests.
    std::shared_ptr<Role> (*instance)();
};

enum class Cut { unplug, halt };

void PrintTo(const RoleCase &c, std::ostream *os) { *os << c.name; }
void PrintTo(Cut c, std::ostream *os) { *os << (c == Cut::unplug ? "unplugged" : "firmware stopped"); }

MachineOptions changer_vmc() {
    MachineOptions m;
    m.vmc = true;
    m.vmc_options.changer = true;
    m.trace = true;
    m.vmc_options.cashless = false;
    return m;
}
MachineOptions cashless_vmc() {
    MachineOptions m;
    m.vmc = true;
    m.vmc_options.changer = false;
    m.vmc_options.cashless = true;
    return m;
}
MachineOptions changer_peer() {
    MachineOptions m;
    m.changer = true;
    return m;
}
MachineOptions exe_vending() {
    MachineOptions m;
    m.exe_vending = true;
    return m;
}
MachineOptions exe_payment() {
    MachineOptions m;
    m.exe_payment = true;
    return m;
}

const RoleCase kRoles[] = {
    {"CoinChanger", changer_vmc,
     [](FaultE2E &) {
         const MASTER_ACCEPTOR_CONFIG c = vendlink::test::panel_record();
         return MasterAcceptorCreate(&c);
     },
     [](FaultE2E &t, int round) {
         const auto type = static_cast<uint8_t>(round % 4);
         return t.vmc_changer_ready() && MasterAcceptorDeposit(0, type) == 1 &&
                t.vmc_saw_coin(type);
     },
     MasterAcceptorDestroy, [] { return std::shared_ptr<Role>(coinpad_instance().get()); }},
    {"CashlessDevice", cashless_vmc,
     [](FaultE2E &t) {
         MASTER_CONFIG c{};
         c.hWnd = t.window_;
         c.nFeatureLevel = 3;
         c.wCountryCode = 0x1978;
         c.nScaleFactor = 5;
         c.nDecimalPlaces = 2;
         c.nMaxResponseTime = 5;
         std::memcpy(c.szManufacturer, "QFM", 4);
         return MasterCreate(&c);
     },
     [](FaultE2E &t, int) {
         return t.wait_message(WM_CASHLESS_SLAVE_EVENT, CASHLESS_EV_READER_ENABLED, 30s);
     },
     MasterDestroy, nullptr},  // the family keeps its instance to itself
    {"MdbMaster", changer_peer,
     [](FaultE2E &t) {
         MDB_MASTER_CONFIG c{};
         c.hWnd = t.window_;
         return AcceptorCreate(&c);
     },
     [](FaultE2E &t, int round) {
         if (!t.wait_message(WM_ACCEPTOR_EVENT, ACCEPTOR_EV_READY, 30s)) return false;
         ACCEPTOR_ENABLE all{0xFFFF, 0xFFFF};
         if (AcceptorEnable(&all) != 1) return false;
         if (!eventually([&] { return t.machine().changer()->records().coin_enable == 0xFFFF; }))
             return false;
         t.machine().changer()->insert_coin(static_cast<uint8_t>(round % 4));
         return t.wait_message(WM_ACCEPTOR_EVENT, ACCEPTOR_EV_FUNDS);
     },
     AcceptorDestroy, [] { return std::shared_ptr<Role>(mdb_master_or_fail()); }},
    {"ExecutiveMaster", exe_vending,
     [](FaultE2E &t) {
         VMC_CONFIG c{};
         c.hWnd = t.window_;
         c.nLinkTiming = 16;
         c.nScaleFactor = 5;
         c.nDecimalPoint = 2;
         c.nVendTimeout = 30;
         return VMCCreate(&c);
     },
     [](FaultE2E &t, int) {
         return t.wait_message(WM_EXE_MASTER_EVENT, EXE_MASTER_EV_CREDIT_SENT, 30s);
     },
     VMCDestroy, [] { return std::shared_ptr<Role>(exe_master_instance().get()); }},
    {"ExecutiveSlave", exe_payment,
     [](FaultE2E &t) {
         EXECUTIVE_CONFIG c{};
         c.hWnd = t.window_;
         return ExecutiveCreate(&c);
     },
     [](FaultE2E &t, int round) {
         if (ExecutiveControl(0) != 1) return false;
         const auto credit = static_cast<uint32_t>(100 * (round + 1));
         t.machine().exe_payment()->set_credit(credit);
         const auto end = Clock::now() + 30s;
         while (Clock::now() < end) {
             WINDOW_MESSAGE m;
             EXECUTIVE_DISPLAY d{};
             if (t.wait_message(WM_EXE_SLAVE_EVENT, EXE_SLAVE_EV_DISPLAY, 1s, &m) &&
                 ExecutiveGetDisplay(&d) == 1 && d.nCredit == credit)
                 return true;
         }
         return false;
     },
     ExecutiveDestroy, [] { return std::shared_ptr<Role>(exe_slave_instance().get()); }},
};

class RoleCutTest : public FaultE2E,
                    public ::testing::WithParamInterface<std::tuple<RoleCase, Cut>> {};

TEST_P(RoleCutTest, DestroyReturnsAndTheRoleWorksAgainOnAFreshDownload) {
    const RoleCase &rc = std::get<0>(GetParam());
    const Cut cut = std::get<1>(GetParam());
    start(rc.machine());
    if (IsSkipped() || HasFatalFailure()) return;
    const int threads_before = thread_count();

    ASSERT_EQ(rc.create(*this), 1u);
    ASSERT_TRUE(rc.works(*this, 0)) << "the role never worked\n" << trace();
    machine().take_trace();
    std::shared_ptr<Role> role = rc.instance ? rc.instance() : nullptr;
    if (rc.instance) {
        ASSERT_TRUE(role);
    }

    if (cut == Cut::unplug) {
        box()->unplug();
    } else {
        // The 8051 stops on a fault (the box's stop_on_fault): the USB core
        // still takes transfers, but nothing answers them any more.
        box()->with_chip([](ezusb::EzUsbChip &chip) {
            chip.cpu().report_fault(Fault::other, "stopped by the test");
        });
    }

    const auto t0 = Clock::now();
    EXPECT_EQ(rc.destroy(), 1u);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    RecordProperty("destroy_ms", static_cast<int>(took.count()));
    std::printf("[ %s ] Destroy took %lld ms\n", rc.name, static_cast<long long>(took.count()));
    EXPECT_LT(took, kDestroyBound);
    if (role) {
        EXPECT_TRUE(role->HasEnded());
        EXPECT_EQ(role->RunningWorkers(), 0);
        role.reset();  // the last reference: ASan sees any later touch
    }
    EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }))
        << thread_count() << " threads, " << threads_before << " before the role";

    // The box back at its loader, the firmware downloaded again, the same
    // role created again.
    const uint32_t generation = box()->presence().generation;
    if (cut == Cut::unplug) {
        box()->replug();
        ASSERT_TRUE(box()->wait_listed(VENDLINK_PRODUCT_LOADER, 10s, generation));
    }
    ASSERT_EQ(DownloadTarget(0, 25), 1u);
    ASSERT_TRUE(box()->wait_listed(VENDLINK_PRODUCT_FIRMWARE, 10s, generation))
        << "the firmware runs again but the box never came back";
    drain();
    ASSERT_EQ(rc.create(*this), 1u);
    EXPECT_TRUE(rc.works(*this, 1)) << "the role did not work again\n" << trace();
    EXPECT_EQ(rc.destroy(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, RoleCutTest,
    ::testing::Combine(::testing::ValuesIn(kRoles), ::testing::Values(Cut::unplug, Cut::halt)),
    [](const auto &tp) {
        return std::string(std::get<0>(tp.param).name) +
               (std::get<1>(tp.param) == Cut::unplug ? "Unplugged" : "FirmwareStopped");
    });

// ---------------------------------------------------------------------------
// MDB peripherals that misbehave under the MDB master (Acceptor*).

std::vector<uint16_t> long_message() {
    // More than a 64-byte packet of bytes, a mode bit at the end as if it
    // were one answer.
    std::vector<uint16_t> chars(70, 0x5A);
    chars.back() |= 0x100;
    return chars;
}

struct PeerFaultCase {
    const char *name;
    MdbPeripheralFaults faults;
    // The fault takes the changer offline: the test waits for it, clears
    // the fault and waits for it to come back.  Otherwise a coin goes in
    // while the fault holds.
    bool goes_offline;
};

void PrintTo(const PeerFaultCase &c, std::ostream *os) { *os << c.name; }

MdbPeripheralFaults faults_of(void (*set)(MdbPeripheralFaults &)) {
    MdbPeripheralFaults f;
    set(f);
    return f;
}

const PeerFaultCase kPeerFaults[] = {
    {"Silent", faults_of([](MdbPeripheralFaults &f) { f.silent = true; }), true},
    // Later than the bus allows: the firmware reports the time-out, and the
    // host still takes an answer that follows within its grace after that
    // report - the changer is heard, late, and each coin counts once.
    {"AnswersTooLate", faults_of([](MdbPeripheralFaults &f) { f.answer_delay = bus_us(6000); }),
     false},
    {"SlowButInTime", faults_of([](MdbPeripheralFaults &f) { f.answer_delay = bus_us(4900); }),
     false},
    {"NakStorm", faults_of([](MdbPeripheralFaults &f) { f.nak_next = 30; }), false},
    {"WrongChecksums", faults_of([](MdbPeripheralFaults &f) { f.bad_checksum_next = 5; }), false},
    {"GarbageBytes",
     faults_of([](MdbPeripheralFaults &f) { f.garbage = {0x13, 0xFF, 0x100, 0x42, 0x1AA}; }),
     false},
    {"AnswersLongerThan36Bytes", faults_of([](MdbPeripheralFaults &f) { f.long_next = 3; }),
     false},
    {"MessageLongerThan64Bytes", faults_of([](MdbPeripheralFaults &f) { f.garbage = long_message(); }),
     false},
};

class PeerFaultTest : public FaultE2E, public ::testing::WithParamInterface<PeerFaultCase> {
protected:
    uint32_t funds() {
        uint32_t f = 0;
        return AcceptorFunds(&f) == 1 ? f : 0xFFFFFFFFu;
    }
    bool funds_become(uint32_t want) {
        return eventually([&] { return funds() == want; }, 20s);
    }
    uint32_t credit(uint8_t type) {
        const ChangerConfig c = machine().changer()->config();
        return uint32_t{c.coin_credit[type]} * c.scaling_factor;
    }
    void ready_and_enabled() {
        ASSERT_TRUE(wait_message(WM_ACCEPTOR_EVENT, ACCEPTOR_EV_READY, 30s));
        ACCEPTOR_ENABLE all{0xFFFF, 0xFFFF};
        ASSERT_EQ(AcceptorEnable(&all), 1u);
        ASSERT_TRUE(eventually([&] { return machine().changer()->records().coin_enable == 0xFFFF; }));
    }
};

TEST_P(PeerFaultTest, NoCrashTheLinkRecoversAndEveryCoinIsCreditedOnce) {
    const PeerFaultCase &pc = GetParam();
    start(changer_peer());
    if (IsSkipped() || HasFatalFailure()) return;
    MDB_MASTER_CONFIG c{};
    c.hWnd = window_;
    // Offline after 4 unanswered commands, tried again every third turn:
    // the same rules as the defaults, in less time.
    c.nFailLimit = 3;
    c.nRetryPeriod = 2;
    ASSERT_EQ(AcceptorCreate(&c), 1u);
    ready_and_enabled();
    if (HasFatalFailure()) return;
    auto master = mdb_master_or_fail();
    ASSERT_TRUE(master);
    ChangerPeer &changer = *machine().changer();

    changer.insert_coin(1);
    ASSERT_TRUE(funds_become(credit(1)));
    uint32_t expected = credit(1);

    changer.set_faults(pc.faults);
    if (pc.goes_offline) {
        ASSERT_TRUE(eventually([&] { return !master->link(MasterFamily::changer).IsOnline(); }, 20s))
            << "the changer never went offline\n" << trace();
        // Its next try starts the changer over: not ready, nothing to spend.
        EXPECT_TRUE(eventually([&] { return funds() == 0xFFFFFFFFu; }));
        drain();
        changer.set_faults(MdbPeripheralFaults{});
        ASSERT_TRUE(wait_message(WM_ACCEPTOR_EVENT, ACCEPTOR_EV_READY, 30s)) << "never came back";
        EXPECT_TRUE(master->link(MasterFamily::changer).IsOnline());
        ACCEPTOR_ENABLE all{0xFFFF, 0xFFFF};
        ASSERT_EQ(AcceptorEnable(&all), 1u);
        ASSERT_TRUE(eventually([&] { return changer.records().coin_enable == 0xFFFF; }));
        expected = 0;  // a changer that starts over starts from no funds
        ASSERT_TRUE(funds_become(expected));
    }
    // A coin while the fault holds (or right after the changer came back).
    changer.insert_coin(3);
    expected += credit(3);
    ASSERT_TRUE(funds_become(expected)) << "funds " << funds() << ", expected " << expected << "\n"
                                        << trace();
    // Another after it: a coin credited twice would show here.
    changer.insert_coin(2);
    expected += credit(2);
    ASSERT_TRUE(funds_become(expected)) << "funds " << funds() << ", expected " << expected << "\n"
                                        << trace();
    EXPECT_TRUE(eventually([&] { return master->link(MasterFamily::changer).IsOnline(); }));
    const ChangerRecords r = changer.records();
    ASSERT_EQ(r.coins.size(), 3u);
    for (const auto &coin : r.coins) EXPECT_NE(coin.route, ChangerRecords::CoinRoute::rejected);
}

INSTANTIATE_TEST_SUITE_P(Changer, PeerFaultTest, ::testing::ValuesIn(kPeerFaults),
                         [](const auto &tp) { return std::string(tp.param.name); });

// ---------------------------------------------------------------------------
// A controller that puts rubbish on the changer emulation's bus between its
// valid POLLs: the firmware's buffers hold (the box's overrun check halts
// the 8051 on a write past an endpoint buffer; TearDown looks) and coins
// still reach the controller.

std::vector<uint16_t> block_for_changer_longer_than_64() {
    std::vector<uint16_t> chars{0x10B};  // the changer's POLL address
    for (int i = 0; i < 80; ++i) chars.push_back(static_cast<uint16_t>(i * 7 & 0xFF));
    return chars;
}
std::vector<uint16_t> mode_bytes_only() {
    std::vector<uint16_t> chars;
    for (int i = 0; i < 70; ++i) chars.push_back(static_cast<uint16_t>(0x108 + (i & 7)));
    return chars;
}

struct ControllerFaultCase {
    const char *name;
    VmcFaults faults;
};

void PrintTo(const ControllerFaultCase &c, std::ostream *os) { *os << c.name; }

VmcFaults vmc_faults(void (*set)(VmcFaults &)) {
    VmcFaults f;
    set(f);
    return f;
}

const ControllerFaultCase kControllerFaults[] = {
    {"GarbageBytes", vmc_faults([](VmcFaults &f) { f.garbage = {0x55, 0xAA, 0x00, 0x1FF, 0x13}; })},
    {"WrongChecksums", vmc_faults([](VmcFaults &f) { f.bad_checksums = 5; })},
    {"BlockLongerThan64Bytes",
     vmc_faults([](VmcFaults &f) { f.garbage = block_for_changer_longer_than_64(); })},
    {"AddressBytesOnly", vmc_faults([](VmcFaults &f) { f.garbage = mode_bytes_only(); })},
};

class ControllerFaultTest : public FaultE2E,
                            public ::testing::WithParamInterface<ControllerFaultCase> {};

TEST_P(ControllerFaultTest, BuffersHoldAndCoinsStillArrive) {
    start(changer_vmc());
    if (IsSkipped() || HasFatalFailure()) return;
    const MASTER_ACCEPTOR_CONFIG config = vendlink::test::panel_record();
    ASSERT_EQ(MasterAcceptorCreate(&config), 1u);
    ASSERT_TRUE(vmc_changer_ready());
    VmcPeer &vmc = *machine().vmc();
    int64_t credit = 0;
    // Rubbish blocks sent so far, and whether the controller has gone on
    // with a few commands of its own since the last one (by then the box
    // has forwarded the rubbish and the role has seen it).
    auto rubbish_sent = [&] {
        size_t n = 0;
        for (const VmcExchange &x : vmc.exchanges()) n += x.outcome == VmcOutcome::sent_only;
        return n;
    };
    auto settled_after_rubbish = [&] {
        const std::vector<VmcExchange> all = vmc.exchanges();
        size_t after = 0;
        for (const VmcExchange &x : all) after = x.outcome == VmcOutcome::sent_only ? 0 : after + 1;
        return after >= 3;
    };
    for (uint8_t type = 0; type < 4; ++type) {
        // The rubbish first, then the coin: the box has no way to repeat a
        // reply that the controller talks over (it never waits for the
        // controller's ACK), so a coin whose reply the rubbish cut off
        // would be lost however the buffers hold.
        const size_t before = rubbish_sent();
        vmc.set_faults(GetParam().faults);
        if (!GetParam().faults.garbage.empty()) {
            ASSERT_TRUE(eventually([&] { return rubbish_sent() > before && settled_after_rubbish(); }));
        }
        ASSERT_EQ(MasterAcceptorDeposit(0, type), 1u);
        credit += config.abCoinCredit[type];
        ASSERT_TRUE(vmc_saw_coin(type)) << "coin " << int(type) << " never arrived\n" << trace();
        EXPECT_EQ(box()->fault().kind, Fault::none) << box()->fault().what;
    }
    EXPECT_EQ(vmc.snapshot().credit, credit) << "a coin was lost or counted twice";
}

INSTANTIATE_TEST_SUITE_P(CoinChanger, ControllerFaultTest, ::testing::ValuesIn(kControllerFaults),
                         [](const auto &tp) { return std::string(tp.param.name); });

// ---------------------------------------------------------------------------
// Processes over the shared MDB master: each child runs its own client of
// the library against a scripted box that answers like the firmware, on
// the shared interface 256 (the box with product id 0x100), counting its
// families in this test's own atom table.

constexpr uint32_t kSharedIndex = 256;

struct ScriptedClient {
    ScriptedClient()
        : backend(std::make_shared<vendlink::test::ScriptedBackend>()),
          box(backend->add_box(kSharedIndex)),
          model(vendlink::test::install_firmware_model(*box, true)),
          scope(backend) {}
    // The box was put in the MDB master mode.
    bool master_mode_selected() const {
        for (const auto &w : box->writes(0x01))
            if (w.size() == 2 && w[0] == 2 && (w[1] & MODE_MDB_MASTER)) return true;
        return false;
    }
    std::shared_ptr<vendlink::test::ScriptedBackend> backend;
    std::shared_ptr<vendlink::test::ScriptedBox> box;
    std::shared_ptr<vendlink::test::FirmwareModel> model;
    vendlink::test::BackendScope scope;
};

MDB_MASTER_CONFIG shared_record() {
    MDB_MASTER_CONFIG c{};
    c.nDevice = kSharedIndex;
    return c;
}

// Waits for a child; false when it is still running at the limit (then it
// is killed).
bool reap(pid_t pid, int *status, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        const pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0) return false;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, status, 0);
    return false;
}

class SharedMasterProcesses : public ::testing::Test {
protected:
    OwnAtomTable atoms_;
    const std::string name_ = master_atom_name(kSharedIndex);
};

TEST_F(SharedMasterProcesses, AKilledHolderBlocksTheNextStartUntilEngineReset) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        ScriptedClient client;
        const MDB_MASTER_CONFIG c = shared_record();
        if (ReaderCreate(&c) != 1) ::_exit(2);
        if (!eventually([&] { return client.master_mode_selected(); })) ::_exit(3);
        const char ready = 'r';
        if (::write(fds[1], &ready, 1) != 1) ::_exit(4);
        for (;;) ::pause();  // holds the master until killed
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char ready = 0;
    const bool held = ::poll(&p, 1, 20000) == 1 && ::read(fds[0], &ready, 1) == 1;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(held) << "the child never held the master (status " << status << ")";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(atoms::count(name_), 1u) << "the dead holder's count stays";

    ScriptedClient client;
    const MDB_MASTER_CONFIG c = shared_record();
    // The count held elsewhere: Create is refused, starts nothing and
    // takes no count.
    EngineSetLastError(0);
    EXPECT_EQ(ReaderCreate(&c), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_BUSY);
    EXPECT_EQ(mdb_master_or_fail(), nullptr);
    EXPECT_EQ(atoms::count(name_), 1u);
    EXPECT_EQ(ReaderDestroy(), 0u);

    // EngineReset drops the leftover reference, and the next Create runs
    // the master.
    ASSERT_EQ(EngineReset(), 1u);
    EXPECT_EQ(atoms::count(name_), 0u);
    ASSERT_EQ(ReaderCreate(&c), 1u);
    auto master = mdb_master_or_fail();
    ASSERT_TRUE(master);
    EXPECT_TRUE(master->HasStarted());
    EXPECT_TRUE(eventually([&] { return client.master_mode_selected(); }));
    EXPECT_EQ(atoms::count(name_), 1u);
    EXPECT_EQ(ReaderDestroy(), 1u);
    EXPECT_TRUE(master->HasEnded());
    EXPECT_EQ(master->RunningWorkers(), 0);
    EXPECT_EQ(atoms::count(name_), 0u);
}

// What a racing child reports with its exit status.
enum RaceExit : int {
    race_ok = 0,
    race_create_failed = 10,
    race_destroy_failed = 11,
    race_master_left_running = 12,
};

int race(unsigned seed, int rounds) {
    ScriptedClient client;
    const MDB_MASTER_CONFIG c = shared_record();
    uint32_t (*const creates[])(const MDB_MASTER_CONFIG *) = {ReaderCreate, AcceptorCreate,
                                                              BillCreate};
    uint32_t (*const destroys[])() = {ReaderDestroy, AcceptorDestroy, BillDestroy};
    for (int i = 0; i < rounds; ++i) {
        seed = seed * 1103515245u + 12345u;
        const unsigned first = (seed >> 16) % 3, second = (first + 1 + (seed >> 20) % 2) % 3;
        const bool two = (seed >> 24) & 1;
        // While the other process runs the master, ours is refused (and
        // so must not be destroyed); nothing else may fail.
        EngineSetLastError(0);
        if (creates[first](&c) != 1) {
            if (EngineGetLastError() != ENGINE_ERROR_BUSY) return race_create_failed;
            continue;
        }
        if (two && creates[second](&c) != 1) return race_create_failed;
        if ((seed >> 25) & 1) std::this_thread::sleep_for(std::chrono::microseconds(seed % 3000));
        if (two && destroys[second]() != 1) return race_destroy_failed;
        if (destroys[first]() != 1) return race_destroy_failed;
    }
    // Every family given back: no master of this process may still drive
    // the box.
    auto m = mdb_master_or_fail();
    if (m && m->HasStarted() && !m->HasEnded()) return race_master_left_running;
    return race_ok;
}

TEST_F(SharedMasterProcesses, TwoProcessesRacingCreateAndDestroyLeaveNoCount) {
    constexpr int kRounds = 150;
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        children[i] = ::fork();
        ASSERT_GE(children[i], 0);
        if (children[i] == 0) ::_exit(race(0x5EED0u + static_cast<unsigned>(i), kRounds));
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_TRUE(reap(pid, &status, 240s)) << "a racing child hangs";
        ASSERT_TRUE(WIFEXITED(status)) << "a racing child crashed: status " << status;
        EXPECT_EQ(WEXITSTATUS(status), race_ok);
    }
    EXPECT_EQ(atoms::count(name_), 0u);
}

}  // namespace
}  // namespace vendlink::sim::test
