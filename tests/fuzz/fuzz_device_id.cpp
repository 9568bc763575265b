// The replies of the box that the device functions read: the EEPROM
// transfers under GetDeviceID and SetDeviceID, the status probe, and the
// box count, through the scripted USB double.  Each operation gets a fresh
// set of scripted boxes whose answer to the command comes from the input.
//
// Input: operations, each an opcode byte (% 6: GetDeviceID, SetDeviceID,
// ReadEeprom, WriteEeprom, ProbeFirmware, GetDeviceCount), then
//   boxes byte   bits 0-1 how many boxes (0-3), bits 2-7 two bits each:
//                the product id of each (0x1002, 0x2235, 0x0101, 0xFFFF)
//   index byte   bit 7 set: a product-id index (0x1002, 0x2235, 0x0101 or
//                0x11002, by bits 0-1), else an interface index 0-3
//   script byte  % 8 in 0..3: the box replies: length byte (% 70), the
//                bytes; 4: the read times out; 5: the read finds the box
//                gone; 6: the write fails; 7: the open fails
//   arguments    by opcode: GetDeviceID a byte (bit 0: a null address);
//                SetDeviceID the id (4 bytes); ReadEeprom and WriteEeprom
//                the word address and a length byte (% 70), WriteEeprom
//                then the data; ProbeFirmware attempts (% 3)
// A successful call is checked against the reply it got: the id in
// bytes 1-4 of a five-byte reply with a non-zero status, the data of a
// read, the single non-zero status of a write, and the command sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "device/device_management.h"
#include "device/pause.h"
#include "device/usb_device.h"
#include "engine/last_error.h"
#include "fuzz_input.h"
#include "support/scripted_usb.h"
#include "vendlink.h"

using namespace vendlink;
using vendlink::fuzz::Bytes;

namespace {

constexpr uint16_t kProducts[4] = {0x1002, 0x2235, 0x0101, 0xFFFF};
constexpr uint32_t kProductIndexes[4] = {0x1002, 0x2235, 0x0101, 0x11002};
constexpr uint8_t kCommandPipe = 0x01;
constexpr uint8_t kReplyPipe = 0x81;

// What the scripted boxes answer to the commands on pipe 0: the first
// command gets the scripted reply (or an empty packet when the script
// fails the transfer instead), later ones an empty packet.  There is
// always a packet: a plain read with nothing to take would wait for its
// whole time-out.
struct Script {
    std::mutex mutex;
    bool reply = false;
    Bytes bytes;
    Bytes command;  // the first command written
    int commands = 0;

    void Answer(test::ScriptedBox &box, uint8_t endpoint, const Bytes &packet) {
        if (endpoint != kCommandPipe) return;
        std::lock_guard lock(mutex);
        if (commands++ == 0) command = packet;
        // Never a vector without storage: the double copies a packet with
        // memcpy, whose source must not be null even for no bytes.
        Bytes reply_packet;
        reply_packet.reserve(1);
        if (commands == 1 && reply) reply_packet.assign(bytes.begin(), bytes.end());
        box.deliver(kReplyPipe, std::move(reply_packet));
    }
    // The reply as the library reads it: one packet of at most 64 bytes.
    Bytes Received() {
        std::lock_guard lock(mutex);
        Bytes r = bytes;
        if (r.size() > CUSBDevice::kPacketSize) r.resize(CUSBDevice::kPacketSize);
        return r;
    }
    Bytes Command() {
        std::lock_guard lock(mutex);
        return command;
    }
};

uint32_t LittleEndian(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void RunOne(fuzz::Input &in) {
    const uint8_t op = in.u8() % 6;
    auto backend = std::make_shared<test::ScriptedBackend>();
    test::BackendScope scope(backend);
    auto script = std::make_shared<Script>();
    std::vector<std::shared_ptr<test::ScriptedBox>> boxes;
    const uint8_t layout = in.u8();
    for (int i = 0; i < (layout & 3); ++i) {
        boxes.push_back(backend->add_box(kProducts[(layout >> (2 + 2 * i)) & 3]));
        boxes.back()->on_write([script](test::ScriptedBox &b, uint8_t endpoint, const Bytes &p) {
            script->Answer(b, endpoint, p);
        });
    }
    const uint8_t index_byte = in.u8();
    const uint32_t index = (index_byte & 0x80) ? kProductIndexes[index_byte & 3] : (index_byte & 3);
    const uint8_t how = in.u8() % 8;
    if (how < 4) {
        script->reply = true;
        script->bytes = in.bytes(in.u8() % 70);
    }
    for (auto &box : boxes) {
        switch (how) {
            case 4: box->fail(test::Op::read, usb::Result::timeout); break;
            case 5: box->fail(test::Op::read, usb::Result::no_device); break;
            case 6: box->fail(test::Op::write, usb::Result::io); break;
            case 7: box->fail(test::Op::open, usb::Result::no_device); break;
            default: break;
        }
    }

    set_last_error(0);
    switch (op) {
        case 0: {
            const bool null_address = in.flag();
            uint32_t id = 0;
            const uint32_t ok = GetDeviceID(index, null_address ? nullptr : &id);
            if (null_address) {
                FUZZ_CHECK(ok == 0 && last_error() == ENGINE_ERROR_BAD_ARGUMENT);
            } else if (ok) {
                const Bytes r = script->Received();
                FUZZ_CHECK(r.size() == 5 && r[0] != 0 && id == LittleEndian(&r[1]));
                FUZZ_CHECK(script->Command() == (Bytes{LINK_CMD_EEPROM_READ, kDeviceIdAddress, 4}));
            }
            break;
        }
        case 1: {
            const uint32_t id = in.u32();
            if (SetDeviceID(index, id)) {
                const Bytes r = script->Received();
                FUZZ_CHECK(r.size() == 1 && r[0] != 0);
                const Bytes expected = {LINK_CMD_EEPROM_WRITE, kDeviceIdAddress, 4,
                                        static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                        static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24)};
                FUZZ_CHECK(script->Command() == expected);
            }
            break;
        }
        case 2: {
            const uint8_t address = in.u8();
            const uint32_t length = in.u8() % 70;
            // Exactly `length` bytes (a valid address also for none): a
            // copy past them is caught.
            std::unique_ptr<uint8_t[]> buffer(new uint8_t[length]);
            const bool ok = ReadEeprom(index, address, buffer.get(), length);
            if (length > LINK_EEPROM_READ_MAX) {
                FUZZ_CHECK(!ok && last_error() == ENGINE_ERROR_BAD_LENGTH);
            } else if (ok) {
                const Bytes r = script->Received();
                FUZZ_CHECK(r.size() == length + 1 && r[0] != 0);
                FUZZ_CHECK(Bytes(r.begin() + 1, r.end()) == Bytes(buffer.get(), buffer.get() + length));
            }
            break;
        }
        case 3: {
            const uint8_t address = in.u8();
            const uint32_t length = in.u8() % 70;
            Bytes data = in.bytes(length);
            data.resize(length);
            std::unique_ptr<uint8_t[]> source(new uint8_t[length]);
            std::copy(data.begin(), data.end(), source.get());
            const bool ok = WriteEeprom(index, address, source.get(), length);
            if (length > LINK_EEPROM_WRITE_MAX) {
                FUZZ_CHECK(!ok && last_error() == ENGINE_ERROR_BAD_LENGTH);
            } else if (ok) {
                const Bytes r = script->Received();
                FUZZ_CHECK(r.size() == 1 && r[0] != 0);
                Bytes expected = {LINK_CMD_EEPROM_WRITE, address, static_cast<uint8_t>(length)};
                expected.insert(expected.end(), data.begin(), data.end());
                FUZZ_CHECK(script->Command() == expected);
            }
            break;
        }
        case 4: ProbeFirmware(index, in.u8() % 3); break;
        default: {
            uint32_t count = 0;
            const uint32_t ok = GetDeviceCount(&count);
            FUZZ_CHECK(count <= boxes.size() && ok == (count > 0 ? 1u : 0u));
            FUZZ_CHECK(GetDeviceCount(nullptr) == 0);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The probe's pauses between attempts are not slept.
    set_pause_hook_for_testing([](unsigned) {});
    fuzz::Input in(data, size);
    while (!in.empty()) RunOne(in);
    set_pause_hook_for_testing(nullptr);
    return 0;
}
