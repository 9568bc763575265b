// The real firmware's Executive engines in an emulated box: 9-bit
// characters with even parity; a scripted payment master on UART 0 (the
// box as vending machine), a scripted vending machine on UART 1 (the box
// as payment master).
#include <initializer_list>
#include <vector>

#include "support/firmware_box.h"

namespace vendlink::sim::test {
namespace {

using namespace std::chrono_literals;
class FirmwareExecutive : public FirmwareBoxTest {
protected:
    // The payment device's bytes on UART 0 with even parity, one at a time
    // with room for the box's answer to each, as a master waits for it;
    // returns the end of the last.
    uint64_t payment_sends(const std::vector<uint8_t> &bytes) {
        uint64_t end = 0;
        for (uint8_t b : bytes) end = peer_send(0, {with_even_parity(b)}, kBit9600, 2 * kClocksPerMs);
        return end;
    }
};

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
    const auto sent = wait_sends(0, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value & 0xFF, 0x00);
}

// A credit block as the payment device sends it, and as the host reads it.
std::vector<uint8_t> credit_block(uint8_t first) {
    std::vector<uint8_t> b{0x38};
    for (uint8_t i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(0x20 | ((first + i) & 0x0F)));
    b.push_back(0x39);
    return b;
}
Bytes forwarded_block(uint8_t first) {
    const auto b = credit_block(first);
    Bytes p{0x02};
    p.insert(p.end(), b.begin() + 1, b.end() - 1);
    return p;
}
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The payment device's bytes while the host reads nothing: what the box
// answers them, and then the packets the host reads, in order.
struct SlaveWhileTheHostIsLate {
    const char *name;
    std::vector<uint8_t> bus;
    Bytes answers;
    std::vector<Bytes> packets;
};

TEST_F(FirmwareExecutive, SlaveLosesNothingWhileTheHostHasNotReadThePacketBefore) {
    const std::vector<uint8_t> vend{0x33};
    const Bytes ack10(10, 0x00);
    const SlaveWhileTheHostIsLate cases[] = {
        {"a vend after a credit block", concat({credit_block(1), vend}), ack10,
         {forwarded_block(1), {0x03}}},
        {"a credit block after a vend", concat({vend, credit_block(2)}), ack10,
         {{0x03}, forwarded_block(2)}},
        {"a credit block after a credit block", concat({credit_block(3), credit_block(4)}),
         Bytes(20, 0x00), {forwarded_block(3), forwarded_block(4)}},
        // The payment device waits for one answer: the host hears of one vend.
        {"a vend again before the host read the first", concat({vend, vend}), {}, {{0x03}}},
    };
    select(MODE_EXE_SLAVE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t end = payment_sends(c.bus);
        EXPECT_EQ(values(wait_sends(0, c.answers.size())), c.answers);
        ASSERT_TRUE(wait_clock(end + 2 * kClocksPerMs));
        EXPECT_TRUE(recorder_[0]->take().empty());  // nothing for the vends
        for (const Bytes &p : c.packets) EXPECT_EQ(read_pipe(1), p);
        EXPECT_EQ(poll_pipe(1, 50), Bytes{});
    }
}

// One finished block can wait beside the one the host has not read: the
// bytes of a third are refused, and taken when the payment device sends
// them again after the host has read the first.
TEST_F(FirmwareExecutive, SlaveRefusesABlockWhileTwoWaitForTheHost) {
    select(MODE_EXE_SLAVE);
    uint64_t end = payment_sends(concat({credit_block(1), credit_block(2), credit_block(3)}));
    Bytes answers(20, 0x00);
    answers.insert(answers.end(), 10, 0xFF);
    EXPECT_EQ(values(wait_sends(0, answers.size())), answers);
    ASSERT_TRUE(wait_clock(end + 2 * kClocksPerMs));

    EXPECT_EQ(read_pipe(1), forwarded_block(1));
    end = payment_sends(credit_block(3));
    EXPECT_EQ(values(wait_sends(0, 10)), Bytes(10, 0x00));
    ASSERT_TRUE(wait_clock(end + 2 * kClocksPerMs));
    EXPECT_EQ(read_pipe(1), forwarded_block(2));
    EXPECT_EQ(read_pipe(1), forwarded_block(3));
    EXPECT_EQ(poll_pipe(1, 50), Bytes{});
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
