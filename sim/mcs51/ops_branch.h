// Program flow handlers: jumps, calls, returns, conditional branches,
// CJNE, DJNZ, JBC.  Relative offsets count from the next instruction,
// which is where the dispatch loop has already put the PC.
//
// Branches that jump back onto themselves are where an idle program waits;
// they hand over to CpuAccess::idle_loop() when what they test cannot change
// without an interrupt or a peripheral event.
// Internal to the 8051 core (included by execute.cpp).
#pragma once

#include "sim/mcs51/cpu_access.h"

namespace vendlink::sim {

struct BranchOps : CpuAccess {
    static constexpr uint8_t kSelf2 = 0xFE;  // rel of a 2-byte branch to itself
    static constexpr uint8_t kSelf3 = 0xFD;  // rel of a 3-byte branch to itself
    static constexpr uint8_t kBack4 = 0xFC;  // rel back over MOV A,direct + itself
    static constexpr uint8_t kBack5 = 0xFB;  // rel back over a bit test + itself

    static void jump_rel(Cpu &c, uint8_t rel) {
        pc(c) = static_cast<uint16_t>(pc(c) + static_cast<int8_t>(rel));
    }
    static void ajmp(Cpu &c, uint8_t op, uint8_t lo) {
        pc(c) = static_cast<uint16_t>((pc(c) & 0xF800) | ((op & 0xE0) << 3) | lo);
    }
    static void ljmp(Cpu &c, uint8_t hi, uint8_t lo) {
        pc(c) = static_cast<uint16_t>((hi << 8) | lo);
    }
    static void jmp_a_dptr(Cpu &c) { pc(c) = static_cast<uint16_t>(acc(c) + dptr(c)); }

    static void sjmp(Cpu &c, uint8_t rel) {
        jump_rel(c, rel);
        if (rel == kSelf2) [[unlikely]]
            idle_loop(c, 12, 12, 1);
        else if (rel == kBack5) [[unlikely]]
            bit_wait_loop(c);
    }

    // A main loop that waits for a flag set by an interrupt:
    //   loop: JBC/JB bit,out  (or JNB bit,out)   4 cycles
    //         SJMP loop                          3 cycles
    // The SJMP has just jumped back onto the bit test; when the test will
    // fall through again and nothing but an interrupt or a peripheral event
    // can change the bit, the loop turns unchanged until then.
    static void bit_wait_loop(Cpu &c) {
        const uint8_t op = code(c, pc(c));
        if (op != 0x10 && op != 0x20 && op != 0x30) return;  // JBC, JB, JNB
        const uint8_t bit = code(c, static_cast<uint16_t>(pc(c) + 1));
        if (!bit_is_static(c, bit)) return;
        const bool falls_through = (op == 0x30) ? read_bit(c, bit) : !read_bit(c, bit);
        if (falls_through) idle_loop(c, 12, 28, 2);
    }

    // JZ/JNZ/JC/JNC: A and C change only through an interrupt, so a jump to
    // itself waits.  JZ/JNZ also wait behind `MOV A,direct` on a byte that
    // nothing but an interrupt or a peripheral event can change.
    static void jump_if(Cpu &c, bool taken, uint8_t rel, bool tests_acc) {
        if (!taken) return;
        jump_rel(c, rel);
        if (rel == kSelf2) [[unlikely]] {
            idle_loop(c, 12, 12, 1);
        } else if (rel == kBack4 && tests_acc) [[unlikely]] {
            // Loop: MOV A,direct (2 cycles) ; JZ/JNZ (3 cycles).
            const uint8_t addr = code(c, static_cast<uint16_t>(pc(c) + 1));
            if (code(c, pc(c)) == 0xE5 && sfr_is_static(c, addr) && addr != sfr::PSW)
                idle_loop(c, 12, 20, 2);
        }
    }

    // JB/JNB bit,rel (4 cycles).
    static void jump_bit(Cpu &c, uint8_t bit, bool want, uint8_t rel) {
        if (read_bit(c, bit) != want) return;
        jump_rel(c, rel);
        if (rel == kSelf3 && bit_is_static(c, bit)) [[unlikely]]
            idle_loop(c, 16, 16, 1);
    }
    // JBC clears the bit when it jumps, so it never waits on itself.
    static void jbc(Cpu &c, uint8_t bit, uint8_t rel) {
        const uint8_t b = bit_byte(c, bit);
        if (!(b & bit_mask(bit))) return;
        set_bit_byte(c, bit, static_cast<uint8_t>(b & ~bit_mask(bit)));
        jump_rel(c, rel);
    }

    // CJNE: CY = first < second (unsigned); jump when they differ.  A CJNE
    // on itself that jumps keeps comparing the same two values.
    static void cjne(Cpu &c, uint8_t first, uint8_t second, uint8_t rel, bool is_static) {
        set_carry(c, first < second);
        if (first == second) return;
        jump_rel(c, rel);
        if (rel == kSelf3 && is_static) [[unlikely]]
            idle_loop(c, 16, 16, 1);
    }

    // DJNZ counts down, so it is never an idle loop.
    static void djnz(uint8_t &r, Cpu &c, uint8_t rel) {
        if (--r != 0) jump_rel(c, rel);
    }
    static void djnz_direct(Cpu &c, uint8_t addr, uint8_t rel) {
        const auto v = static_cast<uint8_t>(read_direct(c, addr) - 1);
        write_direct(c, addr, v);
        if (v != 0) jump_rel(c, rel);
    }

    static void call(Cpu &c, uint16_t target) {
        if (push_blocked(c, 2)) return;
        push(c, static_cast<uint8_t>(pc(c)));
        push(c, static_cast<uint8_t>(pc(c) >> 8));
        pc(c) = target;
    }
    static void acall(Cpu &c, uint8_t op, uint8_t lo) {
        call(c, static_cast<uint16_t>((pc(c) & 0xF800) | ((op & 0xE0) << 3) | lo));
    }
    static void lcall(Cpu &c, uint8_t hi, uint8_t lo) {
        call(c, static_cast<uint16_t>((hi << 8) | lo));
    }
    static uint16_t pop_pc(Cpu &c) {
        const uint8_t hi = pop(c);
        const uint8_t lo = pop(c);
        return static_cast<uint16_t>((hi << 8) | lo);
    }
    static void ret(Cpu &c) {
        if (pop_blocked(c, 2)) return;
        pc(c) = pop_pc(c);
    }
    // RETI ends the highest level in service; an interrupt waits for one
    // more instruction.
    static void reti(Cpu &c) {
        if (pop_blocked(c, 2)) return;
        pc(c) = pop_pc(c);
        end_interrupt(c);
    }
};

}  // namespace vendlink::sim
