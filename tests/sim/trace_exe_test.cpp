// Executive traces: the payment device's bytes and the VMC's answers
// straight into the trace monitor (no bus), checked against the lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/trace/exe_decoder.h"
#include "sim/trace/trace_monitor.h"

namespace vendlink::sim {
namespace {

// One byte of the payment device and the VMC's answer, timed as on a
// real bus: the answer 1 ms after the byte, the next byte 2.5 ms later.
class ExeWire {
public:
    ExeWire &byte(uint8_t b, std::optional<uint8_t> answer = uint8_t{0x00}, bool good_parity = true,
                  bool good_answer_parity = true) {
        put(LineDir::down, b, good_parity);
        now += bus_us(1000);
        if (answer) {
            put(LineDir::up, *answer, good_answer_parity);
        }
        now += bus_us(2500);
        return *this;
    }
    ExeWire &up(uint8_t b) {
        put(LineDir::up, b, true);
        return *this;
    }
    ExeWire &pause(uint64_t clocks) {
        now += clocks;
        return *this;
    }
    // A credit block, every byte answered 0x00.
    ExeWire &block(std::vector<uint8_t> data) {
        byte(0x38);
        for (uint8_t d : data) byte(d);
        return byte(0x39);
    }
    void put(LineDir dir, uint8_t b, bool good_parity) {
        const uint16_t value =
            good_parity ? exe_with_parity(b) : static_cast<uint16_t>(exe_with_parity(b) ^ 0x100);
        chars.push_back({dir, SerialChar{value, now, kBusBit9600}});
        now += char_clocks();
    }

    struct Char {
        LineDir dir;
        SerialChar c;
    };
    uint64_t now = bus_ms(1);
    std::vector<Char> chars;
};

std::vector<TraceLine> trace_lines(const ExeWire &wire) {
    TraceMonitor monitor(BusKind::executive);
    for (const auto &w : wire.chars) monitor.on_line_char(w.dir, w.c);
    monitor.flush();
    return monitor.take_lines();
}

std::vector<std::string> trace(const ExeWire &wire) {
    std::vector<std::string> out;
    for (const TraceLine &l : trace_lines(wire)) out.push_back(l.text);
    return out;
}

// Credit 1234 (0x04D2), scale factor 5, decimal point 2, exact change off.
const std::vector<uint8_t> kCredit1234 = {0x22, 0x2D, 0x24, 0x20, 0x25, 0x20, 0x24, 0x20};

struct ExeCase {
    const char *name;
    ExeWire wire;
    std::vector<std::string> lines;
};

std::vector<ExeCase> exe_cases() {
    std::vector<ExeCase> cases;
    auto add = [&](const char *name, ExeWire w, std::vector<std::string> lines) {
        cases.push_back({name, std::move(w), std::move(lines)});
    };
    add("status_ready", ExeWire().byte(0x31, 0x00),
        {"payment device -> VMC STATUS", "VMC -> payment device status 0x00"});
    add("status_inhibited", ExeWire().byte(0x31, 0x40),
        {"payment device -> VMC STATUS", "VMC -> payment device status 0x40 (inhibited)"});
    add("price", ExeWire().byte(0x32, 25),
        {"payment device -> VMC PRICE", "VMC -> payment device price 25"});
    add("price_highest", ExeWire().byte(0x32, 250),
        {"payment device -> VMC PRICE", "VMC -> payment device price 250"});
    add("no_selection", ExeWire().byte(0x32, 0xFE),
        {"payment device -> VMC PRICE", "VMC -> payment device no selection"});
    add("no_selection_other_code", ExeWire().byte(0x32, 0xFB),
        {"payment device -> VMC PRICE", "VMC -> payment device no selection (0xFB)"});
    add("vend_succeeded", ExeWire().byte(0x33, 0x00),
        {"payment device -> VMC VEND", "VMC -> payment device vend succeeded"});
    add("vend_failed", ExeWire().byte(0x33, 0x80),
        {"payment device -> VMC VEND", "VMC -> payment device vend failed"});
    add("vend_other_answer", ExeWire().byte(0x33, 0x12),
        {"payment device -> VMC VEND", "VMC -> payment device vend answer 0x12"});
    // The vend answer comes when the vend is over, seconds later.
    add("vend_late_answer", ExeWire().byte(0x33, std::nullopt).pause(bus_ms(2000)).up(0x00),
        {"payment device -> VMC VEND", "VMC -> payment device vend succeeded"});
    add("credit_block", ExeWire().block(kCredit1234),
        {"payment device -> VMC CREDIT 1234, scale 5, 2 decimals, exact change off",
         "VMC -> payment device ACK"});
    add("credit_block_exact_change",
        ExeWire().block({0x2F, 0x2F, 0x2F, 0x2F, 0x21, 0x20, 0x21, 0x21}),
        {"payment device -> VMC CREDIT 65535, scale 1, 0 decimals, exact change on",
         "VMC -> payment device ACK"});
    add("credit_block_bad_decimal_code",
        ExeWire().block({0x20, 0x20, 0x20, 0x20, 0x21, 0x20, 0x26, 0x20}),
        {"payment device -> VMC CREDIT 0, scale 1, decimal code 0x6, exact change off",
         "VMC -> payment device ACK"});
    add("credit_block_short", ExeWire().block({0x22, 0x2D, 0x24}),
        {"payment device -> VMC credit block with 3 data bytes: 22 2D 24",
         "VMC -> payment device ACK"});
    add("credit_block_cut_by_a_command",
        ExeWire().byte(0x38).byte(0x22).byte(0x2D).byte(0x31, 0x00),
        {"payment device -> VMC incomplete credit block, 2 data bytes: 22 2D",
         "payment device -> VMC STATUS", "VMC -> payment device status 0x00"});
    add("credit_block_open_at_the_end", ExeWire().byte(0x38).byte(0x22),
        {"payment device -> VMC incomplete credit block, 1 data bytes: 22"});
    {
        // The VMC refuses the third data byte once; the master repeats it.
        ExeWire w;
        w.byte(0x38).byte(0x22).byte(0x2D).byte(0x24, 0xFF).byte(0x24);
        for (size_t i = 3; i < kCredit1234.size(); ++i) w.byte(kCredit1234[i]);
        w.byte(0x39);
        add("credit_block_with_pnak", w,
            {"VMC -> payment device PNAK",
             "payment device -> VMC CREDIT 1234, scale 5, 2 decimals, exact change off",
             "VMC -> payment device ACK"});
    }
    {
        // The closing byte refused and repeated: one block, one line.
        ExeWire w;
        w.byte(0x38);
        for (uint8_t d : kCredit1234) w.byte(d);
        w.byte(0x39, 0xFF).byte(0x39);
        add("credit_block_end_repeated", w,
            {"VMC -> payment device PNAK",
             "payment device -> VMC CREDIT 1234, scale 5, 2 decimals, exact change off",
             "VMC -> payment device ACK"});
    }
    add("pnak_and_repeat", ExeWire().byte(0x31, 0xFF).byte(0x31, 0x00),
        {"payment device -> VMC STATUS", "VMC -> payment device PNAK",
         "payment device -> VMC STATUS", "VMC -> payment device status 0x00"});
    add("down_parity_error", ExeWire().byte(0x31, 0xFF, false).byte(0x31, 0x00),
        {"payment device -> VMC 0x31 [parity error]", "VMC -> payment device PNAK",
         "payment device -> VMC STATUS", "VMC -> payment device status 0x00"});
    add("up_parity_error", ExeWire().byte(0x31, 0x00, true, false),
        {"payment device -> VMC STATUS", "VMC -> payment device status 0x00 [parity error]"});
    {
        // A data byte with a parity error inside a block is not taken.
        ExeWire w;
        w.byte(0x38).byte(0x22).byte(0x2D, 0xFF, false).byte(0x2D);
        for (size_t i = 2; i < kCredit1234.size(); ++i) w.byte(kCredit1234[i]);
        w.byte(0x39);
        add("parity_error_inside_block", w,
            {"payment device -> VMC 0x2D [parity error]", "VMC -> payment device PNAK",
             "payment device -> VMC CREDIT 1234, scale 5, 2 decimals, exact change off",
             "VMC -> payment device ACK"});
    }
    add("no_answer", ExeWire().byte(0x31, std::nullopt).byte(0x31, 0x00),
        {"payment device -> VMC STATUS", "VMC -> payment device no answer to 0x31",
         "payment device -> VMC STATUS", "VMC -> payment device status 0x00"});
    add("other_command", ExeWire().byte(0x34, 0x00),
        {"payment device -> VMC command 0x34", "VMC -> payment device ACK"});
    add("not_a_vmc_byte", ExeWire().byte(0x41, std::nullopt).byte(0x31, 0x00),
        {"payment device -> VMC 0x41 (not a VMC byte)", "payment device -> VMC STATUS",
         "VMC -> payment device status 0x00"});
    add("data_outside_block", ExeWire().byte(0x25, 0x00),
        {"payment device -> VMC data 0x25 outside a credit block", "VMC -> payment device ACK"});
    add("block_end_without_start", ExeWire().byte(0x39, 0x00),
        {"payment device -> VMC credit block end without start", "VMC -> payment device ACK"});
    add("unexpected_answer", ExeWire().up(0x00), {"VMC -> payment device unexpected 0x00"});
    return cases;
}

TEST(ExeTrace, LinesForEachExchange) {
    for (const ExeCase &c : exe_cases()) EXPECT_EQ(trace(c.wire), c.lines) << c.name;
}

TEST(ExeTrace, ABlockLineCarriesTheClockOfItsFirstByte) {
    ExeWire wire;
    wire.now = bus_ms(10);
    wire.block(kCredit1234);
    const std::vector<TraceLine> lines = trace_lines(wire);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].clock, bus_ms(10));
    // The answer to 0x39, the tenth byte.
    const uint64_t per_byte = 2 * char_clocks() + bus_us(3500);
    EXPECT_EQ(lines[1].clock, bus_ms(10) + 9 * per_byte + char_clocks() + bus_us(1000));
    EXPECT_EQ(
        format_trace_line(lines[0]),
        "    10.000 ms  payment device -> VMC CREDIT 1234, scale 5, 2 decimals, exact change off");
}

TEST(ExeTrace, BreaksAndCollisionsAreNoted) {
    TraceMonitor monitor(BusKind::executive);
    monitor.on_line_break(bus_ms(1), bus_ms(1) + bus_us(1500));
    monitor.on_collision(LineDir::up, bus_ms(5));
    const std::vector<TraceLine> lines = monitor.take_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "payment device line in break for 1.500 ms");
    EXPECT_EQ(lines[0].clock, bus_ms(1));
    EXPECT_EQ(lines[1].text, "collision on the VMC's line");
}

TEST(ExeTrace, ParityBitIsEven) {
    EXPECT_EQ(exe_with_parity(0x31), 0x131);  // three ones: the ninth makes four
    EXPECT_EQ(exe_with_parity(0x33), 0x033);
    EXPECT_EQ(exe_with_parity(0x00), 0x000);
    EXPECT_EQ(exe_with_parity(0xFF), 0x0FF);
    EXPECT_EQ(exe_with_parity(0x80), 0x180);
}

TEST(ExeTrace, RandomBytesNeverBreakTheDecoder) {
    uint32_t seed = 99;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    ExeWire wire;
    for (int i = 0; i < 20000; ++i) {
        const uint32_t r = next();
        wire.put((r & 1) ? LineDir::up : LineDir::down, static_cast<uint8_t>(r >> 8),
                 (r & 0x30) != 0);
    }
    const std::vector<TraceLine> lines = trace_lines(wire);
    EXPECT_GT(lines.size(), 1000u);
    for (const TraceLine &l : lines) EXPECT_FALSE(l.text.empty());
}

}  // namespace
}  // namespace vendlink::sim
