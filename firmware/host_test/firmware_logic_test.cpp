// Logic tests of the interface firmware, built for the host (fw_host.c):
// the command pipe, the standard requests, the EEPROM transfers, and the
// MDB and Executive engines driven character by character.  Timing and the
// real chip are the emulator's tests; these check what the firmware decides.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fw_host.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kUart0 = 0;
constexpr int kUart1 = 1;
constexpr uint16_t kNinth = 0x100;

class Firmware : public ::testing::Test {
protected:
    void SetUp() override { fw_test_boot(); }

    static bool out(int ep, const Bytes &packet)
    {
        return fw_test_usb_out(ep, packet.data(), static_cast<int>(packet.size())) != 0;
    }
    // The packet armed on IN endpoint ep, taken by the host; false if none.
    static bool in(int ep, Bytes &packet)
    {
        uint8_t buf[64];
        int n = fw_test_usb_in(ep, buf);
        if (n < 0)
            return false;
        packet.assign(buf, buf + n);
        return true;
    }
    static Bytes in(int ep)
    {
        Bytes packet;
        EXPECT_TRUE(in(ep, packet)) << "nothing armed on EP" << ep << " IN";
        return packet;
    }
    static bool nothing_in(int ep)
    {
        Bytes packet;
        return !in(ep, packet);
    }
    // A link command on pipe 0 (EP1 OUT); its reply, if any, on EP1 IN.
    static void command(const Bytes &packet) { ASSERT_TRUE(out(1, packet)); }

    // Lets the UART send everything it has started; returns the characters.
    static std::vector<uint16_t> sent(int uart)
    {
        for (int guard = 0; guard < 200 && fw_test_uart_tx_done(uart); ++guard) {
        }
        uint16_t log[512];
        int n = fw_test_uart_sent(uart, log, 512);
        return std::vector<uint16_t>(log, log + n);
    }

    // A controller message on UART 0: address byte with the mode bit, then
    // data; then the silence that ends it.
    static void vmc_message(const Bytes &bytes, bool end = true)
    {
        for (size_t i = 0; i < bytes.size(); ++i)
            fw_test_uart_rx(kUart0, bytes[i], i == 0);
        if (end)
            fw_test_timer0_expire();
    }
    // The controller's ACK, RET or NAK after a data answer: a lone byte
    // without the mode bit.
    static void vmc_verdict(uint8_t byte) { fw_test_uart_rx(kUart0, byte, 0); }

    static uint16_t even_parity(uint8_t v)
    {
        return static_cast<uint16_t>(v | (__builtin_parity(v) ? kNinth : 0));
    }
};

// ---- command pipe --------------------------------------------------------------

TEST_F(Firmware, VersionStatusAndIgnoredCommands)
{
    command({0x00});
    EXPECT_EQ(in(1), (Bytes{0x02, 0x0B}));
    command({0x01});
    EXPECT_EQ(in(1), (Bytes{0x00, 0xE0, 0xBF, 0xA2, 0x3F}));
    command({0x02, 0x84});
    command({0x04, 0x00, 0x00, 0xB1, 0xDF});
    command({0x01});
    EXPECT_EQ(in(1), (Bytes{0x84, 0x00, 0x00, 0xB1, 0xDF}));
    for (uint8_t c : {uint8_t{7}, uint8_t{9}, uint8_t{0xFF}}) {
        command({c, 1, 2});
        EXPECT_TRUE(nothing_in(1)) << int(c);
        EXPECT_TRUE(fw_test_out_armed(1));
    }
    // Too short for their layout: ignored.
    command({0x02});
    command({0x03, 0x80});
    command({0x04, 1, 2});
    command({0x01});
    EXPECT_EQ(in(1), (Bytes{0x84, 0x00, 0x00, 0xB1, 0xDF}));
}

TEST_F(Firmware, SelectAndStopModes)
{
    command({0x02, 0x28});   // meaningless bits only
    EXPECT_EQ(fw_test_mode_set(), 0);
    EXPECT_FALSE(fw_test_timer1_running());

    command({0x02, 0x05});
    EXPECT_EQ(fw_test_mode_set(), 0x05);
    EXPECT_TRUE(fw_test_timer1_running());
    EXPECT_TRUE(fw_test_uart_enabled(kUart0));
    EXPECT_FALSE(fw_test_uart_enabled(kUart1));

    command({0x03, 0x04, 0xAA});
    EXPECT_EQ(in(4), (Bytes{0xAA}));   // EP4 IN, pipe 10
    EXPECT_TRUE(nothing_in(1));
    EXPECT_TRUE(fw_test_uart_enabled(kUart0));
    EXPECT_TRUE(fw_test_timer1_running());

    command({0x03, 0x01, 0xAA});
    EXPECT_EQ(in(2), (Bytes{0xAA}));
    EXPECT_FALSE(fw_test_uart_enabled(kUart0));
    EXPECT_FALSE(fw_test_timer1_running());
}

TEST_F(Firmware, StopEchoGoesToEachStoppedModesEndpoint)
{
    struct Case { uint8_t mode; int ep; };
    for (Case c : {Case{0x80, 7}, Case{0x40, 7}, Case{0x10, 2}, Case{0x02, 3}}) {
        command({0x02, c.mode});
        command({0x03, c.mode, 0x5A});
        EXPECT_EQ(in(c.ep), (Bytes{0x5A})) << int(c.mode);
        EXPECT_EQ(fw_test_mode_set(), 0);
    }
}

// ---- EEPROM -------------------------------------------------------------------

TEST_F(Firmware, EepromReadAndWrite)
{
    for (int i = 0; i < 256; ++i)
        fw_test_eeprom[i] = static_cast<uint8_t>(i * 3);
    command({0x05, 12, 4});
    EXPECT_EQ(in(1), (Bytes{1, 36, 39, 42, 45}));

    command({0x06, 9, 1, 0x77});
    EXPECT_EQ(in(1), (Bytes{0}));
    EXPECT_EQ(fw_test_eeprom[9], 27);

    command({0x06, 10, 1, 0x77});
    EXPECT_EQ(in(1), (Bytes{1}));
    EXPECT_EQ(fw_test_eeprom[10], 0x77);

    command({0x06, 12, 4, 0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(in(1), (Bytes{1}));
    command({0x05, 12, 4});
    EXPECT_EQ(in(1), (Bytes{1, 0x11, 0x22, 0x33, 0x44}));

    Bytes big{0x05, 100, 63};
    command(big);
    Bytes reply = in(1);
    ASSERT_EQ(reply.size(), 64u);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(reply[63], static_cast<uint8_t>(162 * 3));
}

TEST_F(Firmware, EepromRefusesWhatOnePacketCannotCarry)
{
    struct Case { Bytes packet; Bytes reply; };
    const Case cases[] = {
        {{0x05, 12, 0}, {0}},
        {{0x05, 12, 64}, {0}},
        {{0x05, 12}, {0}},
        {{0x06, 20, 0}, {0}},
        {{0x06, 20, 62}, {0}},           // longer than a packet allows
        {{0x06, 20, 4, 1, 2}, {0}},      // data missing from the packet
        {{0x06, 14, 4, 1, 2, 3, 4}, {0}},// would wrap into words 0-9 of its page
    };
    for (const Case &c : cases) {
        command(c.packet);
        EXPECT_EQ(in(1), c.reply);
    }
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(fw_test_eeprom[i], 0) << i;
}

TEST_F(Firmware, EepromMissingGivesStatusZeroAndRecovers)
{
    fw_test_eeprom_present = 0;
    command({0x05, 12, 4});
    Bytes reply = in(1);
    ASSERT_EQ(reply.size(), 5u);   // armed whole even on failure
    EXPECT_EQ(reply[0], 0);
    command({0x06, 12, 1, 5});
    EXPECT_EQ(in(1), (Bytes{0}));
    fw_test_eeprom_present = 1;
    fw_test_eeprom[12] = 0x42;
    command({0x05, 12, 1});
    EXPECT_EQ(in(1), (Bytes{1, 0x42}));
}

// ---- standard requests ----------------------------------------------------------

TEST_F(Firmware, StandardRequests)
{
    const uint8_t get_status_device[8] = {0x80, 0x00, 0, 0, 0, 0, 2, 0};
    EXPECT_EQ(fw_test_setup(get_status_device), 0);
    EXPECT_EQ(*fw_test_xdata(0x7FB5), 2);
    EXPECT_EQ(fw_test_xdata(0x7F00)[0], 0x02);
    EXPECT_EQ(fw_test_xdata(0x7F00)[1], 0x00);

    const uint8_t get_device[8] = {0x80, 0x06, 0, 1, 0, 0, 18, 0};
    EXPECT_EQ(fw_test_setup(get_device), 0);
    EXPECT_EQ(fw_test_sudptr(), fw_test_descriptor_address(0));
    const uint8_t get_config0[8] = {0x80, 0x06, 0, 2, 0, 0, 0xFF, 0};
    EXPECT_EQ(fw_test_setup(get_config0), 0);
    EXPECT_EQ(fw_test_sudptr(), fw_test_descriptor_address(1));

    const uint8_t get_string1[8] = {0x80, 0x06, 1, 3, 0x09, 0x04, 0xFF, 0};
    EXPECT_EQ(fw_test_setup(get_string1), 0);
    ASSERT_EQ(*fw_test_xdata(0x7FB5), 0x1A);
    const char *text = "Anchor Chips";
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(fw_test_xdata(0x7F00)[2 + 2 * i], static_cast<uint8_t>(text[i]));
        EXPECT_EQ(fw_test_xdata(0x7F00)[3 + 2 * i], 0);
    }
    const uint8_t get_string0_short[8] = {0x80, 0x06, 0, 3, 0, 0, 2, 0};
    EXPECT_EQ(fw_test_setup(get_string0_short), 0);
    EXPECT_EQ(*fw_test_xdata(0x7FB5), 2);

    const uint8_t stalls[][8] = {
        {0x80, 0x06, 1, 2, 0, 0, 0xFF, 0},   // configuration index 1
        {0x80, 0x06, 3, 3, 0, 0, 0xFF, 0},   // string index 3
        {0x80, 0x06, 0, 4, 0, 0, 0xFF, 0},   // descriptor type 4
        {0xC0, 0x06, 0, 1, 0, 0, 0x12, 0},   // vendor request
        {0x82, 0x00, 0, 0, 0x08, 0, 2, 0},   // GET_STATUS of endpoint 8
        {0x83, 0x00, 0, 0, 0, 0, 2, 0},      // GET_STATUS, recipient "other"
        {0x80, 0x05, 1, 0, 0, 0, 0, 0},      // SET_ADDRESS is the core's
    };
    for (const auto &request : stalls)
        EXPECT_EQ(fw_test_setup(request), -1) << int(request[1]) << "/" << int(request[3]);
}

TEST_F(Firmware, FeaturesAndConfiguration)
{
    const uint8_t clear_wakeup[8] = {0x00, 0x01, 1, 0, 0, 0, 0, 0};
    const uint8_t get_status_device[8] = {0x80, 0x00, 0, 0, 0, 0, 2, 0};
    EXPECT_EQ(fw_test_setup(clear_wakeup), 0);
    EXPECT_EQ(fw_test_setup(get_status_device), 0);
    EXPECT_EQ(fw_test_xdata(0x7F00)[0], 0x00);

    const uint8_t halt_ep2_in[8] = {0x02, 0x03, 0, 0, 0x82, 0, 0, 0};
    const uint8_t status_ep2_in[8] = {0x82, 0x00, 0, 0, 0x82, 0, 2, 0};
    const uint8_t clear_ep2_in[8] = {0x02, 0x01, 0, 0, 0x82, 0, 0, 0};
    EXPECT_EQ(fw_test_setup(halt_ep2_in), 0);
    EXPECT_EQ(*fw_test_xdata(0x7FB8) & 1, 1);   // IN2CS stall bit
    EXPECT_EQ(fw_test_setup(status_ep2_in), 0);
    EXPECT_EQ(fw_test_xdata(0x7F00)[0], 1);
    EXPECT_EQ(fw_test_setup(clear_ep2_in), 0);
    EXPECT_EQ(*fw_test_xdata(0x7FB8) & 1, 0);
    EXPECT_EQ(*fw_test_xdata(0x7FD7), 0x32);     // TOGCTL: IN, endpoint 2, reset

    const uint8_t bad_feature[8] = {0x00, 0x03, 2, 0, 0, 0, 0, 0};
    EXPECT_EQ(fw_test_setup(bad_feature), -1);

    const uint8_t set_config[8] = {0x00, 0x09, 1, 0, 0, 0, 0, 0};
    const uint8_t get_config[8] = {0x80, 0x08, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(fw_test_setup(set_config), 0);
    EXPECT_EQ(fw_test_setup(get_config), 0);
    EXPECT_EQ(fw_test_xdata(0x7F00)[0], 1);
}

TEST_F(Firmware, UnusedOutEndpointsAreReArmed)
{
    EXPECT_TRUE(out(5, {1, 2, 3}));
    EXPECT_TRUE(fw_test_out_armed(5));
    EXPECT_TRUE(out(6, {1}));
    EXPECT_TRUE(fw_test_out_armed(6));
}

// ---- MDB slave ---------------------------------------------------------------------

TEST_F(Firmware, ChangerPollIsAcknowledgedAndForwarded)
{
    command({0x02, 0x04});
    vmc_message({0x0B, 0x0B});
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{kNinth | 0x00}));
    EXPECT_EQ(in(4), (Bytes{0x03, 0x0B}));
}

TEST_F(Firmware, ChangerHoldsDataCommandsUntilTheHostAnswers)
{
    command({0x02, 0x04});
    vmc_message({0x0A, 0x0A});                 // TUBE STATUS
    EXPECT_TRUE(sent(kUart0).empty());
    EXPECT_EQ(in(4), (Bytes{0x02, 0x0A}));
    vmc_message({0x0A, 0x0A});                 // repeat before the host answered
    EXPECT_TRUE(sent(kUart0).empty());
    EXPECT_TRUE(nothing_in(4));

    Bytes answer(19);
    for (size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<uint8_t>(0x30 + i);
    ASSERT_TRUE(out(4, answer));
    EXPECT_FALSE(fw_test_out_armed(4));
    vmc_message({0x0A, 0x0A});
    std::vector<uint16_t> expect;
    for (size_t i = 0; i < answer.size(); ++i)
        expect.push_back(static_cast<uint16_t>(answer[i] | (i + 1 == answer.size() ? kNinth : 0)));
    EXPECT_EQ(sent(kUart0), expect);
    EXPECT_TRUE(nothing_in(4));                // not before the controller's ACK
    EXPECT_FALSE(fw_test_out_armed(4));
    vmc_verdict(0x00);
    EXPECT_EQ(in(4), (Bytes{0x8A, 0x0A}));     // the repeat that took it: marked, 1 done
    EXPECT_TRUE(fw_test_out_armed(4));         // re-armed once delivered
}

TEST_F(Firmware, ChangerReplyAnswersTheNextMessageOfAnyKind)
{
    command({0x02, 0x04});
    ASSERT_TRUE(out(4, {0x0B, 0x0B}));
    EXPECT_FALSE(out(4, {0x00, 0x00}));        // one reply at a time
    vmc_message({0x09, 0x09});                 // SETUP
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{0x0B, kNinth | 0x0B}));
    vmc_verdict(0x00);
    EXPECT_EQ(in(4), (Bytes{0x89, 0x09}));     // took the reply; 1 done
}

// Each forwarded changer message tells the host whether it took the host's
// reply (0x80) and how many replies have been sent or dropped (bits 3-6):
// a host that wrote its reply late learns which message it went with.
TEST_F(Firmware, ChangerForwardsTellWhatBecameOfTheHostsReplies)
{
    command({0x02, 0x04});
    vmc_message({0x0B, 0x0B});                 // POLL, nothing waiting
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{kNinth | 0x00}));
    EXPECT_EQ(in(4), (Bytes{0x03, 0x0B}));
    ASSERT_TRUE(out(4, {0x41, 0x00, 0x41}));
    vmc_message({0x0B, 0x0B});                 // takes the coin
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{0x41, 0x00, kNinth | 0x41}));
    vmc_verdict(0x00);
    EXPECT_EQ(in(4), (Bytes{0x8B, 0x0B}));
    vmc_message({0x0A, 0x0A});                 // TUBE STATUS: held
    EXPECT_EQ(in(4), (Bytes{0x0A, 0x0A}));
    vmc_message({0x0B, 0x0B});                 // given up for a POLL
    EXPECT_EQ(in(4), (Bytes{0x0B, 0x0B}));
    ASSERT_TRUE(out(4, {0x00, 0x00, 0x00}));   // its late answer: dropped
    EXPECT_TRUE(fw_test_out_armed(4));
    vmc_message({0x0B, 0x0B});
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{kNinth | 0x00, kNinth | 0x00}));
    EXPECT_EQ(in(4), (Bytes{0x13, 0x0B}));     // 2 done
    vmc_message({0x0A, 0x0A});                 // held again; the answer waits ...
    EXPECT_EQ(in(4), (Bytes{0x12, 0x0A}));
    ASSERT_TRUE(out(4, {0x00, 0x00, 0x00}));
    vmc_message({0x0C, 0xFF, 0xFF, 0x00, 0x00, 0x0A});   // ... and COIN TYPE comes instead
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{kNinth | 0x00}));
    EXPECT_EQ(in(4), (Bytes{0x1C, 0xFF, 0xFF, 0x00, 0x00, 0x0A}));   // 3 done: dropped
    EXPECT_TRUE(fw_test_out_armed(4));
}

// The host answers every held command it is told of, one reply at a time.
// An answer that comes after its command was given up is dropped, and a
// command held meanwhile - which the host could not answer yet - goes to
// the host again at its next repeat: held, its repeats were never
// forwarded, and its given-up hold would have dropped the host's next reply
// to a later command.
TEST_F(Firmware, ChangerLateAnswerDroppedReleasesTheCommandHeldSince)
{
    command({0x02, 0x04});
    vmc_message({0x09, 0x09});                 // SETUP: held
    EXPECT_EQ(in(4), (Bytes{0x01, 0x09}));
    vmc_message({0x0A, 0x0A});                 // TUBE STATUS instead: SETUP given up
    EXPECT_TRUE(sent(kUart0).empty());
    EXPECT_EQ(in(4), (Bytes{0x02, 0x0A}));     // held in its turn
    ASSERT_TRUE(out(4, {0x02, 0x02}));         // SETUP's late answer: dropped
    EXPECT_TRUE(fw_test_out_armed(4));
    vmc_message({0x0A, 0x0A});                 // the repeat goes to the host again
    EXPECT_TRUE(sent(kUart0).empty());
    EXPECT_EQ(in(4), (Bytes{0x0A, 0x0A}));     // 1 done
    ASSERT_TRUE(out(4, {0x00, 0x00, 0x00}));   // its answer ...
    vmc_message({0x0A, 0x0A});                 // ... goes out with the next repeat
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{0x00, 0x00, kNinth | 0x00}));
    vmc_verdict(0x00);
    EXPECT_EQ(in(4), (Bytes{0x92, 0x0A}));
}

// EXPANSION sub-commands share the index: FEATURE ENABLE after a held
// IDENTIFICATION is not its repeat, and the identification's answer must
// not go out as the answer to it.
TEST_F(Firmware, ChangerExpansionOfAnotherSubCommandGivesUpTheHeldOne)
{
    command({0x02, 0x04});
    vmc_message({0x0F, 0x00, 0x0F});           // IDENTIFICATION: held
    EXPECT_EQ(in(4), (Bytes{0x07, 0x00, 0x0F}));
    ASSERT_TRUE(out(4, {0x41, 0x41}));         // its answer, there in time ...
    vmc_message({0x0F, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10});   // ... but FEATURE ENABLE comes
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{kNinth | 0x00}));
    EXPECT_EQ(in(4), (Bytes{0x0F, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10}));   // dropped: 1 done
    EXPECT_TRUE(fw_test_out_armed(4));
}

TEST_F(Firmware, ChangerAcknowledgesExpansionFeatureEnableAndPayout)
{
    command({0x02, 0x04});
    for (uint8_t sub : {uint8_t{1}, uint8_t{2}}) {
        vmc_message({0x0F, sub, 0x00, static_cast<uint8_t>(0x0F + sub)});
        EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{kNinth}));
        EXPECT_EQ(in(4), (Bytes{0x07, sub, 0x00, static_cast<uint8_t>(0x0F + sub)}));
    }
    vmc_message({0x0F, 0x00, 0x0F});           // IDENTIFICATION: data answer, held
    EXPECT_TRUE(sent(kUart0).empty());
    EXPECT_EQ(in(4), (Bytes{0x07, 0x00, 0x0F}));
}

// The cashless reply goes out with the next POLL, and the host hears which
// POLL took it (0x80 beside the index): a reply that reached the box late
// goes out a POLL later than the host may think.
TEST_F(Firmware, CashlessReplyWaitsForThePoll)
{
    command({0x02, 0x01});
    ASSERT_TRUE(out(2, {0x03, 0x00, 0x64, 0x67}));
    vmc_message({0x14, 0x01, 0x15});           // READER
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{kNinth}));
    EXPECT_EQ(in(2), (Bytes{0x04, 0x01, 0x15}));
    vmc_message({0x12, 0x12});                 // POLL
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{0x03, 0x00, 0x64, kNinth | 0x67}));
    vmc_verdict(0x00);
    EXPECT_EQ(in(2), (Bytes{0x82, 0x12}));     // took the reply
    EXPECT_TRUE(fw_test_out_armed(2));
    vmc_message({0x12, 0x12});                 // nothing waiting: an ACK
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{kNinth}));
    EXPECT_EQ(in(2), (Bytes{0x02, 0x12}));
}

// A data answer is the box's until the controller ACKs it.  NAKed, or
// without an ACK before the controller's next message, it goes out again
// with the next POLL; RET has it sent again at once.  The POLL that carried
// it is forwarded (marked) only once the controller took it, so the host
// counts it once however often it went out.
TEST_F(Firmware, AReplyTheControllerDidNotTakeGoesOutAgain)
{
    struct Device { uint8_t mode; int ep; Bytes poll; Bytes reply; Bytes forwarded; Bytes next; } devices[] = {
        {0x01, 2, {0x12, 0x12}, {0x03, 0x00, 0x64, 0x67}, {0x82, 0x12}, {0x02, 0x12}},   // BEGIN SESSION
        {0x04, 4, {0x0B, 0x0B}, {0x42, 0x00, 0x42}, {0x8B, 0x0B}, {0x0B, 0x0B}},         // a coin; 1 done
    };
    enum Verdict { nak, none, ret };
    for (const Device &d : devices) {
        for (Verdict v : {nak, none, ret}) {
            SCOPED_TRACE(::testing::Message() << "mode " << int(d.mode) << ", verdict " << int(v));
            fw_test_boot();
            command({0x02, d.mode});
            std::vector<uint16_t> line(d.reply.begin(), d.reply.end());
            line.back() |= kNinth;
            ASSERT_TRUE(out(d.ep, d.reply));
            vmc_message(d.poll);
            EXPECT_EQ(sent(kUart0), line);
            if (v == nak)
                vmc_verdict(0xFF);
            if (v == ret) {
                vmc_verdict(0xAA);
                EXPECT_EQ(sent(kUart0), line);     // again at once
            } else {
                vmc_message(d.poll);               // the next POLL
                EXPECT_EQ(sent(kUart0), line);
            }
            EXPECT_TRUE(nothing_in(d.ep));         // nothing delivered yet
            EXPECT_FALSE(fw_test_out_armed(d.ep));
            vmc_verdict(0x00);
            EXPECT_EQ(in(d.ep), d.forwarded);      // once, as delivered
            EXPECT_TRUE(fw_test_out_armed(d.ep));
            vmc_message(d.poll);                   // and not again
            EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{kNinth}));
            EXPECT_EQ(in(d.ep), d.next);
        }
    }
}

// A changer answer the controller did not take answers only the repeat of
// the command it was sent for: any other command gives it up, as it gives
// up a held command (a coin status must not answer TUBE STATUS).  The
// host hears of the drop by the count; the controller's RESET drops it too.
TEST_F(Firmware, AChangerReplyNotTakenIsDroppedByAnotherCommand)
{
    for (uint8_t other : {uint8_t{0x0A}, uint8_t{0x08}}) {   // TUBE STATUS, RESET
        SCOPED_TRACE(int(other));
        fw_test_boot();
        command({0x02, 0x04});
        ASSERT_TRUE(out(4, {0x42, 0x00, 0x42}));
        vmc_message({0x0B, 0x0B});
        EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{0x42, 0x00, kNinth | 0x42}));
        vmc_verdict(0xFF);
        vmc_message({other, other});
        // RESET: the changer's ACK; TUBE STATUS: held for the host's answer.
        EXPECT_EQ(sent(kUart0), other == 0x08 ? std::vector<uint16_t>{kNinth} : std::vector<uint16_t>{});
        EXPECT_TRUE(fw_test_out_armed(4));
        EXPECT_EQ(in(4), (Bytes{static_cast<uint8_t>(0x08 | (other & 7u)), other}));   // 1 done
    }
}

// A lone ACK or NAK of the host's is answered by nothing: delivered when
// sent.
TEST_F(Firmware, ALoneByteReplyIsDeliveredWhenSent)
{
    command({0x02, 0x04});
    vmc_message({0x0F, 0x03, 0x12});           // an EXPANSION the host refuses: held
    EXPECT_EQ(in(4), (Bytes{0x07, 0x03, 0x12}));
    ASSERT_TRUE(out(4, {0xFF}));
    vmc_message({0x0F, 0x03, 0x12});
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{kNinth | 0xFF}));
    EXPECT_EQ(in(4), (Bytes{0x8F, 0x03, 0x12}));
    EXPECT_TRUE(fw_test_out_armed(4));
}

// The host takes a forwarded message some time after it was armed.  A
// controller message that starts before that must not be written over it:
// the host would read the new command's index over the old message's bytes
// (TUBE STATUS over a POLL: 02 0B) and then the new message again when it
// ends - a changer role that answers TUBE STATUS twice has its second
// answer go out for the next POLL, where the tube counts read as coins.
TEST_F(Firmware, ChangerMessageOverAnUntakenOneIsRepeatedNotTorn)
{
    command({0x02, 0x04});
    vmc_message({0x0B, 0x0B});                 // POLL: ACKed and forwarded
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{kNinth}));
    vmc_message({0x0A}, false);                // TUBE STATUS begins ...
    EXPECT_EQ(in(4), (Bytes{0x03, 0x0B}));     // ... the host takes the POLL, whole
    fw_test_uart_rx(kUart0, 0x0A, 0);
    fw_test_timer0_expire();
    EXPECT_TRUE(sent(kUart0).empty());         // not answered: the controller repeats it
    EXPECT_TRUE(nothing_in(4));                // and not forwarded
    vmc_message({0x0A, 0x0A});                 // the repeat: held and forwarded once
    EXPECT_TRUE(sent(kUart0).empty());
    EXPECT_EQ(in(4), (Bytes{0x02, 0x0A}));
    vmc_message({0x0A, 0x0A});
    EXPECT_TRUE(nothing_in(4));
    ASSERT_TRUE(out(4, {0x00, 0x00, 0x00}));
    vmc_message({0x0A, 0x0A});
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{0x00, 0x00, kNinth | 0x00}));
}

TEST_F(Firmware, SlaveMessageWhileTheHostHasNotTakenTheLastIsNotAnswered)
{
    struct Case { uint8_t mode; int ep; Bytes poll; } cases[] = {
        {0x01, 2, {0x12, 0x12}},
        {0x02, 3, {0x33, 0x33}},
        {0x04, 4, {0x0B, 0x0B}},
    };
    for (const Case &c : cases) {
        fw_test_boot();
        command({0x02, c.mode});
        const Bytes forwarded{static_cast<uint8_t>(c.poll[0] & 7u), c.poll[1]};
        vmc_message(c.poll);
        EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{kNinth})) << int(c.mode);
        vmc_message(c.poll);                   // the first still waits for the host
        EXPECT_TRUE(sent(kUart0).empty()) << int(c.mode);
        EXPECT_EQ(in(c.ep), forwarded) << int(c.mode);
        EXPECT_TRUE(nothing_in(c.ep)) << int(c.mode);
        vmc_message(c.poll);                   // the controller's repeat
        EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{kNinth})) << int(c.mode);
        EXPECT_EQ(in(c.ep), forwarded) << int(c.mode);
    }
}

TEST_F(Firmware, OtherAddressesAreNeitherAnsweredNorStored)
{
    command({0x02, 0x04});
    vmc_message({0x0B, 0x0B});
    sent(kUart0);
    in(4);
    vmc_message({0x60, 0x01, 0x02, 0x63});
    EXPECT_TRUE(sent(kUart0).empty());
    EXPECT_TRUE(nothing_in(4));
    EXPECT_EQ(fw_test_xdata(0x7D00)[1], 0x0B);   // EP4 IN buffer untouched
    // A device whose mode is not running is not answered either.
    vmc_message({0x12, 0x12});
    EXPECT_TRUE(sent(kUart0).empty());
    EXPECT_TRUE(nothing_in(2));
    // Characters after the end of a message are dropped.
    fw_test_uart_rx(kUart0, 0x00, 0);
    EXPECT_FALSE(fw_test_timer0_running());
}

TEST_F(Firmware, TwoSlaveModesUseTheirOwnPipes)
{
    command({0x02, 0x05});
    vmc_message({0x12, 0x12});
    vmc_message({0x0B, 0x0B});
    EXPECT_EQ(in(2), (Bytes{0x02, 0x12}));
    EXPECT_EQ(in(4), (Bytes{0x03, 0x0B}));
}

TEST_F(Firmware, LongSlaveMessageStaysInItsBuffer)
{
    command({0x02, 0x04});
    uint8_t guard_before = fw_test_xdata(0x7D40)[0];   // OUT3BUF follows IN4BUF
    Bytes msg{0x0F};
    for (int i = 0; i < 80; ++i)
        msg.push_back(0x55);
    vmc_message(msg);
    Bytes fwd = in(4);
    EXPECT_EQ(fwd.size(), 64u);
    EXPECT_EQ(fw_test_xdata(0x7D40)[0], guard_before);
    EXPECT_EQ(fw_test_timer0_reload(), 0xE0BFu);
}

TEST_F(Firmware, StoppingAChangerMidReplyReleasesItsPipe)
{
    command({0x02, 0x04});
    ASSERT_TRUE(out(4, {0x01, 0x02, 0x03}));
    vmc_message({0x0B, 0x0B});
    fw_test_uart_tx_done(kUart0);               // first byte out, second started
    command({0x03, 0x04, 0xAA});
    EXPECT_TRUE(fw_test_out_armed(4));
    EXPECT_EQ(in(4), (Bytes{0xAA}));            // the host takes the stop's echo
    sent(kUart0);
    command({0x02, 0x04});
    vmc_message({0x0B, 0x0B});
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{kNinth}));   // ACK, no stale reply
}

TEST_F(Firmware, BusResetForgetsHeldPackets)
{
    command({0x02, 0x84});
    ASSERT_TRUE(out(4, {0x0B, 0x0B}));
    ASSERT_TRUE(out(7, {0x0B, 0x0B}));         // first byte on the wire, EP7 OUT held
    EXPECT_FALSE(fw_test_out_armed(4));
    EXPECT_FALSE(fw_test_out_armed(7));
    fw_test_usb_bus_reset();
    for (int ep = 1; ep <= 7; ++ep)
        EXPECT_TRUE(fw_test_out_armed(ep)) << ep;
    EXPECT_EQ(fw_test_mode_set(), 0x84);       // the modes keep running
    sent(kUart1);
    EXPECT_FALSE(fw_test_timer2_running());    // the abandoned command waits for nothing
    sent(kUart0);
    vmc_message({0x0B, 0x0B});
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{kNinth}));   // ACK: the reply is gone
}

// ---- MDB master ------------------------------------------------------------------------

TEST_F(Firmware, MasterCommandTimesOut)
{
    command({0x02, 0x80});
    ASSERT_TRUE(out(7, {0x0B, 0x0B}));
    EXPECT_FALSE(fw_test_out_armed(7));
    EXPECT_EQ(sent(kUart1), (std::vector<uint16_t>{kNinth | 0x0B, 0x0B}));
    EXPECT_TRUE(fw_test_out_armed(7));
    EXPECT_TRUE(fw_test_timer2_running());
    EXPECT_EQ(fw_test_timer2_reload(), 0xA23Fu);
    fw_test_timer2_expire();
    EXPECT_EQ(in(7), (Bytes{0xFE}));

    ASSERT_TRUE(out(7, {0x00}));               // the VMC's ACK: no time-out
    EXPECT_EQ(sent(kUart1), (std::vector<uint16_t>{0x00}));
    EXPECT_FALSE(fw_test_timer2_running());
    EXPECT_TRUE(nothing_in(7));
}

TEST_F(Firmware, MasterCollectsTheAnswer)
{
    command({0x02, 0x80});
    command({0x04, 0, 0, 0xB1, 0xDF});
    ASSERT_TRUE(out(7, {0x0B, 0x0B}));
    sent(kUart1);
    EXPECT_EQ(fw_test_timer2_reload(), 0xB1DFu);
    fw_test_uart_rx(kUart1, 0x00, 1);          // ACK
    EXPECT_EQ(in(7), (Bytes{0x00}));
    EXPECT_FALSE(fw_test_timer2_running());

    ASSERT_TRUE(out(7, {0x0B, 0x0B}));
    sent(kUart1);
    fw_test_uart_rx(kUart1, 0x05, 0);
    fw_test_uart_rx(kUart1, 0x06, 0);
    fw_test_timer2_expire();                   // peripheral stopped mid-answer
    EXPECT_EQ(in(7), (Bytes{0xFE}));
    fw_test_uart_rx(kUart1, 0x02, 0);
    fw_test_uart_rx(kUart1, 0x02, 1);
    EXPECT_EQ(in(7), (Bytes{0x02, 0x02}));     // whole, nothing abandoned in front
}

TEST_F(Firmware, MasterAnswerLongerThanABufferIsCut)
{
    command({0x02, 0x80});
    ASSERT_TRUE(out(7, {0x0B, 0x0B}));
    sent(kUart1);
    uint8_t guard = fw_test_xdata(0x7BC0)[0];  // OUT6BUF follows IN7BUF
    for (int i = 0; i < 70; ++i)
        fw_test_uart_rx(kUart1, 0x11, 0);
    fw_test_uart_rx(kUart1, 0x22, 1);
    EXPECT_EQ(in(7).size(), 64u);
    EXPECT_EQ(fw_test_xdata(0x7BC0)[0], guard);
}

TEST_F(Firmware, StoppingTheMasterStopsItsTimeout)
{
    command({0x02, 0x80});
    ASSERT_TRUE(out(7, {0x0B, 0x0B}));
    sent(kUart1);
    ASSERT_TRUE(fw_test_timer2_running());
    command({0x03, 0x80, 0xAA});
    EXPECT_FALSE(fw_test_timer2_running());
    EXPECT_FALSE(fw_test_timer2_expire());
    EXPECT_EQ(in(7), (Bytes{0xAA}));
    EXPECT_TRUE(nothing_in(7));
}

TEST_F(Firmware, PacketsWithoutAMasterModeDoNotBlockThePipe)
{
    ASSERT_TRUE(out(7, {0x0B, 0x0B}));
    EXPECT_TRUE(fw_test_out_armed(7));
    EXPECT_TRUE(sent(kUart1).empty());
}

// ---- Executive slave -------------------------------------------------------------------

TEST_F(Firmware, ExecutiveSlaveAnswersInquiries)
{
    command({0x02, 0x10});
    fw_test_uart_rx(kUart0, 0x31, __builtin_parity(0x31));
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{even_parity(0x40)}));

    ASSERT_TRUE(out(2, {0x01, 0x19}));
    EXPECT_TRUE(fw_test_out_armed(2));
    fw_test_uart_rx(kUart0, 0x32, __builtin_parity(0x32));
    fw_test_uart_rx(kUart0, 0x32, __builtin_parity(0x32));
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{even_parity(0x19), even_parity(0xFE)}));

    ASSERT_TRUE(out(2, {0x00, 0x03}));
    fw_test_uart_rx(kUart0, 0x31, __builtin_parity(0x31));
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{even_parity(0x03)}));

    fw_test_uart_rx(kUart0, 0x31, !__builtin_parity(0x31));   // wrong 9th bit
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{even_parity(0xFF)}));
    fw_test_uart_rx(kUart0, 0x41, 0);
    fw_test_uart_rx(kUart0, 0x41, 1);
    EXPECT_TRUE(sent(kUart0).empty());
}

TEST_F(Firmware, ExecutiveSlaveVendAndCreditBlock)
{
    command({0x02, 0x10});
    fw_test_uart_rx(kUart0, 0x33, __builtin_parity(0x33));
    EXPECT_EQ(in(2), (Bytes{0x03}));
    EXPECT_TRUE(sent(kUart0).empty());
    ASSERT_TRUE(out(2, {0x03, 0x00}));
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{even_parity(0x00)}));

    Bytes block{0x38, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x39};
    for (uint8_t c : block)
        fw_test_uart_rx(kUart0, c, __builtin_parity(c));
    EXPECT_EQ(sent(kUart0), std::vector<uint16_t>(block.size(), even_parity(0x00)));
    EXPECT_EQ(in(2), (Bytes{0x02, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28}));
}

TEST_F(Firmware, ExecutiveSlaveTakesEp2FromAQueuedCashlessReply)
{
    ASSERT_TRUE(out(2, {0x05, 0x05}));        // queued before any mode
    EXPECT_FALSE(fw_test_out_armed(2));
    command({0x02, 0x10});
    EXPECT_TRUE(fw_test_out_armed(2));
    ASSERT_TRUE(out(2, {0x00, 0x07}));
    fw_test_uart_rx(kUart0, 0x31, __builtin_parity(0x31));
    EXPECT_EQ(sent(kUart0), (std::vector<uint16_t>{even_parity(0x07)}));
}

// ---- Executive master ------------------------------------------------------------------

TEST_F(Firmware, ExecutiveMasterSingleByte)
{
    command({0x02, 0x40});
    ASSERT_TRUE(out(7, {0x31}));
    EXPECT_EQ(sent(kUart1), (std::vector<uint16_t>{even_parity(0x31)}));
    EXPECT_TRUE(fw_test_timer2_running());
    EXPECT_FALSE(fw_test_out_armed(7));
    fw_test_uart_rx(kUart1, 0x00, 0);
    EXPECT_EQ(in(7), (Bytes{0x00, 0x31}));
    EXPECT_TRUE(fw_test_out_armed(7));
    EXPECT_FALSE(fw_test_timer2_running());
}

TEST_F(Firmware, ExecutiveMasterBlockWithOneRefusal)
{
    command({0x02, 0x40});
    Bytes block{0x38, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x39};
    ASSERT_TRUE(out(7, block));
    std::vector<uint16_t> wire;
    for (size_t i = 0; i < block.size(); ++i) {
        for (uint16_t c : sent(kUart1))
            wire.push_back(c);
        if (i == 2) {
            fw_test_uart_rx(kUart1, 0xFF, 0);  // refused once
            for (uint16_t c : sent(kUart1))
                wire.push_back(c);
        }
        EXPECT_TRUE(nothing_in(7));
        fw_test_uart_rx(kUart1, i + 1 == block.size() ? 0x05 : 0x00, 0);
    }
    std::vector<uint16_t> expect;
    for (size_t i = 0; i < block.size(); ++i) {
        expect.push_back(even_parity(block[i]));
        if (i == 2)
            expect.push_back(even_parity(block[i]));
    }
    EXPECT_EQ(wire, expect);
    EXPECT_EQ(fw_test_pauses, 9);
    EXPECT_EQ(in(7), (Bytes{0x05, 0x38}));
}

TEST_F(Firmware, ExecutiveMasterLateVendAnswer)
{
    command({0x02, 0x40});
    ASSERT_TRUE(out(7, {0x33}));
    sent(kUart1);
    fw_test_timer2_expire();
    EXPECT_EQ(in(7), (Bytes{0xFD}));
    EXPECT_TRUE(fw_test_out_armed(7));
    fw_test_uart_rx(kUart1, 0x00, 0);          // the vend result, much later
    EXPECT_EQ(in(7), (Bytes{0x00, 0x33}));
    fw_test_uart_rx(kUart1, 0x00, 0);          // a stray: nothing more
    EXPECT_TRUE(nothing_in(7));
}

TEST_F(Firmware, ExecutiveMasterTimeoutMidBlockAbandonsIt)
{
    command({0x02, 0x40});
    ASSERT_TRUE(out(7, {0x38, 0x21, 0x39}));
    sent(kUart1);
    fw_test_timer2_expire();
    EXPECT_EQ(in(7), (Bytes{0xFD}));
    EXPECT_TRUE(fw_test_out_armed(7));
    fw_test_uart_rx(kUart1, 0x00, 0);          // late answer to byte 0
    EXPECT_TRUE(sent(kUart1).empty());
    EXPECT_TRUE(nothing_in(7));
}

} // namespace
