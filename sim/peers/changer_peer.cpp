#include "sim/peers/changer_peer.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace vendlink::sim {

namespace {

enum Command : uint8_t {
    kReset = 0,
    kSetup = 1,
    kTubeStatus = 2,
    kPoll = 3,
    kCoinType = 4,
    kDispense = 5,
    kExpansion = 7,
};
enum Expansion : uint8_t {
    kIdentification = 0x00,
    kFeatureEnable = 0x01,
    kAlternativePayout = 0x02,
    kPayoutStatus = 0x03,
    kPayoutValuePoll = 0x04,
    kDiagnosticStatus = 0x05,
};
constexpr uint8_t kStatusPayoutBusy = 0x02;
constexpr uint8_t kStatusJustReset = 0x0B;
constexpr uint32_t kFeatureAlternativePayout = 0x1;
constexpr size_t kPollAnswerLimit = 16;

bool bit(uint16_t mask, uint8_t type) { return (mask >> type) & 1u; }

}  // namespace

ChangerPeer::ChangerPeer(Bus &bus, ChangerConfig config)
    : MdbPeripheral(bus, kChangerAddress, kPoll), config_(std::move(config)) {
    // Power-up is a reset: the first POLL says so.
    events_.push(kStatusJustReset);
}

// ---- scripting ----

void ChangerPeer::insert_coin(uint8_t type, bool to_cash_box) {
    bus().post([this, type, to_cash_box] {
        if (type >= kCoinTypes) return;
        ChangerRecords::Coin coin;
        coin.clock = bus().now();
        coin.type = type;
        if (!bit(rec_.coin_enable, type) || config_.coin_credit[type] == 0) {
            rec_.coins.push_back(coin);  // back to the customer, unreported
            return;
        }
        const bool to_tube = !to_cash_box && bit(config_.coin_routing, type) &&
                             rec_.tubes[type] < config_.tube_capacity[type] &&
                             rec_.tubes[type] < 255;
        if (to_tube) ++rec_.tubes[type];
        coin.route =
            to_tube ? ChangerRecords::CoinRoute::tube : ChangerRecords::CoinRoute::cash_box;
        rec_.coins.push_back(coin);
        events_.push(static_cast<uint8_t>(0x40 | (to_tube ? 0x10 : 0x00) | type), rec_.tubes[type]);
    });
}

void ChangerPeer::dispense_manually(uint8_t type, uint8_t count) {
    bus().post([this, type, count] {
        if (type >= kCoinTypes || count == 0 || count > 7) return;
        if (!bit(rec_.manual_dispense_enable, type) || available(type) < count) return;
        rec_.tubes[type] = static_cast<uint8_t>(rec_.tubes[type] - count);
        for (uint8_t i = 0; i < count; ++i)
            rec_.dispensed.push_back({bus().now(), type, ChangerRecords::Source::manual});
        events_.push(static_cast<uint8_t>(0x80 | (count << 4) | type), rec_.tubes[type]);
    });
}

void ChangerPeer::set_tube_count(uint8_t type, uint8_t count) {
    bus().post([this, type, count] {
        if (type < kCoinTypes) rec_.tubes[type] = count;
    });
}

void ChangerPeer::set_config(const ChangerConfig &config) {
    bus().post([this, config] { config_ = config; });
}

void ChangerPeer::queue_status(uint8_t status) {
    bus().post([this, status] { events_.push(status); });
}

ChangerRecords ChangerPeer::records() const {
    auto lock = bus().lock();
    ChangerRecords r = rec_;
    r.payout_busy = payout_busy();
    return r;
}

ChangerConfig ChangerPeer::config() const {
    auto lock = bus().lock();
    return config_;
}

// ---- the bus's side ----

int ChangerPeer::command_data_length(uint8_t command, const uint8_t *data, size_t received) const {
    switch (command) {
        case kReset:
        case kSetup:
        case kTubeStatus:
        case kPoll: return 0;
        case kCoinType: return 4;
        case kDispense: return 1;
        case kExpansion:
            if (config_.level < 3) return kUnknownCommand;
            if (received == 0) return kNeedMore;
            switch (data[0]) {
                case kIdentification:
                case kPayoutStatus:
                case kPayoutValuePoll:
                case kDiagnosticStatus: return 1;
                case kFeatureEnable: return 5;
                case kAlternativePayout: return 2;
                default: return kUnknownCommand;
            }
        default: return kUnknownCommand;
    }
}

void ChangerPeer::on_reset(uint64_t now) {
    (void)now;
    ++rec_.resets;
    events_.clear();
    events_.push(kStatusJustReset);
    rec_.coin_enable = 0;
    rec_.manual_dispense_enable = 0;
    rec_.features_enabled = 0;
    // Coins not yet out stay in their tubes.
    payout_queue_.clear();
    arm_payout_timer();
    reserved_.fill(0);
    alt_counts_.fill(0);
    alt_value_since_poll_ = alt_value_reported_ = 0;
    alt_status_reported_ = false;
}

void ChangerPeer::on_command(uint8_t command, const uint8_t *data, size_t n, uint64_t now,
                             MdbReply &reply) {
    (void)n;  // the length table has checked it
    advance_payout(now);
    switch (command) {
        case kSetup:
            reply.byte(config_.level)
                .word(config_.country_code)
                .byte(config_.scaling_factor)
                .byte(config_.decimal_places)
                .word(config_.coin_routing)
                .bytes(config_.coin_credit.data(), kCoinTypes);
            return;
        case kTubeStatus: {
            uint16_t full = 0;
            for (uint8_t t = 0; t < kCoinTypes; ++t)
                if (config_.tube_capacity[t] != 0 && rec_.tubes[t] >= config_.tube_capacity[t])
                    full = static_cast<uint16_t>(full | (1u << t));
            reply.word(full).bytes(rec_.tubes.data(), kCoinTypes);
            return;
        }
        case kPoll: poll(now, reply); return;
        case kCoinType:
            rec_.coin_enable = static_cast<uint16_t>(data[0] << 8 | data[1]);
            rec_.manual_dispense_enable = static_cast<uint16_t>(data[2] << 8 | data[3]);
            return;  // ACK
        case kDispense:
            queue_payout(data[0] & 0x0F, data[0] >> 4, ChangerRecords::Source::dispense, now);
            return;
        case kExpansion: expansion(data, now, reply); return;
        default: reply.none(); return;
    }
}

void ChangerPeer::poll(uint64_t now, MdbReply &reply) {
    (void)now;
    events_.take(reply, kPollAnswerLimit);
    if (payout_busy() && reply.size() < kPollAnswerLimit) reply.byte(kStatusPayoutBusy);
}

void ChangerPeer::expansion(const uint8_t *data, uint64_t now, MdbReply &reply) {
    switch (data[0]) {
        case kIdentification:
            reply.text(config_.manufacturer, 3)
                .text(config_.serial_number, 12)
                .text(config_.model, 12)
                .word(config_.software_version)
                .dword(config_.optional_features);
            return;
        case kFeatureEnable:
            rec_.features_enabled = (uint32_t{data[1]} << 24 | uint32_t{data[2]} << 16 |
                                     uint32_t{data[3]} << 8 | data[4]) &
                                    config_.optional_features;
            return;
        case kAlternativePayout: {
            // Without the feature enabled the changer takes the command (ACK)
            // and pays nothing, as a changer that never offered it would.
            if (!(rec_.features_enabled & kFeatureAlternativePayout)) return;
            ChangerRecords::Payout payout;
            payout.clock = now;
            payout.requested = data[1];
            unsigned remaining = data[1];
            std::array<uint8_t, kCoinTypes> order{};
            std::iota(order.begin(), order.end(), uint8_t{0});
            std::stable_sort(order.begin(), order.end(), [this](uint8_t a, uint8_t b) {
                return config_.coin_credit[a] > config_.coin_credit[b];
            });
            alt_counts_.fill(0);
            alt_status_reported_ = false;
            for (uint8_t type : order) {
                const unsigned credit = config_.coin_credit[type];
                if (credit == 0 || !bit(config_.coin_routing, type)) continue;
                const unsigned count = std::min(available(type), remaining / credit);
                if (count == 0) continue;
                payout.coins[type] = static_cast<uint8_t>(count);
                payout.planned += count * credit;
                remaining -= count * credit;
                queue_payout(type, count, ChangerRecords::Source::alternative_payout, now);
            }
            rec_.payouts.push_back(payout);
            return;
        }
        case kPayoutStatus:
            if (payout_busy()) return;  // ACK: still paying
            reply.bytes(alt_counts_.data(), kCoinTypes);
            alt_status_reported_ = true;
            return;
        case kPayoutValuePoll:
            if (!payout_busy()) {
                alt_value_since_poll_ = 0;
                return;  // ACK: done
            }
            alt_value_reported_ = std::min<uint32_t>(alt_value_since_poll_, 255);
            reply.byte(static_cast<uint8_t>(alt_value_reported_));
            return;
        case kDiagnosticStatus: {
            const size_t n = std::min<size_t>(config_.diagnostic.size() & ~size_t{1}, 16);
            if (n == 0) return;
            reply.bytes(config_.diagnostic.data(), n);
            return;
        }
        default: reply.none(); return;
    }
}

void ChangerPeer::on_answer_acked(uint8_t command) {
    if (command == kPoll) {
        events_.acknowledged();
        return;
    }
    // The value poll's and payout status's figures are handed over once
    // the master has them.
    if (command == kExpansion) {
        alt_value_since_poll_ -= std::min(alt_value_since_poll_, alt_value_reported_);
        alt_value_reported_ = 0;
        if (alt_status_reported_) alt_counts_.fill(0);
        alt_status_reported_ = false;
    }
}

unsigned ChangerPeer::available(uint8_t type) const {
    return rec_.tubes[type] > reserved_[type] ? unsigned{rec_.tubes[type]} - reserved_[type] : 0u;
}

void ChangerPeer::queue_payout(uint8_t type, unsigned count, ChangerRecords::Source source,
                               uint64_t now) {
    count = std::min(count, available(type));
    uint64_t due = payout_queue_.empty() ? now : payout_queue_.back().due;
    for (unsigned i = 0; i < count; ++i) {
        due += config_.coin_payout_time;
        payout_queue_.push_back({type, due, source});
        ++reserved_[type];
    }
    arm_payout_timer();
}

void ChangerPeer::arm_payout_timer() {
    bus().set_timer(this, payout_queue_.empty() ? UINT64_MAX : payout_queue_.front().due);
}

void ChangerPeer::on_timer(uint64_t now) {
    advance_payout(now);
    arm_payout_timer();
}

// Coins whose time has come leave their tubes.  Called before every
// command and read, so that what the master sees follows the clock.
void ChangerPeer::advance_payout(uint64_t now) {
    while (!payout_queue_.empty() && payout_queue_.front().due <= now) {
        const PayoutCoin coin = payout_queue_.front();
        payout_queue_.pop_front();
        if (reserved_[coin.type] > 0) --reserved_[coin.type];
        if (rec_.tubes[coin.type] == 0) continue;
        --rec_.tubes[coin.type];
        rec_.dispensed.push_back({coin.due, coin.type, coin.source});
        if (coin.source == ChangerRecords::Source::alternative_payout) {
            ++alt_counts_[coin.type];
            alt_value_since_poll_ += config_.coin_credit[coin.type];
        }
    }
}

}  // namespace vendlink::sim
