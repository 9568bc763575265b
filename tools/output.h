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
    // Off passes every line.
    explicit PollFilter(bool on) : on_(on) {}
    // The lines to print for `line` (none, it, or a held POLL and it).
    std::vector<std::string> pass(const std::string &line);

private:
    bool on_;
    std::string held_;       // a POLL line waiting for its answer
    std::string held_ack_;   // the answer that drops it: "<device> -> VMC ACK"
};

}  // namespace vendlink::tools
