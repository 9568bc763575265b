#pragma once

// Fuzzes the library's interface firmware in an emulated box.
//
//   bench_firmware_fuzz [minutes of emulated time, default 10] [seed, default: from the clock]
//
// With FUZZ_SHOW_COLLISIONS set in the environment it also prints the last
// host actions each time the firmware writes a UART that is still sending.
//
// What it does, for the given span of emulated time (the box runs
// free, as fast as the machine allows):
//  - UART 0 (the box as peripheral): a stream of characters from a
//    "controller" that does not listen: MDB messages to the three emulated
//    addresses (now and then longer than an endpoint buffer, sometimes
//    split by a pause, followed by an ACK, NAK or RET), MDB messages to
//    other addresses, Executive inquiries, vend commands and credit blocks
//    (parity now and then wrong), and plain random characters with random
//    ninth bits, overlapping or with random gaps, at a baud rate near 9600
//    (within 2 %) or, for one character in ten of those, far off;
//  - UART 1 (the box as master): a peripheral that answers about half of
//    the box's characters after 0.05-25 ms with 1-70 random characters
//    (MDB-like: the last with the mode bit, usually; or one Executive
//    answer with parity, 0xFF now and then), plus rare unsolicited noise;
//  - the host, in steps: each step six reader threads read pipes 8-13 once
//    (2 ms emulated time-out, one step in five 1-20 ms) while the host
//    thread does one thing: a packet on pipe 0 (22 % of steps), a packet
//    on pipe 1-6 (53 %), a read of EP1 IN (7 %) or nothing (18 %).  The
//    box runs free only while a step's transfers wait, so a step takes at
//    least one of its 10 ms slices and the host's share does not depend
//    on how busy the machine is.  Packets are 1-64 bytes with emulated
//    time-outs of 1-20 ms (a packet the firmware does not take in time is
//    withdrawn).  On pipe 0 about half are link commands with plausible
//    arguments (mode selection and stop with random bits, timer values,
//    EEPROM reads and writes of random length), the rest random bytes;
//    EEPROM writes that would touch words 12-15 (the device ID, hence the
//    product id) are moved to word 20 and up.  Pipe 1 gets Executive slave
//    packets or MDB replies, pipe 6 MDB commands, single bytes or
//    Executive blocks, the others random replies.  The host reads EP1 IN
//    after most commands that reply.
//  - every second of emulated time: a probe on the command pipe ([0] must
//    be answered [0x02, 0x0B] within 600 ms emulated).
// Fails when: the 8051 faults (a write past an endpoint buffer into an OUT
// buffer or the reserved bytes, stack overflow, reserved opcode; the box
// runs with the overrun check and stops the 8051 at the first fault), a
// probe is not answered (a hang or a lost command pipe), the box
// re-enumerates, the EEPROM changes below word 10 or at words 12-15, or
// after the run the command pipe does not answer [0] through the library.
// It also reports the deepest stack pointer seen (every instruction is
// looked at).  A failure prints the seed and the last host actions with
// their emulated times.  The host's steps land on the box's slices as the
// threads happen to meet, so a seed does not replay a run to the clock; the
// action list shows what led to a failure.
//
// This header is the engine (namespace vendlink::sim::fuzz): the long run
// is bench/bench_firmware_fuzz, the short run tests/sim/firmware_fuzz_test.cpp.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/usb_device.h"
#include "device/usb_registry.h"
#include "sim/box/emulated_backend.h"
#include "vendlink.h"

namespace vendlink::sim::fuzz {

constexpr uint64_t kMs = 48'000;  // clocks per emulated millisecond
constexpr uint32_t kBit = 5000;   // one bit at 9600 baud

struct Options {
    uint64_t seed = 1;
    uint64_t emulated_ms = 20'000;
    uint64_t probe_every_ms = 1'000;
    // Called about every emulated minute with the emulated milliseconds done.
    void (*progress)(uint64_t done_ms) = nullptr;
    bool show_collisions = false;
};

struct Report {
    bool ok = true;
    std::string failure;
    std::vector<std::string> last_actions;  // oldest first
    uint64_t seed = 0;
    uint64_t emulated_ms = 0;
    double wall_seconds = 0;
    uint64_t steps = 0;
    uint64_t writes[7] = {};          // packets the firmware took, per OUT pipe
    uint64_t write_timeouts[7] = {};  // withdrawn: not taken in time
    uint64_t commands[8] = {};        // pipe 0 by first byte 0-6, 7 = 7..255
    uint64_t reads[7] = {};           // packets read, IN pipes 7-13
    uint64_t chars_injected[2] = {};
    uint64_t chars_refused[2] = {};
    uint64_t box_chars[2] = {};  // characters the box sent
    uint64_t peer_answers = 0;
    uint64_t probes = 0;
    uint8_t max_sp = 0;  // deepest stack pointer seen (every instruction traced)
    Uart::Stats uart[2];
    uint64_t instructions = 0;

    std::string summary() const;
};

namespace detail {

using Rng = std::mt19937_64;

inline uint64_t pick(Rng &rng, uint64_t lo, uint64_t hi) {  // inclusive
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
}
inline bool chance(Rng &rng, unsigned percent) { return pick(rng, 0, 99) < percent; }

inline uint16_t with_parity(uint8_t b) {
    return static_cast<uint16_t>(b | (__builtin_popcount(b) & 1 ? 0x100 : 0));
}

// Bit time of a sender: near 9600 baud (within 2 %, inside the receiver's
// tolerance) or, when `far` is allowed and drawn, anywhere from 2400 to
// 24000 baud.
inline uint32_t bit_clocks(Rng &rng, bool far) {
    if (far && chance(rng, 10)) return static_cast<uint32_t>(pick(rng, 2000, 20000));
    return static_cast<uint32_t>(pick(rng, kBit - kBit / 50, kBit + kBit / 50));
}

inline std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// The peripheral on UART 1 and the listener on UART 0.  Runs on the box's
// thread (on_char); the host thread only reserves line time for noise.
class Peer final : public SerialListener {
public:
    Peer(EmulatedBox &box, int uart, uint64_t seed) : box_(box), uart_(uart), rng_(seed) {}

    void on_char(const SerialChar &c) override {
        box_chars_.fetch_add(1, std::memory_order_relaxed);
        if (uart_ != 1) return;
        std::lock_guard lock(mutex_);
        const uint64_t end = c.start_clock + 11 * uint64_t{c.bit_clocks};
        if (busy_until_ > end || !chance(rng_, 50)) return;
        uint64_t delay = chance(rng_, 85) ? pick(rng_, kMs / 20, 4 * kMs) : pick(rng_, 4 * kMs, 25 * kMs);
        const uint32_t bit = bit_clocks(rng_, false);
        uint64_t start = end + delay;
        SerialChar a;
        a.bit_clocks = bit;
        if (chance(rng_, 50)) {
            // Executive: one answer with parity; a refusal now and then.
            const uint8_t v = chance(rng_, 15) ? 0xFF : chance(rng_, 70) ? 0x00 : static_cast<uint8_t>(pick(rng_, 0, 255));
            a.value = chance(rng_, 95) ? with_parity(v) : static_cast<uint16_t>(with_parity(v) ^ 0x100);
            a.start_clock = start;
            inject(a);
            start += 11 * uint64_t{bit};
        } else {
            // MDB: data bytes, the last usually with the mode bit.
            const uint64_t n = chance(rng_, 95) ? pick(rng_, 1, 36) : pick(rng_, 37, 70);
            const bool ends = chance(rng_, 85);
            for (uint64_t i = 0; i < n; ++i) {
                a.value = static_cast<uint16_t>(pick(rng_, 0, 255));
                if (i + 1 == n && ends) a.value |= 0x100;
                a.start_clock = start;
                inject(a);
                start += 11 * uint64_t{bit} + (chance(rng_, 90) ? 0 : pick(rng_, 0, 2 * kMs));
            }
        }
        busy_until_ = start;
        answers_.fetch_add(1, std::memory_order_relaxed);
    }

    // Line time for `length` clocks at or after `want`.
    uint64_t reserve(uint64_t want, uint64_t length) {
        std::lock_guard lock(mutex_);
        const uint64_t start = std::max(want, busy_until_);
        busy_until_ = start + length;
        return start;
    }

    uint64_t box_chars() const { return box_chars_.load(); }
    uint64_t answers() const { return answers_.load(); }
    uint64_t injected() const { return injected_.load(); }
    uint64_t refused() const { return refused_.load(); }

private:
    void inject(const SerialChar &c) {
        if (box_.inject_serial(uart_, c))
            injected_.fetch_add(1, std::memory_order_relaxed);
        else
            refused_.fetch_add(1, std::memory_order_relaxed);
    }

    EmulatedBox &box_;
    const int uart_;
    std::mutex mutex_;
    Rng rng_;
    uint64_t busy_until_ = 0;
    std::atomic<uint64_t> box_chars_{0}, answers_{0}, injected_{0}, refused_{0};
};

class Fuzzer {
public:
    Fuzzer(EmulatedBox &box, const Options &o)
        : box_(box), options_(o), rng_(o.seed), peer0_(box, 0, o.seed ^ 0x5EED0), peer1_(box, 1, o.seed ^ 0x5EED1) {}

    Report run();

private:
    void fail(const std::string &what) {
        if (report_.ok) {
            report_.ok = false;
            report_.failure = what + " (at " + std::to_string(ms(box_.clock())) + " ms emulated)";
        }
    }
    double ms(uint64_t clock) const { return static_cast<double>(clock - t0_) / kMs; }
    void note(const std::string &s) {
        char head[32];
        std::snprintf(head, sizeof head, "%10.3f ms ", ms(box_.clock()));
        trace_.push_back(head + s);
        if (trace_.size() > 64) trace_.pop_front();
    }
    bool check_fault() {
        const Fault f = box_.fault();
        if (f.kind == Fault::none) return true;
        char b[64];
        std::snprintf(b, sizeof b, "8051 fault at PC 0x%04X: ", f.pc);
        fail(b + f.what);
        return false;
    }

    // Serial traffic.
    void top_up_uart0();
    void maybe_uart1_noise();
    void gen_unit(std::deque<SerialChar> &out, uint64_t at);
    uint64_t gen_mdb_message(std::deque<SerialChar> &out, uint64_t at, uint8_t address, bool ours);
    uint64_t gen_exe(std::deque<SerialChar> &out, uint64_t at);
    uint64_t gen_random_chars(std::deque<SerialChar> &out, uint64_t at);

    // Host side.
    void host_step();
    std::vector<uint8_t> gen_command();
    std::vector<uint8_t> gen_data_packet(uint32_t pipe);
    bool write(uint32_t pipe, const std::vector<uint8_t> &p, unsigned timeout_ms);
    bool read_reply(std::vector<uint8_t> *out, unsigned timeout_ms);
    bool probe();
    // The six readers of pipes 8-13 read once per step, at the same time
    // as the step's host action, each with the step's time-out.
    void reader(uint8_t endpoint, size_t slot);
    void start_reads(unsigned timeout_ms);
    void finish_reads();
    // A character written to a UART while it was still sending one is
    // dropped by the UART: noted in the trace (and shown at once when
    // Options::show_collisions is set).
    void note_collisions() {
        uint64_t now[2] = {};
        box_.with_chip([&now](ezusb::EzUsbChip &chip) {
            for (int u = 0; u < 2; ++u) now[u] = chip.peripherals().uart(u).stats().tx_collisions;
        });
        for (int u = 0; u < 2; ++u) {
            if (now[u] == collisions_[u]) continue;
            collisions_[u] = now[u];
            note("UART " + std::to_string(u) + ": transmit collision");
            if (options_.show_collisions) {
                std::printf("transmit collision on UART %d; last actions:\n", u);
                for (size_t i = trace_.size() > 8 ? trace_.size() - 8 : 0; i < trace_.size(); ++i)
                    std::printf("    %s\n", trace_[i].c_str());
            }
        }
    }

    EmulatedBox &box_;
    const Options options_;
    Rng rng_;
    Peer peer0_, peer1_;
    Report report_;
    std::deque<std::string> trace_;
    uint32_t generation_ = 0;
    uint64_t t0_ = 0;
    std::deque<SerialChar> pending0_;
    uint64_t next0_ = 0;  // where the next unit of UART 0 traffic may start
    uint64_t collisions_[2] = {};
    uint8_t max_sp_ = 0;  // written on the box's thread, read under its lock
    // Step hand-over between the host thread and the readers.
    std::mutex step_mutex_;
    std::condition_variable step_cv_;
    uint64_t step_ = 0;
    unsigned step_timeout_ms_ = 2;
    int reads_done_ = 0;
    bool stop_ = false;
    uint64_t reads_[7] = {};
    std::string reader_failure_;
};

inline uint64_t Fuzzer::gen_mdb_message(std::deque<SerialChar> &out, uint64_t at, uint8_t address, bool ours) {
    const uint32_t bit = bit_clocks(rng_, false);
    uint64_t n = ours ? (chance(rng_, 90) ? pick(rng_, 0, 36) : pick(rng_, 60, 90)) : pick(rng_, 0, 10);
    std::vector<uint8_t> bytes = {address};
    for (uint64_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(pick(rng_, 0, 255)));
    // EXPANSION sub-commands 1 and 2 of the changer are worth hitting.
    if ((address & 0xF8) == 0x08 && (address & 7) == 7 && bytes.size() > 1 && chance(rng_, 50))
        bytes[1] = static_cast<uint8_t>(pick(rng_, 0, 3));
    uint8_t sum = 0;
    for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
    if (chance(rng_, 90)) bytes.push_back(sum);
    uint64_t t = at;
    for (size_t i = 0; i < bytes.size(); ++i) {
        SerialChar c;
        c.value = static_cast<uint16_t>(bytes[i] | (i == 0 ? 0x100 : 0));
        c.start_clock = t;
        c.bit_clocks = bit;
        out.push_back(c);
        t += 11 * uint64_t{bit};
        // Inside a message up to MDB's 1 ms; now and then a pause that
        // ends it early (at the default 2 ms of silence, or the master's
        // 16 ms when a timer command set it so).
        t += chance(rng_, 80) ? 0 : chance(rng_, 95) ? pick(rng_, 0, kMs) : pick(rng_, kMs, 20 * kMs);
    }
    // The controller's ACK, NAK or RET after the answer it expects.
    if (chance(rng_, 40)) {
        SerialChar c;
        const uint8_t v[] = {0x00, 0xFF, 0xAA};
        c.value = v[pick(rng_, 0, 2)];
        c.start_clock = t + pick(rng_, 2 * kMs, 6 * kMs);
        c.bit_clocks = bit;
        out.push_back(c);
        t = c.start_clock + 11 * uint64_t{bit};
    }
    return t;
}

inline uint64_t Fuzzer::gen_exe(std::deque<SerialChar> &out, uint64_t at) {
    const uint32_t bit = bit_clocks(rng_, false);
    std::vector<uint8_t> bytes;
    switch (pick(rng_, 0, 4)) {
        case 0: bytes = {0x31}; break;
        case 1: bytes = {0x32}; break;
        case 2: bytes = {0x33}; break;
        case 3: {
            bytes = {0x38};
            const uint64_t n = chance(rng_, 85) ? 8 : pick(rng_, 0, 80);
            for (uint64_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(pick(rng_, 0x20, 0x2F)));
            if (chance(rng_, 90)) bytes.push_back(0x39);
            break;
        }
        default:
            for (uint64_t i = pick(rng_, 1, 6); i > 0; --i)
                bytes.push_back(static_cast<uint8_t>(pick(rng_, 0x1C, 0x42)));
    }
    uint64_t t = at;
    for (uint8_t b : bytes) {
        SerialChar c;
        c.value = chance(rng_, 95) ? with_parity(b) : static_cast<uint16_t>(with_parity(b) ^ 0x100);
        c.start_clock = t;
        c.bit_clocks = bit;
        out.push_back(c);
        // A payment master waits for each answer (one character).
        t += 11 * uint64_t{bit} + pick(rng_, kMs / 10, 4 * kMs);
    }
    return t;
}

inline uint64_t Fuzzer::gen_random_chars(std::deque<SerialChar> &out, uint64_t at) {
    uint64_t t = at;
    for (uint64_t i = pick(rng_, 1, 8); i > 0; --i) {
        SerialChar c;
        c.value = static_cast<uint16_t>(pick(rng_, 0, 0x1FF));
        c.bit_clocks = bit_clocks(rng_, true);
        c.start_clock = t;
        out.push_back(c);
        // Anything from an overlap (the receiver drops the later one) to
        // a 3 ms gap.
        t += chance(rng_, 20) ? pick(rng_, 0, 11 * uint64_t{c.bit_clocks})
                              : 11 * uint64_t{c.bit_clocks} + pick(rng_, 0, 3 * kMs);
    }
    return t;
}

inline void Fuzzer::gen_unit(std::deque<SerialChar> &out, uint64_t at) {
    static constexpr uint8_t kOurs[] = {0x08, 0x10, 0x30};
    const uint64_t r = pick(rng_, 0, 99);
    uint64_t end;
    if (r < 35)
        end = gen_mdb_message(out, at, static_cast<uint8_t>(kOurs[pick(rng_, 0, 2)] | pick(rng_, 0, 7)), true);
    else if (r < 45)
        end = gen_mdb_message(out, at, static_cast<uint8_t>(pick(rng_, 0, 255)), false);
    else if (r < 70)
        end = gen_exe(out, at);
    else if (r < 92)
        end = gen_random_chars(out, at);
    else
        end = at + pick(rng_, 5 * kMs, 60 * kMs);  // silence
    // Between units: mostly enough silence to end an MDB message.
    next0_ = end + (chance(rng_, 85) ? pick(rng_, 2 * kMs + kMs / 10, 8 * kMs) : pick(rng_, 0, 2 * kMs));
}

inline void Fuzzer::top_up_uart0() {
    uint64_t now = box_.clock();
    const uint64_t horizon = now + 50 * kMs;
    for (int guard = 0; guard < 256; ++guard) {
        if (pending0_.empty()) {
            if (next0_ >= horizon) return;
            gen_unit(pending0_, std::max(next0_, now + kMs));
            continue;
        }
        SerialChar &c = pending0_.front();
        if (c.start_clock >= horizon) return;
        if (c.start_clock < now + kMs / 10) {
            // The box ran past: the rest of the unit moves, keeping its shape.
            const uint64_t shift = now + kMs / 2 - c.start_clock;
            for (SerialChar &p : pending0_) p.start_clock += shift;
            next0_ += shift;
            continue;
        }
        if (box_.inject_serial(0, c)) {
            ++report_.chars_injected[0];
            pending0_.pop_front();
            continue;
        }
        const uint64_t later = box_.clock();
        if (c.start_clock < later + kMs / 10) {
            now = later;  // refused for being late: move it
            continue;
        }
        ++report_.chars_refused[0];  // the receive queue is full
        return;
    }
}

inline void Fuzzer::maybe_uart1_noise() {
    if (!chance(rng_, 3)) return;
    const uint64_t n = pick(rng_, 1, 3);
    const uint32_t bit = bit_clocks(rng_, true);
    uint64_t t = peer1_.reserve(box_.clock() + pick(rng_, kMs, 10 * kMs), n * 11 * uint64_t{bit});
    for (uint64_t i = 0; i < n; ++i) {
        SerialChar c;
        c.value = static_cast<uint16_t>(pick(rng_, 0, 0x1FF));
        c.start_clock = t;
        c.bit_clocks = bit;
        if (box_.inject_serial(1, c))
            ++report_.chars_injected[1];
        else
            ++report_.chars_refused[1];
        t += 11 * uint64_t{bit};
    }
}

inline std::vector<uint8_t> Fuzzer::gen_command() {
    static constexpr uint8_t kModes[] = {0x01, 0x02, 0x04, 0x10, 0x40, 0x80};
    auto modes = [this] {
        if (chance(rng_, 5)) return static_cast<uint8_t>(pick(rng_, 0, 255));
        uint8_t m = 0;
        for (uint64_t i = pick(rng_, 1, 3); i > 0; --i) m |= kModes[pick(rng_, 0, 5)];
        return m;
    };
    std::vector<uint8_t> p;
    const uint64_t r = pick(rng_, 0, 99);
    if (r < 8) {
        p = {LINK_CMD_VERSION};
    } else if (r < 14) {
        p = {LINK_CMD_STATUS};
    } else if (r < 38) {
        p = {LINK_CMD_SELECT_MODE, modes()};
    } else if (r < 50) {
        p = {LINK_CMD_STOP, modes(), static_cast<uint8_t>(pick(rng_, 0, 255))};
    } else if (r < 60) {
        uint8_t a = 0xE0, b = 0xBF;  // the default end of message
        if (chance(rng_, 30)) a = b = 0;
        else if (chance(rng_, 15)) a = static_cast<uint8_t>(pick(rng_, 0, 255)), b = static_cast<uint8_t>(pick(rng_, 0, 255));
        uint16_t t = 0;
        if (chance(rng_, 70)) {
            const uint64_t n = pick(rng_, 1, 17);
            t = n > 16 ? 0 : static_cast<uint16_t>(0xFFFF - 4000 * n);
        } else {
            t = static_cast<uint16_t>(pick(rng_, 0, 0xFFFF));
        }
        p = {LINK_CMD_SET_TIMER, a, b, static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)};
    } else if (r < 66) {
        p = {LINK_CMD_EEPROM_READ, static_cast<uint8_t>(pick(rng_, 0, 255)), static_cast<uint8_t>(pick(rng_, 0, 70))};
    } else if (r < 70) {
        const uint8_t n = static_cast<uint8_t>(pick(rng_, 0, 64));
        p = {LINK_CMD_EEPROM_WRITE, static_cast<uint8_t>(pick(rng_, 0, 255)), n};
        for (uint8_t i = 0; i < n && p.size() < 64; ++i) p.push_back(static_cast<uint8_t>(pick(rng_, 0, 255)));
    } else if (r < 80) {
        p = {static_cast<uint8_t>(pick(rng_, 7, 255))};
        for (uint64_t i = pick(rng_, 0, 8); i > 0; --i) p.push_back(static_cast<uint8_t>(pick(rng_, 0, 255)));
    } else {
        // Anything, of any length, including commands cut short.
        const uint64_t n = chance(rng_, 50) ? pick(rng_, 1, 5) : pick(rng_, 1, 64);
        for (uint64_t i = 0; i < n; ++i) p.push_back(static_cast<uint8_t>(pick(rng_, 0, 255)));
        if (chance(rng_, 50)) p[0] = static_cast<uint8_t>(pick(rng_, 0, 6));
    }
    // The device ID (words 12-15) stays: a changed product id would take
    // effect only at the next start, but the run must leave the box as it
    // found it.  Such writes go to word 20 and up instead.
    if (p[0] == LINK_CMD_EEPROM_WRITE && p.size() >= 3) {
        const unsigned a = p[1], n = p[2];
        if (a < 16 && a + n > 12) p[1] = static_cast<uint8_t>(20 + a);
    }
    return p;
}

inline std::vector<uint8_t> Fuzzer::gen_data_packet(uint32_t pipe) {
    std::vector<uint8_t> p;
    auto random_bytes = [&](uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) p.push_back(static_cast<uint8_t>(pick(rng_, 0, 255)));
    };
    const uint64_t len = chance(rng_, 80) ? pick(rng_, 1, 20) : pick(rng_, 1, 64);
    if (pipe == 1 && chance(rng_, 50)) {
        // Executive slave: status, price, vend answer (or another first byte).
        p = {static_cast<uint8_t>(chance(rng_, 85) ? pick(rng_, 0, 3) : pick(rng_, 0, 255)),
             static_cast<uint8_t>(pick(rng_, 0, 255))};
        if (chance(rng_, 10)) p.resize(pick(rng_, 1, 4), 0x00);
    } else if (pipe == 6) {
        const uint64_t r = pick(rng_, 0, 99);
        if (r < 40) {
            // An MDB command: address and data, the checksum last.
            p = {static_cast<uint8_t>(pick(rng_, 0, 255))};
            random_bytes(pick(rng_, 0, 34));
            uint8_t sum = 0;
            for (uint8_t b : p) sum = static_cast<uint8_t>(sum + b);
            p.push_back(sum);
        } else if (r < 60) {
            const uint8_t v[] = {0x00, 0xAA, 0xFF, 0x31, 0x32, 0x33};
            p = {v[pick(rng_, 0, 5)]};
        } else if (r < 75) {
            p = {0x38};
            for (int i = 0; i < 8; ++i) p.push_back(static_cast<uint8_t>(pick(rng_, 0x20, 0x2F)));
            p.push_back(0x39);
        } else {
            random_bytes(len);
        }
    } else {
        random_bytes(len);
    }
    return p;
}

inline bool Fuzzer::write(uint32_t pipe, const std::vector<uint8_t> &p, unsigned timeout_ms) {
    size_t written = 0;
    const usb::Result r = box_.write(generation_, static_cast<uint8_t>(pipe + 1), p.data(), p.size(),
                                     &written, timeout_ms);
    note("pipe " + std::to_string(pipe) + " <- [" + hex(p.data(), p.size()) + "] " + usb::to_string(r));
    if (r == usb::Result::ok) {
        ++report_.writes[pipe];
        return true;
    }
    if (r == usb::Result::timeout) {
        ++report_.write_timeouts[pipe];
        return false;
    }
    fail("write to pipe " + std::to_string(pipe) + " failed: " + usb::to_string(r));
    return false;
}

inline bool Fuzzer::read_reply(std::vector<uint8_t> *out, unsigned timeout_ms) {
    uint8_t buf[64];
    size_t n = 0;
    const usb::Result r = box_.read(generation_, 0x81, true, buf, sizeof buf, &n, timeout_ms);
    if (r == usb::Result::ok) {
        ++report_.reads[0];
        note("pipe 7 -> [" + hex(buf, n) + "]");
        if (out) out->assign(buf, buf + n);
        return true;
    }
    if (r != usb::Result::timeout) fail(std::string("read of pipe 7 failed: ") + usb::to_string(r));
    return false;
}

// [0] on the command pipe answers [0x02, 0x0B]: the USB interrupt still
// runs, the command pipe is armed, and EP1 IN works.
inline bool Fuzzer::probe() {
    ++report_.probes;
    for (int i = 0; i < 4 && read_reply(nullptr, 5); ++i) {
    }
    if (!write(0, {LINK_CMD_VERSION}, 600)) {
        fail("probe: the command pipe did not take [0] within 600 ms");
        return false;
    }
    std::vector<uint8_t> reply;
    if (!read_reply(&reply, 600) || reply != std::vector<uint8_t>{0x02, 0x0B}) {
        fail("probe: [0] not answered [02 0B] within 600 ms (got [" + hex(reply.data(), reply.size()) + "])");
        return false;
    }
    return true;
}

inline void Fuzzer::host_step() {
    const uint64_t r = pick(rng_, 0, 99);
    if (r < 22) {
        const std::vector<uint8_t> p = gen_command();
        ++report_.commands[std::min<uint8_t>(p[0], 7)];
        if (write(0, p, static_cast<unsigned>(pick(rng_, 2, 20))) && p[0] != 2 && p[0] != 3 &&
            p[0] != 4 && p[0] <= 6 && chance(rng_, 70))
            read_reply(nullptr, 300);
    } else if (r < 75) {
        static constexpr uint32_t kPipes[] = {1, 1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 4, 5, 6, 6, 6, 6, 6, 6, 6};
        const uint32_t pipe = kPipes[pick(rng_, 0, std::size(kPipes) - 1)];
        write(pipe, gen_data_packet(pipe), static_cast<unsigned>(pick(rng_, 1, 20)));
    } else if (r < 82) {
        read_reply(nullptr, 2);
    }
    // Otherwise only the readers' reads: time passes.
}

inline void Fuzzer::reader(uint8_t endpoint, size_t slot) {
    uint8_t buf[64];
    uint64_t seen = 0;
    for (;;) {
        unsigned timeout_ms;
        {
            std::unique_lock lock(step_mutex_);
            step_cv_.wait(lock, [&] { return stop_ || step_ != seen; });
            if (stop_) return;
            seen = step_;
            timeout_ms = step_timeout_ms_;
        }
        size_t n = 0;
        const usb::Result r = box_.read(generation_, endpoint, false, buf, sizeof buf, &n, timeout_ms);
        std::lock_guard lock(step_mutex_);
        if (r == usb::Result::ok)
            ++reads_[slot];
        else if (r != usb::Result::timeout && reader_failure_.empty())
            reader_failure_ = "read of endpoint " + std::to_string(endpoint) + " failed: " + usb::to_string(r);
        ++reads_done_;
        step_cv_.notify_all();
    }
}

inline void Fuzzer::start_reads(unsigned timeout_ms) {
    std::lock_guard lock(step_mutex_);
    step_timeout_ms_ = timeout_ms;
    reads_done_ = 0;
    ++step_;
    step_cv_.notify_all();
}

inline void Fuzzer::finish_reads() {
    std::unique_lock lock(step_mutex_);
    step_cv_.wait(lock, [this] { return reads_done_ == 6; });
    if (!reader_failure_.empty()) fail(reader_failure_);
}

inline Report Fuzzer::run() {
    const auto wall0 = std::chrono::steady_clock::now();
    report_.seed = options_.seed;
    generation_ = box_.presence().generation;
    const std::vector<uint8_t> eeprom0 = box_.eeprom();
    box_.attach_serial(0, &peer0_);
    box_.attach_serial(1, &peer1_);
    // The deepest the stack gets, looked at before every instruction.
    uint8_t *max_sp = &max_sp_;
    box_.with_chip([max_sp](ezusb::EzUsbChip &chip) {
        Cpu *cpu = &chip.cpu();
        cpu->trace = [cpu, max_sp](uint16_t) { *max_sp = std::max(*max_sp, cpu->sfr_raw(sfr::SP)); };
    });
    std::vector<std::thread> readers;
    for (uint8_t ep = 0x82; ep <= 0x87; ++ep)
        readers.emplace_back([this, ep] { reader(ep, ep - 0x81u); });

    t0_ = box_.clock();
    next0_ = t0_ + kMs;
    const uint64_t end = t0_ + options_.emulated_ms * kMs;
    uint64_t next_probe = t0_ + options_.probe_every_ms * kMs;
    uint64_t next_progress = t0_ + 60'000 * kMs;
    // Steps in lock-step: the box runs (free) only while a step's transfers
    // wait, so the host does about the same per emulated second however
    // busy the machine is.
    for (uint64_t now = t0_; now < end && report_.ok; now = box_.clock()) {
        top_up_uart0();
        maybe_uart1_noise();
        ++report_.steps;
        start_reads(chance(rng_, 80) ? 2 : static_cast<unsigned>(pick(rng_, 1, 20)));
        host_step();
        finish_reads();
        if (!check_fault()) break;
        note_collisions();
        if (now >= next_probe) {
            if (!probe()) break;
            next_probe = now + options_.probe_every_ms * kMs;
        }
        if (now >= next_progress) {
            if (options_.progress) options_.progress(static_cast<uint64_t>(ms(now)));
            next_progress += 60'000 * kMs;
        }
    }
    report_.emulated_ms = static_cast<uint64_t>(ms(box_.clock()));
    {
        std::lock_guard lock(step_mutex_);
        stop_ = true;
        step_cv_.notify_all();
    }
    for (auto &t : readers) t.join();
    box_.attach_serial(0, nullptr);
    box_.attach_serial(1, nullptr);
    box_.with_chip([this](ezusb::EzUsbChip &chip) {
        chip.cpu().trace = nullptr;
        report_.max_sp = max_sp_;
    });
    check_fault();

    if (box_.presence().generation != generation_) fail("the box re-enumerated");
    const std::vector<uint8_t> eeprom1 = box_.eeprom();
    for (size_t i = 0; i < 16; ++i)
        if ((i < 10 || i >= 12) && eeprom0[i] != eeprom1[i])
            fail("EEPROM word " + std::to_string(i) + " changed");

    // Afterwards, through the library: the command pipe still answers.
    if (report_.ok) {
        CUSBDevice dev;
        uint8_t buf[64];
        uint32_t n = 0;
        if (!dev.Open(0, 0)) {
            fail("the library cannot open the box after the run");
        } else {
            for (int i = 0; i < 4 && dev.BulkRead(0, buf, &n); ++i) {
            }
            const uint8_t version[] = {LINK_CMD_VERSION};
            n = 0;
            if (!dev.BulkWrite(0, version, 1) || !dev.BulkRead(0, buf, &n) || n != 2 || buf[0] != 0x02 ||
                buf[1] != 0x0B)
                fail("after the run, [0] through the library was not answered [02 0B] (got [" +
                     hex(buf, n) + "])");
            dev.Close();
        }
    }
    check_fault();

    for (size_t i = 1; i < 7; ++i) report_.reads[i] = reads_[i];
    report_.box_chars[0] = peer0_.box_chars();
    report_.box_chars[1] = peer1_.box_chars();
    report_.peer_answers = peer1_.answers();
    report_.chars_injected[1] += peer1_.injected();
    report_.chars_refused[1] += peer1_.refused();
    box_.with_chip([this](ezusb::EzUsbChip &chip) {
        report_.uart[0] = chip.peripherals().uart(0).stats();
        report_.uart[1] = chip.peripherals().uart(1).stats();
    });
    report_.instructions = box_.stats().instructions;
    report_.last_actions.assign(trace_.begin(), trace_.end());
    report_.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return report_;
}

}  // namespace detail

inline std::string Report::summary() const {
    std::string s;
    char b[256];
    std::snprintf(b, sizeof b, "seed %" PRIu64 ": %" PRIu64 " ms emulated in %.1f s wall, %" PRIu64
                  " host steps, %" PRIu64 " probes, %" PRIu64 " 8051 instructions since power-on: %s\n",
                  seed, emulated_ms, wall_seconds, steps, probes, instructions, ok ? "ok" : "FAILED");
    s += b;
    s += "  packets taken (timed out) per OUT pipe 0-6:";
    for (int i = 0; i < 7; ++i) {
        std::snprintf(b, sizeof b, " %" PRIu64 " (%" PRIu64 ")", writes[i], write_timeouts[i]);
        s += b;
    }
    s += "\n  link commands by first byte 0-6, 7+:";
    for (uint64_t c : commands) s += " " + std::to_string(c);
    s += "\n  packets read per IN pipe 7-13:";
    for (uint64_t r : reads) s += " " + std::to_string(r);
    for (int u = 0; u < 2; ++u) {
        std::snprintf(b, sizeof b,
                      "\n  UART %d: %" PRIu64 " characters put on RX (%" PRIu64 " refused), %" PRIu64
                      " received by the firmware, %" PRIu64 " framing errors, %" PRIu64
                      " overruns, %" PRIu64 " ignored; %" PRIu64 " sent by the box, %" PRIu64
                      " transmit collisions",
                      u, chars_injected[u], chars_refused[u], uart[u].received, uart[u].framing_errors,
                      uart[u].overruns, uart[u].ignored, box_chars[u], uart[u].tx_collisions);
        s += b;
    }
    std::snprintf(b, sizeof b, "\n  peripheral answers on UART 1: %" PRIu64 "; deepest stack: SP 0x%02X\n",
                  peer_answers, max_sp);
    s += b;
    if (!ok) {
        s += "  failure: " + failure + "\n  last host actions:\n";
        for (const auto &a : last_actions) s += "    " + a + "\n";
    }
    return s;
}

inline Report run(EmulatedBox &box, const Options &options) {
    detail::Fuzzer f(box, options);
    return f.run();
}

// A box for the fuzzer: free-running, every fault check on, the library's
// firmware downloaded through the library (the backend is installed as the
// only one; the caller removes it with usb::install_backends({})).
inline std::shared_ptr<EmulatedBox> start_box(std::shared_ptr<EmulatedBackend> *backend_out) {
    EmulatedBox::Options options;
    options.free_running = true;
    options.overrun_check = true;
    options.stop_on_fault = true;
    auto box = std::make_shared<EmulatedBox>(options);
    auto backend = std::make_shared<EmulatedBackend>();
    backend->add_box(box);
    usb::install_backends({backend});
    if (backend_out) *backend_out = backend;
    // Its loader listed first: on a busy machine the download came too soon.
    box->wait_listed(VENDLINK_PRODUCT_LOADER, std::chrono::seconds(10));
    if (DownloadTarget(0, 25) != 1) return nullptr;
    return box;
}

}  // namespace vendlink::sim::fuzz
