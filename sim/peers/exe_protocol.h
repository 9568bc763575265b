// What the two simulated Executive peers share: the character format (even
// parity in the ninth bit), the command and answer bytes, the credit block
// with which the payment device shows its credit on the vending machine,
// the faults a test can put on either peer, and their line records.
//
// The bytes.  The payment device (the master) sends one byte at a time and
// the vending machine answers each with one byte:
//   0x31 status inquiry   -> status byte (bit 0x40: inhibited)
//   0x32 price inquiry    -> price of the selection in scale units (0-250),
//                            0xFE when there is no selection
//   0x33 vend command     -> only when the vend is over: 0x00 vended,
//                            0x80 failed
//   0x38, eight data characters 0x20-0x2F, 0x39: the credit block, each
//                            character answered 0x00 (ACK)
// A character whose parity is wrong is answered 0xFF (PNAK): the master
// sends the same byte again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/bus/bus.h"

namespace vendlink::sim {

namespace exe {
constexpr uint8_t kStatus = 0x31;
constexpr uint8_t kPrice = 0x32;
constexpr uint8_t kVend = 0x33;
constexpr uint8_t kBlockStart = 0x38;
constexpr uint8_t kBlockEnd = 0x39;
constexpr uint8_t kDataFirst = 0x20;  // data characters carry a nibble
constexpr uint8_t kDataLast = 0x2F;

constexpr uint8_t kAck = 0x00;
constexpr uint8_t kPnak = 0xFF;
constexpr uint8_t kNoSelection = 0xFE;
constexpr uint8_t kMaxPrice = 250;  // price answers above this mean "none"
constexpr uint8_t kVended = 0x00;
constexpr uint8_t kVendFailed = 0x80;
constexpr uint8_t kInhibited = 0x40;  // status bit

constexpr size_t kBlockData = 8;  // data characters in a credit block
}  // namespace exe

namespace exe {
// The ninth bit makes the number of ones in all nine bits even.
constexpr bool parity_bit(uint8_t byte) { return (__builtin_popcount(byte) & 1) != 0; }
constexpr uint16_t char9(uint8_t byte) {
    return static_cast<uint16_t>(byte | (parity_bit(byte) ? 0x100 : 0));
}
constexpr bool parity_ok(uint16_t value9) {
    return parity_bit(static_cast<uint8_t>(value9)) == ((value9 & 0x100) != 0);
}
}  // namespace exe

// What a credit block carries: the credit in the payment device's money
// unit, the scale factor that turns a price byte into money, where the
// decimal point goes on the machine's display, and the exact-change lamp.
struct ExeCredit {
    uint16_t credit = 0;
    uint8_t scale = 1;
    uint8_t decimal_point = 0;  // 0-3 digits after the point
    bool exact_change = false;

    // The credit as the machine's display shows it, e.g. "12.34".
    std::string text() const;
    bool operator==(const ExeCredit &) const = default;
};

// 0x38, credit nibbles low to high (4), scale nibbles low, high (2), the
// decimal point as one bit 1 << position (1), the exact-change flag (1),
// 0x39.  Positions above 3 are sent as 3: a larger one would not fit in a
// data character's nibble.
std::array<uint8_t, exe::kBlockData + 2> exe_credit_block(const ExeCredit &credit);
// The eight data characters of a block (without 0x38 / 0x39), or nothing
// when there are not eight, one is not a data character, the decimal
// point nibble has not exactly one bit set, or the exact-change nibble is
// neither 0 nor 1: a machine shows no credit it cannot make sense of.
std::optional<ExeCredit> exe_decode_credit(const uint8_t *data, size_t n);

// Faults a test puts on either peer.  All but `refuse` concern the
// characters the peer sends (the vending machine's answers, the payment
// device's bytes); the counters apply to the next characters and run down.
// A silent peer still hears and acts (a machine still vends), it only
// sends nothing.
struct ExeFaults {
    bool silent = false;      // sends nothing (dead transmitter, unplugged)
    uint64_t slow_by = 0;     // clocks added before every character sent
    uint32_t drop = 0;        // the next n characters are lost
    uint32_t bad_parity = 0;  // the next n characters carry the wrong ninth bit
    uint32_t garbage = 0;     // the next n characters are replaced by garbage_value
    uint8_t garbage_value = 0x5A;
    uint32_t refuse = 0;  // vending machine only: the next n characters received
                          // are answered PNAK as if their parity were wrong
};

// Applies the send-side faults to one character about to go out: false
// when nothing goes out, otherwise `value9` is what the line carries.
bool exe_apply_send_faults(ExeFaults &faults, uint16_t &value9);

// One character a peer sent or received.
struct ExeLineRecord {
    uint64_t clock = 0;           // start bit
    LineDir dir = LineDir::down;  // down: payment device -> machine
    uint16_t value = 0;           // nine bits as on the line
    uint8_t byte() const { return static_cast<uint8_t>(value); }
    bool parity_ok() const { return exe::parity_ok(value); }
};

// Records kept per peer are capped so a long session does not grow
// without bound; the oldest line records go first.
constexpr size_t kExeLogLimit = 100'000;

}  // namespace vendlink::sim
