#include "sim/trace/mdb_framer.h"

#include <utility>

namespace vendlink::sim {

namespace {

bool is_lone_value(uint8_t b) { return b == kMdbAck || b == kMdbRet || b == kMdbNak; }

uint64_t char_end(const SerialChar &c) {
    // A character without a rate is taken at the bus's 9600 baud.
    return c.start_clock + char_clocks(c.bit_clocks != 0 ? c.bit_clocks : kBusBit9600);
}

size_t index_of(LineDir dir) { return dir == LineDir::down ? 0 : 1; }

}  // namespace

uint8_t mdb_checksum(const uint8_t *bytes, size_t n) {
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

bool mdb_checksum_ok(const uint8_t *bytes, size_t n) {
    return n >= 2 && mdb_checksum(bytes, n - 1) == bytes[n - 1];
}

MdbFramer::MdbFramer(Sink sink) : sink_(std::move(sink)) {
    // One buffer for the whole life of the framer: framing allocates
    // nothing per message.
    msg_.bytes.reserve(kMdbMaxMessage);
}

void MdbFramer::reset() {
    open_ = false;
    msg_.bytes.clear();
    collision_pending_[0] = collision_pending_[1] = false;
    last_address_ = 0;
}

void MdbFramer::on_char(LineDir dir, const SerialChar &c) {
    const uint64_t end = char_end(c);
    const auto byte = static_cast<uint8_t>(c.value & 0xFF);
    const bool mode = (c.value & 0x100) != 0;

    // A pause longer than any gap inside a block ends what was open.
    if (open_ && c.start_clock > msg_.end_clock + kMdbSilenceClocks) finish(false);
    // The other side talking ends the message too: a peripheral answers
    // only once the command is over, and the controller talks again only
    // once it has stopped waiting for the answer.
    if (open_ && msg_.dir != dir) finish(false);

    if (dir == LineDir::down) {
        if (mode) {
            if (open_) finish(false);
            start(dir, c, end);
        } else if (open_) {
            append(byte, end);
        } else if (is_lone_value(byte)) {
            emit_lone_down(c, end);
        } else {
            // Data without its address byte: the address byte was lost or
            // sent without the mode bit.  Kept together until it ends.
            start(dir, c, end);
            msg_.no_address = true;
            msg_.address = 0;
        }
        return;
    }

    if (open_) {
        append(byte, end);
    } else {
        start(dir, c, end);
    }
    if (mode) finish(true);
}

void MdbFramer::on_break(uint64_t start_clock, uint64_t end_clock) {
    if (open_) finish(false);
    MdbMessage reset_msg;
    reset_msg.dir = LineDir::down;
    reset_msg.start_clock = start_clock;
    reset_msg.end_clock = end_clock;
    reset_msg.bus_reset = true;
    reset_msg.checksum_ok = true;
    // After a reset every peripheral starts over; nobody is addressed.
    last_address_ = 0;
    if (sink_) sink_(reset_msg);
}

void MdbFramer::on_collision(LineDir dir, uint64_t clock) {
    (void)clock;
    if (open_ && msg_.dir == dir) {
        msg_.collision = true;
    } else {
        collision_pending_[index_of(dir)] = true;
    }
}

void MdbFramer::flush(uint64_t clock) {
    if (!open_) return;
    if (clock == UINT64_MAX || clock > msg_.end_clock + kMdbSilenceClocks) finish(false);
}

void MdbFramer::start(LineDir dir, const SerialChar &c, uint64_t end) {
    const auto byte = static_cast<uint8_t>(c.value & 0xFF);
    open_ = true;
    msg_.dir = dir;
    msg_.bytes.clear();
    msg_.bytes.push_back(byte);
    msg_.start_clock = c.start_clock;
    msg_.end_clock = end;
    msg_.address = dir == LineDir::down ? static_cast<uint8_t>(byte & 0xF8) : last_address_;
    msg_.checksum_ok = false;
    msg_.lone = false;
    msg_.bus_reset = false;
    msg_.overflow = false;
    msg_.no_address = false;
    msg_.unterminated = false;
    msg_.collision = collision_pending_[index_of(dir)];
    collision_pending_[index_of(dir)] = false;
}

void MdbFramer::append(uint8_t byte, uint64_t end) {
    msg_.end_clock = end;
    if (msg_.bytes.size() >= kMdbMaxMessage) {
        msg_.overflow = true;
        return;
    }
    msg_.bytes.push_back(byte);
}

void MdbFramer::finish(bool marked_end) {
    open_ = false;
    const size_t n = msg_.bytes.size();
    msg_.lone = n == 1 && !msg_.no_address && is_lone_value(msg_.bytes[0]);
    if (msg_.lone && msg_.dir == LineDir::down) {
        // A mode-bit ACK/RET/NAK is no command: it answers the peripheral
        // last addressed.
        msg_.address = last_address_;
    }
    // Only a peripheral's mode-bit character closes its message; ended
    // any other way, that character (its checksum) never came.
    msg_.unterminated = msg_.dir == LineDir::up && !marked_end;
    msg_.checksum_ok = msg_.lone || (!msg_.overflow && !msg_.unterminated &&
                                     mdb_checksum_ok(msg_.bytes.data(), n));
    if (msg_.dir == LineDir::down && !msg_.lone && !msg_.no_address) {
        last_address_ = msg_.address;
    }
    if (sink_) sink_(msg_);
}

void MdbFramer::emit_lone_down(const SerialChar &c, uint64_t end) {
    start(LineDir::down, c, end);
    finish(true);
}

}  // namespace vendlink::sim
