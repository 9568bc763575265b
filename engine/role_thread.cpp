#include "engine/role_thread.h"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace vendlink {
namespace {

std::atomic<TimerClock> g_timer_clock{nullptr};

std::chrono::steady_clock::time_point timer_now() {
    const TimerClock test_clock = g_timer_clock.load(std::memory_order_acquire);
    return test_clock ? test_clock() : std::chrono::steady_clock::now();
}

}  // namespace

void set_timer_clock_for_testing(TimerClock now) {
    g_timer_clock.store(now, std::memory_order_release);
}

bool RoleThread::CreateThread() {
    std::shared_ptr<RoleThread> self = shared_from_this();
    {
        std::lock_guard lock(mutex_);
        if (started_) return false;
        started_ = true;
    }
    try {
        std::thread([self] {
            name_this_thread("vendlink-role");
            self->Run();
        }).detach();
    } catch (const std::system_error &) {
        std::lock_guard lock(mutex_);
        started_ = false;
        return false;
    }
    return true;
}

void name_this_thread(const char *name) {
    // Shown by debuggers, top -H and /proc/PID/task/*/comm: a client that
    // finds a thread of ours still running can tell which one it is.  The
    // kernel takes at most 15 characters.
    pthread_setname_np(pthread_self(), name);
}

bool RoleThread::PostThreadMessage(uint32_t message, uint32_t wparam, uint32_t lparam) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        queue_.push_back({message, wparam, lparam});
    }
    wake_.notify_one();
    return true;
}

void RoleThread::NotifyIdleWork() {
    {
        std::lock_guard lock(mutex_);
        idle_pending_ = true;
    }
    wake_.notify_one();
}

bool RoleThread::WaitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return ended_cv_.wait_for(lock, timeout, [&] { return ended_; });
}

bool RoleThread::HasEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool RoleThread::HasStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

int RoleThread::ExitCode() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

bool RoleThread::SetTimer(unsigned period_ms) {
    if (period_ms == 0) return false;
    std::lock_guard lock(mutex_);
    timer_on_ = true;
    timer_period_ = std::chrono::milliseconds(period_ms);
    next_tick_ = timer_now() + timer_period_;
    return true;
}

void RoleThread::KillTimer() {
    std::lock_guard lock(mutex_);
    timer_on_ = false;
}

void RoleThread::Run() {
    int quit_code = 0;
    if (InitInstance()) {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Posted messages first, then a due tick, then idle work, as a
            // message loop with an idle hook would take them.
            if (!queue_.empty()) {
                Message m = queue_.front();
                queue_.pop_front();
                if (m.message == WM_QUIT) {
                    quit_code = static_cast<int>(m.wparam);
                    break;
                }
                lock.unlock();
                if (m.message == WM_TIMER)
                    OnTimer();
                else
                    OnThreadMessage(m.message, m.wparam, m.lparam);
                lock.lock();
                continue;
            }
            const auto now = timer_on_ ? timer_now() : Clock::time_point{};
            if (timer_on_ && now >= next_tick_) {
                // One tick however late: a slow cycle is not followed by a
                // burst of ticks that piled up meanwhile.
                next_tick_ += timer_period_;
                if (next_tick_ < now) next_tick_ = now + timer_period_;
                lock.unlock();
                OnTimer();
                lock.lock();
                continue;
            }
            if (idle_pending_) {
                idle_pending_ = false;
                lock.unlock();
                const bool more = OnIdle();
                lock.lock();
                if (more) idle_pending_ = true;
                continue;
            }
            if (timer_on_ && g_timer_clock.load(std::memory_order_acquire) != nullptr)
                wake_.wait_for(lock, std::chrono::milliseconds(1));
            else if (timer_on_)
                wake_.wait_until(lock, next_tick_);
            else
                wake_.wait(lock);
        }
    }
    const int code = ExitInstance(quit_code);
    {
        std::lock_guard lock(mutex_);
        exit_code_ = code;
        ended_ = true;
        queue_.clear();
    }
    ended_cv_.notify_all();
}

}  // namespace vendlink
