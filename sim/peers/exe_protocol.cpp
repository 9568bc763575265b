#include "sim/peers/exe_protocol.h"

#include <algorithm>

namespace vendlink::sim {

std::string ExeCredit::text() const {
    std::string digits = std::to_string(credit);
    const size_t point = std::min<size_t>(decimal_point, 3);
    if (point == 0) return digits;
    // Leading zeros so that there is at least one digit before the point.
    if (digits.size() <= point) digits.insert(0, point + 1 - digits.size(), '0');
    digits.insert(digits.size() - point, 1, '.');
    return digits;
}

std::array<uint8_t, exe::kBlockData + 2> exe_credit_block(const ExeCredit &c) {
    const auto nibble = [](unsigned v) {
        return static_cast<uint8_t>(exe::kDataFirst | (v & 0x0F));
    };
    const unsigned point = std::min<unsigned>(c.decimal_point, 3);
    return {exe::kBlockStart,      nibble(c.credit),       nibble(c.credit >> 4),
            nibble(c.credit >> 8), nibble(c.credit >> 12), nibble(c.scale),
            nibble(c.scale >> 4),  nibble(1u << point),    nibble(c.exact_change ? 1 : 0),
            exe::kBlockEnd};
}

std::optional<ExeCredit> exe_decode_credit(const uint8_t *data, size_t n) {
    if (data == nullptr || n != exe::kBlockData) return std::nullopt;
    uint8_t d[exe::kBlockData];
    for (size_t i = 0; i < n; ++i) {
        if (data[i] < exe::kDataFirst || data[i] > exe::kDataLast) return std::nullopt;
        d[i] = data[i] & 0x0F;
    }
    ExeCredit c;
    c.credit = static_cast<uint16_t>(d[0] | d[1] << 4 | d[2] << 8 | d[3] << 12);
    c.scale = static_cast<uint8_t>(d[4] | d[5] << 4);
    if (__builtin_popcount(d[6]) != 1) return std::nullopt;
    c.decimal_point = static_cast<uint8_t>(__builtin_ctz(d[6]));
    if (d[7] > 1) return std::nullopt;
    c.exact_change = d[7] == 1;
    return c;
}

bool exe_apply_send_faults(ExeFaults &f, uint16_t &value9) {
    if (f.silent) return false;
    if (f.drop > 0) {
        --f.drop;
        return false;
    }
    if (f.garbage > 0) {
        --f.garbage;
        value9 = exe::char9(f.garbage_value);
    }
    if (f.bad_parity > 0) {
        --f.bad_parity;
        value9 ^= 0x100;
    }
    return true;
}

}  // namespace vendlink::sim
