#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/last_error.h"
#include "engine/window_queue.h"
#include "vendlink.h"

namespace {

namespace win = vendlink::windows;

// Creates a window and destroys it at the end of the test unless released.
class OwnedWindow {
public:
    OwnedWindow() {
        EXPECT_EQ(WindowCreate(&handle_), 1u);
        EXPECT_NE(handle_, 0u);
    }
    ~OwnedWindow() {
        if (handle_ != 0) WindowDestroy(handle_);
    }
    OwnedWindow(const OwnedWindow &) = delete;
    OwnedWindow &operator=(const OwnedWindow &) = delete;

    uint32_t get() const { return handle_; }
    uint32_t release() {
        const uint32_t h = handle_;
        handle_ = 0;
        return h;
    }

private:
    uint32_t handle_ = 0;
};

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Blocks until `n` threads wait in the window, so that the wake-up under test
// really wakes a sleeping thread rather than one that has not yet slept.
void wait_for_waiters(uint32_t window, size_t n) {
    while (win::waiting_threads(window) < n)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs a call that must fail and returns the last-error value it left.
template <typename Call>
uint32_t error_of(Call call) {
    vendlink::set_last_error(0);
    EXPECT_EQ(call(), 0u);
    return vendlink::last_error();
}

TEST(WindowQueue, KeepsOrderAcrossPostsGrowthAndWrapAround) {
    OwnedWindow w;
    constexpr uint32_t total = 3000;
    uint32_t posted = 0;
    uint32_t taken = 0;
    WINDOW_MESSAGE msg{};
    // Bursts of 7 in, 5 out: the ring wraps and grows while its head is not
    // at the start; both posting paths feed the same queue.
    while (taken < total) {
        for (int i = 0; i < 7 && posted < total; ++i, ++posted) {
            if (posted % 2 == 0) {
                ASSERT_TRUE(win::post(w.get(), WM_READER_EVENT, posted, ~posted));
            } else {
                ASSERT_EQ(WindowPostMessage(w.get(), WM_BILL_EVENT, posted, ~posted), 1u);
            }
        }
        for (int i = 0; i < (posted < total ? 5 : 7) && taken < posted; ++i, ++taken) {
            ASSERT_EQ(WindowGetMessage(w.get(), &msg, 0), 1u);
            EXPECT_EQ(msg.message, taken % 2 == 0 ? WM_READER_EVENT : WM_BILL_EVENT);
            ASSERT_EQ(msg.wParam, taken);
            ASSERT_EQ(msg.lParam, ~taken);
        }
    }
    EXPECT_EQ(error_of([&] { return WindowGetMessage(w.get(), &msg, 0); }), ENGINE_ERROR_TIMEOUT);
}

TEST(WindowQueue, PeekCopiesWithoutTaking) {
    OwnedWindow w;
    ASSERT_TRUE(win::post(w.get(), 1, 2, 3));
    ASSERT_TRUE(win::post(w.get(), 4, 5, 6));
    WINDOW_MESSAGE msg{};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(WindowPeekMessage(w.get(), &msg), 1u);
        EXPECT_EQ(msg.message, 1u);
        EXPECT_EQ(msg.wParam, 2u);
        EXPECT_EQ(msg.lParam, 3u);
    }
    ASSERT_EQ(WindowGetMessage(w.get(), &msg, 0), 1u);
    EXPECT_EQ(msg.message, 1u);
    ASSERT_EQ(WindowPeekMessage(w.get(), &msg), 1u);
    EXPECT_EQ(msg.message, 4u);
    ASSERT_EQ(WindowGetMessage(w.get(), &msg, 0), 1u);
    EXPECT_EQ(error_of([&] { return WindowPeekMessage(w.get(), &msg); }), ENGINE_ERROR_TIMEOUT);
}

TEST(WindowQueue, EmptyWindowTimesOut) {
    OwnedWindow w;
    WINDOW_MESSAGE msg{};
    for (uint32_t timeout : {0u, 1u, 20u}) {
        SCOPED_TRACE(timeout);
        EXPECT_EQ(error_of([&] { return WindowGetMessage(w.get(), &msg, timeout); }),
                  ENGINE_ERROR_TIMEOUT);
    }
    // A time-out leaves the window usable.
    ASSERT_TRUE(win::post(w.get(), 7, 8, 9));
    ASSERT_EQ(WindowGetMessage(w.get(), &msg, 20), 1u);
    EXPECT_EQ(msg.message, 7u);
}

TEST(WindowQueue, DeadHandlesFailWithBadWindow) {
    uint32_t destroyed = 0;
    ASSERT_EQ(WindowCreate(&destroyed), 1u);
    ASSERT_EQ(WindowDestroy(destroyed), 1u);

    WINDOW_MESSAGE msg{};
    for (uint32_t h : {0u, destroyed}) {
        SCOPED_TRACE(h);
        EXPECT_FALSE(win::post(h, 1, 2, 3));
        EXPECT_EQ(error_of([&] { return WindowPostMessage(h, 1, 2, 3); }), ENGINE_ERROR_BAD_WINDOW);
        EXPECT_EQ(error_of([&] { return WindowGetMessage(h, &msg, 0); }), ENGINE_ERROR_BAD_WINDOW);
        EXPECT_EQ(error_of([&] { return WindowGetMessage(h, &msg, WINDOW_WAIT_INFINITE); }),
                  ENGINE_ERROR_BAD_WINDOW);
        EXPECT_EQ(error_of([&] { return WindowPeekMessage(h, &msg); }), ENGINE_ERROR_BAD_WINDOW);
        EXPECT_EQ(error_of([&] { return WindowDestroy(h); }), ENGINE_ERROR_BAD_WINDOW);
        vendlink::set_last_error(0);
        EXPECT_EQ(WindowGetFd(h), -1);
        EXPECT_EQ(vendlink::last_error(), ENGINE_ERROR_BAD_WINDOW);
    }
}

TEST(WindowQueue, PostToDestroyedWindowNeverReachesANewOne) {
    std::set<uint32_t> seen;
    uint32_t previous = 0;
    for (int i = 0; i < 1000; ++i) {
        uint32_t h = 0;
        ASSERT_EQ(WindowCreate(&h), 1u);
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(seen.insert(h).second) << "handle " << h << " handed out twice";
        // The handle of the window destroyed just before is dead, even
        // though a window was created since.
        if (previous != 0) {
            ASSERT_FALSE(win::post(previous, 1, 2, 3));
        }
        EXPECT_EQ(win::pending(h), 0u);
        ASSERT_EQ(WindowDestroy(h), 1u);
        previous = h;
    }
}

TEST(WindowQueue, HoldsAtMostTenThousandMessages) {
    OwnedWindow w;
    ASSERT_EQ(win::kMaxMessages, 10000u);
    for (uint32_t i = 0; i < win::kMaxMessages; ++i) ASSERT_TRUE(win::post(w.get(), 1, i, 0));
    EXPECT_FALSE(win::post(w.get(), 1, 99999, 0));
    EXPECT_EQ(win::post_message(w.get(), 1, 99999, 0), win::Result::full);
    EXPECT_EQ(WindowPostMessage(w.get(), 1, 99999, 0), 0u);
    EXPECT_EQ(EngineGetLastError(), ENGINE_ERROR_QUEUE_FULL);
    EXPECT_EQ(win::pending(w.get()), win::kMaxMessages);

    // Taking one makes room for exactly one more, queued behind the rest.
    WINDOW_MESSAGE msg{};
    ASSERT_EQ(WindowGetMessage(w.get(), &msg, 0), 1u);
    EXPECT_EQ(msg.wParam, 0u);
    ASSERT_TRUE(win::post(w.get(), 1, 12345, 0));
    EXPECT_FALSE(win::post(w.get(), 1, 99999, 0));
    for (uint32_t i = 1; i < win::kMaxMessages; ++i) {
        ASSERT_EQ(WindowGetMessage(w.get(), &msg, 0), 1u);
        ASSERT_EQ(msg.wParam, i);
    }
    ASSERT_EQ(WindowGetMessage(w.get(), &msg, 0), 1u);
    EXPECT_EQ(msg.wParam, 12345u);
    EXPECT_EQ(win::pending(w.get()), 0u);
}

TEST(WindowQueue, FdReadableExactlyWhileMessagesWait) {
    OwnedWindow w;
    const int fd = WindowGetFd(w.get());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WindowGetFd(w.get()), fd);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    WINDOW_MESSAGE msg{};
    EXPECT_FALSE(readable(fd));
    ASSERT_TRUE(win::post(w.get(), 1, 0, 0));
    EXPECT_TRUE(readable(fd));
    ASSERT_TRUE(win::post(w.get(), 2, 0, 0));
    ASSERT_EQ(WindowPeekMessage(w.get(), &msg), 1u);
    EXPECT_TRUE(readable(fd));
    ASSERT_EQ(WindowGetMessage(w.get(), &msg, 0), 1u);
    EXPECT_TRUE(readable(fd)) << "one message still waits";
    ASSERT_EQ(WindowGetMessage(w.get(), &msg, 0), 1u);
    EXPECT_FALSE(readable(fd));
    // Empty again, and a time-out leaves it so; the next post raises it again.
    EXPECT_EQ(WindowGetMessage(w.get(), &msg, 0), 0u);
    EXPECT_FALSE(readable(fd));
    ASSERT_TRUE(win::post(w.get(), 3, 0, 0));
    EXPECT_TRUE(readable(fd));
}

TEST(WindowQueue, FdAskedForLateIsReadableAtOnceAndClosedByDestroy) {
    OwnedWindow w;
    ASSERT_TRUE(win::post(w.get(), 1, 0, 0));
    const int fd = WindowGetFd(w.get());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(readable(fd));
    WINDOW_MESSAGE msg{};
    ASSERT_EQ(WindowGetMessage(w.get(), &msg, 0), 1u);
    EXPECT_FALSE(readable(fd));

    ASSERT_EQ(WindowDestroy(w.release()), 1u);
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(WindowQueue, PostWakesBlockedGetMessage) {
    OwnedWindow w;
    WINDOW_MESSAGE msg{};
    uint32_t result = 0;
    std::thread waiter([&] { result = WindowGetMessage(w.get(), &msg, WINDOW_WAIT_INFINITE); });
    wait_for_waiters(w.get(), 1);
    ASSERT_EQ(WindowPostMessage(w.get(), WM_EXE_SLAVE_EVENT, 11, 22), 1u);
    waiter.join();
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(msg.message, WM_EXE_SLAVE_EVENT);
    EXPECT_EQ(msg.wParam, 11u);
    EXPECT_EQ(msg.lParam, 22u);
}

TEST(WindowQueue, DestroyWakesEveryWaiterWithBadWindow) {
    OwnedWindow w;
    const uint32_t timeouts[] = {WINDOW_WAIT_INFINITE, WINDOW_WAIT_INFINITE, 600000};
    constexpr size_t n = std::size(timeouts);
    uint32_t results[n] = {};
    uint32_t errors[n] = {};
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < n; ++i) {
        waiters.emplace_back([&, i] {
            WINDOW_MESSAGE msg{};
            vendlink::set_last_error(0);
            results[i] = WindowGetMessage(w.get(), &msg, timeouts[i]);
            errors[i] = vendlink::last_error();
        });
    }
    wait_for_waiters(w.get(), n);
    const uint32_t h = w.release();
    ASSERT_EQ(WindowDestroy(h), 1u);
    for (auto &t : waiters) t.join();
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(results[i], 0u) << i;
        EXPECT_EQ(errors[i], ENGINE_ERROR_BAD_WINDOW) << i;
    }
}

TEST(WindowQueue, ConcurrentProducersKeepTheirOwnOrder) {
    OwnedWindow w;
    constexpr uint32_t producers = 4;
    constexpr uint32_t each = 2000;  // all fit: no post may be dropped
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (uint32_t i = 0; i < each; ++i)
                EXPECT_TRUE(win::post(w.get(), WM_ACCEPTOR_EVENT, p, i));
        });
    }
    uint32_t next[producers] = {};
    WINDOW_MESSAGE msg{};
    for (uint32_t n = 0; n < producers * each; ++n) {
        ASSERT_EQ(WindowGetMessage(w.get(), &msg, WINDOW_WAIT_INFINITE), 1u);
        ASSERT_LT(msg.wParam, producers);
        ASSERT_EQ(msg.lParam, next[msg.wParam]++);
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(win::pending(w.get()), 0u);
}

TEST(WindowQueue, DestroyWhilePostingAndWaitingIsSafe) {
    uint32_t h = 0;
    ASSERT_EQ(WindowCreate(&h), 1u);
    std::atomic<bool> consumer_done{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p) {
        threads.emplace_back([h] {
            // Posts until the window is gone (a full queue is not the end).
            while (win::post_message(h, 1, 2, 3) != win::Result::bad_window) {
            }
        });
    }
    threads.emplace_back([h, &consumer_done] {
        WINDOW_MESSAGE msg{};
        while (WindowGetMessage(h, &msg, WINDOW_WAIT_INFINITE) == 1) {
        }
        consumer_done = true;
    });
    threads.emplace_back([h] {
        while (WindowGetFd(h) >= 0 && WindowPeekMessage(h, nullptr) == 0 &&
               vendlink::last_error() == ENGINE_ERROR_BAD_ARGUMENT) {
        }
    });
    while (win::pending(h) == 0) std::this_thread::yield();
    ASSERT_EQ(WindowDestroy(h), 1u);
    for (auto &t : threads) t.join();
    EXPECT_TRUE(consumer_done);
    EXPECT_FALSE(win::post(h, 1, 2, 3));
}

TEST(WindowQueue, NullArgumentsAreRejected) {
    OwnedWindow w;
    ASSERT_TRUE(win::post(w.get(), 1, 2, 3));
    EXPECT_EQ(error_of([] { return WindowCreate(nullptr); }), ENGINE_ERROR_BAD_ARGUMENT);
    for (uint32_t h : {w.get(), 0u}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(error_of([&] { return WindowGetMessage(h, nullptr, 0); }),
                  ENGINE_ERROR_BAD_ARGUMENT);
        EXPECT_EQ(error_of([&] { return WindowGetMessage(h, nullptr, WINDOW_WAIT_INFINITE); }),
                  ENGINE_ERROR_BAD_ARGUMENT);
        EXPECT_EQ(error_of([&] { return WindowPeekMessage(h, nullptr); }),
                  ENGINE_ERROR_BAD_ARGUMENT);
    }
    // The rejected calls took nothing.
    EXPECT_EQ(win::pending(w.get()), 1u);
}

}  // namespace
