// The Executive trace decoder (ExeDecoder): characters of both lines with
// their parity bits, breaks, collisions and the end of a trace.
//
// Input: events of two bytes, a flags byte and a value byte:
//   flags >> 6 == 0, 1  a character: bit 0 the line (0 down, 1 up); with
//                       flags >> 6 == 0 the ninth bit is the right parity,
//                       else bit 1 is taken as it is; bits 2-4 the pause
//                       before the next one (none, 0.1, 1, 2, 10 ms, the
//                       value in ms, 1 s, 1 min)
//   flags >> 6 == 2     bits 0-1: 0 a break of the value in ms, 1 a
//                       collision on the line of bit 2, 2 the end of the
//                       trace (an open credit block is reported), 3 the
//                       decoder forgets everything
//   flags >> 6 == 3     the clock jumps to value << (flags & 31) ms
// Checks: every line has text and a clock the trace has reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "sim/trace/exe_decoder.h"
#include "sim/trace/trace_line.h"

using namespace vendlink::sim;

namespace {

constexpr uint64_t kPauses[8] = {0, bus_us(100), bus_ms(1), bus_ms(2), bus_ms(10), 0, bus_ms(1000),
                                 bus_ms(60'000)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vendlink::fuzz::Input in(data, size);
    uint64_t now = bus_ms(1);
    uint64_t latest = now;  // the latest clock the trace has shown
    ExeDecoder decoder([&](uint64_t clock, std::string text) {
        FUZZ_CHECK(!text.empty());
        FUZZ_CHECK(clock <= latest);
        FUZZ_CHECK(!format_trace_line(clock, text).empty());
    });
    while (!in.empty()) {
        const uint8_t flags = in.u8();
        const uint8_t value = in.u8();
        latest = std::max(latest, now);
        switch (flags >> 6) {
            case 0:
            case 1: {
                const LineDir dir = (flags & 1) ? LineDir::up : LineDir::down;
                const uint16_t ninth = (flags >> 6) == 0 ? (exe_with_parity(value) & 0x100)
                                                         : ((flags & 2) ? 0x100 : 0);
                decoder.on_char(dir, SerialChar{static_cast<uint16_t>(value | ninth), now, kBusBit9600});
                const unsigned pause = (flags >> 2) & 7;
                now += char_clocks() + (pause == 5 ? bus_ms(value) : kPauses[pause]);
                break;
            }
            case 2:
                switch (flags & 3) {
                    case 0:
                        latest = std::max(latest, now + bus_ms(value));
                        decoder.on_break(now, now + bus_ms(value));
                        now += bus_ms(value) + bus_ms(1);
                        break;
                    case 1: decoder.on_collision((flags & 4) ? LineDir::up : LineDir::down, now); break;
                    case 2: decoder.flush(); break;
                    default: decoder.reset(); break;
                }
                break;
            default: now = bus_ms(uint64_t{value} << (flags & 31)); break;
        }
    }
    decoder.flush();
    return 0;
}
