// Time from a forwarded controller message arriving at the USB seam to the
// role's answer being written to the OUT pipe: reader, idle step, dispatch,
// mailbox, writer.  TUBE STATUS is used because it is always answered.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bench_util.h"
#include "roles/mdb_slave/master_acceptor_exports.h"
#include "support/scripted_usb.h"
#include "vendlink.h"

using namespace vendlink;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    auto backend = std::make_shared<test::ScriptedBackend>();
    test::BackendScope scope(backend);
    auto box = backend->add_box(0x1002);
    auto model = test::install_firmware_model(*box, true);

    std::mutex m;
    std::condition_variable cv;
    Clock::time_point answered{};
    uint64_t answers = 0;
    // Wrap the firmware model: time the answers on pipe 3 (EP4 OUT).
    box->on_write([&, model](test::ScriptedBox &b, uint8_t ep, const test::Bytes &p) {
        if (ep == 0x04) {
            std::lock_guard lock(m);
            answered = Clock::now();
            ++answers;
            cv.notify_all();
        } else if (ep == 0x01 && !p.empty() && p[0] == 3) {
            b.deliver(0x84, {p[2]});  // stop echo
        }
    });

    MASTER_ACCEPTOR_CONFIG rec{};
    if (!MasterAcceptorCreate(&rec)) return 1;
    std::this_thread::sleep_for(200ms);

    std::vector<double> micros;
    for (int i = 0; i < rounds; ++i) {
        uint64_t before;
        {
            std::lock_guard lock(m);
            before = answers;
        }
        const auto sent = Clock::now();
        box->deliver(0x84, {0x02, 0x0A});
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 2s, [&] { return answers > before; })) {
            std::fprintf(stderr, "no answer in round %d\n", i);
            return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(answered - sent).count());
        lock.unlock();
        // Like a controller, leave a gap before the next message.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + (i % 7) * 300));
    }
    MasterAcceptorDestroy();
    std::printf(
        "forwarded message to answer written, %d rounds: median %.1f us, p99 %.1f us, max %.1f "
        "us\n",
        rounds, bench::percentile(micros, 0.5), bench::percentile(micros, 0.99),
        bench::percentile(micros, 1.0));
    std::printf("goal: median under 1000 us (a 3 ms writer pause alone allows up to 3000 us)\n");
    return 0;
}
