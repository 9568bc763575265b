#include "sim/trace/pcap.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vendlink::sim {

namespace {

constexpr uint32_t kMagicMicro = 0xA1B2C3D4;
constexpr uint32_t kMagicNano = 0xA1B23C4D;
constexpr size_t kFileHeaderBytes = 24;
constexpr size_t kRecordHeaderBytes = 16;
constexpr uint64_t kClocksPerUs = kBusClockHz / 1'000'000;

void put_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void put_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint32_t get32(const uint8_t *p, bool big_endian) {
    if (big_endian) {
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

uint16_t get16(const uint8_t *p, bool big_endian) {
    return static_cast<uint16_t>(big_endian ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
}

std::string describe_errno(int err) { return err != 0 ? std::strerror(err) : "unknown error"; }

bool is_lone_value(uint8_t b) { return b == kMdbAck || b == kMdbRet || b == kMdbNak; }

}  // namespace

uint64_t wall_clock_us() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

bool pcap_mdb_packet(const MdbMessage &m, uint8_t *out, size_t *length) {
    out[0] = kPcapMdbVersion;
    if (m.bus_reset) {
        out[1] = kPcapMdbBusReset;
        *length = 2;
        return true;
    }
    const size_t n = m.bytes.size() < kMdbMaxMessage ? m.bytes.size() : kMdbMaxMessage;
    if (n == 0) return false;
    size_t at = 2;
    if (m.dir == LineDir::down) {
        out[1] = kPcapMdbFromController;
    } else {
        // The peripheral's address is not on the line; the capture names
        // the one the controller addressed.
        out[1] = kPcapMdbFromPeripheral;
        out[at++] = m.address;
    }
    std::memcpy(out + at, m.bytes.data(), n);
    *length = at + n;
    return true;
}

// ---- writer ----

PcapWriter::PcapWriter() : framer_([this](const MdbMessage &m) { write_message(m); }) {}

PcapWriter::~PcapWriter() { close(); }

bool PcapWriter::open(const std::string &path, uint64_t base_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    framer_.reset();
    error_.clear();
    packets_ = 0;
    path_ = path;
    base_us_ = base_us != 0 ? base_us : wall_clock_us();
    errno = 0;
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        error_ = "cannot create " + path + ": " + describe_errno(errno);
        return false;
    }
    uint8_t header[kFileHeaderBytes];
    put_le32(header, kMagicMicro);
    put_le16(header + 4, 2);  // version 2.4
    put_le16(header + 6, 4);
    put_le32(header + 8, 0);   // time zone offset, unused
    put_le32(header + 12, 0);  // timestamp accuracy, unused
    put_le32(header + 16, kPcapSnaplen);
    put_le32(header + 20, kPcapLinkTypeMdb);
    errno = 0;
    if (std::fwrite(header, 1, sizeof header, file_) != sizeof header || std::fflush(file_) != 0) {
        const int err = errno;
        fail("cannot write the header of " + path, err);
        return false;
    }
    return true;
}

void PcapWriter::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    framer_.flush();
    if (file_ != nullptr && std::fclose(file_) != 0 && error_.empty()) {
        error_ = "closing " + path_ + ": " + describe_errno(errno);
    }
    file_ = nullptr;
}

bool PcapWriter::is_open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr;
}

void PcapWriter::fail(const std::string &what, int err) {
    if (error_.empty()) error_ = what + ": " + describe_errno(err);
    // Nothing more goes into a file that has lost a write: its last
    // record may be cut, and readers stop there.
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void PcapWriter::write_message(const MdbMessage &m) {
    if (file_ == nullptr) return;
    uint8_t record[kRecordHeaderBytes + kPcapMdbMaxPacket];
    size_t length = 0;
    if (!pcap_mdb_packet(m, record + kRecordHeaderBytes, &length)) return;
    const uint64_t us = base_us_ + m.start_clock / kClocksPerUs;
    put_le32(record, static_cast<uint32_t>(us / 1'000'000));
    put_le32(record + 4, static_cast<uint32_t>(us % 1'000'000));
    put_le32(record + 8, static_cast<uint32_t>(length));
    put_le32(record + 12, static_cast<uint32_t>(length));
    const size_t total = kRecordHeaderBytes + length;
    errno = 0;
    // One fwrite per record and a flush: an interrupted program leaves
    // whole records behind.
    if (std::fwrite(record, 1, total, file_) != total || std::fflush(file_) != 0) {
        const int err = errno;
        fail("cannot write to " + path_, err);
        return;
    }
    ++packets_;
}

void PcapWriter::on_line_char(LineDir dir, const SerialChar &c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) framer_.on_char(dir, c);
}

void PcapWriter::on_line_break(uint64_t start, uint64_t end) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) framer_.on_break(start, end);
}

void PcapWriter::on_collision(LineDir dir, uint64_t clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) framer_.on_collision(dir, clock);
}

void PcapWriter::flush(uint64_t clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) framer_.flush(clock);
}

std::string PcapWriter::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

uint64_t PcapWriter::packets_written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

uint64_t PcapWriter::base_us() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return base_us_;
}

// ---- reader ----

bool PcapReader::fail(const std::string &what) {
    error_ = what;
    return false;
}

bool PcapReader::read_file(const std::string &path) {
    packets_.clear();
    error_.clear();
    errno = 0;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return fail("cannot open " + path + ": " + describe_errno(errno));
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    bool too_big = false;
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (bytes.size() + got > kMaxFileBytes) {
            too_big = true;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    const bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (too_big)
        return fail(path + ": larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
    if (read_error) return fail("cannot read " + path);
    return read_buffer(bytes.data(), bytes.size());
}

bool PcapReader::read_buffer(const uint8_t *data, size_t size) {
    packets_.clear();
    error_.clear();
    link_type_ = snaplen_ = 0;
    nanosecond_ = swapped_ = false;
    if (data == nullptr || size < kFileHeaderBytes) {
        return fail("not a capture: " + std::to_string(size) +
                    " bytes, shorter than the 24-byte file header");
    }
    const uint32_t magic = get32(data, false);
    if (magic == kMagicMicro || magic == kMagicNano) {
        swapped_ = false;
    } else if (get32(data, true) == kMagicMicro || get32(data, true) == kMagicNano) {
        swapped_ = true;
    } else {
        char buf[64];
        std::snprintf(buf, sizeof buf, "not a pcap capture: magic 0x%08X", magic);
        return fail(buf);
    }
    nanosecond_ = get32(data, swapped_) == kMagicNano;
    const uint16_t major = get16(data + 4, swapped_);
    const uint16_t minor = get16(data + 6, swapped_);
    if (major != 2) {
        return fail("unsupported pcap version " + std::to_string(major) + "." +
                    std::to_string(minor));
    }
    snaplen_ = get32(data + 16, swapped_);
    // The low 16 bits are the link type; the bits above say how much FCS
    // the frames carry, which does not change what they are.
    link_type_ = get32(data + 20, swapped_) & 0xFFFF;
    if (expected_link_type_ != 0 && link_type_ != expected_link_type_) {
        return fail("link type " + std::to_string(link_type_) + ", expected " +
                    std::to_string(expected_link_type_));
    }
    if (snaplen_ == 0 || snaplen_ > kMaxSnaplen) {
        return fail("implausible snapshot length " + std::to_string(snaplen_));
    }

    const uint64_t frac_limit = nanosecond_ ? 1'000'000'000 : 1'000'000;
    size_t at = kFileHeaderBytes;
    for (size_t index = 0; at < size; ++index) {
        const std::string where =
            "packet " + std::to_string(index) + " at byte " + std::to_string(at);
        if (size - at < kRecordHeaderBytes) {
            return fail(where + ": record header cut off (" + std::to_string(size - at) +
                        " of 16 bytes)");
        }
        const uint8_t *h = data + at;
        const uint32_t seconds = get32(h, swapped_);
        const uint32_t fraction = get32(h + 4, swapped_);
        const uint32_t incl = get32(h + 8, swapped_);
        const uint32_t orig = get32(h + 12, swapped_);
        if (fraction >= frac_limit)
            return fail(where + ": timestamp fraction " + std::to_string(fraction) +
                        " out of range");
        if (incl > snaplen_) {
            return fail(where + ": captured length " + std::to_string(incl) +
                        " exceeds the snapshot length " + std::to_string(snaplen_));
        }
        if (incl > orig) {
            return fail(where + ": captured length " + std::to_string(incl) +
                        " exceeds the original length " + std::to_string(orig));
        }
        at += kRecordHeaderBytes;
        if (incl > size - at) {
            return fail(where + ": record of " + std::to_string(incl) +
                        " bytes runs past the end of the file (" + std::to_string(size - at) +
                        " bytes left)");
        }
        PcapPacket packet;
        packet.timestamp_ns = uint64_t{seconds} * 1'000'000'000 +
                              (nanosecond_ ? fraction : uint64_t{fraction} * 1000);
        packet.original_length = orig;
        packet.data.assign(data + at, data + at + incl);
        packets_.push_back(std::move(packet));
        at += incl;
    }
    return true;
}

// ---- packets back into messages ----

bool pcap_to_mdb_messages(const std::vector<PcapPacket> &packets, uint64_t base_us,
                          std::vector<MdbMessage> *out, std::string *error) {
    out->clear();
    if (error != nullptr) error->clear();
    bool ok = true;
    auto bad = [&](size_t index, const char *what) {
        if (ok && error != nullptr) *error = "packet " + std::to_string(index) + ": " + what;
        ok = false;
    };
    // Like the framer: the controller's lone ACK/RET/NAK answers the
    // peripheral it addressed last.
    uint8_t last_address = 0;
    const uint64_t base_ns = base_us * 1000;
    for (size_t i = 0; i < packets.size(); ++i) {
        const std::vector<uint8_t> &d = packets[i].data;
        if (d.size() < 2) {
            bad(i, "shorter than version and event bytes");
            continue;
        }
        if (d[0] != kPcapMdbVersion) {
            bad(i, "unknown format version");
            continue;
        }
        MdbMessage m;
        const uint64_t ns =
            packets[i].timestamp_ns > base_ns ? packets[i].timestamp_ns - base_ns : 0;
        m.start_clock = ns / 1000 * kClocksPerUs + ns % 1000 * kClocksPerUs / 1000;
        const uint8_t *payload = d.data() + 2;
        size_t n = d.size() - 2;
        switch (d[1]) {
            case kPcapMdbBusReset:
                m.bus_reset = true;
                m.checksum_ok = true;
                m.end_clock = m.start_clock;
                last_address = 0;
                out->push_back(std::move(m));
                continue;
            case kPcapMdbFromController:
                if (n == 0) {
                    bad(i, "controller packet without data");
                    continue;
                }
                m.dir = LineDir::down;
                break;
            case kPcapMdbFromPeripheral:
                if (n < 2) {
                    bad(i, "peripheral packet without address and data");
                    continue;
                }
                m.dir = LineDir::up;
                m.address = payload[0];
                ++payload;
                --n;
                break;
            default: bad(i, "unknown event"); continue;
        }
        if (n > kMdbMaxMessage) {
            m.overflow = true;
            n = kMdbMaxMessage;
        }
        m.bytes.assign(payload, payload + n);
        m.end_clock = m.start_clock + n * char_clocks();
        m.lone = n == 1 && is_lone_value(payload[0]);
        m.checksum_ok = m.lone || (!m.overflow && mdb_checksum_ok(payload, n));
        if (m.dir == LineDir::down) {
            if (m.lone) {
                m.address = last_address;
            } else {
                m.address = payload[0] & 0xF8;
                last_address = m.address;
            }
        }
        out->push_back(std::move(m));
    }
    return ok;
}

}  // namespace vendlink::sim
