// The common part of every simulated MDB peripheral (the slave side of the
// MDB bus): one device at one address that hears the master's blocks and
// answers them the way real coin changers, bill validators and cashless
// readers do.
//
// What the base does, so that every device behaves alike on the wire:
//  - A character with the mode bit starts a block.  A block for another
//    address is ignored to its end.  The device's own table
//    (command_data_length) says how many data bytes follow each command
//    and sub-command; the byte after them is the checksum (8-bit sum of
//    all bytes before it).  A bad checksum, or a block cut short by the
//    next address byte, gets no answer at all, as on real devices.
//  - The answer starts `answer_delay` after the end of the command's last
//    character (1 ms by default, well inside the master's 5 ms).  Data
//    answers carry the checksum and the mode bit on their last byte only;
//    a lone ACK (0x00) or NAK (0xFF) has the mode bit set.
//  - After a data answer the master sends ACK (0x00), RET (0xAA: "send it
//    again") or NAK (0xFF), without the mode bit.  ACK commits the answer
//    (the device forgets the events it reported); RET gets the same bytes
//    again; without an ACK, POLL data (and data the device marked so) is
//    sent again, byte for byte, at the next POLL.
//  - RESET (command 0 of every device) is answered ACK and puts the device
//    in its just-reset state; a bus reset (break) does the same silently.
//  - Faults (MdbPeripheralFaults) and a structured log of what was heard
//    and sent.
//
// Using a device: construct it, attach it with
// bus.attach(&device, BusSide::slave), script it with its public methods
// (from any thread: they are posted to the bus's thread and take effect
// at the bus's next step, e.g. at the start of the next run_until()), and
// read what happened with log() / records() (they lock the bus and copy).
// Detach it (bus.detach) before destroying it if the bus lives on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

#include "sim/bus/bus.h"

namespace vendlink::sim {

// The wire's bytes and block rules as the peripherals use them (a
// namespace of their own: other parts of the simulator keep theirs).
namespace mdb_wire {
constexpr uint8_t kAck = 0x00;
constexpr uint8_t kRet = 0xAA;
constexpr uint8_t kNak = 0xFF;
constexpr uint16_t kModeBit = 0x100;
constexpr size_t kMaxBlock = 36;  // bytes of a block, checksum included
// 8-bit sum of `n` bytes: the checksum that ends every data block.
uint8_t checksum(const uint8_t *bytes, size_t n);
// A master's block as it goes on the line: the first byte (address and
// command) with the mode bit, then the other bytes and their checksum.
std::vector<uint16_t> master_block(const std::vector<uint8_t> &bytes);
}  // namespace mdb_wire

// Where a real device's answer would start: about 1 ms after the command.
constexpr uint64_t kMdbDefaultAnswerDelay = bus_ms(1);

// Misbehaviour to script, the same for every MDB peripheral.  Counters go
// down as they are used (read them back with faults()).
struct MdbPeripheralFaults {
    // The device hears nothing and answers nothing (unplugged, dead).
    bool silent = false;
    // The next N good blocks for this device are not heard (no answer, no
    // effect): the master's retry should get through.
    uint32_t ignore_next = 0;
    // From the end of the command's last character to the start of the
    // answer.  4.9 ms is a slow but valid device; 6 ms is too late.
    uint64_t answer_delay = kMdbDefaultAnswerDelay;
    // After RESET (answered) or a bus reset, blocks are not heard for this
    // long: a device that is still starting up.
    uint64_t deaf_after_reset = 0;
    // The next N good blocks are answered NAK and not acted on.
    uint32_t nak_next = 0;
    // The next N data answers go out with a wrong checksum (the device
    // believes it sent them right: RET or the next POLL get them again).
    uint32_t bad_checksum_next = 0;
    // The next N data answers are padded to kMdbLongAnswer bytes, beyond
    // the 36-byte limit (checksum right, mode bit on the last byte).
    uint32_t long_next = 0;
    // Sent once instead of the next answer (ACK or data), exactly as given
    // (ninth bit included); the device believes it sent its answer.
    std::vector<uint16_t> garbage;
    // Above 0: the garbage goes instead of this many answers, not once.
    uint32_t garbage_next = 0;
    // Above 0: answer_delay holds for this many answers only; then the
    // device answers after kMdbDefaultAnswerDelay again.
    uint32_t slow_next = 0;
};
constexpr size_t kMdbLongAnswer = 40;

enum class MdbLogKind : uint8_t {
    command,          // a whole block for this device; checksum_ok says if it was good
    cut_short,        // a block for this device ended early by the next address byte
    unknown_command,  // a command (or sub-command) the device does not know: never answered
    not_heard,        // a good block dropped by a fault (silent, ignore_next, deaf_after_reset)
    master_ack,       // the master's ACK / RET / NAK after a data answer
    master_ret,
    master_nak,
    stray,  // a character outside any block of this device
    sent_ack,
    sent_nak,
    sent_data,   // a new data answer
    sent_again,  // the held data answer again (after RET, or at POLL when not acknowledged)
    sent_garbage,
    bus_reset,
};

struct MdbLogEntry {
    uint64_t clock = 0;  // heard: end of the last character; sent: start of the first
    MdbLogKind kind = MdbLogKind::command;
    std::vector<uint16_t> chars;  // as on the line, ninth bit included
    bool checksum_ok = true;      // of the block heard, or of the block sent (a fault may spoil it)
};

// A device's answer to one command, filled by the device.  Starts as ACK;
// writing a byte makes it a data answer (at most mdb_wire::kMaxBlock - 1 bytes:
// the checksum follows; more is dropped).
class MdbReply {
public:
    enum class Kind : uint8_t { ack, nak, data, none };
    static constexpr size_t kCapacity = mdb_wire::kMaxBlock - 1;

    Kind kind() const { return kind_; }
    const uint8_t *data() const { return bytes_.data(); }
    size_t size() const { return size_; }
    bool resend_at_poll() const { return resend_at_poll_; }

    void ack() { set(Kind::ack); }
    void nak() { set(Kind::nak); }
    void none() { set(Kind::none); }  // no answer at all
    MdbReply &byte(uint8_t b);
    MdbReply &word(uint16_t w);   // high byte first, as MDB sends numbers
    MdbReply &dword(uint32_t v);  // high byte first
    MdbReply &bytes(const uint8_t *p, size_t n);
    // `width` characters of `s`, padded with `pad` (identification fields).
    MdbReply &text(std::string_view s, size_t width, char pad = ' ');
    // Answers that carry their own reply code (cashless) are sent again at
    // the next POLL when the master does not acknowledge them, like POLL
    // data.  POLL answers are marked by the base itself.
    void set_resend_at_poll(bool on = true) { resend_at_poll_ = on; }

private:
    void set(Kind k) {
        kind_ = k;
        size_ = 0;
    }
    Kind kind_ = Kind::ack;
    std::array<uint8_t, kCapacity> bytes_{};
    size_t size_ = 0;
    bool resend_at_poll_ = false;
};

// Events a device reports at POLL, oldest first, each of a few bytes that
// must travel together (e.g. a coin event and its tube count).  Events
// taken into a POLL answer stay queued until the master acknowledges it.
class MdbEventQueue {
public:
    static constexpr size_t kMaxEventBytes = MdbReply::kCapacity;
    static constexpr size_t kMaxEvents = 256;  // a device with a full memory drops new events

    void push(const uint8_t *bytes, size_t n);
    void push(uint8_t b) { push(&b, 1); }
    void push(uint8_t a, uint8_t b) {
        const uint8_t two[2] = {a, b};
        push(two, 2);
    }
    // Copies whole events from the front into `reply` while the answer
    // stays within `max_answer` bytes and `max_events` events; they are in
    // flight until acknowledged().
    void take(MdbReply &reply, size_t max_answer, size_t max_events = kMaxEvents);
    void acknowledged();
    void clear();
    bool empty() const { return events_.empty(); }
    size_t size() const { return events_.size(); }

private:
    struct Event {
        std::array<uint8_t, kMaxEventBytes> bytes{};
        uint8_t size = 0;
    };
    std::deque<Event> events_;
    size_t in_flight_ = 0;
};

class MdbPeripheral : public BusPeer {
public:
    static constexpr size_t kLogLimit = 10000;  // oldest entries go first

    MdbPeripheral(Bus &bus, uint8_t address, uint8_t poll_command);
    ~MdbPeripheral() override = default;
    MdbPeripheral(const MdbPeripheral &) = delete;
    MdbPeripheral &operator=(const MdbPeripheral &) = delete;

    uint8_t address() const { return address_; }

    // ---- any thread ----
    void set_faults(const MdbPeripheralFaults &faults);  // posted
    // Changes the faults as they stand when the bus gets to it, so that a
    // count the device is using up meanwhile is not put back.
    void change_faults(std::function<void(MdbPeripheralFaults &)> change);  // posted
    MdbPeripheralFaults faults() const;                  // locks the bus, copies
    std::vector<MdbLogEntry> log() const;                // locks the bus, copies
    void clear_log();                                    // posted

    // ---- the bus's thread ----
    void on_char(const SerialChar &c, uint64_t now) final;
    void on_break(uint64_t start, uint64_t now) final;

protected:
    // What a device tells the base about its commands.  `command` is the
    // low three bits of the address byte.
    static constexpr int kNeedMore = -1;        // a sub-command byte must come first
    static constexpr int kUnknownCommand = -2;  // not a command of this device (at its level)
    // Data bytes between the command byte and the checksum, given the
    // `received` data bytes heard so far (sub-commands decide the length).
    virtual int command_data_length(uint8_t command, const uint8_t *data,
                                    size_t received) const = 0;
    // A good block for the device (not RESET, not a POLL that gets held
    // data again): act on it and fill `reply`.
    virtual void on_command(uint8_t command, const uint8_t *data, size_t n, uint64_t now,
                            MdbReply &reply) = 0;
    // The master acknowledged the data answer to `command` (for a POLL that
    // carried held data of another command, that command).
    virtual void on_answer_acked(uint8_t command) { (void)command; }
    // RESET or bus reset: back to the just-reset state.
    virtual void on_reset(uint64_t now) = 0;

    Bus &bus() const { return bus_; }
    // A data answer waits for the master's ACK (devices whose every answer
    // has a reply code queue new ones behind it instead of replacing it).
    bool holds_unacknowledged_answer() const {
        return for_poll_.size != 0 || (answer_.awaiting_ack && answer_.resend_at_poll);
    }

private:
    enum class Rx : uint8_t { idle, ours, after_ours, unknown, foreign };
    struct Held {  // a data answer as the device meant it (faults aside)
        std::array<uint8_t, mdb_wire::kMaxBlock> bytes{};  // data and checksum
        size_t size = 0;                                   // 0: nothing held
        uint8_t command = 0;
        bool resend_at_poll = false;
        bool awaiting_ack = false;
    };

    void heard_mode_char(uint8_t byte, uint64_t now);
    void heard_data_char(uint8_t byte, uint16_t value, uint64_t now);
    void handle_block(uint64_t now);
    void end_ack_window();
    void send_answer(uint64_t now, MdbLogKind kind);
    void send_lone(uint8_t byte, uint64_t now, MdbLogKind kind);
    bool garbage_instead(uint64_t start);
    uint64_t take_answer_delay();
    void log_entry(uint64_t clock, MdbLogKind kind, const uint16_t *chars, size_t n,
                   bool checksum_ok = true);
    void log_rx(uint64_t now, MdbLogKind kind, bool checksum_ok);

    Bus &bus_;
    const uint8_t address_;
    const uint8_t poll_command_;
    MdbPeripheralFaults faults_;
    std::deque<MdbLogEntry> log_;

    Rx rx_ = Rx::idle;
    std::array<uint8_t, mdb_wire::kMaxBlock> rx_buf_{};
    size_t rx_size_ = 0;
    int rx_data_len_ = kNeedMore;  // data bytes expected, once known
    Held answer_;                  // the last data answer, while it may still be acknowledged
    Held for_poll_;                // an unacknowledged answer for the next POLL
    uint64_t deaf_until_ = 0;
};

}  // namespace vendlink::sim
