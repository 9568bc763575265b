// A clock for the role threads' timers that only the test moves on: a tick
// falls due when the test says, however loaded the machine is, so that a
// test can run a role's cycle one tick at a time and see what each tick
// did.  One at a time per process; it is in force while the object lives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "engine/role_thread.h"

namespace vendlink::test {

class TestTimerClock {
public:
    TestTimerClock() { set_timer_clock_for_testing(&now); }
    ~TestTimerClock() { set_timer_clock_for_testing(nullptr); }
    TestTimerClock(const TestTimerClock &) = delete;
    TestTimerClock &operator=(const TestTimerClock &) = delete;

    // How often a role thread has looked at the clock so far.  Taken before
    // a role starts, a larger value later shows that its timer is set.
    static uint64_t reads() { return reads_.load(); }

    // Moves the clock on by `by` and returns once the role thread has run
    // the tick that fell due, if one did: it reads the clock once per pass
    // of its loop, so the second read after the move saw the new time and
    // the third comes after that pass's tick.  false when no role thread
    // read the clock for a long time (none runs).
    static bool advance(std::chrono::milliseconds by) {
        ns_.fetch_add(std::chrono::nanoseconds(by).count());
        const uint64_t seen = reads_.load();
        for (int i = 0; i < 20000 && reads_.load() < seen + 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return reads_.load() >= seen + 3;
    }

private:
    static std::chrono::steady_clock::time_point now() {
        const std::chrono::steady_clock::time_point t{std::chrono::nanoseconds(ns_.load())};
        reads_.fetch_add(1);
        return t;
    }

    static inline std::atomic<int64_t> ns_{0};
    static inline std::atomic<uint64_t> reads_{0};
};

}  // namespace vendlink::test
