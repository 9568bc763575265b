// --emulate for the tool's role subcommands: an emulated box (running the
// library's own firmware) in a simulated vending machine, plugged into the
// library's USB layer in place of real boxes, so that the role runs through
// exactly the code that drives hardware.
#pragma once

#include <memory>
#include <string>

#include "sim/machine/emulated_machine.h"

namespace vendlink::tools {

class Emulation {
public:
    // Builds the box and its machine and makes the box the only one the
    // library sees (interface index 0).  error() says what failed.
    explicit Emulation(const sim::MachineOptions &options);
    ~Emulation();  // unplugs it and gives the library its usual backends back
    Emulation(const Emulation &) = delete;
    Emulation &operator=(const Emulation &) = delete;

    const std::string &error() const { return error_; }
    sim::EmulatedMachine &machine() { return *machine_; }

private:
    std::shared_ptr<sim::EmulatedBox> box_;
    std::unique_ptr<sim::EmulatedMachine> machine_;
    std::string error_;
};

}  // namespace vendlink::tools
