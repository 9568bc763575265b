#include "usbfs_box.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vendlink::test {
namespace {

// The capabilities of a current kernel's usbfs.  REAP_AFTER_DISCONNECT lets
// libusb collect the URBs that an unplug killed.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr int kSetupSize = 8;

UMockdevIoctlData *resolve(UMockdevIoctlData *data, size_t offset, size_t length) {
    return umockdev_ioctl_data_resolve(data, offset, length, nullptr);
}

}  // namespace

UsbfsBox::UsbfsBox() : handler_(umockdev_ioctl_base_new()) {
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
}

UsbfsBox::~UsbfsBox() {
    reset();
    g_object_unref(handler_);
}

void UsbfsBox::release(Flying &f) {
    if (f.buffer) g_object_unref(f.buffer);
    if (f.urb) g_object_unref(f.urb);
    f.buffer = f.urb = nullptr;
}

void UsbfsBox::reset() {
    std::lock_guard lock(mutex_);
    for (Flying &f : flying_) release(f);
    for (Flying &f : done_) release(f);
    flying_.clear();
    done_.clear();
    in_queue_.clear();
    held_.clear();
    fail_.clear();
    claimed_elsewhere_ = false;
    unplugged_ = false;
    seen_.clear();
    discards_.clear();
    claimed_.clear();
    released_.clear();
    unexpected_.clear();
}

void UsbfsBox::queue_in(uint8_t endpoint, std::vector<uint8_t> packet) {
    std::lock_guard lock(mutex_);
    in_queue_[endpoint].push_back(std::move(packet));
    settle_in_locked(endpoint);
    changed_.notify_all();
}

void UsbfsBox::hold(uint8_t endpoint, std::vector<uint8_t> moved) {
    std::lock_guard lock(mutex_);
    held_[endpoint] = std::move(moved);
}

void UsbfsBox::fail_next(uint8_t endpoint, int status) {
    std::lock_guard lock(mutex_);
    fail_[endpoint] = status;
}

void UsbfsBox::set_claimed_elsewhere(bool claimed) {
    std::lock_guard lock(mutex_);
    claimed_elsewhere_ = claimed;
}

void UsbfsBox::unplug() {
    std::lock_guard lock(mutex_);
    unplugged_ = true;
    // The host controller flushes the endpoints of a device that has gone:
    // every URB in flight ends with -ESHUTDOWN, and libusb may still reap it.
    for (Flying &f : flying_) {
        f.status = -ESHUTDOWN;
        f.actual = 0;
        f.reply.clear();
        done_.push_back(f);
    }
    flying_.clear();
    changed_.notify_all();
}

void UsbfsBox::plug_in() {
    std::lock_guard lock(mutex_);
    unplugged_ = false;
}

std::vector<SeenUrb> UsbfsBox::urbs() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

size_t UsbfsBox::discards(uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = discards_.find(endpoint);
    return it == discards_.end() ? 0 : it->second;
}

size_t UsbfsBox::in_flight(uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(
        flying_.begin(), flying_.end(), [&](const Flying &f) { return f.endpoint == endpoint; }));
}

std::vector<unsigned> UsbfsBox::claimed() const {
    std::lock_guard lock(mutex_);
    return claimed_;
}

std::vector<unsigned> UsbfsBox::released() const {
    std::lock_guard lock(mutex_);
    return released_;
}

std::vector<unsigned long> UsbfsBox::unexpected_requests() const {
    std::lock_guard lock(mutex_);
    return unexpected_;
}

bool UsbfsBox::wait_until(const std::function<bool()> &ready) const {
    std::unique_lock lock(mutex_);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        lock.unlock();
        if (ready()) return true;
        lock.lock();
        if (changed_.wait_until(lock, limit) == std::cv_status::timeout) {
            lock.unlock();
            return ready();
        }
    }
}

gboolean UsbfsBox::on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self) {
    static_cast<UsbfsBox *>(self)->handle(client);
    return TRUE;
}

void UsbfsBox::handle(UMockdevIoctlClient *client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    bool gone;
    {
        std::lock_guard lock(mutex_);
        gone = unplugged_;
    }
    switch (request) {
        case USBDEVFS_SUBMITURB: submit(client); return;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: reap(client); return;
        case USBDEVFS_DISCARDURB: discard(client); return;
        case USBDEVFS_GET_CAPABILITIES: {
            if (gone) break;
            UMockdevIoctlData *caps = resolve(arg, 0, sizeof(uint32_t));
            std::memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
            umockdev_ioctl_client_complete(client, 0, 0);
            g_object_unref(caps);
            return;
        }
        case USBDEVFS_DISCONNECT_CLAIM: {
            UMockdevIoctlData *dc = resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
            unsigned number = reinterpret_cast<usbdevfs_disconnect_claim *>(dc->data)->interface;
            g_object_unref(dc);
            claim(client, number);
            return;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            UMockdevIoctlData *n = resolve(arg, 0, sizeof(unsigned));
            unsigned number = *reinterpret_cast<unsigned *>(n->data);
            g_object_unref(n);
            if (request == USBDEVFS_CLAIMINTERFACE) {
                claim(client, number);
                return;
            }
            {
                std::lock_guard lock(mutex_);
                released_.push_back(number);
                changed_.notify_all();
            }
            umockdev_ioctl_client_complete(client, gone ? -1 : 0, gone ? ENODEV : 0);
            return;
        }
        case USBDEVFS_IOCTL:
            // libusb asks the kernel to bind a driver again after releasing
            // an interface that it claimed with auto-detach; none matches.
            if (gone) break;
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        default:
            record_unexpected(request);
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return;
    }
    umockdev_ioctl_client_complete(client, -1, ENODEV);
}

void UsbfsBox::record_unexpected(unsigned long request) {
    std::lock_guard lock(mutex_);
    unexpected_.push_back(request);
    changed_.notify_all();
}

void UsbfsBox::claim(UMockdevIoctlClient *client, unsigned interface_number) {
    int error = 0;
    {
        std::lock_guard lock(mutex_);
        if (unplugged_)
            error = ENODEV;
        else if (interface_number != 0)
            error = ENOENT;  // the box has one interface
        else if (claimed_elsewhere_)
            error = EBUSY;
        else
            claimed_.push_back(interface_number);
        changed_.notify_all();
    }
    umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
}

void UsbfsBox::submit(UMockdevIoctlClient *client) {
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    Flying f;
    f.urb = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!f.urb) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto *urb = reinterpret_cast<usbdevfs_urb *>(f.urb->data);
    if (urb->buffer_length > 0)
        f.buffer =
            resolve(f.urb, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(urb->buffer_length));

    SeenUrb seen;
    seen.type = urb->type;
    seen.endpoint = urb->endpoint;
    seen.buffer_length = urb->buffer_length;
    const uint8_t *bytes = f.buffer ? f.buffer->data : nullptr;
    const bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL;
    if (control) {
        if (!bytes || urb->buffer_length < kSetupSize) {
            release(f);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        seen.setup.assign(bytes, bytes + kSetupSize);
        f.in = (bytes[0] & 0x80) != 0;
        if (!f.in) seen.data.assign(bytes + kSetupSize, bytes + urb->buffer_length);
    } else {
        f.in = (urb->endpoint & 0x80) != 0;
        if (!f.in && bytes) seen.data.assign(bytes, bytes + urb->buffer_length);
    }
    f.endpoint = urb->endpoint;

    int error = 0;
    {
        std::lock_guard lock(mutex_);
        if (unplugged_) {
            error = ENODEV;
        } else {
            seen_.push_back(std::move(seen));
            auto failing = fail_.find(f.endpoint);
            if (failing != fail_.end()) {
                f.status = failing->second;
                fail_.erase(failing);
                done_.push_back(f);
            } else if (held_.count(f.endpoint)) {
                flying_.push_back(f);
            } else if (control && f.in) {
                f.status = -EPIPE;  // the box answers no IN requests of ours
                done_.push_back(f);
            } else if (!f.in) {
                f.actual = urb->buffer_length - (control ? kSetupSize : 0);
                done_.push_back(f);
            } else {
                flying_.push_back(f);
                settle_in_locked(f.endpoint);
            }
            f.urb = f.buffer = nullptr;  // owned by the lists now
            changed_.notify_all();
        }
    }
    release(f);
    umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
}

void UsbfsBox::settle_in_locked(uint8_t endpoint) {
    auto &queue = in_queue_[endpoint];
    for (auto it = flying_.begin(); it != flying_.end() && !queue.empty();) {
        if (it->endpoint != endpoint || !it->in) {
            ++it;
            continue;
        }
        Flying f = *it;
        it = flying_.erase(it);
        std::vector<uint8_t> packet = std::move(queue.front());
        queue.pop_front();
        const size_t room = f.buffer ? static_cast<size_t>(f.buffer->data_len) : 0;
        if (packet.size() > room) {
            f.status = -EOVERFLOW;  // babble: the packet did not fit
            packet.resize(room);
        }
        f.actual = static_cast<int>(packet.size());
        f.reply = std::move(packet);
        done_.push_back(f);
    }
}

void UsbfsBox::reap(UMockdevIoctlClient *client) {
    Flying f;
    int error = 0;
    {
        std::lock_guard lock(mutex_);
        if (!done_.empty()) {
            f = done_.front();
            done_.pop_front();
        } else {
            error = unplugged_ ? ENODEV : EAGAIN;
        }
    }
    if (error) {
        umockdev_ioctl_client_complete(client, -1, error);
        return;
    }
    auto *urb = reinterpret_cast<usbdevfs_urb *>(f.urb->data);
    urb->status = f.status;
    urb->actual_length = f.actual;
    if (f.in && f.buffer && !f.reply.empty())
        std::memcpy(f.buffer->data, f.reply.data(),
                    std::min(f.reply.size(), static_cast<size_t>(f.buffer->data_len)));
    // REAPURB hands back the URB's address: point the argument at it.
    UMockdevIoctlData *pointer = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void *));
    umockdev_ioctl_data_set_ptr(pointer, 0, f.urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(pointer);
    release(f);
}

void UsbfsBox::discard(UMockdevIoctlClient *client) {
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    gulong address = 0;
    std::memcpy(&address, arg->data, sizeof address);  // the argument is the URB's address
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        for (auto it = flying_.begin(); it != flying_.end(); ++it) {
            if (it->urb->client_addr != address) continue;
            Flying f = *it;
            flying_.erase(it);
            f.status = -ENOENT;
            auto held = held_.find(f.endpoint);
            std::vector<uint8_t> moved =
                held == held_.end() ? std::vector<uint8_t>{} : held->second;
            f.actual = static_cast<int>(moved.size());
            if (f.in) f.reply = std::move(moved);
            done_.push_back(f);
            ++discards_[f.endpoint];
            found = true;
            changed_.notify_all();
            break;
        }
    }
    // Not in flight: it completed meanwhile, as the kernel says with EINVAL.
    umockdev_ioctl_client_complete(client, found ? 0 : -1, found ? 0 : EINVAL);
}

}  // namespace vendlink::test
