// The cashless device emulation on the real firmware in an emulated box,
// answering the simulated controller:
//  1. the end of the controller's VEND REQUEST on the bus (emulated time
//     mapped to the wall clock) -> CASHLESS_EV_VEND_REQUEST at the client;
//  2. MasterApproved -> VEND APPROVED on the bus: the reply waits for the
//     controller's next POLL, so this is bounded by its poll period (100 ms
//     here); what counts is that it always goes at the first POLL after the
//     call (the number of POLLs answered with something else in between).
//
//   bench_cashless_slave [vends]      (default 30)
//
// Fails when a vend does not get through (an event or the approval on the
// bus missing).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "bench_machine_setup.h"
#include "sim/peers/vmc_peer.h"
#include "vendlink.h"

using namespace vendlink;
using namespace vendlink::sim;
using namespace std::chrono_literals;
using vendlink::bench::percentile;

namespace {

bool wait_event(uint32_t window, uint32_t wparam, std::chrono::steady_clock::time_point *when,
                std::chrono::seconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    WINDOW_MESSAGE m;
    while (std::chrono::steady_clock::now() < end) {
        if (WindowGetMessage(window, &m, 50) && m.message == WM_CASHLESS_SLAVE_EVENT &&
            m.wParam == wparam) {
            if (when) *when = std::chrono::steady_clock::now();
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    const int vends = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    MachineOptions m;
    m.vmc = true;
    m.vmc_options.changer = false;
    m.vmc_options.cashless = true;
    m.trace = true;
    bench::EmulatedSetup setup;
    if (const int started = setup.start(m, "cashless slave"); started <= 0) return started < 0;
    const std::shared_ptr<EmulatedBox> &box = setup.box;
    const std::unique_ptr<EmulatedMachine> &machine = setup.machine;
    uint32_t window = 0;
    WindowCreate(&window);
    MASTER_CONFIG c{};
    c.hWnd = window;
    c.nFeatureLevel = 3;
    c.wCountryCode = 0x1978;
    c.nScaleFactor = 1;
    c.nDecimalPlaces = 2;
    std::memcpy(c.szManufacturer, "QFM", 4);
    MasterCreate(&c);
    if (!wait_event(window, CASHLESS_EV_READER_ENABLED, nullptr, 15s)) {
        std::fprintf(stderr, "the controller did not enable the reader\n");
        return 1;
    }
    VmcPeer &vmc = *machine->vmc();
    MASTER_SESSION s{};
    s.nFunds = 60000;
    MasterBeginSession(&s);
    std::this_thread::sleep_for(1s);

    std::vector<double> request_ms, approve_ms;
    std::vector<double> polls_between;
    int lost = 0;
    for (int i = 0; i < vends; ++i) {
        machine->take_trace();
        vmc.vend_request(100, static_cast<uint16_t>(i));
        std::chrono::steady_clock::time_point notified;
        if (!wait_event(window, CASHLESS_EV_VEND_REQUEST, &notified)) {
            std::fprintf(stderr, "vend %d: no CASHLESS_EV_VEND_REQUEST\n", i);
            ++lost;
            continue;
        }
        // The line comes once the framer has seen the message end.
        bool found = false;
        for (int tries = 0; tries < 200 && !found; ++tries) {
            for (const TraceLine &l : machine->take_trace()) {
                if (!l.text.starts_with("VMC -> cashless VEND REQUEST")) continue;
                // 0x13 0x00, price (2), item (2) and the checksum.
                const uint64_t end = l.clock + 7 * char_clocks();
                request_ms.push_back(
                    std::chrono::duration<double, std::milli>(notified - box->wall_of(end))
                        .count());
                found = true;
            }
            if (!found) std::this_thread::sleep_for(5ms);
        }
        machine->take_trace();
        const uint16_t amount = 100;
        const auto called = std::chrono::steady_clock::now();
        MasterApproved(&amount);
        bool sent = false;
        int polls = 0;
        const auto limit = called + 5s;
        while (!sent && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(2ms);
            for (const TraceLine &l : machine->take_trace()) {
                if (l.text.starts_with("VMC -> cashless POLL") && box->wall_of(l.clock) > called)
                    ++polls;
                if (l.text.starts_with("cashless -> VMC vend approved")) {
                    approve_ms.push_back(
                        std::chrono::duration<double, std::milli>(box->wall_of(l.clock) - called)
                            .count());
                    polls_between.push_back(polls > 0 ? polls - 1 : 0);
                    sent = true;
                }
            }
        }
        if (!sent) {
            std::fprintf(stderr, "vend %d: no VEND APPROVED on the bus\n", i);
            ++lost;
        }
        vmc.vend_success(static_cast<uint16_t>(i));
        if (!wait_event(window, CASHLESS_EV_VEND_SUCCESS, nullptr)) {
            std::fprintf(stderr, "vend %d: no CASHLESS_EV_VEND_SUCCESS\n", i);
            ++lost;
        }
    }
    std::printf("VEND REQUEST (end on the bus) -> CASHLESS_EV_VEND_REQUEST: median %.2f ms, p90 "
                "%.2f ms, max %.2f ms (%zu vends; +-2 ms pacing of the emulated clock)\n",
                percentile(request_ms, 0.5), percentile(request_ms, 0.9),
                percentile(request_ms, 1.0), request_ms.size());
    std::printf("MasterApproved -> VEND APPROVED on the bus: min %.1f ms, median %.1f ms, max "
                "%.1f ms (poll period 100 ms); other POLLs before it: max %.0f (%zu vends)\n",
                percentile(approve_ms, 0.0), percentile(approve_ms, 0.5), percentile(approve_ms, 1.0),
                percentile(polls_between, 1.0), approve_ms.size());
    MasterDestroy();
    WindowDestroy(window);
    return lost == 0 ? 0 : 1;
}
