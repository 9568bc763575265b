// Finds boxes by interface index across all installed backends and shares
// one open Device per box among the handles that use it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device/usb_backend.h"

namespace vendlink::usb {

// Replaces the installed backends (tests install a scripted one).  Boxes are
// numbered by backend position first, then bus and address.  Open devices
// stay valid; new opens use the new set.
void install_backends(std::vector<std::shared_ptr<Backend>> backends);
// Adds a backend behind the installed ones (the emulated box plugs in so).
void add_backend(std::shared_ptr<Backend> backend);
// Removes one backend (an emulated box that goes away).
void remove_backend(const std::shared_ptr<Backend> &backend);
// Back to the default set: the libusb backend when libusb works on this
// machine, then the boxes that vendbox programs of this user announce.
void install_default_backends();

// Present boxes (vendor id 0x0547) in enumeration order.
std::vector<DeviceInfo> list_boxes();

// Which box an interface index names: below 256 the n-th box in enumeration
// order whatever its product id; 256 and above the first box with that
// product id.  false when there is none.
bool resolve_index(uint32_t index, DeviceInfo *info);

// Opens the box an interface index names, or shares the Device already open
// on it.  Result::no_device when there is no such box.
Result open_box(uint32_t index, std::shared_ptr<Device> *device);

}  // namespace vendlink::usb
