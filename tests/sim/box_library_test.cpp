// The library, unmodified, against an emulated box on its USB seam: its own
// download path loads the SDCC-built test program through the loader
// request, the box comes back under the program's product id, and the
// library's box handle moves packets both ways until the box is unplugged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "device/module_resource.h"
#include "device/pause.h"
#include "device/usb_device.h"
#include "device/usb_registry.h"
#include "sim/box/emulated_backend.h"
#include "sim/mcs51/ihex.h"
#include "vendlink.h"

namespace vendlink::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kEchoProduct = 0x7E57;

class BoxLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        image_.assign(kFirmwareImageSize, 0xAA);
        const auto r = mcs51::load_ihex_file(SIM_PROGRAM_DIR "/sdcc_usb_echo/usb_echo.ihx",
                                             std::span<uint8_t, 65536>(image_.data(), 65536));
        ASSERT_TRUE(r.ok) << r.error;
        override_module_resource_for_testing(kFirmwareResourceType, kFirmwareResourceId, image_);
        // The library's probe pauses (500 ms) shortened; the box keeps its
        // own time.
        set_pause_hook_for_testing([](unsigned ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20u)));
        });
        box_ = std::make_shared<EmulatedBox>();
        auto backend = std::make_shared<EmulatedBackend>();
        backend->add_box(box_);
        usb::install_backends({backend});
    }
    void TearDown() override {
        usb::install_backends({});
        set_pause_hook_for_testing(nullptr);
        clear_module_resource_overrides_for_testing();
    }

    Bytes image_;
    std::shared_ptr<EmulatedBox> box_;
};

TEST_F(BoxLibraryTest, DownloadTargetLoadsTheProgramAndTheBoxTalksThroughCUSBDevice) {
    ASSERT_TRUE(box_->wait_listed(VENDLINK_PRODUCT_LOADER, 10s));
    uint32_t count = 0;
    EXPECT_EQ(GetDeviceCount(&count), 1u);
    EXPECT_EQ(count, 1u);
    const std::string loader_key = box_->presence().key;

    ASSERT_EQ(DownloadTarget(kEchoProduct, 200), 1u);
    const EmulatedBox::Presence program = box_->presence();
    EXPECT_TRUE(program.listed);
    EXPECT_EQ(program.product_id, kEchoProduct);
    EXPECT_NE(program.key, loader_key);
    EXPECT_EQ(box_->fault().kind, Fault::none) << box_->fault().what;

    CUSBDevice device;
    ASSERT_TRUE(device.Open(kEchoProduct, 0));
    uint8_t reply[CUSBDevice::kPacketSize];
    uint32_t n = 0;
    for (uint32_t len : {1u, 7u, 63u, 64u}) {
        Bytes packet(len);
        for (uint32_t i = 0; i < len; ++i) packet[i] = static_cast<uint8_t>(i * 5 + len);
        ASSERT_TRUE(device.BulkWrite(1, packet.data(), len));  // EP2 OUT
        ASSERT_TRUE(device.BulkRead(1, reply, &n));            // EP2 IN
        ASSERT_EQ(n, len);
        for (uint32_t i = 0; i < len; ++i) EXPECT_EQ(reply[i], uint8_t(packet[i] + 1));
    }
    const uint8_t status[1] = {LINK_CMD_STATUS};
    ASSERT_TRUE(device.BulkWrite(0, status, 1));  // EP1 OUT
    ASSERT_TRUE(device.BulkRead(0, reply, &n));   // EP1 IN, interrupt
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(reply[0], uint8_t(~LINK_CMD_STATUS));

    // Index 0 is the same box, through the same shared device.
    CUSBDevice first;
    ASSERT_TRUE(first.Open(0, 0));
    ASSERT_TRUE(first.BulkWrite(1, status, 1));
    ASSERT_TRUE(first.BulkRead(1, reply, &n));
    EXPECT_EQ(reply[0], LINK_CMD_STATUS + 1);
    first.Close();

    box_->unplug();
    EXPECT_FALSE(device.BulkWrite(1, status, 1));
    EXPECT_FALSE(device.BulkRead(1, reply, &n));
    EXPECT_FALSE(device.SetProcessorReset(1));
    device.Close();
    CUSBDevice later;
    EXPECT_FALSE(later.Open(kEchoProduct, 0));
    EXPECT_EQ(GetDeviceCount(&count), 0u);

    // Plugged in again it is a box in its loader, and the library loads it again.
    box_->replug();
    ASSERT_TRUE(box_->wait_listed(VENDLINK_PRODUCT_LOADER, 10s));
    EXPECT_FALSE(later.Open(kEchoProduct, 0));
    ASSERT_EQ(DownloadTarget(0, 200), 1u);
    EXPECT_EQ(box_->presence().product_id, kEchoProduct);
}

// The emulated box claims as USB does: one open per enumeration, a second
// one busy until the first Device closes; an enumeration that ended holds
// nothing.
TEST_F(BoxLibraryTest, TheEmulatedBoxIsOpenedOnceAtATime) {
    ASSERT_TRUE(box_->wait_listed(VENDLINK_PRODUCT_LOADER, 10s));
    EmulatedBackend backend({box_});
    std::vector<usb::DeviceInfo> boxes = backend.list();
    ASSERT_EQ(boxes.size(), 1u);
    std::shared_ptr<usb::Device> first, second;
    ASSERT_EQ(backend.open(boxes[0], &first), usb::Result::ok);
    EXPECT_EQ(backend.open(boxes[0], &second), usb::Result::busy);
    EXPECT_EQ(second, nullptr);
    const uint8_t hold = 1;
    EXPECT_EQ(first->control_out(kLoaderRequest, kCpuCsAddress, 0, &hold, 1, 1000),
              usb::Result::ok);
    first.reset();
    ASSERT_EQ(backend.open(boxes[0], &second), usb::Result::ok);

    const uint32_t generation = box_->presence().generation;
    box_->unplug();
    box_->replug();
    ASSERT_TRUE(box_->wait_listed(VENDLINK_PRODUCT_LOADER, 10s, generation));
    boxes = backend.list();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(backend.open(boxes[0], &first), usb::Result::ok);
}

// The firmware the library carries, not a test program: it comes up on the
// emulated box as on a real one (its start-up waits 3 s before it
// reconnects), and the device ID goes to and from the box's EEPROM.
TEST(BoxLibraryFirmwareTest, TheLibrarysOwnFirmwareRunsOnTheEmulatedBox) {
    if (find_module_resource(kFirmwareResourceType, kFirmwareResourceId).size() < kDownloadSize)
        GTEST_SKIP() << "this build carries no firmware image";
    set_pause_hook_for_testing([](unsigned ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 100u)));
    });
    auto box = std::make_shared<EmulatedBox>();
    auto backend = std::make_shared<EmulatedBackend>();
    backend->add_box(box);
    usb::install_backends({backend});
    ASSERT_TRUE(box->wait_listed(VENDLINK_PRODUCT_LOADER, 10s));

    EXPECT_EQ(DownloadTarget(0, 600), 1u);
    EXPECT_EQ(box->presence().product_id, VENDLINK_PRODUCT_FIRMWARE);
    uint32_t id = 0;
    EXPECT_EQ(GetDeviceID(0, &id), 1u);
    EXPECT_EQ(id, 0xFFFFFFFFu);  // blank EEPROM
    EXPECT_EQ(SetDeviceID(0, 0x12345678), 1u);
    Bytes eeprom;
    for (int i = 0; i < 500; ++i) {  // the EEPROM's write cycle
        eeprom = box->eeprom();
        if (eeprom[12] == 0x78) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Bytes(eeprom.begin() + 12, eeprom.begin() + 16), (Bytes{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(box->fault().kind, Fault::none) << box->fault().what;

    usb::install_backends({});
    set_pause_hook_for_testing(nullptr);
}

// A box whose EEPROM does not answer: the firmware's start-up read of the
// device ID fails, the product id keeps the bytes the download left in RAM
// (0xAAAA), and the library lists, probes and opens the box under it, while
// reading or writing the device ID fails without an error code.
TEST(BoxLibraryFirmwareTest, ABoxWithoutAnEepromIsProductAAAAAndHasNoDeviceId) {
    if (find_module_resource(kFirmwareResourceType, kFirmwareResourceId).size() < kDownloadSize)
        GTEST_SKIP() << "this build carries no firmware image";
    set_pause_hook_for_testing([](unsigned ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 100u)));
    });
    EmulatedBox::Options options;
    options.eeprom_absent = true;
    // A device ID the firmware would take as product id 0x0101, were the
    // part there.
    options.eeprom.assign(16, 0xFF);
    options.eeprom[12] = 0x01;
    options.eeprom[13] = 0x01;
    auto box = std::make_shared<EmulatedBox>(options);
    auto backend = std::make_shared<EmulatedBackend>();
    backend->add_box(box);
    usb::install_backends({backend});
    ASSERT_TRUE(box->wait_listed(VENDLINK_PRODUCT_LOADER, 10s));

    EXPECT_EQ(DownloadTarget(0, 600), 1u);
    EXPECT_EQ(box->presence().product_id, 0xAAAA);
    uint32_t count = 0;
    EXPECT_EQ(GetDeviceCount(&count), 1u);
    EXPECT_EQ(count, 1u);
    // Found by its product id too; it runs already, so nothing is loaded.
    const uint32_t generation = box->presence().generation;
    EXPECT_EQ(DownloadTarget(0xAAAA, 1), 1u);
    EXPECT_EQ(box->presence().generation, generation);
    for (uint32_t index : {0u, 0xAAAAu}) {
        SCOPED_TRACE(index);
        uint32_t id = 0x5A5A5A5A;
        EngineSetLastError(0);
        EXPECT_EQ(GetDeviceID(index, &id), 0u);
        EXPECT_EQ(SetDeviceID(index, 0x101), 0u);
        EXPECT_EQ(EngineGetLastError(), 0u);
    }
    EXPECT_EQ(box->fault().kind, Fault::none) << box->fault().what;

    usb::install_backends({});
    set_pause_hook_for_testing(nullptr);
}

}  // namespace
}  // namespace vendlink::sim
