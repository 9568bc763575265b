// The random program generator of the differential test (see
// cpu_diff_program.h for the program model).  The same seed gives the same
// program on every platform: only the raw output of std::mt19937_64 is used.
//
// What the programs avoid, and why (both simulators must agree on what the
// chip does, so nothing a peripheral model decides may leak in):
//  - SFRs other than ACC, B, PSW, SP, DPL, DPH and, set once in the
//    prologue, P2 and MPAGE (the high address byte of MOVX @Ri: P2 on a
//    plain 8051, MPAGE on this core).  DPS is written with 0 or 1 only,
//    around uses of the second data pointer, and never read.  Timers,
//    UARTs, interrupts and the controller's other SFRs are left alone.
//  - Writes to SP, except a PUSH SP / POP SP / DEC SP group that leaves it
//    as it was: the stack lives at SP_start..0xFF and every item leaves it
//    balanced.
//  - Bit writes to RS0/RS1 (PSW.3, PSW.4): on the chip they switch the
//    register bank at once, but s51 switches banks only on byte writes to
//    PSW, so the two would disagree for s51's fault.
//  - MOV A,ACC, which the instruction set calls not a valid instruction
//    (s51 reports it as unknown).
//  - A stale parity flag: P always follows A on the chip (the core computes
//    it from A), but s51 keeps a P written into PSW (a byte write, POP PSW,
//    a bit write to P) until A next changes.  Every such write is followed
//    by CPL A, CPL A, which leaves A as it was and makes s51 recompute P.
#pragma once

#include <cstdint>

#include "cpu_diff_program.h"

namespace vendlink::sim::cpu_diff {

struct GeneratorOptions {
    int min_items = 80;
    int max_items = 240;
};

Program generate(uint64_t seed, const GeneratorOptions &options = {});

}  // namespace vendlink::sim::cpu_diff
