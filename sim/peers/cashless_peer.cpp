#include "sim/peers/cashless_peer.h"

#include <algorithm>
#include <utility>

namespace vendlink::sim {

namespace {

enum Command : uint8_t {
    kReset = 0,
    kSetup = 1,
    kPoll = 2,
    kVend = 3,
    kReader = 4,
    kRevalue = 5,
    kExpansion = 7,
};
enum Reply : uint8_t {
    kJustReset = 0x00,
    kConfigData = 0x01,
    kDisplayRequest = 0x02,
    kBeginSession = 0x03,
    kSessionCancelRequest = 0x04,
    kVendApproved = 0x05,
    kVendDenied = 0x06,
    kEndSession = 0x07,
    kCancelled = 0x08,
    kPeripheralId = 0x09,
    kMalfunction = 0x0A,
    kOutOfSequence = 0x0B,
    kRevalueApproved = 0x0D,
    kRevalueDenied = 0x0E,
    kRevalueLimit = 0x0F,
};
constexpr uint32_t kFeatureWideAmounts = 0x2;
constexpr size_t kVmcIdentificationSize = 29;

uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

CashlessPeer::Bytes &CashlessPeer::Bytes::add(uint8_t v) {
    if (n < sizeof b) b[n++] = v;
    return *this;
}
CashlessPeer::Bytes &CashlessPeer::Bytes::add16(uint16_t v) {
    add(static_cast<uint8_t>(v >> 8));
    return add(static_cast<uint8_t>(v));
}
CashlessPeer::Bytes &CashlessPeer::Bytes::add32(uint32_t v) {
    add16(static_cast<uint16_t>(v >> 16));
    return add16(static_cast<uint16_t>(v));
}
CashlessPeer::Bytes &CashlessPeer::Bytes::amount(uint32_t v, bool wide) {
    return wide ? add32(v) : add16(static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF)));
}

CashlessPeer::CashlessPeer(Bus &bus, CashlessConfig config, uint8_t address)
    : MdbPeripheral(bus, address, kPoll), config_(std::move(config)) {
    replies_.push(kJustReset);  // power-up is a reset
}

// ---- scripting ----

void CashlessPeer::card_in(uint32_t funds) {
    bus().post([this, funds] {
        if (rec_.card_present) return;
        rec_.card_present = true;
        rec_.funds = funds;
        begin_session_if_due(bus().now());
    });
}

void CashlessPeer::card_out() {
    bus().post([this] {
        if (!rec_.card_present) return;
        rec_.card_present = false;
        if (in_session() && !rec_.sessions.empty()) {
            rec_.sessions.back().cancel_requested = true;
            replies_.push(kSessionCancelRequest);
        }
    });
}

void CashlessPeer::next_vend(CashlessVendDecision decision, int reply_polls) {
    bus().post([this, decision, reply_polls] {
        next_decision_ = decision;
        next_reply_polls_ = reply_polls;
    });
}

void CashlessPeer::show_display(uint8_t tenths, const std::string &text) {
    bus().post([this, tenths, text] {
        Bytes r;
        r.add(kDisplayRequest).add(tenths);
        for (size_t i = 0; i < 32; ++i)
            r.add(static_cast<uint8_t>(i < text.size() ? text[i] : ' '));
        queue(r);
    });
}

void CashlessPeer::report_malfunction(uint8_t error_code) {
    bus().post([this, error_code] {
        Bytes r;
        queue(r.add(kMalfunction).add(error_code));
    });
}

void CashlessPeer::set_config(const CashlessConfig &config) {
    bus().post([this, config] { config_ = config; });
}

CashlessRecords CashlessPeer::records() const {
    auto lock = bus().lock();
    return rec_;
}

CashlessConfig CashlessPeer::config() const {
    auto lock = bus().lock();
    return config_;
}

// ---- the bus's side ----

int CashlessPeer::command_data_length(uint8_t command, const uint8_t *data, size_t received) const {
    if (command == kReset || command == kPoll) return 0;
    if (command == 6 || command > kExpansion) return kUnknownCommand;
    if (command == kRevalue && config_.level < 2) return kUnknownCommand;
    if (received == 0) return kNeedMore;
    const uint8_t sub = data[0];
    const bool w = wide();
    switch (command) {
        case kSetup: return sub == 0x00 ? 5 : sub == 0x01 ? (w ? 11 : 5) : kUnknownCommand;
        case kVend:
            switch (sub) {
                case 0x00: return w ? 7 : 5;  // price, item
                case 0x01: return 1;
                case 0x02: return 3;  // item
                case 0x03: return 1;
                case 0x04: return 1;
                case 0x05: return w ? 9 : 5;  // price, item (and currency when wide)
                default: return kUnknownCommand;
            }
        case kReader: return sub <= 0x02 ? 1 : kUnknownCommand;
        case kRevalue: return sub == 0x00 ? (w ? 5 : 3) : sub == 0x01 ? 1 : kUnknownCommand;
        case kExpansion:
            if (sub == 0x00) return 1 + static_cast<int>(kVmcIdentificationSize);
            if (sub == 0x04 && config_.level >= 3) return 5;
            return kUnknownCommand;
        default: return kUnknownCommand;
    }
}

void CashlessPeer::on_reset(uint64_t now) {
    ++rec_.resets;
    replies_.clear();
    replies_.push(kJustReset);
    if (in_session() && !rec_.sessions.empty()) {
        rec_.sessions.back().ended = true;
        rec_.sessions.back().end = now;
    }
    rec_.state = CashlessState::inactive;
    rec_.vmc_level = 1;
    rec_.features_enabled = 0;
    rec_.expanded_currency = false;
    pending_vend_ = PendingVend{};
    disable_after_session_ = false;
    session_completed_ = false;
}

void CashlessPeer::on_command(uint8_t command, const uint8_t *data, size_t n, uint64_t now,
                              MdbReply &reply) {
    (void)n;  // the length table has checked it
    switch (command) {
        case kSetup: setup(data, reply); return;
        case kPoll: poll(reply); return;
        case kVend: vend(data, now, reply); return;
        case kReader:
            reader(data, reply);
            begin_session_if_due(now);
            return;
        case kRevalue: revalue(data, now, reply); return;
        case kExpansion: expansion(data, reply); return;
        default: reply.none(); return;
    }
}

void CashlessPeer::on_answer_acked(uint8_t command) {
    if (command == kPoll) replies_.acknowledged();
}

void CashlessPeer::setup(const uint8_t *data, MdbReply &reply) {
    if (data[0] == 0x00) {
        if (in_session()) return out_of_sequence(reply);
        rec_.vmc_level = std::clamp<uint8_t>(data[1], 1, 3);
        if (rec_.state == CashlessState::inactive) rec_.state = CashlessState::disabled;
        Bytes r;
        r.add(kConfigData)
            .add(config_.level)
            .add16(config_.country_code)
            .add(config_.scale_factor)
            .add(config_.decimal_places)
            .add(config_.max_response_time)
            .add(config_.misc_options);
        return answer_or_queue(r, reply);
    }
    const size_t width = wide() ? 4 : 2;
    rec_.max_price = amount_at(data + 1);
    rec_.min_price = amount_at(data + 1 + width);
}

void CashlessPeer::vend(const uint8_t *data, uint64_t now, MdbReply &reply) {
    CashlessRecords::Vend *last = rec_.vends.empty() ? nullptr : &rec_.vends.back();
    using Outcome = CashlessRecords::VendOutcome;
    switch (data[0]) {
        case 0x00: {  // request
            const uint32_t price = amount_at(data + 1);
            const uint16_t item = u16(data + (wide() ? 5 : 3));
            // The controller missed the answer and asks again: ACK, and the
            // decision (if it went out unacknowledged) follows at POLL.
            if (rec_.state == CashlessState::vend && last && last->price == price &&
                last->item == item &&
                (last->outcome == Outcome::pending || last->outcome == Outcome::approved))
                return;
            if (rec_.state != CashlessState::session_idle) return out_of_sequence(reply);
            CashlessRecords::Vend v;
            v.clock = now;
            v.item = item;
            v.price = price;
            rec_.vends.push_back(v);
            rec_.state = CashlessState::vend;
            pending_vend_.active = true;
            pending_vend_.approve =
                next_decision_ == CashlessVendDecision::approve ||
                (next_decision_ == CashlessVendDecision::automatic && rec_.funds >= price);
            pending_vend_.polls_left = next_reply_polls_ >= 0
                                           ? static_cast<unsigned>(next_reply_polls_)
                                           : config_.vend_reply_polls;
            next_decision_ = CashlessVendDecision::automatic;
            next_reply_polls_ = -1;
            if (config_.answer_vend_directly) {
                pending_vend_.active = false;
                answer_or_queue(decide_vend(), reply);
            }
            return;
        }
        case 0x01:  // cancel: the vend is off, answered "denied"
            if (rec_.state != CashlessState::vend || !last) return out_of_sequence(reply);
            pending_vend_ = PendingVend{};
            last->outcome = Outcome::cancelled;
            rec_.state = CashlessState::session_idle;
            {
                Bytes r;
                return answer_or_queue(r.add(kVendDenied), reply);
            }
        case 0x02:    // success
        case 0x03: {  // failure
            const bool success = data[0] == 0x02;
            const Outcome done = success ? Outcome::success : Outcome::failure;
            if (rec_.state == CashlessState::vend && last && last->outcome == Outcome::approved) {
                if (success) rec_.funds -= std::min(rec_.funds, last->approved_amount);
                last->outcome = done;
                rec_.state = CashlessState::session_idle;
                return;
            }
            if (rec_.state == CashlessState::session_idle && last && last->outcome == done) return;
            return out_of_sequence(reply);
        }
        case 0x04:  // session complete
            if (in_session()) {
                end_session(now);
                Bytes r;
                return answer_or_queue(r.add(kEndSession), reply);
            }
            if (session_completed_) return;  // a repeat
            return out_of_sequence(reply);
        case 0x05: {  // cash sale
            if (rec_.state == CashlessState::inactive) return out_of_sequence(reply);
            CashlessRecords::CashSale sale;
            sale.clock = now;
            sale.price = amount_at(data + 1);
            sale.item = u16(data + (wide() ? 5 : 3));
            rec_.cash_sales.push_back(sale);
            return;
        }
        default: reply.none();
    }
}

void CashlessPeer::reader(const uint8_t *data, MdbReply &reply) {
    switch (data[0]) {
        case 0x00:  // disable
            if (rec_.state == CashlessState::enabled) rec_.state = CashlessState::disabled;
            if (in_session()) disable_after_session_ = true;
            return;
        case 0x01:  // enable
            if (rec_.state == CashlessState::inactive) return out_of_sequence(reply);
            if (rec_.state == CashlessState::disabled) rec_.state = CashlessState::enabled;
            disable_after_session_ = false;
            return;
        default: {  // cancel
            Bytes r;
            return answer_or_queue(r.add(kCancelled), reply);
        }
    }
}

void CashlessPeer::revalue(const uint8_t *data, uint64_t now, MdbReply &reply) {
    const uint32_t limit = config_.revalue_limit;
    if (data[0] == 0x00) {
        if (rec_.state != CashlessState::session_idle) return out_of_sequence(reply);
        CashlessRecords::Revalue rv;
        rv.clock = now;
        rv.amount = amount_at(data + 1);
        rv.approved = rec_.funds <= limit && rv.amount <= limit - rec_.funds;
        if (rv.approved) rec_.funds += rv.amount;
        rec_.revalues.push_back(rv);
        Bytes r;
        queue(r.add(rv.approved ? kRevalueApproved : kRevalueDenied));
        return;
    }
    if (rec_.state == CashlessState::inactive || rec_.state == CashlessState::disabled)
        return out_of_sequence(reply);
    const uint32_t room = in_session() ? (rec_.funds < limit ? limit - rec_.funds : 0) : limit;
    Bytes r;
    answer_or_queue(r.add(kRevalueLimit).amount(room, wide()), reply);
}

void CashlessPeer::expansion(const uint8_t *data, MdbReply &reply) {
    if (data[0] == 0x00) {
        rec_.vmc_identification.assign(data + 1, data + 1 + kVmcIdentificationSize);
        Bytes r;
        r.add(kPeripheralId);
        auto text = [&r](const std::string &s, size_t width) {
            for (size_t i = 0; i < width; ++i)
                r.add(static_cast<uint8_t>(i < s.size() ? s[i] : ' '));
        };
        text(config_.manufacturer, 3);
        text(config_.serial_number, 12);
        text(config_.model, 12);
        r.add16(config_.software_version);
        if (config_.level >= 3) r.add32(config_.optional_features);
        return answer_or_queue(r, reply);
    }
    // Optional feature enabled (level 3).
    const uint32_t bits =
        uint32_t{data[1]} << 24 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 8 | data[4];
    rec_.features_enabled = bits & config_.optional_features;
    rec_.expanded_currency = (rec_.features_enabled & kFeatureWideAmounts) != 0;
}

void CashlessPeer::poll(MdbReply &reply) {
    if (pending_vend_.active) {
        if (pending_vend_.polls_left == 0) {
            pending_vend_.active = false;
            queue(decide_vend());
        } else {
            --pending_vend_.polls_left;
        }
    }
    replies_.take(reply, MdbReply::kCapacity, 1);
}

CashlessPeer::Bytes CashlessPeer::decide_vend() {
    Bytes r;
    if (rec_.vends.empty()) return r;
    CashlessRecords::Vend &v = rec_.vends.back();
    if (pending_vend_.approve) {
        v.outcome = CashlessRecords::VendOutcome::approved;
        v.approved_amount = v.price;
        r.add(kVendApproved).amount(v.price, wide());
    } else {
        v.outcome = CashlessRecords::VendOutcome::denied;
        rec_.state = CashlessState::session_idle;
        r.add(kVendDenied);
    }
    return r;
}

void CashlessPeer::answer_or_queue(const Bytes &bytes, MdbReply &reply) {
    if (!replies_.empty() || holds_unacknowledged_answer()) {
        queue(bytes);  // the command gets ACK; the reply waits its turn
        return;
    }
    reply.bytes(bytes.b, bytes.n);
    reply.set_resend_at_poll();
}

void CashlessPeer::out_of_sequence(MdbReply &reply) {
    ++rec_.out_of_sequence;
    Bytes r;
    r.add(kOutOfSequence);
    if (config_.level >= 2) r.add(static_cast<uint8_t>(rec_.state));
    answer_or_queue(r, reply);
}

void CashlessPeer::begin_session_if_due(uint64_t now) {
    if (rec_.state != CashlessState::enabled || !rec_.card_present) return;
    Bytes r;
    r.add(kBeginSession);
    if (wide()) {
        r.add32(rec_.funds)
            .add32(config_.payment_media_id)
            .add(config_.payment_type)
            .add16(config_.payment_data)
            .add16(config_.user_language)
            .add16(config_.user_currency)
            .add(config_.card_options);
    } else {
        r.amount(rec_.funds, false);
        if (effective_level() >= 2)
            r.add32(config_.payment_media_id).add(config_.payment_type).add16(config_.payment_data);
    }
    queue(r);
    rec_.state = CashlessState::session_idle;
    CashlessRecords::Session s;
    s.begin = now;
    s.funds = rec_.funds;
    rec_.sessions.push_back(s);
    session_completed_ = false;
}

void CashlessPeer::end_session(uint64_t now) {
    pending_vend_ = PendingVend{};
    if (!rec_.sessions.empty()) {
        rec_.sessions.back().ended = true;
        rec_.sessions.back().end = now;
    }
    rec_.card_present = false;  // the card goes with its session
    rec_.state = disable_after_session_ ? CashlessState::disabled : CashlessState::enabled;
    disable_after_session_ = false;
    session_completed_ = true;
}

bool CashlessPeer::in_session() const {
    return rec_.state == CashlessState::session_idle || rec_.state == CashlessState::vend ||
           rec_.state == CashlessState::revalue;
}

uint8_t CashlessPeer::effective_level() const { return std::min(config_.level, rec_.vmc_level); }

uint32_t CashlessPeer::amount_at(const uint8_t *p) const {
    if (!wide()) return u16(p);
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace vendlink::sim
