// Fault checks of the 8051 core: the reserved opcode, stack overflow and
// underflow (against the stack floor), and faults that peripherals report.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "sim/mcs51/cpu.h"

namespace vendlink::sim {
namespace {

// Builds a fresh core with the given bytes stored from 0x0100 upward and the PC set there;
// `stop_on_fault` decides whether a recorded fault halts `run` or only gets noted while execution
// goes on.
std::unique_ptr<Cpu> cpu_with(std::initializer_list<uint8_t> code, bool stop_on_fault) {
    auto cpu = std::make_unique<Cpu>();
    uint16_t a = 0x0100;
    for (uint8_t b : code) cpu->memory()[a++] = b;
    cpu->set_pc(0x0100);
    cpu->set_stop_on_fault(stop_on_fault);
    return cpu;
}

TEST(CpuFaults, ReservedOpcodeStopsRightThere) {
    auto cpu = cpu_with({0x00, 0x00, 0xA5, 0x00}, true);
    cpu->run(1'000'000);
    EXPECT_EQ(cpu->pc(), 0x0102);
    // Two NOPs at four clocks each give 8; nothing is charged for the 0xA5 itself.
    EXPECT_EQ(cpu->clock(), 8u) << "the reserved opcode itself did not run";
    EXPECT_EQ(cpu->instructions(), 2u);
    EXPECT_EQ(cpu->fault().kind, Fault::reserved_opcode);
    EXPECT_EQ(cpu->fault().pc, 0x0102);
    EXPECT_EQ(cpu->fault().clock, 8u);
    EXPECT_NE(cpu->fault().what.find("0x0102"), std::string::npos) << cpu->fault().what;
    // A second run makes no progress: with stop on, the recorded fault keeps the core parked on
    // the faulting opcode.
    cpu->run(1'000'000);
    EXPECT_EQ(cpu->pc(), 0x0102) << "still stuck at it";
}

// Without stop, both 0xA5 bytes are skipped as one-byte instructions. The code then reaches `80
// FE`, an SJMP to itself, so the 1000-clock budget ends at 0x0102. The fault record still points
// at the first 0xA5.
TEST(CpuFaults, ReservedOpcodeWithoutStopIsReportedOnceAndSkipped) {
    auto cpu = cpu_with({0xA5, 0xA5, 0x80, 0xFE}, false);
    cpu->run(1000);
    EXPECT_EQ(cpu->pc(), 0x0102);
    EXPECT_EQ(cpu->fault().kind, Fault::reserved_opcode);
    EXPECT_EQ(cpu->fault().pc, 0x0100) << "the first fault is kept";
}

struct StackCase {
    const char *name;
    std::initializer_list<uint8_t> code;
    uint8_t sp;
    // Underflow cases also expect `Fault::stack_overflow`, as the check below shows.
    int floor;  // -1: default (the program's first SP write)
    bool faults;
};

// Worked bounds: a PUSH at FF would move SP to 00, but one at FE lands on FF. LCALL at FE needs FF
// and then 00. ACALL at FD fits in FE and FF. `MOV SP,#50h` sets the floor to 0x50, so a bare POP
// drops SP to 0x4F and faults. RET at 0x31 with floor 0x30 ends at 0x2F, but at 0x32 it ends
// exactly on the floor and passes.
TEST(CpuFaults, StackOverflowAndUnderflow) {
    const StackCase cases[] = {
        {"PUSH at SP=FF wraps", {0xC0, 0xE0}, 0xFF, -1, true},
        {"PUSH at SP=FE fits", {0xC0, 0xE0}, 0xFE, -1, false},
        {"LCALL at SP=FE wraps", {0x12, 0x02, 0x00}, 0xFE, -1, true},
        {"ACALL at SP=FD fits", {0x11, 0x00}, 0xFD, -1, false},
        {"POP below the first SP written", {0x75, 0x81, 0x50, 0xD0, 0xE0}, 0x07, -1, true},
        {"POP after a PUSH is fine", {0x75, 0x81, 0x50, 0xC0, 0xE0, 0xD0, 0xE0}, 0x07, -1, false},
        {"RET below the floor", {0x22}, 0x31, 0x30, true},
        {"RET down to the floor", {0x22}, 0x32, 0x30, false},
        {"RETI below the floor", {0x32}, 0x31, 0x30, true},
        {"floor 0 disables the check", {0x75, 0x81, 0x50, 0xD0, 0xE0}, 0x07, 0, false},
        {"MOV SP below the floor", {0x75, 0x81, 0x20}, 0x07, 0x30, true},
    };
    // Three steps cover the longest program here (MOV SP, PUSH, POP). Stop is off, so steps
    // continue after a fault, and the first recorded fault is kept.
    for (const StackCase &t : cases) {
        SCOPED_TRACE(t.name);
        auto cpu = cpu_with(t.code, false);
        // The raw store is not the program's SP write: in the "POP below" case the floor comes
        // from the MOV SP,#50h, not from this 07.
        cpu->sfr_raw(sfr::SP) = t.sp;
        if (t.floor >= 0) cpu->set_stack_floor(static_cast<uint8_t>(t.floor));
        for (size_t i = 0; i < 3; ++i) cpu->step();
        EXPECT_EQ(cpu->fault().kind, t.faults ? Fault::stack_overflow : Fault::none)
            << cpu->fault().what;
    }
}

// The LCALL at 0x0101 would push to FF and then wrap. With stop on, it is refused whole: PC, SP
// and IRAM 0xFF are unchanged, and the clock counts only the NOP's four.
TEST(CpuFaults, StackFaultWithStopLeavesTheInstructionUndone) {
    auto cpu = cpu_with({0x00, 0x12, 0x02, 0x00}, true);  // NOP ; LCALL 0200h
    cpu->sfr_raw(sfr::SP) = 0xFE;
    cpu->run(1'000'000);
    EXPECT_EQ(cpu->fault().kind, Fault::stack_overflow);
    EXPECT_EQ(cpu->fault().pc, 0x0101);
    EXPECT_EQ(cpu->pc(), 0x0101);
    EXPECT_EQ(cpu->sfr_raw(sfr::SP), 0xFE);
    EXPECT_EQ(cpu->iram()[0xFF], 0x00);
    EXPECT_EQ(cpu->clock(), 4u);
}

TEST(CpuFaults, InterruptEntryOverflowingTheStack) {
    auto cpu = cpu_with({0x00}, true);
    cpu->sfr_raw(sfr::SP) = 0xFE;
    // IE 0x82 sets EA and ET0, and TCON 0x20 sets TF0, so a timer 0 interrupt is pending from the
    // start. Its two-byte push from SP=FE would wrap, so it faults before the first instruction.
    cpu->sfr_raw(sfr::IE) = 0x82;
    cpu->sfr_raw(sfr::TCON) = 0x20;
    cpu->run(1000);
    EXPECT_EQ(cpu->fault().kind, Fault::stack_overflow);
    EXPECT_EQ(cpu->pc(), 0x0100) << "not taken";
    EXPECT_EQ(cpu->clock(), 0u);
}

// Peripheral whose every hooked XDATA write reports `buffer_overrun` back through `cpu`. All other
// accesses read 0 and ignore writes.
class Overrun : public Peripherals {
public:
    uint8_t sfr_read(uint8_t, uint64_t) override { return 0; }
    void sfr_write(uint8_t, uint8_t, uint64_t) override {}
    uint8_t xdata_read(uint16_t, uint64_t) override { return 0; }
    void xdata_write(uint16_t addr, uint8_t, uint64_t) override {
        cpu->report_fault(Fault::buffer_overrun,
                          "write past the buffer at " + std::to_string(addr));
    }
    void advance(uint64_t) override {}
    // Set only after the Cpu exists, because the Cpu is built with this peripheral.
    Cpu *cpu = nullptr;
};

TEST(CpuFaults, PeripheralReportStopsAfterTheInstruction) {
    Overrun p;
    auto cpu = std::make_unique<Cpu>(&p);
    p.cpu = cpu.get();
    // The hook covers 0x7E00 to 0x7E3F inclusive: the program's write to 0x7E40 raises nothing,
    // and its write to 0x7E3F does.
    cpu->hook_xdata(0x7E00, 0x7E3F);
    const uint8_t code[] = {0x90, 0x7E, 0x40, 0xF0, 0x90, 0x7E, 0x3F, 0xF0, 0x00};
    std::copy(std::begin(code), std::end(code), cpu->memory() + 0x100);
    cpu->set_pc(0x0100);
    cpu->set_stop_on_fault(true);
    cpu->run(1'000'000);
    EXPECT_EQ(cpu->fault().kind, Fault::buffer_overrun);
    // The fault is pinned to the MOVX at 0x0107. That write completes before the stop, so PC is
    // already past it at 0x0108.
    EXPECT_EQ(cpu->fault().pc, 0x0107);
    EXPECT_EQ(cpu->pc(), 0x0108);
    cpu->clear_fault();
    EXPECT_EQ(cpu->fault().kind, Fault::none);
}

}  // namespace
}  // namespace vendlink::sim
