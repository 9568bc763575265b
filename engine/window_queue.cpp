#include "engine/window_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vendlink::windows {
namespace {

// Room for the first messages, allocated with the window, so that the usual
// trickle of notifications never allocates on the posting thread.  The ring
// grows (doubling) only when a client falls behind, up to kMaxMessages.
constexpr size_t kInitialCapacity = 64;

struct Window {
    std::mutex mutex;
    std::condition_variable arrived;  // a message came, or the window was destroyed
    std::vector<WINDOW_MESSAGE> ring;
    size_t head = 0;   // index of the oldest message in `ring`
    size_t count = 0;  // messages waiting
    size_t waiters = 0;
    int event_fd = -1;  // created by the first WindowGetFd
    bool destroyed = false;

    ~Window() {
        if (event_fd >= 0) ::close(event_fd);
    }
};

// The eventfd mirrors "count != 0": it holds 1 while messages wait and 0
// otherwise, so poll() reports it readable exactly while the queue is not
// empty.  Both calls are made under the window's mutex, with the transition
// they mirror, and never block (EFD_NONBLOCK, counter only 0 or 1).
void signal_fd(int fd) {
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void drain_fd(int fd) {
    uint64_t value = 0;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

struct Registry {
    std::shared_mutex mutex;
    std::unordered_map<uint32_t, std::shared_ptr<Window>> windows;
    uint32_t serial = 0;
};

// Never destroyed: role threads may still post while static objects are torn
// down at exit, and a post then must find a registry, not freed memory.
Registry &registry() {
    static Registry *const r = new Registry;
    return *r;
}

// A handle is a serial number run through a bijection of the 32-bit values
// (multiplication by an odd constant).  Distinct serials give distinct
// handles, so a handle comes back only after 2^32 creations; scrambling them
// keeps handles far from small numbers that a client might pass by mistake
// (an interface index, a count) and that would otherwise name a live window.
uint32_t handle_of(uint32_t serial) { return serial * 0x9E3779B1u; }

std::shared_ptr<Window> lookup(uint32_t handle) {
    if (handle == 0) return nullptr;
    Registry &reg = registry();
    std::shared_lock lock(reg.mutex);
    auto it = reg.windows.find(handle);
    return it == reg.windows.end() ? nullptr : it->second;
}

// Makes room for one more message; false when out of memory.  Caller holds
// the window's mutex and has checked count < kMaxMessages.
bool make_room(Window &w) noexcept {
    const size_t capacity = w.ring.size();
    if (w.count < capacity) return true;
    size_t grown = capacity < kInitialCapacity ? kInitialCapacity : capacity * 2;
    if (grown > kMaxMessages) grown = kMaxMessages;
    try {
        std::vector<WINDOW_MESSAGE> ring(grown);
        for (size_t i = 0; i < w.count; ++i) {
            size_t at = w.head + i;
            if (at >= capacity) at -= capacity;
            ring[i] = w.ring[at];
        }
        w.ring.swap(ring);
        w.head = 0;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

}  // namespace

Result post_message(uint32_t window, uint32_t message, uint32_t wparam, uint32_t lparam) noexcept {
    std::shared_ptr<Window> w = lookup(window);
    if (!w) return Result::bad_window;
    bool wake = false;
    {
        std::lock_guard lock(w->mutex);
        if (w->destroyed) return Result::bad_window;
        if (w->count >= kMaxMessages) return Result::full;
        if (!make_room(*w)) return Result::no_memory;
        size_t tail = w->head + w->count;
        if (tail >= w->ring.size()) tail -= w->ring.size();
        w->ring[tail] = WINDOW_MESSAGE{message, wparam, lparam};
        if (++w->count == 1 && w->event_fd >= 0) signal_fd(w->event_fd);
        wake = w->waiters != 0;
    }
    // One message is for one taker; the window stays alive through `w`.
    if (wake) w->arrived.notify_one();
    return Result::ok;
}

bool post(uint32_t window, uint32_t message, uint32_t wparam, uint32_t lparam) noexcept {
    return post_message(window, message, wparam, lparam) == Result::ok;
}

uint32_t create() noexcept {
    try {
        auto w = std::make_shared<Window>();
        w->ring.resize(kInitialCapacity);
        Registry &reg = registry();
        std::unique_lock lock(reg.mutex);
        // Skips 0 and, once the serial has wrapped around, handles still in use.
        for (;;) {
            const uint32_t handle = handle_of(++reg.serial);
            if (handle == 0 || reg.windows.count(handle) != 0) continue;
            reg.windows.emplace(handle, std::move(w));
            return handle;
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

bool destroy(uint32_t window) noexcept {
    if (window == 0) return false;
    std::shared_ptr<Window> w;
    {
        Registry &reg = registry();
        std::unique_lock lock(reg.mutex);
        auto it = reg.windows.find(window);
        if (it == reg.windows.end()) return false;
        w = std::move(it->second);
        reg.windows.erase(it);
    }
    // Threads that looked the window up before the erase still hold it; the
    // flag turns them away, and waiters wake up to see it.
    std::vector<WINDOW_MESSAGE> discarded;
    int fd = -1;
    {
        std::lock_guard lock(w->mutex);
        w->destroyed = true;
        w->ring.swap(discarded);
        w->head = 0;
        w->count = 0;
        fd = w->event_fd;
        w->event_fd = -1;
    }
    w->arrived.notify_all();
    if (fd >= 0) ::close(fd);
    return true;
}

Result get(uint32_t window, WINDOW_MESSAGE *msg, uint32_t timeout_ms) noexcept {
    if (msg == nullptr) return Result::bad_argument;
    std::shared_ptr<Window> w = lookup(window);
    if (!w) return Result::bad_window;
    std::unique_lock lock(w->mutex);
    if (w->count == 0 && !w->destroyed && timeout_ms != 0) {
        auto ready = [&w] { return w->count != 0 || w->destroyed; };
        ++w->waiters;
        if (timeout_ms == WINDOW_WAIT_INFINITE) {
            w->arrived.wait(lock, ready);
        } else {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            w->arrived.wait_until(lock, deadline, ready);
        }
        --w->waiters;
    }
    if (w->destroyed) return Result::bad_window;
    if (w->count == 0) return Result::timeout;
    *msg = w->ring[w->head];
    if (++w->head == w->ring.size()) w->head = 0;
    if (--w->count == 0 && w->event_fd >= 0) drain_fd(w->event_fd);
    return Result::ok;
}

Result peek(uint32_t window, WINDOW_MESSAGE *msg) noexcept {
    if (msg == nullptr) return Result::bad_argument;
    std::shared_ptr<Window> w = lookup(window);
    if (!w) return Result::bad_window;
    std::lock_guard lock(w->mutex);
    if (w->destroyed) return Result::bad_window;
    if (w->count == 0) return Result::timeout;
    *msg = w->ring[w->head];
    return Result::ok;
}

Result fd(uint32_t window, int *out) noexcept {
    if (out == nullptr) return Result::bad_argument;
    *out = -1;
    std::shared_ptr<Window> w = lookup(window);
    if (!w) return Result::bad_window;
    std::lock_guard lock(w->mutex);
    if (w->destroyed) return Result::bad_window;
    if (w->event_fd < 0) {
        // Created on demand: clients that only call WindowGetMessage never
        // pay for the descriptor or for the write on each post.
        const int created = ::eventfd(w->count != 0 ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (created < 0) return Result::no_memory;
        w->event_fd = created;
    }
    *out = w->event_fd;
    return Result::ok;
}

size_t pending(uint32_t window) noexcept {
    std::shared_ptr<Window> w = lookup(window);
    if (!w) return 0;
    std::lock_guard lock(w->mutex);
    return w->count;
}

size_t waiting_threads(uint32_t window) noexcept {
    std::shared_ptr<Window> w = lookup(window);
    if (!w) return 0;
    std::lock_guard lock(w->mutex);
    return w->waiters;
}

}  // namespace vendlink::windows
