// What the control interface's command handlers share: the request's
// words, the response being built, and the machine they act on.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "sim/control/machine_control.h"

namespace vendlink::sim::control {

// The words of a request after the command's own, taken one at a time.
class Args {
public:
    explicit Args(std::vector<std::string_view> words) : words_(std::move(words)) {}

    bool more() const { return next_ < words_.size(); }
    std::string_view peek() const { return more() ? words_[next_] : std::string_view(); }
    std::string_view take() { return more() ? words_[next_++] : std::string_view(); }

private:
    std::vector<std::string_view> words_;
    size_t next_ = 0;
};

// The response: data lines, then ok or one error.  `what` names the
// command in error messages ("changer coin").
class Reply {
public:
    std::string what;
    std::vector<std::string> lines;
    std::string error;

    void line(std::string text) { lines.push_back(std::move(text)); }
    // Records why the request failed; always false, so that a handler can
    // `return reply.fail(...)`.
    bool fail(std::string why) {
        if (error.empty()) error = what.empty() ? why : what + ": " + why;
        return false;
    }
};

// A number in decimal or 0x hex (no octal: "010" is ten), from `min` to
// `max`; `name` says in the error what it was for.
bool take_number(Args &args, Reply &reply, const char *name, uint64_t min, uint64_t max,
                 uint64_t *out);
// The next word must be one of `choices` (returns its index).
bool take_choice(Args &args, Reply &reply, const char *name,
                 std::initializer_list<const char *> choices, size_t *out);
// Nothing may follow.
bool no_more(Args &args, Reply &reply);

struct MachineControl::Context {
    EmulatedMachine &machine;
    unsigned box;
    // The controller's last events, for `state` (taken under the
    // control's lock).
    std::deque<VmcEvent> &recent_vmc_events;
    MachineControl &control;

    // Moves the controller's new events into recent_vmc_events.
    void absorb_vmc_events() { control.take_vmc_events_locked(nullptr); }
};

using Context = MachineControl::Context;

// One handler per peer word; each reads its action from `args`.
bool run_changer(Context &c, Args &args, Reply &reply);
bool run_bill(Context &c, Args &args, Reply &reply);
bool run_cashless(Context &c, Args &args, Reply &reply);
bool run_vmc(Context &c, Args &args, Reply &reply);
bool run_exe_vending(Context &c, Args &args, Reply &reply);
bool run_exe_payment(Context &c, Args &args, Reply &reply);
bool run_fault(Context &c, Args &args, Reply &reply);
bool run_state(Context &c, Args &args, Reply &reply);

// The help text, one data line per command form.
const std::vector<std::string> &help_lines();

}  // namespace vendlink::sim::control
