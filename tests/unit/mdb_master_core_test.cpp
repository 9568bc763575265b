// The MDB master core at the USB seam: the start packets, framing and the
// answer rules, link supervision, the cycle's gating, notifications, and
// the sharing of one role between the three families (and processes)
// through the shared-master atom.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "engine/atom_names.h"
#include "engine/global_atom.h"
#include "roles/mdb_master/link_state.h"
#include "roles/mdb_master/mdb_master.h"
#include "support/fixtures.h"
#include "support/own_atom_table.h"
#include "support/timer_clock.h"
#include "vendlink.h"

using namespace vendlink;
using namespace vendlink::test;
using namespace std::chrono_literals;

namespace {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

MDB_MASTER_CONFIG record(uint32_t timeout = 0, uint32_t window = 0, uint32_t user = 0) {
    MDB_MASTER_CONFIG c{};
    c.dwUserData = user;
    c.hWnd = window;
    c.nAnswerTimeout = timeout;
    c.nPollInterval = 5;  // quick cycles keep the tests short
    return c;
}

uint8_t checksum(const Bytes &b, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + b[i]);
    return s;
}

class MasterCore : public ScriptedTest {
protected:
    void SetUp() override {
        ScriptedTest::SetUp();
        table_ = std::make_unique<OwnAtomTable>("vendlink-master-test-");
        box_ = backend_->add_box(0x1002);
        model_ = install_firmware_model(*box_, true);
        EngineSetLastError(0);
    }
    void TearDown() override {
        // Whatever a test left created is destroyed, one family at a time.
        for (int i = 0; i < 6; ++i) {
            ReaderDestroy();
            AcceptorDestroy();
            BillDestroy();
        }
        for (uint32_t w : windows_) WindowDestroy(w);
        table_.reset();
        ScriptedTest::TearDown();
    }
    // Peripherals answering as `answers` says per address (nothing: silent).
    void peripherals(std::function<Bytes(const Bytes &)> f) {
        model_->mdb_peripherals = std::move(f);
    }
    // The commands written on pipe 6 so far.
    std::vector<Bytes> commands() { return box_->writes(0x07); }
    std::vector<Bytes> commands_to(uint8_t address) {
        std::vector<Bytes> out;
        for (const Bytes &c : commands())
            if (c.size() > 1 && (c[0] & 0xF8) == address) out.push_back(c);
        return out;
    }
    uint32_t window() {
        uint32_t w = 0;
        EXPECT_EQ(WindowCreate(&w), 1u);
        windows_.push_back(w);
        return w;
    }
    std::vector<WINDOW_MESSAGE> messages(uint32_t w) {
        std::vector<WINDOW_MESSAGE> out;
        WINDOW_MESSAGE m;
        while (WindowGetMessage(w, &m, 0)) out.push_back(m);
        return out;
    }
    uint32_t atom_count(uint32_t index = 0) { return atoms::count(master_atom_name(index)); }

    std::unique_ptr<OwnAtomTable> table_;
    std::shared_ptr<ScriptedBox> box_;
    std::shared_ptr<FirmwareModel> model_;
    std::vector<uint32_t> windows_;
};

}  // namespace

TEST(MasterLinkState, OfflineAfterTheLimitThenOneTryInElevenAndBackAtOnce) {
    LinkState link;
    link.Init(10, 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(link.CheckSend(), LinkState::Send::send);
        EXPECT_FALSE(link.Update(0));
        EXPECT_TRUE(link.IsOnline()) << i;
    }
    EXPECT_FALSE(link.Update(0));  // the 11th unanswered command
    EXPECT_FALSE(link.IsOnline());
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 10; ++i) EXPECT_EQ(link.CheckSend(), LinkState::Send::skip);
        EXPECT_EQ(link.CheckSend(), LinkState::Send::reset_then_send);
        EXPECT_FALSE(link.Update(0));
        EXPECT_FALSE(link.IsOnline());
    }
    for (int i = 0; i < 10; ++i) link.CheckSend();
    EXPECT_EQ(link.CheckSend(), LinkState::Send::reset_then_send);
    EXPECT_TRUE(link.Update(3));
    EXPECT_TRUE(link.IsOnline());
    EXPECT_EQ(link.failures(), 0u);
    EXPECT_EQ(link.CheckSend(), LinkState::Send::send);
}

TEST_F(MasterCore, StartSendsTheAnswerTimerThenTheMode) {
    struct Case {
        uint32_t timeout;
        Bytes timer;
    };
    // The box's slave end-of-message value (read with the status command)
    // goes back unchanged beside the answer time-out: a slave role on the
    // same box keeps its 2 ms.
    for (const Case &c : {Case{0, {0x04, 0xE0, 0xBF, 0xB1, 0xDF}},
                          Case{16, {0x04, 0xE0, 0xBF, 0x05, 0xFF}},
                          Case{17, {0x04, 0xE0, 0xBF, 0x00, 0x00}}}) {
        SCOPED_TRACE(c.timeout);
        box_->clear_records();
        MDB_MASTER_CONFIG cfg = record(c.timeout);
        ASSERT_EQ(BillCreate(&cfg), 1u);
        ASSERT_TRUE(box_->wait_for_writes(0x01, 3, 5s));
        const auto w = box_->writes(0x01);
        EXPECT_EQ(w[0], (Bytes{0x01}));
        EXPECT_EQ(w[1], c.timer);
        EXPECT_EQ(w[2], (Bytes{0x02, 0x80}));
        ASSERT_EQ(BillDestroy(), 1u);
        EXPECT_EQ(box_->writes(0x01).back(), (Bytes{0x03, 0x80, 0xAA}));
    }
}

TEST_F(MasterCore, FramesCommandsAndTakesTheAnswerRules) {
    // The validator's first answer has a wrong checksum, later ones are
    // good: one NAK, and the link stays online.
    std::atomic<int> calls{0};
    peripherals([&](const Bytes &cmd) -> Bytes {
        if ((cmd[0] & 0xF8) != 0x30) return {};
        if (calls++ == 0) return {0x06, 0x07};  // checksum should be 0x06
        return {0x00};                          // ACK
    });
    MDB_MASTER_CONFIG cfg = record();
    ASSERT_EQ(BillCreate(&cfg), 1u);
    ASSERT_TRUE(eventually([&] { return commands_to(0x30).size() >= 4; }));
    for (const Bytes &c : commands_to(0x30)) EXPECT_EQ(c.back(), checksum(c, c.size() - 1));
    const auto all = commands();
    EXPECT_EQ(std::count(all.begin(), all.end(), Bytes{0xFF}), 1);
    auto master = mdb_master_or_fail();
    ASSERT_TRUE(master);
    EXPECT_TRUE(master->link(MasterFamily::bill).IsOnline());
}

TEST_F(MasterCore, ASilentPeripheralGoesOfflineAndComesBack) {
    std::atomic<bool> answering{false};
    peripherals([&](const Bytes &cmd) -> Bytes {
        if ((cmd[0] & 0xF8) != 0x30 || !answering) return {};
        return {0x00};
    });
    MDB_MASTER_CONFIG cfg = record();
    cfg.nFailLimit = 2;
    cfg.nRetryPeriod = 3;
    ASSERT_EQ(BillCreate(&cfg), 1u);
    auto master = mdb_master_or_fail();
    ASSERT_TRUE(master);
    // Three unanswered commands (0xFE from the firmware each time).
    ASSERT_TRUE(eventually([&] { return !master->link(MasterFamily::bill).IsOnline(); }));
    EXPECT_GE(commands_to(0x30).size(), 3u);
    answering = true;
    EXPECT_TRUE(eventually([&] { return master->link(MasterFamily::bill).IsOnline(); }));
}

// The latest Create's record decides the shared timing, but each family's
// link keeps the limits of its own Create.
TEST_F(MasterCore, EachFamilyKeepsTheLinkLimitsOfItsOwnCreate) {
    peripherals([](const Bytes &) -> Bytes { return {}; });  // all silent
    MDB_MASTER_CONFIG changer = record();
    changer.nFailLimit = 2;
    ASSERT_EQ(AcceptorCreate(&changer), 1u);
    MDB_MASTER_CONFIG bill = record();
    bill.nFailLimit = 40;
    ASSERT_EQ(BillCreate(&bill), 1u);
    auto master = mdb_master_or_fail();
    ASSERT_TRUE(master);
    EXPECT_EQ(master->Config().nFailLimit, 40u);
    ASSERT_TRUE(eventually([&] { return !master->link(MasterFamily::changer).IsOnline(); }));
    // The validator, polled once the changer has gone, outlasts the
    // changer's limit of 2 several times over.
    ASSERT_TRUE(eventually([&] { return commands_to(0x30).size() >= 12; }));
    EXPECT_TRUE(master->link(MasterFamily::bill).IsOnline());
    EXPECT_GE(master->link(MasterFamily::bill).failures(), 9u);
}

TEST_F(MasterCore, APresentReaderHoldsTheOthersBackUntilEnabled) {
    // The reader acknowledges everything; the changer and the validator
    // would answer too.
    peripherals([](const Bytes &cmd) -> Bytes {
        (void)cmd;
        return {0x00};
    });
    MDB_MASTER_CONFIG cfg = record();
    ASSERT_EQ(ReaderCreate(&cfg), 1u);
    ASSERT_EQ(AcceptorCreate(&cfg), 1u);
    ASSERT_EQ(BillCreate(&cfg), 1u);
    ASSERT_TRUE(eventually([&] { return commands_to(0x10).size() >= 10; }));
    EXPECT_TRUE(commands_to(0x08).empty());
    EXPECT_TRUE(commands_to(0x30).empty());
    // Enabled, the reader lets the changer through; the changer, present
    // but never set up (it only ACKs), now holds the validator back.
    ASSERT_EQ(ReaderEnable(1), 1u);
    ASSERT_TRUE(eventually([&] { return commands_to(0x08).size() >= 10; }));
    EXPECT_TRUE(commands_to(0x30).empty());
}

// Each cycle serves the reader, then the changer, then the validator, and
// each hold ends within its cycle: the changer is served in the cycle in
// which the reader acknowledges READER ENABLE, the validator in the cycle
// whose POLL finds the changer ready.  (The families are created in the
// opposite order: the order is the cycle's own.)
TEST_F(MasterCore, ACycleServesReaderChangerThenValidatorAndEachHoldEndsInItsCycle) {
    TestTimerClock clock;  // one poll cycle each time the test moves it on
    // A level 2 changer that comes up; the reader and the validator, and
    // the changer otherwise, acknowledge everything.
    peripherals([](const Bytes &cmd) -> Bytes {
        Bytes answer;
        if (cmd[0] == 0x09) {  // SETUP
            answer = {0x02, 0x00, 0x01, 0x05, 0x02, 0x00, 0x03, 1, 2, 4, 10};
            answer.resize(23, 0x00);
        } else if (cmd[0] == 0x0A) {  // TUBE STATUS
            answer.assign(18, 0x00);
        } else {
            return {0x00};
        }
        answer.push_back(checksum(answer, answer.size()));
        return answer;
    });
    MDB_MASTER_CONFIG cfg = record();
    const uint64_t reads = TestTimerClock::reads();
    ASSERT_EQ(BillCreate(&cfg), 1u);
    ASSERT_EQ(AcceptorCreate(&cfg), 1u);
    ASSERT_EQ(ReaderCreate(&cfg), 1u);
    auto master = mdb_master_or_fail();
    ASSERT_TRUE(master);
    ASSERT_TRUE(eventually(
        [&] { return master->RunningWorkers() == 2 && TestTimerClock::reads() > reads; }));

    std::vector<std::vector<Bytes>> cycles;  // the commands of each cycle
    auto run_cycle = [&] {
        const size_t from = commands().size();
        ASSERT_TRUE(TestTimerClock::advance(5ms));
        const auto all = commands();
        std::vector<Bytes> sent;
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].size() > 1) sent.push_back(all[i]);
        cycles.push_back(sent);
    };
    // The first cycle with a command that `pred` picks, or cycles.size().
    auto first_cycle = [&](auto pred, size_t after = 0) {
        for (size_t c = after; c < cycles.size(); ++c)
            if (std::any_of(cycles[c].begin(), cycles[c].end(), pred)) return c;
        return cycles.size();
    };
    auto to = [](uint8_t address) {
        return [=](const Bytes &c) { return (c[0] & 0xF8) == address; };
    };
    auto command = [](uint8_t first) { return [=](const Bytes &c) { return c[0] == first; }; };

    for (int i = 0; i < 8; ++i) run_cycle();
    ASSERT_EQ(ReaderEnable(1), 1u);
    while (cycles.size() < 80 && first_cycle(to(0x30)) + 3 > cycles.size()) {
        run_cycle();
        if (HasFatalFailure()) return;
    }

    auto rank = [](const Bytes &c) {
        switch (c[0] & 0xF8) {
            case 0x10: return 0;
            case 0x08: return 1;
            default: return 2;
        }
    };
    auto in_order = [&](const Bytes &a, const Bytes &b) { return rank(a) < rank(b); };
    for (size_t c = 0; c < cycles.size(); ++c)
        EXPECT_TRUE(std::is_sorted(cycles[c].begin(), cycles[c].end(), in_order)) << "cycle " << c;
    const size_t enabled = first_cycle([](const Bytes &c) { return c[0] == 0x14 && c[1] == 0x01; });
    ASSERT_LT(enabled, cycles.size());
    EXPECT_EQ(first_cycle(to(0x08)), enabled);
    // Ready: the first POLL answered by a lone ACK after COIN TYPE.
    const size_t coin_type = first_cycle(command(0x0C));
    ASSERT_LT(coin_type, cycles.size());
    const size_t ready = first_cycle(command(0x0B), coin_type + 1);
    ASSERT_LT(ready, cycles.size());
    EXPECT_EQ(first_cycle(to(0x30)), ready);
}

TEST_F(MasterCore, NotificationsGoToTheLatestRecordsWindowOnly) {
    // The validator reports its reset at every POLL.
    peripherals([](const Bytes &cmd) -> Bytes {
        if ((cmd[0] & 0xF8) != 0x30) return {};
        if (cmd[0] == 0x33) return {0x06, 0x06};
        return {0x00};
    });
    const uint32_t first = window(), second = window();
    MDB_MASTER_CONFIG a = record(0, first, 11);
    ASSERT_EQ(AcceptorCreate(&a), 1u);
    MDB_MASTER_CONFIG b = record(0, second, 22);
    ASSERT_EQ(BillCreate(&b), 1u);
    std::vector<WINDOW_MESSAGE> got;
    ASSERT_TRUE(eventually([&] {
        for (const auto &m : messages(second)) got.push_back(m);
        return std::any_of(got.begin(), got.end(),
                           [](const WINDOW_MESSAGE &m) { return m.message == WM_BILL_EVENT; });
    }));
    for (const auto &m : got) EXPECT_EQ(m.lParam, 22u);
    EXPECT_TRUE(messages(first).empty());

    // hWnd 0: the same events, no message anywhere.
    MDB_MASTER_CONFIG none = record(0, 0, 33);
    ASSERT_EQ(BillCreate(&none), 1u);
    // An event the master was posting while the record changed may still
    // land in the old window: empty it once the master has sent a command
    // after the change (on a slow machine that post can come after Create
    // has returned).
    const size_t at_change = commands_to(0x30).size();
    ASSERT_TRUE(eventually([&] { return commands_to(0x30).size() > at_change + 1; }));
    messages(second);
    const size_t before = commands_to(0x30).size();
    ASSERT_TRUE(eventually([&] { return commands_to(0x30).size() > before + 5; }));
    EXPECT_TRUE(messages(second).empty());
    EXPECT_TRUE(messages(first).empty());
}

TEST_F(MasterCore, FamiliesShareOneRoleCountedInTheAtom) {
    MDB_MASTER_CONFIG cfg = record();
    ASSERT_EQ(ReaderCreate(&cfg), 1u);
    auto master = mdb_master_or_fail();
    ASSERT_EQ(AcceptorCreate(&cfg), 1u);
    EXPECT_EQ(mdb_master_or_fail(), master);  // one object, one thread
    EXPECT_EQ(atom_count(), 2u);
    EXPECT_TRUE(master->InUse(MasterFamily::reader));
    EXPECT_TRUE(master->InUse(MasterFamily::changer));
    EXPECT_FALSE(master->InUse(MasterFamily::bill));

    // ReaderDestroy leaves the thread running for the changer.
    EXPECT_EQ(ReaderDestroy(), 1u);
    EXPECT_EQ(atom_count(), 1u);
    EXPECT_FALSE(master->InUse(MasterFamily::reader));
    EXPECT_FALSE(master->HasEnded());
    // AcceptorDestroy stops it and empties the instance.
    EXPECT_EQ(AcceptorDestroy(), 1u);
    EXPECT_EQ(atom_count(), 0u);
    EXPECT_TRUE(master->HasEnded());
    EXPECT_EQ(AcceptorDestroy(), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NOT_CREATED);
    uint32_t funds;
    EXPECT_EQ(AcceptorFunds(&funds), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NOT_CREATED);

    // A second ReaderCreate counts twice: two Destroys.
    ASSERT_EQ(ReaderCreate(&cfg), 1u);
    ASSERT_EQ(ReaderCreate(&cfg), 1u);
    EXPECT_EQ(atom_count(), 2u);
    EXPECT_EQ(ReaderDestroy(), 1u);
    EXPECT_TRUE(mdb_master_or_fail() != nullptr);
    EXPECT_EQ(ReaderDestroy(), 1u);
    EXPECT_EQ(atom_count(), 0u);
    EXPECT_EQ(mdb_master_or_fail(), nullptr);
}

TEST_F(MasterCore, AnAtomHeldElsewhereIsRefusedAndNeverStopped) {
    // Another process holds the master of interface 256 and ends without
    // Destroy (as a crashed client leaves it).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(atoms::add(master_atom_name(256)) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Our Create is refused instead of reporting a device nothing polls,
    // and nothing of ours ever reaches the box - above all no stop command
    // that would end the other program's master.  (The box answers to
    // index 256, so a stray write would show.)
    box_->replug(0x0100);
    MDB_MASTER_CONFIG cfg = record();
    cfg.nDevice = 256;
    EXPECT_EQ(AcceptorCreate(&cfg), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_BUSY);
    EXPECT_EQ(mdb_master_or_fail(), nullptr);
    EXPECT_EQ(atom_count(256), 1u);
    EXPECT_EQ(AcceptorDestroy(), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NOT_CREATED);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(box_->writes(0x01).empty());
    EXPECT_EQ(atom_count(256), 1u);
    // The leftover stays until EngineReset clears it; then Create works.
    EXPECT_EQ(EngineReset(), 1u);
    EXPECT_EQ(atom_count(256), 0u);
    ASSERT_EQ(AcceptorCreate(&cfg), 1u);
    EXPECT_TRUE(box_->wait_for_writes(0x01, 3));
    EXPECT_EQ(AcceptorDestroy(), 1u);
    EXPECT_EQ(atom_count(256), 0u);
}

TEST_F(MasterCore, FamiliesOnTwoInterfacesLeaveNoCountBehind) {
    // The process's master runs on the first Create's box; a family naming
    // another box is refused rather than counted on one interface and
    // polled on the other.
    MDB_MASTER_CONFIG on0 = record(), on1 = record();
    on1.nDevice = 1;
    ASSERT_EQ(ReaderCreate(&on0), 1u);
    EXPECT_EQ(AcceptorCreate(&on1), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_OTHER_BOX);
    EXPECT_EQ(atom_count(0), 1u);
    EXPECT_EQ(atom_count(1), 0u);
    EXPECT_EQ(AcceptorDestroy(), 0u);  // never created
    EXPECT_EQ(ReaderDestroy(), 1u);
    EXPECT_EQ(atom_count(0), 0u);
    EXPECT_EQ(atom_count(1), 0u);
    // Interface 0 is free again: the next Create starts a role there.
    box_->clear_records();
    ASSERT_EQ(AcceptorCreate(&on0), 1u);
    ASSERT_TRUE(mdb_master_or_fail());
    EXPECT_TRUE(mdb_master_or_fail()->HasStarted());
    EXPECT_TRUE(eventually([&] { return !commands_to(0x08).empty(); }));
    EXPECT_EQ(AcceptorDestroy(), 1u);
}

TEST_F(MasterCore, ADestroyOfAFamilyNotCreatedLeavesTheOthersPolled) {
    MDB_MASTER_CONFIG cfg = record();
    ASSERT_EQ(ReaderCreate(&cfg), 1u);
    ASSERT_EQ(AcceptorCreate(&cfg), 1u);
    auto master = mdb_master_or_fail();
    EXPECT_EQ(ReaderDestroy(), 1u);
    // The reader has no Create left: this Destroy must not take the
    // changer's count and stop the role under it.
    EXPECT_EQ(ReaderDestroy(), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NOT_CREATED);
    EXPECT_EQ(atom_count(), 1u);
    EXPECT_FALSE(master->HasEnded());
    const size_t before = commands_to(0x08).size();
    EXPECT_TRUE(eventually([&] { return commands_to(0x08).size() > before + 2; }));
    EXPECT_EQ(AcceptorDestroy(), 1u);
    EXPECT_TRUE(master->HasEnded());
    EXPECT_EQ(atom_count(), 0u);
}

TEST_F(MasterCore, TheLastDestroyEndsTheThreadWhileACommandWaitsForTheWriter) {
    // The box stops taking commands: the writer sits in its write and the
    // next command waits in the mailbox behind it.  The stop must end that
    // wait too (it used to wait for a writer that had ended, for good).
    MDB_MASTER_CONFIG cfg = record();
    ASSERT_EQ(AcceptorCreate(&cfg), 1u);
    auto master = mdb_master_or_fail();
    ASSERT_TRUE(eventually([&] { return !commands_to(0x08).empty(); }));
    box_->hold_writes(0x07, true);
    std::this_thread::sleep_for(100ms);  // a command held, the next one queued
    EXPECT_EQ(AcceptorDestroy(), 1u);
    EXPECT_TRUE(master->HasEnded());
    EXPECT_EQ(master->RunningWorkers(), 0);
}

TEST_F(MasterCore, TheRoleStaysWithItsBoxWhenTheBoxesBeforeItGo) {
    auto second = backend_->add_box(0x1002);
    auto model = install_firmware_model(*second, true);
    MDB_MASTER_CONFIG cfg = record();
    cfg.nDevice = 1;
    ASSERT_EQ(AcceptorCreate(&cfg), 1u);
    ASSERT_TRUE(second->wait_for_writes(0x01, 3));  // status, timer, then the mode
    // Box 0 leaves: index 1 names nothing now, and index 0 our box.  The
    // stop must still reach the box the role runs on.
    box_->unplug();
    EXPECT_EQ(AcceptorDestroy(), 1u);
    EXPECT_EQ(model->modes, 0);
    EXPECT_EQ(model->stops, (std::vector<uint8_t>{0x80}));
}

TEST_F(MasterCore, TheStopPausesHalfASecondAfterTheStopCommand) {
    MDB_MASTER_CONFIG cfg = record();
    ASSERT_EQ(AcceptorCreate(&cfg), 1u);
    ASSERT_TRUE(box_->wait_for_writes(0x01, 3));
    pauses_.clear();
    EXPECT_EQ(AcceptorDestroy(), 1u);
    EXPECT_EQ(pauses(), std::vector<unsigned>{500});
}

TEST(MasterExports, EveryFamilyExportBeforeItsCreateIsNotCreated) {
    READER_INFO reader_info;
    READER_SESSION session;
    READER_DISPLAY display;
    READER_VEND vend{};
    ACCEPTOR_INFO acceptor_info;
    ACCEPTOR_ENABLE enable{};
    ACCEPTOR_DIAGNOSTIC diagnostic;
    BILL_INFO bill_info;
    BILL_STATUS bill_status;
    uint32_t value = 0;
    const std::pair<const char *, std::function<uint32_t()>> calls[] = {
        {"ReaderDestroy", [] { return ReaderDestroy(); }},
        {"ReaderReset", [] { return ReaderReset(); }},
        {"ReaderEnable", [] { return ReaderEnable(1); }},
        {"ReaderInfo", [&] { return ReaderInfo(&reader_info); }},
        {"ReaderSession", [&] { return ReaderSession(&session); }},
        {"ReaderSessionComplete", [] { return ReaderSessionComplete(); }},
        {"ReaderDisplay", [&] { return ReaderDisplay(&display); }},
        {"ReaderVendRequest", [&] { return ReaderVendRequest(&vend); }},
        {"ReaderVendStatus", [] { return ReaderVendStatus(1); }},
        {"ReaderRevalueRequest", [] { return ReaderRevalueRequest(100); }},
        {"ReaderRevalueLimit", [&] { return ReaderRevalueLimit(&value); }},
        {"ReaderFeatureEnable", [] { return ReaderFeatureEnable(1); }},
        {"AcceptorDestroy", [] { return AcceptorDestroy(); }},
        {"AcceptorReset", [] { return AcceptorReset(); }},
        {"AcceptorInfo", [&] { return AcceptorInfo(&acceptor_info); }},
        {"AcceptorEnable", [&] { return AcceptorEnable(&enable); }},
        {"AcceptorFunds", [&] { return AcceptorFunds(&value); }},
        {"AcceptorDeduct", [] { return AcceptorDeduct(1); }},
        {"AcceptorRefund", [] { return AcceptorRefund(1); }},
        {"AcceptorDispense", [] { return AcceptorDispense(0, 1); }},
        {"AcceptorPayout", [] { return AcceptorPayout(); }},
        {"AcceptorFeatureEnable", [] { return AcceptorFeatureEnable(1); }},
        {"AcceptorTubeStatus", [] { return AcceptorTubeStatus(); }},
        {"AcceptorDiagnosticStatus", [&] { return AcceptorDiagnosticStatus(&diagnostic); }},
        {"BillDestroy", [] { return BillDestroy(); }},
        {"BillReset", [] { return BillReset(); }},
        {"BillInfo", [&] { return BillInfo(&bill_info); }},
        {"BillEnable", [] { return BillEnable(1, 1); }},
        {"BillEscrow", [] { return BillEscrow(1); }},
        {"BillStatus", [&] { return BillStatus(&bill_status); }},
        {"BillFeatureEnable", [] { return BillFeatureEnable(1); }},
    };
    for (const auto &[name, call] : calls) {
        EngineSetLastError(0);
        EXPECT_EQ(call(), 0u) << name;
        EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NOT_CREATED) << name;
    }
}
