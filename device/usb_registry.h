// Finds boxes by interface index across all installed backends and shares
// one open Device per box among the handles that use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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

// Where one box is plugged in: its backend and its location there.  Unlike
// an interface index below 256 (the n-th box listed now), a place keeps
// naming the same box while it re-enumerates, and while other boxes come
// and go.
struct BoxPlace {
    std::string backend;   // Backend::name()
    std::string location;  // DeviceInfo::location
    bool empty() const { return location.empty(); }
    bool operator==(const BoxPlace &) const = default;
};

// Present boxes (vendor id 0x0547) in enumeration order: by backend, then
// bus and location (port numbers compared as numbers), so that a box that
// re-enumerates gets its index back once it is listed again.
std::vector<DeviceInfo> list_boxes();

// Which box an interface index names: below 256 the n-th box in enumeration
// order whatever its product id; 256 and above the first box with that
// product id.  false when there is none.
bool resolve_index(uint32_t index, DeviceInfo *info);

// Opens the box an interface index names, or shares the Device already open
// on it.  Result::no_device when there is no such box.
Result open_box(uint32_t index, std::shared_ptr<Device> *device);

// The place of the box an interface index names now; false when none.
bool place_of_index(uint32_t index, BoxPlace *place);
// The places of the boxes listed with `product_id` now, in enumeration order.
std::vector<BoxPlace> places_of_product(uint16_t product_id);
// The box listed at `place` now; false while none is (it is away
// re-enumerating, or unplugged).
bool listed_at(const BoxPlace &place, DeviceInfo *info);
// Opens (or shares) the box listed at `place`.
Result open_box(const BoxPlace &place, std::shared_ptr<Device> *device);

}  // namespace vendlink::usb
