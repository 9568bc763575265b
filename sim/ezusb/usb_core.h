// The controller's USB function: endpoint buffers and registers in XDATA
// 0x7B40-0x7FFF, the built-in loader (vendor request 0xA0), disconnect and
// ReNumeration, and the emulated host on the other end of the cable, which
// enumerates the device every time it connects and then carries the
// transfers that the box's users post.
//
// The core is passive and single-threaded: the chip calls read()/write()
// for the 8051's MOVX accesses and advance() at the clocks it asked for
// with UsbChipLink::schedule(); the box posts host transfers with submit().
// Every transfer makes progress the moment the state it waits for appears
// (a packet armed, HSNAK cleared), at the emulated clock of that moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "device/usb_backend.h"

namespace vendlink::sim::ezusb {

// XDATA addresses of the core's registers (the controller's names).
namespace xreg {
constexpr uint16_t CPUCS = 0x7F92, IVEC = 0x7FA8, IN07IRQ = 0x7FA9, OUT07IRQ = 0x7FAA,
                   USBIRQ = 0x7FAB, IN07IEN = 0x7FAC, OUT07IEN = 0x7FAD, USBIEN = 0x7FAE,
                   USBBAV = 0x7FAF, EP0CS = 0x7FB4, IN0BC = 0x7FB5, OUT0BC = 0x7FC5,
                   SUDPTRH = 0x7FD4, SUDPTRL = 0x7FD5, USBCS = 0x7FD6, TOGCTL = 0x7FD7,
                   USBFRAMEL = 0x7FD8, USBFRAMEH = 0x7FD9, FNADDR = 0x7FDB, USBPAIR = 0x7FDD,
                   IN07VAL = 0x7FDE, OUT07VAL = 0x7FDF, SETUPDAT = 0x7FE8;
constexpr uint16_t in_buf(unsigned n) { return static_cast<uint16_t>(0x7F00 - 0x80 * n); }
constexpr uint16_t out_buf(unsigned n) { return static_cast<uint16_t>(0x7EC0 - 0x80 * n); }
constexpr uint16_t in_cs(unsigned n) { return static_cast<uint16_t>(0x7FB4 + 2 * n); }
constexpr uint16_t in_bc(unsigned n) { return static_cast<uint16_t>(0x7FB5 + 2 * n); }
constexpr uint16_t out_cs(unsigned n) { return static_cast<uint16_t>(0x7FC4 + 2 * n); }
constexpr uint16_t out_bc(unsigned n) { return static_cast<uint16_t>(0x7FC5 + 2 * n); }
}  // namespace xreg

// Register bits.
namespace bits {
constexpr uint8_t CPUCS_8051RES = 0x01;
constexpr uint8_t USBIRQ_SUDAV = 0x01, USBIRQ_SOF = 0x02, USBIRQ_SUTOK = 0x04, USBIRQ_SUSP = 0x08,
                  USBIRQ_URES = 0x10;
constexpr uint8_t USBBAV_AVEN = 0x01;
constexpr uint8_t EP0CS_STALL = 0x01, EP0CS_HSNAK = 0x02, EP0CS_IN0BSY = 0x04, EP0CS_OUT0BSY = 0x08;
constexpr uint8_t EPCS_STALL = 0x01, EPCS_BUSY = 0x02;
constexpr uint8_t USBCS_SIGRSUME = 0x01, USBCS_RENUM = 0x02, USBCS_DISCOE = 0x04,
                  USBCS_DISCON = 0x08, USBCS_WAKESRC = 0x80;
constexpr uint8_t EXIF_USBINT = 0x10;
}  // namespace bits

// The window the core answers in, and its alias in program RAM.
constexpr uint16_t kWindowBase = 0x7B40, kWindowEnd = 0x7FFF;
constexpr uint16_t kAliasBase = 0x1B40, kAliasEnd = 0x1FFF;
constexpr uint16_t kAliasOffset = kWindowBase - kAliasBase;
constexpr uint16_t kBuffersEnd = 0x7F3F;   // last byte of the endpoint buffers
constexpr uint16_t kReservedEnd = 0x7F5F;  // 0x7F40-0x7F5F: reserved
constexpr uint16_t kInternalRamEnd = 0x1B3F;
constexpr size_t kPacketSize = 64;

// Identity of the controller's own loader device (ReNum = 0).
constexpr uint16_t kLoaderVendorId = 0x0547, kLoaderProductId = 0x2235;

// What the core needs of the chip around it.
class UsbChipLink {
public:
    virtual ~UsbChipLink() = default;
    // A new enabled USB interrupt request: set EXIF.USBINT.
    virtual void usb_interrupt() = 0;
    // USBBAV.AVEN and the vector of the highest pending enabled request.
    virtual void autovector(bool on, uint8_t vector) = 0;
    // CPUCS.8051RES changed (true: 8051 held in reset).
    virtual void cpu_hold(bool held) = 0;
    // Memory outside the core's window (loader, descriptor auto-send):
    // program RAM as the 8051 sees it, without side effects.
    virtual uint8_t memory_read(uint16_t addr) = 0;
    virtual void memory_write(uint16_t addr, uint8_t value) = 0;
    // A byte of plain storage in the window changed (0x7B40-0x7F91): the
    // chip keeps its code-fetch copies of the window and the alias in step.
    virtual void window_changed(uint16_t addr, uint8_t value) = 0;
    // Asks for advance() at `at` (the earliest pending request wins).
    virtual void schedule(uint64_t at) = 0;
    virtual void fault(const std::string &what) = 0;
};

// One host transfer.  It lives with whoever posts it (usually on a waiting
// thread's stack) and belongs to the core from submit() until it is done
// or cancelled.  No allocation on the way through.
struct UsbTransfer {
    enum class Kind : uint8_t { control, out, in };
    Kind kind = Kind::control;
    uint8_t endpoint = 0;            // 1..7 for out/in; 0 for control
    bool interrupt = false;          // in: an interrupt transfer rather than bulk
    uint8_t setup[8] = {};           // control: bmRequestType, bRequest, wValue, wIndex, wLength
    uint8_t *data = nullptr;         // control and in: buffer; out: the packet
    size_t length = 0;               // out: packet length; in: capacity; control: wLength
    uint32_t generation = 0;         // the enumeration it was posted for
    uint64_t deadline = UINT64_MAX;  // emulated clock; UINT64_MAX: the poster times out

    bool done = false;
    usb::Result result = usb::Result::ok;
    size_t actual = 0;  // bytes moved

    // Core bookkeeping.
    UsbTransfer *next = nullptr;
    uint8_t stage = 0;
    size_t offset = 0;
    uint64_t start_at = 0;  // control: the frame its SETUP goes out in

    void set_setup(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                   uint16_t wlength);
    bool device_to_host() const { return (setup[0] & 0x80) != 0; }
    uint16_t wlength() const { return static_cast<uint16_t>(setup[6] | setup[7] << 8); }
};

class UsbCore {
public:
    // Emulated host timing of an enumeration, in clocks.
    struct HostTiming {
        uint64_t debounce = 48'000 * 20;           // connect seen until bus reset
        uint64_t reset = 48'000 * 10;              // bus reset until SET_ADDRESS
        uint64_t request_gap = 48'000;             // between two enumeration requests
        uint64_t request_timeout = 48'000 * 5000;  // each enumeration request
    };

    explicit UsbCore(UsbChipLink *link);
    UsbCore(const UsbCore &) = delete;
    UsbCore &operator=(const UsbCore &) = delete;

    // Power applied (box plugged in): every register to its power-on value,
    // 8051 held, ReNum = 0, connected; the host enumerates the loader.
    void power_on(uint64_t now);
    // Cable pulled: the device is gone for the host; posted transfers fail
    // with no_device.
    void power_off(uint64_t now);
    bool powered() const { return powered_; }

    // 8051 side: MOVX in the window 0x7B40-0x7FFF.
    uint8_t read(uint16_t addr, uint64_t now);
    void write(uint16_t addr, uint8_t value, uint64_t now);
    // Side-effect-free look at a window byte (registers read as stored).
    uint8_t peek(uint16_t addr) const;
    // Loader and auto-send access: the window, the alias or program RAM.
    uint8_t memory_peek(uint16_t addr);

    // A clock asked for with schedule() was reached.
    void advance(uint64_t now);
    // The earliest clock the core wants advance() at, UINT64_MAX for none.
    uint64_t next_event() const;

    // Host side.  A transfer of an old enumeration, or on a device that is
    // not connected, completes at once with no_device.
    void submit(UsbTransfer *t, uint64_t now);
    // Takes back a transfer that is still pending; false if it completed.
    bool cancel(UsbTransfer *t, uint64_t now);
    // Transfers in flight (posted ones and the enumeration's own).
    bool host_busy() const;
    // Counts completions (including time-outs and cancellations by the core).
    uint64_t completions() const { return completions_; }

    // What the host sees.
    bool connected() const { return connected_; }
    // Enumerated and configured: the device is listed.
    bool configured() const { return configured_; }
    uint32_t generation() const { return generation_; }
    uint16_t vendor_id() const { return vendor_id_; }
    uint16_t product_id() const { return product_id_; }
    // The address the host gives the device (SET_ADDRESS).
    void set_bus_address(uint8_t address) { bus_address_ = address & 0x7F; }
    uint8_t bus_address() const { return bus_address_; }
    void set_host_timing(const HostTiming &t) { timing_ = t; }

    // Fault check: the 8051 writing into an OUT buffer or the reserved
    // bytes after the buffers (a write past the end of an IN buffer).
    void set_overrun_check(bool on) { overrun_check_ = on; }

private:
    enum class Enum : uint8_t {
        idle,         // not enumerating (configured, failed or disconnected)
        debounce,     // connect seen, waiting
        reset,        // bus reset in progress
        set_address,  // the enumeration's requests, one after another: each
                      // waits for enum_at_, then is in flight
        device_descriptor,
        config_header,
        config_full,
        set_configuration,
    };
    enum Stage : uint8_t { kSetup, kDataIn, kDataOut, kStatus };

    uint8_t &reg(uint16_t addr) { return win_[addr - kWindowBase]; }
    uint8_t reg(uint16_t addr) const { return win_[addr - kWindowBase]; }
    void store(uint16_t addr, uint8_t value);  // plain storage, mirrored

    // Interrupt requests.
    uint32_t pending_enabled() const;
    void raise_usb(uint8_t bits);
    void raise_in(unsigned ep);
    void raise_out(unsigned ep);
    void after_irq_change(uint32_t before, bool cleared);
    void update_vector();

    // Connection and enumeration.
    void usbcs_changed(uint64_t now);
    void disconnect(uint64_t now);
    void connect(uint64_t now);
    void bus_reset(uint64_t now);
    void enum_next(uint64_t now);
    void send_enum_request(uint64_t now);
    bool parse_configuration(size_t length);

    // Transfers.
    UsbTransfer **queue(const UsbTransfer *t);
    void complete(UsbTransfer *t, usb::Result r);
    void fail_all(usb::Result r);
    void pump_control(uint64_t now);
    void pump_in(unsigned ep, uint64_t now);
    void pump_out(unsigned ep, uint64_t now);
    // Interrupt endpoints move a packet only when the host polls them.
    bool poll_due(unsigned dir, unsigned ep, uint64_t now);
    void pump_all(uint64_t now);
    void start_control(UsbTransfer *t, uint64_t now);
    bool core_standard_request(UsbTransfer *t);
    void loader_request(UsbTransfer *t);
    void check_deadlines(uint64_t now);
    // End of every entry point: the enumeration's next request, the next
    // clock the core wants.
    void finish(uint64_t now);
    void loader_write(uint16_t addr, uint8_t value);
    bool endpoint_declared(const UsbTransfer *t) const;

    // Frame counter and SOF.
    uint16_t frame(uint64_t now) const;
    void catch_up_sof(uint64_t now);

    UsbChipLink *link_;
    // 0x7B40-0x7FFF: buffers, reserved bytes and register storage.
    uint8_t win_[kWindowEnd - kWindowBase + 1];
    bool powered_ = false;
    bool overrun_check_ = false;

    // Host view.
    bool connected_ = false;
    bool configured_ = false;
    uint32_t generation_ = 0;
    uint16_t vendor_id_ = 0, product_id_ = 0;
    uint8_t bus_address_ = 2;
    HostTiming timing_;

    // Endpoint types the host found in the configuration (interface 0,
    // alternate 0): 0 none, 2 bulk, 3 interrupt.  [0] OUT, [1] IN.  An
    // interrupt endpoint is polled every `ep_period_` clocks (bInterval
    // frames rounded down to a power of two), at `next_poll_`.
    uint8_t ep_type_[2][8] = {};
    uint64_t ep_period_[2][8] = {};
    uint64_t next_poll_[2][8] = {};

    // Transfer queues: EP0 control, then IN and OUT of EP1..7.
    UsbTransfer *control_ = nullptr;
    UsbTransfer *in_[8] = {};
    UsbTransfer *out_[8] = {};
    uint64_t completions_ = 0;
    bool autosend_ = false;  // SUDPTR written during an IN data stage
    uint16_t autosend_addr_ = 0;

    // Emulated host enumeration.
    Enum enum_ = Enum::idle;
    uint64_t enum_at_ = UINT64_MAX;  // next step (debounce, reset)
    UsbTransfer enum_xfer_;
    uint8_t enum_buf_[1024];
    uint16_t config_total_ = 0;
    bool enum_step_due_ = false;  // the enumeration's request completed
    bool finishing_ = false;
    uint8_t config_value_ = 1;
    uint8_t loader_config_ = 0;  // SET_CONFIGURATION answered by the core

    // SOF: the frame counter runs while the bus is up.
    bool sof_running_ = false;
    uint64_t sof_base_ = 0;  // clock of frame 0
    uint64_t sof_seen_ = 0;  // frames already flagged
};

}  // namespace vendlink::sim::ezusb
