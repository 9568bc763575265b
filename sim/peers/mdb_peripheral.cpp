/*
 * Implements the shared slave behaviour of the MDB peripherals, driven by a receive state machine
 * in rx_. Each character reaches on_char. An address byte goes to heard_mode_char, which starts a
 * block. Data bytes go to heard_data_char, which fills rx_buf_ until the device's
 * command_data_length says the block is complete. handle_block then checks the checksum and
 * applies the receive faults. It deals with RESET and with held POLL data itself, and passes
 * anything else to on_command. Replies leave through send_answer or send_lone, which apply the
 * delay and send faults before bus_.send. A sent data answer stays in answer_ until ACK, RET or
 * NAK, and end_ack_window moves an unacknowledged POLL-type answer into for_poll_.
 */
#include "sim/peers/mdb_peripheral.h"

#include <algorithm>
#include <utility>

namespace vendlink::sim {

using namespace mdb_wire;

namespace mdb_wire {

// The sum is kept in an unsigned int and masked at the end, so it wraps like an 8-bit adder: 0x80
// + 0x90 = 0x110 gives 0x10.
uint8_t checksum(const uint8_t *bytes, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum & 0xFF);
}

// Only the first byte gets the mode bit, and the appended checksum has none. For {0x10, 0x03} this
// gives 0x110, 0x003, 0x013.
std::vector<uint16_t> master_block(const std::vector<uint8_t> &bytes) {
    std::vector<uint16_t> chars;
    chars.reserve(bytes.size() + 1);
    for (size_t i = 0; i < bytes.size(); ++i)
        chars.push_back(static_cast<uint16_t>(bytes[i] | (i == 0 ? kModeBit : 0)));
    chars.push_back(checksum(bytes.data(), bytes.size()));
    return chars;
}

}  // namespace mdb_wire

// ---- MdbReply ----

MdbReply &MdbReply::byte(uint8_t b) {
    // The first byte after ack(), nak() or none() turns the reply into data and empties it. Bytes
    // past kCapacity are dropped without notice.
    if (kind_ != Kind::data) set(Kind::data);
    if (size_ < kCapacity) bytes_[size_++] = b;
    return *this;
}

// High byte first: 0x1234 goes out as 0x12, 0x34.
MdbReply &MdbReply::word(uint16_t w) {
    byte(static_cast<uint8_t>(w >> 8));
    return byte(static_cast<uint8_t>(w));
}

MdbReply &MdbReply::dword(uint32_t v) {
    word(static_cast<uint16_t>(v >> 16));
    return word(static_cast<uint16_t>(v));
}

MdbReply &MdbReply::bytes(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) byte(p[i]);
    return *this;
}

// Always writes exactly `width` bytes, so a longer string is cut. For "AB" with width 4 it writes
// 'A', 'B', ' ', ' '.
MdbReply &MdbReply::text(std::string_view s, size_t width, char pad) {
    for (size_t i = 0; i < width; ++i) byte(static_cast<uint8_t>(i < s.size() ? s[i] : pad));
    return *this;
}

// ---- MdbEventQueue ----

void MdbEventQueue::push(const uint8_t *bytes, size_t n) {
    // Empty events, events too long for a reply, and new events arriving while the queue is full
    // are all dropped.
    if (n == 0 || n > kMaxEventBytes || events_.size() >= kMaxEvents) return;
    Event e;
    std::copy(bytes, bytes + n, e.bytes.begin());
    e.size = static_cast<uint8_t>(n);
    events_.push_back(e);
}

// Bytes already in `reply` count against max_answer. The loop stops at the first event that does
// not fit and never skips over it, so the order is kept. With events of 2, 3 and 2 bytes and
// max_answer 4, only the first event is taken and in_flight_ becomes 1.
void MdbEventQueue::take(MdbReply &reply, size_t max_answer, size_t max_events) {
    // Whatever was in flight before was never acknowledged and not held for
    // a resend (a reset cleared it): it is reported again from the front.
    in_flight_ = 0;
    max_answer = std::min(max_answer, MdbReply::kCapacity);
    for (const Event &e : events_) {
        if (in_flight_ >= max_events || reply.size() + e.size > max_answer) break;
        reply.bytes(e.bytes.data(), e.size);
        ++in_flight_;
    }
}

// The min keeps the erase inside the queue if it has shrunk since take().
void MdbEventQueue::acknowledged() {
    const size_t n = std::min(in_flight_, events_.size());
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
    in_flight_ = 0;
}

void MdbEventQueue::clear() {
    events_.clear();
    in_flight_ = 0;
}

// ---- MdbPeripheral ----

MdbPeripheral::MdbPeripheral(Bus &bus, uint8_t address, uint8_t poll_command)
    : bus_(bus), address_(static_cast<uint8_t>(address & 0xF8)), poll_command_(poll_command) {}

// The lambda captures a copy of the faults, and the assignment happens later on the bus's thread.
void MdbPeripheral::set_faults(const MdbPeripheralFaults &faults) {
    bus_.post([this, faults] { faults_ = faults; });
}

void MdbPeripheral::change_faults(std::function<void(MdbPeripheralFaults &)> change) {
    bus_.post([this, change = std::move(change)] { change(faults_); });
}

MdbPeripheralFaults MdbPeripheral::faults() const {
    auto lock = bus_.lock();
    return faults_;
}

std::vector<MdbLogEntry> MdbPeripheral::log() const {
    auto lock = bus_.lock();
    return std::vector<MdbLogEntry>(log_.begin(), log_.end());
}

void MdbPeripheral::clear_log() {
    bus_.post([this] { log_.clear(); });
}

// Bit 8, the mode bit, separates address bytes from data bytes.
void MdbPeripheral::on_char(const SerialChar &c, uint64_t now) {
    const auto byte = static_cast<uint8_t>(c.value & 0xFF);
    if (c.value & kModeBit)
        heard_mode_char(byte, now);
    else
        heard_data_char(byte, c.value, now);
}

// Works like a RESET command but sends no ACK. Any partial block and both held answers are
// dropped, and the deaf window starts at the end of the break.
void MdbPeripheral::on_break(uint64_t start, uint64_t now) {
    (void)start;
    log_entry(now, MdbLogKind::bus_reset, nullptr, 0);
    rx_ = Rx::idle;
    rx_size_ = 0;
    answer_ = Held{};
    for_poll_ = Held{};
    deaf_until_ = now + faults_.deaf_after_reset;
    on_reset(now);
}

void MdbPeripheral::heard_mode_char(uint8_t byte, uint64_t now) {
    // A new address byte while this device's block is still incomplete means the block was cut
    // short, and it gets no answer.
    if (rx_ == Rx::ours && rx_size_ > 0) log_rx(now, MdbLogKind::cut_short, false);
    end_ack_window();
    rx_size_ = 0;
    // address_ was masked to 0xF8 in the constructor. Address byte 0x33 therefore matches address
    // 0x30 with command 3.
    if ((byte & 0xF8) != address_) {
        rx_ = Rx::foreign;
        return;
    }
    rx_ = Rx::ours;
    rx_buf_[rx_size_++] = byte;
    // The first call has no data yet, so a table that needs a sub-command returns kNeedMore.
    rx_data_len_ = command_data_length(static_cast<uint8_t>(byte & 0x07), nullptr, 0);
    if (rx_data_len_ == kUnknownCommand) {
        log_rx(now, MdbLogKind::unknown_command, false);
        rx_ = Rx::unknown;
    }
}

void MdbPeripheral::heard_data_char(uint8_t byte, uint16_t value, uint64_t now) {
    switch (rx_) {
        case Rx::ours: {
            // Keeps rx_buf_ from overflowing when the table never settles on a length.
            if (rx_size_ >= rx_buf_.size()) {  // a device table asking for more than a block holds
                log_rx(now, MdbLogKind::unknown_command, false);
                rx_ = Rx::unknown;
                return;
            }
            rx_buf_[rx_size_++] = byte;
            // data_received leaves out the address byte. A block with length L is complete when
            // data_received reaches L + 1, the data plus the checksum. For L = 2 that means
            // rx_size_ 4.
            const size_t data_received = rx_size_ - 1;
            // The length is asked for again after each data byte until the table decides. A length
            // whose block would not fit in rx_buf_ (L + 2 > kMaxBlock) is treated as unknown.
            if (rx_data_len_ == kNeedMore) {
                rx_data_len_ = command_data_length(static_cast<uint8_t>(rx_buf_[0] & 0x07),
                                                   rx_buf_.data() + 1, data_received);
                if (rx_data_len_ == kUnknownCommand ||
                    (rx_data_len_ >= 0 && static_cast<size_t>(rx_data_len_) + 2 > rx_buf_.size())) {
                    log_rx(now, MdbLogKind::unknown_command, false);
                    rx_ = Rx::unknown;
                    return;
                }
            }
            if (rx_data_len_ >= 0 && data_received == static_cast<size_t>(rx_data_len_) + 1)
                handle_block(now);
            return;
        }
        case Rx::after_ours:
            // ACK, RET and NAK only count while a data answer is waiting. Any other byte, or any
            // byte once the window has closed, is logged as stray.
            if (answer_.awaiting_ack) {
                if (byte == kAck) {
                    log_entry(now, MdbLogKind::master_ack, &value, 1);
                    const uint8_t command = answer_.command;
                    // answer_ is cleared before the callback, so holds_unacknowledged_answer no
                    // longer counts this answer.
                    answer_ = Held{};
                    on_answer_acked(command);
                    return;
                }
                if (byte == kRet) {
                    log_entry(now, MdbLogKind::master_ret, &value, 1);
                    // awaiting_ack stays true. The resend takes a fresh delay, and the fault
                    // counters apply to it again.
                    send_answer(now, MdbLogKind::sent_again);
                    return;
                }
                if (byte == kNak) {
                    log_entry(now, MdbLogKind::master_nak, &value, 1);
                    end_ack_window();
                    return;
                }
            }
            log_entry(now, MdbLogKind::stray, &value, 1);
            return;
        case Rx::idle: log_entry(now, MdbLogKind::stray, &value, 1); return;
        case Rx::unknown:
        // The rest of a foreign or unknown block is skipped without a log entry.
        case Rx::foreign: return;  // the rest of a block that is not for us
    }
}

// The master has moved on (a new address byte, or its NAK) without
// acknowledging: POLL-type data waits for the next POLL, other answers are
// forgotten (the master asks again).  One answer is kept: an older one
// still waiting for its POLL goes first.
void MdbPeripheral::end_ack_window() {
    if (!answer_.awaiting_ack) return;
    answer_.awaiting_ack = false;
    if (answer_.resend_at_poll && for_poll_.size == 0) for_poll_ = answer_;
    answer_ = Held{};
}

void MdbPeripheral::handle_block(uint64_t now) {
    // rx_ is set to after_ours first, so the bytes after this block are read as ACK, RET or NAK,
    // or else as stray.
    rx_ = Rx::after_ours;
    const bool good = checksum(rx_buf_.data(), rx_size_ - 1) == rx_buf_[rx_size_ - 1];
    if (!good) {
        log_rx(now, MdbLogKind::command, false);
        return;
    }
    const bool deaf = now < deaf_until_;
    // Silence and the deaf window do not use up ignore_next; only a block dropped by ignore_next
    // alone lowers it. These checks come before nak_next, so a dropped block never uses up a NAK.
    if (faults_.silent || deaf || faults_.ignore_next > 0) {
        if (!faults_.silent && !deaf) --faults_.ignore_next;
        log_rx(now, MdbLogKind::not_heard, true);
        rx_ = Rx::idle;
        return;
    }
    log_rx(now, MdbLogKind::command, true);
    if (faults_.nak_next > 0) {
        --faults_.nak_next;
        send_lone(kNak, now, MdbLogKind::sent_nak);
        return;
    }

    const auto command = static_cast<uint8_t>(rx_buf_[0] & 0x07);
    // The deaf window is counted from the end of the RESET block, not from the end of the ACK.
    if (command == 0) {  // RESET, the same for every device
        answer_ = Held{};
        for_poll_ = Held{};
        send_lone(kAck, now, MdbLogKind::sent_ack);
        deaf_until_ = now + faults_.deaf_after_reset;
        on_reset(now);
        return;
    }
    // The held answer is sent again without calling on_command. It keeps its original command, so
    // an ACK reports that command to on_answer_acked.
    if (command == poll_command_ && for_poll_.size != 0) {
        answer_ = for_poll_;
        for_poll_ = Held{};
        send_answer(now, MdbLogKind::sent_again);
        return;
    }

    // A reply starts as ACK. With Kind::none nothing is sent, and rx_ stays after_ours with no
    // answer waiting.
    MdbReply reply;
    on_command(command, rx_buf_.data() + 1, rx_size_ - 2, now, reply);
    switch (reply.kind()) {
        case MdbReply::Kind::none: return;
        case MdbReply::Kind::ack: send_lone(kAck, now, MdbLogKind::sent_ack); return;
        case MdbReply::Kind::nak: send_lone(kNak, now, MdbLogKind::sent_nak); return;
        case MdbReply::Kind::data: break;
    }
    answer_ = Held{};
    std::copy(reply.data(), reply.data() + reply.size(), answer_.bytes.begin());
    // The checksum is stored after the data. The size is then at most kCapacity + 1 = kMaxBlock,
    // which fits in Held::bytes.
    answer_.bytes[reply.size()] = checksum(reply.data(), reply.size());
    answer_.size = reply.size() + 1;
    answer_.command = command;
    answer_.resend_at_poll = reply.resend_at_poll() || command == poll_command_;
    send_answer(now, MdbLogKind::sent_data);
}

// A garbage_next of 0 or 1 means the garbage is sent once. With garbage_next 3 it goes out three
// times and is cleared on the third.
bool MdbPeripheral::garbage_instead(uint64_t start) {
    if (faults_.garbage.empty()) return false;
    std::vector<uint16_t> chars = faults_.garbage;
    if (faults_.garbage_next > 1) {
        --faults_.garbage_next;
    } else {
        faults_.garbage.clear();
        faults_.garbage_next = 0;
    }
    bus_.send(this, chars, start);
    log_entry(start, MdbLogKind::sent_garbage, chars.data(), chars.size(), false);
    return true;
}

// Returns the delay in force, then switches back to the default once slow_next runs out. With
// slow_next 2 and a 6 ms delay, two answers wait 6 ms and the third waits 1 ms. A slow_next of 0
// keeps answer_delay with no limit.
uint64_t MdbPeripheral::take_answer_delay() {
    const uint64_t delay = faults_.answer_delay;
    if (faults_.slow_next > 0 && --faults_.slow_next == 0)
        faults_.answer_delay = kMdbDefaultAnswerDelay;
    return delay;
}

void MdbPeripheral::send_answer(uint64_t now, MdbLogKind kind) {
    // Set before the garbage check, so a garbled answer still opens the ACK window and can be sent
    // again after RET or at POLL.
    answer_.awaiting_ack = true;
    const uint64_t start = now + take_answer_delay();
    if (garbage_instead(start)) return;

    std::array<uint16_t, kMdbLongAnswer> chars{};
    size_t n = answer_.size;
    for (size_t i = 0; i + 1 < n; ++i) chars[i] = answer_.bytes[i];
    uint8_t sum = answer_.bytes[n - 1];
    // Filler runs from the checksum's place up to 40 characters. A 5-byte answer becomes 39 bytes
    // plus a recomputed checksum. answer_ is left unchanged, so a resend without this fault has
    // the true length.
    if (faults_.long_next > 0) {
        --faults_.long_next;
        // Filler before the checksum, which still adds up: only the length
        // is wrong.
        for (; n < kMdbLongAnswer; ++n) chars[n - 1] = 0x55;
        uint8_t data[kMdbLongAnswer];
        for (size_t i = 0; i + 1 < n; ++i) data[i] = static_cast<uint8_t>(chars[i]);
        sum = checksum(data, n - 1);
    }
    bool checksum_ok = true;
    if (faults_.bad_checksum_next > 0) {
        --faults_.bad_checksum_next;
        // XOR with a nonzero constant always changes the sum. The held checksum stays correct for
        // resends.
        sum = static_cast<uint8_t>(sum ^ 0x5A);
        checksum_ok = false;
    }
    // The mode bit goes on the last character only, as the wire rules require.
    chars[n - 1] = static_cast<uint16_t>(sum | kModeBit);
    bus_.send(this, chars.data(), n, start);
    log_entry(start, kind, chars.data(), n, checksum_ok);
}

// Gets the same delay and garbage faults as a data answer but leaves answer_ untouched.
void MdbPeripheral::send_lone(uint8_t byte, uint64_t now, MdbLogKind kind) {
    const uint64_t start = now + take_answer_delay();
    if (garbage_instead(start)) return;
    const auto c = static_cast<uint16_t>(byte | kModeBit);
    bus_.send(this, &c, 1, start);
    log_entry(start, kind, &c, 1);
}

// Rebuilds the characters as heard, with the mode bit on the first byte only.
void MdbPeripheral::log_rx(uint64_t now, MdbLogKind kind, bool checksum_ok) {
    std::array<uint16_t, kMaxBlock> chars{};
    for (size_t i = 0; i < rx_size_; ++i)
        chars[i] = static_cast<uint16_t>(rx_buf_[i] | (i == 0 ? kModeBit : 0));
    log_entry(now, kind, chars.data(), rx_size_, checksum_ok);
}

void MdbPeripheral::log_entry(uint64_t clock, MdbLogKind kind, const uint16_t *chars, size_t n,
                              bool checksum_ok) {
    // The log is capped at kLogLimit entries, and the oldest entry is dropped first.
    if (log_.size() >= kLogLimit) log_.pop_front();
    MdbLogEntry e;
    e.clock = clock;
    e.kind = kind;
    if (n > 0) e.chars.assign(chars, chars + n);
    e.checksum_ok = checksum_ok;
    log_.push_back(std::move(e));
}

}  // namespace vendlink::sim
