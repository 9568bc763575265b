// Instruction lengths and timings of the core, kept apart from the
// handlers so that the numbers can be checked against the timing table in
// one place.  A machine cycle is kClocksPerCycle clocks; MOVX takes
// movx_extra_cycles() on top of its table entry (the CKCON stretch).
//
// The tables are constants in this header (not data in a .cpp) so that the
// dispatch loop, whose handlers each know their opcode, folds the length
// and the clocks into the handler instead of loading them per instruction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/mcs51/cpu.h"

namespace vendlink::sim::mcs51 {

// Machine cycles per opcode (0xA5, reserved, counts as a 1-cycle NOP), and
// the instruction length in bytes per opcode.
// Rows are the high nibble of the opcode, columns the low nibble.  The
// numbers follow the DS80C320-style table of the enhanced core: most
// one-byte register forms take 1 cycle, direct and immediate forms 2,
// three-byte forms and short jumps 3, long jumps/calls/returns and the
// compare-and-jump forms 4, MUL and DIV 5.  Branches take the same time
// whether taken or not.
// clang-format off
inline constexpr std::array<uint8_t, 256> kCycles = {{
//  0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F
    1, 3, 4, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x  NOP AJMP LJMP RR INC
    4, 3, 4, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 1x  JBC ACALL LCALL RRC DEC
    4, 3, 4, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 2x  JB AJMP RET RL ADD
    4, 3, 4, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 3x  JNB ACALL RETI RLC ADDC
    3, 3, 2, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 4x  JC AJMP ORL
    3, 3, 2, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 5x  JNC ACALL ANL
    3, 3, 2, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 6x  JZ AJMP XRL
    3, 3, 2, 3, 2, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 7x  JNZ ACALL ORL C JMP MOV #
    3, 3, 2, 3, 5, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 8x  SJMP AJMP ANL C MOVC DIV MOV dir
    3, 3, 2, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 9x  MOV DPTR ACALL MOV bit MOVC SUBB
    2, 3, 2, 3, 5, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // Ax  ORL C AJMP MOV C INC DPTR MUL - MOV
    2, 3, 2, 1, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,  // Bx  ANL C ACALL CPL CJNE
    2, 3, 2, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // Cx  PUSH AJMP CLR SWAP XCH
    2, 3, 2, 1, 1, 4, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3,  // Dx  POP ACALL SETB DA DJNZ XCHD
    2, 3, 2, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // Ex  MOVX AJMP MOVX CLR MOV A
    2, 3, 2, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // Fx  MOVX ACALL MOVX CPL MOV
}};

inline constexpr std::array<uint8_t, 256> kLength = {{
//  0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F
    1, 2, 3, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x
    3, 2, 3, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 1x
    3, 2, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 2x
    3, 2, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 3x
    2, 2, 2, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 4x
    2, 2, 2, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 5x
    2, 2, 2, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 6x
    2, 2, 2, 1, 2, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 7x
    2, 2, 2, 1, 1, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 8x
    3, 2, 2, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 9x
    2, 2, 2, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // Ax
    2, 2, 2, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,  // Bx
    2, 2, 2, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // Cx
    2, 2, 2, 1, 1, 3, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,  // Dx
    1, 2, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // Ex
    1, 2, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // Fx
}};
// clang-format on

// kCycles[op] * kClocksPerCycle, for the dispatch loop.
inline constexpr std::array<uint8_t, 256> kClocks = [] {
    std::array<uint8_t, 256> clocks{};
    for (size_t i = 0; i < clocks.size(); ++i)
        clocks[i] = static_cast<uint8_t>(kCycles[i] * kClocksPerCycle);
    return clocks;
}();

// Extra machine cycles of a MOVX for the CKCON value: MD2..MD0 (bits 2..0).
// The table's 2 cycles are for a stretch of 0.
constexpr unsigned movx_extra_cycles(uint8_t ckcon) { return ckcon & 0x07u; }

}  // namespace vendlink::sim::mcs51
