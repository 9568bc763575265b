// The USB seam: the few operations the library needs of a USB stack, with
// named implementations beside each other (libusb for real boxes, the
// emulated box, a scripted double for tests).  Nothing above this seam knows
// which implementation answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vendlink::usb {

enum class Result {
    ok,
    timeout,    // nothing moved within the time-out; safe to try again
    no_device,  // the device is gone (unplugged, re-enumerated)
    stall,      // the device refused the request
    io,         // any other transfer failure
    invalid,    // bad argument (endpoint, length)
    access,     // opening: the user may not use the device (its permissions)
    busy,       // opening: another program holds the device (its interface is claimed)
};

const char *to_string(Result r);

// One present device, as enumeration reports it.
struct DeviceInfo {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    // Enumeration order: boxes are numbered by (backend_rank, bus, location).
    uint32_t backend_rank = 0;
    uint8_t bus = 0;
    uint8_t address = 0;
    // Names this enumeration of the device within its backend; a device that
    // disconnects and enumerates again gets a new key.
    std::string key;
    // Where the device is plugged in (a USB port path, an emulated box's
    // own number): the same across its enumerations, so that the library
    // can follow a box through the re-enumeration that a download or a
    // reset causes.  Boxes are numbered in the order of their locations.
    std::string location;
    // Served to this process alone (an emulated box that a program started
    // for itself): no other program sees it, and it comes first in the
    // enumeration order, so that such a program's interface index 0 is its
    // own box whatever else is plugged in.
    bool dedicated = false;
};

// An open device.  One Device is shared by every handle the library holds
// on the same box (writer, reader, short command handles); it is closed when
// the last one lets go.  Every call is safe from several threads at once.
// Timeouts are in milliseconds and always bounded (the callers loop).
class Device {
public:
    virtual ~Device() = default;

    // Vendor request, recipient device, host to device.
    virtual Result control_out(uint8_t request, uint16_t value, uint16_t index, const uint8_t *data,
                               uint16_t length, unsigned timeout_ms) = 0;

    // Bulk OUT transfer of one packet (1 to 64 bytes) on `endpoint` (0x01..0x07).
    // `written` receives what the device took, also on timeout.
    virtual Result write(uint8_t endpoint, const uint8_t *data, size_t length, size_t *written,
                         unsigned timeout_ms) = 0;

    // IN transfer of one packet on `endpoint` (0x81..0x87); `interrupt`
    // selects an interrupt transfer (EP1 IN) rather than bulk.
    virtual Result read(uint8_t endpoint, bool interrupt, uint8_t *buffer, size_t capacity,
                        size_t *received, unsigned timeout_ms) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char *name() const = 0;
    // Present devices with the box's vendor id.
    virtual std::vector<DeviceInfo> list() = 0;
    // Opens the device that `info` names and claims its interface 0.  The
    // claim is exclusive, as USB's is: while a Device from one open is
    // alive, another open of the same enumeration gets Result::busy, from
    // this process or any other.  (The registry shares one Device per box
    // within a process, so that a process never refuses itself.)
    virtual Result open(const DeviceInfo &info, std::shared_ptr<Device> *device) = 0;
};

}  // namespace vendlink::usb
