// What every role subcommand does around its role: the common options,
// the terminal, the emulated machine with --emulate, the checks of the box
// and the firmware download (with progress), the key loop's pace, the
// trace, noticing a box that goes away, and the exit code.
//
//   RoleSession s(spec, machine_options);
//   if (int code = s.parse(argc, argv, own_option)) return code;   // < 0: go on
//   if (int code = s.start()) return code;
//   ... create the role on s.index() ...
//   for (int key; (key = s.next_key()) != Terminal::kEnd;) { ... s.show_trace(); }
//   ... destroy the role ...
//   return s.finish("changer stopped");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/machine/emulated_machine.h"
#include "tools/emulation.h"
#include "tools/output.h"
#include "tools/terminal.h"

namespace vendlink::tools {

class RoleSession {
public:
    struct Spec {
        const char *name;           // "changer": in messages as "vendlink changer: ..."
        void (*usage)();            // prints the subcommand's usage to stderr
        const char *emulated_what;  // "a simulated controller (VMC) on its MDB bus"
        bool mdb = true;            // --pcap and --quiet-polls apply (MDB traffic)
    };
    // An option of the subcommand's own at argv[i]: 1 taken (i moved past
    // its value), 0 not one of them, -1 wrong (reported).
    using OwnOption = std::function<int(int argc, char **argv, int &i)>;

    RoleSession(Spec spec, sim::MachineOptions machine);
    ~RoleSession();
    RoleSession(const RoleSession &) = delete;
    RoleSession &operator=(const RoleSession &) = delete;

    // All options: -1 to go on, else the exit code (0 after --help).
    int parse(int argc, char **argv, const OwnOption &own = nullptr);
    // The terminal, the emulation, the box checks and the firmware: 0 to
    // go on, else the exit code (reported).
    int start();

    uint32_t index() const { return index_; }
    // --emulate was given (known after parse()); emulated(): it runs.
    bool emulate_requested() const { return emulate_; }
    bool emulated() const { return emulation_ != nullptr; }
    sim::EmulatedMachine *machine() { return emulation_ ? &emulation_->machine() : nullptr; }
    Terminal &term() { return *term_; }
    void line(const std::string &text) { term_->line(text); }

    // The next key within the loop's pace: a key, Terminal::kNone, or
    // Terminal::kEnd when the session should end (q, Esc, a stop signal,
    // the end of input on a terminal, or the box went away).
    int next_key();
    // Prints the decoded bus traffic that came since the last call.
    void show_trace();
    // After the role has been destroyed: prints `stopped`, and returns the
    // exit code (the box went away, a capture failed, or 0).
    int finish(const std::string &stopped);
    // A library call failed: prints it (and what is wrong with the box, if
    // anything) and returns the exit code.
    int failure(const char *what);

private:
    Spec spec_;
    sim::MachineOptions machine_;
    uint32_t index_ = 0;
    bool emulate_ = false;
    bool quiet_polls_ = false;
    bool gone_ = false;
    std::unique_ptr<Terminal> term_;
    std::unique_ptr<Emulation> emulation_;
    std::unique_ptr<PollFilter> filter_;
    std::chrono::steady_clock::time_point next_presence_check_;
};

}  // namespace vendlink::tools
