// The Executive slave (CEXESlave) against the messages the box forwards,
// mixed with the client's sends and display reads.
//
// Input: one header byte (bit 0: notify a window), then operations, each
// an opcode byte and its fields:
//   op % 4 in 0, 1  a forwarded packet: length byte (% 65), the bytes
//   2               the same packet through the reader's queue and OnIdle
//   3               Send(kind byte, value byte) once the writer took the last
// After each packet the display is read and checked against the packet:
// only a credit block of exactly eight data characters changes it, and
// then to what the block decodes to.
#include <cstddef>
#include <cstdint>

#include "engine/window_queue.h"
#include "fuzz_input.h"
#include "roles/executive/exe_slave.h"

using namespace vendlink;
using vendlink::fuzz::Bytes;

namespace {

struct Slave : CEXESlave {
    using CEXESlave::CEXESlave;
    using CEXESlave::OnIdle;
    using Role::incoming_queue_;
    using Role::outgoing_;
};

void CheckDisplay(Slave &s, const Bytes &p) {
    const bool block = p.size() == 1 + CEXESlave::kCreditBlockData &&
                       p[0] == CEXESlave::kMsgCreditBlock;
    ExeDisplay d;
    const bool fresh = s.TakeDisplay(&d);
    FUZZ_CHECK(fresh == block);
    if (!fresh) return;
    FUZZ_CHECK(d == CEXESlave::DecodeCreditBlock(p.data() + 1));
    FUZZ_CHECK(d.credit <= 0xFFFF && d.scale_factor <= 0xFF);
    FUZZ_CHECK(d.decimal_point <= 3 && d.exact_change <= 1);
    FUZZ_CHECK(!s.TakeDisplay(&d));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    EXECUTIVE_CONFIG config{};
    config.hWnd = (in.u8() & 1) ? windows::create() : 0;
    {
        Slave s(config);
        while (!in.empty()) {
            const uint8_t op = in.u8();
            switch (op % 4) {
                case 2: {
                    const Bytes p = in.bytes(in.u8() % 65);
                    s.incoming_queue_.push(p.data(), static_cast<uint32_t>(p.size()));
                    s.OnIdle();
                    CheckDisplay(s, p);
                    break;
                }
                case 3: {
                    const uint8_t kind = in.u8(), value = in.u8();
                    uint8_t taken[Mailbox::kCapacity];
                    s.outgoing_.take(taken);
                    FUZZ_CHECK(s.Send(kind, value));
                    FUZZ_CHECK(s.outgoing_.take(taken) == 2 && taken[0] == kind && taken[1] == value);
                    break;
                }
                default: {
                    const Bytes p = in.bytes(in.u8() % 65);
                    s.Dispatch(p.data(), static_cast<uint32_t>(p.size()));
                    CheckDisplay(s, p);
                    break;
                }
            }
        }
    }
    if (config.hWnd) windows::destroy(config.hWnd);
    return 0;
}
