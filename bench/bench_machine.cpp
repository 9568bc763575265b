// The simulated vending machine: what it costs and how exactly it keeps
// bus time.
//
//  1. Virtual time: the simulated controller setting up and polling the
//     simulated changer with nobody but themselves on the bus - bus
//     seconds per wall second (how fast peer tests run).
//  2. The main job: an emulated box running the real firmware, the coin
//     changer role running in the library, the simulated controller
//     polling it every 100 ms - CPU share of the whole process in
//     one-second windows, and the controller's view of the changer's
//     answer times in emulated time (the same on any machine: a check that
//     bus timing does not depend on load).
//
//   bench_machine [seconds]      (default 10: CPU windows of one second;
//                                 6 s of virtual time and 2 coins each)
//
// Fails when the controller heard no coin from the changer role.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench_machine_setup.h"
#include "bench_util.h"
#include "device/module_resource.h"
#include "device/usb_registry.h"
#include "sim/box/emulated_box.h"
#include "sim/bus/bus.h"
#include "sim/machine/emulated_machine.h"
#include "sim/peers/changer_peer.h"
#include "sim/peers/vmc_peer.h"
#include "support/records.h"
#include "vendlink.h"

using namespace vendlink;
using namespace vendlink::sim;
using vendlink::bench::percentile;

namespace {

void virtual_time(int seconds) {
    Bus bus(BusKind::mdb);
    ChangerPeer changer(bus);
    bus.attach(&changer, BusSide::slave);
    VmcOptions o;
    o.cashless = false;
    o.poll_period = bus_ms(20);
    VmcPeer vmc(bus, o);
    const uint64_t simulated = bus_ms(6'000 * static_cast<uint64_t>(seconds));
    const double w0 = bench::wall_seconds();
    for (uint64_t t = bus_ms(100); t <= simulated; t += bus_ms(100)) {
        bus.run_until(t);
        if (t % bus_ms(1000) == 0) changer.insert_coin(static_cast<uint8_t>((t / bus_ms(1000)) % 4));
    }
    const double wall = bench::wall_seconds() - w0;
    const auto s = vmc.snapshot();
    bus.detach(&changer);
    std::printf("virtual time: %d s of polling every 20 ms (%llu commands) in %.3f s: %.0fx real time\n",
                6 * seconds,
                static_cast<unsigned long long>(s.device(mdb::kChanger)->counters.commands), wall,
                6.0 * seconds / wall);
}

int main_job(int seconds) {
    MachineOptions m;
    m.vmc = true;
    m.vmc_options.cashless = false;
    m.trace = true;
    bench::EmulatedSetup setup;
    if (const int started = setup.start(m, "main job"); started <= 0) return started < 0;
    const std::unique_ptr<EmulatedMachine> &machine = setup.machine;
    MASTER_ACCEPTOR_CONFIG c = vendlink::test::panel_record();
    if (!MasterAcceptorCreate(&c)) {
        std::fprintf(stderr, "MasterAcceptorCreate failed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // set-up over, polling

    const std::vector<double> shares = bench::cpu_share_windows(seconds);
    std::printf("main job, idle (box + firmware + changer role + controller polling every 100 ms):\n"
                "  CPU share of one core: median %.2f %%, min %.2f %%, max %.2f %% (%d windows of 1 s)\n",
                percentile(shares, 0.5), percentile(shares, 0.0), percentile(shares, 1.0), seconds);

    // Coins now and then; the changer's answer times as the bus carried
    // them: from the end of the controller's POLL (two characters at 9600
    // baud) to the start of the answer, in emulated time.
    machine->take_trace();
    for (int i = 0; i < 2 * seconds; ++i) {
        if (!MasterAcceptorDeposit(0, 0)) {
            std::fprintf(stderr, "MasterAcceptorDeposit failed\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::vector<double> ack_us, data_us;
    uint64_t poll_start = 0;
    for (const TraceLine &l : machine->take_trace()) {
        if (l.text == "VMC -> changer POLL") {
            poll_start = l.clock;
        } else if (poll_start && l.text.starts_with("changer -> VMC")) {
            const double gap = static_cast<double>(l.clock - poll_start - 2 * char_clocks()) / 48.0;
            (l.text == "changer -> VMC ACK" ? ack_us : data_us).push_back(gap);
            poll_start = 0;
        } else {
            poll_start = 0;
        }
    }
    std::printf("  POLL end -> answer start (emulated): ACK median %.1f us (max %.1f, %zu), "
                "status median %.1f us (max %.1f, %zu); the bus allows 5000 us\n",
                percentile(ack_us, 0.5), percentile(ack_us, 1.0), ack_us.size(),
                percentile(data_us, 0.5), percentile(data_us, 1.0), data_us.size());
    MasterAcceptorDestroy();
    if (ack_us.empty() || data_us.empty()) {
        std::fprintf(stderr, "the changer role answered no POLL with a coin\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    virtual_time(seconds);
    return main_job(seconds);
}
