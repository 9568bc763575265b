#include "sim/ezusb/ports.h"

namespace vendlink::sim {

void Ports::reset() {
    for (int p = 0; p < 3; ++p) cfg_[p] = out_[p] = oe_[p] = 0;
}

uint8_t Ports::read(uint16_t addr) const {
    const int group = (addr - kPortACfg) / 3, p = (addr - kPortACfg) % 3;
    switch (group) {
        case 0: return cfg_[p];
        case 1: return out_[p];
        case 2: return pins(static_cast<Port>(p));
        case 3: return oe_[p];
        default: return 0xFF;
    }
}

void Ports::write(uint16_t addr, uint8_t value, uint64_t now) {
    const int group = (addr - kPortACfg) / 3, p = (addr - kPortACfg) % 3;
    const Port port = static_cast<Port>(p);
    const uint8_t before = pins(port);
    switch (group) {
        case 0: cfg_[p] = value; break;
        case 1: out_[p] = value; break;
        case 3: oe_[p] = value; break;
        default: return;  // PINS are read-only
    }
    if (listener_ && pins(port) != before) listener_(port, pins(port), now);
}

}  // namespace vendlink::sim
