// MDB traces: characters straight into the framer and the trace monitor
// (no bus), checked against the messages and lines they must give.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/trace/mdb_decoder.h"
#include "sim/trace/mdb_framer.h"
#include "sim/trace/trace_monitor.h"

namespace vendlink::sim {
namespace {

struct WireChar {
    LineDir dir;
    SerialChar c;
};

// Characters as a bus would carry them: back to back at 9600 baud within
// a block, with the pauses the script asks for between blocks.
class Wire {
public:
    // A controller's command: mode bit on the first byte, then the checksum.
    Wire &command(std::vector<uint8_t> bytes, bool good_checksum = true) {
        // The final byte is mdb_checksum of everything before it, plus one when a bad checksum is
        // asked for. The cast wraps it to 8 bits. For the command {0x0B} the good checksum is 0x0B
        // and the bad one 0x0C, as the bad_command_checksum case expects.
        bytes.push_back(static_cast<uint8_t>(mdb_checksum(bytes.data(), bytes.size()) +
                                             (good_checksum ? 0 : 1)));
        // Only the first byte, the address, carries the mode bit; that is how the framer sees
        // where a controller's message starts.
        for (size_t i = 0; i < bytes.size(); ++i) put(LineDir::down, bytes[i], i == 0);
        // The 1 ms gap after the command puts the next block later on the clock, so every expected
        // clock in the tests below counts it.
        return pause(bus_us(1000));
    }
    // A peripheral's answer: the checksum, with the mode bit, ends it.
    Wire &answer(std::vector<uint8_t> bytes, bool good_checksum = true) {
        bytes.push_back(static_cast<uint8_t>(mdb_checksum(bytes.data(), bytes.size()) +
                                             (good_checksum ? 0 : 1)));
        // On the peripheral's side the mode bit goes on the last byte only, the checksum; the
        // framer takes that mark as the end of the answer.
        for (size_t i = 0; i < bytes.size(); ++i) put(LineDir::up, bytes[i], i + 1 == bytes.size());
        return pause(bus_us(1000));
    }
    // A single mode-bit character with no checksum, as a peripheral sends ACK or NAK.
    Wire &peripheral_lone(uint8_t b) {
        put(LineDir::up, b, true);
        return pause(bus_us(1000));
    }
    // A controller's lone byte has no mode bit, so only silence can end it; the 3 ms pause is the
    // gap that splits blocks in SilenceEndsAControllersMessage.
    Wire &controller_lone(uint8_t b) {
        put(LineDir::down, b, false);
        return pause(bus_us(3000));
    }
    // Stores the byte as a 9-bit character (0x100 for the mode bit), stamped with the current
    // clock, then moves the clock on by one character time. Back-to-back puts therefore leave no
    // idle time: seven puts from 1 ms end at 1 ms + 7 * char_clocks().
    Wire &put(LineDir dir, uint8_t byte, bool ninth) {
        chars.push_back(
            {dir, SerialChar{static_cast<uint16_t>(byte | (ninth ? 0x100 : 0)), now, kBusBit9600}});
        now += char_clocks();
        return *this;
    }
    // Adds idle line time only; no character is recorded.
    Wire &pause(uint64_t clocks) {
        now += clocks;
        return *this;
    }

    // For any sink with on_char(dir, c), such as MdbFramer; the characters go out in the order
    // they were put.
    template <typename Sink>
    void feed(Sink &sink) const {
        for (const WireChar &w : chars) sink.on_char(w.dir, w.c);
    }
    // TraceMonitor takes characters through on_line_char instead. This exact-type overload wins
    // over the template for a monitor argument.
    void feed(TraceMonitor &m) const {
        for (const WireChar &w : chars) m.on_line_char(w.dir, w.c);
    }

    // Starts at 1 ms, so a first message's start_clock is bus_ms(1) and formatted lines begin at
    // "1.000 ms".
    uint64_t now = bus_ms(1);
    std::vector<WireChar> chars;
};

// Collects every message the framer emits through its callback. The final flush() closes whatever
// is still open, such as a message waiting for silence to end it.
std::vector<MdbMessage> frame(const Wire &wire) {
    std::vector<MdbMessage> out;
    MdbFramer framer([&](const MdbMessage &m) { out.push_back(m); });
    wire.feed(framer);
    framer.flush();
    return out;
}

// Flushes first, so a message still open at the end of the wire also gives its line; only the text
// of each line is kept.
std::vector<std::string> texts(TraceMonitor &monitor) {
    monitor.flush();
    std::vector<std::string> out;
    for (const TraceLine &l : monitor.take_lines()) out.push_back(l.text);
    return out;
}

// A fresh MDB monitor per call, so no address or command context carries over between wires.
std::vector<std::string> trace(const Wire &wire) {
    TraceMonitor monitor(BusKind::mdb);
    wire.feed(monitor);
    return texts(monitor);
}

// Lays out a 29-byte identity block: 3 manufacturer bytes, 12 serial, 12 model, then the version
// big-endian (0x0102 gives 0x01 0x02). Exactly these counts are copied, not up to a NUL. The
// 13-character model "VMC MODEL 1  " therefore loses its last space, and the expected line shows
// "VMC MODEL 1 ".
std::vector<uint8_t> identity(const char *manufacturer, const char *serial, const char *model,
                              uint16_t version) {
    std::vector<uint8_t> v(manufacturer, manufacturer + 3);
    v.insert(v.end(), serial, serial + 12);
    v.insert(v.end(), model, model + 12);
    v.push_back(static_cast<uint8_t>(version >> 8));
    v.push_back(static_cast<uint8_t>(version));
    return v;
}

// Appends b to a copy of a; it builds blocks such as an identity followed by its feature bytes.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Pads with zeros (or cuts) to n bytes, giving SETUP and status answers their full length. The
// expected lines show that zero credit entries at the end are not listed.
std::vector<uint8_t> padded(std::vector<uint8_t> v, size_t n) {
    v.resize(n, 0);
    return v;
}

// ---- one exchange per row: the command's line and the answer's ----

struct ExchangeCase {
    // The test name, also used as the gtest instance name.
    const char *name;
    std::vector<uint8_t> command;                // without checksum
    std::optional<std::vector<uint8_t>> answer;  // without checksum; empty: lone ACK; none: silence
    // The line the command alone must give.
    const char *command_line;
    // nullptr when the row expects no line for the answer.
    const char *answer_line;
};

// The four bytes after the identity are the feature field, read as 0x00000003 in the expected
// IDENTIFICATION line.
const std::vector<uint8_t> kChangerId =
    cat(identity("ABC", "000000000001", "CHANGER-3000", 0x0102), {0, 0, 0, 3});
const std::vector<uint8_t> kBillId =
    cat(identity("XYZ", "123456789012", "NOTE READER ", 0x0200), {0, 0, 0, 1});
// Identity without a feature field; it travels inside the cashless REQUEST ID command, not in an
// answer.
const std::vector<uint8_t> kVmcId = identity("VND", "SN0000000042", "VMC MODEL 1  ", 0x0100);

// Each row is decoded as one exchange. The numbers in the expected lines follow from the bytes.
// DISPENSE 0x23 is read as "2 of type 3" (count in the high nibble, type in the low). 0x01 0xF4 is
// funds 500, and 0x01 0x00 is the price 256. Address 0x21 shows as "peripheral 0x20 command 1":
// address in the upper bits, command in the low three. Rows whose answer is nullopt also check how
// short or unknown commands are shown.
const ExchangeCase kExchanges[] = {
    // coin changer
    {"changer_reset", {0x08}, std::vector<uint8_t>{}, "VMC -> changer RESET", "changer -> VMC ACK"},
    {"changer_setup",
     {0x09},
     padded({0x02, 0x19, 0x78, 0x01, 0x02, 0x00, 0x0F, 0x0A, 0x14, 0x32, 0x64}, 23),
     "VMC -> changer SETUP",
     "changer -> VMC SETUP: level 2, country 0x1978, scaling 1, 2 decimals, routing 0x000F, "
     "credits 10 20 50 100"},
    {"changer_tube_status",
     {0x0A},
     padded({0x00, 0x00, 0x03, 0x01}, 18),
     "VMC -> changer TUBE STATUS",
     "changer -> VMC TUBE STATUS: full 0x0000, counts 3 1"},
    {"changer_poll_nothing",
     {0x0B},
     std::vector<uint8_t>{},
     "VMC -> changer POLL",
     "changer -> VMC ACK"},
    {"changer_poll_deposit",
     {0x0B},
     std::vector<uint8_t>{0x42, 0x00},
     "VMC -> changer POLL",
     "changer -> VMC coins deposited: type 2 to cash box (tube count 0)"},
    {"changer_poll_two_coins",
     {0x0B},
     std::vector<uint8_t>{0x41, 0x05, 0x52, 0x03},
     "VMC -> changer POLL",
     "changer -> VMC coins deposited: type 1 to cash box (tube count 5); coins deposited: type 2 "
     "to tubes (tube count 3)"},
    {"changer_poll_reset",
     {0x0B},
     std::vector<uint8_t>{0x0B},
     "VMC -> changer POLL",
     "changer -> VMC changer was reset"},
    {"changer_poll_mixed",
     {0x0B},
     std::vector<uint8_t>{0xA3, 0x07, 0x21, 0x01, 0x73, 0x02, 0x0E},
     "VMC -> changer POLL",
     "changer -> VMC coins dispensed manually: 2 of type 3 (tube count 7); slugs: 1; escrow "
     "request; coins deposited: type 3 rejected (tube count 2); status 0x0E"},
    {"changer_coin_type",
     {0x0C, 0xFF, 0xFF, 0x00, 0x03},
     std::vector<uint8_t>{},
     "VMC -> changer COIN TYPE enable 0xFFFF, manual dispense 0x0003",
     "changer -> VMC ACK"},
    {"changer_dispense",
     {0x0D, 0x23},
     std::vector<uint8_t>{},
     "VMC -> changer DISPENSE 2 of type 3",
     "changer -> VMC ACK"},
    {"changer_identification",
     {0x0F, 0x00},
     kChangerId,
     "VMC -> changer EXPANSION IDENTIFICATION",
     "changer -> VMC IDENTIFICATION: manufacturer \"ABC\", serial \"000000000001\", model "
     "\"CHANGER-3000\", version 0x0102, features 0x00000003"},
    {"changer_feature_enable",
     {0x0F, 0x01, 0x00, 0x00, 0x00, 0x03},
     std::vector<uint8_t>{},
     "VMC -> changer EXPANSION FEATURE ENABLE 0x00000003",
     "changer -> VMC ACK"},
    {"changer_alternative_payout",
     {0x0F, 0x02, 25},
     std::vector<uint8_t>{},
     "VMC -> changer EXPANSION ALTERNATIVE PAYOUT value 25",
     "changer -> VMC ACK"},
    {"changer_payout_status",
     {0x0F, 0x03},
     padded({2, 0, 1}, 16),
     "VMC -> changer EXPANSION PAYOUT STATUS",
     "changer -> VMC PAYOUT STATUS: paid 2 0 1"},
    {"changer_payout_value",
     {0x0F, 0x04},
     std::vector<uint8_t>{12},
     "VMC -> changer EXPANSION PAYOUT VALUE POLL",
     "changer -> VMC PAYOUT VALUE: 12"},
    {"changer_diagnostic",
     {0x0F, 0x05},
     std::vector<uint8_t>{0x05, 0x10, 0x03, 0x00},
     "VMC -> changer EXPANSION SEND DIAGNOSTIC STATUS",
     "changer -> VMC DIAGNOSTIC STATUS: 0x05 0x10 (manual fill/payout active), 0x03 0x00 (OK)"},
    {"changer_expansion_diagnostics",
     {0x0F, 0xFF, 0x01},
     std::nullopt,
     "VMC -> changer EXPANSION DIAGNOSTICS (+1 bytes: 01)",
     nullptr},
    {"changer_answer_to_reset_with_data",
     {0x08},
     std::vector<uint8_t>{0x0B},
     "VMC -> changer RESET",
     "changer -> VMC answer: 0B"},

    // bill validator
    {"bill_reset",
     {0x30},
     std::vector<uint8_t>{},
     "VMC -> bill validator RESET",
     "bill validator -> VMC ACK"},
    {"bill_setup",
     {0x31},
     padded({0x01, 0x19, 0x78, 0x00, 0x64, 0x02, 0x01, 0xF4, 0x00, 0x00, 0xFF, 5, 10, 20}, 27),
     "VMC -> bill validator SETUP",
     "bill validator -> VMC SETUP: level 1, country 0x1978, scaling 100, 2 decimals, stacker 500, "
     "security 0x0000, escrow yes, credits 5 10 20"},
    {"bill_security",
     {0x32, 0x00, 0x03},
     std::vector<uint8_t>{},
     "VMC -> bill validator SECURITY 0x0003",
     "bill validator -> VMC ACK"},
    {"bill_poll_escrow",
     {0x33},
     std::vector<uint8_t>{0x90},
     "VMC -> bill validator POLL",
     "bill validator -> VMC bill in escrow: type 0"},
    {"bill_poll_mixed",
     {0x33},
     std::vector<uint8_t>{0x80, 0x06, 0x45, 0xA3, 0xC1, 0x09},
     "VMC -> bill validator POLL",
     "bill validator -> VMC bill stacked: type 0; validator was reset; bills inserted while "
     "disabled: 5; bill returned: type 3; disabled bill rejected: type 1; validator disabled"},
    {"bill_bill_type",
     {0x34, 0xFF, 0xFF, 0x00, 0x03},
     std::vector<uint8_t>{},
     "VMC -> bill validator BILL TYPE enable 0xFFFF, escrow 0x0003",
     "bill validator -> VMC ACK"},
    {"bill_escrow_stack",
     {0x35, 0x01},
     std::vector<uint8_t>{},
     "VMC -> bill validator ESCROW stack",
     "bill validator -> VMC ACK"},
    {"bill_escrow_return",
     {0x35, 0x00},
     std::vector<uint8_t>{},
     "VMC -> bill validator ESCROW return",
     "bill validator -> VMC ACK"},
    {"bill_stacker",
     {0x36},
     std::vector<uint8_t>{0x80, 0x7B},
     "VMC -> bill validator STACKER",
     "bill validator -> VMC STACKER: 123 bills (full)"},
    {"bill_identification_level2",
     {0x37, 0x02},
     kBillId,
     "VMC -> bill validator EXPANSION LEVEL 2 IDENTIFICATION",
     "bill validator -> VMC IDENTIFICATION: manufacturer \"XYZ\", serial \"123456789012\", model "
     "\"NOTE READER \", version 0x0200, features 0x00000001"},
    {"bill_feature_enable",
     {0x37, 0x01, 0x00, 0x00, 0x00, 0x01},
     std::vector<uint8_t>{},
     "VMC -> bill validator EXPANSION FEATURE ENABLE 0x00000001",
     "bill validator -> VMC ACK"},

    // cashless device
    {"cashless_reset",
     {0x10},
     std::vector<uint8_t>{0x00},
     "VMC -> cashless RESET",
     "cashless -> VMC just reset"},
    {"cashless_setup_config",
     {0x11, 0x00, 0x02, 0x10, 0x02, 0x01},
     std::vector<uint8_t>{0x01, 0x01, 0x19, 0x78, 0x01, 0x02, 0x05, 0x00},
     "VMC -> cashless SETUP CONFIG DATA: VMC level 2, display 16x2, display info 0x01",
     "cashless -> VMC READER CONFIG: level 1, country 0x1978, scaling 1, 2 decimals, max response "
     "5 s, options 0x00"},
    {"cashless_setup_prices",
     {0x11, 0x01, 0x01, 0x00, 0x00, 0x05},
     std::vector<uint8_t>{},
     "VMC -> cashless SETUP MAX/MIN PRICES: max 256, min 5",
     "cashless -> VMC ACK"},
    {"cashless_begin_session_short",
     {0x12},
     std::vector<uint8_t>{0x03, 0x01, 0xF4},
     "VMC -> cashless POLL",
     "cashless -> VMC begin session: funds 500"},
    {"cashless_begin_session_long",
     {0x12},
     std::vector<uint8_t>{0x03, 0x01, 0xF4, 0x12, 0x34, 0x56, 0x78, 0x01, 0x00, 0x02},
     "VMC -> cashless POLL",
     "cashless -> VMC begin session: funds 500, media id 0x12345678, payment type 0x01, payment "
     "data 0x0002"},
    {"cashless_vend_request",
     {0x13, 0x00, 0x00, 0x96, 0x00, 0x03},
     std::vector<uint8_t>{0x05, 0x00, 0x96},
     "VMC -> cashless VEND REQUEST price 150 item 3",
     "cashless -> VMC vend approved: 150"},
    {"cashless_vend_cancel",
     {0x13, 0x01},
     std::vector<uint8_t>{0x06},
     "VMC -> cashless VEND CANCEL",
     "cashless -> VMC vend denied"},
    {"cashless_vend_success",
     {0x13, 0x02, 0x00, 0x03},
     std::vector<uint8_t>{},
     "VMC -> cashless VEND SUCCESS item 3",
     "cashless -> VMC ACK"},
    {"cashless_vend_failure",
     {0x13, 0x03},
     std::vector<uint8_t>{},
     "VMC -> cashless VEND FAILURE",
     "cashless -> VMC ACK"},
    {"cashless_session_complete",
     {0x13, 0x04},
     std::vector<uint8_t>{0x07},
     "VMC -> cashless SESSION COMPLETE",
     "cashless -> VMC end session"},
    {"cashless_cash_sale",
     {0x13, 0x05, 0x00, 0x64, 0x00, 0x07},
     std::vector<uint8_t>{},
     "VMC -> cashless CASH SALE price 100 item 7",
     "cashless -> VMC ACK"},
    {"cashless_reader_disable",
     {0x14, 0x00},
     std::vector<uint8_t>{},
     "VMC -> cashless READER DISABLE",
     "cashless -> VMC ACK"},
    {"cashless_reader_enable",
     {0x14, 0x01},
     std::vector<uint8_t>{},
     "VMC -> cashless READER ENABLE",
     "cashless -> VMC ACK"},
    {"cashless_reader_cancel",
     {0x14, 0x02},
     std::vector<uint8_t>{0x08},
     "VMC -> cashless READER CANCEL",
     "cashless -> VMC cancelled"},
    {"cashless_revalue",
     {0x15, 0x00, 0x01, 0x00},
     std::vector<uint8_t>{0x0D},
     "VMC -> cashless REVALUE REQUEST amount 256",
     "cashless -> VMC revalue approved"},
    {"cashless_revalue_limit",
     {0x15, 0x01},
     std::vector<uint8_t>{0x0F, 0x03, 0xE8},
     "VMC -> cashless REVALUE LIMIT REQUEST",
     "cashless -> VMC revalue limit: 1000"},
    {"cashless_request_id", cat({0x17, 0x00}, kVmcId),
     cat({0x09}, identity("PAY", "000000000007", "READER 2    ", 0x0311)),
     "VMC -> cashless EXPANSION REQUEST ID: manufacturer \"VND\", serial \"SN0000000042\", model "
     "\"VMC MODEL 1 \", version 0x0100",
     "cashless -> VMC PERIPHERAL ID: manufacturer \"PAY\", serial \"000000000007\", model \"READER "
     "2    \", version 0x0311"},
    {"cashless_optional_features",
     {0x17, 0x04, 0x00, 0x00, 0x00, 0x20},
     std::vector<uint8_t>{},
     "VMC -> cashless EXPANSION OPTIONAL FEATURE ENABLED 0x00000020",
     "cashless -> VMC ACK"},
    {"cashless_display_request",
     {0x12},
     std::vector<uint8_t>{0x02, 25, 'H', 'E', 'L', 'L', 'O'},
     "VMC -> cashless POLL",
     "cashless -> VMC display request 2.5 s: \"HELLO\""},
    {"cashless_two_responses",
     {0x12},
     std::vector<uint8_t>{0x00, 0x04},
     "VMC -> cashless POLL",
     "cashless -> VMC just reset; session cancel request"},
    {"cashless_malfunction",
     {0x12},
     std::vector<uint8_t>{0x0A, 0x11},
     "VMC -> cashless POLL",
     "cashless -> VMC malfunction: error 0x11"},
    {"cashless_out_of_sequence",
     {0x12},
     std::vector<uint8_t>{0x0B},
     "VMC -> cashless POLL",
     "cashless -> VMC command out of sequence"},
    {"cashless_unknown_response",
     {0x12},
     std::vector<uint8_t>{0x42, 0x01},
     "VMC -> cashless POLL",
     "cashless -> VMC response 0x42: 01"},
    {"cashless_vend_request_short",
     {0x13, 0x00, 0x00},
     std::nullopt,
     "VMC -> cashless VEND REQUEST (short, 1 of 4 bytes: 00)",
     nullptr},
    {"cashless2_poll",
     {0x62},
     std::vector<uint8_t>{0x07},
     "VMC -> cashless 2 POLL",
     "cashless 2 -> VMC end session"},

    // the others, named
    {"hopper1_reset",
     {0x58},
     std::vector<uint8_t>{},
     "VMC -> hopper 1 RESET",
     "hopper 1 -> VMC ACK"},
    {"hopper1_poll",
     {0x5B},
     std::vector<uint8_t>{0x01, 0x02},
     "VMC -> hopper 1 POLL",
     "hopper 1 -> VMC answer: 01 02"},
    {"hopper2_setup",
     {0x71},
     std::vector<uint8_t>{},
     "VMC -> hopper 2 SETUP",
     "hopper 2 -> VMC ACK"},
    {"gateway_poll", {0x1A}, std::vector<uint8_t>{}, "VMC -> gateway POLL", "gateway -> VMC ACK"},
    {"age_verification_expansion",
     {0x6F, 0x00},
     std::vector<uint8_t>{},
     "VMC -> age verification EXPANSION data: 00",
     "age verification -> VMC ACK"},
    {"unassigned_address",
     {0x21, 0x05},
     std::nullopt,
     "VMC -> peripheral 0x20 command 1 data: 05",
     nullptr},
};

// No fixture state: each row is read through GetParam.
class MdbExchange : public ::testing::TestWithParam<ExchangeCase> {};

// Writes the row's command, then its answer if any, and compares the whole trace with one or two
// expected lines.
TEST_P(MdbExchange, CommandAndAnswerLines) {
    const ExchangeCase &tc = GetParam();
    Wire wire;
    wire.command(tc.command);
    // nullopt puts nothing on the wire for the answer, so only the command line may appear.
    if (tc.answer) {
        // An empty answer means a lone mode-bit ACK from the peripheral, not a block with a
        // checksum.
        if (tc.answer->empty()) {
            wire.peripheral_lone(kMdbAck);
        } else {
            wire.answer(*tc.answer);
        }
    }
    std::vector<std::string> expected = {tc.command_line};
    // Without an answer line the trace must hold exactly the command's line.
    if (tc.answer_line) expected.push_back(tc.answer_line);
    EXPECT_EQ(trace(wire), expected);
}

// Row names become test names, so they must stay unique and hold only letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Lines, MdbExchange, ::testing::ValuesIn(kExchanges),
                         [](const ::testing::TestParamInfo<ExchangeCase> &param) {
                             return param.param.name;
                         });

// ---- a conversation: context, lone bytes, addresses ----

TEST(MdbTrace, AnswersFollowTheLastCommandOfTheirAddress) {
    // The wire holds the changer's SETUP, a cashless POLL in between, the VMC's ACK and the
    // changer answering a POLL.
    Wire wire;
    // The changer's SETUP, then a cashless POLL in between, then the VMC's
    // ACK and the changer answering a POLL.
    wire.command({0x09}).answer(padded({0x03, 0x00, 0x01, 0x05, 0x02, 0x00, 0x03, 0x05, 0x0A}, 23));
    // A lone controller byte has no address of its own; it is shown against the peripheral last
    // addressed, here the changer.
    wire.controller_lone(kMdbAck);
    // The cashless POLL and its ACK fall between the changer's exchanges without disturbing the
    // changer's context.
    wire.command({0x12}).peripheral_lone(kMdbAck);
    wire.command({0x0B}).answer({0x50, 0x04});
    // After RET the changer sends its last answer again. The expected line decodes it as a POLL
    // answer once more, since POLL is still the changer's last command.
    wire.controller_lone(kMdbRet);
    wire.answer({0x50, 0x04});
    wire.controller_lone(kMdbAck);
    // A lone NAK is named as such, like the ACK above.
    wire.command({0x0B}).peripheral_lone(kMdbNak);
    const std::vector<std::string> expected = {
        "VMC -> changer SETUP",
        "changer -> VMC SETUP: level 3, country 0x0001, scaling 5, 2 decimals, routing 0x0003, "
        "credits 5 10",
        "VMC -> changer ACK",
        "VMC -> cashless POLL",
        "cashless -> VMC ACK",
        "VMC -> changer POLL",
        "changer -> VMC coins deposited: type 0 to tubes (tube count 4)",
        "VMC -> changer RET",
        "changer -> VMC coins deposited: type 0 to tubes (tube count 4)",
        "VMC -> changer ACK",
        "VMC -> changer POLL",
        "changer -> VMC NAK",
    };
    // The expected SETUP answer reads 0x00 0x01 as country 0x0001 and lists only the credits 5 and
    // 10 before the zero padding.
    EXPECT_EQ(trace(wire), expected);
}

// Once the VMC enables the 32-bit monetary format that the reader offers,
// amounts both ways are read as 4 bytes, until a reset.
TEST(MdbTrace, CashlessAmountsWidenOnceThirtyTwoBitsAreEnabled) {
    // Eight commands below, each answered, give the 16 lines checked at the end.
    Wire wire;
    std::vector<uint8_t> id = {0x09};
    // 29 filler bytes fill the manufacturer, serial, model and version fields (3 + 12 + 12 + 2).
    for (int i = 0; i < 29; ++i) id.push_back('A');
    // The reader's feature field offers bit 0x00000002, the 32-bit monetary format.
    id.insert(id.end(), {0x00, 0x00, 0x00, 0x02});
    wire.command({0x17, 0x00}).answer(id);
    // Enabling that bit is what widens the amounts from here on.
    wire.command({0x17, 0x04, 0x00, 0x00, 0x00, 0x02}).peripheral_lone(kMdbAck);
    // Funds arrive as 4 bytes, 0x000186A0 = 100000. After them come the 4-byte media id
    // 0x00C0FFEE, and the longer session fields down to language 0x656E and currency 0x1978.
    wire.command({0x12}).answer({0x03, 0x00, 0x01, 0x86, 0xA0, 0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x00,
                                 0x00, 0x65, 0x6E, 0x19, 0x78, 0x00});
    // Price 0x00011170 = 70000 and item 0x000C = 12; the approval echoes 70000 in 4 bytes.
    wire.command({0x13, 0x00, 0x00, 0x01, 0x11, 0x70, 0x00, 0x0C}).answer({0x05, 0x00, 0x01, 0x11, 0x70});
    wire.command({0x15, 0x00, 0x00, 0x01, 0x11, 0x70}).peripheral_lone(kMdbAck);
    // Revalue limit 0x000186A0 = 100000, read as 4 bytes.
    wire.command({0x12}).answer({0x0F, 0x00, 0x01, 0x86, 0xA0});
    // RESET returns the decoder to 16-bit amounts.
    wire.command({0x10}).peripheral_lone(kMdbAck);
    // After the reset, 0x0032 is read as price 50 and 0x0007 as item 7.
    wire.command({0x13, 0x00, 0x00, 0x32, 0x00, 0x07}).answer({0x05, 0x00, 0x32});
    std::vector<std::string> lines = trace(wire);
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[2], "VMC -> cashless EXPANSION OPTIONAL FEATURE ENABLED 0x00000002");
    EXPECT_EQ(lines[5],
              "cashless -> VMC begin session: funds 100000, media id 0x00C0FFEE, payment type "
              "0x00, payment data 0x0000, language 0x656E, currency 0x1978, options 0x00");
    EXPECT_EQ(lines[6], "VMC -> cashless VEND REQUEST price 70000 item 12");
    EXPECT_EQ(lines[7], "cashless -> VMC vend approved: 70000");
    EXPECT_EQ(lines[8], "VMC -> cashless REVALUE REQUEST amount 70000");
    EXPECT_EQ(lines[11], "cashless -> VMC revalue limit: 100000");
    EXPECT_EQ(lines[14], "VMC -> cashless VEND REQUEST price 50 item 7");
    EXPECT_EQ(lines[15], "cashless -> VMC vend approved: 50");
}

TEST(MdbTrace, LinesCarryTheClockOfTheirFirstCharacter) {
    Wire wire;
    // A start clock that is not a whole millisecond, so the formatting below shows the fraction.
    wire.now = bus_us(123'456);
    wire.command({0x0B}).answer({0x0B});
    TraceMonitor monitor(BusKind::mdb);
    wire.feed(monitor);
    monitor.flush();
    const std::vector<TraceLine> lines = monitor.take_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].clock, bus_us(123'456));
    // The answer's line starts after the command's two characters and the 1 ms pause that
    // command() adds.
    EXPECT_EQ(lines[1].clock, bus_us(123'456) + 2 * char_clocks() + bus_us(1000));
    // The clock prints in milliseconds with three decimals, right-aligned before two spaces and
    // the text.
    EXPECT_EQ(format_trace_line(lines[0]), "   123.456 ms  VMC -> changer POLL");
    // The 47 extra clocks do not show at three decimals, and a wider number is printed in full.
    EXPECT_EQ(format_trace_line(bus_ms(1'234'567) + 47, "x"), "1234567.000 ms  x");
    // take_lines empties the queue, so a second call finds nothing.
    EXPECT_TRUE(monitor.take_lines().empty());
}

TEST(MdbTrace, ProblemsAreFlagged) {
    struct Case {
        const char *name;
        Wire wire;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases;
    {
        Wire w;
        // A bad checksum still gives the decoded command, with the received bytes appended: 0B and
        // the wrong checksum 0C.
        w.command({0x0B}, false);
        cases.push_back({"bad_command_checksum", w, {"VMC -> changer POLL [bad checksum: 0B 0C]"}});
    }
    {
        Wire w;
        // The bad answer is still decoded, and the raw bytes 42 00 43 follow; the good checksum
        // would have been 0x42.
        w.command({0x0B}).answer({0x42, 0x00}, false);
        cases.push_back({"bad_answer_checksum",
                         w,
                         {"VMC -> changer POLL",
                          "changer -> VMC coins deposited: type 2 to cash box (tube count 0) [bad "
                          "checksum: 42 00 43]"}});
    }
    {
        // The answer's checksum, its mode-bit character, lost: silence ends it.
        Wire w;
        w.command({0x0B});
        // Neither answer byte carries the mode bit, so only the 3 ms silence ends it; it is
        // decoded but marked [no end mark].
        w.put(LineDir::up, 0x42, false).put(LineDir::up, 0x00, false).pause(bus_ms(3));
        w.command({0x0B});
        cases.push_back(
            {"answer_without_end_mark",
             w,
             {"VMC -> changer POLL",
              "changer -> VMC coins deposited: type 2 to cash box (tube count 0) [no end mark]",
              "VMC -> changer POLL"}});
    }
    {
        // Data bytes whose address byte lost its mode bit.
        Wire w;
        // With the mode bit missing from the first byte, there is no address to name, so the line
        // shows "?" and the raw bytes.
        w.put(LineDir::down, 0x0B, false).put(LineDir::down, 0x0B, false).pause(bus_ms(3));
        cases.push_back({"no_address_byte", w, {"VMC -> ? 2 bytes without address byte: 0B 0B"}});
    }
    {
        Wire w;
        w.command({0x0B});
        // A single mode-bit character ends the answer at once. It is taken as one data byte with
        // no checksum: 0x0B decodes as "changer was reset" and carries the [no checksum] mark.
        w.put(LineDir::up, 0x0B, true);
        cases.push_back(
            {"answer_without_checksum",
             w,
             {"VMC -> changer POLL", "changer -> VMC changer was reset [no checksum]"}});
    }
    {
        Wire w;
        // A mode-bit byte followed only by silence is shown as a bare command byte and not
        // decoded.
        w.put(LineDir::down, 0x0B, true).pause(bus_ms(3));
        cases.push_back(
            {"address_byte_alone", w, {"VMC -> changer command byte 0x0B without checksum"}});
    }
    {
        // An answer with nobody addressed yet.
        Wire w;
        // With no command yet, the sender is only "peripheral" and the bytes are shown raw.
        w.answer({0x0B});
        cases.push_back({"answer_before_any_command", w, {"peripheral -> VMC answer: 0B"}});
    }
    {
        // A command with a bad checksum does not set what the answer means.
        Wire w;
        // The SETUP is still named on its line, but its answer is not read as a SETUP answer, only
        // as raw bytes.
        w.command({0x09}, false).answer({0x02, 0x00});
        cases.push_back(
            {"answer_to_unknown_command",
             w,
             {"VMC -> changer SETUP [bad checksum: 09 0A]", "changer -> VMC answer: 02 00"}});
    }
    // Each case gets a fresh monitor through trace(), and a failure names the case.
    for (const Case &c : cases) EXPECT_EQ(trace(c.wire), c.lines) << c.name;
}

// ---- framing edge cases, on the messages ----

TEST(MdbFraming, MessagesHoldTheirBytesClocksAndAddresses) {
    Wire wire;
    // The checksum of this VEND REQUEST is the byte sum 0x13 + 0x96 + 0x03 = 0xAC, and the framer
    // keeps it in the message's bytes.
    wire.command({0x13, 0x00, 0x00, 0x96, 0x00, 0x03});
    const uint64_t answer_start = wire.now;
    wire.answer({0x05, 0x00, 0x96});
    wire.controller_lone(kMdbAck);
    const std::vector<MdbMessage> m = frame(wire);
    ASSERT_EQ(m.size(), 3u);

    EXPECT_EQ(m[0].dir, LineDir::down);
    EXPECT_EQ(m[0].address, 0x10);
    EXPECT_EQ(m[0].bytes, (std::vector<uint8_t>{0x13, 0x00, 0x00, 0x96, 0x00, 0x03, 0xAC}));
    EXPECT_EQ(m[0].start_clock, bus_ms(1));
    // end_clock is where the last character ends, seven character times after the first starts.
    EXPECT_EQ(m[0].end_clock, bus_ms(1) + 7 * char_clocks());
    EXPECT_TRUE(m[0].checksum_ok);
    EXPECT_FALSE(m[0].lone);

    EXPECT_EQ(m[1].dir, LineDir::up);
    EXPECT_EQ(m[1].address, 0x10);  // the peripheral last addressed
    EXPECT_EQ(m[1].start_clock, answer_start);
    // The answer's three data bytes plus its checksum make four character times.
    EXPECT_EQ(m[1].end_clock, answer_start + 4 * char_clocks());
    EXPECT_TRUE(m[1].checksum_ok);
    EXPECT_FALSE(m[1].unterminated);

    EXPECT_EQ(m[2].dir, LineDir::down);
    EXPECT_TRUE(m[2].lone);
    // The controller's lone ACK is also given the last address, 0x10.
    EXPECT_EQ(m[2].address, 0x10);
    EXPECT_EQ(m[2].bytes, std::vector<uint8_t>{kMdbAck});
}

TEST(MdbFraming, SilenceEndsAControllersMessage) {
    std::vector<MdbMessage> out;
    MdbFramer framer([&](const MdbMessage &m) { out.push_back(m); });
    Wire wire;
    wire.command({0x0B});
    wire.feed(framer);
    // Where the command's second character, its checksum, ends on the clock.
    const uint64_t last_end = bus_ms(1) + 2 * char_clocks();
    // Within the silence limit the command may still go on.
    framer.flush(last_end + kMdbSilenceClocks);
    EXPECT_TRUE(out.empty());
    framer.flush(last_end + kMdbSilenceClocks + 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, (std::vector<uint8_t>{0x0B, 0x0B}));

    // A gap longer than the limit splits bytes that have no mode bit.
    out.clear();
    Wire split;
    split.command({0x0B});
    // After the 3 ms gap, bytes without a mode bit cannot join the command and form their own
    // message marked no_address.
    split.pause(bus_ms(3)).put(LineDir::down, 0x12, false).put(LineDir::down, 0x34, false);
    split.feed(framer);
    framer.flush();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, (std::vector<uint8_t>{0x0B, 0x0B}));
    EXPECT_TRUE(out[0].checksum_ok);
    EXPECT_TRUE(out[1].no_address);
    EXPECT_EQ(out[1].bytes, (std::vector<uint8_t>{0x12, 0x34}));

    // Within the limit, they are the command's data.
    out.clear();
    Wire joined;
    // A 900 µs gap between address and checksum keeps them in one message, and its checksum of
    // 0x0B checks out.
    joined.put(LineDir::down, 0x0B, true).pause(bus_us(900)).put(LineDir::down, 0x0B, false);
    joined.feed(framer);
    framer.flush();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].checksum_ok);
}

TEST(MdbFraming, OverlongBlocksAreCutAndTheNextMessageIsClean) {
    Wire wire;
    // One address byte and 100 data bytes make 101 characters, more than a message may hold.
    wire.put(LineDir::down, 0x0B, true);
    for (int i = 0; i < 100; ++i) wire.put(LineDir::down, static_cast<uint8_t>(i), false);
    wire.pause(bus_ms(1));
    // 80 answer bytes and a mode-bit byte overflow too, but the mode bit still ends the block, so
    // the message is not unterminated.
    for (int i = 0; i < 80; ++i) wire.put(LineDir::up, 0x01, false);
    wire.put(LineDir::up, 0x50, true).pause(bus_ms(1));
    // The command after the overflows must frame with a good checksum, showing that no leftover
    // bytes carry into it.
    wire.command({0x0B});
    const std::vector<MdbMessage> m = frame(wire);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].bytes.size(), kMdbMaxMessage);
    EXPECT_TRUE(m[0].overflow);
    EXPECT_FALSE(m[0].checksum_ok);
    // The cut message still spans every character it took in: its end_clock is at the 101st
    // character, though only kMdbMaxMessage bytes are kept.
    EXPECT_EQ(m[0].end_clock, bus_ms(1) + 101 * char_clocks());
    EXPECT_EQ(m[1].bytes.size(), kMdbMaxMessage);
    EXPECT_TRUE(m[1].overflow);
    EXPECT_FALSE(m[1].unterminated);
    EXPECT_TRUE(m[2].checksum_ok);
    EXPECT_FALSE(m[2].overflow);

    Wire same;
    same.chars = wire.chars;
    // The same characters go through the monitor, which marks the cut line as being cut at 64
    // bytes.
    const std::vector<std::string> lines = trace(same);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[cut at 64 bytes]"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[2], "VMC -> changer POLL");
}

TEST(MdbFraming, BreaksResetTheBus) {
    struct Case {
        uint64_t length;
        const char *line;
    };
    // Breaks of 100 ms and 250 ms give the plain line, while 2.05 ms is shown as a short break of
    // 2.0 ms.
    for (const Case &c : {Case{bus_ms(100), "bus reset"}, Case{bus_ms(250), "bus reset"},
                          Case{bus_us(2'050), "bus reset (short break 2.0 ms)"}}) {
        TraceMonitor monitor(BusKind::mdb);
        Wire wire;
        wire.command({0x09});  // still open when the break comes
        wire.feed(monitor);
        // The break's start and end clocks are given directly; the command's line still comes out
        // first in the expected order.
        monitor.on_line_break(wire.now, wire.now + c.length);
        // After a reset nobody is addressed and no command is known.
        Wire after;
        // The answer comes 10 ms after the break ends.
        after.now = wire.now + c.length + bus_ms(10);
        after.answer({0x02, 0x00});
        after.feed(monitor);
        // After the reset the answer has no addressee and no command to read it by, so it is shown
        // raw from "peripheral".
        const std::vector<std::string> expected = {"VMC -> changer SETUP", c.line,
                                                   "peripheral -> VMC answer: 02 00"};
        EXPECT_EQ(texts(monitor), expected);
    }
}

TEST(MdbFraming, CollisionsMarkTheMessage) {
    std::vector<MdbMessage> out;
    MdbFramer framer([&](const MdbMessage &m) { out.push_back(m); });
    Wire wire;
    wire.command({0x0B});
    wire.feed(framer);
    // Before the answer's first character is whole, and during it.
    framer.on_collision(LineDir::up, wire.now);
    Wire answer;
    answer.now = wire.now;
    answer.answer({0x0B});
    answer.feed(framer);
    // Both messages come out without a flush, because the answer closes on its mode-bit checksum.
    // Only the answer carries the collision mark.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[0].collision);
    EXPECT_TRUE(out[1].collision);
}

TEST(MdbFraming, RandomGarbageNeverBreaksTheFramer) {
    // A fixed seed makes std::mt19937 give the same garbage on every run.
    std::mt19937 rng(12345);
    Wire wire;
    for (int i = 0; i < 20000; ++i) {
        const auto dir = (rng() & 1) ? LineDir::up : LineDir::down;
        // About one character in five carries the mode bit, in a random direction.
        wire.put(dir, static_cast<uint8_t>(rng()), (rng() % 5) == 0);
        // About one step in seven adds idle time of up to 4 ms, so silence also ends some
        // messages.
        if ((rng() % 7) == 0) wire.pause(rng() % bus_ms(4));
    }
    size_t messages = 0;
    MdbDecoder decoder;
    // Every message must stay within bounds, hold at least one byte, end no earlier than it
    // starts, and decode to some text.
    MdbFramer framer([&](const MdbMessage &m) {
        ++messages;
        EXPECT_LE(m.bytes.size(), kMdbMaxMessage);
        EXPECT_FALSE(m.bytes.empty());
        EXPECT_LE(m.start_clock, m.end_clock);
        EXPECT_FALSE(decoder.decode(m).empty());
    });
    wire.feed(framer);
    framer.flush();
    // More than 1000 messages shows the garbage really is cut into many blocks.
    EXPECT_GT(messages, 1000u);
}

// ---- the monitor: on a bus, sink, queue bound, threads ----

TEST(TraceMonitorTest, TracesABus) {
    // A controller that resets the bus and polls the changer, and a changer
    // that acknowledges every command whole.
    class Controller : public BusPeer {
    public:
        // The controller only sends, through bus_; it ignores what it hears.
        explicit Controller(Bus &bus) : bus_(bus) {}
        void on_char(const SerialChar &, uint64_t) override {}
        Bus &bus_;
    };
    class Changer : public BusPeer {
    public:
        explicit Changer(Bus &bus) : bus_(bus) {}
        // Every second character heard (the checksum of a two-byte POLL) triggers one mode-bit
        // character 500 µs later, which the trace shows as ACK.
        void on_char(const SerialChar &c, uint64_t now) override {
            if (++heard_ % 2 == 0) bus_.send(this, {0x100}, now + bus_us(500));
            (void)c;
        }
        Bus &bus_;
        // Counts every character heard.
        int heard_ = 0;
    };
    Bus bus(BusKind::mdb);
    Controller vmc(bus);
    Changer changer(bus);
    TraceMonitor monitor(BusKind::mdb);
    bus.attach(&vmc, BusSide::master);
    bus.attach(&changer, BusSide::slave);
    bus.add_monitor(&monitor);
    // A 100 ms break from 0 ms, then at 300 ms the POLL: 0x10B is the address byte 0x0B with the
    // mode bit, followed by its checksum.
    bus.post([&] {
        bus.send_break(&vmc, bus_ms(100));
        bus.send(&vmc, {0x10B, 0x0B}, bus_ms(300));
    });
    bus.run_until(bus_ms(400));
    // Flushed at the bus clock where the run stopped, so nothing still open is missed.
    monitor.flush(bus_ms(400));
    bus.remove_monitor(&monitor);
    std::vector<std::string> lines;
    for (const TraceLine &l : monitor.take_lines()) lines.push_back(format_trace_line(l));
    // The ACK starts after the POLL's two characters (2.291 ms here) and the changer's 0.5 ms
    // delay: 300 + 2.291 + 0.5 = 302.791.
    EXPECT_EQ(lines, (std::vector<std::string>{"     0.000 ms  bus reset",
                                               "   300.000 ms  VMC -> changer POLL",
                                               "   302.791 ms  changer -> VMC ACK"}));
}

TEST(TraceMonitorTest, SinkGetsLinesInsteadOfTheQueue) {
    std::vector<std::string> seen;
    // With a sink, each finished line goes to the callback instead of the queue.
    TraceMonitor monitor(BusKind::mdb,
                         [&](const TraceLine &l) { seen.push_back(format_trace_line(l)); });
    Wire wire;
    wire.command({0x33}).answer({0x90});
    wire.feed(monitor);
    monitor.flush();
    EXPECT_TRUE(monitor.take_lines().empty());
    // The answer starts at 1 ms, plus two characters of 2.291 ms, plus the 1 ms pause after the
    // command: 4.291 ms.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "     1.000 ms  VMC -> bill validator POLL",
                        "     4.291 ms  bill validator -> VMC bill in escrow: type 0"}));
}

TEST(TraceMonitorTest, QueueIsBoundedAndCountsWhatItDrops) {
    // No sink, and a queue bound of 3 lines.
    TraceMonitor monitor(BusKind::mdb, {}, 3);
    Wire wire;
    // Five exchanges give ten lines; three fit and seven must be counted as dropped.
    for (int i = 0; i < 5; ++i) wire.command({0x0B}).peripheral_lone(kMdbAck);
    wire.feed(monitor);
    monitor.flush();
    EXPECT_EQ(monitor.take_lines().size(), 3u);
    EXPECT_EQ(monitor.dropped_lines(), 7u);
}

TEST(TraceMonitorTest, ShowsBytesOnRequest) {
    TraceMonitor monitor(BusKind::mdb);
    // The line's bytes, checksum included, are appended after " | ".
    monitor.set_show_bytes(true);
    Wire wire;
    wire.command({0x0B}).answer({0x0B});
    wire.feed(monitor);
    EXPECT_EQ(texts(monitor),
              (std::vector<std::string>{"VMC -> changer POLL | 0B 0B",
                                        "changer -> VMC changer was reset | 0B 0B"}));
}

TEST(TraceMonitorTest, LinesCanBeTakenWhileTheBusThreadFeeds) {
    TraceMonitor monitor(BusKind::mdb);
    // 2000 exchanges of two lines each must give 4000 lines in all.
    constexpr int kPolls = 2000;
    std::atomic<bool> done{false};
    std::thread bus_thread([&] {
        Wire wire;
        for (int i = 0; i < kPolls; ++i) wire.command({0x0B}).peripheral_lone(kMdbAck);
        wire.feed(monitor);
        // Flushed before done is set, so no line is added after the flag.
        monitor.flush();
        done = true;
    });
    size_t taken = 0;
    while (!done) taken += monitor.take_lines().size();
    bus_thread.join();
    // A last take after the join collects lines queued after the loop's final take.
    taken += monitor.take_lines().size();
    EXPECT_EQ(taken, 2u * kPolls);
}

}  // namespace
}  // namespace vendlink::sim
