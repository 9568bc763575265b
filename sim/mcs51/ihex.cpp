/*
 * Reads Intel HEX text into a 64 KB image: each non-blank line is decoded into a byte record, its
 * length and checksum are checked, and data records are copied into a scratch copy of the image.
 * Only once the end-of-file record is seen is that copy written back, so any error returns a
 * line-numbered message and leaves the caller's image as it was. load_ihex_file reads a whole file
 * under a size cap and passes the text to parse_ihex.
 */
#include "sim/mcs51/ihex.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace vendlink::sim::mcs51 {

namespace {

constexpr size_t kMaxFileBytes = 8u << 20;  // a 64 KB image is ~180 KB of text

// Returns -1 for any other character, so a stray space inside a record fails as "not a hex digit".
int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

IhexResult fail(size_t line, const char *what) {
    IhexResult r;
    r.error = "line " + std::to_string(line) + ": " + what;
    return r;
}

}  // namespace

IhexResult parse_ihex(std::string_view text, std::span<uint8_t, 65536> image) {
    // Decoded into a copy first, so that bad input leaves the image as it was.
    std::vector<uint8_t> out(image.begin(), image.end());
    IhexResult result;
    // Start values that the first non-empty data record replaces; they are only reported when
    // bytes > 0.
    unsigned lowest = 0xFFFF, highest = 0;
    size_t line_no = 0;
    size_t pos = 0;
    bool end_seen = false;
    while (pos < text.size() && !end_seen) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++line_no;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty()) continue;
        if (line.front() != ':') return fail(line_no, "record does not start with ':'");
        line.remove_prefix(1);
        // Ten digits is the smallest record: count, two address bytes, type and checksum, with no
        // data.
        if (line.size() % 2 != 0 || line.size() < 10)
            return fail(line_no, "record too short or odd number of hex digits");
        // Room for the largest record: 255 data bytes plus 5 others is 260.
        uint8_t rec[300];
        const size_t n = line.size() / 2;
        if (n > sizeof rec) return fail(line_no, "record too long");
        for (size_t i = 0; i < n; ++i) {
            const int hi = hex_digit(line[2 * i]), lo = hex_digit(line[2 * i + 1]);
            if (hi < 0 || lo < 0) return fail(line_no, "not a hex digit");
            rec[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
        const size_t count = rec[0];
        // Example: a count of 0x10 needs 21 bytes, which is 42 hex digits after the colon.
        if (n != count + 5) return fail(line_no, "byte count does not match the record length");
        unsigned sum = 0;
        for (size_t i = 0; i < n; ++i) sum += rec[i];
        // All bytes, including the checksum byte itself, must add up to 0 modulo 256.
        if ((sum & 0xFF) != 0) return fail(line_no, "checksum mismatch");
        const unsigned addr = (rec[1] << 8) | rec[2];
        switch (rec[3]) {
            case 0x00:
                // Example: address 0xFFF0 with 16 bytes ends exactly at 0xFFFF and passes, but 17
                // bytes fails.
                if (addr + count > 0x10000) return fail(line_no, "data runs past 0xFFFF");
                std::copy(rec + 4, rec + 4 + count, out.begin() + addr);
                if (count > 0) {
                    lowest = std::min(lowest, addr);
                    highest = std::max(highest, static_cast<unsigned>(addr + count - 1));
                    result.bytes += count;
                }
                break;
            // Ends the loop, so any lines after the end-of-file record are never read.
            case 0x01: end_seen = true; break;
            default: return fail(line_no, "unsupported record type (only 00 and 01)");
        }
    }
    if (!end_seen) return fail(line_no, "no end-of-file record");
    std::copy(out.begin(), out.end(), image.begin());
    result.ok = true;
    if (result.bytes > 0) {
        result.lowest = static_cast<uint16_t>(lowest);
        result.highest = static_cast<uint16_t>(highest);
    }
    return result;
}

IhexResult load_ihex_file(const std::string &path, std::span<uint8_t, 65536> image) {
    IhexResult r;
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) {
        r.error = "cannot open " + path;
        return r;
    }
    std::string text;
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        // Checked before appending, so reading stops as soon as the total would pass 8 MB.
        if (text.size() + got > kMaxFileBytes) {
            r.error = path + ": too large for a 64 KB image";
            return r;
        }
        text.append(buf, got);
    }
    if (std::ferror(f.get())) {
        r.error = "cannot read " + path;
        return r;
    }
    r = parse_ihex(text, image);
    if (!r.ok) r.error = path + ": " + r.error;
    return r;
}

}  // namespace vendlink::sim::mcs51
