#include "tools/emulation.h"

#include "device/usb_registry.h"
#include "sim/box/emulated_backend.h"
#include "sim/box/emulated_box.h"

namespace vendlink::tools {

Emulation::Emulation(const sim::MachineOptions &options) {
    box_ = std::make_shared<sim::EmulatedBox>();
    machine_ = std::make_unique<sim::EmulatedMachine>(box_, options);
    error_ = machine_->error();
    auto backend = std::make_shared<sim::EmulatedBackend>();
    backend->add_box(box_);
    usb::install_backends({backend});
    // A box enumerates a moment after it is plugged in, as real ones do.
    if (error_.empty() && !box_->wait_listed(0, std::chrono::seconds(10)))
        error_ = "the emulated box did not enumerate";
}

Emulation::~Emulation() {
    usb::install_default_backends();
    machine_.reset();
    box_.reset();
}

}  // namespace vendlink::tools
