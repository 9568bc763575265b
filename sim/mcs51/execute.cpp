// The dispatch loop of the 8051 core: one switch over the opcode, each case
// a call of a small handler (ops_*.h) with its operands.  The PC is moved
// past the instruction before the handler runs; the handler's cycles come
// from the separate table in cycles.cpp and are added afterwards, so a
// hook called from a handler sees the clock at the start of the instruction.
#include <algorithm>
#include <atomic>

#include "sim/mcs51/cpu_access.h"
#include "sim/mcs51/cycles.h"
#include "sim/mcs51/ops_arith.h"
#include "sim/mcs51/ops_bit.h"
#include "sim/mcs51/ops_branch.h"
#include "sim/mcs51/ops_logic.h"
#include "sim/mcs51/ops_move.h"

namespace vendlink::sim {

namespace {

// The switch is laid out one case a line, as a table; keep the formatter out.
// clang-format off
// Eight cases for the register forms (low three bits select R0..R7) and two
// for the @R0/@R1 forms.
#define CASE_RN(base)                                                                   \
    case (base):                                                                        \
    case (base) + 1:                                                                    \
    case (base) + 2:                                                                    \
    case (base) + 3:                                                                    \
    case (base) + 4:                                                                    \
    case (base) + 5:                                                                    \
    case (base) + 6:                                                                    \
    case (base) + 7
#define CASE_RI(base) \
    case (base):      \
    case (base) + 1
// AJMP and ACALL take their page bits from the opcode.
#define CASE_PAGES(low) \
    case 0x00 | (low):  \
    case 0x20 | (low):  \
    case 0x40 | (low):  \
    case 0x60 | (low):  \
    case 0x80 | (low):  \
    case 0xA0 | (low):  \
    case 0xC0 | (low):  \
    case 0xE0 | (low)

using A = ArithOps;
using L = LogicOps;
using M = MoveOps;
using Bt = BitOps;
using J = BranchOps;

[[gnu::always_inline]] inline void dispatch(Cpu &c, uint8_t op, uint8_t b1, uint8_t b2) {
    const unsigned n = op & 7u;  // Rn
    const unsigned i = op & 1u;  // @Ri
    switch (op) {
        // ---- arithmetic ----------------------------------------------------
        case 0x24: A::add(c, b1, 0); break;
        case 0x25: A::add(c, CpuAccess::read_direct(c, b1), 0); break;
        CASE_RI(0x26) : A::add(c, CpuAccess::indirect(c, i), 0); break;
        CASE_RN(0x28) : A::add(c, CpuAccess::reg(c, n), 0); break;
        case 0x34: A::addc(c, b1); break;
        case 0x35: A::addc(c, CpuAccess::read_direct(c, b1)); break;
        CASE_RI(0x36) : A::addc(c, CpuAccess::indirect(c, i)); break;
        CASE_RN(0x38) : A::addc(c, CpuAccess::reg(c, n)); break;
        case 0x94: A::subb(c, b1); break;
        case 0x95: A::subb(c, CpuAccess::read_direct(c, b1)); break;
        CASE_RI(0x96) : A::subb(c, CpuAccess::indirect(c, i)); break;
        CASE_RN(0x98) : A::subb(c, CpuAccess::reg(c, n)); break;
        case 0x04: A::inc(CpuAccess::acc(c)); break;
        case 0x05: A::inc_direct(c, b1); break;
        CASE_RI(0x06) : A::inc(CpuAccess::indirect(c, i)); break;
        CASE_RN(0x08) : A::inc(CpuAccess::reg(c, n)); break;
        case 0x14: A::dec(CpuAccess::acc(c)); break;
        case 0x15: A::dec_direct(c, b1); break;
        CASE_RI(0x16) : A::dec(CpuAccess::indirect(c, i)); break;
        CASE_RN(0x18) : A::dec(CpuAccess::reg(c, n)); break;
        case 0xA3: A::inc_dptr(c); break;
        case 0xA4: A::mul(c); break;
        case 0x84: A::div(c); break;
        case 0xD4: A::da(c); break;

        // ---- logic ---------------------------------------------------------
        case 0x52: L::anl_direct(c, b1, CpuAccess::acc(c)); break;
        case 0x53: L::anl_direct(c, b1, b2); break;
        case 0x54: L::anl_a(c, b1); break;
        case 0x55: L::anl_a(c, CpuAccess::read_direct(c, b1)); break;
        CASE_RI(0x56) : L::anl_a(c, CpuAccess::indirect(c, i)); break;
        CASE_RN(0x58) : L::anl_a(c, CpuAccess::reg(c, n)); break;
        case 0x42: L::orl_direct(c, b1, CpuAccess::acc(c)); break;
        case 0x43: L::orl_direct(c, b1, b2); break;
        case 0x44: L::orl_a(c, b1); break;
        case 0x45: L::orl_a(c, CpuAccess::read_direct(c, b1)); break;
        CASE_RI(0x46) : L::orl_a(c, CpuAccess::indirect(c, i)); break;
        CASE_RN(0x48) : L::orl_a(c, CpuAccess::reg(c, n)); break;
        case 0x62: L::xrl_direct(c, b1, CpuAccess::acc(c)); break;
        case 0x63: L::xrl_direct(c, b1, b2); break;
        case 0x64: L::xrl_a(c, b1); break;
        case 0x65: L::xrl_a(c, CpuAccess::read_direct(c, b1)); break;
        CASE_RI(0x66) : L::xrl_a(c, CpuAccess::indirect(c, i)); break;
        CASE_RN(0x68) : L::xrl_a(c, CpuAccess::reg(c, n)); break;
        case 0xE4: L::clr_a(c); break;
        case 0xF4: L::cpl_a(c); break;
        case 0xC4: L::swap_a(c); break;
        case 0x23: L::rl(c); break;
        case 0x33: L::rlc(c); break;
        case 0x03: L::rr(c); break;
        case 0x13: L::rrc(c); break;

        // ---- data transfer -------------------------------------------------
        case 0x74: CpuAccess::acc(c) = b1; break;
        case 0xE5: CpuAccess::acc(c) = CpuAccess::read_direct(c, b1); break;
        CASE_RI(0xE6) : CpuAccess::acc(c) = CpuAccess::indirect(c, i); break;
        CASE_RN(0xE8) : CpuAccess::acc(c) = CpuAccess::reg(c, n); break;
        case 0xF5: CpuAccess::write_direct(c, b1, CpuAccess::acc(c)); break;
        CASE_RI(0xF6) : CpuAccess::indirect(c, i) = CpuAccess::acc(c); break;
        CASE_RN(0xF8) : CpuAccess::reg(c, n) = CpuAccess::acc(c); break;
        case 0x75: CpuAccess::write_direct(c, b1, b2); break;
        CASE_RI(0x76) : CpuAccess::indirect(c, i) = b1; break;
        CASE_RN(0x78) : CpuAccess::reg(c, n) = b1; break;
        case 0x85: M::mov_direct_direct(c, b1, b2); break;
        CASE_RI(0x86) : CpuAccess::write_direct(c, b1, CpuAccess::indirect(c, i)); break;
        CASE_RN(0x88) : CpuAccess::write_direct(c, b1, CpuAccess::reg(c, n)); break;
        CASE_RI(0xA6) : CpuAccess::indirect(c, i) = CpuAccess::read_direct(c, b1); break;
        CASE_RN(0xA8) : CpuAccess::reg(c, n) = CpuAccess::read_direct(c, b1); break;
        case 0x90: M::mov_dptr(c, b1, b2); break;
        case 0x93: M::movc_dptr(c); break;
        case 0x83: M::movc_pc(c); break;
        case 0xE0: M::movx_a_dptr(c); break;
        CASE_RI(0xE2) : M::movx_a_ri(c, i); break;
        case 0xF0: M::movx_dptr_a(c); break;
        CASE_RI(0xF2) : M::movx_ri_a(c, i); break;
        case 0xC0: M::push_direct(c, b1); break;
        case 0xD0: M::pop_direct(c, b1); break;
        case 0xC5: M::xch_direct(c, b1); break;
        CASE_RI(0xC6) : M::xch(c, CpuAccess::indirect(c, i)); break;
        CASE_RN(0xC8) : M::xch(c, CpuAccess::reg(c, n)); break;
        CASE_RI(0xD6) : M::xchd(c, i); break;

        // ---- boolean -------------------------------------------------------
        case 0xC3: Bt::clr_c(c); break;
        case 0xD3: Bt::setb_c(c); break;
        case 0xB3: Bt::cpl_c(c); break;
        case 0xC2: Bt::clr_bit(c, b1); break;
        case 0xD2: Bt::setb_bit(c, b1); break;
        case 0xB2: Bt::cpl_bit(c, b1); break;
        case 0x82: Bt::anl_c(c, b1, false); break;
        case 0xB0: Bt::anl_c(c, b1, true); break;
        case 0x72: Bt::orl_c(c, b1, false); break;
        case 0xA0: Bt::orl_c(c, b1, true); break;
        case 0xA2: Bt::mov_c_bit(c, b1); break;
        case 0x92: Bt::mov_bit_c(c, b1); break;

        // ---- program flow --------------------------------------------------
        CASE_PAGES(0x01) : J::ajmp(c, op, b1); break;
        CASE_PAGES(0x11) : J::acall(c, op, b1); break;
        case 0x02: J::ljmp(c, b1, b2); break;
        case 0x12: J::lcall(c, b1, b2); break;
        case 0x22: J::ret(c); break;
        case 0x32: J::reti(c); break;
        case 0x80: J::sjmp(c, b1); break;
        case 0x73: J::jmp_a_dptr(c); break;
        case 0x60: J::jump_if(c, CpuAccess::acc(c) == 0, b1, true); break;
        case 0x70: J::jump_if(c, CpuAccess::acc(c) != 0, b1, true); break;
        case 0x40: J::jump_if(c, CpuAccess::carry(c), b1, false); break;
        case 0x50: J::jump_if(c, !CpuAccess::carry(c), b1, false); break;
        case 0x20: J::jump_bit(c, b1, true, b2); break;
        case 0x30: J::jump_bit(c, b1, false, b2); break;
        case 0x10: J::jbc(c, b1, b2); break;
        case 0xB4: J::cjne(c, CpuAccess::acc(c), b1, b2, true); break;
        case 0xB5:
            J::cjne(c, CpuAccess::acc(c), CpuAccess::read_direct(c, b1), b2,
                    CpuAccess::sfr_is_static(c, b1));
            break;
        CASE_RI(0xB6) : J::cjne(c, CpuAccess::indirect(c, i), b1, b2, true); break;
        CASE_RN(0xB8) : J::cjne(c, CpuAccess::reg(c, n), b1, b2, true); break;
        CASE_RN(0xD8) : J::djnz(CpuAccess::reg(c, n), c, b1); break;
        case 0xD5: J::djnz_direct(c, b1, b2); break;

        case 0x00: break;  // NOP
        case 0xA5: CpuAccess::reserved_opcode(c); break;
    }
}

#undef CASE_RN
#undef CASE_RI
#undef CASE_PAGES
// clang-format on

}  // namespace

// One instruction: fetch, move the PC on, run the handler, count its time.
[[gnu::always_inline]] inline void CpuAccess::execute(Cpu &c) {
    const uint16_t pc = c.pc_;
    c.insn_pc_ = pc;
    uint8_t op = c.mem_[pc];
    uint8_t b1 = c.mem_[static_cast<uint16_t>(pc + 1)];
    uint8_t b2 = c.mem_[static_cast<uint16_t>(pc + 2)];
    // USB autovectoring: the byte at 0x0045 (the low address byte of the
    // LJMP at the INT2 vector) reads as the source's code.
    if (static_cast<uint16_t>(pc - 0x43) < 3 && c.autovector_) [[unlikely]] {
        if (pc == 0x45) op = c.autovector_low_;
        if (pc == 0x44) b1 = c.autovector_low_;
        if (pc == 0x43) b2 = c.autovector_low_;
    }
    c.pc_ = static_cast<uint16_t>(pc + mcs51::kLength[op]);
    dispatch(c, op, b1, b2);
    c.clock_ += mcs51::kClocks[op];
    ++c.instructions_;
}

void CpuAccess::execute_one(Cpu &c) { execute(c); }

template <bool kTrace, bool kBreak>
void CpuAccess::run_loop(Cpu &c, uint64_t until) {
    for (;;) {
        if (c.clock_ >= c.next_event_) [[unlikely]]
            advance_peripherals(c);
        if (c.clock_ >= until || c.stop_.load(std::memory_order_relaxed)) return;
        if (c.irq_dirty_ && service_irq(c)) continue;
        // A burst of instructions up to the next event or the end of the
        // run.  Anything that needs a look between two instructions - an
        // interrupt flag, a new earlier event (schedule() sets irq_dirty_
        // for that), stop() - ends the burst.
        const uint64_t limit = std::min(until, c.next_event_);
        do {
            if constexpr (kBreak) {
                if (c.pc_ == c.breakpoint_) return;
            }
            if constexpr (kTrace) {
                sync_parity(c);
                c.trace(c.pc_);
                if (c.stop_.load(std::memory_order_relaxed)) return;
            }
            execute(c);
        } while (c.clock_ < limit && !c.irq_dirty_ && !c.stop_.load(std::memory_order_relaxed));
    }
}

template void CpuAccess::run_loop<false, false>(Cpu &c, uint64_t until);
template void CpuAccess::run_loop<false, true>(Cpu &c, uint64_t until);
template void CpuAccess::run_loop<true, false>(Cpu &c, uint64_t until);
template void CpuAccess::run_loop<true, true>(Cpu &c, uint64_t until);

}  // namespace vendlink::sim
