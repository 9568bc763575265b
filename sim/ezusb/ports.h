// I/O ports A, B and C of the controller (XDATA 0x7F93-0x7F9E):
// PORTxCFG, OUTx and OEx are plain latches; PINSx reads OUTx where OEx = 1
// and the external level elsewhere (settable per port, 0xFF = pulled up by
// default); writes to PINSx are ignored.  The alternate functions that
// PORTxCFG selects (UART pins, timer pins, RD/WR strobes) are not routed:
// the UARTs talk through SerialListener, the rest does not exist here.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace vendlink::sim {

class Ports {
public:
    enum Port : int { A = 0, B = 1, C = 2 };
    static constexpr uint16_t kPortACfg = 0x7F93, kOutA = 0x7F96, kPinsA = 0x7F99, kOeA = 0x7F9C,
                              kLast = 0x7F9E;
    // Told the new pin levels of a port when a register write changes them.
    using Listener = std::function<void(Port port, uint8_t pins, uint64_t now)>;

    Ports() { reset(); }

    // Latches to 0 (all pins inputs); external levels and listener kept.
    void reset();

    static bool handles(uint16_t addr) { return addr >= kPortACfg && addr <= kLast; }
    uint8_t read(uint16_t addr) const;
    void write(uint16_t addr, uint8_t value, uint64_t now);

    // The level outside drives on port `p` (seen where OE = 0).
    void set_input(Port p, uint8_t level) { input_[p] = level; }
    // The level on the pins: OUT where OE = 1, the outside level elsewhere.
    uint8_t pins(Port p) const {
        return static_cast<uint8_t>((out_[p] & oe_[p]) | (input_[p] & ~oe_[p]));
    }
    bool pin(Port p, int bit) const { return (pins(p) >> bit) & 1; }
    uint8_t out(Port p) const { return out_[p]; }
    uint8_t oe(Port p) const { return oe_[p]; }
    uint8_t cfg(Port p) const { return cfg_[p]; }

    void set_listener(Listener listener) { listener_ = std::move(listener); }

private:
    uint8_t cfg_[3] = {}, out_[3] = {}, oe_[3] = {};
    uint8_t input_[3] = {0xFF, 0xFF, 0xFF};
    Listener listener_;
};

}  // namespace vendlink::sim
