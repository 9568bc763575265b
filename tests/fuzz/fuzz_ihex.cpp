// The Intel HEX loader (parse_ihex), which reads the program files a user
// gives vendbox.
//
// Input: the file's text.
// Checks: bad input leaves the image exactly as it was and says where it
// went wrong; good input changes nothing outside the addresses it reports
// and counts no more bytes than it can have written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "sim/mcs51/ihex.h"

using namespace vendlink::sim::mcs51;

namespace {

constexpr uint8_t kFill = 0xEE;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A new image each time: nothing carries over from the input before.
    std::vector<uint8_t> image(65536, kFill);
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const IhexResult r = parse_ihex(text, std::span<uint8_t, 65536>(image.data(), 65536));
    if (!r.ok) {
        FUZZ_CHECK(r.error.rfind("line ", 0) == 0);
        FUZZ_CHECK(std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == kFill; }));
        return 0;
    }
    FUZZ_CHECK(r.error.empty());
    if (r.bytes == 0) {
        FUZZ_CHECK(std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == kFill; }));
        return 0;
    }
    FUZZ_CHECK(r.lowest <= r.highest);
    // Records may overlap, so the count may exceed the span, never the text.
    FUZZ_CHECK(r.bytes <= size / 2);
    FUZZ_CHECK(std::all_of(image.begin(), image.begin() + r.lowest, [](uint8_t b) { return b == kFill; }));
    FUZZ_CHECK(std::all_of(image.begin() + r.highest + 1, image.end(), [](uint8_t b) { return b == kFill; }));
    return 0;
}
