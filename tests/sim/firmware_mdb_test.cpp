// The real firmware's MDB engines in an emulated box: a scripted controller
// on UART 0 (the box as peripheral), scripted peripherals on UART 1 (the
// box as controller), the host side through the library's box handle.
#include "support/firmware_box.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;
using FirmwareMdb = FirmwareBoxTest;

TEST_F(FirmwareMdb, ChangerPollIsAcknowledgedAndForwarded) {
    select(MODE_MDB_CHANGER_SLAVE);
    vmc_send({0x0B, 0x0B});
    const auto sent = box_sends();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 0x100);  // ACK with the mode bit
    EXPECT_EQ(read_pipe(3), (Bytes{0x03, 0x0B}));  // the index replaces the address
}

TEST_F(FirmwareMdb, ChangerHoldsTubeStatusUntilTheHostAnswers) {
    select(MODE_MDB_CHANGER_SLAVE);
    vmc_send({0x0A, 0x0A});
    EXPECT_TRUE(box_sends().empty());  // held: no answer, the controller will repeat
    EXPECT_EQ(read_pipe(3), (Bytes{0x02, 0x0A}));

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
    const auto sent = box_sends(0, 80ms);
    ASSERT_EQ(sent.size(), 19u);
    EXPECT_EQ(values(sent), answer);
    for (size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i].value & 0x100, 0) << i;
    EXPECT_EQ(sent.back().value & 0x100, 0x100);  // the mode bit on the checksum only
    // The answer starts after 2.0 ms of silence, counted from the last
    // character's receive interrupt (half a bit before its end), far
    // inside MDB's 5 ms response limit.
    const uint64_t delay = sent[0].start_clock - end;
    EXPECT_GE(delay, 2 * kClocksPerMs - kClocksPerMs / 10);
    EXPECT_LE(delay, 2 * kClocksPerMs + kClocksPerMs / 10);
}

TEST_F(FirmwareMdb, CashlessReplyWaitsForThePoll) {
    select(MODE_MDB_CASHLESS_SLAVE);
    const uint8_t reply[] = {0x03, 0x00, 0x64, 0x67};  // begin session, funds 100
    ASSERT_TRUE(host_.BulkWrite(1, reply, 4));
    vmc_send({0x14, 0x01, 0x15});  // READER ENABLE: acknowledged only
    auto sent = box_sends();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 0x100);
    EXPECT_EQ(read_pipe(1), (Bytes{0x04, 0x01, 0x15}));
    vmc_send({0x12, 0x12});  // POLL: the reply goes out
    sent = box_sends();
    EXPECT_EQ(values(sent), (Bytes{0x03, 0x00, 0x64, 0x67}));
    vmc_verdict(MDB_ACK);  // forwarded once the controller has taken it
    EXPECT_EQ(read_pipe(1), (Bytes{0x82, 0x12}));  // marked: it took the reply
}

TEST_F(FirmwareMdb, MessagesToOtherAddressesAreIgnored) {
    select(MODE_MDB_CHANGER_SLAVE);
    vmc_send({0x33, 0x33});  // bill validator POLL: not ours
    vmc_send({0x60, 0x60});  // cashless #2
    EXPECT_TRUE(box_sends().empty());
    EXPECT_EQ(read_pipe(3), Bytes{});  // nothing forwarded
}

TEST_F(FirmwareMdb, MasterTimesOutASilentPeripheral) {
    send_command({LINK_CMD_SET_TIMER, 0, 0, 0xB1, 0xDF});  // 5 ms
    select(MODE_MDB_MASTER);
    const uint8_t poll[] = {0x0B, 0x0B};
    ASSERT_TRUE(host_.BulkWrite(6, poll, 2));
    const auto sent = wait_sends(1, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].value, 0x10B);  // mode bit on the address byte only
    EXPECT_EQ(sent[1].value, 0x00B);
    EXPECT_EQ(read_pipe(6), Bytes{LINK_NO_ANSWER_MDB});
}

TEST_F(FirmwareMdb, MasterReturnsALoneAckAndAWholeAnswer) {
    select(MODE_MDB_MASTER);
    const uint8_t poll[] = {0x0B, 0x0B};
    peripheral_answers(2, {0x100});  // ACK, mode bit set: the end of the answer
    ASSERT_TRUE(host_.BulkWrite(6, poll, 2));
    EXPECT_EQ(read_pipe(6), Bytes{0x00});

    // Coins deposited, the checksum with the mode bit.
    peripheral_answers(2, {0x42, 0x00, 0x142});
    ASSERT_TRUE(host_.BulkWrite(6, poll, 2));
    EXPECT_EQ(read_pipe(6), (Bytes{0x42, 0x00, 0x42}));
    recorder_[1]->take();
    const uint8_t ack[] = {MDB_ACK};
    ASSERT_TRUE(host_.BulkWrite(6, ack, 1));  // the host acknowledges itself
    const auto sent = wait_sends(1, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 0x000);
}

}  // namespace
}  // namespace vendlink::sim::test
