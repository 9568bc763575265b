// The three MDB master device drivers run the same way under the fuzzer:
// the scripted core of tests/support/fake_master_bus.h, wrapped with what
// the real core adds around it (the link supervision that skips an
// offline device and resets its driver before the retry, and the box's
// 0xFE for a silent peripheral), gives the driver the answers the input
// scripts, and client calls come in between the cycles or while the
// driver waits for an answer.
//
// Input: a 10-byte record first (VMC feature level, display columns,
// rows and info, maximum and minimum price as 16-bit little-endian
// numbers, fail limit % 16 and retry period % 16, 0 meaning the core's
// default), then operations, each an opcode byte and its fields.  The
// opcode's low three bits are the kind, bit 3 queues without running a
// cycle, and the high nibble repeats the operation (1 to 16 times):
//   0  an answer, checksum added: length byte (% 64), the data bytes
//   1  bytes as they are (a wrong checksum, garbage): length byte (% 65),
//      the bytes; the box forwards at most 64
//   2  ACK            3  NAK            4  silence
//   5  nothing queued: a cycle in which the driver picks its next step
//   6  a client call: selector byte, its arguments (never repeated)
//   7  the same, made while the driver waits for its next answer
//
// After every cycle the frames the driver sent are checked: each for the
// driver's own address, the command with its checksum within the 64-byte
// frame (checked before it is written, so an overlong command cannot
// overwrite the driver's neighbouring fields unnoticed), lone bytes only
// ACK or NAK, notifications only of the driver's message with the
// lParam it documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "fuzz_input.h"
#include "roles/mdb_master/link_state.h"
#include "roles/mdb_master/master_bus.h"
#include "support/fake_master_bus.h"

namespace vendlink::fuzz {

constexpr uint32_t kUserData = 0x55;

class SupervisedBus final : public MasterBus {
public:
    SupervisedBus(test::FakeMasterBus &fake, uint8_t address) : fake_(fake), address_(address) {}

    LinkState link;
    std::function<void()> reset_driver;

    bool SendCommand(uint8_t address, uint8_t *frame, uint32_t length) override {
        FUZZ_CHECK(address == address_);
        FUZZ_CHECK(length > 0 && length < kMdbFrameSize);
        switch (link.CheckSend()) {
            case LinkState::Send::skip: return false;
            case LinkState::Send::reset_then_send: reset_driver(); break;
            case LinkState::Send::send: break;
        }
        return fake_.SendCommand(address, frame, length);
    }
    bool GetAnswer(uint8_t address, uint8_t *frame, uint32_t *length) override {
        FUZZ_CHECK(address == address_);
        bool ok = fake_.GetAnswer(address, frame, length);
        if (*length == 1 && frame[0] == LINK_NO_ANSWER_MDB) {
            *length = 0;
            ok = false;
        }
        link.Update(*length);
        return ok;
    }
    void SendByte(uint8_t byte) override { fake_.SendByte(byte); }
    void PostEvent(uint32_t message, uint32_t wparam, uint32_t lparam) override {
        fake_.PostEvent(message, wparam, lparam);
    }
    MDB_MASTER_CONFIG Config() const override { return fake_.Config(); }

private:
    test::FakeMasterBus &fake_;
    const uint8_t address_;
};

// The record as CMDBMaster::Attach completes it.
inline MDB_MASTER_CONFIG ReadRecord(Input &in) {
    MDB_MASTER_CONFIG c{};
    c.hWnd = 1;  // the fake records notifications only for a window
    c.dwUserData = kUserData;
    c.nVMCFeatureLevel = in.u8();
    c.nDisplayColumns = in.u8();
    c.nDisplayRows = in.u8();
    c.nDisplayInfo = in.u8();
    c.nMaxPrice = in.u16();
    c.nMinPrice = in.u16();
    c.nFailLimit = in.u8() % 16;
    c.nRetryPeriod = in.u8() % 16;
    c.nAnswerTimeout = 5;
    c.nPollInterval = 100;
    if (c.nFailLimit == 0) c.nFailLimit = 10;
    if (c.nRetryPeriod == 0) c.nRetryPeriod = 10;
    c.nReserved = 1;
    if (c.nMinPrice == 0) c.nMinPrice = 0xFFFF;
    return c;
}

// Runs the input on `Driver`.  `parse_call(driver, in)` reads one client
// call's selector and arguments and returns the call, to be made at once
// or later.
template <class Driver, class ParseCall>
void RunDriver(Input &in, uint8_t address, uint32_t event_message, uint32_t event_lparam,
               ParseCall parse_call) {
    test::FakeMasterBus fake;
    fake.config = ReadRecord(in);
    SupervisedBus bus(fake, address);
    bus.link.Init(fake.config.nFailLimit, fake.config.nRetryPeriod);
    Driver driver(bus);
    bus.reset_driver = [&driver] { driver.ResetState(); };
    std::function<void()> while_waiting;
    fake.while_waiting = [&while_waiting] {
        if (auto call = std::exchange(while_waiting, nullptr)) call();
    };

    auto cycle = [&] {
        driver.Step();
        for (const auto &s : fake.sent) {
            FUZZ_CHECK(s.address == address);
            FUZZ_CHECK(s.frame.size() >= 2 && s.frame.size() <= kMdbFrameSize);
            FUZZ_CHECK((s.frame[0] & 0xF8) == address);
        }
        for (uint8_t b : fake.bytes) FUZZ_CHECK(b == 0x00 || b == 0xFF);
        for (const auto &e : fake.events) {
            FUZZ_CHECK(e.message == event_message);
            FUZZ_CHECK(e.lparam == event_lparam);
        }
        fake.clear();
    };

    while (!in.empty()) {
        const uint8_t op = in.u8();
        const bool run = (op & 0x08) == 0;
        const int times = (op >> 4) + 1;
        switch (op & 7) {
            case 6:
                parse_call(driver, in)();
                if (run) cycle();
                continue;
            case 7:
                while_waiting = parse_call(driver, in);
                if (run) cycle();
                continue;
            default: break;
        }
        Bytes answer;
        if ((op & 7) == 0) answer = in.bytes(in.u8() % kMdbFrameSize);
        if ((op & 7) == 1) answer = in.bytes(in.u8() % (kMdbFrameSize + 1));
        for (int i = 0; i < times; ++i) {
            switch (op & 7) {
                case 0: fake.answer(answer); break;
                case 1: fake.raw(answer); break;
                case 2: fake.ack(); break;
                case 3: fake.nak(); break;
                case 4: fake.silence(); break;
                default: break;
            }
            if (run) cycle();
        }
    }
}

}  // namespace vendlink::fuzz
