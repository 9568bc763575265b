// A box behind usbfs, as umockdev emulates it: answers the usbfs ioctls that
// libusb issues on the box's device node (/dev/bus/usb/BBB/DDD), records every
// URB, and completes them as the test scripts it.
//
// OUT URBs (control and bulk) complete at once with all their bytes, unless
// the endpoint is held.  An IN URB completes with the next packet queued for
// its endpoint; without one it waits, as on a real bus, until a packet is
// queued or libusb discards it (its time-out).  The ioctl handler runs on
// umockdev's worker thread; every method is thread-safe.
#pragma once

#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace vendlink::test {

struct SeenUrb {
    uint8_t type = 0;      // USBDEVFS_URB_TYPE_*
    uint8_t endpoint = 0;  // 0 for control
    int buffer_length = 0;
    std::vector<uint8_t> setup;  // control: the 8 setup bytes
    std::vector<uint8_t> data;   // OUT data (control data stage or bulk packet)
};

class UsbfsBox {
public:
    UsbfsBox();
    ~UsbfsBox();
    UsbfsBox(const UsbfsBox &) = delete;
    UsbfsBox &operator=(const UsbfsBox &) = delete;

    UMockdevIoctlBase *handler() const { return handler_; }

    // Forgets the script, the record and any URB still in flight.
    void reset();

    // Script.
    void queue_in(uint8_t endpoint, std::vector<uint8_t> packet);
    // URBs on `endpoint` never complete by themselves; when libusb discards
    // one, it comes back with `moved` as what had been transferred (IN: the
    // bytes delivered, OUT: only the count matters).
    void hold(uint8_t endpoint, std::vector<uint8_t> moved);
    // The next URB on `endpoint` (0 for control) completes with `status`, a
    // negative errno as the kernel reports it.
    void fail_next(uint8_t endpoint, int status);
    // Another process holds interface 0: claims fail with EBUSY.
    void set_claimed_elsewhere(bool claimed);
    // The box is gone: URBs in flight end with -ESHUTDOWN and every further
    // ioctl fails with ENODEV.
    void unplug();
    // Present again (the next enumeration of the box).
    void plug_in();

    // Record.
    std::vector<SeenUrb> urbs() const;
    size_t discards(uint8_t endpoint) const;
    size_t in_flight(uint8_t endpoint) const;
    std::vector<unsigned> claimed() const;
    std::vector<unsigned> released() const;
    std::vector<unsigned long> unexpected_requests() const;

    // Waits until `ready` holds (checked whenever the box changes state).
    // false only if it still does not hold after a minute: a hang guard, not
    // a timing check.
    bool wait_until(const std::function<bool()> &ready) const;

private:
    struct Flying {
        UMockdevIoctlData *urb = nullptr;  // one reference held
        UMockdevIoctlData *buffer = nullptr;
        uint8_t endpoint = 0;
        bool in = false;
        int status = 0;
        std::vector<uint8_t> reply;  // IN bytes to deliver
        int actual = 0;
    };

    static gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);

    void handle(UMockdevIoctlClient *client);
    void submit(UMockdevIoctlClient *client);
    void reap(UMockdevIoctlClient *client);
    void discard(UMockdevIoctlClient *client);
    void claim(UMockdevIoctlClient *client, unsigned interface_number);
    void record_unexpected(unsigned long request);
    void settle_in_locked(uint8_t endpoint);
    static void release(Flying &f);

    UMockdevIoctlBase *handler_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> in_queue_;
    std::map<uint8_t, std::vector<uint8_t>> held_;
    std::map<uint8_t, int> fail_;
    bool claimed_elsewhere_ = false;
    bool unplugged_ = false;
    std::vector<Flying> flying_;  // submitted, not completed
    std::deque<Flying> done_;     // completed or discarded, waiting to be reaped
    std::vector<SeenUrb> seen_;
    std::map<uint8_t, size_t> discards_;
    std::vector<unsigned> claimed_, released_;
    std::vector<unsigned long> unexpected_;
};

}  // namespace vendlink::test
