// An instruction-level model of the enhanced 8051 core of the EZ-USB
// controller: 4 clocks a machine cycle, dual data pointers, MPAGE for
// MOVX @Ri, two interrupt priority levels with the extended sources.
//
// The core owns internal RAM, the SFR file and one unified 64 KB memory
// used both for code fetch and for MOVX (the controller's program RAM is
// also its data RAM).  Everything else - timers, UARTs, the USB core, I2C -
// lives outside and reaches the core through this interface:
//  - SFRs marked as hooked are read and written through Peripherals;
//    the others are plain storage in sfr_[];
//  - MOVX to the hooked XDATA windows goes through Peripherals;
//  - peripherals set interrupt flags by writing the SFR storage directly
//    (sfr_raw / set_sfr_bits) and call irq_changed() afterwards;
//  - peripherals ask to be called back at an emulated clock with
//    schedule(); run() calls Peripherals::advance() when that clock is
//    reached.
// Time is counted in clocks of the 48 MHz crystal (not machine cycles).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace vendlink::sim {

constexpr uint64_t kCoreClockHz = 48'000'000;
constexpr unsigned kClocksPerCycle = 4;

// SFR addresses (the controller's names).
namespace sfr {
constexpr uint8_t SP = 0x81, DPL0 = 0x82, DPH0 = 0x83, DPL1 = 0x84, DPH1 = 0x85, DPS = 0x86,
                  PCON = 0x87, TCON = 0x88, TMOD = 0x89, TL0 = 0x8A, TL1 = 0x8B, TH0 = 0x8C,
                  TH1 = 0x8D, CKCON = 0x8E, SPC_FNC = 0x8F, EXIF = 0x91, MPAGE = 0x92,
                  SCON0 = 0x98, SBUF0 = 0x99, IE = 0xA8, IP = 0xB8, SCON1 = 0xC0, SBUF1 = 0xC1,
                  T2CON = 0xC8, RCAP2L = 0xCA, RCAP2H = 0xCB, TL2 = 0xCC, TH2 = 0xCD, PSW = 0xD0,
                  EICON = 0xD8, ACC = 0xE0, EIE = 0xE8, B = 0xF0, EIP = 0xF8;
}  // namespace sfr

class Peripherals {
public:
    virtual ~Peripherals() = default;
    // Hooked SFRs only.  `now` is the clock at which the access happens.
    virtual uint8_t sfr_read(uint8_t addr, uint64_t now) = 0;
    virtual void sfr_write(uint8_t addr, uint8_t value, uint64_t now) = 0;
    // Hooked XDATA windows only.
    virtual uint8_t xdata_read(uint16_t addr, uint64_t now) = 0;
    virtual void xdata_write(uint16_t addr, uint8_t value, uint64_t now) = 0;
    // The clock asked for with schedule() has been reached (or passed by at
    // most one instruction).  Peripherals update their state and schedule
    // their next event.
    virtual void advance(uint64_t now) = 0;
};

struct Fault {
    enum Kind {
        none,
        reserved_opcode,  // 0xA5 executed
        stack_overflow,   // SP wrapped past 0xFF or fell below the stack floor
        buffer_overrun,   // reported by a peripheral (write past an endpoint buffer)
        other,
    };
    Kind kind = none;
    uint16_t pc = 0;
    uint64_t clock = 0;
    std::string what;
};

class Cpu {
public:
    explicit Cpu(Peripherals *peripherals = nullptr);

    // Power-on / reset state of the core (SFR reset values, PC = 0, SP = 7).
    // Memory is left as it is.
    void reset();

    // Runs instructions until the clock reaches `until` or stop() is called;
    // returns the clock.  Peripherals::advance is called whenever a
    // scheduled clock is reached; interrupts are taken between instructions.
    uint64_t run(uint64_t until);
    // One instruction (or one interrupt entry plus its first instruction is
    // NOT implied: an interrupt entry counts as one step); returns clocks used.
    unsigned step();
    void stop();  // makes run() return after the current instruction

    uint64_t clock() const { return clock_; }
    // Moves the clock (a held CPU lets time pass without instructions).
    void set_clock(uint64_t c) { clock_ = c; }
    // Asks for Peripherals::advance at clock `at` (the earliest request wins
    // until it fires).
    void schedule(uint64_t at);

    // Interrupt state changed (a flag, an enable or a priority): re-evaluate
    // before the next instruction.
    void irq_changed() { irq_dirty_ = true; }

    // USB autovectoring: while on, a code fetch from 0x0045 reads `low`
    // instead of memory.
    void set_autovector(bool on, uint8_t low);

    // SFR file.  hook_sfr() routes an address through Peripherals.
    void hook_sfr(uint8_t addr);
    uint8_t &sfr_raw(uint8_t addr) { return sfr_[addr & 0x7F]; }
    void set_sfr_bits(uint8_t addr, uint8_t mask) {
        sfr_[addr & 0x7F] |= mask;
        irq_dirty_ = true;
    }
    void clear_sfr_bits(uint8_t addr, uint8_t mask) {
        sfr_[addr & 0x7F] &= static_cast<uint8_t>(~mask);
        irq_dirty_ = true;
    }
    // Reads and writes an SFR as an instruction would (hooks included).
    uint8_t read_sfr(uint8_t addr);
    void write_sfr(uint8_t addr, uint8_t value);

    // MOVX to [from, to] goes through Peripherals.  Two windows at most.
    void hook_xdata(uint16_t from, uint16_t to);

    // Memory.
    uint8_t *memory() { return mem_; }  // 64 KB, code and XDATA
    uint8_t *iram() { return iram_; }   // 256 bytes
    uint16_t pc() const { return pc_; }
    void set_pc(uint16_t pc) { pc_ = pc; }
    uint8_t acc() const { return sfr_[sfr::ACC & 0x7F]; }

    // Statistics.
    uint64_t instructions() const { return instructions_; }

    // Fault checks.  Faults are always recorded (first one kept); with
    // stop_on_fault the run stops at the faulting instruction.
    void set_stop_on_fault(bool on) { stop_on_fault_ = on; }
    // SP below `floor` (after the program has set SP) is a stack fault;
    // 0 turns the floor check off.  By default the floor is the first value
    // the program writes to SP.
    void set_stack_floor(uint8_t floor);
    const Fault &fault() const { return fault_; }
    void report_fault(Fault::Kind kind, std::string what);
    void clear_fault() { fault_ = {}; }

    // Idle skipping: when the program sits in a loop that only waits for an
    // interrupt or a peripheral event, run() jumps the clock to the next
    // scheduled event.  On by default.
    void set_idle_skip(bool on) { idle_skip_ = on; }
    uint64_t skipped_clocks() const { return skipped_clocks_; }
    // The clock at which the program was last seen in such a waiting loop
    // (with nothing pending for it): a clock well past it means the program
    // is busy with something, even if no peripheral event is due.
    uint64_t last_idle_clock() const { return idle_clock_; }

    // run() returns before executing the instruction at `addr` (checked only
    // while set, in a separate loop, so it costs nothing otherwise); -1
    // clears it.  For the bare-CPU runner and tests.
    void set_breakpoint(int addr) { breakpoint_ = addr; }

    // Called (if set) for every instruction with its PC, before it runs.
    // For tracing and tests only: it slows the core down.
    std::function<void(uint16_t pc)> trace;

private:
    // Implementation state.  The handlers, the dispatch loop and the
    // interrupt logic are static functions of CpuAccess (cpu_access.h and
    // the ops_*.h files), so that this header stays free of them.
    //
    // Three shortcuts of the hot path: the parity bit of sfr_[PSW] is brought
    // up to date only when PSW is read through read_sfr()/an instruction and
    // when run()/step() return (sfr_raw(PSW) may hold a stale P inside a
    // hook); CKCON's stretch bits and all interrupt flags, enables and
    // priorities are read from the raw storage, so a peripheral that hooks
    // one of those SFRs keeps sfr_raw() up to date; the register bank
    // (bank_) is taken from PSW when run()/step() start and whenever an
    // instruction writes PSW, so sfr_raw(PSW) may be changed between runs
    // but not from inside a hook.
    friend struct CpuAccess;
    Peripherals *periph_;
    uint8_t mem_[65536];
    uint8_t iram_[256];
    uint8_t sfr_[128];
    // Per SFR (index addr & 0x7F): hooked, and which side effects a read or
    // write has (the kSfr* bits in cpu_access.h).
    uint8_t sfr_flags_[128];
    uint16_t hook_from_[2] = {1, 1}, hook_to_[2] = {0, 0};
    unsigned hook_windows_ = 0;
    uint16_t pc_ = 0;
    // PSW.RS1:RS0 as the offset of R0 in iram_: a copy, so that Rn does not
    // wait for the last flag update of PSW (nearly every instruction).
    uint8_t bank_ = 0;
    uint16_t insn_pc_ = 0;  // start of the instruction being executed
    uint64_t clock_ = 0;
    uint64_t next_event_ = UINT64_MAX;
    uint64_t until_ = 0;  // run()'s limit, for idle skipping (0 outside run)
    uint64_t instructions_ = 0;
    uint64_t skipped_clocks_ = 0;
    uint64_t idle_clock_ = 0;
    bool irq_dirty_ = true;
    bool irq_block_ = false;  // RETI or an IE/IP/EIE/EIP write: one more instruction first
    std::atomic<bool> stop_{false};
    bool autovector_ = false;
    uint8_t autovector_low_ = 0;
    bool stop_on_fault_ = false;
    bool idle_skip_ = true;
    bool stack_floor_fixed_ = false;  // set_stack_floor() was called
    int stack_floor_ = -1;            // -1: taken from the program's first SP write
    Fault fault_;
    // Interrupt levels in service (bit 0 low, bit 1 high).
    uint8_t in_service_ = 0;
    int breakpoint_ = -1;
};

}  // namespace vendlink::sim
