// The cashless device's commands and answers (cashless #1 and #2 share them).
#include "sim/trace/mdb_text.h"

namespace vendlink::sim::mdb_text {

void cashless_command(std::string &out, uint8_t off, const uint8_t *d, size_t n, bool wide) {
    const size_t width = wide ? 4 : 2;  // of an amount
    auto amount = [wide](const uint8_t *p) -> unsigned long { return wide ? be32(p) : be16(p); };
    size_t used = 0;
    auto sub_or_return = [&](const char *name) {
        out += name;
        if (n == 0) {
            out += " (no subcommand)";
            return false;
        }
        used = 1;
        return true;
    };
    switch (off) {
        case 0: out += "RESET"; break;
        case 1:
            if (!sub_or_return("SETUP")) return;
            if (d[0] == 0x00) {
                out += " CONFIG DATA";
                if (!need(out, d + 1, n - 1, 4)) return;
                appendf(out, ": VMC level %u, display %ux%u, display info 0x%02X", d[1], d[2], d[3],
                        d[4]);
                used = 5;
            } else if (d[0] == 0x01) {
                out += " MAX/MIN PRICES";
                if (n - 1 >= 10) {
                    // Expanded currency: 32-bit prices and the currency code.
                    appendf(out, ": max %lu, min %lu, currency 0x%04X", be32(d + 1), be32(d + 5),
                            be16(d + 9));
                    used = 11;
                } else {
                    if (!need(out, d + 1, n - 1, 4)) return;
                    appendf(out, ": max %u, min %u", be16(d + 1), be16(d + 3));
                    used = 5;
                }
            } else {
                appendf(out, " sub 0x%02X", d[0]);
            }
            break;
        case 2: out += "POLL"; break;
        case 3:
            if (n == 0) {
                out += "VEND (no subcommand)";
                return;
            }
            used = 1;
            switch (d[0]) {
                case 0x00:
                case 0x05:
                case 0x06:
                    out += d[0] == 0x00   ? "VEND REQUEST"
                           : d[0] == 0x05 ? "CASH SALE"
                                          : "NEGATIVE VEND REQUEST";
                    if (!need(out, d + 1, n - 1, width + 2)) return;
                    appendf(out, " price %lu item %u", amount(d + 1), be16(d + 1 + width));
                    used = 1 + width + 2;
                    break;
                case 0x01: out += "VEND CANCEL"; break;
                case 0x02:
                    out += "VEND SUCCESS";
                    if (!need(out, d + 1, n - 1, 2)) return;
                    appendf(out, " item %u", be16(d + 1));
                    used = 3;
                    break;
                case 0x03: out += "VEND FAILURE"; break;
                case 0x04: out += "SESSION COMPLETE"; break;
                default: appendf(out, "VEND sub 0x%02X", d[0]); break;
            }
            break;
        case 4:
            if (!sub_or_return("READER")) return;
            switch (d[0]) {
                case 0x00: out += " DISABLE"; break;
                case 0x01: out += " ENABLE"; break;
                case 0x02: out += " CANCEL"; break;
                case 0x03: out += " DATA ENTRY RESPONSE"; break;
                default: appendf(out, " sub 0x%02X", d[0]); break;
            }
            break;
        case 5:
            if (!sub_or_return("REVALUE")) return;
            if (d[0] == 0x00) {
                out += " REQUEST";
                if (!need(out, d + 1, n - 1, width)) return;
                appendf(out, " amount %lu", amount(d + 1));
                used = 1 + width;
            } else if (d[0] == 0x01) {
                out += " LIMIT REQUEST";
            } else {
                appendf(out, " sub 0x%02X", d[0]);
            }
            break;
        case 7:
            if (n == 0) {
                out += "EXPANSION (no subcommand)";
                return;
            }
            used = 1;
            switch (d[0]) {
                case 0x00:
                    out += "EXPANSION REQUEST ID";
                    if (!need(out, d + 1, n - 1, kIdentityBytes)) return;
                    out += ": ";
                    append_identity(out, d + 1);
                    used = 1 + kIdentityBytes;
                    break;
                case 0x01: out += "EXPANSION READ USER FILE"; break;
                case 0x02: out += "EXPANSION WRITE USER FILE"; break;
                case 0x03: out += "EXPANSION WRITE TIME/DATE"; break;
                case 0x04:
                    out += "EXPANSION OPTIONAL FEATURE ENABLED";
                    if (!need(out, d + 1, n - 1, 4)) return;
                    appendf(out, " 0x%08lX", be32(d + 1));
                    used = 5;
                    break;
                default: expansion_generic(out, d, n); return;
            }
            break;
        default: appendf(out, "command %u", off); break;
    }
    append_extra(out, d, n, used);
}

// A cashless answer is a run of responses, each opening with its code.
// Some have a length that depends on the reader's level or the VMC's
// display; with those unknown, a response that ends the block takes the
// rest of it.
void cashless_answer(std::string &out, const CashlessView &ctx, const uint8_t *d, size_t n) {
    const size_t width = ctx.wide ? 4 : 2;  // of an amount
    auto amount = [&ctx](const uint8_t *p) -> unsigned long {
        return ctx.wide ? be32(p) : be16(p);
    };
    for (size_t i = 0; i < n;) {
        if (i != 0) out += "; ";
        const uint8_t *p = d + i;
        const size_t rest = n - i;
        size_t len = 1;
        auto take = [&](size_t want) {
            len = want <= rest ? want : rest;
            return want <= rest;
        };
        auto short_of = [&](size_t want) {
            need(out, p + 1, rest - 1, want - 1);
            len = rest;
        };
        switch (p[0]) {
            case 0x00: out += "just reset"; break;
            case 0x01:
                out += "READER CONFIG:";
                if (!take(8)) {
                    short_of(8);
                    break;
                }
                appendf(out,
                        " level %u, country 0x%04X, scaling %u, %u decimals, max response %u s, "
                        "options 0x%02X",
                        p[1], be16(p + 2), p[4], p[5], p[6], p[7]);
                break;
            case 0x02: {
                out += "display request";
                if (!take(2)) {
                    short_of(2);
                    break;
                }
                const size_t display = size_t{ctx.columns} * ctx.rows;
                const size_t text = display != 0 && display <= rest - 2 ? display : rest - 2;
                appendf(out, " %u.%u s: ", p[1] / 10, p[1] % 10);
                append_text(out, p + 2, text);
                len = 2 + text;
                break;
            }
            case 0x03: {
                out += "begin session: funds";
                if (ctx.wide) {
                    // Expanded currency: 32-bit funds, then the user's
                    // language, currency and options.
                    if (!take(17)) {
                        short_of(17);
                        break;
                    }
                    appendf(out,
                            " %lu, media id 0x%08lX, payment type 0x%02X, payment data 0x%04X, "
                            "language 0x%04X, currency 0x%04X, options 0x%02X",
                            be32(p + 1), be32(p + 5), p[9], be16(p + 10), be16(p + 12),
                            be16(p + 14), p[16]);
                    break;
                }
                // Level 1 readers send the funds only; the others add the
                // payment media, type and data.
                const bool longer = ctx.level != 1 && rest >= 10;
                if (!take(longer ? 10 : 3)) {
                    short_of(3);
                    break;
                }
                appendf(out, " %u", be16(p + 1));
                if (longer) {
                    appendf(out, ", media id 0x%08lX, payment type 0x%02X, payment data 0x%04X",
                            be32(p + 3), p[7], be16(p + 8));
                }
                break;
            }
            case 0x04: out += "session cancel request"; break;
            case 0x05:
                out += "vend approved:";
                if (!take(1 + width)) {
                    short_of(1 + width);
                    break;
                }
                appendf(out, " %lu", amount(p + 1));
                break;
            case 0x06: out += "vend denied"; break;
            case 0x07: out += "end session"; break;
            case 0x08: out += "cancelled"; break;
            case 0x09: {
                out += "PERIPHERAL ID:";
                if (!take(1 + kIdentityBytes)) {
                    short_of(1 + kIdentityBytes);
                    break;
                }
                out += ' ';
                append_identity(out, p + 1);
                // Level 3 readers add their optional feature bits.
                if (rest >= 1 + kIdentityBytes + 4 && ctx.level != 1 && ctx.level != 2) {
                    appendf(out, ", features 0x%08lX", be32(p + 1 + kIdentityBytes));
                    len += 4;
                }
                break;
            }
            case 0x0A:
                out += "malfunction:";
                if (!take(2)) {
                    short_of(2);
                    break;
                }
                appendf(out, " error 0x%02X", p[1]);
                break;
            case 0x0B:
                out += "command out of sequence";
                // Level 2 and 3 readers add their state.
                if ((ctx.level >= 2 || (ctx.level == 0 && rest == 2)) && take(2)) {
                    appendf(out, " (state %u)", p[1]);
                }
                break;
            case 0x0D: out += "revalue approved"; break;
            case 0x0E: out += "revalue denied"; break;
            case 0x0F:
                out += "revalue limit:";
                if (!take(1 + width)) {
                    short_of(1 + width);
                    break;
                }
                appendf(out, " %lu", amount(p + 1));
                break;
            case 0x11: out += "time/date request"; break;
            case 0x12:
                out += "data entry request";
                if (take(2)) appendf(out, " 0x%02X", p[1]);
                break;
            case 0x13: out += "data entry cancel"; break;
            default: {
                // File transport responses (0x1B-0x1F) and diagnostics
                // (0xFF) carry data of their own length; they, and codes we
                // do not know, run to the end of the block.
                const char *name = p[0] >= 0x1B && p[0] <= 0x1F
                                       ? ftl_name(static_cast<uint8_t>(0xFA + p[0] - 0x1B))
                                   : p[0] == 0xFF ? "diagnostics response"
                                                  : nullptr;
                if (name != nullptr) {
                    out += name;
                } else {
                    appendf(out, "response 0x%02X", p[0]);
                }
                if (rest > 1) {
                    out += ": ";
                    append_hex(out, p + 1, rest - 1);
                }
                len = rest;
                break;
            }
        }
        i += len;
    }
}

}  // namespace vendlink::sim::mdb_text
