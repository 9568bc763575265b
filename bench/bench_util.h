// Small helpers for the benchmark programs: percentiles and CPU time.
#pragma once

#include <time.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vendlink::bench {

// Exit status of a benchmark that cannot run here (a tool it compares with
// is missing): the smoke runs in the test suite count it as skipped, not
// failed.
constexpr int kSkipExitCode = 77;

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

// Times each thread of this process has gone to sleep and woken up again
// (its voluntary context switches), summed by thread name.  The library
// names its threads (vendlink-role, vendlink-write, vendlink-read), so two
// snapshots tell which of them wakes how often.
inline std::map<std::string, unsigned long long> wakeups_by_thread_name() {
    std::map<std::string, unsigned long long> counts;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return counts;
    while (const dirent *e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        char name[64] = {};
        if (FILE *f = std::fopen((dir + "/comm").c_str(), "r")) {
            if (std::fgets(name, sizeof name, f)) name[std::strcspn(name, "\n")] = '\0';
            std::fclose(f);
        }
        FILE *f = std::fopen((dir + "/status").c_str(), "r");
        if (!f) continue;  // the thread has just ended
        char line[256];
        unsigned long long n = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1) break;
        std::fclose(f);
        counts[name] += n;
    }
    closedir(tasks);
    return counts;
}

}  // namespace vendlink::bench
