// Intel HEX loader for 8051 program images (what SDCC writes as .ihx):
// data records (type 00) into a 64 KB image, end at the end-of-file record
// (type 01).  Every record's checksum is checked; bad input gives an error
// message and leaves the image untouched.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vendlink::sim::mcs51 {

struct IhexResult {
    bool ok = false;
    std::string error;    // with the line number, when !ok
    size_t bytes = 0;     // data bytes loaded
    uint16_t lowest = 0;  // lowest and highest address written (if bytes > 0)
    uint16_t highest = 0;
};

IhexResult parse_ihex(std::string_view text, std::span<uint8_t, 65536> image);
IhexResult load_ihex_file(const std::string &path, std::span<uint8_t, 65536> image);

}  // namespace vendlink::sim::mcs51
