#include "sim/ezusb/uart.h"

#include <algorithm>

#include "sim/ezusb/peripheral_set.h"
#include "sim/ezusb/timers.h"

namespace vendlink::sim {

namespace {

// SCON
constexpr uint8_t kSM2 = 0x20, kREN = 0x10, kTB8 = 0x08, kRB8 = 0x04, kTI = 0x02, kRI = 0x01;
// T2CON
constexpr uint8_t kRCLK = 0x20, kTCLK = 0x10;
constexpr uint32_t kMaxBitClocks = 1u << 24;

}  // namespace

Uart::Uart(int index, CoreLink &core, Timers &timers)
    : index_(index), core_(core), timers_(timers) {
    rx_pin_.uart = this;
}

uint8_t Uart::scon_addr() const { return index_ == 0 ? sfr::SCON0 : sfr::SCON1; }
uint8_t Uart::sbuf_addr() const { return index_ == 0 ? sfr::SBUF0 : sfr::SBUF1; }

void Uart::reset() {
    core_.sfr(scon_addr()) = 0;
    tx_state_ = TxState::idle;
    q_head_ = q_count_ = 0;
    last_queued_start_ = 0;
    rx_active_ = false;
    rx_buffer_ = 0;
}

unsigned Uart::mode() const { return core_.sfr(scon_addr()) >> 6; }

bool Uart::on_line() const {
    return (core_.sfr(scon_addr()) & kREN) || tx_state_ != TxState::idle || rx_active_ ||
           q_count_ != 0;
}

Uart::Clocking Uart::clocking(bool receiving) const {
    const bool smod = index_ == 0 ? (core_.sfr(sfr::PCON) & 0x80) : (core_.sfr(sfr::EICON) & 0x80);
    if (mode() == 2) return {Source::clock, smod ? 32u : 64u};
    if (index_ == 0 && (core_.sfr(sfr::T2CON) & (receiving ? kRCLK : kTCLK)))
        return {Source::timer2, 16};
    return {Source::timer1, smod ? 16u : 32u};
}

uint64_t Uart::ticks(Source s, uint64_t now) const {
    switch (s) {
        case Source::timer1: return timers_.overflows(Timers::t1, now);
        case Source::timer2: return timers_.overflows(Timers::t2, now);
        case Source::clock: break;
    }
    return now;
}

uint64_t Uart::tick_clock(Source s, uint64_t index) const {
    switch (s) {
        case Source::timer1: return timers_.overflow_clock(Timers::t1, index);
        case Source::timer2: return timers_.overflow_clock(Timers::t2, index);
        case Source::clock: break;
    }
    return index;
}

uint64_t Uart::period(Source s) const {
    switch (s) {
        case Source::timer1: return timers_.period_clocks(Timers::t1);
        case Source::timer2: return timers_.period_clocks(Timers::t2);
        case Source::clock: break;
    }
    return 1;
}

uint64_t Uart::bit_clocks() const {
    const Clocking c = clocking(false);
    return c.divider * period(c.source);
}

bool Uart::receive(const SerialChar &c) {
    const bool in_order = q_count_ == 0 || c.start_clock >= last_queued_start_;
    if (c.start_clock < core_.clock() || !in_order || c.bit_clocks == 0 ||
        c.bit_clocks > kMaxBitClocks || q_count_ == kQueue) {
        ++stats_.rx_rejected;
        return false;
    }
    queue_[(q_head_ + q_count_) % kQueue] = c;
    ++q_count_;
    last_queued_start_ = c.start_clock;
    core_.schedule(c.start_clock);
    return true;
}

void Uart::write_sbuf(uint8_t value, uint64_t now) {
    const unsigned m = mode();
    if (m == 0) return;
    if (tx_state_ != TxState::idle) {
        ++stats_.tx_collisions;
        return;
    }
    const uint8_t scon = core_.sfr(scon_addr());
    tx_value_ = static_cast<uint16_t>(value | ((m == 1 || (scon & kTB8)) ? 0x100 : 0));
    const Clocking c = clocking(false);
    tx_source_ = c.source;
    tx_divider_ = c.divider;
    tx_first_ = ticks(c.source, now) + 1;
    tx_last_ = tx_first_ + (m == 1 ? 10 : 11) * c.divider;
    tx_state_ = TxState::pending;
}

void Uart::begin_rx(const SerialChar &c) {
    if (rx_active_) {
        ++stats_.framing_errors;
        return;
    }
    const unsigned m = mode();
    if (m == 0 || !(core_.sfr(scon_addr()) & kREN)) {
        ++stats_.ignored;
        return;
    }
    const Clocking ck = clocking(true);
    const uint64_t bit = ck.divider * period(ck.source);
    if (bit == 0) {
        ++stats_.ignored;
        return;
    }
    const uint64_t diff = bit > c.bit_clocks ? bit - c.bit_clocks : c.bit_clocks - bit;
    if (diff * 40 > c.bit_clocks) {  // more than 2.5 %
        ++stats_.framing_errors;
        return;
    }
    rx_active_ = true;
    rx_value_ = c.value;
    rx_end_ = c.start_clock + (m == 1 ? 19 : 21) * bit / 2;
}

void Uart::end_rx() {
    rx_active_ = false;
    uint8_t &scon = core_.sfr(scon_addr());
    const bool ninth = rx_value_ & 0x100;
    if ((scon & kSM2) && !ninth) {
        ++stats_.filtered;
    } else if (scon & kRI) {
        ++stats_.overruns;
    } else {
        rx_buffer_ = static_cast<uint8_t>(rx_value_);
        scon = static_cast<uint8_t>((scon & ~kRB8) | (ninth ? kRB8 : 0) | kRI);
        ++stats_.received;
        core_.irq_changed();
    }
}

void Uart::process(uint64_t now) {
    if (tx_state_ == TxState::pending) {
        const uint64_t at = tick_clock(tx_source_, tx_first_);
        if (at <= now) {
            tx_state_ = TxState::sending;
            if (tx_listener_) {
                SerialChar c;
                c.value = tx_value_;
                c.start_clock = at;
                c.bit_clocks = static_cast<uint32_t>(
                    std::min<uint64_t>(tx_divider_ * period(tx_source_), kMaxBitClocks));
                tx_listener_->on_char(c);
            }
        }
    }
    if (tx_state_ == TxState::sending && tick_clock(tx_source_, tx_last_) <= now) {
        tx_state_ = TxState::idle;
        core_.sfr(scon_addr()) |= kTI;
        ++stats_.sent;
        core_.irq_changed();
    }
    // Receptions in the order of their clocks: a stop bit's middle before a
    // start bit at the same clock.
    for (;;) {
        const uint64_t end = rx_active_ ? rx_end_ : kNever;
        const uint64_t start = q_count_ ? queue_[q_head_].start_clock : kNever;
        if (std::min(end, start) > now) break;
        if (end <= start) {
            end_rx();
        } else {
            const SerialChar c = queue_[q_head_];
            q_head_ = (q_head_ + 1) % kQueue;
            --q_count_;
            begin_rx(c);
        }
    }
}

uint64_t Uart::next_event() const {
    uint64_t next = kNever;
    if (tx_state_ == TxState::pending) next = tick_clock(tx_source_, tx_first_);
    if (tx_state_ == TxState::sending) next = tick_clock(tx_source_, tx_last_);
    if (rx_active_) next = std::min(next, rx_end_);
    if (q_count_) next = std::min(next, queue_[q_head_].start_clock);
    return next;
}

}  // namespace vendlink::sim
