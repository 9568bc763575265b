// The set-up of the benchmarks that run a role on the real firmware: an
// emulated box in a simulated vending machine, plugged into the library as
// its only box, with the firmware loaded.
#pragma once

#include <cstdio>
#include <memory>

#include "device/module_resource.h"
#include "device/usb_registry.h"
#include "sim/box/emulated_backend.h"
#include "sim/box/emulated_box.h"
#include "sim/machine/emulated_machine.h"
#include "vendlink.h"

namespace vendlink::bench {

struct EmulatedSetup {
    std::shared_ptr<sim::EmulatedBox> box;
    std::unique_ptr<sim::EmulatedMachine> machine;

    // 1: ready; 0: this build carries no firmware image (nothing to
    // measure); -1: the firmware did not start.  `label` prefixes the
    // messages.
    int start(const sim::MachineOptions &options, const char *label) {
        if (find_module_resource(kFirmwareResourceType, kFirmwareResourceId).size() < 7168) {
            std::printf("%s: no firmware image in this build\n", label);
            return 0;
        }
        box = std::make_shared<sim::EmulatedBox>();
        machine = std::make_unique<sim::EmulatedMachine>(box, options);
        auto backend = std::make_shared<sim::EmulatedBackend>();
        backend->add_box(box);
        usb::install_backends({backend});
        if (!DownloadTarget(0, 25)) {
            std::printf("%s: the firmware did not start\n", label);
            return -1;
        }
        return 1;
    }
    ~EmulatedSetup() {
        machine.reset();
        usb::install_backends({});
    }
};

}  // namespace vendlink::bench
