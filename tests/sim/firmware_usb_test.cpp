// The real interface firmware, built into the library, in an emulated box,
// driven through the library's own device-management and link code.
#include <string>

#include "sim/mcs51/cpu.h"
#include "support/firmware_box.h"

namespace vendlink::sim {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

class FirmwareUsb : public test::FirmwareBoxTest {
protected:
    // A link command on a handle of its own, and its reply on pipe 7
    // (empty when none came).
    static Bytes command(Bytes packet, bool reply = true) {
        CUSBDevice dev;
        EXPECT_TRUE(dev.Open(0, 0));
        EXPECT_TRUE(dev.BulkWrite(0, packet.data(), static_cast<uint32_t>(packet.size())));
        Bytes out;
        if (reply) {
            uint8_t buf[64];
            uint32_t n = 0;
            if (dev.BulkRead(0, buf, &n)) out.assign(buf, buf + n);
        }
        return out;
    }
    static bool timer1_running() {
        bool on = false;
        box().with_chip([&](ezusb::EzUsbChip &chip) { on = chip.cpu().sfr_raw(sfr::TCON) & 0x40; });
        return on;
    }
};

TEST_F(FirmwareUsb, EnumeratesAsTheInterfaceWithItsDefaultProductId) {
    const auto p = box().presence();
    EXPECT_TRUE(p.listed);
    EXPECT_EQ(p.vendor_id, 0x0547);
    EXPECT_EQ(p.product_id, 0x1002);  // blank EEPROM
    usb::DeviceInfo info;
    EXPECT_TRUE(usb::resolve_index(0x1002, &info));
}

TEST_F(FirmwareUsb, StandardRequests) {
    const auto p = box().presence();
    uint8_t buf[64];
    size_t n = 0;
    // GET_STATUS of the device: remote wakeup on, bus powered.
    ASSERT_EQ(box().control_in(p.generation, 0x80, 0, 0, 0, buf, 2, &n, 1000), usb::Result::ok);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(buf[0], 0x02);
    EXPECT_EQ(buf[1], 0x00);
    // The device descriptor in use, and the strings.
    ASSERT_EQ(box().control_in(p.generation, 0x80, 6, 0x0100, 0, buf, 18, &n, 1000), usb::Result::ok);
    ASSERT_EQ(n, 18u);
    EXPECT_EQ(buf[8] | buf[9] << 8, 0x0547);
    EXPECT_EQ(buf[10] | buf[11] << 8, 0x1002);
    ASSERT_EQ(box().control_in(p.generation, 0x80, 6, 0x0200, 0, buf, 64, &n, 1000), usb::Result::ok);
    EXPECT_EQ(buf[2] | buf[3] << 8, 116);  // wTotalLength: 14 endpoints
    EXPECT_EQ(buf[9 + 4], 14);             // bNumEndpoints
    ASSERT_EQ(box().control_in(p.generation, 0x80, 6, 0x0302, 0x0409, buf, 64, &n, 1000),
              usb::Result::ok);
    ASSERT_EQ(n, 0x1Cu);
    std::string product;
    for (size_t i = 2; i < n; i += 2) product += static_cast<char>(buf[i]);
    EXPECT_EQ(product, "EZ-USB Device");
    // What the firmware does not have stalls.
    EXPECT_EQ(box().control_in(p.generation, 0x80, 6, 0x0201, 0, buf, 9, &n, 1000), usb::Result::stall);
    EXPECT_EQ(box().control_in(p.generation, 0x80, 6, 0x0303, 0, buf, 64, &n, 1000), usb::Result::stall);
    EXPECT_EQ(command({0}), (Bytes{0x02, 0x0B}));  // and it still answers
}

TEST_F(FirmwareUsb, VersionStatusAndUnknownCommands) {
    EXPECT_EQ(command({0}), (Bytes{0x02, 0x0B}));
    command({2, 0x84}, false);
    command({4, 0, 0, 0xB1, 0xDF}, false);
    EXPECT_EQ(command({1}), (Bytes{0x84, 0x00, 0x00, 0xB1, 0xDF}));
    EXPECT_EQ(command({3, 0x84, 0xAA}, false), Bytes{});
    EXPECT_EQ(read_pipe(6), Bytes{0xAA});  // the master's echo on pipe 13
    EXPECT_EQ(command({9}), Bytes{});       // ignored: no reply
    EXPECT_EQ(command({0}), (Bytes{0x02, 0x0B}));
}

TEST_F(FirmwareUsb, ModeBitsAndTimer1) {
    EXPECT_FALSE(timer1_running());
    command({2, 0x28}, false);  // bits without meaning
    EXPECT_EQ(command({1})[0], 0x00);
    EXPECT_FALSE(timer1_running());

    command({2, 0x05}, false);
    EXPECT_EQ(command({1})[0], 0x05);
    EXPECT_TRUE(timer1_running());
    command({3, 0x04, 0xAA}, false);
    EXPECT_EQ(read_pipe(3), Bytes{0xAA});  // changer echo on pipe 10
    EXPECT_TRUE(timer1_running());         // the cashless mode still runs
    command({3, 0x01, 0xAA}, false);
    EXPECT_EQ(read_pipe(1), Bytes{0xAA});  // cashless echo on pipe 8
    // The echo is armed before Timer 1 stops: give the handler its last
    // instructions (a busy machine may not have run them yet).
    for (int i = 0; i < 100 && timer1_running(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(timer1_running());
    EXPECT_EQ(command({1})[0], 0x00);
}

TEST_F(FirmwareUsb, EepromTransfersAndTheGuardBelowWord10) {
    uint32_t id = 0;
    ASSERT_EQ(GetDeviceID(0, &id), 1u);
    EXPECT_EQ(id, 0xFFFFFFFFu);
    EXPECT_EQ(command({6, 9, 1, 0x55}), Bytes{0});
    EXPECT_EQ(box().eeprom()[9], 0xFF);
    EXPECT_EQ(command({6, 10, 1, 0x55}), Bytes{1});
    std::this_thread::sleep_for(20ms);  // the part's write cycle
    EXPECT_EQ(command({5, 10, 1}), (Bytes{1, 0x55}));
    EXPECT_EQ(box().eeprom()[10], 0x55);
    // Lengths a packet cannot carry are refused.
    EXPECT_EQ(command({5, 0, 0})[0], 0);
    EXPECT_EQ(command({5, 0, 64})[0], 0);
    EXPECT_EQ(command({6, 20, 0}), Bytes{0});
    EXPECT_EQ(command({0}), (Bytes{0x02, 0x0B}));
}

TEST_F(FirmwareUsb, DeviceIdBecomesTheProductIdAfterARestart) {
    ASSERT_EQ(SetDeviceID(0, 0x101), 1u);
    std::this_thread::sleep_for(20ms);
    uint32_t id = 0;
    ASSERT_EQ(GetDeviceID(0, &id), 1u);
    EXPECT_EQ(id, 0x101u);
    const uint32_t before = box().presence().generation;
    ASSERT_EQ(ResetTarget(0), 1u);
    ASSERT_TRUE(box().wait_listed(0x0101, 15s, before));
    EXPECT_EQ(DownloadTarget(257, 10), 1u);
    ASSERT_EQ(GetDeviceID(257, &id), 1u);
    EXPECT_EQ(id, 0x101u);
    // Only the two product id bytes count: FF 00 is product id 0x00FF.
    ASSERT_EQ(SetDeviceID(257, 0xFFFF00FF), 1u);
    std::this_thread::sleep_for(20ms);
    uint32_t g = box().presence().generation;
    ASSERT_EQ(ResetTarget(257), 1u);
    ASSERT_TRUE(box().wait_listed(0x00FF, 15s, g));
    EXPECT_EQ(DownloadTarget(0x00FF + 0, 10), 0u);  // below 256 an index, not a product id
    usb::DeviceInfo info;
    ASSERT_TRUE(usb::resolve_index(0, &info));
    EXPECT_EQ(info.product_id, 0x00FF);
    // Back to a blank ID for the other tests.
    ASSERT_EQ(SetDeviceID(0, 0xFFFFFFFF), 1u);
    std::this_thread::sleep_for(20ms);
    g = box().presence().generation;
    ASSERT_EQ(ResetTarget(0), 1u);
    ASSERT_TRUE(box().wait_listed(0x1002, 15s, g));
}

}  // namespace
}  // namespace vendlink::sim
