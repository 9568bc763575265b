// Boolean handlers: CLR/SETB/CPL on C and on bits, ANL/ORL C with a bit
// or its complement, MOV between C and a bit.
// Internal to the 8051 core (included by execute.cpp).
#pragma once

#include "sim/mcs51/cpu_access.h"

namespace vendlink::sim {

struct BitOps : CpuAccess {
    static void clr_c(Cpu &c) { set_carry(c, false); }
    static void setb_c(Cpu &c) { set_carry(c, true); }
    static void cpl_c(Cpu &c) { psw(c) ^= kCY; }
    // Bit writes read-modify-write the whole byte (through the hooks for a
    // hooked SFR), as the chip does.
    static void clr_bit(Cpu &c, uint8_t bit) { write_bit(c, bit, false); }
    static void setb_bit(Cpu &c, uint8_t bit) { write_bit(c, bit, true); }
    static void cpl_bit(Cpu &c, uint8_t bit) {
        set_bit_byte(c, bit, static_cast<uint8_t>(bit_byte(c, bit) ^ bit_mask(bit)));
    }
    static void anl_c(Cpu &c, uint8_t bit, bool complement) {
        if (read_bit(c, bit) == complement) set_carry(c, false);
    }
    static void orl_c(Cpu &c, uint8_t bit, bool complement) {
        if (read_bit(c, bit) != complement) set_carry(c, true);
    }
    static void mov_c_bit(Cpu &c, uint8_t bit) { set_carry(c, read_bit(c, bit)); }
    static void mov_bit_c(Cpu &c, uint8_t bit) { write_bit(c, bit, carry(c)); }
};

}  // namespace vendlink::sim
