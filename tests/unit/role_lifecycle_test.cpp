// The exported frame and the role threads, through the coin changer family
// against a scripted box that answers like the firmware.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "device/usb_device.h"
#include "roles/mdb_slave/master_acceptor_exports.h"
#include "support/fixtures.h"
#include "support/records.h"
#include "vendlink.h"

using namespace vendlink;
using namespace vendlink::test;
using namespace std::chrono_literals;

namespace {

MASTER_ACCEPTOR_CONFIG record(uint32_t index = 0) {
    MASTER_ACCEPTOR_CONFIG c{};
    c.nDevice = index;
    c.nFeatureLevel = 2;
    c.nCurrencyCode = 0x1978;
    c.nScalingFactor = 1;
    c.nDecimalPlaces = 2;
    c.nCoinRouting = 0x000F;
    return c;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class Lifecycle : public ScriptedTest {
protected:
    void SetUp() override {
        ScriptedTest::SetUp();
        EngineSetLastError(0);
    }
    void TearDown() override {
        MasterAcceptorDestroy();
        set_open_filter_for_testing(nullptr);
        ScriptedTest::TearDown();
    }
    std::shared_ptr<ScriptedBox> running_box() {
        auto box = backend_->add_box(0x1002);
        model_ = install_firmware_model(*box, true);
        return box;
    }
    std::shared_ptr<FirmwareModel> model_;
};

}  // namespace

TEST_F(Lifecycle, ExportsBeforeCreateFailWithNotCreated) {
    struct Call {
        const char *name;
        uint32_t (*fn)();
    } calls[] = {
        {"Destroy", [] { return MasterAcceptorDestroy(); }},
        {"Reset", [] { return MasterAcceptorReset(); }},
        {"Deposit", [] { return MasterAcceptorDeposit(0, 1); }},
    };
    for (const auto &c : calls) {
        EngineSetLastError(0);
        EXPECT_EQ(c.fn(), 0u) << c.name;
        EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NOT_CREATED) << c.name;
    }
    EXPECT_EQ(MasterAcceptorCreate(nullptr), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_BAD_ARGUMENT);
}

TEST_F(Lifecycle, StartSelectsTheModeAndStartsBothWorkers) {
    auto box = running_box();
    const auto rec = record();
    ASSERT_EQ(MasterAcceptorCreate(&rec), 1u);
    ASSERT_TRUE(box->wait_for_writes(0x01, 1));
    EXPECT_EQ(box->writes(0x01)[0], (Bytes{2, 0x04}));
    auto role = coinpad_instance().get();
    ASSERT_TRUE(eventually([&] { return role->RunningWorkers() == 2; }));
    EXPECT_EQ(model_->modes, 0x04);

    // The road of a coin: a POLL comes in on pipe 10, the answer goes out
    // on pipe 3.
    box->deliver(0x84, {0x03, 0x0B});
    ASSERT_TRUE(box->wait_for_writes(0x04, 1));
    EXPECT_EQ(box->writes(0x04)[0], (Bytes{0x0B, 0x0B}));
    EXPECT_EQ(MasterAcceptorDeposit(0, 2), 1u);
    // Forwarded POLLs carry the box's marks: this one took the reply (0x80)
    // and the box has sent one (1 << 3); it prepares nothing.
    box->deliver(0x84, {0x8B, 0x0B});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(box->writes(0x04).size(), 1u);
    box->deliver(0x84, {0x0B, 0x0B});  // found nothing
    ASSERT_TRUE(box->wait_for_writes(0x04, 2));
    EXPECT_EQ(box->writes(0x04)[1], (Bytes{0x42, 0x00, 0x42}));

    EXPECT_EQ(MasterAcceptorDestroy(), 1u);
    EXPECT_EQ(box->writes(0x01).back(), (Bytes{3, 0x04, 0xAA}));
    EXPECT_TRUE(role->HasEnded());
    EXPECT_EQ(role->RunningWorkers(), 0);
    EXPECT_EQ(model_->modes, 0);
    EXPECT_TRUE(pauses().empty());  // the changer's stop does not pause
    EXPECT_TRUE(eventually([&] { return box->open_devices() == 0; }));
    EXPECT_EQ(MasterAcceptorDestroy(), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_NOT_CREATED);
}

TEST_F(Lifecycle, CreateThenDestroyAtOnceLeavesNothingRunning) {
    for (int round = 0; round < 20; ++round) {
        auto box = running_box();
        const auto rec = record(static_cast<uint32_t>(round));
        ASSERT_EQ(MasterAcceptorCreate(&rec), 1u);
        auto role = coinpad_instance().get();
        ASSERT_EQ(MasterAcceptorDestroy(), 1u);
        EXPECT_TRUE(role->HasEnded());
        EXPECT_EQ(role->RunningWorkers(), 0) << "round " << round;
        EXPECT_EQ(model_->modes, 0) << "the box is not left in the changer mode";
        EXPECT_TRUE(eventually([&] { return box->open_devices() == 0; }));
    }
}

TEST_F(Lifecycle, CreateWithNoBoxStillActsOnStoredState) {
    const auto rec = record(3);
    ASSERT_EQ(MasterAcceptorCreate(&rec), 1u);
    auto role = coinpad_instance().get();
    ASSERT_TRUE(role->WaitForEnd(5s));  // the start failed quietly
    EXPECT_EQ(MasterAcceptorDeposit(0, 1), 1u);
    EXPECT_EQ(role->TubeCount(1), 1);
    EXPECT_EQ(MasterAcceptorReset(), 1u);
    EXPECT_EQ(MasterAcceptorDestroy(), 1u);
}

TEST_F(Lifecycle, SecondCreateIsRefusedWhileTheFirstRuns) {
    auto box = running_box();
    const auto rec = record();
    ASSERT_EQ(MasterAcceptorCreate(&rec), 1u);
    auto first = coinpad_instance().get();
    EXPECT_EQ(MasterAcceptorCreate(&rec), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_ALREADY_CREATED);
    EXPECT_EQ(coinpad_instance().get(), first);
    EXPECT_EQ(MasterAcceptorDestroy(), 1u);
    ASSERT_EQ(MasterAcceptorCreate(&rec), 1u);  // after Destroy: fine again
}

TEST_F(Lifecycle, LoneStopEchoQuitsTheRoleThreadAndDestroyStillEndsTheWorkers) {
    auto box = running_box();
    const auto rec = record();
    ASSERT_EQ(MasterAcceptorCreate(&rec), 1u);
    auto role = coinpad_instance().get();
    ASSERT_TRUE(eventually([&] { return role->RunningWorkers() == 2; }));
    box->deliver(0x84, {0xAA});  // another process stopped the mode
    EXPECT_TRUE(eventually([&] { return role->HasEnded(); }, 15s));
    EXPECT_EQ(role->RunningWorkers(), 2);  // they wait for Destroy
    EXPECT_EQ(MasterAcceptorDeposit(1, 1), 1u);
    EXPECT_EQ(MasterAcceptorDestroy(), 1u);
    EXPECT_TRUE(eventually([&] { return role->RunningWorkers() == 0; }));
}

TEST_F(Lifecycle, ReaderThatFailsToOpenLeavesTheRoleToDestroy) {
    auto box = running_box();
    set_open_filter_for_testing(
        [](uint32_t, uint32_t flags) { return (flags & CUSBDevice::FILE_FLAG_OVERLAPPED) == 0; });
    const auto rec = record();
    ASSERT_EQ(MasterAcceptorCreate(&rec), 1u);
    auto role = coinpad_instance().get();
    ASSERT_TRUE(eventually([&] { return role->RunningWorkers() == 1; }));  // the writer
    box->deliver(0x84, {0x03, 0x0B});
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(box->writes(0x04).empty());  // nothing was dispatched
    EXPECT_EQ(MasterAcceptorDestroy(), 1u);
    EXPECT_TRUE(role->HasEnded());
    EXPECT_EQ(role->RunningWorkers(), 0);
    // Nobody read the echo, so the stop took it itself: the pipe is clean
    // for the next role.
    uint8_t buf[64];
    uint32_t n = 0;
    set_open_filter_for_testing(nullptr);
    CUSBDevice probe;
    ASSERT_TRUE(probe.Open(0, 0));
    EXPECT_FALSE(probe.BulkRead(3, buf, &n));
}

TEST_F(Lifecycle, DestroyReturnsWhenTheBoxHasGone) {
    auto box = running_box();
    const auto rec = record();
    ASSERT_EQ(MasterAcceptorCreate(&rec), 1u);
    auto role = coinpad_instance().get();
    ASSERT_TRUE(eventually([&] { return role->RunningWorkers() == 2; }));
    box->unplug();
    EXPECT_EQ(MasterAcceptorDestroy(), 1u);
    // The reader gives up waiting for an echo that cannot come.
    EXPECT_TRUE(eventually([&] { return role->RunningWorkers() == 0; }, 15s));
    EXPECT_TRUE(eventually([&] { return role->HasEnded(); }, 15s));
}

TEST_F(Lifecycle, AnswerWaitsWhileTheBoxStillHoldsThePreviousOne) {
    auto box = running_box();
    const auto rec = record();
    ASSERT_EQ(MasterAcceptorCreate(&rec), 1u);
    auto role = coinpad_instance().get();
    ASSERT_TRUE(eventually([&] { return role->RunningWorkers() == 2; }));
    box->hold_writes(0x04, true);  // the box has not sent its last answer yet
    box->deliver(0x84, {0x01, 0x09});
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(box->writes(0x04).empty());
    box->hold_writes(0x04, false);
    ASSERT_TRUE(box->wait_for_writes(0x04, 1));
    EXPECT_EQ(box->writes(0x04)[0].size(), 24u);
    EXPECT_EQ(MasterAcceptorDestroy(), 1u);
}

// A report on its way when the stop comes is followed by the stop's echo;
// the stopping reader must take both, or the echo left on the pipe would
// end the next role on it at its first read.
TEST_F(Lifecycle, AReportInFlightAtTheStopLeavesNoEchoForTheNextRole) {
    auto box = backend_->add_box(0x1002);
    box->on_write([](ScriptedBox &b, uint8_t endpoint, const Bytes &p) {
        if (endpoint == 0x01 && p.size() >= 3 && p[0] == LINK_CMD_STOP) {
            b.deliver(0x84, {0x03, 0x0B});  // a POLL forwarded just before the stop
            b.deliver(0x84, {p[2]});
        }
    });
    const auto rec = record();
    ASSERT_EQ(MasterAcceptorCreate(&rec), 1u);
    auto role = coinpad_instance().get();
    ASSERT_TRUE(eventually([&] { return role->RunningWorkers() == 2; }));
    ASSERT_EQ(MasterAcceptorDestroy(), 1u);
    EXPECT_TRUE(eventually([&] { return role->RunningWorkers() == 0; }));
    // Nothing is left on the pipe for whoever reads it next.
    CUSBDevice next;
    ASSERT_TRUE(next.Open(0, 0));
    uint8_t packet[64];
    uint32_t n = 0;
    EXPECT_FALSE(next.BulkRead(role->data_pipe(), packet, &n)) << "left: " << n << " bytes, first "
                                                               << int{packet[0]};
    next.Close();
}

// Between a failed start and Destroy, every family's exports still succeed
// on the stored state, and none waits for the box that never came.
TEST_F(Lifecycle, EverySingleFamilyRoleActsOnItsStateAfterAFailedStart) {
    MASTER_CONFIG cashless = vendlink::test::cashless_record();
    cashless.nDevice = 7;  // no box there
    VMC_CONFIG vmc{};
    vmc.nDevice = 7;
    EXECUTIVE_CONFIG exe{};
    exe.nDevice = 7;
    MASTER_SESSION session{};
    session.nFunds = 500;
    const uint16_t amount = 100;
    MASTER_DISPLAY display{};
    display.nDisplayTime = 1000;
    VMC_DEBUG debug{};
    struct Family {
        const char *name;
        std::function<uint32_t()> create, destroy;
        std::vector<std::pair<const char *, std::function<uint32_t()>>> calls;
    } families[] = {
        {"cashless device", [&] { return MasterCreate(&cashless); }, [] { return MasterDestroy(); },
         {{"MasterReset", [] { return MasterReset(); }},
          {"MasterBeginSession", [&] { return MasterBeginSession(&session); }},
          {"MasterEndSession", [] { return MasterEndSession(); }},
          {"MasterApproved", [&] { return MasterApproved(&amount); }},
          {"MasterDenied", [] { return MasterDenied(); }},
          {"MasterRevalue", [] { return MasterRevalue(1); }},
          {"MasterDisplay", [&] { return MasterDisplay(&display); }}}},
        {"Executive master", [&] { return VMCCreate(&vmc); }, [] { return VMCDestroy(); },
         {{"VMCDebug", [&] { return VMCDebug(&debug); }},
          {"VMCCredit", [] { return VMCCredit(250); }},
          {"VMCVend", [] { return VMCVend(); }},
          {"VMCExactChange", [] { return VMCExactChange(1); }}}},
        {"Executive slave", [&] { return ExecutiveCreate(&exe); }, [] { return ExecutiveDestroy(); },
         {{"ExecutiveControl", [] { return ExecutiveControl(0); }},
          {"ExecutivePrice", [] { return ExecutivePrice(30); }},
          {"ExecutiveVend", [] { return ExecutiveVend(0); }}}},
    };
    for (const Family &f : families) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(f.create(), 1u);
        std::this_thread::sleep_for(200ms);  // the start has failed by now
        for (int round = 0; round < 3; ++round)
            for (const auto &[name, call] : f.calls) EXPECT_EQ(call(), 1u) << name;
        EXPECT_EQ(f.destroy(), 1u);
    }
}
