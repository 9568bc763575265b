#include "sim/bus/scripted_line.h"

namespace vendlink::sim {

uint64_t ScriptedLine::send(uint16_t value9, uint64_t start_clock, uint32_t bit_clocks) {
    if (rx_ != nullptr) {
        SerialChar c;
        c.value = static_cast<uint16_t>(value9 & 0x1FF);
        c.start_clock = start_clock;
        c.bit_clocks = bit_clocks;
        rx_->on_char(c);
    }
    return start_clock + frame_clocks(bit_clocks);
}

uint64_t ScriptedLine::send_all(const uint16_t *values, size_t n, uint64_t start_clock,
                                uint32_t bit_clocks, uint64_t gap_clocks) {
    uint64_t at = start_clock, end = start_clock;
    for (size_t i = 0; i < n; ++i) {
        end = send(values[i], at, bit_clocks);
        at = end + gap_clocks;
    }
    return end;
}

uint64_t ScriptedLine::send_bytes(const uint8_t *bytes, size_t n, uint64_t start_clock,
                                  bool ninth_on_first, uint32_t bit_clocks, uint64_t gap_clocks) {
    uint64_t at = start_clock, end = start_clock;
    for (size_t i = 0; i < n; ++i) {
        end = send(with_ninth(bytes[i], ninth_on_first && i == 0), at, bit_clocks);
        at = end + gap_clocks;
    }
    return end;
}

std::vector<uint16_t> ScriptedLine::captured_values() const {
    std::vector<uint16_t> v;
    v.reserve(captured_.size());
    for (const SerialChar &c : captured_) v.push_back(c.value);
    return v;
}

}  // namespace vendlink::sim
