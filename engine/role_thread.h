// The thread under every bus role: a thread with a message queue, posted
// thread messages (WM_QUIT ends it), a periodic timer whose ticks reach the
// thread as WM_TIMER (never more than one pending), and an idle step.
//
// The idle step is event-driven: the thread sleeps until a message is
// posted, a tick is due or NotifyIdleWork() is called (the reader does so
// for every packet it stores), and then runs the idle step until it reports
// that nothing is left.  An idle role therefore uses no CPU, and a stored
// packet is still dispatched at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace vendlink {

constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_TIMER = 0x0113;

// Names the calling thread (at most 15 characters are kept).
void name_this_thread(const char *name);

// The clock that thread timers go by: the steady clock, or one that a test
// moves on itself, so that ticks fall due when the test says and not when
// a loaded machine gets round to them (nullptr: the steady clock again).
// While a test clock is in place, a thread whose timer runs looks at it
// every millisecond instead of sleeping until its tick.  Test use only.
using TimerClock = std::chrono::steady_clock::time_point (*)();
void set_timer_clock_for_testing(TimerClock now);

class RoleThread : public std::enable_shared_from_this<RoleThread> {
public:
    RoleThread() = default;
    RoleThread(const RoleThread &) = delete;
    RoleThread &operator=(const RoleThread &) = delete;
    virtual ~RoleThread() = default;

    // Starts the thread, which keeps the object alive until it ends.  The
    // object must be owned by a shared_ptr.  false when no thread could be
    // created.
    bool CreateThread();

    // Posts a thread message; WM_QUIT ends the message loop (after the
    // messages posted before it).  false once the thread has ended.
    bool PostThreadMessage(uint32_t message, uint32_t wparam = 0, uint32_t lparam = 0);

    // Asks for the idle step to run (again).
    void NotifyIdleWork();

    // Waits until the thread has ended; true when it has.
    bool WaitForEnd(std::chrono::milliseconds timeout);
    bool HasEnded() const;
    bool HasStarted() const;
    int ExitCode() const;

protected:
    // Runs first on the new thread; false ends the thread (after ExitInstance).
    virtual bool InitInstance() = 0;
    // Runs last on the thread; its result is the thread's exit code.
    virtual int ExitInstance(int quit_code) { return quit_code; }
    // One step of idle work; true when more is waiting.
    virtual bool OnIdle() { return false; }
    // A tick of the thread timer.
    virtual void OnTimer() {}
    // Any other posted message.
    virtual void OnThreadMessage(uint32_t, uint32_t, uint32_t) {}

    // Thread timer; only from the role thread itself.
    bool SetTimer(unsigned period_ms);
    void KillTimer();

private:
    using Clock = std::chrono::steady_clock;
    struct Message {
        uint32_t message, wparam, lparam;
    };

    void Run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_cv_;
    std::deque<Message> queue_;
    bool idle_pending_ = true;  // the first idle step runs after InitInstance
    bool timer_on_ = false;
    Clock::duration timer_period_{};
    Clock::time_point next_tick_{};
    bool started_ = false;
    bool ended_ = false;
    int exit_code_ = 0;
};

}  // namespace vendlink
