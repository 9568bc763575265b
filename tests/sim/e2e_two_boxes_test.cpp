// Two emulated boxes running the library's own firmware: the library loads
// each box once and follows a box through the re-enumeration that its own
// download or reset starts, instead of taking whichever box an interface
// index names while that box is away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "device/module_resource.h"
#include "device/pause.h"
#include "device/usb_device.h"
#include "device/usb_registry.h"
#include "sim/box/emulated_backend.h"
#include "vendlink.h"

namespace vendlink::sim {
namespace {

using namespace std::chrono_literals;

class TwoBoxes : public ::testing::Test {
protected:
    void SetUp() override {
        if (find_module_resource(kFirmwareResourceType, kFirmwareResourceId).size() <
            kDownloadSize)
            GTEST_SKIP() << "this build carries no firmware image";
        // The probes pause for real (500 ms): the firmware holds its
        // disconnect for 3 s after it starts, as on a box.
    }
    void TearDown() override {
        usb::install_backends({});
    }
    // Boxes on one bus at consecutive ports; `ids` their EEPROM device IDs
    // (0xFFFFFFFF: blank).
    void plug(std::vector<uint32_t> ids) {
        auto backend = std::make_shared<EmulatedBackend>();
        uint8_t address = 2;
        for (uint32_t id : ids) {
            EmulatedBox::Options o;
            o.address = address++;
            o.eeprom.assign(16, 0xFF);
            for (int i = 0; i < 4; ++i) o.eeprom[12 + i] = static_cast<uint8_t>(id >> (8 * i));
            boxes_.push_back(std::make_shared<EmulatedBox>(o));
            backend->add_box(boxes_.back());
        }
        usb::install_backends({backend});
        for (auto &box : boxes_) ASSERT_TRUE(box->wait_listed(VENDLINK_PRODUCT_LOADER, 10s));
    }
    uint16_t product(size_t n) {
        const auto p = boxes_[n]->presence();
        return p.listed ? p.product_id : 0;
    }

    std::vector<std::shared_ptr<EmulatedBox>> boxes_;
};

TEST_F(TwoBoxes, DownloadByProductIdLoadsEachUnprogrammedBoxOnce) {
    plug({0xFFFFFFFF, 0x00000100});
    // Each box keeps the loader's id until it leaves the bus: loading "the
    // first box with the loader's id" again and again never reached the
    // second box.
    EXPECT_EQ(DownloadTarget(0x100, 20), 1u);
    EXPECT_TRUE(boxes_[0]->wait_listed(VENDLINK_PRODUCT_FIRMWARE, 10s));
    EXPECT_EQ(product(1), 0x0100);
}

TEST_F(TwoBoxes, DownloadAndResetFollowTheBoxNotItsIndex) {
    plug({0x00000101, 0xFFFFFFFF});
    ASSERT_EQ(DownloadTarget(1, 25), 1u);
    ASSERT_EQ(product(1), VENDLINK_PRODUCT_FIRMWARE);
    // While box 0 enumerates anew, index 0 names box 1: the final probe
    // must still wait for box 0.
    ASSERT_EQ(DownloadTarget(0, 25), 1u);
    EXPECT_EQ(product(0), 0x0101);
    uint32_t id = 0;
    ASSERT_EQ(GetDeviceID(0, &id), 1u);
    EXPECT_EQ(id, 0x00000101u);

    // A reset: index 0 names box 0 again once ResetTarget returns.
    ASSERT_EQ(SetDeviceID(0, 0x00000102), 1u);
    std::this_thread::sleep_for(100ms);  // the EEPROM's write cycle
    ASSERT_EQ(ResetTarget(0), 1u);
    EXPECT_EQ(product(0), 0x0102);
    ASSERT_EQ(GetDeviceID(0, &id), 1u);
    EXPECT_EQ(id, 0x00000102u);
    ASSERT_EQ(GetDeviceID(1, &id), 1u);
    EXPECT_EQ(id, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace vendlink::sim
