// Arithmetic handlers: ADD, ADDC, SUBB, INC, DEC, MUL, DIV, DA.
// Internal to the 8051 core (included by execute.cpp).
#pragma once

#include "sim/mcs51/cpu_access.h"

namespace vendlink::sim {

struct ArithOps : CpuAccess {
    // ADD/ADDC: CY out of bit 7, AC out of bit 3, OV on signed overflow.
    static void add(Cpu &c, uint8_t v, unsigned carry_in) {
        const unsigned a = acc(c);
        const unsigned r = a + v + carry_in;
        uint8_t f = psw(c) & static_cast<uint8_t>(~(kCY | kAC | kOV));
        if (r > 0xFF) f |= kCY;
        if ((a & 0x0F) + (v & 0x0Fu) + carry_in > 0x0F) f |= kAC;
        if (~(a ^ v) & (a ^ r) & 0x80) f |= kOV;
        psw(c) = f;
        acc(c) = static_cast<uint8_t>(r);
    }
    static void addc(Cpu &c, uint8_t v) { add(c, v, carry(c) ? 1 : 0); }

    // SUBB: CY on borrow out of bit 7, AC on borrow out of bit 3.
    static void subb(Cpu &c, uint8_t v) {
        const unsigned a = acc(c);
        const unsigned b = carry(c) ? 1 : 0;
        const unsigned r = a - v - b;
        uint8_t f = psw(c) & static_cast<uint8_t>(~(kCY | kAC | kOV));
        if (a < v + b) f |= kCY;
        if ((a & 0x0F) < (v & 0x0Fu) + b) f |= kAC;
        if ((a ^ v) & (a ^ r) & 0x80) f |= kOV;
        psw(c) = f;
        acc(c) = static_cast<uint8_t>(r);
    }

    // INC/DEC touch no flag.  The direct forms read-modify-write (through the
    // hooks for a hooked SFR).
    static void inc(uint8_t &r) { ++r; }
    static void dec(uint8_t &r) { --r; }
    static void inc_direct(Cpu &c, uint8_t addr) {
        write_direct(c, addr, static_cast<uint8_t>(read_direct(c, addr) + 1));
    }
    static void dec_direct(Cpu &c, uint8_t addr) {
        write_direct(c, addr, static_cast<uint8_t>(read_direct(c, addr) - 1));
    }
    static void inc_dptr(Cpu &c) { set_dptr(c, static_cast<uint16_t>(dptr(c) + 1)); }

    // MUL AB: B:A = A * B; CY cleared, OV when the product needs B.
    static void mul(Cpu &c) {
        const unsigned r = static_cast<unsigned>(acc(c)) * breg(c);
        acc(c) = static_cast<uint8_t>(r);
        breg(c) = static_cast<uint8_t>(r >> 8);
        uint8_t f = psw(c) & static_cast<uint8_t>(~(kCY | kOV));
        if (r > 0xFF) f |= kOV;
        psw(c) = f;
    }

    // DIV AB: A = quotient, B = remainder; CY cleared; by zero sets OV and
    // leaves A and B as they were (the result is undefined on the chip).
    static void div(Cpu &c) {
        uint8_t f = psw(c) & static_cast<uint8_t>(~(kCY | kOV));
        if (breg(c) == 0) {
            f |= kOV;
        } else {
            const uint8_t a = acc(c), b = breg(c);
            acc(c) = static_cast<uint8_t>(a / b);
            breg(c) = static_cast<uint8_t>(a % b);
        }
        psw(c) = f;
    }

    // DA A: adjusts after a BCD addition.  Sets CY when the adjustment
    // carries out of bit 7 but never clears it; AC and OV are untouched.
    static void da(Cpu &c) {
        unsigned a = acc(c);
        if ((a & 0x0F) > 9 || (psw(c) & kAC)) a += 0x06;
        if ((a & 0x1F0) > 0x90 || (psw(c) & kCY)) a += 0x60;
        if (a > 0xFF) psw(c) |= kCY;
        acc(c) = static_cast<uint8_t>(a);
    }
};

}  // namespace vendlink::sim
