// One emulated interface box: an EZ-USB chip on its own thread, with its
// own clock, behind a thread-safe host API that behaves like the USB cable.
//
// Clock.  Paced (the default): the emulated clock follows the wall clock
// at 48 MHz, so that the host's real waits and the firmware's timing agree.
// The thread runs the chip up to "now", then sleeps until the chip's next
// event or a host request - an idle firmware costs next to nothing.  While
// a host transfer waits, the chip runs up to 2 ms ahead of the wall clock,
// so that the program's answer is ready before the thread sleeps.  When
// the machine cannot keep up, emulated time falls behind the wall clock
// rather than racing to catch up (at most kMaxLag behind).
// Free-running: while a host transfer waits (or the host enumerates the
// device), the chip runs as fast as it can and time-outs are counted in
// emulated time; otherwise the clock is paced as above.  For tests that
// need only the emulator.
//
// Host API.  Every call is safe from any thread and blocks until its
// transfer completes, fails or times out (paced: wall-clock time-out, as a
// host controller has; free-running: emulated).  A transfer names the
// enumeration (generation) it belongs to: after an unplug or a
// ReNumeration the old generation gets Result::no_device at once.
// Listeners attached to the UARTs run on the box's thread with the box
// locked: from there, only the non-blocking calls below may be used
// (inject_serial, clock, with_chip, ...), never the transfers.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/usb_backend.h"
#include "sim/box/clock_group.h"
#include "sim/bus/serial_line.h"
#include "sim/ezusb/chip.h"

namespace vendlink::sim {

class EmulatedBox {
public:
    struct Options {
        uint8_t bus = 1;
        uint8_t address = 2;  // the address the host gives the box
        bool free_running = false;
        // EEPROM contents: a file (created at the first write), or blank
        // (0xFF) in memory with `eeprom` laid over it from byte 0.
        std::string eeprom_file;
        std::vector<uint8_t> eeprom;
        // No EEPROM on the board: its address is never acknowledged, so
        // every transfer the firmware starts fails (the contents above
        // stay unused).
        bool eeprom_absent = false;
        // Fault checks: 8051 writes past the end of an endpoint buffer;
        // whether a fault halts the 8051 (it stays halted until released
        // again by the loader, or power-cycled).
        bool overrun_check = false;
        bool stop_on_fault = false;
        // Longest sleep of the box's thread between two looks at the chip.
        std::chrono::milliseconds max_sleep{50};
        // For tests: the box's thread also sleeps this many times the
        // emulated time it ran, as on a machine that cannot keep up with
        // the chip (0: as fast as the machine allows).
        unsigned slowdown_for_testing = 0;
        // Paced boxes that meet on a bus keep one clock (see clock_group.h):
        // the group, and how far this box may run beyond the slowest other
        // member (the box that drives the bus between them: kDriverLead
        // from sim/bus/bus.h; the others 0).  A free-running box keeps
        // its own clock.
        std::shared_ptr<ClockGroup> clock_group;
        uint64_t group_lead = 0;
    };

    // What the host sees of the box.
    struct Presence {
        bool plugged = false;
        bool listed = false;  // enumerated and configured
        uint16_t vendor_id = 0, product_id = 0;
        uint32_t generation = 0;
        uint8_t bus = 0, address = 0;
        std::string key;       // unique per box and enumeration
        std::string location;  // unique per box, the same across enumerations
    };

    // Plugged in at once: the loader enumerates.
    explicit EmulatedBox(Options options);
    EmulatedBox() : EmulatedBox(Options{}) {}
    ~EmulatedBox();
    EmulatedBox(const EmulatedBox &) = delete;
    EmulatedBox &operator=(const EmulatedBox &) = delete;

    Presence presence() const;
    // Waits until the box is listed with `product_id` (0: any) in a
    // generation above `after_generation`.
    bool wait_listed(uint16_t product_id, std::chrono::milliseconds timeout,
                     uint32_t after_generation = 0, Presence *presence = nullptr);

    // Control transfers (setup fields as on the wire; wLength = length).
    usb::Result control_out(uint32_t generation, uint8_t request_type, uint8_t request,
                            uint16_t value, uint16_t index, const uint8_t *data, uint16_t length,
                            unsigned timeout_ms);
    usb::Result control_in(uint32_t generation, uint8_t request_type, uint8_t request,
                           uint16_t value, uint16_t index, uint8_t *data, uint16_t length,
                           size_t *received, unsigned timeout_ms);
    // One packet (0 to 64 bytes) to OUT endpoint 0x01..0x07.
    usb::Result write(uint32_t generation, uint8_t endpoint, const uint8_t *data, size_t length,
                      size_t *written, unsigned timeout_ms);
    // One packet from IN endpoint 0x81..0x87 (interrupt or bulk).
    usb::Result read(uint32_t generation, uint8_t endpoint, bool interrupt, uint8_t *buffer,
                     size_t capacity, size_t *received, unsigned timeout_ms);

    // The cable.  Unplugging cuts power (the program is lost; the EEPROM
    // stays); plugging in again starts at the loader.  From a listener they
    // take effect when the chip's current run ends.
    void unplug();
    void replug();

    // Serial pins of UART 0 or 1.  A listener hears the TX pin (nullptr:
    // nothing); it must outlive the box or be detached.
    void attach_serial(int uart, SerialListener *listener);
    // Puts a character on the RX pin.  start_clock 0: as soon as the line
    // is free (right after the previous injected character).  false when
    // the UART refuses it (see Uart::receive).
    bool inject_serial(int uart, SerialChar c);

    // The emulated clock now (paced: follows the wall clock).
    uint64_t clock() const;
    // Emulated clock <-> wall clock, as the box paces itself at the moment
    // (free-running: the last rebase).
    std::chrono::steady_clock::time_point wall_of(uint64_t clock) const;
    uint64_t clock_of(std::chrono::steady_clock::time_point wall) const;

    // Things outside the chip that live in the box's emulated time (a
    // simulated bus and its peers).  The box's thread calls run_due(now),
    // with the box locked, as soon as its clock reaches next_due(); a run
    // of the chip ends there, so that what the listener puts on a pin
    // lands at the right emulated moment.  While the box is unplugged its
    // listeners still run, on the wall clock.  A listener must be removed
    // before it goes away.
    class TimeListener {
    public:
        virtual ~TimeListener() = default;
        virtual uint64_t next_due() = 0;  // UINT64_MAX: nothing
        virtual void run_due(uint64_t now) = 0;
    };
    void add_time_listener(TimeListener *listener);
    void remove_time_listener(TimeListener *listener);
    // A listener's next_due() moved earlier.  From the box's own thread
    // (inside a listener or a serial listener) it ends the chip's current
    // run; from any other thread it wakes the box's thread without waiting
    // for the box's lock for long (so that it may be called while holding
    // another box's lock).
    void reschedule();
    // A character for the RX pin whose start is given on the wall clock
    // (it comes from something timed by another clock); moved to the
    // first free moment when that is already past.
    bool inject_serial_at(int uart, uint16_t value, uint32_t bit_clocks,
                          std::chrono::steady_clock::time_point wall);
    // Runs `fn` on the chip with the box locked (inspection, set-up).
    void with_chip(const std::function<void(ezusb::EzUsbChip &)> &fn);

    // EEPROM contents, and direct set-up (no bus timing; not written to the
    // file).  eeprom_status(): how opening Options::eeprom_file went (on
    // failure the box runs with a blank EEPROM in memory).
    std::vector<uint8_t> eeprom() const;
    void set_eeprom(size_t offset, const std::vector<uint8_t> &bytes);
    Eeprom::Result eeprom_status() const;

    // The first fault the 8051 ran into since power-on (kind none if none).
    Fault fault() const;

    // How much work the thread did (for benchmarks): wake-ups and
    // instructions executed.
    struct Stats {
        uint64_t wakeups = 0;
        uint64_t instructions = 0;    // executed, and counted in skipped wait loops
        uint64_t skipped_clocks = 0;  // clocks of wait loops skipped, not executed
    };
    Stats stats() const;

    // The longest the emulated clock stays behind the wall clock.
    static constexpr uint64_t kMaxLag = 48'000 * 20;

private:
    struct Post;
    class Guard;

    bool on_box_thread() const { return std::this_thread::get_id() == thread_id_; }
    usb::Result transfer(ezusb::UsbTransfer &t, unsigned timeout_ms);
    void thread_main();
    // In a clock group with a serial port on the line (else it runs free).
    bool in_lockstep() const;
    void deliver_posts();
    void run_chip(uint64_t until);
    uint64_t listeners_due();
    void run_listeners(uint64_t now);
    void fail_posts(usb::Result r);
    void notify_if_changed();
    void rebase(std::chrono::steady_clock::time_point wall, uint64_t clock);
    uint64_t clock_at(std::chrono::steady_clock::time_point wall) const;
    std::chrono::steady_clock::time_point wall_at(uint64_t clock) const;
    Presence presence_locked() const;
    void power_on_locked();
    void unplug_locked();
    void replug_locked();
    void apply_cable();

    const Options options_;
    const unsigned serial_;  // process-unique box number, for keys
    mutable std::mutex mutex_;
    std::condition_variable box_cv_;   // the box thread waits here
    std::condition_variable host_cv_;  // hosts wait here for completions
    std::unique_ptr<ezusb::EzUsbChip> chip_;
    bool plugged_ = false;
    bool quit_ = false;
    bool kick_ = false;
    std::atomic<bool> outside_kick_{false};
    std::vector<TimeListener *> time_listeners_;
    enum class Cable : uint8_t { none, unplug, replug };
    Cable cable_ = Cable::none;  // asked for from the box's own thread
    Post *posts_ = nullptr;      // transfers handed in, not yet given to the core
    std::chrono::steady_clock::time_point wall_base_;
    uint64_t clock_base_ = 0;
    std::shared_ptr<ClockGroup> group_;  // null: the box keeps its own clock
    int group_id_ = 0;
    uint64_t seen_completions_ = 0;
    uint32_t seen_generation_ = 0;
    bool seen_configured_ = false;
    uint64_t inject_end_[2] = {0, 0};
    // When the last host request was handed to the chip: until the chip has
    // run a little beyond it, the firmware may act on it at any moment,
    // whatever the chip's next event.
    uint64_t last_request_clock_ = 0;
    std::chrono::nanoseconds owed_sleep_{0};  // slowdown_for_testing
    Eeprom::Result eeprom_status_ = Eeprom::Result::ok;
    Stats stats_;
    std::thread::id thread_id_;
    std::thread thread_;
};

}  // namespace vendlink::sim
