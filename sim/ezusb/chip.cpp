#include "sim/ezusb/chip.h"

#include <algorithm>
#include <cstring>

namespace vendlink::sim::ezusb {
namespace {

// The peripherals' XDATA registers inside the USB core's window.
constexpr uint16_t kPeripheralFirst = 0x7F93, kPeripheralLast = 0x7FA7;

uint16_t unalias(uint16_t addr) {
    return addr <= kAliasEnd ? static_cast<uint16_t>(addr + kAliasOffset) : addr;
}

}  // namespace

EzUsbChip::EzUsbChip() : cpu_(this), usb_(this) {
    periph_.attach(cpu_);
    cpu_.hook_xdata(kWindowBase, kWindowEnd);
    cpu_.hook_xdata(kAliasBase, kAliasEnd);
    std::memset(cpu_.memory(), 0, 65536);
}

void EzUsbChip::power_on() {
    std::memset(cpu_.memory(), 0, 65536);
    std::memset(cpu_.iram(), 0, 256);
    cpu_.reset();
    periph_.reset();
    cpu_.clear_fault();
    cpu_.set_autovector(false, 0);
    held_ = true;
    release_due_ = false;
    usb_.power_on(cpu_.clock());
}

void EzUsbChip::power_off() {
    usb_.power_off(cpu_.clock());
    held_ = true;
    release_due_ = false;
}

void EzUsbChip::set_stop_on_fault(bool on) {
    stop_on_fault_ = on;
    cpu_.set_stop_on_fault(on);
}

bool EzUsbChip::cpu_stopped() const {
    return held_ || !usb_.powered() || (stop_on_fault_ && cpu_.fault().kind != Fault::none);
}

uint64_t EzUsbChip::next_event() const { return std::min(periph_.next_event(), usb_.next_event()); }

void EzUsbChip::stop() {
    stop_.store(true, std::memory_order_relaxed);
    cpu_.stop();
}

uint64_t EzUsbChip::run(uint64_t until) {
    while (cpu_.clock() < until && !stop_.load(std::memory_order_relaxed)) {
        if (release_due_) release();
        if (cpu_stopped()) {
            pass_time(until);
            continue;
        }
        in_run_ = true;
        cpu_.run(until);
        in_run_ = false;
    }
    if (release_due_) release();
    stop_.store(false, std::memory_order_relaxed);
    return cpu_.clock();
}

// Time without instructions: the clock goes from event to event.
void EzUsbChip::pass_time(uint64_t until) {
    while (cpu_.clock() < until && cpu_stopped() && !release_due_ &&
           !stop_.load(std::memory_order_relaxed)) {
        const uint64_t now = cpu_.clock();
        uint64_t next = next_event();
        if (next <= now) {
            advance(now);
            next = std::max(next_event(), now + 1);
        }
        cpu_.set_clock(std::min(next, until));
        if (cpu_.clock() == next) advance(next);
    }
}

void EzUsbChip::release() {
    release_due_ = false;
    held_ = false;
    // Out of reset the 8051 starts afresh; the USB core keeps its state.
    cpu_.reset();
    periph_.reset();
    cpu_.clear_fault();
    cpu_.irq_changed();
}

// ---- the core's hooks --------------------------------------------------------

uint8_t EzUsbChip::sfr_read(uint8_t addr, uint64_t now) {
    uint8_t value = 0;
    if (periph_.sfr_read(addr, now, &value)) return value;
    return cpu_.sfr_raw(addr);
}

void EzUsbChip::sfr_write(uint8_t addr, uint8_t value, uint64_t now) {
    if (!periph_.sfr_write(addr, value, now)) cpu_.sfr_raw(addr) = value;
}

uint8_t EzUsbChip::xdata_read(uint16_t addr, uint64_t now) {
    const uint16_t a = unalias(addr);
    if (a >= kPeripheralFirst && a <= kPeripheralLast) {
        uint8_t value = 0;
        if (periph_.xdata_read(a, now, &value)) return value;
    }
    return usb_.read(a, now);
}

void EzUsbChip::xdata_write(uint16_t addr, uint8_t value, uint64_t now) {
    const uint16_t a = unalias(addr);
    if (a >= kPeripheralFirst && a <= kPeripheralLast && periph_.xdata_write(a, value, now)) return;
    usb_.write(a, value, now);
}

void EzUsbChip::advance(uint64_t now) {
    periph_.advance(now);
    usb_.advance(now);
}

// ---- the USB core's hooks ----------------------------------------------------

void EzUsbChip::usb_interrupt() { cpu_.set_sfr_bits(sfr::EXIF, bits::EXIF_USBINT); }

void EzUsbChip::autovector(bool on, uint8_t vector) { cpu_.set_autovector(on, vector); }

void EzUsbChip::cpu_hold(bool hold) {
    if (hold) {
        held_ = true;
        release_due_ = false;
        if (in_run_) cpu_.stop();  // the 8051 stops after this instruction
    } else if (held_) {
        // Resetting the core from inside its own run() is not safe: the
        // release takes effect when run() has returned.
        release_due_ = true;
        if (in_run_)
            cpu_.stop();
        else
            release();
    }
}

void EzUsbChip::window_changed(uint16_t addr, uint8_t value) {
    uint8_t *mem = cpu_.memory();
    mem[addr] = value;
    mem[addr - kAliasOffset] = value;
}

void EzUsbChip::fault(const std::string &what) { cpu_.report_fault(Fault::buffer_overrun, what); }

}  // namespace vendlink::sim::ezusb
