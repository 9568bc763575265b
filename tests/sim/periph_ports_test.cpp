// Ports A-C: latches, PINS from OUT/OE and the outside level, the listener.
#include <gtest/gtest.h>

#include <vector>

#include "support/periph_harness.h"

namespace vendlink::sim {
namespace {

using test::PeriphBench;

// Registers of ports B and C follow port A's at consecutive addresses; the config test's 0x22 for
// B and 0x33 for C show that A, B and C are offsets 0, 1 and 2.
uint16_t reg(uint16_t port_a_reg, Ports::Port p) { return static_cast<uint16_t>(port_a_reg + p); }

struct PinsCase {
    Ports::Port port;
    // OE and OUT latches, the level driven from outside, and the PINS value expected from them.
    uint8_t oe, out, outside, pins;
};

class PeriphPortsPins : public ::testing::TestWithParam<PinsCase> {};

// Bits with OE set read OUT, the others read the outside level: for port B, (0x50 & 0xF0) | (0x0A
// & 0x0F) = 0x5A.
TEST_P(PeriphPortsPins, DrivenBitsFromOutOthersFromOutside) {
    const PinsCase &c = GetParam();
    PeriphBench b;
    b.set.ports().set_input(c.port, c.outside);
    b.xwrite(10, reg(Ports::kOutA, c.port), c.out);
    b.xwrite(20, reg(Ports::kOeA, c.port), c.oe);
    EXPECT_EQ(b.xread(30, reg(Ports::kPinsA, c.port)), c.pins);
    EXPECT_EQ(b.set.ports().pins(c.port), c.pins);
    EXPECT_EQ(b.xread(30, reg(Ports::kOutA, c.port)), c.out);
    EXPECT_EQ(b.xread(30, reg(Ports::kOeA, c.port)), c.oe);
    // Writing the complement would change every bit if the write were stored.
    b.xwrite(40, reg(Ports::kPinsA, c.port), static_cast<uint8_t>(~c.pins));  // read-only
    EXPECT_EQ(b.xread(50, reg(Ports::kPinsA, c.port)), c.pins);
}

INSTANTIATE_TEST_SUITE_P(Levels, PeriphPortsPins,
                         ::testing::Values(PinsCase{Ports::A, 0x00, 0x00, 0xFF, 0xFF},
                                           PinsCase{Ports::A, 0xFF, 0x0F, 0xFF, 0x0F},
                                           PinsCase{Ports::B, 0xF0, 0x50, 0x0A, 0x5A},
                                           PinsCase{Ports::C, 0x40, 0x00, 0xFF, 0xBF},
                                           PinsCase{Ports::C, 0x0F, 0xFF, 0x00, 0x0F}));

TEST(PeriphPorts, ConfigLatchesAndListener) {
    PeriphBench b;
    Ports &p = b.set.ports();
    std::vector<std::pair<int, uint8_t>> seen;
    p.set_listener(
        [&](Ports::Port port, uint8_t pins, uint64_t) { seen.emplace_back(port, pins); });
    // Config bytes 0x11, 0x22 and 0x33 go to A, B and C; these latches change no pins, so the
    // listener stays silent.
    for (Ports::Port port : {Ports::A, Ports::B, Ports::C})
        b.xwrite(5, reg(Ports::kPortACfg, port), static_cast<uint8_t>(0x11 * (port + 1)));
    EXPECT_EQ(b.xread(6, reg(Ports::kPortACfg, Ports::B)), 0x22);
    EXPECT_EQ(p.cfg(Ports::C), 0x33);
    EXPECT_TRUE(seen.empty());

    // Port C bit 6 as an output: low once enabled, then high.
    b.xwrite(10, reg(Ports::kOeA, Ports::C), 0x40);
    // With OUT still 0, enabling OE drives bit 6 low while the other bits keep the outside high
    // level, giving 0xBF.
    EXPECT_FALSE(p.pin(Ports::C, 6));
    b.xwrite(20, reg(Ports::kOutA, Ports::C), 0x40);
    EXPECT_TRUE(p.pin(Ports::C, 6));
    b.xwrite(30, reg(Ports::kOutA, Ports::C), 0x40);  // no change, no call
    // One call for each change of PINS: 0xBF at OE, 0xFF at OUT; the repeated OUT write adds none.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<int, uint8_t>{Ports::C, 0xBF}));
    EXPECT_EQ(seen[1], (std::pair<int, uint8_t>{Ports::C, 0xFF}));

    b.set.reset();
    EXPECT_EQ(p.out(Ports::C), 0);
    EXPECT_EQ(p.oe(Ports::C), 0);
    EXPECT_EQ(p.cfg(Ports::A), 0);
}

}  // namespace
}  // namespace vendlink::sim
