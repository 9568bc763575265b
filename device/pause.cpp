#include "device/pause.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace vendlink {
namespace {
std::mutex g_mutex;
std::function<void(unsigned)> g_hook;
}  // namespace

void pause_ms(unsigned ms) {
    std::function<void(unsigned)> hook;
    {
        std::lock_guard lock(g_mutex);
        hook = g_hook;
    }
    if (hook)
        hook(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void set_pause_hook_for_testing(std::function<void(unsigned)> hook) {
    std::lock_guard lock(g_mutex);
    g_hook = std::move(hook);
}

}  // namespace vendlink
