// Instruction lengths and timings of the core, kept apart from the
// handlers so that the numbers can be checked against the timing table in
// one place.  A machine cycle is kClocksPerCycle clocks; MOVX takes
// movx_extra_cycles() on top of its table entry (the CKCON stretch).
#pragma once

#include <array>
#include <cstdint>

namespace vendlink::sim::mcs51 {

// Machine cycles per opcode (0xA5, reserved, counts as a 1-cycle NOP).
extern const std::array<uint8_t, 256> kCycles;
// Instruction length in bytes per opcode.
extern const std::array<uint8_t, 256> kLength;
// kCycles[op] * kClocksPerCycle, for the dispatch loop.
extern const std::array<uint8_t, 256> kClocks;

// Extra machine cycles of a MOVX for the CKCON value: MD2..MD0 (bits 2..0).
// The table's 2 cycles are for a stretch of 0.
constexpr unsigned movx_extra_cycles(uint8_t ckcon) { return ckcon & 0x07u; }

}  // namespace vendlink::sim::mcs51
