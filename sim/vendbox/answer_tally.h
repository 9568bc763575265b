// What a box's simulated controller got of the box's answers, for
// vendbox's report (SIGUSR1): how many commands it sent, how many answers
// it missed, and the box's own credit and devices.  Benchmarks and tests
// read the report to learn whether a loaded box still answers in time.
//
// Counted from the controller's record of exchanges, which it keeps for a
// while (VmcOptions::exchange_limit): each report counts what came since
// the last one.  A box's coin changer lets the first try of a command
// whose answer carries data (SETUP, TUBE STATUS, EXPANSION identification)
// go unanswered while its host prepares the answer, and answers the
// controller's repeat; such a first try is counted as held, not missed.
// Every other exchange without a good answer is a missed answer: nothing
// in time (a held command's repeat too), a broken or late answer, a wrong
// checksum, a NAK.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/peers/vmc_peer.h"

namespace vendlink::sim {

struct AnswerCounts {
    uint64_t commands = 0;    // exchanges the controller began (repeats included)
    uint64_t held = 0;        // first tries of changer data commands, left for the repeat
    uint64_t unanswered = 0;  // no answer began within the response time
    uint64_t broken = 0;      // a gap inside the answer, or too long
    uint64_t bad_checksum = 0;
    uint64_t late = 0;
    uint64_t nak = 0;
    uint64_t missed() const { return unanswered + broken + bad_checksum + late + nak; }
};

class AnswerTally {
public:
    // Counts the exchanges of `log` (the controller's record, oldest first)
    // that were not counted before.  An exchange under way waits for the
    // next call.
    void add(const std::vector<VmcExchange> &log);

    const AnswerCounts &counts() const { return counts_; }
    // Whether exchanges left the controller's record before they were
    // counted (reports too far apart): the counts are then too low.
    bool overrun() const { return overrun_; }

private:
    AnswerCounts counts_;
    bool counted_any_ = false;
    uint64_t counted_until_ = 0;  // start clock of the last exchange counted
    bool overrun_ = false;
};

// One line of the report:
//   box 2 answers: commands 812, held 3, missed 0 (unanswered 0, broken 0,
//   bad checksum 0, late 0, NAK 0), offline 0, credit 150, ready changer
// (one line; offline: times a device went offline; credit in the smallest
// currency unit; ready: the devices the controller hears and has set up,
// comma-separated, or "none").
std::string answer_report_line(unsigned box, const AnswerTally &tally, const VmcSnapshot &seen);

}  // namespace vendlink::sim
