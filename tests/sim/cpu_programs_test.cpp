// SDCC-compiled programs (tests/sim/programs/cpu_*.c) on the 8051 core, and
// idle skipping, which is checked against the same run without skipping.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/mcs51/cpu.h"
#include "sim/mcs51/ihex.h"

namespace vendlink::sim {
namespace {

constexpr uint16_t kDoneAddress = 0x3F00;  // SJMP $ where every program ends

std::string program_path(const std::string &name, const char *ext) {
    return std::string(SIM_PROGRAM_DIR) + "/sdcc_" + name + "/" + name + ext;
}

// Address of a global from the linker map ("     00000008  _crc   module").
int symbol(const std::string &program, const std::string &name) {
    std::ifstream map(program_path(program, ".map"));
    std::string line;
    while (std::getline(map, line)) {
        std::istringstream in(line);
        std::string addr, sym;
        if (in >> addr >> sym && sym == name && addr.size() == 8)
            return static_cast<int>(std::stoul(addr, nullptr, 16));
    }
    ADD_FAILURE() << name << " not in the map of " << program;
    return 0;
}

std::unique_ptr<Cpu> load(const std::string &name, Peripherals *p = nullptr) {
    auto cpu = std::make_unique<Cpu>(p);
    const mcs51::IhexResult r = mcs51::load_ihex_file(
        program_path(name, ".ihx"), std::span<uint8_t, 65536>(cpu->memory(), 65536));
    EXPECT_TRUE(r.ok) << r.error;
    cpu->reset();
    cpu->set_stop_on_fault(true);
    return cpu;
}

// Runs until the program reaches its final loop.
void run_to_done(Cpu &cpu) {
    cpu.set_breakpoint(kDoneAddress);
    cpu.run(400'000'000);
    ASSERT_EQ(cpu.pc(), kDoneAddress);
    ASSERT_EQ(cpu.fault().kind, Fault::none) << cpu.fault().what;
}

uint16_t iram16(Cpu &cpu, int addr) {  // SDCC stores little-endian
    return static_cast<uint16_t>(cpu.iram()[addr] | (cpu.iram()[addr + 1] << 8));
}
uint32_t iram32(Cpu &cpu, int addr) {
    return iram16(cpu, addr) | (static_cast<uint32_t>(iram16(cpu, addr + 2)) << 16);
}

TEST(CpuPrograms, ChecksumSortArithmetic) {
    auto cpu = load("cpu_checksum");
    run_to_done(*cpu);

    // The same computation, with the 8051's 16-bit int.
    uint8_t table[64];
    uint16_t seed = 12345;
    for (auto &t : table) {
        seed = static_cast<uint16_t>(seed * 1103u + 12345u);
        t = static_cast<uint8_t>(seed >> 8);
    }
    uint16_t crc = 0xFFFF;
    for (uint8_t t : table) {
        crc ^= static_cast<uint16_t>(t << 8);
        for (int j = 0; j < 8; ++j)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    std::vector<uint8_t> sorted(table, table + 64);
    std::sort(sorted.begin(), sorted.end());
    const uint32_t product = static_cast<uint32_t>(crc) * 40503u;
    const auto signed_div = static_cast<int16_t>(-12345 / ((crc & 0xFF) | 1));

    const std::string p = "cpu_checksum";
    EXPECT_EQ(iram16(*cpu, symbol(p, "_crc")), crc);
    EXPECT_EQ(cpu->iram()[symbol(p, "_sorted_ok")], 1);
    EXPECT_EQ(std::memcmp(cpu->memory() + 0x2000, sorted.data(), 64), 0);
    EXPECT_EQ(iram32(*cpu, symbol(p, "_product")), product);
    EXPECT_EQ(iram32(*cpu, symbol(p, "_quotient")), product / 1000u);
    EXPECT_EQ(iram16(*cpu, symbol(p, "_remainder")), product % 1000u);
    EXPECT_EQ(static_cast<int16_t>(iram16(*cpu, symbol(p, "_signed_div"))), signed_div);
}

TEST(CpuPrograms, BothDataPointersAndMpage) {
    auto cpu = load("cpu_dual_dptr");
    run_to_done(*cpu);
    const std::string p = "cpu_dual_dptr";
    uint8_t sum_dst = 0, sum_paged = 0;
    for (int i = 0; i < 32; ++i) {
        const auto v = static_cast<uint8_t>(i * 7 + 3);
        EXPECT_EQ(cpu->memory()[0x2200 + i], v) << i;
        sum_dst = static_cast<uint8_t>(sum_dst + v);
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(cpu->memory()[0x2300 + i], 0x40 + i) << i;
        sum_paged = static_cast<uint8_t>(sum_paged + 0x40 + i);
    }
    EXPECT_EQ(cpu->iram()[symbol(p, "_sum_dst")], sum_dst);
    EXPECT_EQ(cpu->iram()[symbol(p, "_sum_paged")], sum_paged);
    EXPECT_EQ(cpu->iram()[symbol(p, "_dps_seen")], 1);  // INC DPS wrapped 1 -> 0 -> 1
    // DPTR1 ended past the copied block, DPTR0 past the source.
    EXPECT_EQ(cpu->sfr_raw(sfr::DPH1), 0x22);
    EXPECT_EQ(cpu->sfr_raw(sfr::DPL1), 0x20);
}

// Raises timer 0's flag every `period` clocks, `count` times.
class TickSource : public Peripherals {
public:
    TickSource(uint64_t period, int count) : period_(period), left_(count) {}
    void attach(Cpu *cpu) {
        cpu_ = cpu;
        cpu_->schedule(period_);
    }
    uint8_t sfr_read(uint8_t, uint64_t) override { return 0; }
    void sfr_write(uint8_t, uint8_t, uint64_t) override {}
    uint8_t xdata_read(uint16_t, uint64_t) override { return 0; }
    void xdata_write(uint16_t, uint8_t, uint64_t) override {}
    void advance(uint64_t now) override {
        fired.push_back(now);
        cpu_->set_sfr_bits(sfr::TCON, 0x20);
        if (--left_ > 0) cpu_->schedule(now + period_);
    }
    std::vector<uint64_t> fired;

private:
    Cpu *cpu_ = nullptr;
    uint64_t period_;
    int left_;
};

TEST(CpuPrograms, IdleWaitSkipsAndEndsInTheSameState) {
    struct Outcome {
        uint64_t clock, instructions, skipped;
        uint16_t pc;
        std::vector<uint8_t> iram, sfr;
        std::vector<uint64_t> fired;
    };
    auto run = [](bool skip) {
        TickSource ticks(200'000, 5);
        auto cpu = load("cpu_idle_wait", &ticks);
        ticks.attach(cpu.get());
        cpu->set_idle_skip(skip);
        cpu->run(1'500'000);
        Outcome o{cpu->clock(), cpu->instructions(), cpu->skipped_clocks(), cpu->pc(), {}, {}, {}};
        o.iram.assign(cpu->iram(), cpu->iram() + 256);
        for (int a = 0x80; a < 0x100; ++a) o.sfr.push_back(cpu->sfr_raw(static_cast<uint8_t>(a)));
        o.fired = ticks.fired;
        return o;
    };
    const Outcome slow = run(false), fast = run(true);
    const std::string p = "cpu_idle_wait";
    EXPECT_EQ(slow.iram[symbol(p, "_waited")], 3);
    EXPECT_EQ(slow.pc, kDoneAddress);
    EXPECT_EQ(slow.skipped, 0u);
    EXPECT_GT(fast.skipped, 1'000'000u);  // most of the run is waiting
    EXPECT_EQ(fast.clock, slow.clock);
    EXPECT_EQ(fast.instructions, slow.instructions);
    EXPECT_EQ(fast.pc, slow.pc);
    EXPECT_EQ(fast.iram, slow.iram);
    EXPECT_EQ(fast.sfr, slow.sfr);
    EXPECT_EQ(fast.fired, slow.fired);  // every event on the same clock
    ASSERT_EQ(slow.fired.size(), 5u);
    EXPECT_LT(slow.fired[0] - 200'000, 16u);  // within one instruction of its clock
}

// ---- idle loops written by hand ---------------------------------------------

class HookedScon : public Peripherals {
public:
    uint8_t sfr_read(uint8_t, uint64_t) override {
        ++reads;
        return 0;
    }
    void sfr_write(uint8_t, uint8_t, uint64_t) override {}
    uint8_t xdata_read(uint16_t, uint64_t) override { return 0; }
    void xdata_write(uint16_t, uint8_t, uint64_t) override {}
    void advance(uint64_t) override {}
    int reads = 0;
};

struct IdleCase {
    const char *name;
    std::vector<uint8_t> loop;  // at 0x0100
    const char *setup;          // "": nothing; "hook": SCON0 hooked
    bool skips;
};

TEST(CpuIdleSkip, WhichLoopsAreSkipped) {
    const IdleCase cases[] = {
        {"SJMP $", {0x80, 0xFE}, "", true},
        {"JNB bit in IRAM,$", {0x30, 0x00, 0xFD}, "", true},
        {"JNB RI,$ on a plain SFR", {0x30, 0x98, 0xFD}, "", true},
        {"JNB RI,$ on a hooked SFR", {0x30, 0x98, 0xFD}, "hook", false},
        {"JZ $", {0x60, 0xFE}, "", true},
        {"JNC $", {0x50, 0xFE}, "", true},
        {"CJNE A,#1,$", {0xB4, 0x01, 0xFD}, "", true},
        {"CJNE A,SCON0,$ hooked", {0x74, 0x01, 0xB5, 0x98, 0xFD}, "hook", false},
        {"MOV A,30h ; JZ back", {0xE5, 0x30, 0x60, 0xFC}, "", true},
        {"MOV A,SCON0 ; JZ back hooked", {0xE5, 0x98, 0x60, 0xFC}, "hook", false},
        {"DJNZ R7,$ counts", {0x7F, 0x00, 0xDF, 0xFE}, "", false},
        {"JBC bit,out ; SJMP back (a main loop)", {0x10, 0x00, 0x02, 0x80, 0xFB}, "", true},
        {"JB bit,out ; SJMP back", {0x20, 0x00, 0x02, 0x80, 0xFB}, "", true},
        {"JBC RI,out ; SJMP back hooked", {0x10, 0x98, 0x02, 0x80, 0xFB}, "hook", false},
        {"JNB bit,out leaves at once", {0x30, 0x00, 0x02, 0x80, 0xFB}, "", false},
    };
    for (const IdleCase &t : cases) {
        SCOPED_TRACE(t.name);
        HookedScon p;
        auto cpu = std::make_unique<Cpu>(&p);
        if (std::strcmp(t.setup, "hook") == 0) cpu->hook_sfr(sfr::SCON0);
        std::copy(t.loop.begin(), t.loop.end(), cpu->memory() + 0x100);
        cpu->set_pc(0x100);
        cpu->iram()[0x20] = 0x00;
        cpu->iram()[0x30] = 0x00;
        cpu->run(4'000'000);
        EXPECT_GE(cpu->clock(), 4'000'000u);
        if (t.skips)
            EXPECT_GT(cpu->skipped_clocks(), 3'900'000u);
        else
            EXPECT_EQ(cpu->skipped_clocks(), 0u);
    }
}

TEST(CpuIdleSkip, StopsForTheNextEventAndForPendingInterrupts) {
    TickSource ticks(100'000, 1);
    auto cpu = std::make_unique<Cpu>(&ticks);
    ticks.attach(cpu.get());
    cpu->memory()[0x100] = 0x80;  // SJMP $
    cpu->memory()[0x101] = 0xFE;
    cpu->memory()[0x000B] = 0x32;  // RETI
    cpu->set_pc(0x100);
    cpu->sfr_raw(sfr::IE) = 0x82;
    cpu->run(1'000'000);
    ASSERT_EQ(ticks.fired.size(), 1u);
    // The event fired at the first instruction boundary at or after its
    // clock, as without skipping: SJMP turns are 12 clocks from clock 0.
    EXPECT_EQ(ticks.fired[0], 100'008u);
    EXPECT_GT(cpu->skipped_clocks(), 800'000u);
    EXPECT_EQ(cpu->pc(), 0x100);
    EXPECT_EQ(cpu->sfr_raw(sfr::TCON) & 0x20, 0);  // the interrupt was taken
}

}  // namespace
}  // namespace vendlink::sim
