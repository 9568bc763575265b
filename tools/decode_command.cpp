// `vendlink decode [--json] [--bytes] FILE`: an MDB capture (pcap, link
// type 300, as `--pcap` and vendbox write them, or any other program that
// writes the format) printed as the decoded trace.  FILE "-" reads
// standard input, so a capture can come through a pipe.
//
// Text: one trace line per message, milliseconds from the first packet.
// --json: one JSON object per line (JSON Lines) with the message's time,
// direction, address, bytes and decoded text, for programs.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/control/json_writer.h"
#include "sim/trace/mdb_decoder.h"
#include "sim/trace/pcap.h"
#include "sim/trace/trace_line.h"
#include "tools/box_check.h"
#include "tools/commands.h"

namespace vendlink::tools {

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: vendlink decode [--json] [--bytes] FILE\n"
                 "  prints an MDB capture (pcap, link type 300) as the decoded trace;\n"
                 "  FILE - reads standard input\n"
                 "  --json    one JSON object per message and line\n"
                 "  --bytes   each message's bytes in hex after its text\n");
    return kExitUsage;
}

bool read_stdin(std::vector<uint8_t> *out) {
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (out->size() + static_cast<size_t>(n) > sim::PcapReader::kMaxFileBytes) return false;
        out->insert(out->end(), chunk, chunk + n);
    }
}

std::string hex(const std::vector<uint8_t> &bytes) {
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", v);
        s += b;
    }
    return s;
}

}  // namespace

int run_decode_command(int argc, char **argv) {
    bool json = false, bytes = false;
    const char *file = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "--bytes") == 0) {
            bytes = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage();
            return kExitOk;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "vendlink decode: unknown option '%s'\n", argv[i]);
            return usage();
        } else if (file) {
            std::fprintf(stderr, "vendlink decode: one file at a time ('%s')\n", argv[i]);
            return usage();
        } else {
            file = argv[i];
        }
    }
    if (!file) return usage();

    sim::PcapReader reader;
    bool read = false;
    if (std::strcmp(file, "-") == 0) {
        std::vector<uint8_t> data;
        read = read_stdin(&data) && reader.read_buffer(data.data(), data.size());
        if (!read && reader.error().empty()) {
            std::fprintf(stderr, "vendlink decode: cannot read standard input\n");
            return kExitFailed;
        }
    } else {
        read = reader.read_file(file);
    }
    // A capture cut short (a program killed while it wrote) still shows
    // the whole packets before the cut; then the reason, and status 1.
    if (!read && reader.packets().empty()) {
        std::fprintf(stderr, "vendlink decode: %s: %s\n", file, reader.error().c_str());
        return kExitFailed;
    }
    // Times from the first packet, as a live trace counts from its start.
    const uint64_t base_us =
        reader.packets().empty() ? 0 : reader.packets().front().timestamp_ns / 1000;
    std::vector<sim::MdbMessage> messages;
    std::string error;
    const bool whole = sim::pcap_to_mdb_messages(reader.packets(), base_us, &messages, &error);
    sim::MdbDecoder decoder;
    decoder.set_show_bytes(bytes && !json);
    for (const sim::MdbMessage &m : messages) {
        const std::string text = decoder.decode(m);
        if (!json) {
            std::printf("%s\n", sim::format_trace_line(m.start_clock, text).c_str());
            continue;
        }
        sim::control::JsonWriter w;
        w.begin_object()
            .member("time_us", base_us + m.start_clock / (sim::kBusClockHz / 1'000'000))
            .member("offset_us", m.start_clock / (sim::kBusClockHz / 1'000'000))
            .member("from", m.bus_reset ? "bus" : m.dir == sim::LineDir::down ? "controller"
                                                                             : "peripheral")
            .member("address", unsigned{m.address})
            .member("bus_reset", m.bus_reset)
            .member("checksum_ok", m.checksum_ok)
            .member("bytes", hex(m.bytes))
            .member("text", text)
            .end_object();
        std::printf("%s\n", w.str().c_str());
    }
    if (!read || !whole) {
        std::fprintf(stderr, "vendlink decode: %s: %s\n", file,
                     (!read ? reader.error() : error).c_str());
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace vendlink::tools
