// The word through which a device driver's exports hand a request to the
// role thread.  Low byte: the request (0 = idle); the bits above: a count
// that every export bumps.  The role thread reads the word when a step
// starts, and when its exchange ends puts the word back to idle - or to its
// own next step - only if the word is still the one it started with, so a
// request stored while the bus was busy (even one of the same kind, such
// as a second dispense) is never swallowed.
#pragma once

#include <atomic>
#include <cstdint>

namespace vendlink {

class RequestWord {
public:
    static constexpr uint32_t kMask = 0xFF;
    static constexpr uint32_t kIdle = 0;

    static uint32_t request_of(uint32_t word) { return word & kMask; }

    // Client threads: parameters are stored already; publishing the word
    // hands them over.
    void request(uint32_t request) {
        uint32_t word = word_.load(std::memory_order_relaxed);
        uint32_t next;
        do {
            next = ((word & ~kMask) + (kMask + 1)) | (request & kMask);
        } while (!word_.compare_exchange_weak(word, next, std::memory_order_release,
                                              std::memory_order_relaxed));
    }

    // Role thread.
    uint32_t load() const { return word_.load(std::memory_order_acquire); }
    // Back to idle, unless an export stored a request since `started`.
    void finish(uint32_t started) { replace(started, kIdle); }
    // The role thread's own next step in place of `started`; false (and
    // nothing changed) when an export stored a request meanwhile: that one
    // goes first.
    bool replace(uint32_t started, uint32_t request) {
        return word_.compare_exchange_strong(started, (started & ~kMask) | (request & kMask),
                                             std::memory_order_acq_rel);
    }

private:
    std::atomic<uint32_t> word_{kIdle};
};

}  // namespace vendlink
