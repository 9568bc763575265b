#include <gtest/gtest.h>

#include "device/link_protocol.h"

using namespace vendlink;

TEST(LinkProtocol, AnswerTimerPackets) {
    struct Case {
        uint32_t ms;
        std::array<uint8_t, 5> packet;
    } cases[] = {
        {5, {4, 0, 0, 0xB1, 0xDF}},  {16, {4, 0, 0, 0x05, 0xFF}},
        {17, {4, 0, 0, 0x00, 0x00}},  // beyond the timer: its longest, 16.384 ms
        {1, {4, 0, 0, 0xF0, 0x5F}},  {1000, {4, 0, 0, 0x00, 0x00}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(link::set_timer_packet(c.ms, 0), c.packet) << c.ms << " ms";
    // The slave end-of-message value rides along unchanged: the firmware's
    // own 2.0 ms unless the box has another.
    EXPECT_EQ(link::set_timer_packet(5), (std::array<uint8_t, 5>{4, 0xE0, 0xBF, 0xB1, 0xDF}));
    EXPECT_EQ(link::set_timer_packet(5, 0x1234), (std::array<uint8_t, 5>{4, 0x12, 0x34, 0xB1, 0xDF}));
}

TEST(LinkProtocol, StartAndStopPacketsOfEachRole) {
    struct Case {
        uint8_t mode;
        uint32_t pipe;
    } cases[] = {{MODE_MDB_MASTER, 6},         {MODE_EXE_MASTER, 6},
                 {MODE_EXE_SLAVE, 1},          {MODE_MDB_CHANGER_SLAVE, 3},
                 {MODE_MDB_CASHLESS_SLAVE, 1}, {MODE_MDB_BILL_SLAVE, 2}};
    for (const auto &c : cases) {
        EXPECT_EQ(link::select_mode_packet(c.mode), (std::array<uint8_t, 2>{2, c.mode}));
        EXPECT_EQ(link::stop_packet(c.mode), (std::array<uint8_t, 3>{3, c.mode, 0xAA}));
        EXPECT_EQ(link::data_pipe(c.mode), c.pipe);
    }
}

TEST(LinkProtocol, ChecksumIsTheSumModulo256) {
    const uint8_t poll[] = {0x0B};
    EXPECT_EQ(link::mdb_checksum(poll, 1), 0x0B);
    const uint8_t wrap[] = {0xFF, 0x02, 0x80};
    EXPECT_EQ(link::mdb_checksum(wrap, 3), 0x81);
    EXPECT_EQ(link::mdb_checksum(nullptr, 0), 0);
}
