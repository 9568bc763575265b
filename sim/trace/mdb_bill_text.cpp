// The bill validator's commands and answers.
#include "sim/trace/mdb_text.h"

namespace vendlink::sim::mdb_text {

namespace {

const char *bill_status(uint8_t code) {
    switch (code) {
        case 1: return "defective motor";
        case 2: return "sensor problem";
        case 3: return "validator busy";
        case 4: return "ROM checksum error";
        case 5: return "validator jammed";
        case 6: return "validator was reset";
        case 7: return "bill removed";
        case 8: return "cash box out of position";
        case 9: return "validator disabled";
        case 10: return "invalid escrow request";
        case 11: return "bill rejected";
        case 12: return "possible credited bill removal";
        default: return nullptr;
    }
}

void bill_poll_answer(std::string &out, const uint8_t *d, size_t n) {
    static const char *const kRouting[8] = {"bill stacked",
                                            "bill in escrow",
                                            "bill returned",
                                            "bill to recycler",
                                            "disabled bill rejected",
                                            "bill to recycler (manual fill)",
                                            "bill dispensed manually",
                                            "bill from recycler to cash box"};
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) out += "; ";
        const uint8_t b = d[i];
        if (b & 0x80) {
            appendf(out, "%s: type %u", kRouting[(b >> 4) & 0x07], b & 0x0F);
        } else if ((b & 0xE0) == 0x40) {
            appendf(out, "bills inserted while disabled: %u", b & 0x1F);
        } else if (const char *name = bill_status(b)) {
            out += name;
        } else {
            appendf(out, "status 0x%02X", b);
        }
    }
}

}  // namespace

void bill_command(std::string &out, uint8_t off, const uint8_t *d, size_t n) {
    size_t used = 0;
    switch (off) {
        case 0: out += "RESET"; break;
        case 1: out += "SETUP"; break;
        case 2:
            out += "SECURITY";
            if (!need(out, d, n, 2)) return;
            appendf(out, " 0x%04X", be16(d));
            used = 2;
            break;
        case 3: out += "POLL"; break;
        case 4:
            out += "BILL TYPE";
            if (!need(out, d, n, 4)) return;
            appendf(out, " enable 0x%04X, escrow 0x%04X", be16(d), be16(d + 2));
            used = 4;
            break;
        case 5:
            out += "ESCROW";
            if (!need(out, d, n, 1)) return;
            if (d[0] == 0x01) {
                out += " stack";
            } else if (d[0] == 0x00) {
                out += " return";
            } else {
                appendf(out, " 0x%02X", d[0]);
            }
            used = 1;
            break;
        case 6: out += "STACKER"; break;
        case 7:
            if (n == 0) {
                out += "EXPANSION (no subcommand)";
                return;
            }
            used = 1;
            switch (d[0]) {
                case 0x00: out += "EXPANSION LEVEL 1 IDENTIFICATION"; break;
                case 0x01:
                    out += "EXPANSION FEATURE ENABLE";
                    if (!need(out, d + 1, n - 1, 4)) return;
                    appendf(out, " 0x%08lX", be32(d + 1));
                    used = 5;
                    break;
                case 0x02: out += "EXPANSION LEVEL 2 IDENTIFICATION"; break;
                case 0x03: out += "EXPANSION RECYCLER SETUP"; break;
                case 0x04: out += "EXPANSION RECYCLER ENABLE"; break;
                case 0x05: out += "EXPANSION BILL DISPENSE STATUS"; break;
                case 0x06: out += "EXPANSION DISPENSE BILL"; break;
                case 0x07: out += "EXPANSION DISPENSE VALUE"; break;
                case 0x08: out += "EXPANSION PAYOUT STATUS"; break;
                case 0x09: out += "EXPANSION PAYOUT VALUE POLL"; break;
                case 0x0A: out += "EXPANSION PAYOUT CANCEL"; break;
                default: expansion_generic(out, d, n); return;
            }
            break;
        default: appendf(out, "command %u", off); break;
    }
    append_extra(out, d, n, used);
}

void bill_answer(std::string &out, uint8_t off, uint8_t sub, const uint8_t *d, size_t n) {
    switch (off) {
        case 1:
            out += "SETUP:";
            if (!need(out, d, n, 11)) return;
            appendf(
                out,
                " level %u, country 0x%04X, scaling %u, %u decimals, stacker %u, security 0x%04X, "
                "escrow %s, credits ",
                d[0], be16(d + 1), be16(d + 3), d[5], be16(d + 6), be16(d + 8),
                d[10] == 0xFF ? "yes"
                : d[10] == 0  ? "no"
                              : "?");
            append_values(out, d + 11, n - 11 > 16 ? 16 : n - 11);
            append_extra(out, d, n, 11 + 16);
            return;
        case 3: bill_poll_answer(out, d, n); return;
        case 6:
            out += "STACKER:";
            if (!need(out, d, n, 2)) return;
            appendf(out, " %u bills%s", be16(d) & 0x7FFF, (d[0] & 0x80) ? " (full)" : "");
            append_extra(out, d, n, 2);
            return;
        case 7:
            if (sub == 0x00 || sub == 0x02) {
                out += "IDENTIFICATION:";
                if (!need(out, d, n, kIdentityBytes)) return;
                out += ' ';
                append_identity(out, d);
                size_t used = kIdentityBytes;
                if (sub == 0x02 && n >= kIdentityBytes + 4) {
                    appendf(out, ", features 0x%08lX", be32(d + kIdentityBytes));
                    used += 4;
                }
                append_extra(out, d, n, used);
                return;
            }
            break;
        default: break;
    }
    out += "answer: ";
    append_hex(out, d, n);
}

}  // namespace vendlink::sim::mdb_text
