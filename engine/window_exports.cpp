// The Window* exports: thin wrappers that turn the queue's results into the
// 1/0 convention and the calling thread's last-error value.
#include "engine/last_error.h"
#include "engine/window_queue.h"
#include "vendlink.h"

namespace {

using vendlink::windows::Result;

// 1 for ok; otherwise 0 with the matching last-error code.
uint32_t report(Result r) {
    switch (r) {
        case Result::ok: return 1;
        case Result::bad_window: vendlink::set_last_error(ENGINE_ERROR_BAD_WINDOW); break;
        case Result::timeout: vendlink::set_last_error(ENGINE_ERROR_TIMEOUT); break;
        case Result::no_memory: vendlink::set_last_error(ENGINE_ERROR_NO_MEMORY); break;
        case Result::bad_argument: vendlink::set_last_error(ENGINE_ERROR_BAD_ARGUMENT); break;
        case Result::full: vendlink::set_last_error(ENGINE_ERROR_QUEUE_FULL); break;
    }
    return 0;
}

}  // namespace

extern "C" {

VENDLINK_API uint32_t VENDLINK_CALL WindowCreate(uint32_t *window) {
    if (window == nullptr) return report(Result::bad_argument);
    const uint32_t handle = vendlink::windows::create();
    if (handle == 0) return report(Result::no_memory);
    *window = handle;
    return 1;
}

VENDLINK_API uint32_t VENDLINK_CALL WindowDestroy(uint32_t window) {
    return report(vendlink::windows::destroy(window) ? Result::ok : Result::bad_window);
}

VENDLINK_API uint32_t VENDLINK_CALL WindowGetMessage(uint32_t window, WINDOW_MESSAGE *msg,
                                                     uint32_t timeout_ms) {
    return report(vendlink::windows::get(window, msg, timeout_ms));
}

VENDLINK_API uint32_t VENDLINK_CALL WindowPeekMessage(uint32_t window, WINDOW_MESSAGE *msg) {
    return report(vendlink::windows::peek(window, msg));
}

VENDLINK_API uint32_t VENDLINK_CALL WindowPostMessage(uint32_t window, uint32_t message,
                                                      uint32_t wParam, uint32_t lParam) {
    return report(vendlink::windows::post_message(window, message, wParam, lParam));
}

VENDLINK_API int VENDLINK_CALL WindowGetFd(uint32_t window) {
    int fd = -1;
    report(vendlink::windows::fd(window, &fd));
    return fd;
}

}  // extern "C"
