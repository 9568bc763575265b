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

// The others may run on an asleep member's word only as far as nothing can
// reach it: a character of another member lands a latency after that
// member's own moment, and the asleep one would act on it there.
TEST(ClockGroup, AnAsleepMemberCountsNoFurtherThanACharacterLatencyBeyondTheOthers) {
    ClockGroup group;
    const int driver = group.join(kLead, [] {});
    const int other = group.join(0, [] {});
    // The wall clock far beyond every moment used below.
    group.rebase(std::chrono::steady_clock::now() - std::chrono::seconds(1), 0);
    group.publish(other, 200'000);
    group.sleep(driver, 100'000, ClockGroup::kNoConstraint - 1);
    EXPECT_EQ(group.limit(other), 200'000u + ClockGroup::kCharacterLatency);
    group.publish(other, 300'000);
    EXPECT_EQ(group.limit(other), 300'000u + ClockGroup::kCharacterLatency);
}

// A member that falls behind the wall clock makes the whole group slip -
// but never back below what the others were granted on an asleep member's
// word: its next request, stamped at the new "now", would reach them in
// their past.
TEST(ClockGroup, ASlipNeverMapsTheGroupBackBelowWhatWasGranted) {
    ClockGroup group;
    const int driver = group.join(kLead, [] {});
    const int other = group.join(0, [] {});
    const auto now = std::chrono::steady_clock::now();
    group.rebase(now - std::chrono::milliseconds(100), 0);  // now is about 4'800'000
    group.publish(other, 4'000'000);
    group.sleep(driver, 1'000'000, 4'500'000);
    const uint64_t granted = group.limit(other);
    EXPECT_GT(granted, 1'000'000u);
    // The driver slips: its own clock (1'000'000) would be "now".
    group.rebase(now, 1'000'000);
    EXPECT_GE(group.clock_at(now), granted);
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
