// A test driver for one UART pin pair: it records what the emulated TX pin
// sends (it is the TX pin's SerialListener) and plays characters into the
// RX side (any SerialListener, e.g. Uart::rx_pin()) at given clocks.
// Not thread-safe: used from the emulator's thread (the box layer locks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/bus/serial_line.h"

namespace vendlink::sim {

class ScriptedLine final : public SerialListener {
public:
    static constexpr uint64_t kClockHz = 48'000'000;
    // Bit times in 48 MHz clocks: a bus master at exactly 9600 baud, and the
    // box's own rate (12 MHz / 78 / 16 = 9615 baud).
    static constexpr uint32_t kBitClocks9600 = 5000;
    static constexpr uint32_t kBitClocks9615 = 4992;
    static constexpr unsigned kFrameBits = 11;  // start, 8 data, ninth, stop

    static constexpr uint64_t us(uint64_t microseconds) { return microseconds * 48; }
    static constexpr uint64_t frame_clocks(uint32_t bit_clocks) {
        return uint64_t{kFrameBits} * bit_clocks;
    }
    // A 9-bit value with the ninth (MDB mode) bit.
    static constexpr uint16_t with_ninth(uint8_t byte, bool ninth) {
        return static_cast<uint16_t>(byte | (ninth ? 0x100 : 0));
    }

    ScriptedLine() = default;
    explicit ScriptedLine(SerialListener *rx) : rx_(rx) {}

    // Where send() delivers (nullptr: nowhere).
    void connect(SerialListener *rx) { rx_ = rx; }

    // One character with its start bit at `start_clock`; returns the clock
    // where its stop bit ends.
    uint64_t send(uint16_t value9, uint64_t start_clock, uint32_t bit_clocks = kBitClocks9600);
    // Characters one after the other, `gap_clocks` of idle line between
    // the end of one and the start of the next; returns the end of the last.
    uint64_t send_all(const uint16_t *values, size_t n, uint64_t start_clock,
                      uint32_t bit_clocks = kBitClocks9600, uint64_t gap_clocks = 0);
    // Bytes with the ninth bit set on the first one only (an MDB address
    // byte and its data) or on none.
    uint64_t send_bytes(const uint8_t *bytes, size_t n, uint64_t start_clock, bool ninth_on_first,
                        uint32_t bit_clocks = kBitClocks9600, uint64_t gap_clocks = 0);

    // What the TX pin sent, in order.
    void on_char(const SerialChar &c) override { captured_.push_back(c); }
    const std::vector<SerialChar> &captured() const { return captured_; }
    std::vector<uint16_t> captured_values() const;
    void clear() { captured_.clear(); }

private:
    SerialListener *rx_ = nullptr;
    std::vector<SerialChar> captured_;
};

}  // namespace vendlink::sim
