// The coin changer emulation (CMDBCoinpad) against the controller's
// forwarded messages, mixed with the panel's deposits and resets.
//
// Input: a stream of operations, each an opcode byte and its fields:
//   op % 8 in 0..3  a forwarded packet: length byte (% 65), the bytes
//   4               the same packet through the incoming mailbox and OnIdle
//   5               Deposit(routing byte, coin type byte % 20)
//   6               Reset()
//   7               a controller POLL (no fields)
// Every answer the role stores is checked: one of the four the changer
// gives, ending in its checksum, or a lone NAK.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "roles/mdb_slave/mdb_coinpad.h"
#include "support/records.h"

using namespace vendlink;
using vendlink::fuzz::Bytes;

namespace {

struct Changer : CMDBCoinpad {
    using CMDBCoinpad::CMDBCoinpad;
    using CMDBCoinpad::OnIdle;
    using Role::incoming_;
    using Role::outgoing_;
};

void CheckAnswer(Changer &c) {
    uint8_t a[Mailbox::kCapacity];
    const uint32_t n = c.outgoing_.take(a);
    if (n == 0) return;
    // A held command it does not do (the record is level 2: no expansion).
    if (n == 1) {
        FUZZ_CHECK(a[0] == MDB_NAK);
        return;
    }
    // "changer was reset", one deposit, TUBE STATUS, SETUP; each with its sum.
    FUZZ_CHECK(n == 2 || n == 3 || n == 19 || n == 24);
    uint8_t sum = 0;
    for (uint32_t i = 0; i + 1 < n; ++i) sum = static_cast<uint8_t>(sum + a[i]);
    FUZZ_CHECK(sum == a[n - 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    Changer c(test::panel_record());
    while (!in.empty()) {
        const uint8_t op = in.u8();
        switch (op % 8) {
            case 4: {
                const Bytes p = in.bytes(in.u8() % 65);
                c.incoming_.store(p.data(), static_cast<uint32_t>(p.size()));
                c.OnIdle();
                break;
            }
            case 5: {
                const uint32_t routing = in.u8();
                const uint32_t type = in.u8() % 20;
                const uint8_t before = c.TubeCount(type);
                uint32_t error = 0;
                if (c.Deposit(routing, type, &error)) {
                    FUZZ_CHECK(type <= 15);
                    FUZZ_CHECK(c.TubeCount(type) == static_cast<uint8_t>(before + 1));
                } else {
                    FUZZ_CHECK(error == ENGINE_ERROR_BAD_ARGUMENT || error == ENGINE_ERROR_QUEUE_FULL);
                    FUZZ_CHECK(c.TubeCount(type) == before);
                }
                break;
            }
            case 6: c.Reset(); break;
            case 7: {
                const uint8_t poll[2] = {CMDBCoinpad::CMD_POLL, 0x0B};
                c.Dispatch(poll, sizeof poll);
                break;
            }
            default: {
                const Bytes p = in.bytes(in.u8() % 65);
                c.Dispatch(p.data(), static_cast<uint32_t>(p.size()));
                break;
            }
        }
        CheckAnswer(c);
    }
    return 0;
}
