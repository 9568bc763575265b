// Timers 0, 1 and 2 of the controller, modelled lazily: a running counter
// is kept as (count at a base clock, clocks per tick) and its value or its
// overflows at any later clock are computed, never ticked.  The CPU is
// asked to call back only at overflows whose flag can change something.
//
// Clocking (48 MHz core clock): Timers 0/1/2 tick every 12 clocks when their
// CKCON bit (T0M 0x08, T1M 0x10, T2M 0x20) is 0 and every 4 clocks when it
// is 1; Timer 2 as a baud generator (RCLK or TCLK) ticks every 2 clocks.
// The prescaler runs free from clock 0: ticks fall on multiples of the tick
// length, so a timer started at clock s first increments at the next
// multiple above s, and an overflow's clock does not depend on where in an
// instruction the start happened.
//
// Modelled: Timer 0/1 modes 0 (13-bit), 1 (16-bit), 2 (8-bit auto-reload
// from THx) and 3 (Timer 0 split into TL0 with TR0/TF0 and TH0 with
// TR1/TF1; Timer 1 then runs whenever it is not in mode 3 and raises no
// flag; Timer 1 in mode 3 holds).  Timer 2: 16-bit auto-reload from
// RCAP2H/L (CP/RL2 = 0), free 16-bit count (CP/RL2 = 1), baud generator
// (RCLK/TCLK: auto-reload, no TF2).  Not modelled: counting external pulses
// (C/T = 1 or C/T2 = 1: the counter holds), GATE (the INTx pins count as
// high, so GATE changes nothing), T2EX capture/reload (EXF2 never set).
//
// Register storage: TCON, TMOD, CKCON, T2CON, RCAP2L/H and IE live in the
// core's SFR storage, exactly as written (the core reads the flags, the
// enables and the MOVX stretch from there).  The count registers TLx/THx
// are written back there whenever a timer register is written; reading
// one through the hook computes the live value.
#pragma once

#include <cstdint>

namespace vendlink::sim {

class CoreLink;

class Timers {
public:
    // Counting units.  t0_high is TH0 counting on its own in mode 3.
    enum Unit : int { t0 = 0, t0_high = 1, t1 = 2, t2 = 3 };
    static constexpr int kUnits = 4;
    static constexpr uint64_t kNever = UINT64_MAX;

    explicit Timers(CoreLink &core);

    // Count and timer registers to their reset values (CKCON and IE are
    // the core's and stay as they are); overflow numbering restarts.
    void reset();

    // The hooked SFRs handled here: TCON TMOD TL0 TL1 TH0 TH1 CKCON IE
    // T2CON RCAP2L RCAP2H TL2 TH2.  process(now) must have run before a
    // read or write at `now` (PeripheralSet does that).
    static bool handles(uint8_t addr);
    uint8_t read(uint8_t addr, uint64_t now) const;
    void write(uint8_t addr, uint8_t value, uint64_t now);

    // Raises TF0/TF1/TF2 for overflows up to and including `now`.
    void process(uint64_t now);
    // Clock of the next overflow that must raise a flag: one whose flag is
    // clear, or set but cleared again by the core's interrupt entry (EA and
    // the unit's enable set).  kNever if none.
    uint64_t next_event() const;

    // For the UARTs and tests.  Overflows are numbered from reset, across
    // reconfigurations.
    uint64_t overflows(Unit u, uint64_t now) const { return overflows_at(units_[u], now); }
    // Clock of overflow number `index`, for an index above the number
    // reached at the last timer register write (callers ask for future
    // ones).  kNever while the unit does not run.
    uint64_t overflow_clock(Unit u, uint64_t index) const;
    // Clocks between two overflows in steady running, 0 if the unit stops.
    uint64_t period_clocks(Unit u) const;
    bool running(Unit u) const { return units_[u].running; }
    uint32_t count(Unit u, uint64_t now) const { return count_at(units_[u], now); }

private:
    enum class Layout : uint8_t { none, byte, bits13, bits16 };
    struct Counter {
        uint64_t base = 0;     // clock of the last register write
        uint64_t ov_base = 0;  // overflows before `base`
        uint64_t flagged = 0;  // overflows already shown in the flag
        uint32_t count = 0;    // count at `base`
        uint32_t top = 65536;  // modulus: 256, 8192 or 65536
        uint32_t reload = 0;   // value after an overflow
        uint32_t tick = 12;    // clocks per increment
        bool running = false;
        Layout layout = Layout::none;  // how the count sits in lo/hi
        uint8_t lo = 0, hi = 0;        // count registers
        uint8_t flag_sfr = 0;          // SFR and bit of the overflow flag; 0 = none
        uint8_t flag_bit = 0;
        uint8_t enable_bit = 0;  // IE bit of that interrupt
    };

    void rebase(uint64_t now);  // counts into the count registers, base = now
    void configure();           // counters from the registers
    static uint32_t count_at(const Counter &c, uint64_t now);
    static uint64_t overflows_at(const Counter &c, uint64_t now);

    CoreLink &core_;
    Counter units_[kUnits];
};

}  // namespace vendlink::sim
