// MDB bus captures in the classic pcap format, link type 300 (MDB), which
// Wireshark's MDB dissector reads.  Each packet is one framed message:
//   [0, 0xFF, address+command, data..., checksum]  controller to peripheral
//   [0, 0xFF, byte]                                 controller's lone ACK/RET/NAK
//   [0, 0xFE, address, data..., checksum]           peripheral to controller
//   [0, 0xFE, address, byte]                        peripheral's lone ACK/NAK
//   [0, 0xFD]                                       bus reset
// (byte 0 is the format version).  Timestamps are a wall-clock base plus
// the bus clock (48 MHz) of the message's first character.
//
// What a capture does not keep: the framer's flags (missing address byte,
// missing end mark, overflow, collision), the end clocks and the length of
// a reset's break.  Everything a decoded line shows apart from these comes
// back the same from the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/trace/mdb_framer.h"

namespace vendlink::sim {

constexpr uint32_t kPcapLinkTypeMdb = 300;
constexpr uint32_t kPcapSnaplen = 65535;

constexpr uint8_t kPcapMdbVersion = 0;
constexpr uint8_t kPcapMdbFromController = 0xFF;
constexpr uint8_t kPcapMdbFromPeripheral = 0xFE;
constexpr uint8_t kPcapMdbBusReset = 0xFD;

// The packet body for `m` (format above); false for a message that has
// nothing to write (no bytes and no reset).  `out` holds at least
// kPcapMdbMaxPacket bytes.
constexpr size_t kPcapMdbMaxPacket = kMdbMaxMessage + 3;
bool pcap_mdb_packet(const MdbMessage &m, uint8_t *out, size_t *length);

// Microseconds since the Unix epoch, now.
uint64_t wall_clock_us();

// Writes the MDB messages it hears into a capture file.  Attach it to an
// MDB bus with Bus::add_monitor() after open().  Each packet is flushed to
// the file as soon as it is complete, so a program that stops at any point
// leaves a file that readers take up to its last whole packet.  A write
// error stops the capture and stays in error().
//
// Threads: the BusMonitor methods run on the bus's thread; open(),
// close(), flush(), error() and packets_written() may be called from any
// thread (the writer's own mutex, never the bus's lock).
class PcapWriter final : public BusMonitor {
public:
    PcapWriter();
    ~PcapWriter() override;
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;

    // Creates (truncates) `path` and writes the file header.  Bus clock 0
    // is stamped as `base_us` microseconds since the epoch (0: now).
    // False, with error(), when the file cannot be made.
    bool open(const std::string &path, uint64_t base_us = 0);
    // Writes the message still open, then closes the file.
    void close();
    bool is_open() const;

    // ---- BusMonitor (the bus's thread) ----
    void on_line_char(LineDir dir, const SerialChar &c) override;
    void on_line_break(uint64_t start, uint64_t end) override;
    void on_collision(LineDir dir, uint64_t clock) override;

    // See MdbFramer::flush(): ends a message the silence has closed.
    void flush(uint64_t clock = UINT64_MAX);

    // Empty while all is well; the first failure otherwise.
    std::string error() const;
    uint64_t packets_written() const;
    uint64_t base_us() const;

private:
    void write_message(const MdbMessage &m);
    void fail(const std::string &what, int err);

    mutable std::mutex mutex_;
    MdbFramer framer_;
    std::FILE *file_ = nullptr;
    std::string path_;
    std::string error_;
    uint64_t base_us_ = 0;
    uint64_t packets_ = 0;
};

struct PcapPacket {
    uint64_t timestamp_ns = 0;  // since the epoch
    uint32_t original_length = 0;
    std::vector<uint8_t> data;  // the captured bytes (incl_len of them)
};

// Reads a whole capture.  Checks everything before trusting it: the magic
// (microsecond or nanosecond timestamps, either byte order), the version,
// the link type, the snapshot length, and every record header against the
// snapshot length and the bytes that are really there.  On a bad file it
// returns false with error() saying what and where; packets() keeps the
// records read before the fault (a capture cut off in the middle still
// gives what it has).
class PcapReader {
public:
    // Files larger than this are refused rather than read into memory.
    static constexpr size_t kMaxFileBytes = size_t{256} << 20;
    // Snapshot lengths above this are taken as a corrupt header.
    static constexpr uint32_t kMaxSnaplen = 262'144;

    // `link_type`: the one expected (0: any).
    explicit PcapReader(uint32_t link_type = kPcapLinkTypeMdb) : expected_link_type_(link_type) {}

    bool read_file(const std::string &path);
    bool read_buffer(const uint8_t *data, size_t size);

    const std::vector<PcapPacket> &packets() const { return packets_; }
    const std::string &error() const { return error_; }
    uint32_t link_type() const { return link_type_; }
    uint32_t snaplen() const { return snaplen_; }
    bool nanosecond() const { return nanosecond_; }
    bool swapped() const { return swapped_; }

private:
    bool fail(const std::string &what);

    uint32_t expected_link_type_;
    std::vector<PcapPacket> packets_;
    std::string error_;
    uint32_t link_type_ = 0;
    uint32_t snaplen_ = 0;
    bool nanosecond_ = false;
    bool swapped_ = false;
};

// Turns MDB packets back into messages (bus clock = (timestamp - base_us)
// at 48 MHz; end clocks are estimated at 9600 baud), so that MdbDecoder
// gives the same lines as it did live.  A malformed packet (too short,
// unknown version or event) is skipped; the return is false and `error`
// names the first one.
bool pcap_to_mdb_messages(const std::vector<PcapPacket> &packets, uint64_t base_us,
                          std::vector<MdbMessage> *out, std::string *error);

}  // namespace vendlink::sim
