// The simulated bus in virtual time: who hears what and when, timers,
// breaks, collisions, posted work.
#include <gtest/gtest.h>

#include <vector>

#include "sim/bus/bus.h"

namespace vendlink::sim {
namespace {

struct Heard {
    uint16_t value;
    uint64_t start, now;
};

class Probe : public BusPeer {
public:
    explicit Probe(Bus &bus) : bus_(bus) {}
    void on_char(const SerialChar &c, uint64_t now) override {
        heard.push_back({c.value, c.start_clock, now});
        if (echo) bus_.send(this, {static_cast<uint16_t>(c.value + 1)}, now + bus_us(500));
    }
    void on_timer(uint64_t now) override { timers.push_back(now); }
    void on_break(uint64_t start, uint64_t now) override { breaks.push_back(now - start); }

    std::vector<Heard> heard;
    std::vector<uint64_t> timers, breaks;
    bool echo = false;

private:
    Bus &bus_;
};

class Watch : public BusMonitor {
public:
    void on_line_char(LineDir dir, const SerialChar &c) override { chars.push_back({dir, c.value}); }
    void on_collision(LineDir, uint64_t) override { ++collisions; }
    std::vector<std::pair<LineDir, uint16_t>> chars;
    int collisions = 0;
};

TEST(Bus, MasterReachesEverySlaveAndSlavesOnlyTheMaster) {
    Bus bus(BusKind::mdb);
    Probe master(bus), a(bus), b(bus);
    Watch watch;
    bus.attach(&master, BusSide::master);
    bus.attach(&a, BusSide::slave);
    bus.attach(&b, BusSide::slave);
    bus.add_monitor(&watch);
    a.echo = true;
    bus.post([&] { bus.send(&master, {0x108, 0x08}); });
    bus.run_until(bus_ms(20));

    // Both slaves hear both characters whole, back to back.
    ASSERT_EQ(a.heard.size(), 2u);
    ASSERT_EQ(b.heard.size(), 2u);
    EXPECT_EQ(a.heard[0].value, 0x108);
    EXPECT_EQ(a.heard[0].now, a.heard[0].start + char_clocks());
    EXPECT_EQ(a.heard[1].start, a.heard[0].now);
    // Slave a's echoes reach the master, not slave b.
    ASSERT_EQ(master.heard.size(), 2u);
    EXPECT_EQ(master.heard[0].value, 0x109);
    EXPECT_EQ(master.heard[0].start, a.heard[0].now + bus_us(500));
    EXPECT_EQ(b.heard.size(), 2u);
    // The monitor hears all four, in the order they ended.
    ASSERT_EQ(watch.chars.size(), 4u);
    EXPECT_EQ(watch.chars[0], std::make_pair(LineDir::down, uint16_t{0x108}));
    EXPECT_EQ(watch.chars[1], std::make_pair(LineDir::down, uint16_t{0x08}));
    EXPECT_EQ(watch.chars[2], std::make_pair(LineDir::up, uint16_t{0x109}));
    // The second echo waits for the line to be free of the first.
    EXPECT_EQ(master.heard[1].start, master.heard[0].start + char_clocks());
    EXPECT_EQ(watch.collisions, 0);
}

TEST(Bus, TimersFireInOrderAndReplace) {
    Bus bus(BusKind::mdb);
    Probe p(bus);
    bus.attach(&p, BusSide::master);
    bus.post([&] {
        bus.set_timer(&p, bus_ms(5));
        bus.set_timer(&p, bus_ms(3));  // replaces
    });
    bus.run_until(bus_ms(10));
    ASSERT_EQ(p.timers.size(), 1u);
    EXPECT_EQ(p.timers[0], bus_ms(3));
    EXPECT_EQ(bus.now(), bus_ms(10));
    bus.post([&] {
        bus.set_timer(&p, bus_ms(12));
        bus.set_timer(&p, UINT64_MAX);  // cancels
    });
    bus.run_until(bus_ms(20));
    EXPECT_EQ(p.timers.size(), 1u);
}

TEST(Bus, BreakReachesSlavesAtItsEnd) {
    Bus bus(BusKind::mdb);
    Probe master(bus), slave(bus);
    bus.attach(&master, BusSide::master);
    bus.attach(&slave, BusSide::slave);
    bus.post([&] { bus.send_break(&master, bus_ms(100)); });
    bus.post([&] { bus.send_break(&slave, bus_ms(100)); });  // slaves cannot
    bus.run_until(bus_ms(99));
    EXPECT_TRUE(slave.breaks.empty());
    bus.run_until(bus_ms(150));
    ASSERT_EQ(slave.breaks.size(), 1u);
    EXPECT_EQ(slave.breaks[0], bus_ms(100));
    EXPECT_TRUE(master.breaks.empty());
    EXPECT_EQ(bus.stats().breaks, 1u);
}

TEST(Bus, TwoSlavesAtOnceCollide) {
    Bus bus(BusKind::mdb);
    Probe master(bus), a(bus), b(bus);
    Watch watch;
    bus.attach(&master, BusSide::master);
    bus.attach(&a, BusSide::slave);
    bus.attach(&b, BusSide::slave);
    bus.add_monitor(&watch);
    bus.post([&] {
        bus.send(&a, {0x100}, bus_ms(1));
        bus.send(&b, {0x1FF}, bus_ms(1) + bus_us(300));
    });
    bus.run_until(bus_ms(10));
    EXPECT_EQ(watch.collisions, 1);
    EXPECT_EQ(bus.stats().collisions, 1u);
    EXPECT_EQ(master.heard.size(), 2u);
}

TEST(Bus, DetachedPeersHearNothing) {
    Bus bus(BusKind::executive);
    Probe master(bus), slave(bus);
    bus.attach(&master, BusSide::master);
    bus.attach(&slave, BusSide::slave);
    bus.post([&] { bus.send(&master, {0x31}); });
    bus.detach(&slave);
    bus.run_until(bus_ms(10));
    EXPECT_TRUE(slave.heard.empty());
    // Sending as a stranger does nothing.
    Probe stranger(bus);
    bus.post([&] { bus.send(&stranger, {0x31}); });
    bus.run_until(bus_ms(20));
    EXPECT_EQ(bus.stats().chars_down, 1u);
}

}  // namespace
}  // namespace vendlink::sim
