// Boxes of one process that keep one emulated clock between them.
//
// Each emulated box runs its chip on its own thread, paced by the wall
// clock.  Two boxes on one bus then meet through the wall clock: when the
// machine leaves one box's thread waiting (a loaded machine, a sanitizer),
// its clock falls behind while the other's goes on, and an answer reaches
// the other firmware later than its own time-out - an exchange the real
// boxes never break off is broken off.
//
// Boxes built with the same ClockGroup share one mapping between emulated
// time and the wall clock (so a moment is the same clock value in every
// box), and they advance in lockstep: a member runs its chip only as far as
// every other member has come, plus its own lead.  A member that falls
// behind holds the others back instead of being left behind, and when the
// machine cannot keep up the whole group slips against the wall clock
// together.  The bus that two members share hands a character from the
// member that does not drive it to the one that does a fixed latency late
// (see sim/bus/bus.cpp); the driving member's lead stays below that
// latency, so no character ever lands in the past of the box it reaches.
//
// Threads.  Every call is safe from any thread.  The group's lock is taken
// last: no box lock is taken while it is held, and kicks (which reach into
// other boxes) are made outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace vendlink::sim {

class ClockGroup {
public:
    using Wall = std::chrono::steady_clock::time_point;
    // Progress of a member that puts nothing on any line (unplugged).
    static constexpr uint64_t kNoConstraint = UINT64_MAX;
    // The least time (core clocks, 3 ms) a character of one member takes to
    // reach another (the bus places it that late, see sim/bus/bus.h).
    static constexpr uint64_t kCharacterLatency = 3 * 48'000;

    ClockGroup();
    ClockGroup(const ClockGroup &) = delete;
    ClockGroup &operator=(const ClockGroup &) = delete;

    // The shared mapping between emulated clock and wall clock.
    uint64_t clock_at(Wall wall) const;
    Wall wall_at(uint64_t clock) const;
    // The emulated clock `clock` is now at `wall`: the group slips (used
    // when a member falls too far behind the wall clock).
    void rebase(Wall wall, uint64_t clock);

    // Membership.  `lead`: how far (in clocks) this member may run beyond
    // the slowest other member; `kick` wakes the member's thread (it must
    // not wait for anything the caller may hold).  Returns the member's id.
    int join(uint64_t lead, std::function<void()> kick);
    void leave(int id);

    // The member has run its chip up to `clock` (kNoConstraint: it puts
    // nothing on any line until it publishes again).
    void publish(int id, uint64_t clock);
    // The member, at `clock`, goes to sleep until its next event at
    // `next_event` (UINT64_MAX: none): until something wakes it, it
    // counts as having come as far as the wall clock, up to that event, so
    // the others need not wake it to go on.
    void sleep(int id, uint64_t clock, uint64_t next_event);
    // Something reached a sleeping member that it acts on at `clock` (a
    // host request, a character; 0: at once): it counts as having come
    // only that far from now on.
    void wake(int id, uint64_t clock);
    // A host request reaches the member now: the moment it acts at (the
    // wall clock's moment, not before `floor`), taken and marked in one
    // step - another member that looks in between could otherwise count
    // this one as further on than the request.
    uint64_t wake_now(int id, uint64_t floor);
    // How far the member may run now.
    uint64_t limit(int id) const;
    // The member stands at `clock` and may not go on: kicks the members
    // that hold it back and waits until its limit moves beyond `clock`, or
    // `timeout` passes.
    void wait_for_others(int id, uint64_t clock, std::chrono::microseconds timeout);

private:
    struct Member {
        int id = 0;
        uint64_t lead = 0;
        uint64_t progress = 0;
        uint64_t asleep_until = kNoConstraint;  // kNoConstraint: awake
        std::function<void()> kick;
    };
    uint64_t limit_locked(int id) const;
    // How far `m` has come, as far as the others are concerned.
    uint64_t progress_locked(const Member &m, uint64_t now) const;
    // The same before the cap on an asleep member (see progress_locked).
    uint64_t uncapped_progress_locked(const Member &m, uint64_t now) const;
    uint64_t clock_at_locked(Wall wall) const;
    void mark_woken(Member &m, uint64_t clock);

    mutable std::mutex mutex_;
    std::condition_variable moved_;
    Wall wall_base_;
    uint64_t clock_base_ = 0;
    int next_id_ = 1;
    int kicking_ = 0;  // kicks copied out and not yet made
    std::vector<Member> members_;
};

}  // namespace vendlink::sim
