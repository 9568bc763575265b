#include "device/usb_registry.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>

#include "device/libusb_backend.h"
#include "device/socket_backend.h"
#include "vendlink.h"

namespace vendlink::usb {
namespace {

// One open of a box: the Device its handles share, and whether the
// backend's Device has closed since its last handle let go.
struct Slot {
    std::weak_ptr<Device> device;
    bool closed = false;  // under Registry::mutex
};

struct Registry {
    std::mutex mutex;
    // A slot's Device has closed.
    std::condition_variable closed_cv;
    // Serialises opens: a second open of the same box must find the first
    // one's Device rather than claim the interface a second time.
    std::mutex open_mutex;
    bool defaults_loaded = false;
    std::vector<std::shared_ptr<Backend>> backends;
    // One shared Device per enumerated box, keyed by backend and key.  Weak:
    // the Device closes when the last handle lets go of it.
    std::map<std::pair<const Backend *, std::string>, std::shared_ptr<Slot>> open;
};

Registry &registry() {
    static Registry *r = new Registry;  // never destroyed: handles may outlive statics
    return *r;
}

std::vector<std::shared_ptr<Backend>> snapshot_backends() {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.defaults_loaded) {
        r.defaults_loaded = true;
        if (auto b = make_libusb_backend()) r.backends.push_back(std::move(b));
        if (auto b = make_socket_backend()) r.backends.push_back(std::move(b));
    }
    return r.backends;
}

struct Found {
    DeviceInfo info;
    std::shared_ptr<Backend> backend;
};

std::vector<Found> enumerate() {
    std::vector<Found> all;
    auto backends = snapshot_backends();
    for (size_t rank = 0; rank < backends.size(); ++rank) {
        for (DeviceInfo info : backends[rank]->list()) {
            if (info.vendor_id != VENDLINK_VENDOR_ID) continue;
            info.backend_rank = static_cast<uint32_t>(rank);
            all.push_back({std::move(info), backends[rank]});
        }
    }
    std::stable_sort(all.begin(), all.end(), [](const Found &a, const Found &b) {
        return std::tie(a.info.backend_rank, a.info.bus, a.info.address) <
               std::tie(b.info.backend_rank, b.info.bus, b.info.address);
    });
    return all;
}

bool pick(const std::vector<Found> &all, uint32_t index, Found *out) {
    if (index < VENDLINK_INDEX_FIRST_PRODUCT_ID) {
        if (index >= all.size()) return false;
        *out = all[index];
        return true;
    }
    for (const Found &f : all) {
        if (f.info.product_id == index) {  // ids above 0xFFFF never match
            *out = f;
            return true;
        }
    }
    return false;
}

}  // namespace

void install_backends(std::vector<std::shared_ptr<Backend>> backends) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    r.defaults_loaded = true;
    r.backends = std::move(backends);
}

void add_backend(std::shared_ptr<Backend> backend) {
    snapshot_backends();  // load the defaults first so the new one ranks behind them
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    r.backends.push_back(std::move(backend));
}

void remove_backend(const std::shared_ptr<Backend> &backend) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.backends, backend);
}

void install_default_backends() {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    r.backends.clear();
    r.defaults_loaded = false;
}

std::vector<DeviceInfo> list_boxes() {
    std::vector<DeviceInfo> out;
    for (Found &f : enumerate()) out.push_back(std::move(f.info));
    return out;
}

bool resolve_index(uint32_t index, DeviceInfo *info) {
    Found f;
    if (!pick(enumerate(), index, &f)) return false;
    *info = std::move(f.info);
    return true;
}

Result open_box(uint32_t index, std::shared_ptr<Device> *device) {
    Found f;
    if (!pick(enumerate(), index, &f)) return Result::no_device;

    Registry &r = registry();
    auto key = std::make_pair(static_cast<const Backend *>(f.backend.get()), f.info.key);
    device->reset();  // our own last reference closes before we look
    std::lock_guard open_lock(r.open_mutex);
    {
        std::unique_lock lock(r.mutex);
        for (;;) {
            auto it = r.open.find(key);
            if (it == r.open.end()) break;
            if (auto shared = it->second->device.lock()) {
                *device = std::move(shared);
                return Result::ok;
            }
            if (it->second->closed) break;
            // Its last handle has just gone on another thread, which is
            // still closing it.  The backend would refuse a second open
            // while the first holds the interface (busy, as USB does), so
            // this one waits for the release: a process never refuses
            // itself.  (Closing takes no registry lock but this one's.)
            r.closed_cv.wait(lock);
        }
        // Forget boxes whose Device has closed.
        std::erase_if(r.open, [](const auto &entry) { return entry.second->closed; });
    }
    std::shared_ptr<Device> opened;
    Result res = f.backend->open(f.info, &opened);
    if (res != Result::ok) return res;
    auto slot = std::make_shared<Slot>();
    std::shared_ptr<Device> shared(opened.get(), [inner = opened, slot, &r](Device *) mutable {
        inner.reset();  // the backend's Device closes: its interface is released
        {
            std::lock_guard lock(r.mutex);
            slot->closed = true;
            // The slot's weak reference would keep this deleter, and with it
            // the slot, alive for good.
            slot->device.reset();
        }
        r.closed_cv.notify_all();
    });
    std::lock_guard lock(r.mutex);
    slot->device = shared;
    r.open[key] = slot;
    *device = std::move(shared);
    return Result::ok;
}

const char *to_string(Result r) {
    switch (r) {
        case Result::ok: return "ok";
        case Result::timeout: return "timeout";
        case Result::no_device: return "no device";
        case Result::stall: return "stall";
        case Result::io: return "i/o error";
        case Result::invalid: return "invalid argument";
        case Result::access: return "no permission";
        case Result::busy: return "in use by another program";
    }
    return "?";
}

}  // namespace vendlink::usb
