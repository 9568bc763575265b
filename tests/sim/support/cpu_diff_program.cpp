/*
 * Lays a Program out into a code image, writes the image as Intel HEX and prints a listing.
 * Assembler::run first adds up each item's instruction sizes to place the items back to back from
 * address 0 and to find the stop address. It then emits each item's code and its blocks at their
 * fixed addresses, patching branch and address operands through resolve, and ends with the SJMP $
 * at the stop address. A used_ bitmap marks every byte written, so overlapping code fails the
 * layout and the HEX writer can skip untouched lines. The listing walks the same items and blocks,
 * disassembling the image bytes.
 */
#include "cpu_diff_program.h"

#include <cstdio>

namespace vendlink::sim::cpu_diff {

namespace {

std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
    return buf;
}

size_t code_size(const std::vector<Insn> &code) {
    size_t n = 0;
    for (const Insn &i : code) n += i.bytes.size();
    return n;
}

class Assembler {
public:
    explicit Assembler(const Program &p) : p_(p) {}

    Image run() {
        Image img;
        img.code.assign(kImageSize, 0);
        used_.assign(kImageSize, false);
        // The body: items one after the other from address 0.
        unsigned addr = 0;
        for (const Item &item : p_.items) {
            img.item_addr.push_back(static_cast<uint16_t>(addr));
            addr += static_cast<unsigned>(code_size(item.code));
        }
        // The +2 leaves room for the two-byte SJMP $: a body whose last item ends at 0x05FE still
        // fits, since 0x05FE + 2 is not above 0x0600.
        if (addr + 2 > kBodyLimit) return fail(img, "the body runs past 0x" + hex4(kBodyLimit));
        img.stop = static_cast<uint16_t>(addr);
        // These are set only once every item address is known, because resolve reads them to place
        // forward references to later items.
        addr_ = &img.item_addr;
        stop_ = img.stop;
        for (size_t n = 0; n < p_.items.size(); ++n) {
            const Item &item = p_.items[n];
            if (!emit(img, n, item.code, img.item_addr[n])) return img;
            for (const Block &b : item.blocks)
                if (!emit(img, n, b.code, b.addr)) return img;
        }
        // The final SJMP $ (0x80 0xFE, a relative jump of -2 onto itself) goes through emit so its
        // two bytes are marked used and checked for overlap; it has no fix, so its owner index is
        // never resolved.
        if (!emit(img, p_.items.size(), {Insn{{0x80, 0xFE}, Insn::Fix::none, {}}}, img.stop))
            return img;
        img.used = used_;
        img.ok = true;
        return img;
    }

private:
    static Image &fail(Image &img, const std::string &why) {
        img.ok = false;
        img.error = why;
        return img;
    }

    // Items are searched from the one after the owner on, so a branch never
    // goes back, whatever ids the items around it have.
    uint16_t resolve(size_t owner, const Ref &r) const {
        // A block ref indexes the owner's own blocks; the offset is added afterwards and the cast
        // wraps the sum to 16 bits.
        if (r.kind == Ref::block)
            return static_cast<uint16_t>(p_.items[owner].blocks[static_cast<size_t>(r.index)].addr +
                                         r.offset);
        // The >= test means that when the shrinker has removed the target item, the branch lands
        // on the next surviving item instead, e.g. a ref to id 7 with ids 5 and 9 after the owner
        // goes to id 9.
        for (size_t n = owner + 1; n < p_.items.size(); ++n)
            if (p_.items[n].id >= r.index) return static_cast<uint16_t>((*addr_)[n] + r.offset);
        return static_cast<uint16_t>(stop_ + r.offset);
    }

    // Patches a copy of each instruction's bytes, so the Program itself is never changed; on any
    // failure the error is recorded in img and false is returned.
    bool emit(Image &img, size_t owner, const std::vector<Insn> &code, unsigned at) {
        for (const Insn &insn : code) {
            std::vector<uint8_t> b = insn.bytes;
            const unsigned next = at + static_cast<unsigned>(b.size());
            // The whole instruction must fit in the image before any of its bytes is written.
            if (next > kImageSize) {
                fail(img, "code at 0x" + hex4(at) + " runs past the image");
                return false;
            }
            if (insn.fix != Insn::Fix::none) {
                const uint16_t to = resolve(owner, insn.to);
                switch (insn.fix) {
                    case Insn::Fix::rel: {
                        // The offset counts from the address after the instruction, as the 8051
                        // does: a branch ending at 0x0102 to 0x0110 gets 0x0E.
                        const int rel = static_cast<int>(to) - static_cast<int>(next);
                        if (rel < -128 || rel > 127) {
                            fail(img, "branch at 0x" + hex4(at) + " to 0x" + hex4(to) +
                                          " is out of range");
                            return false;
                        }
                        // The offset is always the last byte, so one patch serves two- and
                        // three-byte branches alike.
                        b.back() = static_cast<uint8_t>(rel);
                        break;
                    }
                    case Insn::Fix::addr16:
                        // High byte first, the 8051's order for 16-bit operands.
                        b[1] = static_cast<uint8_t>(to >> 8);
                        b[2] = static_cast<uint8_t>(to);
                        break;
                    case Insn::Fix::addr11:
                        // AJMP/ACALL keep bits 15-11 of the PC after the instruction, so the
                        // target must share them: next 0x0802 with target 0x07F0 fails.
                        if ((next & 0xF800u) != (to & 0xF800u)) {
                            fail(img, "AJMP/ACALL at 0x" + hex4(at) + " to 0x" + hex4(to) +
                                          " leaves its 2 KB page");
                            return false;
                        }
                        // Target bits 10-8 go into opcode bits 7-5 and the opcode's low bits are
                        // kept: target 0x0523 with AJMP's 0x01 gives 0xA1 0x23.
                        b[0] = static_cast<uint8_t>(((to >> 3) & 0xE0) | (b[0] & 0x1F));
                        b[1] = static_cast<uint8_t>(to);
                        break;
                    case Insn::Fix::none: break;
                }
            }
            for (uint8_t v : b) {
                // The check is per byte, so a block placed over the body or over another block is
                // rejected at the first shared address.
                if (used_[at]) {
                    fail(img, "two pieces of code overlap at 0x" + hex4(at));
                    return false;
                }
                used_[at] = true;
                img.code[at++] = v;
            }
        }
        return true;
    }

    const Program &p_;
    std::vector<bool> used_;
    const std::vector<uint16_t> *addr_ = nullptr;
    uint16_t stop_ = 0;
};

// Instructions are disassembled; data (an "instruction" longer than any
// opcode) shows its first bytes.
void list_code(std::string &out, const Image &img, unsigned at, const std::vector<Insn> &code,
               const char *indent) {
    char line[160];
    for (const Insn &insn : code) {
        const unsigned size = static_cast<unsigned>(insn.bytes.size());
        int n = std::snprintf(line, sizeof line, "%s%04X ", indent, at);
        // Entries longer than three bytes are data rows: at most the first 16 bytes are printed,
        // then the size.
        if (size > 3) {
            for (unsigned k = 0; k < 16 && k < size; ++k)
                n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %02X",
                                   img.code[at + k]);
            std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                          " ... (%u bytes of data)\n", size);
            out += line;
            at += size;
            continue;
        }
        // Steps by the length disassemble reports, so every byte of the entry is listed even when
        // that length differs from the entry's own size.
        for (unsigned end = at + size; at < end;) {
            unsigned len = 1;
            const std::string text =
                disassemble(img.code.data() + at, static_cast<uint16_t>(at), &len);
            n = std::snprintf(line, sizeof line, "%s%04X ", indent, at);
            for (unsigned k = 0; k < 3; ++k)
                n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                                   k < len ? " %02X" : "   ", img.code[(at + k) % kImageSize]);
            std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "   %s\n", text.c_str());
            out += line;
            at += len;
        }
    }
}

}  // namespace

Image assemble(const Program &program) { return Assembler(program).run(); }

std::string to_ihex(const Image &image) {
    std::string out;
    char line[64];
    for (unsigned addr = 0; addr < image.code.size(); addr += 16) {
        bool any = false;
        for (unsigned k = 0; k < 16 && addr + k < image.used.size(); ++k)
            any |= image.used[addr + k];
        // A 16-byte line with no used byte is skipped, but a line with any used byte is written
        // whole, unused bytes included.
        if (!any) continue;
        // Each record holds 16 bytes of type 00; the checksum is the two's complement of the sum
        // of the count, both address bytes and the data, e.g. the count 0x10 plus 0x01 and 0x20
        // for address 0x0120.
        unsigned sum = 16 + (addr >> 8) + (addr & 0xFF);
        int n = std::snprintf(line, sizeof line, ":10%04X00", addr);
        for (unsigned k = 0; k < 16; ++k) {
            sum += image.code[addr + k];
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02X",
                               image.code[addr + k]);
        }
        std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02X\n", (-sum) & 0xFF);
        out += line;
    }
    // The end-of-file record.
    out += ":00000001FF\n";
    return out;
}

std::string listing(const Program &program, const Image &image) {
    std::string out;
    char line[160];
    for (size_t n = 0; n < program.items.size(); ++n) {
        const Item &item = program.items[n];
        std::snprintf(line, sizeof line, "; item %d: %s\n", item.id, item.what.c_str());
        out += line;
        list_code(out, image, image.item_addr[n], item.code, "  ");
        for (const Block &b : item.blocks) {
            std::snprintf(line, sizeof line, "    ; block at %04X\n", b.addr);
            out += line;
            list_code(out, image, b.addr, b.code, "    ");
        }
    }
    // The stop line is printed here because the final SJMP $ belongs to no item.
    std::snprintf(line, sizeof line, "; end\n  %04X  80 FE      SJMP $\n", image.stop);
    out += line;
    return out;
}

}  // namespace vendlink::sim::cpu_diff
