// What the interactive subcommands print in common: amounts of money, and
// a filter that keeps an idle device's POLL -> ACK pairs out of a trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vendlink::tools {

// 150 with 2 decimals: "1.50".
std::string money(int64_t amount, unsigned decimals);

// Leaves the POLL -> ACK pairs of an idle device out of a trace: a POLL
// line is held until the line after it shows whether it found anything.
class PollFilter {
public:
    // `device` as the trace names it ("changer", "cashless", ...); off
    // passes every line.
    PollFilter(bool on, std::string device);
    // The lines to print for `line` (none, it, or a held POLL and it).
    std::vector<std::string> pass(const std::string &line);

private:
    bool on_;
    std::string poll_, ack_;
    std::string held_;
};

}  // namespace vendlink::tools
