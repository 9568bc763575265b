// Corner cases of the real firmware in an emulated box: refused Executive
// bytes, a vend answer after the time-out report, a master stopped while
// it waits, controller messages longer than an endpoint buffer, and the
// device at 0x30 that no host role selects.
#include <atomic>
#include <memory>

#include "support/firmware_box.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;
using FirmwareEdge = FirmwareBoxTest;

constexpr uint64_t kFrame = 11 * uint64_t{kBit9600};

uint64_t end_of(const SerialChar &c) { return c.start_clock + 11 * uint64_t{c.bit_clocks}; }

bool even_parity(const SerialChar &c) {
    return ((__builtin_popcount(c.value & 0xFF) + ((c.value >> 8) & 1)) & 1) == 0;
}

SerialChar peer_char(uint16_t value, uint64_t start) {
    SerialChar c;
    c.value = value;
    c.start_clock = start;
    c.bit_clocks = kBit9600;
    return c;
}

// A block of 10 bytes from the payment master; the vending machine refuses
// the third byte once (0xFF), so it goes out twice.  Accepted bytes are
// followed by the 2.5 ms pause, a refused one is sent again at once.
TEST_F(FirmwareEdge, ExecutiveMasterRepeatsARefusedByte) {
    select(MODE_EXE_MASTER);
    auto seen = std::make_shared<std::atomic<int>>(0);
    recorder_[1]->answer_each([seen](const SerialChar &c) {
        const uint8_t answer = ++*seen == 3 ? 0xFF : 0x00;
        return std::vector<SerialChar>{
            peer_char(with_even_parity(answer), end_of(c) + kClocksPerMs / 2)};
    });
    const Bytes block = {0x38, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x39};
    ASSERT_TRUE(host_.BulkWrite(6, block.data(), static_cast<uint32_t>(block.size())));
    EXPECT_EQ(read_pipe(6), (Bytes{0x00, 0x38}));  // [answer to 0x39, byte 0]

    const auto sent = wait_sends(1, 11);
    Bytes expected = block;
    expected.insert(expected.begin() + 2, block[2]);
    ASSERT_EQ(values(sent), expected);
    for (const SerialChar &c : sent) EXPECT_TRUE(even_parity(c)) << c.value;
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
        // From the end of the vending machine's answer to the next byte.
        const uint64_t answer_end = end_of(sent[i]) + kClocksPerMs / 2 + kFrame;
        const auto gap = static_cast<int64_t>(sent[i + 1].start_clock) - static_cast<int64_t>(answer_end);
        if (i == 2) {
            EXPECT_LT(gap, static_cast<int64_t>(kClocksPerMs / 5)) << "the repeat waits for nothing";
        } else {
            EXPECT_GE(gap, static_cast<int64_t>(2.4 * kClocksPerMs)) << i;
            EXPECT_LE(gap, static_cast<int64_t>(2.6 * kClocksPerMs)) << i;
        }
    }
    EXPECT_EQ(poll_pipe(6, 20), Bytes{});  // one report per block
}

// The vending machine answers the vend command only when the vend is over:
// first the time-out report, then the late answer with byte 0.
TEST_F(FirmwareEdge, ExecutiveVendAnswerAfterTheTimeOutReport) {
    select(MODE_EXE_MASTER);
    recorder_[1]->reply_after(1, {with_even_parity(0x00)}, 150 * kClocksPerMs, kBit9600);
    const uint8_t vend[] = {0x33};
    ASSERT_TRUE(host_.BulkWrite(6, vend, 1));
    EXPECT_EQ(read_pipe(6), Bytes{LINK_NO_ANSWER_EXE});
    EXPECT_EQ(read_pipe(6), (Bytes{0x00, 0x33}));

    // The engine is idle again: the next exchange is reported as usual.
    recorder_[1]->reply_after(1, {with_even_parity(0x40)}, kClocksPerMs / 2, kBit9600);
    const uint8_t status[] = {0x31};
    ASSERT_TRUE(host_.BulkWrite(6, status, 1));
    EXPECT_EQ(read_pipe(6), (Bytes{0x40, 0x31}));
}

// The stop echo is the last word of a stopped MDB master: no 0xFE follows
// it, and the next role's first exchange gets its own answer only.
TEST_F(FirmwareEdge, MdbMasterStoppedWhileWaitingGivesOnlyTheEcho) {
    select(MODE_MDB_MASTER);
    // A slow peripheral: answer bytes without the mode bit, 4 ms apart, for
    // 200 ms.  Each one restarts the 6 ms answer time-out, so the exchange
    // is still waiting when the stop comes, however slow the host is.
    constexpr int kChatter = 50;
    auto seen = std::make_shared<std::atomic<int>>(0);
    recorder_[1]->answer_each([seen](const SerialChar &c) {
        std::vector<SerialChar> out;
        if (++*seen == 2)
            for (int i = 0; i < kChatter; ++i)
                out.push_back(peer_char(0x42, end_of(c) + kClocksPerMs + uint64_t(i) * 4 * kClocksPerMs));
        return out;
    });
    const uint8_t poll[] = {0x0B, 0x0B};
    ASSERT_TRUE(host_.BulkWrite(6, poll, 2));
    const auto sent = wait_sends(1, 2);
    ASSERT_EQ(sent.size(), 2u);
    send_command({LINK_CMD_STOP, MODE_MDB_MASTER, 0xAA});
    EXPECT_EQ(read_pipe(6), Bytes{0xAA});

    // Well after the last answer byte a running time-out would have fired.
    const uint64_t chatter_end = end_of(sent[1]) + kClocksPerMs + kChatter * 4 * kClocksPerMs;
    ASSERT_LT(box().clock(), chatter_end) << "the stop came too late to test anything";
    ASSERT_TRUE(wait_clock(chatter_end + 20 * kClocksPerMs));
    EXPECT_EQ(poll_pipe(6, 30), Bytes{});

    recorder_[1]->answer_each(nullptr);
    select(MODE_MDB_MASTER);
    peripheral_answers(2, {0x100});
    ASSERT_TRUE(host_.BulkWrite(6, poll, 2));
    EXPECT_EQ(read_pipe(6), Bytes{0x00});  // no abandoned bytes in front
}

// 80 characters to each emulated device: the first 64 are forwarded, the
// rest dropped without a write past the IN buffer (the box's overrun check
// would stop the 8051), and the device answers its next POLL.
TEST_F(FirmwareEdge, LongMdbSlaveMessageStaysInItsBuffer) {
    struct Case {
        uint8_t mode, address, poll;
        uint32_t pipe;
    };
    const Case cases[] = {{MODE_MDB_CASHLESS_SLAVE, 0x10, 0x12, 1},
                          {MODE_MDB_BILL_SLAVE, 0x30, 0x33, 2},
                          {MODE_MDB_CHANGER_SLAVE, 0x08, 0x0B, 3}};
    for (const Case &k : cases) {
        SCOPED_TRACE(static_cast<int>(k.address));
        select(k.mode);
        std::vector<uint16_t> chars = {static_cast<uint16_t>(0x100 | k.address)};  // RESET
        for (uint16_t i = 1; i < 80; ++i) chars.push_back(i);
        // The receive queue holds 64 characters: the rest follows, back to
        // back, once the line has taken 20 (40 still queued, 46 ms ahead).
        const std::vector<uint16_t> head(chars.begin(), chars.begin() + 60);
        const std::vector<uint16_t> tail(chars.begin() + 60, chars.end());
        const uint64_t head_end = peer_send(0, head, kBit9600, 5 * kClocksPerMs);
        ASSERT_TRUE(wait_clock(head_end - 39 * kFrame));
        peer_send(0, tail, kBit9600, 0);
        ASSERT_EQ(line_free_[0], head_end + tail.size() * kFrame) << "the message was split";

        const auto sent = wait_sends(0, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].value, 0x100);  // ACK
        Bytes first64(1, 0);
        for (uint8_t i = 1; i < 64; ++i) first64.push_back(i);
        EXPECT_EQ(read_pipe(k.pipe), first64);
        EXPECT_EQ(box().fault().kind, Fault::none) << box().fault().what;

        vmc_send({k.poll, k.poll});
        EXPECT_EQ(values(wait_sends(0, 1)), Bytes{0x00});
        EXPECT_EQ(read_pipe(k.pipe), (Bytes{static_cast<uint8_t>(k.poll & 7), k.poll}));

        send_command({LINK_CMD_STOP, k.mode, 0xAA});
        EXPECT_EQ(read_pipe(k.pipe), Bytes{0xAA});
    }
}

// The device at 0x30 (mode 0x02): POLL acknowledged and forwarded on pipe
// 9; a host reply waits for the next POLL, another command is only
// acknowledged meanwhile.
TEST_F(FirmwareEdge, BillValidatorPollIsAnsweredAndForwarded) {
    select(MODE_MDB_BILL_SLAVE);
    vmc_send({0x33, 0x33});
    EXPECT_EQ(values(wait_sends(0, 1)), Bytes{0x00});
    EXPECT_EQ(read_pipe(2), (Bytes{0x03, 0x33}));

    const uint8_t disabled[] = {0x09, 0x09};  // "validator disabled", checksum
    ASSERT_TRUE(host_.BulkWrite(2, disabled, 2));
    vmc_send({0x31, 0x31});  // SETUP: not a POLL, the reply keeps
    auto sent = wait_sends(0, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 0x100);
    EXPECT_EQ(read_pipe(2), (Bytes{0x01, 0x31}));

    vmc_send({0x33, 0x33});
    sent = wait_sends(0, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].value, 0x009);
    EXPECT_EQ(sent[1].value, 0x109);  // the mode bit on the checksum
    vmc_verdict(MDB_ACK);              // forwarded once the controller has taken it
    EXPECT_EQ(read_pipe(2), (Bytes{0x03, 0x33}));
}

}  // namespace
}  // namespace vendlink::sim::test

namespace vendlink::sim::test {
namespace {

// A vending machine that talks while the master's byte is still on the
// wire has not answered it: the master waits for a real answer (here none:
// 0xFD), and its next byte goes out whole instead of colliding with the
// first in the transmitter.
TEST_F(FirmwareEdge, ExecutiveMasterIgnoresACharacterBeforeItsByteIsOut) {
    select(MODE_EXE_MASTER);
    auto seen = std::make_shared<std::atomic<int>>(0);
    recorder_[1]->answer_each([seen](const SerialChar &c) {
        if (++*seen > 1) return std::vector<SerialChar>{};
        return std::vector<SerialChar>{peer_char(with_even_parity(0x00), c.start_clock + kBit9600 / 4)};
    });
    uint64_t collisions = 0;
    box().with_chip([&](ezusb::EzUsbChip &chip) {
        collisions = chip.peripherals().uart(1).stats().tx_collisions;
    });
    const uint8_t first[] = {0x31}, second[] = {0x32};
    ASSERT_TRUE(host_.BulkWrite(6, first, 1));
    EXPECT_EQ(read_pipe(6), Bytes{LINK_NO_ANSWER_EXE});
    ASSERT_TRUE(host_.BulkWrite(6, second, 1));
    EXPECT_EQ(read_pipe(6), Bytes{LINK_NO_ANSWER_EXE});
    const auto sent = values(recorder_[1]->take());
    EXPECT_EQ(sent, (Bytes{0x31, 0x32}));
    box().with_chip([&](ezusb::EzUsbChip &chip) {
        EXPECT_EQ(chip.peripherals().uart(1).stats().tx_collisions, collisions);
    });
}

}  // namespace
}  // namespace vendlink::sim::test
