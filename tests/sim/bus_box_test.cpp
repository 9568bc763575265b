// The simulated bus run by emulated boxes: peers answer a box's program at
// exact emulated moments, and two boxes on one bus hear each other.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "sim/box/emulated_box.h"
#include "sim/bus/bus.h"
#include "support/box_programs.h"

namespace vendlink::sim {
namespace {

using namespace std::chrono_literals;

// A bus master that sends `first` and answers every character it hears
// with the next value, a fixed time after the character ended, up to
// `last`.  Records what it heard.
class Pinger : public BusPeer {
public:
    Pinger(Bus &bus, uint16_t last, uint64_t delay) : bus_(bus), last_(last), delay_(delay) {}
    void on_char(const SerialChar &c, uint64_t now) override {
        heard.push_back({c.value, c.start_clock, now});
        if (c.value < last_)
            bus_.send(this, {static_cast<uint16_t>(c.value + 1)}, now + delay_, 4992);
    }
    struct Heard {
        uint16_t value;
        uint64_t start, end;
    };
    std::vector<Heard> heard;

private:
    Bus &bus_;
    uint16_t last_;
    uint64_t delay_;
};

std::shared_ptr<EmulatedBox> echo_box() {
    auto box = std::make_shared<EmulatedBox>();
    EXPECT_TRUE(box->wait_listed(0x2235, 10s));
    test::download(*box, test::program_image("usb_uart_echo"));
    EXPECT_TRUE(test::uart_program_ready(*box));
    return box;
}

TEST(BusBox, PeerAnswersInTheBoxsTime) {
    auto box = echo_box();
    Bus bus(BusKind::mdb);
    Pinger master(bus, 0x130, bus_us(700));
    bus.attach(&master, BusSide::master);
    bus.attach_box(box, 0, BusSide::slave);
    bus.post([&] { bus.send(&master, {0x110}, 0, 4992); });

    size_t heard = 0;
    for (int i = 0; i < 500 && heard < 17; ++i) {
        std::this_thread::sleep_for(10ms);
        auto lock = bus.lock();
        heard = master.heard.size();
    }
    bus.detach_box(box);
    // The box's fault checks first: the box is never asked with the bus
    // locked (its own thread takes them the other way round).
    EXPECT_EQ(box->fault().kind, Fault::none);
    auto lock = bus.lock();
    ASSERT_EQ(master.heard.size(), 17u);  // 0x111 to 0x131
    // The program echoes value + 1; the master answers that + 1 again, so
    // it hears every second value.  In emulated time every round takes
    // the same: two characters, the master's 700 us, the program's
    // interrupt latency (the receiver takes a character at 10.5 bit times,
    // so the echo may start before the whole character has passed), to
    // within the length of an instruction.
    const uint64_t round = master.heard[1].end - master.heard[0].end;
    for (size_t i = 0; i < master.heard.size(); ++i) {
        EXPECT_EQ(master.heard[i].value, 0x111 + 2 * i);
        if (i) {
            EXPECT_NEAR(double(master.heard[i].end - master.heard[i - 1].end), double(round), 48)
                << i;
        }
    }
    EXPECT_GT(round, 2 * char_clocks(4992) + bus_us(700) - 4992);
    EXPECT_LT(round, 2 * char_clocks(4992) + bus_us(750));
    EXPECT_EQ(bus.stats().collisions, 0u);
}

TEST(BusBox, TwoBoxesOnOneBusHearEachOther) {
    // Box a faces the master's line as a slave, box b faces the slaves'
    // line as the master: each echoes the other's characters plus one.
    auto a = echo_box();
    auto b = echo_box();
    Bus bus(BusKind::mdb);
    class Starter : public BusPeer {
    public:
        void on_char(const SerialChar &c, uint64_t) override { heard.push_back(c.value); }
        std::vector<uint16_t> heard;
    } starter;
    // The starter is a second master for one character only.
    bus.attach(&starter, BusSide::master);
    bus.attach_box(a, 0, BusSide::slave);
    bus.attach_box(b, 0, BusSide::master);
    bus.post([&] { bus.send(&starter, {0x140}, 0, 4992); });

    size_t heard = 0;
    for (int i = 0; i < 500 && heard < 20; ++i) {
        std::this_thread::sleep_for(10ms);
        auto lock = bus.lock();
        heard = starter.heard.size();
    }
    bus.detach_box(b);
    bus.detach_box(a);
    EXPECT_EQ(a->fault().kind, Fault::none);
    EXPECT_EQ(b->fault().kind, Fault::none);
    auto lock = bus.lock();
    // The starter (a master) hears box a's characters: 0x141, then every
    // second value as box b answers each with one more.
    ASSERT_GE(starter.heard.size(), 20u);
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(starter.heard[i], 0x141 + 2 * i) << i;
}

}  // namespace
}  // namespace vendlink::sim
