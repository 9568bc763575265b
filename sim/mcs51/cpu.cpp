// The 8051 core outside the dispatch loop: reset state, the SFRs with side
// effects, interrupts, idle skipping and faults.
#include "sim/mcs51/cpu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/mcs51/cpu_access.h"
#include "sim/mcs51/cycles.h"

namespace vendlink::sim {

namespace {

std::string format(const char *fmt, unsigned a, unsigned b = 0, unsigned c = 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// The interrupt sources in natural priority order (first wins a tie).
struct IrqSource {
    uint8_t flag_sfr, flag_mask;
    uint8_t enable_sfr, enable_mask;
    uint8_t priority_sfr, priority_mask;  // 0: no priority bit, always high
    uint16_t vector;
};
constexpr IrqSource kIrqSources[] = {
    {sfr::EICON, 0x10, sfr::EICON, 0x20, 0, 0, 0x0033},          // resume (RESI/ERESI)
    {sfr::TCON, 0x02, sfr::IE, 0x01, sfr::IP, 0x01, 0x0003},     // INT0 (IE0)
    {sfr::TCON, 0x20, sfr::IE, 0x02, sfr::IP, 0x02, 0x000B},     // Timer 0 (TF0)
    {sfr::TCON, 0x08, sfr::IE, 0x04, sfr::IP, 0x04, 0x0013},     // INT1 (IE1)
    {sfr::TCON, 0x80, sfr::IE, 0x08, sfr::IP, 0x08, 0x001B},     // Timer 1 (TF1)
    {sfr::SCON0, 0x03, sfr::IE, 0x10, sfr::IP, 0x10, 0x0023},    // UART0 (RI_0, TI_0)
    {sfr::T2CON, 0xC0, sfr::IE, 0x20, sfr::IP, 0x20, 0x002B},    // Timer 2 (TF2, EXF2)
    {sfr::SCON1, 0x03, sfr::IE, 0x40, sfr::IP, 0x40, 0x003B},    // UART1 (RI_1, TI_1)
    {sfr::EXIF, 0x10, sfr::EIE, 0x01, sfr::EIP, 0x01, 0x0043},   // USB, INT2 (USBINT)
    {sfr::EXIF, 0x20, sfr::EIE, 0x02, sfr::EIP, 0x02, 0x004B},   // I2C, INT3 (I2CINT)
    {sfr::EXIF, 0x40, sfr::EIE, 0x04, sfr::EIP, 0x04, 0x0053},   // INT4 (IE4)
    {sfr::EXIF, 0x80, sfr::EIE, 0x08, sfr::EIP, 0x08, 0x005B},   // INT5 (IE5)
    {sfr::EICON, 0x08, sfr::EIE, 0x10, sfr::EIP, 0x10, 0x0063},  // INT6
};

constexpr uint8_t kIeEA = 0x80;
constexpr unsigned kInterruptEntryClocks = 4 * kClocksPerCycle;  // as LCALL

}  // namespace

// ---- construction and reset ------------------------------------------------

Cpu::Cpu(Peripherals *peripherals) : periph_(peripherals) {
    std::memset(mem_, 0, sizeof mem_);
    std::memset(iram_, 0, sizeof iram_);
    std::memset(sfr_flags_, 0, sizeof sfr_flags_);
    auto flag = [this](uint8_t addr, uint8_t f) { sfr_flags_[addr & 0x7F] |= f; };
    for (uint8_t a : {sfr::TCON, sfr::SCON0, sfr::SCON1, sfr::T2CON, sfr::EXIF, sfr::EICON})
        flag(a, kSfrIrqFlags);
    for (uint8_t a : {sfr::IE, sfr::IP, sfr::EIE, sfr::EIP}) flag(a, kSfrIrqControl);
    for (uint8_t a : {sfr::DPS, sfr::PCON, sfr::EXIF, sfr::IP, sfr::EICON, sfr::EIE, sfr::EIP})
        flag(a, kSfrWriteMask);
    flag(sfr::PSW, kSfrParity | kSfrBank);
    flag(sfr::SP, kSfrStackPointer);
    reset();
}

void Cpu::reset() {
    std::memset(sfr_, 0, sizeof sfr_);
    // Unused bits that read as 1 on this core.
    sfr_raw(sfr::SP) = 0x07;
    sfr_raw(sfr::PCON) = 0x30;
    sfr_raw(sfr::EXIF) = 0x08;
    sfr_raw(sfr::IP) = 0x80;
    sfr_raw(sfr::EICON) = 0x40;
    sfr_raw(sfr::EIE) = 0xE0;
    sfr_raw(sfr::EIP) = 0xE0;
    sfr_raw(sfr::CKCON) = 0x01;  // MOVX stretch 1: 3-cycle MOVX
    pc_ = 0;
    insn_pc_ = 0;
    in_service_ = 0;
    irq_dirty_ = true;
    irq_block_ = false;
    bank_ = 0;
    if (!stack_floor_fixed_) stack_floor_ = -1;
}

// ---- running ---------------------------------------------------------------

uint64_t Cpu::run(uint64_t until) {
    until_ = until;
    const bool brk = breakpoint_ >= 0;
    if (trace)
        brk ? CpuAccess::run_loop<true, true>(*this, until)
            : CpuAccess::run_loop<true, false>(*this, until);
    else
        brk ? CpuAccess::run_loop<false, true>(*this, until)
            : CpuAccess::run_loop<false, false>(*this, until);
    until_ = 0;
    stop_.store(false, std::memory_order_relaxed);
    CpuAccess::sync_parity(*this);
    return clock_;
}

unsigned Cpu::step() {
    const uint64_t start = clock_;
    until_ = 0;  // no idle skipping in single steps
    if (clock_ >= next_event_) CpuAccess::advance_peripherals(*this);
    if (!(irq_dirty_ && CpuAccess::service_irq(*this))) {
        if (trace) {
            CpuAccess::sync_parity(*this);
            trace(pc_);
        }
        CpuAccess::execute_one(*this);
    }
    stop_.store(false, std::memory_order_relaxed);
    CpuAccess::sync_parity(*this);
    return static_cast<unsigned>(clock_ - start);
}

void Cpu::stop() { stop_.store(true, std::memory_order_relaxed); }

void Cpu::schedule(uint64_t at) {
    if (at < next_event_) {
        next_event_ = at;
        irq_dirty_ = true;  // ends run()'s current burst, which was planned to the old event
    }
}

void CpuAccess::advance_peripherals(Cpu &c) {
    c.next_event_ = UINT64_MAX;  // the peripheral schedules its next event itself
    if (c.periph_) c.periph_->advance(c.clock_);
}

void CpuAccess::sync_parity(Cpu &c) {
    psw(c) = static_cast<uint8_t>((psw(c) & ~kP) | (parity(acc(c)) ? kP : 0));
}

// ---- SFRs and hooks --------------------------------------------------------

void Cpu::set_autovector(bool on, uint8_t low) {
    autovector_ = on;
    autovector_low_ = low;
}

void Cpu::hook_sfr(uint8_t addr) {
    if (addr < 0x80 || !periph_) return;
    sfr_flags_[addr & 0x7F] |= kSfrHooked;
}

uint8_t Cpu::read_sfr(uint8_t addr) { return CpuAccess::read_direct(*this, addr); }

void Cpu::write_sfr(uint8_t addr, uint8_t value) { CpuAccess::write_direct(*this, addr, value); }

void Cpu::hook_xdata(uint16_t from, uint16_t to) {
    if (!periph_ || from > to) return;
    if (hook_windows_ >= 2) {
        report_fault(Fault::other, "more than two hooked XDATA windows");
        return;
    }
    hook_from_[hook_windows_] = from;
    hook_to_[hook_windows_] = to;
    ++hook_windows_;
}

uint8_t CpuAccess::read_sfr_slow(Cpu &c, uint8_t addr) {
    const uint8_t f = c.sfr_flags_[idx(addr)];
    if (f & kSfrHooked) return c.periph_->sfr_read(addr, c.clock_);
    if (f & kSfrParity) sync_parity(c);
    return c.sfr_[idx(addr)];
}

void CpuAccess::write_sfr_slow(Cpu &c, uint8_t addr, uint8_t v) {
    const uint8_t f = c.sfr_flags_[idx(addr)];
    if (f & kSfrHooked) {
        c.periph_->sfr_write(addr, v, c.clock_);
    } else {
        if (f & kSfrWriteMask) {
            switch (addr) {
                case sfr::DPS: v &= 0x01; break;  // only SEL exists
                case sfr::PCON: v |= 0x30; break;
                case sfr::EXIF: v = static_cast<uint8_t>((v & 0xF0) | 0x08); break;
                case sfr::IP: v |= 0x80; break;
                case sfr::EICON: v = static_cast<uint8_t>((v & 0xB8) | 0x40); break;
                case sfr::EIE:
                case sfr::EIP: v |= 0xE0; break;
                default: break;
            }
        }
        if (f & kSfrStackPointer) {
            if (c.stack_floor_ < 0) {
                c.stack_floor_ = v;  // the program's first SP is where its stack starts
            } else if (c.stack_floor_ > 0 && v < c.stack_floor_) {
                c.report_fault(Fault::stack_overflow,
                               format("SP set to 0x%02X, below the stack floor 0x%02X", v,
                                      static_cast<unsigned>(c.stack_floor_)));
            }
        }
        c.sfr_[idx(addr)] = v;
    }
    if (f & kSfrBank) sync_bank(c);
    // A hooked write may have raised a flag too.
    if (f & (kSfrIrqFlags | kSfrIrqControl | kSfrHooked)) c.irq_dirty_ = true;
    if (f & kSfrIrqControl) c.irq_block_ = true;
}

// ---- interrupts ------------------------------------------------------------

bool CpuAccess::service_irq(Cpu &c) {
    c.irq_dirty_ = false;
    if (c.irq_block_) {
        // The instruction that just ran was RETI or wrote IE/IP/EIE/EIP:
        // one more instruction runs before any interrupt.
        c.irq_block_ = false;
        c.irq_dirty_ = true;
        return false;
    }
    const uint8_t *s = c.sfr_;
    if (!(s[idx(sfr::IE)] & kIeEA) || (c.in_service_ & 2)) return false;
    int low = -1, high = -1;
    for (int n = 0; n < static_cast<int>(std::size(kIrqSources)); ++n) {
        const IrqSource &src = kIrqSources[n];
        if (!(s[idx(src.flag_sfr)] & src.flag_mask) || !(s[idx(src.enable_sfr)] & src.enable_mask))
            continue;
        if (src.priority_mask == 0 || (s[idx(src.priority_sfr)] & src.priority_mask)) {
            high = n;
            break;
        }
        if (low < 0) low = n;
    }
    // A high-priority request interrupts anything but a high ISR; a low one
    // only the main program.
    const int pick = high >= 0 ? high : (c.in_service_ == 0 ? low : -1);
    if (pick < 0) return false;
    const IrqSource &src = kIrqSources[pick];
    if (sp(c) > 0xFD) {
        c.report_fault(Fault::stack_overflow,
                       format("stack overflow entering the interrupt at 0x%04X (SP=0x%02X)",
                              src.vector, sp(c)));
        if (c.stop_on_fault_) {
            c.irq_dirty_ = true;
            return true;  // the loop stops before anything changed
        }
    }
    push(c, static_cast<uint8_t>(c.pc_));
    push(c, static_cast<uint8_t>(c.pc_ >> 8));
    c.pc_ = src.vector;
    c.in_service_ |= (high >= 0) ? 2 : 1;
    // Hardware clears the timer 0/1 overflow flags and the edge-triggered
    // external interrupt flags; every other flag is the ISR's to clear.
    uint8_t &tcon = c.sfr_[idx(sfr::TCON)];
    switch (src.vector) {
        case 0x000B: tcon &= static_cast<uint8_t>(~0x20); break;
        case 0x001B: tcon &= static_cast<uint8_t>(~0x80); break;
        case 0x0003:
            if (tcon & 0x01) tcon &= static_cast<uint8_t>(~0x02);
            break;
        case 0x0013:
            if (tcon & 0x04) tcon &= static_cast<uint8_t>(~0x08);
            break;
        default: break;
    }
    c.clock_ += kInterruptEntryClocks;
    c.irq_dirty_ = true;  // a high request may still interrupt the low one just taken
    return true;
}

// ---- idle skipping ---------------------------------------------------------

void CpuAccess::idle_loop(Cpu &c, unsigned branch_clocks, unsigned loop_clocks,
                          unsigned loop_insns) {
    if (!c.idle_skip_ || c.irq_dirty_ || c.stop_.load(std::memory_order_relaxed)) return;
    c.idle_clock_ = c.clock_;
    // Until the next event (or the end of the run) the loop turns exactly as
    // it did this time.  Jump over whole turns, stopping at the last loop
    // start before that clock: from there the loop runs normally, so the
    // event lands on the same instruction as without skipping.
    const uint64_t start = c.clock_ + branch_clocks;  // the loop's start, after this branch
    const uint64_t target = std::min(c.next_event_, c.until_);
    if (target <= start + loop_clocks) return;
    const uint64_t turns = (target - 1 - start) / loop_clocks;
    c.clock_ += turns * loop_clocks;
    c.skipped_clocks_ += turns * loop_clocks;
    c.instructions_ += turns * loop_insns;
    c.idle_clock_ = c.clock_;
}

// ---- faults ----------------------------------------------------------------

void Cpu::set_stack_floor(uint8_t floor) {
    stack_floor_ = floor;
    stack_floor_fixed_ = true;
}

void Cpu::report_fault(Fault::Kind kind, std::string what) {
    if (fault_.kind == Fault::none) {
        fault_.kind = kind;
        fault_.pc = insn_pc_;
        fault_.clock = clock_;
        fault_.what = std::move(what);
    }
    if (stop_on_fault_) stop_.store(true, std::memory_order_relaxed);
}

void CpuAccess::abort_instruction(Cpu &c) {
    const uint8_t op =
        (c.insn_pc_ == 0x45 && c.autovector_) ? c.autovector_low_ : c.mem_[c.insn_pc_];
    c.clock_ -= mcs51::kClocks[op];  // the loop adds them back after the handler
    --c.instructions_;
    c.pc_ = c.insn_pc_;
    c.stop_.store(true, std::memory_order_relaxed);
}

bool CpuAccess::stack_fault(Cpu &c, bool push, unsigned bytes) {
    if (push)
        c.report_fault(Fault::stack_overflow,
                       format("stack overflow: pushing %u byte(s) with SP=0x%02X wraps past 0xFF",
                              bytes, sp(c)));
    else
        c.report_fault(Fault::stack_overflow,
                       format("stack underflow: popping %u byte(s) with SP=0x%02X goes below "
                              "the stack floor 0x%02X",
                              bytes, sp(c), static_cast<unsigned>(c.stack_floor_)));
    if (!c.stop_on_fault_) return false;
    abort_instruction(c);
    return true;
}

void CpuAccess::reserved_opcode(Cpu &c) {
    c.report_fault(Fault::reserved_opcode, format("reserved opcode 0xA5 at 0x%04X", c.insn_pc_));
    if (c.stop_on_fault_) abort_instruction(c);
}

}  // namespace vendlink::sim
