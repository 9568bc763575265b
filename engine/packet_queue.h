// A bounded first-in first-out queue of packets (at most 64 bytes each)
// between two threads.  For a role whose box forwards messages without
// waiting for the host to have read the last one: every message counts,
// and a one-slot mailbox would let a message that follows closely replace
// one the role thread has not taken yet.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "engine/mailbox.h"

namespace vendlink {

class PacketQueue {
public:
    static constexpr uint32_t kDepth = 16;

    // Appends a packet of 1 to 64 bytes (longer ones are cut to 64).  A full
    // queue - its taker has stopped taking - drops its oldest packet and
    // counts it.
    void push(const uint8_t *data, uint32_t length) {
        if (length == 0) return;
        if (length > Mailbox::kCapacity) length = Mailbox::kCapacity;
        std::lock_guard lock(mutex_);
        if (count_ == kDepth) {
            head_ = (head_ + 1) % kDepth;
            --count_;
            ++dropped_;
        }
        Slot &s = slots_[(head_ + count_) % kDepth];
        std::memcpy(s.bytes, data, length);
        s.length = length;
        ++count_;
    }

    // Copies the oldest packet into `buffer` (64 bytes) and removes it;
    // returns its length, 0 when empty.
    uint32_t pop(uint8_t *buffer) {
        std::lock_guard lock(mutex_);
        if (count_ == 0) return 0;
        const Slot &s = slots_[head_];
        std::memcpy(buffer, s.bytes, s.length);
        head_ = (head_ + 1) % kDepth;
        --count_;
        return s.length;
    }

    uint64_t dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    struct Slot {
        uint8_t bytes[Mailbox::kCapacity];
        uint32_t length;
    };
    mutable std::mutex mutex_;
    std::array<Slot, kDepth> slots_{};
    uint32_t head_ = 0, count_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace vendlink
