// Logic handlers: ANL, ORL, XRL, CLR A, CPL A, rotates, SWAP.
// Internal to the 8051 core (included by execute.cpp).
#pragma once

#include "sim/mcs51/cpu_access.h"

namespace vendlink::sim {

struct LogicOps : CpuAccess {
    static void anl_a(Cpu &c, uint8_t v) { acc(c) &= v; }
    static void orl_a(Cpu &c, uint8_t v) { acc(c) |= v; }
    static void xrl_a(Cpu &c, uint8_t v) { acc(c) ^= v; }
    // direct,A and direct,#data: read-modify-write of the direct byte.
    static void anl_direct(Cpu &c, uint8_t addr, uint8_t v) {
        write_direct(c, addr, read_direct(c, addr) & v);
    }
    static void orl_direct(Cpu &c, uint8_t addr, uint8_t v) {
        write_direct(c, addr, read_direct(c, addr) | v);
    }
    static void xrl_direct(Cpu &c, uint8_t addr, uint8_t v) {
        write_direct(c, addr, read_direct(c, addr) ^ v);
    }

    static void clr_a(Cpu &c) { acc(c) = 0; }
    static void cpl_a(Cpu &c) { acc(c) = static_cast<uint8_t>(~acc(c)); }
    static void swap_a(Cpu &c) { acc(c) = static_cast<uint8_t>((acc(c) << 4) | (acc(c) >> 4)); }

    static void rl(Cpu &c) { acc(c) = static_cast<uint8_t>((acc(c) << 1) | (acc(c) >> 7)); }
    static void rr(Cpu &c) { acc(c) = static_cast<uint8_t>((acc(c) >> 1) | (acc(c) << 7)); }
    static void rlc(Cpu &c) {
        const uint8_t a = acc(c);
        acc(c) = static_cast<uint8_t>((a << 1) | (carry(c) ? 1 : 0));
        set_carry(c, a & 0x80);
    }
    static void rrc(Cpu &c) {
        const uint8_t a = acc(c);
        acc(c) = static_cast<uint8_t>((a >> 1) | (carry(c) ? 0x80 : 0));
        set_carry(c, a & 0x01);
    }
};

}  // namespace vendlink::sim
