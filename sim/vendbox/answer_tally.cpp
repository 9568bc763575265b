#include "sim/vendbox/answer_tally.h"

#include <cinttypes>
#include <cstdio>

namespace vendlink::sim {
namespace {

constexpr uint8_t kSetup = 1, kTubeStatus = 2, kExpansion = 7;
constexpr uint8_t kFeatureEnable = 0x01, kPayout = 0x02;

// A changer command whose answer carries data the box's host makes: the
// box leaves its first try unanswered and answers the repeat.  (FEATURE
// ENABLE and PAYOUT are EXPANSION commands that take an ACK.)
bool held_by_the_changer(const VmcExchange &x) {
    if (x.address != mdb::kChanger || x.repeat || x.sent.empty()) return false;
    const auto op = static_cast<uint8_t>(x.sent[0] & 0x07);
    if (op == kSetup || op == kTubeStatus) return true;
    if (op != kExpansion || x.sent.size() < 2) return false;
    const uint8_t sub = static_cast<uint8_t>(x.sent[1]);
    return sub != kFeatureEnable && sub != kPayout;
}

const char *device_name(VmcDeviceType type) {
    switch (type) {
        case VmcDeviceType::changer: return "changer";
        case VmcDeviceType::cashless: return "cashless";
        case VmcDeviceType::bill_validator: return "bill";
    }
    return "?";
}

}  // namespace

void AnswerTally::add(const std::vector<VmcExchange> &log) {
    size_t i = 0;
    if (counted_any_) {
        // The record keeps the newest exchanges: the last one counted must
        // still be in it, or some after it went uncounted.
        if (!log.empty() && log.front().clock > counted_until_) overrun_ = true;
        while (i < log.size() && log[i].clock <= counted_until_) ++i;
    }
    for (; i < log.size(); ++i) {
        const VmcExchange &x = log[i];
        // The exchange under way is the newest; one left pending behind
        // newer ones ended unfinished and is not counted.
        if (x.outcome == VmcOutcome::pending && i + 1 == log.size()) break;
        if (x.outcome == VmcOutcome::no_answer && held_by_the_changer(x)) {
            ++counts_.held;  // its repeat is counted on its own
        } else {
            switch (x.outcome) {
                case VmcOutcome::no_answer: ++counts_.unanswered; break;
                case VmcOutcome::broken: ++counts_.broken; break;
                case VmcOutcome::bad_checksum: ++counts_.bad_checksum; break;
                case VmcOutcome::late: ++counts_.late; break;
                case VmcOutcome::nak: ++counts_.nak; break;
                // Answered; or the device was reset meanwhile (its set-up
                // starts again, nothing was missed); or garbage, which
                // asks for nothing.
                default: break;
            }
        }
        if (x.outcome != VmcOutcome::sent_only && x.outcome != VmcOutcome::pending)
            ++counts_.commands;
        counted_any_ = true;
        counted_until_ = x.clock;
    }
}

std::string answer_report_line(unsigned box, const AnswerTally &tally, const VmcSnapshot &seen) {
    const AnswerCounts &c = tally.counts();
    uint64_t offline = 0;
    std::string ready;
    for (const VmcDeviceView &d : seen.devices) {
        offline += d.counters.offline_count;
        if (!d.online || d.stage != VmcStage::ready) continue;
        if (!ready.empty()) ready += ",";
        ready += device_name(d.type);
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "box %u answers: commands %" PRIu64 ", held %" PRIu64 ", missed %" PRIu64
                  " (unanswered %" PRIu64 ", broken %" PRIu64 ", bad checksum %" PRIu64
                  ", late %" PRIu64 ", NAK %" PRIu64 "), offline %" PRIu64 ", credit %" PRId64
                  ", ready %s%s",
                  box, c.commands, c.held, c.missed(), c.unanswered, c.broken, c.bad_checksum,
                  c.late, c.nak, offline, seen.credit, ready.empty() ? "none" : ready.c_str(),
                  tally.overrun() ? ", some exchanges left the record uncounted" : "");
    return line;
}

}  // namespace vendlink::sim
