// A simulated MDB vending machine controller (VMC): the master of an MDB
// bus.  It looks after a coin changer (0x08), a cashless reader (0x10 or
// 0x60) and a bill validator (0x30), each optional, the way a real
// controller does:
//  - every device is RESET, then POLLed until it reports that it was reset
//    (or a short while passes), then set up: SETUP, for a level-3 changer
//    identification and feature enable, TUBE STATUS, COIN TYPE; for a
//    reader its configuration, prices, identification (level 3: 32-bit
//    amounts when offered), READER ENABLE; for a validator SECURITY and
//    BILL TYPE.  Then each is POLLed at the poll period.
//  - One command is on the bus at a time, with a short idle gap between
//    commands.  A good data answer is ACKed, and acted on only then: one
//    it NAKs (or misses, leaving it without ACK) is not taken, and the
//    peripheral's repeat of it, at the repeated command, is taken once; a
//    wrong checksum is answered
//    RET (or NAK) so that the peripheral sends it again; no answer within
//    the response time (or a broken one: a gap inside it) makes the VMC
//    send the SAME command again - peripherals hold an answer that is not
//    ready yet and answer the repeat.
//  - A device silent for the offline time is reported offline and set up
//    again from RESET, tried a few times a second until it answers.
//  - Coins and bills are credited (credit x scaling, in the smallest
//    currency unit); tube counts follow TUBE STATUS and deposit reports;
//    reader sessions and vends follow the reader's answers.
//
// Threads.  The peer lives on the bus's thread.  Commands from other
// threads (tests, the terminal UI) are posted to the bus; records are read
// through snapshot()/exchanges()/take_events(), which lock the bus and
// copy out.  The peer attaches itself as the master when built and starts
// on the bus's next run; it detaches when destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus/bus.h"

namespace vendlink::sim {

namespace mdb {
constexpr uint8_t kChanger = 0x08;
constexpr uint8_t kCashless1 = 0x10;
constexpr uint8_t kCashless2 = 0x60;
constexpr uint8_t kBillValidator = 0x30;

constexpr uint16_t kModeBit = 0x100;
constexpr uint8_t kAck = 0x00;
constexpr uint8_t kRet = 0xAA;
constexpr uint8_t kNak = 0xFF;
constexpr size_t kMaxBlock = 36;  // longest answer, checksum included
}  // namespace mdb

enum class VmcDeviceType : uint8_t { changer, cashless, bill_validator };

// Where a device is in its set-up.
enum class VmcStage : uint8_t {
    reset,            // RESET is (re)sent until answered
    await_reset,      // POLLed until it reports that it was reset
    setup,            // SETUP (reader: configuration data)
    prices,           // reader: maximum / minimum price
    identification,   // EXPANSION identification (changer level 3, reader)
    features,         // EXPANSION feature enable
    prices_expanded,  // reader: prices again as 32-bit amounts
    security,         // validator: SECURITY
    tube_status,      // changer: TUBE STATUS
    enable,           // COIN TYPE / BILL TYPE / READER ENABLE
    ready,            // polled at the poll period
};
const char *vmc_stage_name(VmcStage stage);

// The reader's session as the VMC sees it.
enum class VmcReaderState : uint8_t {
    disabled,        // not (yet) enabled
    enabled,         // waiting for a customer
    session,         // a session is open with funds
    vend_requested,  // VEND REQUEST sent, no answer yet
    vend_approved,
    vend_denied,
    session_ending,  // SESSION COMPLETE sent, waiting for END SESSION
};
const char *vmc_reader_state_name(VmcReaderState state);

struct VmcCounters {
    uint64_t commands = 0;         // commands put on the bus, repeats included
    uint64_t retransmissions = 0;  // the same command again (no answer, broken answer, NAK)
    uint64_t timeouts = 0;         // no answer began within the response time
    uint64_t broken_answers = 0;   // a gap inside an answer, too long, or a lone unknown byte
    uint64_t bad_checksums = 0;    // answers whose checksum was wrong
    uint64_t acks_sent = 0, rets_sent = 0, naks_sent = 0;
    uint64_t acks_received = 0, naks_received = 0, data_answers = 0;
    uint64_t missed_answers = 0;   // good data answers missed (the skip_acks fault)
    uint64_t offline_count = 0;    // times it went offline
};

// Everything the VMC knows about one device (copied out by snapshot()).
struct VmcDeviceView {
    uint8_t address = 0;
    VmcDeviceType type = VmcDeviceType::changer;
    bool online = false;
    VmcStage stage = VmcStage::reset;
    // From SETUP (reader: from its configuration data).
    uint8_t level = 0;
    uint16_t country = 0;
    uint16_t scaling = 0;    // coin / bill scaling factor, reader scale factor
    uint8_t decimals = 0;
    uint16_t coin_routing = 0;             // changer: types that can go to the tubes
    std::array<uint8_t, 16> credits{};     // coin / bill type credits (in scaling units)
    // Changer.
    uint16_t tube_full = 0;
    std::array<uint8_t, 16> tube_counts{};
    // Validator.
    uint16_t stacker_capacity = 0;
    uint16_t security_levels = 0;
    bool escrow_capable = false;
    // Identification (EXPANSION), when asked.
    std::string manufacturer, serial, model;
    uint16_t software_version = 0;
    uint32_t features = 0;          // optional features offered
    uint32_t enabled_features = 0;  // the ones the VMC enabled
    // Reader.
    uint8_t max_response_time = 0;  // seconds
    uint8_t reader_options = 0;
    bool expanded_currency = false;  // amounts travel as 32 bits
    VmcReaderState reader = VmcReaderState::disabled;
    int64_t funds = 0;            // of the open session (smallest currency unit)
    int64_t approved_amount = 0;  // of the last approved vend
    int64_t revalue_limit = 0;
    std::string display;          // last display request's text
    // The last data answer to a POLL (without its checksum) and when.
    std::vector<uint8_t> last_poll;
    uint64_t last_poll_clock = 0;
    uint64_t last_answer_clock = 0;
    VmcCounters counters;
};

struct VmcSnapshot {
    uint64_t clock = 0;
    int64_t credit = 0;     // cash credit in the smallest currency unit
    uint8_t decimals = 2;   // for showing it
    bool polling = true;    // false while the stop_polling fault holds
    uint64_t poll_period = 0;
    uint64_t stray_chars = 0;  // characters that answered nothing we asked
    uint64_t events_dropped = 0;
    std::vector<VmcDeviceView> devices;
    // The device at `address`, or nullptr.
    const VmcDeviceView *device(uint8_t address) const;
};

enum class VmcEventKind : uint8_t {
    online,                    // the device answered (again)
    offline,                   // silent for the offline time; set up again
    just_reset,                // it reported it was reset; values[0] 1 when unexpected
    setup,                     // level, country, scaling, decimals
    identification,            // software version, features offered, features enabled
    ready,                     // set-up done; values[0] level
    tube_status,               // tube full bits, coins in all tubes
    coins_deposited,           // type, routing (0 cash box, 1 tubes, 2 unused, 3 reject), credit, coins in tube
    coins_dispensed_manually,  // type, count, coins in tube
    slugs,                     // count
    status,                    // a status byte without data: code
    payout,                    // alternative payout finished: value paid, coins
    bill,                      // type, routing (0 stacked, 1 escrow, 2 returned, 3 recycler, 4 rejected), credit
    bill_attempts,             // bills offered while disabled: count
    session_begin,             // funds
    session_cancel_request,
    vend_approved,             // amount
    vend_denied,
    session_end,
    reader_cancelled,
    display_request,           // display time (0.1 s units)
    revalue_approved,
    revalue_denied,
    revalue_limit,             // amount
    reader_config,             // level, country, scale, decimals
    malfunction,               // error code
    out_of_sequence,           // status byte (or -1)
    reader_other,              // answer code the VMC does not act on
    command_done,              // a requested command was acknowledged: command byte, sub or -1
    command_dropped,           // a requested command could not be queued: command byte
    bus_reset,                 // break length in microseconds
    credit_changed,            // new credit total
    command_given_up,          // unanswered give_up_after times: command byte, sub or -1
    vend_timed_out,            // no decision within the reader's maximum response time: reset
};
const char *vmc_event_name(VmcEventKind kind);

struct VmcEvent {
    uint64_t clock = 0;
    uint8_t address = 0;  // device (0 for the bus as a whole)
    VmcEventKind kind = VmcEventKind::status;
    std::array<int64_t, 4> values{};
    std::string text;  // e.g. "coins deposited: type 2 to cash box, credit 0.50"
};

// What happened to one command on the bus (or one RET, garbage, ...).
enum class VmcOutcome : uint8_t {
    pending,       // under way
    ack,           // answered ACK
    nak,           // answered NAK
    data,          // good data answer
    bad_checksum,  // data with a wrong checksum
    no_answer,     // nothing began within the response time
    late,          // an answer began after the response time (yet ended before the VMC
                   // gave up: only a peripheral faster than 9600 baud manages that)
    broken,        // a gap inside the answer, too long, or a lone unknown byte
    abandoned,     // the device was reset while the command was under way
    sent_only,     // garbage: no answer expected
};
const char *vmc_outcome_name(VmcOutcome outcome);

struct VmcExchange {
    uint64_t clock = 0;        // start of the first character sent
    uint8_t address = 0;       // device; 0 for garbage
    bool repeat = false;       // the same command again
    std::vector<uint16_t> sent;      // as on the line, mode bit included (RET: one char)
    std::vector<uint16_t> received;  // the answer's characters
    VmcOutcome outcome = VmcOutcome::pending;
    int reply = -1;            // what the VMC answered: 0x00 ACK, 0xAA RET, 0xFF NAK, -1 none
};

// Faults of the VMC itself.  Counters apply to the next commands or
// answers and run down.
struct VmcFaults {
    uint32_t bad_checksums = 0;    // the next n commands go out with a wrong checksum
    uint32_t nak_answers = 0;      // the next n good data answers are NAKed (command repeated)
    uint32_t skip_acks = 0;        // the next n good data answers are missed: neither taken nor
                                   // ACKed (command repeated; the peripheral sends it again)
    bool stop_polling = false;     // nothing goes on the bus until cleared
    std::vector<uint16_t> garbage; // put on the line once, at the next free moment
    // A command of a set-up device that got no good answer (none, a broken
    // one, a NAK) this many times is abandoned and the next one goes out,
    // as controllers do that will not wait on one peripheral for ever; 0
    // repeats it until the device is taken offline.  Set-up commands are
    // always repeated.
    uint32_t give_up_after = 0;
    // The ACK of a good data answer goes out this long after the answer
    // (bus clocks; 0: at once).
    uint64_t ack_delay = 0;
};

struct VmcOptions {
    // Which devices to look for.
    bool changer = true;
    bool cashless = true;
    bool bill_validator = false;
    uint8_t cashless_address = mdb::kCashless1;

    // Timing (bus clocks).
    uint64_t poll_period = bus_ms(100);        // between POLLs of one device
    uint64_t response_timeout = bus_ms(5);     // end of command -> first answer character
    uint64_t inter_byte_timeout = bus_ms(3);   // gap inside an answer
    uint64_t command_gap = bus_ms(2);          // idle line between commands
    uint64_t offline_after = bus_ms(2000);     // no answer for this long: offline
    uint64_t offline_retry = bus_ms(250);      // tries of a silent device
    uint64_t reset_wait = bus_ms(500);         // POLLing for "just reset" at most this long
    uint64_t init_poll_period = bus_ms(20);    // POLLs while waiting during set-up
    uint64_t break_settle = bus_ms(10);        // after a bus reset before the first command

    // A wrong checksum in an answer: RET (the peripheral sends it again)
    // up to max_rets times, else (or when nak_on_bad_checksum) NAK and the
    // command again.
    bool nak_on_bad_checksum = false;
    uint32_t max_rets = 3;

    // Changer.
    uint16_t coin_enable = 0xFFFF;        // types accepted (those with a credit)
    uint16_t manual_dispense = 0xFFFF;
    uint32_t changer_features = 0x0000'0007;  // enabled when offered

    // Validator.
    uint16_t bill_enable = 0xFFFF;
    uint16_t bill_escrow = 0xFFFF;
    uint16_t bill_security = 0x0000;
    bool auto_stack = true;  // a bill in escrow is stacked at once

    // Reader: what the VMC tells it about itself.
    uint8_t vmc_level = 3;
    uint8_t display_columns = 0, display_rows = 0, display_info = 0;
    uint32_t max_price = 0xFFFF'FFFF, min_price = 0;  // scaled units; 16-bit form clips
    bool expanded_currency = true;  // ask a level-3 reader for 32-bit amounts
    bool complete_on_cancel = true; // answer a session cancel request with SESSION COMPLETE
    std::string manufacturer = "VLK";
    std::string serial = "000000000001";
    std::string model = "SIMULATED VMC";
    uint16_t software_version = 0x0100;

    size_t event_limit = 4096;
    size_t exchange_limit = 20000;
    size_t queue_limit = 32;  // requested commands waiting per device
};

class VmcPeer final : public BusPeer {
public:
    explicit VmcPeer(Bus &bus) : VmcPeer(bus, VmcOptions{}) {}
    VmcPeer(Bus &bus, VmcOptions options);
    ~VmcPeer() override;
    VmcPeer(const VmcPeer &) = delete;
    VmcPeer &operator=(const VmcPeer &) = delete;

    // ---- commands (any thread; posted to the bus) ----
    void reset_device(uint8_t address);      // set it up again from RESET
    void bus_reset(uint64_t duration = bus_ms(110));  // break; every device set up again
    void set_poll_period(uint64_t clocks);
    void set_faults(const VmcFaults &faults);
    // Changes the faults as they stand when the bus gets to it (a count in
    // use meanwhile is not put back).
    void change_faults(std::function<void(VmcFaults &)> change);
    VmcFaults faults() const;  // locks the bus, copies
    // Any command (op 0-7 and its data), queued as the requests below are:
    // for commands a peripheral may not know or answer.  A reset of the
    // device (RESET, reset_device) waits for the exchange under way to end.
    void send_command(uint8_t address, uint8_t op, std::vector<uint8_t> data);
    void set_credit(int64_t credit);
    // Changer.  Amounts are in the smallest currency unit.
    void set_coin_enable(uint16_t accept, uint16_t manual_dispense);
    void dispense(uint8_t coin_type, uint8_t count);  // count 1-15
    void payout(uint32_t amount);                     // level 3 alternative payout
    void request_tube_status();
    // Validator.
    void set_bill_enable(uint16_t accept, uint16_t escrow);
    void escrow(bool stack);  // a bill held in escrow: stack or return it
    // Reader (amounts in the smallest currency unit; scaled by the reader's
    // scale factor on the line).
    void reader_enable(bool on);
    void reader_cancel();
    void vend_request(uint32_t price, uint16_t item);
    void vend_cancel();
    void vend_success(uint16_t item);
    void vend_failure();
    void session_complete();
    void cash_sale(uint32_t price, uint16_t item);
    void revalue_request(uint32_t amount);
    void revalue_limit_request();

    // ---- records (any thread) ----
    VmcSnapshot snapshot() const;
    std::vector<VmcEvent> take_events();          // events since the last call
    std::vector<VmcExchange> exchanges() const;   // what the bus carried (kept so far)

    // ---- BusPeer (the bus's thread) ----
    void on_char(const SerialChar &c, uint64_t now) override;
    void on_timer(uint64_t now) override;

private:
    // A command as it goes on the line: address+command with the mode bit,
    // data, checksum.
    struct Command {
        std::array<uint16_t, mdb::kMaxBlock + 2> chars{};
        uint8_t n = 0;
        uint8_t op = 0;     // low three bits of the first byte
        int sub = -1;       // sub-command (first data byte) where the command has them
        bool requested = false;  // asked for through the public API
        uint32_t tries = 0;      // times put on the bus
        uint32_t naks = 0;       // NAKs received for it
        uint8_t byte(size_t i) const { return static_cast<uint8_t>(chars[i]); }
    };
    struct Device {
        VmcDeviceView rec;
        Command pending;
        bool has_pending = false;
        uint32_t generation = 0;   // bumped when set-up restarts: late results are dropped
        uint64_t due = 0;          // its next command not before this
        uint64_t next_poll = 0;
        uint64_t stage_since = 0;
        uint64_t vend_requested_at = 0;  // reader: when the open VEND REQUEST went out
        bool acked_wait = false;   // reader: set-up command ACKed, its data comes by POLL
        bool tube_status_due = false;
        bool payout_pending = false;   // alternative payout under way
        bool payout_busy = false;      // the last POLL said "payout busy"
        int escrow_due = -1;           // validator: -1 none, 0 return, 1 stack
        std::deque<Command> queue;     // requested commands (ready stage)
    };
    enum class Phase : uint8_t { idle, awaiting, receiving, breaking, acking };
    enum class TimerKind : uint8_t { none, send, response, inter_byte, break_end, ack };

    // vmc_peer.cpp: the line, scheduling, records.
    void post(std::function<void(VmcPeer &)> fn);
    void start(uint64_t now);
    void schedule();
    void arm(uint64_t at, TimerKind kind);
    void run_next(uint64_t now);
    bool next_command(Device &d, uint64_t now);
    void send_pending(Device &d, uint64_t now);
    void finish_answer(uint64_t now);
    void answer_failed(VmcOutcome outcome, uint64_t now);
    void end_exchange(uint64_t free_at);
    // After a failed try: true when the command was abandoned (give_up_after).
    bool give_up(Device &d, uint64_t now);
    uint64_t due_at(const Device &d) const;
    void command_done(Device &d, const Command &cmd, const uint8_t *data, size_t n, uint64_t now);
    void set_stage(Device &d, VmcStage stage, uint64_t now);
    void restart(Device &d, VmcStage stage, uint64_t now);
    void mark_online(Device &d, uint64_t now);
    void just_reset_seen(Device &d, uint64_t now);
    void request(uint8_t address, Command cmd);
    Device *find(uint8_t address);
    void event(const Device *d, VmcEventKind kind, std::array<int64_t, 4> values, std::string text);
    void add_credit(int64_t amount);
    uint8_t credit_decimals() const;
    // An amount as shown, e.g. "0.50"; decimals < 0: those of the credit.
    std::string money(int64_t amount, int decimals = -1) const;
    uint64_t send_reply(uint8_t byte);
    VmcExchange *current_log();
    void push_log(VmcExchange x);
    static Command make(uint8_t address, uint8_t op, const uint8_t *data, size_t n, int sub = -1);
    static Command make(uint8_t address, uint8_t op, std::initializer_list<uint8_t> data,
                        int sub = -1);

    // vmc_cash.cpp: changer and bill validator.
    bool changer_next(Device &d, uint64_t now);
    void changer_done(Device &d, const Command &cmd, const uint8_t *data, size_t n, uint64_t now);
    void changer_poll(Device &d, const uint8_t *data, size_t n, uint64_t now);
    bool validator_next(Device &d, uint64_t now);
    void validator_done(Device &d, const Command &cmd, const uint8_t *data, size_t n,
                        uint64_t now);
    void validator_poll(Device &d, const uint8_t *data, size_t n, uint64_t now);
    int64_t coin_value(const Device &d, unsigned type) const;

    // vmc_cashless.cpp: the reader.
    bool reader_next(Device &d, uint64_t now);
    void reader_done(Device &d, const Command &cmd, const uint8_t *data, size_t n, uint64_t now);
    // Returns a bit per answer code (below 32) seen.
    uint32_t reader_answers(Device &d, const uint8_t *data, size_t n, uint64_t now);
    uint32_t reader_wanted_features(const Device &d) const;
    // A SESSION COMPLETE is under way or queued.
    bool completing(const Device &d) const;
    Command reader_amount_command(const Device &d, uint8_t op, uint8_t sub, uint32_t amount,
                                  int item) const;
    uint32_t to_reader_units(const Device &d, uint32_t amount) const;
    int64_t from_reader_units(const Device &d, uint32_t scaled) const;

    Bus &bus_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    VmcOptions options_;
    VmcFaults faults_;
    std::vector<Device> devices_;
    size_t last_served_ = 0;
    int64_t credit_ = 0;
    uint64_t stray_chars_ = 0;
    uint64_t break_request_ = 0;  // a bus reset waits for the line to be free
    std::vector<uint8_t> resets_due_;  // reset_device() waits for the exchange to end

    // The exchange under way.
    Phase phase_ = Phase::idle;
    TimerKind timer_kind_ = TimerKind::none;
    size_t current_ = 0;           // index into devices_
    uint32_t current_generation_ = 0;
    uint64_t sent_end_ = 0;        // stop bit of the command's (or RET's) last character
    uint64_t last_rx_end_ = 0;
    uint32_t rets_ = 0;            // RETs for this command
    std::array<uint16_t, mdb::kMaxBlock + 1> rx_{};
    size_t rx_n_ = 0;
    uint64_t bus_free_at_ = 0;     // our next command not before this
    uint64_t up_quiet_at_ = 0;     // nor before the up line has been quiet this long

    std::deque<VmcEvent> events_;
    uint64_t events_dropped_ = 0;
    std::deque<VmcExchange> log_;
};

}  // namespace vendlink::sim
