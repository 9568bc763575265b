#include "support/periph_harness.h"

#include <gtest/gtest.h>

#include <span>

#include "sim/mcs51/ihex.h"

namespace vendlink::sim::test {

PeriphHarness::PeriphHarness() : cpu(this) {
    periph.attach(cpu);
    cpu.hook_xdata(Ports::kPortACfg, I2c::kI2dat);
    cpu.reset();
    periph.reset();
}

bool PeriphHarness::load(const std::string &name) {
    const std::string path = std::string(SIM_PROGRAM_DIR) + "/sdcc_" + name + "/" + name + ".ihx";
    const mcs51::IhexResult r =
        mcs51::load_ihex_file(path, std::span<uint8_t, 65536>(cpu.memory(), 65536));
    if (!r.ok) {
        ADD_FAILURE() << path << ": " << r.error;
        return false;
    }
    cpu.reset();
    periph.reset();
    return true;
}

uint8_t PeriphHarness::sfr_read(uint8_t addr, uint64_t now) {
    uint8_t v = 0;
    return periph.sfr_read(addr, now, &v) ? v : cpu.sfr_raw(addr);
}

void PeriphHarness::sfr_write(uint8_t addr, uint8_t value, uint64_t now) {
    if (!periph.sfr_write(addr, value, now)) cpu.sfr_raw(addr) = value;
}

uint8_t PeriphHarness::xdata_read(uint16_t addr, uint64_t now) {
    uint8_t v = 0;
    return periph.xdata_read(addr, now, &v) ? v : cpu.memory()[addr];
}

void PeriphHarness::xdata_write(uint16_t addr, uint8_t value, uint64_t now) {
    if (!periph.xdata_write(addr, value, now)) cpu.memory()[addr] = value;
}

}  // namespace vendlink::sim::test
