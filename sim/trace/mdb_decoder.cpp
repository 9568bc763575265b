#include "sim/trace/mdb_decoder.h"

#include <cstdio>

#include "sim/trace/mdb_text.h"

namespace vendlink::sim {

using namespace mdb_text;

namespace {

// A cashless device's option bit for 32-bit monetary amounts.
constexpr uint32_t kCashless32BitAmounts = 0x00000002;

// The device families, by address.
enum class Family : uint8_t { changer, cashless, gateway, bill, hopper, age, other };

Family family_of(uint8_t address) {
    switch (address) {
        case 0x08: return Family::changer;
        case 0x10:
        case 0x60: return Family::cashless;
        case 0x18: return Family::gateway;
        case 0x30: return Family::bill;
        case 0x58:
        case 0x70: return Family::hopper;
        case 0x68: return Family::age;
        default: return Family::other;
    }
}

// Hoppers, the gateway and age verification: named, not decoded.
void generic_command(std::string &out, Family family, uint8_t off, const uint8_t *d, size_t n) {
    // Every peripheral has RESET, SETUP and EXPANSION at the same offsets;
    // POLL sits at 3 for the coin families and at 2 for the newer ones.
    const uint8_t poll = family == Family::hopper                               ? 3
                         : (family == Family::gateway || family == Family::age) ? 2
                                                                                : 0xFF;
    if (family == Family::other) {
        // An address the bus does not assign: nothing is known of it.
        appendf(out, "command %u", off);
    } else if (off == 0) {
        out += "RESET";
    } else if (off == 1) {
        out += "SETUP";
    } else if (off == poll) {
        out += "POLL";
    } else if (off == 7) {
        out += "EXPANSION";
    } else {
        appendf(out, "command %u", off);
    }
    if (n > 0) {
        out += " data: ";
        append_hex(out, d, n);
    }
}

const char *lone_name(uint8_t b) { return b == kMdbAck ? "ACK" : b == kMdbRet ? "RET" : "NAK"; }

}  // namespace

std::string mdb_address_name(uint8_t address) {
    switch (address & 0xF8) {
        case 0x08: return "changer";
        case 0x10: return "cashless";
        case 0x18: return "gateway";
        case 0x30: return "bill validator";
        case 0x58: return "hopper 1";
        case 0x60: return "cashless 2";
        case 0x68: return "age verification";
        case 0x70: return "hopper 2";
        default: {
            char buf[24];
            std::snprintf(buf, sizeof buf, "peripheral 0x%02X", address & 0xF8);
            return buf;
        }
    }
}

void MdbDecoder::reset() { contexts_ = {}; }

std::string MdbDecoder::decode(const MdbMessage &m) {
    std::string text;
    if (m.bus_reset) {
        reset();
        text = "bus reset";
        // Peripherals take a break of 100 ms or more as a reset; a shorter
        // one is worth a note.  (A break read back from a capture has no
        // length.)
        const uint64_t length_us = (m.end_clock - m.start_clock) / 48;
        if (m.end_clock > m.start_clock && length_us < 100'000) {
            appendf(text, " (short break %llu.%llu ms)",
                    static_cast<unsigned long long>(length_us / 1000),
                    static_cast<unsigned long long>(length_us % 1000 / 100));
        }
        return text;
    }
    text = m.dir == LineDir::down ? decode_down(m) : decode_up(m);
    if (show_bytes_ && !m.bytes.empty()) {
        text += " | ";
        append_hex(text, m.bytes.data(), m.bytes.size());
    }
    // A message cut short or never closed has no checksum to be wrong.
    if (!m.checksum_ok && !m.no_address && !m.overflow && !m.unterminated && m.bytes.size() >= 2) {
        text += " [bad checksum: ";
        append_hex(text, m.bytes.data(), m.bytes.size());
        text += ']';
    }
    if (!m.checksum_ok && !m.lone && m.dir == LineDir::up && m.bytes.size() == 1)
        text += " [no checksum]";
    if (m.overflow) appendf(text, " [cut at %zu bytes]", kMdbMaxMessage);
    if (m.unterminated) text += " [no end mark]";
    if (m.collision) text += " [collision]";
    return text;
}

std::string MdbDecoder::decode_down(const MdbMessage &m) {
    std::string out;
    const uint8_t *b = m.bytes.data();
    const size_t n = m.bytes.size();
    if (m.lone) {
        out = "VMC -> ";
        out += m.address != 0 ? mdb_address_name(m.address) : "peripheral";
        out += ' ';
        out += lone_name(b[0]);
        return out;
    }
    if (m.no_address || n == 0) {
        appendf(out, "VMC -> ? %zu bytes without address byte: ", n);
        append_hex(out, b, n);
        return out;
    }
    const uint8_t address = b[0] & 0xF8;
    const auto off = static_cast<uint8_t>(b[0] & 0x07);
    out = "VMC -> " + mdb_address_name(address) + ' ';
    if (n == 1) {
        // A lone address byte: the rest of the command was lost.
        appendf(out, "command byte 0x%02X without checksum", b[0]);
        return out;
    }
    // Data between the command byte and the checksum (a message cut short
    // has no checksum left).
    const uint8_t *d = b + 1;
    const size_t dn = m.overflow ? n - 1 : n - 2;
    const Family family = family_of(address);
    switch (family) {
        case Family::changer: changer_command(out, off, d, dn); break;
        case Family::bill: bill_command(out, off, d, dn); break;
        case Family::cashless:
            cashless_command(out, off, d, dn, contexts_[address >> 3].wide);
            break;
        default: generic_command(out, family, off, d, dn); break;
    }

    // Only a command the peripheral could take sets what its answer means.
    if (m.checksum_ok) {
        Context &ctx = contexts_[address >> 3];
        ctx.known = true;
        ctx.command = off;
        ctx.sub = dn > 0 ? d[0] : 0;
        if (family == Family::cashless && off == 1 && dn >= 5 && d[0] == 0x00) {
            ctx.columns = d[2];
            ctx.rows = d[3];
        }
        if (family == Family::cashless && off == 0) {
            ctx.wide = false;
            ctx.offered = 0xFFFFFFFF;
        }
        if (family == Family::cashless && off == 7 && dn >= 5 && d[0] == 0x04)
            ctx.wide = (mdb_text::be32(d + 1) & ctx.offered & kCashless32BitAmounts) != 0;
    }
    return out;
}

std::string MdbDecoder::decode_up(const MdbMessage &m) {
    const uint8_t *b = m.bytes.data();
    const size_t n = m.bytes.size();
    std::string out = m.address != 0 ? mdb_address_name(m.address) : std::string("peripheral");
    out += " -> VMC ";
    if (m.lone) {
        out += lone_name(b[0]);
        return out;
    }
    // The answer's data, before its checksum (which an answer cut short or
    // never closed does not have).
    const uint8_t *d = b;
    const size_t dn = m.overflow || m.unterminated || n < 2 ? n : n - 1;
    Context &ctx = contexts_[(m.address >> 3) & 0x1F];
    const Family family = family_of(m.address);
    if (family == Family::cashless) {
        cashless_answer(out, CashlessView{ctx.level, ctx.columns, ctx.rows, ctx.wide}, d, dn);
        if (m.checksum_ok && dn >= 2 && d[0] == 0x01) ctx.level = d[1];
        if (m.checksum_ok && dn >= 1 && d[0] == 0x00) {  // just reset: 16-bit amounts again
            ctx.wide = false;
            ctx.offered = 0xFFFFFFFF;
        }
        // The option bits of a level-3 identity: what can be enabled.
        if (m.checksum_ok && d[0] == 0x09 && dn == 1 + mdb_text::kIdentityBytes + 4)
            ctx.offered = static_cast<uint32_t>(mdb_text::be32(d + 1 + mdb_text::kIdentityBytes));
        return out;
    }
    if (!ctx.known || m.address == 0) {
        out += "answer: ";
        append_hex(out, d, dn);
        return out;
    }
    switch (family) {
        case Family::changer: changer_answer(out, ctx.command, ctx.sub, d, dn); break;
        case Family::bill: bill_answer(out, ctx.command, ctx.sub, d, dn); break;
        default:
            out += "answer: ";
            append_hex(out, d, dn);
            break;
    }
    return out;
}

}  // namespace vendlink::sim
