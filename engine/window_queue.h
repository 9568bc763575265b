// Client-side "windows": the message queues through which the roles notify
// the client.  A role posts (message, wParam, lParam) to the 32-bit handle the
// client put into its configuration; the client takes the messages with
// WindowGetMessage / WindowPeekMessage or polls the window's eventfd.
//
// Everything here is safe from any thread at once: roles post from their own
// threads while the client waits, and the client may destroy a window while
// another of its threads waits in it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vendlink.h"

namespace vendlink::windows {

// Most messages one window holds; further posts are dropped.
inline constexpr size_t kMaxMessages = 10000;

enum class Result {
    ok,
    bad_window,    // no such window (never existed, destroyed, or destroyed during the wait)
    timeout,       // no message within the time-out
    full,          // the window already holds kMaxMessages messages
    no_memory,     // a queue or descriptor could not be allocated
    bad_argument,  // a null address
};

// Posts one message to `window`, behind the ones already waiting.  False when
// the window does not exist (the message is dropped silently: a client that
// destroyed its window no longer wants it) or its queue is full.  Never
// blocks beyond short internal locks; 0 is never a window.
bool post(uint32_t window, uint32_t message, uint32_t wparam, uint32_t lparam) noexcept;

// Same as post() with the reason of a failure.
Result post_message(uint32_t window, uint32_t message, uint32_t wparam, uint32_t lparam) noexcept;

// A new window (nonzero handle not handed out for a very long time), or 0
// when out of memory.
uint32_t create() noexcept;

// Removes the window: waiting threads return bad_window, its descriptor is
// closed, messages still waiting are discarded.  False for an unknown handle.
bool destroy(uint32_t window) noexcept;

// Takes the next message, waiting up to timeout_ms (0: no wait,
// WINDOW_WAIT_INFINITE: forever).
Result get(uint32_t window, WINDOW_MESSAGE *msg, uint32_t timeout_ms) noexcept;

// Copies the next message without taking it; timeout when none waits.
Result peek(uint32_t window, WINDOW_MESSAGE *msg) noexcept;

// The window's eventfd, readable exactly while messages wait; created on the
// first call and owned by the window.  *out = -1 unless ok.
Result fd(uint32_t window, int *out) noexcept;

// Number of messages waiting, and of threads blocked in get(); both 0 for an
// unknown window.  For tests and diagnostics: the values may be stale as soon
// as they are returned.
size_t pending(uint32_t window) noexcept;
size_t waiting_threads(uint32_t window) noexcept;

}  // namespace vendlink::windows
