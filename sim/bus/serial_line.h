// A UART pin pair meets the outside world through these: characters of 9
// data bits (the MDB mode bit or the Executive parity bit is bit 8) with the
// emulated clock (48 MHz clocks) of their start bit.  One character takes 11
// bit times: start, 8 data bits, the ninth bit, stop.
#pragma once

#include <cstdint>

namespace vendlink::sim {

struct SerialChar {
    uint16_t value = 0;        // bits 0-7 data, bit 8 the ninth bit
    uint64_t start_clock = 0;  // emulated clock of the start bit's leading edge
    uint32_t bit_clocks = 0;   // length of one bit in clocks (sender's baud rate)
};

// Where a transmitting UART's TX pin leads.  Called from the emulator's
// thread when a character's start bit begins; the character is on the line
// until start_clock + 11 * bit_clocks.
class SerialListener {
public:
    virtual ~SerialListener() = default;
    virtual void on_char(const SerialChar &c) = 0;
};

}  // namespace vendlink::sim
