// Timers 0-2: overflow clocks per mode and clock select, stop/start and
// reloads while running, and when the flag is raised again.  Ticks fall on
// multiples of the tick length (12 or 4 clocks), so a timer started at
// clock 1000 first counts at 1008 (/12) or 1004 (/4).
#include <gtest/gtest.h>

#include <vector>

#include "support/periph_harness.h"

namespace vendlink::sim {
namespace {

using test::PeriphBench;

struct RegWrite {
    uint8_t addr, value;
};

struct OverflowCase {
    const char *name;
    std::vector<RegWrite> setup;  // at clock 100
    RegWrite start;               // at clock 1000
    uint8_t flag_sfr, flag_bit;
    uint64_t first, second;  // overflow clocks
    uint8_t count_reg, count_after_first;
};

// clang-format off
const OverflowCase kOverflowCases[] = {
    // 16 ticks: 1008 + 15 * 12 = 1188; then 65536 ticks.
    {"T0_mode1_clk12", {{sfr::TMOD, 0x01}, {sfr::TH0, 0xFF}, {sfr::TL0, 0xF0}},
     {sfr::TCON, 0x10}, sfr::TCON, 0x20, 1188, 1188 + 65536 * 12, sfr::TH0, 0x00},
    {"T0_mode1_clk4", {{sfr::TMOD, 0x01}, {sfr::CKCON, 0x08}, {sfr::TH0, 0xFF}, {sfr::TL0, 0xF0}},
     {sfr::TCON, 0x10}, sfr::TCON, 0x20, 1064, 1064 + 65536 * 4, sfr::TH0, 0x00},
    // Reload 0x80: 128 ticks a period.
    {"T0_mode2_clk12", {{sfr::TMOD, 0x02}, {sfr::TH0, 0x80}, {sfr::TL0, 0xF0}},
     {sfr::TCON, 0x10}, sfr::TCON, 0x20, 1188, 1188 + 128 * 12, sfr::TL0, 0x80},
    // 13 bits: TH0 = 0xFF, TL0 low five bits 0x10 -> 8176.
    {"T0_mode0_clk12", {{sfr::TMOD, 0x00}, {sfr::TH0, 0xFF}, {sfr::TL0, 0x10}},
     {sfr::TCON, 0x10}, sfr::TCON, 0x20, 1188, 1188 + 8192 * 12, sfr::TH0, 0x00},
    {"T0_mode3_TL0", {{sfr::TMOD, 0x03}, {sfr::TL0, 0xF0}},
     {sfr::TCON, 0x10}, sfr::TCON, 0x20, 1188, 1188 + 256 * 12, sfr::TL0, 0x00},
    {"T0_mode3_TH0_runs_on_TR1", {{sfr::TMOD, 0x03}, {sfr::TH0, 0xF0}},
     {sfr::TCON, 0x40}, sfr::TCON, 0x80, 1188, 1188 + 256 * 12, sfr::TH0, 0x00},
    // The firmware's baud timer: 78 ticks of 4 clocks.
    {"T1_mode2_clk4", {{sfr::TMOD, 0x20}, {sfr::CKCON, 0x10}, {sfr::TH1, 0xB2}, {sfr::TL1, 0xB2}},
     {sfr::TCON, 0x40}, sfr::TCON, 0x80, 1312, 1624, sfr::TL1, 0xB2},
    {"T1_mode1_clk12", {{sfr::TMOD, 0x10}, {sfr::TH1, 0xFF}, {sfr::TL1, 0xF0}},
     {sfr::TCON, 0x40}, sfr::TCON, 0x80, 1188, 1188 + 65536 * 12, sfr::TH1, 0x00},
    // Auto-reload from RCAP2 = 0xFF00: 256 ticks a period.
    {"T2_reload_clk12", {{sfr::RCAP2H, 0xFF}, {sfr::RCAP2L, 0x00}, {sfr::TH2, 0xFF}, {sfr::TL2, 0xF0}},
     {sfr::T2CON, 0x04}, sfr::T2CON, 0x80, 1188, 1188 + 256 * 12, sfr::TH2, 0xFF},
    // CP/RL2 = 1: RCAP2 is ignored, the full 16 bits count.
    {"T2_no_reload_clk4", {{sfr::CKCON, 0x20}, {sfr::RCAP2H, 0xFF}, {sfr::TH2, 0xFF}, {sfr::TL2, 0xF0}},
     {sfr::T2CON, 0x05}, sfr::T2CON, 0x80, 1064, 1064 + 65536 * 4, sfr::TH2, 0x00},
};
// clang-format on

class PeriphTimerOverflow : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(PeriphTimerOverflow, FlagAtTheExactClock) {
    const OverflowCase &c = GetParam();
    PeriphBench b;
    for (const RegWrite &w : c.setup) b.write(100, w.addr, w.value);
    b.write(1000, c.start.addr, c.start.value);
    EXPECT_EQ(b.core.next, c.first);

    b.core.run_to(b.set, c.first - 1);
    EXPECT_FALSE(b.raw(c.flag_sfr) & c.flag_bit);
    b.core.run_to(b.set, c.first);
    EXPECT_TRUE(b.raw(c.flag_sfr) & c.flag_bit);
    EXPECT_EQ(b.read(c.first, c.count_reg), c.count_after_first);

    // Clearing the flag (a write of the whole register) keeps the timer
    // running on the same tick grid.
    b.write(c.first + 1, c.flag_sfr, static_cast<uint8_t>(b.raw(c.flag_sfr) & ~c.flag_bit));
    EXPECT_EQ(b.core.next, c.second);
    b.core.run_to(b.set, c.second - 1);
    EXPECT_FALSE(b.raw(c.flag_sfr) & c.flag_bit);
    b.core.run_to(b.set, c.second);
    EXPECT_TRUE(b.raw(c.flag_sfr) & c.flag_bit);
}

INSTANTIATE_TEST_SUITE_P(Modes, PeriphTimerOverflow, ::testing::ValuesIn(kOverflowCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(PeriphTimers, StopStartAndReloadWhileRunning) {
    PeriphBench b;
    b.write(0, sfr::TMOD, 0x01);
    b.write(0, sfr::TH0, 0xFF);
    b.write(0, sfr::TL0, 0x00);
    b.write(0, sfr::TCON, 0x10);  // 256 ticks: 3072
    EXPECT_EQ(b.core.next, 3072u);

    b.write(1200, sfr::TCON, 0x00);  // ticks 12..1200: 100 counted
    EXPECT_EQ(b.set.next_event(), PeripheralSet::kNever);
    EXPECT_EQ(b.read(2000, sfr::TL0), 0x64);
    EXPECT_EQ(b.read(2000, sfr::TH0), 0xFF);

    b.write(2400, sfr::TCON, 0x10);  // 156 ticks to go
    EXPECT_EQ(b.set.next_event(), 2400u + 156 * 12);
    EXPECT_EQ(b.read(2424, sfr::TL0), 0x66);

    b.write(3000, sfr::TL0, 0xF0);  // 16 ticks to go
    EXPECT_EQ(b.set.next_event(), 3000u + 16 * 12);
    b.core.run_to(b.set, 3191);
    EXPECT_FALSE(b.raw(sfr::TCON) & 0x20);
    b.core.run_to(b.set, 3192);
    EXPECT_TRUE(b.raw(sfr::TCON) & 0x20);
    EXPECT_EQ(b.set.timers().overflows(Timers::t0, 3192), 1u);
}

TEST(PeriphTimers, NewReloadValueTakesEffectAtTheNextOverflow) {
    PeriphBench b;
    b.write(0, sfr::TMOD, 0x20);
    b.write(0, sfr::CKCON, 0x10);
    b.write(0, sfr::TH1, 0xB2);
    b.write(0, sfr::TL1, 0xB2);
    b.write(0, sfr::TCON, 0x40);   // overflows at 312, 624, ...
    b.write(400, sfr::TH1, 0xF0);  // from the next reload on: 16 ticks
    const Timers &t = b.set.timers();
    EXPECT_EQ(t.overflow_clock(Timers::t1, 2), 624u);
    EXPECT_EQ(t.overflow_clock(Timers::t1, 3), 624u + 64);
    EXPECT_EQ(t.period_clocks(Timers::t1), 64u);
    EXPECT_EQ(t.overflows(Timers::t1, 700), 3u);
}

TEST(PeriphTimers, SetFlagRaisedAgainOnlyWhenTheCoreCanClearIt) {
    PeriphBench b;
    b.write(0, sfr::TMOD, 0x02);   // 8-bit reload 0: 256 ticks
    b.write(0, sfr::CKCON, 0x08);  // of 4 clocks: 1024
    b.write(0, sfr::TCON, 0x10);
    b.core.run_to(b.set, 1024);
    EXPECT_TRUE(b.raw(sfr::TCON) & 0x20);
    // Interrupt off: nothing can clear TF0 but a TCON write, so no
    // callback per overflow.
    EXPECT_EQ(b.core.next, UINT64_MAX);

    b.write(1500, sfr::IE, 0x82);  // EA + ET0
    EXPECT_EQ(b.raw(sfr::IE), 0x82);
    EXPECT_EQ(b.core.next, 2048u);
    b.raw(sfr::TCON) &= static_cast<uint8_t>(~0x20);  // the core's interrupt entry
    b.core.run_to(b.set, 2047);
    EXPECT_FALSE(b.raw(sfr::TCON) & 0x20);
    b.core.run_to(b.set, 2048);
    EXPECT_TRUE(b.raw(sfr::TCON) & 0x20);
}

TEST(PeriphTimers, AttachHooksTheTimerRegisters) {
    PeriphBench b;
    for (uint8_t a :
         {sfr::TCON, sfr::TMOD, sfr::TL0, sfr::TL1, sfr::TH0, sfr::TH1, sfr::CKCON, sfr::IE,
          sfr::T2CON, sfr::RCAP2L, sfr::RCAP2H, sfr::TL2, sfr::TH2, sfr::SBUF0, sfr::SBUF1})
        EXPECT_TRUE(b.core.hooked[a & 0x7F]) << int(a);
    for (uint8_t a : {sfr::SCON0, sfr::SCON1, sfr::PCON, sfr::EICON, sfr::EXIF, sfr::PSW})
        EXPECT_FALSE(b.core.hooked[a & 0x7F]) << int(a);
    uint8_t v = 0;
    EXPECT_FALSE(b.set.sfr_read(sfr::SCON0, 0, &v));
    EXPECT_FALSE(b.set.sfr_write(sfr::PSW, 0, 0));
    EXPECT_FALSE(b.set.xdata_read(0x7F92, 0, &v));
}

}  // namespace
}  // namespace vendlink::sim
