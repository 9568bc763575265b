// Small helpers for the benchmark programs: percentiles and CPU time.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace vendlink::bench {

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// CPU time used by the whole process (all threads), in seconds.
inline double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Share of one core (in %) that the whole process used in each of
// `seconds` one-second windows.
inline std::vector<double> cpu_share_windows(int seconds) {
    std::vector<double> shares;
    for (int i = 0; i < seconds; ++i) {
        const double c0 = process_cpu_seconds(), w0 = wall_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double c1 = process_cpu_seconds(), w1 = wall_seconds();
        shares.push_back(100.0 * (c1 - c0) / (w1 - w0));
    }
    return shares;
}

}  // namespace vendlink::bench
