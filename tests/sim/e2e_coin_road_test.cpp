// End to end, with nothing simulated but the world outside the box: the
// library's unmodified code, the real firmware in an emulated box, and a
// simulated vending machine controller on the box's MDB bus.  The road of
// one coin from the panel's click to the controller's credit, and the
// device ID through the EEPROM and a new enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/ezusb/chip.h"
#include "sim/peers/vmc_peer.h"
#include "sim/trace/mdb_decoder.h"
#include "sim/trace/pcap.h"
#include "support/machine_test.h"
#include "support/records.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;
using Chars = std::vector<uint16_t>;
using vendlink::test::panel_record;

// An MDB answer as the line carries it: the mode bit on the last byte.
Chars answer(std::vector<uint8_t> bytes) {
    Chars out(bytes.begin(), bytes.end());
    if (!out.empty()) out.back() |= 0x100;
    return out;
}

class CoinRoadTest : public MachineTest {
protected:
    void SetUp() override {
        MachineOptions m;
        m.vmc = true;
        m.vmc_options.changer = true;
        m.vmc_options.cashless = false;
        m.trace = true;
        pcap_ = ::testing::TempDir() + "coin_road_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap";
        m.pcap = pcap_;
        build(m);
    }
    void TearDown() override {
        MachineTest::TearDown();
        std::remove(pcap_.c_str());
    }
    // The decoded lines of the capture (the machine is gone: file closed).
    std::vector<std::string> capture_texts() {
        machine_.reset();
        PcapReader reader;
        EXPECT_TRUE(reader.read_file(pcap_)) << reader.error();
        std::vector<MdbMessage> messages;
        std::string error;
        EXPECT_TRUE(pcap_to_mdb_messages(reader.packets(), 0, &messages, &error)) << error;
        MdbDecoder decoder;
        std::vector<std::string> texts;
        for (const MdbMessage &m : messages) texts.push_back(decoder.decode(m));
        return texts;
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

    std::vector<std::string> trace_;
    std::string pcap_;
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
    MASTER_ACCEPTOR_CONFIG config = panel_record();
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
    open_host();
    EXPECT_EQ(modes(), 0x00) << "a mode is still set";

    // The capture of the bus tells the same story.
    const auto texts = capture_texts();
    auto count = [&](const std::string &t) {
        return std::count_if(texts.begin(), texts.end(),
                             [&](const std::string &l) { return l.find(t) != std::string::npos; });
    };
    EXPECT_EQ(count("changer -> VMC changer was reset"), 1);
    EXPECT_GE(count("changer -> VMC SETUP: level 2, country 0x1978"), 1);
    EXPECT_EQ(count("changer -> VMC coins deposited: type 2 to cash box"), 1);
}

// A level-3 changer: the controller asks for its identification before it
// goes on with the set-up, then takes its coins.  The role answers it and
// offers no optional feature (it pays nothing out).  Unanswered, the
// controller took the changer for silent and set it up again, for good.
TEST_F(CoinRoadTest, ALevelThreeChangerIsSetUpAndItsCoinsCredited) {
    ASSERT_EQ(DownloadTarget(0, 25), 1u);
    MASTER_ACCEPTOR_CONFIG config = panel_record();
    config.nFeatureLevel = 3;
    ASSERT_EQ(MasterAcceptorCreate(&config), 1u);
    OnExit destroy([] { MasterAcceptorDestroy(); });
    auto changer = [&] {
        const VmcSnapshot s = vmc().snapshot();
        const VmcDeviceView *d = s.device(mdb::kChanger);
        return d ? *d : VmcDeviceView{};
    };
    ASSERT_TRUE(eventually([&] { return changer().stage == VmcStage::ready; }))
        << "the controller never got the changer ready; stage "
        << vmc_stage_name(changer().stage);
    const VmcDeviceView d = changer();
    EXPECT_EQ(d.level, 3);
    EXPECT_EQ(d.features, 0u);
    EXPECT_EQ(d.enabled_features, 0u);
    EXPECT_EQ(d.counters.offline_count, 0u);

    ASSERT_EQ(MasterAcceptorDeposit(0, 2), 1u);
    ASSERT_TRUE(eventually([&] { return vmc().snapshot().credit == 50; }))
        << "the coin never reached the controller";
}

// Between the controller's POLLs the firmware only waits for its
// interrupts, in a main loop the core sees through instead of running it
// (running it cost a box paced to the wall clock several per cent of a
// core).  Counted in emulated clocks: the same however busy the machine
// is.
TEST_F(CoinRoadTest, APolledChangerWaitsBetweenInterrupts) {
    ASSERT_EQ(DownloadTarget(0, 25), 1u);
    const MASTER_ACCEPTOR_CONFIG config = panel_record();
    ASSERT_EQ(MasterAcceptorCreate(&config), 1u);
    OnExit destroy([] { MasterAcceptorDestroy(); });
    ASSERT_TRUE(eventually([&] {
        const VmcSnapshot s = vmc().snapshot();
        const VmcDeviceView *d = s.device(mdb::kChanger);
        return d && d->stage == VmcStage::ready;
    }));
    const uint64_t clock0 = box_->clock(), skipped0 = box_->stats().skipped_clocks;
    std::this_thread::sleep_for(1s);
    const uint64_t clocks = box_->clock() - clock0;
    ASSERT_GT(clocks, kCoreClockHz / 10);
    const uint64_t skipped = box_->stats().skipped_clocks - skipped0;
    EXPECT_GT(skipped, clocks * 9 / 10) << skipped << " of " << clocks << " clocks skipped";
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
}  // namespace vendlink::sim::test
