// Fuzzes the library's interface firmware in an emulated box for a span of
// emulated time; what it does is described in the engine's header,
// tests/sim/support/firmware_fuzzer.h.
//
//   bench_firmware_fuzz [minutes of emulated time, default 10] [seed, default: from the clock]
#include "sim/support/firmware_fuzzer.h"
int main(int argc, char **argv) {
    using namespace vendlink;
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 0)
                                   : static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    sim::fuzz::Options options;
    options.seed = seed;
    options.emulated_ms = static_cast<uint64_t>(minutes * 60'000);
    options.show_collisions = std::getenv("FUZZ_SHOW_COLLISIONS") != nullptr;
    options.progress = [](uint64_t done_ms) {
        std::printf("  ... %.1f emulated minutes\n", static_cast<double>(done_ms) / 60'000);
        std::fflush(stdout);
    };
    std::printf("firmware fuzz: %.1f minutes of emulated time, seed %" PRIu64 "\n", minutes, seed);
    std::fflush(stdout);
    std::shared_ptr<sim::EmulatedBackend> backend;
    auto box = sim::fuzz::start_box(&backend);
    if (!box) {
        std::fprintf(stderr, "the firmware did not start\n");
        return 2;
    }
    const sim::fuzz::Report report = sim::fuzz::run(*box, options);
    std::printf("%s", report.summary().c_str());
    box.reset();
    usb::install_backends({});
    return report.ok ? 0 : 1;
}
