// The MDB master role on the real firmware in an emulated box, against the
// simulated changer, reader and bill validator:
//  1. the poll cycle with three answering peripherals (timer period 1 ms,
//     so cycles run back to back): cycles per second and time per cycle;
//  2. the same with three silent peripherals (still online, then offline);
//  3. the time from the end of the changer's POLL answer carrying a coin
//     (on the bus, emulated time mapped to the wall clock) to the client's
//     ACCEPTOR_EV_FUNDS notification.
//
//   bench_mdb_master [seconds]      (default 5: each count runs this long,
//                                    and 4 coins a second of it)
//
// Fails when the firmware does not start, a coin never reaches the
// client, or the master sends nothing to the silent peripherals.  The firmware is loaded once; each part starts the three
// families afresh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "device/module_resource.h"
#include "device/usb_registry.h"
#include "sim/box/emulated_backend.h"
#include "sim/box/emulated_box.h"
#include "sim/machine/emulated_machine.h"
#include "sim/peers/bill_peer.h"
#include "sim/peers/cashless_peer.h"
#include "sim/peers/changer_peer.h"
#include "support/own_atom_table.h"
#include "vendlink.h"

using namespace vendlink;
using namespace vendlink::sim;
using namespace std::chrono_literals;
using vendlink::bench::percentile;

namespace {

struct Setup {
    std::shared_ptr<EmulatedBox> box;
    std::unique_ptr<EmulatedMachine> machine;
    uint32_t window = 0;
};

// The box with the firmware loaded (once: each load waits seconds for the
// box to come back) in front of the three peripherals.
bool start(Setup &s) {
    s.box = std::make_shared<EmulatedBox>();
    MachineOptions m;
    m.changer = m.cashless = m.bill = true;
    m.trace = true;
    s.machine = std::make_unique<EmulatedMachine>(s.box, m);
    auto backend = std::make_shared<EmulatedBackend>();
    backend->add_box(s.box);
    usb::install_backends({backend});
    if (!DownloadTarget(0, 25)) {
        std::fprintf(stderr, "the firmware did not start\n");
        return false;
    }
    WindowCreate(&s.window);
    return true;
}

// The three families, started afresh on the loaded box.
void create_families(Setup &s, uint32_t fail_limit) {
    MDB_MASTER_CONFIG c{};
    c.hWnd = s.window;
    c.nPollInterval = 1;
    c.nFailLimit = fail_limit;
    ReaderCreate(&c);
    AcceptorCreate(&c);
    BillCreate(&c);
}

void destroy_families() {
    ReaderDestroy();
    AcceptorDestroy();
    BillDestroy();
}

void silence_peripherals(Setup &s) {
    MdbPeripheralFaults f;
    f.silent = true;
    s.machine->changer()->set_faults(f);
    s.machine->cashless()->set_faults(f);
    s.machine->bill()->set_faults(f);
}

void stop(Setup &s) {
    WindowDestroy(s.window);
    s.machine.reset();
    usb::install_backends({});
    s.box.reset();
}

// Commands to each device in the trace over `seconds`.
std::vector<uint64_t> command_counts(EmulatedMachine &m, std::chrono::seconds seconds) {
    m.take_trace();
    std::this_thread::sleep_for(seconds);
    std::vector<uint64_t> n(3, 0);
    const char *names[] = {"VMC -> cashless ", "VMC -> changer ", "VMC -> bill validator "};
    for (const TraceLine &l : m.take_trace())
        for (size_t i = 0; i < 3; ++i)
            if (l.text.starts_with(names[i]) && !l.text.ends_with(" ACK")) ++n[i];
    return n;
}

bool answering(Setup &s, int seconds) {
    create_families(s, 10);
    // The reader holds the others back until the client enables it.
    for (int i = 0; i < 100; ++i) {
        READER_INFO info{};
        if (ReaderInfo(&info) && info.szManufacturer[0]) break;
        std::this_thread::sleep_for(100ms);
    }
    ReaderEnable(1);
    // The changer is enabled once it is ready (a reset clears the masks).
    for (int i = 0; i < 100; ++i) {
        uint32_t funds;
        if (AcceptorFunds(&funds)) break;
        std::this_thread::sleep_for(100ms);
    }
    ACCEPTOR_ENABLE all{0xFFFF, 0xFFFF};
    AcceptorEnable(&all);
    BillEnable(0xFFFF, 0xFFFF);
    std::this_thread::sleep_for(std::chrono::seconds(std::min(seconds, 3)));

    const auto n = command_counts(*s.machine, std::chrono::seconds(seconds));
    std::printf("three answering peripherals, timer 1 ms: %.1f cycles/s (%.1f ms per cycle: "
                "reader %llu, changer %llu, validator %llu commands in %d s)\n",
                static_cast<double>(n[1]) / seconds,
                1000.0 * seconds / static_cast<double>(n[1] ? n[1] : 1),
                static_cast<unsigned long long>(n[0]), static_cast<unsigned long long>(n[1]),
                static_cast<unsigned long long>(n[2]), seconds);

    // Coins: from the end of the POLL answer on the bus to the client's
    // notification.
    std::vector<double> latency_ms;
    WINDOW_MESSAGE msg;
    int lost = 0;
    for (int i = 0; i < 4 * seconds; ++i) {
        while (WindowGetMessage(s.window, &msg, 0)) {
        }
        s.machine->take_trace();
        s.machine->changer()->insert_coin(static_cast<uint8_t>(i % 4));
        bool got = false;
        std::chrono::steady_clock::time_point notified{};
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!got && std::chrono::steady_clock::now() < end) {
            if (WindowGetMessage(s.window, &msg, 100) && msg.message == WM_ACCEPTOR_EVENT &&
                msg.wParam == ACCEPTOR_EV_FUNDS) {
                notified = std::chrono::steady_clock::now();
                got = true;
            }
        }
        if (!got) {
            std::fprintf(stderr, "coin %d: no ACCEPTOR_EV_FUNDS\n", i);
            ++lost;
            continue;
        }
        for (const TraceLine &l : s.machine->take_trace()) {
            if (!l.text.starts_with("changer -> VMC coins deposited")) continue;
            // A deposit answer: two status bytes and the checksum.
            const uint64_t answer_end = l.clock + 3 * char_clocks();
            const auto bus_time = s.box->wall_of(answer_end);
            latency_ms.push_back(std::chrono::duration<double, std::milli>(notified - bus_time).count());
            break;
        }
    }
    // The box's emulated clock may run up to 2 ms ahead of the wall clock
    // while the host waits for it, so single figures may even come out
    // below 0: they say "within the box's pacing", not more.
    std::printf("POLL answer (end on the bus) -> ACCEPTOR_EV_FUNDS at the client: median %.2f ms, "
                "p90 %.2f ms, max %.2f ms (%zu coins; +-2 ms pacing of the emulated clock)\n",
                percentile(latency_ms, 0.5), percentile(latency_ms, 0.9),
                percentile(latency_ms, 1.0), latency_ms.size());
    destroy_families();
    return lost == 0;
}

bool silent(Setup &s, int seconds) {
    const auto span = std::chrono::seconds(seconds);
    silence_peripherals(s);
    // Online (a high fail limit): every exchange waits for its answer.
    create_families(s, 100000);
    std::this_thread::sleep_for(1s);
    auto n = command_counts(*s.machine, span);
    bool polled = n[0] != 0;
    std::printf("three silent peripherals, still online: %llu commands in %d s to the reader "
                "(%.1f ms per exchange; a present-but-silent reader holds the others back)\n",
                static_cast<unsigned long long>(n[0]), seconds,
                1000.0 * seconds / static_cast<double>(n[0] ? n[0] : 1));
    destroy_families();
    // Offline after 11 failures: one try in 11 cycles each.
    create_families(s, 10);
    std::this_thread::sleep_for(span);
    n = command_counts(*s.machine, span);
    std::printf("three silent peripherals, offline: reader %llu, changer %llu, validator %llu "
                "tries in %d s\n",
                static_cast<unsigned long long>(n[0]), static_cast<unsigned long long>(n[1]),
                static_cast<unsigned long long>(n[2]), seconds);
    destroy_families();
    // A master that sends nothing to silent peripherals is not polling.
    polled = polled && n[0] + n[1] + n[2] != 0;
    if (!polled) std::fprintf(stderr, "no command to the silent peripherals\n");
    return polled;
}

}  // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (find_module_resource(kFirmwareResourceType, kFirmwareResourceId).size() < 7168) {
        std::printf("no firmware image in this build\n");
        return 0;
    }
    // The shared master counts its users in the per-user atom table: a
    // table of its own keeps this program and a client or test running
    // beside it from seeing (and refusing) each other's counts.
    const test::OwnAtomTable own_atoms("vendlink-bench-");
    Setup s;
    if (!start(s)) return 1;
    const bool answered = answering(s, seconds);
    const bool polled = silent(s, seconds);
    stop(s);
    return answered && polled ? 0 : 1;
}
