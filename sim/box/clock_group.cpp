#include "sim/box/clock_group.h"

#include <algorithm>

#include "sim/mcs51/cpu.h"

namespace vendlink::sim {

ClockGroup::ClockGroup() : wall_base_(std::chrono::steady_clock::now()) {}

uint64_t ClockGroup::clock_at(Wall wall) const {
    std::lock_guard lock(mutex_);
    return clock_at_locked(wall);
}

uint64_t ClockGroup::clock_at_locked(Wall wall) const {
    if (wall <= wall_base_) return clock_base_;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - wall_base_).count();
    return clock_base_ + static_cast<uint64_t>(ns) * (kCoreClockHz / 1'000'000) / 1000;
}

ClockGroup::Wall ClockGroup::wall_at(uint64_t clock) const {
    std::lock_guard lock(mutex_);
    if (clock <= clock_base_) return wall_base_;
    const uint64_t clocks = std::min<uint64_t>(clock - clock_base_, uint64_t{1} << 50);
    return wall_base_ + std::chrono::nanoseconds(
                            static_cast<int64_t>(clocks * 1000 / (kCoreClockHz / 1'000'000)));
}

void ClockGroup::rebase(Wall wall, uint64_t clock) {
    std::lock_guard lock(mutex_);
    // Never back below what a member has been granted: an asleep member
    // counts as far as the wall clock, and the others may already have run
    // that far on its word.  Mapped back to the slow member's own clock,
    // that member's next request (stamped at the new "now") would reach
    // them in their past - a character received late, an answer that
    // misses its time-out.
    const uint64_t now = clock_at_locked(wall);
    for (const Member &m : members_) {
        const uint64_t p = progress_locked(m, now);
        if (p != kNoConstraint) clock = std::max(clock, p);
    }
    wall_base_ = wall;
    clock_base_ = clock;
}

int ClockGroup::join(uint64_t lead, std::function<void()> kick) {
    std::lock_guard lock(mutex_);
    Member m;
    m.id = next_id_++;
    m.lead = lead;
    // A new member starts where the wall clock is: the others need not
    // wait for it to catch up from zero.
    m.progress = clock_at_locked(std::chrono::steady_clock::now());
    m.kick = std::move(kick);
    members_.push_back(std::move(m));
    return members_.back().id;
}

void ClockGroup::leave(int id) {
    std::unique_lock lock(mutex_);
    // A kick copied out before may still be on its way to this member.
    moved_.wait(lock, [&] { return kicking_ == 0; });
    members_.erase(std::remove_if(members_.begin(), members_.end(),
                                  [id](const Member &m) { return m.id == id; }),
                   members_.end());
    moved_.notify_all();
}

void ClockGroup::publish(int id, uint64_t clock) {
    {
        std::lock_guard lock(mutex_);
        for (Member &m : members_)
            if (m.id == id) {
                m.progress = clock;
                m.asleep_until = kNoConstraint;
            }
    }
    moved_.notify_all();
}

void ClockGroup::sleep(int id, uint64_t clock, uint64_t next_event) {
    {
        std::lock_guard lock(mutex_);
        for (Member &m : members_)
            if (m.id == id) {
                m.progress = clock;
                m.asleep_until = std::max(clock, next_event == UINT64_MAX ? kNoConstraint - 1
                                                                          : next_event);
            }
    }
    moved_.notify_all();
}

void ClockGroup::wake(int id, uint64_t clock) {
    std::lock_guard lock(mutex_);
    for (Member &m : members_)
        if (m.id == id) mark_woken(m, clock);
}

void ClockGroup::mark_woken(Member &m, uint64_t clock) {
    if (m.progress == kNoConstraint) {
        // Off the line until now: from here on it may answer, and counts
        // as come only that far until its thread says more.
        m.progress = clock;
        m.asleep_until = kNoConstraint;
    } else if (m.asleep_until != kNoConstraint) {
        m.asleep_until = std::min(m.asleep_until, clock);
    }
}

uint64_t ClockGroup::wake_now(int id, uint64_t floor) {
    std::lock_guard lock(mutex_);
    const uint64_t at = std::max(floor, clock_at_locked(std::chrono::steady_clock::now()));
    for (Member &m : members_)
        if (m.id == id) mark_woken(m, at);
    return at;
}

uint64_t ClockGroup::uncapped_progress_locked(const Member &m, uint64_t now) const {
    if (m.progress == kNoConstraint || m.asleep_until == kNoConstraint) return m.progress;
    // Asleep: nothing happens in it before its next event, and whatever
    // reaches it from outside lowers asleep_until first (wake()).
    return std::max(m.progress, std::min(m.asleep_until, now));
}

uint64_t ClockGroup::progress_locked(const Member &m, uint64_t now) const {
    uint64_t p = uncapped_progress_locked(m, now);
    if (p == kNoConstraint || m.asleep_until == kNoConstraint) return p;
    // An asleep member counts as far as the wall clock only while nothing
    // can reach it before: a character another member puts on a line
    // arrives a latency after that member's own moment.  Counted further,
    // the others would run on into a stretch in which the character then
    // lands, and its answer would reach them in their past (a POLL
    // received 10 ms late, an answer after the master's time-out).
    for (const Member &o : members_) {
        if (o.id == m.id) continue;
        const uint64_t q = uncapped_progress_locked(o, now);
        if (q != kNoConstraint) p = std::max(m.progress, std::min(p, q + kCharacterLatency));
    }
    return p;
}

uint64_t ClockGroup::limit(int id) const {
    std::lock_guard lock(mutex_);
    return limit_locked(id);
}

uint64_t ClockGroup::limit_locked(int id) const {
    uint64_t lead = 0;
    for (const Member &m : members_)
        if (m.id == id) lead = m.lead;
    const uint64_t now = clock_at_locked(std::chrono::steady_clock::now());
    uint64_t limit = kNoConstraint;
    for (const Member &m : members_) {
        const uint64_t p = progress_locked(m, now);
        if (m.id != id && p != kNoConstraint) limit = std::min(limit, p + lead);
    }
    return limit;
}

void ClockGroup::wait_for_others(int id, uint64_t clock, std::chrono::microseconds timeout) {
    std::vector<std::function<void()>> kicks;
    auto until = std::chrono::steady_clock::now() + timeout;
    {
        std::lock_guard lock(mutex_);
        if (limit_locked(id) > clock) return;
        uint64_t lead = 0;
        for (const Member &m : members_)
            if (m.id == id) lead = m.lead;
        const uint64_t now = clock_at_locked(std::chrono::steady_clock::now());
        for (const Member &m : members_) {
            const uint64_t p = progress_locked(m, now);
            if (m.id == id || p == kNoConstraint || p + lead > clock) continue;
            if (m.asleep_until != kNoConstraint && m.asleep_until + lead > clock) {
                // Asleep beyond the moment needed: only the wall clock has
                // to come that far - no use waking it.
                const uint64_t due = clock - lead + 1;
                const auto wall = due <= clock_base_ ? wall_base_
                                                     : wall_base_ + std::chrono::nanoseconds(static_cast<int64_t>(
                                                                        (due - clock_base_) * 1000 /
                                                                        (kCoreClockHz / 1'000'000)));
                until = std::min(until, wall);
                continue;
            }
            // Behind, or asleep until an event before that moment: its
            // thread may sleep longer than that (it was held itself), so
            // wake it to catch up.
            kicks.push_back(m.kick);
        }
        ++kicking_;
    }
    for (const auto &kick : kicks) kick();
    std::unique_lock lock(mutex_);
    --kicking_;
    moved_.notify_all();
    moved_.wait_until(lock, until, [&] { return limit_locked(id) > clock; });
}

}  // namespace vendlink::sim
