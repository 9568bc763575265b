// Cuts the characters of an MDB bus into messages.
//
// The controller (VMC) marks the first byte of a command, the address and
// command byte, with the mode bit; its data, its checksum and its lone
// ACK/RET/NAK to a peripheral's answer go without it.  A peripheral marks
// the last byte of its answer (the checksum, or a lone ACK/NAK) with the
// mode bit.  So a controller's message runs from a mode-bit character to
// the next one, and since the controller's line carries no end mark, it
// also ends when a peripheral starts answering or when the line has been
// silent longer than any gap inside a block (the bus allows 1 ms; we wait
// 2 ms).  A peripheral's message ends with its mode-bit character, or, when
// that character was lost, with silence or the controller talking again.
//
// A real bus carries garbage: bytes without an address byte, blocks that
// never end, characters lost in the middle.  The framer never trusts a
// length: a message holds at most kMdbMaxMessage bytes (the bus's longest
// block is 36), the rest is counted as overflow, and every message says
// whether its checksum adds up.
//
// Not thread-safe: one thread feeds it (the bus's thread, inside a
// monitor); the sink is called from inside on_char/on_break/flush.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/bus/serial_line.h"

namespace vendlink::sim {

constexpr size_t kMdbMaxMessage = 64;
// Silence that ends a message whose end the line does not mark.
constexpr uint64_t kMdbSilenceClocks = bus_ms(2);

constexpr uint8_t kMdbAck = 0x00;
constexpr uint8_t kMdbRet = 0xAA;
constexpr uint8_t kMdbNak = 0xFF;

struct MdbMessage {
    LineDir dir = LineDir::down;
    // down: the address in the first byte (top five bits); up, and the
    // controller's lone ACK/RET/NAK: the peripheral last addressed (0 when
    // none has been yet).
    uint8_t address = 0;
    // The bytes as on the line, the ninth bit dropped, checksum included.
    std::vector<uint8_t> bytes;
    uint64_t start_clock = 0;  // start bit of the first character
    uint64_t end_clock = 0;    // end of the last character's stop bit
    // The last byte is the 8-bit sum of the others (true for lone bytes).
    bool checksum_ok = false;
    // A single ACK (0x00), RET (0xAA) or NAK (0xFF).
    bool lone = false;
    // A bus reset (the controller's line held in break from start_clock to
    // end_clock); no bytes.
    bool bus_reset = false;
    // More than kMdbMaxMessage bytes came; the ones after that were dropped.
    bool overflow = false;
    // down: bytes without a preceding address byte (mode bit missing).
    bool no_address = false;
    // up: ended without its mode-bit character (lost, or never sent).
    bool unterminated = false;
    // The bus saw two peripherals talk at once during this message.
    bool collision = false;
};

// True when `bytes` ends with the 8-bit sum of the bytes before it.
bool mdb_checksum_ok(const uint8_t *bytes, size_t n);
uint8_t mdb_checksum(const uint8_t *bytes, size_t n);

class MdbFramer {
public:
    using Sink = std::function<void(const MdbMessage &)>;

    explicit MdbFramer(Sink sink);

    // A character seen whole on `dir` (c.start_clock is its start bit).
    void on_char(LineDir dir, const SerialChar &c);
    // The controller's line was in break from `start` to `end`: whatever
    // was open ends, then a bus-reset message follows.
    void on_break(uint64_t start, uint64_t end);
    // Two peripherals talked at once on `dir`: marks the message in
    // progress there, or the next one that starts.
    void on_collision(LineDir dir, uint64_t clock);
    // The line has been watched up to `clock`: a message whose last
    // character ended more than kMdbSilenceClocks before is over.  With
    // the default, whatever is open ends now (end of a capture).
    void flush(uint64_t clock = UINT64_MAX);
    // Forgets the open message and the last address, without emitting.
    void reset();

    // The peripheral the controller addressed last (0: none yet).
    uint8_t last_address() const { return last_address_; }

private:
    void start(LineDir dir, const SerialChar &c, uint64_t end);
    void append(uint8_t byte, uint64_t end);
    // Emits the open message; `marked_end`: a peripheral's message ended
    // with its mode-bit character.
    void finish(bool marked_end);
    void emit_lone_down(const SerialChar &c, uint64_t end);

    Sink sink_;
    // At most one message is open: a character on the other line ends it.
    bool open_ = false;
    MdbMessage msg_;
    bool collision_pending_[2] = {false, false};
    uint8_t last_address_ = 0;
};

}  // namespace vendlink::sim
