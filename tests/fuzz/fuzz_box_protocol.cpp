// The wire format between the library's socket backend and vendbox
// (device/box_protocol.h): the request headers vendbox decodes from its
// clients, the response headers and list records the library decodes from
// vendbox, and the socket names the library reads from the runtime folder.
//
// Input: operations, each an opcode byte (% 4) and its fields:
//   0  a request header: 32 bytes (zeros after the input's end)
//   1  a response header: the request it answers (op byte % 8, length 2
//      bytes), then 16 bytes
//   2  a list record: 24 bytes
//   3  a socket name: length byte (% 64), the characters
// Whatever decodes must be a message the encoder gives byte for byte, and
// keep the bounds the readers rely on: a request's payload fits vendbox's
// buffer, a response's payload the buffer the library offers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "device/box_protocol.h"
#include "device/socket_backend.h"
#include "fuzz_input.h"

using namespace vendlink::usb;
namespace bp = vendlink::usb::box_protocol;
using vendlink::fuzz::Bytes;

namespace {

template <size_t N>
void Fill(vendlink::fuzz::Input &in, uint8_t (&out)[N]) {
    std::memset(out, 0, N);
    const Bytes b = in.bytes(N);
    std::copy(b.begin(), b.end(), out);
}

void Request(vendlink::fuzz::Input &in) {
    uint8_t raw[bp::kRequestSize];
    Fill(in, raw);
    bp::Request q;
    if (!bp::decode_request(raw, &q)) return;
    FUZZ_CHECK(bp::valid_request(q));
    FUZZ_CHECK(bp::request_payload(q) <= bp::kMaxControl);
    if (q.op == bp::Op::write || q.op == bp::Op::read) FUZZ_CHECK(q.length <= bp::kMaxBulk);
    if (q.op == bp::Op::join) FUZZ_CHECK(q.length == bp::kTokenSize);
    if (q.op == bp::Op::list || q.op == bp::Op::claim) FUZZ_CHECK(bp::request_payload(q) == 0);
    uint8_t again[bp::kRequestSize];
    bp::encode_request(q, again);
    FUZZ_CHECK(std::memcmp(raw, again, sizeof raw) == 0);
}

void Response(vendlink::fuzz::Input &in) {
    bp::Request asked;
    asked.op = static_cast<bp::Op>(in.u8() % 8);
    asked.length = in.u16();
    uint8_t raw[bp::kResponseSize];
    Fill(in, raw);
    bp::Response s;
    if (!bp::decode_response(raw, asked, &s)) return;
    FUZZ_CHECK(s.op == asked.op);
    switch (s.op) {
        case bp::Op::list:
            FUZZ_CHECK(s.length == 0 || s.length == bp::kRecordSize);
            FUZZ_CHECK(s.result != Result::ok || s.length == bp::kRecordSize);
            break;
        case bp::Op::read: FUZZ_CHECK(s.length <= asked.length); break;
        case bp::Op::write: FUZZ_CHECK(s.length == 0 && s.count <= asked.length); break;
        case bp::Op::control_out:
        case bp::Op::join: FUZZ_CHECK(s.length == 0 && s.count == 0); break;
        case bp::Op::claim:
            // The library reads a token exactly when the claim was granted.
            FUZZ_CHECK(s.count == 0 && s.length == (s.result == Result::ok ? bp::kTokenSize : 0));
            break;
        default: FUZZ_FAIL("an op the request did not have");
    }
    uint8_t again[bp::kResponseSize];
    bp::encode_response(s, again);
    FUZZ_CHECK(std::memcmp(raw, again, sizeof raw) == 0);
}

void Record(vendlink::fuzz::Input &in) {
    uint8_t raw[bp::kRecordSize];
    Fill(in, raw);
    bp::Record r;
    if (!bp::decode_record(raw, &r)) return;
    uint8_t again[bp::kRecordSize];
    bp::encode_record(r, again);
    FUZZ_CHECK(std::memcmp(raw, again, sizeof raw) == 0);
}

void SocketName(vendlink::fuzz::Input &in) {
    const Bytes b = in.bytes(in.u8() % 64);
    const std::string name(b.begin(), b.end());
    unsigned long pid = 0;
    unsigned number = 0;
    if (!parse_box_socket_name(name, &pid, &number)) return;
    // The name vendbox would give this box reads back as the same box.
    unsigned long pid2 = 0;
    unsigned number2 = 0;
    FUZZ_CHECK(parse_box_socket_name(box_socket_name(pid, number), &pid2, &number2));
    FUZZ_CHECK(pid2 == pid && number2 == number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vendlink::fuzz::Input in(data, size);
    while (!in.empty()) {
        switch (in.u8() % 4) {
            case 0: Request(in); break;
            case 1: Response(in); break;
            case 2: Record(in); break;
            default: SocketName(in); break;
        }
    }
    return 0;
}
