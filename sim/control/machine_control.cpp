/*
 * Turns one request line into one response. split breaks the line into printable-ASCII words.
 * execute answers "help" itself; for any other first word it finds the handler in kCommands and
 * calls it with the remaining words as Args, a Context and a Reply to fill. Handlers consume their
 * arguments through parse_number, take_number, take_choice and no_more, which record any error in
 * the Reply. Peer commands run under mutex_, the lock that also guards recent_vmc_events_, the
 * bounded history that the controller's events are copied into whenever they are taken.
 */
#include "sim/control/machine_control.h"

#include <string>

#include "sim/control/command_args.h"
#include "sim/machine/emulated_machine.h"

namespace vendlink::sim::control {

namespace {

// The controller's events `state` lists.
constexpr size_t kRecentVmcEvents = 8;

// Maps a request's first word to its handler. A handler returns false on failure, normally after
// putting the reason in the Reply.
struct PeerCommand {
    const char *word;
    bool (*run)(Context &, Args &, Reply &);
};

// execute searches this table in order. The words are distinct, so at most one entry matches.
const PeerCommand kCommands[] = {
    {"changer", run_changer},         {"bill", run_bill},
    {"cashless", run_cashless},       {"vmc", run_vmc},
    {"exe-vending", run_exe_vending}, {"exe-payment", run_exe_payment},
    {"fault", run_fault},             {"state", run_state},
};

// Splits at blanks.  Only printable ASCII is taken: a line is a command,
// and anything else in it is a client's mistake best named at once.
bool split(std::string_view line, std::vector<std::string_view> *words, std::string *why) {
    // The carriage return is stripped before the length check, so it never counts toward
    // kMaxRequestLine.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a terminal's or telnet's
    if (line.size() > kMaxRequestLine) {
        *why = "request longer than " + std::to_string(kMaxRequestLine) + " characters";
        return false;
    }
    size_t i = 0;
    // Runs of blanks and tabs separate words, and leading or trailing ones are skipped, so "
    // changer   coin 2 " gives three words. An all-blank line gives none, which execute reports as
    // an empty request.
    while (i < line.size()) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            const auto d = static_cast<unsigned char>(line[i]);
            // Blanks and tabs were consumed above, so any other control byte, or any byte above
            // 0x7E such as part of UTF-8, fails the whole line.
            if (d < 0x21 || d > 0x7E) {
                *why = "request holds a character that is not printable ASCII";
                return false;
            }
            ++i;
        }
        // The views point into the caller's line, which must outlive words.
        words->push_back(line.substr(start, i - start));
    }
    return true;
}

}  // namespace

bool parse_number(std::string_view word, uint64_t *out) {
    // Twenty characters is the longest decimal uint64 (18446744073709551615), so longer words are
    // refused before any arithmetic. A leading 0x selects hex, but "0x" alone stays decimal and
    // fails at the 'x'.
    if (word.empty() || word.size() > 20) return false;
    int base = 10;
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        word.remove_prefix(2);
    }
    uint64_t v = 0;
    for (const char ch : word) {
        unsigned digit;
        if (ch >= '0' && ch <= '9')
            digit = static_cast<unsigned>(ch - '0');
        else if (base == 16 && ch >= 'a' && ch <= 'f')
            digit = static_cast<unsigned>(ch - 'a' + 10);
        else if (base == 16 && ch >= 'A' && ch <= 'F')
            digit = static_cast<unsigned>(ch - 'A' + 10);
        else
            return false;
        // This refuses before the multiply could wrap. In decimal, 18446744073709551615 passes,
        // but 18446744073709551616 fails at its last digit: v is then 1844674407370955161, which
        // is above (max - 6) / 10 = 1844674407370955160.
        if (v > (UINT64_MAX - digit) / static_cast<unsigned>(base)) return false;
        v = v * static_cast<unsigned>(base) + digit;
    }
    *out = v;
    return true;
}

bool take_number(Args &args, Reply &reply, const char *name, uint64_t min, uint64_t max,
                 uint64_t *out) {
    // The word is consumed even when it is then refused. The error quotes it as written, so "tube
    // 2 0x100" reads "count must be 0 to 255, not 0x100".
    if (!args.more()) return reply.fail(std::string(name) + " missing");
    const std::string_view word = args.take();
    uint64_t v = 0;
    if (!parse_number(word, &v))
        return reply.fail(std::string(name) + " '" + std::string(word) +
                          "' is not a number (decimal or 0x hex)");
    // Both bounds are inclusive.
    if (v < min || v > max)
        return reply.fail(std::string(name) + " must be " + std::to_string(min) + " to " +
                          std::to_string(max) + ", not " + std::string(word));
    *out = v;
    return true;
}

bool take_choice(Args &args, Reply &reply, const char *name,
                 std::initializer_list<const char *> choices, size_t *out) {
    std::string list;
    // The choices joined with '|', as "tube|cashbox", for both error messages.
    for (const char *c : choices) list += std::string(list.empty() ? "" : "|") + c;
    if (!args.more()) return reply.fail(std::string(name) + " missing (" + list + ")");
    const std::string_view word = args.take();
    size_t i = 0;
    // The index follows the initializer list's order, so callers switch on positions and must keep
    // their case numbers in step with their lists.
    for (const char *c : choices) {
        if (word == c) {
            *out = i;
            return true;
        }
        ++i;
    }
    return reply.fail(std::string(name) + " '" + std::string(word) + "' unknown (" + list + ")");
}

bool no_more(Args &args, Reply &reply) {
    if (!args.more()) return true;
    // Only the first surplus word is named.
    return reply.fail("unexpected '" + std::string(args.peek()) + "'");
}

MachineControl::MachineControl(EmulatedMachine &machine, unsigned box)
    : machine_(machine), box_(box) {}

// Every path ends in exactly one status line. Help and malformed lines are answered without taking
// mutex_. Peer commands hold the lock for the handler's whole run, so two callers never interleave
// on the machine.
std::string MachineControl::execute(std::string_view line) {
    std::vector<std::string_view> words;
    Reply reply;
    if (split(line, &words, &reply.error)) {
        if (words.empty()) {
            reply.error = "empty request (try 'help')";
        } else if (words[0] == "help") {
            if (words.size() > 1)
                reply.error = "help: unexpected '" + std::string(words[1]) + "'";
            else
                reply.lines = help_lines();
        } else {
            const PeerCommand *found = nullptr;
            for (const PeerCommand &c : kCommands)
                if (words[0] == c.word) found = &c;
            if (!found) {
                reply.error = "unknown command '" + std::string(words[0]) + "' (try 'help')";
            } else {
                reply.what = found->word;
                Args args({words.begin() + 1, words.end()});
                std::lock_guard lock(mutex_);
                Context context{machine_, box_, recent_vmc_events_, *this};
                // A handler that fails without saying why still yields an error, so a false never
                // comes out as "ok".
                if (!found->run(context, args, reply) && reply.error.empty())
                    reply.fail("failed");
            }
        }
    }
    std::string out;
    if (!reply.error.empty()) {
        // A failed request shows its error alone: data lines gathered
        // before the failure would read as an answer.
        out = "error: " + reply.error + "\n";
        return out;
    }
    for (const std::string &l : reply.lines) out += l + "\n";
    out += "ok\n";
    return out;
}

// The caller must hold mutex_. Each new event is appended to the history, and once the history
// holds kRecentVmcEvents (8) the oldest is dropped: with 8 kept and 3 new, the 3 oldest go.
// Without a VMC peer nothing happens and out is left as it was. A null out only feeds the history.
void MachineControl::take_vmc_events_locked(std::vector<VmcEvent> *out) {
    VmcPeer *vmc = machine_.vmc();
    if (!vmc) return;
    std::vector<VmcEvent> events = vmc->take_events();
    for (const VmcEvent &e : events) {
        if (recent_vmc_events_.size() >= kRecentVmcEvents) recent_vmc_events_.pop_front();
        recent_vmc_events_.push_back(e);
    }
    if (out) *out = std::move(events);
}

std::vector<VmcEvent> MachineControl::take_vmc_events() {
    std::lock_guard lock(mutex_);
    std::vector<VmcEvent> events;
    take_vmc_events_locked(&events);
    return events;
}

}  // namespace vendlink::sim::control
