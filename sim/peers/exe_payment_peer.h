// A simulated Executive payment device (a coin mechanism or card reader):
// the master of an Executive bus.  It sends one byte at a time and waits for
// the vending machine's answer to each:
//  - it polls the machine's status; the first answer brings the machine
//    online and the payment device shows it its credit (a credit block);
//  - while it holds credit and the machine is not inhibited, it alternates
//    status and price inquiries; a price answer is the customer's
//    selection: an approved vend that the credit covers lowers the credit,
//    shows the lowered credit, commands the vend and waits (up to the vend
//    time-out) for the outcome; a failed vend gives the credit back;
//  - a PNAK (or an answer with the wrong parity) makes it send the same
//    byte again; no answer within the answer time-out makes it try the
//    exchange again, and after a few failed exchanges in a row it reports
//    the machine offline and polls it slowly until it answers again.
//
// A test scripts the customer's money (set_credit), the approval of vends
// and faults, and reads what happened (records).  Script calls are safe
// from any thread: they are posted to the bus's thread.  The peer attaches
// itself to the bus as the master when built and starts polling at once.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/peers/exe_protocol.h"

namespace vendlink::sim {

class ExePaymentPeer final : public BusPeer {
public:
    struct Options {
        // Money: price byte x scale = money units; the decimal point (0-3)
        // is for the machine's display.
        uint8_t scale = 1;
        uint8_t decimal_point = 2;
        // From the end of one exchange to the start of the next.
        uint64_t poll_interval = bus_ms(40);
        uint64_t offline_poll_interval = bus_ms(500);
        // The answer's start bit must come within this after our byte's
        // stop bit (5 ms, as on the MDB bus).
        uint64_t answer_timeout = bus_ms(5);
        // Between an answer and our next byte of the same exchange.
        uint64_t byte_gap = bus_ms(1);
        // How long the answer to the vend command may take.
        uint64_t vend_timeout = bus_ms(60'000);
        uint32_t retries = 2;              // tries again after a time-out
        uint32_t max_pnaks = 10;           // refusals of one byte before giving up
        uint32_t failures_to_offline = 3;  // failed exchanges in a row
    };

    enum class Link : uint8_t { unknown, online, offline };

    enum class EventKind : uint8_t {
        online,            // the machine answers (again); value: 0
        offline,           // value: 0
        status,            // the status byte changed; value: the new one
        credit_sent,       // the machine took a credit block; value: its credit
        price,             // the machine reported a selection; value: price in money
        vend_approved,     // value: price; the credit is lowered
        vend_denied,       // not approved, or the credit does not cover it; value: price
        vend_succeeded,    // value: price
        vend_failed,       // value: price; the credit is given back
        vend_timed_out,    // no answer within vend_timeout; value: price (kept)
        vend_unconfirmed,  // an answer that is neither outcome; value: price (kept)
        vend_aborted,      // the machine went offline before the vend command; value: price
        exchange_failed,   // no usable answer after the retries; value: the first byte
    };
    struct Event {
        uint64_t clock = 0;
        EventKind kind = EventKind::online;
        uint32_t value = 0;
    };

    struct Records {
        std::vector<Event> events;
        std::vector<ExeLineRecord> log;  // both directions, in order
        Link link = Link::unknown;
        uint8_t status = 0;
        uint32_t credit = 0;
        uint32_t timeouts = 0;  // answers that did not come in time
        uint32_t pnaks = 0;     // bytes sent again because of a PNAK or bad parity
        uint32_t stray = 0;     // characters that answered nothing we asked
    };

    explicit ExePaymentPeer(Bus &bus) : ExePaymentPeer(bus, Options{}) {}
    ExePaymentPeer(Bus &bus, Options options);
    ~ExePaymentPeer() override;
    ExePaymentPeer(const ExePaymentPeer &) = delete;
    ExePaymentPeer &operator=(const ExePaymentPeer &) = delete;

    // ---- script (any thread) ----
    // The customer's credit in money units (at most 65535: the block
    // carries 16 bits); the machine is shown it at the next exchange.
    void set_credit(uint32_t credit);
    // More money in (coins inserted), on top of the credit as it stands
    // then (at most 65535 in all).
    void add_credit(uint32_t amount);
    void set_exact_change(bool on);
    // Whether selections the credit covers are vended (else denied).
    void set_approve(bool approve);
    void set_faults(const ExeFaults &faults);
    // Changes the faults as they stand when the bus gets to it (a count in
    // use meanwhile is not put back).
    void change_faults(std::function<void(ExeFaults &)> change);
    ExeFaults faults() const;  // locks the bus, copies
    // Raw characters on the line now (noise, a second talker).
    void inject(std::vector<uint16_t> chars);

    // ---- queries (any thread) ----
    Records records() const;

    // ---- BusPeer (the bus's thread) ----
    void on_char(const SerialChar &c, uint64_t now) override;
    void on_timer(uint64_t now) override;

private:
    enum class Packet : uint8_t { status, price, credit, vend };
    enum class Vend : uint8_t { none, charge, command };

    void post(std::function<void(ExePaymentPeer &)> fn);
    void event(EventKind kind, uint32_t value, uint64_t now);
    void log(LineDir dir, uint16_t value, uint64_t clock);
    void next_exchange(uint64_t now);
    void begin(Packet kind, const uint8_t *bytes, size_t n, uint64_t now);
    void send_current(uint64_t start);
    void on_answer_timeout(uint64_t now);
    void exchange_failed(uint64_t now);
    void exchange_done(uint8_t answer, uint64_t now);
    void on_price(uint8_t answer, uint64_t now);
    void on_vend_answer(uint8_t answer, bool parity_ok, uint64_t now);
    void go_idle(uint64_t now);
    uint64_t window() const;

    Bus &bus_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Options options_;
    ExeFaults faults_;
    bool approve_ = true;
    bool exact_change_ = false;

    Link link_ = Link::unknown;
    uint8_t status_ = 0;
    bool status_known_ = false;
    uint32_t credit_ = 0;
    bool credit_dirty_ = false;  // the machine shows something else
    bool price_next_ = false;    // alternates status and price inquiries
    uint32_t failures_ = 0;      // failed exchanges in a row
    Vend vend_ = Vend::none;
    uint32_t vend_price_ = 0;

    // The exchange under way.
    bool busy_ = false;
    Packet kind_ = Packet::status;
    std::array<uint8_t, exe::kBlockData + 2> packet_{};
    size_t length_ = 0, index_ = 0;
    uint16_t block_credit_ = 0;
    bool block_exact_change_ = false;  // what the block on the way carries
    uint32_t timeouts_ = 0;  // in this exchange
    uint32_t pnaks_ = 0;     // for the current byte
    uint64_t byte_end_ = 0;  // stop bit of the byte last sent

    Records rec_;
    std::deque<ExeLineRecord> log_;
};

}  // namespace vendlink::sim
