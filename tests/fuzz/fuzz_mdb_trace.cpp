// The MDB trace path: characters of both lines into MdbFramer, its
// messages into MdbDecoder, and each message through the capture format
// and back (pcap_mdb_packet, pcap_to_mdb_messages) into a second decoder.
//
// Input: a header byte (bit 0: lines with the bytes in hex), then events
// of two bytes, a flags byte and a value byte:
//   flags >> 6 == 0, 1  a character: bit 0 the line (0 down, 1 up), bit 1
//                       the ninth bit, bits 2-4 the pause before the next
//                       one (none, 0.1, 1, 1.9, 2.1, 10 ms, the value in
//                       ms, 1 s); 1: its bit time 0 (taken as 9600 baud)
//   flags >> 6 == 2     bits 0-1: 0 a bus reset (break of the value in
//                       ms), 1 a collision on the line of bit 2, 2 the
//                       silence up to now ends a message, 3 decoder and
//                       framer forget everything
//   flags >> 6 == 3     the clock jumps to value << (flags & 31) ms (back
//                       in time too)
// Checks: every message fits its bounds and decodes to a line; the
// capture packet stays within its maximum; and as long as no message has
// carried what a capture does not keep (missing address or end mark,
// overflow, collision), the decoder gives the same lines for the messages
// read back from the capture as for the live ones (a bus reset's line
// without the note on its length, which a capture does not keep either).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "sim/trace/mdb_decoder.h"
#include "sim/trace/mdb_framer.h"
#include "sim/trace/pcap.h"
#include "sim/trace/trace_line.h"

using namespace vendlink::sim;

namespace {

constexpr uint64_t kPauses[8] = {0, bus_us(100), bus_ms(1), bus_us(1900), bus_us(2100), bus_ms(10), 0,
                                 bus_ms(1000)};

struct Run {
    MdbDecoder live;
    std::vector<std::string> lines;
    std::vector<bool> resets;
    std::vector<PcapPacket> packets;
    bool comparable = true;  // no message so far with what a capture loses

    void OnMessage(const MdbMessage &m) {
        FUZZ_CHECK(m.bytes.size() <= kMdbMaxMessage);
        FUZZ_CHECK(m.bus_reset ? m.bytes.empty() : !m.bytes.empty());
        FUZZ_CHECK(!m.lone || m.bytes.size() == 1);
        std::string text = live.decode(m);
        FUZZ_CHECK(!text.empty());
        FUZZ_CHECK(!format_trace_line(m.start_clock, text).empty());
        // A buffer of exactly the packet's maximum: a longer one is caught.
        std::unique_ptr<uint8_t[]> packet(new uint8_t[kPcapMdbMaxPacket]);
        size_t length = 0;
        FUZZ_CHECK(pcap_mdb_packet(m, packet.get(), &length));
        FUZZ_CHECK(length >= 2 && length <= kPcapMdbMaxPacket);
        if (m.overflow || m.no_address || m.unterminated || m.collision) comparable = false;
        if (!comparable) return;
        lines.push_back(std::move(text));
        resets.push_back(m.bus_reset);
        PcapPacket p;
        p.timestamp_ns = m.start_clock * 1000 / 48;
        p.original_length = static_cast<uint32_t>(length);
        p.data.assign(packet.get(), packet.get() + length);
        packets.push_back(std::move(p));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vendlink::fuzz::Input in(data, size);
    const bool show_bytes = (in.u8() & 1) != 0;
    Run run;
    run.live.set_show_bytes(show_bytes);
    MdbFramer framer([&run](const MdbMessage &m) { run.OnMessage(m); });
    uint64_t now = bus_ms(1);
    while (!in.empty()) {
        const uint8_t flags = in.u8();
        const uint8_t value = in.u8();
        switch (flags >> 6) {
            case 0:
            case 1: {
                const LineDir dir = (flags & 1) ? LineDir::up : LineDir::down;
                const uint32_t bit = (flags >> 6) ? 0 : kBusBit9600;
                const SerialChar c{static_cast<uint16_t>(value | ((flags & 2) ? 0x100 : 0)), now, bit};
                framer.on_char(dir, c);
                const unsigned pause = (flags >> 2) & 7;
                now += char_clocks() + (pause == 6 ? bus_ms(value) : kPauses[pause]);
                break;
            }
            case 2:
                switch (flags & 3) {
                    case 0:
                        framer.on_break(now, now + bus_ms(value));
                        now += bus_ms(value) + bus_ms(1);
                        break;
                    case 1: framer.on_collision((flags & 4) ? LineDir::up : LineDir::down, now); break;
                    case 2: framer.flush(now); break;
                    default:
                        // What a capture of the rest would start from.
                        framer.reset();
                        run.live.reset();
                        run.comparable = false;
                        break;
                }
                break;
            default: now = bus_ms(uint64_t{value} << (flags & 31)); break;
        }
    }
    framer.flush();

    std::vector<MdbMessage> back;
    std::string error;
    FUZZ_CHECK(pcap_to_mdb_messages(run.packets, 0, &back, &error));
    FUZZ_CHECK(back.size() == run.lines.size());
    MdbDecoder replay;
    replay.set_show_bytes(show_bytes);
    for (size_t i = 0; i < back.size(); ++i) {
        const std::string line = replay.decode(back[i]);
        if (run.resets[i])
            FUZZ_CHECK(run.lines[i].compare(0, line.size(), line) == 0);
        else
            FUZZ_CHECK(line == run.lines[i]);
    }
    return 0;
}
