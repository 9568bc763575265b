#include "sim/ezusb/peripheral_set.h"

#include <algorithm>

namespace vendlink::sim {

PeripheralSet::PeripheralSet()
    : timers_(link_), uart0_(0, link_, timers_), uart1_(1, link_, timers_), i2c_(link_) {
    link_.owner = this;
    i2c_.attach(&eeprom_);
}

void PeripheralSet::attach(CoreLink &core) {
    link_.target = &core;
    for (uint8_t a :
         {sfr::TCON, sfr::TMOD, sfr::TL0, sfr::TL1, sfr::TH0, sfr::TH1, sfr::CKCON, sfr::SBUF0,
          sfr::IE, sfr::SBUF1, sfr::T2CON, sfr::RCAP2L, sfr::RCAP2H, sfr::TL2, sfr::TH2})
        core.hook_sfr(a);
    reset();
}

void PeripheralSet::reset() {
    timers_.reset();
    uart0_.reset();
    uart1_.reset();
    i2c_.reset();
    ports_.reset();
    replan();
}

void PeripheralSet::settle(uint64_t now) {
    if (now < next_) return;
    timers_.process(now);
    uart0_.process(now);
    uart1_.process(now);
    i2c_.process(now);
    eeprom_.process(now);
    replan();
}

uint64_t PeripheralSet::next_event() const {
    return std::min({timers_.next_event(), uart0_.next_event(), uart1_.next_event(),
                     i2c_.next_event(), eeprom_.next_event()});
}

void PeripheralSet::replan() {
    next_ = next_event();
    request();
}

void PeripheralSet::advance(uint64_t now) {
    settle(now);
    request();  // the core forgets its request when it calls advance()
}

bool PeripheralSet::sfr_read(uint8_t addr, uint64_t now, uint8_t *value) {
    const bool sbuf = addr == sfr::SBUF0 || addr == sfr::SBUF1;
    if (!sbuf && !Timers::handles(addr)) return false;
    settle(now);
    *value = sbuf ? uart(addr == sfr::SBUF0 ? 0 : 1).read_sbuf() : timers_.read(addr, now);
    return true;
}

bool PeripheralSet::sfr_write(uint8_t addr, uint8_t value, uint64_t now) {
    const bool sbuf = addr == sfr::SBUF0 || addr == sfr::SBUF1;
    if (!sbuf && !Timers::handles(addr)) return false;
    settle(now);
    if (sbuf)
        uart(addr == sfr::SBUF0 ? 0 : 1).write_sbuf(value, now);
    else
        timers_.write(addr, value, now);
    replan();
    return true;
}

bool PeripheralSet::xdata_read(uint16_t addr, uint64_t now, uint8_t *value) {
    if (Ports::handles(addr)) {
        *value = ports_.read(addr);
        return true;
    }
    if (!I2c::handles(addr)) return false;
    settle(now);
    *value = i2c_.read(addr, now);
    replan();
    return true;
}

bool PeripheralSet::xdata_write(uint16_t addr, uint8_t value, uint64_t now) {
    if (Ports::handles(addr)) {
        ports_.write(addr, value, now);
        return true;
    }
    if (!I2c::handles(addr)) return false;
    settle(now);
    i2c_.write(addr, value, now);
    replan();
    return true;
}

}  // namespace vendlink::sim
