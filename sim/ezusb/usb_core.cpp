#include "sim/ezusb/usb_core.h"

#include <algorithm>
#include <cstring>

namespace vendlink::sim::ezusb {
namespace {

using usb::Result;

constexpr uint64_t kClocksPerFrame = 48'000;  // 1 ms full-speed frame
constexpr uint8_t kChipRevision = 0x40;       // CPUCS bits 7..4
// CPUCS bit 3 reads 1: this system's core runs at 48 MHz, and its firmware
// doubles its millisecond loops when it sees the bit.  The 8051 may write
// CLK24OE (bit 1) only.
constexpr uint8_t kCpucs48MHz = 0x08;
constexpr uint8_t kCpucsWritable = 0x02;
constexpr uint8_t kLoaderRequest = 0xA0;

// The loader's own device: vendor class, one configuration, interface 0
// without endpoints (the host can reach nothing but EP0 before a program
// runs).
// clang-format off
constexpr uint8_t kLoaderDevice[18] = {
    18, 1, 0x10, 0x01,                  // bLength, DEVICE, USB 1.1
    0xFF, 0xFF, 0xFF, 64,               // vendor class, EP0 packet size
    kLoaderVendorId & 0xFF, kLoaderVendorId >> 8,
    kLoaderProductId & 0xFF, kLoaderProductId >> 8,
    0x01, 0x00, 0, 0, 0, 1};            // bcdDevice, no strings, 1 configuration
constexpr uint8_t kLoaderConfig[18] = {
    9, 2, 18, 0, 1, 1, 0, 0x80, 50,     // 18 bytes in all, 1 interface, value 1
    9, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};  // interface 0, no endpoints
// clang-format on

bool in_alias(uint16_t addr) { return addr >= kAliasBase && addr <= kAliasEnd; }

bool is_out_buffer(uint16_t addr) {
    // OUTnBUF sits in the lower half of each 128-byte pair, IN0BUF..IN7BUF
    // in the upper half (0x7B40 starts OUT7BUF).
    return ((addr - kWindowBase) & 0x40) == 0;
}

}  // namespace

void UsbTransfer::set_setup(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                            uint16_t wlength) {
    setup[0] = request_type;
    setup[1] = request;
    setup[2] = static_cast<uint8_t>(value);
    setup[3] = static_cast<uint8_t>(value >> 8);
    setup[4] = static_cast<uint8_t>(index);
    setup[5] = static_cast<uint8_t>(index >> 8);
    setup[6] = static_cast<uint8_t>(wlength);
    setup[7] = static_cast<uint8_t>(wlength >> 8);
}

UsbCore::UsbCore(UsbChipLink *link) : link_(link) { std::memset(win_, 0, sizeof win_); }

// ---------------------------------------------------------------------------
// Power, connection and the host's enumeration

void UsbCore::power_on(uint64_t now) {
    if (powered_) power_off(now);
    std::memset(win_, 0, sizeof win_);
    for (uint16_t a = kWindowBase; a < xreg::CPUCS; ++a) link_->window_changed(a, 0);
    reg(xreg::CPUCS) = kChipRevision | kCpucs48MHz | bits::CPUCS_8051RES;
    reg(xreg::IN07VAL) = 0x07;
    reg(xreg::OUT07VAL) = 0x07;
    reg(xreg::USBCS) = bits::USBCS_DISCOE;
    std::memset(ep_type_, 0, sizeof ep_type_);
    std::memset(ep_period_, 0, sizeof ep_period_);
    autosend_ = false;
    loader_config_ = 0;
    sof_running_ = false;
    powered_ = true;
    link_->cpu_hold(true);
    update_vector();
    usbcs_changed(now);
    finish(now);
}

void UsbCore::power_off(uint64_t now) {
    if (!powered_) return;
    powered_ = false;
    disconnect(now);
}

void UsbCore::usbcs_changed(uint64_t now) {
    const uint8_t cs = reg(xreg::USBCS);
    // The pull-up on D+ hangs on the DISCON# pin: it is driven (DISCOE)
    // high (DISCON = 0) exactly while the device is attached to the bus.
    const bool up = powered_ && (cs & bits::USBCS_DISCOE) && !(cs & bits::USBCS_DISCON);
    if (up == connected_) return;
    if (up)
        connect(now);
    else
        disconnect(now);
}

void UsbCore::connect(uint64_t now) {
    connected_ = true;
    configured_ = false;
    ++generation_;
    std::memset(ep_type_, 0, sizeof ep_type_);
    std::memset(ep_period_, 0, sizeof ep_period_);
    enum_ = Enum::debounce;
    enum_at_ = now + timing_.debounce;
}

void UsbCore::disconnect(uint64_t now) {
    (void)now;
    connected_ = false;
    configured_ = false;
    ++generation_;  // every Device of the old enumeration is gone
    enum_ = Enum::idle;
    enum_at_ = UINT64_MAX;
    sof_running_ = false;
    // The core forgets its address when it leaves the bus, so that it comes
    // back as a new device.
    reg(xreg::FNADDR) = 0;
    fail_all(Result::no_device);
}

void UsbCore::bus_reset(uint64_t now) {
    reg(xreg::FNADDR) = 0;
    uint8_t &cs = reg(xreg::EP0CS);
    cs &= static_cast<uint8_t>(
        ~(bits::EP0CS_IN0BSY | bits::EP0CS_OUT0BSY | bits::EP0CS_HSNAK | bits::EP0CS_STALL));
    autosend_ = false;
    loader_config_ = 0;
    sof_running_ = true;
    sof_base_ = now;
    sof_seen_ = 0;
    raise_usb(bits::USBIRQ_URES);
}

void UsbCore::send_enum_request(uint64_t now) {
    uint8_t type = 0x80, request = 6;
    uint16_t value = 0, wlength = 0;
    switch (enum_) {
        case Enum::set_address:
            type = 0x00;
            request = 5;
            value = bus_address_;
            break;
        case Enum::device_descriptor:
            value = 0x0100;
            wlength = 18;
            break;
        case Enum::config_header:
            value = 0x0200;
            wlength = 9;
            break;
        case Enum::config_full:
            value = 0x0200;
            wlength = config_total_;
            break;
        case Enum::set_configuration:
            type = 0x00;
            request = 9;
            value = config_value_;
            break;
        default: return;
    }
    UsbTransfer &t = enum_xfer_;
    t = UsbTransfer{};
    t.kind = UsbTransfer::Kind::control;
    t.set_setup(type, request, value, 0, wlength);
    t.data = enum_buf_;
    t.length = wlength;
    t.generation = generation_;
    t.deadline = now + timing_.request_timeout;
    submit(&t, now);
}

void UsbCore::enum_next(uint64_t now) {
    const UsbTransfer &t = enum_xfer_;
    bool ok = t.result == Result::ok;
    Enum next = Enum::idle;
    switch (enum_) {
        case Enum::set_address: next = Enum::device_descriptor; break;
        case Enum::device_descriptor:
            ok = ok && t.actual == 18 && enum_buf_[1] == 1;
            if (!ok) break;
            vendor_id_ = static_cast<uint16_t>(enum_buf_[8] | enum_buf_[9] << 8);
            product_id_ = static_cast<uint16_t>(enum_buf_[10] | enum_buf_[11] << 8);
            next = Enum::config_header;
            break;
        case Enum::config_header:
            ok = ok && t.actual == 9 && enum_buf_[1] == 2;
            if (!ok) break;
            config_total_ = static_cast<uint16_t>(enum_buf_[2] | enum_buf_[3] << 8);
            config_value_ = enum_buf_[5];
            ok = config_total_ >= 9 && config_total_ <= sizeof enum_buf_;
            next = Enum::config_full;
            break;
        case Enum::config_full:
            ok = ok && t.actual == config_total_ && parse_configuration(t.actual);
            next = Enum::set_configuration;
            break;
        case Enum::set_configuration:
            if (!ok) break;
            configured_ = true;
            enum_ = Enum::idle;
            return;
        default: return;
    }
    if (!ok) {
        // A device that fails its enumeration stays on the bus, unlisted.
        enum_ = Enum::idle;
        std::memset(ep_type_, 0, sizeof ep_type_);
        std::memset(ep_period_, 0, sizeof ep_period_);
        return;
    }
    // The host's next request follows a frame later, as a host's would:
    // never inside the 8051's handling of the previous one.
    enum_ = next;
    enum_at_ = now + timing_.request_gap;
}

bool UsbCore::parse_configuration(size_t length) {
    std::memset(ep_type_, 0, sizeof ep_type_);
    std::memset(ep_period_, 0, sizeof ep_period_);
    int interface = -1, alternate = -1;
    for (size_t i = 0; i + 2 <= length;) {
        const uint8_t len = enum_buf_[i], type = enum_buf_[i + 1];
        if (len < 2 || i + len > length) return false;
        if (type == 4 && len >= 9) {
            interface = enum_buf_[i + 2];
            alternate = enum_buf_[i + 3];
        } else if (type == 5 && len >= 7 && interface == 0 && alternate == 0) {
            const uint8_t address = enum_buf_[i + 2];
            const unsigned ep = address & 0x0F;
            if (ep >= 1 && ep <= 7) {
                const unsigned dir = address >> 7 & 1;
                ep_type_[dir][ep] = enum_buf_[i + 3] & 0x03;
                if (ep_type_[dir][ep] == 3) {
                    // The host polls every bInterval frames, rounded down to a
                    // power of two (at most 32), as Linux schedules them.
                    unsigned frames = 1;
                    while (frames * 2 <= std::min<unsigned>(enum_buf_[i + 6], 32)) frames *= 2;
                    ep_period_[dir][ep] = frames * kClocksPerFrame;
                }
            }
        }
        i += len;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Interrupt requests

uint32_t UsbCore::pending_enabled() const {
    return uint32_t(reg(xreg::USBIRQ) & reg(xreg::USBIEN) & 0x1F) |
           uint32_t(reg(xreg::IN07IRQ) & reg(xreg::IN07IEN)) << 8 |
           uint32_t(reg(xreg::OUT07IRQ) & reg(xreg::OUT07IEN)) << 16;
}

void UsbCore::raise_usb(uint8_t mask) {
    const uint32_t before = pending_enabled();
    reg(xreg::USBIRQ) |= mask;
    after_irq_change(before, false);
}

void UsbCore::raise_in(unsigned ep) {
    const uint32_t before = pending_enabled();
    reg(xreg::IN07IRQ) |= static_cast<uint8_t>(1u << ep);
    after_irq_change(before, false);
}

void UsbCore::raise_out(unsigned ep) {
    const uint32_t before = pending_enabled();
    reg(xreg::OUT07IRQ) |= static_cast<uint8_t>(1u << ep);
    after_irq_change(before, false);
}

void UsbCore::after_irq_change(uint32_t before, bool cleared) {
    const uint32_t now = pending_enabled();
    // USBINT is an edge: a request that is new, or - after the 8051 has
    // cleared one - the ones still waiting, so that none is lost when the
    // service routine clears EXIF.USBINT first and the request bit after.
    if ((now & ~before) != 0 || (cleared && now != 0)) link_->usb_interrupt();
    update_vector();
}

void UsbCore::update_vector() {
    const uint32_t pe = pending_enabled();
    uint8_t vector = 0;
    if (pe & 0x1F) {
        for (unsigned b = 0; b < 5; ++b) {
            if (pe & (1u << b)) {
                vector = static_cast<uint8_t>(4 * b);
                break;
            }
        }
    } else {
        for (unsigned n = 0; n < 8; ++n) {
            if (pe & (1u << (8 + n))) {
                vector = static_cast<uint8_t>(0x18 + 8 * n);
                break;
            }
            if (pe & (1u << (16 + n))) {
                vector = static_cast<uint8_t>(0x1C + 8 * n);
                break;
            }
        }
    }
    reg(xreg::IVEC) = vector;
    link_->autovector((reg(xreg::USBBAV) & bits::USBBAV_AVEN) != 0, vector);
}

// ---------------------------------------------------------------------------
// Frames

uint16_t UsbCore::frame(uint64_t now) const {
    if (!sof_running_ || now < sof_base_) return 0;
    return static_cast<uint16_t>(((now - sof_base_) / kClocksPerFrame) & 0x7FF);
}

void UsbCore::catch_up_sof(uint64_t now) {
    if (!sof_running_ || now < sof_base_) return;
    const uint64_t frames = (now - sof_base_) / kClocksPerFrame;
    if (frames > sof_seen_) {
        sof_seen_ = frames;
        raise_usb(bits::USBIRQ_SOF);
    }
}

// ---------------------------------------------------------------------------
// The 8051's side

void UsbCore::store(uint16_t addr, uint8_t value) {
    reg(addr) = value;
    link_->window_changed(addr, value);
}

uint8_t UsbCore::peek(uint16_t addr) const {
    if (addr < kWindowBase) return 0;
    return reg(addr);
}

uint8_t UsbCore::memory_peek(uint16_t addr) {
    const uint16_t a = in_alias(addr) ? static_cast<uint16_t>(addr + kAliasOffset) : addr;
    if (a >= kWindowBase) return peek(a);
    return link_->memory_read(a);
}

uint8_t UsbCore::read(uint16_t addr, uint64_t now) {
    if (addr < kWindowBase) return 0;
    switch (addr) {
        case xreg::USBIRQ: catch_up_sof(now); return reg(addr);
        case xreg::USBFRAMEL: return static_cast<uint8_t>(frame(now));
        case xreg::USBFRAMEH: return static_cast<uint8_t>(frame(now) >> 8);
        case 0x7FE5: {  // AUTODATA: the byte at AUTOPTR, which moves on
            const uint16_t p = static_cast<uint16_t>(reg(0x7FE3) << 8 | reg(0x7FE4));
            const uint8_t v = memory_peek(p);
            const uint16_t n = static_cast<uint16_t>(p + 1);
            reg(0x7FE3) = static_cast<uint8_t>(n >> 8);
            reg(0x7FE4) = static_cast<uint8_t>(n);
            return v;
        }
        default: return reg(addr);
    }
}

void UsbCore::write(uint16_t addr, uint8_t value, uint64_t now) {
    if (addr < kWindowBase) return;
    if (addr <= kBuffersEnd) {
        if (overrun_check_ && is_out_buffer(addr))
            link_->fault("8051 wrote into an OUT buffer at " + std::to_string(addr));
        store(addr, value);
        return;
    }
    if (addr < xreg::CPUCS) {
        if (overrun_check_ && addr <= kReservedEnd)
            link_->fault("8051 wrote into the reserved bytes after IN0BUF at " +
                         std::to_string(addr));
        store(addr, value);
        return;
    }
    // Endpoint registers by formula first.
    if (addr >= xreg::in_cs(1) && addr <= xreg::in_bc(7)) {
        const unsigned ep = (addr - xreg::in_cs(0)) / 2;
        if ((addr & 1) == 0) {  // INnCS: the stall bit; busy is the core's
            uint8_t &cs = reg(addr);
            cs = static_cast<uint8_t>((cs & bits::EPCS_BUSY) | (value & bits::EPCS_STALL));
        } else {  // INnBC: arms the endpoint with that many bytes
            reg(addr) = value;
            reg(xreg::in_cs(ep)) |= bits::EPCS_BUSY;
        }
        pump_in(ep, now);
        finish(now);
        return;
    }
    if (addr >= xreg::out_cs(1) && addr <= xreg::out_bc(7)) {
        const unsigned ep = (addr - xreg::out_cs(0)) / 2;
        if ((addr & 1) == 0) {
            uint8_t &cs = reg(addr);
            cs = static_cast<uint8_t>((cs & bits::EPCS_BUSY) | (value & bits::EPCS_STALL));
        } else {  // any write to OUTnBC hands the buffer back to the host
            reg(addr) = value;
            reg(xreg::out_cs(ep)) |= bits::EPCS_BUSY;
        }
        pump_out(ep, now);
        finish(now);
        return;
    }
    switch (addr) {
        case xreg::CPUCS: {
            uint8_t &cs = reg(addr);
            cs = static_cast<uint8_t>((cs & ~kCpucsWritable) | (value & kCpucsWritable));
            return;
        }
        case xreg::IVEC:
        case xreg::FNADDR:
        case xreg::USBFRAMEL:
        case xreg::USBFRAMEH: return;  // read-only
        case xreg::IN07IRQ:
        case xreg::OUT07IRQ:
        case xreg::USBIRQ: {
            if (addr == xreg::USBIRQ) catch_up_sof(now);
            const uint32_t before = pending_enabled();
            const bool cleared = (reg(addr) & value) != 0;
            reg(addr) &= static_cast<uint8_t>(~value);  // write 1 to clear
            after_irq_change(before, cleared);
            return;
        }
        case xreg::IN07IEN:
        case xreg::OUT07IEN:
        case xreg::USBIEN: {
            if (addr == xreg::USBIEN) catch_up_sof(now);
            const uint32_t before = pending_enabled();
            reg(addr) = value;
            after_irq_change(before, false);
            finish(now);  // an enabled SOF wants its clock
            return;
        }
        case xreg::USBBAV:
            reg(addr) = value & 0x0F;
            update_vector();
            return;
        case xreg::EP0CS: {
            uint8_t &cs = reg(addr);
            if (value & bits::EP0CS_HSNAK) cs &= static_cast<uint8_t>(~bits::EP0CS_HSNAK);
            cs = static_cast<uint8_t>((cs & ~bits::EP0CS_STALL) | (value & bits::EP0CS_STALL));
            pump_control(now);
            finish(now);
            return;
        }
        case xreg::IN0BC:
            reg(addr) = value;
            reg(xreg::EP0CS) |= bits::EP0CS_IN0BSY;
            pump_control(now);
            finish(now);
            return;
        case xreg::OUT0BC:
            reg(addr) = value;
            reg(xreg::EP0CS) |= bits::EP0CS_OUT0BSY;
            pump_control(now);
            finish(now);
            return;
        case xreg::SUDPTRL:
            reg(addr) = value;
            // The core sends the descriptor at SUDPTR as the data stage of
            // the request in progress.
            if (control_ && control_->stage == kDataIn) {
                autosend_ = true;
                autosend_addr_ = static_cast<uint16_t>(reg(xreg::SUDPTRH) << 8 | value);
                pump_control(now);
                finish(now);
            }
            return;
        case xreg::USBCS:
            reg(addr) = static_cast<uint8_t>(value & 0x8F);
            usbcs_changed(now);
            finish(now);
            return;
        case xreg::TOGCTL: reg(addr) = value & 0x7F; return;  // toggles are not modelled
        case xreg::IN07VAL:
        case xreg::OUT07VAL:
            reg(addr) = static_cast<uint8_t>(value | 0x01);  // EP0 is always valid
            pump_all(now);
            finish(now);
            return;
        case 0x7FE5: {  // AUTODATA
            const uint16_t p = static_cast<uint16_t>(reg(0x7FE3) << 8 | reg(0x7FE4));
            const uint16_t n = static_cast<uint16_t>(p + 1);
            reg(0x7FE3) = static_cast<uint8_t>(n >> 8);
            reg(0x7FE4) = static_cast<uint8_t>(n);
            const uint16_t a = in_alias(p) ? static_cast<uint16_t>(p + kAliasOffset) : p;
            if (a >= kWindowBase) {
                if (a != 0x7FE5) write(a, value, now);
            } else {
                link_->memory_write(a, value);
            }
            return;
        }
        default:
            if (addr >= xreg::SETUPDAT && addr < xreg::SETUPDAT + 8) return;  // read-only
            reg(addr) = value;
            return;
    }
}

// ---------------------------------------------------------------------------
// Clocked events

void UsbCore::advance(uint64_t now) {
    if (!powered_) return;
    if (enum_at_ <= now) {
        enum_at_ = UINT64_MAX;
        if (enum_ == Enum::debounce) {
            bus_reset(now);
            enum_ = Enum::reset;
            enum_at_ = now + timing_.reset;
        } else {
            if (enum_ == Enum::reset) enum_ = Enum::set_address;
            send_enum_request(now);
        }
    }
    if (reg(xreg::USBIEN) & bits::USBIRQ_SOF) catch_up_sof(now);
    check_deadlines(now);
    pump_all(now);  // SETUPs whose frame has come, polls of interrupt endpoints
    finish(now);
}

uint64_t UsbCore::next_event() const {
    uint64_t next = enum_at_;
    auto deadlines = [&next](const UsbTransfer *t) {
        for (; t; t = t->next) next = std::min(next, t->deadline);
    };
    deadlines(control_);
    if (control_ && control_->stage == kSetup) next = std::min(next, control_->start_at);
    for (unsigned n = 1; n < 8; ++n) {
        deadlines(in_[n]);
        deadlines(out_[n]);
        if (in_[n] && ep_period_[1][n]) next = std::min(next, next_poll_[1][n]);
        if (out_[n] && ep_period_[0][n]) next = std::min(next, next_poll_[0][n]);
    }
    if (sof_running_ && (reg(xreg::USBIEN) & bits::USBIRQ_SOF))
        next = std::min(next, sof_base_ + (sof_seen_ + 1) * kClocksPerFrame);
    return next;
}

void UsbCore::check_deadlines(uint64_t now) {
    auto expire = [&](UsbTransfer *head) {
        for (UsbTransfer *t = head; t;) {
            UsbTransfer *next = t->next;
            if (t->deadline <= now) complete(t, Result::timeout);
            t = next;
        }
    };
    expire(control_);
    for (unsigned n = 1; n < 8; ++n) {
        expire(in_[n]);
        expire(out_[n]);
    }
    pump_control(now);
}

void UsbCore::finish(uint64_t now) {
    // The enumeration's next request goes out from here, not from inside
    // the completion of the previous one, so nothing nests.
    if (finishing_) return;
    finishing_ = true;
    while (enum_step_due_) {
        enum_step_due_ = false;
        enum_next(now);
    }
    finishing_ = false;
    const uint64_t next = next_event();
    if (next != UINT64_MAX) link_->schedule(next);
}

// ---------------------------------------------------------------------------
// Transfers

UsbTransfer **UsbCore::queue(const UsbTransfer *t) {
    switch (t->kind) {
        case UsbTransfer::Kind::control: return &control_;
        case UsbTransfer::Kind::in: return &in_[t->endpoint & 7];
        case UsbTransfer::Kind::out: return &out_[t->endpoint & 7];
    }
    return &control_;
}

bool UsbCore::host_busy() const {
    if (control_ || enum_ != Enum::idle) return true;
    for (unsigned n = 1; n < 8; ++n)
        if (in_[n] || out_[n]) return true;
    return false;
}

bool UsbCore::endpoint_declared(const UsbTransfer *t) const {
    const bool in = t->kind == UsbTransfer::Kind::in;
    const uint8_t type = ep_type_[in ? 1 : 0][t->endpoint];
    if (type != 2 && type != 3) return false;
    // The host refuses an interrupt transfer on a bulk endpoint; a bulk
    // transfer on an interrupt endpoint it carries as interrupt.
    return !(t->interrupt && type != 3);
}

void UsbCore::submit(UsbTransfer *t, uint64_t now) {
    t->done = false;
    t->actual = 0;
    t->stage = kSetup;
    t->offset = 0;
    t->next = nullptr;
    if (!powered_ || !connected_ || t->generation != generation_) {
        t->done = true;
        t->result = Result::no_device;
        ++completions_;
        return;
    }
    bool valid = true, declared = true;
    switch (t->kind) {
        case UsbTransfer::Kind::control:
            valid = t->length >= t->wlength() && (t->data || t->wlength() == 0);
            t->length = t->wlength();
            break;
        case UsbTransfer::Kind::out:
            valid = t->endpoint >= 1 && t->endpoint <= 7 && t->length <= kPacketSize &&
                    (t->data || t->length == 0);
            declared = valid && configured_ && endpoint_declared(t);
            break;
        case UsbTransfer::Kind::in:
            valid = t->endpoint >= 1 && t->endpoint <= 7 && t->length > 0 && t->data;
            declared = valid && configured_ && endpoint_declared(t);
            break;
    }
    if (!valid || !declared) {
        t->done = true;
        t->result = valid ? Result::io : Result::invalid;
        ++completions_;
        return;
    }
    // Control transfers go out frame by frame: the SETUP in the next frame.
    t->start_at = (now / kClocksPerFrame + 1) * kClocksPerFrame;
    UsbTransfer **q = queue(t);
    if (!*q && t->kind != UsbTransfer::Kind::control) {
        const unsigned dir = t->kind == UsbTransfer::Kind::in ? 1 : 0;
        const uint64_t period = ep_period_[dir][t->endpoint];
        if (period)
            next_poll_[dir][t->endpoint] =
                std::max(next_poll_[dir][t->endpoint], (now + period - 1) / period * period);
    }
    while (*q) q = &(*q)->next;
    *q = t;
    switch (t->kind) {
        case UsbTransfer::Kind::control: pump_control(now); break;
        case UsbTransfer::Kind::in: pump_in(t->endpoint, now); break;
        case UsbTransfer::Kind::out: pump_out(t->endpoint, now); break;
    }
    finish(now);
}

bool UsbCore::cancel(UsbTransfer *t, uint64_t now) {
    if (t->done) return false;
    const bool head = t == control_;
    complete(t, Result::timeout);
    if (head) pump_control(now);  // the next request may go ahead
    finish(now);
    return true;
}

void UsbCore::complete(UsbTransfer *t, Result r) {
    if (t == control_) autosend_ = false;  // the request in progress ends
    for (UsbTransfer **q = queue(t); *q; q = &(*q)->next) {
        if (*q == t) {
            *q = t->next;
            break;
        }
    }
    t->next = nullptr;
    t->done = true;
    t->result = r;
    ++completions_;
    if (t == &enum_xfer_) enum_step_due_ = true;
}

void UsbCore::fail_all(Result r) {
    autosend_ = false;
    while (control_) complete(control_, r);
    for (unsigned n = 1; n < 8; ++n) {
        while (in_[n]) complete(in_[n], r);
        while (out_[n]) complete(out_[n], r);
    }
}

void UsbCore::pump_all(uint64_t now) {
    pump_control(now);
    for (unsigned n = 1; n < 8; ++n) {
        pump_in(n, now);
        pump_out(n, now);
    }
}

bool UsbCore::poll_due(unsigned dir, unsigned ep, uint64_t now) {
    const uint64_t period = ep_period_[dir][ep];
    if (!period) return true;  // bulk: whenever the bus has time
    if (now < next_poll_[dir][ep]) return false;
    next_poll_[dir][ep] = (now / period + 1) * period;  // this poll is used up
    return true;
}

void UsbCore::pump_in(unsigned ep, uint64_t now) {
    while (UsbTransfer *t = in_[ep]) {
        if (!poll_due(1, ep, now)) return;
        const uint8_t cs = reg(xreg::in_cs(ep));
        if (!(reg(xreg::IN07VAL) >> ep & 1) || (cs & bits::EPCS_STALL)) {
            complete(t, Result::stall);
            continue;
        }
        if (!(cs & bits::EPCS_BUSY)) return;  // NAK: nothing armed yet
        const size_t n = std::min<size_t>(reg(xreg::in_bc(ep)), kPacketSize);
        if (n > t->length) {  // more than the host asked for: babble
            complete(t, Result::io);
            continue;
        }
        if (n) std::memcpy(t->data, &reg(xreg::in_buf(ep)), n);
        t->actual = n;
        reg(xreg::in_cs(ep)) &= static_cast<uint8_t>(~bits::EPCS_BUSY);
        complete(t, Result::ok);
        raise_in(ep);
    }
}

void UsbCore::pump_out(unsigned ep, uint64_t now) {
    while (UsbTransfer *t = out_[ep]) {
        if (!poll_due(0, ep, now)) return;
        const uint8_t cs = reg(xreg::out_cs(ep));
        if (!(reg(xreg::OUT07VAL) >> ep & 1) || (cs & bits::EPCS_STALL)) {
            complete(t, Result::stall);
            continue;
        }
        if (!(cs & bits::EPCS_BUSY)) return;  // NAK: the 8051 has not armed it
        const uint16_t buf = xreg::out_buf(ep);
        for (size_t i = 0; i < t->length; ++i) store(static_cast<uint16_t>(buf + i), t->data[i]);
        reg(xreg::out_bc(ep)) = static_cast<uint8_t>(t->length);
        reg(xreg::out_cs(ep)) &= static_cast<uint8_t>(~bits::EPCS_BUSY);
        t->actual = t->length;
        complete(t, Result::ok);
        raise_out(ep);
    }
}

void UsbCore::pump_control(uint64_t now) {
    while (UsbTransfer *t = control_) {
        if (t->stage == kSetup) {
            if (now < t->start_at) return;  // its frame has not come yet
            start_control(t, now);
            continue;  // completed by the core, or handed to the 8051
        }
        uint8_t &cs = reg(xreg::EP0CS);
        const size_t remaining = t->length - t->offset;
        if (cs & bits::EP0CS_STALL) {
            t->actual = t->offset;
            complete(t, Result::stall);
            continue;
        }
        switch (t->stage) {
            case kDataIn:
                if (autosend_) {
                    autosend_ = false;
                    // Length from the descriptor itself: wTotalLength for a
                    // configuration (or other-speed configuration), else bLength.
                    const uint16_t a = autosend_addr_;
                    const uint8_t type = memory_peek(static_cast<uint16_t>(a + 1));
                    size_t len = memory_peek(a);
                    if (type == 2 || type == 7)
                        len = memory_peek(static_cast<uint16_t>(a + 2)) |
                              memory_peek(static_cast<uint16_t>(a + 3)) << 8;
                    len = std::min(len, remaining);
                    for (size_t i = 0; i < len; ++i)
                        t->data[t->offset + i] = memory_peek(static_cast<uint16_t>(a + i));
                    t->offset += len;
                    t->stage = kStatus;
                } else if (cs & bits::EP0CS_IN0BSY) {
                    const size_t n = std::min<size_t>(reg(xreg::IN0BC), kPacketSize);
                    if (n > remaining) {
                        t->actual = t->offset;
                        complete(t, Result::io);
                        continue;
                    }
                    if (n) std::memcpy(t->data + t->offset, &reg(xreg::in_buf(0)), n);
                    t->offset += n;
                    cs &= static_cast<uint8_t>(~bits::EP0CS_IN0BSY);
                    // A short packet or the last one asked for ends the stage.
                    if (n < kPacketSize || t->offset == t->length) t->stage = kStatus;
                    raise_in(0);
                } else {
                    return;
                }
                break;
            case kDataOut:
                if (cs & bits::EP0CS_OUT0BSY) {
                    const size_t n = std::min(remaining, kPacketSize);
                    const uint16_t buf = xreg::out_buf(0);
                    for (size_t i = 0; i < n; ++i)
                        store(static_cast<uint16_t>(buf + i), t->data[t->offset + i]);
                    reg(xreg::OUT0BC) = static_cast<uint8_t>(n);
                    t->offset += n;
                    cs &= static_cast<uint8_t>(~bits::EP0CS_OUT0BSY);
                    if (t->offset == t->length) t->stage = kStatus;
                    raise_out(0);
                } else {
                    return;
                }
                break;
            case kStatus:
                // The core holds the status stage off (NAK) until the 8051
                // clears HSNAK.
                if (cs & bits::EP0CS_HSNAK) return;
                t->actual = t->offset;
                complete(t, Result::ok);
                break;
            default: return;
        }
    }
}

void UsbCore::start_control(UsbTransfer *t, uint64_t now) {
    (void)now;
    const uint8_t type = t->setup[0], request = t->setup[1];
    const uint16_t value = static_cast<uint16_t>(t->setup[2] | t->setup[3] << 8);
    // The loader is the core's own, whatever runs and whether or not the
    // device has ReNumerated.
    if (request == kLoaderRequest && (type == 0x40 || type == 0xC0)) {
        loader_request(t);
        complete(t, Result::ok);
        return;
    }
    if (type == 0x00 && request == 5) {  // SET_ADDRESS
        reg(xreg::FNADDR) = value & 0x7F;
        complete(t, Result::ok);
        return;
    }
    if (!(reg(xreg::USBCS) & bits::USBCS_RENUM) && (type & 0x60) == 0) {
        complete(t, core_standard_request(t) ? Result::ok : Result::stall);
        return;
    }
    // Everything else is the 8051's: SETUPDAT, SUTOK and SUDAV, and the
    // handshake held off until it clears HSNAK.
    for (unsigned i = 0; i < 8; ++i) reg(static_cast<uint16_t>(xreg::SETUPDAT + i)) = t->setup[i];
    uint8_t &cs = reg(xreg::EP0CS);
    cs = static_cast<uint8_t>(
        (cs & ~(bits::EP0CS_STALL | bits::EP0CS_IN0BSY | bits::EP0CS_OUT0BSY)) | bits::EP0CS_HSNAK);
    autosend_ = false;
    if (t->length == 0)
        t->stage = kStatus;
    else
        t->stage = t->device_to_host() ? kDataIn : kDataOut;
    raise_usb(bits::USBIRQ_SUTOK | bits::USBIRQ_SUDAV);
}

bool UsbCore::core_standard_request(UsbTransfer *t) {
    const uint8_t type = t->setup[0], request = t->setup[1];
    const uint16_t value = static_cast<uint16_t>(t->setup[2] | t->setup[3] << 8);
    auto answer = [t](const uint8_t *bytes, size_t n) {
        n = std::min(n, t->length);
        if (n) std::memcpy(t->data, bytes, n);
        t->actual = n;
        return true;
    };
    const uint8_t zeros[2] = {0, 0};
    switch (request) {
        case 0:  // GET_STATUS
            return (type & 0x80) && answer(zeros, 2);
        case 1:  // CLEAR_FEATURE
        case 3:  // SET_FEATURE
            return !(type & 0x80);
        case 6:  // GET_DESCRIPTOR
            if (type != 0x80) return false;
            if (value >> 8 == 1) return answer(kLoaderDevice, sizeof kLoaderDevice);
            if (value >> 8 == 2 && (value & 0xFF) == 0)
                return answer(kLoaderConfig, sizeof kLoaderConfig);
            return false;  // no strings
        case 8:            // GET_CONFIGURATION
            return type == 0x80 && answer(&loader_config_, 1);
        case 9:  // SET_CONFIGURATION
            if (type != 0x00 || value > 1) return false;
            loader_config_ = static_cast<uint8_t>(value);
            return true;
        case 10:  // GET_INTERFACE
            return type == 0x81 && answer(zeros, 1);
        case 11:  // SET_INTERFACE
            return type == 0x01 && value == 0;
        default: return false;
    }
}

void UsbCore::loader_request(UsbTransfer *t) {
    const uint16_t start = static_cast<uint16_t>(t->setup[2] | t->setup[3] << 8);
    if (t->setup[0] == 0x40) {
        for (size_t i = 0; i < t->length; ++i)
            loader_write(static_cast<uint16_t>(start + i), t->data[i]);
    } else {
        for (size_t i = 0; i < t->length; ++i)
            t->data[i] = memory_peek(static_cast<uint16_t>(start + i));
    }
    t->actual = t->length;
}

void UsbCore::loader_write(uint16_t addr, uint8_t value) {
    const uint16_t a = in_alias(addr) ? static_cast<uint16_t>(addr + kAliasOffset) : addr;
    if (a <= kInternalRamEnd) {
        link_->memory_write(a, value);
    } else if (a >= kWindowBase && a <= kBuffersEnd) {
        store(a, value);
    } else if (a == xreg::CPUCS) {
        // The one register the loader reaches: 8051RES.
        uint8_t &cs = reg(xreg::CPUCS);
        const bool hold = value & bits::CPUCS_8051RES;
        const bool was = cs & bits::CPUCS_8051RES;
        cs = static_cast<uint8_t>((cs & ~bits::CPUCS_8051RES) | (hold ? 1 : 0));
        if (hold != was) link_->cpu_hold(hold);
    }
    // Anything else is outside the chip's memory: dropped.
}

}  // namespace vendlink::sim::ezusb
