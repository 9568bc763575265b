#include "sim/box/emulated_backend.h"

#include <algorithm>

namespace vendlink::sim {
namespace {

using usb::Result;

class EmulatedDevice final : public usb::Device {
public:
    EmulatedDevice(std::shared_ptr<EmulatedBox> box, uint32_t generation)
        : box_(std::move(box)), generation_(generation) {}

    Result control_out(uint8_t request, uint16_t value, uint16_t index, const uint8_t *data,
                       uint16_t length, unsigned timeout_ms) override {
        // Vendor request, recipient device, host to device.
        return box_->control_out(generation_, 0x40, request, value, index, data, length,
                                 timeout_ms);
    }

    Result write(uint8_t endpoint, const uint8_t *data, size_t length, size_t *written,
                 unsigned timeout_ms) override {
        if (written) *written = 0;
        if (length == 0 || !data) return Result::invalid;  // the seam sends 1 to 64 bytes
        return box_->write(generation_, endpoint, data, length, written, timeout_ms);
    }

    Result read(uint8_t endpoint, bool interrupt, uint8_t *buffer, size_t capacity,
                size_t *received, unsigned timeout_ms) override {
        return box_->read(generation_, endpoint, interrupt, buffer, capacity, received, timeout_ms);
    }

private:
    const std::shared_ptr<EmulatedBox> box_;
    const uint32_t generation_;
};

usb::DeviceInfo describe(const EmulatedBox::Presence &p) {
    usb::DeviceInfo info;
    info.vendor_id = p.vendor_id;
    info.product_id = p.product_id;
    info.bus = p.bus;
    info.address = p.address;
    info.key = p.key;
    info.location = p.location;
    return info;
}

}  // namespace

EmulatedBackend::EmulatedBackend(std::vector<std::shared_ptr<EmulatedBox>> boxes)
    : boxes_(std::move(boxes)) {
    std::erase(boxes_, nullptr);
}

void EmulatedBackend::add_box(std::shared_ptr<EmulatedBox> box) {
    if (!box) return;
    std::lock_guard lock(mutex_);
    boxes_.push_back(std::move(box));
}

void EmulatedBackend::remove_box(const std::shared_ptr<EmulatedBox> &box) {
    std::lock_guard lock(mutex_);
    std::erase(boxes_, box);
}

std::vector<std::shared_ptr<EmulatedBox>> EmulatedBackend::boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

std::vector<usb::DeviceInfo> EmulatedBackend::list() {
    std::vector<usb::DeviceInfo> found;
    for (const auto &box : boxes()) {
        const EmulatedBox::Presence p = box->presence();
        if (p.listed) found.push_back(describe(p));
    }
    return found;
}

Result EmulatedBackend::open(const usb::DeviceInfo &info, std::shared_ptr<usb::Device> *device) {
    if (!device) return Result::invalid;
    device->reset();
    for (const auto &box : boxes()) {
        const EmulatedBox::Presence p = box->presence();
        if (p.key != info.key) continue;
        // Gone, or enumerated again since the listing.
        if (!p.listed || p.product_id != info.product_id) return Result::no_device;
        std::lock_guard lock(mutex_);
        // The interface claim: one open per enumeration, as on USB.  A
        // Device of an earlier enumeration is dead and holds nothing.
        std::erase_if(claims_, [](const Claim &c) { return c.device.expired(); });
        for (const Claim &c : claims_)
            if (c.box == box.get() && c.generation == p.generation) return Result::busy;
        auto opened = std::make_shared<EmulatedDevice>(box, p.generation);
        claims_.push_back({box.get(), p.generation, opened});
        *device = std::move(opened);
        return Result::ok;
    }
    return Result::no_device;
}

}  // namespace vendlink::sim
