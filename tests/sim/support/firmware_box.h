// A fixture for tests of the library's own firmware in an emulated box:
// one box per test suite (the firmware is downloaded once, its start-up
// disconnects for 3 s), the host side through the library's box handle,
// scripted bus peers on the UART pins.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device/usb_device.h"
#include "device/usb_registry.h"
#include "sim/box/emulated_backend.h"
#include "sim/ezusb/chip.h"
#include "vendlink.h"

namespace vendlink::sim::test {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kBit9600 = 5000;  // clocks of one bit at 9600 baud
constexpr uint64_t kClocksPerMs = 48'000;

// What the box sends on a UART's TX pin.  It can also play a peer that
// answers: after a given number of characters it puts its answer on the
// box's RX pin, a set time after the end of the last one, in emulated time
// (it runs on the box's thread, so the answer's timing does not depend on
// how busy the machine is).
class Recorder : public SerialListener {
public:
    explicit Recorder(std::function<bool(const SerialChar &)> inject = nullptr)
        : inject_(std::move(inject)) {}
    void on_char(const SerialChar &c) override {
        std::lock_guard lock(mutex_);
        chars_.push_back(c);
        if (reply_after_ && --reply_after_ == 0) {
            uint64_t start = c.start_clock + 11 * uint64_t{c.bit_clocks} + reply_delay_;
            for (uint16_t v : reply_) {
                SerialChar r;
                r.value = v;
                r.start_clock = start;
                r.bit_clocks = reply_bit_;
                if (inject_) inject_(r);
                start += 11 * uint64_t{reply_bit_};
            }
        }
        if (script_ && inject_)
            for (const SerialChar &r : script_(c)) inject_(r);
    }
    // A peer that answers every character from the box with what `script`
    // returns for it: characters with their own start clocks (nullptr: no
    // script).  It runs on the box's thread, so it must not touch the
    // recorder; the fixture removes it after each test.
    using Script = std::function<std::vector<SerialChar>(const SerialChar &)>;
    void answer_each(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    // After `count` more characters from the box, answer `chars`.
    void reply_after(size_t count, std::vector<uint16_t> chars, uint64_t delay_clocks,
                     uint32_t bit_clocks) {
        std::lock_guard lock(mutex_);
        reply_after_ = count;
        reply_ = std::move(chars);
        reply_delay_ = delay_clocks;
        reply_bit_ = bit_clocks;
    }
    std::vector<SerialChar> take() {
        std::lock_guard lock(mutex_);
        auto out = std::move(chars_);
        chars_.clear();
        return out;
    }

private:
    std::function<bool(const SerialChar &)> inject_;
    std::mutex mutex_;
    std::vector<SerialChar> chars_;
    size_t reply_after_ = 0;
    std::vector<uint16_t> reply_;
    uint64_t reply_delay_ = 0;
    uint32_t reply_bit_ = 5000;
    Script script_;
};

inline Bytes values(const std::vector<SerialChar> &chars) {
    Bytes out;
    for (const auto &c : chars) out.push_back(static_cast<uint8_t>(c.value));
    return out;
}

// Even parity over the eight data bits, as the Executive bus sends it.
inline uint16_t with_even_parity(uint8_t b) {
    return static_cast<uint16_t>(b | (__builtin_popcount(b) & 1 ? 0x100 : 0));
}

class FirmwareBoxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        EmulatedBox::Options options;
        options.overrun_check = true;
        options.stop_on_fault = true;
        box_ = new std::shared_ptr<EmulatedBox>(std::make_shared<EmulatedBox>(options));
        backend_ = new std::shared_ptr<EmulatedBackend>(std::make_shared<EmulatedBackend>());
        (*backend_)->add_box(*box_);
        // Listed once its loader has enumerated: on a busy machine the first
        // test's download came before that, found no box and failed.
        (*box_)->wait_listed(VENDLINK_PRODUCT_LOADER, std::chrono::seconds(10));
        for (int u = 0; u < 2; ++u) {
            EmulatedBox *box = box_->get();
            recorder_[u] = new Recorder([box, u](const SerialChar &c) { return box->inject_serial(u, c); });
            (*box_)->attach_serial(u, recorder_[u]);
        }
    }
    static void TearDownTestSuite() {
        for (int u = 0; u < 2; ++u) {
            (*box_)->attach_serial(u, nullptr);
            delete recorder_[u];
        }
        usb::install_backends({});
        delete backend_;
        delete box_;
    }
    void SetUp() override {
        usb::install_backends({*backend_});
        ASSERT_EQ(DownloadTarget(0, 25), 1u);
        ASSERT_TRUE(host_.Open(0, 0));
        recorder_[0]->take();
        recorder_[1]->take();
    }
    void TearDown() override {
        for (Recorder *r : recorder_) r->answer_each(nullptr);
        // Stop every mode a test selected and take the echoes off the pipes.
        const uint8_t status[] = {LINK_CMD_STATUS};
        uint8_t buf[64];
        uint32_t n = 0;
        if (host_.BulkWrite(0, status, 1) && host_.BulkRead(0, buf, &n) && n == 5) {
            for (uint8_t mode : {uint8_t{0x80}, uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x04},
                                 uint8_t{0x40}, uint8_t{0x10}}) {
                if (!(buf[0] & mode)) continue;
                const uint8_t stop[] = {LINK_CMD_STOP, mode, 0xAA};
                host_.BulkWrite(0, stop, 3);
                uint8_t echo[64];
                uint32_t m;
                for (int i = 0; i < 8 && host_.BulkRead(data_pipe(mode), echo, &m); ++i)
                    if (m == 1 && echo[0] == 0xAA) break;
            }
        }
        host_.Close();
        EXPECT_EQ(box().fault().kind, Fault::none) << box().fault().what;
    }

    static EmulatedBox &box() { return **box_; }
    static uint32_t data_pipe(uint8_t mode) {
        switch (mode) {
            case 0x80:
            case 0x40: return 6;
            case 0x02: return 2;
            case 0x04: return 3;
            default: return 1;
        }
    }

    void select(uint8_t mode) {
        const uint8_t cmd[] = {LINK_CMD_SELECT_MODE, mode};
        ASSERT_TRUE(host_.BulkWrite(0, cmd, 2));
        // The status reply shows the mode in place (and the UART clocked)
        // before a peer starts talking.
        const uint8_t status[] = {LINK_CMD_STATUS};
        ASSERT_TRUE(host_.BulkWrite(0, status, 1));
        uint8_t buf[64];
        uint32_t n = 0;
        ASSERT_TRUE(host_.BulkRead(0, buf, &n));
        ASSERT_EQ(buf[0] & mode, mode);
    }
    void send_command(Bytes packet) {
        ASSERT_TRUE(host_.BulkWrite(0, packet.data(), static_cast<uint32_t>(packet.size())));
    }
    // Characters from a peer on `uart`, back to back, a millisecond ahead
    // of the box's clock and at least `gap` after the peer's previous ones.
    // Returns the end of the last one.
    uint64_t peer_send(int uart, const std::vector<uint16_t> &chars, uint32_t bit = kBit9600,
                       uint64_t gap = kClocksPerMs) {
        const uint64_t frame = 11 * uint64_t{bit};
        uint64_t start = std::max(box().clock() + 5 * kClocksPerMs, line_free_[uart] + gap);
        for (uint16_t v : chars) {
            SerialChar c;
            c.value = v;
            c.start_clock = start;
            c.bit_clocks = bit;
            EXPECT_TRUE(box().inject_serial(uart, c));
            start += frame;
        }
        line_free_[uart] = start;
        return start;
    }
    // An MDB block from the controller: the mode bit on the first byte.
    uint64_t vmc_send(const Bytes &block) {
        std::vector<uint16_t> chars;
        for (size_t i = 0; i < block.size(); ++i)
            chars.push_back(static_cast<uint16_t>(block[i] | (i == 0 ? 0x100 : 0)));
        // Separate messages are separated by more than the 2 ms of silence
        // that ends one.
        return peer_send(0, chars, kBit9600, 5 * kClocksPerMs);
    }
    // The controller's ACK (RET, NAK) after the box's data answer, which
    // the caller has seen go out: a lone byte without the mode bit.
    uint64_t vmc_verdict(uint8_t byte) { return peer_send(0, {byte}, kBit9600, kClocksPerMs); }
    // Waits (emulated time follows the wall clock) and returns what the
    // box sent on `uart` meanwhile.
    std::vector<SerialChar> box_sends(int uart = 0, std::chrono::milliseconds wait = std::chrono::milliseconds(40)) {
        std::this_thread::sleep_for(wait);
        return recorder_[uart]->take();
    }
    // Waits until the box has sent `count` characters on `uart` (or the
    // wall-clock limit passed) and returns them.
    std::vector<SerialChar> wait_sends(int uart, size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::vector<SerialChar> got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            auto more = recorder_[uart]->take();
            got.insert(got.end(), more.begin(), more.end());
            if (got.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return got;
    }
    // Waits until the box's emulated clock has reached `clock` (or the
    // wall-clock limit passed); true when it has.
    bool wait_clock(uint64_t clock, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The chip's own clock: box().clock() follows the wall clock, which
        // a busy machine's chip may lag behind.
        auto chip_clock = [] {
            uint64_t c = 0;
            box().with_chip([&](ezusb::EzUsbChip &chip) { c = chip.clock(); });
            return c;
        };
        while (chip_clock() < clock) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // One read of IN pipe `pipe` + 7 straight from the box, waiting at most
    // `timeout_ms` (for checks that nothing comes without the library's
    // two-second read).
    Bytes poll_pipe(uint32_t pipe, unsigned timeout_ms) {
        uint8_t buf[64];
        size_t n = 0;
        const auto endpoint = static_cast<uint8_t>(0x81 + pipe);
        if (box().read(box().presence().generation, endpoint, pipe == 0, buf, sizeof buf, &n,
                       timeout_ms) != usb::Result::ok)
            return {};
        return Bytes(buf, buf + n);
    }
    // A peripheral on UART 1 that answers the box's next `count` characters.
    void peripheral_answers(size_t count, std::vector<uint16_t> answer) {
        recorder_[1]->reply_after(count, std::move(answer), kClocksPerMs, kBit9600);
    }
    Bytes read_pipe(uint32_t pipe) {
        uint8_t buf[64];
        uint32_t n = 0;
        if (!host_.BulkRead(pipe, buf, &n)) return {};
        return Bytes(buf, buf + n);
    }

    CUSBDevice host_;
    uint64_t line_free_[2] = {0, 0};
    static inline std::shared_ptr<EmulatedBox> *box_ = nullptr;
    static inline std::shared_ptr<EmulatedBackend> *backend_ = nullptr;
    static inline Recorder *recorder_[2] = {nullptr, nullptr};
};

}  // namespace vendlink::sim::test
