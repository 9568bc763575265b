// The long run of the differential test of the 8051 core against ucsim's
// s51 (the suite runs a short, fixed one: cpu_differential_test.cpp).
//
//   cpu_differential_long [--seed N] [--count N] [--batch N] [--no-shrink]
//
// Checks programs from seeds N, N+1, ... (default: a random N, printed);
// each failure is shrunk and printed with its seed.  Exit status 0 when all
// agree, 1 when some differ, 2 on a usage error or without s51.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "support/cpu_diff_check.h"

namespace {

bool number(const char *s, uint64_t *out) {
    if (!s || !*s) return false;
    char *end = nullptr;
    *out = std::strtoull(s, &end, 0);
    return *end == '\0';
}

int usage() {
    std::fprintf(stderr,
                 "usage: cpu_differential_long [--seed N] [--count N] [--batch N] [--no-shrink]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace vendlink::sim::cpu_diff;
    uint64_t seed = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
    uint64_t count = 2000, batch = 250;
    CheckOptions options;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (std::strcmp(a, "--seed") == 0 && number(v, &seed)) {
            ++i;
        } else if (std::strcmp(a, "--count") == 0 && number(v, &count)) {
            ++i;
        } else if (std::strcmp(a, "--batch") == 0 && number(v, &batch) && batch > 0) {
            ++i;
        } else if (std::strcmp(a, "--no-shrink") == 0) {
            options.shrink = false;
        } else {
            return usage();
        }
    }
    if (!ucsim_available()) {
        std::fprintf(stderr, "s51 is not on PATH (Debian package sdcc-ucsim)\n");
        return 2;
    }
    options.batch = static_cast<size_t>(batch);
    std::printf("checking %llu programs from seed %llu\n", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t failed = 0;
    for (uint64_t done = 0; done < count; done += batch) {
        const uint64_t n = std::min(batch, count - done);
        for (const Failure &f : check_seeds(seed + done, n, options)) {
            ++failed;
            std::printf("\n%s\n", describe(f).c_str());
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%llu programs, %llu differ (%.0f s)\n",
                    static_cast<unsigned long long>(done + n),
                    static_cast<unsigned long long>(failed), s);
        std::fflush(stdout);
    }
    std::printf("%s: %llu of %llu programs from seed %llu differ\n", failed ? "FAILED" : "ok",
                static_cast<unsigned long long>(failed), static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(seed));
    return failed ? 1 : 0;
}
