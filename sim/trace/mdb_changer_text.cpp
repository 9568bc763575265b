// The coin changer's commands and answers.
#include "sim/trace/mdb_text.h"

namespace vendlink::sim::mdb_text {

namespace {

const char *changer_status(uint8_t code) {
    switch (code) {
        case 1: return "escrow request";
        case 2: return "changer payout busy";
        case 3: return "no credit";
        case 4: return "defective tube sensor";
        case 5: return "double arrival";
        case 6: return "acceptor unplugged";
        case 7: return "tube jam";
        case 8: return "ROM checksum error";
        case 9: return "coin routing error";
        case 10: return "changer busy";
        case 11: return "changer was reset";
        case 12: return "coin jam";
        case 13: return "possible credited coin removal";
        default: return nullptr;
    }
}

const char *changer_diagnostic(uint8_t main) {
    switch (main) {
        case 0x01: return "powering up";
        case 0x02: return "powering down";
        case 0x03: return "OK";
        case 0x04: return "keypad shifted";
        case 0x05: return "manual fill/payout active";
        case 0x06: return "new inventory information";
        case 0x07: return "inhibited by VMC";
        case 0x10: return "general changer error";
        case 0x11: return "discriminator module error";
        case 0x12: return "accept gate module error";
        case 0x13: return "separator module error";
        case 0x14: return "dispenser module error";
        case 0x15: return "coin cassette/tube module error";
        default: return nullptr;
    }
}

// POLL answer: a run of activity items, one or two bytes each.
void changer_poll_answer(std::string &out, const uint8_t *d, size_t n) {
    static const char *const kRouting[4] = {"to cash box", "to tubes", "with routing 2",
                                            "rejected"};
    for (size_t i = 0; i < n;) {
        if (i != 0) out += "; ";
        const uint8_t b = d[i];
        if (b & 0xC0) {
            // Coins moved: the second byte is the coins left in that tube.
            const bool manual = (b & 0x80) != 0;
            if (manual) {
                appendf(out, "coins dispensed manually: %u of type %u", (b >> 4) & 0x07, b & 0x0F);
            } else {
                appendf(out, "coins deposited: type %u %s", b & 0x0F, kRouting[(b >> 4) & 0x03]);
            }
            if (i + 1 < n) {
                appendf(out, " (tube count %u)", d[i + 1]);
            } else {
                out += " (tube count missing)";
            }
            i += 2;
        } else if (b & 0x20) {
            appendf(out, "slugs: %u", b & 0x1F);
            ++i;
        } else {
            if (const char *name = changer_status(b)) {
                out += name;
            } else {
                appendf(out, "status 0x%02X", b);
            }
            ++i;
        }
    }
}

}  // namespace

void changer_command(std::string &out, uint8_t off, const uint8_t *d, size_t n) {
    size_t used = 0;
    switch (off) {
        case 0: out += "RESET"; break;
        case 1: out += "SETUP"; break;
        case 2: out += "TUBE STATUS"; break;
        case 3: out += "POLL"; break;
        case 4:
            out += "COIN TYPE";
            if (!need(out, d, n, 4)) return;
            appendf(out, " enable 0x%04X, manual dispense 0x%04X", be16(d), be16(d + 2));
            used = 4;
            break;
        case 5:
            out += "DISPENSE";
            if (!need(out, d, n, 1)) return;
            appendf(out, " %u of type %u", d[0] >> 4, d[0] & 0x0F);
            used = 1;
            break;
        case 7:
            if (n == 0) {
                out += "EXPANSION (no subcommand)";
                return;
            }
            used = 1;
            switch (d[0]) {
                case 0x00: out += "EXPANSION IDENTIFICATION"; break;
                case 0x01:
                    out += "EXPANSION FEATURE ENABLE";
                    if (!need(out, d + 1, n - 1, 4)) return;
                    appendf(out, " 0x%08lX", be32(d + 1));
                    used = 5;
                    break;
                case 0x02:
                    out += "EXPANSION ALTERNATIVE PAYOUT";
                    if (!need(out, d + 1, n - 1, 1)) return;
                    appendf(out, " value %u", d[1]);
                    used = 2;
                    break;
                case 0x03: out += "EXPANSION PAYOUT STATUS"; break;
                case 0x04: out += "EXPANSION PAYOUT VALUE POLL"; break;
                case 0x05: out += "EXPANSION SEND DIAGNOSTIC STATUS"; break;
                case 0x06: out += "EXPANSION SEND CONTROLLED MANUAL FILL REPORT"; break;
                case 0x07: out += "EXPANSION SEND CONTROLLED MANUAL PAYOUT REPORT"; break;
                default: expansion_generic(out, d, n); return;
            }
            break;
        default: appendf(out, "command %u", off); break;
    }
    append_extra(out, d, n, used);
}

void changer_answer(std::string &out, uint8_t off, uint8_t sub, const uint8_t *d, size_t n) {
    switch (off) {
        case 1:
            out += "SETUP:";
            if (!need(out, d, n, 7)) return;
            appendf(out,
                    " level %u, country 0x%04X, scaling %u, %u decimals, routing 0x%04X, credits ",
                    d[0], be16(d + 1), d[3], d[4], be16(d + 5));
            append_values(out, d + 7, n - 7 > 16 ? 16 : n - 7);
            append_extra(out, d, n, 7 + 16);
            return;
        case 2:
            out += "TUBE STATUS:";
            if (!need(out, d, n, 2)) return;
            appendf(out, " full 0x%04X, counts ", be16(d));
            append_values(out, d + 2, n - 2 > 16 ? 16 : n - 2);
            append_extra(out, d, n, 2 + 16);
            return;
        case 3: changer_poll_answer(out, d, n); return;
        case 7:
            switch (sub) {
                case 0x00:
                    out += "IDENTIFICATION:";
                    if (!need(out, d, n, kIdentityBytes)) return;
                    out += ' ';
                    append_identity(out, d);
                    if (n >= kIdentityBytes + 4) {
                        appendf(out, ", features 0x%08lX", be32(d + kIdentityBytes));
                    }
                    append_extra(out, d, n,
                                 n >= kIdentityBytes + 4 ? kIdentityBytes + 4 : kIdentityBytes);
                    return;
                case 0x03:
                    out += "PAYOUT STATUS: paid ";
                    append_values(out, d, n > 16 ? 16 : n);
                    append_extra(out, d, n, 16);
                    return;
                case 0x04:
                    out += "PAYOUT VALUE:";
                    if (!need(out, d, n, 1)) return;
                    appendf(out, " %u", d[0]);
                    append_extra(out, d, n, 1);
                    return;
                case 0x05:
                    out += "DIAGNOSTIC STATUS:";
                    for (size_t i = 0; i + 1 < n; i += 2) {
                        appendf(out, "%s 0x%02X 0x%02X", i == 0 ? "" : ",", d[i], d[i + 1]);
                        if (const char *name = changer_diagnostic(d[i]))
                            appendf(out, " (%s)", name);
                    }
                    append_extra(out, d, n, n & ~size_t{1});
                    return;
                default: break;
            }
            break;
        default: break;
    }
    out += "answer: ";
    append_hex(out, d, n);
}

}  // namespace vendlink::sim::mdb_text
