// Bus timing of the library's firmware, measured in emulated time in an
// emulated box (the box runs free; nothing here depends on the wall clock).
//
//   bench_firmware_timing [samples per row, default 400]
//
// Fails when a row cannot go on (the box does not answer as it should).
//
// Rows:
//  (a) MDB slave answer: from the controller's last character (the end of
//      its stop bit, and the moment its receive flag RI rose) to the start
//      bit of the box's answer: an ACK to a changer POLL, and a host reply
//      to a cashless POLL.  Goal: the 2.0 ms end-of-message wait plus at
//      most 0.1 ms.
//  (b) MDB master answer time-out, for answer time-outs of 1, 5, 6, 16 and
//      17 ms set with [4, 0, 0, hi, lo] (and the firmware's default): from
//      the end of the command's last byte to the 0xFE packet being armed
//      on EP7 IN (the moment the IN byte count is written, seen between
//      two instructions).  Goal: within 0.05 ms of the time-out (17 ms is
//      sent as 0, i.e. 16.384 ms).
//  (c) Executive slave answer: from the payment master's character (end
//      of its stop bit, and RI) to the start bit of the box's answer.
//  (d) Executive master pause: from the end of the vending machine's
//      answer to the start of the next byte of a block (about 2.5 ms).
// Controller messages start at random phases against the box's baud and
// timer clocks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "device/usb_registry.h"
#include "sim/box/emulated_backend.h"
#include "sim/ezusb/usb_core.h"
#include "vendlink.h"

using namespace vendlink;
using namespace std::chrono_literals;
using sim::EmulatedBox;
using sim::SerialChar;

namespace {

constexpr uint64_t kMs = 48'000;
constexpr uint32_t kBit = 5000;  // the peer at 9600 baud

uint16_t with_parity(uint8_t b) {
    return static_cast<uint16_t>(b | (__builtin_popcount(b) & 1 ? 0x100 : 0));
}
uint64_t end_of(const SerialChar &c) { return c.start_clock + 11 * uint64_t{c.bit_clocks}; }

// What happens on the box's thread: the characters the box sends, and,
// from a trace of every instruction, when RI of each UART rose and when
// EP7 IN was armed.  Read only through with_chip (the box's lock).
struct Watch final : sim::SerialListener {
    EmulatedBox *box = nullptr;
    int uart = 0;
    std::vector<SerialChar> sent;
    std::function<void(const SerialChar &)> answer;  // a peer, if set
    void on_char(const SerialChar &c) override {
        sent.push_back(c);
        if (answer) answer(c);
    }
};

struct Events {
    bool ri[2] = {false, false};
    bool in7_busy = false;
    std::vector<uint64_t> ri_rise[2];
    std::vector<uint64_t> in7_armed;
};

class Bench {
public:
    Bench() {
        EmulatedBox::Options options;
        options.free_running = true;
        options.overrun_check = true;
        box_ = std::make_shared<EmulatedBox>(options);
        backend_ = std::make_shared<sim::EmulatedBackend>();
        backend_->add_box(box_);
        usb::install_backends({backend_});
        for (int u = 0; u < 2; ++u) {
            watch_[u].box = box_.get();
            watch_[u].uart = u;
        }
    }
    ~Bench() {
        stop_ = true;
        if (keep_alive_.joinable()) keep_alive_.join();
        box_->with_chip([](sim::ezusb::EzUsbChip &chip) { chip.cpu().trace = nullptr; });
        box_->attach_serial(0, nullptr);
        box_->attach_serial(1, nullptr);
        box_.reset();
        usb::install_backends({});
    }

    bool start() {
        if (DownloadTarget(0, 25) != 1) return false;
        generation_ = box_->presence().generation;
        box_->attach_serial(0, &watch_[0]);
        box_->attach_serial(1, &watch_[1]);
        Events *ev = &events_;
        box_->with_chip([ev](sim::ezusb::EzUsbChip &chip) {
            sim::ezusb::EzUsbChip *c = &chip;
            chip.cpu().trace = [c, ev](uint16_t) {
                for (int u = 0; u < 2; ++u) {
                    const bool ri = c->cpu().sfr_raw(u ? sim::sfr::SCON1 : sim::sfr::SCON0) & 0x01;
                    if (ri && !ev->ri[u]) ev->ri_rise[u].push_back(c->clock());
                    ev->ri[u] = ri;
                }
                const bool busy = c->usb().peek(sim::ezusb::xreg::in_cs(7)) & sim::ezusb::bits::EPCS_BUSY;
                if (busy && !ev->in7_busy) ev->in7_armed.push_back(c->clock());
                ev->in7_busy = busy;
            };
        });
        // Reads always waiting on the slave IN endpoints keep the box running
        // free and take what it forwards (a slave message is stored only
        // into a buffer the host has taken); what arrives does not matter
        // here.
        keep_alive_ = std::thread([this] {
            uint8_t buf[64];
            size_t n;
            while (!stop_) {
                box_->read(generation_, 0x82, false, buf, sizeof buf, &n, 10);
                box_->read(generation_, 0x84, false, buf, sizeof buf, &n, 10);
            }
        });
        return true;
    }

    void command(std::vector<uint8_t> p) { write(0, p); }
    bool write(uint32_t pipe, const std::vector<uint8_t> &p) {
        size_t n = 0;
        return box_->write(generation_, static_cast<uint8_t>(pipe + 1), p.data(), p.size(), &n, 500) ==
               usb::Result::ok;
    }
    std::vector<uint8_t> read(uint32_t pipe, unsigned timeout_ms = 500) {
        uint8_t buf[64];
        size_t n = 0;
        if (box_->read(generation_, static_cast<uint8_t>(0x81 + pipe), pipe == 0, buf, sizeof buf, &n,
                       timeout_ms) != usb::Result::ok)
            return {};
        return {buf, buf + n};
    }
    uint64_t clock() { return box_->clock(); }
    // Characters from a peer, back to back, the first one 1-3 ms (at a
    // random phase) after the box's clock at this moment; returns the start
    // of the first.  Done under the box's lock: an idle box runs free far
    // faster than real time, so a clock read outside could be stale.
    uint64_t inject(int uart, const std::vector<uint16_t> &chars) {
        uint64_t first = 0;
        const uint64_t lead = kMs + jitter(2 * kMs);
        box_->with_chip([&](sim::ezusb::EzUsbChip &chip) {
            first = chip.clock() + lead;
            uint64_t start = first;
            for (uint16_t v : chars) {
                SerialChar c;
                c.value = v;
                c.start_clock = start;
                c.bit_clocks = kBit;
                chip.peripherals().uart(uart).receive(c);
                start += 11 * uint64_t{kBit};
            }
        });
        return first;
    }
    uint64_t jitter(uint64_t max) { return std::uniform_int_distribution<uint64_t>(0, max)(rng); }
    // Waits (bounded) until `done` holds, looked at under the box's lock.
    bool wait(const std::function<bool()> &done) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            bool ok = false;
            box_->with_chip([&](sim::ezusb::EzUsbChip &) { ok = done(); });
            if (ok) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(100us);
        }
    }
    // Waits (bounded) until the host has taken what the box armed on IN
    // endpoint `ep` (the keep-alive reads take it).
    bool wait_in_taken(unsigned ep) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            bool busy = true;
            box_->with_chip([&](sim::ezusb::EzUsbChip &chip) {
                busy = chip.usb().peek(sim::ezusb::xreg::in_cs(ep)) & sim::ezusb::bits::EPCS_BUSY;
            });
            if (!busy) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(100us);
        }
    }
    template <typename F>
    auto locked(F f) {
        decltype(f()) out;
        box_->with_chip([&](sim::ezusb::EzUsbChip &) { out = f(); });
        return out;
    }
    void select(uint8_t mode) {
        command({LINK_CMD_SELECT_MODE, mode});
        command({LINK_CMD_STATUS});
        read(0);  // the status reply: the mode is in place
    }
    void stop(uint8_t mode, uint32_t pipe) {
        command({LINK_CMD_STOP, mode, 0xAA});
        for (int i = 0; i < 4 && read(pipe, 50) != std::vector<uint8_t>{0xAA}; ++i) {
        }
    }

    // A row that cannot go on: said on stderr, and the program fails.
    void give_up(const char *what, int sample) {
        std::fprintf(stderr, "%s: gave up at sample %d\n", what, sample);
        failed = true;
    }

    bool failed = false;
    Watch watch_[2];
    Events events_;
    std::vector<uint64_t> answer_delays;  // (d): the peer's delay before each answer
    std::mt19937_64 rng{12345};

private:
    std::shared_ptr<EmulatedBox> box_;
    std::shared_ptr<sim::EmulatedBackend> backend_;
    uint32_t generation_ = 0;
    std::atomic<bool> stop_{false};
    std::thread keep_alive_;
};

struct Row {
    const char *what;
    std::vector<double> ms;
};

void print_row(const Row &r, const char *goal) {
    if (r.ms.empty()) {
        std::printf("| %-58s | %5s | %s |\n", r.what, "-", "no samples");
        return;
    }
    std::printf("| %-58s | %5zu | %7.4f | %7.4f | %7.4f | %s |\n", r.what, r.ms.size(),
                bench::percentile(r.ms, 0.0), bench::percentile(r.ms, 0.5), bench::percentile(r.ms, 1.0), goal);
}


// (a) One controller message to an emulated slave; the box's answer.
void mdb_slave(Bench &b, int samples, bool with_reply, Row &from_end, Row &from_ri) {
    const uint8_t mode = with_reply ? MODE_MDB_CASHLESS_SLAVE : MODE_MDB_CHANGER_SLAVE;
    const std::vector<uint16_t> poll = with_reply ? std::vector<uint16_t>{0x112, 0x012}
                                                  : std::vector<uint16_t>{0x10B, 0x00B};
    b.select(mode);
    for (int i = 0; i < samples; ++i) {
        if (with_reply && !b.write(1, {0x00, 0x00})) {
            b.give_up("(a) reply written", i);
            break;
        }
        const size_t before = b.locked([&] { return b.watch_[0].sent.size(); });
        const uint64_t start = b.inject(0, poll);
        const uint64_t stop_end = start + poll.size() * 11 * uint64_t{kBit};
        if (!b.wait([&] { return b.watch_[0].sent.size() > before; })) {
            b.give_up("(a) answer", i);
            break;
        }
        const SerialChar answer = b.locked([&] { return b.watch_[0].sent[before]; });
        const uint64_t ri = b.locked([&] {
            uint64_t last = 0;
            for (uint64_t t : b.events_.ri_rise[0])
                if (t <= answer.start_clock) last = t;
            return last;
        });
        from_end.ms.push_back(static_cast<double>(answer.start_clock - stop_end) / kMs);
        from_ri.ms.push_back(static_cast<double>(answer.start_clock - ri) / kMs);
        // Let the answer (two bytes for the reply) finish before the next one.
        const uint64_t quiet = answer.start_clock + 3 * 11 * uint64_t{kBit};
        while (b.clock() < quiet) std::this_thread::sleep_for(100us);
        // As a controller does, ACK the data reply: the box keeps it (its
        // OUT endpoint busy) to send it again until it is ACKed, and the
        // next reply could not be written.
        if (with_reply) {
            const uint64_t acked = b.inject(0, {0x000}) + 11 * uint64_t{kBit} + kMs;
            while (b.clock() < acked) std::this_thread::sleep_for(100us);
        }
        // The next message only once the host has taken the one the box
        // forwarded: while its IN buffer still holds it, the box leaves the
        // controller's next message unanswered (for it to repeat).
        if (!b.wait_in_taken(with_reply ? 2 : 4)) {
            b.give_up("(a) forwarded message taken", i);
            break;
        }
    }
    b.stop(mode, with_reply ? 1 : 3);
}

// (b) The MDB master's answer time-out: a POLL that nobody answers.
void mdb_master_timeout(Bench &b, int samples, int n_ms, Row &row) {
    if (n_ms > 0) {
        const uint16_t r = n_ms > 16 ? 0 : static_cast<uint16_t>(0xFFFF - 4000 * n_ms);
        b.command({LINK_CMD_SET_TIMER, 0, 0, static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)});
    }
    b.select(MODE_MDB_MASTER);
    for (int i = 0; i < samples; ++i) {
        const size_t sent_before = b.locked([&] { return b.watch_[1].sent.size(); });
        const size_t armed_before = b.locked([&] { return b.events_.in7_armed.size(); });
        if (!b.write(6, {0x0B, 0x0B})) {
            b.give_up("(b) POLL written", i);
            break;
        }
        if (!b.wait([&] { return b.events_.in7_armed.size() > armed_before; })) {
            b.give_up("(b) time-out", i);
            break;
        }
        const auto [last, armed] = b.locked([&] {
            return std::make_pair(b.watch_[1].sent.back(), b.events_.in7_armed[armed_before]);
        });
        const bool two = b.locked([&] { return b.watch_[1].sent.size() == sent_before + 2; });
        if (b.read(6) != std::vector<uint8_t>{LINK_NO_ANSWER_MDB} || !two) {
            b.give_up("(b) unexpected master exchange", i);
            break;
        }
        row.ms.push_back(static_cast<double>(armed - end_of(last)) / kMs);
        const uint64_t next = b.clock() + b.jitter(2 * kMs);
        while (b.clock() < next) std::this_thread::sleep_for(100us);
    }
    b.stop(MODE_MDB_MASTER, 6);
}

// (c) The Executive slave answers a status inquiry at once.
void exe_slave(Bench &b, int samples, Row &from_end, Row &from_ri) {
    b.select(MODE_EXE_SLAVE);
    for (int i = 0; i < samples; ++i) {
        const size_t before = b.locked([&] { return b.watch_[0].sent.size(); });
        const uint64_t start = b.inject(0, {with_parity(0x31)});
        const uint64_t stop_end = start + 11 * uint64_t{kBit};
        if (!b.wait([&] { return b.watch_[0].sent.size() > before; })) {
            b.give_up("(c) answer", i);
            break;
        }
        const SerialChar answer = b.locked([&] { return b.watch_[0].sent[before]; });
        const uint64_t ri = b.locked([&] { return b.events_.ri_rise[0].back(); });
        from_end.ms.push_back((static_cast<double>(answer.start_clock) - static_cast<double>(stop_end)) / kMs);
        from_ri.ms.push_back(static_cast<double>(answer.start_clock - ri) / kMs);
        const uint64_t quiet = end_of(answer) + kMs;
        while (b.clock() < quiet) std::this_thread::sleep_for(100us);
    }
    b.stop(MODE_EXE_SLAVE, 1);
}

// (d) The Executive master's pause between the bytes of a block.
void exe_master_pause(Bench &b, int blocks, Row &row) {
    b.select(MODE_EXE_MASTER);
    Bench *bp = &b;
    // The vending machine answers 0.2-1.0 ms after each byte (its own
    // random numbers: this runs on the box's thread).
    auto delays = std::make_shared<std::mt19937_64>(777);
    std::vector<uint64_t> *delay_log = &b.answer_delays;
    b.locked([bp, delays, delay_log] {
        bp->watch_[1].answer = [bp, delays, delay_log](const SerialChar &c) {
            SerialChar a;
            const uint64_t delay = std::uniform_int_distribution<uint64_t>(kMs / 5, kMs)(*delays);
            delay_log->push_back(delay);
            a.value = with_parity(0x00);
            a.start_clock = end_of(c) + delay;
            a.bit_clocks = kBit;
            bp->watch_[1].box->inject_serial(1, a);
        };
        return 0;
    });
    const std::vector<uint8_t> block = {0x38, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x39};
    for (int k = 0; k < blocks; ++k) {
        const size_t before = b.locked([&] { return b.watch_[1].sent.size(); });
        if (!b.write(6, block)) {
            b.give_up("(d) block written", k);
            break;
        }
        if (b.read(6) != std::vector<uint8_t>{0x00, 0x38}) {
            b.give_up("(d) block answer", k);
            break;
        }
        const std::vector<SerialChar> sent = b.locked([&] {
            return std::vector<SerialChar>(b.watch_[1].sent.begin() + static_cast<long>(before),
                                           b.watch_[1].sent.end());
        });
        const std::vector<uint64_t> delays_used = b.locked([&] {
            return std::vector<uint64_t>(b.answer_delays.end() - static_cast<long>(sent.size()),
                                         b.answer_delays.end());
        });
        for (size_t i = 0; i + 1 < sent.size(); ++i) {
            const uint64_t answer_end = end_of(sent[i]) + delays_used[i] + 11 * uint64_t{kBit};
            row.ms.push_back(static_cast<double>(sent[i + 1].start_clock - answer_end) / kMs);
        }
        const uint64_t next = b.clock() + b.jitter(3 * kMs);
        while (b.clock() < next) std::this_thread::sleep_for(100us);
    }
    b.locked([bp] {
        bp->watch_[1].answer = nullptr;
        return 0;
    });
    b.stop(MODE_EXE_MASTER, 6);
}

}  // namespace

int main(int argc, char **argv) {
    const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
    Bench b;
    if (!b.start()) {
        std::fprintf(stderr, "the firmware did not start\n");
        return 1;
    }
    const double wall0 = bench::wall_seconds();
    const uint64_t clock0 = b.clock();

    Row ack_end{"(a) MDB slave ACK, from the end of the POLL's stop bit", {}};
    Row ack_ri{"(a) MDB slave ACK, from the POLL's RI", {}};
    Row reply_end{"(a) MDB slave host reply, from the end of the stop bit", {}};
    Row reply_ri{"(a) MDB slave host reply, from RI", {}};
    mdb_slave(b, samples, false, ack_end, ack_ri);
    mdb_slave(b, samples / 2, true, reply_end, reply_ri);

    Row def{"(b) MDB master time-out, default (6.000 ms)", {}};
    mdb_master_timeout(b, samples / 8, 0, def);
    std::vector<Row> timeouts;
    const int configured[] = {1, 5, 6, 16, 17};
    static char names[5][80];
    for (int i = 0; i < 5; ++i) {
        const int n = configured[i];
        std::snprintf(names[i], sizeof names[i], "(b) MDB master time-out, set to %d ms (%.3f ms)", n,
                      n > 16 ? 16.384 : n);
        timeouts.push_back(Row{names[i], {}});
        mdb_master_timeout(b, samples / 8, n, timeouts.back());
    }

    Row exe_end{"(c) Executive slave answer, from the end of the stop bit", {}};
    Row exe_ri{"(c) Executive slave answer, from RI", {}};
    exe_slave(b, samples, exe_end, exe_ri);
    Row pause{"(d) Executive master pause, end of answer to next byte", {}};
    exe_master_pause(b, std::max(1, samples / 20), pause);

    std::printf("| what | samples | min ms | median ms | max ms | goal |\n");
    std::printf("|---|---|---|---|---|---|\n");
    print_row(ack_end, "(counted from RI)");
    print_row(ack_ri, "2.0 to 2.1 ms");
    print_row(reply_end, "(counted from RI)");
    print_row(reply_ri, "2.0 to 2.1 ms");
    print_row(def, "6.000 +- 0.05 ms");
    for (int i = 0; i < 5; ++i) {
        char goal[32];
        std::snprintf(goal, sizeof goal, "%.3f +- 0.05 ms", configured[i] > 16 ? 16.384 : configured[i]);
        print_row(timeouts[static_cast<size_t>(i)], goal);
    }
    print_row(exe_end, "-");
    print_row(exe_ri, "-");
    print_row(pause, "about 2.5 ms");
    std::printf("emulated %.1f s in %.1f s wall\n", static_cast<double>(b.clock() - clock0) / (1000 * kMs),
                bench::wall_seconds() - wall0);
    return b.failed ? 1 : 0;
}
