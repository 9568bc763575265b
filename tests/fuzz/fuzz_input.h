// What the fuzz targets share: the input read as a stream of fields, and a
// check that ends the run loudly when an invariant breaks.
//
// The reader never fails: past the end every number reads as 0 and every
// byte string is empty, so a target just loops while input is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vendlink::fuzz {

using Bytes = std::vector<uint8_t>;

class Input {
public:
    Input(const uint8_t *data, size_t size) : at_(data), end_(data + size) {}

    bool empty() const { return at_ == end_; }
    size_t left() const { return static_cast<size_t>(end_ - at_); }

    uint8_t u8() { return at_ == end_ ? 0 : *at_++; }
    // Little-endian.  (One statement per read: the operands of | are
    // evaluated in no fixed order, and an input must mean the same to
    // every compiler.)
    uint16_t u16() {
        const uint8_t low = u8();
        return static_cast<uint16_t>(low | u8() << 8);
    }
    uint32_t u32() {
        const uint16_t low = u16();
        return low | uint32_t{u16()} << 16;
    }
    uint64_t u64() {
        const uint32_t low = u32();
        return low | uint64_t{u32()} << 32;
    }
    bool flag() { return (u8() & 1) != 0; }

    // The next `n` bytes (fewer at the end) in a buffer of exactly their
    // size, so that AddressSanitizer sees a read past a packet's end even
    // when more input follows it.
    Bytes bytes(size_t n) {
        if (n > left()) n = left();
        Bytes out(at_, at_ + n);
        at_ += n;
        return out;
    }

private:
    const uint8_t *at_;
    const uint8_t *end_;
};

[[noreturn]] inline void check_failed(const char *file, int line, const char *what) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
    std::abort();
}

}  // namespace vendlink::fuzz

// An invariant of the code under test; abort() makes libFuzzer keep the input.
#define FUZZ_CHECK(cond) \
    ((cond) ? static_cast<void>(0) : ::vendlink::fuzz::check_failed(__FILE__, __LINE__, #cond))
// A place the code under test must never reach.
#define FUZZ_FAIL(what) ::vendlink::fuzz::check_failed(__FILE__, __LINE__, what)
