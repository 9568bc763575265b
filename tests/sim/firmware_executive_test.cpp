// The real firmware's Executive engines in an emulated box: 9-bit
// characters with even parity; a scripted payment master on UART 0 (the
// box as vending machine), a scripted vending machine on UART 1 (the box
// as payment master).
#include "support/firmware_box.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;
using FirmwareExecutive = FirmwareBoxTest;

bool even_parity(const SerialChar &c) {
    return ((__builtin_popcount(c.value & 0xFF) + ((c.value >> 8) & 1)) & 1) == 0;
}

TEST_F(FirmwareExecutive, SlaveAnswersStatusAndPriceWithParity) {
    select(MODE_EXE_SLAVE);
    peer_send(0, {with_even_parity(0x31)});  // status inquiry
    auto sent = wait_sends(0, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value & 0xFF, 0x40);  // the default status
    EXPECT_TRUE(even_parity(sent[0]));

    const uint8_t price[] = {1, 0x19};
    ASSERT_TRUE(host_.BulkWrite(1, price, 2));
    std::this_thread::sleep_for(5ms);
    peer_send(0, {with_even_parity(0x32)}, kBit9600, 3 * kClocksPerMs);
    sent = wait_sends(0, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value & 0xFF, 0x19);
    EXPECT_TRUE(even_parity(sent[0]));
}

TEST_F(FirmwareExecutive, SlaveAnswersAParityErrorWithFF) {
    select(MODE_EXE_SLAVE);
    peer_send(0, {static_cast<uint16_t>(with_even_parity(0x31) ^ 0x100)});  // wrong ninth bit
    const auto sent = wait_sends(0, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value & 0xFF, 0xFF);
}

TEST_F(FirmwareExecutive, SlaveForwardsAVendRequest) {
    select(MODE_EXE_SLAVE);
    peer_send(0, {with_even_parity(0x33)});
    EXPECT_EQ(read_pipe(1), Bytes{0x03});
    EXPECT_TRUE(box_sends(0, 30ms).empty());  // no answer until the host gives one
    const uint8_t vended[] = {3, 0x00};
    ASSERT_TRUE(host_.BulkWrite(1, vended, 2));
    std::this_thread::sleep_for(5ms);
    peer_send(0, {with_even_parity(0x33)}, kBit9600, 3 * kClocksPerMs);
    const auto sent = wait_sends(0, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value & 0xFF, 0x00);
}

TEST_F(FirmwareExecutive, MasterReportsTheAnswerToItsLastByte) {
    select(MODE_EXE_MASTER);
    recorder_[1]->reply_after(1, {with_even_parity(0x00)}, kClocksPerMs / 2, kBit9600);
    const uint8_t status[] = {0x31};
    ASSERT_TRUE(host_.BulkWrite(6, status, 1));
    EXPECT_EQ(read_pipe(6), (Bytes{0x00, 0x31}));
    const auto sent = recorder_[1]->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(even_parity(sent[0]));
}

TEST_F(FirmwareExecutive, MasterReportsASilentSlave) {
    select(MODE_EXE_MASTER);
    const uint8_t status[] = {0x31};
    ASSERT_TRUE(host_.BulkWrite(6, status, 1));
    EXPECT_EQ(read_pipe(6), Bytes{LINK_NO_ANSWER_EXE});
}

}  // namespace
}  // namespace vendlink::sim::test
