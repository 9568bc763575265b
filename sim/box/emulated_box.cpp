#include "sim/box/emulated_box.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

namespace vendlink::sim {
namespace {

using std::chrono::steady_clock;
using usb::Result;

constexpr uint64_t kClocksPerMs = kCoreClockHz / 1000;
// Longest stretch the thread runs the chip with the box locked.
constexpr uint64_t kMaxSlice = 2 * kClocksPerMs;
// Free-running: emulated time per slice while a host transfer waits.
constexpr uint64_t kFreeSlice = 10 * kClocksPerMs;
// A program that did not reach its idle loop in the last slice is looked
// at again this soon.
constexpr auto kBusySleep = std::chrono::milliseconds(2);
// While a host transfer waits, the chip runs this far beyond its clock (at
// most twice this far ahead of the wall clock), so that the program's
// answer is there before the thread sleeps (an idle program costs nothing
// for it: its wait loop is skipped).
constexpr uint64_t kLead = kClocksPerMs;
// A program seen in its waiting loop less than this long before the end of
// a run is idle (a turn of such a loop takes far less); longer ago, it is at
// work.
constexpr uint64_t kIdleWindow = kClocksPerMs / 20;
// Longest wait of a member held back by its group before it looks again
// (a kick or the others' progress usually ends it sooner).
constexpr auto kGroupWait = std::chrono::microseconds(2000);
// A member kept this close to its target by the group goes on as if it
// had reached it.
constexpr uint64_t kGroupMargin = kClocksPerMs / 2;

std::atomic<unsigned> g_next_serial{1};

}  // namespace

struct EmulatedBox::Post {
    ezusb::UsbTransfer *transfer;
    uint64_t stamp;  // emulated clock of the request
    Post *next = nullptr;
};

// Locks the box unless the caller is the box's own thread, which already
// holds the lock while it runs the chip (and so calls the listeners).
class EmulatedBox::Guard {
public:
    explicit Guard(const EmulatedBox &box) {
        if (!box.on_box_thread()) lock_ = std::unique_lock(box.mutex_);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

EmulatedBox::EmulatedBox(Options options)
    : options_(std::move(options)),
      serial_(g_next_serial.fetch_add(1)),
      chip_(std::make_unique<ezusb::EzUsbChip>()) {
    chip_->usb().set_bus_address(options_.address);
    chip_->set_overrun_check(options_.overrun_check);
    chip_->set_stop_on_fault(options_.stop_on_fault);
    Eeprom &eeprom = chip_->peripherals().eeprom();
    eeprom.fill(0xFF);
    if (!options_.eeprom_file.empty()) {
        eeprom_status_ = eeprom.open(options_.eeprom_file);
    } else {
        const size_t n = std::min<size_t>(options_.eeprom.size(), Eeprom::kSize);
        std::copy_n(options_.eeprom.begin(), n, eeprom.contents());
    }
    eeprom.set_present(!options_.eeprom_absent);
    if (options_.clock_group && !options_.free_running) {
        group_ = options_.clock_group;
        group_id_ = group_->join(options_.group_lead, [this] { reschedule(); });
    }
    std::lock_guard lock(mutex_);
    if (!group_) rebase(steady_clock::now(), 0);
    power_on_locked();
    thread_ = std::thread([this] { thread_main(); });
    thread_id_ = thread_.get_id();
}

EmulatedBox::~EmulatedBox() {
    // First out of the group: no member waits for this one any more, and
    // no kick reaches it once it is gone.
    if (group_) group_->leave(group_id_);
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        plugged_ = false;
        chip_->power_off();
        fail_posts(Result::no_device);
    }
    box_cv_.notify_all();
    host_cv_.notify_all();
    thread_.join();
    chip_->peripherals().eeprom().flush();
}

// ---- clock -------------------------------------------------------------------

void EmulatedBox::rebase(steady_clock::time_point wall, uint64_t clock) {
    if (group_) return group_->rebase(wall, clock);
    wall_base_ = wall;
    clock_base_ = clock;
}

uint64_t EmulatedBox::clock_at(steady_clock::time_point wall) const {
    if (group_) return group_->clock_at(wall);
    if (wall <= wall_base_) return clock_base_;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - wall_base_).count();
    return clock_base_ + static_cast<uint64_t>(ns) * (kCoreClockHz / 1'000'000) / 1000;
}

steady_clock::time_point EmulatedBox::wall_at(uint64_t clock) const {
    if (group_) return group_->wall_at(clock);
    if (clock <= clock_base_) return wall_base_;
    const uint64_t clocks = std::min<uint64_t>(clock - clock_base_, uint64_t{1} << 50);
    return wall_base_ + std::chrono::nanoseconds(
                            static_cast<int64_t>(clocks * 1000 / (kCoreClockHz / 1'000'000)));
}

uint64_t EmulatedBox::clock() const {
    Guard guard(*this);
    const uint64_t c = chip_->clock();
    if (on_box_thread() || !plugged_) return c;
    return std::max(c, clock_at(steady_clock::now()));
}

steady_clock::time_point EmulatedBox::wall_of(uint64_t clock) const {
    Guard guard(*this);
    return wall_at(clock);
}

uint64_t EmulatedBox::clock_of(steady_clock::time_point wall) const {
    Guard guard(*this);
    return clock_at(wall);
}

void EmulatedBox::add_time_listener(TimeListener *listener) {
    {
        Guard guard(*this);
        time_listeners_.push_back(listener);
        kick_ = true;
        if (group_) group_->wake(group_id_, 0);
    }
    if (!on_box_thread()) box_cv_.notify_all();
}

void EmulatedBox::remove_time_listener(TimeListener *listener) {
    Guard guard(*this);
    time_listeners_.erase(std::remove(time_listeners_.begin(), time_listeners_.end(), listener),
                          time_listeners_.end());
}

void EmulatedBox::reschedule() {
    if (on_box_thread()) {
        chip_->stop();
        return;
    }
    outside_kick_.store(true);
    if (group_) group_->wake(group_id_, 0);
    // The flag is looked at under the box's lock before the thread sleeps.
    // Taking the lock once makes sure the thread is either before that
    // look or asleep when it is notified.  The caller may hold another
    // box's lock, whose thread may be waiting for something we hold: try
    // a few times only, yielding, never sleeping.  If the lock stays taken,
    // the thread holding it is running (it holds the lock for whole slices
    // of the chip) and sees the flag when it next looks; the window in
    // which it has looked but is not yet asleep is a few instructions.  A
    // sleep between the tries would hold the caller - and the other box,
    // whose lock the caller may hold - for milliseconds on every character
    // that crosses between two boxes.
    for (int i = 0; i < 64; ++i) {
        if (mutex_.try_lock()) {
            mutex_.unlock();
            break;
        }
        std::this_thread::yield();
    }
    box_cv_.notify_all();
}

bool EmulatedBox::inject_serial_at(int uart, uint16_t value, uint32_t bit_clocks,
                                   steady_clock::time_point wall) {
    if (uart != 0 && uart != 1) return false;
    bool ok;
    {
        Guard guard(*this);
        SerialChar c;
        c.value = value;
        c.bit_clocks = bit_clocks;
        c.start_clock = std::max({clock_at(wall), chip_->clock(), inject_end_[uart]});
        ok = chip_->peripherals().uart(uart).receive(c);
        if (ok) inject_end_[uart] = c.start_clock + 11 * uint64_t{c.bit_clocks};
        if (ok && group_) group_->wake(group_id_, c.start_clock);
        kick_ = true;
    }
    if (!on_box_thread()) box_cv_.notify_all();
    return ok;
}

// ---- the box's thread ----------------------------------------------------------

void EmulatedBox::thread_main() {
    std::unique_lock lock(mutex_);
    auto let_hosts_in = [&] {
        const auto owed = std::exchange(owed_sleep_, std::chrono::nanoseconds{0});
        lock.unlock();
        if (owed.count() > 0)
            std::this_thread::sleep_for(owed);
        else
            std::this_thread::yield();
        lock.lock();
    };
    while (!quit_) {
        if (owed_sleep_.count() > 0) let_hosts_in();
        ++stats_.wakeups;
        kick_ = false;
        outside_kick_.store(false);
        apply_cable();
        if (!plugged_) {
            // No chip, nothing on the lines: the group does not wait for it.
            if (group_) group_->publish(group_id_, ClockGroup::kNoConstraint);
            fail_posts(Result::no_device);
            notify_if_changed();
            // No chip runs, but a bus on the box's clock goes on.
            const uint64_t now = std::max(chip_->clock(), clock_at(steady_clock::now()));
            run_listeners(now);
            const uint64_t due = listeners_due();
            auto woken = [this] { return quit_ || kick_ || posts_ || outside_kick_.load(); };
            if (due == UINT64_MAX)
                box_cv_.wait(lock, woken);
            else
                box_cv_.wait_until(lock, wall_at(std::max(due, now + 1)), woken);
            continue;
        }
        ezusb::EzUsbChip &chip = *chip_;
        if (options_.free_running && (posts_ || chip.usb().host_busy())) {
            // A host waits: as fast as the machine allows, a slice at a time.
            deliver_posts();
            run_chip(chip.clock() + kFreeSlice);
            notify_if_changed();
            rebase(steady_clock::now(), chip.clock());
            let_hosts_in();
            continue;
        }
        // Paced: everything up to now, in slices with the hosts let in
        // between (their requests land at the moment they were made).
        const uint64_t executed = chip.cpu().instructions();
        const uint64_t now_clock = clock_at(steady_clock::now());
        uint64_t target = now_clock;
        deliver_posts();
        // A host waits: a little beyond the chip's clock (its answer), but
        // never more than 2 * kLead ahead of the wall clock, however often
        // the hosts come.
        if (chip.usb().host_busy())
            target = std::max(target, std::min(chip.clock() + kLead, now_clock + 2 * kLead));
        bool held = false;  // the group keeps the chip short of target
        // A box whose serial ports are both off the line (the loader, a
        // program that has not started its ports) neither sends nor hears
        // anything: it runs free, and nobody waits for it.
        const bool on_line = in_lockstep();
        if (group_ && !on_line) group_->publish(group_id_, ClockGroup::kNoConstraint);
        if (on_line && target > chip.clock()) {
            const uint64_t limit = group_->limit(group_id_);
            if (limit <= chip.clock()) {
                // Held back by another member of the group: wait for it
                // (without the box's lock, so that hosts and the other
                // box's characters get in meanwhile).
                const uint64_t at = chip.clock();
                group_->publish(group_id_, at);
                lock.unlock();
                group_->wait_for_others(group_id_, at, kGroupWait);
                lock.lock();
                continue;
            }
            if (limit < target) {
                // Short by a little only: an idle member counts as far as
                // the wall clock, which moves on by itself - chasing it
                // would spin.
                held = target - limit > kGroupMargin;
                target = limit;
            }
        }
        while (plugged_ && !quit_ && cable_ == Cable::none && chip.clock() < target) {
            run_chip(std::min(target, chip.clock() + kMaxSlice));
            if (on_line) group_->publish(group_id_, chip.clock());
            notify_if_changed();
            if (chip.clock() < target) {
                let_hosts_in();
                deliver_posts();
            }
        }
        notify_if_changed();  // also what completed when it was delivered
        if (on_line) group_->publish(group_id_, chip.clock());
        if (!plugged_ || quit_ || cable_ != Cable::none) continue;
        const auto wall = steady_clock::now();
        // More than kMaxLag behind the wall clock and the machine cannot
        // keep up: emulated time slips.  Also for a member held back by the
        // others: when every member of a group is behind, each is held by
        // the other in turn, and none would ever slip - the group's clock
        // would run away from every chip, and a host request stamped at
        // "now" would wait for a moment no chip reaches in time.  The group
        // slips no further back than its foremost member.
        if (clock_at(wall) > chip.clock() + kMaxLag) rebase(wall, chip.clock());
        // Short of target because another member has not come that far
        // (it may sleep through an idle stretch): look again at once - the
        // wait above wakes it.
        if (held) continue;
        // Sleep until the next event, a host request, or a short while if
        // the program is busy (then anything may happen at any time).  Busy
        // is judged by where the run ended, not by the whole run: a run that
        // idled first and then took an event (a character that just came
        // in) ends with the program at work on it, and sleeping until the
        // next event (there may be none) would hold that work - the answer
        // the character asks for - for the longest sleep.
        auto wake = wall + options_.max_sleep;
        const bool busy = !chip.cpu_stopped() && chip.cpu().instructions() != executed &&
                          chip.clock() - chip.cpu().last_idle_clock() > kIdleWindow;
        if (busy) wake = std::min(wake, wall + kBusySleep);
        uint64_t next = std::min(chip.next_event(), listeners_due());
        // A host request still waiting (for the others to come as far as
        // its moment) is an event as well: counted asleep beyond it, this
        // box would let the others run past the moment it acts at.
        if (posts_) next = std::min(next, posts_->stamp);
        // So is one handed to the chip that the program may not have seen
        // yet (the chip may be ahead of the wall clock, with nothing left
        // to run now, or have run a few instructions of its idle loop).
        if (chip.clock() < last_request_clock_ + kIdleWindow) next = chip.clock();
        if (next != UINT64_MAX) wake = std::min(wake, wall_at(std::max(next, chip.clock() + 1)));
        // Idle until its next event: the group's others need not wait for
        // this box to catch up meanwhile.
        if (on_line && !busy) group_->sleep(group_id_, chip.clock(), next);
        if (wake > wall)
            box_cv_.wait_until(lock, wake, [this] {
                return quit_ || kick_ || posts_ || outside_kick_.load();
            });
    }
}

bool EmulatedBox::in_lockstep() const {
    return group_ && (chip_->peripherals().uart(0).on_line() ||
                      chip_->peripherals().uart(1).on_line());
}

void EmulatedBox::deliver_posts() {
    while (Post *p = posts_) {
        // The request reaches the chip at the emulated moment it was made -
        // in a clock group, once the others have come that far (it waits
        // meanwhile, and so does every request after it).
        if (p->stamp > chip_->clock()) {
            if (in_lockstep() && p->stamp > group_->limit(group_id_)) break;
            run_chip(p->stamp);
        }
        posts_ = p->next;
        chip_->usb().submit(p->transfer, chip_->clock());
        last_request_clock_ = chip_->clock();
    }
}

// Runs the chip up to `until`, stopping at every moment a time listener is
// due.  A listener (or a serial listener) that moves its due time earlier
// during a run ends the run (reschedule()), and the next one stops there.
void EmulatedBox::run_chip(uint64_t until) {
    const uint64_t from = chip_->clock();
    const uint64_t executed = chip_->cpu().instructions();
    while (chip_->clock() < until && plugged_ && !quit_ && cable_ == Cable::none) {
        const uint64_t due = listeners_due();
        if (due <= chip_->clock()) {
            run_listeners(chip_->clock());
            continue;
        }
        chip_->run(std::min(until, due));
    }
    if (plugged_ && cable_ == Cable::none && listeners_due() <= chip_->clock())
        run_listeners(chip_->clock());
    // A slow machine is slow at running the program; a chip whose 8051
    // is held (the loader) or idles through a stretch costs next to nothing.
    if (options_.slowdown_for_testing && chip_->clock() > from &&
        chip_->cpu().instructions() != executed) {
        const uint64_t ns = (chip_->clock() - from) * 1000 / (kCoreClockHz / 1'000'000);
        owed_sleep_ += std::chrono::nanoseconds(static_cast<int64_t>(ns * options_.slowdown_for_testing));
    }
}

uint64_t EmulatedBox::listeners_due() {
    uint64_t due = UINT64_MAX;
    for (TimeListener *l : time_listeners_) due = std::min(due, l->next_due());
    return due;
}

void EmulatedBox::run_listeners(uint64_t now) {
    // A listener may add or remove listeners only from other threads (the
    // list is guarded by the box's lock, which this thread holds).
    for (size_t i = 0; i < time_listeners_.size(); ++i)
        if (time_listeners_[i]->next_due() <= now) time_listeners_[i]->run_due(now);
}

void EmulatedBox::fail_posts(Result r) {
    while (Post *p = posts_) {
        posts_ = p->next;
        p->transfer->done = true;
        p->transfer->result = r;
    }
    host_cv_.notify_all();
}

void EmulatedBox::notify_if_changed() {
    const ezusb::UsbCore &usb = chip_->usb();
    if (usb.completions() == seen_completions_ && usb.generation() == seen_generation_ &&
        usb.configured() == seen_configured_)
        return;
    seen_completions_ = usb.completions();
    seen_generation_ = usb.generation();
    seen_configured_ = usb.configured();
    host_cv_.notify_all();
}

void EmulatedBox::power_on_locked() {
    chip_->cpu().set_clock(std::max(chip_->clock(), clock_at(steady_clock::now())));
    chip_->power_on();
    plugged_ = true;
    inject_end_[0] = inject_end_[1] = 0;
}

// ---- host side -------------------------------------------------------------------

Result EmulatedBox::transfer(ezusb::UsbTransfer &t, unsigned timeout_ms) {
    // The box's own thread would wait for itself.
    if (on_box_thread()) return Result::invalid;
    if (timeout_ms == 0) timeout_ms = 1;
    const auto start = steady_clock::now();
    std::unique_lock lock(mutex_);
    if (!plugged_) return Result::no_device;
    Post post{&t, group_ ? group_->wake_now(group_id_, chip_->clock())
                         : std::max(chip_->clock(), clock_at(start))};
    t.done = false;
    t.deadline = UINT64_MAX;
    // Free-running: the time-out counts in emulated time, with a generous
    // wall-clock bound in case the emulator crawls.
    auto limit = start + std::chrono::milliseconds(timeout_ms);
    if (options_.free_running) {
        t.deadline = post.stamp + uint64_t{timeout_ms} * kClocksPerMs;
        limit = start + std::max(std::chrono::milliseconds(10'000),
                                 std::chrono::milliseconds(timeout_ms) * 20);
    }
    Post **tail = &posts_;
    while (*tail) tail = &(*tail)->next;
    *tail = &post;
    box_cv_.notify_one();
    host_cv_.wait_until(lock, limit, [&t] { return t.done; });
    if (!t.done) {
        bool queued = false;
        for (Post **p = &posts_; *p; p = &(*p)->next) {
            if (*p == &post) {
                *p = post.next;
                queued = true;
                break;
            }
        }
        if (!queued) chip_->usb().cancel(&t, chip_->clock());
        t.done = true;
        t.result = Result::timeout;
    }
    return t.result;
}

Result EmulatedBox::control_out(uint32_t generation, uint8_t request_type, uint8_t request,
                                uint16_t value, uint16_t index, const uint8_t *data,
                                uint16_t length, unsigned timeout_ms) {
    if ((request_type & 0x80) || (length > 0 && !data)) return Result::invalid;
    ezusb::UsbTransfer t;
    t.kind = ezusb::UsbTransfer::Kind::control;
    t.set_setup(request_type, request, value, index, length);
    t.data = const_cast<uint8_t *>(data);  // an OUT data stage is only read
    t.length = length;
    t.generation = generation;
    const Result r = transfer(t, timeout_ms);
    return r;
}

Result EmulatedBox::control_in(uint32_t generation, uint8_t request_type, uint8_t request,
                               uint16_t value, uint16_t index, uint8_t *data, uint16_t length,
                               size_t *received, unsigned timeout_ms) {
    if (received) *received = 0;
    if (!(request_type & 0x80) || (length > 0 && !data)) return Result::invalid;
    ezusb::UsbTransfer t;
    t.kind = ezusb::UsbTransfer::Kind::control;
    t.set_setup(request_type, request, value, index, length);
    t.data = data;
    t.length = length;
    t.generation = generation;
    const Result r = transfer(t, timeout_ms);
    if (received) *received = t.actual;
    return r;
}

Result EmulatedBox::write(uint32_t generation, uint8_t endpoint, const uint8_t *data, size_t length,
                          size_t *written, unsigned timeout_ms) {
    if (written) *written = 0;
    if (endpoint < 0x01 || endpoint > 0x07 || length > ezusb::kPacketSize || (length && !data))
        return Result::invalid;
    ezusb::UsbTransfer t;
    t.kind = ezusb::UsbTransfer::Kind::out;
    t.endpoint = endpoint;
    t.data = const_cast<uint8_t *>(data);  // only read
    t.length = length;
    t.generation = generation;
    const Result r = transfer(t, timeout_ms);
    if (written) *written = t.actual;
    return r;
}

Result EmulatedBox::read(uint32_t generation, uint8_t endpoint, bool interrupt, uint8_t *buffer,
                         size_t capacity, size_t *received, unsigned timeout_ms) {
    if (received) *received = 0;
    if (endpoint < 0x81 || endpoint > 0x87 || !buffer || capacity == 0) return Result::invalid;
    ezusb::UsbTransfer t;
    t.kind = ezusb::UsbTransfer::Kind::in;
    t.endpoint = static_cast<uint8_t>(endpoint & 0x0F);
    t.interrupt = interrupt;
    t.data = buffer;
    t.length = std::min(capacity, ezusb::kPacketSize);
    t.generation = generation;
    const Result r = transfer(t, timeout_ms);
    if (received) *received = t.actual;
    return r;
}

// ---- presence and the cable --------------------------------------------------------

EmulatedBox::Presence EmulatedBox::presence_locked() const {
    Presence p;
    const ezusb::UsbCore &usb = chip_->usb();
    p.plugged = plugged_;
    p.listed = plugged_ && usb.configured();
    p.vendor_id = usb.vendor_id();
    p.product_id = usb.product_id();
    p.generation = usb.generation();
    p.bus = options_.bus;
    p.address = options_.address;
    char key[64];
    std::snprintf(key, sizeof key, "emu%u-%u@%u#%u", serial_, unsigned{p.bus}, unsigned{p.address},
                  p.generation);
    p.key = key;
    std::snprintf(key, sizeof key, "emu%u", serial_);
    p.location = key;
    return p;
}

EmulatedBox::Presence EmulatedBox::presence() const {
    Guard guard(*this);
    return presence_locked();
}

bool EmulatedBox::wait_listed(uint16_t product_id, std::chrono::milliseconds timeout,
                              uint32_t after_generation, Presence *presence) {
    if (on_box_thread()) return false;
    std::unique_lock lock(mutex_);
    Presence p;
    const bool ok = host_cv_.wait_for(lock, timeout, [&] {
        p = presence_locked();
        return p.listed && (product_id == 0 || p.product_id == product_id) &&
               p.generation > after_generation;
    });
    if (presence) *presence = p;
    return ok;
}

void EmulatedBox::unplug() {
    if (on_box_thread()) {
        // From a listener, inside a run of the chip: done when the run ends.
        cable_ = Cable::unplug;
        chip_->stop();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        unplug_locked();
    }
    box_cv_.notify_all();
}

void EmulatedBox::replug() {
    if (on_box_thread()) {
        cable_ = Cable::replug;
        chip_->stop();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        replug_locked();
    }
    box_cv_.notify_all();
}

void EmulatedBox::unplug_locked() {
    if (!plugged_) return;
    plugged_ = false;
    chip_->power_off();  // the core fails every transfer it holds
    fail_posts(Result::no_device);
    notify_if_changed();
    kick_ = true;
}

void EmulatedBox::replug_locked() {
    if (plugged_) return;
    power_on_locked();
    kick_ = true;
    if (group_) group_->wake(group_id_, 0);
}

void EmulatedBox::apply_cable() {
    const Cable c = cable_;
    cable_ = Cable::none;
    if (c == Cable::unplug) unplug_locked();
    if (c == Cable::replug) replug_locked();
}

// ---- pins, EEPROM, faults ----------------------------------------------------------

void EmulatedBox::attach_serial(int uart, SerialListener *listener) {
    if (uart != 0 && uart != 1) return;
    Guard guard(*this);
    chip_->peripherals().uart(uart).attach_tx(listener);
}

bool EmulatedBox::inject_serial(int uart, SerialChar c) {
    if (uart != 0 && uart != 1) return false;
    bool ok;
    {
        Guard guard(*this);
        if (c.start_clock == 0) {
            uint64_t now = chip_->clock();
            if (!on_box_thread() && plugged_) now = std::max(now, clock_at(steady_clock::now()));
            c.start_clock = std::max(now, inject_end_[uart]);
        }
        ok = chip_->peripherals().uart(uart).receive(c);
        if (ok) inject_end_[uart] = c.start_clock + 11 * uint64_t{c.bit_clocks};
        if (ok && group_) group_->wake(group_id_, c.start_clock);
        kick_ = true;
    }
    if (!on_box_thread()) box_cv_.notify_all();
    return ok;
}

void EmulatedBox::with_chip(const std::function<void(ezusb::EzUsbChip &)> &fn) {
    {
        Guard guard(*this);
        fn(*chip_);
        kick_ = true;
        if (group_) group_->wake(group_id_, 0);
    }
    if (!on_box_thread()) box_cv_.notify_all();
}

std::vector<uint8_t> EmulatedBox::eeprom() const {
    Guard guard(*this);
    const uint8_t *c = chip_->peripherals().eeprom().contents();
    return std::vector<uint8_t>(c, c + Eeprom::kSize);
}

void EmulatedBox::set_eeprom(size_t offset, const std::vector<uint8_t> &bytes) {
    Guard guard(*this);
    uint8_t *c = chip_->peripherals().eeprom().contents();
    for (size_t i = 0; i < bytes.size() && offset + i < Eeprom::kSize; ++i)
        c[offset + i] = bytes[i];
}

Eeprom::Result EmulatedBox::eeprom_status() const {
    Guard guard(*this);
    return eeprom_status_;
}

Fault EmulatedBox::fault() const {
    Guard guard(*this);
    return chip_->cpu().fault();
}

EmulatedBox::Stats EmulatedBox::stats() const {
    Guard guard(*this);
    Stats s = stats_;
    s.instructions = chip_->cpu().instructions();
    s.skipped_clocks = chip_->cpu().skipped_clocks();
    return s;
}

}  // namespace vendlink::sim
