#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/role_thread.h"

using namespace vendlink;
using namespace std::chrono_literals;

namespace {

class Probe : public RoleThread {
public:
    bool init_result = true;
    unsigned timer_ms = 0;
    std::atomic<int> idle_calls{0}, ticks{0}, exits{0};
    std::atomic<int> idle_work{0};  // units of idle work waiting
    std::atomic<int> slow_tick_ms{0};
    std::mutex mutex;
    std::vector<uint32_t> messages;
    std::vector<std::chrono::steady_clock::time_point> tick_times;

protected:
    bool InitInstance() override {
        if (timer_ms) SetTimer(timer_ms);
        return init_result;
    }
    int ExitInstance(int code) override {
        ++exits;
        return code + 100;
    }
    bool OnIdle() override {
        ++idle_calls;
        if (idle_work.load() == 0) return false;
        --idle_work;
        return true;
    }
    void OnTimer() override {
        {
            std::lock_guard lock(mutex);
            tick_times.push_back(std::chrono::steady_clock::now());
        }
        ++ticks;
        if (slow_tick_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(slow_tick_ms.load()));
    }
    void OnThreadMessage(uint32_t m, uint32_t, uint32_t) override {
        std::lock_guard lock(mutex);
        messages.push_back(m);
    }
};

}  // namespace

TEST(RoleThread, MessagesInOrderThenQuitRunsTheExitStep) {
    auto t = std::make_shared<Probe>();
    ASSERT_TRUE(t->CreateThread());
    EXPECT_FALSE(t->CreateThread());  // one thread per object
    for (uint32_t m = 0x400; m < 0x410; ++m) t->PostThreadMessage(m);
    t->PostThreadMessage(WM_QUIT, 7);
    t->PostThreadMessage(0x999);  // after the quit: never dispatched
    ASSERT_TRUE(t->WaitForEnd(5s));
    EXPECT_EQ(t->exits, 1);
    EXPECT_EQ(t->ExitCode(), 107);
    std::vector<uint32_t> expected;
    for (uint32_t m = 0x400; m < 0x410; ++m) expected.push_back(m);
    EXPECT_EQ(t->messages, expected);
    EXPECT_FALSE(t->PostThreadMessage(0x400));  // ended
}

TEST(RoleThread, FailedStartGoesStraightToTheExitStep) {
    auto t = std::make_shared<Probe>();
    t->init_result = false;
    ASSERT_TRUE(t->CreateThread());
    ASSERT_TRUE(t->WaitForEnd(5s));
    EXPECT_EQ(t->exits, 1);
    EXPECT_EQ(t->idle_calls, 0);
}

TEST(RoleThread, IdleStepRunsUntilItReportsNoWorkThenSleeps) {
    auto t = std::make_shared<Probe>();
    t->idle_work = 3;
    ASSERT_TRUE(t->CreateThread());
    // The first idle pass runs at start and takes all three units, plus one
    // call that finds nothing.
    for (int i = 0; i < 500 && t->idle_calls < 4; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(t->idle_calls, 4);  // asleep: no spinning
    t->idle_work = 1;
    t->NotifyIdleWork();
    for (int i = 0; i < 500 && t->idle_calls < 6; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(t->idle_calls, 6);
    t->PostThreadMessage(WM_QUIT);
    ASSERT_TRUE(t->WaitForEnd(5s));
}

TEST(RoleThread, TimerTicksReachTheThreadWithoutPilingUp) {
    auto t = std::make_shared<Probe>();
    t->timer_ms = 5;
    t->slow_tick_ms = 100;  // the first tick takes twenty periods
    ASSERT_TRUE(t->CreateThread());
    for (int i = 0; i < 5000 && t->ticks < 4; ++i) {
        std::this_thread::sleep_for(1ms);
        if (t->ticks >= 1) t->slow_tick_ms = 0;
    }
    t->PostThreadMessage(WM_QUIT);
    ASSERT_TRUE(t->WaitForEnd(5s));
    std::lock_guard lock(t->mutex);
    ASSERT_GE(t->tick_times.size(), 4u);
    // The ticks that fell due during the slow one collapse into one: the
    // next ticks come a period apart again, not in a burst.
    EXPECT_GE(t->tick_times[3] - t->tick_times[1], 8ms);
}

TEST(RoleThread, ObjectLivesUntilItsThreadEnds) {
    std::weak_ptr<Probe> weak;
    {
        auto t = std::make_shared<Probe>();
        weak = t;
        ASSERT_TRUE(t->CreateThread());
    }
    ASSERT_FALSE(weak.expired());  // the running thread holds it
    auto t = weak.lock();
    t->PostThreadMessage(WM_QUIT);
    ASSERT_TRUE(t->WaitForEnd(5s));
    t.reset();
    for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired());
}
