// Internal to the 8051 core: the state accessors every opcode handler uses
// (registers, direct/indirect/bit addressing, stack, MOVX), and the entry
// points of the dispatch loop.  Included by the core's own .cpp files only.
//
// The fast paths are inline and touch plain arrays; anything unusual (a
// hooked SFR, an SFR with side effects, a hooked XDATA window, a fault)
// leaves through an out-of-line function so the common case stays small.
#pragma once

#include <cstdint>

#include "sim/mcs51/cpu.h"
#include "sim/mcs51/cycles.h"

namespace vendlink::sim {

// sfr_flags_ bits.
enum : uint8_t {
    kSfrHooked = 0x01,      // read and written through Peripherals
    kSfrParity = 0x02,      // PSW: the read brings P up to date
    kSfrIrqFlags = 0x04,    // holds interrupt flags: a write re-evaluates interrupts
    kSfrIrqControl = 0x08,  // IE/IP/EIE/EIP: as above, and one more instruction runs first
    kSfrWriteMask = 0x10,   // some bits read as constant 1s or 0s (see write_sfr_slow)
    kSfrStackPointer = 0x20,
    kSfrBank = 0x40,  // PSW: a write may select another register bank
    kSfrReadSlow = kSfrHooked | kSfrParity,
    kSfrWriteSlow =
        kSfrHooked | kSfrIrqFlags | kSfrIrqControl | kSfrWriteMask | kSfrStackPointer | kSfrBank,
};

struct CpuAccess {
    // ---- registers --------------------------------------------------------
    static uint16_t &pc(Cpu &c) { return c.pc_; }
    static uint8_t code(const Cpu &c, uint16_t addr) { return c.mem_[addr]; }
    static constexpr unsigned idx(uint8_t addr) { return addr & 0x7Fu; }
    static uint8_t &sfr_at(Cpu &c, uint8_t addr) { return c.sfr_[idx(addr)]; }
    static uint8_t &acc(Cpu &c) { return c.sfr_[idx(sfr::ACC)]; }
    static uint8_t &breg(Cpu &c) { return c.sfr_[idx(sfr::B)]; }
    static uint8_t &psw(Cpu &c) { return c.sfr_[idx(sfr::PSW)]; }
    static uint8_t &sp(Cpu &c) { return c.sfr_[idx(sfr::SP)]; }

    static constexpr uint8_t kCY = 0x80, kAC = 0x40, kF0 = 0x20, kOV = 0x04, kP = 0x01;
    static bool carry(Cpu &c) { return (psw(c) & kCY) != 0; }
    static void set_carry(Cpu &c, bool on) {
        psw(c) = static_cast<uint8_t>(on ? (psw(c) | kCY) : (psw(c) & ~kCY));
    }

    // R0..R7 of the bank selected by PSW.RS1:RS0 (kept in bank_).
    static uint8_t &reg(Cpu &c, unsigned n) { return c.iram_[c.bank_ | (n & 7u)]; }
    static void sync_bank(Cpu &c) { c.bank_ = psw(c) & 0x18u; }
    // @R0/@R1: all 256 bytes of internal RAM (never the SFRs).
    static uint8_t &indirect(Cpu &c, unsigned i) { return c.iram_[reg(c, i)]; }

    // ---- direct addressing: 0x00-0x7F internal RAM, 0x80-0xFF SFRs --------
    static uint8_t read_sfr(Cpu &c, uint8_t addr) {
        if (c.sfr_flags_[idx(addr)] & kSfrReadSlow) [[unlikely]]
            return read_sfr_slow(c, addr);
        return c.sfr_[idx(addr)];
    }
    static void write_sfr(Cpu &c, uint8_t addr, uint8_t v) {
        if (c.sfr_flags_[idx(addr)] & kSfrWriteSlow) [[unlikely]]
            return write_sfr_slow(c, addr, v);
        c.sfr_[idx(addr)] = v;
    }
    static uint8_t read_direct(Cpu &c, uint8_t addr) {
        return addr < 0x80 ? c.iram_[addr] : read_sfr(c, addr);
    }
    static void write_direct(Cpu &c, uint8_t addr, uint8_t v) {
        if (addr < 0x80)
            c.iram_[addr] = v;
        else
            write_sfr(c, addr, v);
    }
    static uint8_t read_sfr_slow(Cpu &c, uint8_t addr);
    static void write_sfr_slow(Cpu &c, uint8_t addr, uint8_t v);

    // ---- bit addressing: 0x00-0x7F are 0x20-0x2F, 0x80-0xFF SFRs at xxxxx000 -
    // A bit write reads the whole byte once and writes it back (through the
    // hooks for a hooked SFR), as the chip's read-modify-write does.
    static uint8_t bit_byte(Cpu &c, uint8_t bit) {
        return bit < 0x80 ? c.iram_[0x20 + (bit >> 3)] : read_sfr(c, bit & 0xF8);
    }
    static void set_bit_byte(Cpu &c, uint8_t bit, uint8_t v) {
        if (bit < 0x80)
            c.iram_[0x20 + (bit >> 3)] = v;
        else
            write_sfr(c, static_cast<uint8_t>(bit & 0xF8), v);
    }
    static uint8_t bit_mask(uint8_t bit) { return static_cast<uint8_t>(1u << (bit & 7)); }
    static bool read_bit(Cpu &c, uint8_t bit) { return (bit_byte(c, bit) & bit_mask(bit)) != 0; }
    static void write_bit(Cpu &c, uint8_t bit, bool on) {
        const uint8_t b = bit_byte(c, bit), m = bit_mask(bit);
        set_bit_byte(c, bit, static_cast<uint8_t>(on ? (b | m) : (b & ~m)));
    }

    // ---- data pointer selected by DPS bit 0 --------------------------------
    static unsigned dpl_index(Cpu &c) {
        return (c.sfr_[idx(sfr::DPS)] & 1u) ? idx(sfr::DPL1) : idx(sfr::DPL0);
    }
    static uint16_t dptr(Cpu &c) {
        const unsigned i = dpl_index(c);
        return static_cast<uint16_t>(c.sfr_[i] | (c.sfr_[i + 1] << 8));
    }
    static void set_dptr(Cpu &c, uint16_t v) {
        const unsigned i = dpl_index(c);
        c.sfr_[i] = static_cast<uint8_t>(v);
        c.sfr_[i + 1] = static_cast<uint8_t>(v >> 8);
    }

    // ---- stack ------------------------------------------------------------
    // The checks run before the instruction changes anything, so that with
    // stop_on_fault the run stops at the faulting instruction untouched.
    // They return true when the instruction must not run.
    static bool push_blocked(Cpu &c, unsigned bytes) {
        if (sp(c) > 0xFF - bytes) [[unlikely]]
            return stack_fault(c, true, bytes);
        return false;
    }
    static bool pop_blocked(Cpu &c, unsigned bytes) {
        if (c.stack_floor_ > 0 &&
            static_cast<int>(sp(c)) - static_cast<int>(bytes) < c.stack_floor_) [[unlikely]]
            return stack_fault(c, false, bytes);
        return false;
    }
    static void push(Cpu &c, uint8_t v) {
        ++sp(c);
        c.iram_[sp(c)] = v;
    }
    // PUSH direct: SP is incremented before the byte is read (the
    // instruction set's order), so PUSH SP stores the incremented SP.
    static void push_from(Cpu &c, uint8_t addr) {
        ++sp(c);
        c.iram_[sp(c)] = read_direct(c, addr);
    }
    static uint8_t pop(Cpu &c) {
        const uint8_t v = c.iram_[sp(c)];
        --sp(c);
        return v;
    }
    static bool stack_fault(Cpu &c, bool push, unsigned bytes);

    // ---- external data (MOVX) ----------------------------------------------
    static bool xdata_hooked(const Cpu &c, uint16_t a) {
        return (a >= c.hook_from_[0] && a <= c.hook_to_[0]) ||
               (a >= c.hook_from_[1] && a <= c.hook_to_[1]);
    }
    static uint8_t read_xdata(Cpu &c, uint16_t a) {
        const uint8_t v = xdata_hooked(c, a) ? c.periph_->xdata_read(a, c.clock_) : c.mem_[a];
        stretch(c);
        return v;
    }
    static void write_xdata(Cpu &c, uint16_t a, uint8_t v) {
        if (xdata_hooked(c, a)) {
            c.periph_->xdata_write(a, v, c.clock_);
            c.irq_dirty_ = true;  // the peripheral may have raised a flag
        } else {
            c.mem_[a] = v;
        }
        stretch(c);
    }
    // The table has MOVX at stretch 0; CKCON.MD2:0 adds whole cycles.
    static void stretch(Cpu &c) {
        c.clock_ += mcs51::movx_extra_cycles(c.sfr_[idx(sfr::CKCON)]) * kClocksPerCycle;
    }
    static uint16_t movx_ri_address(Cpu &c, unsigned i) {
        return static_cast<uint16_t>((c.sfr_[idx(sfr::MPAGE)] << 8) | reg(c, i));
    }

    // ---- faults -----------------------------------------------------------
    // Stops the instruction being dispatched before it changes anything: the
    // PC goes back to its first byte and the clock/instruction counts that
    // the loop adds after the handler are taken back in advance.
    static void abort_instruction(Cpu &c);
    static void reserved_opcode(Cpu &c);

    // ---- idle loops (cold) ------------------------------------------------
    // Called by a branch that has just jumped back onto itself (or onto
    // `MOV A,direct` right before it).  `loop_clocks`/`loop_insns` describe
    // one turn of the loop; the branch's own clocks are not counted yet.
    static void idle_loop(Cpu &c, unsigned branch_clocks, unsigned loop_clocks,
                          unsigned loop_insns);
    // A loop can be skipped only if what it reads cannot change with time.
    static bool sfr_is_static(const Cpu &c, uint8_t addr) {
        return addr < 0x80 || !(c.sfr_flags_[idx(addr)] & kSfrReadSlow);
    }
    static bool bit_is_static(const Cpu &c, uint8_t bit) {
        return bit < 0x80 || sfr_is_static(c, bit & 0xF8);
    }

    // RETI: the highest level in service ends; an interrupt waits for one
    // more instruction.
    static void end_interrupt(Cpu &c) {
        c.in_service_ = (c.in_service_ & 2) ? (c.in_service_ & 1) : 0;
        c.irq_dirty_ = true;
        c.irq_block_ = true;
    }

    // ---- dispatch (execute.cpp) -------------------------------------------
    template <bool kTrace, bool kBreak>
    static void run_loop(Cpu &c, uint64_t until);
    // Instructions up to `limit` (at least one); true when the run must end.
    template <bool kTrace, bool kBreak>
    static bool burst(Cpu &c, uint64_t limit);
    static void execute_one(Cpu &c);  // one instruction, for step()
    // Brings the Cpu up to date for the trace callback and calls it; true
    // if the callback stopped the run.
    static bool trace_point(Cpu &c, uint16_t pc, uint64_t clock, uint64_t &executed);

    // ---- interrupts and the rest (cpu.cpp) ---------------------------------
    // Looks for an interrupt to take; returns true if the loop must not run
    // an instruction now (an interrupt was entered, or a fault stops it).
    static bool service_irq(Cpu &c);
    static void advance_peripherals(Cpu &c);
    static void sync_parity(Cpu &c);
    static bool parity(uint8_t v) { return (__builtin_popcount(v) & 1) != 0; }
};

}  // namespace vendlink::sim
