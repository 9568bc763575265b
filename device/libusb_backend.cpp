// The USB seam on libusb-1.0 (synchronous API), for real boxes.
//
// One libusb context serves the whole process: it is made on first use and
// never torn down, because Devices may be held by handles that outlive every
// static object, and libusb_exit with devices still open is unsafe.
//
// Boxes are found through libusb's own device list; listing never opens a
// device.  A device's key is "<bus>-<port path>@<address>", e.g. "1-2.3@7": the
// kernel gives a device a new address each time it enumerates (after a
// firmware download, a reset or an unplug), so the key changes with it and a
// stale DeviceInfo can never open the box's next incarnation by mistake.
//
// File descriptors: libusb 1.0.22 and later create every descriptor of its
// own close-on-exec (usbfs nodes and sysfs attributes are opened with
// O_CLOEXEC, its eventfd and timerfd have EFD_/TFD_CLOEXEC, the udev monitor
// socket gets FD_CLOEXEC), so nothing of ours leaks into a child that the
// host program starts.  See docs/usb.md.
#include "device/libusb_backend.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "vendlink.h"

namespace vendlink::usb {
namespace {

// Vendor request, recipient device, host to device.
constexpr uint8_t kVendorOut = 0x40;
static_assert(kVendorOut == (int{LIBUSB_ENDPOINT_OUT} | int{LIBUSB_REQUEST_TYPE_VENDOR} |
                             int{LIBUSB_RECIPIENT_DEVICE}));
// Both the controller's loader and our firmware present interface 0.
constexpr int kInterface = 0;
// Full-speed bulk and interrupt packets of the box.
constexpr size_t kPacketSize = 64;
// Enough for any hub chain (USB allows at most 7 tiers).
constexpr int kMaxPorts = 8;

Result map_error(int code) {
    switch (code) {
        case LIBUSB_SUCCESS: return Result::ok;
        case LIBUSB_ERROR_TIMEOUT: return Result::timeout;
        case LIBUSB_ERROR_NO_DEVICE: return Result::no_device;
        case LIBUSB_ERROR_PIPE: return Result::stall;
        case LIBUSB_ERROR_INVALID_PARAM: return Result::invalid;
        default: return Result::io;
    }
}

// libusb treats a time-out of 0 as "wait for ever"; the seam promises that
// every call returns, so the shortest wait stands in for 0.
unsigned bounded(unsigned timeout_ms) { return timeout_ms == 0 ? 1 : timeout_ms; }

libusb_context *process_context() {
    static std::mutex mutex;
    static libusb_context *context = nullptr;  // never exited, see above
    std::lock_guard lock(mutex);
    if (!context) {
        libusb_context *made = nullptr;
        // Fails where there is no usbfs at all; a later call tries again.
        if (libusb_init(&made) == LIBUSB_SUCCESS) context = made;
    }
    return context;
}

struct DeviceListDeleter {
    void operator()(libusb_device **list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device *[], DeviceListDeleter>;

// Where a device is plugged in: "<bus>-<port path>", e.g. "1-2.3" (the
// key without its address).
std::string device_location(libusb_device *device) {
    uint8_t ports[kMaxPorts];
    int count = libusb_get_port_numbers(device, ports, kMaxPorts);
    char text[16 + 4 * kMaxPorts];
    int used = std::snprintf(text, sizeof text, "%u-", libusb_get_bus_number(device));
    if (count <= 0) {
        used += std::snprintf(text + used, sizeof text - used, "0");  // root hub
    } else {
        for (int i = 0; i < count; ++i)
            used += std::snprintf(text + used, sizeof text - used, i ? ".%u" : "%u", ports[i]);
    }
    return text;
}

// Key of one enumeration of a device, see the head of this file.
std::string device_key(libusb_device *device) {
    return device_location(device) + "@" + std::to_string(libusb_get_device_address(device));
}

bool describe(libusb_device *device, DeviceInfo *info) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
    if (descriptor.idVendor != VENDLINK_VENDOR_ID) return false;
    info->vendor_id = descriptor.idVendor;
    info->product_id = descriptor.idProduct;
    info->bus = libusb_get_bus_number(device);
    info->address = libusb_get_device_address(device);
    info->key = device_key(device);
    info->location = device_location(device);
    return true;
}

class LibusbDevice final : public Device {
public:
    explicit LibusbDevice(libusb_device_handle *handle) : handle_(handle) {}
    ~LibusbDevice() override {
        // Both fail harmlessly when the box has gone; the fd is closed anyway.
        libusb_release_interface(handle_, kInterface);
        libusb_close(handle_);
    }
    LibusbDevice(const LibusbDevice &) = delete;
    LibusbDevice &operator=(const LibusbDevice &) = delete;

    Result control_out(uint8_t request, uint16_t value, uint16_t index, const uint8_t *data,
                       uint16_t length, unsigned timeout_ms) override {
        if (length > 0 && !data) return Result::invalid;
        // libusb only reads the data stage of an OUT request.
        int r = libusb_control_transfer(handle_, kVendorOut, request, value, index,
                                        const_cast<uint8_t *>(data), length, bounded(timeout_ms));
        if (r < 0) return map_error(r);
        return r == length ? Result::ok : Result::io;
    }

    Result write(uint8_t endpoint, const uint8_t *data, size_t length, size_t *written,
                 unsigned timeout_ms) override {
        if (written) *written = 0;
        if (endpoint < 0x01 || endpoint > 0x07 || !data || length == 0 || length > kPacketSize)
            return Result::invalid;
        int moved = 0;
        int r = libusb_bulk_transfer(handle_, endpoint, const_cast<uint8_t *>(data),
                                     static_cast<int>(length), &moved, bounded(timeout_ms));
        if (written) *written = static_cast<size_t>(std::max(moved, 0));
        return map_error(r);
    }

    Result read(uint8_t endpoint, bool interrupt, uint8_t *buffer, size_t capacity,
                size_t *received, unsigned timeout_ms) override {
        if (received) *received = 0;
        if (endpoint < 0x81 || endpoint > 0x87 || !buffer || capacity == 0) return Result::invalid;
        // One packet: a 64-byte request ends with the first packet the box
        // sends, and a larger one could merge two packets into one read.
        const int length = static_cast<int>(std::min(capacity, kPacketSize));
        int moved = 0;
        int r = interrupt ? libusb_interrupt_transfer(handle_, endpoint, buffer, length, &moved,
                                                      bounded(timeout_ms))
                          : libusb_bulk_transfer(handle_, endpoint, buffer, length, &moved,
                                                 bounded(timeout_ms));
        if (received) *received = static_cast<size_t>(std::max(moved, 0));
        // A packet that completed just as the time-out struck is a packet.
        if (r == LIBUSB_ERROR_TIMEOUT && moved > 0) return Result::ok;
        return map_error(r);
    }

private:
    libusb_device_handle *const handle_;
};

class LibusbBackend final : public Backend {
public:
    explicit LibusbBackend(libusb_context *context) : context_(context) {}

    const char *name() const override { return "libusb"; }

    std::vector<DeviceInfo> list() override {
        std::vector<DeviceInfo> found;
        libusb_device **raw = nullptr;
        ssize_t count = libusb_get_device_list(context_, &raw);
        if (count < 0) return found;
        DeviceList devices(raw);
        for (ssize_t i = 0; i < count; ++i) {
            DeviceInfo info;
            if (describe(devices[i], &info)) found.push_back(std::move(info));
        }
        return found;
    }

    Result open(const DeviceInfo &info, std::shared_ptr<Device> *device) override {
        if (!device) return Result::invalid;
        device->reset();
        libusb_device **raw = nullptr;
        ssize_t count = libusb_get_device_list(context_, &raw);
        if (count < 0) return map_error(static_cast<int>(count));
        DeviceList devices(raw);
        libusb_device *match = nullptr;
        for (ssize_t i = 0; i < count && !match; ++i) {
            DeviceInfo present;
            if (describe(devices[i], &present) && present.key == info.key &&
                present.product_id == info.product_id)
                match = devices[i];
        }
        // Gone, or enumerated again under a new address since the listing.
        if (!match) return Result::no_device;

        libusb_device_handle *handle = nullptr;
        int r = libusb_open(match, &handle);  // the handle keeps its own reference
        if (r != LIBUSB_SUCCESS) {
            // No permission on the device node: a setup matter the user can
            // fix (the udev rule), so it is told apart from other failures.
            if (r == LIBUSB_ERROR_ACCESS) return Result::access;
            return r == LIBUSB_ERROR_NO_DEVICE ? Result::no_device : Result::io;
        }
        // No kernel driver belongs on the box, but should one have bound to
        // it, it is set aside for as long as we hold the interface.
        libusb_set_auto_detach_kernel_driver(handle, 1);
        r = libusb_claim_interface(handle, kInterface);
        if (r != LIBUSB_SUCCESS) {
            // LIBUSB_ERROR_BUSY: another process (or another open in this
            // one) holds the interface.  The box cannot be shared; the user
            // has to end the other program, so it is told apart from a
            // missing box and from other failures.
            libusb_close(handle);
            if (r == LIBUSB_ERROR_BUSY) return Result::busy;
            return r == LIBUSB_ERROR_NO_DEVICE ? Result::no_device : Result::io;
        }
        std::unique_ptr<LibusbDevice> owned(new (std::nothrow) LibusbDevice(handle));
        if (!owned) {
            libusb_release_interface(handle, kInterface);
            libusb_close(handle);
            return Result::io;
        }
        *device = std::shared_ptr<Device>(std::move(owned));  // on failure `owned` still closes
        return Result::ok;
    }

private:
    libusb_context *const context_;
};

}  // namespace

std::shared_ptr<Backend> make_libusb_backend() {
    libusb_context *context = process_context();
    if (!context) return nullptr;
    return std::make_shared<LibusbBackend>(context);
}

}  // namespace vendlink::usb
