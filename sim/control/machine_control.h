// The control interface of one box's simulated vending machine: requests
// as text lines ("changer coin 2", "vmc vend 150 7", "fault bill nak for
// 3", "state json"), carried out on the machine's peers.  vendbox serves
// it on a socket beside the box's own and on its terminal; any program
// that can write a line to a Unix socket drives the machine with it
// (docs/control.md is the protocol).
//
// A response is any number of data lines, then one status line: "ok", or
// "error: " and why.  Data lines never begin with either word.  A request
// that fails changes nothing.  Commands are posted to the peers, which act
// on them at the bus's next step in emulated time; "ok" means the peer has
// it, not that the bus has carried it yet (read `state` for that).
//
// Thread-safe: connections and the terminal may call execute() at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/peers/vmc_peer.h"

namespace vendlink::sim {

class EmulatedMachine;

namespace control {

// Longest request line, its newline left out; a longer one is refused.
constexpr size_t kMaxRequestLine = 1024;

// A number as every request writes it: decimal or 0x hex, never octal
// ("010" is ten).  False for anything else or beyond 64 bits.
bool parse_number(std::string_view word, uint64_t *out);

class MachineControl {
public:
    // `box`: the box's number, as vendbox counts them from 1.
    MachineControl(EmulatedMachine &machine, unsigned box);

    // Carries out one request (without its newline) and returns the whole
    // response, every line ended by '\n'.
    std::string execute(std::string_view line);

    // The simulated controller's new events.  Whoever shows events takes
    // them here, so that `state` can still list the last few.
    std::vector<VmcEvent> take_vmc_events();

    struct Context;  // what the command handlers see

private:
    void take_vmc_events_locked(std::vector<VmcEvent> *out);

    EmulatedMachine &machine_;
    const unsigned box_;
    std::mutex mutex_;
    std::deque<VmcEvent> recent_vmc_events_;
};

}  // namespace control
}  // namespace vendlink::sim
