// Readable text for MDB messages, as a trace shows them:
//   "VMC -> changer POLL"
//   "changer -> VMC coins deposited: type 2 to cash box (tube count 0)"
//   "VMC -> cashless VEND REQUEST price 150 item 3"
//
// Commands carry their own meaning (address, command, subcommand); a
// peripheral's answer means something only next to the command it answers,
// so the decoder remembers the last command sent to each address (and, for
// a cashless device, its feature level and the VMC's display size, which
// set the length of some answers).  Feed it every message of a bus, in
// order; a bus reset forgets everything.
//
// The coin changer, cashless devices and the bill validator are decoded in
// full; hoppers, the communications gateway and age verification are named
// with their generic commands (RESET, SETUP, POLL, EXPANSION) and data in
// hex.  Problems are flagged in brackets at the end of the line
// ("[bad checksum: 0B 0C]", "[no end mark]", "[collision]", ...).
//
// Not thread-safe (one decoder per trace).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/trace/mdb_framer.h"

namespace vendlink::sim {

// "changer", "cashless", "bill validator", "hopper 1", ... or
// "peripheral 0x20" for an address the bus does not assign.
std::string mdb_address_name(uint8_t address);

class MdbDecoder {
public:
    // One line of text for `m`, without a timestamp.  Updates what the
    // decoder remembers (commands, levels) from good messages.
    std::string decode(const MdbMessage &m);
    // Forgets every command seen (as a bus reset does).
    void reset();
    // Append the message's bytes in hex to every line (" | 0B 0B").
    void set_show_bytes(bool on) { show_bytes_ = on; }

private:
    // What the decoder remembers per address (address >> 3).
    struct Context {
        bool known = false;   // a command has been seen
        uint8_t command = 0;  // its offset within the address block, 0-7
        uint8_t sub = 0;      // its first data byte (subcommand), or 0
        uint8_t level = 0;    // cashless: feature level from READER CONFIG (0 = unknown)
        uint8_t columns = 0;  // cashless: the VMC's display from SETUP CONFIG DATA
        uint8_t rows = 0;
        bool wide = false;  // cashless: 32-bit amounts enabled
        uint32_t offered = 0xFFFFFFFF;  // cashless: option bits in its identity (all until seen)
    };

    std::string decode_down(const MdbMessage &m);
    std::string decode_up(const MdbMessage &m);

    std::array<Context, 32> contexts_{};
    bool show_bytes_ = false;
};

}  // namespace vendlink::sim
