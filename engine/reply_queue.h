// Replies a peripheral role has prepared, in order, waiting for the role's
// one-slot outgoing mailbox.  The box holds one reply until the controller
// collects it and the writer holds the next one until the box takes it, so
// a client that answers twice in quick succession (approves a vend, then
// shows a text) finds the mailbox full: stored over, its first answer was
// lost.  Here each reply waits its turn and moves into the mailbox only when
// that is empty - after a push, and whenever the writer has taken the one
// before it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

#include "engine/mailbox.h"

namespace vendlink {

class ReplyQueue {
public:
    // Adds a packet (1 to 64 bytes) behind the others and moves the first
    // into `mailbox` if it is free; false (and nothing kept) when `limit`
    // packets wait already.
    bool push(Mailbox &mailbox, const uint8_t *data, uint32_t length, size_t limit) {
        if (length == 0 || length > Mailbox::kCapacity) return false;
        std::lock_guard lock(mutex_);
        if (waiting_.size() >= limit) return false;
        Packet p;
        std::memcpy(p.bytes.data(), data, length);
        p.length = length;
        waiting_.push_back(p);
        feed_locked(mailbox);
        return true;
    }

    // Moves the first waiting packet into `mailbox` if it is free.  Under
    // the queue's lock, so that two feeders cannot swap two packets.
    void feed(Mailbox &mailbox) {
        std::lock_guard lock(mutex_);
        feed_locked(mailbox);
    }

    // Drops the packets still waiting (not the one in the mailbox).
    void clear() {
        std::lock_guard lock(mutex_);
        waiting_.clear();
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }

private:
    struct Packet {
        std::array<uint8_t, Mailbox::kCapacity> bytes{};
        uint32_t length = 0;
    };

    void feed_locked(Mailbox &mailbox) {
        if (!waiting_.empty() && mailbox.store_if_empty(waiting_.front().bytes.data(), waiting_.front().length))
            waiting_.pop_front();
    }

    mutable std::mutex mutex_;
    std::deque<Packet> waiting_;
};

}  // namespace vendlink
