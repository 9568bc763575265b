// A 256-byte serial EEPROM on the controller's I2C bus at 0xA0 (write) /
// 0xA1 (read), 24C02-like:
//  - write: address byte, one word address byte, then data bytes into a
//    16-byte page latch (the word address wraps inside its 16-byte page);
//    the STOP that ends a transfer with data starts the internal write
//    cycle.  A repeated START instead of the STOP drops the latched data
//    (the word address stays, as in a random read).
//  - read: bytes from the word address on, wrapping at 256.
//  - write cycle: 5 ms of emulated clock from that STOP; meanwhile the part
//    acknowledges nothing (a transfer right after a write fails with
//    ACK = 0).  The data reach the memory, and the backing file, when the
//    cycle ends.
//  - absent (set_present(false)): an empty place on the board.  Nothing
//    pulls the data line low for the address byte, so the part's address
//    reads as not acknowledged and every transfer ends there; the
//    contents are kept for when it is present again.
//  - contents: in memory, or in a file the caller names (open()).  A blank
//    part reads 0xFF; a missing file is a blank part (the file appears at
//    the first completed write); a file of another size than 256 bytes is
//    refused.  The file is rewritten (through a temporary and a rename)
//    after each completed write cycle.
#pragma once

#include <cstdint>
#include <string>

#include "sim/ezusb/i2c.h"

namespace vendlink::sim {

class Eeprom final : public I2cDevice {
public:
    static constexpr int kSize = 256;
    static constexpr int kPageSize = 16;
    static constexpr uint8_t kAddress = 0xA0;               // address byte for writing
    static constexpr uint64_t kWriteCycleClocks = 240'000;  // 5 ms at 48 MHz
    static constexpr uint64_t kNever = UINT64_MAX;

    enum class Result { ok, bad_size, io_error };

    Eeprom();
    ~Eeprom() override;  // finishes a write cycle still running (flush())
    Eeprom(const Eeprom &) = delete;
    Eeprom &operator=(const Eeprom &) = delete;

    // Loads the contents from `path` and writes them back there from now
    // on (a write cycle still running is finished first, into the old
    // file).  On bad_size or io_error nothing else changes (contents and
    // file binding stay as they were).
    Result open(const std::string &path);
    // Stops writing to the file (contents stay).
    void close() { path_.clear(); }
    const std::string &path() const { return path_; }

    // Direct access for tests and set-up (no bus timing, no file write).
    uint8_t *contents() { return mem_; }
    const uint8_t *contents() const { return mem_; }
    void fill(uint8_t value);

    void set_present(bool present) { present_ = present; }
    bool present() const { return present_; }

    bool busy(uint64_t now) const { return now < cycle_end_; }
    // Ends the write cycle when its time has come.
    void process(uint64_t now);
    uint64_t next_event() const { return cycle_pending_ ? cycle_end_ : kNever; }
    // Completes a running write cycle now, whatever the clock.
    void flush();

    // Result of the last write-back to the file (ok when there is none).
    Result last_save() const { return last_save_; }
    uint64_t write_cycles() const { return write_cycles_; }

    // I2cDevice
    bool i2c_address(uint8_t address_byte, uint64_t now) override;
    bool i2c_write(uint8_t byte, uint64_t now) override;
    uint8_t i2c_read(uint64_t now) override;
    void i2c_stop(uint64_t now) override;
    void i2c_abort() override;

private:
    void commit();
    Result save() const;

    uint8_t mem_[kSize];
    std::string path_;

    // Bus side.
    bool present_ = true;
    bool selected_ = false;  // addressed in the current transfer
    bool writing_ = false;
    bool have_word_ = false;  // the word address byte has come
    uint8_t pointer_ = 0;     // word address counter

    // Page latch.
    uint8_t latch_[kPageSize] = {};
    bool latched_[kPageSize] = {};
    uint8_t page_ = 0;  // first word address of the latched page
    bool latch_used_ = false;

    // Write cycle.
    bool cycle_pending_ = false;
    uint64_t cycle_end_ = 0;  // kept after the commit: busy() looks at it
    Result last_save_ = Result::ok;
    uint64_t write_cycles_ = 0;
};

}  // namespace vendlink::sim
