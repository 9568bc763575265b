// The composed chip, single-threaded: the 8051 core, the peripherals and
// the USB core together, driven by hand (no box thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "sim/ezusb/chip.h"
#include "sim/mcs51/ihex.h"

namespace vendlink::sim::ezusb {
namespace {

using usb::Result;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMs = 48'000;

// The test program as the library downloads it: a 64 KB image, 0xAA where
// the program has nothing.
Bytes echo_image() {
    Bytes image(65536, 0xAA);
    const auto r = mcs51::load_ihex_file(SIM_PROGRAM_DIR "/sdcc_usb_echo/usb_echo.ihx",
                                         std::span<uint8_t, 65536>(image.data(), 65536));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_LT(r.highest, 0x1B40);
    return image;
}

class UsbChipTest : public ::testing::Test {
protected:
    void SetUp() override {
        chip = std::make_unique<EzUsbChip>();
        chip->power_on();
    }

    void run_for(uint64_t clocks) { chip->run(chip->clock() + clocks); }

    // Posts a host transfer and runs the chip until it is done (at most 3 s
    // of emulated time).
    Result transact(UsbTransfer &t) {
        t.generation = chip->usb().generation();
        chip->usb().submit(&t, chip->clock());
        for (int i = 0; i < 3000 && !t.done; ++i) run_for(kMs);
        if (!t.done) chip->usb().cancel(&t, chip->clock());
        return t.done ? t.result : Result::timeout;
    }
    Result control(uint8_t type, uint8_t request, uint16_t value, Bytes *data) {
        UsbTransfer t;
        t.set_setup(type, request, value, 0, static_cast<uint16_t>(data->size()));
        t.data = data->data();
        t.length = data->size();
        const Result r = transact(t);
        data->resize(t.actual);
        return r;
    }
    Result load(uint16_t addr, Bytes data) { return control(0x40, 0xA0, addr, &data); }
    Result out(uint8_t ep, Bytes packet) {
        UsbTransfer t;
        t.kind = UsbTransfer::Kind::out;
        t.endpoint = ep;
        t.data = packet.data();
        t.length = packet.size();
        return transact(t);
    }
    Bytes in(uint8_t ep, bool interrupt = false) {
        Bytes buffer(64);
        UsbTransfer t;
        t.kind = UsbTransfer::Kind::in;
        t.endpoint = ep;
        t.interrupt = interrupt;
        t.data = buffer.data();
        t.length = buffer.size();
        EXPECT_EQ(transact(t), Result::ok);
        buffer.resize(t.actual);
        return buffer;
    }

    // Holds the 8051, writes a program from 0, releases it.
    void boot(const Bytes &program) {
        ASSERT_EQ(load(0x7F92, {1}), Result::ok);
        for (size_t a = 0; a < program.size(); a += 64) {
            const size_t n = std::min<size_t>(64, program.size() - a);
            ASSERT_EQ(
                load(static_cast<uint16_t>(a), Bytes(program.begin() + a, program.begin() + a + n)),
                Result::ok);
        }
        ASSERT_EQ(load(0x7F92, {0}), Result::ok);
    }

    std::unique_ptr<EzUsbChip> chip;
};

TEST_F(UsbChipTest, PowersOnHeldWithTheLoaderOnTheBus) {
    EXPECT_TRUE(chip->held());
    EXPECT_EQ(chip->usb().peek(xreg::USBCS) & bits::USBCS_RENUM, 0);
    run_for(100 * kMs);
    EXPECT_TRUE(chip->usb().configured());
    EXPECT_EQ(chip->usb().product_id(), kLoaderProductId);
    EXPECT_EQ(chip->cpu().instructions(), 0u);
    EXPECT_GE(chip->clock(), 100 * kMs);  // time passed all the same
}

TEST_F(UsbChipTest, TheEchoProgramLoadsReEnumeratesAndMovesPackets) {
    run_for(100 * kMs);
    const uint32_t loader_generation = chip->usb().generation();
    const Bytes image = echo_image();
    boot(Bytes(image.begin(), image.begin() + 0x1C00));
    EXPECT_FALSE(chip->held());
    run_for(200 * kMs);
    ASSERT_TRUE(chip->usb().configured());
    EXPECT_EQ(chip->usb().product_id(), 0x7E57);
    EXPECT_GT(chip->usb().generation(), loader_generation);
    EXPECT_EQ(chip->cpu().fault().kind, Fault::none) << chip->cpu().fault().what;

    // EP2 echoes every byte plus one; EP1 IN (interrupt) the complement.
    for (int round = 0; round < 3; ++round) {
        const Bytes packet = {uint8_t(round), 2, 3, 0xFF};
        ASSERT_EQ(out(2, packet), Result::ok);
        EXPECT_EQ(in(2), (Bytes{uint8_t(round + 1), 3, 4, 0x00}));
    }
    ASSERT_EQ(out(1, {0x0F, 0x00}), Result::ok);
    EXPECT_EQ(in(1, true), (Bytes{0xF0, 0xFF}));

    // Control data stages both ways through EP0's buffers.
    Bytes stored = {9, 8, 7, 6, 5};
    ASSERT_EQ(control(0x40, 0xB1, 0, &stored), Result::ok);
    Bytes back(64);
    ASSERT_EQ(control(0xC0, 0xB0, 0, &back), Result::ok);
    EXPECT_EQ(back, (Bytes{9, 8, 7, 6, 5}));
    Bytes unknown;
    EXPECT_EQ(control(0x40, 0xB7, 0, &unknown), Result::stall);

    // The buffers' code-fetch copies follow them, in the window and the alias.
    const uint8_t *mem = chip->cpu().memory();
    EXPECT_EQ(mem[xreg::out_buf(2)], 2);
    EXPECT_EQ(mem[xreg::out_buf(2) - kAliasOffset], 2);
}

TEST_F(UsbChipTest, CodeRunsFromTheAliasAndMovxThroughItReachesTheBuffers) {
    run_for(100 * kMs);
    ASSERT_EQ(load(0x7F92, {1}), Result::ok);
    ASSERT_EQ(load(0x7F00, {0x3C}), Result::ok);  // IN0BUF[0]
    // At 0x1B40 (OUT7BUF through the alias): MOV DPTR,#0x1F00; MOVX A,@DPTR;
    // MOV B,A; SJMP $.
    ASSERT_EQ(load(0x1B40, {0x90, 0x1F, 0x00, 0xE0, 0xF5, 0xF0, 0x80, 0xFE}), Result::ok);
    ASSERT_EQ(load(0x0000, {0x02, 0x1B, 0x40}), Result::ok);  // LJMP 0x1B40
    EXPECT_EQ(chip->usb().peek(0x7B40), 0x90);
    ASSERT_EQ(load(0x7F92, {0}), Result::ok);
    run_for(kMs);
    EXPECT_EQ(chip->cpu().sfr_raw(sfr::B), 0x3C);
    EXPECT_EQ(chip->cpu().pc(), 0x1B46);
}

TEST_F(UsbChipTest, HoldingStopsThe8051AndReleaseRestartsItAtZero) {
    run_for(100 * kMs);
    // 0: INC 0x30; SJMP 0.
    boot({0x05, 0x30, 0x80, 0xFC});
    run_for(kMs);
    const uint8_t counted = chip->cpu().iram()[0x30];
    EXPECT_GT(counted, 0);

    ASSERT_EQ(load(0x7F92, {1}), Result::ok);
    EXPECT_TRUE(chip->held());
    const uint64_t executed = chip->cpu().instructions();
    const uint64_t clock = chip->clock();
    run_for(10 * kMs);
    EXPECT_EQ(chip->cpu().instructions(), executed);
    EXPECT_EQ(chip->clock(), clock + 10 * kMs);

    chip->cpu().iram()[0x30] = 0;
    chip->cpu().set_pc(0x1234);
    ASSERT_EQ(load(0x7F92, {0}), Result::ok);
    EXPECT_EQ(chip->cpu().pc(), 0);
    run_for(kMs);
    EXPECT_GT(chip->cpu().iram()[0x30], 0);
}

TEST_F(UsbChipTest, WritePastAnInBufferIsReportedAsABufferOverrun) {
    chip->set_overrun_check(true);
    run_for(100 * kMs);
    // MOV DPTR,#0x7F40; MOVX @DPTR,A; SJMP $.
    boot({0x90, 0x7F, 0x40, 0xF0, 0x80, 0xFE});
    run_for(kMs);
    EXPECT_EQ(chip->cpu().fault().kind, Fault::buffer_overrun);
    EXPECT_EQ(chip->cpu().fault().pc, 3);
    EXPECT_FALSE(chip->cpu_stopped());  // recorded only

    // With stop_on_fault the 8051 halts right after the faulting write;
    // time goes on.
    chip->set_stop_on_fault(true);
    boot({0x90, 0x7F, 0x40, 0xF0, 0x80, 0xFE});
    run_for(kMs);
    EXPECT_TRUE(chip->cpu_stopped());
    const uint64_t executed = chip->cpu().instructions();
    run_for(kMs);
    EXPECT_EQ(chip->cpu().instructions(), executed);
    EXPECT_EQ(chip->cpu().pc(), 4);
}

}  // namespace
}  // namespace vendlink::sim::ezusb
