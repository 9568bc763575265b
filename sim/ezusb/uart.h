// One of the controller's two serial ports (UART 0: SCON0/SBUF0, SMOD0 =
// PCON.7, baud from Timer 1 or, with RCLK/TCLK, Timer 2; UART 1:
// SCON1/SBUF1, SMOD1 = EICON.7, baud from Timer 1).  Characters are whole
// SerialChars: the emulator does not shift bits, it keeps the clocks at
// which a character starts and ends.
//
// Baud clock.  Modes 1 and 3: one bit lasts 32 / 2^SMOD Timer 1 overflows
// (16 Timer 2 overflows as baud generator).  With the firmware's set-up
// (Timer 1 at CLK/4, TH1 = 0xB2: 78 ticks = 312 clocks per overflow,
// SMOD = 1) a bit is 16 * 312 = 4992 clocks, 9615 baud.  Mode 2: 64 / 2^SMOD
// clocks a bit.  The transmitter's progress is counted in overflows, so a
// stopped Timer 1 holds a character back and a slower one stretches it.
//
// Transmit (SBUF write): the start bit begins at the first baud-timer
// overflow after the write; the attached SerialListener is told then
// (value with TB8 as bit 8 in modes 2/3, bit 8 = 1 (the stop bit) in mode
// 1; bit_clocks as the timer runs at that moment).  TI is set at the end
// of the frame: 11 bit times (10 in mode 1) after the start.  A write while
// a character is pending or on the line is dropped and counted.
//
// Receive (receive()/rx_pin()): a queued character is looked at when its
// start bit comes.  It is ignored (counted) unless REN = 1, the mode is 1-3
// and the baud clock runs; it is a framing error (counted, dropped) when
// the receiver's bit time differs from the sender's by more than 2.5 % or
// it starts while an earlier one is still being received.  At 10.5 bit
// times (receiver's bit time; 9.5 in mode 1) the ninth bit (mode 1: the
// stop bit, taken from bit 8) decides: with SM2 = 1 a 0 drops it silently
// (filtered); otherwise, if RI is still 1 it is an overrun (counted,
// dropped), else SBUF, RB8 and RI are set.
//
// Not modelled: mode 0 (shift register: an SBUF write sends nothing and
// never sets TI), bit-level noise, break conditions.
#pragma once

#include <cstdint>

#include "sim/bus/serial_line.h"

namespace vendlink::sim {

class CoreLink;
class Timers;

class Uart {
public:
    struct Stats {
        uint64_t sent = 0;            // frames finished (TI set)
        uint64_t received = 0;        // characters put into SBUF (RI set)
        uint64_t framing_errors = 0;  // wrong baud rate or overlapping start
        uint64_t overruns = 0;        // arrived while RI was still 1
        uint64_t filtered = 0;        // ninth bit 0 with SM2 = 1
        uint64_t ignored = 0;         // REN = 0, mode 0 or baud clock stopped
        uint64_t tx_collisions = 0;   // SBUF written while transmitting
        uint64_t rx_rejected = 0;     // receive() refused (see there)
    };
    static constexpr int kQueue = 64;  // characters queued ahead per port
    static constexpr uint64_t kNever = UINT64_MAX;

    Uart(int index, CoreLink &core, Timers &timers);
    Uart(const Uart &) = delete;  // rx_pin() points back here
    Uart &operator=(const Uart &) = delete;

    int index() const { return index_; }
    uint8_t scon_addr() const;
    uint8_t sbuf_addr() const;

    // Port state and the receive queue cleared; SCON cleared; statistics
    // and the listener kept.
    void reset();

    // Where the TX pin leads (nullptr: nowhere).  Called when a start bit
    // begins, from whatever calls PeripheralSet::advance or the hooks.
    void attach_tx(SerialListener *listener) { tx_listener_ = listener; }

    // Queues a character for the RX pin.  Refused (false, counted in
    // rx_rejected) when its start is before the current clock or before the
    // previously queued character's, when bit_clocks is 0 or above 2^24, or
    // when kQueue characters are already waiting.
    bool receive(const SerialChar &c);
    // The RX pin as a SerialListener (refusals only show in the statistics).
    SerialListener &rx_pin() { return rx_pin_; }

    // Hooked SBUF: reads the receive buffer; a write starts a transmission.
    uint8_t read_sbuf() const { return rx_buffer_; }
    void write_sbuf(uint8_t value, uint64_t now);

    void process(uint64_t now);
    uint64_t next_event() const;

    // Current bit time of the transmitter in clocks, 0 if its clock stops.
    uint64_t bit_clocks() const;
    bool tx_busy() const { return tx_state_ != TxState::idle; }
    // Whether the port takes part in a line: its receiver is enabled, or a
    // character is going out or coming in.
    bool on_line() const;
    const Stats &stats() const { return stats_; }

private:
    enum class TxState : uint8_t { idle, pending, sending };
    enum class Source : uint8_t { timer1, timer2, clock };
    struct Clocking {
        Source source = Source::timer1;
        uint64_t divider = 16;  // source ticks per bit
    };
    struct RxPin final : SerialListener {
        Uart *uart = nullptr;
        void on_char(const SerialChar &c) override { uart->receive(c); }
    };

    unsigned mode() const;
    Clocking clocking(bool receiving) const;
    uint64_t ticks(Source s, uint64_t now) const;  // baud-source ticks up to now
    uint64_t tick_clock(Source s, uint64_t index) const;
    uint64_t period(Source s) const;  // clocks per source tick, 0 if stopped
    void begin_rx(const SerialChar &c);
    void end_rx();

    int index_;
    CoreLink &core_;
    Timers &timers_;
    SerialListener *tx_listener_ = nullptr;
    RxPin rx_pin_;
    Stats stats_;

    TxState tx_state_ = TxState::idle;
    Source tx_source_ = Source::timer1;
    uint16_t tx_value_ = 0;
    uint64_t tx_divider_ = 16;
    uint64_t tx_first_ = 0;  // source tick where the start bit begins
    uint64_t tx_last_ = 0;   // source tick where the frame ends

    SerialChar queue_[kQueue];
    int q_head_ = 0, q_count_ = 0;
    uint64_t last_queued_start_ = 0;
    bool rx_active_ = false;
    uint16_t rx_value_ = 0;
    uint64_t rx_end_ = 0;  // clock of the stop bit's middle
    uint8_t rx_buffer_ = 0;
};

}  // namespace vendlink::sim
