// The clock group that keeps boxes of one process in lockstep: how far a
// member may run, given where the others are, asleep or awake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sim/box/clock_group.h"

namespace vendlink::sim::test {
namespace {

constexpr uint64_t kLead = 96'000;  // 2 ms

TEST(ClockGroup, AMemberRunsAsFarAsTheOthersHaveComePlusItsLead) {
    ClockGroup group;
    const int driver = group.join(kLead, [] {});
    const int other = group.join(0, [] {});
    group.publish(driver, 1'000'000);
    group.publish(other, 500'000);
    EXPECT_EQ(group.limit(driver), 500'000u + kLead);
    EXPECT_EQ(group.limit(other), 1'000'000u);
    // Unplugged: it puts nothing on a line, so it holds nobody back.
    group.publish(other, ClockGroup::kNoConstraint);
    EXPECT_EQ(group.limit(driver), ClockGroup::kNoConstraint);
    group.leave(other);
    EXPECT_EQ(group.limit(driver), ClockGroup::kNoConstraint);
}

TEST(ClockGroup, ASleepingMemberCountsUpToItsNextEventUntilSomethingReachesIt) {
    ClockGroup group;
    const int driver = group.join(kLead, [] {});
    const int other = group.join(0, [] {});
    // Let the wall clock pass the moments used below.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    group.sleep(other, 1'000, 50'000);
    EXPECT_EQ(group.limit(driver), 50'000u + kLead);
    // A character that reaches it at 20'000 is acted on from then on.
    group.wake(other, 20'000);
    EXPECT_EQ(group.limit(driver), 20'000u + kLead);
    // Awake again, it counts where its chip is.
    group.publish(other, 5'000);
    EXPECT_EQ(group.limit(driver), 5'000u + kLead);
    // A wake of an awake member changes nothing.
    group.wake(other, 0);
    EXPECT_EQ(group.limit(driver), 5'000u + kLead);
}

TEST(ClockGroup, AHeldMemberWakesTheOneBehindAndGoesOnWhenItHasCaughtUp) {
    ClockGroup group;
    std::atomic<int> kicks{0};
    std::thread woken;  // the other member's thread, once kicked
    const int driver = group.join(kLead, [] {});
    int other = 0;
    other = group.join(0, [&] {
        // Its thread wakes and runs its chip as far as the driver.
        if (kicks++ == 0) woken = std::thread([&] { group.publish(other, 2'000'000); });
    });
    group.publish(other, 100);
    group.publish(driver, 100 + kLead);
    // Generous: only a machine that stalls this thread for a minute ends
    // the wait by its time-out (and then the check below tells).
    group.wait_for_others(driver, 100 + kLead, std::chrono::minutes(1));
    EXPECT_GE(kicks.load(), 1);
    EXPECT_GT(group.limit(driver), 100 + kLead);
    woken.join();
    group.leave(other);
}

}  // namespace
}  // namespace vendlink::sim::test
