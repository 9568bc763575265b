// The USB core on its own: a fake chip records what the core asks of the
// 8051 side, the test plays the firmware through the core's registers and
// the host through submit().
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "sim/ezusb/usb_core.h"

namespace vendlink::sim::ezusb {
namespace {

using usb::Result;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMs = 48'000;
constexpr uint8_t kAddress = 5;
constexpr uint16_t kDeviceAt = 0x0100, kConfigAt = 0x0200;
constexpr uint16_t kProduct = 0x7E57;

class FakeChip final : public UsbChipLink {
public:
    void usb_interrupt() override { ++interrupts; }
    void autovector(bool on, uint8_t vector) override {
        av_on = on;
        av = vector;
    }
    void cpu_hold(bool hold) override {
        held = hold;
        holds.push_back(hold);
    }
    uint8_t memory_read(uint16_t addr) override { return mem[addr]; }
    void memory_write(uint16_t addr, uint8_t value) override { mem[addr] = value; }
    void window_changed(uint16_t addr, uint8_t value) override {
        mem[addr] = value;
        mem[addr - kAliasOffset] = value;
    }
    void schedule(uint64_t) override {}
    void fault(const std::string &what) override { faults.push_back(what); }

    std::vector<uint8_t> mem = std::vector<uint8_t>(65536);
    int interrupts = 0;
    bool av_on = false;
    uint8_t av = 0xFF;
    bool held = false;
    std::vector<bool> holds;
    std::vector<std::string> faults;
};

// A configuration with every endpoint: EP1 IN interrupt, the rest bulk.
Bytes full_configuration() {
    Bytes c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 14, 0xFF, 0xFF, 0xFF, 0};
    for (uint8_t ep = 1; ep <= 7; ++ep) {
        c.insert(c.end(), {7, 5, ep, 2, 64, 0, 0});
        c.insert(c.end(),
                 {7, 5, static_cast<uint8_t>(0x80 | ep), uint8_t(ep == 1 ? 3 : 2), 64, 0, 10});
    }
    c[2] = static_cast<uint8_t>(c.size());
    return c;
}

class UsbCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const uint8_t device[18] = {
            18, 1, 0x10, 0x01, 0xFF, 0xFF, 0xFF, 64, 0x47, 0x05, kProduct & 0xFF, kProduct >> 8,
            0,  1, 0,    0,    0,    1};
        std::copy(std::begin(device), std::end(device), chip.mem.begin() + kDeviceAt);
        const Bytes config = full_configuration();
        std::copy(config.begin(), config.end(), chip.mem.begin() + kConfigAt);
        core.set_bus_address(kAddress);
    }

    uint8_t rd(uint16_t a) { return core.read(a, now); }
    void wr(uint16_t a, uint8_t v) { core.write(a, v, now); }

    // Emulated time passes; the core's events fire, and the firmware model
    // (when on) answers between them.
    void pass(uint64_t clocks) {
        const uint64_t until = now + clocks;
        for (;;) {
            if (firmware) serve();
            const uint64_t next = core.next_event();
            if (next > until) break;
            now = std::max(now, next);
            core.advance(now);
        }
        now = until;
        if (firmware) serve();
    }

    // Standard requests as a program answers them: descriptors by SUDPTR.
    void serve() {
        if (!(rd(xreg::USBIRQ) & bits::USBIRQ_SUDAV)) return;
        wr(xreg::USBIRQ, bits::USBIRQ_SUDAV | bits::USBIRQ_SUTOK);
        std::array<uint8_t, 8> s;
        for (unsigned i = 0; i < 8; ++i) s[i] = rd(static_cast<uint16_t>(xreg::SETUPDAT + i));
        setups.push_back(s);
        if (s[1] == 6 && (s[3] == 1 || s[3] == 2)) {
            const uint16_t at = s[3] == 1 ? kDeviceAt : kConfigAt;
            wr(xreg::SUDPTRH, static_cast<uint8_t>(at >> 8));
            wr(xreg::SUDPTRL, static_cast<uint8_t>(at));
        } else if (s[1] != 9) {
            wr(xreg::EP0CS, bits::EP0CS_STALL);
            return;
        }
        wr(xreg::EP0CS, bits::EP0CS_HSNAK);
    }

    // Power on, let the loader enumerate, then ReNumerate as the program
    // whose descriptors are in memory.  Requests cleared afterwards.
    void bring_up() {
        core.power_on(now);
        pass(100 * kMs);
        ASSERT_TRUE(core.configured());
        firmware = true;
        wr(xreg::USBCS, bits::USBCS_DISCON | bits::USBCS_DISCOE | bits::USBCS_RENUM);
        wr(xreg::USBCS, bits::USBCS_DISCOE | bits::USBCS_RENUM);
        pass(100 * kMs);
        ASSERT_TRUE(core.configured());
        firmware = false;
        wr(xreg::USBIRQ, 0xFF);
        wr(xreg::IN07IRQ, 0xFF);
        wr(xreg::OUT07IRQ, 0xFF);
        chip.interrupts = 0;
        setups.clear();
    }

    // Host transfers; each stays alive with the fixture.  A control
    // transfer's SETUP goes out in the next frame: the helper lets that
    // frame come.
    UsbTransfer &control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                         Bytes data) {
        auto t = std::make_unique<UsbTransfer>();
        buffers.push_back(std::make_unique<Bytes>(std::move(data)));
        t->kind = UsbTransfer::Kind::control;
        t->set_setup(type, request, value, index, static_cast<uint16_t>(buffers.back()->size()));
        t->data = buffers.back()->data();
        t->length = buffers.back()->size();
        UsbTransfer &posted = post(std::move(t));
        pass(kMs);
        return posted;
    }
    UsbTransfer &out(uint8_t ep, Bytes packet) {
        auto t = std::make_unique<UsbTransfer>();
        buffers.push_back(std::make_unique<Bytes>(std::move(packet)));
        t->kind = UsbTransfer::Kind::out;
        t->endpoint = ep;
        t->data = buffers.back()->data();
        t->length = buffers.back()->size();
        return post(std::move(t));
    }
    UsbTransfer &in(uint8_t ep, bool interrupt = false) {
        auto t = std::make_unique<UsbTransfer>();
        buffers.push_back(std::make_unique<Bytes>(64));
        t->kind = UsbTransfer::Kind::in;
        t->endpoint = ep;
        t->interrupt = interrupt;
        t->data = buffers.back()->data();
        t->length = 64;
        return post(std::move(t));
    }
    UsbTransfer &post(std::unique_ptr<UsbTransfer> t) {
        t->generation = core.generation();
        core.submit(t.get(), now);
        transfers.push_back(std::move(t));
        return *transfers.back();
    }
    static Bytes got(const UsbTransfer &t) { return Bytes(t.data, t.data + t.actual); }

    void arm_in(unsigned ep, const Bytes &bytes) {
        for (size_t i = 0; i < bytes.size(); ++i)
            wr(static_cast<uint16_t>(xreg::in_buf(ep) + i), bytes[i]);
        wr(ep ? xreg::in_bc(ep) : xreg::IN0BC, static_cast<uint8_t>(bytes.size()));
    }

    FakeChip chip;
    UsbCore core{&chip};
    uint64_t now = 0;
    bool firmware = false;
    std::vector<std::array<uint8_t, 8>> setups;
    std::vector<std::unique_ptr<UsbTransfer>> transfers;
    std::vector<std::unique_ptr<Bytes>> buffers;
};

TEST_F(UsbCoreTest, PowerOnTheLoaderEnumeratesWithoutThe8051) {
    core.power_on(now);
    EXPECT_TRUE(chip.held);
    EXPECT_TRUE(core.connected());
    EXPECT_FALSE(core.configured());
    // CPUCS: revision, the 48 MHz bit, 8051RES; the 8051 writes CLK24OE only.
    EXPECT_EQ(rd(xreg::CPUCS), 0x49);
    wr(xreg::CPUCS, 0x00);
    EXPECT_EQ(rd(xreg::CPUCS), 0x49);
    wr(xreg::CPUCS, 0x02);
    EXPECT_EQ(rd(xreg::CPUCS), 0x4B);
    pass(100 * kMs);
    ASSERT_TRUE(core.configured());
    EXPECT_EQ(core.vendor_id(), kLoaderVendorId);
    EXPECT_EQ(core.product_id(), kLoaderProductId);
    EXPECT_EQ(rd(xreg::FNADDR), kAddress);
    EXPECT_TRUE(rd(xreg::USBIRQ) & bits::USBIRQ_URES);
    EXPECT_FALSE(rd(xreg::USBIRQ) & bits::USBIRQ_SUDAV);  // nothing reached the 8051

    UsbTransfer &d = control(0x80, 6, 0x0100, 0, Bytes(64));
    ASSERT_TRUE(d.done);
    EXPECT_EQ(d.result, Result::ok);
    ASSERT_EQ(d.actual, 18u);
    EXPECT_EQ(d.data[10] | d.data[11] << 8, kLoaderProductId);
    // Before a program runs the host reaches nothing but EP0.
    EXPECT_EQ(out(1, {1}).result, Result::io);
}

TEST_F(UsbCoreTest, ReNumerationIsANewDeviceEnumeratedThroughTheFirmware) {
    core.power_on(now);
    pass(100 * kMs);
    const uint32_t loader_generation = core.generation();
    wr(xreg::USBCS, bits::USBCS_RENUM | bits::USBCS_DISCOE);
    // A vendor request waits for a program that does not answer.
    UsbTransfer &waiting = control(0xC0, 0x42, 0, 0, Bytes(4));
    EXPECT_FALSE(waiting.done);

    wr(xreg::USBCS, bits::USBCS_DISCON | bits::USBCS_DISCOE | bits::USBCS_RENUM);
    EXPECT_TRUE(waiting.done);
    EXPECT_EQ(waiting.result, Result::no_device);
    EXPECT_FALSE(core.connected());
    EXPECT_FALSE(core.configured());
    EXPECT_EQ(rd(xreg::FNADDR), 0);
    EXPECT_EQ(control(0x40, 0x42, 0, 0, {}).result, Result::no_device);

    firmware = true;
    wr(xreg::USBIRQ, 0xFF);
    wr(xreg::USBCS, bits::USBCS_DISCOE | bits::USBCS_RENUM);
    pass(19 * kMs);
    EXPECT_FALSE(rd(xreg::USBIRQ) & bits::USBIRQ_URES);  // still debouncing
    pass(100 * kMs);
    ASSERT_TRUE(core.configured());
    EXPECT_GT(core.generation(), loader_generation + 1);
    EXPECT_EQ(core.product_id(), kProduct);
    EXPECT_TRUE(rd(xreg::USBIRQ) & bits::USBIRQ_URES);
    EXPECT_EQ(rd(xreg::FNADDR), kAddress);  // SET_ADDRESS is the core's own

    const uint16_t total = static_cast<uint16_t>(full_configuration().size());
    const std::vector<std::array<uint8_t, 8>> expected = {
        {0x80, 6, 0, 1, 0, 0, 18, 0},
        {0x80, 6, 0, 2, 0, 0, 9, 0},
        {0x80, 6, 0, 2, 0, 0, static_cast<uint8_t>(total), 0},
        {0x00, 9, 1, 0, 0, 0, 0, 0},
    };
    EXPECT_EQ(setups, expected);
}

TEST_F(UsbCoreTest, AProgramThatNeverAnswersIsNeverListed) {
    core.power_on(now);
    pass(100 * kMs);
    wr(xreg::USBCS, bits::USBCS_DISCON | bits::USBCS_DISCOE | bits::USBCS_RENUM);
    wr(xreg::USBCS, bits::USBCS_DISCOE | bits::USBCS_RENUM);
    pass(20'000 * kMs);
    EXPECT_TRUE(core.connected());
    EXPECT_FALSE(core.configured());
    EXPECT_FALSE(core.host_busy());  // the host gave up
}

TEST_F(UsbCoreTest, SetupGoesToSetupdatWithSudavAndTheAutovector) {
    bring_up();
    wr(xreg::USBIEN, bits::USBIRQ_SUDAV);
    wr(xreg::USBBAV, bits::USBBAV_AVEN);
    UsbTransfer &t = control(0xC0, 0x42, 0x1234, 0x5678, Bytes(3));
    const uint8_t expected[8] = {0xC0, 0x42, 0x34, 0x12, 0x78, 0x56, 3, 0};
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(rd(static_cast<uint16_t>(xreg::SETUPDAT + i)), expected[i]) << i;
    EXPECT_EQ(rd(xreg::USBIRQ) & ~bits::USBIRQ_SOF, bits::USBIRQ_SUDAV | bits::USBIRQ_SUTOK);
    EXPECT_TRUE(rd(xreg::EP0CS) & bits::EP0CS_HSNAK);
    EXPECT_EQ(chip.interrupts, 1);
    EXPECT_TRUE(chip.av_on);
    EXPECT_EQ(chip.av, 0x00);
    EXPECT_EQ(rd(xreg::IVEC), 0x00);

    arm_in(0, {7, 8, 9});
    EXPECT_FALSE(t.done);  // data sent; the handshake waits for HSNAK
    wr(xreg::EP0CS, bits::EP0CS_HSNAK);
    ASSERT_TRUE(t.done);
    EXPECT_EQ(t.result, Result::ok);
    EXPECT_EQ(got(t), (Bytes{7, 8, 9}));
}

TEST_F(UsbCoreTest, StatusStageWaitsUntilHsnakIsCleared) {
    bring_up();
    UsbTransfer &plain = control(0x40, 0x42, 0, 0, {});
    wr(xreg::EP0CS, 0x00);  // writing 0 leaves HSNAK set
    EXPECT_FALSE(plain.done);
    wr(xreg::EP0CS, bits::EP0CS_HSNAK);
    ASSERT_TRUE(plain.done);
    EXPECT_EQ(plain.result, Result::ok);

    // With a data stage: the packet waits for OUT0BC, the handshake for HSNAK.
    UsbTransfer &data = control(0x40, 0x43, 0, 0, {1, 2, 3, 4});
    EXPECT_TRUE(rd(xreg::EP0CS) & bits::EP0CS_HSNAK);
    EXPECT_FALSE(rd(xreg::OUT07IRQ) & 1);
    wr(xreg::OUT0BC, 0);
    EXPECT_EQ(rd(xreg::OUT0BC), 4);
    EXPECT_TRUE(rd(xreg::OUT07IRQ) & 1);
    for (uint16_t i = 0; i < 4; ++i) EXPECT_EQ(rd(xreg::out_buf(0) + i), i + 1);
    EXPECT_FALSE(data.done);
    wr(xreg::EP0CS, bits::EP0CS_HSNAK);
    EXPECT_TRUE(data.done);
    EXPECT_EQ(data.result, Result::ok);
}

TEST_F(UsbCoreTest, Ep0StallEndsTheRequestUntilTheNextSetup) {
    bring_up();
    UsbTransfer &in_data = control(0xC0, 0x42, 0, 0, Bytes(8));
    wr(xreg::EP0CS, bits::EP0CS_STALL);
    ASSERT_TRUE(in_data.done);
    EXPECT_EQ(in_data.result, Result::stall);
    UsbTransfer &status = control(0x40, 0x42, 0, 0, {});
    EXPECT_FALSE(rd(xreg::EP0CS) & bits::EP0CS_STALL);  // the new SETUP cleared it
    wr(xreg::EP0CS, bits::EP0CS_STALL | bits::EP0CS_HSNAK);
    EXPECT_EQ(status.result, Result::stall);
}

TEST_F(UsbCoreTest, BulkEndpointsStallWhenInvalidOrStalledAndWaitWhenNotArmed) {
    struct Case {
        bool valid, stalled, armed;
        bool done;
        Result result;
    };
    const Case cases[] = {
        {false, false, true, true, Result::stall},
        {true, true, true, true, Result::stall},
        {true, false, true, true, Result::ok},
        {true, false, false, false, Result::ok},
    };
    for (const Case &c : cases) {
        for (const bool is_in : {false, true}) {
            SCOPED_TRACE(testing::Message() << "valid " << c.valid << " stalled " << c.stalled
                                            << " armed " << c.armed << " in " << is_in);
            now = 0;
            bring_up();
            wr(is_in ? xreg::IN07VAL : xreg::OUT07VAL, c.valid ? 0x0F : 0x07);
            wr(is_in ? xreg::in_cs(3) : xreg::out_cs(3), c.stalled ? bits::EPCS_STALL : 0);
            if (c.armed) {
                if (is_in)
                    arm_in(3, {0x33});
                else
                    wr(xreg::out_bc(3), 0);
            }
            UsbTransfer &t = is_in ? in(3) : out(3, {0x33});
            EXPECT_EQ(t.done, c.done);
            if (c.done) {
                EXPECT_EQ(t.result, c.result);
            }
        }
    }
}

TEST_F(UsbCoreTest, DescriptorAutoSendLengthComesFromTheDescriptorCappedByWLength) {
    struct Case {
        uint8_t type, blength;
        uint16_t total, wlength;
        size_t expected;
    };
    const Case cases[] = {
        {1, 18, 0, 64, 18},    {1, 18, 0, 8, 8},    {2, 9, 116, 9, 9},  {2, 9, 116, 255, 116},
        {2, 9, 150, 200, 150}, {3, 10, 0, 255, 10}, {7, 9, 40, 64, 40},
    };
    bring_up();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " wLength " << c.wlength);
        for (unsigned i = 0; i < 200; ++i) chip.mem[0x0300 + i] = static_cast<uint8_t>(i * 7);
        chip.mem[0x0300] = c.blength;
        chip.mem[0x0301] = c.type;
        if (c.total) {
            chip.mem[0x0302] = static_cast<uint8_t>(c.total);
            chip.mem[0x0303] = static_cast<uint8_t>(c.total >> 8);
        }
        UsbTransfer &t = control(0x80, 6, uint16_t(c.type << 8), 0, Bytes(c.wlength));
        wr(xreg::SUDPTRH, 0x03);
        wr(xreg::SUDPTRL, 0x00);
        wr(xreg::EP0CS, bits::EP0CS_HSNAK);
        ASSERT_TRUE(t.done);
        EXPECT_EQ(t.result, Result::ok);
        ASSERT_EQ(t.actual, c.expected);
        EXPECT_TRUE(std::equal(t.data, t.data + t.actual, chip.mem.begin() + 0x0300));
    }
}

TEST_F(UsbCoreTest, LoaderWritesRamTheBuffersThroughTheAliasAndOnlyCpucs) {
    struct Case {
        uint16_t addr;
        int ram_at;     // where the byte must show in program memory, -1 none
        int window_at;  // where the core must hold it, -1 none
    };
    const Case cases[] = {
        {0x0000, 0x0000, -1},     {0x1B3F, 0x1B3F, -1},     {0x1B40, 0x1B40, 0x7B40},
        {0x1F3F, 0x1F3F, 0x7F3F}, {0x7E00, 0x1E00, 0x7E00}, {0x7FB5, -1, -1},
        {0x1FB5, -1, -1},         {0x2000, -1, -1},
    };
    bring_up();  // the loader answers whatever runs
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        const uint8_t before_ram = chip.mem[c.addr];
        const uint8_t before_reg = c.addr >= kWindowBase ? core.peek(c.addr) : 0;
        UsbTransfer &t = control(0x40, 0xA0, c.addr, 0, {0x5A});
        ASSERT_EQ(t.result, Result::ok);
        if (c.ram_at >= 0) {
            EXPECT_EQ(chip.mem[c.ram_at], 0x5A);
        }
        if (c.window_at >= 0) {
            EXPECT_EQ(core.peek(static_cast<uint16_t>(c.window_at)), 0x5A);
            EXPECT_EQ(chip.mem[c.window_at], 0x5A);  // the code-fetch copy
        }
        if (c.ram_at < 0 && c.window_at < 0) {
            EXPECT_EQ(chip.mem[c.addr], before_ram);
            if (c.addr >= kWindowBase) {
                EXPECT_EQ(core.peek(c.addr), before_reg);
            }
        }
    }
    // Any length in one request, in 64-byte data stages; read back by 0xC0.
    Bytes image(200);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ 0x3C);
    EXPECT_EQ(control(0x40, 0xA0, 0x0400, 0, image).result, Result::ok);
    UsbTransfer &upload = control(0xC0, 0xA0, 0x0400, 0, Bytes(200));
    EXPECT_EQ(got(upload), image);

    chip.holds.clear();
    for (int cpucs : {0x00, 0x01, 0x01, 0x00, 0xFE})
        EXPECT_EQ(control(0x40, 0xA0, 0x7F92, 0, {static_cast<uint8_t>(cpucs)}).result, Result::ok);
    EXPECT_EQ(chip.holds, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(rd(xreg::CPUCS) & bits::CPUCS_8051RES, 0);
    EXPECT_FALSE(rd(xreg::USBIRQ) & bits::USBIRQ_SUDAV);  // none of it reached the 8051
}

TEST_F(UsbCoreTest, OutPacketWaitsUntilTheProgramArmsTheEndpoint) {
    bring_up();
    UsbTransfer &first = out(2, {1, 2, 3, 4, 5});
    EXPECT_FALSE(first.done);  // NAK
    wr(xreg::out_bc(2), 0);
    ASSERT_TRUE(first.done);
    EXPECT_EQ(first.result, Result::ok);
    EXPECT_EQ(first.actual, 5u);
    EXPECT_EQ(rd(xreg::out_bc(2)), 5);
    EXPECT_FALSE(rd(xreg::out_cs(2)) & bits::EPCS_BUSY);
    EXPECT_EQ(rd(xreg::OUT07IRQ), 0x04);
    for (uint16_t i = 0; i < 5; ++i) EXPECT_EQ(rd(xreg::out_buf(2) + i), i + 1);

    UsbTransfer &second = out(2, {9});
    EXPECT_FALSE(second.done);
    EXPECT_TRUE(core.cancel(&second, now));  // the host gives up
    wr(xreg::out_bc(2), 0);
    EXPECT_TRUE(rd(xreg::out_cs(2)) & bits::EPCS_BUSY);  // still waiting for a packet
    EXPECT_EQ(rd(xreg::out_bc(2)), 0);
}

TEST_F(UsbCoreTest, InPacketGoesOnceArmedAndBusyClears) {
    bring_up();
    UsbTransfer &early = in(2);
    EXPECT_FALSE(early.done);
    arm_in(2, {4, 3, 2, 1});
    ASSERT_TRUE(early.done);
    EXPECT_EQ(got(early), (Bytes{4, 3, 2, 1}));
    EXPECT_FALSE(rd(xreg::in_cs(2)) & bits::EPCS_BUSY);
    EXPECT_EQ(rd(xreg::IN07IRQ), 0x04);

    arm_in(1, {0xEE});
    EXPECT_TRUE(rd(xreg::in_cs(1)) & bits::EPCS_BUSY);
    UsbTransfer &late = in(1, true);
    EXPECT_EQ(got(late), (Bytes{0xEE}));
    EXPECT_FALSE(rd(xreg::in_cs(1)) & bits::EPCS_BUSY);
    // An interrupt transfer on a bulk endpoint is refused by the host.
    EXPECT_EQ(in(2, true).result, Result::io);
}

// The chip has one buffer per IN endpoint and the busy bit guards nothing:
// what the program writes into a packet the host has not taken yet is what
// the host gets, and arming it again makes no second packet.  The double
// must not be kinder (keep the first packet, or queue both).
TEST_F(UsbCoreTest, AnInPacketWrittenOverBeforeTheHostTookItIsLost) {
    bring_up();
    arm_in(2, {0x02, 0x21, 0x22, 0x23});
    arm_in(2, {0x03});
    EXPECT_TRUE(rd(xreg::in_cs(2)) & bits::EPCS_BUSY);
    EXPECT_EQ(got(in(2)), Bytes{0x03});
    EXPECT_FALSE(in(2).done);  // nothing more
}

TEST_F(UsbCoreTest, ControlRequestsGoOutFrameByFrame) {
    bring_up();
    now = now / kMs * kMs + 100;  // just after a frame starts
    auto raw = std::make_unique<UsbTransfer>();
    raw->set_setup(0x40, 0xA0, 0x0011, 0, 1);
    uint8_t byte = 0x66;
    raw->data = &byte;
    raw->length = 1;
    UsbTransfer &pending = post(std::move(raw));
    pass(kMs - 101);
    EXPECT_FALSE(pending.done);  // not before the next frame
    EXPECT_EQ(chip.mem[0x0011], 0);
    pass(1);
    EXPECT_TRUE(pending.done);
    EXPECT_EQ(chip.mem[0x0011], 0x66);
}

TEST_F(UsbCoreTest, InterruptEndpointMovesAPacketOnlyWhenTheHostPollsIt) {
    bring_up();  // EP1 IN: bInterval 10, polled every 8 frames
    const uint64_t period = 8 * kMs;
    now = (now / period + 1) * period + 1;  // just after a poll
    arm_in(1, {0x42});
    UsbTransfer &t = in(1, true);
    EXPECT_FALSE(t.done);
    pass(period - 2);
    EXPECT_FALSE(t.done);
    pass(1);
    ASSERT_TRUE(t.done);
    EXPECT_EQ(got(t), (Bytes{0x42}));
    EXPECT_EQ(rd(xreg::IN07IRQ), 0x02);
    // Bulk endpoints move at once.
    arm_in(2, {0x43});
    EXPECT_TRUE(in(2).done);
}

TEST_F(UsbCoreTest, RequestBitsClearByWritingOneAndUsbintIsAnEdge) {
    bring_up();
    wr(xreg::OUT07IEN, 0x06);
    wr(xreg::out_bc(1), 0);
    wr(xreg::out_bc(2), 0);
    out(1, {1});
    EXPECT_EQ(chip.interrupts, 1);
    out(2, {2});
    EXPECT_EQ(chip.interrupts, 2);  // a new enabled request
    EXPECT_EQ(rd(xreg::IVEC), 0x24);

    struct Step {
        uint16_t reg;
        uint8_t write, left;
        int interrupts;
    };
    const Step steps[] = {
        {xreg::OUT07IRQ, 0x00, 0x06, 2},  // 0s change nothing
        {xreg::OUT07IRQ, 0x02, 0x04, 3},  // EP2 still waits: USBINT again
        {xreg::OUT07IRQ, 0xFF, 0x00, 3},  // nothing left: no edge
    };
    for (const Step &s : steps) {
        wr(s.reg, s.write);
        EXPECT_EQ(rd(s.reg), s.left);
        EXPECT_EQ(chip.interrupts, s.interrupts);
    }
    control(0x40, 0x42, 0, 0, {});
    EXPECT_EQ(rd(xreg::USBIRQ) & ~bits::USBIRQ_SOF, bits::USBIRQ_SUDAV | bits::USBIRQ_SUTOK);
    wr(xreg::USBIRQ, bits::USBIRQ_SUDAV);
    EXPECT_EQ(rd(xreg::USBIRQ) & ~bits::USBIRQ_SOF, bits::USBIRQ_SUTOK);
    arm_in(2, {1});
    in(2);
    EXPECT_EQ(rd(xreg::IN07IRQ), 0x04);
    wr(xreg::IN07IRQ, 0x04);
    EXPECT_EQ(rd(xreg::IN07IRQ), 0x00);
}

TEST_F(UsbCoreTest, AutovectorIsTheHighestPendingEnabledRequestInTableOrder) {
    enum Event { setup, out1, out3, out7, in1, in2, in0 };
    struct Case {
        std::vector<Event> events;
        uint8_t out_enable;
        uint8_t vector;
    };
    const Case cases[] = {
        {{out3}, 0xFF, 0x34}, {{in2}, 0xFF, 0x28},         {{out1, in1}, 0xFF, 0x20},
        {{out7}, 0xFF, 0x54}, {{out3, setup}, 0xFF, 0x00}, {{out7, out3}, 0x80, 0x54},
        {{out3}, 0x00, 0x00}, {{in0}, 0xFF, 0x18},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case with vector " << int(c.vector));
        now = 0;
        bring_up();
        wr(xreg::USBIEN, bits::USBIRQ_SUDAV);
        wr(xreg::IN07IEN, 0xFF);
        wr(xreg::OUT07IEN, c.out_enable);
        wr(xreg::USBBAV, bits::USBBAV_AVEN);
        wr(xreg::IN07VAL, 0xFF);
        wr(xreg::OUT07VAL, 0xFF);
        for (Event e : c.events) {
            switch (e) {
                case setup: control(0x40, 0x42, 0, 0, {}); break;
                case out1:
                case out3:
                case out7: {
                    const uint8_t ep = e == out1 ? 1 : e == out3 ? 3 : 7;
                    wr(xreg::out_bc(ep), 0);
                    out(ep, {ep});
                    break;
                }
                case in1:
                case in2:
                    arm_in(e == in1 ? 1 : 2, {1});
                    in(e == in1 ? 1 : 2);
                    pass(8 * kMs);  // EP1 IN waits for its poll
                    break;
                case in0:
                    control(0xC0, 0x42, 0, 0, Bytes(1));
                    wr(xreg::USBIRQ, 0xFF);
                    arm_in(0, {1});
                    break;
            }
        }
        EXPECT_EQ(rd(xreg::IVEC), c.vector);
        EXPECT_TRUE(chip.av_on);
        EXPECT_EQ(chip.av, c.vector);
    }
}

TEST_F(UsbCoreTest, OverrunCheckFlagsWritesIntoOutBuffersAndTheReservedBytes) {
    struct Case {
        uint16_t addr;
        bool fault;
    };
    const Case cases[] = {{0x7F00, false}, {0x7F3F, false}, {0x7F40, true}, {0x7F5F, true},
                          {0x7EC0, true},  {0x7E80, false}, {0x7B40, true}, {0x7B80, false}};
    bring_up();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        core.set_overrun_check(false);
        chip.faults.clear();
        wr(c.addr, 1);
        EXPECT_TRUE(chip.faults.empty());
        core.set_overrun_check(true);
        wr(c.addr, 1);
        EXPECT_EQ(chip.faults.size(), c.fault ? 1u : 0u);
    }
}

TEST_F(UsbCoreTest, FrameCounterRunsAndSofIsRequestedEveryMillisecond) {
    bring_up();
    const unsigned start = rd(xreg::USBFRAMEL) | rd(xreg::USBFRAMEH) << 8;
    pass(7 * kMs);
    const unsigned later = rd(xreg::USBFRAMEL) | rd(xreg::USBFRAMEH) << 8;
    EXPECT_EQ((later - start) & 0x7FF, 7u);
    EXPECT_TRUE(rd(xreg::USBIRQ) & bits::USBIRQ_SOF);

    wr(xreg::USBIRQ, 0xFF);
    wr(xreg::USBIEN, bits::USBIRQ_SOF);
    chip.interrupts = 0;
    pass(5 * kMs);
    EXPECT_GE(chip.interrupts, 1);
    EXPECT_LE(core.next_event(), now + kMs);  // the next frame is due
}

}  // namespace
}  // namespace vendlink::sim::ezusb
