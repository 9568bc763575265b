// Random 8051 test programs for the differential test of the core against
// ucsim's s51: the program model, the assembler that lays it out into a
// code image, an Intel HEX writer and a listing.
//
// A program is a list of items.  An item is a few instructions that only
// make sense together (a table read with the MOV DPTR that points at the
// table, a PUSH with its POP, a branch with what it may skip), plus the
// blocks it owns elsewhere in code memory (subroutines, tables, jump
// tables), which sit at fixed addresses.  Items run one after the other;
// branches only go forward to the start of a later item, so every program
// ends at the `SJMP $` after the last item.  The shrinker removes whole
// items, so a shrunk program is still a valid program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vendlink::sim::cpu_diff {

// The code image every program is laid out in; everything in it is loaded,
// so a table read anywhere in it reads the same in both simulators.
constexpr uint16_t kImageSize = 0x4000;
// The body (prologue, items, final SJMP $) must end before this address;
// the rest of page 0 holds blocks reached by ACALL/AJMP from the body.
constexpr uint16_t kBodyLimit = 0x0600;
constexpr uint16_t kPage0BlocksEnd = 0x0800;

// What a jump, call or address operand points at.
struct Ref {
    enum Kind : uint8_t {
        none,
        item,   // the first later item whose id is >= index (else the final SJMP $)
        block,  // blocks[index] of the item that holds the instruction, plus offset
    };
    Kind kind = none;
    int index = 0;
    int offset = 0;  // added to the address, 16-bit wrap
};

struct Insn {
    enum class Fix : uint8_t {
        none,
        rel,     // the last byte is a relative offset to `to`
        addr16,  // bytes 1-2 are `to` (LJMP, LCALL, MOV DPTR,#)
        addr11,  // AJMP/ACALL: opcode bits 7-5 and byte 1; same 2 KB page as the next PC
    };
    std::vector<uint8_t> bytes;
    Fix fix = Fix::none;
    Ref to;
};

struct Block {
    uint16_t addr = 0;
    std::vector<Insn> code;
};

struct Item {
    int id = 0;          // order of generation; refs to items use it
    bool fixed = false;  // the prologue: never removed
    std::string what;    // what kind of item, for the listing
    std::vector<Insn> code;
    std::vector<Block> blocks;
};

struct Program {
    uint64_t seed = 0;
    uint8_t xram_page = 0;  // the 256 bytes of XDATA that MOVX uses
    std::vector<Item> items;
};

struct Image {
    bool ok = false;
    std::string error;                // a layout error (a generator fault)
    std::vector<uint8_t> code;        // kImageSize bytes
    std::vector<bool> used;           // which of them the program holds
    uint16_t stop = 0;                // address of the final SJMP $
    std::vector<uint16_t> item_addr;  // start of each item, in order
};

Image assemble(const Program &program);

// Intel HEX of the image: the 16-byte lines that hold any of the program.
// Nothing reads the rest (the tables are part of the program), and s51
// loads a short file much faster.
std::string to_ihex(const Image &image);

// One instruction: "MOV A,#0x12", the length in *len.
std::string disassemble(const uint8_t *code, uint16_t pc, unsigned *len);
// Length of the instruction that starts with `opcode` (0xA5 counts as 1).
unsigned insn_length(uint8_t opcode);
// The disassembler's format of `opcode`: its length as a digit, then the
// text with operand codes: %d direct (byte 1), %D direct (byte 2), %# and %$
// #data (byte 1, byte 2), %b bit (byte 1), %r relative (last byte), %a
// 16-bit address (bytes 1-2), %p 11-bit address, %i Ri, %n Rn.
const char *insn_format(uint8_t opcode);

// The program as hex and a disassembly, item by item, with its blocks.
std::string listing(const Program &program, const Image &image);

}  // namespace vendlink::sim::cpu_diff
