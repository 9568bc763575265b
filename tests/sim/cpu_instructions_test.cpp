// Instruction tests of the 8051 core: tables of (code bytes, state before,
// state and cycles after one step), grouped by opcode family.
//
// States are written as space-separated KEY=hex pairs, applied and checked
// in order:
//   A B PSW SP DPS MPAGE CKCON   registers (raw SFR storage)
//   DP0 DP1                      the two data pointers (16 bits)
//   R0..R7                       registers of the bank PSW selects (set PSW first)
//   CY AC OV F0 P                flags (0/1)
//   Ixx / Sxx / Xxxxx            IRAM byte, SFR byte, code/XDATA byte
//   PC                           where the code goes (before) / where it ends (after)
//   FAULT                        the recorded Fault::Kind
// When `after` names no PC, the PC must be just past the instruction.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/mcs51/cpu.h"

namespace vendlink::sim {
namespace {

// Load address used when the `before` spec leaves the PC at 0.
constexpr uint16_t kOrigin = 0x0100;

// One table row. `code` is stored at the origin, `before` is applied and `after` is checked after
// a single step. `cycles` is in machine cycles; `run_cases` multiplies it by `kClocksPerCycle`
// before comparing it with the clocks `step` returns.
struct InsnCase {
    std::string name;
    std::vector<uint8_t> code;
    std::string before;
    std::string after;
    unsigned cycles;
};

// One `KEY=value` token; the value is always read as hex, so `A=10` means 0x10.
struct Item {
    std::string key;
    unsigned value;
};

// Runs of spaces are skipped, and each token is split at its first '='. A token without '='
// records a test failure and is dropped. `strtoul` stops at the first non-hex character without
// complaint, so a typo gives a wrong value rather than an error. An empty spec yields no items.
std::vector<Item> parse(const std::string &spec) {
    std::vector<Item> items;
    size_t pos = 0;
    while (pos < spec.size()) {
        while (pos < spec.size() && spec[pos] == ' ') ++pos;
        if (pos >= spec.size()) break;
        size_t end = spec.find(' ', pos);
        if (end == std::string::npos) end = spec.size();
        const std::string tok = spec.substr(pos, end - pos);
        pos = end;
        const size_t eq = tok.find('=');
        if (eq == std::string::npos) {
            ADD_FAILURE() << "bad token " << tok;
            continue;
        }
        items.push_back({tok.substr(0, eq),
                         static_cast<unsigned>(std::strtoul(tok.c_str() + eq + 1, nullptr, 16))});
    }
    return items;
}

// A return of 0 means "not one of these names", so the lookup relies on no listed register sitting
// at address 0.
uint8_t sfr_for(const std::string &key) {
    static const struct {
        const char *name;
        uint8_t addr;
    } kNames[] = {{"A", sfr::ACC},   {"B", sfr::B},         {"PSW", sfr::PSW},    {"SP", sfr::SP},
                  {"DPS", sfr::DPS}, {"MPAGE", sfr::MPAGE}, {"CKCON", sfr::CKCON}};
    for (const auto &n : kNames)
        if (key == n.name) return n.addr;
    return 0;
}

// PSW bit positions of the flags. The bank bits RS1/RS0 (4 and 3) are not flags here; tables set
// them through `PSW`.
int flag_bit(const std::string &key) {
    if (key == "CY") return 7;
    if (key == "AC") return 6;
    if (key == "F0") return 5;
    if (key == "OV") return 2;
    if (key == "P") return 0;
    return -1;
}

// Reads everything after the one-letter prefix as hex: `I2F` gives 0x2F and `X20FF` gives 0x20FF.
unsigned hex_suffix(const std::string &key) {
    return static_cast<unsigned>(std::strtoul(key.c_str() + 1, nullptr, 16));
}

// The order of the tests matters. The named-register lookup runs before the one-letter prefixes,
// so `SP` is a register and not SFR 0xP, and `PSW`/`P` are caught before `PC` is reached. Items
// apply left to right, so later items see the effects of earlier ones.
void apply(Cpu &cpu, const std::string &spec) {
    for (const Item &it : parse(spec)) {
        const auto v8 = static_cast<uint8_t>(it.value);
        // `PSW & 0x18` is the bank number times 8, which is the IRAM address of R0. PSW=10 gives
        // 0x10 and PSW=08 gives 0x08. It is re-read per item, so a PSW earlier in the same spec
        // moves the registers.
        const uint8_t bank = cpu.sfr_raw(sfr::PSW) & 0x18;
        if (uint8_t a = sfr_for(it.key)) {
            cpu.sfr_raw(a) = v8;
        } else if (int b = flag_bit(it.key); b >= 0) {
            if (it.value)
                cpu.sfr_raw(sfr::PSW) |= static_cast<uint8_t>(1u << b);
            else
                cpu.sfr_raw(sfr::PSW) &= static_cast<uint8_t>(~(1u << b));
        } else if (it.key == "DP0" || it.key == "DP1") {
            // Each pointer's high byte sits right after its low byte, so `DP0=00FF` stores FF in
            // DPL0 and 00 in the byte after it.
            const uint8_t lo = it.key == "DP0" ? sfr::DPL0 : sfr::DPL1;
            cpu.sfr_raw(lo) = v8;
            cpu.sfr_raw(static_cast<uint8_t>(lo + 1)) = static_cast<uint8_t>(it.value >> 8);
        } else if (it.key.size() == 2 && it.key[0] == 'R') {
            // The digit is added to the bank base: R5 with PSW=10 is IRAM 0x15.
            cpu.iram()[bank + (it.key[1] - '0')] = v8;
        } else if (it.key[0] == 'I') {
            // Masked to a byte so all 256 IRAM addresses are reachable. `Sxx` below writes the
            // separate SFR store at the same number, which lets the @Ri cases tell the two apart.
            cpu.iram()[hex_suffix(it.key) & 0xFF] = v8;
        } else if (it.key[0] == 'S') {
            cpu.sfr_raw(static_cast<uint8_t>(hex_suffix(it.key))) = v8;
        } else if (it.key[0] == 'X') {
            // `memory()` serves as both code and XDATA in these tables: MOVC and MOVX cases both
            // read back `X` keys.
            cpu.memory()[hex_suffix(it.key) & 0xFFFF] = v8;
        } else if (it.key == "PC") {
            // In `before`, a PC value only chooses the load address that `run_cases` uses.
            cpu.set_pc(static_cast<uint16_t>(it.value));
        } else {
            // `FAULT` is known only to `check`, so in a `before` spec it lands here.
            ADD_FAILURE() << "unknown key " << it.key;
        }
    }
}

// Returns the mismatches, empty when the state matches.
std::string check(Cpu &cpu, const std::string &spec, uint16_t end_pc) {
    std::string bad;
    bool pc_named = false;
    // Values print in hex. A wrong ADD result, for example, appends " A=7F (want 80)".
    auto expect = [&bad](const std::string &key, unsigned want, unsigned got) {
        if (want != got) {
            char buf[96];
            std::snprintf(buf, sizeof buf, " %s=%X (want %X)", key.c_str(), got, want);
            bad += buf;
        }
    };
    for (const Item &it : parse(spec)) {
        // Read after the step, so `R` keys in `after` use the bank the instruction left selected.
        const uint8_t bank = cpu.sfr_raw(sfr::PSW) & 0x18;
        if (uint8_t a = sfr_for(it.key)) {
            expect(it.key, it.value, cpu.sfr_raw(a));
        } else if (int b = flag_bit(it.key); b >= 0) {
            expect(it.key, it.value, (cpu.sfr_raw(sfr::PSW) >> b) & 1u);
        } else if (it.key == "DP0" || it.key == "DP1") {
            const uint8_t lo = it.key == "DP0" ? sfr::DPL0 : sfr::DPL1;
            expect(it.key, it.value,
                   cpu.sfr_raw(lo) | (cpu.sfr_raw(static_cast<uint8_t>(lo + 1)) << 8));
        } else if (it.key.size() == 2 && it.key[0] == 'R') {
            expect(it.key, it.value, cpu.iram()[bank + (it.key[1] - '0')]);
        } else if (it.key[0] == 'I') {
            expect(it.key, it.value, cpu.iram()[hex_suffix(it.key) & 0xFF]);
        } else if (it.key[0] == 'S') {
            expect(it.key, it.value, cpu.sfr_raw(static_cast<uint8_t>(hex_suffix(it.key))));
        } else if (it.key[0] == 'X') {
            expect(it.key, it.value, cpu.memory()[hex_suffix(it.key) & 0xFFFF]);
        } else if (it.key == "PC") {
            pc_named = true;
            expect(it.key, it.value, cpu.pc());
        } else if (it.key == "FAULT") {
            // Compared as the numeric `Fault::Kind`. The reserved-opcode row expects 1.
            expect(it.key, it.value, static_cast<unsigned>(cpu.fault().kind));
        } else {
            bad += " unknown key " + it.key;
        }
    }
    // An `after` with no PC means the instruction fell through: the PC must equal origin plus code
    // length.
    if (!pc_named) expect("PC", end_pc, cpu.pc());
    return bad;
}

// ---- the tables -------------------------------------------------------------

std::string fmt(const char *f, unsigned a, unsigned b = 0, unsigned c = 0) {
    char buf[200];
    // Unused trailing arguments are passed but ignored by formats that name fewer conversions.
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

// In the strings of the Rn/@Ri families, {n} stands for the register number
// and {a} for its IRAM address.
std::string subst(std::string s, unsigned n, unsigned addr) {
    // Every `{n}` becomes the register number: `R{n}=05` with n=3 gives `R3=05`.
    for (size_t p; (p = s.find("{n}")) != std::string::npos;) s.replace(p, 3, std::to_string(n));
    // `{a}` becomes the register's IRAM address in two hex digits: R3 in bank 2 gives `I{a}` as
    // `I13`.
    for (size_t p; (p = s.find("{a}")) != std::string::npos;) s.replace(p, 3, fmt("%02X", addr));
    return s;
}

// One case per register R0..R7 for the opcode family at `base`, with bank 2
// selected (PSW=10) so that Rn is IRAM 0x10+n.
void add_rn(std::vector<InsnCase> &v, const char *name, uint8_t base, std::vector<uint8_t> operands,
            const char *before, const char *after, unsigned cycles) {
    // The low three opcode bits pick the register: 0x28+3 is ADD A,R3. The `PSW=10 ` prefix comes
    // first so `apply` already sees bank 2 when it reaches the `R` keys.
    for (unsigned n = 0; n < 8; ++n) {
        std::vector<uint8_t> code{static_cast<uint8_t>(base + n)};
        code.insert(code.end(), operands.begin(), operands.end());
        v.push_back({std::string(name) + " R" + std::to_string(n), code,
                     "PSW=10 " + subst(before, n, 0x10 + n), subst(after, n, 0x10 + n), cycles});
    }
}

// Two cases, @R0 and @R1, for the family at `base`, with bank 1 selected
// (PSW=08: R0 is IRAM 0x08, R1 0x09).
void add_ri(std::vector<InsnCase> &v, const char *name, uint8_t base, std::vector<uint8_t> operands,
            const char *before, const char *after, unsigned cycles) {
    // The low opcode bit picks R0 or R1 as the pointer: 0x26 is ADD A,@R0 and 0x27 is ADD A,@R1.
    for (unsigned i = 0; i < 2; ++i) {
        std::vector<uint8_t> code{static_cast<uint8_t>(base + i)};
        code.insert(code.end(), operands.begin(), operands.end());
        v.push_back({std::string(name) + " @R" + std::to_string(i), code,
                     "PSW=08 " + subst(before, i, 0x08 + i), subst(after, i, 0x08 + i), cycles});
    }
}

std::vector<InsnCase> arithmetic_cases() {
    // Worked rows: 7F+01 gives 80 with OV set (127+1 leaves the signed range) and AC from F+1.
    // 50×A0 gives 0x3200, so B=32, A=00 and OV is set because the product exceeds FF. 251/18 gives
    // 13 remainder 17, that is A=0D, B=11. DA on BD adds 66 for two digits above 9: 0x123 leaves
    // A=23 with CY set.
    std::vector<InsnCase> v = {
        {"ADD A,#d half carry", {0x24, 0x0F}, "A=01", "A=10 CY=0 AC=1 OV=0 P=1", 2},
        {"ADD A,#d carry and overflow", {0x24, 0x80}, "A=80", "A=00 CY=1 AC=0 OV=1 P=0", 2},
        {"ADD A,#d positive overflow", {0x24, 0x01}, "A=7F", "A=80 CY=0 AC=1 OV=1 P=1", 2},
        {"ADD A,#d carry without overflow", {0x24, 0x01}, "A=FF", "A=00 CY=1 AC=1 OV=0 P=0", 2},
        {"ADD ignores the carry in", {0x24, 0x01}, "A=01 CY=1", "A=02 CY=0", 2},
        {"ADD A,direct IRAM", {0x25, 0x30}, "A=11 I30=22", "A=33 CY=0 AC=0 OV=0 P=0", 2},
        {"ADD A,direct SFR B", {0x25, 0xF0}, "A=03 B=05", "A=08 P=1", 2},
        {"ADDC A,#d carry in", {0x34, 0x01}, "A=0E CY=1", "A=10 CY=0 AC=1 OV=0", 2},
        {"ADDC A,#d carry through", {0x34, 0xFF}, "A=00 CY=1", "A=00 CY=1 AC=1 OV=0", 2},
        {"ADDC A,direct", {0x35, 0x30}, "A=40 I30=3F CY=1", "A=80 CY=0 AC=1 OV=1", 2},
        {"SUBB A,#d borrow", {0x94, 0x01}, "A=00 CY=0", "A=FF CY=1 AC=1 OV=0 P=0", 2},
        {"SUBB A,#d negative overflow", {0x94, 0x01}, "A=80 CY=0", "A=7F CY=0 AC=1 OV=1", 2},
        {"SUBB A,#d positive overflow", {0x94, 0xFF}, "A=7F CY=0", "A=80 CY=1 AC=0 OV=1", 2},
        {"SUBB A,#d borrow in", {0x94, 0x0F}, "A=10 CY=1", "A=00 CY=0 AC=1 OV=0", 2},
        {"SUBB A,direct", {0x95, 0x30}, "A=50 I30=20 CY=0", "A=30 CY=0 AC=0 OV=0", 2},
        {"INC A wraps, flags kept", {0x04}, "A=FF CY=1", "A=00 CY=1 P=0", 1},
        {"INC direct IRAM", {0x05, 0x30}, "I30=7F", "I30=80", 2},
        {"INC direct SFR", {0x05, 0xF0}, "B=09", "B=0A", 2},
        {"DEC A wraps", {0x14}, "A=00", "A=FF P=0", 1},
        {"DEC direct", {0x15, 0x30}, "I30=00", "I30=FF", 2},
        {"INC DPTR carries into DPH", {0xA3}, "DPS=00 DP0=00FF DP1=1111", "DP0=0100 DP1=1111", 3},
        {"INC DPTR DPTR1 wraps", {0xA3}, "DPS=01 DP0=2222 DP1=FFFF", "DP0=2222 DP1=0000", 3},
        {"MUL AB large", {0xA4}, "A=50 B=A0 CY=1", "A=00 B=32 CY=0 OV=1", 5},
        {"MUL AB small", {0xA4}, "A=05 B=06 OV=1", "A=1E B=00 CY=0 OV=0", 5},
        {"DIV AB", {0x84}, "A=FB B=12 CY=1 OV=1", "A=0D B=11 CY=0 OV=0", 5},
        {"DIV AB by zero", {0x84}, "A=12 B=00 CY=1", "A=12 B=00 CY=0 OV=1", 5},
        {"DA A both digits", {0xD4}, "A=BD AC=0 CY=0", "A=23 CY=1", 1},
        {"DA A after half carry", {0xD4}, "A=81 AC=1 CY=0", "A=87 CY=0 AC=1", 1},
        {"DA A after carry", {0xD4}, "A=32 AC=1 CY=1", "A=98 CY=1", 1},
        {"DA A carry from low digit", {0xD4}, "A=FA AC=0 CY=0", "A=60 CY=1", 1},
        {"DA A nothing to do", {0xD4}, "A=42 AC=0 CY=0 OV=1", "A=42 CY=0 OV=1", 1},
    };
    // The pointer 0xC0 holds F0 in IRAM but 55 in the SFR at the same number. The result 10+F0=100
    // (A=00, CY=1) shows @Ri reads IRAM.
    add_ri(v, "ADD A,", 0x26, {}, "R{n}=C0 IC0=F0 SC0=55 A=10", "A=00 CY=1 AC=0 OV=0", 1);
    add_ri(v, "ADDC A,", 0x36, {}, "R{n}=40 I40=01 A=01 CY=1", "A=03 CY=0", 1);
    add_ri(v, "SUBB A,", 0x96, {}, "R{n}=40 I40=01 A=01 CY=1", "A=FF CY=1", 1);
    // INC @Ri wraps IRAM 0xA8 from FF to 00 while the SFR at 0xA8 stays 00.
    add_ri(v, "INC", 0x06, {}, "R{n}=A8 IA8=FF SA8=00", "IA8=00 SA8=00", 1);
    add_ri(v, "DEC", 0x16, {}, "R{n}=80 I80=01", "I80=00", 1);
    // `I{a}=05` in `after` checks that the source register itself is unchanged.
    add_rn(v, "ADD A,", 0x28, {}, "R{n}=05 A=03", "A=08 I{a}=05 CY=0", 1);
    add_rn(v, "ADDC A,", 0x38, {}, "R{n}=05 A=03 CY=1", "A=09 I{a}=05 CY=0", 1);
    // 03 − 05 − 1 borrow is −3, so A=FD and CY=1.
    add_rn(v, "SUBB A,", 0x98, {}, "R{n}=05 A=03 CY=1", "A=FD I{a}=05 CY=1", 1);
    add_rn(v, "INC", 0x08, {}, "R{n}=FF", "I{a}=00", 1);
    add_rn(v, "DEC", 0x18, {}, "R{n}=00", "I{a}=FF", 1);
    return v;
}

std::vector<InsnCase> logic_cases() {
    // Parity counts the ones in A: 0F XOR 01 gives 0E with three set bits, so P=1, while 0A has
    // two and P=0.
    std::vector<InsnCase> v = {
        {"ANL direct,A", {0x52, 0x30}, "I30=F0 A=3C", "I30=30 A=3C", 2},
        {"ANL direct,#d", {0x53, 0x30, 0x0F}, "I30=FF", "I30=0F", 3},
        {"ANL direct,#d on an SFR", {0x53, 0xF0, 0x0F}, "B=5A", "B=0A", 3},
        {"ANL A,#d", {0x54, 0x0F}, "A=5A", "A=0A P=0", 2},
        {"ANL A,direct", {0x55, 0x30}, "A=5A I30=F0", "A=50", 2},
        {"ORL direct,A", {0x42, 0x30}, "I30=F0 A=0C", "I30=FC", 2},
        {"ORL direct,#d", {0x43, 0x30, 0x01}, "I30=10", "I30=11", 3},
        {"ORL A,#d", {0x44, 0x01}, "A=10", "A=11 P=0", 2},
        {"ORL A,direct", {0x45, 0xF0}, "A=10 B=02", "A=12", 2},
        {"XRL direct,A", {0x62, 0x30}, "I30=FF A=0F", "I30=F0", 2},
        {"XRL direct,#d", {0x63, 0x30, 0xFF}, "I30=0F", "I30=F0", 3},
        {"XRL A,#d", {0x64, 0xFF}, "A=0F", "A=F0 P=0", 2},
        {"XRL A,direct", {0x65, 0x30}, "A=0F I30=01", "A=0E P=1", 2},
        {"CLR A", {0xE4}, "A=55 P=1", "A=00 P=0", 1},
        {"CPL A", {0xF4}, "A=55", "A=AA", 1},
        {"SWAP A", {0xC4}, "A=5A", "A=A5", 1},
        {"RL A", {0x23}, "A=81 CY=0", "A=03 CY=0", 1},
        {"RLC A", {0x33}, "A=81 CY=0", "A=02 CY=1", 1},
        {"RLC A carry in", {0x33}, "A=01 CY=1", "A=03 CY=0", 1},
        {"RR A", {0x03}, "A=81 CY=1", "A=C0 CY=1", 1},
        {"RRC A", {0x13}, "A=81 CY=0", "A=40 CY=1", 1},
        {"RRC A carry in", {0x13}, "A=02 CY=1", "A=81 CY=0", 1},
    };
    add_ri(v, "ANL A,", 0x56, {}, "R{n}=40 I40=0F A=3C", "A=0C", 1);
    add_ri(v, "ORL A,", 0x46, {}, "R{n}=40 I40=0F A=30", "A=3F", 1);
    add_ri(v, "XRL A,", 0x66, {}, "R{n}=40 I40=0F A=3C", "A=33", 1);
    add_rn(v, "ANL A,", 0x58, {}, "R{n}=0F A=3C", "A=0C", 1);
    add_rn(v, "ORL A,", 0x48, {}, "R{n}=0F A=30", "A=3F", 1);
    add_rn(v, "XRL A,", 0x68, {}, "R{n}=0F A=3C", "A=33", 1);
    return v;
}

std::vector<InsnCase> transfer_cases() {
    // In the `85` encoding the source address comes first: `85 30 40` copies 0x30 into 0x40. MOVC
    // A,@A+PC adds A to the address after the one-byte instruction, 0x0101+2=0x0103. MOVX takes 2
    // cycles plus the CKCON stretch: 0 gives 2, 7 gives 9, and the reset value gives 3.
    std::vector<InsnCase> v = {
        {"MOV A,#d", {0x74, 0x80}, "A=00", "A=80 P=1", 2},
        {"MOV A,direct IRAM", {0xE5, 0x7F}, "I7F=66", "A=66", 2},
        {"MOV A,direct SFR", {0xE5, 0xF0}, "B=42", "A=42", 2},
        {"MOV A,PSW sees P of A", {0xE5, 0xD0}, "A=01 PSW=00", "A=01", 2},
        {"MOV direct,A IRAM", {0xF5, 0x30}, "A=5A", "I30=5A", 2},
        {"MOV direct,A SFR", {0xF5, 0xF0}, "A=5A", "B=5A", 2},
        {"MOV direct,#d", {0x75, 0x30, 0xA5}, "", "I30=A5", 3},
        {"MOV direct,#d SFR", {0x75, 0xF0, 0xA5}, "", "B=A5", 3},
        {"MOV direct,direct (source first)",
         {0x85, 0x30, 0x40},
         "I30=12 I40=00",
         "I30=12 I40=12",
         3},
        {"MOV direct,direct SFR to IRAM", {0x85, 0xF0, 0x40}, "B=77", "I40=77", 3},
        {"MOV DPTR,#d16 DPTR0", {0x90, 0x12, 0x34}, "DPS=00 DP1=0000", "DP0=1234 DP1=0000", 3},
        {"MOV DPTR,#d16 DPTR1", {0x90, 0x12, 0x34}, "DPS=01 DP0=0000", "DP0=0000 DP1=1234", 3},
        {"MOVC A,@A+DPTR DPTR0", {0x93}, "DPS=00 DP0=1230 DP1=0000 A=04 X1234=5A", "A=5A", 3},
        {"MOVC A,@A+DPTR DPTR1", {0x93}, "DPS=01 DP1=2000 A=FF X20FF=77", "A=77", 3},
        {"MOVC A,@A+PC from the next instruction", {0x83}, "A=02 X0103=99", "A=99", 3},
        {"MOVX A,@DPTR stretch 1 (reset)", {0xE0}, "DPS=00 DP0=2000 X2000=AB", "A=AB", 3},
        {"MOVX A,@DPTR stretch 0", {0xE0}, "CKCON=00 DPS=00 DP0=2000 X2000=AB", "A=AB", 2},
        {"MOVX A,@DPTR stretch 7", {0xE0}, "CKCON=07 DPS=00 DP0=2000 X2000=AB", "A=AB", 9},
        {"MOVX A,@DPTR DPTR1", {0xE0}, "DPS=01 DP1=3000 X3000=CD", "A=CD", 3},
        {"MOVX @DPTR,A DPTR0", {0xF0}, "DPS=00 DP0=2001 A=EE", "X2001=EE", 3},
        {"MOVX @DPTR,A DPTR1",
         {0xF0},
         "DPS=01 DP1=3001 DP0=2001 A=EF X2001=00",
         "X3001=EF X2001=00",
         3},
        {"MOVX @DPTR,A stretch 0", {0xF0}, "CKCON=00 DPS=00 DP0=2001 A=EE", "X2001=EE", 2},
        {"PUSH direct", {0xC0, 0x30}, "SP=07 I30=5A", "SP=08 I08=5A", 2},
        {"PUSH ACC", {0xC0, 0xE0}, "SP=7F A=33", "SP=80 I80=33", 2},
        // SP goes up first, then the byte is read: PUSH SP stores the new SP.
        {"PUSH SP", {0xC0, 0x81}, "SP=60", "SP=61 I61=61", 2},
        {"POP direct", {0xD0, 0x30}, "SP=08 I08=5A", "SP=07 I30=5A", 2},
        {"POP into an SFR", {0xD0, 0xF0}, "SP=C0 IC0=44", "SP=BF B=44", 2},
        {"XCH A,direct", {0xC5, 0x30}, "A=12 I30=34", "A=34 I30=12", 2},
        {"XCH A,direct SFR", {0xC5, 0xF0}, "A=12 B=34", "A=34 B=12", 2},
    };
    // IRAM 0x92 holds 77 and SFR 0x92 holds 11; A=77 shows the indirect read goes to IRAM.
    add_ri(v, "MOV A,", 0xE6, {}, "R{n}=92 I92=77 S92=11", "A=77", 1);
    add_ri(v, "MOV @Ri,A", 0xF6, {}, "R{n}=A8 A=5A SA8=00", "IA8=5A SA8=00", 1);
    add_ri(v, "MOV @Ri,#d", 0x76, {0x3C}, "R{n}=F0 B=00", "IF0=3C B=00", 2);
    add_ri(v, "MOV direct,", 0x86, {0x30}, "R{n}=90 I90=21", "I30=21", 2);
    add_ri(v, "MOV @Ri,direct", 0xA6, {0xF0}, "R{n}=E0 B=66 A=00", "IE0=66 A=00", 2);
    // The address is MPAGE as high byte and Ri as low byte: MPAGE=21 with Ri=34 reads XDATA
    // 0x2134.
    add_ri(v, "MOVX A,", 0xE2, {}, "MPAGE=21 R{n}=34 X2134=CD", "A=CD", 3);
    add_ri(v, "MOVX @Ri,A", 0xF2, {}, "MPAGE=22 R{n}=35 A=DE", "X2235=DE", 3);
    add_ri(v, "XCH A,", 0xC6, {}, "R{n}=C0 IC0=34 A=12", "A=34 IC0=12", 1);
    // XCHD swaps only the low nibbles: A=12 and I40=34 become A=14 and I40=32.
    add_ri(v, "XCHD A,", 0xD6, {}, "R{n}=40 I40=34 A=12", "A=14 I40=32", 1);
    add_rn(v, "MOV A,", 0xE8, {}, "R{n}=9C", "A=9C", 1);
    add_rn(v, "MOV Rn,A", 0xF8, {}, "A=9D", "I{a}=9D", 1);
    add_rn(v, "MOV Rn,#d", 0x78, {0x3E}, "", "I{a}=3E", 2);
    add_rn(v, "MOV direct,", 0x88, {0x30}, "R{n}=4D", "I30=4D", 2);
    add_rn(v, "MOV Rn,direct", 0xA8, {0xF0}, "B=4E", "I{a}=4E", 2);
    add_rn(v, "XCH A,", 0xC8, {}, "R{n}=01 A=02", "A=01 I{a}=02", 1);
    return v;
}

std::vector<InsnCase> bit_cases() {
    // Bit addresses 00–7F map to IRAM 0x20+addr/8, bit addr%8: 0x7F is 0x2F bit 7 and 0x0F is 0x21
    // bit 7. Addresses from 0x80 up address the SFR at addr&0xF8: 0xE7 is ACC.7, 0xD7 is CY, 0xD5
    // is F0 and 0xD0 is P.
    return {
        {"CLR C", {0xC3}, "CY=1", "CY=0", 1},
        {"SETB C", {0xD3}, "CY=0", "CY=1", 1},
        {"CPL C", {0xB3}, "CY=0", "CY=1", 1},
        {"CLR bit IRAM", {0xC2, 0x00}, "I20=FF", "I20=FE", 2},
        {"CLR bit ACC.0 (0xE0)", {0xC2, 0xE0}, "A=FF", "A=FE", 2},
        {"CLR bit CY (0xD7)", {0xC2, 0xD7}, "CY=1", "CY=0", 2},
        {"SETB bit IRAM top (0x7F)", {0xD2, 0x7F}, "I2F=00", "I2F=80", 2},
        {"SETB bit B.7 (0xF7)", {0xD2, 0xF7}, "B=00", "B=80", 2},
        {"CPL bit", {0xB2, 0x08}, "I21=00", "I21=01", 2},
        {"CPL bit SFR", {0xB2, 0xE1}, "A=02", "A=00", 2},
        {"ANL C,bit clears", {0x82, 0x00}, "CY=1 I20=00", "CY=0", 2},
        {"ANL C,bit keeps", {0x82, 0x00}, "CY=1 I20=01", "CY=1", 2},
        {"ANL C,/bit clears", {0xB0, 0x00}, "CY=1 I20=01", "CY=0", 2},
        {"ANL C,/bit keeps", {0xB0, 0x00}, "CY=1 I20=00", "CY=1", 2},
        {"ORL C,bit sets", {0x72, 0xE7}, "CY=0 A=80", "CY=1", 2},
        {"ORL C,bit keeps", {0x72, 0xE7}, "CY=0 A=7F", "CY=0", 2},
        {"ORL C,/bit sets", {0xA0, 0x00}, "CY=0 I20=00", "CY=1", 2},
        {"ORL C,/bit keeps", {0xA0, 0x00}, "CY=0 I20=01", "CY=0", 2},
        {"MOV C,bit ACC.7", {0xA2, 0xE7}, "CY=0 A=80", "CY=1", 2},
        {"MOV C,bit P (0xD0)", {0xA2, 0xD0}, "CY=0 A=01", "CY=1", 2},
        {"MOV bit,C F0 (0xD5)", {0x92, 0xD5}, "CY=1 F0=0", "F0=1 CY=1", 2},
        {"MOV bit,C IRAM", {0x92, 0x0F}, "CY=0 I21=FF", "I21=7F", 2},
    };
}

std::vector<InsnCase> branch_cases() {
    // Offsets count from the next instruction: a two-byte SJMP at 0100 plus 10 gives 0112, plus F0
    // (−16) gives 00F2, and 80 (−128) gives 0082. The three-byte JB/CJNE forms go from 0103, so +5
    // gives 0108 and FD gives 0100. AJMP at 07FE takes its 2K block from 0800, giving 0810.
    std::vector<InsnCase> v = {
        {"NOP", {0x00}, "", "", 1},
        {"SJMP forward", {0x80, 0x10}, "", "PC=0112", 3},
        {"SJMP backward", {0x80, 0xF0}, "", "PC=00F2", 3},
        {"LJMP", {0x02, 0x12, 0x34}, "", "PC=1234", 4},
        {"LCALL pushes the return address low byte first",
         {0x12, 0x12, 0x34},
         "SP=07",
         "PC=1234 SP=09 I08=03 I09=01",
         4},
        {"RET", {0x22}, "SP=09 I08=03 I09=01", "PC=0103 SP=07", 4},
        {"RETI outside an ISR", {0x32}, "SP=09 I08=CD I09=AB", "PC=ABCD SP=07", 4},
        {"AJMP uses the next PC's 2K page", {0x01, 0x10}, "PC=07FE", "PC=0810", 3},
        {"ACALL uses the next PC's 2K page",
         {0x11, 0x10},
         "PC=07FE SP=07",
         "PC=0810 SP=09 I08=00 I09=08",
         3},
        {"JMP @A+DPTR DPTR0", {0x73}, "A=04 DPS=00 DP0=1230", "PC=1234", 3},
        {"JMP @A+DPTR DPTR1", {0x73}, "A=FF DPS=01 DP1=1001 DP0=0000", "PC=1100", 3},
        {"JZ taken", {0x60, 0x10}, "A=00", "PC=0112", 3},
        {"JZ not taken", {0x60, 0x10}, "A=01", "PC=0102", 3},
        {"JNZ taken backward", {0x70, 0x80}, "A=01", "PC=0082", 3},
        {"JNZ not taken", {0x70, 0x80}, "A=00", "PC=0102", 3},
        {"JC taken", {0x40, 0x02}, "CY=1", "PC=0104", 3},
        {"JC not taken", {0x40, 0x02}, "CY=0", "PC=0102", 3},
        {"JNC taken", {0x50, 0xFC}, "CY=0", "PC=00FE", 3},
        {"JNC not taken", {0x50, 0xFC}, "CY=1", "PC=0102", 3},
        {"JB taken", {0x20, 0x00, 0x05}, "I20=01", "PC=0108", 4},
        {"JB not taken", {0x20, 0x00, 0x05}, "I20=FE", "PC=0103", 4},
        {"JB SFR bit ACC.7", {0x20, 0xE7, 0x05}, "A=80", "PC=0108", 4},
        {"JNB taken", {0x30, 0x01, 0xFD}, "I20=01", "PC=0100", 4},
        {"JNB not taken", {0x30, 0x00, 0xFD}, "I20=01", "PC=0103", 4},
        {"JBC taken clears the bit", {0x10, 0x00, 0x05}, "I20=03", "PC=0108 I20=02", 4},
        {"JBC not taken", {0x10, 0x00, 0x05}, "I20=02", "PC=0103 I20=02", 4},
        {"JBC on an SFR bit", {0x10, 0xD7, 0x05}, "CY=1", "PC=0108 CY=0", 4},
        {"CJNE A,#d less: CY=1, jumps", {0xB4, 0x20, 0x05}, "A=10 CY=0", "PC=0108 CY=1", 4},
        {"CJNE A,#d equal: no jump, CY=0", {0xB4, 0x20, 0x05}, "A=20 CY=1", "PC=0103 CY=0", 4},
        {"CJNE A,#d greater: CY=0, jumps back", {0xB4, 0x20, 0xF0}, "A=30 CY=1", "PC=00F3 CY=0", 4},
        {"CJNE A,direct", {0xB5, 0x30, 0x05}, "A=10 I30=11", "PC=0108 CY=1", 4},
        {"CJNE A,direct SFR equal", {0xB5, 0xF0, 0x05}, "A=10 B=10", "PC=0103 CY=0", 4},
        {"DJNZ direct jumps", {0xD5, 0x30, 0x05}, "I30=00", "PC=0108 I30=FF", 4},
        {"DJNZ direct falls through", {0xD5, 0x30, 0x05}, "I30=01", "PC=0103 I30=00", 4},
        {"reserved 0xA5 without stop_on_fault is a NOP", {0xA5}, "A=12", "A=12 FAULT=1", 1},
    };
    // The top three opcode bits (p<<5) supply address bits 10–8. From origin 0x0100 in block 0,
    // page 3 with operand 42 targets 0x0342, built by overwriting the low byte of the page string.
    // ACALL from SP=30 pushes the return address 0102 low byte first.
    const char *const pages[8] = {"0000", "0100", "0200", "0300", "0400", "0500", "0600", "0700"};
    for (unsigned p = 0; p < 8; ++p) {
        const auto page = static_cast<uint8_t>(p << 5);
        v.push_back({"AJMP page " + std::to_string(p),
                     {static_cast<uint8_t>(0x01 | page), 0x42},
                     "",
                     "PC=" + std::string(pages[p]).replace(2, 2, "42"),
                     3});
        v.push_back({"ACALL page " + std::to_string(p),
                     {static_cast<uint8_t>(0x11 | page), 0x42},
                     "SP=30",
                     "PC=" + std::string(pages[p]).replace(2, 2, "42") + " SP=32 I31=02 I32=01",
                     3});
    }
    // IRAM C0 holds 41 and is compared with #40. It is greater, so CY=0 and the branch goes from
    // 0103 to 0108.
    add_ri(v, "CJNE", 0xB6, {0x40, 0x05}, "R{n}=C0 IC0=41", "PC=0108 CY=0", 4);
    // 3F is below 40, so CY=1 and the jump is taken.
    add_rn(v, "CJNE", 0xB8, {0x40, 0x05}, "R{n}=3F", "PC=0108 CY=1", 4);
    // DJNZ Rn is two bytes, so the target is 0102+5=0107; a count of 2 decrements to 1 and jumps.
    add_rn(v, "DJNZ jumps", 0xD8, {0x05}, "R{n}=02", "PC=0107 I{a}=01", 3);
    add_rn(v, "DJNZ falls through", 0xD8, {0x05}, "R{n}=01", "PC=0102 I{a}=00", 3);
    return v;
}

// Each row gets a fresh core. The code bytes are stored after `apply`, so they overwrite any `X`
// key at the same addresses, and the store wraps past 0xFFFF. A PC of 0, whether named or left
// from construction, means `kOrigin`.
void run_cases(const std::vector<InsnCase> &cases) {
    for (const InsnCase &t : cases) {
        SCOPED_TRACE(t.name);
        auto cpu = std::make_unique<Cpu>();
        apply(*cpu, t.before);
        const uint16_t origin = cpu->pc() != 0 ? cpu->pc() : kOrigin;
        cpu->set_pc(origin);
        for (size_t i = 0; i < t.code.size(); ++i)
            cpu->memory()[static_cast<uint16_t>(origin + i)] = t.code[i];
        const unsigned clocks = cpu->step();
        EXPECT_EQ(clocks, t.cycles * kClocksPerCycle);
        const std::string bad = check(*cpu, t.after, static_cast<uint16_t>(origin + t.code.size()));
        EXPECT_TRUE(bad.empty()) << bad;
    }
}

TEST(CpuInstructions, Arithmetic) { run_cases(arithmetic_cases()); }
TEST(CpuInstructions, Logic) { run_cases(logic_cases()); }
TEST(CpuInstructions, DataTransfer) { run_cases(transfer_cases()); }
TEST(CpuInstructions, BitOperations) { run_cases(bit_cases()); }
TEST(CpuInstructions, Branches) { run_cases(branch_cases()); }

// Every one of the 256 first bytes must start some row, 0xA5 included. The register-encoded
// opcodes are reached only through `add_rn`, `add_ri` and the AJMP/ACALL page loop.
TEST(CpuInstructions, TablesCoverEveryOpcode) {
    std::set<unsigned> seen;
    for (auto *family : {arithmetic_cases, logic_cases, transfer_cases, bit_cases, branch_cases})
        for (const InsnCase &t : family()) seen.insert(t.code.at(0));
    std::string missing;
    for (unsigned op = 0; op < 256; ++op)
        if (!seen.count(op)) missing += fmt(" %02X", op);
    EXPECT_TRUE(missing.empty()) << "opcodes without a case:" << missing;
}

}  // namespace
}  // namespace vendlink::sim
