// One line of a bus trace: the bus clock (48 MHz) where the message began
// and its readable text.  Shared by the MDB and Executive decoders and the
// trace monitor.
#pragma once

#include <cstdint>
#include <string>

namespace vendlink::sim {

struct TraceLine {
    uint64_t clock = 0;
    std::string text;
};

// "   123.456 ms  VMC -> changer POLL": milliseconds with microsecond
// resolution, right-aligned so that the texts of a trace line up.
std::string format_trace_line(const TraceLine &line);
std::string format_trace_line(uint64_t clock, const std::string &text);

}  // namespace vendlink::sim
