// The whole controller: the 8051 core, its peripherals (timers, UARTs,
// I2C with the EEPROM, ports) and the USB core, wired together.
//
//  - XDATA 0x7B40-0x7FFF is the USB core's (ports and I2C registers in it
//    go to the peripherals); 0x1B40-0x1FFF is the same memory seen from
//    program RAM.  The core's code-fetch copy of both ranges is kept equal
//    to the endpoint buffers, so code running from the alias sees them.
//  - CPUCS.8051RES holds the 8051: while held the clock still runs and the
//    peripherals and the USB core see their events, but no instruction
//    runs.  Releasing it resets the 8051 (and its peripherals) and starts
//    it at 0 with memory as the loader left it.
//  - Power-on: memory cleared, 8051 held, ReNum = 0: the loader answers
//    the host, which then downloads a program and releases the 8051.
//
// Single-threaded, like its parts; stop() alone may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sim/ezusb/peripheral_set.h"
#include "sim/ezusb/usb_core.h"
#include "sim/mcs51/cpu.h"

namespace vendlink::sim::ezusb {

class EzUsbChip final : public Peripherals, private UsbChipLink {
public:
    EzUsbChip();
    EzUsbChip(const EzUsbChip &) = delete;
    EzUsbChip &operator=(const EzUsbChip &) = delete;

    // Power applied at the current clock / taken away.  The EEPROM keeps
    // its contents; everything else starts over.
    void power_on();
    void power_off();
    bool powered() const { return usb_.powered(); }

    // Runs the chip until its clock reaches `until` (or stop()); returns
    // the clock.  With the 8051 held (or halted by a fault with
    // stop_on_fault) only time passes.
    uint64_t run(uint64_t until);
    // Ends run() early; safe from any thread.
    void stop();
    uint64_t clock() const { return cpu_.clock(); }
    // The next clock something is due (peripherals, USB core), UINT64_MAX
    // if nothing is.  While the 8051 runs a busy program, things may also
    // happen before it.
    uint64_t next_event() const;
    bool held() const { return held_; }
    // The 8051 runs no instructions (held, or halted on a fault).
    bool cpu_stopped() const;

    // Fault checks: writes past the end of an endpoint buffer (see
    // UsbCore::set_overrun_check), and whether a fault halts the 8051.
    void set_overrun_check(bool on) { usb_.set_overrun_check(on); }
    void set_stop_on_fault(bool on);

    Cpu &cpu() { return cpu_; }
    const Cpu &cpu() const { return cpu_; }
    PeripheralSet &peripherals() { return periph_; }
    UsbCore &usb() { return usb_; }

    // Peripherals (the core's hooks).
    uint8_t sfr_read(uint8_t addr, uint64_t now) override;
    void sfr_write(uint8_t addr, uint8_t value, uint64_t now) override;
    uint8_t xdata_read(uint16_t addr, uint64_t now) override;
    void xdata_write(uint16_t addr, uint8_t value, uint64_t now) override;
    void advance(uint64_t now) override;

private:
    // UsbChipLink
    void usb_interrupt() override;
    void autovector(bool on, uint8_t vector) override;
    void cpu_hold(bool held) override;
    uint8_t memory_read(uint16_t addr) override { return cpu_.memory()[addr]; }
    void memory_write(uint16_t addr, uint8_t value) override { cpu_.memory()[addr] = value; }
    void window_changed(uint16_t addr, uint8_t value) override;
    void schedule(uint64_t at) override { cpu_.schedule(at); }
    void fault(const std::string &what) override;

    void release();
    void pass_time(uint64_t until);

    Cpu cpu_;
    PeripheralSet periph_;
    UsbCore usb_;
    bool held_ = true;
    bool release_due_ = false;
    bool in_run_ = false;
    bool stop_on_fault_ = false;
    std::atomic<bool> stop_{false};
};

}  // namespace vendlink::sim::ezusb
