// A short fuzz run of the real firmware in an emulated box (the long run
// is bench/bench_firmware_fuzz; the engine is support/firmware_fuzzer.h; what it does is
// described there).  The seed is fixed (VENDLINK_FUZZ_SEED=n picks another
// one); a failure lists it with the last host actions.
#include "support/firmware_fuzzer.h"

#include <gtest/gtest.h>

namespace vendlink::sim::fuzz {
namespace {

TEST(FirmwareFuzz, RandomTrafficLeavesTheFirmwareAnswering) {
    Options options;
    options.seed = 20240611;
    if (const char *s = std::getenv("VENDLINK_FUZZ_SEED")) options.seed = std::strtoull(s, nullptr, 0);
    options.emulated_ms = 30'000;
    std::shared_ptr<EmulatedBackend> backend;
    auto box = start_box(&backend);
    ASSERT_TRUE(box) << "the firmware did not start";
    const Report report = run(*box, options);
    EXPECT_TRUE(report.ok) << report.summary();
    // The run did reach the firmware: every OUT pipe took packets, modes
    // ran (the box talked on both lines) and the probes were answered.
    for (int pipe = 0; pipe < 7; ++pipe) EXPECT_GT(report.writes[pipe], 0u) << pipe;
    EXPECT_GT(report.box_chars[0], 0u);
    EXPECT_GT(report.box_chars[1], 0u);
    EXPECT_GE(report.probes, options.emulated_ms / options.probe_every_ms / 2);
    std::printf("%s", report.summary().c_str());
    box.reset();
    usb::install_backends({});
}

}  // namespace
}  // namespace vendlink::sim::fuzz
