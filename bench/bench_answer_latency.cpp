// Time from a forwarded controller message arriving at the USB seam to the
// role's answer being written to the OUT pipe: reader, idle step, dispatch,
// mailbox, writer.  TUBE STATUS is used because it is always answered.
//
//   bench_answer_latency [rounds]      (default 2000)
//
// The box in front of the role behaves as the firmware does on the way of
// one held command: it forwards TUBE STATUS, marked with its count of the
// host's replies delivered or dropped; the host's answer goes out with the
// controller's repeat, the controller ACKs it, and the box forwards that
// repeat marked as having taken the reply, with the count moved on.  (The
// role keeps one reply at a time and stores the next only once the count
// shows the last one dealt with: a box that never moved the count got one
// answer, then none.)  Only the first forwarding of each round is timed.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "bench_util.h"
#include "roles/mdb_slave/master_acceptor_exports.h"
#include "support/scripted_usb.h"
#include "vendlink.h"

using namespace vendlink;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kChangerOutEndpoint = 0x04;  // the changer's replies (pipe 3)
constexpr uint8_t kChangerInEndpoint = 0x84;   // its forwarded messages
constexpr uint8_t kTubeStatusIndex = 2;
constexpr uint8_t kTubeStatusChecksum = 0x0A;  // the changer's address 0x08 + 2
// First byte of a forwarded changer message, beside the command index: the
// message took the host's reply; the count of replies delivered or dropped,
// modulo 16.
constexpr uint8_t kTookReply = 0x80;
constexpr unsigned kCountShift = 3;
constexpr uint8_t kCountMask = 0x78;

test::Bytes tube_status(uint8_t count, bool took_reply) {
    const auto first = static_cast<uint8_t>(kTubeStatusIndex | (took_reply ? kTookReply : 0) |
                                            (count << kCountShift & kCountMask));
    return {first, kTubeStatusChecksum};
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    auto backend = std::make_shared<test::ScriptedBackend>();
    test::BackendScope scope(backend);
    auto box = backend->add_box(0x1002);
    auto model = test::install_firmware_model(*box, true);

    std::mutex m;
    std::condition_variable cv;
    Clock::time_point answered{};
    uint64_t answers = 0;
    // The model answers the link commands (mode, stop and its echo); the
    // changer's replies on EP4 OUT are timed here.
    model->data_pipe = [&](test::ScriptedBox &, uint8_t endpoint, const test::Bytes &) {
        if (endpoint != kChangerOutEndpoint) return;
        std::lock_guard lock(m);
        answered = Clock::now();
        ++answers;
        cv.notify_all();
    };

    MASTER_ACCEPTOR_CONFIG rec{};
    if (!MasterAcceptorCreate(&rec)) {
        std::fprintf(stderr, "MasterAcceptorCreate failed\n");
        return 1;
    }
    std::this_thread::sleep_for(200ms);

    std::vector<double> micros;
    uint8_t count = 0;  // the box's count of replies dealt with
    for (int i = 0; i < rounds; ++i) {
        uint64_t before;
        {
            std::lock_guard lock(m);
            before = answers;
        }
        const auto sent = Clock::now();
        box->deliver(kChangerInEndpoint, tube_status(count, false));
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 2s, [&] { return answers > before; })) {
            std::fprintf(stderr, "no answer in round %d\n", i);
            MasterAcceptorDestroy();
            return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(answered - sent).count());
        lock.unlock();
        // Like a controller, leave a gap before the repeat that carries the
        // answer, and another before the next message.
        const auto gap = std::chrono::microseconds(500 + (i % 7) * 300);
        std::this_thread::sleep_for(gap);
        ++count;
        box->deliver(kChangerInEndpoint, tube_status(count, true));
        std::this_thread::sleep_for(gap);
    }
    if (!MasterAcceptorDestroy()) {
        std::fprintf(stderr, "MasterAcceptorDestroy failed\n");
        return 1;
    }
    std::printf(
        "forwarded message to answer written, %d rounds: median %.1f us, p99 %.1f us, max %.1f "
        "us\n",
        rounds, bench::percentile(micros, 0.5), bench::percentile(micros, 0.99),
        bench::percentile(micros, 1.0));
    std::printf("goal: median under 1000 us\n");
    return 0;
}
