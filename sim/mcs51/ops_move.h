// Data transfer handlers: MOV forms with side effects, MOVC, MOVX, PUSH,
// POP, XCH, XCHD.  The plain register/IRAM moves are one-liners in the
// dispatch switch.  Internal to the 8051 core (included by execute.cpp).
#pragma once

#include "sim/mcs51/cpu_access.h"

namespace vendlink::sim {

struct MoveOps : CpuAccess {
    // MOV direct,direct is encoded source first.
    static void mov_direct_direct(Cpu &c, uint8_t src, uint8_t dst) {
        write_direct(c, dst, read_direct(c, src));
    }
    static void mov_dptr(Cpu &c, uint8_t hi, uint8_t lo) {
        set_dptr(c, static_cast<uint16_t>((hi << 8) | lo));
    }

    // MOVC reads the code space, which is the same 64 KB as XDATA here.
    static void movc_dptr(Cpu &c) { acc(c) = code(c, static_cast<uint16_t>(dptr(c) + acc(c))); }
    // @A+PC: PC is already the address of the next instruction.
    static void movc_pc(Cpu &c) { acc(c) = code(c, static_cast<uint16_t>(pc(c) + acc(c))); }

    static void movx_a_dptr(Cpu &c) { acc(c) = read_xdata(c, dptr(c)); }
    static void movx_dptr_a(Cpu &c) { write_xdata(c, dptr(c), acc(c)); }
    // @Ri: MPAGE supplies the high address byte.
    static void movx_a_ri(Cpu &c, unsigned i) { acc(c) = read_xdata(c, movx_ri_address(c, i)); }
    static void movx_ri_a(Cpu &c, unsigned i) { write_xdata(c, movx_ri_address(c, i), acc(c)); }

    static void push_direct(Cpu &c, uint8_t addr) {
        if (push_blocked(c, 1)) return;
        push_from(c, addr);
    }
    // The byte is taken off the stack before the destination is written, so
    // POP SP leaves SP at the popped value.
    static void pop_direct(Cpu &c, uint8_t addr) {
        if (pop_blocked(c, 1)) return;
        const uint8_t v = pop(c);
        write_direct(c, addr, v);
    }

    static void xch(Cpu &c, uint8_t &r) {
        const uint8_t t = acc(c);
        acc(c) = r;
        r = t;
    }
    static void xch_direct(Cpu &c, uint8_t addr) {
        const uint8_t t = read_direct(c, addr);
        write_direct(c, addr, acc(c));
        acc(c) = t;
    }
    // XCHD A,@Ri swaps the low nibbles only.
    static void xchd(Cpu &c, unsigned i) {
        uint8_t &m = indirect(c, i);
        const uint8_t a = acc(c);
        acc(c) = static_cast<uint8_t>((a & 0xF0) | (m & 0x0F));
        m = static_cast<uint8_t>((m & 0xF0) | (a & 0x0F));
    }
};

}  // namespace vendlink::sim
