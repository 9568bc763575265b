// The 8051 core against ucsim's s51 on one SDCC-compiled workload
// (programs/cpu_workload.c): both run it from reset to the SJMP $ at
// 0x3F00; the benchmark prints each one's instructions per second, the
// ratio, and how much faster than the real 48 MHz chip the core runs.
//
//   bench_cpu_vs_ucsim [runs]      (default 5 runs each; medians are printed)
//
// s51 runs non-interactively from a command file (load, breakpoint, run,
// state, quit); its instruction count comes from the `state` command, its
// time is the wall time of the whole s51 process.  Without s51 on the PATH
// the core's figures are printed and the program exits with the skip
// status (bench::kSkipExitCode); an s51 that runs and does not get there,
// or results that differ, fail it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "sim/mcs51/cpu.h"
#include "sim/mcs51/ihex.h"

namespace {

using vendlink::sim::Cpu;
using vendlink::sim::kClocksPerCycle;
using vendlink::sim::kCoreClockHz;

constexpr uint16_t kDone = 0x3F00;
const char *const kProgram = BENCH_PROGRAM_DIR "/sdcc_cpu_workload/cpu_workload.ihx";

struct Run {
    double seconds = 0;
    uint64_t instructions = 0;
    uint64_t clocks = 0;
    std::vector<uint8_t> results;  // IRAM 0x08..0x0F, for cross-checking
};

bool run_ours(Run *out) {
    auto cpu = std::make_unique<Cpu>();
    const auto loaded = vendlink::sim::mcs51::load_ihex_file(
        kProgram, std::span<uint8_t, 65536>(cpu->memory(), 65536));
    if (!loaded.ok) {
        std::fprintf(stderr, "%s\n", loaded.error.c_str());
        return false;
    }
    cpu->reset();
    cpu->set_breakpoint(kDone);
    const double t0 = vendlink::bench::wall_seconds();
    cpu->run(UINT64_MAX);
    out->seconds = vendlink::bench::wall_seconds() - t0;
    out->instructions = cpu->instructions();
    out->clocks = cpu->clock();
    out->results.assign(cpu->iram() + 8, cpu->iram() + 16);
    return cpu->pc() == kDone;
}

// Runs s51 on the workload; false if s51 is missing or did not get there.
bool run_ucsim(const std::string &dir, Run *out) {
    const std::string cmds = dir + "/s51.cmd", log = dir + "/s51.log";
    FILE *f = std::fopen(cmds.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "file \"%s\"\nbreak 0x%x\nrun\nstate\ndump iram 0x08 0x0f\nquit\n", kProgram,
                 kDone);
    std::fclose(f);
    const std::string command =
        "s51 -t DS320 -X 48M -b -C '" + cmds + "' < /dev/null > '" + log + "' 2>&1";
    const double t0 = vendlink::bench::wall_seconds();
    const int rc = std::system(command.c_str());
    out->seconds = vendlink::bench::wall_seconds() - t0;
    if (rc != 0) return false;
    f = std::fopen(log.c_str(), "r");
    if (!f) return false;
    char line[512];
    bool stopped = false;
    out->results.clear();
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long n = 0;
        unsigned addr = 0, b[3];
        if (std::strstr(line, "Stop at 0x003f00")) stopped = true;
        if (std::sscanf(line, "Inst= %llu", &n) == 1) out->instructions = n;
        const int got = std::sscanf(line, "0x%x %x %x %x", &addr, &b[0], &b[1], &b[2]);
        if (got >= 2 && addr >= 0x08 && addr <= 0x0F)
            for (int i = 0; i < got - 1; ++i) out->results.push_back(static_cast<uint8_t>(b[i]));
    }
    std::fclose(f);
    return stopped && out->instructions > 0;
}

double median_seconds(std::vector<Run> runs) {
    std::vector<double> s;
    for (const Run &r : runs) s.push_back(r.seconds);
    return vendlink::bench::percentile(s, 0.5);
}

}  // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    std::vector<Run> ours(static_cast<size_t>(runs));
    for (Run &r : ours)
        if (!run_ours(&r)) {
            std::fprintf(stderr, "the workload did not reach 0x%04X\n", kDone);
            return 1;
        }
    const double our_s = median_seconds(ours);
    const double our_ips = static_cast<double>(ours[0].instructions) / our_s;
    const double emulated_s = static_cast<double>(ours[0].clocks) / kCoreClockHz;
    std::printf("workload: %llu instructions, %llu machine cycles (%.3f s at 48 MHz)\n",
                static_cast<unsigned long long>(ours[0].instructions),
                static_cast<unsigned long long>(ours[0].clocks / kClocksPerCycle), emulated_s);
    std::printf("vendlink core: %.4f s median of %d, %.1f M instructions/s, %.1fx real time\n",
                our_s, runs, our_ips / 1e6, emulated_s / our_s);

    if (std::system("command -v s51 > /dev/null 2>&1") != 0) {
        std::printf("ucsim s51: not found (Debian package sdcc-ucsim); no comparison\n");
        return vendlink::bench::kSkipExitCode;
    }
    char dir_template[] = "/tmp/bench_cpu_vs_ucsimXXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (!dir) return 1;
    std::vector<Run> theirs(static_cast<size_t>(runs));
    bool have_ucsim = true;
    for (Run &r : theirs)
        if (!run_ucsim(dir, &r)) {
            have_ucsim = false;
            break;
        }
    std::remove((std::string(dir) + "/s51.cmd").c_str());
    std::remove((std::string(dir) + "/s51.log").c_str());
    rmdir(dir);
    if (!have_ucsim) {
        std::fprintf(stderr, "ucsim s51: did not run or did not reach 0x%04X\n", kDone);
        return 1;
    }
    const double their_s = median_seconds(theirs);
    const double their_ips = static_cast<double>(theirs[0].instructions) / their_s;
    std::printf(
        "ucsim s51 -t DS320: %.4f s median of %d, %llu instructions, %.2f M instructions/s\n",
        their_s, runs, static_cast<unsigned long long>(theirs[0].instructions), their_ips / 1e6);
    std::printf("ratio: %.1fx ucsim's instructions per second\n", our_ips / their_ips);
    std::printf("results (IRAM 0x08-0x0F) %s\n",
                theirs[0].results == ours[0].results ? "agree" : "DIFFER");
    return theirs[0].results == ours[0].results ? 0 : 1;
}
