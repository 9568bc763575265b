// The VMC's line discipline and scheduling: one exchange at a time, the
// answer's timing and checksum, ACK / RET / NAK, repeating a command that
// got no answer, taking silent devices offline, and the records.  What the
// commands mean per device is in vmc_cash.cpp and vmc_cashless.cpp.
#include "sim/peers/vmc_peer.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace vendlink::sim {

namespace {

// The op carried in the low three bits of a poll command's address byte: 2 for the cashless
// reader, 3 for the changer and the bill validator. next_command uses it for the polls during
// await_reset, and command_done uses it to recognise a poll.
uint8_t poll_op(VmcDeviceType type) { return type == VmcDeviceType::cashless ? 2 : 3; }

// Adds only the low eight bits of each character, so the mode bit of an address byte is left out,
// and wraps modulo 256. For example, 0x10B followed by 0x05 sums to 0x0B + 0x05 = 0x10, so the
// result is 0x10.
uint8_t sum_of(const uint16_t *chars, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += chars[i] & 0xFF;
    return static_cast<uint8_t>(sum);
}

}  // namespace

const char *vmc_stage_name(VmcStage stage) {
    switch (stage) {
        case VmcStage::reset: return "reset";
        case VmcStage::await_reset: return "await reset";
        case VmcStage::setup: return "setup";
        case VmcStage::prices: return "prices";
        case VmcStage::identification: return "identification";
        case VmcStage::features: return "features";
        case VmcStage::prices_expanded: return "prices (32-bit)";
        case VmcStage::security: return "security";
        case VmcStage::tube_status: return "tube status";
        case VmcStage::enable: return "enable";
        case VmcStage::ready: return "ready";
    }
    // Reached only for a value that none of the cases names. The same fallback closes the other
    // name functions below.
    return "?";
}

const char *vmc_reader_state_name(VmcReaderState state) {
    switch (state) {
        case VmcReaderState::disabled: return "disabled";
        case VmcReaderState::enabled: return "enabled";
        case VmcReaderState::session: return "session";
        case VmcReaderState::vend_requested: return "vend requested";
        case VmcReaderState::vend_approved: return "vend approved";
        case VmcReaderState::vend_denied: return "vend denied";
        case VmcReaderState::session_ending: return "session ending";
    }
    return "?";
}

const char *vmc_outcome_name(VmcOutcome outcome) {
    switch (outcome) {
        case VmcOutcome::pending: return "pending";
        case VmcOutcome::ack: return "ack";
        case VmcOutcome::nak: return "nak";
        case VmcOutcome::data: return "data";
        case VmcOutcome::bad_checksum: return "bad checksum";
        case VmcOutcome::no_answer: return "no answer";
        case VmcOutcome::late: return "late";
        case VmcOutcome::broken: return "broken";
        case VmcOutcome::abandoned: return "abandoned";
        case VmcOutcome::sent_only: return "sent";
    }
    return "?";
}

const char *vmc_event_name(VmcEventKind kind) {
    switch (kind) {
        case VmcEventKind::online: return "online";
        case VmcEventKind::offline: return "offline";
        case VmcEventKind::just_reset: return "just reset";
        case VmcEventKind::setup: return "setup";
        case VmcEventKind::identification: return "identification";
        case VmcEventKind::ready: return "ready";
        case VmcEventKind::tube_status: return "tube status";
        case VmcEventKind::coins_deposited: return "coins deposited";
        case VmcEventKind::coins_dispensed_manually: return "coins dispensed manually";
        case VmcEventKind::slugs: return "slugs";
        case VmcEventKind::status: return "status";
        case VmcEventKind::payout: return "payout";
        case VmcEventKind::bill: return "bill";
        case VmcEventKind::bill_attempts: return "bill attempts";
        case VmcEventKind::session_begin: return "session begin";
        case VmcEventKind::session_cancel_request: return "session cancel request";
        case VmcEventKind::vend_approved: return "vend approved";
        case VmcEventKind::vend_denied: return "vend denied";
        case VmcEventKind::session_end: return "session end";
        case VmcEventKind::reader_cancelled: return "reader cancelled";
        case VmcEventKind::display_request: return "display request";
        case VmcEventKind::revalue_approved: return "revalue approved";
        case VmcEventKind::revalue_denied: return "revalue denied";
        case VmcEventKind::revalue_limit: return "revalue limit";
        case VmcEventKind::reader_config: return "reader config";
        case VmcEventKind::malfunction: return "malfunction";
        case VmcEventKind::out_of_sequence: return "out of sequence";
        case VmcEventKind::reader_other: return "reader other";
        case VmcEventKind::command_done: return "command done";
        case VmcEventKind::command_dropped: return "command dropped";
        case VmcEventKind::bus_reset: return "bus reset";
        case VmcEventKind::credit_changed: return "credit changed";
        case VmcEventKind::command_given_up: return "command given up";
        case VmcEventKind::vend_timed_out: return "vend timed out";
    }
    return "?";
}

// A linear search on the exact stored address; a sub-address is not masked here the way find masks
// it. The returned pointer points into this snapshot's vector and is null when no device matches.
const VmcDeviceView *VmcSnapshot::device(uint8_t address) const {
    for (const VmcDeviceView &d : devices)
        if (d.address == address) return &d;
    return nullptr;
}

// ---- construction, commands from other threads ----------------------------------------

VmcPeer::VmcPeer(Bus &bus, VmcOptions options) : bus_(bus), options_(std::move(options)) {
    // Devices are appended in a fixed order: changer, cashless, bill validator. This order is the
    // rotation run_next walks when several devices are due at once.
    auto add = [this](uint8_t address, VmcDeviceType type) {
        Device d;
        d.rec.address = address;
        d.rec.type = type;
        devices_.push_back(std::move(d));
    };
    if (options_.changer) add(mdb::kChanger, VmcDeviceType::changer);
    if (options_.cashless)
        add(static_cast<uint8_t>(options_.cashless_address & 0xF8), VmcDeviceType::cashless);
    if (options_.bill_validator) add(mdb::kBillValidator, VmcDeviceType::bill_validator);
    // Registers as the master side, so this peer's sends are commands and what it hears back are
    // answers.
    bus_.attach(this, BusSide::master);
    // start is posted rather than called, so it runs in the bus's context like every other posted
    // task. Until it runs, no device has a due time set.
    post([](VmcPeer &p) { p.start(p.bus_.now()); });
}

// The flag is cleared under the bus lock. Any task already posted and not yet run then sees false
// in post's check and does nothing, instead of touching a destroyed peer.
VmcPeer::~VmcPeer() {
    {
        auto lock = bus_.lock();
        *alive_ = false;
    }
    bus_.detach(this);
}

// Every change from another thread goes through here. The work runs later in the bus's context,
// and only if the peer still exists at that time.
void VmcPeer::post(std::function<void(VmcPeer &)> fn) {
    bus_.post([this, alive = alive_, fn = std::move(fn)] {
        if (*alive) fn(*this);
    });
}

void VmcPeer::reset_device(uint8_t address) {
    // A reset asked for mid-exchange is parked in resets_due_. end_exchange applies it once the
    // line is idle, so the half-finished exchange is not cut into.
    post([address](VmcPeer &p) {
        // Between exchanges, as a controller decides it: an answer under
        // way is taken (and ACKed, and acted on) first.
        if (p.phase_ != Phase::idle) {
            p.resets_due_.push_back(address);
            return;
        }
        if (Device *d = p.find(address)) {
            p.restart(*d, VmcStage::reset, p.bus_.now());
            p.schedule();
        }
    });
}

void VmcPeer::send_command(uint8_t address, uint8_t op, std::vector<uint8_t> data) {
    post([address, op, data = std::move(data)](VmcPeer &p) {
        // The first data byte, when there is one, is kept as the command's sub-op; -1 means none.
        // command_done treats op 0 with sub -1 as the reset command and reports sub in its done
        // event.
        const int sub = data.empty() ? -1 : data[0];
        p.request(address, make(address, op, data.data(), data.size(), sub));
    });
}

void VmcPeer::bus_reset(uint64_t duration) {
    post([duration](VmcPeer &p) {
        // Zero means "no break wanted" in schedule and run_next, so a zero duration is raised to
        // one clock to stay a real request.
        p.break_request_ = std::max<uint64_t>(duration, 1);
        p.schedule();
    });
}

void VmcPeer::set_poll_period(uint64_t clocks) {
    post([clocks](VmcPeer &p) {
        p.options_.poll_period = std::max<uint64_t>(clocks, 1);
        // A shorter period takes effect at once: no device waits past now plus the new period. A
        // longer one leaves polls already due earlier where they are.
        const uint64_t soonest = p.bus_.now() + p.options_.poll_period;
        for (Device &d : p.devices_) d.next_poll = std::min(d.next_poll, soonest);
        p.schedule();
    });
}

void VmcPeer::change_faults(std::function<void(VmcFaults &)> change) {
    post([change = std::move(change)](VmcPeer &p) {
        // Faults such as stop_polling or garbage change what schedule arms, so the timer is
        // recomputed after every change.
        change(p.faults_);
        p.schedule();
    });
}

// A copy taken under the bus lock, so it is consistent even while the bus context is changing
// faults_ with set_faults or change_faults.
VmcFaults VmcPeer::faults() const {
    auto lock = bus_.lock();
    return faults_;
}

void VmcPeer::set_faults(const VmcFaults &faults) {
    post([faults](VmcPeer &p) {
        p.faults_ = faults;
        p.schedule();
    });
}

void VmcPeer::set_credit(int64_t credit) {
    post([credit](VmcPeer &p) {
        p.credit_ = credit;
        p.event(nullptr, VmcEventKind::credit_changed, {credit}, "credit set to " + p.money(credit));
    });
}

// ---- records ----------------------------------------------------------------------------

VmcSnapshot VmcPeer::snapshot() const {
    // Everything is read under one lock, so the clock, credit, counters and device records all
    // come from the same moment.
    auto lock = bus_.lock();
    VmcSnapshot s;
    s.clock = bus_.now();
    s.credit = credit_;
    s.decimals = credit_decimals();
    s.polling = !faults_.stop_polling;
    s.poll_period = options_.poll_period;
    s.stray_chars = stray_chars_;
    s.events_dropped = events_dropped_;
    for (const Device &d : devices_) s.devices.push_back(d.rec);
    return s;
}

// The events are moved out and the deque emptied, so each event is handed out once.
// events_dropped_ is left as it is.
std::vector<VmcEvent> VmcPeer::take_events() {
    auto lock = bus_.lock();
    std::vector<VmcEvent> out(std::make_move_iterator(events_.begin()),
                              std::make_move_iterator(events_.end()));
    events_.clear();
    return out;
}

std::vector<VmcExchange> VmcPeer::exchanges() const {
    auto lock = bus_.lock();
    // Unlike take_events, this copies the log and leaves it in place.
    return {log_.begin(), log_.end()};
}

void VmcPeer::event(const Device *d, VmcEventKind kind, std::array<int64_t, 4> values,
                    std::string text) {
    // An event_limit of zero turns recording off entirely.
    if (options_.event_limit == 0) return;
    VmcEvent e;
    e.clock = bus_.now();
    e.address = d ? d->rec.address : 0;
    e.kind = kind;
    e.values = values;
    e.text = std::move(text);
    events_.push_back(std::move(e));
    // The oldest events are dropped first and counted. With a limit of 3, a fourth event drops the
    // first one and events_dropped_ becomes 1.
    while (events_.size() > options_.event_limit) {
        events_.pop_front();
        ++events_dropped_;
    }
}

void VmcPeer::push_log(VmcExchange x) {
    // The log is bounded the same way as the events, but dropped exchanges are not counted.
    if (options_.exchange_limit == 0) return;
    log_.push_back(std::move(x));
    while (log_.size() > options_.exchange_limit) log_.pop_front();
}

// The newest entry is the exchange on the line now, because send_pending, the garbage send and a
// RET each push their entry before any answer arrives. It is null when the log is empty, which is
// always the case when exchange_limit is 0.
VmcExchange *VmcPeer::current_log() { return log_.empty() ? nullptr : &log_.back(); }

void VmcPeer::add_credit(int64_t amount) { credit_ += amount; }

// Only devices with a nonzero level are considered. Until one qualifies, amounts are shown with
// two decimal places.
uint8_t VmcPeer::credit_decimals() const {
    // Cash is counted in the changer's unit, else the validator's.
    for (VmcDeviceType t : {VmcDeviceType::changer, VmcDeviceType::bill_validator})
        for (const Device &d : devices_)
            if (d.rec.type == t && d.rec.level != 0) return d.rec.decimals;
    return 2;
}

std::string VmcPeer::money(int64_t amount, int decimals) const {
    // A negative argument means "use the cash devices' decimals". The clamp keeps the scale within
    // what an int64 power of ten can hold.
    const int places = std::clamp(decimals < 0 ? int{credit_decimals()} : decimals, 0, 9);
    int64_t unit = 1;
    for (int i = 0; i < places; ++i) unit *= 10;
    const bool negative = amount < 0;
    // The magnitude is formed in unsigned arithmetic, so even the most negative int64 has one.
    const uint64_t mag = negative ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
    char buf[48];
    if (places == 0)
        std::snprintf(buf, sizeof buf, "%s%llu", negative ? "-" : "",
                      static_cast<unsigned long long>(mag));
    else
        std::snprintf(buf, sizeof buf, "%s%llu.%0*llu", negative ? "-" : "",
                      static_cast<unsigned long long>(mag / static_cast<uint64_t>(unit)), places,
                      static_cast<unsigned long long>(mag % static_cast<uint64_t>(unit)));
    return buf;
}

// ---- commands -----------------------------------------------------------------------------

VmcPeer::Command VmcPeer::make(uint8_t address, uint8_t op, const uint8_t *data, size_t n,
                               int sub) {
    Command c;
    // Data beyond one block is dropped. The characters array has room for kMaxBlock data
    // characters plus the address byte and the checksum.
    n = std::min(n, mdb::kMaxBlock);
    c.op = static_cast<uint8_t>(op & 7);
    c.sub = sub;
    // The address byte carries the mode bit, the device's multiple of eight, and the op in the low
    // three bits. For address 0x08 and op 3 this gives 0x10B.
    c.chars[0] = static_cast<uint16_t>(mdb::kModeBit | (address & 0xF8) | c.op);
    for (size_t i = 0; i < n; ++i) c.chars[1 + i] = data[i];
    // The checksum covers the address byte and all the data, with the mode bit left out. With no
    // data the command above is 0x10B, 0x0B, and n becomes 2.
    c.chars[n + 1] = sum_of(c.chars.data(), n + 1);
    c.n = static_cast<uint8_t>(n + 2);
    return c;
}

VmcPeer::Command VmcPeer::make(uint8_t address, uint8_t op, std::initializer_list<uint8_t> data,
                               int sub) {
    return make(address, op, data.begin(), data.size(), sub);
}

// The argument is masked, so any of a device's eight address bytes finds it. For example, 0x0B
// finds the device at 0x08.
VmcPeer::Device *VmcPeer::find(uint8_t address) {
    for (Device &d : devices_)
        if (d.rec.address == (address & 0xF8)) return &d;
    return nullptr;
}

void VmcPeer::request(uint8_t address, Command cmd) {
    Device *d = find(address);
    // The command is refused if no device has the address or its queue is already at queue_limit.
    // A command_dropped event carrying the address byte records why.
    if (!d || d->queue.size() >= options_.queue_limit) {
        char text[80];
        std::snprintf(text, sizeof text, "command 0x%02X dropped: %s", cmd.byte(0),
                      d ? "too many waiting" : "no such device");
        event(d, VmcEventKind::command_dropped, {cmd.byte(0)}, text);
        return;
    }
    // Marks the command as coming from outside, so command_done reports a command_done event for
    // it. The device's own stage commands are not reported.
    cmd.requested = true;
    d->queue.push_back(cmd);
    schedule();
}

// ---- device stages --------------------------------------------------------------------------

void VmcPeer::set_stage(Device &d, VmcStage stage, uint64_t now) {
    d.rec.stage = stage;
    // due is set to now so the new stage's first command goes out as soon as the line allows.
    // stage_since starts the await_reset wait measured in next_command.
    d.stage_since = now;
    d.due = now;
    d.acked_wait = false;
    if (stage == VmcStage::ready) {
        // On reaching ready, the first poll is due at once instead of one poll period later.
        d.next_poll = now;
        event(&d, VmcEventKind::ready, {d.rec.level}, "ready");
    }
}

void VmcPeer::restart(Device &d, VmcStage stage, uint64_t now) {
    // Bumping the generation makes any exchange already on the line stale. finish_answer and
    // answer_failed compare it, and an answer to a command from before the restart is logged but
    // not acted on.
    ++d.generation;
    d.has_pending = false;
    d.queue.clear();
    d.tube_status_due = false;
    d.payout_pending = false;
    d.payout_busy = false;
    d.escrow_due = -1;
    d.rec.reader = VmcReaderState::disabled;
    d.rec.funds = 0;
    set_stage(d, stage, now);
}

void VmcPeer::mark_online(Device &d, uint64_t now) {
    // Updated on every answer, including ACK and NAK. answer_failed measures silence from this
    // value to decide when to take the device offline.
    d.rec.last_answer_clock = now;
    if (d.rec.online) return;
    d.rec.online = true;
    event(&d, VmcEventKind::online, {}, "online");
}

void VmcPeer::just_reset_seen(Device &d, uint64_t now) {
    // Three cases. An expected reset status moves the device on to setup. An unexpected one while
    // ready throws away everything it was told. During set-up the status is only recorded.
    if (d.rec.stage == VmcStage::await_reset) {
        event(&d, VmcEventKind::just_reset, {0}, "reports it was reset");
        set_stage(d, VmcStage::setup, now);
    } else if (d.rec.stage == VmcStage::ready) {
        // It reset by itself (power dip, watchdog): what it was told is gone.
        event(&d, VmcEventKind::just_reset, {1}, "reset by itself; setting it up again");
        restart(d, VmcStage::setup, now);
    } else {
        event(&d, VmcEventKind::just_reset, {1}, "reports it was reset (during set-up)");
    }
}

// Returns true with a command placed in d.pending, or false when the device has nothing to send
// now. Stages other than reset and await_reset are handled by the per-type functions.
bool VmcPeer::next_command(Device &d, uint64_t now) {
    const uint8_t a = d.rec.address;
    if (d.rec.stage == VmcStage::reset) {
        // In the reset stage the op-0 command is repeated until it is acknowledged. command_done
        // then moves the device on to await_reset.
        d.pending = make(a, 0, {});
        d.has_pending = true;
        return true;
    }
    if (d.rec.stage == VmcStage::await_reset) {
        // Keeps polling for up to reset_wait clocks after the reset was acknowledged, waiting for
        // the device to report it. After that, set-up begins anyway and the per-type function
        // chooses the command.
        if (now - d.stage_since < options_.reset_wait) {
            d.pending = make(a, poll_op(d.rec.type), {});
            d.has_pending = true;
            return true;
        }
        // It never said so; real peripherals that skip the status exist.
        set_stage(d, VmcStage::setup, now);
    }
    switch (d.rec.type) {
        case VmcDeviceType::changer: return changer_next(d, now);
        case VmcDeviceType::cashless: return reader_next(d, now);
        case VmcDeviceType::bill_validator: return validator_next(d, now);
    }
    return false;
}

void VmcPeer::command_done(Device &d, const Command &cmd, const uint8_t *data, size_t n,
                           uint64_t now) {
    // An acknowledged op-0 command with no sub-op only moves reset to await_reset. It reaches no
    // per-type handler and produces no command_done event, even when it was requested from
    // outside.
    if (cmd.op == 0 && cmd.sub < 0) {
        if (d.rec.stage == VmcStage::reset) set_stage(d, VmcStage::await_reset, now);
        return;
    }
    const bool poll = cmd.op == poll_op(d.rec.type) && cmd.sub < 0;
    if (poll && n > 0) {
        // Only polls that returned data are kept as the device's last poll; a plain ACK leaves the
        // previous one in place.
        d.rec.last_poll.assign(data, data + n);
        d.rec.last_poll_clock = now;
    }
    // While waiting for the reset status, polls are spaced init_poll_period apart rather than sent
    // back to back.
    if (poll && d.rec.stage == VmcStage::await_reset) d.due = now + options_.init_poll_period;
    // A handler may restart the device, for example on an unexpected reset report. The generation
    // taken here then no longer matches, and the done event for a command from before that restart
    // is suppressed.
    const uint32_t generation = d.generation;
    switch (d.rec.type) {
        case VmcDeviceType::changer: changer_done(d, cmd, data, n, now); break;
        case VmcDeviceType::cashless: reader_done(d, cmd, data, n, now); break;
        case VmcDeviceType::bill_validator: validator_done(d, cmd, data, n, now); break;
    }
    if (cmd.requested && generation == d.generation) {
        char text[64];
        if (cmd.sub >= 0)
            std::snprintf(text, sizeof text, "command 0x%02X/%02X done", cmd.byte(0), cmd.sub);
        else
            std::snprintf(text, sizeof text, "command 0x%02X done", cmd.byte(0));
        event(&d, VmcEventKind::command_done, {cmd.byte(0), cmd.sub}, text);
    }
}

// ---- the line ---------------------------------------------------------------------------------

void VmcPeer::start(uint64_t now) {
    // The first poll of every device is due at once, and the await_reset wait is measured from
    // this moment.
    for (Device &d : devices_) {
        d.due = now;
        d.stage_since = now;
    }
    bus_free_at_ = now;
    schedule();
}

void VmcPeer::arm(uint64_t at, TimerKind kind) {
    // UINT64_MAX means disarmed. timer_kind_ records what the single armed timer is for, and
    // on_timer reads and clears it.
    timer_kind_ = at == UINT64_MAX ? TimerKind::none : kind;
    bus_.set_timer(this, at);
}

uint64_t VmcPeer::due_at(const Device &d) const {
    // While a command is pending or the device is still being set up, only d.due counts.
    if (d.has_pending || d.rec.stage != VmcStage::ready) return d.due;
    // When the device is ready, queued commands, a due tube status or a due escrow go out at d.due
    // without waiting for the poll period. Otherwise the device also waits for next_poll.
    if (!d.queue.empty() || d.tube_status_due || d.escrow_due >= 0) return d.due;
    return std::max(d.due, d.next_poll);
}

// Arms the timer for the next thing to put on the line (only between
// exchanges: during one the timer watches the answer).
void VmcPeer::schedule() {
    if (phase_ != Phase::idle) return;
    if (faults_.stop_polling) return arm(UINT64_MAX, TimerKind::none);
    // A pending break or pending garbage makes the timer fire as soon as the line allows, whether
    // or not any device is due.
    uint64_t at = break_request_ || !faults_.garbage.empty() ? 0 : UINT64_MAX;
    for (const Device &d : devices_) at = std::min(at, due_at(d));
    if (at == UINT64_MAX) return arm(UINT64_MAX, TimerKind::none);
    // Never earlier than the end of the last exchange's gap, the end of any stray talker's quiet
    // time, or now.
    arm(std::max({at, bus_free_at_, up_quiet_at_, bus_.now()}), TimerKind::send);
}

void VmcPeer::run_next(uint64_t now) {
    // The timer may fire early or stale, for instance if up_quiet_at_ moved because a stray
    // character arrived. In that case the send is only re-armed.
    if (faults_.stop_polling || now < bus_free_at_ || now < up_quiet_at_) return schedule();
    if (break_request_) {
        const uint64_t duration = break_request_;
        break_request_ = 0;
        phase_ = Phase::breaking;
        bus_.send_break(this, duration);
        // phase_ stays breaking until the break_end timer fires, so schedule arms nothing in
        // between.
        arm(now + duration, TimerKind::break_end);
        char text[64];
        std::snprintf(text, sizeof text, "bus reset (break of %llu ms)",
                      static_cast<unsigned long long>(duration / bus_ms(1)));
        // The text gives the duration in milliseconds, while the event value gives it in
        // microseconds.
        event(nullptr, VmcEventKind::bus_reset, {static_cast<int64_t>(duration / bus_us(1))}, text);
        return;
    }
    if (!faults_.garbage.empty()) {
        VmcExchange x;
        x.clock = now;
        x.sent = faults_.garbage;
        x.outcome = VmcOutcome::sent_only;
        push_log(std::move(x));
        // Garbage gets no answer and no timer. The line is only held free for command_gap after it
        // ends, and then scheduling resumes.
        const uint64_t end = bus_.send(this, faults_.garbage);
        faults_.garbage.clear();
        bus_free_at_ = end + options_.command_gap;
        return schedule();
    }
    // The device due first; on a tie, the one after the last served.
    size_t best = devices_.size();
    uint64_t best_due = UINT64_MAX;
    // The scan starts just after last_served_. Because the comparison is strict, the first of
    // several equally due devices in that order wins. With three devices all due and last_served_
    // 0, the order checked is 1, 2, 0, so device 1 is picked.
    for (size_t k = 1; k <= devices_.size(); ++k) {
        const size_t i = (last_served_ + k) % devices_.size();
        const uint64_t due = due_at(devices_[i]);
        if (due <= now && due < best_due) {
            best = i;
            best_due = due;
        }
    }
    if (best == devices_.size()) return schedule();
    Device &d = devices_[best];
    if (!d.has_pending && !next_command(d, now)) {
        // Nothing to say after all: never spin on the same moment.
        if (due_at(d) <= now) d.due = now + options_.init_poll_period;
        return schedule();
    }
    // Only a device that actually sends moves the rotation on.
    last_served_ = best;
    send_pending(d, now);
}

void VmcPeer::send_pending(Device &d, uint64_t now) {
    Command &c = d.pending;
    // The checksum fault damages only the copy that is sent. The stored command keeps its correct
    // checksum, so a repeat goes out intact.
    std::array<uint16_t, mdb::kMaxBlock + 2> chars = c.chars;
    if (faults_.bad_checksums > 0) {
        --faults_.bad_checksums;
        chars[c.n - 1] = static_cast<uint16_t>((chars[c.n - 1] + 1) & 0xFF);
    }
    // tries counts sends of this pending command. give_up compares it with give_up_after.
    const bool repeat = c.tries > 0;
    ++c.tries;
    ++d.rec.counters.commands;
    if (repeat) ++d.rec.counters.retransmissions;

    // Which device and which generation this exchange belongs to. These are the only link between
    // the answer and the device when the answer arrives.
    current_ = static_cast<size_t>(&d - devices_.data());
    current_generation_ = d.generation;
    rx_n_ = 0;
    rets_ = 0;
    phase_ = Phase::awaiting;
    sent_end_ = bus_.send(this, chars.data(), c.n);

    VmcExchange x;
    x.clock = now;
    x.address = d.rec.address;
    x.repeat = repeat;
    x.sent.assign(chars.begin(), chars.begin() + c.n);
    push_log(std::move(x));
    // The first character must begin within the response time; it is
    // heard only when it has ended.
    arm(sent_end_ + options_.response_timeout + char_clocks(), TimerKind::response);
}

uint64_t VmcPeer::send_reply(uint8_t byte) {
    // Only ACK, RET and NAK go through here, and each is sent as a single character.
    const uint16_t c = byte;  // no mode bit: only address bytes carry it
    return bus_.send(this, &c, 1);
}

void VmcPeer::on_char(const SerialChar &c, uint64_t now) {
    const bool listening = phase_ == Phase::awaiting || phase_ == Phase::receiving;
    // A character is not an answer if nothing is being awaited, or if it began before our command
    // had finished. It is counted as stray, and the next command waits until the talker has been
    // quiet for inter_byte_timeout.
    if (!listening || c.start_clock < sent_end_) {
        // Not an answer to anything we asked: keep off the line until the
        // talker is done, so that the next command is heard.
        ++stray_chars_;
        up_quiet_at_ = std::max(up_quiet_at_, now + options_.inter_byte_timeout);
        return;
    }
    // The first character of the answer began after the allowed response time: the exchange fails
    // as late.
    if (phase_ == Phase::awaiting && c.start_clock > sent_end_ + options_.response_timeout) {
        ++stray_chars_;
        up_quiet_at_ = std::max(up_quiet_at_, now + options_.inter_byte_timeout);
        return answer_failed(VmcOutcome::late, now);
    }
    // The gap since the previous character's end is longer than inter_byte_timeout: the exchange
    // fails as broken.
    if (phase_ == Phase::receiving && c.start_clock > last_rx_end_ + options_.inter_byte_timeout) {
        ++stray_chars_;
        up_quiet_at_ = std::max(up_quiet_at_, now + options_.inter_byte_timeout);
        return answer_failed(VmcOutcome::broken, now);
    }
    // The full nine bits are kept. The mode bit on a character marks the last one: the checksum,
    // or a lone ACK or NAK.
    rx_[rx_n_++] = static_cast<uint16_t>(c.value & 0x1FF);
    if (VmcExchange *x = current_log()) x->received.push_back(rx_[rx_n_ - 1]);
    last_rx_end_ = now;
    phase_ = Phase::receiving;
    if (c.value & mdb::kModeBit) return finish_answer(now);
    // An answer that reaches kMaxBlock characters without a mode bit is cut off as broken instead
    // of overrunning the receive buffer.
    if (rx_n_ >= mdb::kMaxBlock) {
        up_quiet_at_ = std::max(up_quiet_at_, now + options_.inter_byte_timeout);
        return answer_failed(VmcOutcome::broken, now);
    }
    // The next character must end within the inter-byte gap plus one character time at this
    // character's bit rate, or at 9600 bit/s when the rate is not given.
    arm(now + options_.inter_byte_timeout + char_clocks(c.bit_clocks ? c.bit_clocks : kBusBit9600),
        TimerKind::inter_byte);
}

void VmcPeer::on_timer(uint64_t now) {
    // The kind is read and cleared before the handling, so a handler that arms a new timer is not
    // overwritten afterwards.
    const TimerKind kind = timer_kind_;
    timer_kind_ = TimerKind::none;
    switch (kind) {
        case TimerKind::send:
            // Every case checks the phase, so a timer left from an exchange that has already ended
            // does nothing.
            if (phase_ == Phase::idle) run_next(now);
            break;
        case TimerKind::response:
            if (phase_ == Phase::awaiting) answer_failed(VmcOutcome::no_answer, now);
            break;
        case TimerKind::inter_byte:
            if (phase_ == Phase::receiving) answer_failed(VmcOutcome::broken, now);
            break;
        case TimerKind::break_end:
            // Every peripheral has reset: each is asked for its reset status.
            phase_ = Phase::idle;
            bus_free_at_ = now + options_.break_settle;
            // After the break, every device is sent back to await its reset status. Generations
            // are bumped, queues are cleared, and nothing is sent until break_settle has passed.
            for (Device &d : devices_) restart(d, VmcStage::await_reset, now);
            schedule();
            break;
        case TimerKind::ack:
            if (phase_ == Phase::acking) {
                ++devices_[current_].rec.counters.acks_sent;
                if (VmcExchange *x = current_log()) x->reply = mdb::kAck;
                // The delayed ACK ends the exchange. Its data was already acted on in
                // finish_answer.
                end_exchange(send_reply(mdb::kAck) + options_.command_gap);
            }
            break;
        case TimerKind::none: break;
    }
}

void VmcPeer::finish_answer(uint64_t now) {
    // The answer is complete, so the response and inter-byte timers are no longer needed.
    arm(UINT64_MAX, TimerKind::none);
    Device &d = devices_[current_];
    const bool current = d.generation == current_generation_;
    VmcExchange *x = current_log();
    const size_t n = rx_n_;
    VmcCounters &count = d.rec.counters;

    if (n == 1) {
        const uint8_t b = static_cast<uint8_t>(rx_[0]);
        // A one-character answer must be ACK or NAK. Anything else counts as broken, and the
        // device is not marked online.
        if (b != mdb::kAck && b != mdb::kNak) return answer_failed(VmcOutcome::broken, now);
        mark_online(d, now);
        if (x) x->outcome = b == mdb::kAck ? VmcOutcome::ack : VmcOutcome::nak;
        if (!current) {
            if (x) x->outcome = VmcOutcome::abandoned;
        } else if (b == mdb::kAck) {
            ++count.acks_received;
            // The command is copied and cleared before command_done runs, because a handler may
            // set a new pending command.
            const Command cmd = d.pending;
            d.has_pending = false;
            command_done(d, cmd, nullptr, 0, now);
        } else {
            // Busy or did not understand: the same command again shortly.
            ++count.naks_received;
            ++d.pending.naks;
            d.due = now + options_.init_poll_period;
            // When give_up drops the command, the op-7 check below is skipped.
            if (give_up(d, now)) return end_exchange(now + options_.command_gap);
            // An op-7 command refused three times is treated as done. Set-up then goes on as
            // though the command had been acknowledged with no data.
            if (d.pending.op == 7 && d.pending.naks >= 3) {
                // An optional expansion it will not do: go on without it.
                const Command cmd = d.pending;
                d.has_pending = false;
                command_done(d, cmd, nullptr, 0, now);
            }
        }
        return end_exchange(now + options_.command_gap);
    }

    mark_online(d, now);
    // The last character is the checksum of all those before it.
    if (sum_of(rx_.data(), n - 1) != static_cast<uint8_t>(rx_[n - 1])) {
        ++count.bad_checksums;
        if (x) x->outcome = VmcOutcome::bad_checksum;
        // At most max_rets RETs are sent for one command. After that, or when nak_on_bad_checksum
        // is set, the answer is NAKed.
        if (!options_.nak_on_bad_checksum && rets_ < options_.max_rets) {
            // RET: the peripheral sends the same data again.
            ++rets_;
            ++count.rets_sent;
            if (x) x->reply = mdb::kRet;
            // The same exchange continues: rx is reset, the response timer is re-armed from the
            // end of the RET, and the log gets its own entry for the RET sent.
            sent_end_ = send_reply(mdb::kRet);
            VmcExchange again;
            // The RET's log entry is stamped at the start of that character, one character time
            // before its end.
            again.clock = sent_end_ - char_clocks();
            again.address = d.rec.address;
            again.repeat = true;
            again.sent = {mdb::kRet};
            push_log(std::move(again));
            rx_n_ = 0;
            phase_ = Phase::awaiting;
            arm(sent_end_ + options_.response_timeout + char_clocks(), TimerKind::response);
            return;
        }
        ++count.naks_sent;
        if (x) x->reply = mdb::kNak;
        // The pending command is left in place and is due at once, so it is sent again after the
        // NAK's gap.
        if (current) d.due = now;  // the command again; it still holds its data
        return end_exchange(send_reply(mdb::kNak) + options_.command_gap);
    }

    ++count.data_answers;
    // An answer to a command from before a restart is still ACKed, so the device stops repeating
    // it. It is logged as abandoned and not acted on.
    if (x) x->outcome = current ? VmcOutcome::data : VmcOutcome::abandoned;
    if (current && faults_.nak_answers > 0) {
        --faults_.nak_answers;
        ++count.naks_sent;
        if (x) x->reply = mdb::kNak;
        d.due = now;
        return end_exchange(send_reply(mdb::kNak) + options_.command_gap);
    }
    if (current && faults_.skip_acks > 0) {
        // Missed (the controller was busy, or lost a character of it
        // without noticing): an answer a controller does not ACK is one it
        // has not taken - the ACK is what tells the peripheral it was, and
        // the peripheral sends it again.  To the controller the command
        // went unanswered: it asks again at once.
        --faults_.skip_acks;
        ++count.missed_answers;
        d.due = now;
        return end_exchange(now + options_.command_gap);
    }
    // end is where the exchange's line use ends: the ACK's end, or now when the ACK is delayed.
    uint64_t end = now;
    bool ack_later = false;
    if (faults_.ack_delay > 0) {
        ack_later = true;  // the answer is taken now; the ACK follows
        phase_ = Phase::acking;
    } else {
        ++count.acks_sent;
        if (x) x->reply = mdb::kAck;
        end = send_reply(mdb::kAck);
    }
    if (current) {
        std::array<uint8_t, mdb::kMaxBlock> data{};
        // Mode bits are dropped and the checksum is left out, so handlers see n - 1 plain bytes.
        for (size_t i = 0; i + 1 < n; ++i) data[i] = static_cast<uint8_t>(rx_[i]);
        const Command cmd = d.pending;
        d.has_pending = false;
        command_done(d, cmd, data.data(), n - 1, now);
    }
    // The exchange stays in the acking phase until the ack timer sends the ACK and ends it.
    if (ack_later) return arm(now + faults_.ack_delay, TimerKind::ack);
    end_exchange(end + options_.command_gap);
}

void VmcPeer::answer_failed(VmcOutcome outcome, uint64_t now) {
    arm(UINT64_MAX, TimerKind::none);
    Device &d = devices_[current_];
    if (VmcExchange *x = current_log()) x->outcome = outcome;
    // Late answers and missing answers are both counted as timeouts; only broken ones count
    // separately.
    if (outcome == VmcOutcome::broken)
        ++d.rec.counters.broken_answers;
    else
        ++d.rec.counters.timeouts;
    if (d.generation == current_generation_) {
        // The same command again: at once while the device is online (it
        // may be holding an answer that is not ready), a few times a second
        // while it is not.  Long silence takes it offline.
        if (d.rec.online && now - d.rec.last_answer_clock >= options_.offline_after) {
            d.rec.online = false;
            ++d.rec.counters.offline_count;
            event(&d, VmcEventKind::offline, {}, "offline: no answer; setting it up again");
            restart(d, VmcStage::reset, now);
            d.due = now + options_.offline_retry;
        } else {
            d.due = d.rec.online ? now : now + options_.offline_retry;
            // The return value is not needed here, because due has already been set above.
            give_up(d, now);
        }
    }
    // Not over a late answer: a character that began before now is heard
    // within a character time (and keeps the line busy, see on_char); after
    // a broken answer the peripheral may yet resume after a pause.
    const uint64_t listen = outcome == VmcOutcome::no_answer
                                ? char_clocks()
                                : options_.inter_byte_timeout + char_clocks();
    end_exchange(now + listen);
}

bool VmcPeer::give_up(Device &d, uint64_t now) {
    // Giving up happens only when give_up_after is set, a command is pending and the device is
    // ready; set-up commands are repeated indefinitely. With give_up_after 3, the command is
    // dropped after its third failed send, since send_pending has already raised tries to 3.
    if (faults_.give_up_after == 0 || !d.has_pending || d.rec.stage != VmcStage::ready ||
        d.pending.tries < faults_.give_up_after)
        return false;
    const Command cmd = d.pending;
    d.has_pending = false;
    char text[64];
    std::snprintf(text, sizeof text, "command 0x%02X given up after %u tries", cmd.byte(0),
                  cmd.tries);
    event(&d, VmcEventKind::command_given_up, {cmd.byte(0), cmd.sub}, text);
    // The device is due at once, so it goes on with its queue or its poll.
    d.due = now;
    return true;
}

void VmcPeer::end_exchange(uint64_t free_at) {
    phase_ = Phase::idle;
    rx_n_ = 0;
    // bus_free_at_ only moves forward, so a longer hold set earlier, such as a break's settle
    // time, is not shortened.
    bus_free_at_ = std::max(bus_free_at_, free_at);
    const uint64_t now = bus_.now();
    // Resets parked by reset_device are applied only now that the answer has been handled. The
    // list is emptied before the loop.
    for (uint8_t address : std::exchange(resets_due_, {}))
        if (Device *d = find(address)) restart(*d, VmcStage::reset, now);
    schedule();
}

}  // namespace vendlink::sim
