// UART 0/1 at the firmware's 9615 baud: Timer 1 in mode 2 at CLK/4 with
// TH1 = 0xB2 overflows every 312 clocks from clock 0 (312, 624, ...); with
// SMOD = 1 a bit is 16 overflows = 4992 clocks.
#include <gtest/gtest.h>

#include <vector>

#include "sim/bus/scripted_line.h"
#include "support/periph_harness.h"

namespace vendlink::sim {
namespace {

using test::PeriphBench;

constexpr uint8_t kRI = 0x01, kTI = 0x02, kRB8 = 0x04;

uint8_t scon_of(int uart) { return uart == 0 ? sfr::SCON0 : sfr::SCON1; }
uint8_t sbuf_of(int uart) { return uart == 0 ? sfr::SBUF0 : sfr::SBUF1; }

// Baud timer as the firmware sets it; `run` starts it at clock 0.
void firmware_baud(PeriphBench &b, bool smod, bool run = true) {
    // Mode 2 auto-reloads TL1 from TH1, and CKCON 0x10 counts at CLK/4, so 0x100 - 0xB2 = 78 ticks
    // of 4 clocks give one overflow per 312 clocks.
    b.write(0, sfr::TMOD, 0x20);
    b.write(0, sfr::CKCON, 0x10);
    b.write(0, sfr::TH1, 0xB2);
    b.write(0, sfr::TL1, 0xB2);
    // Bit 7 of both PCON and EICON is set by raw writes that bypass the SFR hooks; with it clear
    // the bit time doubles, as the smod0 case expects with 9984 clocks.
    b.raw(sfr::PCON) = smod ? 0x80 : 0x00;
    b.raw(sfr::EICON) = smod ? 0x80 : 0x00;
    // Setting TR1 at clock 0 puts the overflows at 312, 624, 936, 1248, and so on.
    if (run) b.write(0, sfr::TCON, 0x40);
}

struct TxCase {
    const char *name;
    int uart;
    uint8_t scon;
    bool smod;
    bool timer2;  // UART 0 clocked by Timer 2 (TCLK) at the same rate
    uint16_t value9;
    uint32_t bit_clocks;
    // Eleven bits in modes 2 and 3 (start, eight data, ninth, stop), ten in mode 1, where the stop
    // bit itself is captured as bit 8 of the value.
    unsigned frame_bits;
};

// TB8 in SCON 0xC8 makes the ninth bit 1 (0x1A5) and SCON 0xC0 makes it 0 (0x0A5); the low byte
// written to SBUF is 0xA5 in both cases.
const TxCase kTxCases[] = {
    {"uart0_mode3_tb8_1", 0, 0xC8, true, false, 0x1A5, 4992, 11},
    {"uart0_mode3_tb8_0", 0, 0xC0, true, false, 0x0A5, 4992, 11},
    {"uart1_mode3_tb8_1", 1, 0xC8, true, false, 0x1A5, 4992, 11},
    {"uart0_mode3_smod0", 0, 0xC8, false, false, 0x1A5, 9984, 11},
    {"uart0_mode1_stop_bit_as_bit8", 0, 0x40, true, false, 0x1A5, 4992, 10},
    // RCAP2 = 0xFF64: 156 ticks of 2 clocks = 312 clocks, 16 a bit.
    {"uart0_mode3_timer2", 0, 0xC8, true, true, 0x1A5, 4992, 11},
};

class PeriphUartTx : public ::testing::TestWithParam<TxCase> {};

TEST_P(PeriphUartTx, FrameStartsAtTheNextOverflowAndTiAtItsEnd) {
    const TxCase &c = GetParam();
    PeriphBench b;
    // With Timer 2 as the clock source, Timer 1 is set up but never started, so any frame timing
    // must come from Timer 2.
    firmware_baud(b, c.smod, !c.timer2);
    if (c.timer2) {
        b.write(0, sfr::RCAP2H, 0xFF);
        b.write(0, sfr::RCAP2L, 0x64);
        b.write(0, sfr::TH2, 0xFF);
        b.write(0, sfr::TL2, 0x64);
        b.write(0, sfr::T2CON, 0x34);  // RCLK, TCLK, TR2
    }
    ScriptedLine line;
    b.set.uart(c.uart).attach_tx(&line);
    b.raw(scon_of(c.uart)) = c.scon;
    EXPECT_EQ(b.set.uart(c.uart).bit_clocks(), c.bit_clocks);

    b.write(1000, sbuf_of(c.uart), static_cast<uint8_t>(c.value9));
    // 1000 / 312 is about 3.2, so the next overflow is 4 * 312 = 1248; Timer 2 reloading to 156
    // ticks of 2 clocks lands on the same grid.
    const uint64_t start = 1248;  // the 4th overflow, the first after 1000
    // For 11 bits of 4992 clocks, 1248 + 54912 = 56160.
    const uint64_t end = start + uint64_t{c.frame_bits} * c.bit_clocks;
    b.core.run_to(b.set, start - 1);
    EXPECT_TRUE(line.captured().empty());
    b.core.run_to(b.set, start);
    ASSERT_EQ(line.captured().size(), 1u);
    EXPECT_EQ(line.captured()[0].value, c.value9);
    EXPECT_EQ(line.captured()[0].start_clock, start);
    EXPECT_EQ(line.captured()[0].bit_clocks, c.bit_clocks);

    b.core.run_to(b.set, end - 1);
    EXPECT_FALSE(b.raw(scon_of(c.uart)) & kTI);
    EXPECT_TRUE(b.set.uart(c.uart).tx_busy());
    b.core.run_to(b.set, end);
    EXPECT_TRUE(b.raw(scon_of(c.uart)) & kTI);
    EXPECT_FALSE(b.set.uart(c.uart).tx_busy());
    EXPECT_EQ(b.set.uart(c.uart).stats().sent, 1u);
    // The idle UART's count shows that the SBUF write reached only the selected channel.
    EXPECT_EQ(b.set.uart(1 - c.uart).stats().sent, 0u);
}

INSTANTIATE_TEST_SUITE_P(Frames, PeriphUartTx, ::testing::ValuesIn(kTxCases),
                         [](const auto &p) { return std::string(p.param.name); });

// A byte written while the baud timer is stopped stays pending; a second write during that wait is
// counted as a collision and discarded; starting TR1 at 100000 sends the first byte at the next
// overflow, 100312.
TEST(PeriphUart, TransmitterWaitsForItsTimer) {
    PeriphBench b;
    firmware_baud(b, true, false);
    ScriptedLine line;
    b.set.uart(0).attach_tx(&line);
    b.raw(sfr::SCON0) = 0xC0;
    b.write(1000, sfr::SBUF0, 0x55);
    b.write(1100, sfr::SBUF0, 0x66);  // still pending: dropped
    b.core.run_to(b.set, 100'000);
    EXPECT_TRUE(line.captured().empty());
    b.write(100'000, sfr::TCON, 0x40);
    b.core.run_to(b.set, 200'000);
    ASSERT_EQ(line.captured().size(), 1u);
    EXPECT_EQ(line.captured()[0].value, 0x55);
    EXPECT_EQ(line.captured()[0].start_clock, 100'312u);
    EXPECT_EQ(b.set.uart(0).stats().tx_collisions, 1u);
}

struct RxCase {
    const char *name;
    int uart;
    // Masks for SCON bits 0, 1 and 2; the SCON values below use the upper bits too: 0x80 and 0x40
    // select the mode, 0x20 is SM2, 0x10 enables reception and 0x08 is the transmitted ninth bit.
    uint8_t scon;
    uint16_t value9;
    uint32_t bit_clocks;  // the sender's
    bool received;
    // A pointer to the Stats member that must reach 1, so every outcome is checked through one
    // assertion.
    uint64_t Uart::Stats::*counter;  // the statistic that counts it
};

// A sender at 5000 clocks per bit is about 0.2% slower than the receiver's 4992; 5110 is still
// sampled correctly, while 5200 and 4790 are about 4% off and end as framing errors.
const RxCase kRxCases[] = {
    {"ninth_bit_1", 0, 0xD0, 0x1A5, 5000, true, &Uart::Stats::received},
    {"ninth_bit_0", 0, 0xD0, 0x0A5, 5000, true, &Uart::Stats::received},
    {"uart1", 1, 0xD0, 0x15A, 5000, true, &Uart::Stats::received},
    {"sm2_passes_ninth_1", 0, 0xF0, 0x1A5, 5000, true, &Uart::Stats::received},
    {"sm2_drops_ninth_0", 0, 0xF0, 0x0A5, 5000, false, &Uart::Stats::filtered},
    {"ren_0", 0, 0xC0, 0x1A5, 5000, false, &Uart::Stats::ignored},
    {"sender_at_9615", 0, 0xD0, 0x1A5, 4992, true, &Uart::Stats::received},
    {"sender_2_4_percent_slow", 0, 0xD0, 0x1A5, 5110, true, &Uart::Stats::received},
    {"sender_4_percent_slow", 0, 0xD0, 0x1A5, 5200, false, &Uart::Stats::framing_errors},
    {"sender_4_percent_fast", 0, 0xD0, 0x1A5, 4790, false, &Uart::Stats::framing_errors},
};

class PeriphUartRx : public ::testing::TestWithParam<RxCase> {};

TEST_P(PeriphUartRx, RiAtTheMiddleOfTheStopBit) {
    const RxCase &c = GetParam();
    PeriphBench b;
    firmware_baud(b, true);
    b.raw(scon_of(c.uart)) = c.scon;
    Uart &u = b.set.uart(c.uart);
    ScriptedLine line(&u.rx_pin());
    b.core.run_to(b.set, 5'000);  // TF1 is set at 312; nothing is due after that
    EXPECT_EQ(b.core.next, UINT64_MAX);
    // Scheduling the frame on the rx pin makes its start, 10000, the bench's next event.
    line.send(c.value9, 10'000, c.bit_clocks);
    EXPECT_EQ(b.core.next, 10'000u);

    // RI comes from the receiver's own bit time, not the sender's: 21 * 4992 / 2 = 52416, so RI is
    // due at 62416 in every case.
    const uint64_t ri_at = 10'000 + 21 * 4992 / 2;  // 10.5 receiver bits
    b.core.run_to(b.set, ri_at - 1);
    EXPECT_FALSE(b.raw(scon_of(c.uart)) & kRI);
    b.core.run_to(b.set, ri_at);
    EXPECT_EQ(bool(b.raw(scon_of(c.uart)) & kRI), c.received);
    if (c.received) {
        EXPECT_EQ(bool(b.raw(scon_of(c.uart)) & kRB8), bool(c.value9 & 0x100));
        EXPECT_EQ(b.read(ri_at, sbuf_of(c.uart)), c.value9 & 0xFF);
    }
    // Running far past the frame lets rejected frames reach their counter as well.
    b.core.run_to(b.set, ri_at + 100'000);
    EXPECT_EQ(u.stats().*c.counter, 1u);
    EXPECT_EQ(u.stats().received, c.received ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Chars, PeriphUartRx, ::testing::ValuesIn(kRxCases),
                         [](const auto &p) { return std::string(p.param.name); });

// The second character arrives while RI from the first is still set, so it is counted as an
// overrun and SBUF keeps 0x01, with RB8 set by its ninth bit.
TEST(PeriphUart, OverrunWhileRiIsSet) {
    PeriphBench b;
    firmware_baud(b, true);
    b.raw(sfr::SCON0) = 0xD0;
    Uart &u = b.set.uart(0);
    ScriptedLine line(&u.rx_pin());
    const uint16_t chars[] = {0x101, 0x002, 0x003};
    const uint64_t frame = ScriptedLine::frame_clocks(ScriptedLine::kBitClocks9600);
    // Only the first two characters are sent, with the default bit time and spacing; the third
    // follows after RI is cleared.
    line.send_all(chars, 2, 10'000);
    b.core.run_to(b.set, 10'000 + 2 * frame);
    EXPECT_EQ(u.stats().received, 1u);
    EXPECT_EQ(u.stats().overruns, 1u);
    EXPECT_EQ(b.read(b.core.now, sfr::SBUF0), 0x01);
    EXPECT_TRUE(b.raw(sfr::SCON0) & kRB8);

    b.raw(sfr::SCON0) &= static_cast<uint8_t>(~kRI);  // the program takes it
    line.send(chars[2], b.core.now);
    b.core.run_to(b.set, b.core.now + frame);
    EXPECT_EQ(u.stats().received, 2u);
    EXPECT_EQ(b.read(b.core.now, sfr::SBUF0), 0x03);
    EXPECT_FALSE(b.raw(sfr::SCON0) & kRB8);
}

TEST(PeriphUart, ReceiverClockStoppedOrBadInput) {
    PeriphBench b;
    firmware_baud(b, true, false);  // Timer 1 not running
    b.raw(sfr::SCON0) = 0xD0;
    Uart &u = b.set.uart(0);
    SerialChar c{0x1A5, 1000, 5000};
    // The frame is accepted into the queue but, with Timer 1 stopped, counted as ignored and never
    // raises RI.
    EXPECT_TRUE(u.receive(c));
    b.core.run_to(b.set, 100'000);
    EXPECT_EQ(u.stats().ignored, 1u);
    EXPECT_FALSE(b.raw(sfr::SCON0) & kRI);

    // At 100000 these are refused: a start in the past, a zero bit time and a start earlier than
    // the queued 300000 frame.
    EXPECT_FALSE(u.receive(SerialChar{0x1A5, 50'000, 5000}));  // in the past
    EXPECT_FALSE(u.receive(SerialChar{0x1A5, 200'000, 0}));    // no bit time
    EXPECT_TRUE(u.receive(SerialChar{0x1A5, 300'000, 5000}));
    EXPECT_FALSE(u.receive(SerialChar{0x1A5, 250'000, 5000}));  // out of order
    // Counts the 300000 frame already queued; the loop stops on the first refusal once kQueue
    // frames wait, which is the fourth rejection.
    int queued = 1;
    while (u.receive(SerialChar{0x1A5, 400'000, 5000})) ++queued;
    EXPECT_EQ(queued, Uart::kQueue);
    EXPECT_EQ(u.stats().rx_rejected, 4u);
}

}  // namespace
}  // namespace vendlink::sim
