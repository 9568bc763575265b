// CPU used by a running coin changer role while the bus is idle: the role
// thread, its writer and its reader against a scripted box that sends
// nothing.  Prints the share of one core over several windows.
#include <cstdio>
#include <thread>

#include "bench_util.h"
#include "roles/mdb_slave/master_acceptor_exports.h"
#include "support/scripted_usb.h"
#include "vendlink.h"

using namespace vendlink;
using namespace std::chrono_literals;

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    auto backend = std::make_shared<test::ScriptedBackend>();
    test::BackendScope scope(backend);
    auto box = backend->add_box(0x1002);
    test::install_firmware_model(*box, true);

    MASTER_ACCEPTOR_CONFIG rec{};
    if (!MasterAcceptorCreate(&rec)) return 1;
    std::this_thread::sleep_for(200ms);  // start-up done

    const std::vector<double> shares = bench::cpu_share_windows(seconds);
    MasterAcceptorDestroy();
    std::printf(
        "idle changer role: CPU %% of one core over %d one-second windows: median %.3f, max %.3f\n",
        seconds, bench::percentile(shares, 0.5), bench::percentile(shares, 1.0));
    std::printf("goal: under 1%%\n");
    return 0;
}
