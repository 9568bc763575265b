// SDCC programs (tests/sim/programs/periph_*.c) on the 8051 core with the
// peripheral set: timer interrupts, serial echo at the bit-time level, the
// EEPROM through the I2C master and its interrupt.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "sim/bus/scripted_line.h"
#include "support/periph_harness.h"

namespace vendlink::sim {
namespace {

using test::PeriphHarness;

TEST(PeriphPrograms, TimerInterruptsCountAtTheOverflowRate) {
    auto h = std::make_unique<PeriphHarness>();
    ASSERT_TRUE(h->load("periph_timer"));
    std::vector<uint64_t> t0, t2;
    h->cpu.trace = [&](uint16_t pc) {
        if (pc == 0x000B) t0.push_back(h->cpu.clock());
        if (pc == 0x002B) t2.push_back(h->cpu.clock());
    };
    h->run(3'000'000);
    h->cpu.trace = nullptr;
    EXPECT_EQ(h->cpu.fault().kind, Fault::none) << h->cpu.fault().what;

    // Timer 2 runs free: 65536 ticks of 4 clocks between entries, give or
    // take the 12-clock idle loop the interrupt lands in.
    ASSERT_GE(t2.size(), 10u);
    for (size_t i = 1; i < t2.size(); ++i) EXPECT_NEAR(double(t2[i] - t2[i - 1]), 262144, 12);
    EXPECT_EQ(h->xdata(0x1002), t2.size());

    // Timer 0 reloads 2000 ticks of 12 clocks in its ISR, after the entry:
    // a little more than 24000 clocks, the same every time.
    ASSERT_GE(t0.size(), 100u);
    std::vector<uint64_t> gaps;
    for (size_t i = 1; i < t0.size(); ++i) gaps.push_back(t0[i] - t0[i - 1]);
    const auto [lo, hi] = std::minmax_element(gaps.begin(), gaps.end());
    EXPECT_GT(*lo, 24000u);
    EXPECT_LT(*hi, 24600u);
    EXPECT_LE(*hi - *lo, 24u);
    const unsigned count = h->xdata(0x1000) | (h->xdata(0x1001) << 8);
    EXPECT_EQ(count, t0.size());
}

TEST(PeriphPrograms, SerialEchoOnBothPortsAtNinetySixHundredBaud) {
    auto h = std::make_unique<PeriphHarness>();
    ASSERT_TRUE(h->load("periph_uart"));
    ScriptedLine line0(&h->periph.uart(0).rx_pin()), line1(&h->periph.uart(1).rx_pin());
    h->periph.uart(0).attach_tx(&line0);
    h->periph.uart(1).attach_tx(&line1);
    h->run(100'000);  // set-up done

    const uint16_t sent[] = {0x181, 0x022, 0x0F3};
    const uint64_t spacing =
        ScriptedLine::frame_clocks(ScriptedLine::kBitClocks9600) + ScriptedLine::us(1000);
    line0.send_all(sent, 3, 200'000, ScriptedLine::kBitClocks9600, ScriptedLine::us(1000));
    line1.send_all(sent, 3, 200'000, ScriptedLine::kBitClocks9600, ScriptedLine::us(1000));
    h->run(200'000 + 4 * spacing);
    EXPECT_EQ(h->cpu.fault().kind, Fault::none) << h->cpu.fault().what;

    ASSERT_EQ(line0.captured().size(), 3u);
    ASSERT_EQ(line1.captured().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const uint64_t ri = 200'000 + i * spacing + 21 * 4992 / 2;  // RI of char i
        for (const ScriptedLine *line : {&line0, &line1}) {
            const SerialChar &c = line->captured()[i];
            EXPECT_EQ(c.bit_clocks, ScriptedLine::kBitClocks9615);
            EXPECT_GE(c.start_clock, ri);
            EXPECT_LT(c.start_clock, ri + 1000);
        }
        EXPECT_EQ(line0.captured()[i].value, sent[i]);
        EXPECT_EQ(line1.captured()[i].value, sent[i] ^ 0xFF);
    }
    EXPECT_EQ(h->xdata(0x1000), 3);
    EXPECT_EQ(h->xdata(0x1001), 3);
    for (int n = 0; n < 2; ++n) {
        EXPECT_EQ(h->periph.uart(n).stats().received, 3u);
        EXPECT_EQ(h->periph.uart(n).stats().sent, 3u);
    }
}

TEST(PeriphPrograms, EepromWriteAndReadBackThroughTheI2cInterrupt) {
    auto h = std::make_unique<PeriphHarness>();
    ASSERT_TRUE(h->load("periph_i2c"));
    for (uint64_t t = 100'000; t <= 2'000'000 && h->xdata(0x1007) != 0xD0; t += 100'000) h->run(t);
    EXPECT_EQ(h->cpu.fault().kind, Fault::none) << h->cpu.fault().what;
    ASSERT_EQ(h->xdata(0x1007), 0xD0);

    const uint8_t pattern[] = {0xDE, 0xAD, 0xBE, 0xEF};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(h->xdata(static_cast<uint16_t>(0x1000 + i)), pattern[i]);
        EXPECT_EQ(h->periph.eeprom().contents()[0x30 + i], pattern[i]);
    }
    EXPECT_EQ(h->xdata(0x1006), 0x3F);  // every byte of the write acknowledged
    // One poll takes an address byte and a STOP (4800 clocks) plus the
    // program's own time: fewer than 50 fit in the 5 ms write cycle.
    const unsigned polls = h->xdata(0x1004) | (h->xdata(0x1005) << 8);
    EXPECT_GE(polls, 30u);
    EXPECT_LT(polls, 50u);
    EXPECT_EQ(h->periph.eeprom().write_cycles(), 1u);
    EXPECT_EQ(h->periph.i2c().bus_errors(), 0u);
}

}  // namespace
}  // namespace vendlink::sim
