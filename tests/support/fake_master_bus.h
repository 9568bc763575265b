// The MDB master core as a script, for the device drivers' tests: it keeps
// what a driver sends and gives it the answers queued beforehand, one per
// GetAnswer, with the core's rules (checksum test, NAK on a bad one, a
// one-byte answer taken as it is, link skips on demand).
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "roles/mdb_master/master_bus.h"

namespace vendlink::test {

class FakeMasterBus final : public MasterBus {
public:
    using Bytes = std::vector<uint8_t>;
    struct Sent {
        uint8_t address;
        Bytes frame;  // as on pipe 6: address | command, data, checksum
    };
    struct Event {
        uint32_t message, wparam, lparam;
    };

    // ---- the script ----
    // An answer with data: the checksum is added.
    void answer(Bytes data) {
        uint8_t sum = 0;
        for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
        data.push_back(sum);
        answers_.push_back(std::move(data));
    }
    void ack() { answers_.push_back(Bytes{0x00}); }
    void nak() { answers_.push_back(Bytes{0xFF}); }
    void silence() { answers_.push_back(Bytes{}); }
    // Exactly these bytes (a wrong checksum, garbage).
    void raw(Bytes chars) { answers_.push_back(std::move(chars)); }
    // The next n SendCommand calls are skipped by link supervision.
    void skip_sends(unsigned n) { skips_ = n; }
    size_t answers_left() const { return answers_.size(); }
    // Runs at the start of each GetAnswer: a client call made while the
    // driver waits on the bus.
    std::function<void()> while_waiting;

    MDB_MASTER_CONFIG config{};

    // ---- what happened ----
    std::vector<Sent> sent;
    std::vector<uint8_t> bytes;  // SendByte
    std::vector<Event> events;
    // Frames sent without the address bits and checksum, for short checks.
    Bytes last_command() const {
        if (sent.empty()) return {};
        Bytes b(sent.back().frame.begin(), sent.back().frame.end() - 1);
        return b;
    }
    void clear() {
        sent.clear();
        bytes.clear();
        events.clear();
    }

    // ---- MasterBus ----
    bool SendCommand(uint8_t address, uint8_t *frame, uint32_t length) override {
        if (skips_) {
            --skips_;
            return false;
        }
        frame[0] = static_cast<uint8_t>(frame[0] | address);
        uint8_t sum = 0;
        for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
        frame[length] = sum;
        sent.push_back({address, Bytes(frame, frame + length + 1)});
        return true;
    }
    bool GetAnswer(uint8_t, uint8_t *frame, uint32_t *length) override {
        if (while_waiting) while_waiting();
        Bytes a;
        if (!answers_.empty()) {
            a = std::move(answers_.front());
            answers_.pop_front();
        }
        if (a.size() > kMdbFrameSize) a.resize(kMdbFrameSize);
        if (!a.empty()) std::memcpy(frame, a.data(), a.size());
        *length = static_cast<uint32_t>(a.size());
        if (a.empty()) return false;
        if (a.size() == 1) return true;
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < a.size(); ++i) sum = static_cast<uint8_t>(sum + a[i]);
        if (sum != a.back()) {
            SendByte(0xFF);
            return false;
        }
        return true;
    }
    void SendByte(uint8_t byte) override { bytes.push_back(byte); }
    void PostEvent(uint32_t message, uint32_t wparam, uint32_t lparam) override {
        if (config.hWnd) events.push_back({message, wparam, lparam});
    }
    MDB_MASTER_CONFIG Config() const override { return config; }

private:
    std::deque<Bytes> answers_;
    unsigned skips_ = 0;
};

}  // namespace vendlink::test
