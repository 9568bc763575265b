// End to end, with nothing simulated but the world outside the box: the
// library's unmodified code, the real firmware in an emulated box, and a
// simulated vending machine controller on the box's MDB bus.  The road of
// one coin from the panel's click to the controller's credit, and the
// device ID through the EEPROM and a new enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/module_resource.h"
#include "device/usb_device.h"
#include "device/usb_registry.h"
#include "sim/box/emulated_backend.h"
#include "sim/box/emulated_box.h"
#include "sim/ezusb/chip.h"
#include "sim/machine/emulated_machine.h"
#include "sim/peers/vmc_peer.h"
#include "vendlink.h"

namespace vendlink::sim {
namespace {

using namespace std::chrono_literals;
using Chars = std::vector<uint16_t>;

// Waits (the box keeps its own time, paced by the wall clock) until
// `done` holds or the limit passes.
bool eventually(const std::function<bool()> &done, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

MASTER_ACCEPTOR_CONFIG coinpad_record() {
    MASTER_ACCEPTOR_CONFIG c{};
    c.nFeatureLevel = 2;
    c.nCurrencyCode = 0x1978;
    c.nScalingFactor = 1;
    c.nDecimalPlaces = 2;
    c.nCoinRouting = 0x000F;
    c.abCoinCredit[0] = 10;
    c.abCoinCredit[1] = 20;
    c.abCoinCredit[2] = 50;
    c.abCoinCredit[3] = 100;
    return c;
}

// An MDB answer as the line carries it: the mode bit on the last byte.
Chars answer(std::vector<uint8_t> bytes) {
    Chars out(bytes.begin(), bytes.end());
    if (!out.empty()) out.back() |= 0x100;
    return out;
}

class CoinRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (find_module_resource(kFirmwareResourceType, kFirmwareResourceId).size() < 7168)
            GTEST_SKIP() << "this build carries no firmware image";
        EmulatedBox::Options o;
        o.overrun_check = true;
        o.stop_on_fault = true;
        box_ = std::make_shared<EmulatedBox>(o);
        MachineOptions m;
        m.vmc = true;
        m.vmc_options.changer = true;
        m.vmc_options.cashless = false;
        m.trace = true;
        machine_ = std::make_unique<EmulatedMachine>(box_, m);
        ASSERT_EQ(machine_->error(), "");
        auto backend = std::make_shared<EmulatedBackend>();
        backend->add_box(box_);
        usb::install_backends({backend});
        ASSERT_TRUE(box_->wait_listed(VENDLINK_PRODUCT_LOADER, 10s));
    }
    void TearDown() override {
        usb::install_backends({});
        if (box_) {
            EXPECT_EQ(box_->fault().kind, Fault::none) << box_->fault().what;
        }
        machine_.reset();
    }

    VmcPeer &vmc() { return *machine_->vmc(); }
    // The changer's exchanges with the controller so far.
    std::vector<VmcExchange> changer_exchanges() {
        std::vector<VmcExchange> out;
        for (VmcExchange &x : vmc().exchanges())
            if (x.address == mdb::kChanger) out.push_back(std::move(x));
        return out;
    }
    std::vector<std::string> trace_texts() {
        for (TraceLine &l : machine_->take_trace()) trace_.push_back(l.text);
        return trace_;
    }
    bool trace_has(const std::string &text) {
        const auto lines = trace_texts();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }

    std::shared_ptr<EmulatedBox> box_;
    std::unique_ptr<EmulatedMachine> machine_;
    std::vector<std::string> trace_;
};

TEST_F(CoinRoadTest, OneCoinFromThePanelToTheController) {
    // 1. The download: through the loader (0xA0 writes into program
    // memory), then the firmware enumerates as 0x1002.
    const uint32_t loader_generation = box_->presence().generation;
    ASSERT_EQ(DownloadTarget(0, 25), 1u);
    const EmulatedBox::Presence p = box_->presence();
    EXPECT_EQ(p.product_id, VENDLINK_PRODUCT_FIRMWARE);
    EXPECT_GT(p.generation, loader_generation);
    const auto image = find_module_resource(kFirmwareResourceType, kFirmwareResourceId);
    bool loaded = false;
    box_->with_chip([&](ezusb::EzUsbChip &chip) {
        // Program memory as the loader left it (the firmware's variables
        // live above the program).
        loaded = std::memcmp(chip.cpu().memory(), image.data(), 0x1000) == 0;
    });
    EXPECT_TRUE(loaded);

    // 2. The changer role starts; the controller finds a changer that
    // reports its reset, then SETUP and TUBE STATUS, each held by the
    // firmware until the role's answer is there and answered on a repeat.
    MASTER_ACCEPTOR_CONFIG config = coinpad_record();
    ASSERT_EQ(MasterAcceptorCreate(&config), 1u);
    ASSERT_TRUE(eventually([&] {
        auto s = vmc().snapshot();
        const VmcDeviceView *d = s.device(mdb::kChanger);
        return d && d->stage == VmcStage::ready;
    })) << "the controller never got the changer ready";

    const auto exchanges = changer_exchanges();
    auto first_answered = [&](uint16_t command) -> const VmcExchange * {
        for (const VmcExchange &x : exchanges)
            if (!x.sent.empty() && x.sent[0] == command && x.outcome == VmcOutcome::data) return &x;
        return nullptr;
    };
    const VmcExchange *reset_status = nullptr;
    for (const VmcExchange &x : exchanges)
        if (!x.sent.empty() && x.sent[0] == 0x10B && x.received == answer({0x0B, 0x0B})) {
            reset_status = &x;
            break;
        }
    EXPECT_NE(reset_status, nullptr) << "no Changer Was Reset";

    const VmcExchange *setup = first_answered(0x109);
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->received, answer({0x02, 0x19, 0x78, 0x01, 0x02, 0x00, 0x0F, 0x0A, 0x14, 0x32,
                                       0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x59}));
    EXPECT_TRUE(setup->repeat) << "the first SETUP was answered at once";
    EXPECT_EQ(setup->reply, 0x00);  // the controller's ACK
    const VmcExchange *tubes = first_answered(0x10A);
    ASSERT_NE(tubes, nullptr);
    EXPECT_EQ(tubes->received,
              answer({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}));
    EXPECT_TRUE(tubes->repeat);
    {
        auto s = vmc().snapshot();
        const VmcDeviceView *d = s.device(mdb::kChanger);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->level, 2);
        EXPECT_EQ(d->country, 0x1978);
        EXPECT_EQ(d->credits[2], 50);
    }

    // 3. A click on "0.50": the controller's next POLLs bring the coin.
    ASSERT_EQ(MasterAcceptorDeposit(0, 2), 1u);
    ASSERT_TRUE(eventually([&] {
        for (const VmcEvent &e : vmc().take_events())
            if (e.kind == VmcEventKind::coins_deposited && e.values[0] == 2 && e.values[1] == 0)
                return true;
        return false;
    })) << "the coin never reached the controller";
    EXPECT_EQ(vmc().snapshot().credit, 50);
    EXPECT_TRUE(eventually([&] { return trace_has("coins deposited: type 2 to cash box"); }));
    EXPECT_TRUE(trace_has("VMC -> changer POLL"));

    // 4. Destroy: the stop echo ends the role and leaves no mode set.
    ASSERT_EQ(MasterAcceptorDestroy(), 1u);
    CUSBDevice host;
    ASSERT_TRUE(host.Open(0, 0));
    const uint8_t status[] = {LINK_CMD_STATUS};
    ASSERT_TRUE(host.BulkWrite(0, status, 1));
    uint8_t reply[64];
    uint32_t n = 0;
    ASSERT_TRUE(host.BulkRead(0, reply, &n));
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(reply[0], 0x00) << "a mode is still set";
    host.Close();
}

TEST_F(CoinRoadTest, DeviceIdMovesTheBoxToItsOwnProductId) {
    ASSERT_EQ(DownloadTarget(0, 25), 1u);
    uint32_t id = 0;
    ASSERT_EQ(GetDeviceID(0, &id), 1u);
    EXPECT_EQ(id, 0xFFFFFFFFu);  // blank EEPROM

    ASSERT_EQ(SetDeviceID(0, 0x101), 1u);
    // The EEPROM takes a few milliseconds to write its page.
    ASSERT_TRUE(eventually([&] { return box_->eeprom()[12] == 0x01; }));
    const uint32_t before = box_->presence().generation;
    ASSERT_EQ(ResetTarget(0), 1u);
    ASSERT_TRUE(box_->wait_listed(0, 10s, before));
    ASSERT_EQ(DownloadTarget(0, 25), 1u);
    ASSERT_TRUE(box_->wait_listed(0x101, 10s));

    id = 0;
    ASSERT_EQ(GetDeviceID(257, &id), 1u);
    EXPECT_EQ(id, 0x101u);
    EXPECT_EQ(box_->presence().product_id, 0x101);
}

}  // namespace
}  // namespace vendlink::sim
