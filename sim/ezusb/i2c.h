// The controller's I2C master: I2CS (0x7FA5) and I2DAT (0x7FA6) in XDATA,
// interrupt flag I2CINT = EXIF bit 5.  Bytes take their bus time at
// 100 kHz (9 SCL clocks = 90 us, the START of an address byte included);
// a STOP takes one SCL period (10 us).
//
// I2CS bits: b7 START, b6 STOP, b5 LASTRD, b4 ID1, b3 ID0, b2 BERR, b1 ACK,
// b0 DONE.  What is modelled (this is how the firmware drives it):
//  - START is set by writing it (a 0 written does not clear it); the next
//    I2DAT write then sends START (or a repeated START) and the byte as an
//    address.  Setting START also clears BERR.
//  - Each further I2DAT write in a write transfer sends a data byte.  When
//    a byte is done: DONE = 1, ACK = the addressed device acknowledged (0 if
//    none did), I2CINT set.
//  - STOP is set by writing it and reads 1 until the stop condition is on
//    the bus: set during a byte it follows that byte, otherwise it goes out
//    at once.  When it is done, LASTRD is cleared and the bus is free.
//  - LASTRD is a plain read/write bit until that STOP.
//  - Read transfer (address byte with bit 0 = 1): the first I2DAT read is a
//    dummy that starts clocking in the first byte.  Every read returns the
//    last byte received and starts the next one, unless the last byte came
//    in while LASTRD was 1 (the master NAKed it: the device stops sending)
//    or STOP is set.  A read while a STOP goes out just returns the byte.
//  - DONE is cleared by an I2DAT access that starts something or reads a
//    byte outside a STOP (not by a bus error, not during a STOP).
//  - I2CINT is set when a byte is done (DONE), never for a STOP.
//  - BERR is set (and the access otherwise ignored) by an I2DAT write while
//    a byte or a STOP is on the bus, an I2DAT access while a byte is on the
//    bus, a data write with no transfer started, and a write in a read
//    transfer.
//  - ID1/ID0 read 0.
// Not modelled: clock stretching, arbitration, bus timing below the byte.
#pragma once

#include <cstdint>

namespace vendlink::sim {

class CoreLink;

// A device on the I2C bus.  Calls happen at the clock where the byte's
// acknowledge bit is on the bus.
class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // START (or repeated START) with this address byte (7-bit address << 1,
    // bit 0 = read).  Every device sees it; returns true to acknowledge.
    virtual bool i2c_address(uint8_t address_byte, uint64_t now) = 0;
    // A data byte after this device acknowledged a write address.
    virtual bool i2c_write(uint8_t byte, uint64_t now) = 0;
    // The next byte of a read transfer from this device.
    virtual uint8_t i2c_read(uint64_t now) = 0;
    // A STOP condition (every device sees it).
    virtual void i2c_stop(uint64_t now) = 0;
    // The controller was reset in the middle of whatever it did.
    virtual void i2c_abort() = 0;
};

class I2c {
public:
    static constexpr uint16_t kI2cs = 0x7FA5, kI2dat = 0x7FA6;
    static constexpr uint64_t kByteClocks = 4320;  // 90 us at 48 MHz
    static constexpr uint64_t kStopClocks = 480;   // 10 us
    static constexpr uint8_t kStart = 0x80, kStop = 0x40, kLastRd = 0x20, kBerr = 0x04, kAck = 0x02,
                             kDone = 0x01;
    static constexpr uint8_t kI2cInt = 0x20;  // EXIF
    static constexpr int kMaxDevices = 4;
    static constexpr uint64_t kNever = UINT64_MAX;

    explicit I2c(CoreLink &core);

    // Controller state cleared, the bus released (devices get i2c_abort).
    void reset();
    // Puts a device on the bus; false when kMaxDevices are there already.
    bool attach(I2cDevice *device);

    static bool handles(uint16_t addr) { return addr == kI2cs || addr == kI2dat; }
    uint8_t read(uint16_t addr, uint64_t now);
    void write(uint16_t addr, uint8_t value, uint64_t now);

    void process(uint64_t now);
    uint64_t next_event() const { return op_ == Op::none ? kNever : op_end_; }

    uint64_t bus_errors() const { return bus_errors_; }

private:
    enum class Op : uint8_t { none, address, write, read, stop };

    void start_op(Op op, uint64_t now, uint64_t clocks);
    void finish_op();
    void bus_error();

    CoreLink &core_;
    I2cDevice *devices_[kMaxDevices] = {};
    int device_count_ = 0;

    Op op_ = Op::none;
    uint64_t op_end_ = 0;
    uint8_t tx_ = 0;     // byte going out
    uint8_t rx_ = 0xFF;  // last byte received
    bool start_pending_ = false, stop_pending_ = false, lastrd_ = false;
    bool berr_ = false, ack_ = false, done_ = false;
    bool bus_owned_ = false;    // between START and the end of STOP
    bool reading_ = false;      // read transfer
    bool dummy_read_ = false;   // the read that starts the first byte is due
    bool last_nacked_ = false;  // the last byte received was the last one
    I2cDevice *selected_ = nullptr;
    uint64_t bus_errors_ = 0;
};

}  // namespace vendlink::sim
