// CPU used by a running coin changer role while the bus is idle: the role
// thread, its writer and its reader against a scripted box that sends
// nothing.  Prints the share of one core over several windows, and how
// often each of the role's threads woke up meanwhile.
//
//   bench_role_idle_cpu [seconds]      (default 5 one-second windows)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench_util.h"
#include "roles/mdb_slave/master_acceptor_exports.h"
#include "support/scripted_usb.h"
#include "vendlink.h"

using namespace vendlink;
using namespace std::chrono_literals;

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    auto backend = std::make_shared<test::ScriptedBackend>();
    test::BackendScope scope(backend);
    auto box = backend->add_box(0x1002);
    test::install_firmware_model(*box, true);

    MASTER_ACCEPTOR_CONFIG rec{};
    if (!MasterAcceptorCreate(&rec)) {
        std::fprintf(stderr, "MasterAcceptorCreate failed\n");
        return 1;
    }
    std::this_thread::sleep_for(200ms);  // start-up done

    const auto wakeups0 = bench::wakeups_by_thread_name();
    const double start = bench::wall_seconds();
    const std::vector<double> shares = bench::cpu_share_windows(seconds);
    const double elapsed = bench::wall_seconds() - start;
    const auto wakeups1 = bench::wakeups_by_thread_name();
    if (!MasterAcceptorDestroy()) {
        std::fprintf(stderr, "MasterAcceptorDestroy failed\n");
        return 1;
    }
    std::printf(
        "idle changer role: CPU %% of one core over %d one-second windows: median %.3f, max %.3f\n",
        seconds, bench::percentile(shares, 0.5), bench::percentile(shares, 1.0));
    std::printf("wake-ups per second:");
    for (const char *name : {"vendlink-role", "vendlink-write", "vendlink-read"}) {
        const auto before = wakeups0.find(name), after = wakeups1.find(name);
        if (before == wakeups0.end() || after == wakeups1.end()) continue;
        std::printf(" %s %.1f", name,
                    static_cast<double>(after->second - before->second) / elapsed);
    }
    std::printf("\ngoal: at most 0.2%%\n");
    return 0;
}
