#include "device/usb_device.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "device/download_progress.h"
#include "device/usb_registry.h"

namespace vendlink {
namespace {

uint8_t out_endpoint(uint32_t pipe) { return static_cast<uint8_t>(pipe + 1); }
uint8_t in_endpoint(uint32_t pipe) { return static_cast<uint8_t>(0x81 + pipe); }

constexpr unsigned kControlTimeoutMs = 1000;

std::mutex g_filter_mutex;
std::function<bool(uint32_t, uint32_t)> g_open_filter;

bool open_allowed(uint32_t index, uint32_t flags) {
    std::lock_guard lock(g_filter_mutex);
    return !g_open_filter || g_open_filter(index, flags);
}

}  // namespace

void set_open_filter_for_testing(std::function<bool(uint32_t, uint32_t)> allow) {
    std::lock_guard lock(g_filter_mutex);
    g_open_filter = std::move(allow);
}

CUSBDevice::~CUSBDevice() {
    if (IsOpen()) Close();
}

bool CUSBDevice::Open(uint32_t index, uint32_t flags) {
    return OpenWith(index, flags, [index](std::shared_ptr<usb::Device> *d) {
        return usb::open_box(index, d);
    });
}

bool CUSBDevice::Open(const usb::BoxPlace &place, uint32_t flags) {
    return OpenWith(kPlaceIndex, flags, [&place](std::shared_ptr<usb::Device> *d) {
        return usb::open_box(place, d);
    });
}

bool CUSBDevice::OpenWith(uint32_t index, uint32_t flags,
                          const std::function<usb::Result(std::shared_ptr<usb::Device> *)> &open) {
    if (IsOpen()) Close();
    if (!open_allowed(index, flags)) return false;
    std::shared_ptr<usb::Device> device;
    if (open(&device) != usb::Result::ok) return false;
    device_ = std::move(device);
    retrying_ = (flags & FILE_FLAG_OVERLAPPED) != 0;
    return true;
}

bool CUSBDevice::Close() {
    if (!device_) return false;
    device_.reset();
    retrying_ = false;
    return true;
}

bool CUSBDevice::BulkRead(uint32_t pipe, uint8_t *buffer, uint32_t *count) {
    if (!device_ || pipe >= kPipeCount || !buffer || !count) return false;
    *count = 0;
    const uint8_t endpoint = in_endpoint(pipe);
    const bool interrupt = pipe == 0;
    if (!retrying_) {
        size_t got = 0;
        if (device_->read(endpoint, interrupt, buffer, kPacketSize, &got, kPlainTimeoutMs) !=
            usb::Result::ok)
            return false;
        *count = static_cast<uint32_t>(got);
        return true;
    }
    // Retrying: the reader threads wait here for the next packet.  A read
    // that times out is simply issued again; a failing one (box gone) is
    // retried after a short pause.  Only the cancel flag ends the wait.
    for (;;) {
        size_t got = 0;
        const unsigned slice = read_slice_ ? std::max(1u, read_slice_()) : kWaitSliceMs;
        usb::Result r = device_->read(endpoint, interrupt, buffer, kPacketSize, &got, slice);
        if (r == usb::Result::ok && got > 0) {
            *count = static_cast<uint32_t>(got);
            return true;
        }
        if (r == usb::Result::no_device) gone_.store(true, std::memory_order_release);
        if (cancelled()) return false;
        if (r != usb::Result::ok && r != usb::Result::timeout)
            std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
    }
}

bool CUSBDevice::BulkWrite(uint32_t pipe, const uint8_t *data, uint32_t length) {
    if (!device_ || pipe >= kPipeCount || !data || length == 0 || length > kPacketSize)
        return false;
    const uint8_t endpoint = out_endpoint(pipe);
    if (!cancel_) {
        size_t written = 0;
        usb::Result r = device_->write(endpoint, data, length, &written, kPlainTimeoutMs);
        return r == usb::Result::ok || (r == usb::Result::timeout && written == length);
    }
    // A write to a slave OUT pipe completes only when the box has delivered
    // the previous answer on the bus (the controller ACKed it) or dropped
    // it, which may take long; wait in slices so
    // that a stopping role is not held up.  A packet of at most 64 bytes is
    // one USB packet: either the box took all of it or none.
    for (;;) {
        size_t written = 0;
        usb::Result r = device_->write(endpoint, data, length, &written, kWaitSliceMs);
        if (r == usb::Result::ok || written == length) return true;
        if (r != usb::Result::timeout || cancelled()) return false;
    }
}

bool CUSBDevice::SetProcessorReset(uint8_t hold) {
    if (!device_) return false;
    return device_->control_out(kLoaderRequest, kCpuCsAddress, 0, &hold, 1, kControlTimeoutMs) ==
           usb::Result::ok;
}

bool CUSBDevice::LoadMemory(uint16_t address, const uint8_t *data, uint16_t length) {
    if (!device_ || !data || length == 0) return false;
    return device_->control_out(kLoaderRequest, address, 0, data, length, kControlTimeoutMs) ==
           usb::Result::ok;
}

namespace {

bool reset_processor(CUSBDevice &device) {
    if (!device.SetProcessorReset(1) || !device.SetProcessorReset(0)) {
        device.Close();
        return false;
    }
    return device.Close();
}

bool download_image(CUSBDevice &device, const uint8_t *image) {
    bool ok = device.SetProcessorReset(1);
    constexpr auto kTotal = static_cast<uint32_t>(kDownloadSize);
    for (size_t addr = 0; ok && addr < kDownloadSize; addr += kDownloadChunk) {
        size_t n = std::min(kDownloadChunk, kDownloadSize - addr);
        ok = device.LoadMemory(static_cast<uint16_t>(addr), image + addr, static_cast<uint16_t>(n));
        if (ok) report_download(DownloadStage::loading, static_cast<uint32_t>(addr + n), kTotal);
    }
    if (ok) report_download(DownloadStage::starting, kTotal, kTotal);
    ok = ok && device.SetProcessorReset(0);
    if (!ok) {
        device.Close();
        return false;
    }
    return device.Close();
}

}  // namespace

bool ResetProcessor(uint32_t index) {
    CUSBDevice device;
    return device.Open(index, 0) && reset_processor(device);
}

bool ResetProcessor(const usb::BoxPlace &place) {
    CUSBDevice device;
    return device.Open(place, 0) && reset_processor(device);
}

bool DownloadImage(uint32_t index, const uint8_t *image, size_t size) {
    if (!image || size < kDownloadSize) return false;
    CUSBDevice device;
    return device.Open(index, 0) && download_image(device, image);
}

bool DownloadImage(const usb::BoxPlace &place, const uint8_t *image, size_t size) {
    if (!image || size < kDownloadSize) return false;
    CUSBDevice device;
    return device.Open(place, 0) && download_image(device, image);
}

}  // namespace vendlink
