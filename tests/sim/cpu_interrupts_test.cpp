// Interrupts of the 8051 core: sources and vectors, the two priority
// levels, natural order, the one-instruction delay after RETI and IE/IP
// writes, EA, hardware-cleared flags, USB autovectoring, events and hooks.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "sim/mcs51/cpu.h"

namespace vendlink::sim {
namespace {

void put(Cpu &cpu, uint16_t addr, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) cpu.memory()[addr++] = b;
}

struct Source {
    uint16_t vector;
    uint8_t flag_sfr, flag_mask;
    uint8_t enable_sfr, enable_mask;
    uint8_t priority_sfr, priority_mask;  // 0: none (always high)
    std::vector<uint8_t> clear;           // ISR code clearing the flag
};

// Every source with its flag, enable and priority bit, in natural order.
const std::vector<Source> &sources() {
    static const std::vector<Source> kSources = {
        {0x0033, sfr::EICON, 0x10, sfr::EICON, 0x20, 0, 0, {0xC2, 0xDC}},  // resume
        {0x0003, sfr::TCON, 0x02, sfr::IE, 0x01, sfr::IP, 0x01, {0xC2, 0x89}},
        {0x000B, sfr::TCON, 0x20, sfr::IE, 0x02, sfr::IP, 0x02, {0xC2, 0x8D}},
        {0x0013, sfr::TCON, 0x08, sfr::IE, 0x04, sfr::IP, 0x04, {0xC2, 0x8B}},
        {0x001B, sfr::TCON, 0x80, sfr::IE, 0x08, sfr::IP, 0x08, {0xC2, 0x8F}},
        {0x0023, sfr::SCON0, 0x01, sfr::IE, 0x10, sfr::IP, 0x10, {0xC2, 0x98}},
        {0x002B, sfr::T2CON, 0x80, sfr::IE, 0x20, sfr::IP, 0x20, {0xC2, 0xCF}},
        {0x003B, sfr::SCON1, 0x01, sfr::IE, 0x40, sfr::IP, 0x40, {0xC2, 0xC0}},
        {0x0043, sfr::EXIF, 0x10, sfr::EIE, 0x01, sfr::EIP, 0x01, {0x53, 0x91, 0xEF}},
        {0x004B, sfr::EXIF, 0x20, sfr::EIE, 0x02, sfr::EIP, 0x02, {0x53, 0x91, 0xDF}},
        {0x0053, sfr::EXIF, 0x40, sfr::EIE, 0x04, sfr::EIP, 0x04, {0x53, 0x91, 0xBF}},
        {0x005B, sfr::EXIF, 0x80, sfr::EIE, 0x08, sfr::EIP, 0x08, {0x53, 0x91, 0x7F}},
        {0x0063, sfr::EICON, 0x08, sfr::EIE, 0x10, sfr::EIP, 0x10, {0xC2, 0xDB}},
    };
    return kSources;
}

// Each ISR clears its flag, logs its vector's low byte at @R0 and returns;
// the main program at 0x0100 is SJMP $.
std::unique_ptr<Cpu> logging_cpu() {
    auto cpu = std::make_unique<Cpu>();
    for (const Source &s : sources()) {
        uint16_t a = s.vector;
        for (uint8_t b : s.clear) cpu->memory()[a++] = b;
        put(*cpu, a, {0x76, static_cast<uint8_t>(s.vector), 0x08, 0x32});
    }
    put(*cpu, 0x0100, {0x80, 0xFE});
    cpu->set_pc(0x0100);
    cpu->iram()[0] = 0x40;           // R0: log pointer
    cpu->sfr_raw(sfr::TCON) = 0x05;  // IT0, IT1: edge-triggered
    return cpu;
}

std::vector<uint8_t> run_and_log(Cpu &cpu) {
    cpu.run(cpu.clock() + 20'000);
    return std::vector<uint8_t>(cpu.iram() + 0x40, cpu.iram() + cpu.iram()[0]);
}

void raise_all(Cpu &cpu, bool with_resume) {
    for (const Source &s : sources()) {
        if (s.vector == 0x0033 && !with_resume) continue;
        cpu.set_sfr_bits(s.flag_sfr, s.flag_mask);
        cpu.set_sfr_bits(s.enable_sfr, s.enable_mask);
    }
    cpu.set_sfr_bits(sfr::IE, 0x80);
}

TEST(CpuInterrupts, SimultaneousRequestsGoInNaturalOrder) {
    auto cpu = logging_cpu();
    raise_all(*cpu, true);
    // Resume has no priority bit and is always high; the others are low.
    EXPECT_EQ(run_and_log(*cpu), (std::vector<uint8_t>{0x33, 0x03, 0x0B, 0x13, 0x1B, 0x23, 0x2B,
                                                       0x3B, 0x43, 0x4B, 0x53, 0x5B, 0x63}));
}

TEST(CpuInterrupts, HighPriorityRequestsGoFirst) {
    auto cpu = logging_cpu();
    raise_all(*cpu, false);
    cpu->set_sfr_bits(sfr::IP, 0x08);   // PT1
    cpu->set_sfr_bits(sfr::EIP, 0x12);  // PI2C, PX6
    EXPECT_EQ(run_and_log(*cpu), (std::vector<uint8_t>{0x1B, 0x4B, 0x63, 0x03, 0x0B, 0x13, 0x23,
                                                       0x2B, 0x3B, 0x43, 0x53, 0x5B}));
}

TEST(CpuInterrupts, EachSourceReachesItsVectorOnlyWithEaAndItsEnable) {
    for (const Source &s : sources()) {
        SCOPED_TRACE(s.vector);
        auto cpu = logging_cpu();
        cpu->set_sfr_bits(s.flag_sfr, s.flag_mask);
        cpu->set_sfr_bits(s.enable_sfr, s.enable_mask);
        EXPECT_TRUE(run_and_log(*cpu).empty()) << "taken without EA";
        cpu->clear_sfr_bits(s.enable_sfr, s.enable_mask);
        cpu->set_sfr_bits(sfr::IE, 0x80);
        EXPECT_TRUE(run_and_log(*cpu).empty()) << "taken without its enable";
        cpu->set_sfr_bits(s.enable_sfr, s.enable_mask);
        EXPECT_EQ(run_and_log(*cpu), std::vector<uint8_t>{static_cast<uint8_t>(s.vector)});
    }
}

TEST(CpuInterrupts, LowIsInterruptedByHighButNotByLow) {
    auto cpu = std::make_unique<Cpu>();  // NOPs everywhere, RETIs where put
    put(*cpu, 0x000E, {0x32});           // timer 0 ISR: NOP NOP NOP RETI
    put(*cpu, 0x001B, {0x32});           // timer 1 ISR (high): RETI
    put(*cpu, 0x0013, {0x32});           // INT1 ISR: RETI
    cpu->set_pc(0x0100);
    cpu->sfr_raw(sfr::IE) = 0x8E;    // EA, ET1, EX1, ET0
    cpu->sfr_raw(sfr::IP) = 0x88;    // PT1
    cpu->sfr_raw(sfr::TCON) = 0x24;  // TF0, IT1

    EXPECT_EQ(cpu->step(), 16u);  // entry costs an LCALL
    EXPECT_EQ(cpu->pc(), 0x000B);
    EXPECT_EQ(cpu->sfr_raw(sfr::TCON) & 0x20, 0) << "TF0 cleared by the hardware";
    EXPECT_EQ(cpu->sfr_raw(sfr::SP), 0x09);
    EXPECT_EQ(cpu->iram()[0x08], 0x00);  // return address 0x0100, low byte first
    EXPECT_EQ(cpu->iram()[0x09], 0x01);
    cpu->step();
    cpu->set_sfr_bits(sfr::TCON, 0x08);  // IE1: low, must wait
    cpu->step();
    EXPECT_EQ(cpu->pc(), 0x000D);
    cpu->set_sfr_bits(sfr::TCON, 0x80);  // TF1: high, preempts
    cpu->step();
    EXPECT_EQ(cpu->pc(), 0x001B);
    cpu->step();  // RETI back into the timer 0 ISR
    EXPECT_EQ(cpu->pc(), 0x000D);
    cpu->step();  // the ISR goes on; INT1 still waits
    EXPECT_EQ(cpu->pc(), 0x000E);
    cpu->step();  // RETI to the main program
    EXPECT_EQ(cpu->pc(), 0x0100);
    cpu->step();  // one main instruction before the next interrupt
    EXPECT_EQ(cpu->pc(), 0x0101);
    cpu->step();
    EXPECT_EQ(cpu->pc(), 0x0013);
    EXPECT_EQ(cpu->sfr_raw(sfr::TCON) & 0x08, 0) << "edge IE1 cleared by the hardware";
}

TEST(CpuInterrupts, WriteToIeDelaysByOneInstruction) {
    auto cpu = std::make_unique<Cpu>();
    put(*cpu, 0x0100, {0x75, 0xA8, 0x82});  // MOV IE,#82h ; then NOPs
    cpu->set_pc(0x0100);
    cpu->sfr_raw(sfr::TCON) = 0x20;  // TF0 pending
    cpu->step();
    EXPECT_EQ(cpu->pc(), 0x0103);
    cpu->step();
    EXPECT_EQ(cpu->pc(), 0x0104) << "one more instruction after the IE write";
    cpu->step();
    EXPECT_EQ(cpu->pc(), 0x000B);
}

TEST(CpuInterrupts, FlagsOtherThanTimersAndEdgesStayForSoftware) {
    struct Case {
        uint8_t flag_sfr, flag_mask, enable_sfr, enable_mask, tcon;
        uint16_t vector;
        bool cleared;
    };
    const Case cases[] = {
        {sfr::TCON, 0x20, sfr::IE, 0x02, 0x20, 0x000B, true},       // TF0
        {sfr::TCON, 0x80, sfr::IE, 0x08, 0x80, 0x001B, true},       // TF1
        {sfr::TCON, 0x02, sfr::IE, 0x01, 0x03, 0x0003, true},       // IE0 edge
        {sfr::TCON, 0x02, sfr::IE, 0x01, 0x02, 0x0003, false},      // IE0 level
        {sfr::SCON0, 0x02, sfr::IE, 0x10, 0x00, 0x0023, false},     // TI_0
        {sfr::T2CON, 0x40, sfr::IE, 0x20, 0x00, 0x002B, false},     // EXF2
        {sfr::EXIF, 0x10, sfr::EIE, 0x01, 0x00, 0x0043, false},     // USBINT
        {sfr::EICON, 0x10, sfr::EICON, 0x20, 0x00, 0x0033, false},  // RESI
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.vector);
        auto cpu = std::make_unique<Cpu>();
        cpu->set_pc(0x0100);
        cpu->set_sfr_bits(sfr::TCON, t.tcon);
        cpu->set_sfr_bits(t.flag_sfr, t.flag_mask);
        cpu->set_sfr_bits(t.enable_sfr, t.enable_mask);
        cpu->set_sfr_bits(sfr::IE, 0x80);
        cpu->step();
        EXPECT_EQ(cpu->pc(), t.vector);
        EXPECT_EQ((cpu->sfr_raw(t.flag_sfr) & t.flag_mask) == 0, t.cleared);
    }
}

TEST(CpuInterrupts, UsbAutovectorReplacesTheLowByteAt0x45) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        auto cpu = std::make_unique<Cpu>();
        put(*cpu, 0x0043, {0x02, 0x05, 0x00});  // LJMP 0500h: the jump table
        cpu->set_pc(0x0100);
        cpu->set_autovector(on, 0x2C);  // EP2-OUT
        cpu->set_sfr_bits(sfr::EXIF, 0x10);
        cpu->set_sfr_bits(sfr::EIE, 0x01);
        cpu->set_sfr_bits(sfr::IE, 0x80);
        cpu->step();
        EXPECT_EQ(cpu->pc(), 0x0043);
        EXPECT_EQ(cpu->step(), 16u);
        EXPECT_EQ(cpu->pc(), on ? 0x052C : 0x0500);
        EXPECT_EQ(cpu->memory()[0x0045], 0x00) << "memory itself is unchanged";
    }
}

TEST(CpuInterrupts, ResetValuesOfTheSfrs) {
    Cpu cpu;
    cpu.write_sfr(sfr::SP, 0x40);
    cpu.write_sfr(sfr::IE, 0xFF);
    cpu.reset();
    const struct {
        uint8_t addr, value;
    } kReset[] = {{sfr::SP, 0x07},    {sfr::PCON, 0x30}, {sfr::EXIF, 0x08}, {sfr::IP, 0x80},
                  {sfr::EICON, 0x40}, {sfr::EIE, 0xE0},  {sfr::EIP, 0xE0},  {sfr::CKCON, 0x01},
                  {sfr::IE, 0x00},    {sfr::DPS, 0x00},  {sfr::PSW, 0x00},  {sfr::TCON, 0x00}};
    for (const auto &r : kReset) EXPECT_EQ(cpu.read_sfr(r.addr), r.value) << int(r.addr);
    EXPECT_EQ(cpu.pc(), 0);
    // Unused bits keep reading as 1 (or 0) whatever is written.
    cpu.write_sfr(sfr::EIE, 0x00);
    cpu.write_sfr(sfr::EXIF, 0xFF);
    cpu.write_sfr(sfr::DPS, 0xFF);
    EXPECT_EQ(cpu.read_sfr(sfr::EIE), 0xE0);
    EXPECT_EQ(cpu.read_sfr(sfr::EXIF), 0xF8);
    EXPECT_EQ(cpu.read_sfr(sfr::DPS), 0x01);
}

// ---- events and hooks ------------------------------------------------------

class Recorder : public Peripherals {
public:
    uint8_t sfr_read(uint8_t addr, uint64_t now) override {
        log.push_back({'r', addr, 0, now});
        return 0x5A;
    }
    void sfr_write(uint8_t addr, uint8_t v, uint64_t now) override {
        log.push_back({'w', addr, v, now});
    }
    uint8_t xdata_read(uint16_t addr, uint64_t now) override {
        log.push_back({'R', addr, 0, now});
        return 0xA5;
    }
    void xdata_write(uint16_t addr, uint8_t v, uint64_t now) override {
        log.push_back({'W', addr, v, now});
    }
    void advance(uint64_t now) override {
        advanced.push_back(now);
        if (advanced.size() < 3) cpu->schedule(now + 1000);
    }
    struct Access {
        char kind;
        unsigned addr, value;
        uint64_t now;
        bool operator==(const Access &) const = default;
    };
    std::vector<Access> log;
    std::vector<uint64_t> advanced;
    Cpu *cpu = nullptr;
};

TEST(CpuHooks, HookedSfrsAndXdataGoThroughPeripherals) {
    Recorder rec;
    auto cpu = std::make_unique<Cpu>(&rec);
    rec.cpu = cpu.get();
    cpu->hook_sfr(sfr::SBUF0);
    cpu->hook_xdata(0x7B40, 0x7FFF);
    cpu->hook_xdata(0x1B40, 0x1FFF);
    put(*cpu, 0x0100,
        {
            0xE5, 0x99,        // MOV A,SBUF0        (hooked read)
            0xF5, 0x99,        // MOV SBUF0,A        (hooked write)
            0xF5, 0xF0,        // MOV B,A            (plain)
            0x90, 0x7F, 0xB4,  // MOV DPTR,#7FB4h
            0xE0,              // MOVX A,@DPTR       (hooked)
            0x90, 0x1B, 0x3F,  // MOV DPTR,#1B3Fh
            0xF0,              // MOVX @DPTR,A       (plain, just below the window)
            0x75, 0x92, 0x1B,  // MOV MPAGE,#1Bh
            0x78, 0x40,        // MOV R0,#40h
            0xF2,              // MOVX @R0,A         (hooked: 1B40h)
        });
    cpu->set_pc(0x0100);
    for (int i = 0; i < 10; ++i) cpu->step();
    const std::vector<Recorder::Access> want = {
        {'r', 0x99, 0, 0},
        {'w', 0x99, 0x5A, 8},
        {'R', 0x7FB4, 0, 36},                             // 8 + 8 + 8 + 12 clocks in
        {'W', 0x1B40, 0xA5, 36 + 12 + 12 + 12 + 12 + 8},  // MOVX is 3 cycles (CKCON=1)
    };
    EXPECT_EQ(rec.log, want);
    EXPECT_EQ(cpu->sfr_raw(sfr::B), 0x5A);
    EXPECT_EQ(cpu->memory()[0x1B3F], 0xA5);
    EXPECT_EQ(cpu->memory()[0x1B40], 0x00);
}

TEST(CpuHooks, BitWritesReadModifyWriteAHookedSfrOnce) {
    struct Case {
        const char *name;
        std::vector<uint8_t> code;
        unsigned written;
    };
    const Case cases[] = {
        {"JBC TI", {0x10, 0x99, 0x05}, 0x58},  // 5Ah with bit 1 cleared
        {"CPL RI", {0xB2, 0x98}, 0x5B},
        {"SETB SM0", {0xD2, 0x9F}, 0xDA},
        {"MOV bit,C", {0x92, 0x9E}, 0x1A},  // C=0 clears bit 6
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        Recorder rec;
        auto cpu = std::make_unique<Cpu>(&rec);
        cpu->hook_sfr(sfr::SCON0);
        std::copy(t.code.begin(), t.code.end(), cpu->memory() + 0x100);
        cpu->set_pc(0x0100);
        cpu->step();
        const std::vector<Recorder::Access> want = {{'r', 0x98, 0, 0}, {'w', 0x98, t.written, 0}};
        EXPECT_EQ(rec.log, want);
    }
}

TEST(CpuHooks, ScheduledEventsFireOnTimeAndRunStopsAtUntil) {
    Recorder rec;
    auto cpu = std::make_unique<Cpu>(&rec);
    rec.cpu = cpu.get();
    cpu->schedule(5000);
    cpu->schedule(2000);  // the earliest request wins
    cpu->set_pc(0x0100);  // NOPs: 4 clocks each
    EXPECT_EQ(cpu->run(10'000), 10'000u);
    EXPECT_EQ(rec.advanced, (std::vector<uint64_t>{2000, 3000, 4000}));
    EXPECT_EQ(cpu->instructions(), 2500u);
    EXPECT_EQ(cpu->run(10'001), 10'004u);  // returns at the first boundary >= until
}

TEST(CpuHooks, StopEndsTheRunAfterTheCurrentInstruction) {
    auto cpu = std::make_unique<Cpu>();
    int seen = 0;
    cpu->trace = [&](uint16_t) {
        if (++seen == 3) cpu->stop();
    };
    cpu->run(1'000'000);
    EXPECT_EQ(cpu->instructions(), 2u);
    cpu->trace = nullptr;
    cpu->run(100);
    EXPECT_EQ(cpu->clock(), 100u) << "stop() is forgotten once run() returned";
}

}  // namespace
}  // namespace vendlink::sim
