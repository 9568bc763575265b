#include "sim/ezusb/eeprom.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vendlink::sim {

Eeprom::Eeprom() { fill(0xFF); }

Eeprom::~Eeprom() { flush(); }

void Eeprom::fill(uint8_t value) { std::memset(mem_, value, sizeof mem_); }

Eeprom::Result Eeprom::open(const std::string &path) {
    flush();  // a write in progress belongs to the old contents
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        if (errno != ENOENT) return Result::io_error;
        fill(0xFF);
        path_ = path;
        return Result::ok;
    }
    uint8_t buf[kSize + 1];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return Result::io_error;
    if (n != kSize) return Result::bad_size;
    std::memcpy(mem_, buf, kSize);
    path_ = path;
    return Result::ok;
}

Eeprom::Result Eeprom::save() const {
    const std::string tmp = path_ + ".tmp";
    std::FILE *f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return Result::io_error;
    const bool written = std::fwrite(mem_, 1, kSize, f) == kSize;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || std::rename(tmp.c_str(), path_.c_str()) != 0) {
        std::remove(tmp.c_str());
        return Result::io_error;
    }
    return Result::ok;
}

void Eeprom::commit() {
    for (int i = 0; i < kPageSize; ++i)
        if (latched_[i]) mem_[page_ + i] = latch_[i];
    latch_used_ = false;
    cycle_pending_ = false;
    ++write_cycles_;
    if (!path_.empty()) last_save_ = save();
}

void Eeprom::process(uint64_t now) {
    if (cycle_pending_ && now >= cycle_end_) commit();
}

void Eeprom::flush() {
    if (cycle_pending_) commit();
}

bool Eeprom::i2c_address(uint8_t address_byte, uint64_t now) {
    process(now);
    selected_ = false;
    if (!present_ || busy(now)) return false;
    // Any START ends a write that had no STOP: its data are dropped.
    latch_used_ = false;
    if ((address_byte & 0xFE) != kAddress) return false;
    selected_ = true;
    writing_ = !(address_byte & 1);
    have_word_ = false;
    return true;
}

bool Eeprom::i2c_write(uint8_t byte, uint64_t) {
    if (!selected_ || !writing_) return false;
    if (!have_word_) {
        pointer_ = byte;
        have_word_ = true;
        return true;
    }
    if (!latch_used_) {
        latch_used_ = true;
        page_ = static_cast<uint8_t>(pointer_ & ~(kPageSize - 1));
        std::memset(latched_, 0, sizeof latched_);
    }
    const int slot = pointer_ & (kPageSize - 1);
    latch_[slot] = byte;
    latched_[slot] = true;
    pointer_ = static_cast<uint8_t>(page_ | ((slot + 1) & (kPageSize - 1)));
    return true;
}

uint8_t Eeprom::i2c_read(uint64_t) {
    if (!selected_ || writing_) return 0xFF;
    return mem_[pointer_++];
}

void Eeprom::i2c_stop(uint64_t now) {
    if (selected_ && writing_ && latch_used_) {
        cycle_pending_ = true;
        cycle_end_ = now + kWriteCycleClocks;
    }
    selected_ = false;
}

void Eeprom::i2c_abort() {
    selected_ = false;
    if (!cycle_pending_) latch_used_ = false;
}

}  // namespace vendlink::sim
