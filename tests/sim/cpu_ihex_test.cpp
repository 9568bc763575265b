// The Intel HEX loader: good files load, bad ones give a clear error and
// leave the image untouched.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/mcs51/ihex.h"

namespace vendlink::sim::mcs51 {
namespace {

// A 64 KiB image pre-filled with 0xEE, so bytes the loader never wrote stand out. `span()` gives
// the fixed-extent view that `parse_ihex` takes.
struct Image {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(65536, 0xEE);
    std::span<uint8_t, 65536> span() { return std::span<uint8_t, 65536>(bytes.data(), 65536); }
};

// A CRLF ending and a blank line are tolerated. Three bytes at 0000 and two at FFFE give `bytes` 5
// and a `lowest`/`highest` range of 0000 to FFFF. Bytes 3 and 0x10 stay 0xEE, so nothing past the
// end record is stored.
TEST(CpuIhex, LoadsDataRecordsUpToTheEndRecord) {
    Image img;
    const IhexResult r = parse_ihex(
        ":03000000020006F5\r\n"
        "\n"
        ":02FFFE00ABCD89\n"
        ":00000001FF\n"
        ":0300100001020300\n",  // after the end record: ignored
        img.span());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.bytes, 5u);
    EXPECT_EQ(r.lowest, 0x0000);
    EXPECT_EQ(r.highest, 0xFFFF);
    EXPECT_EQ(img.bytes[0], 0x02);
    EXPECT_EQ(img.bytes[2], 0x06);
    EXPECT_EQ(img.bytes[3], 0xEE);
    EXPECT_EQ(img.bytes[0xFFFE], 0xAB);
    EXPECT_EQ(img.bytes[0xFFFF], 0xCD);
    EXPECT_EQ(img.bytes[0x10], 0xEE);
}

// Each text fails for one reason, and the error must name it. The missing end-record case has a
// valid data record at 0000, yet bytes 0 and 1 stay 0xEE, so no byte is stored until the whole
// text has passed.
TEST(CpuIhex, BadInputGivesAnErrorAndLeavesTheImage) {
    const struct {
        const char *text, *error;
    } cases[] = {
        {":03000000020006F6\n:00000001FF\n", "checksum"},
        {":0300000002000G F5\n:00000001FF\n", "hex digit"},
        {"03000000020006F5\n:00000001FF\n", "':'"},
        {":04000000020006F5\n:00000001FF\n", "byte count"},
        {":03000000020006F5\n", "end-of-file"},
        {"", "end-of-file"},
        {":03FFFF00020006F7\n:00000001FF\n", "past 0xFFFF"},
        {":020000040000FA\n:00000001FF\n", "record type"},
        {":0300\n", "too short"},
        {":030000000200060\n", "odd"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.text);
        Image img;
        const IhexResult r = parse_ihex(t.text, img.span());
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(t.error), std::string::npos) << r.error;
        EXPECT_EQ(img.bytes[0], 0xEE);
        EXPECT_EQ(img.bytes[1], 0xEE);
    }
}

TEST(CpuIhex, FileErrors) {
    Image img;
    IhexResult r = load_ihex_file("/nonexistent/dir/x.ihx", img.span());
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("cannot open"), std::string::npos);

    // `mkstemp` replaces the XXXXXX in place, and `path` then holds the real name the error must
    // quote.
    char path[] = "/tmp/cpu_ihex_testXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    std::fputs(":0100200042 9D\n", f);  // a space inside a record
    std::fclose(f);
    r = load_ihex_file(path, img.span());
    // The file is removed before the checks, so a failing expectation leaves no stray file behind.
    std::remove(path);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(path), std::string::npos) << r.error;
}

}  // namespace
}  // namespace vendlink::sim::mcs51
