// A simulated Executive vending machine: the slave of an Executive bus.  It
// answers every byte the payment device sends, the way a real machine's
// controller does, shows the credit blocks it is sent on its "display",
// reports the customer's selection as a price and vends when told to,
// answering the vend command only once the vend is over.
//
// A test scripts the customer (select), the machine's state (inhibit,
// status) and faults, and reads what happened (records).  Script calls are
// safe from any thread: they are posted to the bus's thread.  The peer
// attaches itself to the bus as the slave when built and detaches when
// destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/peers/exe_protocol.h"

namespace vendlink::sim {

class ExeVendingPeer final : public BusPeer {
public:
    struct Options {
        // From the end of the master's character to the start of the
        // answer.  A machine's controller answers from its receive
        // interrupt; half a millisecond also fits the tight window of a
        // master that sends the next byte of a block soon after an answer.
        uint64_t answer_delay = bus_us(500);
        uint8_t status = 0x00;  // the status byte while not inhibited
        bool inhibited = false;
    };

    // What the customer chose.
    struct Selection {
        uint8_t price = 0;  // in the payment device's scale units, 0-250
        bool vend_succeeds = true;
        uint64_t vend_time = bus_ms(3000);  // from the vend command to the answer
        // A machine reports a button press once (the next price inquiry
        // takes it); a "sticky" one keeps answering the price until the
        // vend or a cancel.
        bool sticky = false;
    };

    enum class VendOutcome : uint8_t { vending, succeeded, failed, no_selection };
    struct VendRecord {
        uint64_t asked_at = 0;     // end of the vend command
        uint64_t answered_at = 0;  // start of the answer (0 while vending)
        uint8_t price = 0;
        VendOutcome outcome = VendOutcome::vending;
        bool answer_sent = false;  // false when a fault swallowed it
    };

    // A credit block as it arrived; `credit` is set when it made sense.
    struct BlockRecord {
        uint64_t clock = 0;  // end of the 0x39
        std::optional<ExeCredit> credit;
        std::array<uint8_t, 16> data{};  // the data characters, as received
        uint8_t count = 0;               // data characters received (may exceed data)
    };

    struct Records {
        std::vector<BlockRecord> blocks;
        std::vector<VendRecord> vends;
        std::vector<ExeLineRecord> log;  // both directions, in order
        uint32_t status_inquiries = 0, price_inquiries = 0;
        uint32_t parity_errors = 0;  // characters received with the wrong ninth bit
        uint32_t ignored = 0;        // characters that are not for an Executive machine
        uint32_t stray_data = 0;     // data characters outside a credit block
    };

    explicit ExeVendingPeer(Bus &bus) : ExeVendingPeer(bus, Options{}) {}
    ExeVendingPeer(Bus &bus, Options options);
    ~ExeVendingPeer() override;
    ExeVendingPeer(const ExeVendingPeer &) = delete;
    ExeVendingPeer &operator=(const ExeVendingPeer &) = delete;

    // ---- script (any thread) ----
    // The customer presses a button (replaces an earlier selection; one
    // made during a vend is for the next vend).
    void select(const Selection &selection);
    void cancel_selection();
    void set_inhibited(bool inhibited);
    void set_status(uint8_t status);  // bits other than "inhibited"
    void set_answer_delay(uint64_t clocks);
    void set_faults(const ExeFaults &faults);
    // Changes the faults as they stand when the bus gets to it (a count in
    // use meanwhile is not put back).
    void change_faults(std::function<void(ExeFaults &)> change);
    ExeFaults faults() const;  // locks the bus, copies
    // Raw characters on the line now (noise, a second talker).
    void inject(std::vector<uint16_t> chars);

    // ---- queries (any thread) ----
    Records records() const;
    // The last credit block that made sense: what the display shows.
    std::optional<ExeCredit> display() const;

    // ---- BusPeer (the bus's thread) ----
    void on_char(const SerialChar &c, uint64_t now) override;
    void on_timer(uint64_t now) override;

private:
    void post(std::function<void(ExeVendingPeer &)> fn);
    // The start of the answer on the line, or nothing when a fault ate it.
    std::optional<uint64_t> answer(uint8_t byte, uint64_t now);
    void log(LineDir dir, uint16_t value, uint64_t clock);
    void on_data(uint8_t byte);
    void on_block_end(uint64_t now);
    void on_vend(uint64_t now);
    uint8_t status_byte() const;

    Bus &bus_;
    // Read by posted work under the bus's lock: false once the peer is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Options options_;
    ExeFaults faults_;

    std::optional<Selection> selection_;
    bool price_reported_ = false;
    std::optional<Selection> vending_;  // the selection being vended

    bool block_open_ = false;
    BlockRecord block_;

    Records rec_;
    std::deque<ExeLineRecord> log_;
};

}  // namespace vendlink::sim
