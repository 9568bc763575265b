// What the three device drivers of the MDB master (cashless reader, coin
// changer, bill validator) use of the master core.  Everything here runs on
// the role thread, inside one poll cycle; tests give the drivers a scripted
// MasterBus instead of the core.
#pragma once

#include <cstdint>

#include "vendlink.h"

namespace vendlink {

// MDB addresses of the three devices.
constexpr uint8_t kMdbChanger = 0x08;
constexpr uint8_t kMdbReader = 0x10;
constexpr uint8_t kMdbBill = 0x30;
// A frame: command byte, data, checksum; answers arrive in the same buffer.
constexpr uint32_t kMdbFrameSize = 64;

class MasterBus {
public:
    virtual ~MasterBus() = default;

    // Sends one command to the device at `address`.  frame[0] holds the
    // command minus the address, then the data: `length` bytes in all; the
    // checksum is appended at frame[length].  false when the device's link
    // supervision skips it this cycle (nothing sent).  An offline device's
    // retry first resets that device's driver state.
    virtual bool SendCommand(uint8_t address, uint8_t *frame, uint32_t length) = 0;
    // Waits for the answer and copies it into `frame` (checksum included);
    // `*length` is its size, 0 when none came.  false when there is nothing
    // to use: no answer, or a wrong checksum (then NAKed here already).  A
    // one-byte answer (ACK 0x00, NAK 0xFF) is true without a checksum test.
    virtual bool GetAnswer(uint8_t address, uint8_t *frame, uint32_t *length) = 0;
    // A lone byte for the device that answered last: 0x00 ACK, 0xFF NAK.
    virtual void SendByte(uint8_t byte) = 0;
    // Notifies the client's window (nothing when the record names none).
    virtual void PostEvent(uint32_t message, uint32_t wparam, uint32_t lparam) = 0;
    // The record in force (the latest Create's, with defaults applied).
    virtual MDB_MASTER_CONFIG Config() const = 0;
};

// Big-endian values as MDB carries them, and two BCD bytes as a decimal
// number (0x01 0x32 -> 132).
inline uint16_t GetBE16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetBE32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint32_t BcdToInt(const uint8_t *p) {
    auto two = [](uint8_t b) { return static_cast<uint32_t>(b >> 4) * 10 + (b & 0x0Fu); };
    return two(p[0]) * 100 + two(p[1]);
}

}  // namespace vendlink
