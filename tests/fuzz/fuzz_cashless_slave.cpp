// The cashless device emulation (CMDBSlave) against the controller's
// forwarded messages, mixed with the client's exports.
//
// Input: one header byte (bit 0: notify a window; bits 1-2: the
// configured feature level), then operations, each an opcode byte and its
// fields:
//   op % 8 in 0..3, 7  a forwarded packet: length byte (% 65), the bytes
//   4                  the same packet through the incoming mailbox and OnIdle
//   5                  an export: selector byte % 8, then its arguments
//   6                  a controller POLL (no fields)
// Every reply the role stores is checked: a reply code it knows, the
// length that code has, and the checksum.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/window_queue.h"
#include "fuzz_input.h"
#include "support/records.h"
#include "roles/mdb_slave/mdb_cashless_slave.h"

using namespace vendlink;
using vendlink::fuzz::Bytes;

namespace {

struct Slave : CMDBSlave {
    using CMDBSlave::CMDBSlave;
    using CMDBSlave::OnIdle;
    using Role::incoming_;
    using Role::outgoing_;
    using CMDBSlave::OnOutgoingTaken;
};

MASTER_CONFIG Record(uint32_t level, uint32_t window) {
    return vendlink::test::cashless_record(level, window);
}

void CheckReply(Slave &s) {
    uint8_t r[Mailbox::kCapacity];
    const uint32_t n = s.outgoing_.take(r);
    s.OnOutgoingTaken();  // as the writer: the next reply waiting moves in
    if (n == 0) return;
    FUZZ_CHECK(n >= 2);
    uint8_t sum = 0;
    for (uint32_t i = 0; i + 1 < n; ++i) sum = static_cast<uint8_t>(sum + r[i]);
    FUZZ_CHECK(sum == r[n - 1]);
    const uint32_t data = n - 1;
    switch (r[0]) {
        case CMDBSlave::kJustReset:
        case CMDBSlave::kSessionCancelRequest:
        case CMDBSlave::kVendDenied:
        case CMDBSlave::kEndSession:
        case CMDBSlave::kRevalueApproved:
        case CMDBSlave::kRevalueDenied: FUZZ_CHECK(data == 1); break;
        case CMDBSlave::kReaderConfig: FUZZ_CHECK(data == 8); break;
        case CMDBSlave::kDisplayRequest: FUZZ_CHECK(data == 2 + CMDBSlave::kDisplayBytes); break;
        case CMDBSlave::kBeginSession:
            FUZZ_CHECK(data == (s.config().nFeatureLevel == 1 ? 3u : 10u));
            break;
        case CMDBSlave::kVendApproved: FUZZ_CHECK(data == 3); break;
        case CMDBSlave::kPeripheralId: FUZZ_CHECK(data == 30); break;
        default: FUZZ_FAIL("a reply code the device never sends");
    }
}

void Export(Slave &s, fuzz::Input &in) {
    switch (in.u8() % 8) {
        case 0: s.Reset(); break;
        case 1: {
            MASTER_INFO i{};
            s.Info(&i);
            // What the controller reported travels in one or two bytes.
            FUZZ_CHECK(i.nFeatureLevel <= 0xFF && i.nDisplayColumns <= 0xFF);
            FUZZ_CHECK(i.nItemPrice <= 0xFFFF && i.nMaxPrice <= 0xFFFF && i.nMinPrice <= 0xFFFF);
            FUZZ_CHECK(i.nRevalueAmount <= 0xFFFF && i.nItemNumber <= 0xFFFF);
            break;
        }
        case 2: {
            MASTER_SESSION session{};
            session.nFunds = in.u32();
            session.dwMediaId = in.u32();
            session.nPaymentType = in.u8();
            session.nPaymentData = in.u16();
            s.BeginSession(session);
            FUZZ_CHECK(s.SessionRequested());
            break;
        }
        case 3: s.EndSession(); break;
        case 4: s.Approved(in.u16()); break;
        case 5: s.Denied(); break;
        case 6: s.Revalue(in.flag()); break;
        default: {
            // A text that may fill all 33 bytes without a terminator.
            MASTER_DISPLAY d{};
            d.nDisplayTime = in.u32();
            const Bytes text = in.bytes(sizeof d.szText);
            std::copy(text.begin(), text.end(), d.szText);
            s.Display(d);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t header = in.u8();
    const uint32_t window = (header & 1) ? windows::create() : 0;
    {
        Slave s(Record((header >> 1) & 3, window));
        while (!in.empty()) {
            const uint8_t op = in.u8();
            switch (op % 8) {
                case 4: {
                    const Bytes p = in.bytes(in.u8() % 65);
                    s.incoming_.store(p.data(), static_cast<uint32_t>(p.size()));
                    s.OnIdle();
                    break;
                }
                case 5: Export(s, in); break;
                case 6: {
                    const uint8_t poll[2] = {CMDBSlave::CMD_POLL, 0x12};
                    s.Dispatch(poll, sizeof poll);
                    break;
                }
                default: {
                    const Bytes p = in.bytes(in.u8() % 65);
                    s.Dispatch(p.data(), static_cast<uint32_t>(p.size()));
                    break;
                }
            }
            CheckReply(s);
        }
    }
    if (window) windows::destroy(window);
    return 0;
}
