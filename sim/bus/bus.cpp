#include "sim/bus/bus.h"

#include <algorithm>

#include "sim/box/clock_group.h"
#include "sim/box/emulated_box.h"

namespace vendlink::sim {

// Boxes of one clock group count on characters between them taking at least
// this long (ClockGroup::progress_locked).
static_assert(kForeignLatency >= ClockGroup::kCharacterLatency);

// A box's UART on the bus.  It hears the UART's TX pin (on that box's
// thread) and puts what the bus carries on its RX pin.
class Bus::BoxPort final : public SerialListener {
public:
    BoxPort(Bus &bus, std::shared_ptr<EmulatedBox> box, int uart)
        : bus_(bus), box_(std::move(box)), uart_(uart) {}
    void on_char(const SerialChar &c) override { bus_.from_box(this, c); }

    const std::shared_ptr<EmulatedBox> &box() const { return box_; }
    int uart() const { return uart_; }

private:
    Bus &bus_;
    std::shared_ptr<EmulatedBox> box_;
    int uart_;
};

// What the driving box's thread calls.
class Bus::DriverHook final : public EmulatedBox::TimeListener {
public:
    explicit DriverHook(Bus &bus) : bus_(bus) {}
    uint64_t next_due() override { return bus_.next_due(); }
    void run_due(uint64_t now) override { bus_.run_due(now); }

private:
    Bus &bus_;
};

namespace {

LineDir line_of(BusSide side) { return side == BusSide::master ? LineDir::down : LineDir::up; }
size_t index_of(LineDir dir) { return dir == LineDir::down ? 0 : 1; }

}  // namespace

Bus::Bus(BusKind kind) : kind_(kind), hook_(std::make_unique<DriverHook>(*this)) {}

Bus::~Bus() {
    // Cut every box off first (without the bus's lock: a box's thread may
    // be waiting for it), so that no thread calls in any more.
    std::vector<std::unique_ptr<BoxPort>> ports;
    std::shared_ptr<EmulatedBox> driver;
    {
        auto lock = this->lock();
        ports.swap(ports_);
    }
    for (auto &p : ports) p->box()->attach_serial(p->uart(), nullptr);
    {
        std::lock_guard post_lock(post_mutex_);
        driver.swap(driver_);
    }
    if (driver) driver->remove_time_listener(hook_.get());
}

// ---- set-up ----------------------------------------------------------------------

void Bus::attach(BusPeer *peer, BusSide side) {
    auto lock = this->lock();
    if (!peer || find(peer)) return;
    Node n;
    n.peer = peer;
    n.side = side;
    nodes_.push_back(n);
}

void Bus::detach(BusPeer *peer) {
    auto lock = this->lock();
    nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(),
                                [peer](const Node &n) { return n.peer == peer; }),
                 nodes_.end());
}

void Bus::add_monitor(BusMonitor *monitor) {
    auto lock = this->lock();
    if (monitor && std::find(monitors_.begin(), monitors_.end(), monitor) == monitors_.end())
        monitors_.push_back(monitor);
}

void Bus::remove_monitor(BusMonitor *monitor) {
    auto lock = this->lock();
    monitors_.erase(std::remove(monitors_.begin(), monitors_.end(), monitor), monitors_.end());
}

void Bus::attach_box(const std::shared_ptr<EmulatedBox> &box, int uart, BusSide side) {
    if (!box || (uart != 0 && uart != 1)) return;
    BoxPort *port;
    {
        auto lock = this->lock();
        ports_.push_back(std::make_unique<BoxPort>(*this, box, uart));
        port = ports_.back().get();
        Node n;
        n.port = port;
        n.side = side;
        nodes_.push_back(n);
    }
    bool first;
    {
        std::lock_guard post_lock(post_mutex_);
        first = !driver_;
    }
    if (first) drive_with(box);
    box->attach_serial(uart, port);
}

void Bus::detach_box(const std::shared_ptr<EmulatedBox> &box) {
    std::vector<std::unique_ptr<BoxPort>> gone;
    {
        auto lock = this->lock();
        for (auto it = ports_.begin(); it != ports_.end();) {
            if ((*it)->box() == box) {
                BoxPort *port = it->get();
                nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(),
                                            [port](const Node &n) { return n.port == port; }),
                             nodes_.end());
                gone.push_back(std::move(*it));
                it = ports_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &p : gone) box->attach_serial(p->uart(), nullptr);
    std::shared_ptr<EmulatedBox> old;
    {
        std::lock_guard post_lock(post_mutex_);
        if (driver_ == box) old.swap(driver_);
    }
    if (old) old->remove_time_listener(hook_.get());
}

void Bus::drive_with(const std::shared_ptr<EmulatedBox> &box) {
    std::shared_ptr<EmulatedBox> old;
    {
        std::lock_guard post_lock(post_mutex_);
        if (driver_ == box) return;
        old = driver_;
        driver_ = box;
    }
    if (old) old->remove_time_listener(hook_.get());
    if (box) {
        // The bus's time continues from the new box's clock (read before
        // taking the bus's lock: the box's thread takes them the other way
        // round).
        const uint64_t clock = box->clock();
        {
            auto lock = this->lock();
            now_ = std::max(now_, clock);
        }
        box->add_time_listener(hook_.get());
    }
}

// ---- the bus's thread ---------------------------------------------------------------

Bus::Node *Bus::find(const void *who) {
    for (Node &n : nodes_)
        if (n.peer == who || n.port == who) return &n;
    return nullptr;
}

uint64_t Bus::send(BusPeer *from, const uint16_t *chars, size_t n, uint64_t start,
                   uint32_t bit_clocks, uint64_t gap) {
    Node *node = find(from);
    if (!node || bit_clocks == 0) return now_;
    uint64_t at = std::max({start, now_, node->line_free});
    for (size_t i = 0; i < n; ++i) {
        SerialChar c;
        c.value = chars[i] & 0x1FF;
        c.start_clock = at;
        c.bit_clocks = bit_clocks;
        put_char(*node, c);
        at = c.start_clock + char_clocks(bit_clocks) + (i + 1 < n ? gap : 0);
    }
    return node->line_free;
}

void Bus::put_char(Node &from, SerialChar c) {
    const LineDir dir = line_of(from.side);
    const size_t d = index_of(dir);
    const uint64_t end = c.start_clock + char_clocks(c.bit_clocks);
    const void *who = from.peer ? static_cast<const void *>(from.peer) : from.port;
    // Two talkers on one line at once: real receivers see garbage.
    if (c.start_clock < line_end_[d] && line_owner_[d] != who) {
        ++stats_.collisions;
        for (BusMonitor *m : monitors_) m->on_collision(dir, c.start_clock);
    }
    line_end_[d] = std::max(line_end_[d], end);
    line_owner_[d] = who;
    from.line_free = std::max(from.line_free, end);
    events_.emplace(c.start_clock, Event{Event::Kind::start, dir, c, who});
    events_.emplace(end, Event{Event::Kind::end, dir, c, who});
    wake_driver();
}

void Bus::send_break(BusPeer *from, uint64_t duration) {
    Node *node = find(from);
    if (!node || node->side != BusSide::master) return;
    SerialChar c;
    c.start_clock = std::max(now_, node->line_free);
    const uint64_t end = c.start_clock + duration;
    node->line_free = end;
    line_end_[0] = std::max(line_end_[0], end);
    events_.emplace(end, Event{Event::Kind::break_end, LineDir::down, c, from});
    wake_driver();
}

void Bus::set_timer(BusPeer *peer, uint64_t at) {
    Node *node = find(peer);
    if (!node) return;
    node->timer = at == UINT64_MAX ? at : std::max(at, now_);
    wake_driver();
}

void Bus::process(const Event &e) {
    switch (e.kind) {
        case Event::Kind::start:
            // The boxes on the other side get the character on their RX pin
            // at its start: their UART times its reception itself.
            for (Node &n : nodes_) {
                if (!n.port || line_of(n.side) == e.dir) continue;
                EmulatedBox &box = *n.port->box();
                std::shared_ptr<EmulatedBox> driver;
                {
                    std::lock_guard post_lock(post_mutex_);
                    driver = driver_;
                }
                if (driver.get() == &box) {
                    // Its clock may have passed the start by an instruction.
                    SerialChar c = e.c;
                    c.start_clock = std::max(c.start_clock, box.clock());
                    box.inject_serial(n.port->uart(), c);
                } else if (driver) {
                    box.inject_serial_at(n.port->uart(), e.c.value, e.c.bit_clocks,
                                         driver->wall_of(e.c.start_clock));
                }
            }
            break;
        case Event::Kind::end:
            if (e.dir == LineDir::down)
                ++stats_.chars_down;
            else
                ++stats_.chars_up;
            for (BusMonitor *m : monitors_) m->on_line_char(e.dir, e.c);
            // Copy: a peer may attach or detach others from a callback.
            for (size_t i = 0; i < nodes_.size(); ++i) {
                Node &n = nodes_[i];
                if (!n.peer || line_of(n.side) == e.dir || n.peer == e.sender) continue;
                n.peer->on_char(e.c, now_);
            }
            break;
        case Event::Kind::break_end:
            ++stats_.breaks;
            for (BusMonitor *m : monitors_) m->on_line_break(e.c.start_clock, now_);
            for (size_t i = 0; i < nodes_.size(); ++i) {
                Node &n = nodes_[i];
                if (n.peer && n.side == BusSide::slave) n.peer->on_break(e.c.start_clock, now_);
            }
            break;
    }
}

void Bus::take_posts() {
    for (;;) {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard post_lock(post_mutex_);
            work.swap(posted_);
        }
        if (work.empty()) return;
        for (auto &fn : work) fn();
    }
}

void Bus::run_events_until(uint64_t clock) {
    for (;;) {
        uint64_t at = events_.empty() ? UINT64_MAX : events_.begin()->first;
        Node *timer_node = nullptr;
        for (Node &n : nodes_) {
            if (n.peer && n.timer < at) {
                at = n.timer;
                timer_node = &n;
            }
        }
        if (at > clock) return;
        now_ = std::max(now_, at);
        if (timer_node) {
            timer_node->timer = UINT64_MAX;
            timer_node->peer->on_timer(now_);
        } else {
            const Event e = events_.begin()->second;
            events_.erase(events_.begin());
            process(e);
        }
    }
}

uint64_t Bus::next_due() {
    {
        std::lock_guard post_lock(post_mutex_);
        if (!posted_.empty()) return 0;
    }
    auto lock = this->lock();
    uint64_t at = events_.empty() ? UINT64_MAX : events_.begin()->first;
    for (const Node &n : nodes_)
        if (n.peer) at = std::min(at, n.timer);
    return at;
}

void Bus::run_due(uint64_t now) {
    auto lock = this->lock();
    now_ = std::max(now_, now);
    take_posts();
    run_events_until(now_);
}

void Bus::run_until(uint64_t clock) {
    {
        std::lock_guard post_lock(post_mutex_);
        if (driver_) return;  // a box runs this bus
    }
    auto lock = this->lock();
    take_posts();
    run_events_until(clock);
    now_ = std::max(now_, clock);
}

// ---- other threads ---------------------------------------------------------------------

void Bus::from_box(BoxPort *port, const SerialChar &c) {
    std::shared_ptr<EmulatedBox> driver;
    {
        std::lock_guard post_lock(post_mutex_);
        driver = driver_;
    }
    if (driver == port->box()) {
        // The driving box's own thread: the bus runs in its time.
        auto lock = this->lock();
        if (Node *n = find(port)) put_char(*n, c);
        return;
    }
    if (!driver) return;
    // Another box: the character is placed on the bus's clock through the
    // wall clock, on the driving box's thread.
    const auto wall = port->box()->wall_of(c.start_clock);
    post([this, port, c, wall] {
        std::shared_ptr<EmulatedBox> d;
        {
            std::lock_guard post_lock(post_mutex_);
            d = driver_;
        }
        Node *n = find(port);
        if (!n || !d) return;
        // Another box's thread hands its characters over with some delay
        // (its own slices, this box's).  Placing each a fixed latency late
        // keeps the characters of one message back to back as they were
        // sent; one that comes later still goes as soon as possible, never
        // on top of the previous one.
        SerialChar moved = c;
        moved.start_clock =
            std::max({now_, d->clock_of(wall) + kForeignLatency, n->line_free});
        put_char(*n, moved);
    });
}

void Bus::post(std::function<void()> fn) {
    {
        std::lock_guard post_lock(post_mutex_);
        posted_.push_back(std::move(fn));
    }
    wake_driver();
}

void Bus::wake_driver() {
    std::shared_ptr<EmulatedBox> driver;
    {
        std::lock_guard post_lock(post_mutex_);
        driver = driver_;
    }
    if (driver) driver->reschedule();
}

Bus::Stats Bus::stats() const {
    auto lock = this->lock();
    return stats_;
}

}  // namespace vendlink::sim
