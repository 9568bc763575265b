// CUSBDevice: the host-side handle on one interface box.
//
// A short-lived value owned by one thread: open it, use it, close it.  Many
// handles on one box may be open at once (a role's writer and reader and a
// short command handle); they share one open USB device underneath.
//
// Pipes: callers name OUT pipe p (0 to 6, endpoint p + 1).  A read on pipe p
// reads the IN pipe p + 7: pipe 0 reads the interrupt endpoint 0x81, pipe
// 1 to 6 read the bulk endpoints 0x82 to 0x87.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "device/usb_backend.h"
#include "device/usb_registry.h"

namespace vendlink {

class CUSBDevice {
public:
    // Open flag that selects retrying mode: reads wait until a packet comes.
    static constexpr uint32_t FILE_FLAG_OVERLAPPED = 0x40000000u;
    static constexpr uint32_t kPipeCount = 7;  // OUT pipes 0..6
    static constexpr uint32_t kPacketSize = 64;
    // How long one plain read or write waits for the box.
    static constexpr unsigned kPlainTimeoutMs = 2000;
    // Slice of a waiting read or write between two looks at the cancel flag.
    static constexpr unsigned kWaitSliceMs = 100;
    // Pause before a retrying read asks again after a failure.
    static constexpr unsigned kRetryPauseMs = 5;

    CUSBDevice() = default;
    CUSBDevice(const CUSBDevice &) = delete;
    CUSBDevice &operator=(const CUSBDevice &) = delete;
    virtual ~CUSBDevice();  // closes a handle left open

    bool Open(uint32_t index, uint32_t flags);
    // Opens the box at a place (found once with usb::place_of_index): the
    // same box however the others come and go, and across its own
    // re-enumerations.
    bool Open(const usb::BoxPlace &place, uint32_t flags);
    bool Close();
    bool IsOpen() const { return device_ != nullptr; }
    bool IsRetrying() const { return retrying_; }
    // A transfer of this handle found the box gone (unplugged, or enumerated
    // anew): no later one on it can succeed.  Safe from any thread.
    bool Gone() const { return gone_.load(std::memory_order_acquire); }

    // One packet from IN pipe `pipe` + 7 into `buffer` (64 bytes).  Plain
    // mode: one attempt.  Retrying mode: waits for a packet however long it
    // takes, unless the cancel flag is raised (then false).
    bool BulkRead(uint32_t pipe, uint8_t *buffer, uint32_t *count);
    // One packet (1 to 64 bytes) to OUT pipe `pipe`.  Without a cancel flag:
    // one attempt.  With one: waits until the box takes it or the flag rises.
    bool BulkWrite(uint32_t pipe, const uint8_t *data, uint32_t length);
    // Holds (1) or releases (0) the box's 8051 through the loader request.
    bool SetProcessorReset(uint8_t hold);
    // Writes bytes into the 8051's memory through the loader request (the
    // 8051 must be held in reset).
    bool LoadMemory(uint16_t address, const uint8_t *data, uint16_t length);

    // A condition, asked between waiting slices, that ends the waiting reads
    // and writes of this handle.  Set it once, before the handle is used.
    void SetCancel(std::function<bool()> cancelled) { cancel_ = std::move(cancelled); }
    // How long the next slice of a waiting read may last (milliseconds),
    // asked before each one; kWaitSliceMs without it.  A handle whose
    // cancel condition cannot turn true for a while (a reader whose role
    // runs) waits in longer slices and so wakes up less often.  Set it
    // once, before the handle is used.
    void SetReadSlice(std::function<unsigned()> slice_ms) { read_slice_ = std::move(slice_ms); }

private:
    bool cancelled() const { return cancel_ && cancel_(); }
    // The open itself (by index or by place), after the test filter.
    bool OpenWith(uint32_t index, uint32_t flags,
                  const std::function<usb::Result(std::shared_ptr<usb::Device> *)> &open);

    std::shared_ptr<usb::Device> device_;
    bool retrying_ = false;
    std::atomic<bool> gone_{false};
    std::function<bool()> cancel_;
    std::function<unsigned()> read_slice_;
};

// Lets a test refuse chosen opens (for example only the retrying ones);
// nullptr removes the filter.  Opens by place pass the index kPlaceIndex.
constexpr uint32_t kPlaceIndex = 0xFFFFFFFFu;
void set_open_filter_for_testing(std::function<bool(uint32_t index, uint32_t flags)> allow);

// Opens the box plainly, holds its 8051 in reset and releases it, closes.
bool ResetProcessor(uint32_t index);
bool ResetProcessor(const usb::BoxPlace &place);
// Opens the box plainly, holds the 8051, writes the first 7168 bytes of
// `image` from address 0 through the loader, releases the 8051, closes.
// `size` must be at least 7168.
bool DownloadImage(uint32_t index, const uint8_t *image, size_t size);
bool DownloadImage(const usb::BoxPlace &place, const uint8_t *image, size_t size);

// The loader's vendor request and the register it writes to hold the 8051.
constexpr uint8_t kLoaderRequest = 0xA0;
constexpr uint16_t kCpuCsAddress = 0x7F92;
constexpr size_t kDownloadSize = 0x1C00;  // 7168 bytes from address 0
constexpr size_t kDownloadChunk = 64;     // one control data stage a chunk

}  // namespace vendlink
