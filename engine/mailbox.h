// A one-slot mailbox of one packet (at most 64 bytes) between two threads.
// Storing replaces a packet that was not taken yet; taking empties it.  Each
// hand-off is whole: a taker never sees a half-stored packet.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace vendlink {

class Mailbox {
public:
    static constexpr uint32_t kCapacity = 64;

    // Stores a packet of 1 to 64 bytes (longer ones are cut to 64).
    void store(const uint8_t *data, uint32_t length) {
        if (length == 0) return;
        if (length > kCapacity) length = kCapacity;
        {
            std::lock_guard lock(mutex_);
            std::memcpy(bytes_, data, length);
            length_ = length;
        }
        cv_.notify_all();
    }

    // Stores only into an empty mailbox; false when a packet still waits.
    bool store_if_empty(const uint8_t *data, uint32_t length) {
        if (length == 0) return false;
        if (length > kCapacity) length = kCapacity;
        {
            std::lock_guard lock(mutex_);
            if (length_ != 0) return false;
            std::memcpy(bytes_, data, length);
            length_ = length;
        }
        cv_.notify_all();
        return true;
    }

    // Copies the packet into `buffer` (64 bytes) and empties the mailbox;
    // returns its length, 0 when empty.
    uint32_t take(uint8_t *buffer) {
        uint32_t n;
        {
            std::lock_guard lock(mutex_);
            n = length_;
            if (n) {
                std::memcpy(buffer, bytes_, n);
                ++takes_;
            }
            length_ = 0;
        }
        if (n) cv_.notify_all();  // a store waiting for the slot may go on
        return n;
    }

    // Packets taken so far, and whether one waits now: read together, so
    // that a packet stored and then taken is counted in one or the other.
    uint64_t takes(bool *waiting) const {
        std::lock_guard lock(mutex_);
        *waiting = length_ != 0;
        return takes_;
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return length_ == 0;
    }

    // Waits until a packet is there, wake() is called or the time is up.
    void wait(std::chrono::microseconds timeout) {
        std::unique_lock lock(mutex_);
        const uint64_t seen = wakes_;
        cv_.wait_for(lock, timeout, [&] { return length_ != 0 || wakes_ != seen; });
    }

    // Waits, with no time limit, until a packet is there or `go_on` is
    // false.  The flag is read under the mailbox's lock: a stopper that
    // clears it and then calls wake() (which takes the lock) is never
    // missed - either the waiter reads the flag cleared, or it is already
    // waiting when the wake comes.  A packet stored between the waiter's
    // last take() and this call is seen at once, for the same reason.
    void wait_for_packet(const std::atomic<bool> &go_on) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return length_ != 0 || !go_on.load(std::memory_order_acquire); });
    }

    // Waits until the mailbox is empty, wake() is called or the time is up;
    // true when it is empty.
    bool wait_empty(std::chrono::microseconds timeout) {
        std::unique_lock lock(mutex_);
        const uint64_t seen = wakes_;
        cv_.wait_for(lock, timeout, [&] { return length_ == 0 || wakes_ != seen; });
        return length_ == 0;
    }

    void wake() {
        {
            std::lock_guard lock(mutex_);
            ++wakes_;
        }
        cv_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    uint32_t length_ = 0;
    uint64_t wakes_ = 0;
    uint64_t takes_ = 0;
    uint8_t bytes_[kCapacity] = {};
};

}  // namespace vendlink
