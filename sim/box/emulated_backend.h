// The USB seam's implementation for emulated boxes in this process: lists
// the boxes it was given that the emulated host has enumerated, and opens
// them as usb::Device.  A Device belongs to the enumeration it was opened
// on: once that box is unplugged or ReNumerates, every call on it answers
// Result::no_device (open a new one from a fresh listing).  Opening claims
// the enumeration, as a USB interface claim does: while a Device from one
// open is alive, another open of the same enumeration gets Result::busy.
//
//   auto box = std::make_shared<sim::EmulatedBox>();
//   auto backend = std::make_shared<sim::EmulatedBackend>();
//   backend->add_box(box);
//   vendlink::usb::add_backend(backend);   // beside libusb
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "device/usb_backend.h"
#include "sim/box/emulated_box.h"

namespace vendlink::sim {

class EmulatedBackend final : public usb::Backend {
public:
    EmulatedBackend() = default;
    explicit EmulatedBackend(std::vector<std::shared_ptr<EmulatedBox>> boxes);

    void add_box(std::shared_ptr<EmulatedBox> box);
    void remove_box(const std::shared_ptr<EmulatedBox> &box);
    std::vector<std::shared_ptr<EmulatedBox>> boxes() const;

    const char *name() const override { return "emulated"; }
    std::vector<usb::DeviceInfo> list() override;
    usb::Result open(const usb::DeviceInfo &info, std::shared_ptr<usb::Device> *device) override;

private:
    struct Claim {
        const EmulatedBox *box;
        uint32_t generation;
        std::weak_ptr<usb::Device> device;  // the claim lasts as long as the Device
    };

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<EmulatedBox>> boxes_;
    std::vector<Claim> claims_;
};

}  // namespace vendlink::sim
