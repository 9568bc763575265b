// The simulated vending machine controller against a scripted MDB
// peripheral, in virtual time: set-up order, the answer discipline
// (ACK, RET/NAK, repeating an unanswered command), going offline and
// coming back, what POLL answers mean, a reader session, and its own faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/peers/vmc_peer.h"

namespace vendlink::sim {
namespace {

// ---- the scripted peripheral ------------------------------------------------------------------

struct Reply {
    enum class Kind { ack, nak, data, silent } kind = Kind::ack;
    std::vector<uint8_t> bytes;      // data, checksum added when sent
    uint64_t delay = bus_us(300);    // end of the command -> start of the answer
    bool bad_checksum = false;
    size_t split_at = 0;             // a pause before this character...
    uint64_t split_gap = 0;          // ...this long
};
Reply silent() {
    Reply r;
    r.kind = Reply::Kind::silent;
    return r;
}
Reply data(std::vector<uint8_t> bytes, uint64_t delay = bus_us(300)) {
    Reply r;
    r.kind = Reply::Kind::data;
    r.bytes = std::move(bytes);
    r.delay = delay;
    return r;
}

bool has_sub(uint8_t first) {
    const uint8_t a = first & 0xF8, op = first & 7;
    if (a == 0x10 || a == 0x60) return op == 1 || op == 3 || op == 4 || op == 5 || op == 7;
    return op == 7;
}

// "0B", "0F00", "1304": the command byte and, where it has one, the sub-command.
std::string key(const std::vector<uint8_t> &cmd) {
    char buf[8];
    if (cmd.size() > 1 && has_sub(cmd[0]))
        std::snprintf(buf, sizeof buf, "%02X%02X", cmd[0], cmd[1]);
    else
        std::snprintf(buf, sizeof buf, "%02X", cmd[0]);
    return buf;
}

// Length of a command with its checksum, as a peripheral knows it; 0 while
// the sub-command is still to come.
size_t command_length(const std::vector<uint8_t> &rx, bool expanded) {
    const uint8_t a = rx[0] & 0xF8, op = rx[0] & 7;
    if (has_sub(rx[0]) && rx.size() < 2) return 0;
    const uint8_t sub = rx.size() > 1 ? rx[1] : 0;
    const size_t w = expanded ? 4 : 2;
    if (a == 0x08) {
        switch (op) {
            case 4: return 6;
            case 5: return 3;
            case 7: return sub == 1 ? 7 : sub == 2 ? 4 : 3;
            default: return 2;
        }
    }
    if (a == 0x30) {
        switch (op) {
            case 2: return 4;
            case 4: return 6;
            case 5: return 3;
            default: return 2;
        }
    }
    switch (op) {  // reader
        case 1: return sub == 0 ? 7 : expanded ? 13 : 7;
        case 3: return sub == 0 || sub == 5 ? 5 + w : sub == 2 ? 5 : 3;
        case 4: return 3;
        case 5: return sub == 0 ? 3 + w : 3;
        case 7: return sub == 0 ? 32 : 7;
        default: return 2;
    }
}

uint8_t checksum(const std::vector<uint8_t> &bytes, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

// Answers per command key: first what `once` holds for it, else `always`,
// else ACK.  Checks each command's length and checksum as a peripheral
// would (a wrong checksum goes unanswered).
class ScriptedPeripheral final : public BusPeer {
public:
    struct Heard {
        uint64_t end = 0;
        std::vector<uint8_t> bytes;  // checksum included
        bool checksum_ok = false;
        std::string key() const { return vendlink::sim::key(bytes); }
    };

    ScriptedPeripheral(Bus &bus, uint8_t address) : bus_(bus), address_(address) {
        bus_.attach(this, BusSide::slave);
    }
    ~ScriptedPeripheral() override { bus_.detach(this); }

    std::map<std::string, std::deque<Reply>> once;
    std::map<std::string, Reply> always;
    bool mute = false;      // hears, never answers
    bool expanded = false;  // 32-bit amounts enabled by the VMC

    std::vector<Heard> heard;
    std::vector<uint8_t> replies;  // what the VMC said to our data: ACK / RET / NAK
    std::vector<uint64_t> breaks;  // lengths

    std::vector<std::string> keys(size_t from = 0) const {
        std::vector<std::string> out;
        for (size_t i = from; i < heard.size(); ++i) out.push_back(heard[i].key());
        return out;
    }
    size_t count(const std::string &k) const {
        size_t n = 0;
        for (const Heard &h : heard) n += h.key() == k;
        return n;
    }

    void on_char(const SerialChar &c, uint64_t now) override {
        const uint8_t byte = static_cast<uint8_t>(c.value);
        if (c.value & 0x100) {
            awaiting_reply_ = false;
            mine_ = (byte & 0xF8) == address_;
            rx_.clear();
        } else if (awaiting_reply_) {
            awaiting_reply_ = false;
            replies.push_back(byte);
            if (byte == 0xAA) send(last_, now + bus_us(300), true);
            return;
        }
        if (!mine_) return;
        rx_.push_back(byte);
        const size_t len = command_length(rx_, expanded);
        if (len == 0 || rx_.size() < len) return;
        mine_ = false;
        const bool ok = checksum(rx_, rx_.size() - 1) == rx_.back();
        heard.push_back({now, rx_, ok});
        if (!ok) return;
        const std::string k = key(rx_);
        if (k == "1704" && (address_ & 0xF8) == 0x10) expanded = (rx_[5] & 0x02) != 0;
        Reply r;
        if (auto it = once.find(k); it != once.end() && !it->second.empty()) {
            r = it->second.front();
            it->second.pop_front();
        } else if (auto a = always.find(k); a != always.end()) {
            r = a->second;
        }
        if (mute || r.kind == Reply::Kind::silent) return;
        std::vector<uint16_t> chars;
        if (r.kind == Reply::Kind::ack) chars = {0x100};
        if (r.kind == Reply::Kind::nak) chars = {0x1FF};
        if (r.kind == Reply::Kind::data) {
            for (uint8_t b : r.bytes) chars.push_back(b);
            chars.push_back(static_cast<uint16_t>(0x100 | checksum(r.bytes, r.bytes.size())));
            last_ = chars;
            if (r.bad_checksum) chars.back() ^= 0x01;
        }
        if (r.split_at > 0 && r.split_at < chars.size()) {
            const uint64_t end = bus_.send(this, chars.data(), r.split_at, now + r.delay);
            bus_.send(this, chars.data() + r.split_at, chars.size() - r.split_at,
                      end + r.split_gap);
        } else {
            bus_.send(this, chars, now + r.delay);
        }
        awaiting_reply_ = r.kind == Reply::Kind::data;
    }
    void on_break(uint64_t start, uint64_t now) override {
        breaks.push_back(now - start);
        mine_ = awaiting_reply_ = false;
    }

private:
    void send(const std::vector<uint16_t> &chars, uint64_t at, bool expect_reply) {
        bus_.send(this, chars, at);
        awaiting_reply_ = expect_reply;
    }

    Bus &bus_;
    const uint8_t address_;
    std::vector<uint8_t> rx_;
    bool mine_ = false, awaiting_reply_ = false;
    std::vector<uint16_t> last_;
};

// ---- healthy devices ------------------------------------------------------------------------------

// Coin credits 1, 2, 4, 10, 20, 40 at scaling 5: 0.05 ... 2.00.
const std::vector<uint8_t> kChangerSetup = {3,    0x19, 0x78, 5, 2,  0x00, 0x0F, 1, 2, 4, 10, 20,
                                            40,   0,    0,    0, 0,  0,    0,    0, 0, 0, 0};
const std::vector<uint8_t> kTubes = {0x00, 0x01, 10, 20, 5, 0, 0, 0, 0, 0,
                                     0,    0,    0,  0,  0, 0, 0, 0};

std::vector<uint8_t> identification(uint8_t first, uint32_t features) {
    std::vector<uint8_t> id;
    if (first) id.push_back(first);
    for (char ch : std::string("ACM000000000042CHANGER-5000")) id.push_back(static_cast<uint8_t>(ch));
    id.push_back(0x01);
    id.push_back(0x23);
    for (int shift : {24, 16, 8, 0}) id.push_back(static_cast<uint8_t>(features >> shift));
    return id;
}

void healthy_changer(ScriptedPeripheral &p, uint8_t level = 3) {
    std::vector<uint8_t> setup = kChangerSetup;
    setup[0] = level;
    p.once["0B"] = {data({0x0B})};  // the first POLL: "I was reset"
    p.always["09"] = data(setup);
    p.always["0A"] = data(kTubes);
    p.always["0F00"] = data(identification(0, 0x00000003));
}

// Reader configuration: level, country 0x1978, scale 5, 2 decimals.
void healthy_reader(ScriptedPeripheral &p, uint8_t level, uint32_t features) {
    p.once["12"] = {data({0x00})};
    p.always["1100"] = data({0x01, level, 0x19, 0x78, 5, 2, 10, 0x00});
    std::vector<uint8_t> id = identification(0x09, features);
    if (level < 3) id.resize(30);  // no feature bytes below level 3
    p.always["1700"] = data(id);
}

// A bus with one scripted peripheral and the VMC; clocks in virtual time.
struct Rig {
    explicit Rig(VmcOptions options, uint8_t address = mdb::kChanger)
        : peripheral(bus, address), options_(std::move(options)) {}
    void start() { vmc = std::make_unique<VmcPeer>(bus, options_); }
    void run(uint64_t clocks) {
        t += clocks;
        bus.run_until(t);
    }
    VmcDeviceView device(uint8_t address) {
        snap = vmc->snapshot();
        const VmcDeviceView *d = snap.device(address);
        EXPECT_NE(d, nullptr);
        return d ? *d : VmcDeviceView{};
    }

    Bus bus{BusKind::mdb};
    ScriptedPeripheral peripheral;
    VmcOptions options_;
    std::unique_ptr<VmcPeer> vmc;  // destroyed first
    VmcSnapshot snap;
    uint64_t t = 0;
};

VmcOptions changer_only() {
    VmcOptions o;
    o.cashless = false;
    return o;
}
VmcOptions reader_only() {
    VmcOptions o;
    o.changer = false;
    return o;
}

std::vector<std::string> first(std::vector<std::string> v, size_t n) {
    if (v.size() > n) v.resize(n);
    return v;
}

// The bytes of the last command `k` the peripheral heard.
std::vector<uint8_t> last(const ScriptedPeripheral &p, const std::string &k) {
    for (auto it = p.heard.rbegin(); it != p.heard.rend(); ++it)
        if (it->key() == k) return it->bytes;
    return {};
}

std::vector<VmcEventKind> first_kinds(const std::vector<VmcEvent> &events, size_t n) {
    std::vector<VmcEventKind> out;
    for (size_t i = 0; i < events.size() && i < n; ++i) out.push_back(events[i].kind);
    return out;
}

std::vector<VmcEventKind> kinds(const std::vector<VmcEvent> &events) {
    std::vector<VmcEventKind> out;
    for (const VmcEvent &e : events)
        if (e.kind != VmcEventKind::command_done) out.push_back(e.kind);
    return out;
}

// ---- set-up order -------------------------------------------------------------------------------

TEST(VmcPeer, ChangerSetUpOrderPerLevel) {
    struct Case {
        uint8_t level;
        std::vector<std::string> order;
        size_t data_answers;
    } cases[] = {
        {2, {"08", "0B", "09", "0A", "0C", "0B"}, 3},
        {3, {"08", "0B", "09", "0F00", "0F01", "0A", "0C", "0B"}, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        Rig rig(changer_only());
        healthy_changer(rig.peripheral, c.level);
        rig.start();
        rig.run(bus_ms(1050));

        EXPECT_EQ(first(rig.peripheral.keys(), c.order.size()), c.order);
        // Every data answer was ACKed, with nothing else in between.
        EXPECT_EQ(rig.peripheral.replies, std::vector<uint8_t>(c.data_answers, 0x00));
        for (const auto &h : rig.peripheral.heard) EXPECT_TRUE(h.checksum_ok);

        const VmcDeviceView &d = rig.device(mdb::kChanger);
        EXPECT_TRUE(d.online);
        EXPECT_EQ(d.stage, VmcStage::ready);
        EXPECT_EQ(d.level, c.level);
        EXPECT_EQ(d.country, 0x1978);
        EXPECT_EQ(d.scaling, 5);
        EXPECT_EQ(d.decimals, 2);
        EXPECT_EQ(d.credits[5], 40);
        EXPECT_EQ(d.tube_full, 0x0001);
        EXPECT_EQ(d.tube_counts[1], 20);
        EXPECT_EQ(d.enabled_features, c.level >= 3 ? 0x3u : 0u);
        // COIN TYPE enables the six types that have a value.
        EXPECT_EQ(last(rig.peripheral, "0C"),
                  (std::vector<uint8_t>{0x0C, 0x00, 0x3F, 0xFF, 0xFF, 0x49}));

        // Then a POLL every poll period, to the clock.
        std::vector<uint64_t> polls;
        for (size_t i = c.order.size() - 1; i < rig.peripheral.heard.size(); ++i)
            if (rig.peripheral.heard[i].key() == "0B") polls.push_back(rig.peripheral.heard[i].end);
        ASSERT_GE(polls.size(), 9u);
        for (size_t i = 1; i < polls.size(); ++i) EXPECT_EQ(polls[i] - polls[i - 1], bus_ms(100));
    }
}

TEST(VmcPeer, ReaderSetUpOrderPerLevel) {
    struct Case {
        uint8_t level;
        uint32_t features;
        std::vector<std::string> order;
        bool expanded;
    } cases[] = {
        {1, 0, {"10", "12", "1100", "1101", "1700", "1401", "12"}, false},
        {3, 0x02, {"10", "12", "1100", "1101", "1700", "1704", "1101", "1401", "12"}, true},
        {3, 0x01, {"10", "12", "1100", "1101", "1700", "1401", "12"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << int{c.level} << " features " << c.features);
        VmcOptions o = reader_only();
        o.display_columns = 16;
        o.display_rows = 2;
        Rig rig(o, mdb::kCashless1);
        healthy_reader(rig.peripheral, c.level, c.features);
        rig.start();
        rig.run(bus_ms(500));

        EXPECT_EQ(first(rig.peripheral.keys(), c.order.size()), c.order);
        // The VMC tells its own level and display.
        EXPECT_EQ(rig.peripheral.heard[2].bytes,
                  (std::vector<uint8_t>{0x11, 0x00, 3, 16, 2, 0, 0x26}));

        const VmcDeviceView &d = rig.device(mdb::kCashless1);
        EXPECT_EQ(d.stage, VmcStage::ready);
        EXPECT_EQ(d.reader, VmcReaderState::enabled);
        EXPECT_EQ(d.level, c.level);
        EXPECT_EQ(d.scaling, 5);
        EXPECT_EQ(d.manufacturer, "ACM");
        EXPECT_EQ(d.model, "CHANGER-5000");
        EXPECT_EQ(d.expanded_currency, c.expanded);
        EXPECT_EQ(d.enabled_features, c.expanded ? 0x02u : 0u);
    }
}

TEST(VmcPeer, BillValidatorSetUpAndEscrowStacksForCredit) {
    VmcOptions o = changer_only();
    o.changer = false;
    o.bill_validator = true;
    Rig rig(o, mdb::kBillValidator);
    // Level 1, scaling 100, 2 decimals, stacker 500, escrow: bills of 5 / 10 / 20.
    rig.peripheral.once["33"] = {data({0x06})};
    rig.peripheral.always["31"] = data({1, 0x19, 0x78, 0x00, 100, 2, 0x01, 0xF4, 0x00, 0x00, 0xFF,
                                        5, 10, 20});
    rig.start();
    rig.run(bus_ms(300));
    EXPECT_EQ(first(rig.peripheral.keys(), 6),
              (std::vector<std::string>{"30", "33", "31", "32", "34", "33"}));
    EXPECT_EQ(rig.peripheral.heard[4].bytes,
              (std::vector<uint8_t>{0x34, 0x00, 0x07, 0xFF, 0xFF, 0x39}));

    // A 10 in escrow is stacked at once; stacked, it is credit.
    const size_t before = rig.peripheral.heard.size();
    rig.peripheral.once["33"] = {data({0x91}), data({0x81})};
    rig.run(bus_ms(300));
    EXPECT_EQ(first(rig.peripheral.keys(before), 3),
              (std::vector<std::string>{"33", "35", "33"}));
    EXPECT_EQ(rig.peripheral.heard[before + 1].bytes, (std::vector<uint8_t>{0x35, 0x01, 0x36}));
    EXPECT_EQ(rig.vmc->snapshot().credit, 1000);
}

TEST(VmcPeer, TwoDevicesShareTheBusOneCommandAtATime) {
    for (const bool changer_present : {true, false}) {
        SCOPED_TRACE(changer_present ? "both answer" : "no changer");
        Bus bus(BusKind::mdb);
        ScriptedPeripheral changer(bus, mdb::kChanger), reader(bus, mdb::kCashless1);
        healthy_changer(changer);
        healthy_reader(reader, 1, 0);
        changer.mute = !changer_present;
        VmcPeer vmc(bus);
        bus.run_until(bus_ms(1000));

        const VmcSnapshot s = vmc.snapshot();
        EXPECT_EQ(s.device(mdb::kCashless1)->stage, VmcStage::ready);
        EXPECT_GE(reader.count("12"), 9u);
        if (changer_present) {
            EXPECT_EQ(s.device(mdb::kChanger)->stage, VmcStage::ready);
            EXPECT_GE(changer.count("0B"), 9u);
        } else {
            // Never seen: tried a few times a second, never "offline".
            EXPECT_FALSE(s.device(mdb::kChanger)->online);
            EXPECT_EQ(s.device(mdb::kChanger)->counters.offline_count, 0u);
            EXPECT_GE(changer.count("08"), 3u);
            EXPECT_LE(changer.count("08"), 5u);
        }
        // Each exchange starts after the previous one's characters.
        const auto log = vmc.exchanges();
        for (size_t i = 1; i < log.size(); ++i) {
            const VmcExchange &p = log[i - 1];
            const size_t chars = p.sent.size() + p.received.size() + (p.reply >= 0 ? 1 : 0);
            EXPECT_GE(log[i].clock, p.clock + chars * char_clocks()) << i;
        }
    }
}

// ---- the answer discipline -------------------------------------------------------------------------

TEST(VmcPeer, RepeatsTheSameCommandUntilAnAnswerComesInTime) {
    const uint64_t setup_answer = 24 * char_clocks();
    struct Case {
        const char *name;
        std::deque<Reply> setup;  // answers to the first SETUPs
        size_t setups;            // SETUPs sent
        uint64_t timeouts, broken;
        VmcOutcome first;         // what became of the first SETUP
        uint64_t repeat_not_before;  // after the first SETUP's end
    };
    Reply split = data(kChangerSetup);
    split.split_at = 5;
    split.split_gap = bus_ms(5);
    const Case cases[] = {
        {"answer after 4.9 ms is taken", {data(kChangerSetup, bus_us(4900))}, 1, 0, 0,
         VmcOutcome::data, 0},
        {"silent once", {silent()}, 2, 1, 0, VmcOutcome::no_answer, bus_ms(5)},
        {"held twice, answers the third", {silent(), silent()}, 3, 2, 0, VmcOutcome::no_answer,
         bus_ms(5)},
        // Not repeated over the late answer: once it has ended.
        {"answer after 6 ms is too late", {data(kChangerSetup, bus_ms(6))}, 2, 1, 0,
         VmcOutcome::no_answer, bus_ms(6) + setup_answer},
        {"gap inside the answer", {split}, 2, 0, 1, VmcOutcome::broken, bus_ms(5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(changer_only());
        healthy_changer(rig.peripheral);
        rig.peripheral.once["09"] = c.setup;
        rig.start();
        rig.run(bus_ms(400));

        std::vector<ScriptedPeripheral::Heard> setups;
        for (const auto &h : rig.peripheral.heard)
            if (h.key() == "09") setups.push_back(h);
        ASSERT_EQ(setups.size(), c.setups);
        for (const auto &s : setups) EXPECT_EQ(s.bytes, setups[0].bytes);  // the SAME command
        if (setups.size() > 1) {
            EXPECT_GE(setups[1].end - 2 * char_clocks(), setups[0].end + c.repeat_not_before);
        }

        const VmcDeviceView &d = rig.device(mdb::kChanger);
        EXPECT_EQ(d.counters.timeouts, c.timeouts);
        EXPECT_EQ(d.counters.broken_answers, c.broken);
        EXPECT_EQ(d.counters.retransmissions, c.setups - 1);
        EXPECT_EQ(d.level, 3);  // the answer to the last one was taken
        EXPECT_EQ(d.stage, VmcStage::ready);
        EXPECT_TRUE(d.online);

        const auto log = rig.vmc->exchanges();
        auto first = std::find_if(log.begin(), log.end(), [](const VmcExchange &x) {
            return x.sent.size() == 2 && x.sent[0] == 0x109;
        });
        ASSERT_NE(first, log.end());
        EXPECT_EQ(first->outcome, c.first) << vmc_outcome_name(first->outcome);
    }
}

TEST(VmcPeer, WrongChecksumIsAnsweredRetOrNak) {
    struct Case {
        bool nak;
        std::vector<uint8_t> replies;  // the VMC's answers to the peripheral's data
        size_t setups;
    } cases[] = {
        {false, {0xAA, 0x00}, 1},  // RET: the same data again, then ACK
        {true, {0xFF, 0x00}, 2},   // NAK: the command again, then ACK
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nak ? "nak" : "ret");
        VmcOptions o = changer_only();
        o.nak_on_bad_checksum = c.nak;
        Rig rig(o);
        healthy_changer(rig.peripheral);
        Reply bad = data(kChangerSetup);
        bad.bad_checksum = true;
        rig.peripheral.once["09"] = {bad};
        rig.start();
        rig.run(bus_ms(150));

        // The POLL's "just reset" answer got the first ACK.
        ASSERT_GE(rig.peripheral.replies.size(), 3u);
        EXPECT_EQ(std::vector<uint8_t>(rig.peripheral.replies.begin() + 1,
                                       rig.peripheral.replies.begin() + 3),
                  c.replies);
        EXPECT_EQ(rig.peripheral.count("09"), c.setups);
        const VmcDeviceView &d = rig.device(mdb::kChanger);
        EXPECT_EQ(d.counters.bad_checksums, 1u);
        EXPECT_EQ(d.counters.rets_sent, c.nak ? 0u : 1u);
        EXPECT_EQ(d.counters.naks_sent, c.nak ? 1u : 0u);
        EXPECT_EQ(d.level, 3);
        EXPECT_EQ(d.scaling, 5);
    }
}

TEST(VmcPeer, SilentDeviceGoesOfflineIsRetriedSlowlyAndSetUpAgain) {
    Rig rig(changer_only());
    healthy_changer(rig.peripheral);
    rig.start();
    rig.run(bus_ms(300));
    ASSERT_EQ(rig.device(mdb::kChanger).stage, VmcStage::ready);
    rig.vmc->take_events();

    // Its last answer came within a poll period before it fell silent.
    rig.peripheral.mute = true;
    const size_t muted_at = rig.peripheral.heard.size();
    rig.run(bus_ms(1800));
    EXPECT_TRUE(rig.device(mdb::kChanger).online);
    // Online, it keeps repeating the POLL at once.
    EXPECT_GT(rig.peripheral.heard.size() - muted_at, 100u);
    rig.run(bus_ms(300));
    const VmcDeviceView &gone = rig.device(mdb::kChanger);
    EXPECT_FALSE(gone.online);
    EXPECT_EQ(gone.counters.offline_count, 1u);
    EXPECT_EQ(kinds(rig.vmc->take_events()), std::vector<VmcEventKind>{VmcEventKind::offline});

    // Offline: RESET a few times a second.
    const size_t offline_at = rig.peripheral.heard.size();
    rig.run(bus_ms(1000));
    const auto tries = rig.peripheral.keys(offline_at);
    EXPECT_GE(tries.size(), 3u);
    EXPECT_LE(tries.size(), 5u);
    for (const auto &k : tries) EXPECT_EQ(k, "08");

    // Back: set up from the start.
    rig.peripheral.mute = false;
    rig.peripheral.once["0B"] = {data({0x0B})};
    const size_t back_at = rig.peripheral.heard.size();
    rig.run(bus_ms(600));
    EXPECT_EQ(first(rig.peripheral.keys(back_at), 8),
              (std::vector<std::string>{"08", "0B", "09", "0F00", "0F01", "0A", "0C", "0B"}));
    EXPECT_TRUE(rig.device(mdb::kChanger).online);
    EXPECT_EQ(rig.device(mdb::kChanger).stage, VmcStage::ready);
    const auto events = kinds(rig.vmc->take_events());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), VmcEventKind::online);
    EXPECT_EQ(events.back(), VmcEventKind::ready);
}

// ---- what POLL answers mean --------------------------------------------------------------------------

TEST(VmcPeer, ChangerPollStatusesTable) {
    struct Case {
        std::vector<uint8_t> poll;
        int64_t credit;
        VmcEventKind kind;  // of the first event
        std::array<int64_t, 4> values;
        const char *text;   // part of its text
        bool tube_status_after;
    } cases[] = {
        // Coin values (credit x scaling 5): 5, 10, 20, 50, 100, 200.
        {{0x42, 0x03}, 20, VmcEventKind::coins_deposited, {2, 0, 20, 3}, "type 2 to cash box", true},
        {{0x51, 0x15}, 10, VmcEventKind::coins_deposited, {1, 1, 10, 21}, "credit 0.10", true},
        {{0x63, 0x00}, 0, VmcEventKind::coins_deposited, {3, 2, 0, 0}, "no credit", false},
        {{0x74, 0x02}, 0, VmcEventKind::coins_deposited, {4, 3, 0, 2}, "rejected", false},
        {{0x92, 0x06}, 0, VmcEventKind::coins_dispensed_manually, {2, 1, 6, 0}, "1 of type 2",
         false},
        {{0x23}, 0, VmcEventKind::slugs, {3, 0, 0, 0}, "3 slugs", false},
        {{0x02}, 0, VmcEventKind::status, {2, 0, 0, 0}, "payout busy", false},
        {{0x0C}, 0, VmcEventKind::status, {12, 0, 0, 0}, "coin jam", false},
        {{0x40, 0x00, 0x55, 0x09}, 205, VmcEventKind::coins_deposited, {0, 0, 5, 0}, "type 0",
         true},
        // Cut short: what came whole counts.
        {{0x45, 0x00, 0x52}, 200, VmcEventKind::coins_deposited, {5, 0, 200, 0}, "type 5", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.poll));
        Rig rig(changer_only());
        healthy_changer(rig.peripheral);
        rig.start();
        rig.run(bus_ms(300));
        ASSERT_EQ(rig.device(mdb::kChanger).stage, VmcStage::ready);
        rig.vmc->take_events();
        const size_t before = rig.peripheral.heard.size();
        rig.peripheral.once["0B"] = {data(c.poll)};
        rig.run(bus_ms(110));

        EXPECT_EQ(rig.device(mdb::kChanger).last_poll, c.poll);
        EXPECT_EQ(rig.snap.credit, c.credit);
        const auto events = rig.vmc->take_events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().kind, c.kind);
        EXPECT_EQ(events.front().values, c.values);
        EXPECT_NE(events.front().text.find(c.text), std::string::npos) << events.front().text;
        // Coins that went in change the tubes: they are asked again.
        const auto after = rig.peripheral.keys(before);
        EXPECT_EQ(std::count(after.begin(), after.end(), "0A") > 0, c.tube_status_after);
    }
}

TEST(VmcPeer, ChangerDispensePayoutAndReset) {
    Rig rig(changer_only());
    healthy_changer(rig.peripheral);
    rig.start();
    rig.run(bus_ms(300));

    // DISPENSE 3 coins of type 2, then the tubes are asked again.
    size_t before = rig.peripheral.heard.size();
    rig.vmc->dispense(2, 3);
    rig.run(bus_ms(20));
    EXPECT_EQ(first(rig.peripheral.keys(before), 2), (std::vector<std::string>{"0D", "0A"}));
    EXPECT_EQ(last(rig.peripheral, "0D"), (std::vector<uint8_t>{0x0D, 0x32, 0x3F}));

    // Pay 1.00 (scaled 20); POLLs say busy once; PAYOUT STATUS reports
    // 2 coins of 0.50; then the tubes again.
    before = rig.peripheral.heard.size();
    rig.peripheral.once["0B"] = {data({0x02})};
    rig.peripheral.always["0F03"] = data({0, 0, 0, 2});
    rig.vmc->take_events();
    rig.vmc->payout(100);
    rig.run(bus_ms(250));
    EXPECT_EQ(first(rig.peripheral.keys(before), 5),
              (std::vector<std::string>{"0F02", "0B", "0B", "0F03", "0A"}));
    EXPECT_EQ(last(rig.peripheral, "0F02"), (std::vector<uint8_t>{0x0F, 0x02, 20, 0x25}));
    bool paid = false;
    for (const VmcEvent &e : rig.vmc->take_events())
        if (e.kind == VmcEventKind::payout) {
            paid = true;
            EXPECT_EQ(e.values, (std::array<int64_t, 4>{100, 2, 0, 0}));
        }
    EXPECT_TRUE(paid);

    // reset_device: set up again from RESET.
    before = rig.peripheral.heard.size();
    rig.peripheral.once["0B"] = {data({0x0B})};
    rig.vmc->reset_device(mdb::kChanger);
    rig.run(bus_ms(200));
    EXPECT_EQ(first(rig.peripheral.keys(before), 3), (std::vector<std::string>{"08", "0B", "09"}));
    EXPECT_EQ(rig.device(mdb::kChanger).stage, VmcStage::ready);
}

TEST(VmcPeer, ReaderAnswersTable) {
    struct Case {
        std::vector<uint8_t> answer;
        std::vector<VmcEventKind> events;
        std::array<int64_t, 4> values;  // of the first event
        const char *then_sent;           // a command the VMC sends in reply, or ""
    } cases[] = {
        {{0x02, 30, 'H', 'E', 'L', 'L', 'O'}, {VmcEventKind::display_request}, {30}, ""},
        {{0x04}, {VmcEventKind::session_cancel_request}, {}, "1304"},
        {{0x08}, {VmcEventKind::reader_cancelled}, {}, ""},
        {{0x0A, 0x07}, {VmcEventKind::malfunction}, {7}, ""},
        {{0x0B}, {VmcEventKind::out_of_sequence}, {-1}, ""},
        {{0x0D}, {VmcEventKind::revalue_approved}, {}, ""},
        {{0x0E}, {VmcEventKind::revalue_denied}, {}, ""},
        {{0x0F, 0x00, 0x14}, {VmcEventKind::revalue_limit}, {100}, ""},  // 20 x scale 5
        {{0x01, 2, 0x19, 0x78, 10, 2, 5, 0}, {VmcEventKind::reader_config}, {2, 0x1978, 10, 2}, ""},
        {{0x06, 0x07}, {VmcEventKind::vend_denied, VmcEventKind::session_end}, {}, ""},
        {{0x00}, {VmcEventKind::just_reset}, {1}, "1100"},  // reset by itself: set up again
        {{0x42}, {VmcEventKind::reader_other}, {0x42}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.answer));
        Rig rig(reader_only(), mdb::kCashless1);
        healthy_reader(rig.peripheral, 1, 0);
        rig.start();
        rig.run(bus_ms(300));
        ASSERT_EQ(rig.device(mdb::kCashless1).stage, VmcStage::ready);
        rig.vmc->take_events();
        const size_t before = rig.peripheral.heard.size();
        rig.peripheral.once["12"] = {data(c.answer)};
        rig.run(bus_ms(110));

        auto events = rig.vmc->take_events();
        ASSERT_GE(events.size(), c.events.size());
        EXPECT_EQ(first_kinds(events, c.events.size()), c.events);
        EXPECT_EQ(events.front().values, c.values);
        if (*c.then_sent) {
            const auto after = rig.peripheral.keys(before);
            EXPECT_NE(std::find(after.begin(), after.end(), c.then_sent), after.end());
        }
    }
}

// ---- a reader session ----------------------------------------------------------------------------------

TEST(VmcPeer, ReaderSessionAndVend) {
    struct Case {
        uint8_t level;
        uint32_t features;
        std::vector<uint8_t> begin, approved, vend_request;
    } cases[] = {
        // Scale 5: funds 100 -> 5.00, price 1.50 -> 30, item 12.
        {1, 0, {0x03, 0x00, 0x64}, {0x05, 0x00, 0x1E}, {0x13, 0x00, 0x00, 0x1E, 0x00, 0x0C, 0x3D}},
        {3,
         0x02,
         {0x03, 0, 0, 0, 0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0x05, 0, 0, 0, 0x1E},
         {0x13, 0x00, 0, 0, 0, 0x1E, 0x00, 0x0C, 0x3D}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int{c.level});
        Rig rig(reader_only(), mdb::kCashless1);
        ScriptedPeripheral &reader = rig.peripheral;
        healthy_reader(reader, c.level, c.features);
        rig.start();
        rig.run(bus_ms(300));
        ASSERT_EQ(rig.device(mdb::kCashless1).stage, VmcStage::ready);
        rig.vmc->take_events();

        reader.once["12"] = {data(c.begin)};
        rig.run(bus_ms(110));
        EXPECT_EQ(rig.device(mdb::kCashless1).reader, VmcReaderState::session);
        EXPECT_EQ(rig.device(mdb::kCashless1).funds, 500);

        rig.vmc->vend_request(150, 12);
        rig.run(bus_ms(20));
        EXPECT_EQ(last(reader, "1300"), c.vend_request);
        EXPECT_EQ(rig.device(mdb::kCashless1).reader, VmcReaderState::vend_requested);

        reader.once["12"] = {data(c.approved)};
        rig.run(bus_ms(110));
        EXPECT_EQ(rig.device(mdb::kCashless1).reader, VmcReaderState::vend_approved);
        EXPECT_EQ(rig.device(mdb::kCashless1).approved_amount, 150);

        rig.vmc->vend_success(12);
        rig.run(bus_ms(20));
        EXPECT_EQ(last(reader, "1302"), (std::vector<uint8_t>{0x13, 0x02, 0x00, 0x0C, 0x21}));
        EXPECT_EQ(rig.device(mdb::kCashless1).reader, VmcReaderState::session);

        rig.vmc->session_complete();
        rig.run(bus_ms(20));
        EXPECT_EQ(last(reader, "1304"), (std::vector<uint8_t>{0x13, 0x04, 0x17}));
        EXPECT_EQ(rig.device(mdb::kCashless1).reader, VmcReaderState::session_ending);
        reader.once["12"] = {data({0x07})};
        rig.run(bus_ms(110));
        EXPECT_EQ(rig.device(mdb::kCashless1).reader, VmcReaderState::enabled);

        EXPECT_EQ(kinds(rig.vmc->take_events()),
                  (std::vector<VmcEventKind>{VmcEventKind::session_begin,
                                             VmcEventKind::vend_approved,
                                             VmcEventKind::session_end}));
    }
}

// A reader that never decides a vend (it restarted and forgot it) does not
// hold the controller for ever: after the reader's own maximum response
// time (10 s in its configuration) it is reset and set up again.
TEST(VmcPeer, AVendTheReaderNeverDecidesIsAbandonedAfterItsResponseTime) {
    Rig rig(reader_only(), mdb::kCashless1);
    ScriptedPeripheral &reader = rig.peripheral;
    healthy_reader(reader, 1, 0);
    rig.start();
    rig.run(bus_ms(300));
    ASSERT_EQ(rig.device(mdb::kCashless1).max_response_time, 10);
    reader.once["12"] = {data({0x03, 0x01, 0xF4})};
    rig.run(bus_ms(110));
    ASSERT_EQ(rig.device(mdb::kCashless1).reader, VmcReaderState::session);
    rig.vmc->take_events();

    rig.vmc->vend_request(150, 12);
    rig.run(bus_ms(9'500));
    EXPECT_EQ(rig.device(mdb::kCashless1).reader, VmcReaderState::vend_requested);
    const size_t heard = reader.heard.size();
    rig.run(bus_ms(1'000));
    const std::vector<VmcEventKind> events = kinds(rig.vmc->take_events());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), VmcEventKind::vend_timed_out);
    bool reset_sent = false;
    for (size_t i = heard; i < reader.heard.size(); ++i) reset_sent |= reader.heard[i].key() == "10";
    EXPECT_TRUE(reset_sent);
    EXPECT_NE(rig.device(mdb::kCashless1).reader, VmcReaderState::vend_requested);
}

// ---- the VMC's own faults, bus reset, other threads --------------------------------------------------

TEST(VmcPeer, OwnFaultsBadChecksumGarbageAndStoppedPolling) {
    Rig rig(changer_only());
    healthy_changer(rig.peripheral);
    rig.start();
    rig.run(bus_ms(300));
    ASSERT_EQ(rig.device(mdb::kChanger).stage, VmcStage::ready);

    // A wrong checksum once: the peripheral ignores it, the VMC repeats it.
    size_t before = rig.peripheral.heard.size();
    VmcFaults f;
    f.bad_checksums = 1;
    rig.vmc->set_faults(f);
    rig.run(bus_ms(110));
    ASSERT_GE(rig.peripheral.heard.size(), before + 2);
    EXPECT_FALSE(rig.peripheral.heard[before].checksum_ok);
    EXPECT_TRUE(rig.peripheral.heard[before + 1].checksum_ok);
    EXPECT_EQ(rig.peripheral.heard[before + 1].key(), rig.peripheral.heard[before].key());

    // Garbage goes on the line as given.
    f = {};
    f.garbage = {0x1A8, 0x055};
    rig.vmc->set_faults(f);
    rig.run(bus_ms(10));
    const auto log = rig.vmc->exchanges();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const VmcExchange &x) {
        return x.outcome == VmcOutcome::sent_only && x.sent == std::vector<uint16_t>{0x1A8, 0x055};
    }));

    // Stopped: nothing on the bus; resumed: polling again.
    f = {};
    f.stop_polling = true;
    rig.vmc->set_faults(f);
    rig.run(bus_ms(20));
    before = rig.peripheral.heard.size();
    rig.run(bus_ms(500));
    EXPECT_EQ(rig.peripheral.heard.size(), before);
    EXPECT_FALSE(rig.vmc->snapshot().polling);
    rig.vmc->set_faults({});
    rig.run(bus_ms(150));
    EXPECT_GT(rig.peripheral.heard.size(), before);
}

// A controller that will not wait on one peripheral for ever gives a
// command up after its tries and goes on; a late ACK holds the bus.
TEST(VmcPeer, OwnFaultsGiveUpAndLateAck) {
    Rig rig(changer_only());
    healthy_changer(rig.peripheral);
    rig.start();
    rig.run(bus_ms(300));
    ASSERT_EQ(rig.device(mdb::kChanger).stage, VmcStage::ready);

    VmcFaults f;
    f.give_up_after = 3;
    rig.vmc->set_faults(f);
    rig.peripheral.once["0D"] = {silent(), silent(), silent(), silent(), silent()};
    size_t before = rig.peripheral.heard.size();
    rig.vmc->take_events();
    rig.vmc->dispense(2, 3);
    rig.run(bus_ms(300));
    const auto keys = rig.peripheral.keys(before);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "0D"), 3);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "0A"), 0) << "a dispense given up asks no tubes";
    EXPECT_GT(std::count(keys.begin(), keys.end(), "0B"), 1) << "polling goes on";
    const auto events = rig.vmc->take_events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const VmcEvent &e) {
        return e.kind == VmcEventKind::command_given_up && e.values[0] == 0x0D;
    }));
    EXPECT_TRUE(rig.device(mdb::kChanger).online);

    // ACK 20 ms after a data answer: nothing else goes on the bus before it.
    f = {};
    f.ack_delay = bus_ms(20);
    rig.vmc->set_faults(f);
    rig.vmc->request_tube_status();
    rig.run(bus_ms(150));
    const auto log = rig.vmc->exchanges();
    auto tubes = std::find_if(log.begin(), log.end(), [](const VmcExchange &x) {
        return !x.sent.empty() && x.sent[0] == 0x10A && x.outcome == VmcOutcome::data;
    });
    ASSERT_NE(tubes, log.end());
    ASSERT_NE(tubes + 1, log.end());
    EXPECT_EQ(tubes->reply, mdb::kAck);
    EXPECT_GE((tubes + 1)->clock, tubes->clock + bus_ms(20));
}

TEST(VmcPeer, BusResetBreaksAndSetsEveryDeviceUpAgain) {
    Rig rig(changer_only());
    healthy_changer(rig.peripheral);
    rig.start();
    rig.run(bus_ms(300));
    const size_t before = rig.peripheral.heard.size();
    rig.peripheral.once["0B"] = {data({0x0B})};
    rig.vmc->bus_reset(bus_ms(120));
    rig.run(bus_ms(400));
    ASSERT_EQ(rig.peripheral.breaks.size(), 1u);
    EXPECT_EQ(rig.peripheral.breaks[0], bus_ms(120));
    EXPECT_EQ(first(rig.peripheral.keys(before), 3),
              (std::vector<std::string>{"0B", "09", "0F00"}));
    EXPECT_EQ(rig.device(mdb::kChanger).stage, VmcStage::ready);
}

TEST(VmcPeer, CommandsAndRecordsFromAnotherThread) {
    Rig rig(changer_only());
    healthy_changer(rig.peripheral);
    rig.start();
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (int i = 0; i < 50; ++i) {
            rig.vmc->take_events();
            if (rig.vmc->snapshot().devices.size() != 1) ADD_FAILURE();
            rig.vmc->set_poll_period(bus_ms(50));
            std::this_thread::yield();
        }
        done = true;
    });
    while (!done) rig.run(bus_ms(5));
    other.join();
    rig.run(bus_ms(300));
    EXPECT_EQ(rig.device(mdb::kChanger).stage, VmcStage::ready);
    EXPECT_EQ(rig.snap.poll_period, bus_ms(50));
}

}  // namespace
}  // namespace vendlink::sim
