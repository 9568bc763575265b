#include "sim/peers/bill_peer.h"

#include <algorithm>
#include <utility>

namespace vendlink::sim {

namespace {

enum Command : uint8_t {
    kReset = 0,
    kSetup = 1,
    kSecurity = 2,
    kPoll = 3,
    kBillType = 4,
    kEscrow = 5,
    kStacker = 6,
    kExpansion = 7,
};
enum Expansion : uint8_t {
    kIdentification = 0x00,
    kFeatureEnable = 0x01,
    kIdentificationWithOptions = 0x02,
};
constexpr uint8_t kStatusBusy = 0x03;
constexpr uint8_t kStatusJustReset = 0x06;
constexpr uint8_t kStatusDisabled = 0x09;
constexpr uint8_t kStatusInvalidEscrow = 0x0A;
constexpr uint8_t kDisabledAttempts = 0x40;  // | count, up to 31
constexpr size_t kPollAnswerLimit = 16;

uint8_t bill_event(unsigned routing, uint8_t type) {
    return static_cast<uint8_t>(0x80 | routing << 4 | type);
}
constexpr unsigned kRouteStacked = 0, kRouteEscrow = 1, kRouteReturned = 2, kRouteRecycler = 3,
                   kRouteRejected = 4;

bool bit(uint16_t mask, uint8_t type) { return (mask >> type) & 1u; }

}  // namespace

BillPeer::BillPeer(Bus &bus, BillConfig config)
    : MdbPeripheral(bus, kBillAddress, kPoll), config_(std::move(config)) {
    events_.push(kStatusJustReset);  // power-up is a reset
}

// ---- scripting ----

void BillPeer::insert_bill(uint8_t type) {
    bus().post([this, type] {
        if (type >= kBillTypes) return;
        const uint64_t now = bus().now();
        using Outcome = BillRecords::Outcome;
        if (rec_.bill_enable == 0) {
            attempts_ = std::min(attempts_ + 1, 31u);
            return record(now, type, Outcome::refused_disabled);
        }
        if (!bit(rec_.bill_enable, type) || config_.bill_credit[type] == 0) {
            events_.push(bill_event(kRouteRejected, type));
            return record(now, type, Outcome::rejected_type);
        }
        if (stacker_full()) return record(now, type, Outcome::refused);
        if (config_.escrow && bit(rec_.escrow_enable, type)) {
            if (rec_.escrow_type >= 0) return record(now, type, Outcome::refused);
            rec_.escrow_type = type;
            events_.push(bill_event(kRouteEscrow, type));
            return record(now, type, Outcome::escrowed);
        }
        events_.push(keep(type, now));
    });
}

void BillPeer::queue_status(uint8_t status) {
    bus().post([this, status] { events_.push(status); });
}

void BillPeer::set_busy(bool busy) {
    bus().post([this, busy] { busy_ = busy; });
}

void BillPeer::set_stacker_count(uint16_t count) {
    bus().post([this, count] { rec_.stacker_count = static_cast<uint16_t>(count & 0x7FFF); });
}

void BillPeer::set_config(const BillConfig &config) {
    bus().post([this, config] { config_ = config; });
}

BillRecords BillPeer::records() const {
    auto lock = bus().lock();
    return rec_;
}

BillConfig BillPeer::config() const {
    auto lock = bus().lock();
    return config_;
}

// ---- the bus's side ----

int BillPeer::command_data_length(uint8_t command, const uint8_t *data, size_t received) const {
    switch (command) {
        case kReset:
        case kSetup:
        case kPoll:
        case kStacker: return 0;
        case kSecurity: return 2;
        case kBillType: return 4;
        case kEscrow: return 1;
        case kExpansion:
            if (received == 0) return kNeedMore;
            if (data[0] == kIdentification) return 1;
            if (config_.level < 2) return kUnknownCommand;
            if (data[0] == kFeatureEnable) return 5;
            if (data[0] == kIdentificationWithOptions) return 1;
            return kUnknownCommand;
        default: return kUnknownCommand;
    }
}

void BillPeer::on_reset(uint64_t now) {
    ++rec_.resets;
    events_.clear();
    events_.push(kStatusJustReset);
    if (rec_.escrow_type >= 0)
        record(now, static_cast<uint8_t>(rec_.escrow_type), BillRecords::Outcome::returned);
    rec_.escrow_type = -1;
    rec_.bill_enable = 0;
    rec_.escrow_enable = 0;
    rec_.features_enabled = 0;
    escrow_busy_left_ = 0;
    escrow_outcome_ = -1;
    attempts_ = attempts_in_flight_ = 0;
}

void BillPeer::on_command(uint8_t command, const uint8_t *data, size_t n, uint64_t now,
                          MdbReply &reply) {
    (void)n;  // the length table has checked it
    switch (command) {
        case kSetup:
            reply.byte(config_.level)
                .word(config_.country_code)
                .word(config_.scaling_factor)
                .byte(config_.decimal_places)
                .word(config_.stacker_capacity)
                .word(config_.security_levels)
                .byte(config_.escrow ? 0xFF : 0x00)
                .bytes(config_.bill_credit.data(), kBillTypes);
            return;
        case kSecurity: rec_.security = static_cast<uint16_t>(data[0] << 8 | data[1]); return;
        case kPoll: poll(reply); return;
        case kBillType:
            rec_.bill_enable = static_cast<uint16_t>(data[0] << 8 | data[1]);
            rec_.escrow_enable = static_cast<uint16_t>(data[2] << 8 | data[3]);
            return;
        case kEscrow: escrow((data[0] & 0x01) != 0, now); return;
        case kStacker:
            reply.word(static_cast<uint16_t>((stacker_full() ? 0x8000 : 0) |
                                             (rec_.stacker_count & 0x7FFF)));
            return;
        case kExpansion:
            if (data[0] == kFeatureEnable) {
                rec_.features_enabled = (uint32_t{data[1]} << 24 | uint32_t{data[2]} << 16 |
                                         uint32_t{data[3]} << 8 | data[4]) &
                                        config_.optional_features;
                return;
            }
            identification(reply, data[0] == kIdentificationWithOptions);
            return;
        default: reply.none(); return;
    }
}

void BillPeer::escrow(bool stack, uint64_t now) {
    if (rec_.escrow_type < 0) {
        events_.push(kStatusInvalidEscrow);
        return;
    }
    const auto type = static_cast<uint8_t>(rec_.escrow_type);
    rec_.escrow_type = -1;
    uint8_t event;
    if (stack) {
        event = keep(type, now);
    } else {
        record(now, type, BillRecords::Outcome::returned);
        event = bill_event(kRouteReturned, type);
    }
    if (config_.escrow_busy_polls == 0) {
        events_.push(event);
        return;
    }
    // The bill is still travelling: the validator says "busy" first.
    escrow_busy_left_ = config_.escrow_busy_polls;
    escrow_outcome_ = event;
}

uint8_t BillPeer::keep(uint8_t type, uint64_t now) {
    if (bit(config_.recycler_types, type)) {
        ++rec_.recycled;
        record(now, type, BillRecords::Outcome::to_recycler);
        return bill_event(kRouteRecycler, type);
    }
    ++rec_.stacker_count;
    record(now, type, BillRecords::Outcome::stacked);
    return bill_event(kRouteStacked, type);
}

void BillPeer::poll(MdbReply &reply) {
    bool busy = busy_;
    if (escrow_busy_left_ > 0) {
        --escrow_busy_left_;
        busy = true;
    } else if (escrow_outcome_ >= 0) {
        events_.push(static_cast<uint8_t>(escrow_outcome_));
        escrow_outcome_ = -1;
    }
    events_.take(reply, kPollAnswerLimit);
    attempts_in_flight_ = 0;
    if (attempts_ > 0 && reply.size() < kPollAnswerLimit) {
        attempts_in_flight_ = attempts_;
        reply.byte(static_cast<uint8_t>(kDisabledAttempts | attempts_));
    }
    if (busy && reply.size() < kPollAnswerLimit) reply.byte(kStatusBusy);
    if (config_.report_disabled && rec_.bill_enable == 0 && reply.size() < kPollAnswerLimit)
        reply.byte(kStatusDisabled);
}

void BillPeer::on_answer_acked(uint8_t command) {
    if (command != kPoll) return;
    events_.acknowledged();
    attempts_ -= std::min(attempts_, attempts_in_flight_);
    attempts_in_flight_ = 0;
}

void BillPeer::identification(MdbReply &reply, bool with_options) {
    reply.text(config_.manufacturer, 3)
        .text(config_.serial_number, 12)
        .text(config_.model, 12)
        .word(config_.software_version);
    if (with_options) reply.dword(config_.optional_features);
}

}  // namespace vendlink::sim
