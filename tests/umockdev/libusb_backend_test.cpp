// The libusb backend against an emulated kernel: umockdev supplies sysfs,
// udev events and the usbfs device node of a box, and UsbfsBox answers the
// usbfs ioctls.  Everything above usbfs is the real code: libusb, the
// backend, the registry and CUSBDevice.
//
// Runs only under umockdev's preload library (ctest starts it through
// umockdev-wrapper).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/libusb_backend.h"
#include "device/usb_device.h"
#include "device/usb_registry.h"
#include "usbfs_box.h"
#include "vendlink.h"

namespace vendlink::test {
namespace {

using Bytes = std::vector<uint8_t>;
using usb::Result;

constexpr char kBoxSysPath[] = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
constexpr char kLoaderNode[] = "/dev/bus/usb/001/005";    // box-2235.umockdev
constexpr char kFirmwareNode[] = "/dev/bus/usb/001/006";  // box-1002.umockdev

UMockdevTestbed *g_testbed = nullptr;
UsbfsBox *g_box = nullptr;

UsbfsBox &box() { return *g_box; }

std::string data_file(const char *name) { return std::string(VENDLINK_UMOCKDEV_DATA) + "/" + name; }

// Descriptors of this process that are open on an emulated usbfs node.
std::vector<int> usbfs_fds() {
    static const std::string prefix = [] {
        char *root = umockdev_testbed_get_root_dir(g_testbed);
        std::string p = std::string(root) + "/dev/bus/usb/";
        g_free(root);
        return p;
    }();
    std::vector<int> fds;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        auto target = std::filesystem::read_symlink(entry.path(), link_ec);
        if (!link_ec && target.string().rfind(prefix, 0) == 0)
            fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

class LibusbBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        box().reset();
        ASSERT_NO_FATAL_FAILURE(plug("box-2235.umockdev", kLoaderNode));
        backend_ = usb::make_libusb_backend();
        ASSERT_NE(backend_, nullptr);
        usb::install_backends({backend_});
    }

    void TearDown() override {
        usb::install_backends({});
        if (plugged_) unplug();
        // Every Device is gone by now, so every usbfs descriptor is closed.
        EXPECT_TRUE(usbfs_fds().empty());
        for (const std::string &node : attached_)
            umockdev_testbed_detach_ioctl(g_testbed, node.c_str(), nullptr);
        EXPECT_TRUE(box().unexpected_requests().empty());
    }

    void plug(const char *file, const char *node) {
        GError *error = nullptr;
        // The handler goes first, so that the node is ready when the "add"
        // uevent reaches libusb.
        ASSERT_TRUE(umockdev_testbed_attach_ioctl(g_testbed, node, box().handler(), &error))
            << error->message;
        attached_.insert(node);
        ASSERT_TRUE(umockdev_testbed_add_from_file(g_testbed, data_file(file).c_str(), &error))
            << error->message;
        box().plug_in();
        plugged_ = true;
    }

    // As the kernel does on an unplug: the URBs die, "remove" goes out, the
    // sysfs directory and the node disappear.
    void unplug() {
        box().unplug();
        umockdev_testbed_uevent(g_testbed, kBoxSysPath, "remove");
        umockdev_testbed_remove_device(g_testbed, kBoxSysPath);
        plugged_ = false;
    }

    std::shared_ptr<usb::Device> open_device() {
        std::shared_ptr<usb::Device> device;
        EXPECT_EQ(usb::open_box(0, &device), Result::ok);
        return device;
    }

    std::shared_ptr<usb::Backend> backend_;
    std::set<std::string> attached_;
    bool plugged_ = false;
};

// Check 1: listing.

TEST_F(LibusbBackendTest, ListsTheBoxWithItsIdsWithoutOpeningIt) {
    std::vector<usb::DeviceInfo> found = backend_->list();
    ASSERT_EQ(found.size(), 1u);  // the root hub (1d6b:0002) is not a box
    EXPECT_EQ(found[0].vendor_id, VENDLINK_VENDOR_ID);
    EXPECT_EQ(found[0].product_id, VENDLINK_PRODUCT_LOADER);
    EXPECT_EQ(found[0].bus, 1);
    EXPECT_EQ(found[0].address, 5);
    EXPECT_EQ(found[0].key, "1-2@5");
    EXPECT_TRUE(usbfs_fds().empty());

    std::vector<usb::DeviceInfo> boxes = usb::list_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].key, "1-2@5");
    usb::DeviceInfo by_product;
    EXPECT_TRUE(usb::resolve_index(VENDLINK_PRODUCT_LOADER, &by_product));
    EXPECT_EQ(by_product.key, "1-2@5");
    EXPECT_TRUE(usbfs_fds().empty());
    EXPECT_TRUE(box().urbs().empty());
}

TEST_F(LibusbBackendTest, OpenClaimsInterfaceZeroOnOneCloseOnExecDescriptor) {
    CUSBDevice first, second;
    ASSERT_TRUE(first.Open(0, 0));
    ASSERT_TRUE(second.Open(0, CUSBDevice::FILE_FLAG_OVERLAPPED));
    // Both handles share one open device.
    std::vector<int> fds = usbfs_fds();
    ASSERT_EQ(fds.size(), 1u);
    int flags = fcntl(fds[0], F_GETFD);
    ASSERT_NE(flags, -1);
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "libusb opened the usbfs node without O_CLOEXEC";
    EXPECT_EQ(box().claimed(), std::vector<unsigned>{0});
    EXPECT_TRUE(box().released().empty());

    first.Close();
    EXPECT_EQ(usbfs_fds().size(), 1u);
    second.Close();
    EXPECT_EQ(box().released(), std::vector<unsigned>{0});
    EXPECT_TRUE(usbfs_fds().empty());
}

TEST_F(LibusbBackendTest, BoxHeldByAnotherProcessFailsToOpenAndIsLeftClosed) {
    box().set_claimed_elsewhere(true);
    std::shared_ptr<usb::Device> device;
    EXPECT_EQ(usb::open_box(0, &device), Result::busy);  // told apart: the user can act on it
    EXPECT_EQ(device, nullptr);
    EXPECT_TRUE(usbfs_fds().empty());

    box().set_claimed_elsewhere(false);
    EXPECT_EQ(usb::open_box(0, &device), Result::ok);
}

// Check 2: the loader requests through CUSBDevice.

void expect_loader_write(const SeenUrb &urb, uint16_t address, const Bytes &data) {
    EXPECT_EQ(urb.type, USBDEVFS_URB_TYPE_CONTROL);
    EXPECT_EQ(urb.endpoint, 0);
    const auto length = static_cast<uint16_t>(data.size());
    const Bytes setup = {
        0x40, 0xA0, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
        0x00, 0x00, static_cast<uint8_t>(length),  static_cast<uint8_t>(length >> 8)};
    EXPECT_EQ(urb.setup, setup) << "at address " << address;
    EXPECT_EQ(urb.data, data) << "at address " << address;
}

TEST_F(LibusbBackendTest, ResetProcessorHoldsThenReleasesTheCpu) {
    ASSERT_TRUE(ResetProcessor(0));
    std::vector<SeenUrb> urbs = box().urbs();
    ASSERT_EQ(urbs.size(), 2u);
    expect_loader_write(urbs[0], 0x7F92, {0x01});
    expect_loader_write(urbs[1], 0x7F92, {0x00});
    EXPECT_EQ(box().released(), std::vector<unsigned>{0});
    EXPECT_TRUE(usbfs_fds().empty());
}

TEST_F(LibusbBackendTest, DownloadImageLoadsTheFirst7168BytesWhileTheCpuIsHeld) {
    Bytes image(65536);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    ASSERT_TRUE(DownloadImage(0, image.data(), image.size()));

    std::vector<SeenUrb> urbs = box().urbs();
    ASSERT_GE(urbs.size(), 3u);
    expect_loader_write(urbs.front(), 0x7F92, {0x01});
    size_t address = 0;
    for (size_t i = 1; i + 1 < urbs.size(); ++i) {
        const size_t length = urbs[i].data.size();
        ASSERT_GT(length, 0u);
        ASSERT_LE(address + length, 7168u);
        expect_loader_write(urbs[i], static_cast<uint16_t>(address),
                            Bytes(image.begin() + static_cast<long>(address),
                                  image.begin() + static_cast<long>(address + length)));
        address += length;
    }
    EXPECT_EQ(address, 7168u);
    EXPECT_EQ(urbs.size(), 2u + 7168u / 64u);
    expect_loader_write(urbs.back(), 0x7F92, {0x00});
}

TEST_F(LibusbBackendTest, ResetProcessorFailsWhenTheLoaderStalls) {
    box().fail_next(0, -EPIPE);
    EXPECT_FALSE(ResetProcessor(0));
    EXPECT_EQ(box().urbs().size(), 1u);  // no release after a failed hold
}

// Check 3: a link command through CUSBDevice.

TEST_F(LibusbBackendTest, LinkCommandGoesOutOnBulkOneAndTheAnswerComesOnInterruptOne) {
    CUSBDevice link;
    ASSERT_TRUE(link.Open(0, 0));
    box().queue_in(0x81, {0x02, 0x0B});
    box().queue_in(0x84, {0xAA, 0x55, 0x01});

    const uint8_t command[] = {LINK_CMD_STATUS};
    ASSERT_TRUE(link.BulkWrite(0, command, 1));
    uint8_t reply[64] = {};
    uint32_t count = 0;
    ASSERT_TRUE(link.BulkRead(0, reply, &count));
    EXPECT_EQ(Bytes(reply, reply + count), (Bytes{0x02, 0x0B}));
    ASSERT_TRUE(link.BulkRead(3, reply, &count));
    EXPECT_EQ(Bytes(reply, reply + count), (Bytes{0xAA, 0x55, 0x01}));

    std::vector<SeenUrb> urbs = box().urbs();
    ASSERT_EQ(urbs.size(), 3u);
    EXPECT_EQ(urbs[0].type, USBDEVFS_URB_TYPE_BULK);
    EXPECT_EQ(urbs[0].endpoint, 0x01);
    EXPECT_EQ(urbs[0].data, Bytes{LINK_CMD_STATUS});
    EXPECT_EQ(urbs[1].type, USBDEVFS_URB_TYPE_INTERRUPT);
    EXPECT_EQ(urbs[1].endpoint, 0x81);
    EXPECT_EQ(urbs[1].buffer_length, 64);
    EXPECT_EQ(urbs[2].type, USBDEVFS_URB_TYPE_BULK);
    EXPECT_EQ(urbs[2].endpoint, 0x84);
    EXPECT_EQ(urbs[2].buffer_length, 64);
}

TEST_F(LibusbBackendTest, RetryingReadWaitsAcrossTimeOutsUntilThePacketComes) {
    CUSBDevice reader;
    ASSERT_TRUE(reader.Open(0, CUSBDevice::FILE_FLAG_OVERLAPPED));
    std::atomic<bool> cancel{false};
    reader.SetCancel([&cancel] { return cancel.load(); });
    uint8_t buffer[64] = {};
    uint32_t count = 0;
    bool read_ok = false;
    std::thread thread([&] { read_ok = reader.BulkRead(1, buffer, &count); });

    // At least one slice of the wait has timed out and the read was issued
    // again before the packet arrives.
    bool waited =
        box().wait_until([] { return box().discards(0x82) >= 1 && box().in_flight(0x82) == 1; });
    if (waited)
        box().queue_in(0x82, {0x10, 0x20, 0x30});
    else
        cancel = true;  // do not leave the reader hanging
    thread.join();
    ASSERT_TRUE(waited);

    EXPECT_TRUE(read_ok);
    EXPECT_EQ(Bytes(buffer, buffer + count), (Bytes{0x10, 0x20, 0x30}));
    for (const SeenUrb &urb : box().urbs()) {
        EXPECT_EQ(urb.endpoint, 0x82);
        EXPECT_EQ(urb.type, USBDEVFS_URB_TYPE_BULK);
        EXPECT_EQ(urb.buffer_length, 64);
    }
}

// The seam's contract on the libusb backend.

TEST_F(LibusbBackendTest, CompletionStatusesMapToResults) {
    struct Case {
        const char *what;
        uint8_t endpoint;  // 0: control, bit 7: read (0x81 as interrupt)
        int status;        // as the kernel completes the URB
        Result expected;
    };
    const Case cases[] = {
        {"control stall", 0x00, -EPIPE, Result::stall},
        {"control protocol error", 0x00, -EPROTO, Result::io},
        {"bulk out stall", 0x01, -EPIPE, Result::stall},
        {"bulk out crc error", 0x02, -EILSEQ, Result::io},
        {"bulk out device gone", 0x03, -ESHUTDOWN, Result::no_device},
        {"interrupt in stall", 0x81, -EPIPE, Result::stall},
        {"bulk in babble", 0x82, -EOVERFLOW, Result::io},
        {"bulk in device gone", 0x83, -ENODEV, Result::no_device},
    };
    std::shared_ptr<usb::Device> device = open_device();
    ASSERT_NE(device, nullptr);
    for (const Case &c : cases) {
        box().fail_next(c.endpoint, c.status);
        const uint8_t one = 1;
        uint8_t buffer[64];
        size_t moved = 99;
        Result got;
        if (c.endpoint == 0) {
            got = device->control_out(0xA0, 0x7F92, 0, &one, 1, 1000);
        } else if (c.endpoint & 0x80) {
            got = device->read(c.endpoint, c.endpoint == 0x81, buffer, sizeof buffer, &moved, 1000);
            EXPECT_EQ(moved, 0u) << c.what;
        } else {
            got = device->write(c.endpoint, &one, 1, &moved, 1000);
            EXPECT_EQ(moved, 0u) << c.what;
        }
        EXPECT_EQ(got, c.expected) << c.what << ": " << usb::to_string(got);
    }
}

TEST_F(LibusbBackendTest, TimeOutsReportWhatMovedBeforeThem) {
    std::shared_ptr<usb::Device> device = open_device();
    ASSERT_NE(device, nullptr);
    uint8_t buffer[64] = {};
    size_t moved = 99;

    // Nothing comes: timeout, and the URB was taken back.
    EXPECT_EQ(device->read(0x83, false, buffer, sizeof buffer, &moved, 20), Result::timeout);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(box().discards(0x83), 1u);
    EXPECT_EQ(box().in_flight(0x83), 0u);

    // A time-out of 0 still returns (libusb alone would wait for ever).
    EXPECT_EQ(device->read(0x83, false, buffer, sizeof buffer, &moved, 0), Result::timeout);

    // A packet that completed as the time-out struck is delivered.
    box().hold(0x85, {7, 8, 9});
    EXPECT_EQ(device->read(0x85, false, buffer, sizeof buffer, &moved, 20), Result::ok);
    EXPECT_EQ(Bytes(buffer, buffer + moved), (Bytes{7, 8, 9}));

    // A write reports what the box took before its time-out.
    const uint8_t packet[5] = {1, 2, 3, 4, 5};
    box().hold(0x02, {0, 0});
    EXPECT_EQ(device->write(0x02, packet, sizeof packet, &moved, 20), Result::timeout);
    EXPECT_EQ(moved, 2u);
    box().hold(0x03, {});
    EXPECT_EQ(device->write(0x03, packet, sizeof packet, &moved, 20), Result::timeout);
    EXPECT_EQ(moved, 0u);
}

TEST_F(LibusbBackendTest, ReadAsksForOnePacketWhateverTheBufferSize) {
    std::shared_ptr<usb::Device> device = open_device();
    ASSERT_NE(device, nullptr);
    box().queue_in(0x86, Bytes(64, 0x5A));
    uint8_t buffer[512] = {};
    size_t moved = 0;
    EXPECT_EQ(device->read(0x86, false, buffer, sizeof buffer, &moved, 1000), Result::ok);
    EXPECT_EQ(moved, 64u);
    std::vector<SeenUrb> urbs = box().urbs();
    ASSERT_EQ(urbs.size(), 1u);
    EXPECT_EQ(urbs[0].buffer_length, 64);
}

TEST_F(LibusbBackendTest, BadArgumentsAreRefusedBeforeReachingTheBox) {
    std::shared_ptr<usb::Device> device = open_device();
    ASSERT_NE(device, nullptr);
    const uint8_t data[65] = {};
    uint8_t buffer[64];
    size_t moved = 99;
    struct Write {
        uint8_t endpoint;
        const uint8_t *data;
        size_t length;
    };
    for (const Write &w : {Write{0x00, data, 1}, Write{0x08, data, 1}, Write{0x81, data, 1},
                           Write{0x01, data, 0}, Write{0x01, data, 65}, Write{0x01, nullptr, 1}}) {
        EXPECT_EQ(device->write(w.endpoint, w.data, w.length, &moved, 10), Result::invalid)
            << "endpoint " << int(w.endpoint) << " length " << w.length;
        EXPECT_EQ(moved, 0u);
    }
    struct Read {
        uint8_t endpoint;
        uint8_t *buffer;
        size_t capacity;
    };
    for (const Read &r : {Read{0x01, buffer, 64}, Read{0x80, buffer, 64}, Read{0x88, buffer, 64},
                          Read{0x82, nullptr, 64}, Read{0x82, buffer, 0}}) {
        EXPECT_EQ(device->read(r.endpoint, false, r.buffer, r.capacity, &moved, 10),
                  Result::invalid)
            << "endpoint " << int(r.endpoint) << " capacity " << r.capacity;
    }
    EXPECT_EQ(device->control_out(0xA0, 0, 0, nullptr, 1, 10), Result::invalid);
    EXPECT_TRUE(box().urbs().empty());
}

TEST_F(LibusbBackendTest, OneDeviceServesAWriterAndAReaderThreadAtOnce) {
    std::shared_ptr<usb::Device> device = open_device();
    ASSERT_NE(device, nullptr);
    constexpr int kPackets = 50;
    for (int i = 0; i < kPackets; ++i) box().queue_in(0x82, {static_cast<uint8_t>(i), 0xEE});

    std::vector<Result> wrote(kPackets, Result::io), read(kPackets, Result::io);
    std::vector<Bytes> answers(kPackets);
    std::thread writer([&] {
        for (int i = 0; i < kPackets; ++i) {
            const uint8_t packet[2] = {static_cast<uint8_t>(i), 0x77};
            size_t moved = 0;
            wrote[i] = device->write(0x01, packet, sizeof packet, &moved, 5000);
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < kPackets; ++i) {
            uint8_t buffer[64];
            size_t moved = 0;
            read[i] = device->read(0x82, false, buffer, sizeof buffer, &moved, 5000);
            answers[i].assign(buffer, buffer + moved);
        }
    });
    writer.join();
    reader.join();

    int out = 0;
    for (const SeenUrb &urb : box().urbs()) {
        if (urb.endpoint == 0x01) {
            EXPECT_EQ(urb.data, (Bytes{static_cast<uint8_t>(out), 0x77}));
            ++out;
        }
    }
    EXPECT_EQ(out, kPackets);
    for (int i = 0; i < kPackets; ++i) {
        EXPECT_EQ(wrote[i], Result::ok) << i;
        EXPECT_EQ(read[i], Result::ok) << i;
        EXPECT_EQ(answers[i], (Bytes{static_cast<uint8_t>(i), 0xEE})) << i;
    }
}

// Check 4: a box that goes away.

TEST_F(LibusbBackendTest, UnpluggedBoxEndsTransfersAndCannotBeOpened) {
    std::vector<usb::DeviceInfo> before = backend_->list();
    ASSERT_EQ(before.size(), 1u);
    std::shared_ptr<usb::Device> device = open_device();
    ASSERT_NE(device, nullptr);

    Result waiting = Result::ok;
    size_t got = 99;
    std::thread reader([&] {
        uint8_t buffer[64];
        waiting = device->read(0x82, false, buffer, sizeof buffer, &got, 60000);
    });
    bool submitted = box().wait_until([] { return box().in_flight(0x82) == 1; });
    unplug();
    reader.join();
    ASSERT_TRUE(submitted);
    EXPECT_EQ(waiting, Result::no_device) << usb::to_string(waiting);
    EXPECT_EQ(got, 0u);

    const uint8_t one = 1;
    size_t written = 99;
    EXPECT_EQ(device->write(0x01, &one, 1, &written, 1000), Result::no_device);
    EXPECT_EQ(device->control_out(0xA0, 0x7F92, 0, &one, 1, 1000), Result::no_device);

    EXPECT_TRUE(backend_->list().empty());
    EXPECT_TRUE(usb::list_boxes().empty());
    std::shared_ptr<usb::Device> again;
    EXPECT_EQ(backend_->open(before[0], &again), Result::no_device);
    EXPECT_EQ(usb::open_box(0, &again), Result::no_device);
    CUSBDevice link;
    EXPECT_FALSE(link.Open(0, 0));
    EXPECT_FALSE(ResetProcessor(0));
    device.reset();  // closing a box that has gone is harmless
}

TEST_F(LibusbBackendTest, BoxThatEnumeratesAgainGetsANewKey) {
    std::vector<usb::DeviceInfo> before = backend_->list();
    ASSERT_EQ(before.size(), 1u);
    // After the firmware download the box leaves and comes back as 1002 at
    // the next address, on the same port.
    unplug();
    ASSERT_NO_FATAL_FAILURE(plug("box-1002.umockdev", kFirmwareNode));

    std::vector<usb::DeviceInfo> after = backend_->list();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].product_id, VENDLINK_PRODUCT_FIRMWARE);
    EXPECT_EQ(after[0].address, 6);
    EXPECT_EQ(after[0].key, "1-2@6");

    std::shared_ptr<usb::Device> device;
    EXPECT_EQ(backend_->open(before[0], &device), Result::no_device);
    EXPECT_EQ(backend_->open(after[0], &device), Result::ok);
    device.reset();
    CUSBDevice link;
    EXPECT_TRUE(link.Open(VENDLINK_PRODUCT_FIRMWARE, 0));
    EXPECT_FALSE(CUSBDevice().Open(VENDLINK_PRODUCT_LOADER, 0));
}

}  // namespace
}  // namespace vendlink::test

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The preload library must be in the process from its start.
    if (!dlopen("libumockdev-preload.so.0", RTLD_NOW | RTLD_NOLOAD)) {
        std::fprintf(stderr, "%s: run me under umockdev-wrapper (ctest does)\n", argv[0]);
        return 1;
    }
    using namespace vendlink::test;
    // The testbed must exist before libusb starts: libusb's udev monitor is
    // made on its first initialisation and must listen to the testbed.
    g_testbed = umockdev_testbed_new();
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_file(g_testbed, data_file("bus1.umockdev").c_str(), &error)) {
        std::fprintf(stderr, "bus1.umockdev: %s\n", error->message);
        return 1;
    }
    g_box = new UsbfsBox;
    const int result = RUN_ALL_TESTS();
    vendlink::usb::install_backends({});
    delete g_box;
    g_object_unref(g_testbed);
    return result;
}
