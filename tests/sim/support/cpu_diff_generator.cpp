#include "cpu_diff_generator.h"

#include <algorithm>
#include <initializer_list>
#include <random>
#include <utility>
#include <vector>

namespace vendlink::sim::cpu_diff {

namespace {

constexpr uint8_t kSP = 0x81, kDPL = 0x82, kDPH = 0x83, kDPS = 0x86, kMPAGE = 0x92, kP2 = 0xA0,
                  kPSW = 0xD0, kACC = 0xE0, kB = 0xF0;
constexpr uint8_t kParityBit = 0xD0, kRS0Bit = 0xD3, kRS1Bit = 0xD4;

class Rng {
public:
    explicit Rng(uint64_t seed) : g_(seed) {}
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(g_() % n); }
    uint8_t byte() { return static_cast<uint8_t>(g_()); }
    bool percent(unsigned p) { return below(100) < p; }
    uint8_t pick(std::initializer_list<uint8_t> v) {
        return v.begin()[below(static_cast<uint32_t>(v.size()))];
    }

private:
    std::mt19937_64 g_;
};

// Where an instruction runs decides what it may write:
//   top   between items: anything but SP;
//   sub   in a subroutine, with a return address on the stack: no @Ri
//         writes (R0/R1 may point anywhere in the upper IRAM, where the
//         stack is; direct addresses only reach 0x00-0x7F);
//   loop  in a counted loop: only A, B, DPTR and the flags, so the counter
//         (a register or an IRAM byte) and the bank stay as they are.
enum class Ctx { top, sub, loop };

bool one_of(uint8_t op, std::initializer_list<uint8_t> set) {
    return std::find(set.begin(), set.end(), op) != set.end();
}

// Opcodes the items generate themselves (branches, calls, the stack, MOVX,
// MOVC, JMP @A+DPTR) and the reserved 0xA5.
bool is_special(uint8_t op) {
    if ((op & 0x0F) == 0x01) return true;                                       // AJMP, ACALL
    if ((op >= 0xB4 && op <= 0xBF) || (op >= 0xD8 && op <= 0xDF)) return true;  // CJNE, DJNZ Rn
    return one_of(op, {0x02, 0x12, 0x22, 0x32, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x73,
                       0x83, 0x93, 0xC0, 0xD0, 0xD5, 0xE0, 0xE2, 0xE3, 0xF0, 0xF2, 0xF3, 0xA5});
}

bool writes_rn(uint8_t op) {
    return (op & 0x08) && one_of(static_cast<uint8_t>(op >> 4), {0x0, 0x1, 0x7, 0xA, 0xC, 0xF});
}

bool writes_ri(uint8_t op) {
    return one_of(static_cast<uint8_t>(op & 0xFE), {0x06, 0x16, 0x76, 0xA6, 0xC6, 0xD6, 0xF6});
}

// Byte 1 is a direct address the instruction writes (read-modify-write
// included); MOV direct,direct (0x85) writes byte 2.
bool writes_direct(uint8_t op) {
    return (op >= 0x86 && op <= 0x8F) ||
           one_of(op, {0x05, 0x15, 0x42, 0x43, 0x52, 0x53, 0x62, 0x63, 0x75, 0xC5, 0xF5});
}

bool writes_bit(uint8_t op) { return op == 0x92 || op == 0xB2 || op == 0xC2 || op == 0xD2; }

std::vector<uint8_t> plain_opcodes(Ctx ctx) {
    std::vector<uint8_t> ops;
    for (unsigned op = 0; op < 256; ++op) {
        const auto o = static_cast<uint8_t>(op);
        if (is_special(o)) continue;
        if (ctx != Ctx::top && writes_ri(o)) continue;
        if (ctx == Ctx::loop && writes_rn(o)) continue;
        ops.push_back(o);
    }
    return ops;
}

Insn raw(std::initializer_list<uint8_t> bytes) { return Insn{bytes, Insn::Fix::none, {}}; }
Insn to_item(std::initializer_list<uint8_t> bytes, Insn::Fix fix, int id) {
    return Insn{bytes, fix, Ref{Ref::item, id, 0}};
}
Insn to_block(std::initializer_list<uint8_t> bytes, Insn::Fix fix, int block, int offset = 0) {
    return Insn{bytes, fix, Ref{Ref::block, block, offset}};
}
// CPL A twice: A is unchanged, and s51 recomputes P (see the header).
void refresh_parity(std::vector<Insn> &code) {
    code.push_back(raw({0xF4}));
    code.push_back(raw({0xF4}));
}
size_t size_of(const std::vector<Insn> &code) {
    size_t n = 0;
    for (const Insn &i : code) n += i.bytes.size();
    return n;
}

class Generator {
public:
    Generator(uint64_t seed, const GeneratorOptions &o) : rng_(seed), options_(o) {
        program_.seed = seed;
        for (Ctx c : {Ctx::top, Ctx::sub, Ctx::loop})
            plain_[static_cast<int>(c)] = plain_opcodes(c);
    }

    Program run();

private:
    // ---- operands ---------------------------------------------------------
    // Edge values of the flag logic more often than chance gives them.
    uint8_t data() {
        if (rng_.percent(35))
            return rng_.pick({0x00, 0x01, 0x0F, 0x10, 0x7F, 0x80, 0x81, 0xF0, 0xFE, 0xFF, 0x99,
                              0x09, 0x0A, 0x90, 0xA0, 0x50});
        return rng_.byte();
    }
    uint8_t direct_read() {
        if (rng_.percent(70)) return static_cast<uint8_t>(rng_.below(0x80));
        return rng_.pick({kACC, kB, kPSW, kSP, kDPL, kDPH});
    }
    uint8_t direct_write(Ctx ctx, bool psw_ok = true) {
        if (ctx == Ctx::loop) return rng_.pick({kACC, kB, kDPL, kDPH});
        if (rng_.percent(75)) return static_cast<uint8_t>(rng_.below(0x80));
        return psw_ok ? rng_.pick({kACC, kB, kPSW, kDPL, kDPH}) : rng_.pick({kACC, kB, kDPL, kDPH});
    }
    uint8_t bit_read() {
        if (rng_.percent(65)) return static_cast<uint8_t>(rng_.below(0x80));
        return static_cast<uint8_t>(rng_.pick({kACC, kB, kPSW}) | rng_.below(8));
    }
    // Never RS0/RS1: s51 does not switch banks on a bit write (see the header).
    uint8_t bit_write(Ctx ctx, bool psw_ok = true) {
        if (ctx != Ctx::loop && rng_.percent(65)) return static_cast<uint8_t>(rng_.below(0x80));
        for (;;) {
            const uint8_t base =
                ctx == Ctx::loop || !psw_ok ? rng_.pick({kACC, kB}) : rng_.pick({kACC, kB, kPSW});
            const auto bit = static_cast<uint8_t>(base | rng_.below(8));
            if (bit != kRS0Bit && bit != kRS1Bit) return bit;
        }
    }

    // One instruction of opcode `op` with random operands; true when it may
    // have written P (a PSW byte or the P bit), so a parity refresh follows.
    bool fill(uint8_t op, Ctx ctx, Insn *out) {
        const char *f = insn_format(op);
        out->bytes.assign(static_cast<size_t>(f[0] - '0'), 0);
        out->bytes[0] = op;
        out->fix = Insn::Fix::none;
        bool psw = false;
        for (const char *p = f + 1; *p; ++p) {
            if (*p != '%') continue;
            switch (*++p) {
                case 'd':
                    out->bytes[1] = writes_direct(op) ? direct_write(ctx) : direct_read();
                    psw |= writes_direct(op) && out->bytes[1] == kPSW;
                    break;
                case 'D':  // MOV direct,direct: the destination
                    out->bytes[2] = direct_write(ctx);
                    psw |= out->bytes[2] == kPSW;
                    break;
                case '#': out->bytes[1] = data(); break;
                case 'a':  // MOV DPTR,#data16
                    out->bytes[1] = rng_.byte();
                    out->bytes[2] = rng_.byte();
                    break;
                case '$': out->bytes[2] = data(); break;
                case 'b':
                    out->bytes[1] = writes_bit(op) ? bit_write(ctx) : bit_read();
                    psw |= writes_bit(op) && out->bytes[1] == kParityBit;
                    break;
                default: break;
            }
        }
        // MOV A,ACC: the instruction set calls it not a valid instruction
        // (s51 reports it as unknown), so no program relies on what it does.
        if (op == 0xE5 && out->bytes[1] == kACC) out->bytes[1] = kB;
        return psw;
    }
    void single(Ctx ctx, std::vector<Insn> &code) {
        const std::vector<uint8_t> &ops = plain_[static_cast<int>(ctx)];
        Insn insn;
        const bool psw = fill(ops[rng_.below(static_cast<uint32_t>(ops.size()))], ctx, &insn);
        code.push_back(insn);
        if (psw) refresh_parity(code);
    }
    void singles(Ctx ctx, unsigned n, std::vector<Insn> &code) {
        for (unsigned k = 0; k < n; ++k) single(ctx, code);
    }

    // ---- code memory outside the body ------------------------------------
    bool free_at(unsigned at, unsigned size) const {
        if (at + size > kImageSize) return false;
        for (const auto &[from, to] : used_)
            if (at < to && from < at + size) return false;
        return true;
    }
    bool place_at(unsigned at, unsigned size) {
        if (!free_at(at, size)) return false;
        used_.emplace_back(at, at + size);
        return true;
    }
    bool place(unsigned size, unsigned lo, unsigned hi, uint16_t *at) {
        if (hi < lo + size) return false;
        for (int tries = 0; tries < 64; ++tries) {
            const unsigned a = lo + rng_.below(hi - lo - size + 1);
            if (place_at(a, size)) {
                *at = static_cast<uint16_t>(a);
                return true;
            }
        }
        return false;
    }
    bool place_block(Item &item, Block block, unsigned lo, unsigned hi) {
        if (!place(static_cast<unsigned>(size_of(block.code)), lo, hi, &block.addr)) return false;
        item.blocks.push_back(std::move(block));
        return true;
    }
    Insn table(unsigned size) {
        Insn t;
        for (unsigned k = 0; k < size; ++k) t.bytes.push_back(rng_.byte());
        return t;
    }

    // ---- items -----------------------------------------------------------
    Item prologue();
    bool single_item(Item &it);
    bool branch_item(Item &it);
    bool arith_item(Item &it);
    bool decimal_item(Item &it);
    bool muldiv_item(Item &it);
    bool bank_item(Item &it);
    bool indirect_item(Item &it);
    bool stack_item(Item &it);
    bool push_sp_item(Item &it);
    bool movx_item(Item &it);
    bool movc_dptr_item(Item &it);
    bool movc_pc_item(Item &it);
    bool call_item(Item &it);
    bool page_cross_item(Item &it);
    bool jump_table_item(Item &it);
    bool loop_item(Item &it);
    bool dual_dptr_item(Item &it);
    bool make_item(unsigned kind, Item &it);

    Rng rng_;
    GeneratorOptions options_;
    Program program_;
    std::vector<uint8_t> plain_[3];
    std::vector<std::pair<unsigned, unsigned>> used_;  // [from, to) of placed blocks
    int id_ = 0;                                       // of the item being made
};

// Fills XDATA page and IRAM from random tables (IRAM 0x01-0xFF by a loop
// over R0, then R0 itself), then sets SP, B, DPTR, PSW and A.  Each program
// defines its whole starting state, so s51 can run many in one process.
Item Generator::prologue() {
    Item it;
    it.id = -1;
    it.fixed = true;
    it.what = "prologue: XDATA page and IRAM from tables, then SP, B, DPTR, PSW, A";
    Block iram_table{0, {table(256)}}, xram_table{0, {table(256)}};
    if (!place_block(it, iram_table, kPage0BlocksEnd, kImageSize) ||
        !place_block(it, xram_table, kPage0BlocksEnd, kImageSize))
        return it;  // cannot happen in an empty image
    const uint8_t page = program_.xram_page;
    const auto sp = static_cast<uint8_t>(0x80 + rng_.below(0x60));
    it.code = {raw({0x75, kSP, sp}),
               raw({0x75, kP2, page}),
               raw({0x75, kMPAGE, page}),
               to_block({0x90, 0, 0}, Insn::Fix::addr16, 1),
               raw({0x78, 0x00}),
               raw({0xE8}),  // loop: MOV A,R0
               raw({0x93}),  //       MOVC A,@A+DPTR
               raw({0xF2}),  //       MOVX @R0,A
               raw({0xD8, 0xFB}),
               to_block({0x90, 0, 0}, Insn::Fix::addr16, 0),
               raw({0x78, 0xFF}),
               raw({0xE8}),  // loop: MOV A,R0
               raw({0x93}),  //       MOVC A,@A+DPTR
               raw({0xF6}),  //       MOV @R0,A
               raw({0xD8, 0xFB}),
               raw({0x78, rng_.byte()}),
               raw({0x75, kB, data()}),
               raw({0x90, rng_.byte(), rng_.byte()}),
               raw({0x75, kPSW, rng_.byte()})};
    refresh_parity(it.code);
    it.code.push_back(raw({0x74, data()}));
    return it;
}

bool Generator::single_item(Item &it) {
    it.what = "instruction";
    single(Ctx::top, it.code);
    return true;
}

// A forward branch over 0-3 later items (or to the end).
bool Generator::branch_item(Item &it) {
    it.what = "forward branch";
    const int to = id_ + 1 + static_cast<int>(rng_.below(4));
    using F = Insn::Fix;
    switch (rng_.below(15)) {
        case 0: it.code.push_back(to_item({0x80, 0}, F::rel, to)); break;
        case 1: it.code.push_back(to_item({0x01, 0}, F::addr11, to)); break;
        case 2: it.code.push_back(to_item({0x02, 0, 0}, F::addr16, to)); break;
        case 3: it.code.push_back(to_item({0x40, 0}, F::rel, to)); break;
        case 4: it.code.push_back(to_item({0x50, 0}, F::rel, to)); break;
        case 5: it.code.push_back(to_item({0x60, 0}, F::rel, to)); break;
        case 6: it.code.push_back(to_item({0x70, 0}, F::rel, to)); break;
        case 7: it.code.push_back(to_item({0x20, bit_read(), 0}, F::rel, to)); break;
        case 8: it.code.push_back(to_item({0x30, bit_read(), 0}, F::rel, to)); break;
        // JBC and DJNZ write: never PSW, whose parity refresh the jump would skip.
        case 9:
            it.code.push_back(to_item({0x10, bit_write(Ctx::top, false), 0}, F::rel, to));
            break;
        case 10: it.code.push_back(to_item({0xB4, data(), 0}, F::rel, to)); break;
        case 11: it.code.push_back(to_item({0xB5, direct_read(), 0}, F::rel, to)); break;
        case 12: {
            const auto op = static_cast<uint8_t>(rng_.percent(30) ? 0xB6 | rng_.below(2)
                                                                  : 0xB8 | rng_.below(8));
            it.code.push_back(to_item({op, data(), 0}, F::rel, to));
            break;
        }
        case 13:
            it.code.push_back(to_item({static_cast<uint8_t>(0xD8 | rng_.below(8)), 0}, F::rel, to));
            break;
        default:
            it.code.push_back(to_item({0xD5, direct_write(Ctx::top, false), 0}, F::rel, to));
            break;
    }
    return true;
}

// ADD/ADDC/SUBB on edge values with a chosen carry, through each operand form.
bool Generator::arith_item(Item &it) {
    it.what = "ADD/ADDC/SUBB edge";
    const uint8_t op = rng_.pick({0x24, 0x34, 0x94});  // the #data forms
    const uint8_t carry = rng_.pick({0xC3, 0xD3});     // CLR C / SETB C
    const uint8_t x = data(), y = data();
    it.code.push_back(raw({0x74, x}));
    switch (rng_.below(3)) {
        case 0:
            it.code.push_back(raw({carry}));
            it.code.push_back(raw({op, y}));
            break;
        case 1: {
            const auto n = static_cast<uint8_t>(rng_.below(8));
            it.code.push_back(raw({static_cast<uint8_t>(0x78 | n), y}));
            it.code.push_back(raw({carry}));
            it.code.push_back(raw({static_cast<uint8_t>(op + 4 + n)}));
            break;
        }
        default: {
            const auto d = static_cast<uint8_t>(rng_.below(0x80));
            it.code.push_back(raw({0x75, d, y}));
            it.code.push_back(raw({carry}));
            it.code.push_back(raw({static_cast<uint8_t>(op + 1), d}));
            break;
        }
    }
    return true;
}

// DA A after a BCD addition, or on any A with CY and AC set directly.
bool Generator::decimal_item(Item &it) {
    it.what = "DA A";
    auto bcd = [this] { return static_cast<uint8_t>(rng_.below(10) << 4 | rng_.below(10)); };
    if (rng_.percent(60)) {
        it.code.push_back(raw({0x74, rng_.percent(70) ? bcd() : rng_.byte()}));
        it.code.push_back(raw({rng_.pick({0xC3, 0xD3})}));
        it.code.push_back(raw({rng_.pick({0x24, 0x34}), rng_.percent(70) ? bcd() : rng_.byte()}));
    } else {
        it.code.push_back(raw({0x75, kPSW, rng_.byte()}));
        refresh_parity(it.code);
        it.code.push_back(raw({0x74, rng_.byte()}));
    }
    it.code.push_back(raw({0xD4}));
    return true;
}

// MUL AB and DIV AB on edge values, DIV by zero included.
bool Generator::muldiv_item(Item &it) {
    const bool div = rng_.percent(50);
    it.what = div ? "DIV AB" : "MUL AB";
    const uint8_t b = div && rng_.percent(25) ? uint8_t{0} : data();
    it.code = {raw({0x74, data()}), raw({0x75, kB, b}),
               raw({static_cast<uint8_t>(div ? 0x84 : 0xA4)})};
    return true;
}

// A register bank switch by a byte write to PSW, then a register instruction.
bool Generator::bank_item(Item &it) {
    it.what = "bank switch";
    const uint8_t m = rng_.byte();
    it.code.push_back(raw({rng_.pick({0x75, 0x43, 0x53, 0x63}), kPSW, m}));
    refresh_parity(it.code);
    const uint8_t rows[] = {0x08, 0x18, 0x28, 0x38, 0x48, 0x58, 0x68,
                            0x78, 0x88, 0x98, 0xA8, 0xC8, 0xE8, 0xF8};
    Insn insn;
    const bool psw =
        fill(static_cast<uint8_t>(rows[rng_.below(14)] | rng_.below(8)), Ctx::top, &insn);
    it.code.push_back(insn);
    if (psw) refresh_parity(it.code);
    return true;
}

// @R0/@R1 pointing into the upper 128 bytes of IRAM.
bool Generator::indirect_item(Item &it) {
    it.what = "@Ri in the upper IRAM";
    const auto i = static_cast<uint8_t>(rng_.below(2));
    it.code.push_back(
        raw({static_cast<uint8_t>(0x78 | i), static_cast<uint8_t>(0x80 | rng_.byte())}));
    const uint8_t rows[] = {0x06, 0x16, 0x26, 0x36, 0x46, 0x56, 0x66, 0x76,
                            0x86, 0x96, 0xA6, 0xC6, 0xD6, 0xE6, 0xF6};
    Insn insn;
    const bool psw = fill(static_cast<uint8_t>(rows[rng_.below(15)] | i), Ctx::top, &insn);
    it.code.push_back(insn);
    if (psw) refresh_parity(it.code);
    return true;
}

// PUSHes, a few instructions, as many POPs (to other places, PSW included).
bool Generator::stack_item(Item &it) {
    it.what = "PUSH/POP";
    const unsigned n = 1 + rng_.below(2);
    for (unsigned k = 0; k < n; ++k) it.code.push_back(raw({0xC0, direct_read()}));
    singles(Ctx::top, rng_.below(3), it.code);
    for (unsigned k = 0; k < n; ++k) {
        const uint8_t d = direct_write(Ctx::top);
        it.code.push_back(raw({0xD0, d}));
        if (d == kPSW) refresh_parity(it.code);
    }
    return true;
}

// PUSH SP stores the incremented SP; POP SP leaves SP at the popped value.
bool Generator::push_sp_item(Item &it) {
    it.what = "PUSH SP, POP SP, DEC SP";
    it.code = {raw({0xC0, kSP}), raw({0xD0, kSP}), raw({0x15, kSP})};
    return true;
}

bool Generator::movx_item(Item &it) {
    it.what = "MOVX";
    const uint8_t page = program_.xram_page;
    switch (rng_.below(6)) {
        case 0: it.code = {raw({0x90, page, rng_.byte()}), raw({0xE0})}; break;
        case 1: it.code = {raw({0x90, page, rng_.byte()}), raw({0xF0})}; break;
        case 2: it.code = {raw({static_cast<uint8_t>(0xE2 | rng_.below(2))})}; break;
        case 3: it.code = {raw({static_cast<uint8_t>(0xF2 | rng_.below(2))})}; break;
        case 4:  // write, step, read back the next byte (inside the page)
            it.code = {raw({0x90, page, static_cast<uint8_t>(rng_.below(0xFF))}), raw({0xF0}),
                       raw({0xA3}), raw({0xE0})};
            break;
        default:
            it.code = {raw({0x75, kDPH, page}), raw({0x75, kDPL, rng_.byte()}),
                       raw({rng_.pick({0xE0, 0xF0})})};
            break;
    }
    return true;
}

// MOVC A,@A+DPTR from a 256-byte table: A as it is, or a known A with DPTR
// set so that A+DPTR carries into the high byte.
bool Generator::movc_dptr_item(Item &it) {
    it.what = "MOVC A,@A+DPTR";
    if (!place_block(it, Block{0, {table(256)}}, kPage0BlocksEnd, kImageSize)) return false;
    if (rng_.percent(50)) {
        it.code = {to_block({0x90, 0, 0}, Insn::Fix::addr16, 0), raw({0x93})};
    } else {
        const uint8_t a = rng_.byte();
        const int k = static_cast<int>(rng_.below(256));
        it.code = {raw({0x74, a}), to_block({0x90, 0, 0}, Insn::Fix::addr16, 0, k - a),
                   raw({0x93})};
    }
    return true;
}

// A subroutine MOVC A,@A+PC; RET followed by 255 table bytes, so every A
// reads a byte of the program.
bool Generator::movc_pc_item(Item &it) {
    it.what = "MOVC A,@A+PC";
    if (!place_block(it, Block{0, {raw({0x83}), raw({0x22}), table(255)}}, kPage0BlocksEnd,
                     kImageSize))
        return false;
    if (rng_.percent(50)) it.code.push_back(raw({0x74, rng_.byte()}));
    it.code.push_back(to_block({0x12, 0, 0}, Insn::Fix::addr16, 0));
    return true;
}

// LCALL to a subroutine in another 2 KB page, or ACALL within page 0; it
// ends with RET or (no interrupt in service) RETI.
bool Generator::call_item(Item &it) {
    Block sub;
    singles(Ctx::sub, 1 + rng_.below(4), sub.code);
    sub.code.push_back(raw({static_cast<uint8_t>(rng_.percent(20) ? 0x32 : 0x22)}));
    if (rng_.percent(50)) {
        it.what = "LCALL";
        if (!place_block(it, sub, kPage0BlocksEnd, kImageSize)) return false;
        it.code.push_back(to_block({0x12, 0, 0}, Insn::Fix::addr16, 0));
    } else {
        it.what = "ACALL";
        if (!place_block(it, sub, kBodyLimit, kPage0BlocksEnd)) return false;
        it.code.push_back(to_block({0x11, 0}, Insn::Fix::addr11, 0));
    }
    return true;
}

// An ACALL or AJMP at the end of a 2 KB page (ending at the boundary, or
// straddling it): its target is in the next page, which is where the PC is
// when the instruction has been fetched.
bool Generator::page_cross_item(Item &it) {
    const bool call = rng_.percent(50);
    it.what = call ? "ACALL across a 2 KB page boundary" : "AJMP across a 2 KB page boundary";
    const unsigned boundary = 0x800u * (1 + rng_.below(kImageSize / 0x800 - 1));
    const unsigned at = boundary - 1 - rng_.below(2);
    const unsigned size = call ? 5 : 2;
    if (!place_at(at, size)) return false;
    Block far;
    singles(Ctx::sub, 1 + rng_.below(3), far.code);
    if (call)
        far.code.push_back(raw({0x22}));
    else
        far.code.push_back(to_item({0x02, 0, 0}, Insn::Fix::addr16, id_ + 1));
    Block cross{static_cast<uint16_t>(at), {}};
    cross.code.push_back(
        to_block({static_cast<uint8_t>(call ? 0x11 : 0x01), 0}, Insn::Fix::addr11, 1));
    if (call) cross.code.push_back(to_item({0x02, 0, 0}, Insn::Fix::addr16, id_ + 1));
    it.blocks.push_back(cross);
    if (!place_block(it, far, boundary, std::min(boundary + 0x800u, unsigned{kImageSize})))
        return false;
    it.code.push_back(to_block({0x02, 0, 0}, Insn::Fix::addr16, 0));
    return true;
}

// JMP @A+DPTR into a table of MOV A,#data; LJMP back entries.
bool Generator::jump_table_item(Item &it) {
    it.what = "JMP @A+DPTR";
    const unsigned n = 2 + rng_.below(7);
    Block t;
    for (unsigned k = 0; k < n; ++k) {
        t.code.push_back(raw({0x74, rng_.byte()}));
        t.code.push_back(to_item({0x02, 0, 0}, Insn::Fix::addr16, id_ + 1));
    }
    if (!place_block(it, t, kPage0BlocksEnd, kImageSize)) return false;
    const uint8_t a = rng_.byte();
    const int entry = static_cast<int>(rng_.below(n)) * 5;
    it.code = {raw({0x74, a}), to_block({0x90, 0, 0}, Insn::Fix::addr16, 0, entry - a),
               raw({0x73})};
    return true;
}

// A counted loop: DJNZ Rn or DJNZ direct back over 1-3 instructions.
bool Generator::loop_item(Item &it) {
    it.what = "DJNZ loop";
    const auto count = static_cast<uint8_t>(1 + rng_.below(6));
    const bool reg = rng_.percent(50);
    const auto r = static_cast<uint8_t>(rng_.below(8));
    const auto d = static_cast<uint8_t>(0x30 + rng_.below(0x50));
    it.code.push_back(reg ? raw({static_cast<uint8_t>(0x78 | r), count}) : raw({0x75, d, count}));
    std::vector<Insn> body;
    singles(Ctx::loop, 1 + rng_.below(3), body);
    const auto back = static_cast<uint8_t>(-static_cast<int>(size_of(body) + (reg ? 2 : 3)));
    it.code.insert(it.code.end(), body.begin(), body.end());
    it.code.push_back(reg ? raw({static_cast<uint8_t>(0xD8 | r), back}) : raw({0xD5, d, back}));
    return true;
}

// The second data pointer: DPS selects it for MOV DPTR, INC DPTR, MOVX and
// MOVC, and goes back to 0 at the end of the item, so that everything else
// uses the first.  Only 0 and 1 are written to DPS and it is never read:
// its other bits are the controller's (they read 0 here) and s51 keeps
// whatever is written.
bool Generator::dual_dptr_item(Item &it) {
    it.what = "second data pointer (DPS = 1)";
    it.code.push_back(raw({0x75, kDPS, 0x01}));
    switch (rng_.below(3)) {
        case 0:
            it.code.push_back(raw({0x90, rng_.byte(), rng_.pick({0xFE, 0xFF, 0x00, rng_.byte()})}));
            for (unsigned k = 1 + rng_.below(3); k > 0; --k) it.code.push_back(raw({0xA3}));
            break;
        case 1:
            it.code.push_back(raw({0x90, program_.xram_page, rng_.byte()}));
            it.code.push_back(raw({rng_.pick({0xE0, 0xF0})}));
            break;
        default:
            if (!place_block(it, Block{0, {table(256)}}, kPage0BlocksEnd, kImageSize)) return false;
            it.code.push_back(to_block({0x90, 0, 0}, Insn::Fix::addr16, 0));
            it.code.push_back(raw({0x93}));
            break;
    }
    it.code.push_back(raw({0x75, kDPS, 0x00}));
    return true;
}

bool Generator::make_item(unsigned kind, Item &it) {
    switch (kind) {
        case 0: return single_item(it);
        case 1: return branch_item(it);
        case 2: return arith_item(it);
        case 3: return decimal_item(it);
        case 4: return muldiv_item(it);
        case 5: return bank_item(it);
        case 6: return indirect_item(it);
        case 7: return stack_item(it);
        case 8: return push_sp_item(it);
        case 9: return movx_item(it);
        case 10: return movc_dptr_item(it);
        case 11: return movc_pc_item(it);
        case 12: return call_item(it);
        case 13: return page_cross_item(it);
        case 14: return jump_table_item(it);
        case 15: return loop_item(it);
        default: return dual_dptr_item(it);
    }
}

Program Generator::run() {
    // XDATA: a page above the code image (code and XDATA are one memory in
    // the core, two in s51).
    program_.xram_page = static_cast<uint8_t>(0x40 + rng_.below(0xC0));
    program_.items.push_back(prologue());
    size_t body = size_of(program_.items[0].code);
    // How often each kind of item comes (make_item() numbers them alike).
    static constexpr unsigned kWeights[] = {40, 10, 6, 3, 3, 3, 4, 4, 1, 4, 3, 2, 4, 2, 2, 3, 2};
    unsigned total = 0;
    for (unsigned w : kWeights) total += w;
    const int n = options_.min_items + static_cast<int>(rng_.below(static_cast<uint32_t>(
                                           options_.max_items - options_.min_items + 1)));
    for (id_ = 0; id_ < n; ++id_) {
        Item it;
        it.id = id_;
        unsigned w = rng_.below(total);
        unsigned kind = 0;
        while (w >= kWeights[kind]) w -= kWeights[kind++];
        if (!make_item(kind, it)) continue;  // no room for its blocks
        const size_t size = size_of(it.code);
        if (body + size + 2 > kBodyLimit) break;
        body += size;
        program_.items.push_back(std::move(it));
    }
    return program_;
}

}  // namespace

Program generate(uint64_t seed, const GeneratorOptions &options) {
    return Generator(seed, options).run();
}

}  // namespace vendlink::sim::cpu_diff
