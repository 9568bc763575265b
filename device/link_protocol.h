// The link between the library and the interface firmware: packet layouts
// of the link commands and the host-side command sequences.  Every command
// is sent on a handle of its own, opened and closed around it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vendlink.h"

namespace vendlink::link {

// Reload value of the firmware's answer timer for a time-out of `ms`: the
// timer counts 4000 a millisecond up to 0x10000, so R = 0xFFFF - 4000 n for
// n up to 16; longer time-outs get the longest the timer has (R = 0,
// 65536 counts, 16.384 ms).
uint16_t answer_timer_reload(uint32_t ms);

// The firmware's own slave end-of-message reload (0xE0BF: 8001 counts of
// the 4 MHz clock, 2.0 ms), in force until a timer command changes it.
constexpr uint16_t kDefaultEomReload = 0xE0BF;

// [4, E >> 8, E & 0xFF, R >> 8, R & 0xFF]: the answer time-out R, and the
// slave end-of-message reload E the box has now.  The command sets both:
// sending 0 for E (the original packet) made a slave role beside the
// master wait 16.4 ms of silence after every message, far beyond the 5 ms
// in which MDB wants an answer.
std::array<uint8_t, 5> set_timer_packet(uint32_t answer_timeout_ms,
                                        uint16_t eom_reload = kDefaultEomReload);
std::array<uint8_t, 2> select_mode_packet(uint8_t mode);
std::array<uint8_t, 3> stop_packet(uint8_t mode);

// 8-bit sum of the bytes: the MDB checksum.
uint8_t mdb_checksum(const uint8_t *bytes, size_t length);

// Pipe pair of each mode (OUT pipe; the IN pipe is the OUT pipe + 7).
uint32_t data_pipe(uint8_t mode);

// Opens `index` plainly, writes `packet` on pipe 0, closes.
bool send_command(uint32_t index, const uint8_t *packet, size_t length);
// The same, then reads the reply on pipe 7 into `reply` (64 bytes).
bool send_command_with_reply(uint32_t index, const uint8_t *packet, size_t length, uint8_t *reply,
                             uint32_t *reply_length);

}  // namespace vendlink::link
