// The pieces MdbDecoder builds its lines from (internal to sim/trace):
// formatting that never reads past the bytes it is given, and the text of
// each device family's commands and answers, one file per family.
//
// Every function appends to `out`.  A layout longer than the bytes that
// came shows what there is, "(short, 1 of 4 bytes: 00)"; bytes beyond a
// layout are shown too, "(+2 bytes: 01 02)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vendlink::sim::mdb_text {

// ---- formatting ----

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void appendf(std::string &out, const char *fmt, ...);
// "0B 0C"
void append_hex(std::string &out, const uint8_t *p, size_t n);
// Quoted ASCII; other bytes as '.'.
void append_text(std::string &out, const uint8_t *p, size_t n);
// Per-type values ("10 20 50 100"), the zeros of unused types at the end
// left out; "none" when all are zero.
void append_values(std::string &out, const uint8_t *p, size_t n);
// Multi-byte numbers on the bus are big-endian.
unsigned be16(const uint8_t *p);
unsigned long be32(const uint8_t *p);
// The bytes of p[used..n), if any.
void append_extra(std::string &out, const uint8_t *p, size_t n, size_t used);
// False (and the bytes there are shown) when n < want.
bool need(std::string &out, const uint8_t *p, size_t n, size_t want);

// Manufacturer (3), serial (12), model (12), software version (2): how
// every peripheral and the VMC tell who they are.
constexpr size_t kIdentityBytes = 29;
void append_identity(std::string &out, const uint8_t *p);

// File transport and diagnostics subcommands (0xFA-0xFF), shared by the
// EXPANSION command of every family; nullptr for others.
const char *ftl_name(uint8_t sub);
// "EXPANSION <name or sub 0xNN>" and the data after the subcommand.
void expansion_generic(std::string &out, const uint8_t *d, size_t n);

// ---- device families ----
// Commands: `off` is the command's offset in the address block (0-7), `d`
// and `n` the bytes between the command byte and the checksum.  Answers:
// `off` and `sub` are the command answered and its subcommand, `d` and `n`
// the answer without its checksum.

void changer_command(std::string &out, uint8_t off, const uint8_t *d, size_t n);
void changer_answer(std::string &out, uint8_t off, uint8_t sub, const uint8_t *d, size_t n);

void bill_command(std::string &out, uint8_t off, const uint8_t *d, size_t n);
void bill_answer(std::string &out, uint8_t off, uint8_t sub, const uint8_t *d, size_t n);

// A cashless device's answers open with their own response codes, so they
// need no command; the reader's level and the VMC's display set the length
// of some of them (0: not known yet), and once the 32-bit monetary format is
// enabled every amount both ways takes 4 bytes (`wide`).
struct CashlessView {
    uint8_t level = 0;
    uint8_t columns = 0;
    uint8_t rows = 0;
    bool wide = false;
};
void cashless_command(std::string &out, uint8_t off, const uint8_t *d, size_t n, bool wide);
void cashless_answer(std::string &out, const CashlessView &reader, const uint8_t *d, size_t n);

}  // namespace vendlink::sim::mdb_text
