// A scripted stand-in for USB boxes at the library's USB seam: tests add
// boxes, queue the packets a box delivers on its IN endpoints, look at what
// the library wrote, and inject failures.  An optional link responder
// answers the link commands as the interface firmware would, so that the
// device-management and role paths run against it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "device/usb_backend.h"

namespace vendlink::test {

using Bytes = std::vector<uint8_t>;

struct ControlRecord {
    uint8_t request;
    uint16_t value;
    uint16_t index;
    Bytes data;
};

enum class Op { open, write, read, control };

// The scripted boxes' clock: the steady clock plus the host pauses that a
// test records instead of sleeping (ScriptedTest adds each one), so that a
// box that is off the bus for seconds comes back after the library's
// pauses without seconds of real waiting.
std::chrono::steady_clock::time_point scripted_now();
void advance_scripted_clock(std::chrono::milliseconds by);

// How a box enumerates anew when its program starts, as a real one does:
// still listed under the old enumeration for `linger` (the program starts,
// then disconnects), then off the bus for `away` (the firmware holds the
// disconnect 1.5 s; the host then enumerates it), then listed with its new
// product id under a new address and key.
struct ReEnumeration {
    std::chrono::milliseconds linger{20};
    std::chrono::milliseconds away{1500};
};

class ScriptedBox {
public:
    ScriptedBox(uint16_t product_id, uint8_t bus, uint8_t address);

    usb::DeviceInfo info() const;
    bool present() const;
    uint16_t product_id() const;

    // Packets the box delivers on IN endpoint `endpoint` (0x81..0x87).
    void deliver(uint8_t endpoint, Bytes packet);
    // Delivered packets the library has not read yet.
    size_t undelivered(uint8_t endpoint) const;
    // Called (outside the box's lock) for every packet the library writes.
    void on_write(std::function<void(ScriptedBox &, uint8_t endpoint, const Bytes &)> handler);
    // Called for every control transfer.
    void on_control(std::function<void(ScriptedBox &, const ControlRecord &)> handler);

    // What the library did.
    std::vector<Bytes> writes(uint8_t endpoint) const;
    std::vector<ControlRecord> controls() const;
    // Writes on every endpoint, in order, as (endpoint, bytes).
    std::vector<std::pair<uint8_t, Bytes>> all_writes() const;
    size_t read_calls(uint8_t endpoint) const;
    int opens() const;
    int open_devices() const;  // Devices currently open on this box
    void clear_records();

    // Waits until `count` packets were written on `endpoint`.
    bool wait_for_writes(uint8_t endpoint, size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // The next `times` operations of this kind (on `endpoint`, 0 = any)
    // fail with `result`.
    void fail(Op op, usb::Result result, int times = 1, uint8_t endpoint = 0);
    // Writes on `endpoint` are not taken (time out) while held.
    void hold_writes(uint8_t endpoint, bool held);

    // Without a program the box has only its control endpoint: transfers
    // on the others stall.
    void set_endpoints_enabled(bool enabled);

    // Unplug; plug in again with a product id (a new enumeration key).
    void unplug();
    void replug(uint16_t product_id);
    // Enumerates anew with `product_id` as set_reenumeration() says (the
    // firmware model does this when its program starts).
    void reenumerate(uint16_t product_id);
    void set_reenumeration(ReEnumeration timing);

    // Device-side operations (called by the scripted Device, which names the
    // enumeration it was opened on: an old one answers no_device).
    unsigned generation() const;
    usb::Result do_write(unsigned gen, uint8_t endpoint, const uint8_t *data, size_t length,
                         size_t *written, unsigned timeout_ms);
    usb::Result do_read(unsigned gen, uint8_t endpoint, uint8_t *buffer, size_t capacity,
                        size_t *received, unsigned timeout_ms);
    usb::Result do_control(unsigned gen, uint8_t request, uint16_t value, uint16_t index,
                           const uint8_t *data, uint16_t length);
    // Opening claims the current enumeration (*gen): a second open of it
    // gets Result::busy until the first Device closes, as on USB.
    usb::Result do_open(unsigned *gen);
    void device_closed(unsigned gen);

private:
    bool take_failure(Op op, uint8_t endpoint, usb::Result *result);
    // Carries out the steps of a re-enumeration that are due.
    void settle_locked() const;
    void replug_locked(uint16_t product_id) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    // Changed by settle_locked() from the const getters too.
    mutable uint16_t product_id_;
    const uint8_t bus_, port_;
    mutable uint8_t address_;
    mutable unsigned generation_ = 0;
    mutable bool present_ = true;
    ReEnumeration reenumeration_;
    enum class Phase : uint8_t { none, lingering, away };
    mutable Phase phase_ = Phase::none;
    mutable std::chrono::steady_clock::time_point phase_end_{};
    mutable uint16_t next_product_ = 0;
    mutable bool endpoints_enabled_ = true;
    mutable std::map<uint8_t, std::deque<Bytes>> in_;
    std::map<uint8_t, bool> held_;
    std::vector<std::pair<uint8_t, Bytes>> writes_;
    std::vector<ControlRecord> controls_;
    std::map<uint8_t, size_t> read_calls_;
    struct Failure {
        Op op;
        uint8_t endpoint;
        usb::Result result;
        int times;
    };
    std::vector<Failure> failures_;
    int opens_ = 0;
    int open_devices_ = 0;
    std::set<unsigned> claimed_generations_;  // enumerations a live Device holds
    std::function<void(ScriptedBox &, uint8_t, const Bytes &)> write_handler_;
    std::function<void(ScriptedBox &, const ControlRecord &)> control_handler_;
};

class ScriptedBackend : public usb::Backend {
public:
    const char *name() const override { return "scripted"; }
    std::vector<usb::DeviceInfo> list() override;
    usb::Result open(const usb::DeviceInfo &info, std::shared_ptr<usb::Device> *device) override;

    std::shared_ptr<ScriptedBox> add_box(uint16_t product_id);
    int list_calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ScriptedBox>> boxes_;
    int list_calls_ = 0;
};

// Answers link commands as the interface firmware does: [0] version,
// [1] status, [2, m] select, [3, m, echo] stop with the echo on each
// stopped mode's IN pipe, [4, ...] timers, [5]/[6] EEPROM with the refusal
// below word address 10.  The 0xA0 loader request writes memory and CPUCS;
// releasing the CPU after a download re-enumerates the box with the product
// id of the EEPROM (0x1002 when blank).
struct FirmwareModel {
    uint8_t modes = 0;
    uint8_t timers[4] = {0xE0, 0xBF, 0, 0};  // the firmware's end-of-message default
    uint8_t eeprom[256];
    uint8_t memory[0x2000] = {};
    bool held = false;
    bool running = false;       // firmware answers link commands
    bool loaded = false;        // a program is in memory
    bool answer_status = true;  // false: [1] is taken but never answered
    size_t download_bytes = 0;
    std::vector<uint8_t> stops;  // stop commands seen, mode bits
    // MDB master mode: the peripherals on the bus.  Gets each command as
    // written on pipe 6 (address byte first, checksum last) and returns
    // the answer (checksum included); empty = silence, which the firmware
    // reports as 0xFE.  Runs with the model locked.
    std::function<Bytes(const Bytes &command)> mdb_peripherals;
    // Any other packet written on a data pipe (endpoints 0x02-0x07 outside
    // MDB master mode): the test's stand-in for the bus side of the
    // firmware, e.g. answer reports in Executive master mode.  Runs with the
    // model locked; answers go out with box.deliver().
    std::function<void(ScriptedBox &box, uint8_t endpoint, const Bytes &packet)> data_pipe;

    FirmwareModel();
};

// Installs the model on a box; `running` says whether firmware is loaded.
std::shared_ptr<FirmwareModel> install_firmware_model(ScriptedBox &box, bool running);

// Replaces the library's backends with `backend` for the life of the object.
class BackendScope {
public:
    explicit BackendScope(std::shared_ptr<usb::Backend> backend);
    ~BackendScope();
};

}  // namespace vendlink::test
