// The one-slot mailbox's untimed wait, on which an idle writer sleeps: it
// must end for every packet stored and for every stop, whatever the order
// of the waiter's last look and the other thread's store or stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "engine/mailbox.h"

using namespace vendlink;
using namespace std::chrono_literals;

namespace {

// The two orders a waiter can meet in one thread: what happened between
// its last take() and the wait is seen by the wait itself (were it not, the
// call would never return).
TEST(Mailbox, WaitSeesAStoreOrAStopThatCameBeforeIt) {
    Mailbox box;
    std::atomic<bool> run{true};
    uint8_t buffer[Mailbox::kCapacity];
    EXPECT_EQ(box.take(buffer), 0u);
    const uint8_t packet[2] = {0x42, 0x00};
    box.store(packet, 2);
    box.wait_for_packet(run);
    EXPECT_EQ(box.take(buffer), 2u);

    run.store(false);
    box.wake();
    box.wait_for_packet(run);
    EXPECT_EQ(box.take(buffer), 0u);
}

// A writer's loop against another thread that stores packets and then
// stops it, at random moments, so that stores and the stop fall before,
// during and after the waiter's looks.  Every packet is taken and the loop
// ends; a lost wake-up would leave it asleep.
TEST(Mailbox, WaiterTakesEveryPacketAndEndsAtTheStop) {
    const uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 200; ++round) {
        Mailbox box;
        std::atomic<bool> run{true};
        std::atomic<uint32_t> taken{0};
        std::thread waiter([&] {
            uint8_t buffer[Mailbox::kCapacity];
            while (run.load(std::memory_order_acquire)) {
                if (box.take(buffer)) {
                    taken.fetch_add(1);
                    continue;
                }
                box.wait_for_packet(run);
            }
        });
        const uint32_t packets = static_cast<uint32_t>(rng() % 4);
        for (uint32_t i = 0; i < packets; ++i) {
            if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
            const uint8_t packet[1] = {static_cast<uint8_t>(i)};
            while (!box.store_if_empty(packet, 1)) std::this_thread::yield();
        }
        // Each packet is taken before the stop (the waiter alone empties
        // the mailbox); then the stop, as the role's stop sequence does it.
        while (!box.empty()) std::this_thread::yield();
        if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
        run.store(false, std::memory_order_release);
        box.wake();
        auto ended = std::async(std::launch::async, [&] { waiter.join(); });
        if (ended.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "round " << round << ": the stop's wake-up was lost";
            box.wake();  // a second one lets the test end
        }
        ended.wait();
        EXPECT_EQ(taken.load(), packets) << "round " << round;
    }
}

}  // namespace
