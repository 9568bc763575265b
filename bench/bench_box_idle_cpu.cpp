// CPU used by one emulated box paced to the wall clock while nothing
// happens: first in its loader (8051 held), then running a program - by
// default the echo test program, whose main loop only waits for the USB
// interrupt.  Prints the
// share of one core over one-second windows, and how often the box's
// thread woke up.
//
//   bench_box_idle_cpu [seconds] [path of usb_echo.ihx]
// The program is built with the emulator's tests (target sdcc_usb_echo).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "sim/box/emulated_box.h"
#include "sim/mcs51/ihex.h"

using namespace vendlink;
using namespace std::chrono_literals;

namespace {

struct Window {
    double median, max, wakeups_per_second;
    double clock_ratio;  // emulated seconds per wall second
};

Window measure(sim::EmulatedBox &box, int seconds) {
    const uint64_t wakeups0 = box.stats().wakeups;
    const uint64_t clock0 = box.clock();
    const double start = bench::wall_seconds();
    const std::vector<double> shares = bench::cpu_share_windows(seconds);
    const double elapsed = bench::wall_seconds() - start;
    return {bench::percentile(shares, 0.5), bench::percentile(shares, 1.0),
            static_cast<double>(box.stats().wakeups - wakeups0) / elapsed,
            static_cast<double>(box.clock() - clock0) / static_cast<double>(sim::kCoreClockHz) /
                elapsed};
}

bool download(sim::EmulatedBox &box, const std::vector<uint8_t> &image) {
    const uint32_t gen = box.presence().generation;
    uint8_t cpucs = 1;
    if (box.control_out(gen, 0x40, 0xA0, 0x7F92, 0, &cpucs, 1, 1000) != usb::Result::ok)
        return false;
    for (size_t a = 0; a < 0x1C00; a += 64)
        if (box.control_out(gen, 0x40, 0xA0, static_cast<uint16_t>(a), 0, image.data() + a, 64,
                            1000) != usb::Result::ok)
            return false;
    cpucs = 0;
    return box.control_out(gen, 0x40, 0xA0, 0x7F92, 0, &cpucs, 1, 1000) == usb::Result::ok;
}

}  // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string ihx =
        argc > 2 ? argv[2] : BENCH_PROGRAM_DIR "/../tests/sim/sdcc_usb_echo/usb_echo.ihx";
    std::vector<uint8_t> image(65536, 0xAA);
    const auto loaded =
        sim::mcs51::load_ihex_file(ihx, std::span<uint8_t, 65536>(image.data(), 65536));
    if (!loaded.ok) {
        std::fprintf(stderr, "cannot load %s: %s (build target sdcc_usb_echo first)\n", ihx.c_str(),
                     loaded.error.c_str());
        return 1;
    }

    sim::EmulatedBox box;
    if (!box.wait_listed(0x2235, 10s)) return 1;
    std::this_thread::sleep_for(200ms);
    const Window loader = measure(box, seconds);

    const uint32_t loader_generation = box.presence().generation;
    // Any product id: the library's firmware (its .ihx as the second
    // argument) comes back as 0x1002 after a 3 s wait.
    if (!download(box, image) || !box.wait_listed(0, 20s, loader_generation)) {
        std::fprintf(stderr, "the program did not come up\n");
        return 1;
    }
    std::this_thread::sleep_for(200ms);
    const uint64_t instructions0 = box.stats().instructions;
    const Window program = measure(box, seconds);
    const uint64_t instructions = box.stats().instructions - instructions0;

    std::printf("emulated box, paced, idle: CPU %% of one core over %d one-second windows\n",
                seconds);
    std::printf(
        "  loader (8051 held):   median %.3f, max %.3f, %.1f wake-ups/s, clock %.3f x wall\n",
        loader.median, loader.max, loader.wakeups_per_second, loader.clock_ratio);
    std::printf(
        "  program idling:       median %.3f, max %.3f, %.1f wake-ups/s, clock %.3f x wall, "
        "%.0f instructions/s counted\n",
        program.median, program.max, program.wakeups_per_second, program.clock_ratio,
        static_cast<double>(instructions) / seconds);
    std::printf("goal: under 5%%\n");
    return 0;
}
