// The I2C master driven through I2CS/I2DAT the way the firmware does it,
// with the serial EEPROM at 0xA0 on the bus.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/periph_harness.h"

namespace vendlink::sim {
namespace {

using test::PeriphBench;

constexpr uint8_t kStart = I2c::kStart, kStop = I2c::kStop, kLastRd = I2c::kLastRd,
                  kBerr = I2c::kBerr, kAck = I2c::kAck, kDone = I2c::kDone;

// A program's view of the controller: every access 40 clocks after the
// previous one, waits that jump to the controller's next event.
struct Master {
    explicit Master(PeriphBench &bench) : b(bench) {}

    void cs(uint8_t v) { b.xwrite(step(), I2c::kI2cs, v); }
    void dat(uint8_t v) { b.xwrite(step(), I2c::kI2dat, v); }
    uint8_t rd() { return b.xread(step(), I2c::kI2dat); }
    uint8_t status() { return b.xread(t, I2c::kI2cs); }
    uint64_t step() { return t += 40; }
    void wait(uint8_t bit, bool until_set) {
        for (int i = 0; i < 4 && bool(status() & bit) != until_set; ++i)
            t = std::max(t, b.core.next);
        ASSERT_EQ(bool(status() & bit), until_set) << "bit " << int(bit);
    }
    void wait_done() { wait(kDone, true); }
    void wait_stop() { wait(kStop, false); }
    bool address(uint8_t a) {
        cs(kStart);
        dat(a);
        wait_done();
        return status() & kAck;
    }
    // Word address, then data; false when a byte was not acknowledged.
    bool write(uint8_t word, const std::vector<uint8_t> &data) {
        bool ok = address(0xA0);
        if (ok) {
            dat(word);
            wait_done();
            for (uint8_t v : data) {
                dat(v);
                wait_done();
                ok = ok && (status() & kAck);
            }
        }
        cs(kStop);
        wait_stop();
        return ok;
    }
    // Random read of n >= 1 bytes: LASTRD before the last byte, STOP
    // before reading it.
    std::vector<uint8_t> read(uint8_t word, size_t n) {
        std::vector<uint8_t> out;
        if (!address(0xA0)) return out;
        dat(word);
        wait_done();
        if (!address(0xA1)) return out;
        if (n == 1) cs(kLastRd);
        rd();  // dummy: starts the first byte
        for (size_t i = 0; i < n; ++i) {
            wait_done();
            if (i + 2 == n) cs(kLastRd);
            if (i + 1 == n) cs(kLastRd | kStop);
            out.push_back(rd());
        }
        wait_stop();
        return out;
    }

    PeriphBench &b;
    uint64_t t = 0;
};

TEST(PeriphI2c, ByteTakesNinetyMicrosecondsThenDoneAckAndInterrupt) {
    PeriphBench b;
    Master m(b);
    m.cs(kStart);
    const uint64_t sent = m.step();
    b.set.xdata_write(I2c::kI2dat, 0xA0, sent);
    EXPECT_EQ(b.xread(sent + 4319, I2c::kI2cs) & (kDone | kAck), 0);
    EXPECT_FALSE(b.raw(sfr::EXIF) & I2c::kI2cInt);
    EXPECT_EQ(b.xread(sent + 4320, I2c::kI2cs) & (kDone | kAck), kDone | kAck);
    EXPECT_TRUE(b.raw(sfr::EXIF) & I2c::kI2cInt);
}

TEST(PeriphI2c, WriteThenReadBackWithPageAndAddressWrap) {
    PeriphBench b;
    Master m(b);
    ASSERT_TRUE(m.write(0x0E, {0x11, 0x22, 0x33, 0x44}));  // 0x0E 0x0F 0x00 0x01
    Eeprom &e = b.set.eeprom();
    EXPECT_EQ(e.contents()[0x0E], 0xFF);  // still in the write cycle
    b.core.run_to(b.set, m.t + Eeprom::kWriteCycleClocks);
    EXPECT_EQ(e.write_cycles(), 1u);
    EXPECT_EQ(e.contents()[0x0E], 0x11);
    EXPECT_EQ(e.contents()[0x0F], 0x22);
    EXPECT_EQ(e.contents()[0x00], 0x33);
    EXPECT_EQ(e.contents()[0x01], 0x44);
    EXPECT_EQ(e.contents()[0x10], 0xFF);

    m.t = b.core.now;
    EXPECT_EQ(m.read(0x0E, 2), (std::vector<uint8_t>{0x11, 0x22}));
    e.contents()[0xFF] = 0x5A;
    EXPECT_EQ(m.read(0xFF, 3), (std::vector<uint8_t>{0x5A, 0x33, 0x44}));
    EXPECT_EQ(m.read(0x01, 1), (std::vector<uint8_t>{0x44}));
    EXPECT_EQ(b.set.i2c().bus_errors(), 0u);
}

TEST(PeriphI2c, NoFurtherByteAfterLastRd) {
    PeriphBench b;
    Master m(b);
    b.set.eeprom().contents()[0x20] = 0x77;
    ASSERT_TRUE(m.address(0xA0));
    m.dat(0x20);
    m.wait_done();
    ASSERT_TRUE(m.address(0xA1));
    m.cs(kLastRd);
    m.rd();
    m.wait_done();
    EXPECT_EQ(m.rd(), 0x77);  // the NAKed byte; nothing starts
    EXPECT_EQ(b.set.i2c().next_event(), I2c::kNever);
    EXPECT_EQ(m.status() & (kDone | kStop | kBerr), 0);
    EXPECT_EQ(m.rd(), 0x77);
    m.cs(kStop);
    EXPECT_TRUE(m.status() & kStop);
    m.wait_stop();
    EXPECT_FALSE(m.status() & kLastRd);
}

// The part answers nothing for 5 ms after the STOP that ends a write: the
// acknowledge of an address byte finishing one clock before the cycle's
// end is missing, one at the end is there.
struct BusyCase {
    int64_t ack_offset;  // the address byte's acknowledge, from the cycle's end
    bool ack;
};

class PeriphI2cBusy : public ::testing::TestWithParam<BusyCase> {};

TEST_P(PeriphI2cBusy, AddressNakedDuringTheWriteCycle) {
    PeriphBench b;
    Master m(b);
    ASSERT_TRUE(m.write(0x40, {0x01}));
    const uint64_t cycle_end = b.set.eeprom().next_event();
    ASSERT_NE(cycle_end, Eeprom::kNever);
    m.t = cycle_end + GetParam().ack_offset - I2c::kByteClocks - 80;
    EXPECT_EQ(m.address(0xA0), GetParam().ack);
    EXPECT_TRUE(m.status() & kDone);
    m.cs(kStop);
    m.wait_stop();
}

INSTANTIATE_TEST_SUITE_P(Edges, PeriphI2cBusy,
                         ::testing::Values(BusyCase{-200'000, false}, BusyCase{-1, false},
                                           BusyCase{0, true}, BusyCase{100, true}));

TEST(PeriphI2c, NobodyAtTheAddress) {
    PeriphBench b;
    Master m(b);
    EXPECT_FALSE(m.address(0xA4));
    m.dat(0x00);  // goes out, nobody answers
    m.wait_done();
    EXPECT_FALSE(m.status() & kAck);
    m.cs(kStop);
    m.wait_stop();
    EXPECT_EQ(b.set.eeprom().write_cycles(), 0u);
}

// A board without the part: nothing acknowledges its address, for a write
// or a read, and nothing is written; once fitted it answers again.
TEST(PeriphI2c, AnAbsentEepromAcknowledgesNothing) {
    PeriphBench b;
    Master m(b);
    Eeprom &e = b.set.eeprom();
    e.contents()[0x20] = 0x77;
    e.set_present(false);
    EXPECT_FALSE(m.write(0x20, {0x11}));
    EXPECT_TRUE(m.read(0x20, 1).empty());
    m.cs(kStop);
    m.wait_stop();
    EXPECT_FALSE(m.address(0xA1));
    m.cs(kStop);
    m.wait_stop();
    b.core.run_to(b.set, m.t + Eeprom::kWriteCycleClocks);
    EXPECT_EQ(e.write_cycles(), 0u);
    EXPECT_EQ(e.contents()[0x20], 0x77);
    EXPECT_EQ(b.set.i2c().bus_errors(), 0u);

    e.set_present(true);
    m.t = b.core.now;
    EXPECT_EQ(m.read(0x20, 1), (std::vector<uint8_t>{0x77}));
}

// Illegal sequences set BERR and change nothing else; START clears BERR.
TEST(PeriphI2c, BusErrors) {
    PeriphBench b;
    Master m(b);
    m.dat(0x12);  // no START
    EXPECT_TRUE(m.status() & kBerr);
    EXPECT_EQ(b.set.i2c().next_event(), I2c::kNever);

    m.cs(kStart);
    EXPECT_FALSE(m.status() & kBerr);
    m.dat(0xA1);
    m.dat(0x34);  // during the address byte
    EXPECT_TRUE(m.status() & kBerr);
    m.wait_done();
    EXPECT_TRUE(m.status() & kAck);
    m.dat(0x56);  // data written in a read transfer
    EXPECT_EQ(b.set.i2c().bus_errors(), 3u);
    EXPECT_EQ(b.set.i2c().next_event(), I2c::kNever);
    m.cs(kStop);
    m.wait_stop();
}

class PeriphEepromFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/periph_eeprom_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/eeprom.bin";
    }
    void TearDown() override {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    void write_file(size_t n, uint8_t value) {
        std::ofstream(path_, std::ios::binary) << std::string(n, static_cast<char>(value));
    }
    std::string dir_, path_;
};

TEST_F(PeriphEepromFile, MissingFileIsBlankAndWritesPersist) {
    {
        PeriphBench b;
        Eeprom &e = b.set.eeprom();
        e.fill(0x00);
        ASSERT_EQ(e.open(path_), Eeprom::Result::ok);
        EXPECT_EQ(e.contents()[0x80], 0xFF);
        Master m(b);
        ASSERT_TRUE(m.write(0x80, {0xC3, 0x3C}));
        std::ifstream missing(path_);
        EXPECT_FALSE(missing.good());  // not before the cycle ends
        b.core.run_to(b.set, m.t + Eeprom::kWriteCycleClocks);
        EXPECT_EQ(e.last_save(), Eeprom::Result::ok);
    }
    Eeprom again;
    ASSERT_EQ(again.open(path_), Eeprom::Result::ok);
    EXPECT_EQ(again.contents()[0x80], 0xC3);
    EXPECT_EQ(again.contents()[0x81], 0x3C);
    EXPECT_EQ(again.contents()[0x82], 0xFF);
}

TEST_F(PeriphEepromFile, BadFilesAreRefused) {
    Eeprom e;
    e.contents()[0] = 0x42;
    write_file(255, 0x00);
    EXPECT_EQ(e.open(path_), Eeprom::Result::bad_size);
    write_file(257, 0x00);
    EXPECT_EQ(e.open(path_), Eeprom::Result::bad_size);
    EXPECT_EQ(e.open(dir_), Eeprom::Result::io_error);
    EXPECT_EQ(e.contents()[0], 0x42);
    EXPECT_TRUE(e.path().empty());
    write_file(256, 0x99);
    EXPECT_EQ(e.open(path_), Eeprom::Result::ok);
    EXPECT_EQ(e.contents()[0], 0x99);
}

TEST_F(PeriphEepromFile, DirectoryGoneMakesTheSaveFail) {
    PeriphBench b;
    Eeprom &e = b.set.eeprom();
    ASSERT_EQ(e.open(path_), Eeprom::Result::ok);
    ASSERT_EQ(rmdir(dir_.c_str()), 0);
    Master m(b);
    ASSERT_TRUE(m.write(0x00, {0x01}));
    b.core.run_to(b.set, m.t + Eeprom::kWriteCycleClocks);
    EXPECT_EQ(e.last_save(), Eeprom::Result::io_error);
    EXPECT_EQ(e.contents()[0], 0x01);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
}

}  // namespace
}  // namespace vendlink::sim
