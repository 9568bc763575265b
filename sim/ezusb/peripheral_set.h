// The controller's peripherals around the 8051 core: Timers 0-2, UART 0
// and 1, the I2C master with the board's serial EEPROM, and ports A-C.
// The chip composition owns one PeripheralSet next to its Cpu and forwards
// to it (each call returns false when the address is not one of ours):
//
//   periph.attach(cpu);            // hooks our SFRs
//   cpu.reset(); periph.reset();   // in this order (see reset())
//   Peripherals::sfr_read(a, now)    -> periph.sfr_read(a, now, &v)
//   Peripherals::sfr_write(a, v, now)-> periph.sfr_write(a, v, now)
//   Peripherals::xdata_read/write     -> periph.xdata_read/write(...)
//   Peripherals::advance(now)         -> periph.advance(now)
//
// The chip routes XDATA 0x7F93-0x7F9E (ports) and 0x7FA5-0x7FA6 (I2C) to
// us (attach() does not hook XDATA windows: the core has only two and the
// chip's USB registers share them).
//
// Hooked SFRs: TCON TMOD TL0 TL1 TH0 TH1 CKCON SBUF0 IE SBUF1 T2CON RCAP2L
// RCAP2H TL2 TH2.  TCON, TMOD, CKCON, IE, T2CON and RCAP2 are stored in the
// core's SFR storage exactly as written; IE is hooked only so that the
// timers see when a set TF flag can be cleared by an interrupt entry.
// SCON0/1, PCON, EICON and EXIF stay plain core SFRs: the UARTs and the
// I2C master set RI/TI/RB8 and I2CINT there with irq_changed().
//
// Every access first brings the peripherals up to `now` (flags of events
// at or before `now` are set before the access takes effect), and every
// call ends by asking the core for a callback at the next event.
// Single-threaded like the core.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/ezusb/eeprom.h"
#include "sim/ezusb/i2c.h"
#include "sim/ezusb/ports.h"
#include "sim/ezusb/timers.h"
#include "sim/ezusb/uart.h"
#include "sim/mcs51/cpu.h"

namespace vendlink::sim {

// What the peripherals need from the core.  CpuLink implements it over a
// Cpu; tests may implement it without one.
class CoreLink {
public:
    virtual ~CoreLink() = default;
    virtual uint8_t &sfr(uint8_t addr) = 0;  // the core's SFR storage (no hooks)
    virtual void irq_changed() = 0;
    virtual void schedule(uint64_t at) = 0;  // earliest request wins until it fires
    virtual void hook_sfr(uint8_t addr) = 0;
    virtual uint64_t clock() const = 0;  // the core's current clock
};

class CpuLink final : public CoreLink {
public:
    explicit CpuLink(Cpu &cpu) : cpu_(cpu) {}
    uint8_t &sfr(uint8_t addr) override { return cpu_.sfr_raw(addr); }
    void irq_changed() override { cpu_.irq_changed(); }
    void schedule(uint64_t at) override { cpu_.schedule(at); }
    void hook_sfr(uint8_t addr) override { cpu_.hook_sfr(addr); }
    uint64_t clock() const override { return cpu_.clock(); }

private:
    Cpu &cpu_;
};

class PeripheralSet {
public:
    static constexpr uint64_t kNever = UINT64_MAX;

    // Until attach(), the set keeps its own SFR storage and schedules
    // nothing.  The EEPROM is on the I2C bus from the start.
    PeripheralSet();
    PeripheralSet(const PeripheralSet &) = delete;
    PeripheralSet &operator=(const PeripheralSet &) = delete;

    // Hooks our SFRs in the core and resets the peripherals.
    void attach(Cpu &cpu) {
        auto link = std::make_unique<CpuLink>(cpu);
        attach(*link);
        owned_link_ = std::move(link);
    }
    void attach(CoreLink &core);

    // Peripheral reset: timers stopped and cleared, UARTs idle with empty
    // receive queues, I2C idle (a transfer in progress is abandoned), port
    // latches 0.  Writes the reset values of the registers it owns into the
    // core's storage, and reads CKCON from there, so call it after
    // Cpu::reset().  The EEPROM keeps its contents and a write cycle in
    // progress; listeners and statistics are kept.
    void reset();

    bool sfr_read(uint8_t addr, uint64_t now, uint8_t *value);
    bool sfr_write(uint8_t addr, uint8_t value, uint64_t now);
    bool xdata_read(uint16_t addr, uint64_t now, uint8_t *value);
    bool xdata_write(uint16_t addr, uint8_t value, uint64_t now);

    // Handles everything due at or before `now`, then schedules the next
    // event with the core.
    void advance(uint64_t now);
    // Clock of the next event of any peripheral (kNever if none).
    uint64_t next_event() const;

    Timers &timers() { return timers_; }
    Uart &uart(int n) { return n == 0 ? uart0_ : uart1_; }  // 0 or 1 (else UART 1)
    I2c &i2c() { return i2c_; }
    Eeprom &eeprom() { return eeprom_; }
    Ports &ports() { return ports_; }

private:
    // Forwards to the attached core, or to own storage before attach().
    // A part asking for a callback (Uart::receive) also lowers next_.
    class Link final : public CoreLink {
    public:
        PeripheralSet *owner = nullptr;
        CoreLink *target = nullptr;
        uint8_t own[128] = {};
        uint8_t &sfr(uint8_t addr) override {
            return target ? target->sfr(addr) : own[addr & 0x7F];
        }
        void irq_changed() override {
            if (target) target->irq_changed();
        }
        void schedule(uint64_t at) override {
            if (at < owner->next_) owner->next_ = at;
            if (target) target->schedule(at);
        }
        void hook_sfr(uint8_t addr) override {
            if (target) target->hook_sfr(addr);
        }
        uint64_t clock() const override { return target ? target->clock() : 0; }
    };

    // Handles what is due at or before `now`; nothing to do (one compare)
    // while `now` is before next_, so a program polling a hooked register
    // costs little.
    void settle(uint64_t now);
    void replan();  // next_ from the parts, and a callback request for it
    void request() {
        if (next_ != kNever) link_.schedule(next_);
    }

    Link link_;
    // No part has anything due before this clock (a lower bound: every
    // change that can bring an event forward goes through replan() or
    // Link::schedule()).
    uint64_t next_ = 0;
    std::unique_ptr<CoreLink> owned_link_;
    Timers timers_;
    Uart uart0_, uart1_;
    Eeprom eeprom_;
    I2c i2c_;
    Ports ports_;
};

}  // namespace vendlink::sim
