#include "sim/ezusb/timers.h"

#include "sim/ezusb/peripheral_set.h"

namespace vendlink::sim {

namespace {

// TCON
constexpr uint8_t kTF1 = 0x80, kTR1 = 0x40, kTF0 = 0x20, kTR0 = 0x10;
// CKCON
constexpr uint8_t kT0M = 0x08, kT1M = 0x10, kT2M = 0x20;
// T2CON
constexpr uint8_t kTF2 = 0x80, kRCLK = 0x20, kTCLK = 0x10, kTR2 = 0x04, kCT2 = 0x02, kCPRL2 = 0x01;
// IE
constexpr uint8_t kEA = 0x80, kET2 = 0x20, kET1 = 0x08, kET0 = 0x02;

}  // namespace

Timers::Timers(CoreLink &core) : core_(core) { reset(); }

bool Timers::handles(uint8_t addr) {
    switch (addr) {
        case sfr::TCON:
        case sfr::TMOD:
        case sfr::TL0:
        case sfr::TL1:
        case sfr::TH0:
        case sfr::TH1:
        case sfr::CKCON:
        case sfr::IE:
        case sfr::T2CON:
        case sfr::RCAP2L:
        case sfr::RCAP2H:
        case sfr::TL2:
        case sfr::TH2: return true;
        default: return false;
    }
}

void Timers::reset() {
    for (uint8_t a : {sfr::TCON, sfr::TMOD, sfr::TL0, sfr::TL1, sfr::TH0, sfr::TH1, sfr::T2CON,
                      sfr::RCAP2L, sfr::RCAP2H, sfr::TL2, sfr::TH2})
        core_.sfr(a) = 0;
    for (Counter &c : units_) c = Counter{};
    configure();
    core_.irq_changed();
}

uint32_t Timers::count_at(const Counter &c, uint64_t now) {
    if (!c.running || now <= c.base) return c.count;
    const uint64_t n = now / c.tick - c.base / c.tick;
    const uint64_t first = c.top - c.count;
    if (n < first) return static_cast<uint32_t>(c.count + n);
    return static_cast<uint32_t>(c.reload + (n - first) % (c.top - c.reload));
}

uint64_t Timers::overflows_at(const Counter &c, uint64_t now) {
    if (!c.running || now <= c.base) return c.ov_base;
    const uint64_t n = now / c.tick - c.base / c.tick;
    const uint64_t first = c.top - c.count;
    if (n < first) return c.ov_base;
    return c.ov_base + 1 + (n - first) / (c.top - c.reload);
}

uint64_t Timers::overflow_clock(Unit u, uint64_t index) const {
    const Counter &c = units_[u];
    if (!c.running) return kNever;
    if (index <= c.ov_base) return c.base;
    const uint64_t period = c.top - c.reload;
    const uint64_t later = index - c.ov_base - 1;
    uint64_t ticks = 0, clock = 0;
    if (__builtin_mul_overflow(later, period, &ticks) ||
        __builtin_add_overflow(ticks, c.base / c.tick + (c.top - c.count), &ticks) ||
        __builtin_mul_overflow(ticks, uint64_t{c.tick}, &clock))
        return kNever;
    return clock;
}

uint64_t Timers::period_clocks(Unit u) const {
    const Counter &c = units_[u];
    return c.running ? uint64_t{c.top - c.reload} * c.tick : 0;
}

void Timers::rebase(uint64_t now) {
    for (Counter &c : units_) {
        const uint32_t v = count_at(c, now);
        c.ov_base = overflows_at(c, now);
        c.count = v;
        c.base = now;
        switch (c.layout) {
            case Layout::none: break;
            case Layout::byte: core_.sfr(c.lo) = static_cast<uint8_t>(v); break;
            case Layout::bits13:
                core_.sfr(c.lo) = static_cast<uint8_t>((core_.sfr(c.lo) & 0xE0) | (v & 0x1F));
                core_.sfr(c.hi) = static_cast<uint8_t>(v >> 5);
                break;
            case Layout::bits16:
                core_.sfr(c.lo) = static_cast<uint8_t>(v);
                core_.sfr(c.hi) = static_cast<uint8_t>(v >> 8);
                break;
        }
    }
}

void Timers::configure() {
    const uint8_t tmod = core_.sfr(sfr::TMOD);
    const uint8_t tcon = core_.sfr(sfr::TCON);
    const uint8_t ckcon = core_.sfr(sfr::CKCON);
    const uint8_t t2con = core_.sfr(sfr::T2CON);

    auto load = [this](Counter &c) {
        switch (c.layout) {
            case Layout::none: break;
            case Layout::byte: c.count = core_.sfr(c.lo); break;
            case Layout::bits13: c.count = (core_.sfr(c.hi) << 5) | (core_.sfr(c.lo) & 0x1F); break;
            case Layout::bits16: c.count = (core_.sfr(c.hi) << 8) | core_.sfr(c.lo); break;
        }
    };
    // Modes 0-2 of Timer 0 or 1; mode 3 is handled by the caller.
    auto standard = [this](Counter &c, unsigned mode, uint8_t tl, uint8_t th) {
        c.lo = tl;
        c.hi = th;
        c.reload = 0;
        switch (mode) {
            case 0:
                c.layout = Layout::bits13;
                c.top = 8192;
                break;
            case 2:
                c.layout = Layout::byte;
                c.top = 256;
                c.reload = core_.sfr(th);
                break;
            default:
                c.layout = Layout::bits16;
                c.top = 65536;
                break;
        }
    };

    const unsigned m0 = tmod & 0x03, m1 = (tmod >> 4) & 0x03;
    const bool t0_counts_pins = tmod & 0x04, t1_counts_pins = tmod & 0x40;

    Counter &a = units_[t0];
    Counter &ah = units_[t0_high];
    a.tick = ah.tick = (ckcon & kT0M) ? 4 : 12;
    a.flag_sfr = sfr::TCON;
    a.flag_bit = kTF0;
    a.enable_bit = kET0;
    a.running = (tcon & kTR0) && !t0_counts_pins;
    if (m0 == 3) {
        a.layout = Layout::byte;
        a.lo = a.hi = sfr::TL0;
        a.top = 256;
        a.reload = 0;
        ah.layout = Layout::byte;
        ah.lo = ah.hi = sfr::TH0;
        ah.top = 256;
        ah.reload = 0;
        ah.running = tcon & kTR1;
        ah.flag_sfr = sfr::TCON;
        ah.flag_bit = kTF1;
        ah.enable_bit = kET1;
    } else {
        standard(a, m0, sfr::TL0, sfr::TH0);
        ah.layout = Layout::none;
        ah.running = false;
        ah.flag_sfr = 0;
    }
    load(a);
    load(ah);

    Counter &b = units_[t1];
    b.tick = (ckcon & kT1M) ? 4 : 12;
    standard(b, m1 == 3 ? 1 : m1, sfr::TL1, sfr::TH1);
    if (m0 == 3) {
        // TR1 and TF1 belong to TH0 now: Timer 1 runs unless it is in
        // mode 3 itself and still clocks the serial ports.
        b.running = m1 != 3 && !t1_counts_pins;
        b.flag_sfr = 0;
    } else {
        b.running = (tcon & kTR1) && m1 != 3 && !t1_counts_pins;
        b.flag_sfr = sfr::TCON;
        b.flag_bit = kTF1;
        b.enable_bit = kET1;
    }
    load(b);

    Counter &c = units_[t2];
    const bool baud = t2con & (kRCLK | kTCLK);
    c.layout = Layout::bits16;
    c.lo = sfr::TL2;
    c.hi = sfr::TH2;
    c.top = 65536;
    c.tick = baud ? 2 : ((ckcon & kT2M) ? 4 : 12);
    c.reload =
        (baud || !(t2con & kCPRL2)) ? (core_.sfr(sfr::RCAP2H) << 8) | core_.sfr(sfr::RCAP2L) : 0;
    c.running = (t2con & kTR2) && !(t2con & kCT2);
    c.flag_sfr = baud ? 0 : sfr::T2CON;
    c.flag_bit = kTF2;
    c.enable_bit = kET2;
    load(c);

    // A unit that starts raising its flag again must not report overflows
    // that happened while it had none.
    for (Counter &u : units_)
        if (u.flagged < u.ov_base) u.flagged = u.ov_base;
}

uint8_t Timers::read(uint8_t addr, uint64_t now) const {
    for (const Counter &c : units_) {
        // In the byte layouts (mode 2, mode 3) only lo counts; TH in mode 2
        // is the plain reload register.
        const bool mine = addr == c.lo || (c.layout != Layout::byte && addr == c.hi);
        if (c.layout == Layout::none || !mine) continue;
        const uint32_t v = count_at(c, now);
        switch (c.layout) {
            case Layout::byte: return static_cast<uint8_t>(v);
            case Layout::bits13:
                return addr == c.lo ? static_cast<uint8_t>((core_.sfr(c.lo) & 0xE0) | (v & 0x1F))
                                    : static_cast<uint8_t>(v >> 5);
            case Layout::bits16: return static_cast<uint8_t>(addr == c.lo ? v : v >> 8);
            case Layout::none: break;
        }
    }
    // Flags, controls and reload registers (TH in mode 2) are plain.
    return core_.sfr(addr);
}

void Timers::write(uint8_t addr, uint8_t value, uint64_t now) {
    if (addr == sfr::IE) {
        core_.sfr(addr) = value;
        core_.irq_changed();
        return;
    }
    rebase(now);
    core_.sfr(addr) = value;
    configure();
    if (addr == sfr::TCON || addr == sfr::T2CON) core_.irq_changed();
}

void Timers::process(uint64_t now) {
    bool raised = false;
    for (Counter &c : units_) {
        if (!c.running) continue;
        const uint64_t total = overflows_at(c, now);
        if (total <= c.flagged) continue;
        c.flagged = total;
        if (c.flag_sfr != 0) {
            core_.sfr(c.flag_sfr) |= c.flag_bit;
            raised = true;
        }
    }
    if (raised) core_.irq_changed();
}

uint64_t Timers::next_event() const {
    const uint8_t ie = core_.sfr(sfr::IE);
    uint64_t next = kNever;
    for (int u = 0; u < kUnits; ++u) {
        const Counter &c = units_[u];
        if (!c.running || c.flag_sfr == 0) continue;
        const bool flag_set = core_.sfr(c.flag_sfr) & c.flag_bit;
        const bool vectored = (ie & kEA) && (ie & c.enable_bit);
        if (flag_set && !vectored) continue;
        const uint64_t at = overflow_clock(static_cast<Unit>(u), c.flagged + 1);
        if (at < next) next = at;
    }
    return next;
}

}  // namespace vendlink::sim
