// The wire protocol between the library's socket backend and vendbox, the
// program that serves emulated boxes to other processes.  One Unix stream
// socket per box; a connection carries one request at a time, each answered
// by exactly one response, so a client that wants two transfers in flight
// (a blocking read beside a write) uses two connections.
//
//   request:  32-byte header, then `length` bytes for control_out, write and join
//   response: 16-byte header, then `length` bytes (list record, claim token,
//             read data)
//
// Every field is little-endian at a fixed offset; nothing depends on the
// compiler's struct layout.  Both sides check every header before they read
// a payload, and a header that does not check out ends the connection (the
// stream cannot be trusted to be in step after it).
//
// A request names the box incarnation it was opened on: the server's
// instance number (random per box and run of vendbox) and the enumeration
// generation.  A box that re-enumerated, or a vendbox that was restarted
// under the same socket name, answers Result::no_device, exactly like a USB
// box that was unplugged.
//
// Claims.  A USB interface is claimed by one open at a time, and vendbox
// keeps the same rule: opening a box claims its enumeration (Op::claim) on
// a connection the client keeps open, and gets a token; the client's other
// connections present the token once (Op::join).  While the claim lasts,
// transfers on that enumeration from any connection that neither made nor
// joined it answer Result::busy, and so does a second claim.  The claim
// ends when its connection closes - the client closed the device, exited
// or was killed - or when the box enumerates anew.  Listing stays open to
// everyone: it never opens the device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/usb_backend.h"

namespace vendlink::usb::box_protocol {

constexpr uint32_t kMagic = 0x58424C56u;  // "VLBX" in the stream
constexpr uint8_t kVersion = 1;
constexpr size_t kRequestSize = 32;
constexpr size_t kResponseSize = 16;
constexpr size_t kRecordSize = 24;
constexpr size_t kTokenSize = 8;      // a claim's token, little-endian
constexpr size_t kMaxBulk = 64;       // one full-speed packet
constexpr size_t kMaxControl = 4096;  // one control data stage
// The server never lets one transfer wait longer than this, whatever the
// request asks.
constexpr uint32_t kMaxTimeoutMs = 60'000;

enum class Op : uint8_t {
    list = 1,         // -> one record (kRecordSize bytes)
    control_out = 2,  // vendor request, host to device; data stage follows
    write = 3,        // one packet to OUT endpoint 0x01..0x07; count = bytes taken
    read = 4,         // length = capacity; -> the packet from IN endpoint 0x81..0x87
    claim = 5,        // -> the token (kTokenSize bytes) of a new claim on the enumeration
    join = 6,         // the token follows (length = kTokenSize); transfers count as its claim's
};
constexpr uint8_t kFlagInterrupt = 0x01;  // read: interrupt rather than bulk transfer

struct Request {
    Op op = Op::list;
    uint8_t flags = 0;
    uint8_t endpoint = 0;
    uint8_t request = 0;  // control_out: bRequest
    uint16_t value = 0;   // control_out: wValue, wIndex
    uint16_t index = 0;
    uint16_t length = 0;  // payload bytes (control_out, write), capacity (read)
    uint32_t timeout_ms = 0;
    uint32_t generation = 0;
    uint64_t instance = 0;
};

struct Response {
    Op op = Op::list;  // echoes the request's
    Result result = Result::ok;
    uint32_t count = 0;   // write: bytes the box took
    uint16_t length = 0;  // payload bytes that follow
};

// What LIST reports of the box behind a socket.
struct Record {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint8_t bus = 0;
    uint8_t address = 0;
    bool listed = false;  // enumerated and configured: usable
    // Served to the asking process alone (vendbox --owner): the library
    // numbers such a box first.
    bool dedicated = false;
    uint32_t generation = 0;
    uint64_t instance = 0;
};

namespace detail {

inline void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t *p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void put64(uint8_t *p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t *p) { return get16(p) | (uint32_t{get16(p + 2)} << 16); }
inline uint64_t get64(const uint8_t *p) { return get32(p) | (uint64_t{get32(p + 4)} << 32); }

inline bool zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Results travel as these numbers, whatever the enum's values in memory.
inline uint8_t result_code(Result r) {
    switch (r) {
        case Result::ok: return 0;
        case Result::timeout: return 1;
        case Result::no_device: return 2;
        case Result::stall: return 3;
        case Result::io: return 4;
        case Result::invalid: return 5;
        case Result::access: return 6;
        case Result::busy: return 7;
    }
    return 4;
}
inline bool result_from_code(uint8_t code, Result *r) {
    constexpr Result kResults[] = {Result::ok, Result::timeout, Result::no_device, Result::stall,
                                   Result::io, Result::invalid, Result::access,    Result::busy};
    if (code >= sizeof kResults / sizeof kResults[0]) return false;
    *r = kResults[code];
    return true;
}

}  // namespace detail

// Payload bytes that follow a request header.
inline size_t request_payload(const Request &q) {
    return q.op == Op::control_out || q.op == Op::write || q.op == Op::join ? q.length : 0;
}

// Whether a request is well formed: known op and flags, and the lengths
// and endpoints each op allows.
inline bool valid_request(const Request &q) {
    switch (q.op) {
        case Op::list:
        case Op::claim: return q.flags == 0 && q.length == 0;
        case Op::join: return q.flags == 0 && q.length == kTokenSize;
        case Op::control_out: return q.flags == 0 && q.length <= kMaxControl;
        case Op::write:
            return q.flags == 0 && q.endpoint >= 0x01 && q.endpoint <= 0x07 && q.length <= kMaxBulk;
        case Op::read:
            return (q.flags & ~kFlagInterrupt) == 0 && q.endpoint >= 0x81 && q.endpoint <= 0x87 &&
                   q.length >= 1 && q.length <= kMaxBulk;
    }
    return false;
}

inline void encode_request(const Request &q, uint8_t (&out)[kRequestSize]) {
    detail::put32(out, kMagic);
    out[4] = kVersion;
    out[5] = static_cast<uint8_t>(q.op);
    out[6] = q.flags;
    out[7] = q.endpoint;
    out[8] = q.request;
    out[9] = 0;
    detail::put16(out + 10, q.value);
    detail::put16(out + 12, q.index);
    detail::put16(out + 14, q.length);
    detail::put32(out + 16, q.timeout_ms);
    detail::put32(out + 20, q.generation);
    detail::put64(out + 24, q.instance);
}

// false on anything but a well-formed request of this version.
inline bool decode_request(const uint8_t (&in)[kRequestSize], Request *q) {
    if (detail::get32(in) != kMagic || in[4] != kVersion || in[9] != 0) return false;
    Request r;
    r.op = static_cast<Op>(in[5]);
    r.flags = in[6];
    r.endpoint = in[7];
    r.request = in[8];
    r.value = detail::get16(in + 10);
    r.index = detail::get16(in + 12);
    r.length = detail::get16(in + 14);
    r.timeout_ms = detail::get32(in + 16);
    r.generation = detail::get32(in + 20);
    r.instance = detail::get64(in + 24);
    if (!valid_request(r)) return false;
    *q = r;
    return true;
}

inline void encode_response(const Response &s, uint8_t (&out)[kResponseSize]) {
    detail::put32(out, kMagic);
    out[4] = kVersion;
    out[5] = static_cast<uint8_t>(s.op);
    out[6] = detail::result_code(s.result);
    out[7] = 0;
    detail::put32(out + 8, s.count);
    detail::put16(out + 12, s.length);
    detail::put16(out + 14, 0);
}

// Checks a response header against the request it answers: same op, a
// known result, and no more payload than the request can take (a list
// record, at most the read's capacity, nothing otherwise; a write count of
// at most the bytes sent; a claim's token exactly when it was granted).
inline bool decode_response(const uint8_t (&in)[kResponseSize], const Request &asked, Response *s) {
    if (detail::get32(in) != kMagic || in[4] != kVersion || in[7] != 0 || !detail::zero(in + 14, 2))
        return false;
    Response r;
    r.op = static_cast<Op>(in[5]);
    if (r.op != asked.op || !detail::result_from_code(in[6], &r.result)) return false;
    r.count = detail::get32(in + 8);
    r.length = detail::get16(in + 12);
    switch (r.op) {
        case Op::list:
            if (r.count != 0 || (r.length != 0 && r.length != kRecordSize)) return false;
            if (r.result == Result::ok && r.length != kRecordSize) return false;
            break;
        case Op::claim:
            if (r.count != 0 || r.length != (r.result == Result::ok ? kTokenSize : 0)) return false;
            break;
        case Op::control_out:
        case Op::join:
            if (r.count != 0 || r.length != 0) return false;
            break;
        case Op::write:
            if (r.count > asked.length || r.length != 0) return false;
            break;
        case Op::read:
            if (r.count != 0 || r.length > asked.length) return false;
            break;
        default: return false;
    }
    *s = r;
    return true;
}

inline void encode_token(uint64_t token, uint8_t (&out)[kTokenSize]) { detail::put64(out, token); }
inline uint64_t decode_token(const uint8_t (&in)[kTokenSize]) { return detail::get64(in); }

inline void encode_record(const Record &r, uint8_t (&out)[kRecordSize]) {
    detail::put16(out, r.vendor_id);
    detail::put16(out + 2, r.product_id);
    out[4] = r.bus;
    out[5] = r.address;
    out[6] = r.listed ? 1 : 0;
    out[7] = r.dedicated ? 1 : 0;
    detail::put32(out + 8, r.generation);
    detail::put32(out + 12, 0);
    detail::put64(out + 16, r.instance);
}

inline bool decode_record(const uint8_t (&in)[kRecordSize], Record *r) {
    if (in[6] > 1 || in[7] > 1 || !detail::zero(in + 12, 4)) return false;
    Record d;
    d.vendor_id = detail::get16(in);
    d.product_id = detail::get16(in + 2);
    d.bus = in[4];
    d.address = in[5];
    d.listed = in[6] == 1;
    d.dedicated = in[7] == 1;
    d.generation = detail::get32(in + 8);
    d.instance = detail::get64(in + 16);
    *r = d;
    return true;
}

}  // namespace vendlink::usb::box_protocol
