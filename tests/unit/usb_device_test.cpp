#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "device/usb_device.h"
#include "device/usb_registry.h"
#include "support/fixtures.h"

using namespace vendlink;
using namespace vendlink::test;

using UsbDevice = ScriptedTest;

TEST_F(UsbDevice, IndexBelow256IsTheNthBoxWhateverItsProductId) {
    auto a = backend_->add_box(0x2235);
    auto b = backend_->add_box(0x1002);
    usb::DeviceInfo info;
    ASSERT_TRUE(usb::resolve_index(0, &info));
    EXPECT_EQ(info.product_id, 0x2235);
    ASSERT_TRUE(usb::resolve_index(1, &info));
    EXPECT_EQ(info.product_id, 0x1002);
    EXPECT_FALSE(usb::resolve_index(2, &info));
    EXPECT_FALSE(usb::resolve_index(255, &info));
}

TEST_F(UsbDevice, IndexFrom256IsAProductIdAndTheFirstMatchWins) {
    auto a = backend_->add_box(0x0100);
    auto b = backend_->add_box(0x0100);
    auto c = backend_->add_box(0x1002);
    usb::DeviceInfo info;
    ASSERT_TRUE(usb::resolve_index(256, &info));
    EXPECT_EQ(info.key, a->info().key);
    ASSERT_TRUE(usb::resolve_index(0x1002, &info));
    EXPECT_EQ(info.key, c->info().key);
    EXPECT_FALSE(usb::resolve_index(0x2235, &info));
    EXPECT_FALSE(usb::resolve_index(0x10100, &info));  // above 16 bits: never a product id
}

TEST_F(UsbDevice, PipesMapToEndpoints) {
    auto box = backend_->add_box(0x1002);
    box->deliver(0x81, {1});
    box->deliver(0x84, {2});
    box->deliver(0x87, {3});
    CUSBDevice dev;
    ASSERT_TRUE(dev.Open(0, 0));
    uint8_t buf[64];
    uint32_t n = 0;
    ASSERT_TRUE(dev.BulkRead(0, buf, &n));  // pipe 0 reads the interrupt pipe 7
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buf[0], 1);
    ASSERT_TRUE(dev.BulkRead(3, buf, &n));  // pipe 3 reads pipe 10
    EXPECT_EQ(buf[0], 2);
    ASSERT_TRUE(dev.BulkRead(6, buf, &n));
    EXPECT_EQ(buf[0], 3);
    EXPECT_FALSE(dev.BulkRead(7, buf, &n));  // no OUT pipe 7
    const uint8_t pkt[] = {9};
    for (uint32_t pipe = 0; pipe < 7; ++pipe) EXPECT_TRUE(dev.BulkWrite(pipe, pkt, 1));
    for (uint8_t ep = 1; ep <= 7; ++ep) EXPECT_EQ(box->writes(ep).size(), 1u) << int(ep);
    EXPECT_FALSE(dev.BulkWrite(0, pkt, 0));
    uint8_t big[65] = {};
    EXPECT_FALSE(dev.BulkWrite(0, big, 65));
    EXPECT_TRUE(dev.Close());
}

TEST_F(UsbDevice, HandlesOnOneBoxShareOneOpenDevice) {
    auto box = backend_->add_box(0x1002);
    {
        CUSBDevice writer, reader, command;
        ASSERT_TRUE(writer.Open(0, 0));
        ASSERT_TRUE(reader.Open(0, CUSBDevice::FILE_FLAG_OVERLAPPED));
        ASSERT_TRUE(command.Open(0x1002, 0));
        EXPECT_EQ(box->open_devices(), 1);
        EXPECT_TRUE(command.Close());
        EXPECT_EQ(box->open_devices(), 1);
        writer.Close();
        reader.Close();
        EXPECT_EQ(box->open_devices(), 0);
        EXPECT_FALSE(reader.Close());  // already closed
    }
    EXPECT_EQ(box->opens(), 1);
}

// The scripted double claims as USB does: one open per enumeration, a
// second one busy until the first Device closes; an enumeration that
// ended holds nothing.  Handles of this process share the one open.
TEST_F(UsbDevice, TheScriptedBoxIsOpenedOnceAtATime) {
    auto box = backend_->add_box(0x1002);
    std::shared_ptr<usb::Device> first, second;
    ASSERT_EQ(backend_->open(box->info(), &first), usb::Result::ok);
    EXPECT_EQ(backend_->open(box->info(), &second), usb::Result::busy);
    CUSBDevice handle;
    EXPECT_FALSE(handle.Open(0, 0));  // the registry opens afresh: held elsewhere
    first.reset();
    CUSBDevice writer, reader;
    ASSERT_TRUE(writer.Open(0, 0));
    ASSERT_TRUE(reader.Open(0, CUSBDevice::FILE_FLAG_OVERLAPPED));
    EXPECT_EQ(box->open_devices(), 1);
    EXPECT_EQ(backend_->open(box->info(), &second), usb::Result::busy);

    box->unplug();
    box->replug(0x1002);
    EXPECT_EQ(backend_->open(box->info(), &second), usb::Result::ok);
    EXPECT_EQ(backend_->open(box->info(), &first), usb::Result::busy);
}

// The scripted backend behind Devices that take their time to close: a
// Device's destructor waits until the test lets it finish.
class SlowClosingBackend final : public usb::Backend {
public:
    explicit SlowClosingBackend(std::shared_ptr<ScriptedBackend> inner) : inner_(std::move(inner)) {}
    const char *name() const override { return "slow closing"; }
    std::vector<usb::DeviceInfo> list() override { return inner_->list(); }
    usb::Result open(const usb::DeviceInfo &info, std::shared_ptr<usb::Device> *device) override {
        std::shared_ptr<usb::Device> opened;
        const usb::Result r = inner_->open(info, &opened);
        if (r == usb::Result::ok) *device = std::make_shared<Slow>(std::move(opened), *this);
        return r;
    }
    void wait_closing() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return closing_; });
    }
    void let_close() {
        std::lock_guard lock(mutex_);
        release_ = true;
        cv_.notify_all();
    }

private:
    class Slow final : public usb::Device {
    public:
        Slow(std::shared_ptr<usb::Device> inner, SlowClosingBackend &gate)
            : inner_(std::move(inner)), gate_(gate) {}
        ~Slow() override {
            std::unique_lock lock(gate_.mutex_);
            gate_.closing_ = true;
            gate_.cv_.notify_all();
            gate_.cv_.wait(lock, [&] { return gate_.release_; });
        }
        usb::Result control_out(uint8_t request, uint16_t value, uint16_t index,
                                const uint8_t *data, uint16_t length, unsigned timeout) override {
            return inner_->control_out(request, value, index, data, length, timeout);
        }
        usb::Result write(uint8_t endpoint, const uint8_t *data, size_t length, size_t *written,
                          unsigned timeout) override {
            return inner_->write(endpoint, data, length, written, timeout);
        }
        usb::Result read(uint8_t endpoint, bool interrupt, uint8_t *buffer, size_t capacity,
                         size_t *received, unsigned timeout) override {
            return inner_->read(endpoint, interrupt, buffer, capacity, received, timeout);
        }

    private:
        std::shared_ptr<usb::Device> inner_;  // closes (releases its claim) after the wait
        SlowClosingBackend &gate_;
    };

    std::shared_ptr<ScriptedBackend> inner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool closing_ = false;
    bool release_ = false;
};

// An open that comes while another thread of this process still closes
// the box's last handle waits for the box to be released, instead of being
// refused by its own process's claim.
TEST_F(UsbDevice, AnOpenDuringTheLastCloseWaitsForTheRelease) {
    auto box = backend_->add_box(0x1002);
    auto slow = std::make_shared<SlowClosingBackend>(backend_);
    usb::install_backends({slow});
    CUSBDevice first, second;
    ASSERT_TRUE(first.Open(0, 0));
    std::thread closer([&] { first.Close(); });
    slow->wait_closing();
    bool opened = false;
    std::thread opener([&] { opened = second.Open(0, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the open find it closing
    slow->let_close();
    closer.join();
    opener.join();
    EXPECT_TRUE(opened);
    EXPECT_EQ(box->opens(), 2);
    EXPECT_EQ(box->open_devices(), 1);
}

TEST_F(UsbDevice, OpenFailsWithoutABoxAndOperationsFailOnAClosedHandle) {
    CUSBDevice dev;
    EXPECT_FALSE(dev.Open(0, 0));
    EXPECT_FALSE(dev.IsOpen());
    EXPECT_FALSE(dev.SetProcessorReset(1));
    uint8_t buf[64];
    uint32_t n;
    EXPECT_FALSE(dev.BulkRead(0, buf, &n));
    EXPECT_FALSE(dev.BulkWrite(0, buf, 1));
    auto box = backend_->add_box(0x1002);
    box->fail(Op::open, usb::Result::io);
    EXPECT_FALSE(dev.Open(0, 0));
    EXPECT_TRUE(dev.Open(0, 0));
}

TEST_F(UsbDevice, RetryingReadWaitsForAPacketAndRetriesAfterFailures) {
    auto box = backend_->add_box(0x1002);
    CUSBDevice dev;
    ASSERT_TRUE(dev.Open(0, CUSBDevice::FILE_FLAG_OVERLAPPED));
    box->fail(Op::read, usb::Result::io, 3, 0x84);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        box->deliver(0x84, {0x03, 0x0B});
    });
    uint8_t buf[64];
    uint32_t n = 0;
    EXPECT_TRUE(dev.BulkRead(3, buf, &n));
    later.join();
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(buf[1], 0x0B);
    EXPECT_GE(box->read_calls(0x84), 4u);
}

TEST_F(UsbDevice, PlainReadMakesOneAttempt) {
    auto box = backend_->add_box(0x1002);
    CUSBDevice dev;
    ASSERT_TRUE(dev.Open(0, 0));
    box->fail(Op::read, usb::Result::io, 1, 0x81);
    box->deliver(0x81, {1});
    uint8_t buf[64];
    uint32_t n = 0;
    EXPECT_FALSE(dev.BulkRead(0, buf, &n));
    EXPECT_EQ(box->read_calls(0x81), 1u);
}

TEST_F(UsbDevice, CancelEndsAWaitingReadAndAWaitingWrite) {
    auto box = backend_->add_box(0x1002);
    std::atomic<bool> stop{false};
    CUSBDevice reader, writer;
    ASSERT_TRUE(reader.Open(0, CUSBDevice::FILE_FLAG_OVERLAPPED));
    ASSERT_TRUE(writer.Open(0, 0));
    reader.SetCancel([&] { return stop.load(); });
    writer.SetCancel([&] { return stop.load(); });
    box->hold_writes(0x04, true);
    bool read_ok = true, write_ok = true;
    std::thread r([&] {
        uint8_t buf[64];
        uint32_t n;
        read_ok = reader.BulkRead(3, buf, &n);
    });
    std::thread w([&] {
        const uint8_t p[] = {1, 1};
        write_ok = writer.BulkWrite(3, p, 2);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    stop = true;
    r.join();
    w.join();
    EXPECT_FALSE(read_ok);
    EXPECT_FALSE(write_ok);
    EXPECT_TRUE(box->writes(0x04).empty());
}

TEST_F(UsbDevice, AWaitingWriteCompletesWhenTheBoxTakesIt) {
    auto box = backend_->add_box(0x1002);
    std::atomic<bool> stop{false};
    CUSBDevice writer;
    ASSERT_TRUE(writer.Open(0, 0));
    writer.SetCancel([&] { return stop.load(); });
    box->hold_writes(0x04, true);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        box->hold_writes(0x04, false);
    });
    const uint8_t p[] = {0x42, 0x00, 0x42};
    EXPECT_TRUE(writer.BulkWrite(3, p, 3));
    release.join();
    ASSERT_EQ(box->writes(0x04).size(), 1u);
}

TEST_F(UsbDevice, ResetProcessorHoldsAndReleasesThroughTheLoaderRequest) {
    auto box = backend_->add_box(0x1002);
    EXPECT_TRUE(ResetProcessor(0));
    auto c = box->controls();
    ASSERT_EQ(c.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(c[i].request, 0xA0);
        EXPECT_EQ(c[i].value, 0x7F92);
        EXPECT_EQ(c[i].index, 0);
    }
    EXPECT_EQ(c[0].data, Bytes{1});
    EXPECT_EQ(c[1].data, Bytes{0});
    EXPECT_EQ(box->open_devices(), 0);

    box->fail(Op::control, usb::Result::stall, 1);
    EXPECT_FALSE(ResetProcessor(0));
    EXPECT_EQ(box->open_devices(), 0);
    EXPECT_FALSE(ResetProcessor(5));
}

TEST_F(UsbDevice, DownloadImageWritesTheFirst7168BytesInOrder) {
    auto box = backend_->add_box(0x2235);
    std::vector<uint8_t> image(65536, 0xAA);
    for (size_t i = 0; i < 0x1C00; ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_TRUE(DownloadImage(0, image.data(), image.size()));
    auto c = box->controls();
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c.front().value, 0x7F92);
    EXPECT_EQ(c.front().data, Bytes{1});
    EXPECT_EQ(c.back().value, 0x7F92);
    EXPECT_EQ(c.back().data, Bytes{0});
    std::vector<uint8_t> loaded;
    for (size_t i = 1; i + 1 < c.size(); ++i) {
        EXPECT_EQ(c[i].request, 0xA0);
        EXPECT_EQ(c[i].value, loaded.size()) << "chunks follow each other";
        EXPECT_LE(c[i].data.size(), 64u);
        loaded.insert(loaded.end(), c[i].data.begin(), c[i].data.end());
    }
    EXPECT_EQ(loaded, std::vector<uint8_t>(image.begin(), image.begin() + 0x1C00));
    EXPECT_EQ(box->open_devices(), 0);
}

TEST_F(UsbDevice, DownloadImageRefusesShortImagesAndClosesOnFailure) {
    auto box = backend_->add_box(0x2235);
    std::vector<uint8_t> image(0x1BFF, 0);
    EXPECT_FALSE(DownloadImage(0, image.data(), image.size()));
    EXPECT_TRUE(box->controls().empty());
    image.resize(65536);
    box->fail(Op::control, usb::Result::io, 1);
    EXPECT_FALSE(DownloadImage(0, image.data(), image.size()));
    EXPECT_EQ(box->open_devices(), 0);
}

TEST_F(UsbDevice, UnpluggedBoxFailsItsHandles) {
    auto box = backend_->add_box(0x1002);
    CUSBDevice dev;
    ASSERT_TRUE(dev.Open(0, 0));
    box->unplug();
    const uint8_t p[] = {1};
    EXPECT_FALSE(dev.BulkWrite(0, p, 1));
    EXPECT_TRUE(dev.Close());
    EXPECT_FALSE(dev.Open(0, 0));
    box->replug(0x1002);
    EXPECT_TRUE(dev.Open(0, 0));  // a new enumeration: a fresh device
    EXPECT_TRUE(dev.BulkWrite(0, p, 1));
}
