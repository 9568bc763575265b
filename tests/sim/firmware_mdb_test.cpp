// The real firmware's MDB slave engine in an emulated box: a scripted
// controller on UART 0's pins, the host side through the library's box
// handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "device/usb_device.h"
#include "device/usb_registry.h"
#include "sim/box/emulated_backend.h"
#include "vendlink.h"

namespace vendlink::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBit9600 = 5000;  // clocks of one bit at 9600 baud
constexpr uint64_t kClocksPerMs = 48'000;

// What the box sends on a UART's TX pin.
class Recorder : public SerialListener {
public:
    void on_char(const SerialChar &c) override {
        std::lock_guard lock(mutex_);
        chars_.push_back(c);
    }
    std::vector<SerialChar> take() {
        std::lock_guard lock(mutex_);
        auto out = std::move(chars_);
        chars_.clear();
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<SerialChar> chars_;
};

class FirmwareMdb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        EmulatedBox::Options options;
        options.overrun_check = true;
        options.stop_on_fault = true;
        box_ = new std::shared_ptr<EmulatedBox>(std::make_shared<EmulatedBox>(options));
        backend_ = new std::shared_ptr<EmulatedBackend>(std::make_shared<EmulatedBackend>());
        (*backend_)->add_box(*box_);
        recorder_ = new Recorder;
        (*box_)->attach_serial(0, recorder_);
    }
    static void TearDownTestSuite() {
        (*box_)->attach_serial(0, nullptr);
        usb::install_backends({});
        delete backend_;
        delete box_;
        delete recorder_;
    }
    void SetUp() override {
        usb::install_backends({*backend_});
        ASSERT_EQ(DownloadTarget(0, 25), 1u);
        ASSERT_TRUE(host_.Open(0, 0));
    }
    void TearDown() override {
        for (uint8_t mode : {uint8_t{MODE_MDB_CHANGER_SLAVE}, uint8_t{MODE_MDB_CASHLESS_SLAVE}}) {
            const uint8_t stop[] = {LINK_CMD_STOP, mode, 0xAA};
            host_.BulkWrite(0, stop, 3);
            uint8_t buf[64];
            uint32_t n;
            host_.BulkRead(mode == MODE_MDB_CHANGER_SLAVE ? 3 : 1, buf, &n);  // the echo
        }
        host_.Close();
        EXPECT_EQ(box().fault().kind, Fault::none) << box().fault().what;
    }

    static EmulatedBox &box() { return **box_; }

    void select(uint8_t mode) {
        const uint8_t cmd[] = {LINK_CMD_SELECT_MODE, mode};
        ASSERT_TRUE(host_.BulkWrite(0, cmd, 2));
        // The status reply shows the mode in place (and the UART clocked)
        // before the controller starts talking.
        const uint8_t status[] = {LINK_CMD_STATUS};
        ASSERT_TRUE(host_.BulkWrite(0, status, 1));
        uint8_t buf[64];
        uint32_t n = 0;
        ASSERT_TRUE(host_.BulkRead(0, buf, &n));
        ASSERT_EQ(buf[0] & mode, mode);
    }
    // The controller sends a block: the first byte with the mode bit.
    // Returns the clock at which its last character ends.
    uint64_t vmc_send(Bytes block) {
        // Placed a millisecond ahead of the box's clock, back to back.
        const uint64_t frame = 11 * uint64_t{kBit9600};
        uint64_t start = std::max(box().clock() + kClocksPerMs, line_free_ + 5 * kClocksPerMs);
        for (size_t i = 0; i < block.size(); ++i, start += frame) {
            SerialChar c;
            c.value = static_cast<uint16_t>(block[i] | (i == 0 ? 0x100 : 0));
            c.start_clock = start;
            c.bit_clocks = kBit9600;
            EXPECT_TRUE(box().inject_serial(0, c));
        }
        line_free_ = start;
        return start;  // the end of the last character
    }
    // Waits (emulated time passes with the wall clock) and returns what the
    // box sent meanwhile.
    std::vector<SerialChar> box_sends(std::chrono::milliseconds wait = 40ms) {
        std::this_thread::sleep_for(wait);
        return recorder_->take();
    }
    Bytes forwarded(uint32_t pipe) {
        uint8_t buf[64];
        uint32_t n = 0;
        if (!host_.BulkRead(pipe, buf, &n)) return {};
        return Bytes(buf, buf + n);
    }

    CUSBDevice host_;
    uint64_t line_free_ = 0;
    static std::shared_ptr<EmulatedBox> *box_;
    static std::shared_ptr<EmulatedBackend> *backend_;
    static Recorder *recorder_;
};

std::shared_ptr<EmulatedBox> *FirmwareMdb::box_;
std::shared_ptr<EmulatedBackend> *FirmwareMdb::backend_;
Recorder *FirmwareMdb::recorder_;

Bytes values(const std::vector<SerialChar> &chars) {
    Bytes out;
    for (const auto &c : chars) out.push_back(static_cast<uint8_t>(c.value));
    return out;
}

TEST_F(FirmwareMdb, ChangerPollIsAcknowledgedAndForwarded) {
    select(MODE_MDB_CHANGER_SLAVE);
    recorder_->take();
    vmc_send({0x0B, 0x0B});
    const auto sent = box_sends();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 0x100);  // ACK with the mode bit
    EXPECT_EQ(forwarded(3), (Bytes{0x03, 0x0B}));  // index replaces the address
}

TEST_F(FirmwareMdb, ChangerHoldsTubeStatusUntilTheHostAnswers) {
    select(MODE_MDB_CHANGER_SLAVE);
    recorder_->take();
    vmc_send({0x0A, 0x0A});
    EXPECT_TRUE(box_sends().empty());  // held: no answer, the controller will repeat
    EXPECT_EQ(forwarded(3), (Bytes{0x02, 0x0A}));

    vmc_send({0x0A, 0x0A});  // a repeat before the host answered
    EXPECT_TRUE(box_sends().empty());

    Bytes answer(18, 0);
    answer[2] = 3;
    uint8_t sum = 0;
    for (uint8_t b : answer) sum = static_cast<uint8_t>(sum + b);
    answer.push_back(sum);
    ASSERT_TRUE(host_.BulkWrite(3, answer.data(), static_cast<uint32_t>(answer.size())));
    std::this_thread::sleep_for(5ms);
    const uint64_t end = vmc_send({0x0A, 0x0A});
    const auto sent = box_sends(80ms);
    ASSERT_EQ(sent.size(), 19u);
    EXPECT_EQ(values(sent), answer);
    for (size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i].value & 0x100, 0) << i;
    EXPECT_EQ(sent.back().value & 0x100, 0x100);  // mode bit on the checksum only
    // The answer starts after 2.0 ms of silence, counted from the last
    // character's receive interrupt (half a bit before its end), far
    // inside MDB's 5 ms response limit.
    const uint64_t delay = sent[0].start_clock - end;
    EXPECT_GE(delay, 2 * kClocksPerMs - kClocksPerMs / 10);
    EXPECT_LE(delay, 2 * kClocksPerMs + kClocksPerMs / 10);
}

TEST_F(FirmwareMdb, CashlessReplyWaitsForThePoll) {
    select(MODE_MDB_CASHLESS_SLAVE);
    recorder_->take();
    const uint8_t reply[] = {0x03, 0x00, 0x64, 0x67};  // begin session, funds 100
    ASSERT_TRUE(host_.BulkWrite(1, reply, 4));
    vmc_send({0x14, 0x01, 0x15});  // READER ENABLE: acknowledged only
    auto sent = box_sends();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 0x100);
    EXPECT_EQ(forwarded(1), (Bytes{0x04, 0x01, 0x15}));
    vmc_send({0x12, 0x12});  // POLL: the reply goes out
    sent = box_sends();
    EXPECT_EQ(values(sent), (Bytes{0x03, 0x00, 0x64, 0x67}));
    EXPECT_EQ(forwarded(1), (Bytes{0x02, 0x12}));
}

TEST_F(FirmwareMdb, MessagesToOtherAddressesAreIgnored) {
    select(MODE_MDB_CHANGER_SLAVE);
    recorder_->take();
    vmc_send({0x33, 0x33});  // bill validator POLL: not ours
    vmc_send({0x60, 0x60});  // cashless #2
    EXPECT_TRUE(box_sends().empty());
    CUSBDevice probe;
    ASSERT_TRUE(probe.Open(0, 0));
    uint8_t buf[64];
    uint32_t n;
    EXPECT_FALSE(probe.BulkRead(3, buf, &n));  // nothing forwarded
}

}  // namespace
}  // namespace vendlink::sim
