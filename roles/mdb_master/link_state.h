// Whether a peripheral answers: online while it answers, offline after too
// many unanswered commands in a row; offline, it is tried once in every
// retry period + 1 turns (its driver starting over each time), and one
// answer brings it back.
#pragma once

#include <cstdint>

namespace vendlink {

class LinkState {
public:
    static constexpr uint32_t kOffline = 0xFFFFFFFF;
    enum class Send : int8_t { skip = 0, send = 1, reset_then_send = -1 };

    void Init(uint32_t fail_limit, uint32_t retry_period) {
        fail_limit_ = fail_limit;
        retry_period_ = retry_period;
    }
    bool IsOnline() const { return online_; }
    uint32_t failures() const { return failures_; }

    // Before a command: send it, skip it, or reset the driver and send.
    Send CheckSend() {
        if (failures_ != kOffline) return Send::send;
        if (skips_ < retry_period_) {
            ++skips_;
            return Send::skip;
        }
        skips_ = 0;
        return Send::reset_then_send;
    }
    // After the wait for an answer of `length` bytes (0: none); true when
    // one came.
    bool Update(uint32_t length) {
        if (length != 0) {
            failures_ = 0;
            online_ = true;
            return true;
        }
        if (failures_ < fail_limit_) {
            ++failures_;
        } else if (failures_ != kOffline) {
            failures_ = kOffline;
            online_ = false;
        }
        return false;
    }

private:
    bool online_ = true;
    uint32_t failures_ = 0;
    uint32_t fail_limit_ = 10;
    uint32_t skips_ = 0;
    uint32_t retry_period_ = 10;
};

}  // namespace vendlink
