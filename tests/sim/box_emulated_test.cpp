// The emulated box through its own host API: enumeration, transfers with
// time-outs, the cable, the serial pins, several host threads at once.
// Each behaviour runs paced (wall clock) and free-running where it matters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/box/clock_group.h"
#include "sim/box/emulated_box.h"
#include "sim/mcs51/ihex.h"
#include "support/box_programs.h"

namespace vendlink::sim {
namespace {

using namespace std::chrono_literals;
using test::download;
using test::program_image;
using test::uart_program_ready;
using usb::Result;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kEchoProduct = 0x7E57;
constexpr uint64_t kMs = 48'000;

Bytes echo(EmulatedBox &box, uint32_t gen, uint8_t ep, const Bytes &packet, bool interrupt) {
    size_t n = 0;
    EXPECT_EQ(box.write(gen, ep, packet.data(), packet.size(), &n, 2000), Result::ok);
    EXPECT_EQ(n, packet.size());
    Bytes reply(64);
    EXPECT_EQ(box.read(gen, static_cast<uint8_t>(0x80 | ep), interrupt, reply.data(), 64, &n, 2000),
              Result::ok);
    reply.resize(n);
    return reply;
}

// Brings a box to the echo program, listed under its own product id.
void start_echo(EmulatedBox &box, EmulatedBox::Presence *presence) {
    EmulatedBox::Presence loader;
    ASSERT_TRUE(box.wait_listed(0x2235, 10s, 0, &loader));
    download(box, program_image("usb_echo"));
    ASSERT_TRUE(box.wait_listed(kEchoProduct, 10s, loader.generation, presence));
}

class BoxModeTest : public ::testing::TestWithParam<bool> {
protected:
    EmulatedBox::Options options() const {
        EmulatedBox::Options o;
        o.free_running = GetParam();
        o.overrun_check = true;
        return o;
    }
};

TEST_P(BoxModeTest, LoaderFirstThenTheProgramUnderANewKeyEchoingPackets) {
    EmulatedBox box(options());
    EmulatedBox::Presence loader;
    ASSERT_TRUE(box.wait_listed(0x2235, 10s, 0, &loader));
    EXPECT_EQ(loader.vendor_id, 0x0547);
    Bytes descriptor(64);
    size_t n = 0;
    ASSERT_EQ(
        box.control_in(loader.generation, 0x80, 6, 0x0100, 0, descriptor.data(), 64, &n, 1000),
        Result::ok);
    EXPECT_EQ(n, 18u);
    uint8_t one = 1;
    EXPECT_EQ(box.write(loader.generation, 1, &one, 1, &n, 100), Result::io);  // no endpoints yet

    download(box, program_image("usb_echo"));
    EmulatedBox::Presence program;
    ASSERT_TRUE(box.wait_listed(kEchoProduct, 10s, loader.generation, &program));
    EXPECT_NE(program.key, loader.key);
    EXPECT_EQ(box.control_out(loader.generation, 0x40, 0xA0, 0x7F92, 0, &one, 1, 100),
              Result::no_device);

    for (uint8_t len = 1; len <= 64; len = static_cast<uint8_t>(len * 2 + 1)) {
        Bytes packet(len);
        for (uint8_t i = 0; i < len; ++i) packet[i] = static_cast<uint8_t>(len + i);
        Bytes expected = packet;
        for (auto &b : expected) ++b;
        EXPECT_EQ(echo(box, program.generation, 2, packet, false), expected);
    }
    EXPECT_EQ(echo(box, program.generation, 1, {0x0F, 0xF0}, true), (Bytes{0xF0, 0x0F}));
    EXPECT_EQ(box.fault().kind, Fault::none) << box.fault().what;
}

TEST_P(BoxModeTest, UnansweredTransfersTimeOutAndTheBoxCarriesOn) {
    EmulatedBox box(options());
    EmulatedBox::Presence p;
    start_echo(box, &p);
    Bytes buffer(64);
    size_t n = 0;
    const uint64_t before = box.clock();
    EXPECT_EQ(box.read(p.generation, 0x82, false, buffer.data(), 64, &n, 50), Result::timeout);
    if (GetParam()) {
        EXPECT_GE(box.clock() - before, 50 * kMs);  // counted in emulated time
    }

    // EP2 takes a packet only while its answer has room: the third waits.
    const uint8_t a = 10, b = 20, c = 30;
    EXPECT_EQ(box.write(p.generation, 2, &a, 1, &n, 1000), Result::ok);
    EXPECT_EQ(box.write(p.generation, 2, &b, 1, &n, 1000), Result::ok);
    EXPECT_EQ(box.write(p.generation, 2, &c, 1, &n, 50), Result::timeout);
    EXPECT_EQ(n, 0u);
    for (int expected : {11, 21}) {
        ASSERT_EQ(box.read(p.generation, 0x82, false, buffer.data(), 64, &n, 1000), Result::ok);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(buffer[0], expected);
    }
    EXPECT_EQ(box.read(p.generation, 0x82, false, buffer.data(), 64, &n, 50), Result::timeout);
    EXPECT_EQ(echo(box, p.generation, 2, {5}, false), (Bytes{6}));
}

// Paced only: free-running, the waiting read would time out in emulated
// time before the unplug.
TEST(BoxTest, UnplugEndsWaitingTransfersAndReplugStartsAtTheLoader) {
    EmulatedBox box;
    EmulatedBox::Presence p;
    start_echo(box, &p);
    box.set_eeprom(12, {0x57, 0x7E, 0, 0});

    std::atomic<int> result{-1};
    std::thread reader([&] {
        Bytes buffer(64);
        size_t n = 0;
        result =
            static_cast<int>(box.read(p.generation, 0x82, false, buffer.data(), 64, &n, 20000));
    });
    std::this_thread::sleep_for(50ms);
    box.unplug();
    reader.join();
    EXPECT_EQ(result.load(), static_cast<int>(Result::no_device));
    EXPECT_FALSE(box.presence().plugged);
    EXPECT_FALSE(box.presence().listed);
    uint8_t byte = 1;
    size_t n = 0;
    EXPECT_EQ(box.write(p.generation, 2, &byte, 1, &n, 100), Result::no_device);

    box.replug();
    EmulatedBox::Presence again;
    ASSERT_TRUE(box.wait_listed(0, 10s, p.generation, &again));
    EXPECT_EQ(again.product_id, 0x2235);  // the program went with the power
    EXPECT_NE(again.key, p.key);
    EXPECT_EQ(box.write(p.generation, 2, &byte, 1, &n, 100), Result::no_device);
    const Bytes eeprom = box.eeprom();
    EXPECT_EQ(Bytes(eeprom.begin() + 12, eeprom.begin() + 16), (Bytes{0x57, 0x7E, 0, 0}));
}

TEST_P(BoxModeTest, SeveralHostThreadsAtOnce) {
    EmulatedBox box(options());
    EmulatedBox::Presence p;
    start_echo(box, &p);
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    auto pipe = [&](uint8_t ep, bool interrupt) {
        for (int i = 0; i < 20; ++i) {
            const uint8_t v = static_cast<uint8_t>(i * 3 + ep);
            const Bytes expected = ep == 2 ? Bytes{uint8_t(v + 1)} : Bytes{uint8_t(~v)};
            if (echo(box, p.generation, ep, {v}, interrupt) != expected) ++mismatches;
        }
    };
    std::thread ep1(pipe, 1, true), ep2(pipe, 2, false);
    std::thread watcher([&] {
        while (!done) {
            EXPECT_TRUE(box.presence().listed);
            box.with_chip([](ezusb::EzUsbChip &chip) { (void)chip.usb().configured(); });
            std::this_thread::sleep_for(1ms);
        }
    });
    ep1.join();
    ep2.join();
    done = true;
    watcher.join();
    EXPECT_EQ(mismatches.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Box, BoxModeTest, ::testing::Bool(),
                         [](const auto &param) { return param.param ? "free" : "paced"; });

TEST(BoxTest, AProgramThatNeverAnswersEnumerationIsNotListed) {
    EmulatedBox::Options o;
    o.free_running = true;  // the host's time-outs pass in emulated time
    EmulatedBox box(o);
    EmulatedBox::Presence loader;
    ASSERT_TRUE(box.wait_listed(0x2235, 10s, 0, &loader));
    // USBCS = DISCON|DISCOE|RENUM; USBCS = DISCOE|RENUM; SJMP $.
    const Bytes program = {0x90, 0x7F, 0xD6, 0x74, 0x0E, 0xF0, 0x74, 0x06, 0xF0, 0x80, 0xFE};
    uint8_t cpucs = 1;
    const uint32_t gen = loader.generation;
    ASSERT_EQ(box.control_out(gen, 0x40, 0xA0, 0x7F92, 0, &cpucs, 1, 1000), Result::ok);
    ASSERT_EQ(box.control_out(gen, 0x40, 0xA0, 0, 0, program.data(),
                              static_cast<uint16_t>(program.size()), 1000),
              Result::ok);
    cpucs = 0;
    ASSERT_EQ(box.control_out(gen, 0x40, 0xA0, 0x7F92, 0, &cpucs, 1, 1000), Result::ok);

    bool gave_up = false;
    for (int i = 0; i < 3000 && !gave_up; ++i) {
        box.with_chip([&](ezusb::EzUsbChip &chip) {
            gave_up =
                chip.usb().generation() > gen && chip.usb().connected() && !chip.usb().host_busy();
        });
        if (!gave_up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(gave_up);
    EXPECT_TRUE(box.presence().plugged);
    EXPECT_FALSE(box.presence().listed);
}

// Waits until the UART test program has its receiver and interrupt on.
// Listens on a TX pin and answers each character right after it (from the
// box's own thread) until the value reaches `last`.
class PingPong final : public SerialListener {
public:
    PingPong(EmulatedBox &box, uint16_t last) : box_(box), last_(last) {}
    void on_char(const SerialChar &c) override {
        {
            std::lock_guard lock(mutex_);
            heard_.push_back(c);
        }
        if ((c.value & 0xFF) < last_) {
            SerialChar back = c;
            back.start_clock = c.start_clock + 11 * uint64_t{c.bit_clocks};
            refused_ += !box_.inject_serial(0, back);
        }
        cv_.notify_all();
    }
    bool wait_for(uint16_t value) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(
            lock, 10s, [&] { return !heard_.empty() && (heard_.back().value & 0xFF) >= value; });
    }
    std::vector<SerialChar> heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    std::atomic<int> refused_{0};

private:
    EmulatedBox &box_;
    const uint16_t last_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SerialChar> heard_;
};

TEST(BoxTest, SerialPinsCarryCharactersBothWays) {
    EmulatedBox box;
    ASSERT_TRUE(box.wait_listed(0x2235, 10s));
    PingPong listener(box, 0x10);
    box.attach_serial(0, &listener);
    download(box, program_image("usb_uart_echo"));
    ASSERT_TRUE(uart_program_ready(box));

    SerialChar first;
    first.value = 0x101;  // ninth bit set
    first.bit_clocks = 4992;
    ASSERT_TRUE(box.inject_serial(0, first));
    const bool finished = listener.wait_for(0x10);
    box.attach_serial(0, nullptr);
    ASSERT_TRUE(finished) << listener.heard().size() << " heard, " << listener.refused_
                          << " refused";
    const std::vector<SerialChar> heard = listener.heard();
    ASSERT_EQ(heard.size(), 15u);
    for (size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].value, 0x102 + i);
        if (i) {
            EXPECT_GT(heard[i].start_clock, heard[i - 1].start_clock);
        }
    }
    EXPECT_EQ(listener.refused_.load(), 0);
}

// Pulls the cable from the box's own thread at the first character.
class Unplugger final : public SerialListener {
public:
    explicit Unplugger(EmulatedBox &box) : box_(box) {}
    void on_char(const SerialChar &) override {
        box_.unplug();
        heard_ = true;
    }
    std::atomic<bool> heard_{false};

private:
    EmulatedBox &box_;
};

TEST(BoxTest, AListenerMayPullTheCable) {
    EmulatedBox box;
    ASSERT_TRUE(box.wait_listed(0x2235, 10s));
    Unplugger listener(box);
    box.attach_serial(0, &listener);
    download(box, program_image("usb_uart_echo"));
    ASSERT_TRUE(uart_program_ready(box));
    SerialChar c;
    c.value = 0x141;
    c.bit_clocks = 4992;
    ASSERT_TRUE(box.inject_serial(0, c));
    for (int i = 0; i < 1000 && box.presence().plugged; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(listener.heard_);
    EXPECT_FALSE(box.presence().plugged);
    box.replug();
    EXPECT_TRUE(box.wait_listed(0x2235, 10s));
}

// Two boxes of one clock group on a machine too slow for either: each is
// held back by the other in turn, and the group must still slip against
// the wall clock, or a host request - stamped at the wall clock's moment -
// would wait for a moment neither chip ever reaches.
TEST(BoxTest, AClockGroupThatCannotKeepUpSlipsAndStillTakesHostRequests) {
    EmulatedBox::Options o;
    o.clock_group = std::make_shared<ClockGroup>();
    o.slowdown_for_testing = 3;  // a quarter of real time at best
    o.group_lead = 2 * 48'000;
    o.address = 2;
    EmulatedBox driver(o);
    o.group_lead = 0;
    o.address = 3;
    EmulatedBox other(o);
    // Each runs a program with its receiver on (on the line, so in lockstep
    // with the other): MOV SCON,#0x50; SJMP $.  The loader stays listed.
    const Bytes program = {0x75, 0x98, 0x50, 0x80, 0xFE};
    for (EmulatedBox *box : {&driver, &other}) {
        EmulatedBox::Presence loader;
        ASSERT_TRUE(box->wait_listed(0x2235, 10s, 0, &loader));
        uint8_t cpucs = 1;
        ASSERT_EQ(box->control_out(loader.generation, 0x40, 0xA0, 0x7F92, 0, &cpucs, 1, 2000), Result::ok);
        ASSERT_EQ(box->control_out(loader.generation, 0x40, 0xA0, 0, 0, program.data(),
                                   static_cast<uint16_t>(program.size()), 2000),
                  Result::ok);
        cpucs = 0;
        ASSERT_EQ(box->control_out(loader.generation, 0x40, 0xA0, 0x7F92, 0, &cpucs, 1, 2000), Result::ok);
    }
    // Requests to either box, long after the group fell behind: each is
    // taken within its time-out however far behind the group has fallen.
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(300ms);
        EmulatedBox &box = i % 2 ? other : driver;
        uint8_t value = static_cast<uint8_t>(i);
        EXPECT_EQ(box.control_out(box.presence().generation, 0x40, 0xA0, 0x1000, 0, &value, 1, 2000),
                  Result::ok)
            << "request " << i;
    }
}

}  // namespace
}  // namespace vendlink::sim
