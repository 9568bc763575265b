// Readable text for an Executive bus.
//
// The payment device is the master: it sends one byte at a time on the
// down line and the vending machine (VMC) answers every byte on the up
// line, each character with an even-parity ninth bit.  The bytes as this
// system's roles use them:
//   0x31 STATUS          answered with the VMC's status (bit 0x40 inhibited)
//   0x32 PRICE           answered with the selection's price in scale units
//                        (0-250), 0xFE when nothing is selected
//   0x33 VEND            answered only when the vend is over: 0x00
//                        succeeded, 0x80 failed
//   0x38, eight data bytes 0x20-0x2F, 0x39
//                        a credit block (credit, scale factor, decimal
//                        point, exact change), each byte answered 0x00
//   0xFF as an answer    PNAK: repeat that byte
//
// Lines: "payment device -> VMC STATUS", "VMC -> payment device status
// 0x00", "payment device -> VMC CREDIT 1234, scale 5, 2 decimals, exact
// change off", "VMC -> payment device vend succeeded", ... A credit block
// makes one line once its closing byte has been answered; the answers to
// its single bytes show only when they are not plain acknowledgements.
// Parity errors are flagged; a down byte with a parity error is not taken
// into a block (the VMC refuses it and the master repeats it).
//
// Not thread-safe (one decoder per trace); lines go to the sink given at
// construction, from inside the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/bus/bus.h"
#include "sim/bus/serial_line.h"

namespace vendlink::sim {

// Even parity: the ninth bit that makes the count of ones even.
constexpr bool exe_parity_bit(uint8_t byte) {
    unsigned ones = 0;
    for (unsigned b = byte; b != 0; b >>= 1) ones += b & 1;
    return (ones & 1) != 0;
}
constexpr uint16_t exe_with_parity(uint8_t byte) {
    return static_cast<uint16_t>(byte | (exe_parity_bit(byte) ? 0x100 : 0));
}

class ExeDecoder {
public:
    using Sink = std::function<void(uint64_t clock, std::string text)>;

    explicit ExeDecoder(Sink sink);

    void on_char(LineDir dir, const SerialChar &c);
    void on_break(uint64_t start, uint64_t end);
    void on_collision(LineDir dir, uint64_t clock);
    // End of the trace: a credit block still open is reported as it is.
    void flush();
    void reset();

private:
    // What the VMC's next answer is for.
    enum class Awaiting : uint8_t {
        nothing,
        status,
        price,
        vend,
        block_start,
        block_data,
        block_end,
        other,
        refused
    };

    void on_down(uint8_t byte, bool parity_ok, uint64_t clock);
    void on_up(uint8_t byte, bool parity_ok, uint64_t clock);
    void emit(uint64_t clock, std::string text);
    void emit_block(bool complete);

    Sink sink_;
    Awaiting awaiting_ = Awaiting::nothing;
    uint8_t awaited_byte_ = 0;

    // The credit block being sent: data bytes taken so far.
    static constexpr size_t kMaxBlock = 16;
    bool in_block_ = false;
    uint8_t block_[kMaxBlock] = {};
    size_t block_len_ = 0;
    bool block_overflow_ = false;
    uint64_t block_clock_ = 0;
};

}  // namespace vendlink::sim
