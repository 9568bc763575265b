/*
 * Runs the `cpu` subcommand: it parses the options, loads an Intel HEX program into a fresh CPU's
 * 64 KB memory, and runs it from reset. The run stops at the breakpoint address, on a fault or
 * when the cycle budget is spent. It then prints the instruction count, the elapsed cycles, the
 * wall-clock seconds and all 256 bytes of internal RAM. The exit status is 2 for a usage error, 1
 * when loading fails, 3 after a fault and 0 otherwise.
 */
#include "sim/vendbox/cpu_runner.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "sim/mcs51/cpu.h"
#include "sim/mcs51/ihex.h"

namespace vendlink::sim {

namespace {

// Without --max-cycles a program that never reaches --stop-at still ends:
// 10^9 machine cycles are 83 s of emulated time.
constexpr uint64_t kDefaultMaxCycles = 1'000'000'000;

void usage() {
    std::fprintf(stderr,
                 "usage: vendbox cpu [--stop-at ADDR] [--max-cycles N] PROGRAM.ihx\n"
                 "  runs PROGRAM from address 0 until the PC reaches ADDR or N machine\n"
                 "  cycles have passed (default %llu); numbers are decimal or 0x hex\n",
                 static_cast<unsigned long long>(kDefaultMaxCycles));
}

// strtoull with base 0 takes decimal, 0x hex and also a leading 0 as octal ("010" is 8). A leading
// '-' is refused here because strtoull would negate it into a huge value instead of failing.
// Trailing text and values above `max` are refused too.
bool parse_number(const char *s, uint64_t max, uint64_t *out) {
    if (!s || !*s || *s == '-') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

}  // namespace

int run_cpu_command(int argc, char **argv) {
    // Stays -1 without --stop-at and is handed to set_breakpoint as it is.
    int stop_at = -1;
    uint64_t max_cycles = kDefaultMaxCycles;
    const char *program = nullptr;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        uint64_t v = 0;
        if (std::strcmp(arg, "--stop-at") == 0) {
            if (i + 1 >= argc || !parse_number(argv[++i], 0xFFFF, &v)) {
                std::fprintf(stderr, "vendbox cpu: --stop-at needs an address 0..0xFFFF\n");
                return 2;
            }
            stop_at = static_cast<int>(v);
        } else if (std::strcmp(arg, "--max-cycles") == 0) {
            // The cap keeps `max_cycles * kClocksPerCycle` at the run call from overflowing 64
            // bits.
            if (i + 1 >= argc || !parse_number(argv[++i], UINT64_MAX / kClocksPerCycle, &v)) {
                std::fprintf(stderr, "vendbox cpu: --max-cycles needs a number\n");
                return 2;
            }
            max_cycles = v;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            usage();
            return 2;
        } else if (program) {
            usage();
            return 2;
        } else {
            program = arg;
        }
    }
    if (!program) {
        usage();
        return 2;
    }

    auto cpu = std::make_unique<Cpu>();  // 64 KB of memory: not on the stack
    const mcs51::IhexResult loaded =
        mcs51::load_ihex_file(program, std::span<uint8_t, 65536>(cpu->memory(), 65536));
    if (!loaded.ok) {
        std::fprintf(stderr, "vendbox cpu: %s\n", loaded.error.c_str());
        return 1;
    }
    // The program is loaded first and reset follows, so the run starts at address 0 with the
    // loaded memory in place.
    cpu->reset();
    cpu->set_stop_on_fault(true);
    cpu->set_breakpoint(stop_at);

    const auto t0 = std::chrono::steady_clock::now();
    // The budget is given in clocks, not machine cycles.
    cpu->run(max_cycles * kClocksPerCycle);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::printf("instructions %llu\n", static_cast<unsigned long long>(cpu->instructions()));
    // The cycle count is clocks divided by kClocksPerCycle with integer division, so a partly
    // finished cycle is dropped.
    std::printf("cycles %llu\n", static_cast<unsigned long long>(cpu->clock() / kClocksPerCycle));
    std::printf("seconds %.6f\n", seconds);
    std::printf("iram");
    for (int i = 0; i < 256; ++i) std::printf(" %02x", cpu->iram()[i]);
    std::printf("\n");
    // The counts and RAM above are printed even after a fault, so they show the state at the
    // faulting instruction.
    if (cpu->fault().kind != Fault::none) {
        std::fprintf(stderr, "vendbox cpu: fault at 0x%04X: %s\n", cpu->fault().pc,
                     cpu->fault().what.c_str());
        return 3;
    }
    return 0;
}

}  // namespace vendlink::sim
