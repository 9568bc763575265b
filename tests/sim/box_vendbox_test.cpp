// The real vendbox program as a child process, and the library, unmodified,
// finding its box through the socket backend: the library downloads the
// SDCC-built test program through the loader, sees the box come back under
// the program's product id, moves packets both ways, and sees the box go
// away as an unplugged one when vendbox dies or stops.
//
// The program's path comes from the build (VENDBOX_PATH); without it, from
// the VENDBOX_PATH environment variable; else these tests are skipped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "device/box_protocol.h"
#include "device/module_resource.h"
#include "device/socket_backend.h"
#include "device/usb_device.h"
#include "device/usb_registry.h"
#include "engine/atom_names.h"
#include "engine/global_atom.h"
#include "lifecycle/master_driver_client.h"
#include "sim/mcs51/ihex.h"
#include "sim/support/machine_test.h"
#include "support/records.h"
#include "vendlink.h"

extern char **environ;

namespace vendlink::sim {
namespace {

using namespace std::chrono_literals;
namespace bp = usb::box_protocol;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kEchoProduct = 0x7E57;
constexpr uid_t kNobody = 65534;

std::string vendbox_path() {
#ifdef VENDBOX_PATH
    return VENDBOX_PATH;
#else
    const char *path = std::getenv("VENDBOX_PATH");
    return path ? path : "";
#endif
}

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// vendbox as a child, with its standard output on a pipe.
class Vendbox {
public:
    ~Vendbox() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    bool start(const std::vector<std::string> &args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<std::string> all = {vendbox_path()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int r = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (r != 0) pid_ = -1;
        return r == 0;
    }

    // The next line vendbox prints; empty when it ends or is slow.
    std::string line(std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= 0ms) return "";
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    void signal(int sig) { ::kill(pid_, sig); }

    // The wait status, or -1 if vendbox is still running after `limit`.
    int wait(std::chrono::milliseconds limit = 30s) {
        int status = -1;
        if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit))
            return -1;
        pid_ = -1;
        return status;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

bool exited_with(int status, int code) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::vector<std::string> box_sockets(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        unsigned long pid = 0;
        unsigned number = 0;
        if (usb::parse_box_socket_name(e.path().filename(), &pid, &number))
            names.push_back(e.path().filename());
    }
    return names;
}

// A raw connection to a box socket, for what the library never sends.
int connect_to(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // No answer within this is as good as a hang.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends `request` and returns what came back before the connection closed
// (at most one response's worth): 0 when vendbox hung up at once.
ssize_t answer_size(int fd, const uint8_t *request, size_t length) {
    if (::send(fd, request, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length))
        return errno == EPIPE || errno == ECONNRESET ? 0 : -2;  // hung up before we sent
    uint8_t reply[bp::kResponseSize + bp::kRecordSize];
    size_t got = 0;
    while (got < sizeof reply) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
        if (n < 0) return -1;  // timed out: neither answered nor hung up
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// One request and its answer on a raw connection; false when vendbox hung
// up or answered out of the protocol.
bool ask(int fd, const bp::Request &q, const uint8_t *payload, bp::Response *s, uint8_t *body,
         size_t capacity) {
    uint8_t head[bp::kRequestSize];
    bp::encode_request(q, head);
    std::vector<uint8_t> message(head, head + sizeof head);
    if (payload) message.insert(message.end(), payload, payload + bp::request_payload(q));
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(message.size()))
        return false;
    uint8_t reply[bp::kResponseSize];
    if (::recv(fd, reply, sizeof reply, MSG_WAITALL) != static_cast<ssize_t>(sizeof reply) ||
        !bp::decode_response(reply, q, s) || s->length > capacity)
        return false;
    return s->length == 0 || ::recv(fd, body, s->length, MSG_WAITALL) == s->length;
}

class BoxVendboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (vendbox_path().empty()) GTEST_SKIP() << "VENDBOX_PATH not set";
        char tmpl[] = "/tmp/vendbox-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/rt";  // vendbox makes it
        usb::set_runtime_dir_for_testing(dir_);
        usb::install_backends({usb::make_socket_backend()});
    }
    void TearDown() override {
        usb::install_backends({});
        usb::set_runtime_dir_for_testing("");
        if (!root_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
    }

    // Starts vendbox and reads its announcement of `boxes` boxes; returns
    // the socket paths.
    std::vector<std::string> start(Vendbox &v, std::vector<std::string> args, unsigned boxes = 1) {
        args.insert(args.end(), {"--runtime-dir", dir_});
        std::vector<std::string> paths;
        if (!v.start(args)) {
            ADD_FAILURE() << "cannot start " << vendbox_path();
            return paths;
        }
        for (unsigned n = 1; n <= boxes; ++n) {
            const std::string line = v.line();
            const std::string head = "box " + std::to_string(n) + ": socket ";
            const std::string tail = ", loader 0547:2235";
            EXPECT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
            if (line.size() < head.size() + tail.size()) break;
            paths.push_back(line.substr(head.size(), line.size() - head.size() - tail.size()));
            EXPECT_EQ(paths.back(), dir_ + "/" + usb::box_socket_name(v.pid(), n));
        }
        return paths;
    }

    std::vector<usb::DeviceInfo> wait_for_product(uint16_t product) {
        std::vector<usb::DeviceInfo> boxes;
        eventually([&] {
            boxes = usb::list_boxes();
            return boxes.size() == 1 && boxes[0].product_id == product;
        });
        return boxes;
    }

    std::string root_, dir_;
};

TEST_F(BoxVendboxTest, TheLibraryLoadsAndUsesABoxServedByVendbox) {
    Bytes image(kFirmwareImageSize, 0xAA);
    const auto loaded = mcs51::load_ihex_file(SIM_PROGRAM_DIR "/sdcc_usb_echo/usb_echo.ihx",
                                              std::span<uint8_t, 65536>(image.data(), 65536));
    ASSERT_TRUE(loaded.ok) << loaded.error;

    Vendbox vendbox;
    const std::vector<std::string> sockets = start(vendbox, {"serve"});
    ASSERT_EQ(sockets.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(sockets[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::vector<usb::DeviceInfo> loader = wait_for_product(VENDLINK_PRODUCT_LOADER);
    ASSERT_EQ(loader.size(), 1u);
    EXPECT_EQ(loader[0].vendor_id, VENDLINK_VENDOR_ID);
    uint32_t count = 0;
    EXPECT_EQ(GetDeviceCount(&count), 1u);
    EXPECT_EQ(count, 1u);

    ASSERT_TRUE(DownloadImage(VENDLINK_PRODUCT_LOADER, image.data(), image.size()));
    const std::vector<usb::DeviceInfo> program = wait_for_product(kEchoProduct);
    ASSERT_EQ(program.size(), 1u) << "the box did not come back as the program";
    EXPECT_NE(program[0].key, loader[0].key);

    CUSBDevice device;
    ASSERT_TRUE(device.Open(kEchoProduct, 0));
    uint8_t reply[CUSBDevice::kPacketSize];
    uint32_t n = 0;
    for (uint32_t len : {1u, 63u, 64u}) {
        Bytes packet(len);
        for (uint32_t i = 0; i < len; ++i) packet[i] = static_cast<uint8_t>(i * 3 + len);
        ASSERT_TRUE(device.BulkWrite(1, packet.data(), len));  // EP2 OUT
        ASSERT_TRUE(device.BulkRead(1, reply, &n));            // EP2 IN
        ASSERT_EQ(n, len);
        for (uint32_t i = 0; i < len; ++i) EXPECT_EQ(reply[i], uint8_t(packet[i] + 1));
    }
    const uint8_t status[1] = {0x21};
    ASSERT_TRUE(device.BulkWrite(0, status, 1));  // EP1 OUT
    ASSERT_TRUE(device.BulkRead(0, reply, &n));   // EP1 IN, interrupt
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(reply[0], uint8_t(~0x21));

    // A reader that waits on one handle while another handle writes, as a
    // role's reader and writer threads do.
    CUSBDevice reader;
    ASSERT_TRUE(reader.Open(kEchoProduct, CUSBDevice::FILE_FLAG_OVERLAPPED));
    std::atomic<bool> stop{false};
    reader.SetCancel([&] { return stop.load(); });
    std::vector<uint8_t> echoed;
    std::atomic<size_t> echoes{0};
    std::thread read_thread([&] {
        uint8_t in[CUSBDevice::kPacketSize];
        uint32_t got = 0;
        while (echoed.size() < 3 && reader.BulkRead(1, in, &got)) {
            echoed.push_back(in[0]);
            ++echoes;
        }
    });
    for (uint8_t v : {uint8_t{10}, uint8_t{20}, uint8_t{30}}) {
        std::this_thread::sleep_for(20ms);  // let the reader wait first
        EXPECT_TRUE(device.BulkWrite(1, &v, 1));
    }
    EXPECT_TRUE(eventually([&] { return echoes == 3; }));
    stop = true;
    read_thread.join();
    EXPECT_EQ(echoed, (std::vector<uint8_t>{11, 21, 31}));
    reader.Close();

    // vendbox dies: the box is gone, as if unplugged.
    std::shared_ptr<usb::Device> raw;
    ASSERT_EQ(usb::open_box(kEchoProduct, &raw), usb::Result::ok);
    vendbox.signal(SIGKILL);
    ASSERT_NE(vendbox.wait(), -1);
    size_t moved = 0;
    EXPECT_EQ(raw->write(0x02, status, 1, &moved, 1000), usb::Result::no_device);
    EXPECT_EQ(raw->read(0x82, false, reply, sizeof reply, &moved, 1000), usb::Result::no_device);
    EXPECT_EQ(raw->control_out(0xA0, 0x7F92, 0, status, 1, 1000), usb::Result::no_device);
    EXPECT_FALSE(device.BulkWrite(1, status, 1));
    device.Close();
    EXPECT_EQ(box_sockets(dir_).size(), 1u);  // left behind, and skipped
    EXPECT_TRUE(usb::list_boxes().empty());
    CUSBDevice later;
    EXPECT_FALSE(later.Open(0, 0));
    EXPECT_EQ(GetDeviceCount(&count), 0u);
}

TEST_F(BoxVendboxTest, ServesSeveralBoxesByDefaultAndCleansUpOnSigterm) {
    // The library's default backends include vendbox's.
    usb::install_default_backends();
    Vendbox first;
    ASSERT_EQ(start(first, {"--quiet"}, 0).size(), 0u);
    ASSERT_TRUE(eventually([&] { return box_sockets(dir_).size() == 1; }));
    first.signal(SIGKILL);  // leaves its socket behind
    ASSERT_NE(first.wait(), -1);

    const std::string eeprom = root_ + "/eeprom.bin";
    Vendbox vendbox;  // options only: serving is the default
    const auto sockets = start(vendbox, {"--boxes", "2", "--free-running", "--eeprom", eeprom}, 2);
    ASSERT_EQ(sockets.size(), 2u);
    EXPECT_EQ(box_sockets(dir_).size(), 2u);  // the dead one's socket was cleared away
    std::vector<usb::DeviceInfo> boxes;
    ASSERT_TRUE(eventually([&] {
        boxes.clear();
        for (const usb::DeviceInfo &b : usb::list_boxes())
            if (b.key.starts_with("box-")) boxes.push_back(b);  // real USB boxes aside
        return boxes.size() == 2;
    }));
    EXPECT_EQ(boxes[0].key.substr(0, boxes[0].key.find('/')),
              usb::box_socket_name(vendbox.pid(), 1));
    EXPECT_EQ(boxes[1].key.substr(0, boxes[1].key.find('/')),
              usb::box_socket_name(vendbox.pid(), 2));

    std::shared_ptr<usb::Device> device;
    uint32_t index = 0;
    for (const usb::DeviceInfo &b : usb::list_boxes()) {
        if (b.key == boxes[1].key) break;
        ++index;
    }
    ASSERT_EQ(usb::open_box(index, &device), usb::Result::ok);
    const uint8_t hold = 1;
    EXPECT_EQ(device->control_out(kLoaderRequest, kCpuCsAddress, 0, &hold, 1, 1000),
              usb::Result::ok);

    vendbox.signal(SIGTERM);
    EXPECT_TRUE(exited_with(vendbox.wait(), 0));
    EXPECT_TRUE(box_sockets(dir_).empty());
    EXPECT_EQ(device->control_out(kLoaderRequest, kCpuCsAddress, 0, &hold, 1, 1000),
              usb::Result::no_device);
    for (const usb::DeviceInfo &b : usb::list_boxes()) EXPECT_FALSE(b.key.starts_with("box-"));
}

TEST_F(BoxVendboxTest, RefusesAFolderOthersCouldReachAndABadEeprom) {
    const std::string good = root_ + "/good";
    ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
    const std::string open_dir = root_ + "/open";
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
    const std::string link = root_ + "/link";
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    const std::string short_eeprom = root_ + "/short.bin";
    ::close(::open(short_eeprom.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {"world-readable folder", {"--runtime-dir", open_dir}, 1},
        {"symlinked folder", {"--runtime-dir", link}, 1},
        {"EEPROM of the wrong size", {"--runtime-dir", good, "--eeprom", short_eeprom}, 1},
        {"more EEPROMs than boxes",
         {"--runtime-dir", good, "--boxes", "1", "--eeprom", "a", "--eeprom", "b"},
         2},
        {"bad box count", {"--runtime-dir", good, "--boxes", "0"}, 2},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    const std::string theirs = root_ + "/theirs";
    if (geteuid() == 0) {
        ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
        ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
        all.push_back({"folder of another user", {"--runtime-dir", theirs}, 1});
    }
    for (const Case &c : all) {
        SCOPED_TRACE(c.what);
        Vendbox v;
        std::vector<std::string> args = {"serve", "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(v.start(args));
        EXPECT_TRUE(exited_with(v.wait(), c.code));
        for (const std::string &d : {open_dir, good, theirs}) EXPECT_TRUE(box_sockets(d).empty());
    }
}

TEST_F(BoxVendboxTest, DropsStrangersAndBrokenRequests) {
    Vendbox vendbox;
    start(vendbox, {"--quiet"}, 0);
    ASSERT_TRUE(eventually([&] { return box_sockets(dir_).size() == 1; }));
    const std::string path = dir_ + "/" + usb::box_socket_name(vendbox.pid(), 1);

    bp::Request list;
    list.op = bp::Op::list;
    uint8_t good[bp::kRequestSize];
    bp::encode_request(list, good);
    uint8_t bad_magic[bp::kRequestSize];
    std::memcpy(bad_magic, good, sizeof good);
    bad_magic[0] ^= 1;
    bp::Request write;
    write.op = bp::Op::write;
    write.endpoint = 0x02;
    write.length = 64;
    uint8_t too_long[bp::kRequestSize];
    bp::encode_request(write, too_long);
    too_long[14] = 65;  // one more than a packet
    struct Case {
        const char *what;
        const uint8_t *request;
        ssize_t answer;
    } cases[] = {
        {"good listing", good, bp::kResponseSize + bp::kRecordSize},
        {"bad magic", bad_magic, 0},
        {"write of 65 bytes", too_long, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = connect_to(path);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(answer_size(fd, c.request, bp::kRequestSize), c.answer);
        ::close(fd);
    }

    // Let another user reach the socket, then connect as that user: vendbox
    // must hang up on the connection unanswered.  (Needs root; without it
    // only the library's side of the check is tested, in the unit tests.)
    if (geteuid() == 0) {
        ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
        ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
            const int fd = connect_to(path);
            if (fd < 0) ::_exit(11);
            const ssize_t got = answer_size(fd, good, sizeof good);
            ::_exit(got == 0 ? 0 : 12);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(exited_with(status, 0)) << "child status " << status;
        ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    }

    // Ctrl-C stops it as SIGTERM does.
    vendbox.signal(SIGINT);
    EXPECT_TRUE(exited_with(vendbox.wait(), 0));
    EXPECT_TRUE(box_sockets(dir_).empty());
}

// A process that opens the box (forked from this one) and then, on
// command over a pipe, makes a transfer and reports its result, or exits.
// It uses a socket backend of its own, not the registry it inherited: that
// holds this process's devices.
class Holder {
public:
    enum Command : char { kTransfer = 't', kExit = 'x' };

    bool start() {
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::close(to[1]);
            ::close(from[0]);
            run(to[0], from[1]);  // never returns
        }
        ::close(to[0]);
        ::close(from[1]);
        commands_ = to[1];
        replies_ = from[0];
        return reply() == static_cast<char>(usb::Result::ok);
    }

    // The result of a loader request that holds the box's processor.
    usb::Result transfer() {
        send(kTransfer);
        return static_cast<usb::Result>(reply());
    }

    // The exit status once it closed its box and exited, or was killed.
    int end(int sig) {
        if (sig == 0)
            send(kExit);
        else
            ::kill(pid_, sig);
        int status = -1;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    ~Holder() {
        if (pid_ > 0) end(SIGKILL);
        for (int fd : {commands_, replies_})
            if (fd >= 0) ::close(fd);
    }

private:
    [[noreturn]] static void run(int commands, int replies) {
        std::shared_ptr<usb::Backend> backend = usb::make_socket_backend();
        // A listing that meets a slow vendbox leaves the box out: ask again.
        std::vector<usb::DeviceInfo> boxes;
        for (int i = 0; i < 400 && (boxes = backend->list()).size() != 1; ++i) ::usleep(50'000);
        std::shared_ptr<usb::Device> device;
        const usb::Result opened =
            boxes.size() == 1 ? backend->open(boxes[0], &device) : usb::Result::no_device;
        char answer = static_cast<char>(opened);
        if (::write(replies, &answer, 1) != 1 || opened != usb::Result::ok) ::_exit(1);
        for (char command; ::read(commands, &command, 1) == 1 && command == kTransfer;) {
            const uint8_t hold = 1;
            answer = static_cast<char>(
                device->control_out(kLoaderRequest, kCpuCsAddress, 0, &hold, 1, 5000));
            if (::write(replies, &answer, 1) != 1) break;
        }
        device.reset();  // closing gives the box up
        ::_exit(0);
    }

    void send(char command) { EXPECT_EQ(::write(commands_, &command, 1), 1); }
    char reply() {
        char c = -1;
        return ::read(replies_, &c, 1) == 1 ? c : -1;
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int replies_ = -1;
};

// One program at a time, as with a USB box: while another process holds
// the box, this one's open is refused with busy (listing still shows the
// box) and so is a transfer that skips the claim, and the holder works on.
// Once the holder has closed the box, or was killed, the box opens here.
TEST_F(BoxVendboxTest, ABoxServesOneProcessAtATime) {
    Vendbox vendbox;
    ASSERT_EQ(start(vendbox, {"--quiet"}, 0).size(), 0u);
    ASSERT_EQ(wait_for_product(VENDLINK_PRODUCT_LOADER).size(), 1u);
    const std::string path = dir_ + "/" + usb::box_socket_name(vendbox.pid(), 1);
    // Opens box 0.  A listing that meets a slow vendbox leaves the box out
    // (no_device); the box never goes in this test, so that is asked again.
    auto open = [](std::shared_ptr<usb::Device> *device) {
        usb::Result r = usb::Result::no_device;
        eventually([&] { return (r = usb::open_box(0, device)) != usb::Result::no_device; });
        return r;
    };
    for (int sig : {0, SIGKILL}) {
        SCOPED_TRACE(sig ? "holder killed" : "holder exits");
        Holder holder;
        ASSERT_TRUE(holder.start());
        std::shared_ptr<usb::Device> device;
        EXPECT_EQ(open(&device), usb::Result::busy);
        EXPECT_EQ(device, nullptr);
        EXPECT_TRUE(eventually([] { return usb::list_boxes().size() == 1; }));
        EXPECT_EQ(holder.transfer(), usb::Result::ok);

        // A connection that never claimed: it may list the box, but not use it.
        const int fd = connect_to(path);
        ASSERT_GE(fd, 0);
        bp::Request list;
        list.op = bp::Op::list;
        bp::Response s;
        uint8_t raw[bp::kRecordSize];
        ASSERT_TRUE(ask(fd, list, nullptr, &s, raw, sizeof raw));
        bp::Record record;
        ASSERT_TRUE(bp::decode_record(raw, &record));
        bp::Request hold;
        hold.op = bp::Op::control_out;
        hold.request = kLoaderRequest;
        hold.value = kCpuCsAddress;
        hold.length = 1;
        hold.timeout_ms = 5000;
        hold.generation = record.generation;
        hold.instance = record.instance;
        const uint8_t one = 1;
        ASSERT_TRUE(ask(fd, hold, &one, &s, nullptr, 0));
        EXPECT_EQ(s.result, usb::Result::busy);
        ::close(fd);
        EXPECT_EQ(holder.transfer(), usb::Result::ok);

        const int status = holder.end(sig);
        if (sig)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        else
            EXPECT_TRUE(exited_with(status, 0)) << status;
        ASSERT_EQ(open(&device), usb::Result::ok);
        EXPECT_EQ(device->control_out(kLoaderRequest, kCpuCsAddress, 0, &one, 1, 5000),
                  usb::Result::ok);
        device.reset();
    }
}

// vendbox as the vending machine: its simulated controller polls the box's
// changer side, and a client process (this one) runs the coin changer role
// on the box through the library.  The coin shows in vendbox's trace.
TEST_F(BoxVendboxTest, AClientProcessPaysTheControllerOfAStandaloneVendbox) {
    if (find_module_resource(kFirmwareResourceType, kFirmwareResourceId).size() < 7168)
        GTEST_SKIP() << "this build carries no firmware image";
    Vendbox vendbox;
    ASSERT_EQ(start(vendbox, {"--vmc", "changer", "--trace"}).size(), 1u);
    ASSERT_EQ(wait_for_product(VENDLINK_PRODUCT_LOADER).size(), 1u);
    ASSERT_EQ(DownloadTarget(0, 25), 1u);

    MASTER_ACCEPTOR_CONFIG c = vendlink::test::panel_record();
    ASSERT_EQ(MasterAcceptorCreate(&c), 1u);
    // Read the trace until the controller has set the changer up, then
    // insert a coin and read on until it arrives.
    auto read_until = [&](const std::string &text) {
        for (std::string l = vendbox.line(); !l.empty(); l = vendbox.line())
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(read_until("changer -> VMC SETUP: level 2, country 0x1978"));
    EXPECT_TRUE(read_until("VMC -> changer COIN TYPE"));
    ASSERT_EQ(MasterAcceptorDeposit(0, 2), 1u);
    EXPECT_TRUE(read_until("changer -> VMC coins deposited: type 2 to cash box"));
    EXPECT_EQ(MasterAcceptorDestroy(), 1u);

    vendbox.signal(SIGTERM);
    EXPECT_TRUE(exited_with(vendbox.wait(), 0));
    EXPECT_TRUE(box_sockets(dir_).empty());
}

TEST_F(BoxVendboxTest, AnotherProcessNeitherJoinsNorStopsARunningMaster) {
    if (find_module_resource(kFirmwareResourceType, kFirmwareResourceId).size() < 7168)
        GTEST_SKIP() << "this build carries no firmware image";
    const vendlink::test::OwnAtomTable own_table("vendlink-two-masters-");
    Vendbox vendbox;
    ASSERT_EQ(start(vendbox, {"--changer", "--trace"}).size(), 1u);
    ASSERT_EQ(wait_for_product(VENDLINK_PRODUCT_LOADER).size(), 1u);
    ASSERT_EQ(DownloadTarget(0, 25), 1u);

    // This process runs the box's MDB master with the changer.
    uint32_t window = 0;
    ASSERT_EQ(WindowCreate(&window), 1u);
    MDB_MASTER_CONFIG c{};
    c.hWnd = window;
    ASSERT_EQ(AcceptorCreate(&c), 1u);
    auto read_until = [&](const std::string &text) {
        for (std::string l = vendbox.line(); !l.empty(); l = vendbox.line())
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(read_until("VMC -> changer POLL"));

    // A second program wants the same box's master: refused, and its
    // Destroy stops nothing.
    MasterDriver other(own_table.name(), dir_);
    ASSERT_TRUE(other.ok());
    for (const char *family : {"c", "r", "b"}) {
        const auto created = other.ask(std::string("create ") + family + " 0");
        ASSERT_EQ(created.size(), 2u);
        EXPECT_EQ(created[0], 0);
        EXPECT_EQ(created[1], ENGINE_ERROR_BUSY);
        const auto destroyed = other.ask(std::string("destroy ") + family);
        ASSERT_EQ(destroyed.size(), 3u);
        EXPECT_EQ(destroyed[0], 0);
        EXPECT_EQ(destroyed[1], ENGINE_ERROR_NOT_CREATED);
    }
    EXPECT_EQ(atoms::count(master_atom_name(0)), 1u);
    // Our master still runs: the changer is still polled and ready.
    ASSERT_TRUE(read_until("VMC -> changer POLL"));
    ACCEPTOR_INFO info{};
    EXPECT_TRUE(test::eventually([&] { return AcceptorInfo(&info) == 1; }));
    EXPECT_EQ(AcceptorDestroy(), 1u);
    EXPECT_EQ(atoms::count(master_atom_name(0)), 0u);
    WindowDestroy(window);
    vendbox.signal(SIGTERM);
    EXPECT_TRUE(exited_with(vendbox.wait(), 0));
}

// vendbox --each-box: every box in a simulated machine of its own.  Each
// box's controller looks after a changer and a reader; this process runs
// the coin changer role on box 1 and the cashless role on box 2.  Each
// controller sets up the role on its own box only, and the coin paid on
// box 1 is box 1's controller's alone (SIGUSR1 reports each box).
TEST_F(BoxVendboxTest, EachBoxHasPeersOfItsOwn) {
    if (find_module_resource(kFirmwareResourceType, kFirmwareResourceId).size() < 7168)
        GTEST_SKIP() << "this build carries no firmware image";
    Vendbox vendbox;
    ASSERT_EQ(start(vendbox, {"--boxes", "2", "--each-box", "--vmc", "changer,cashless"}, 2).size(),
              2u);
    ASSERT_TRUE(eventually([] { return usb::list_boxes().size() == 2; }));
    ASSERT_EQ(DownloadTarget(0, 25), 1u);
    ASSERT_EQ(DownloadTarget(1, 25), 1u);
    const MASTER_ACCEPTOR_CONFIG changer = vendlink::test::panel_record(0);
    ASSERT_EQ(MasterAcceptorCreate(&changer), 1u);
    MASTER_CONFIG reader = vendlink::test::cashless_record();
    reader.nDevice = 1;
    ASSERT_EQ(MasterCreate(&reader), 1u);

    // The report's lines for boxes 1 and 2, once `done` holds for them.
    std::string box1, box2;
    auto report_until = [&](const std::function<bool()> &done) {
        return eventually(
            [&] {
                vendbox.signal(SIGUSR1);
                for (std::string l = vendbox.line(5s); !l.empty(); l = vendbox.line(5s)) {
                    if (l.starts_with("box 1 answers: ")) box1 = l;
                    if (l.starts_with("box 2 answers: ")) {
                        box2 = l;
                        break;
                    }
                }
                return done();
            },
            60s);
    };
    auto has = [](const std::string &line, const std::string &text) {
        return line.find(text) != std::string::npos;
    };
    const bool set_up =
        report_until([&] { return has(box1, ", ready changer") && has(box2, ", ready cashless"); });
    EXPECT_TRUE(set_up) << box1 << "\n" << box2;
    // The reader role on box 2 knows box 2's controller.
    MASTER_INFO info{};
    EXPECT_TRUE(test::eventually([&] {
        return MasterInfo(&info) == 1 && info.nFeatureLevel == 3 && info.szModelNumber[0] != 0;
    }));
    EXPECT_EQ(std::string(info.szModelNumber, 12), "SIMULATED VM");

    ASSERT_EQ(MasterAcceptorDeposit(0, 2), 1u);
    EXPECT_TRUE(report_until([&] { return has(box1, ", credit 50, "); })) << box1;
    EXPECT_TRUE(has(box2, ", credit 0, ")) << box2;
    // Each machine has a control socket of its own, and tells its own state.
    auto state_of = [&](unsigned box) {
        const std::string path =
            dir_ + "/ctl-" + std::to_string(vendbox.pid()) + "-" + std::to_string(box) + ".sock";
        const int fd = connect_to(path);
        std::string got;
        if (fd < 0 || ::send(fd, "state\n", 6, MSG_NOSIGNAL) != 6) return got;
        char chunk[4096];
        while (!got.ends_with("ok\n")) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            got.append(chunk, static_cast<size_t>(n));
        }
        ::close(fd);
        return got;
    };
    EXPECT_TRUE(has(state_of(1), "\nvmc: credit 50 ")) << state_of(1);
    EXPECT_TRUE(has(state_of(2), "\nvmc: credit 0 ")) << state_of(2);
    EXPECT_EQ(MasterDestroy(), 1u);
    EXPECT_EQ(MasterAcceptorDestroy(), 1u);
    vendbox.signal(SIGTERM);
    EXPECT_TRUE(exited_with(vendbox.wait(), 0));
}

// An emulated mode's own box (vendbox --owner, as Coinpad starts it) is
// index 0 for its program whatever other boxes there are, and no other
// program can see or take it.
TEST_F(BoxVendboxTest, ABoxServedToOneProcessIsItsFirstAndNoOneElses) {
    Vendbox others;
    ASSERT_EQ(start(others, {}).size(), 1u);
    ASSERT_EQ(wait_for_product(VENDLINK_PRODUCT_LOADER).size(), 1u);
    Vendbox ours;
    ASSERT_EQ(start(ours, {"--owner", std::to_string(::getpid())}).size(), 1u);
    std::vector<usb::DeviceInfo> listed;
    ASSERT_TRUE(test::eventually([&] {
        listed = usb::list_boxes();
        return listed.size() == 2;
    }));
    // Started later (a higher process id), numbered first all the same.
    EXPECT_TRUE(listed[0].dedicated);
    EXPECT_FALSE(listed[1].dedicated);
    usb::BoxPlace first;
    ASSERT_TRUE(usb::place_of_index(0, &first));
    EXPECT_EQ(first.location, listed[0].location);

    // Another program sees the other vendbox's box only.
    MasterDriver other("vendlink-dedicated-" + std::to_string(::getpid()), dir_);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other.ask("boxes"), std::vector<long long>{1});
    ours.signal(SIGTERM);
    EXPECT_TRUE(exited_with(ours.wait(), 0));
    others.signal(SIGTERM);
    EXPECT_TRUE(exited_with(others.wait(), 0));
}

// The simulated machine's control socket: beside the box's, answering
// requests on one connection in order (an over-long line is one error and
// the connection goes on), and closed to other users like the box's.
TEST_F(BoxVendboxTest, TheControlSocketAnswersItsUserAndNoOneElse) {
    Vendbox vendbox;
    ASSERT_EQ(start(vendbox, {"--changer", "--quiet"}, 0).size(), 0u);
    const std::string path = dir_ + "/ctl-" + std::to_string(vendbox.pid()) + "-1.sock";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    const std::string requests = "changer tube 1 9\nstate json\n" + std::string(1500, 'x') +
                                 "\nchanger coin 99\nhelp\n";
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(requests.size()));
    std::string got;
    char chunk[4096];
    while (got.find("commands (") == std::string::npos || !got.ends_with("ok\n")) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        ASSERT_GT(n, 0) << got;
        got.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_TRUE(got.starts_with("ok\n{\"box\":1,\"changer\":{\"tubes\":[0,")) << got;
    const size_t too_long = got.find("error: request longer than 1024 characters\n");
    const size_t bad_coin = got.find("error: changer coin: coin type must be 0 to 15, not 99\n");
    EXPECT_NE(too_long, std::string::npos) << got;
    EXPECT_NE(bad_coin, std::string::npos) << got;
    EXPECT_LT(too_long, bad_coin);

    // Another user, let through the folder and the socket's mode: vendbox
    // hangs up on it unanswered.  (Needs root.)
    if (geteuid() == 0) {
        ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
        ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
            const int theirs = connect_to(path);
            if (theirs < 0) ::_exit(11);
            const char request[] = "changer coin 1\n";
            ::send(theirs, request, sizeof request - 1, MSG_NOSIGNAL);
            char c;
            ::_exit(::recv(theirs, &c, 1, 0) <= 0 ? 0 : 12);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(exited_with(status, 0)) << "child status " << status;
        ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    }
    vendbox.signal(SIGTERM);
    EXPECT_TRUE(exited_with(vendbox.wait(), 0));
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace vendlink::sim
