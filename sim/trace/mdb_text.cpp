#include "sim/trace/mdb_text.h"

#include <cstdarg>
#include <cstdio>

namespace vendlink::sim::mdb_text {

void appendf(std::string &out, const char *fmt, ...) {
    char buf[160];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n > 0)
        out.append(buf,
                   static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

void append_hex(std::string &out, const uint8_t *p, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) out += ' ';
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 0x0F];
    }
}

// Identity fields are ASCII; anything else shows as '.'.
void append_text(std::string &out, const uint8_t *p, size_t n) {
    out += '"';
    for (size_t i = 0; i < n; ++i)
        out += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
    out += '"';
}

// A table of per-type values (coin credits, tube counts): unused types at
// the end are zero and left out.
void append_values(std::string &out, const uint8_t *p, size_t n) {
    while (n > 0 && p[n - 1] == 0) --n;
    if (n == 0) {
        out += "none";
        return;
    }
    for (size_t i = 0; i < n; ++i) appendf(out, i == 0 ? "%u" : " %u", p[i]);
}

unsigned be16(const uint8_t *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }
unsigned long be32(const uint8_t *p) {
    return static_cast<unsigned long>(p[0]) << 24 | static_cast<unsigned long>(p[1]) << 16 |
           static_cast<unsigned long>(p[2]) << 8 | p[3];
}

// Bytes beyond a layout: shown, not dropped.
void append_extra(std::string &out, const uint8_t *p, size_t n, size_t used) {
    if (n <= used) return;
    appendf(out, " (+%zu bytes: ", n - used);
    append_hex(out, p + used, n - used);
    out += ')';
}

// A layout longer than what came: the bytes there are, in hex.
bool need(std::string &out, const uint8_t *p, size_t n, size_t want) {
    if (n >= want) return true;
    appendf(out, " (short, %zu of %zu bytes", n, want);
    if (n > 0) {
        out += ": ";
        append_hex(out, p, n);
    }
    out += ')';
    return false;
}

// Manufacturer (3), serial (12), model (12), software version (2): the
// identity block of every MDB peripheral and of the VMC.
void append_identity(std::string &out, const uint8_t *p) {
    out += "manufacturer ";
    append_text(out, p, 3);
    out += ", serial ";
    append_text(out, p + 3, 12);
    out += ", model ";
    append_text(out, p + 15, 12);
    appendf(out, ", version 0x%04X", be16(p + 27));
}

const char *ftl_name(uint8_t sub) {
    switch (sub) {
        case 0xFA: return "FTL REQ TO RCV";
        case 0xFB: return "FTL RETRY/DENY";
        case 0xFC: return "FTL SEND BLOCK";
        case 0xFD: return "FTL OK TO SEND";
        case 0xFE: return "FTL REQ TO SEND";
        case 0xFF: return "DIAGNOSTICS";
        default: return nullptr;
    }
}

// "EXPANSION <name>" for the subcommands every family shares, else the
// subcommand in hex; the data after it follows in hex.
void expansion_generic(std::string &out, const uint8_t *d, size_t n) {
    out += "EXPANSION";
    if (n == 0) return;
    if (const char *name = ftl_name(d[0])) {
        out += ' ';
        out += name;
    } else {
        appendf(out, " sub 0x%02X", d[0]);
    }
    append_extra(out, d, n, 1);
}

}  // namespace vendlink::sim::mdb_text
