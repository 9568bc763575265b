// CPU used by one emulated box running the library's own firmware, paced
// to the wall clock, while no mode runs and the host is silent: the
// firmware's main loop only waits for a SETUP packet.
//
//   bench_firmware_idle_cpu [seconds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "device/usb_registry.h"
#include "sim/box/emulated_backend.h"
#include "vendlink.h"

using namespace vendlink;
using namespace std::chrono_literals;

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    auto box = std::make_shared<sim::EmulatedBox>();
    auto backend = std::make_shared<sim::EmulatedBackend>();
    backend->add_box(box);
    usb::install_backends({backend});
    if (!DownloadTarget(0, 25)) {
        std::fprintf(stderr, "the firmware did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(500ms);
    const uint64_t insns0 = box->stats().instructions;
    const double start = bench::wall_seconds();
    const std::vector<double> shares = bench::cpu_share_windows(seconds);
    const double elapsed = bench::wall_seconds() - start;
    std::printf("firmware box, idle: CPU %% of one core over %d windows: median %.2f, max %.2f; "
                "%.0f instructions executed per second\n",
                seconds, bench::percentile(shares, 0.5), bench::percentile(shares, 1.0),
                static_cast<double>(box->stats().instructions - insns0) / elapsed);
    std::printf("goal: under 5%%\n");
    usb::install_backends({});
    return 0;
}
