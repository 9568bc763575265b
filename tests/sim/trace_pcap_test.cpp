// MDB captures: what the writer puts in the file, that reading it back
// gives the same messages and lines, and that bad files give errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/trace/mdb_decoder.h"
#include "sim/trace/pcap.h"
#include "sim/trace/trace_monitor.h"

namespace vendlink::sim {
namespace {

constexpr uint64_t kBaseUs = 1'700'000'000'000'000;  // Nov 2023, in microseconds

struct WireChar {
    LineDir dir;
    SerialChar c;
    bool is_break = false;
    uint64_t break_end = 0;
};

// MDB traffic as the bus carries it (see trace_mdb_test.cpp for the same
// idea with more cases).
class Wire {
public:
    Wire &command(std::vector<uint8_t> bytes) {
        bytes.push_back(mdb_checksum(bytes.data(), bytes.size()));
        for (size_t i = 0; i < bytes.size(); ++i) put(LineDir::down, bytes[i], i == 0);
        return pause(bus_us(1000));
    }
    Wire &answer(std::vector<uint8_t> bytes, uint8_t checksum_error = 0) {
        bytes.push_back(
            static_cast<uint8_t>(mdb_checksum(bytes.data(), bytes.size()) + checksum_error));
        for (size_t i = 0; i < bytes.size(); ++i) put(LineDir::up, bytes[i], i + 1 == bytes.size());
        return pause(bus_us(1000));
    }
    Wire &peripheral_lone(uint8_t b) {
        put(LineDir::up, b, true);
        return pause(bus_us(1000));
    }
    Wire &controller_lone(uint8_t b) {
        put(LineDir::down, b, false);
        return pause(bus_us(3000));
    }
    Wire &bus_reset(uint64_t length) {
        chars.push_back({LineDir::down, SerialChar{0, now, 0}, true, now + length});
        now += length;
        return pause(bus_ms(200));
    }
    Wire &put(LineDir dir, uint8_t byte, bool ninth) {
        chars.push_back(
            {dir, SerialChar{static_cast<uint16_t>(byte | (ninth ? 0x100 : 0)), now, kBusBit9600}});
        now += char_clocks();
        return *this;
    }
    Wire &pause(uint64_t clocks) {
        now += clocks;
        return *this;
    }
    void feed(BusMonitor &m) const {
        for (const WireChar &w : chars) {
            if (w.is_break) {
                m.on_line_break(w.c.start_clock, w.break_end);
            } else {
                m.on_line_char(w.dir, w.c);
            }
        }
    }

    uint64_t now = bus_us(1500);
    std::vector<WireChar> chars;
};

// A session with every kind of packet: reset, commands and answers,
// lone bytes both ways, a retry, a bad checksum.
Wire session() {
    Wire w;
    w.bus_reset(bus_ms(150));
    w.command({0x09}).answer({0x02, 0x19, 0x78, 0x01, 0x02, 0x00, 0x0F, 0x0A, 0x14, 0x32, 0x64, 0,
                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0});
    w.controller_lone(kMdbAck);
    w.command({0x0B}).answer({0x42, 0x00}, 1);
    w.controller_lone(kMdbRet);
    w.answer({0x42, 0x00});
    w.controller_lone(kMdbAck);
    w.command({0x14, 0x01}).peripheral_lone(kMdbAck);
    w.command({0x12}).answer({0x03, 0x01, 0xF4});
    w.controller_lone(kMdbAck);
    w.command({0x13, 0x00, 0x00, 0x96, 0x00, 0x03}).peripheral_lone(kMdbAck);
    w.command({0x12}).answer({0x05, 0x00, 0x96});
    w.controller_lone(kMdbAck);
    w.command({0x35, 0x01}).peripheral_lone(kMdbNak);
    w.command({0x33});
    return w;
}

std::string temp_path(const char *name) {
    return ::testing::TempDir() + "trace_pcap_test_" + std::to_string(::getpid()) + "_" + name +
           ".pcap";
}

std::vector<uint8_t> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

std::vector<TraceLine> decode_all(const std::vector<MdbMessage> &messages) {
    MdbDecoder decoder;
    std::vector<TraceLine> lines;
    for (const MdbMessage &m : messages) lines.push_back({m.start_clock, decoder.decode(m)});
    return lines;
}

std::vector<std::string> formatted(const std::vector<TraceLine> &lines) {
    std::vector<std::string> out;
    for (const TraceLine &l : lines) out.push_back(format_trace_line(l));
    return out;
}

TEST(Pcap, RoundTripGivesTheSameMessagesAndLines) {
    const std::string path = temp_path("round_trip");
    const Wire wire = session();

    std::vector<MdbMessage> live;
    MdbFramer framer([&](const MdbMessage &m) { live.push_back(m); });
    TraceMonitor monitor(BusKind::mdb);
    PcapWriter writer;
    ASSERT_TRUE(writer.open(path, kBaseUs)) << writer.error();
    wire.feed(monitor);
    wire.feed(writer);
    for (const WireChar &w : wire.chars) {
        if (w.is_break) {
            framer.on_break(w.c.start_clock, w.break_end);
        } else {
            framer.on_char(w.dir, w.c);
        }
    }
    framer.flush();
    monitor.flush();
    writer.close();
    EXPECT_EQ(writer.error(), "");
    EXPECT_EQ(writer.packets_written(), live.size());

    PcapReader reader;
    ASSERT_TRUE(reader.read_file(path)) << reader.error();
    EXPECT_EQ(reader.link_type(), kPcapLinkTypeMdb);
    std::vector<MdbMessage> read;
    std::string error;
    ASSERT_TRUE(pcap_to_mdb_messages(reader.packets(), kBaseUs, &read, &error)) << error;

    ASSERT_EQ(read.size(), live.size());
    for (size_t i = 0; i < live.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i].dir, live[i].dir);
        EXPECT_EQ(read[i].address, live[i].address);
        EXPECT_EQ(read[i].bytes, live[i].bytes);
        EXPECT_EQ(read[i].lone, live[i].lone);
        EXPECT_EQ(read[i].checksum_ok, live[i].checksum_ok);
        EXPECT_EQ(read[i].bus_reset, live[i].bus_reset);
        // Timestamps keep microseconds.
        EXPECT_EQ(read[i].start_clock, live[i].start_clock / 48 * 48);
    }
    const std::vector<std::string> monitor_lines = formatted(monitor.take_lines());
    EXPECT_EQ(formatted(decode_all(read)), monitor_lines);
    ASSERT_EQ(monitor_lines.size(), 22u);
    EXPECT_EQ(monitor_lines[0], "     1.500 ms  bus reset");
    std::remove(path.c_str());
}

TEST(Pcap, PacketsFollowTheMdbCaptureFormat) {
    const std::string path = temp_path("format");
    PcapWriter writer;
    ASSERT_TRUE(writer.open(path, kBaseUs + 250'000));
    Wire wire;
    wire.now = bus_us(1'000'001);  // 1.000001 s after the base
    wire.bus_reset(bus_ms(100));
    wire.command({0x0B}).answer({0x0B});
    wire.controller_lone(kMdbAck);
    wire.command({0x0B}).peripheral_lone(kMdbAck);
    wire.feed(writer);
    writer.close();

    const std::vector<uint8_t> f = file_bytes(path);
    const std::vector<uint8_t> header = {0xD4, 0xC3, 0xB2, 0xA1, 2,    0, 4, 0,    0,    0, 0, 0, 0,
                                         0,    0,    0,    0xFF, 0xFF, 0, 0, 0x2C, 0x01, 0, 0};
    ASSERT_GE(f.size(), header.size());
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 24), header);

    PcapReader reader;
    ASSERT_TRUE(reader.read_buffer(f.data(), f.size())) << reader.error();
    const std::vector<std::vector<uint8_t>> expected = {
        {0, 0xFD},              // bus reset
        {0, 0xFF, 0x0B, 0x0B},  // POLL
        {0, 0xFE, 0x08, 0x0B, 0x0B},
        {0, 0xFF, 0x00},  // the controller's ACK
        {0, 0xFF, 0x0B, 0x0B},
        {0, 0xFE, 0x08, 0x00},  // the changer's ACK
    };
    ASSERT_EQ(reader.packets().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reader.packets()[i].data, expected[i]) << i;
        EXPECT_EQ(reader.packets()[i].original_length, expected[i].size()) << i;
    }
    // Base + bus clock: 1'700'000'000.250000 s + 1.000001 s.
    EXPECT_EQ(reader.packets()[0].timestamp_ns, (kBaseUs + 1'250'001) * 1000);
    std::remove(path.c_str());
}

TEST(Pcap, AnInterruptedCaptureIsReadableUpToItsLastPacket) {
    const std::string path = temp_path("interrupted");
    PcapWriter writer;
    ASSERT_TRUE(writer.open(path, kBaseUs));
    Wire wire;
    wire.command({0x0B}).peripheral_lone(kMdbAck);
    wire.command({0x0B}).answer({0x0B});
    wire.feed(writer);
    // Still open: every packet so far is already in the file.
    PcapReader reader;
    ASSERT_TRUE(reader.read_file(path)) << reader.error();
    EXPECT_EQ(reader.packets().size(), 4u);

    // A record cut in the middle (the program died in a write): the
    // packets before it remain.
    std::vector<uint8_t> f = file_bytes(path);
    f.resize(f.size() - 2);
    EXPECT_FALSE(reader.read_buffer(f.data(), f.size()));
    EXPECT_NE(reader.error().find("runs past the end"), std::string::npos) << reader.error();
    EXPECT_EQ(reader.packets().size(), 3u);
    writer.close();
    std::remove(path.c_str());
}

TEST(Pcap, WriterReportsOpenAndWriteErrors) {
    PcapWriter writer;
    EXPECT_FALSE(writer.open("/nonexistent-directory/capture.pcap"));
    EXPECT_NE(writer.error().find("cannot create /nonexistent-directory/capture.pcap"),
              std::string::npos)
        << writer.error();
    EXPECT_FALSE(writer.is_open());
    // Characters without an open file go nowhere.
    Wire wire;
    wire.command({0x0B});
    wire.feed(writer);
    writer.flush();
    EXPECT_EQ(writer.packets_written(), 0u);

    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    EXPECT_FALSE(writer.open("/dev/full"));
    EXPECT_NE(writer.error().find("cannot write the header"), std::string::npos) << writer.error();
    EXPECT_FALSE(writer.is_open());
}

// ---- bad files ----

void put32(std::vector<uint8_t> &v, uint32_t x, bool big_endian = false) {
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (big_endian ? 24 - 8 * i : 8 * i)));
}

std::vector<uint8_t> file_header(uint32_t magic = 0xA1B2C3D4, uint32_t link = 300,
                                 uint32_t snaplen = 65535, bool big_endian = false,
                                 uint16_t major = 2) {
    std::vector<uint8_t> v;
    put32(v, magic, big_endian);
    put32(v, big_endian ? (uint32_t{major} << 16 | 4) : (uint32_t{4} << 16 | major), big_endian);
    put32(v, 0, big_endian);
    put32(v, 0, big_endian);
    put32(v, snaplen, big_endian);
    put32(v, link, big_endian);
    return v;
}

std::vector<uint8_t> record(std::vector<uint8_t> data, uint32_t seconds = 100,
                            uint32_t fraction = 5, bool big_endian = false,
                            std::optional<uint32_t> incl = {}, std::optional<uint32_t> orig = {}) {
    std::vector<uint8_t> v;
    put32(v, seconds, big_endian);
    put32(v, fraction, big_endian);
    put32(v, incl.value_or(static_cast<uint32_t>(data.size())), big_endian);
    put32(v, orig.value_or(static_cast<uint32_t>(data.size())), big_endian);
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Pcap, MalformedFilesGiveErrorsNotCrashes) {
    const std::vector<uint8_t> poll = {0, 0xFF, 0x0B, 0x0B};
    struct Case {
        const char *name;
        std::vector<uint8_t> file;
        const char *error;  // a part of the message
        size_t packets;     // read before the fault
    };
    const std::vector<uint8_t> good = file_header() + record(poll);
    const Case cases[] = {
        {"empty", {}, "shorter than the 24-byte file header", 0},
        {"truncated_header", std::vector<uint8_t>(good.begin(), good.begin() + 10),
         "shorter than the 24-byte", 0},
        {"wrong_magic", file_header(0x0A0D0D0A) + record(poll), "magic 0x0A0D0D0A", 0},
        {"wrong_link_type", file_header(0xA1B2C3D4, 1) + record(poll), "link type 1, expected 300",
         0},
        {"wrong_version", file_header(0xA1B2C3D4, 300, 65535, false, 3),
         "unsupported pcap version 3.4", 0},
        {"snaplen_zero", file_header(0xA1B2C3D4, 300, 0), "snapshot length 0", 0},
        {"snaplen_huge", file_header(0xA1B2C3D4, 300, 0xFFFFFFFF), "snapshot length 4294967295", 0},
        {"record_header_cut", good + std::vector<uint8_t>(8, 0),
         "packet 1 at byte 44: record header cut off", 1},
        {"record_longer_than_file", good + record(poll, 1, 0, false, 40, 40),
         "record of 40 bytes runs past the end", 1},
        {"huge_incl_len", file_header() + record(poll, 1, 0, false, 0xFFFFFFF0, 0xFFFFFFF0),
         "captured length 4294967280 exceeds the snapshot length", 0},
        {"incl_above_orig", file_header() + record(poll, 1, 0, false, 4, 2),
         "exceeds the original length 2", 0},
        {"bad_microseconds", file_header() + record(poll, 1, 1'000'000),
         "timestamp fraction 1000000", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PcapReader reader;
        EXPECT_FALSE(reader.read_buffer(c.file.data(), c.file.size()));
        EXPECT_NE(reader.error().find(c.error), std::string::npos) << reader.error();
        EXPECT_EQ(reader.packets().size(), c.packets);
    }
    PcapReader reader;
    EXPECT_FALSE(reader.read_file(temp_path("does_not_exist")));
    EXPECT_NE(reader.error().find("cannot open"), std::string::npos);
    EXPECT_FALSE(reader.read_buffer(nullptr, 0));
    // Any link type when asked for none in particular.
    PcapReader any(0);
    const std::vector<uint8_t> ethernet = file_header(0xA1B2C3D4, 1) + record(poll);
    EXPECT_TRUE(any.read_buffer(ethernet.data(), ethernet.size())) << any.error();
}

TEST(Pcap, ReadsBothByteOrdersAndNanosecondFiles) {
    const std::vector<uint8_t> poll = {0, 0xFF, 0x0B, 0x0B};
    struct Case {
        const char *name;
        std::vector<uint8_t> file;
        bool swapped, nanosecond;
        uint64_t timestamp_ns;
    };
    const Case cases[] = {
        {"little_micro", file_header() + record(poll, 7, 123456), false, false, 7'123'456'000},
        {"big_micro", file_header(0xA1B2C3D4, 300, 65535, true) + record(poll, 7, 123456, true),
         true, false, 7'123'456'000},
        {"little_nano", file_header(0xA1B23C4D) + record(poll, 7, 123456789), false, true,
         7'123'456'789},
        {"big_nano", file_header(0xA1B23C4D, 300, 65535, true) + record(poll, 7, 123456789, true),
         true, true, 7'123'456'789},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PcapReader reader;
        ASSERT_TRUE(reader.read_buffer(c.file.data(), c.file.size())) << reader.error();
        EXPECT_EQ(reader.swapped(), c.swapped);
        EXPECT_EQ(reader.nanosecond(), c.nanosecond);
        ASSERT_EQ(reader.packets().size(), 1u);
        EXPECT_EQ(reader.packets()[0].timestamp_ns, c.timestamp_ns);
        EXPECT_EQ(reader.packets()[0].data, poll);
    }
}

TEST(Pcap, MalformedPacketsAreSkippedAndNamed) {
    auto packet = [](std::vector<uint8_t> data, uint64_t us) {
        PcapPacket p;
        p.timestamp_ns = (kBaseUs + us) * 1000;
        p.data = std::move(data);
        return p;
    };
    const std::vector<PcapPacket> packets = {
        packet({0, 0xFF, 0x0B, 0x0B}, 10), packet({0}, 20),
        packet({1, 0xFF, 0x0B, 0x0B}, 30), packet({0, 0x42, 0x01}, 40),
        packet({0, 0xFE, 0x08}, 50),       packet({0, 0xFF}, 60),
        packet({0, 0xFE, 0x08, 0x00}, 70),
    };
    std::vector<MdbMessage> out;
    std::string error;
    EXPECT_FALSE(pcap_to_mdb_messages(packets, kBaseUs, &out, &error));
    EXPECT_EQ(error, "packet 1: shorter than version and event bytes");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].start_clock, bus_us(10));
    EXPECT_EQ(out[0].address, 0x08);
    EXPECT_TRUE(out[0].checksum_ok);
    EXPECT_EQ(out[1].dir, LineDir::up);
    EXPECT_TRUE(out[1].lone);
    EXPECT_EQ(out[1].address, 0x08);
}

TEST(Pcap, CutOrCorruptedFilesNeverCrashTheReader) {
    // A real capture, cut at every length and with single bytes changed.
    const std::string path = temp_path("fuzz");
    PcapWriter writer;
    ASSERT_TRUE(writer.open(path, kBaseUs));
    session().feed(writer);
    writer.close();
    const std::vector<uint8_t> f = file_bytes(path);
    std::remove(path.c_str());
    ASSERT_GT(f.size(), 200u);

    size_t whole = 0;
    for (size_t n = 0; n <= f.size(); ++n) {
        PcapReader reader;
        const std::vector<uint8_t> cut(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
        const bool ok = reader.read_buffer(cut.data(), cut.size());
        EXPECT_EQ(ok, reader.error().empty()) << n;
        if (ok) ++whole;
    }
    // Only the cuts at record boundaries (and the header alone) are whole.
    EXPECT_EQ(whole, writer.packets_written() + 1);

    uint32_t seed = 7;
    for (int i = 0; i < 3000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        std::vector<uint8_t> bad = f;
        bad[(seed >> 8) % bad.size()] = static_cast<uint8_t>(seed >> 24);
        PcapReader reader;
        if (reader.read_buffer(bad.data(), bad.size())) {
            std::vector<MdbMessage> messages;
            std::string error;
            pcap_to_mdb_messages(reader.packets(), kBaseUs, &messages, &error);
            for (const MdbMessage &m : messages) EXPECT_LE(m.bytes.size(), kMdbMaxMessage);
            decode_all(messages);
        }
    }
}

}  // namespace
}  // namespace vendlink::sim
