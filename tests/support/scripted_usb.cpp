#include "support/scripted_usb.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "device/usb_registry.h"

namespace vendlink::test {
namespace {

class ScriptedDevice : public usb::Device {
public:
    ScriptedDevice(std::shared_ptr<ScriptedBox> box, unsigned gen)
        : box_(std::move(box)), gen_(gen) {}
    ~ScriptedDevice() override { box_->device_closed(gen_); }

    usb::Result control_out(uint8_t request, uint16_t value, uint16_t index, const uint8_t *data,
                            uint16_t length, unsigned) override {
        return box_->do_control(gen_, request, value, index, data, length);
    }
    usb::Result write(uint8_t endpoint, const uint8_t *data, size_t length, size_t *written,
                      unsigned timeout_ms) override {
        return box_->do_write(gen_, endpoint, data, length, written, timeout_ms);
    }
    usb::Result read(uint8_t endpoint, bool, uint8_t *buffer, size_t capacity, size_t *received,
                     unsigned timeout_ms) override {
        return box_->do_read(gen_, endpoint, buffer, capacity, received, timeout_ms);
    }

private:
    std::shared_ptr<ScriptedBox> box_;
    unsigned gen_;
};

uint8_t in_endpoint_of_mode(uint8_t mode) {
    switch (mode) {
        case 0x80:
        case 0x40: return 0x87;
        case 0x01:
        case 0x10: return 0x82;
        case 0x02: return 0x83;
        case 0x04: return 0x84;
        default: return 0;
    }
}

std::mutex g_clock_mutex;
std::chrono::steady_clock::duration g_clock_offset{};

// Addresses a host hands out: each enumeration gets the next one.
std::atomic<unsigned> g_next_address{100};

}  // namespace

std::chrono::steady_clock::time_point scripted_now() {
    std::lock_guard lock(g_clock_mutex);
    return std::chrono::steady_clock::now() + g_clock_offset;
}

void advance_scripted_clock(std::chrono::milliseconds by) {
    std::lock_guard lock(g_clock_mutex);
    g_clock_offset += by;
}

ScriptedBox::ScriptedBox(uint16_t product_id, uint8_t bus, uint8_t address)
    : product_id_(product_id), bus_(bus), port_(address), address_(address) {}

void ScriptedBox::settle_locked() const {
    if (phase_ == Phase::none || scripted_now() < phase_end_) return;
    if (phase_ == Phase::lingering) {
        present_ = false;
        ++generation_;
        phase_ = Phase::away;
        phase_end_ = scripted_now() + reenumeration_.away;
        cv_.notify_all();
        return;
    }
    phase_ = Phase::none;
    endpoints_enabled_ = true;
    replug_locked(next_product_);
}

void ScriptedBox::replug_locked(uint16_t product_id) const {
    present_ = true;
    product_id_ = product_id;
    ++generation_;
    address_ = static_cast<uint8_t>(g_next_address.fetch_add(1) % 127 + 1);
    in_.clear();  // a new enumeration starts with empty endpoints
    cv_.notify_all();
}

void ScriptedBox::reenumerate(uint16_t product_id) {
    std::lock_guard lock(mutex_);
    next_product_ = product_id;
    phase_ = Phase::lingering;
    phase_end_ = scripted_now() + reenumeration_.linger;
}

void ScriptedBox::set_reenumeration(ReEnumeration timing) {
    std::lock_guard lock(mutex_);
    reenumeration_ = timing;
}

usb::DeviceInfo ScriptedBox::info() const {
    std::lock_guard lock(mutex_);
    usb::DeviceInfo i;
    i.vendor_id = 0x0547;
    i.product_id = product_id_;
    i.bus = bus_;
    i.address = address_;
    settle_locked();
    i.key =
        std::to_string(bus_) + "-" + std::to_string(address_) + "#" + std::to_string(generation_);
    i.location = std::to_string(bus_) + "-" + std::to_string(port_);
    return i;
}

bool ScriptedBox::present() const {
    std::lock_guard lock(mutex_);
    settle_locked();
    return present_;
}

uint16_t ScriptedBox::product_id() const {
    std::lock_guard lock(mutex_);
    settle_locked();
    return product_id_;
}

unsigned ScriptedBox::generation() const {
    std::lock_guard lock(mutex_);
    settle_locked();
    return generation_;
}

void ScriptedBox::deliver(uint8_t endpoint, Bytes packet) {
    {
        std::lock_guard lock(mutex_);
        in_[endpoint].push_back(std::move(packet));
    }
    cv_.notify_all();
}

void ScriptedBox::on_write(std::function<void(ScriptedBox &, uint8_t, const Bytes &)> handler) {
    std::lock_guard lock(mutex_);
    write_handler_ = std::move(handler);
}

void ScriptedBox::on_control(std::function<void(ScriptedBox &, const ControlRecord &)> handler) {
    std::lock_guard lock(mutex_);
    control_handler_ = std::move(handler);
}

std::vector<Bytes> ScriptedBox::writes(uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    for (const auto &[ep, bytes] : writes_)
        if (ep == endpoint) out.push_back(bytes);
    return out;
}

std::vector<std::pair<uint8_t, Bytes>> ScriptedBox::all_writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::vector<ControlRecord> ScriptedBox::controls() const {
    std::lock_guard lock(mutex_);
    return controls_;
}

size_t ScriptedBox::undelivered(uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = in_.find(endpoint);
    return it == in_.end() ? 0 : it->second.size();
}

size_t ScriptedBox::read_calls(uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = read_calls_.find(endpoint);
    return it == read_calls_.end() ? 0 : it->second;
}

int ScriptedBox::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

int ScriptedBox::open_devices() const {
    std::lock_guard lock(mutex_);
    return open_devices_;
}

void ScriptedBox::clear_records() {
    std::lock_guard lock(mutex_);
    writes_.clear();
    controls_.clear();
    read_calls_.clear();
    opens_ = 0;
}

bool ScriptedBox::wait_for_writes(uint8_t endpoint, size_t count,
                                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(
                   std::count_if(writes_.begin(), writes_.end(),
                                 [&](const auto &w) { return w.first == endpoint; })) >= count;
    });
}

void ScriptedBox::fail(Op op, usb::Result result, int times, uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    failures_.push_back({op, endpoint, result, times});
}

void ScriptedBox::hold_writes(uint8_t endpoint, bool held) {
    {
        std::lock_guard lock(mutex_);
        held_[endpoint] = held;
    }
    cv_.notify_all();
}

void ScriptedBox::set_endpoints_enabled(bool enabled) {
    std::lock_guard lock(mutex_);
    endpoints_enabled_ = enabled;
}

void ScriptedBox::unplug() {
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::none;
        present_ = false;
        ++generation_;
    }
    cv_.notify_all();
}

void ScriptedBox::replug(uint16_t product_id) {
    std::lock_guard lock(mutex_);
    phase_ = Phase::none;
    replug_locked(product_id);
}

bool ScriptedBox::take_failure(Op op, uint8_t endpoint, usb::Result *result) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->op == op && (it->endpoint == 0 || it->endpoint == endpoint)) {
            *result = it->result;
            if (--it->times <= 0) failures_.erase(it);
            return true;
        }
    }
    return false;
}

usb::Result ScriptedBox::do_open(unsigned *gen) {
    std::lock_guard lock(mutex_);
    settle_locked();
    if (!present_) return usb::Result::no_device;
    usb::Result r;
    if (take_failure(Op::open, 0, &r)) return r;
    // The interface claim, as on USB: one open per enumeration.
    if (claimed_generations_.count(generation_)) return usb::Result::busy;
    claimed_generations_.insert(generation_);
    *gen = generation_;
    ++opens_;
    ++open_devices_;
    return usb::Result::ok;
}

void ScriptedBox::device_closed(unsigned gen) {
    std::lock_guard lock(mutex_);
    --open_devices_;
    claimed_generations_.erase(gen);
}

usb::Result ScriptedBox::do_write(unsigned gen, uint8_t endpoint, const uint8_t *data,
                                  size_t length, size_t *written, unsigned timeout_ms) {
    *written = 0;
    std::function<void(ScriptedBox &, uint8_t, const Bytes &)> handler;
    Bytes packet(data, data + length);
    {
        std::unique_lock lock(mutex_);
        settle_locked();
        if (!present_ || gen != generation_) return usb::Result::no_device;
        if (!endpoints_enabled_) return usb::Result::stall;
        usb::Result r;
        if (take_failure(Op::write, endpoint, &r)) return r;
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return !held_[endpoint] || gen != generation_; }))
            return usb::Result::timeout;
        if (gen != generation_) return usb::Result::no_device;
        writes_.emplace_back(endpoint, packet);
        handler = write_handler_;
        *written = length;
    }
    cv_.notify_all();
    if (handler) handler(*this, endpoint, packet);
    return usb::Result::ok;
}

usb::Result ScriptedBox::do_read(unsigned gen, uint8_t endpoint, uint8_t *buffer, size_t capacity,
                                 size_t *received, unsigned timeout_ms) {
    *received = 0;
    std::unique_lock lock(mutex_);
    ++read_calls_[endpoint];
    settle_locked();
    if (!present_ || gen != generation_) return usb::Result::no_device;
    if (!endpoints_enabled_) return usb::Result::stall;
    usb::Result r;
    if (take_failure(Op::read, endpoint, &r)) return r;
    auto &queue = in_[endpoint];
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return !queue.empty() || gen != generation_; }))
        return usb::Result::timeout;
    if (gen != generation_) return usb::Result::no_device;
    Bytes packet = std::move(queue.front());
    queue.pop_front();
    const size_t n = std::min(packet.size(), capacity);
    if (n != 0) std::memcpy(buffer, packet.data(), n);  // an empty packet has no data pointer
    *received = n;
    return usb::Result::ok;
}

usb::Result ScriptedBox::do_control(unsigned gen, uint8_t request, uint16_t value, uint16_t index,
                                    const uint8_t *data, uint16_t length) {
    std::function<void(ScriptedBox &, const ControlRecord &)> handler;
    ControlRecord record{request, value, index, Bytes(data, data + length)};
    {
        std::lock_guard lock(mutex_);
        settle_locked();
        if (!present_ || gen != generation_) return usb::Result::no_device;
        usb::Result r;
        if (take_failure(Op::control, 0, &r)) return r;
        controls_.push_back(record);
        handler = control_handler_;
    }
    if (handler) handler(*this, record);
    return usb::Result::ok;
}

std::vector<usb::DeviceInfo> ScriptedBackend::list() {
    std::lock_guard lock(mutex_);
    ++list_calls_;
    std::vector<usb::DeviceInfo> out;
    for (const auto &box : boxes_)
        if (box->present()) out.push_back(box->info());
    return out;
}

usb::Result ScriptedBackend::open(const usb::DeviceInfo &info,
                                  std::shared_ptr<usb::Device> *device) {
    std::shared_ptr<ScriptedBox> box;
    {
        std::lock_guard lock(mutex_);
        for (const auto &b : boxes_)
            if (b->info().key == info.key) box = b;
    }
    if (!box) return usb::Result::no_device;
    unsigned gen = 0;
    usb::Result r = box->do_open(&gen);
    if (r != usb::Result::ok) return r;
    *device = std::make_shared<ScriptedDevice>(box, gen);
    return usb::Result::ok;
}

std::shared_ptr<ScriptedBox> ScriptedBackend::add_box(uint16_t product_id) {
    std::lock_guard lock(mutex_);
    auto box =
        std::make_shared<ScriptedBox>(product_id, 1, static_cast<uint8_t>(boxes_.size() + 2));
    boxes_.push_back(box);
    return box;
}

int ScriptedBackend::list_calls() const {
    std::lock_guard lock(mutex_);
    return list_calls_;
}

FirmwareModel::FirmwareModel() { std::memset(eeprom, 0xFF, sizeof eeprom); }

std::shared_ptr<FirmwareModel> install_firmware_model(ScriptedBox &box, bool running) {
    auto model = std::make_shared<FirmwareModel>();
    model->running = running;
    model->loaded = running;
    box.set_endpoints_enabled(running);
    auto mutex = std::make_shared<std::mutex>();

    box.on_write([model, mutex](ScriptedBox &b, uint8_t endpoint, const Bytes &p) {
        std::lock_guard lock(*mutex);
        if (model->running && endpoint == 0x07 && (model->modes & 0x80) && p.size() > 1) {
            // A command on the MDB master pipe: the peripheral's answer, or
            // the firmware's time-out.  Lone bytes (ACK, NAK) get nothing.
            Bytes answer;
            if (model->mdb_peripherals) answer = model->mdb_peripherals(p);
            b.deliver(0x87, answer.empty() ? Bytes{0xFE} : answer);
            return;
        }
        if (model->running && endpoint != 0x01 && model->data_pipe) {
            model->data_pipe(b, endpoint, p);
            return;
        }
        if (!model->running || endpoint != 0x01 || p.empty()) return;
        switch (p[0]) {
            case 0: b.deliver(0x81, {0x02, 0x0B}); break;
            case 1:
                if (model->answer_status)
                    b.deliver(0x81, {model->modes, model->timers[0], model->timers[1],
                                     model->timers[2], model->timers[3]});
                break;
            case 2:
                if (p.size() >= 2)
                    model->modes = static_cast<uint8_t>(model->modes | (p[1] & 0xD7));
                break;
            case 3:
                if (p.size() >= 3) {
                    model->stops.push_back(p[1]);
                    for (uint8_t m : {uint8_t{0x80}, uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x04},
                                      uint8_t{0x40}, uint8_t{0x10}}) {
                        if (!(p[1] & m)) continue;
                        model->modes &= static_cast<uint8_t>(~m);
                        b.deliver(in_endpoint_of_mode(m), {p[2]});
                    }
                }
                break;
            case 4:
                if (p.size() >= 5) std::copy(p.begin() + 1, p.begin() + 5, model->timers);
                break;
            case 5: {
                if (p.size() < 3) break;
                const unsigned addr = p[1], len = p[2];
                if (len == 0 || len > 63 || addr + len > 256) {
                    b.deliver(0x81, {0});
                    break;
                }
                Bytes reply{1};
                reply.insert(reply.end(), model->eeprom + addr, model->eeprom + addr + len);
                b.deliver(0x81, reply);
                break;
            }
            case 6: {
                if (p.size() < 3) break;
                const unsigned addr = p[1], len = p[2];
                if (addr < 10 || len == 0 || len > 61 || p.size() != len + 3 || addr + len > 256) {
                    b.deliver(0x81, {0});
                    break;
                }
                std::copy(p.begin() + 3, p.end(), model->eeprom + addr);
                b.deliver(0x81, {1});
                break;
            }
            default: break;  // unknown commands are ignored
        }
    });

    box.on_control([model, mutex](ScriptedBox &b, const ControlRecord &c) {
        uint16_t new_product = 0;
        {
            std::lock_guard lock(*mutex);
            if (c.request != 0xA0) return;
            if (c.value == 0x7F92 && c.data.size() == 1) {
                if (c.data[0] & 1) {
                    model->held = true;
                    model->running = false;
                    return;
                }
                if (!model->held) return;
                model->held = false;
                if (!model->loaded) return;  // the loader alone: nothing to start
                // The program starts, disconnects and enumerates again with
                // its own descriptors and a clean mode set.
                model->running = true;
                model->modes = 0;
                const uint16_t id =
                    static_cast<uint16_t>(model->eeprom[12] | model->eeprom[13] << 8);
                new_product =
                    (model->eeprom[12] == 0xFF && model->eeprom[13] == 0xFF) ? 0x1002 : id;
            } else if (model->held && c.value + c.data.size() <= sizeof model->memory) {
                std::copy(c.data.begin(), c.data.end(), model->memory + c.value);
                model->download_bytes += c.data.size();
                model->loaded = true;
                return;
            } else {
                return;
            }
        }
        // The program's endpoints come with its own enumeration.
        b.reenumerate(new_product);
    });
    return model;
}

BackendScope::BackendScope(std::shared_ptr<usb::Backend> backend) {
    usb::install_backends({std::move(backend)});
}

BackendScope::~BackendScope() { usb::install_backends({}); }

}  // namespace vendlink::test
