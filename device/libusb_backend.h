// The USB seam on libusb-1.0, for real boxes.
#pragma once

#include <memory>

#include "device/usb_backend.h"

namespace vendlink::usb {

// nullptr when libusb cannot be initialised on this machine (no usbfs, for
// example); the library then sees no real boxes.
std::shared_ptr<Backend> make_libusb_backend();

}  // namespace vendlink::usb
