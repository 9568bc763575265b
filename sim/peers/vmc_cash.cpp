// The VMC's cash devices: the coin changer (0x08) and the bill validator
// (0x30) - their set-up, what their POLL answers mean, and the commands a
// test or the terminal asks for.
#include <algorithm>
#include <cstdio>
#include <string>

#include "sim/peers/vmc_peer.h"

namespace vendlink::sim {

namespace {

// Changer commands (offset from the address).
constexpr uint8_t kSetup = 1, kTubeStatus = 2, kPoll = 3, kCoinType = 4, kDispense = 5,
                  kExpansion = 7;
// Validator commands.
constexpr uint8_t kSecurity = 2, kBillType = 4, kEscrow = 5;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint8_t hi(unsigned v) { return static_cast<uint8_t>(v >> 8); }
uint8_t lo(unsigned v) { return static_cast<uint8_t>(v); }

// Printable text of an identification field, trailing blanks dropped.
std::string ascii(const uint8_t *p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '.';
    while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s;
}

const char *changer_status_name(uint8_t code) {
    switch (code) {
        case 0x01: return "escrow request";
        case 0x02: return "payout busy";
        case 0x03: return "no credit";
        case 0x04: return "defective tube sensor";
        case 0x05: return "double arrival";
        case 0x06: return "acceptor unplugged";
        case 0x07: return "tube jam";
        case 0x08: return "ROM checksum error";
        case 0x09: return "coin routing error";
        case 0x0A: return "changer busy";
        case 0x0B: return "changer was reset";
        case 0x0C: return "coin jam";
        case 0x0D: return "possible credited coin removal";
        default: return "unknown status";
    }
}

const char *validator_status_name(uint8_t code) {
    switch (code) {
        case 0x01: return "defective motor";
        case 0x02: return "sensor problem";
        case 0x03: return "validator busy";
        case 0x04: return "ROM checksum error";
        case 0x05: return "validator jammed";
        case 0x06: return "validator was reset";
        case 0x07: return "bill removed";
        case 0x08: return "cash box out of position";
        case 0x09: return "validator disabled";
        case 0x0A: return "invalid escrow request";
        case 0x0B: return "bill rejected";
        case 0x0C: return "possible credited bill removal";
        default: return "unknown status";
    }
}

// Types the device gives a value: only those are worth enabling.
uint16_t types_with_credit(const std::array<uint8_t, 16> &credits) {
    uint16_t mask = 0;
    for (unsigned i = 0; i < 16; ++i)
        if (credits[i] != 0) mask = static_cast<uint16_t>(mask | 1u << i);
    return mask;
}

}  // namespace

int64_t VmcPeer::coin_value(const Device &d, unsigned type) const {
    return type < 16 ? int64_t{d.rec.credits[type]} * d.rec.scaling : 0;
}

// ---- changer ----------------------------------------------------------------------------------

bool VmcPeer::changer_next(Device &d, uint64_t now) {
    const uint8_t a = d.rec.address;
    switch (d.rec.stage) {
        case VmcStage::setup: d.pending = make(a, kSetup, {}); break;
        case VmcStage::identification: d.pending = make(a, kExpansion, {0x00}, 0x00); break;
        case VmcStage::features: {
            const uint32_t f = d.rec.features & options_.changer_features;
            d.pending = make(a, kExpansion,
                             {0x01, lo(f >> 24), lo(f >> 16), lo(f >> 8), lo(f)}, 0x01);
            break;
        }
        case VmcStage::tube_status: d.pending = make(a, kTubeStatus, {}); break;
        case VmcStage::enable: {
            const unsigned accept = options_.coin_enable & types_with_credit(d.rec.credits);
            const unsigned manual = options_.manual_dispense;
            d.pending = make(a, kCoinType, {hi(accept), lo(accept), hi(manual), lo(manual)});
            break;
        }
        case VmcStage::ready:
            if (!d.queue.empty()) {
                d.pending = d.queue.front();
                d.queue.pop_front();
            } else if (d.tube_status_due) {
                d.tube_status_due = false;
                d.pending = make(a, kTubeStatus, {});
            } else if (now >= d.next_poll) {
                d.next_poll = now + options_.poll_period;
                // A payout that the POLLs no longer call busy: ask what it paid.
                if (d.payout_pending && !d.payout_busy)
                    d.pending = make(a, kExpansion, {0x03}, 0x03);
                else
                    d.pending = make(a, kPoll, {});
            } else {
                return false;
            }
            break;
        default: return false;
    }
    d.has_pending = true;
    return true;
}

void VmcPeer::changer_done(Device &d, const Command &cmd, const uint8_t *data, size_t n,
                           uint64_t now) {
    VmcDeviceView &r = d.rec;
    char text[160];
    switch (cmd.op) {
        case kSetup:
            if (n < 7) {  // not what a changer says: ask again later
                d.due = now + options_.init_poll_period;
                return;
            }
            r.level = data[0];
            r.country = be16(data + 1);
            r.scaling = data[3];
            r.decimals = data[4];
            r.coin_routing = be16(data + 5);
            for (size_t i = 0; i < 16; ++i) r.credits[i] = 7 + i < n ? data[7 + i] : 0;
            std::snprintf(text, sizeof text,
                          "changer level %u, country %04X, scaling %u, %u decimals", r.level,
                          r.country, r.scaling, r.decimals);
            event(&d, VmcEventKind::setup, {r.level, r.country, r.scaling, r.decimals}, text);
            if (r.stage == VmcStage::setup)
                set_stage(d, r.level >= 3 ? VmcStage::identification : VmcStage::tube_status, now);
            return;
        case kTubeStatus:
            if (n < 2) {
                if (r.stage == VmcStage::tube_status) d.due = now + options_.init_poll_period;
                return;
            }
            r.tube_full = be16(data);
            {
                int64_t coins = 0;
                for (size_t i = 0; i < 16; ++i) {
                    r.tube_counts[i] = 2 + i < n ? data[2 + i] : 0;
                    coins += r.tube_counts[i];
                }
                std::snprintf(text, sizeof text, "tube status: %lld coins, full mask %04X",
                              static_cast<long long>(coins), r.tube_full);
                event(&d, VmcEventKind::tube_status, {r.tube_full, coins}, text);
            }
            if (r.stage == VmcStage::tube_status) set_stage(d, VmcStage::enable, now);
            return;
        case kPoll:
            if (r.stage != VmcStage::ready && r.stage != VmcStage::await_reset) return;
            changer_poll(d, data, n, now);
            return;
        case kCoinType:
            if (r.stage == VmcStage::enable) set_stage(d, VmcStage::ready, now);
            return;
        case kDispense:
            d.tube_status_due = true;
            return;
        case kExpansion:
            if (cmd.sub == 0x00) {
                if (n >= 29) {
                    r.manufacturer = ascii(data, 3);
                    r.serial = ascii(data + 3, 12);
                    r.model = ascii(data + 15, 12);
                    r.software_version = be16(data + 27);
                    r.features = n >= 33 ? be32(data + 29) : 0;
                    std::snprintf(text, sizeof text, "changer %s %s, version %04X, features %08X",
                                  r.manufacturer.c_str(), r.model.c_str(), r.software_version,
                                  static_cast<unsigned>(r.features));
                    event(&d, VmcEventKind::identification, {r.software_version, r.features}, text);
                }
                if (r.stage == VmcStage::identification)
                    set_stage(d,
                              (r.features & options_.changer_features) ? VmcStage::features
                                                                        : VmcStage::tube_status,
                              now);
            } else if (cmd.sub == 0x01) {
                r.enabled_features = uint32_t{cmd.byte(2)} << 24 | uint32_t{cmd.byte(3)} << 16 |
                                     uint32_t{cmd.byte(4)} << 8 | cmd.byte(5);
                if (r.stage == VmcStage::features) set_stage(d, VmcStage::tube_status, now);
            } else if (cmd.sub == 0x02) {
                d.payout_pending = true;
                d.payout_busy = true;  // let a POLL say it is done first
            } else if (cmd.sub == 0x03) {
                if (n == 0) {  // still paying
                    d.payout_busy = true;
                    return;
                }
                int64_t value = 0, coins = 0;
                for (size_t i = 0; i < n && i < 16; ++i) {
                    value += data[i] * coin_value(d, static_cast<unsigned>(i));
                    coins += data[i];
                }
                d.payout_pending = false;
                d.tube_status_due = true;
                event(&d, VmcEventKind::payout, {value, coins},
                      "payout done: " + std::to_string(coins) + " coins, " + money(value));
            }
            return;
        default: return;
    }
}

void VmcPeer::changer_poll(Device &d, const uint8_t *data, size_t n, uint64_t now) {
    VmcDeviceView &r = d.rec;
    static const char *const kRouting[4] = {"to cash box", "to tubes", "routed nowhere known",
                                            "rejected"};
    char text[160];
    bool busy = false;
    for (size_t i = 0; i < n;) {
        const uint8_t b = data[i];
        if (b & 0x80) {  // 1NNNTTTT, coins left in the tube
            if (i + 1 >= n) break;
            const unsigned type = b & 0x0F, count = (b >> 4) & 0x07, left = data[i + 1];
            r.tube_counts[type] = static_cast<uint8_t>(left);
            std::snprintf(text, sizeof text,
                          "coins dispensed manually: %u of type %u, %u left in tube", count, type,
                          left);
            event(&d, VmcEventKind::coins_dispensed_manually, {type, count, left}, text);
            i += 2;
        } else if (b & 0x40) {  // 01RRTTTT, coins in the tube of that type
            if (i + 1 >= n) break;
            const unsigned type = b & 0x0F, routing = (b >> 4) & 0x03, left = data[i + 1];
            r.tube_counts[type] = static_cast<uint8_t>(left);
            const int64_t credit = routing <= 1 ? coin_value(d, type) : 0;
            if (credit > 0) add_credit(credit);
            if (routing <= 1) d.tube_status_due = true;
            if (routing <= 1)
                std::snprintf(text, sizeof text,
                              "coins deposited: type %u %s (%u in tube), credit %s (total %s)",
                              type, kRouting[routing], left, money(credit).c_str(),
                              money(credit_).c_str());
            else
                std::snprintf(text, sizeof text, "coins deposited: type %u %s, no credit", type,
                              kRouting[routing]);
            event(&d, VmcEventKind::coins_deposited, {type, routing, credit, left}, text);
            i += 2;
        } else if (b & 0x20) {  // 001XXXXX slugs since the last POLL
            const unsigned slugs = b & 0x1F;
            event(&d, VmcEventKind::slugs, {slugs}, std::to_string(slugs) + " slugs");
            ++i;
        } else {
            if (b == 0x02) busy = true;
            if (b == 0x0B) {
                just_reset_seen(d, now);
            } else {
                std::snprintf(text, sizeof text, "changer status %02X: %s", b,
                              changer_status_name(b));
                event(&d, VmcEventKind::status, {b}, text);
            }
            ++i;
        }
    }
    d.payout_busy = busy;
}

void VmcPeer::set_coin_enable(uint16_t accept, uint16_t manual_dispense) {
    post([accept, manual_dispense](VmcPeer &p) {
        p.options_.coin_enable = accept;
        p.options_.manual_dispense = manual_dispense;
        Device *d = p.find(mdb::kChanger);
        if (!d || d->rec.stage != VmcStage::ready) return;  // set-up sends them
        const unsigned on = accept & types_with_credit(d->rec.credits);
        p.request(mdb::kChanger,
                  make(mdb::kChanger, kCoinType,
                       {hi(on), lo(on), hi(manual_dispense), lo(manual_dispense)}));
    });
}

void VmcPeer::dispense(uint8_t coin_type, uint8_t count) {
    post([coin_type, count](VmcPeer &p) {
        if (coin_type > 15 || count == 0 || count > 15) {
            p.event(p.find(mdb::kChanger), VmcEventKind::command_dropped, {0x0D},
                    "dispense dropped: type 0-15, count 1-15");
            return;
        }
        p.request(mdb::kChanger,
                  make(mdb::kChanger, kDispense, {static_cast<uint8_t>(count << 4 | coin_type)}));
    });
}

void VmcPeer::payout(uint32_t amount) {
    post([amount](VmcPeer &p) {
        Device *d = p.find(mdb::kChanger);
        const uint32_t scaling = d && d->rec.scaling ? d->rec.scaling : 1;
        const uint32_t scaled = std::min<uint32_t>(amount / scaling, 255);
        p.request(mdb::kChanger,
                  make(mdb::kChanger, kExpansion, {0x02, static_cast<uint8_t>(scaled)}, 0x02));
    });
}

void VmcPeer::request_tube_status() {
    post([](VmcPeer &p) { p.request(mdb::kChanger, make(mdb::kChanger, kTubeStatus, {})); });
}

// ---- bill validator ---------------------------------------------------------------------------

bool VmcPeer::validator_next(Device &d, uint64_t now) {
    const uint8_t a = d.rec.address;
    switch (d.rec.stage) {
        case VmcStage::setup: d.pending = make(a, kSetup, {}); break;
        case VmcStage::security: {
            const unsigned s = options_.bill_security;
            d.pending = make(a, kSecurity, {hi(s), lo(s)});
            break;
        }
        case VmcStage::enable: {
            const unsigned accept = options_.bill_enable & types_with_credit(d.rec.credits);
            const unsigned escrow = options_.bill_escrow;
            d.pending = make(a, kBillType, {hi(accept), lo(accept), hi(escrow), lo(escrow)});
            break;
        }
        case VmcStage::ready:
            if (!d.queue.empty()) {
                d.pending = d.queue.front();
                d.queue.pop_front();
            } else if (d.escrow_due >= 0) {
                d.pending = make(a, kEscrow, {static_cast<uint8_t>(d.escrow_due)});
                d.escrow_due = -1;
            } else if (now >= d.next_poll) {
                d.next_poll = now + options_.poll_period;
                d.pending = make(a, kPoll, {});
            } else {
                return false;
            }
            break;
        default: return false;
    }
    d.has_pending = true;
    return true;
}

void VmcPeer::validator_done(Device &d, const Command &cmd, const uint8_t *data, size_t n,
                             uint64_t now) {
    VmcDeviceView &r = d.rec;
    switch (cmd.op) {
        case kSetup: {
            if (n < 11) {
                d.due = now + options_.init_poll_period;
                return;
            }
            r.level = data[0];
            r.country = be16(data + 1);
            r.scaling = be16(data + 3);
            r.decimals = data[5];
            r.stacker_capacity = be16(data + 6);
            r.security_levels = be16(data + 8);
            r.escrow_capable = data[10] == 0xFF;
            for (size_t i = 0; i < 16; ++i) r.credits[i] = 11 + i < n ? data[11 + i] : 0;
            char text[128];
            std::snprintf(text, sizeof text,
                          "validator level %u, country %04X, scaling %u, %u decimals", r.level,
                          r.country, r.scaling, r.decimals);
            event(&d, VmcEventKind::setup, {r.level, r.country, r.scaling, r.decimals}, text);
            if (r.stage == VmcStage::setup) set_stage(d, VmcStage::security, now);
            return;
        }
        case kSecurity:
            if (r.stage == VmcStage::security) set_stage(d, VmcStage::enable, now);
            return;
        case kBillType:
            if (r.stage == VmcStage::enable) set_stage(d, VmcStage::ready, now);
            return;
        case kPoll:
            if (r.stage == VmcStage::ready || r.stage == VmcStage::await_reset)
                validator_poll(d, data, n, now);
            return;
        default: return;
    }
}

void VmcPeer::validator_poll(Device &d, const uint8_t *data, size_t n, uint64_t now) {
    static const char *const kRouting[8] = {"stacked", "in escrow", "returned", "to recycler",
                                            "rejected (disabled)", "routing 5", "routing 6",
                                            "routing 7"};
    char text[160];
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = data[i];
        if (b & 0x80) {  // 1RRRTTTT
            const unsigned type = b & 0x0F, routing = (b >> 4) & 0x07;
            const int64_t value = int64_t{d.rec.credits[type]} * d.rec.scaling;
            const int64_t credit = routing == 0 || routing == 3 ? value : 0;
            if (credit > 0) add_credit(credit);
            if (routing == 1 && options_.auto_stack) d.escrow_due = 1;
            std::snprintf(text, sizeof text, "bill type %u %s, value %s%s%s", type,
                          kRouting[routing], money(value).c_str(),
                          credit > 0 ? ", total " : "", credit > 0 ? money(credit_).c_str() : "");
            event(&d, VmcEventKind::bill, {type, routing, credit}, text);
        } else if ((b & 0xE0) == 0x40) {  // 010XXXXX bills offered while disabled
            event(&d, VmcEventKind::bill_attempts, {b & 0x1F},
                  std::to_string(b & 0x1F) + " bills offered while disabled");
        } else if (b == 0x06) {
            just_reset_seen(d, now);
        } else {
            std::snprintf(text, sizeof text, "validator status %02X: %s", b,
                          validator_status_name(b));
            event(&d, VmcEventKind::status, {b}, text);
        }
    }
}

void VmcPeer::set_bill_enable(uint16_t accept, uint16_t escrow) {
    post([accept, escrow](VmcPeer &p) {
        p.options_.bill_enable = accept;
        p.options_.bill_escrow = escrow;
        Device *d = p.find(mdb::kBillValidator);
        if (!d || d->rec.stage != VmcStage::ready) return;
        const unsigned on = accept & types_with_credit(d->rec.credits);
        p.request(mdb::kBillValidator,
                  make(mdb::kBillValidator, kBillType, {hi(on), lo(on), hi(escrow), lo(escrow)}));
    });
}

void VmcPeer::escrow(bool stack) {
    post([stack](VmcPeer &p) {
        p.request(mdb::kBillValidator,
                  make(mdb::kBillValidator, kEscrow, {static_cast<uint8_t>(stack ? 1 : 0)}));
    });
}

}  // namespace vendlink::sim
