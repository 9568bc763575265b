// The simulated Executive peers, in virtual time: the vending machine
// against a scripted payment device, the payment device against a scripted
// vending machine, and the two against each other.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/peers/exe_payment_peer.h"
#include "sim/peers/exe_protocol.h"
#include "sim/peers/exe_vending_peer.h"

namespace vendlink::sim::test {
namespace {

using Machine = ExeVendingPeer;
using Payment = ExePaymentPeer;
using Kind = ExePaymentPeer::EventKind;

constexpr uint64_t kChar = char_clocks();
constexpr uint64_t kDelay = bus_us(500);  // the machine's default answer delay

// A payment device that sends what it is told when it is told and keeps
// what it hears.
class ScriptedMaster final : public BusPeer {
public:
    explicit ScriptedMaster(Bus &bus) : bus_(bus) { bus_.attach(this, BusSide::master); }
    ~ScriptedMaster() override { bus_.detach(this); }
    // Characters 10 ms apart from `at`; returns when the last one ends.
    uint64_t send(std::vector<uint16_t> chars, uint64_t at) {
        bus_.post(
            [this, chars, at] { bus_.send(this, chars, at, kBusBit9600, bus_ms(10) - kChar); });
        return at + chars.size() * bus_ms(10) - (bus_ms(10) - kChar);
    }
    void on_char(const SerialChar &c, uint64_t) override { heard.push_back(c); }
    std::vector<uint16_t> heard_values() const {
        std::vector<uint16_t> v;
        for (const auto &c : heard) v.push_back(c.value);
        return v;
    }
    std::vector<SerialChar> heard;

private:
    Bus &bus_;
};

// A vending machine that answers each byte as `reply` says.
class ScriptedSlave final : public BusPeer {
public:
    struct Reply {
        uint16_t value;  // nine bits as they go out
        uint64_t delay = kDelay;
    };
    // byte received, how many times this byte value was heard before.
    using ReplyFn = std::function<std::optional<Reply>(uint8_t byte, int seen_before)>;

    ScriptedSlave(Bus &bus, ReplyFn reply) : bus_(bus), reply_(std::move(reply)) {
        bus_.attach(this, BusSide::slave);
    }
    ~ScriptedSlave() override { bus_.detach(this); }
    void on_char(const SerialChar &c, uint64_t now) override {
        const auto byte = static_cast<uint8_t>(c.value);
        int seen = 0;
        for (const auto &h : heard) seen += static_cast<uint8_t>(h.value) == byte;
        heard.push_back(c);
        if (const auto r = reply_(byte, seen)) bus_.send(this, &r->value, 1, now + r->delay);
    }
    std::vector<uint8_t> heard_bytes() const {
        std::vector<uint8_t> v;
        for (const auto &c : heard) v.push_back(static_cast<uint8_t>(c.value));
        return v;
    }
    int count(uint8_t byte) const {
        int n = 0;
        for (const auto &c : heard) n += static_cast<uint8_t>(c.value) == byte;
        return n;
    }
    std::vector<SerialChar> heard;

private:
    Bus &bus_;
    ReplyFn reply_;
};

// A plain ready machine with no selection: ACK to everything else.
std::optional<ScriptedSlave::Reply> ready_machine(uint8_t byte) {
    if (byte == exe::kPrice) return ScriptedSlave::Reply{exe::char9(exe::kNoSelection)};
    return ScriptedSlave::Reply{exe::char9(exe::kAck)};
}

std::string name(Kind k) {
    switch (k) {
        case Kind::online: return "online";
        case Kind::offline: return "offline";
        case Kind::status: return "status";
        case Kind::credit_sent: return "credit_sent";
        case Kind::price: return "price";
        case Kind::vend_approved: return "vend_approved";
        case Kind::vend_denied: return "vend_denied";
        case Kind::vend_succeeded: return "vend_succeeded";
        case Kind::vend_failed: return "vend_failed";
        case Kind::vend_timed_out: return "vend_timed_out";
        case Kind::vend_unconfirmed: return "vend_unconfirmed";
        case Kind::vend_aborted: return "vend_aborted";
        case Kind::exchange_failed: return "exchange_failed";
    }
    return "?";
}

// The events that concern money, as "kind value".
std::vector<std::string> money_events(const Payment::Records &r) {
    std::vector<std::string> out;
    for (const auto &e : r.events) {
        if (e.kind == Kind::online || e.kind == Kind::offline || e.kind == Kind::status ||
            e.kind == Kind::exchange_failed)
            continue;
        out.push_back(name(e.kind) + " " + std::to_string(e.value));
    }
    return out;
}

std::vector<std::string> link_events(const Payment::Records &r) {
    std::vector<std::string> out;
    for (const auto &e : r.events)
        if (e.kind == Kind::online || e.kind == Kind::offline || e.kind == Kind::exchange_failed)
            out.push_back(name(e.kind));
    return out;
}

const uint8_t kBlock1234[] = {0x38, 0x22, 0x2D, 0x24, 0x20, 0x25, 0x20, 0x24, 0x20, 0x39};

std::vector<uint16_t> with_parity(std::vector<uint8_t> bytes) {
    std::vector<uint16_t> v;
    for (uint8_t b : bytes) v.push_back(exe::char9(b));
    return v;
}

// ---- the character format and the credit block -----------------------------------------

TEST(ExeProtocol, ParityAndCreditBlock) {
    EXPECT_EQ(exe::char9(0x31), 0x131);  // three ones: the ninth bit makes four
    EXPECT_EQ(exe::char9(0x33), 0x033);
    EXPECT_EQ(exe::char9(0xFF), 0x0FF);
    EXPECT_TRUE(exe::parity_ok(0x131));
    EXPECT_FALSE(exe::parity_ok(0x031));

    const ExeCredit c{1234, 5, 2, false};
    const auto block = exe_credit_block(c);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), std::begin(kBlock1234)));
    EXPECT_EQ(exe_decode_credit(block.data() + 1, exe::kBlockData), c);

    struct Text {
        ExeCredit credit;
        const char *shown;
    };
    for (const Text &t : {Text{{1234, 1, 2, false}, "12.34"}, Text{{5, 1, 2, false}, "0.05"},
                          Text{{1234, 1, 0, false}, "1234"}, Text{{0, 1, 3, false}, "0.000"}})
        EXPECT_EQ(t.credit.text(), t.shown);
}

// ---- the vending machine against a scripted payment device -----------------------------

struct MachineCase {
    const char *name;
    std::function<void(Machine &)> script;
    std::vector<uint16_t> sent;
    std::vector<uint16_t> answers;  // nine bits, in order; fewer when some go unanswered
};

TEST(ExeVendingPeer, AnswersEachByte) {
    const auto c = [](uint8_t b) { return exe::char9(b); };
    const Machine::Selection price25{25, true, bus_ms(1000), false};
    const std::vector<MachineCase> cases = {
        {"status ready", nullptr, {c(0x31)}, {c(0x00)}},
        {"status inhibited", [](Machine &m) { m.set_inhibited(true); }, {c(0x31)}, {c(0x40)}},
        {"status other bits",
         [](Machine &m) {
             m.set_status(0x05);
             m.set_inhibited(true);
         },
         {c(0x31)},
         {c(0x45)}},
        {"price without selection", nullptr, {c(0x32)}, {c(0xFE)}},
        {"price reported once",
         [&](Machine &m) { m.select(price25); },
         {c(0x32), c(0x32)},
         {c(25), c(0xFE)}},
        {"price sticky",
         [&](Machine &m) {
             auto s = price25;
             s.sticky = true;
             m.select(s);
         },
         {c(0x32), c(0x32)},
         {c(25), c(25)}},
        {"cancelled selection",
         [&](Machine &m) {
             m.select(price25);
             m.cancel_selection();
         },
         {c(0x32)},
         {c(0xFE)}},
        {"wrong parity is refused", nullptr, {static_cast<uint16_t>(c(0x31) ^ 0x100)}, {c(0xFF)}},
        {"not Executive traffic", nullptr, {c(0x41), c(0x05)}, {}},
        {"other command acknowledged", nullptr, {c(0x3A)}, {c(0x00)}},
        {"credit block acknowledged", nullptr,
         with_parity({std::begin(kBlock1234), std::end(kBlock1234)}),
         std::vector<uint16_t>(10, c(0x00))},
        {"vend without selection fails", nullptr, {c(0x33)}, {c(0x80)}},
        {"fault refuse",
         [](Machine &m) { m.set_faults(ExeFaults{.refuse = 1}); },
         {c(0x31), c(0x31)},
         {c(0xFF), c(0x00)}},
        {"fault drop",
         [](Machine &m) { m.set_faults(ExeFaults{.drop = 1}); },
         {c(0x31), c(0x31)},
         {c(0x00)}},
        {"fault garbage",
         [](Machine &m) { m.set_faults(ExeFaults{.garbage = 1}); },
         {c(0x31), c(0x31)},
         {c(0x5A), c(0x00)}},
        {"fault bad parity",
         [](Machine &m) { m.set_faults(ExeFaults{.bad_parity = 1}); },
         {c(0x31), c(0x31)},
         {0x100, c(0x00)}},
        {"fault silent",
         [](Machine &m) { m.set_faults(ExeFaults{.silent = true}); },
         {c(0x31)},
         {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Bus bus(BusKind::executive);
        ScriptedMaster master(bus);
        Machine machine(bus);
        if (k.script) k.script(machine);
        const uint64_t end = master.send(k.sent, bus_ms(1));
        bus.run_until(end + bus_ms(20));
        EXPECT_EQ(master.heard_values(), k.answers);
        const auto r = machine.records();
        EXPECT_EQ(r.log.size(), k.sent.size() + k.answers.size());
    }
}

TEST(ExeVendingPeer, AnswersAfterItsDelay) {
    struct Case {
        uint64_t answer_delay, slow_by, expected;
    };
    for (const Case &k : {Case{kDelay, 0, kDelay}, Case{bus_ms(2), 0, bus_ms(2)},
                          Case{kDelay, bus_us(5500), bus_ms(6)}}) {
        Bus bus(BusKind::executive);
        ScriptedMaster master(bus);
        Machine machine(bus);
        machine.set_answer_delay(k.answer_delay);
        machine.set_faults(ExeFaults{.slow_by = k.slow_by});
        const uint64_t end = master.send({exe::char9(exe::kStatus)}, bus_ms(1));
        bus.run_until(bus_ms(20));
        ASSERT_EQ(master.heard.size(), 1u);
        EXPECT_EQ(master.heard[0].start_clock - end, k.expected);
    }
}

TEST(ExeVendingPeer, ShowsTheCreditBlocksThatMakeSense) {
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        std::optional<ExeCredit> shown;
    };
    const std::vector<Case> cases = {
        {"1234, scale 5, point 2",
         {0x22, 0x2D, 0x24, 0x20, 0x25, 0x20, 0x24, 0x20},
         ExeCredit{1234, 5, 2, false}},
        {"5, point 0, exact change",
         {0x25, 0x20, 0x20, 0x20, 0x21, 0x20, 0x21, 0x21},
         ExeCredit{5, 1, 0, true}},
        {"seven characters", {0x22, 0x2D, 0x24, 0x20, 0x25, 0x20, 0x24}, std::nullopt},
        {"nine characters", {0x22, 0x2D, 0x24, 0x20, 0x25, 0x20, 0x24, 0x20, 0x20}, std::nullopt},
        {"two decimal points", {0x22, 0x2D, 0x24, 0x20, 0x25, 0x20, 0x2A, 0x20}, std::nullopt},
        {"no decimal point", {0x22, 0x2D, 0x24, 0x20, 0x25, 0x20, 0x20, 0x20}, std::nullopt},
        {"exact change nibble 2", {0x22, 0x2D, 0x24, 0x20, 0x25, 0x20, 0x24, 0x22}, std::nullopt},
    };
    const ExeCredit first{100, 1, 2, false};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Bus bus(BusKind::executive);
        ScriptedMaster master(bus);
        Machine machine(bus);
        const auto shown_first = exe_credit_block(first);
        uint64_t at = master.send(with_parity({shown_first.begin(), shown_first.end()}), bus_ms(1));
        std::vector<uint8_t> block{exe::kBlockStart};
        block.insert(block.end(), k.data.begin(), k.data.end());
        block.push_back(exe::kBlockEnd);
        master.send(with_parity(block), at + bus_ms(10));
        bus.run_until(bus_ms(500));

        const auto r = machine.records();
        ASSERT_EQ(r.blocks.size(), 2u);
        EXPECT_EQ(r.blocks[1].credit, k.shown);
        EXPECT_EQ(r.blocks[1].count, k.data.size());
        // A block that makes no sense leaves the display as it was.
        EXPECT_EQ(machine.display(), k.shown ? *k.shown : first);
    }
}

TEST(ExeVendingPeer, AnswersTheVendWhenItIsOver) {
    struct Case {
        bool succeeds;
        uint64_t vend_time;
        uint16_t answer;
        Machine::VendOutcome outcome;
    };
    for (const Case &k :
         {Case{true, bus_ms(3000), exe::char9(0x00), Machine::VendOutcome::succeeded},
          Case{false, bus_ms(1500), exe::char9(0x80), Machine::VendOutcome::failed}}) {
        Bus bus(BusKind::executive);
        ScriptedMaster master(bus);
        Machine machine(bus);
        machine.select({40, k.succeeds, k.vend_time, false});
        const uint64_t asked = master.send({exe::char9(exe::kVend)}, bus_ms(1));
        master.send({exe::char9(exe::kVend)}, asked + bus_ms(100));  // a repeat: no second vend
        bus.run_until(asked + k.vend_time - bus_ms(1));
        EXPECT_TRUE(master.heard.empty());
        EXPECT_EQ(machine.records().vends.at(0).outcome, Machine::VendOutcome::vending);

        bus.run_until(asked + k.vend_time + bus_ms(10));
        ASSERT_EQ(master.heard.size(), 1u);
        EXPECT_EQ(master.heard[0].value, k.answer);
        EXPECT_EQ(master.heard[0].start_clock, asked + k.vend_time + kDelay);
        const auto r = machine.records();
        ASSERT_EQ(r.vends.size(), 1u);
        EXPECT_EQ(r.vends[0].outcome, k.outcome);
        EXPECT_EQ(r.vends[0].price, 40);
        EXPECT_EQ(r.vends[0].answered_at, master.heard[0].start_clock);

        // The selection went with the vend.
        master.send({exe::char9(exe::kPrice)}, bus.now());
        bus.run_until(bus.now() + bus_ms(10));
        EXPECT_EQ(master.heard.back().value, exe::char9(exe::kNoSelection));
    }
}

// ---- the payment device against a scripted vending machine -----------------------------

TEST(ExePaymentPeer, FindsTheMachineThenShowsItTheCredit) {
    Bus bus(BusKind::executive);
    ScriptedSlave machine(bus, [](uint8_t b, int) { return ready_machine(b); });
    Payment payment(bus, {.scale = 5, .decimal_point = 2});
    payment.set_credit(1234);
    bus.run_until(bus_ms(200));

    std::vector<uint8_t> expected{0x31};
    expected.insert(expected.end(), std::begin(kBlock1234), std::end(kBlock1234));
    expected.insert(expected.end(), {0x32, 0x31});  // the status answer came before
    const auto heard = machine.heard_bytes();
    ASSERT_GE(heard.size(), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(heard.begin(), heard.begin() + expected.size()), expected);
    for (const auto &c : machine.heard) EXPECT_TRUE(exe::parity_ok(c.value));
    // One byte at a time: each after the answer to the one before.
    EXPECT_EQ(machine.heard[2].start_clock - machine.heard[1].start_clock,
              kChar + kDelay + kChar + bus_ms(1));

    const auto r = payment.records();
    EXPECT_EQ(r.link, Payment::Link::online);
    EXPECT_EQ(money_events(r), (std::vector<std::string>{"credit_sent 1234"}));
    EXPECT_EQ(r.events.at(0).kind, Kind::online);
}

TEST(ExePaymentPeer, SendsARefusedOrSpoiltByteAgain) {
    // The answer to the third byte of the credit block, once.
    for (uint16_t refusal : {exe::char9(0xFF), uint16_t{0x1FF}, uint16_t{0x100}}) {
        SCOPED_TRACE(refusal);
        Bus bus(BusKind::executive);
        ScriptedSlave machine(bus, [&](uint8_t b, int seen) -> std::optional<ScriptedSlave::Reply> {
            if (b == 0x2D && seen == 0) return ScriptedSlave::Reply{refusal};
            return ready_machine(b);
        });
        Payment payment(bus, {.scale = 5, .decimal_point = 2});
        payment.set_credit(1234);
        bus.run_until(bus_ms(100));

        const auto heard = machine.heard_bytes();
        ASSERT_GE(heard.size(), 12u);
        const std::vector<uint8_t> block(heard.begin() + 1, heard.begin() + 12);
        EXPECT_EQ(block, (std::vector<uint8_t>{0x38, 0x22, 0x2D, 0x2D, 0x24, 0x20, 0x25, 0x20, 0x24,
                                               0x20, 0x39}));
        const auto r = payment.records();
        EXPECT_EQ(r.pnaks, 1u);
        EXPECT_EQ(money_events(r), (std::vector<std::string>{"credit_sent 1234"}));
    }
}

TEST(ExePaymentPeer, GivesUpOnAByteRefusedOverAndOver) {
    Bus bus(BusKind::executive);
    ScriptedSlave machine(bus, [](uint8_t, int) { return ScriptedSlave::Reply{exe::char9(0xFF)}; });
    Payment payment(bus, {.max_pnaks = 4});
    bus.run_until(bus_ms(30));
    const auto r = payment.records();
    EXPECT_EQ(machine.count(0x31), 5);  // the first try and four repeats
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events[0].kind, Kind::exchange_failed);
    EXPECT_EQ(r.events[0].value, 0x31u);
}

TEST(ExePaymentPeer, StartsTheBlockAgainWhenAnAnswerIsLost) {
    Bus bus(BusKind::executive);
    ScriptedSlave machine(bus, [](uint8_t b, int seen) -> std::optional<ScriptedSlave::Reply> {
        if (b == 0x25 && seen == 0)
            return std::nullopt;  // the answer to the scale's low nibble is lost
        return ready_machine(b);
    });
    Payment payment(bus, {.scale = 5, .decimal_point = 2});
    payment.set_credit(1234);
    bus.run_until(bus_ms(200));

    const auto heard = machine.heard_bytes();
    ASSERT_GE(heard.size(), 16u);
    const std::vector<uint8_t> sent(heard.begin() + 1, heard.begin() + 16);
    EXPECT_EQ(sent, (std::vector<uint8_t>{0x38, 0x22, 0x2D, 0x24, 0x20, 0x25,  // lost
                                          0x38, 0x22, 0x2D, 0x24, 0x20, 0x25, 0x20, 0x24, 0x20}));
    const auto r = payment.records();
    EXPECT_EQ(r.timeouts, 1u);
    EXPECT_EQ(money_events(r), (std::vector<std::string>{"credit_sent 1234"}));
}

TEST(ExePaymentPeer, TakesOnlyAnswersThatStartInTheWindow) {
    struct Case {
        uint64_t delay;
        Payment::Link link;
    };
    for (const Case &k :
         {Case{bus_us(4900), Payment::Link::online}, Case{bus_us(5100), Payment::Link::offline}}) {
        Bus bus(BusKind::executive);
        ScriptedSlave machine(bus, [&](uint8_t, int) {
            return ScriptedSlave::Reply{exe::char9(0x00), k.delay};
        });
        Payment payment(bus);
        bus.run_until(bus_ms(300));
        EXPECT_EQ(payment.records().link, k.link);
    }
}

TEST(ExePaymentPeer, SilenceTakesTheMachineOfflineUntilItAnswers) {
    Bus bus(BusKind::executive);
    bool answering = false;
    ScriptedSlave machine(bus, [&](uint8_t b, int) -> std::optional<ScriptedSlave::Reply> {
        if (!answering) return std::nullopt;
        return ready_machine(b);
    });
    Payment payment(bus);
    payment.set_credit(150);
    bus.run_until(bus_ms(1000));
    auto r = payment.records();
    EXPECT_EQ(r.link, Payment::Link::offline);
    // Three exchanges of three tries each, then one slow poll at a time.
    EXPECT_EQ(link_events(r),
              (std::vector<std::string>{"exchange_failed", "exchange_failed", "exchange_failed",
                                        "offline", "exchange_failed"}));
    EXPECT_EQ(machine.count(0x31), 3 * 3 + 3);

    answering = true;
    bus.run_until(bus_ms(2000));
    r = payment.records();
    EXPECT_EQ(r.link, Payment::Link::online);
    EXPECT_EQ(link_events(r).back(), "online");
    EXPECT_EQ(money_events(r), (std::vector<std::string>{"credit_sent 150"}));
}

struct VendCase {
    const char *name;
    uint32_t credit;
    bool approve;
    std::optional<uint8_t> vend_answer;  // none: never answered
    uint64_t vend_time;
    std::vector<std::string> events;
    uint32_t credit_after;
    int vend_commands;
};

TEST(ExePaymentPeer, VendsASelectionTheCreditCovers) {
    // Price byte 20 at scale 5: 100.
    const std::vector<VendCase> cases = {
        {"success",
         150,
         true,
         0x00,
         bus_ms(3000),
         {"credit_sent 150", "price 100", "vend_approved 100", "credit_sent 50",
          "vend_succeeded 100"},
         50,
         1},
        {"slow success",
         150,
         true,
         0x00,
         bus_ms(59'000),
         {"credit_sent 150", "price 100", "vend_approved 100", "credit_sent 50",
          "vend_succeeded 100"},
         50,
         1},
        {"failure",
         150,
         true,
         0x80,
         bus_ms(2000),
         {"credit_sent 150", "price 100", "vend_approved 100", "credit_sent 50", "vend_failed 100",
          "credit_sent 150"},
         150,
         1},
        {"unknown answer",
         150,
         true,
         0x42,
         bus_ms(2000),
         {"credit_sent 150", "price 100", "vend_approved 100", "credit_sent 50",
          "vend_unconfirmed 100"},
         50,
         1},
        {"no answer",
         150,
         true,
         std::nullopt,
         0,
         {"credit_sent 150", "price 100", "vend_approved 100", "credit_sent 50",
          "vend_timed_out 100"},
         50,
         1},
        {"denied",
         150,
         false,
         0x00,
         bus_ms(2000),
         {"credit_sent 150", "price 100", "vend_denied 100"},
         150,
         0},
        {"short of credit",
         99,
         true,
         0x00,
         bus_ms(2000),
         {"credit_sent 99", "price 100", "vend_denied 100"},
         99,
         0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Bus bus(BusKind::executive);
        ScriptedSlave machine(bus, [&](uint8_t b, int seen) -> std::optional<ScriptedSlave::Reply> {
            if (b == exe::kPrice && seen == 0) return ScriptedSlave::Reply{exe::char9(20)};
            if (b == exe::kVend) {
                if (!k.vend_answer) return std::nullopt;
                return ScriptedSlave::Reply{exe::char9(*k.vend_answer), k.vend_time};
            }
            return ready_machine(b);
        });
        Payment payment(bus, {.scale = 5, .decimal_point = 2});
        payment.set_credit(k.credit);
        payment.set_approve(k.approve);
        bus.run_until(bus_ms(70'000));
        const auto r = payment.records();
        EXPECT_EQ(money_events(r), k.events);
        EXPECT_EQ(r.credit, k.credit_after);
        EXPECT_EQ(machine.count(exe::kVend), k.vend_commands);
        EXPECT_EQ(r.link, Payment::Link::online);
    }
}

// ---- the two peers against each other --------------------------------------------------

struct PairCase {
    const char *name;
    bool vend_succeeds;
    ExeFaults payment_faults, machine_faults;
    std::vector<std::string> events;
    Machine::VendOutcome outcome;
    const char *display;
    uint32_t pnaks;
};

TEST(ExePeers, PayForAVend) {
    const std::vector<std::string> vended = {"credit_sent 150", "price 100", "vend_approved 100",
                                             "credit_sent 50", "vend_succeeded 100"};
    const std::vector<PairCase> cases = {
        {"success", true, {}, {}, vended, Machine::VendOutcome::succeeded, "0.50", 0},
        {"failure",
         false,
         {},
         {},
         {"credit_sent 150", "price 100", "vend_approved 100", "credit_sent 50", "vend_failed 100",
          "credit_sent 150"},
         Machine::VendOutcome::failed,
         "1.50",
         0},
        // The first status inquiry goes out spoilt, the machine refuses it.
        {"payment's byte spoilt",
         true,
         {.bad_parity = 1},
         {},
         vended,
         Machine::VendOutcome::succeeded,
         "0.50",
         1},
        {"machine refuses",
         true,
         {},
         {.refuse = 3},
         vended,
         Machine::VendOutcome::succeeded,
         "0.50",
         3},
        {"machine's answer spoilt",
         true,
         {},
         {.bad_parity = 2},
         vended,
         Machine::VendOutcome::succeeded,
         "0.50",
         2},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Bus bus(BusKind::executive);
        Machine machine(bus);
        Payment payment(bus, {.scale = 5, .decimal_point = 2});
        machine.set_faults(k.machine_faults);
        payment.set_faults(k.payment_faults);
        payment.set_credit(150);
        machine.select({20, k.vend_succeeds, bus_ms(3000), false});
        bus.run_until(bus_ms(5000));

        const auto p = payment.records();
        const auto m = machine.records();
        EXPECT_EQ(money_events(p), k.events);
        EXPECT_EQ(p.pnaks, k.pnaks);
        ASSERT_EQ(m.vends.size(), 1u);
        EXPECT_EQ(m.vends[0].outcome, k.outcome);
        EXPECT_EQ(m.vends[0].price, 20);
        ASSERT_TRUE(machine.display());
        EXPECT_EQ(machine.display()->text(), k.display);
        EXPECT_EQ(machine.display()->scale, 5);
    }
}

TEST(ExePeers, AnInhibitedMachineIsNotAskedForASelection) {
    Bus bus(BusKind::executive);
    Machine machine(bus, {.inhibited = true});
    Payment payment(bus, {.scale = 5, .decimal_point = 2});
    payment.set_credit(150);
    machine.select({20, true, bus_ms(1000), false});
    bus.run_until(bus_ms(1000));
    EXPECT_EQ(machine.records().price_inquiries, 0u);
    EXPECT_EQ(payment.records().status, exe::kInhibited);
    EXPECT_EQ(machine.display()->credit, 150);

    machine.set_inhibited(false);
    bus.run_until(bus_ms(3000));
    EXPECT_EQ(machine.records().vends.size(), 1u);
    EXPECT_EQ(payment.records().credit, 50u);
}

TEST(ExePeers, ASilentMachineGoesOfflineAndComesBack) {
    Bus bus(BusKind::executive);
    Machine machine(bus);
    machine.set_faults({.silent = true});
    Payment payment(bus, {.scale = 5, .decimal_point = 2});
    payment.set_credit(150);
    bus.run_until(bus_ms(1000));
    EXPECT_EQ(payment.records().link, Payment::Link::offline);
    EXPECT_FALSE(machine.display());
    EXPECT_GT(machine.records().status_inquiries, 9u);  // it hears, it does not answer

    machine.set_faults({});
    bus.run_until(bus_ms(2000));
    const auto p = payment.records();
    EXPECT_EQ(p.link, Payment::Link::online);
    EXPECT_EQ(link_events(p).back(), "online");
    ASSERT_TRUE(machine.display());
    EXPECT_EQ(machine.display()->text(), "1.50");
}

TEST(ExePeers, TheMachineGoingSilentDuringAVendLeavesTheVendCharged) {
    Bus bus(BusKind::executive);
    Machine machine(bus);
    Payment payment(bus, {.scale = 5, .decimal_point = 2, .vend_timeout = bus_ms(10'000)});
    payment.set_credit(150);
    machine.select({20, true, bus_ms(3000), false});
    bus.run_until(bus_ms(1000));  // the vend is under way
    ASSERT_EQ(machine.records().vends.size(), 1u);
    machine.set_faults({.silent = true});
    bus.run_until(bus_ms(15'000));
    const auto m = machine.records();
    EXPECT_EQ(m.vends[0].outcome, Machine::VendOutcome::succeeded);
    EXPECT_FALSE(m.vends[0].answer_sent);
    const auto p = payment.records();
    EXPECT_EQ(money_events(p).back(), "vend_timed_out 100");
    EXPECT_EQ(p.credit, 50u);
    EXPECT_EQ(p.link, Payment::Link::offline);
}

// Scripting and reading from another thread while the bus runs.
TEST(ExePeers, AreScriptedAndReadFromAnotherThread) {
    Bus bus(BusKind::executive);
    Machine machine(bus);
    Payment payment(bus, {.scale = 5, .decimal_point = 2});
    std::thread customer([&] {
        for (uint32_t credit = 1; credit <= 50; ++credit) {
            payment.set_credit(credit);
            machine.set_inhibited(credit % 2 == 0);
            (void)machine.records();
            (void)payment.records();
        }
    });
    for (int step = 1; step <= 100; ++step) bus.run_until(bus_ms(10) * static_cast<uint64_t>(step));
    customer.join();
    bus.run_until(bus_ms(2000));
    EXPECT_EQ(payment.records().credit, 50u);
    ASSERT_TRUE(machine.display());
    EXPECT_EQ(machine.display()->credit, 50);
}

}  // namespace
}  // namespace vendlink::sim::test
