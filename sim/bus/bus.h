// A simulated serial bus: MDB (one controller, several peripherals on a
// multi-drop line) or Executive (one master, one slave).  Physically both
// are two lines: the master's transmit line, heard by every slave (the
// "down" line), and the slaves' transmit line, heard by the master (the
// "up" line).  Nodes are simulated peers (BusPeer) and the UARTs of
// emulated boxes (attach_box); monitors (the trace decoder, the capture
// writer) hear every character on both lines.
//
// Time.  The bus counts 48 MHz clocks, like the boxes.  It runs on one
// thread at a time with its lock held ("the bus's thread"):
//  - driven by a box (drive_with): the box's own thread runs the bus in the
//    box's emulated time, so that peers answer the box's firmware at exact
//    emulated moments however busy the machine is;
//  - or by hand (run_until): a test thread runs the bus in virtual time as
//    fast as it goes, for peers talking only to each other.
// A box that is not the driving one is reached through the wall clock
// (both boxes follow it); its characters reach the bus 3 ms late, so that
// a message stays whole when its box's thread hands it over in pieces.
// Boxes that keep one clock (ClockGroup) meet in emulated time instead,
// whatever the machine's load.
//
// Threads.  Peers are called only on the bus's thread with the bus locked,
// and may call now(), send(), send_break(), set_timer() from there (never
// the locking calls below).  Other threads (tests, the terminal) use
// post() to act and lock() to read a peer's records: post() never waits
// for the bus, so a box's thread and the bus never wait for each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/bus/serial_line.h"

namespace vendlink::sim {

class EmulatedBox;

constexpr uint64_t kBusClockHz = 48'000'000;
constexpr uint64_t bus_us(uint64_t us) { return us * 48; }
constexpr uint64_t bus_ms(uint64_t ms) { return ms * 48'000; }
// How late a character from a box that does not drive the bus is placed
// (Bus::from_box).
constexpr uint64_t kForeignLatency = bus_ms(3);
// Boxes on one bus that keep one clock (EmulatedBox::Options::clock_group):
// the lead of the box that drives the bus.  It stays a millisecond below
// the latency above, so that a character of the other box, placed that
// late, is never in the past of the driving box.
constexpr uint64_t kDriverLead = bus_ms(2);
static_assert(kDriverLead < kForeignLatency);
// One bit at 9600 baud, and a whole character (start, 8 data, ninth, stop).
constexpr uint32_t kBusBit9600 = 5000;
constexpr uint64_t char_clocks(uint32_t bit_clocks = kBusBit9600) { return 11 * uint64_t{bit_clocks}; }

enum class BusKind : uint8_t { mdb, executive };
// A master talks on the down line; slaves (MDB peripherals, the Executive
// vending machine) talk on the up line.
enum class BusSide : uint8_t { master, slave };
enum class LineDir : uint8_t { down, up };

// A simulated device on the bus.  All calls come on the bus's thread with
// the bus locked.
class BusPeer {
public:
    virtual ~BusPeer() = default;
    // A character from the other side has been received whole: `now` is
    // the end of its stop bit.  Characters of the peer's own side are not
    // delivered (a slave does not hear other slaves).
    virtual void on_char(const SerialChar &c, uint64_t now) = 0;
    // The timer set with Bus::set_timer() is due.
    virtual void on_timer(uint64_t now) { (void)now; }
    // The master held its line in break from `start` to `now` (MDB bus
    // reset).
    virtual void on_break(uint64_t start, uint64_t now) {
        (void)start;
        (void)now;
    }
};

// Hears everything on the bus, on the bus's thread with the bus locked.
class BusMonitor {
public:
    virtual ~BusMonitor() = default;
    // A character has ended on `dir` (c.start_clock is its start).
    virtual void on_line_char(LineDir dir, const SerialChar &c) = 0;
    // The down line was held in break from `start` to `end`.
    virtual void on_line_break(uint64_t start, uint64_t end) {
        (void)start;
        (void)end;
    }
    // Two characters overlapped on `dir` (slaves talking at once); the
    // later one is delivered as it is, a real receiver would see garbage.
    virtual void on_collision(LineDir dir, uint64_t clock) {
        (void)dir;
        (void)clock;
    }
};

class Bus {
public:
    explicit Bus(BusKind kind);
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    BusKind kind() const { return kind_; }

    // ---- set-up (any thread; peers and monitors must outlive the bus or
    // be detached) ----
    void attach(BusPeer *peer, BusSide side);
    void detach(BusPeer *peer);
    void add_monitor(BusMonitor *monitor);
    void remove_monitor(BusMonitor *monitor);
    // A box's UART on the bus: UART 0 (the box as a slave) or UART 1 (the
    // box as the master).  The box must stay alive until detach_box() or
    // the bus's end.
    void attach_box(const std::shared_ptr<EmulatedBox> &box, int uart, BusSide side);
    void detach_box(const std::shared_ptr<EmulatedBox> &box);
    // Lets `box`'s thread run the bus in its emulated time (it must also
    // be attached).  Without a driving box, run_until() runs it.
    void drive_with(const std::shared_ptr<EmulatedBox> &box);

    // ---- the bus's thread (peers' callbacks) ----
    uint64_t now() const { return now_; }
    // Puts characters of `from` on its line, back to back with `gap`
    // clocks between them, the first at `start` or, when that is 0 or
    // earlier, as soon as the line is free of `from`'s own characters (not
    // before now).  Returns the end of the last character's stop bit.
    uint64_t send(BusPeer *from, const uint16_t *chars, size_t n, uint64_t start = 0,
                  uint32_t bit_clocks = kBusBit9600, uint64_t gap = 0);
    uint64_t send(BusPeer *from, const std::vector<uint16_t> &chars, uint64_t start = 0,
                  uint32_t bit_clocks = kBusBit9600, uint64_t gap = 0) {
        return send(from, chars.data(), chars.size(), start, bit_clocks, gap);
    }
    // The master holds its line in break for `duration` from now (slaves
    // hear on_break at its end).
    void send_break(BusPeer *from, uint64_t duration);
    // One timer per peer: on_timer at `at` (at or after now); UINT64_MAX
    // cancels.  A new call replaces the previous one.
    void set_timer(BusPeer *peer, uint64_t at);

    // ---- other threads ----
    // Runs `fn` on the bus's thread, soon (with the bus locked).
    void post(std::function<void()> fn);
    // Reading a peer's records: hold this while reading.  Recursive, so a
    // peer's own locking getters also work inside callbacks.
    std::unique_lock<std::recursive_mutex> lock() const {
        return std::unique_lock<std::recursive_mutex>(mutex_);
    }

    // Virtual time, no driving box: runs everything due up to `clock`
    // (posted work first) and leaves now() there.
    void run_until(uint64_t clock);

    // Characters delivered and collisions seen, for tests.
    struct Stats {
        uint64_t chars_down = 0, chars_up = 0, collisions = 0, breaks = 0;
    };
    Stats stats() const;

private:
    class BoxPort;
    class DriverHook;
    struct Node {
        BusPeer *peer = nullptr;  // a simulated peer, or
        BoxPort *port = nullptr;  // a box's UART
        BusSide side = BusSide::slave;
        uint64_t line_free = 0;   // end of its last character
        uint64_t timer = UINT64_MAX;
    };
    struct Event {
        enum class Kind : uint8_t { start, end, break_end } kind;
        LineDir dir;
        SerialChar c;
        const void *sender;  // the Node's peer or port (who is not told)
    };

    // The driving box's thread (box locked).
    uint64_t next_due();
    void run_due(uint64_t now);
    // A box port's UART started a character (on that box's thread).
    void from_box(BoxPort *port, const SerialChar &c);

    Node *find(const void *who);
    void put_char(Node &from, SerialChar c);
    void take_posts();
    void run_events_until(uint64_t clock);
    void process(const Event &e);
    void wake_driver();

    const BusKind kind_;
    mutable std::recursive_mutex mutex_;
    uint64_t now_ = 0;
    std::vector<Node> nodes_;
    std::vector<BusMonitor *> monitors_;
    std::multimap<uint64_t, Event> events_;
    uint64_t line_end_[2] = {0, 0};  // per LineDir: end of the last character
    const void *line_owner_[2] = {nullptr, nullptr};
    std::vector<std::unique_ptr<BoxPort>> ports_;
    std::unique_ptr<DriverHook> hook_;
    Stats stats_;

    // Posted work and the driving box: their own lock, taken last, so that
    // any thread may post while holding a box or the bus.
    mutable std::mutex post_mutex_;
    std::vector<std::function<void()>> posted_;
    std::shared_ptr<EmulatedBox> driver_;
};

}  // namespace vendlink::sim
