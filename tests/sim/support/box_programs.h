// Small 8051 test programs (built with SDCC) in an emulated box: load one
// as the library loads firmware, and wait until the serial one is ready.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/box/emulated_box.h"
#include "sim/mcs51/cpu.h"
#include "sim/mcs51/ihex.h"

namespace vendlink::sim::test {

inline std::vector<uint8_t> program_image(const std::string &name) {
    std::vector<uint8_t> image(65536, 0xAA);
    const auto r =
        mcs51::load_ihex_file(std::string(SIM_PROGRAM_DIR) + "/sdcc_" + name + "/" + name + ".ihx",
                              std::span<uint8_t, 65536>(image.data(), 65536));
    EXPECT_TRUE(r.ok) << r.error;
    return image;
}

// As the library loads a program: hold, 7168 bytes in 64-byte requests,
// release.
inline void download(EmulatedBox &box, const std::vector<uint8_t> &image) {
    const uint32_t gen = box.presence().generation;
    uint8_t cpucs = 1;
    ASSERT_EQ(box.control_out(gen, 0x40, 0xA0, 0x7F92, 0, &cpucs, 1, 1000), usb::Result::ok);
    for (size_t a = 0; a < 0x1C00; a += 64)
        ASSERT_EQ(box.control_out(gen, 0x40, 0xA0, static_cast<uint16_t>(a), 0, image.data() + a,
                                  64, 1000),
                  usb::Result::ok);
    cpucs = 0;
    ASSERT_EQ(box.control_out(gen, 0x40, 0xA0, 0x7F92, 0, &cpucs, 1, 1000), usb::Result::ok);
}

// The serial echo program has set up UART 0 and its interrupt.
inline bool uart_program_ready(EmulatedBox &box) {
    for (int i = 0; i < 1000; ++i) {
        bool ready = false;
        box.with_chip([&](ezusb::EzUsbChip &chip) {
            ready = (chip.cpu().sfr_raw(sfr::SCON0) & 0x10) &&
                    (chip.cpu().sfr_raw(sfr::IE) & 0x90) == 0x90;
        });
        if (ready) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace vendlink::sim::test
