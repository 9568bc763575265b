// The dispatch loop of the 8051 core: one entry per opcode form, each a
// call of a small handler (ops_*.h) with its operands.  The PC is moved
// past the instruction before the handler runs; the handler's cycles come
// from the separate table in cycles.h and are added afterwards, so a hook
// called from a handler sees the clock at the start of the instruction.
//
// Why it looks the way it does (the hot path of every emulated box):
//  - Each entry knows its opcode, so the length and the clocks are
//    constants folded into it: the next PC does not wait for a table load.
//  - The PC, the clock and the instruction count live in locals (registers)
//    during a burst.  The Cpu's copies are written before each handler (so
//    hooks, faults and the handlers themselves see them as before) but not
//    read back, except after the entries that may move the PC or the clock
//    themselves (jumps, calls, returns, MOVX, the stack forms): byte stores
//    to the memories may alias anything in the compiler's eyes, and reading
//    the PC back from memory after every instruction put a store-to-load
//    round trip on the critical path.
//  - With GCC and Clang the entries are labels, and every entry ends in its
//    own copy of "fetch, jump through the table" (computed goto): the
//    branch predictor then learns each handler's likely successor, where
//    the single jump of a switch had to guess among all of them.  Other
//    compilers (or VENDLINK_MCS51_SWITCH_DISPATCH) get the very same
//    entries as cases of a switch.
#include <algorithm>
#include <atomic>

#include "sim/mcs51/cpu_access.h"
#include "sim/mcs51/cycles.h"
#include "sim/mcs51/ops_arith.h"
#include "sim/mcs51/ops_bit.h"
#include "sim/mcs51/ops_branch.h"
#include "sim/mcs51/ops_logic.h"
#include "sim/mcs51/ops_move.h"

#if !defined(VENDLINK_MCS51_SWITCH_DISPATCH) && (defined(__GNUC__) || defined(__clang__))
#define VENDLINK_MCS51_THREADED 1
#else
#define VENDLINK_MCS51_THREADED 0
#endif

namespace vendlink::sim {

namespace {

// The forms that share one entry (Rn, @Ri, the AJMP/ACALL pages) must share
// the length and the timing too, since the entry uses its first opcode's.
constexpr bool same_timing(unsigned first, unsigned count, unsigned stride) {
    for (unsigned k = 1; k < count; ++k) {
        const unsigned op = first + k * stride;
        if (mcs51::kLength[op] != mcs51::kLength[first] ||
            mcs51::kCycles[op] != mcs51::kCycles[first])
            return false;
    }
    return true;
}
constexpr bool rn_forms_agree() {
    for (unsigned hi = 0; hi < 16; ++hi)
        if (!same_timing(hi << 4 | 8, 8, 1)) return false;
    return true;
}
constexpr bool ri_forms_agree() {
    for (unsigned hi = 0; hi < 16; ++hi)
        if (!same_timing(hi << 4 | 6, 2, 1)) return false;
    return same_timing(0xE2, 2, 1) && same_timing(0xF2, 2, 1);
}
static_assert(rn_forms_agree() && ri_forms_agree());
static_assert(same_timing(0x01, 8, 0x20) && same_timing(0x11, 8, 0x20));

using A = ArithOps;
using L = LogicOps;
using M = MoveOps;
using Bt = BitOps;
using J = BranchOps;

}  // namespace

bool CpuAccess::trace_point(Cpu &c, uint16_t pc, uint64_t clock, uint64_t &executed) {
    c.pc_ = pc;
    c.clock_ = clock;
    c.instructions_ += executed;
    executed = 0;
    sync_parity(c);
    c.trace(pc);
    return c.stop_.load(std::memory_order_relaxed);
}

#if VENDLINK_MCS51_THREADED
// Labels as values and computed goto are GNU extensions, used on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wgnu-label-as-value"
#endif
#endif

// One burst: the first instruction runs unconditionally, the following ones
// as long as the clock is below `limit` and nothing (an interrupt flag, an
// earlier event - schedule() sets irq_dirty_ for that -, stop()) asks for a
// look between two instructions.  Returns true when the run must end here
// (the breakpoint was reached, or the trace callback stopped the run).
template <bool kTrace, bool kBreak>
bool CpuAccess::burst(Cpu &c, uint64_t limit) {
    sync_bank(c);  // sfr_raw(PSW) may have been changed since the last run
    uint16_t pc = c.pc_;
    uint64_t clock = c.clock_;
    uint64_t executed = 0;  // added to c.instructions_ at the end (idle skipping adds there too)
    bool end_run = false;
    [[maybe_unused]] const int brk = kBreak ? c.breakpoint_ : -1;
    uint8_t op = 0, b1 = 0, b2 = 0;

    // clang-format off
// Fetch the instruction at `pc` and publish the state its handler may see.
#define FETCH()                                                                          \
    do {                                                                                 \
        if constexpr (kBreak) {                                                          \
            if (pc == brk) { end_run = true; goto done; }                                \
        }                                                                                \
        if constexpr (kTrace) {                                                          \
            if (trace_point(c, pc, clock, executed)) { end_run = true; goto done; }      \
        }                                                                                \
        op = c.mem_[pc];                                                                 \
        b1 = c.mem_[static_cast<uint16_t>(pc + 1)];                                      \
        b2 = c.mem_[static_cast<uint16_t>(pc + 2)];                                      \
        /* USB autovectoring: the byte at 0x0045 (the low address byte of the */      \
        /* LJMP at the INT2 vector) reads as the source's code.  (Inline, not  */      \
        /* a call taking op/b1/b2 by reference: that kept them on the stack.)  */      \
        if (static_cast<uint16_t>(pc - 0x43) < 3 && c.autovector_) [[unlikely]] {       \
            if (pc == 0x45) op = c.autovector_low_;                                      \
            if (pc == 0x44) b1 = c.autovector_low_;                                      \
            if (pc == 0x43) b2 = c.autovector_low_;                                      \
        }                                                                                \
        c.insn_pc_ = pc;                                                                 \
        c.clock_ = clock;                                                                \
        ++executed;                                                                      \
    } while (0)
#define MORE() \
    (clock < limit && !c.irq_dirty_ && !c.stop_.load(std::memory_order_relaxed))

#if VENDLINK_MCS51_THREADED
#define LBL(x) op_##x:
#define NEXT(more)                              \
    do {                                        \
        if (!(more)) goto done;                 \
        FETCH();                                \
        goto *kTargets[op];                     \
    } while (0)
#define ROW(h)                                                                           \
    &&op_##h##0, &&op_##h##1, &&op_##h##2, &&op_##h##3, &&op_##h##4, &&op_##h##5,        \
    &&op_##h##6, &&op_##h##7, &&op_##h##8, &&op_##h##9, &&op_##h##A, &&op_##h##B,        \
    &&op_##h##C, &&op_##h##D, &&op_##h##E, &&op_##h##F
    static const void *const kTargets[256] = {
        ROW(0), ROW(1), ROW(2), ROW(3), ROW(4), ROW(5), ROW(6), ROW(7),
        ROW(8), ROW(9), ROW(A), ROW(B), ROW(C), ROW(D), ROW(E), ROW(F)};
#undef ROW
    FETCH();
    goto *kTargets[op];
#else
#define LBL(x) case 0x##x:
// (Not wrapped in do/while: `continue` must reach the loop around the switch.)
#define NEXT(more)                              \
    if (!(more)) goto done;                     \
    continue
    for (;;) {
    FETCH();
    switch (op) {
#endif

// An entry: its opcodes, then the handler.  REG entries touch only A, B,
// PSW, DPTR, the registers and internal RAM - nothing that can call out,
// raise an interrupt flag or stop the run - so only the clock limit is
// checked after them (a stop() from another thread is seen at the next
// entry of another kind, within a few instructions).  SEQ entries leave the PC and
// the clock to the loop: their handlers neither read nor move the PC (the
// Cpu's copy is brought up to date when the burst ends; faults report
// insn_pc_).  JMP entries may read or move them (a jump, a call, MOVC
// @A+PC, MOVX's stretch, a stack fault stopping the instruction), so the PC
// is published before and both are read back from the Cpu after.
#define ENTRY(first, kind, ...)                                                          \
    {                                                                                    \
        pc = static_cast<uint16_t>(pc + mcs51::kLength[first]);                          \
        kind##_BEFORE;                                                                   \
        __VA_ARGS__;                                                                     \
        kind##_AFTER(first);                                                             \
        NEXT(kind##_MORE);                                                               \
    }
#define SEQ_BEFORE (void)0
#define SEQ_AFTER(first) clock += mcs51::kClocks[first]
#define SEQ_MORE MORE()
#define REG_BEFORE (void)0
#define REG_AFTER(first) clock += mcs51::kClocks[first]
#define REG_MORE (clock < limit)
#define JMP_MORE MORE()
#define JMP_BEFORE c.pc_ = pc
#define JMP_AFTER(first)                                                                 \
    pc = c.pc_;                                                                          \
    clock = c.clock_ + mcs51::kClocks[first]
#define OP(x, kind, ...) LBL(x) ENTRY(0x##x, kind, __VA_ARGS__)
// Eight entries for the register forms (low three bits select R0..R7), two
// for the @R0/@R1 forms; AJMP and ACALL take their page bits from the opcode.
#define OP_RN(h, kind, ...) \
    LBL(h##8) LBL(h##9) LBL(h##A) LBL(h##B) LBL(h##C) LBL(h##D) LBL(h##E) LBL(h##F) \
    ENTRY(0x##h##8, kind, __VA_ARGS__)
#define OP_RI(h, kind, ...) LBL(h##6) LBL(h##7) ENTRY(0x##h##6, kind, __VA_ARGS__)
#define OP_PAGES(a, b, c_, d, e, f, g, h, kind, ...) \
    LBL(a) LBL(b) LBL(c_) LBL(d) LBL(e) LBL(f) LBL(g) LBL(h) ENTRY(0x##a, kind, __VA_ARGS__)
#define RN CpuAccess::reg(c, op & 7u)
#define RI CpuAccess::indirect(c, op & 1u)
#define RI_INDEX (op & 1u)

        // ---- arithmetic ----------------------------------------------------
        OP(24, REG, A::add(c, b1, 0))
        OP(25, SEQ, A::add(c, CpuAccess::read_direct(c, b1), 0))
        OP_RI(2, REG, A::add(c, RI, 0))
        OP_RN(2, REG, A::add(c, RN, 0))
        OP(34, REG, A::addc(c, b1))
        OP(35, SEQ, A::addc(c, CpuAccess::read_direct(c, b1)))
        OP_RI(3, REG, A::addc(c, RI))
        OP_RN(3, REG, A::addc(c, RN))
        OP(94, REG, A::subb(c, b1))
        OP(95, SEQ, A::subb(c, CpuAccess::read_direct(c, b1)))
        OP_RI(9, REG, A::subb(c, RI))
        OP_RN(9, REG, A::subb(c, RN))
        OP(04, REG, A::inc(CpuAccess::acc(c)))
        OP(05, SEQ, A::inc_direct(c, b1))
        OP_RI(0, REG, A::inc(RI))
        OP_RN(0, REG, A::inc(RN))
        OP(14, REG, A::dec(CpuAccess::acc(c)))
        OP(15, SEQ, A::dec_direct(c, b1))
        OP_RI(1, REG, A::dec(RI))
        OP_RN(1, REG, A::dec(RN))
        OP(A3, REG, A::inc_dptr(c))
        OP(A4, REG, A::mul(c))
        OP(84, REG, A::div(c))
        OP(D4, REG, A::da(c))

        // ---- logic ---------------------------------------------------------
        OP(52, SEQ, L::anl_direct(c, b1, CpuAccess::acc(c)))
        OP(53, SEQ, L::anl_direct(c, b1, b2))
        OP(54, REG, L::anl_a(c, b1))
        OP(55, SEQ, L::anl_a(c, CpuAccess::read_direct(c, b1)))
        OP_RI(5, REG, L::anl_a(c, RI))
        OP_RN(5, REG, L::anl_a(c, RN))
        OP(42, SEQ, L::orl_direct(c, b1, CpuAccess::acc(c)))
        OP(43, SEQ, L::orl_direct(c, b1, b2))
        OP(44, REG, L::orl_a(c, b1))
        OP(45, SEQ, L::orl_a(c, CpuAccess::read_direct(c, b1)))
        OP_RI(4, REG, L::orl_a(c, RI))
        OP_RN(4, REG, L::orl_a(c, RN))
        OP(62, SEQ, L::xrl_direct(c, b1, CpuAccess::acc(c)))
        OP(63, SEQ, L::xrl_direct(c, b1, b2))
        OP(64, REG, L::xrl_a(c, b1))
        OP(65, SEQ, L::xrl_a(c, CpuAccess::read_direct(c, b1)))
        OP_RI(6, REG, L::xrl_a(c, RI))
        OP_RN(6, REG, L::xrl_a(c, RN))
        OP(E4, REG, L::clr_a(c))
        OP(F4, REG, L::cpl_a(c))
        OP(C4, REG, L::swap_a(c))
        OP(23, REG, L::rl(c))
        OP(33, REG, L::rlc(c))
        OP(03, REG, L::rr(c))
        OP(13, REG, L::rrc(c))

        // ---- data transfer -------------------------------------------------
        OP(74, REG, CpuAccess::acc(c) = b1)
        OP(E5, SEQ, CpuAccess::acc(c) = CpuAccess::read_direct(c, b1))
        OP_RI(E, REG, CpuAccess::acc(c) = RI)
        OP_RN(E, REG, CpuAccess::acc(c) = RN)
        OP(F5, SEQ, CpuAccess::write_direct(c, b1, CpuAccess::acc(c)))
        OP_RI(F, REG, RI = CpuAccess::acc(c))
        OP_RN(F, REG, RN = CpuAccess::acc(c))
        OP(75, SEQ, CpuAccess::write_direct(c, b1, b2))
        OP_RI(7, REG, RI = b1)
        OP_RN(7, REG, RN = b1)
        OP(85, SEQ, M::mov_direct_direct(c, b1, b2))
        OP_RI(8, SEQ, CpuAccess::write_direct(c, b1, RI))
        OP_RN(8, SEQ, CpuAccess::write_direct(c, b1, RN))
        OP_RI(A, SEQ, RI = CpuAccess::read_direct(c, b1))
        OP_RN(A, SEQ, RN = CpuAccess::read_direct(c, b1))
        OP(90, REG, M::mov_dptr(c, b1, b2))
        OP(93, REG, M::movc_dptr(c))
        OP(83, JMP, M::movc_pc(c))
        OP(E0, JMP, M::movx_a_dptr(c))
        LBL(E2) LBL(E3) ENTRY(0xE2, JMP, M::movx_a_ri(c, RI_INDEX))
        OP(F0, JMP, M::movx_dptr_a(c))
        LBL(F2) LBL(F3) ENTRY(0xF2, JMP, M::movx_ri_a(c, RI_INDEX))
        OP(C0, JMP, M::push_direct(c, b1))
        OP(D0, JMP, M::pop_direct(c, b1))
        OP(C5, SEQ, M::xch_direct(c, b1))
        OP_RI(C, REG, M::xch(c, RI))
        OP_RN(C, REG, M::xch(c, RN))
        OP_RI(D, REG, M::xchd(c, RI_INDEX))

        // ---- boolean -------------------------------------------------------
        OP(C3, REG, Bt::clr_c(c))
        OP(D3, REG, Bt::setb_c(c))
        OP(B3, REG, Bt::cpl_c(c))
        OP(C2, SEQ, Bt::clr_bit(c, b1))
        OP(D2, SEQ, Bt::setb_bit(c, b1))
        OP(B2, SEQ, Bt::cpl_bit(c, b1))
        OP(82, SEQ, Bt::anl_c(c, b1, false))
        OP(B0, SEQ, Bt::anl_c(c, b1, true))
        OP(72, SEQ, Bt::orl_c(c, b1, false))
        OP(A0, SEQ, Bt::orl_c(c, b1, true))
        OP(A2, SEQ, Bt::mov_c_bit(c, b1))
        OP(92, SEQ, Bt::mov_bit_c(c, b1))

        // ---- program flow --------------------------------------------------
        OP_PAGES(01, 21, 41, 61, 81, A1, C1, E1, JMP, J::ajmp(c, op, b1))
        OP_PAGES(11, 31, 51, 71, 91, B1, D1, F1, JMP, J::acall(c, op, b1))
        OP(02, JMP, J::ljmp(c, b1, b2))
        OP(12, JMP, J::lcall(c, b1, b2))
        OP(22, JMP, J::ret(c))
        OP(32, JMP, J::reti(c))
        OP(80, JMP, J::sjmp(c, b1))
        OP(73, JMP, J::jmp_a_dptr(c))
        OP(60, JMP, J::jump_if(c, CpuAccess::acc(c) == 0, b1, true))
        OP(70, JMP, J::jump_if(c, CpuAccess::acc(c) != 0, b1, true))
        OP(40, JMP, J::jump_if(c, CpuAccess::carry(c), b1, false))
        OP(50, JMP, J::jump_if(c, !CpuAccess::carry(c), b1, false))
        OP(20, JMP, J::jump_bit(c, b1, true, b2))
        OP(30, JMP, J::jump_bit(c, b1, false, b2))
        OP(10, JMP, J::jbc(c, b1, b2))
        OP(B4, JMP, J::cjne(c, CpuAccess::acc(c), b1, b2, true))
        OP(B5, JMP,
           J::cjne(c, CpuAccess::acc(c), CpuAccess::read_direct(c, b1), b2,
                   CpuAccess::sfr_is_static(c, b1)))
        OP_RI(B, JMP, J::cjne(c, RI, b1, b2, true))
        OP_RN(B, JMP, J::cjne(c, RN, b1, b2, true))
        OP_RN(D, JMP, J::djnz(RN, c, b1))
        OP(D5, JMP, J::djnz_direct(c, b1, b2))

        OP(00, REG, (void)0)  // NOP
        OP(A5, JMP, CpuAccess::reserved_opcode(c))

#if !VENDLINK_MCS51_THREADED
    }  // switch
    }  // for
#endif

#undef FETCH
#undef MORE
#undef LBL
#undef NEXT
#undef ENTRY
#undef SEQ_BEFORE
#undef SEQ_AFTER
#undef SEQ_MORE
#undef REG_BEFORE
#undef REG_AFTER
#undef REG_MORE
#undef JMP_MORE
#undef JMP_BEFORE
#undef JMP_AFTER
#undef OP
#undef OP_RN
#undef OP_RI
#undef OP_PAGES
#undef RN
#undef RI
#undef RI_INDEX

done:
    c.pc_ = pc;
    c.clock_ = clock;
    c.instructions_ += executed;
    return end_run;
}
// (The formatter stays out of the whole function: the braces of the switch
// form are split across preprocessor branches.)
// clang-format on

#if VENDLINK_MCS51_THREADED
#pragma GCC diagnostic pop
#endif

template <bool kTrace, bool kBreak>
void CpuAccess::run_loop(Cpu &c, uint64_t until) {
    for (;;) {
        if (c.clock_ >= c.next_event_) [[unlikely]]
            advance_peripherals(c);
        if (c.clock_ >= until || c.stop_.load(std::memory_order_relaxed)) return;
        if (c.irq_dirty_ && service_irq(c)) continue;
        // A burst of instructions up to the next event or the end of the run.
        if (burst<kTrace, kBreak>(c, std::min(until, c.next_event_))) return;
    }
}

// A limit of 0 ends the burst after its first instruction.
void CpuAccess::execute_one(Cpu &c) { burst<false, false>(c, 0); }

template void CpuAccess::run_loop<false, false>(Cpu &c, uint64_t until);
template void CpuAccess::run_loop<false, true>(Cpu &c, uint64_t until);
template void CpuAccess::run_loop<true, false>(Cpu &c, uint64_t until);
template void CpuAccess::run_loop<true, true>(Cpu &c, uint64_t until);

}  // namespace vendlink::sim
