#include "device/usb_registry.h"

#include <algorithm>
#include <cctype>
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

// Locations compared with their runs of digits as numbers: port 10 after
// port 9 ("1-9" < "1-10"), box 10 after box 9.
bool location_less(const std::string &a, const std::string &b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            size_t ie = i, je = j;
            while (ie < a.size() && a[ie] == '0') ++ie;
            while (je < b.size() && b[je] == '0') ++je;
            size_t ie2 = ie, je2 = je;
            while (ie2 < a.size() && std::isdigit(static_cast<unsigned char>(a[ie2]))) ++ie2;
            while (je2 < b.size() && std::isdigit(static_cast<unsigned char>(b[je2]))) ++je2;
            if (ie2 - ie != je2 - je) return ie2 - ie < je2 - je;
            const int c = a.compare(ie, ie2 - ie, b, je, je2 - je);
            if (c != 0) return c < 0;
            i = ie2;
            j = je2;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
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
            // A backend that cannot tell where a device is plugged in names
            // each enumeration apart: such a box is not followed.
            if (info.location.empty()) info.location = info.key;
            all.push_back({std::move(info), backends[rank]});
        }
    }
    std::stable_sort(all.begin(), all.end(), [](const Found &a, const Found &b) {
        if (a.info.dedicated != b.info.dedicated) return a.info.dedicated;
        if (a.info.backend_rank != b.info.backend_rank)
            return a.info.backend_rank < b.info.backend_rank;
        if (a.info.bus != b.info.bus) return a.info.bus < b.info.bus;
        if (a.info.location != b.info.location)
            return location_less(a.info.location, b.info.location);
        return a.info.address < b.info.address;
    });
    return all;
}

bool find_place(const std::vector<Found> &all, const BoxPlace &place, Found *out) {
    if (place.empty()) return false;
    for (const Found &f : all) {
        if (f.info.location == place.location && place.backend == f.backend->name()) {
            *out = f;
            return true;
        }
    }
    return false;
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

Result open_found(const Found &f, std::shared_ptr<Device> *device);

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

bool place_of_index(uint32_t index, BoxPlace *place) {
    Found f;
    if (!pick(enumerate(), index, &f)) return false;
    *place = BoxPlace{f.backend->name(), f.info.location};
    return !place->empty();
}

std::vector<BoxPlace> places_of_product(uint16_t product_id) {
    std::vector<BoxPlace> out;
    for (const Found &f : enumerate())
        if (f.info.product_id == product_id) out.push_back({f.backend->name(), f.info.location});
    return out;
}

bool listed_at(const BoxPlace &place, DeviceInfo *info) {
    Found f;
    if (!find_place(enumerate(), place, &f)) return false;
    if (info) *info = std::move(f.info);
    return true;
}

Result open_box(uint32_t index, std::shared_ptr<Device> *device) {
    Found f;
    if (!pick(enumerate(), index, &f)) return Result::no_device;
    return open_found(f, device);
}

Result open_box(const BoxPlace &place, std::shared_ptr<Device> *device) {
    Found f;
    if (!find_place(enumerate(), place, &f)) return Result::no_device;
    return open_found(f, device);
}

namespace {

Result open_found(const Found &f, std::shared_ptr<Device> *device) {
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

}  // namespace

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
