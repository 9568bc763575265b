// The VMC's cashless reader (0x10, or 0x60 for a second one): its set-up,
// its answers (which may come with any command's answer, not only POLL's),
// and sessions and vends as a test or the terminal asks for them.
#include <algorithm>
#include <cstdio>
#include <string>

#include "sim/peers/vmc_peer.h"

namespace vendlink::sim {

namespace {

constexpr uint8_t kSetup = 1, kPoll = 2, kVend = 3, kReader = 4, kRevalue = 5, kExpansion = 7;

// Optional feature of a level-3 reader: amounts travel as 32 bits.
constexpr uint32_t kFeature32BitMoney = 0x02;

uint8_t byte_of(uint64_t v, unsigned shift) { return static_cast<uint8_t>(v >> shift); }

// A big-endian amount of `width` bytes (fewer when the answer is short).
uint32_t amount_at(const uint8_t *p, size_t avail, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width && i < avail; ++i) v = v << 8 | p[i];
    return v;
}

std::string text_of(const uint8_t *p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// A text field of the VMC's identification: blank-padded to `n`.
void put_field(uint8_t *out, const std::string &s, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}

constexpr uint32_t bit(unsigned code) { return code < 32 ? 1u << code : 0; }

// A VEND APPROVED or DENIED can answer a VEND REQUEST (with its own answer,
// in session, or at a later POLL).
bool vend_answer_expected(VmcReaderState s) {
    return s == VmcReaderState::session || s == VmcReaderState::vend_requested;
}

}  // namespace

uint32_t VmcPeer::reader_wanted_features(const Device &d) const {
    if (d.rec.level < 3 || options_.vmc_level < 3) return 0;
    return d.rec.features & (options_.expanded_currency ? kFeature32BitMoney : 0);
}

uint32_t VmcPeer::to_reader_units(const Device &d, uint32_t amount) const {
    return amount / (d.rec.scaling ? d.rec.scaling : 1u);
}

int64_t VmcPeer::from_reader_units(const Device &d, uint32_t scaled) const {
    return int64_t{scaled} * (d.rec.scaling ? d.rec.scaling : 1);
}

VmcPeer::Command VmcPeer::reader_amount_command(const Device &d, uint8_t op, uint8_t sub,
                                                uint32_t amount, int item) const {
    uint8_t data[8];
    size_t n = 0;
    data[n++] = sub;
    uint32_t scaled = to_reader_units(d, amount);
    if (d.rec.expanded_currency) {
        for (unsigned shift : {24u, 16u, 8u, 0u}) data[n++] = byte_of(scaled, shift);
    } else {
        scaled = std::min<uint32_t>(scaled, 0xFFFF);
        data[n++] = byte_of(scaled, 8);
        data[n++] = byte_of(scaled, 0);
    }
    if (item >= 0) {
        data[n++] = byte_of(static_cast<uint32_t>(item), 8);
        data[n++] = byte_of(static_cast<uint32_t>(item), 0);
    }
    return make(d.rec.address, op, data, n, sub);
}

bool VmcPeer::reader_next(Device &d, uint64_t now) {
    VmcDeviceView &r = d.rec;
    const uint8_t a = r.address;
    const VmcStage after_id = reader_wanted_features(d) ? VmcStage::features : VmcStage::enable;
    if (d.acked_wait) {
        // The set-up command was ACKed: its data comes with a POLL.  When
        // it does not come, SETUP is asked again and identification skipped.
        if (now - d.stage_since < options_.reset_wait) {
            d.pending = make(a, kPoll, {});
            d.has_pending = true;
            return true;
        }
        if (r.stage == VmcStage::identification)
            set_stage(d, after_id, now);
        else
            set_stage(d, r.stage, now);
    }
    switch (r.stage) {
        case VmcStage::setup: {
            const uint8_t config[] = {0x00, options_.vmc_level, options_.display_columns,
                                      options_.display_rows, options_.display_info};
            d.pending = make(a, kSetup, config, sizeof config, 0x00);
            break;
        }
        case VmcStage::prices: {
            const uint32_t hi = std::min<uint32_t>(options_.max_price, 0xFFFF);
            const uint32_t lo = std::min<uint32_t>(options_.min_price, 0xFFFF);
            d.pending = make(a, kSetup,
                             {0x01, byte_of(hi, 8), byte_of(hi, 0), byte_of(lo, 8), byte_of(lo, 0)},
                             0x01);
            break;
        }
        case VmcStage::identification: {
            uint8_t id[30];
            id[0] = 0x00;
            put_field(id + 1, options_.manufacturer, 3);
            put_field(id + 4, options_.serial, 12);
            put_field(id + 16, options_.model, 12);
            id[28] = byte_of(options_.software_version, 8);
            id[29] = byte_of(options_.software_version, 0);
            d.pending = make(a, kExpansion, id, sizeof id, 0x00);
            break;
        }
        case VmcStage::features: {
            const uint32_t f = reader_wanted_features(d);
            d.pending = make(a, kExpansion,
                             {0x04, byte_of(f, 24), byte_of(f, 16), byte_of(f, 8), byte_of(f, 0)},
                             0x04);
            break;
        }
        case VmcStage::prices_expanded: {
            const uint32_t hi = options_.max_price, lo = options_.min_price;
            const uint8_t prices[] = {0x01,          byte_of(hi, 24), byte_of(hi, 16),
                                      byte_of(hi, 8), byte_of(hi, 0),  byte_of(lo, 24),
                                      byte_of(lo, 16), byte_of(lo, 8),  byte_of(lo, 0),
                                      byte_of(r.country, 8), byte_of(r.country, 0)};
            d.pending = make(a, kSetup, prices, sizeof prices, 0x01);
            break;
        }
        case VmcStage::enable: d.pending = make(a, kReader, {0x01}, 0x01); break;
        case VmcStage::ready:
            if (r.reader == VmcReaderState::vend_requested && r.max_response_time &&
                now - d.vend_requested_at > bus_ms(1000) * r.max_response_time) {
                // The reader said how long a vend decision may take; one
                // that has not come by then will not come (the reader
                // restarted and forgot it, say).  Waiting on for ever would
                // hold the customer and the machine: the vend is abandoned
                // and the reader set up again from its RESET.
                event(&d, VmcEventKind::vend_timed_out, {},
                      "no vend decision within the reader's response time: reset");
                restart(d, VmcStage::reset, now);
                return next_command(d, now);
            }
            if (!d.queue.empty()) {
                d.pending = d.queue.front();
                d.queue.pop_front();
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

void VmcPeer::reader_done(Device &d, const Command &cmd, const uint8_t *data, size_t n,
                          uint64_t now) {
    VmcDeviceView &r = d.rec;
    const uint32_t generation = d.generation;
    const VmcStage stage = r.stage;
    const uint32_t seen = n > 0 ? reader_answers(d, data, n, now) : 0;
    if (generation != d.generation) return;  // it reset itself: set-up starts over
    const bool config = seen & bit(0x01), id = seen & bit(0x09);
    const VmcStage after_id = reader_wanted_features(d) ? VmcStage::features : VmcStage::enable;
    switch (cmd.op) {
        case kSetup:
            if (cmd.sub == 0x00 && r.stage == VmcStage::setup) {
                if (config) {
                    set_stage(d, VmcStage::prices, now);
                } else if (n == 0) {
                    d.acked_wait = true;
                } else {
                    d.due = now + options_.init_poll_period;
                }
            } else if (cmd.sub == 0x01) {
                if (r.stage == VmcStage::prices) set_stage(d, VmcStage::identification, now);
                if (r.stage == VmcStage::prices_expanded) set_stage(d, VmcStage::enable, now);
            }
            return;
        case kPoll:
            if (r.stage == VmcStage::setup && d.acked_wait && config)
                set_stage(d, VmcStage::prices, now);
            else if (r.stage == VmcStage::identification && d.acked_wait && id)
                set_stage(d, after_id, now);
            else if (r.stage == stage && r.stage != VmcStage::ready &&
                     r.stage != VmcStage::await_reset)
                d.due = now + options_.init_poll_period;  // waiting for set-up data
            return;
        case kExpansion:
            if (cmd.sub == 0x00 && r.stage == VmcStage::identification) {
                if (id || cmd.naks >= 3)
                    set_stage(d, after_id, now);
                else if (n == 0)
                    d.acked_wait = true;
            } else if (cmd.sub == 0x04) {
                r.enabled_features = uint32_t{cmd.byte(2)} << 24 | uint32_t{cmd.byte(3)} << 16 |
                                     uint32_t{cmd.byte(4)} << 8 | cmd.byte(5);
                if (cmd.naks >= 3) r.enabled_features = 0;
                r.expanded_currency = (r.enabled_features & kFeature32BitMoney) != 0;
                if (r.stage == VmcStage::features)
                    set_stage(d, r.expanded_currency ? VmcStage::prices_expanded : VmcStage::enable,
                              now);
            }
            return;
        case kReader:
            if (cmd.sub == 0x01) {
                if (r.reader == VmcReaderState::disabled) r.reader = VmcReaderState::enabled;
                if (r.stage == VmcStage::enable) set_stage(d, VmcStage::ready, now);
            } else if (cmd.sub == 0x00) {
                r.reader = VmcReaderState::disabled;
            }
            return;
        case kVend:
            if (cmd.sub == 0x00 && !(seen & (bit(0x05) | bit(0x06)))) {
                r.reader = VmcReaderState::vend_requested;
                d.vend_requested_at = now;
            }
            else if ((cmd.sub == 0x02 || cmd.sub == 0x03) && r.reader != VmcReaderState::enabled)
                r.reader = VmcReaderState::session;
            else if (cmd.sub == 0x04 && !(seen & bit(0x07)))
                r.reader = VmcReaderState::session_ending;
            return;
        default: return;
    }
}

uint32_t VmcPeer::reader_answers(Device &d, const uint8_t *data, size_t n, uint64_t now) {
    VmcDeviceView &r = d.rec;
    const size_t width = r.expanded_currency ? 4 : 2;
    const uint32_t generation = d.generation;
    uint32_t seen = 0;
    char text[160];
    for (size_t i = 0; i < n;) {
        const uint8_t code = data[i];
        const size_t left = n - i;
        const uint8_t *p = data + i;
        size_t used = left;  // answers of unknown length take the rest
        seen |= bit(code);
        switch (code) {
            case 0x00:
                just_reset_seen(d, now);
                if (generation != d.generation) return seen;
                used = 1;
                break;
            case 0x01:  // level, country, scale, decimals, max response time, options
                if (left < 8) break;
                r.level = p[1];
                r.country = static_cast<uint16_t>(p[2] << 8 | p[3]);
                r.scaling = p[4];
                r.decimals = p[5];
                r.max_response_time = p[6];
                r.reader_options = p[7];
                std::snprintf(text, sizeof text,
                              "reader level %u, country %04X, scale %u, %u decimals", r.level,
                              r.country, r.scaling, r.decimals);
                event(&d, VmcEventKind::reader_config, {r.level, r.country, r.scaling, r.decimals},
                      text);
                used = 8;
                break;
            case 0x02:  // display time (0.1 s), text
                r.display = left > 2 ? text_of(p + 2, left - 2) : std::string();
                event(&d, VmcEventKind::display_request, {left > 1 ? p[1] : 0},
                      "display: \"" + r.display + "\"");
                break;
            case 0x03: {  // funds, then (level 2+) media and payment data
                const uint32_t raw = amount_at(p + 1, left - 1, width);
                const bool unknown = raw == (width == 4 ? 0xFFFF'FFFFu : 0xFFFFu);
                r.funds = unknown ? -1 : from_reader_units(d, raw);
                r.reader = VmcReaderState::session;
                event(&d, VmcEventKind::session_begin, {r.funds},
                      "session begins, funds " +
                          (unknown ? std::string("unknown") : money(r.funds, r.decimals)));
                break;
            }
            case 0x04:
                event(&d, VmcEventKind::session_cancel_request, {}, "reader asks to end the session");
                // A session the VMC is completing already (the request
                // crossed its SESSION COMPLETE) gets no second one.
                if (options_.complete_on_cancel && r.reader != VmcReaderState::session_ending &&
                    !completing(d) &&
                    d.queue.size() < options_.queue_limit)
                    d.queue.push_back(make(r.address, kVend, {0x04}, 0x04));
                used = 1;
                break;
            case 0x05: {
                used = std::min(left, 1 + width);
                r.approved_amount = from_reader_units(d, amount_at(p + 1, left - 1, width));
                // Only a vend asked for in an open session can be approved
                // (or denied): an answer from before the reader was set up
                // again leaves the VMC where it is.
                if (vend_answer_expected(r.reader)) r.reader = VmcReaderState::vend_approved;
                event(&d, VmcEventKind::vend_approved, {r.approved_amount},
                      "vend approved: " + money(r.approved_amount, r.decimals));
                break;
            }
            case 0x06:
                if (vend_answer_expected(r.reader)) r.reader = VmcReaderState::vend_denied;
                event(&d, VmcEventKind::vend_denied, {}, "vend denied");
                used = 1;
                break;
            case 0x07:
                r.reader = VmcReaderState::enabled;
                r.funds = 0;
                event(&d, VmcEventKind::session_end, {}, "session ended");
                used = 1;
                break;
            case 0x08:
                r.reader = VmcReaderState::enabled;
                event(&d, VmcEventKind::reader_cancelled, {}, "reader cancelled");
                used = 1;
                break;
            case 0x09:  // manufacturer, serial, model, version, (level 3) features
                if (left >= 30) {
                    r.manufacturer = text_of(p + 1, 3);
                    r.serial = text_of(p + 4, 12);
                    r.model = text_of(p + 16, 12);
                    r.software_version = static_cast<uint16_t>(p[28] << 8 | p[29]);
                    r.features = left >= 34 ? amount_at(p + 30, 4, 4) : 0;
                    std::snprintf(text, sizeof text, "reader %s %s, version %04X, features %08X",
                                  r.manufacturer.c_str(), r.model.c_str(), r.software_version,
                                  static_cast<unsigned>(r.features));
                    event(&d, VmcEventKind::identification, {r.software_version, r.features},
                          text);
                }
                break;
            case 0x0A:
                used = std::min<size_t>(left, 2);
                std::snprintf(text, sizeof text, "reader malfunction %02X", left > 1 ? p[1] : 0);
                event(&d, VmcEventKind::malfunction, {left > 1 ? p[1] : 0}, text);
                break;
            case 0x0B:
                event(&d, VmcEventKind::out_of_sequence, {left > 1 ? p[1] : -1},
                      "reader: command out of sequence");
                break;
            case 0x0D:
                event(&d, VmcEventKind::revalue_approved, {}, "revalue approved");
                used = 1;
                break;
            case 0x0E:
                event(&d, VmcEventKind::revalue_denied, {}, "revalue denied");
                used = 1;
                break;
            case 0x0F: {
                used = std::min(left, 1 + width);
                r.revalue_limit = from_reader_units(d, amount_at(p + 1, left - 1, width));
                event(&d, VmcEventKind::revalue_limit, {r.revalue_limit},
                      "revalue limit " + money(r.revalue_limit, r.decimals));
                break;
            }
            default:
                std::snprintf(text, sizeof text, "reader answer %02X", code);
                event(&d, VmcEventKind::reader_other, {code}, text);
                break;
        }
        i += used;
    }
    return seen;
}

// ---- requests -------------------------------------------------------------------------------

void VmcPeer::reader_enable(bool on) {
    post([on](VmcPeer &p) {
        const uint8_t a = p.options_.cashless_address;
        p.request(a, make(a, kReader, {static_cast<uint8_t>(on ? 1 : 0)}, on ? 1 : 0));
    });
}

void VmcPeer::reader_cancel() {
    post([](VmcPeer &p) {
        const uint8_t a = p.options_.cashless_address;
        p.request(a, make(a, kReader, {0x02}, 0x02));
    });
}

void VmcPeer::vend_request(uint32_t price, uint16_t item) {
    post([price, item](VmcPeer &p) {
        if (Device *d = p.find(p.options_.cashless_address))
            p.request(d->rec.address, p.reader_amount_command(*d, kVend, 0x00, price, item));
        else
            p.request(p.options_.cashless_address, make(0, kVend, {}));  // reports the drop
    });
}

void VmcPeer::vend_cancel() {
    post([](VmcPeer &p) {
        const uint8_t a = p.options_.cashless_address;
        p.request(a, make(a, kVend, {0x01}, 0x01));
    });
}

void VmcPeer::vend_success(uint16_t item) {
    post([item](VmcPeer &p) {
        const uint8_t a = p.options_.cashless_address;
        p.request(a, make(a, kVend, {0x02, byte_of(item, 8), byte_of(item, 0)}, 0x02));
    });
}

void VmcPeer::vend_failure() {
    post([](VmcPeer &p) {
        const uint8_t a = p.options_.cashless_address;
        p.request(a, make(a, kVend, {0x03}, 0x03));
    });
}

void VmcPeer::session_complete() {
    post([](VmcPeer &p) {
        const uint8_t a = p.options_.cashless_address;
        // A controller completes a session once: asked again while its
        // SESSION COMPLETE is still to go out, it has nothing more to say.
        if (Device *d = p.find(a); d && p.completing(*d)) return;
        p.request(a, make(a, kVend, {0x04}, 0x04));
    });
}

bool VmcPeer::completing(const Device &d) const {
    auto complete = [](const Command &c) { return c.op == kVend && c.sub == 0x04; };
    return (d.has_pending && complete(d.pending)) ||
           std::any_of(d.queue.begin(), d.queue.end(), complete);
}

void VmcPeer::cash_sale(uint32_t price, uint16_t item) {
    post([price, item](VmcPeer &p) {
        if (Device *d = p.find(p.options_.cashless_address))
            p.request(d->rec.address, p.reader_amount_command(*d, kVend, 0x05, price, item));
        else
            p.request(p.options_.cashless_address, make(0, kVend, {}));
    });
}

void VmcPeer::revalue_request(uint32_t amount) {
    post([amount](VmcPeer &p) {
        if (Device *d = p.find(p.options_.cashless_address))
            p.request(d->rec.address, p.reader_amount_command(*d, kRevalue, 0x00, amount, -1));
        else
            p.request(p.options_.cashless_address, make(0, kRevalue, {}));
    });
}

void VmcPeer::revalue_limit_request() {
    post([](VmcPeer &p) {
        const uint8_t a = p.options_.cashless_address;
        p.request(a, make(a, kRevalue, {0x01}, 0x01));
    });
}

}  // namespace vendlink::sim
