// The wire rules every simulated MDB peripheral shares (MdbPeripheral):
// framing, checksums, answer timing, ACK / RET / NAK, resending POLL data
// that was not acknowledged, and the faults.  A small device defined here
// gives the base something to answer with.
#include <gtest/gtest.h>

#include <vector>

#include "sim/bus/bus.h"
#include "sim/peers/mdb_peripheral.h"

namespace vendlink::sim {
namespace {

using namespace mdb_wire;

// Address 0x40.  Commands: 1 answers three data bytes; 3 is POLL (the
// queued events); 4 takes two data bytes (ACK); 7 has sub-commands 0x00
// (nothing more) and 0x01 (two more bytes).
class TinyDevice final : public MdbPeripheral {
public:
    explicit TinyDevice(Bus &bus) : MdbPeripheral(bus, 0x40, 3) {}
    MdbEventQueue events;
    std::vector<uint8_t> acked;  // commands whose data answer was acknowledged
    int resets = 0, stores = 0;

protected:
    int command_data_length(uint8_t command, const uint8_t *data, size_t received) const override {
        switch (command) {
            case 0:
            case 1:
            case 3: return 0;
            case 4: return 2;
            case 7:
                if (received == 0) return kNeedMore;
                return data[0] == 0x00 ? 1 : data[0] == 0x01 ? 3 : kUnknownCommand;
            default: return kUnknownCommand;
        }
    }
    void on_command(uint8_t command, const uint8_t *, size_t, uint64_t, MdbReply &reply) override {
        if (command == 1) reply.byte(0x11).byte(0x22).byte(0x33);
        if (command == 3) events.take(reply, 16);
        if (command == 4) ++stores;
    }
    void on_answer_acked(uint8_t command) override {
        acked.push_back(command);
        if (command == 3) events.acknowledged();
    }
    void on_reset(uint64_t) override {
        ++resets;
        events.clear();
    }
};

// The controller's side, as little as the tests need: sends characters at
// the bus's present time and hears what comes back.
class ScriptedMaster final : public BusPeer {
public:
    struct Heard {
        uint16_t value;
        uint64_t start;
    };
    explicit ScriptedMaster(Bus &bus) : bus_(bus) { bus_.attach(this, BusSide::master); }
    ~ScriptedMaster() override { bus_.detach(this); }
    void on_char(const SerialChar &c, uint64_t) override {
        heard_.push_back({c.value, c.start_clock});
    }

    // Sends `chars`, runs the bus `run` clocks on, returns the answer.
    std::vector<uint16_t> send(const std::vector<uint16_t> &chars, uint64_t run = bus_ms(60)) {
        heard_.clear();
        bus_.post([this, chars] { sent_end_ = bus_.send(this, chars); });
        bus_.run_until(bus_.now() + run);
        std::vector<uint16_t> v;
        for (const Heard &h : heard_) v.push_back(h.value);
        return v;
    }
    std::vector<uint16_t> command(const std::vector<uint8_t> &bytes) {
        return send(master_block(bytes));
    }
    // From the end of what was sent last to the start of the first answer.
    uint64_t answer_gap() const { return heard_.empty() ? 0 : heard_[0].start - sent_end_; }
    void reset_bus() {
        bus_.post([this] { bus_.send_break(this, bus_ms(100)); });
        bus_.run_until(bus_.now() + bus_ms(150));
    }

private:
    Bus &bus_;
    std::vector<Heard> heard_;
    uint64_t sent_end_ = 0;
};

std::vector<uint16_t> answer(const std::vector<uint8_t> &bytes) {
    std::vector<uint16_t> v(bytes.begin(), bytes.end());
    v.push_back(static_cast<uint16_t>(checksum(bytes.data(), bytes.size()) | kModeBit));
    return v;
}
const std::vector<uint16_t> kAckAnswer{kModeBit | kAck};
const std::vector<uint16_t> kNakAnswer{kModeBit | kNak};
const std::vector<uint16_t> kNothing{};

class MdbPeripheralTest : public ::testing::Test {
protected:
    MdbPeripheralTest() { bus.attach(&device, BusSide::slave); }
    ~MdbPeripheralTest() override { bus.detach(&device); }
    void queue_event(std::vector<uint8_t> bytes) {
        bus.post([this, bytes] { device.events.push(bytes.data(), bytes.size()); });
    }
    void set_faults(const MdbPeripheralFaults &f) { device.set_faults(f); }
    size_t count(MdbLogKind kind) {
        size_t n = 0;
        for (const MdbLogEntry &e : device.log()) n += e.kind == kind;
        return n;
    }

    Bus bus{BusKind::mdb};
    TinyDevice device{bus};
    ScriptedMaster master{bus};
};

struct FramingCase {
    const char *name;
    std::vector<uint16_t> chars;
    std::vector<uint16_t> expected;
};

TEST_F(MdbPeripheralTest, FramingAndChecksum) {
    const uint16_t M = kModeBit;
    const FramingCase cases[] = {
        {"good POLL", {M | 0x43, 0x43}, kAckAnswer},
        {"bad checksum", {M | 0x43, 0x44}, kNothing},
        {"another address", {M | 0x0B, 0x0B}, kNothing},
        {"data answer", {M | 0x41, 0x41}, answer({0x11, 0x22, 0x33})},
        {"two data bytes", {M | 0x44, 0x01, 0x02, 0x47}, kAckAnswer},
        {"one data byte short, cut by the next block",
         {M | 0x44, 0x01, 0x45, M | 0x43, 0x43},
         kAckAnswer},
        {"one byte too long", {M | 0x44, 0x01, 0x02, 0x03, 0x4A}, kNothing},
        {"checksum with the mode bit", {M | 0x43, M | 0x43}, kNothing},
        {"unknown command", {M | 0x45, 0x45}, kNothing},
        {"sub-command without data", {M | 0x47, 0x00, 0x47}, kAckAnswer},
        {"sub-command with data", {M | 0x47, 0x01, 0x05, 0x06, 0x53}, kAckAnswer},
        {"unknown sub-command", {M | 0x47, 0x02, 0x49}, kNothing},
    };
    for (const FramingCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(master.send(c.chars), c.expected);
        master.send({0x00});  // settle any answer
    }
    EXPECT_EQ(device.stores, 1);
    EXPECT_GE(count(MdbLogKind::cut_short), 1u);
    EXPECT_EQ(count(MdbLogKind::unknown_command), 2u);
}

TEST_F(MdbPeripheralTest, DataAnswerHasTheModeBitOnItsLastByteOnly) {
    const auto a = master.command({0x41});
    ASSERT_EQ(a.size(), 4u);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ((a[i] & kModeBit) != 0, i == 3);
    const auto log = device.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].kind, MdbLogKind::command);
    EXPECT_TRUE(log[0].checksum_ok);
    EXPECT_EQ(log[1].kind, MdbLogKind::sent_data);
    EXPECT_EQ(log[1].chars, a);
}

TEST_F(MdbPeripheralTest, AnswerStartsAfterTheConfiguredDelay) {
    for (uint64_t delay : {kMdbDefaultAnswerDelay, bus_us(4900), bus_ms(6), uint64_t{0}}) {
        MdbPeripheralFaults f;
        f.answer_delay = delay;
        set_faults(f);
        EXPECT_EQ(master.command({0x43}), kAckAnswer);
        EXPECT_EQ(master.answer_gap(), delay);
    }
}

TEST_F(MdbPeripheralTest, ASlowSpellForSomeAnswersEndsInTheDefaultDelay) {
    MdbPeripheralFaults f;
    f.answer_delay = bus_ms(7);
    f.slow_next = 2;
    set_faults(f);
    for (uint64_t expected : {bus_ms(7), bus_ms(7), kMdbDefaultAnswerDelay}) {
        EXPECT_EQ(master.command({0x43}), kAckAnswer);
        EXPECT_EQ(master.answer_gap(), expected);
    }
}

TEST_F(MdbPeripheralTest, RetGetsTheSameAnswerAndAckCommitsIt) {
    const auto first = master.command({0x41});
    EXPECT_EQ(master.send({kRet}), first);
    EXPECT_TRUE(device.acked.empty());
    EXPECT_EQ(master.send({kAck}), kNothing);
    EXPECT_EQ(device.acked, std::vector<uint8_t>{1});
    // After the ACK a RET is only a stray character.
    EXPECT_EQ(master.send({kRet}), kNothing);
    EXPECT_EQ(count(MdbLogKind::stray), 1u);
}

TEST_F(MdbPeripheralTest, UnacknowledgedPollDataIsSentAgainAtTheNextPoll) {
    // What the master does instead of ACK: nothing, NAK, or another command.
    const std::vector<std::vector<uint16_t>> not_acks = {{}, {kNak}, master_block({0x41})};
    uint8_t n = 1;
    for (const auto &instead : not_acks) {
        SCOPED_TRACE(n);
        queue_event({0xE0, n});
        const auto first = master.command({0x43});
        EXPECT_EQ(first, answer({0xE0, n}));
        if (!instead.empty()) master.send(instead);
        if (instead.size() > 1) master.send({kAck});  // the other command's answer
        queue_event({0xF0});
        EXPECT_EQ(master.command({0x43}), first);  // byte for byte, the new event not added
        EXPECT_EQ(count(MdbLogKind::sent_again), n);
        master.send({kAck});
        EXPECT_EQ(master.command({0x43}), answer({0xF0}));
        master.send({kAck});
        EXPECT_EQ(master.command({0x43}), kAckAnswer);
        ++n;
    }
}

TEST_F(MdbPeripheralTest, OtherUnacknowledgedAnswersAreForgotten) {
    master.command({0x41});
    EXPECT_EQ(master.command({0x43}), kAckAnswer);
    EXPECT_TRUE(device.acked.empty());
}

struct FaultCase {
    const char *name;
    MdbPeripheralFaults faults;
    std::vector<uint8_t> command;
    std::vector<uint16_t> expected;  // the first answer
    std::vector<uint16_t> then;      // the same command again
    int stores;                      // commands 4 acted on
};

MdbPeripheralFaults make(void (*set)(MdbPeripheralFaults &)) {
    MdbPeripheralFaults f;
    set(f);
    return f;
}

TEST_F(MdbPeripheralTest, Faults) {
    std::vector<uint16_t> long_answer(kMdbLongAnswer, 0x55);
    long_answer[0] = 0x11;
    long_answer[1] = 0x22;
    long_answer[2] = 0x33;
    {
        std::vector<uint8_t> b(long_answer.begin(), long_answer.end() - 1);
        long_answer.back() = static_cast<uint16_t>(checksum(b.data(), b.size()) | kModeBit);
    }
    std::vector<uint16_t> bad_sum = answer({0x11, 0x22, 0x33});
    bad_sum.back() = static_cast<uint16_t>(bad_sum.back() ^ 0x5A);

    const FaultCase cases[] = {
        {"silent", make([](auto &f) { f.silent = true; }), {0x44, 1, 2}, kNothing, kNothing, 0},
        {"ignore one",
         make([](auto &f) { f.ignore_next = 1; }),
         {0x44, 1, 2},
         kNothing,
         kAckAnswer,
         1},
        {"NAK two", make([](auto &f) { f.nak_next = 2; }), {0x44, 1, 2}, kNakAnswer, kNakAnswer, 0},
        {"bad checksum",
         make([](auto &f) { f.bad_checksum_next = 1; }),
         {0x41},
         bad_sum,
         answer({0x11, 0x22, 0x33}),
         0},
        {"too long",
         make([](auto &f) { f.long_next = 1; }),
         {0x41},
         long_answer,
         answer({0x11, 0x22, 0x33}),
         0},
        {"garbage instead of ACK",
         make([](auto &f) {
             f.garbage = {0x1FF, 0x12, 0x1AA};
         }),
         {0x44, 1, 2},
         {0x1FF, 0x12, 0x1AA},
         kAckAnswer,
         2},
        {"garbage instead of data",
         make([](auto &f) { f.garbage = {0x07}; }),
         {0x41},
         {0x07},
         answer({0x11, 0x22, 0x33}),
         0},
        {"garbage instead of two answers",
         make([](auto &f) {
             f.garbage = {0x07};
             f.garbage_next = 2;
         }),
         {0x41},
         {0x07},
         {0x07},
         0},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        device.stores = 0;
        set_faults(c.faults);
        EXPECT_EQ(master.command(c.command), c.expected);
        EXPECT_EQ(master.command(c.command), c.then);
        EXPECT_EQ(device.stores, c.stores);
        set_faults({});
    }
}

TEST_F(MdbPeripheralTest, RetAfterASpoiltAnswerGetsTheGoodOne) {
    MdbPeripheralFaults f;
    f.bad_checksum_next = 1;
    set_faults(f);
    const auto spoilt = master.command({0x41});
    EXPECT_NE(spoilt, answer({0x11, 0x22, 0x33}));
    EXPECT_EQ(master.send({kRet}), answer({0x11, 0x22, 0x33}));
    const auto log = device.log();
    EXPECT_FALSE(log[1].checksum_ok);
    EXPECT_TRUE(log.back().checksum_ok);
}

TEST_F(MdbPeripheralTest, ResetAndBusResetEndInTheJustResetState) {
    MdbPeripheralFaults f;
    f.deaf_after_reset = bus_ms(200);
    set_faults(f);
    queue_event({0x01});
    EXPECT_EQ(master.command({0x40}), kAckAnswer);
    EXPECT_EQ(device.resets, 1);
    // Still starting: not heard for 200 ms.
    EXPECT_EQ(master.command({0x43}), kNothing);
    bus.run_until(bus.now() + bus_ms(200));
    EXPECT_EQ(master.command({0x43}), kAckAnswer);  // the event went with the reset

    queue_event({0x02});
    master.reset_bus();
    EXPECT_EQ(device.resets, 2);
    EXPECT_EQ(count(MdbLogKind::bus_reset), 1u);
    EXPECT_EQ(master.command({0x43}), kNothing);
    bus.run_until(bus.now() + bus_ms(200));
    EXPECT_EQ(master.command({0x43}), kAckAnswer);
}

TEST_F(MdbPeripheralTest, ResetDropsHeldPollData) {
    queue_event({0x05});
    master.command({0x43});  // not acknowledged
    master.command({0x40});
    EXPECT_EQ(master.command({0x43}), kAckAnswer);
}

TEST(MdbEventQueueTest, TakesWholeEventsWithinTheLimit) {
    MdbEventQueue q;
    q.push(0x01, 0x02);
    q.push(0x03, 0x04);
    q.push(0x05);
    MdbReply r;
    q.take(r, 3);
    EXPECT_EQ(r.size(), 2u);
    q.acknowledged();
    EXPECT_EQ(q.size(), 2u);
    MdbReply all;
    q.take(all, 16);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(all.data()[2], 0x05);
    q.acknowledged();
    EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace vendlink::sim
