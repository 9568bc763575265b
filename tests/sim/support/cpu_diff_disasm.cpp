// A small 8051 disassembler for the differential test's listings.  It is
// written from the instruction set table, independently of the core's own
// tables, so a wrong length in the core does not hide in the listing.
#include <cstdio>
#include <string>

#include "cpu_diff_program.h"

namespace vendlink::sim::cpu_diff {

namespace {

// The formats (see insn_format() in the header).  Low nibbles 0, 2, 3 and 4
// of each row; nibble 1 is AJMP/ACALL everywhere.
const char *const kIrregular[16][4] = {
    {"1NOP", "3LJMP %a", "1RR A", "1INC A"},
    {"3JBC %b,%r", "3LCALL %a", "1RRC A", "1DEC A"},
    {"3JB %b,%r", "1RET", "1RL A", "2ADD A,%#"},
    {"3JNB %b,%r", "1RETI", "1RLC A", "2ADDC A,%#"},
    {"2JC %r", "2ORL %d,A", "3ORL %d,%$", "2ORL A,%#"},
    {"2JNC %r", "2ANL %d,A", "3ANL %d,%$", "2ANL A,%#"},
    {"2JZ %r", "2XRL %d,A", "3XRL %d,%$", "2XRL A,%#"},
    {"2JNZ %r", "2ORL C,%b", "1JMP @A+DPTR", "2MOV A,%#"},
    {"2SJMP %r", "2ANL C,%b", "1MOVC A,@A+PC", "1DIV AB"},
    {"3MOV DPTR,#%a", "2MOV %b,C", "1MOVC A,@A+DPTR", "2SUBB A,%#"},
    {"2ORL C,/%b", "2MOV C,%b", "1INC DPTR", "1MUL AB"},
    {"2ANL C,/%b", "2CPL %b", "1CPL C", "3CJNE A,%#,%r"},
    {"2PUSH %d", "2CLR %b", "1CLR C", "1SWAP A"},
    {"2POP %d", "2SETB %b", "1SETB C", "1DA A"},
    {"1MOVX A,@DPTR", "1MOVX A,@R0", "1MOVX A,@R1", "1CLR A"},
    {"1MOVX @DPTR,A", "1MOVX @R0,A", "1MOVX @R1,A", "1CPL A"},
};
// Low nibbles 5 (direct), 6-7 (@Ri) and 8-F (Rn) of each row.
const char *const kRegular[16][3] = {
    {"2INC %d", "1INC @R%i", "1INC R%n"},
    {"2DEC %d", "1DEC @R%i", "1DEC R%n"},
    {"2ADD A,%d", "1ADD A,@R%i", "1ADD A,R%n"},
    {"2ADDC A,%d", "1ADDC A,@R%i", "1ADDC A,R%n"},
    {"2ORL A,%d", "1ORL A,@R%i", "1ORL A,R%n"},
    {"2ANL A,%d", "1ANL A,@R%i", "1ANL A,R%n"},
    {"2XRL A,%d", "1XRL A,@R%i", "1XRL A,R%n"},
    {"3MOV %d,%$", "2MOV @R%i,%#", "2MOV R%n,%#"},
    {"3MOV %D,%d", "2MOV %d,@R%i", "2MOV %d,R%n"},
    {"2SUBB A,%d", "1SUBB A,@R%i", "1SUBB A,R%n"},
    {"1(reserved A5)", "2MOV @R%i,%d", "2MOV R%n,%d"},
    {"3CJNE A,%d,%r", "3CJNE @R%i,%#,%r", "3CJNE R%n,%#,%r"},
    {"2XCH A,%d", "1XCH A,@R%i", "1XCH A,R%n"},
    {"3DJNZ %d,%r", "1XCHD A,@R%i", "2DJNZ R%n,%r"},
    {"2MOV A,%d", "1MOV A,@R%i", "1MOV A,R%n"},
    {"2MOV %d,A", "1MOV @R%i,A", "1MOV R%n,A"},
};

}  // namespace

// Each format begins with the instruction length as a digit, followed by the mnemonic with % codes
// that disassemble expands from the operand bytes. Column 1 is AJMP on even rows and ACALL on odd
// rows; e.g. 0x31 is row 3, odd, so ACALL.
const char *insn_format(uint8_t op) {
    const unsigned row = op >> 4, col = op & 0x0F;
    if (col == 1) return (row & 1) ? "2ACALL %p" : "2AJMP %p";
    if (col == 0) return kIrregular[row][0];
    // Column 1 never reaches the table, so columns 2-4 map to table columns 1-3.
    if (col <= 4) return kIrregular[row][col - 1];
    if (col == 5) return kRegular[row][0];
    // Columns 6-7 share the @Ri format and 8-F the Rn format; the register number comes from the
    // opcode's low bits during expansion.
    return kRegular[row][col <= 7 ? 1 : 2];
}

namespace {

std::string direct_name(uint8_t a) {
    // Only these SFRs get names; any other address, IRAM or not, prints as hex.
    switch (a) {
        case 0x81: return "SP";
        case 0x82: return "DPL";
        case 0x83: return "DPH";
        case 0x92: return "MPAGE";
        case 0xA0: return "P2";
        case 0xD0: return "PSW";
        case 0xE0: return "ACC";
        case 0xF0: return "B";
        default: break;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", a);
    return buf;
}

std::string bit_name(uint8_t bit) {
    static const char *const kPsw[8] = {"P", "PSW.1", "OV", "RS0", "RS1", "F0", "AC", "CY"};
    // Bit addresses D0-D7 are the PSW bits, named by flag.
    if ((bit & 0xF8) == 0xD0) return kPsw[bit & 7];
    char buf[16];
    // Bits below 0x80 sit in IRAM bytes 0x20-0x2F, eight per byte; e.g. bit 0x1B is byte 0x23, bit
    // 3. Higher bits belong to the SFR at the bit address with its low three bits cleared.
    if (bit < 0x80)
        std::snprintf(buf, sizeof buf, "0x%02X.%u", 0x20 + (bit >> 3), bit & 7);
    else
        std::snprintf(buf, sizeof buf, "%s.%u", direct_name(bit & 0xF8).c_str(), bit & 7);
    return buf;
}

std::string hex(unsigned v, int digits) {
    char buf[12];
    // The * takes the digit count as an argument, so hex(5, 4) gives 0x0005.
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

}  // namespace

// Taken from the same format digit the listing uses, so lengths and listings always agree.
unsigned insn_length(uint8_t opcode) { return static_cast<unsigned>(insn_format(opcode)[0] - '0'); }

// Reads *len bytes from code, so the caller must provide that many; *len is set before any operand
// is read.
std::string disassemble(const uint8_t *code, uint16_t pc, unsigned *len) {
    const uint8_t op = code[0];
    const char *f = insn_format(op);
    *len = static_cast<unsigned>(f[0] - '0');
    // Bytes past the instruction's length read as 0 instead of being fetched.
    const uint8_t b1 = *len > 1 ? code[1] : 0, b2 = *len > 2 ? code[2] : 0;
    // Relative and 11-bit targets are computed from the address after the instruction, where the
    // PC is once it has been fetched.
    const uint16_t next = static_cast<uint16_t>(pc + *len);
    std::string out;
    for (const char *p = f + 1; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        switch (*++p) {
            case 'd': out += direct_name(b1); break;
            case 'D': out += direct_name(b2); break;
            case '#': out += "#" + hex(b1, 2); break;
            case '$': out += "#" + hex(b2, 2); break;
            case 'b': out += bit_name(b1); break;
            case 'r':
                // The offset is always the last byte, which covers SJMP's byte 1 and JB or CJNE's
                // byte 2; e.g. a 2-byte SJMP at 0x0100 with offset 0xFE goes to 0x0102 - 2 =
                // 0x0100.
                out += hex(static_cast<uint16_t>(next + static_cast<int8_t>(code[*len - 1])), 4);
                break;
            case 'a': out += hex(static_cast<unsigned>((b1 << 8) | b2), 4); break;
            // Keeps the top five bits of next and takes target bits 8-10 from opcode bits 5-7;
            // e.g. 0x31 with b1 0x20 at 0x07FF gives next 0x0801 and target 0x0920.
            case 'p': out += hex((next & 0xF800u) | ((op & 0xE0u) << 3) | b1, 4); break;
            // @Ri takes the register from opcode bit 0, Rn from bits 0-2.
            case 'i': out += static_cast<char>('0' + (op & 1)); break;
            case 'n': out += static_cast<char>('0' + (op & 7)); break;
            default: out += '?'; break;
        }
    }
    return out;
}

}  // namespace vendlink::sim::cpu_diff
