// Test adapters for the controller's peripherals.
//  - FakeCore: a CoreLink without a CPU.  It keeps SFR storage and the
//    earliest requested callback, and run_to() plays the core's part by
//    calling PeripheralSet::advance at each requested clock.
//  - PeriphHarness: a real Cpu whose Peripherals are a PeripheralSet alone
//    (no USB core), for SDCC programs under tests/sim/programs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/ezusb/peripheral_set.h"
#include "sim/mcs51/cpu.h"

namespace vendlink::sim::test {

class FakeCore final : public CoreLink {
public:
    uint8_t &sfr(uint8_t addr) override { return sfrs[addr & 0x7F]; }
    void irq_changed() override { ++irq_changes; }
    void schedule(uint64_t at) override { next = std::min(next, at); }
    void hook_sfr(uint8_t addr) override { hooked[addr & 0x7F] = true; }
    uint64_t clock() const override { return now; }

    // Calls advance() at every requested clock up to `until`, then sets the
    // clock to `until` (which must not go back).
    void run_to(PeripheralSet &set, uint64_t until) {
        while (next <= until) {
            now = std::max(now, next);
            next = UINT64_MAX;
            set.advance(now);
        }
        now = std::max(now, until);
    }

    uint8_t sfrs[128] = {};
    bool hooked[128] = {};
    uint64_t now = 0;
    uint64_t next = UINT64_MAX;
    unsigned irq_changes = 0;
};

// A PeripheralSet attached to a FakeCore, with helpers that move the clock
// to the access (the order a program's accesses would come in).
struct PeriphBench {
    PeriphBench() { set.attach(core); }

    void write(uint64_t at, uint8_t addr, uint8_t value) {
        core.run_to(set, at);
        set.sfr_write(addr, value, at);
    }
    uint8_t read(uint64_t at, uint8_t addr) {
        core.run_to(set, at);
        uint8_t v = 0;
        set.sfr_read(addr, at, &v);
        return v;
    }
    void xwrite(uint64_t at, uint16_t addr, uint8_t value) {
        core.run_to(set, at);
        set.xdata_write(addr, value, at);
    }
    uint8_t xread(uint64_t at, uint16_t addr) {
        core.run_to(set, at);
        uint8_t v = 0;
        set.xdata_read(addr, at, &v);
        return v;
    }
    uint8_t &raw(uint8_t addr) { return core.sfr(addr); }

    FakeCore core;
    PeripheralSet set;
};

class PeriphHarness final : public Peripherals {
public:
    // The XDATA registers of the ports and the I2C master are hooked.
    PeriphHarness();

    // Loads SIM_PROGRAM_DIR/sdcc_NAME/NAME.ihx and resets; false (with a
    // test failure) when it cannot.
    bool load(const std::string &name);
    uint64_t run(uint64_t until) { return cpu.run(until); }
    // A byte of the program's XDATA (where the programs leave results).
    uint8_t xdata(uint16_t addr) { return cpu.memory()[addr]; }

    uint8_t sfr_read(uint8_t addr, uint64_t now) override;
    void sfr_write(uint8_t addr, uint8_t value, uint64_t now) override;
    uint8_t xdata_read(uint16_t addr, uint64_t now) override;
    void xdata_write(uint16_t addr, uint8_t value, uint64_t now) override;
    void advance(uint64_t now) override { periph.advance(now); }

    Cpu cpu;
    PeripheralSet periph;
};

}  // namespace vendlink::sim::test
