#include "sim/ezusb/i2c.h"

#include "sim/ezusb/peripheral_set.h"

namespace vendlink::sim {

I2c::I2c(CoreLink &core) : core_(core) {}

bool I2c::attach(I2cDevice *device) {
    if (device == nullptr || device_count_ == kMaxDevices) return false;
    devices_[device_count_++] = device;
    return true;
}

void I2c::reset() {
    for (int i = 0; i < device_count_; ++i) devices_[i]->i2c_abort();
    op_ = Op::none;
    op_end_ = 0;
    tx_ = 0;
    rx_ = 0xFF;
    start_pending_ = stop_pending_ = lastrd_ = false;
    berr_ = ack_ = done_ = false;
    bus_owned_ = reading_ = dummy_read_ = last_nacked_ = false;
    selected_ = nullptr;
    core_.sfr(sfr::EXIF) &= static_cast<uint8_t>(~kI2cInt);
}

void I2c::start_op(Op op, uint64_t now, uint64_t clocks) {
    op_ = op;
    op_end_ = now + clocks;
}

void I2c::bus_error() {
    berr_ = true;
    ++bus_errors_;
}

uint8_t I2c::read(uint16_t addr, uint64_t now) {
    if (addr == kI2cs) {
        return static_cast<uint8_t>((start_pending_ ? kStart : 0) |
                                    ((stop_pending_ || op_ == Op::stop) ? kStop : 0) |
                                    (lastrd_ ? kLastRd : 0) | (berr_ ? kBerr : 0) |
                                    (ack_ ? kAck : 0) | (done_ ? kDone : 0));
    }
    if (op_ == Op::stop) return rx_;
    if (op_ != Op::none) {
        bus_error();
        return rx_;
    }
    done_ = false;
    const uint8_t value = rx_;
    if (bus_owned_ && reading_ && !stop_pending_) {
        if (dummy_read_) {
            dummy_read_ = false;
            start_op(Op::read, now, kByteClocks);
        } else if (!last_nacked_) {
            start_op(Op::read, now, kByteClocks);
        }
    }
    return value;
}

void I2c::write(uint16_t addr, uint8_t value, uint64_t now) {
    if (addr == kI2cs) {
        if (value & kStart) {
            start_pending_ = true;
            berr_ = false;
        }
        lastrd_ = value & kLastRd;
        if ((value & kStop) && !stop_pending_ && op_ != Op::stop) {
            if (op_ == Op::none)
                start_op(Op::stop, now, kStopClocks);
            else
                stop_pending_ = true;
        }
        return;
    }
    if (op_ != Op::none) {
        bus_error();
        return;
    }
    bool address = false;
    if (start_pending_) {
        start_pending_ = false;
        bus_owned_ = true;
        address = true;
    } else if (!bus_owned_ || reading_) {
        bus_error();
        return;
    }
    done_ = false;
    tx_ = value;
    start_op(address ? Op::address : Op::write, now, kByteClocks);
}

void I2c::finish_op() {
    const uint64_t at = op_end_;
    const Op op = op_;
    op_ = Op::none;
    switch (op) {
        case Op::none: return;
        case Op::stop:
            for (int i = 0; i < device_count_; ++i) devices_[i]->i2c_stop(at);
            bus_owned_ = reading_ = dummy_read_ = last_nacked_ = false;
            stop_pending_ = lastrd_ = false;
            selected_ = nullptr;
            return;
        case Op::address:
            // Every device sees the address; the first that answers is the
            // one the transfer talks to.
            selected_ = nullptr;
            for (int i = 0; i < device_count_; ++i)
                if (devices_[i]->i2c_address(tx_, at) && selected_ == nullptr)
                    selected_ = devices_[i];
            ack_ = selected_ != nullptr;
            reading_ = tx_ & 1;
            dummy_read_ = reading_;
            last_nacked_ = false;
            break;
        case Op::write: ack_ = selected_ != nullptr && selected_->i2c_write(tx_, at); break;
        case Op::read:
            rx_ = selected_ != nullptr ? selected_->i2c_read(at) : 0xFF;
            last_nacked_ = lastrd_;
            break;
    }
    done_ = true;
    core_.sfr(sfr::EXIF) |= kI2cInt;
    core_.irq_changed();
    if (stop_pending_) {
        stop_pending_ = false;
        start_op(Op::stop, at, kStopClocks);
    }
}

void I2c::process(uint64_t now) {
    while (op_ != Op::none && op_end_ <= now) finish_op();
}

}  // namespace vendlink::sim
