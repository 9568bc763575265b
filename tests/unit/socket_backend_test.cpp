// The socket backend against a stand-in vendbox in this process: a small
// server that speaks the box protocol on a temporary runtime folder and
// answers from a scripted box.  It can fall silent, die, or garble its
// answers, so the library's side is tested for what a real vendbox should
// never do.  tests/sim/box_vendbox_test.cpp runs the real program.
#include "device/socket_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/box_protocol.h"
#include "device/usb_device.h"
#include "support/scripted_usb.h"

namespace vendlink::usb {
namespace {

namespace bp = box_protocol;
using test::Bytes;
using test::ScriptedBox;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// Waits for something another thread does; false after `limit`.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool read_full(int fd, uint8_t *data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::recv(fd, data, length, 0);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool send_full(int fd, const uint8_t *data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

sockaddr_un address_of(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
    return addr;
}

// A socket bound at `path` (not yet listening).
int bind_at(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = address_of(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// The LIST answer for `box`.
bp::Record record_of(const ScriptedBox &box, uint64_t instance) {
    const DeviceInfo info = box.info();
    bp::Record r;
    r.vendor_id = info.vendor_id;
    r.product_id = box.product_id();
    r.bus = info.bus;
    r.address = info.address;
    r.listed = box.present();
    r.generation = box.generation();
    r.instance = instance;
    return r;
}

// Whether the client closed its end of `fd`.
bool hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The stand-in vendbox: one socket, one scripted box.  It keeps claims as
// vendbox does (box_protocol.h): one per enumeration, held by the
// connection that made it, joined by the client's others; a claim whose
// connection hung up stands in no one's way.
class FakeVendbox {
public:
    enum class Mode {
        normal,
        silent,       // takes requests, never answers
        bad_magic,    // answers with a broken header
        wrong_op,     // answers another request
        long_read,    // sends more than the read asked for
        big_count,    // claims more written than sent
        bad_result,   // an unknown result code
        half_header,  // part of a header, then closes
    };

    FakeVendbox(std::string path, std::shared_ptr<ScriptedBox> box, uint64_t instance)
        : path_(std::move(path)), box_(std::move(box)), instance_(instance) {
        listen_fd_ = bind_at(path_);
        EXPECT_EQ(::listen(listen_fd_, 16), 0);
        EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakeVendbox() {
        stop();
        ::unlink(path_.c_str());
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    // The mode applies to transfers; listings, claims and joins are always
    // answered well.
    void set_mode(Mode m) { mode_ = m; }
    // Transfer requests (control_out, write, read) that reached the server.
    int requests() const { return requests_; }
    int connections() const { return connections_; }
    const std::string &path() const { return path_; }

    // As a vendbox that dies: every connection closes, the socket file stays.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_all();
        const char byte = 1;
        EXPECT_EQ(::write(wake_[1], &byte, 1), 1);
        acceptor_.join();
        ::close(listen_fd_);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
            threads.swap(threads_);
        }
        for (auto &t : threads) t.join();
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

private:
    void accept_loop() {
        for (;;) {
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            std::lock_guard lock(mutex_);
            fds_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // A claim other than `mine` on `gen` whose connection is still open.
    bool claimed_by_other_locked(unsigned gen, uint64_t mine) {
        if (claim_token_ == 0 || claim_token_ == mine || claim_gen_ != gen) return false;
        if (!hung_up(claim_fd_)) return true;
        claim_token_ = 0;
        return false;
    }

    bool claimed_by_other(unsigned gen, uint64_t mine) {
        std::lock_guard lock(mutex_);
        return claimed_by_other_locked(gen, mine);
    }

    void serve(int fd) {
        uint8_t head[bp::kRequestSize];
        uint8_t payload[bp::kMaxControl + 1];
        uint8_t reply[bp::kResponseSize];
        uint64_t made = 0, mine = 0;
        struct Release {
            FakeVendbox &server;
            const uint64_t &made;
            ~Release() {
                std::lock_guard lock(server.mutex_);
                if (made != 0 && server.claim_token_ == made) server.claim_token_ = 0;
            }
        } release{*this, made};
        for (;;) {
            bp::Request q;
            if (!read_full(fd, head, sizeof head) || !bp::decode_request(head, &q)) return;
            const size_t in_length = bp::request_payload(q);
            if (in_length && !read_full(fd, payload, in_length)) return;
            bp::Response s;
            s.op = q.op;
            size_t body = 0;
            const bool transfer =
                q.op == bp::Op::control_out || q.op == bp::Op::write || q.op == bp::Op::read;
            const Mode mode = transfer ? mode_.load() : Mode::normal;
            if (transfer) ++requests_;
            if (mode == Mode::silent) {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return stopping_; });
                return;
            }
            const unsigned gen = q.generation;
            if (q.op == bp::Op::list) {
                uint8_t record[bp::kRecordSize];
                bp::encode_record(record_of(*box_, instance_), record);
                std::memcpy(payload, record, sizeof record);
                s.length = sizeof record;
                body = sizeof record;
            } else if (q.instance != instance_) {
                s.result = Result::no_device;
            } else if (q.op == bp::Op::claim) {
                std::lock_guard lock(mutex_);
                if (!box_->present() || gen != box_->generation()) {
                    s.result = Result::no_device;
                } else if (claimed_by_other_locked(gen, 0)) {
                    s.result = Result::busy;
                } else {
                    made = mine = claim_token_ = ++last_token_;
                    claim_gen_ = gen;
                    claim_fd_ = fd;
                    uint8_t token[bp::kTokenSize];
                    bp::encode_token(made, token);
                    std::memcpy(payload, token, sizeof token);
                    s.length = bp::kTokenSize;
                    body = bp::kTokenSize;
                }
            } else if (q.op == bp::Op::join) {
                uint8_t token[bp::kTokenSize];
                std::memcpy(token, payload, sizeof token);
                std::lock_guard lock(mutex_);
                if (bp::decode_token(token) == claim_token_ && claim_token_ != 0 &&
                    gen == claim_gen_)
                    mine = claim_token_;
                else
                    s.result = Result::no_device;
            } else if (claimed_by_other(gen, mine)) {
                s.result = Result::busy;
            } else if (q.op == bp::Op::control_out) {
                s.result = box_->do_control(gen, q.request, q.value, q.index, payload, q.length);
            } else if (q.op == bp::Op::write) {
                size_t written = 0;
                s.result =
                    box_->do_write(gen, q.endpoint, payload, q.length, &written, q.timeout_ms);
                s.count = static_cast<uint32_t>(written);
            } else {
                size_t got = 0;
                s.result = box_->do_read(gen, q.endpoint, payload, q.length, &got, q.timeout_ms);
                s.length = static_cast<uint16_t>(got);
                body = got;
            }
            if (mode == Mode::long_read) s.length = static_cast<uint16_t>(q.length + 1);
            if (mode == Mode::long_read) body = s.length;
            if (mode == Mode::big_count) s.count = q.length + 1u;
            bp::encode_response(s, reply);
            if (mode == Mode::bad_magic) reply[0] ^= 0x01;
            if (mode == Mode::wrong_op) reply[5] = q.op == bp::Op::read ? 3 : 4;
            if (mode == Mode::bad_result) reply[6] = 9;
            if (mode == Mode::half_header) {
                send_full(fd, reply, 7);
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
            if (!send_full(fd, reply, sizeof reply) || !send_full(fd, payload, body)) return;
        }
    }

    const std::string path_;
    const std::shared_ptr<ScriptedBox> box_;
    const uint64_t instance_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<Mode> mode_{Mode::normal};
    std::atomic<int> requests_{0};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    uint64_t last_token_ = 0;
    uint64_t claim_token_ = 0;  // 0: unclaimed
    unsigned claim_gen_ = 0;
    int claim_fd_ = -1;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

class SocketBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vendlink-socket-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/rt";
        ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
        set_runtime_dir_for_testing(dir_);
        backend_ = make_socket_backend();
        ASSERT_NE(backend_, nullptr);
    }
    void TearDown() override {
        servers_.clear();
        set_runtime_dir_for_testing("");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::shared_ptr<ScriptedBox> add_box(uint16_t product, unsigned long pid = 100,
                                         unsigned number = 1, uint64_t instance = 0xC0FFEE) {
        auto box =
            std::make_shared<ScriptedBox>(product, 1, static_cast<uint8_t>(servers_.size() + 2));
        servers_.push_back(std::make_unique<FakeVendbox>(dir_ + "/" + box_socket_name(pid, number),
                                                         box, instance));
        return box;
    }
    FakeVendbox &server(size_t i = 0) { return *servers_.at(i); }

    std::shared_ptr<Device> open_only_box(DeviceInfo *info = nullptr) {
        const std::vector<DeviceInfo> boxes = backend_->list();
        EXPECT_EQ(boxes.size(), 1u);
        if (boxes.empty()) return nullptr;
        std::shared_ptr<Device> device;
        EXPECT_EQ(backend_->open(boxes[0], &device), Result::ok);
        if (info) *info = boxes[0];
        return device;
    }

    std::string root_, dir_;
    std::shared_ptr<Backend> backend_;
    std::vector<std::unique_ptr<FakeVendbox>> servers_;
};

// ---- the protocol ---------------------------------------------------------------------

TEST(BoxProtocolTest, RequestsAreCheckedOpByOp) {
    auto make = [](bp::Op op, uint8_t endpoint, uint16_t length, uint8_t flags = 0) {
        bp::Request q;
        q.op = op;
        q.endpoint = endpoint;
        q.length = length;
        q.flags = flags;
        q.value = 0x7F92;
        q.timeout_ms = 1234;
        q.generation = 7;
        q.instance = 0x0123456789ABCDEFull;
        return q;
    };
    struct Case {
        bp::Request q;
        bool valid;
    } cases[] = {
        {make(bp::Op::list, 0, 0), true},
        {make(bp::Op::list, 0, 1), false},
        {make(bp::Op::control_out, 0, 0), true},
        {make(bp::Op::control_out, 0, 4096), true},
        {make(bp::Op::control_out, 0, 4097), false},
        {make(bp::Op::write, 0x01, 64), true},
        {make(bp::Op::write, 0x07, 1), true},
        {make(bp::Op::write, 0x08, 1), false},
        {make(bp::Op::write, 0x02, 65), false},
        {make(bp::Op::write, 0x02, 1, bp::kFlagInterrupt), false},
        {make(bp::Op::read, 0x81, 64, bp::kFlagInterrupt), true},
        {make(bp::Op::read, 0x87, 1), true},
        {make(bp::Op::read, 0x82, 0), false},
        {make(bp::Op::read, 0x82, 65), false},
        {make(bp::Op::read, 0x02, 64), false},
        {make(bp::Op::read, 0x82, 64, 0x02), false},
        {make(bp::Op::claim, 0, 0), true},
        {make(bp::Op::claim, 0, 8), false},
        {make(bp::Op::claim, 0, 0, bp::kFlagInterrupt), false},
        {make(bp::Op::join, 0, 8), true},
        {make(bp::Op::join, 0, 0), false},
        {make(bp::Op::join, 0, 9), false},
        {make(static_cast<bp::Op>(7), 0, 0), false},
        {make(static_cast<bp::Op>(9), 0, 0), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << int(c.q.op) << " ep " << int(c.q.endpoint)
                                        << " len " << c.q.length);
        uint8_t wire[bp::kRequestSize];
        bp::encode_request(c.q, wire);
        bp::Request back;
        ASSERT_EQ(bp::decode_request(wire, &back), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(back.op, c.q.op);
        EXPECT_EQ(back.endpoint, c.q.endpoint);
        EXPECT_EQ(back.length, c.q.length);
        EXPECT_EQ(back.value, c.q.value);
        EXPECT_EQ(back.timeout_ms, c.q.timeout_ms);
        EXPECT_EQ(back.generation, c.q.generation);
        EXPECT_EQ(back.instance, c.q.instance);
        // A header from another protocol or version is refused outright.
        for (size_t byte : {0u, 4u, 9u}) {
            uint8_t bad[bp::kRequestSize];
            std::memcpy(bad, wire, sizeof bad);
            bad[byte] ^= 0x40;
            EXPECT_FALSE(bp::decode_request(bad, &back)) << "byte " << byte;
        }
    }
}

// Results travel as fixed numbers: the old ones never move, busy came
// last.  Every op's response carries each of them, and a claim's token
// comes exactly with a granted claim.
TEST(BoxProtocolTest, ResultCodesRoundTrip) {
    const std::pair<Result, uint8_t> codes[] = {
        {Result::ok, 0}, {Result::timeout, 1}, {Result::no_device, 2}, {Result::stall, 3},
        {Result::io, 4}, {Result::invalid, 5}, {Result::access, 6},    {Result::busy, 7},
    };
    for (const auto &[result, code] : codes) {
        SCOPED_TRACE(to_string(result));
        EXPECT_EQ(bp::detail::result_code(result), code);
        Result back = Result::ok;
        ASSERT_TRUE(bp::detail::result_from_code(code, &back));
        EXPECT_EQ(back, result);
        for (bp::Op op : {bp::Op::control_out, bp::Op::write, bp::Op::read, bp::Op::join}) {
            bp::Request asked;
            asked.op = op;
            asked.length = op == bp::Op::join ? bp::kTokenSize : 8;
            bp::Response s;
            s.op = op;
            s.result = result;
            uint8_t wire[bp::kResponseSize];
            bp::encode_response(s, wire);
            bp::Response got;
            ASSERT_TRUE(bp::decode_response(wire, asked, &got)) << int(op);
            EXPECT_EQ(got.result, result) << int(op);
        }
        bp::Request claim;
        claim.op = bp::Op::claim;
        for (uint16_t length : {uint16_t{0}, uint16_t{bp::kTokenSize}}) {
            bp::Response s;
            s.op = bp::Op::claim;
            s.result = result;
            s.length = length;
            uint8_t wire[bp::kResponseSize];
            bp::encode_response(s, wire);
            bp::Response got;
            EXPECT_EQ(bp::decode_response(wire, claim, &got),
                      (length != 0) == (result == Result::ok))
                << "token of " << length << " bytes";
        }
    }
    Result unknown = Result::ok;
    EXPECT_FALSE(bp::detail::result_from_code(8, &unknown));
    uint8_t token[bp::kTokenSize];
    bp::encode_token(0x0123456789ABCDEFull, token);
    EXPECT_EQ(token[0], 0xEF);
    EXPECT_EQ(bp::decode_token(token), 0x0123456789ABCDEFull);
}

TEST(BoxSocketNameTest, OnlyVendboxNamesAreBoxes) {
    struct Case {
        const char *name;
        bool ok;
        unsigned long pid;
        unsigned number;
    } cases[] = {
        {"box-1234-2.sock", true, 1234, 2}, {"box-0-0.sock", true, 0, 0},
        {"box-12-3.sock.tmp", false, 0, 0}, {"box--3.sock", false, 0, 0},
        {"box-12-.sock", false, 0, 0},      {"box-1a-3.sock", false, 0, 0},
        {"box-12-3", false, 0, 0},          {"xbox-1-1.sock", false, 0, 0},
        {"box-1-2-3.sock", false, 0, 0},    {"box-1-99999999999.sock", false, 0, 0},
        {"box-+1-2.sock", false, 0, 0},     {"", false, 0, 0},
    };
    for (const Case &c : cases) {
        unsigned long pid = 0;
        unsigned number = 0;
        EXPECT_EQ(parse_box_socket_name(c.name, &pid, &number), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(pid, c.pid) << c.name;
        EXPECT_EQ(number, c.number) << c.name;
        EXPECT_EQ(box_socket_name(pid, number), c.name);
    }
}

// ---- listing and trust ----------------------------------------------------------------

TEST_F(SocketBackendTest, ListsBoxesInOrderAndSkipsWhatIsNotABox) {
    add_box(0x1002, 40, 1);
    add_box(0x7E57, 5, 10);
    add_box(0x2235, 5, 2);
    add_box(0x4444, 9, 1)->unplug();  // served, but not enumerated
    // A socket left behind by a vendbox that died, a plain file, and a
    // symlink to a live socket (which would list that box twice).
    const int stale = bind_at(dir_ + "/box-6-1.sock");
    ::close(stale);
    ::close(::open((dir_ + "/box-7-1.sock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_EQ(::symlink(server(0).path().c_str(), (dir_ + "/box-8-1.sock").c_str()), 0);

    const std::vector<DeviceInfo> boxes = backend_->list();
    ASSERT_EQ(boxes.size(), 3u);
    const uint16_t want[] = {0x2235, 0x7E57, 0x1002};  // (5,2), (5,10), (40,1)
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(boxes[i].vendor_id, 0x0547);
        EXPECT_EQ(boxes[i].product_id, want[i]);
        EXPECT_EQ(boxes[i].bus, 1);
    }
    EXPECT_EQ(boxes[0].address, 4);  // the scripted boxes' addresses
    EXPECT_NE(boxes[0].key, boxes[1].key);
    EXPECT_NE(boxes[1].key, boxes[2].key);
    EXPECT_EQ(server(0).connections(), 1);  // the symlink was not followed
}

TEST_F(SocketBackendTest, IgnoresFoldersThatAreNotPrivate) {
    add_box(0x2235);
    ASSERT_EQ(backend_->list().size(), 1u);
    const std::string link = root_ + "/link";
    ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
    const std::string file = root_ + "/file";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    struct Case {
        const char *what;
        std::string path;
        std::function<void()> spoil, mend;
    } cases[] = {
        {"group may look in", dir_, [&] { ::chmod(dir_.c_str(), 0750); },
         [&] { ::chmod(dir_.c_str(), 0700); }},
        {"world may look in", dir_, [&] { ::chmod(dir_.c_str(), 0755); },
         [&] { ::chmod(dir_.c_str(), 0700); }},
        {"others may write", dir_, [&] { ::chmod(dir_.c_str(), 0703); },
         [&] { ::chmod(dir_.c_str(), 0700); }},
        {"symlink to a good folder", link, [] {}, [] {}},
        {"not a folder", file, [] {}, [] {}},
        {"missing", root_ + "/none", [] {}, [] {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        set_runtime_dir_for_testing(c.path);
        EXPECT_TRUE(backend_->list().empty());
        EXPECT_NE(check_runtime_dir(c.path), nullptr);  // what vendbox refuses too
        c.mend();
        set_runtime_dir_for_testing(dir_);
        EXPECT_EQ(backend_->list().size(), 1u);
    }
    EXPECT_EQ(check_runtime_dir(dir_), nullptr);
}

TEST_F(SocketBackendTest, IgnoresAFolderOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    add_box(0x2235);
    ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
    EXPECT_TRUE(backend_->list().empty());
    EXPECT_NE(check_runtime_dir(dir_), nullptr);
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    EXPECT_EQ(backend_->list().size(), 1u);
}

// A server in a child process that answers every LIST with a good box,
// optionally as another user (SO_PEERCRED names the user that listened).
pid_t serve_from_child(const std::string &path, bool as_nobody) {
    const int fd = bind_at(path);
    if (fd < 0) return -1;
    bp::Record record;
    record.vendor_id = 0x0547;
    record.product_id = 0x2235;
    record.listed = true;
    uint8_t reply[bp::kResponseSize + bp::kRecordSize];
    bp::Response s;
    s.length = bp::kRecordSize;
    uint8_t head[bp::kResponseSize];
    uint8_t body[bp::kRecordSize];
    bp::encode_response(s, head);
    bp::encode_record(record, body);
    std::memcpy(reply, head, sizeof head);
    std::memcpy(reply + sizeof head, body, sizeof body);
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(fd);
        return pid;
    }
    // Child: system calls only.
    if (as_nobody && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(1);
    if (::listen(fd, 8) != 0) ::_exit(1);
    for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        uint8_t request[bp::kRequestSize];
        if (read_full(c, request, sizeof request)) send_full(c, reply, sizeof reply);
        ::close(c);
    }
}

TEST_F(SocketBackendTest, IgnoresAServerOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    for (bool as_nobody : {false, true}) {
        SCOPED_TRACE(as_nobody ? "as nobody" : "as us");
        const std::string path = dir_ + "/" + box_socket_name(1, as_nobody ? 2 : 1);
        const pid_t child = serve_from_child(path, as_nobody);
        ASSERT_GT(child, 0);
        // The child needs a moment to listen.
        EXPECT_TRUE(eventually([&] {
            const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_un addr = address_of(path);
            const bool listening =
                ::connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
            ::close(probe);
            return listening;
        }));
        EXPECT_EQ(backend_->list().size(), as_nobody ? 0u : 1u);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::unlink(path.c_str());
    }
}

// ---- transfers --------------------------------------------------------------------------

TEST_F(SocketBackendTest, TransfersReachTheBoxAndComeBack) {
    auto box = add_box(0x7E57);
    box->on_write([](ScriptedBox &b, uint8_t endpoint, const Bytes &packet) {
        Bytes echo = packet;
        for (uint8_t &v : echo) ++v;
        b.deliver(static_cast<uint8_t>(endpoint | 0x80), echo);
    });
    auto device = open_only_box();
    ASSERT_NE(device, nullptr);

    Bytes big(4096);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(device->control_out(0xA0, 0x7F92, 3, big.data(), 4096, 1000), Result::ok);
    EXPECT_EQ(device->control_out(0xB1, 1, 2, nullptr, 0, 1000), Result::ok);
    const auto controls = box->controls();
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].request, 0xA0);
    EXPECT_EQ(controls[0].value, 0x7F92);
    EXPECT_EQ(controls[0].index, 3);
    EXPECT_EQ(controls[0].data, big);
    EXPECT_TRUE(controls[1].data.empty());

    for (size_t len : {1u, 63u, 64u}) {
        Bytes packet(len);
        for (size_t i = 0; i < len; ++i) packet[i] = static_cast<uint8_t>(len + i);
        size_t written = 0, got = 0;
        ASSERT_EQ(device->write(0x02, packet.data(), len, &written, 1000), Result::ok);
        EXPECT_EQ(written, len);
        uint8_t in[64];
        ASSERT_EQ(device->read(0x82, false, in, sizeof in, &got, 1000), Result::ok);
        ASSERT_EQ(got, len);
        for (size_t i = 0; i < len; ++i) EXPECT_EQ(in[i], uint8_t(packet[i] + 1));
    }
    // A read smaller than the packet gets what fits.
    box->deliver(0x81, Bytes(10, 0x5A));
    uint8_t small[4];
    size_t got = 0;
    EXPECT_EQ(device->read(0x81, true, small, sizeof small, &got, 1000), Result::ok);
    EXPECT_EQ(got, 4u);
    // One connection served it all, one at a time, beside the one that
    // keeps the claim.
    EXPECT_EQ(server().connections(), 3);  // the listing's, the claim's, the transfers'
}

TEST_F(SocketBackendTest, TheBoxsAnswersComeBackAsTheyAre) {
    auto box = add_box(0x7E57);
    auto device = open_only_box();
    ASSERT_NE(device, nullptr);
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    size_t n = 0;
    struct Case {
        test::Op op;
        Result result;
    } cases[] = {{test::Op::write, Result::stall},
                 {test::Op::read, Result::io},
                 {test::Op::control, Result::stall},
                 {test::Op::read, Result::timeout}};
    for (const Case &c : cases) {
        SCOPED_TRACE(to_string(c.result));
        box->fail(c.op, c.result);
        Result r = Result::ok;
        if (c.op == test::Op::write) r = device->write(0x02, data, sizeof data, &n, 100);
        if (c.op == test::Op::read) r = device->read(0x82, false, data, sizeof data, &n, 100);
        if (c.op == test::Op::control) r = device->control_out(0xB1, 0, 0, data, 8, 100);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(device->write(0x02, data, sizeof data, &n, 100), Result::ok);
    }
    // A write the box does not take times out in the box, with nothing taken.
    box->hold_writes(0x03, true);
    n = 99;
    EXPECT_EQ(device->write(0x03, data, sizeof data, &n, 30), Result::timeout);
    EXPECT_EQ(n, 0u);
    // None of it broke the connection.
    EXPECT_EQ(server().connections(), 3);
}

TEST_F(SocketBackendTest, ABlockedReadDoesNotHoldUpAWrite) {
    auto box = add_box(0x7E57);
    box->on_write([](ScriptedBox &b, uint8_t, const Bytes &packet) { b.deliver(0x82, packet); });
    auto device = open_only_box();
    ASSERT_NE(device, nullptr);
    // The read waits for a packet only the write below makes: had the write
    // to wait for the read, the read would time out empty.
    Result read_result = Result::io;
    uint8_t in[64];
    size_t got = 0;
    std::thread reader(
        [&] { read_result = device->read(0x82, false, in, sizeof in, &got, 20'000); });
    ASSERT_TRUE(eventually([&] { return box->read_calls(0x82) > 0; }));
    const uint8_t packet[3] = {9, 8, 7};
    size_t written = 0;
    EXPECT_EQ(device->write(0x02, packet, sizeof packet, &written, 1000), Result::ok);
    reader.join();
    EXPECT_EQ(read_result, Result::ok);
    ASSERT_EQ(got, 3u);
    EXPECT_EQ(std::memcmp(in, packet, 3), 0);
}

TEST_F(SocketBackendTest, ASilentVendboxCostsTheTimeOutAndNoMore) {
    add_box(0x7E57);
    auto device = open_only_box();
    ASSERT_NE(device, nullptr);
    server().set_mode(FakeVendbox::Mode::silent);
    uint8_t data[4] = {1, 2, 3, 4};
    size_t n = 0;
    EXPECT_EQ(device->write(0x02, data, sizeof data, &n, 10), Result::timeout);
    EXPECT_EQ(device->read(0x82, false, data, sizeof data, &n, 0), Result::timeout);
    // The connections that missed their answer are not used again.
    server().set_mode(FakeVendbox::Mode::normal);
    const int before = server().connections();
    EXPECT_EQ(device->write(0x02, data, sizeof data, &n, 1000), Result::ok);
    EXPECT_EQ(server().connections(), before + 1);
}

TEST_F(SocketBackendTest, AVendboxThatGoesAwayLooksLikeAnUnpluggedBox) {
    add_box(0x7E57);
    DeviceInfo info;
    auto device = open_only_box(&info);
    ASSERT_NE(device, nullptr);
    server().set_mode(FakeVendbox::Mode::silent);
    Result read_result = Result::ok;
    std::thread reader([&] {
        uint8_t in[64];
        size_t got = 0;
        read_result = device->read(0x82, false, in, sizeof in, &got, 20'000);
    });
    ASSERT_TRUE(eventually([&] { return server().requests() > 0; }));
    server().stop();  // mid-read; its socket file stays behind
    reader.join();
    EXPECT_EQ(read_result, Result::no_device);
    uint8_t data[1] = {0};
    size_t n = 0;
    EXPECT_EQ(device->write(0x02, data, 1, &n, 1000), Result::no_device);
    EXPECT_EQ(device->control_out(0xB1, 0, 0, data, 1, 1000), Result::no_device);
    EXPECT_TRUE(backend_->list().empty());
    std::shared_ptr<Device> again;
    EXPECT_EQ(backend_->open(info, &again), Result::no_device);
    EXPECT_EQ(again, nullptr);
}

TEST_F(SocketBackendTest, ABoxThatEnumeratesAgainOrARestartedVendboxIsANewBox) {
    auto box = add_box(0x2235, 100, 1, 0xAAAA);
    DeviceInfo old_info;
    auto device = open_only_box(&old_info);
    ASSERT_NE(device, nullptr);
    box->unplug();
    box->replug(0x7E57);
    uint8_t data[1] = {0};
    size_t n = 0;
    EXPECT_EQ(device->write(0x02, data, 1, &n, 100), Result::no_device);
    std::vector<DeviceInfo> boxes = backend_->list();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].product_id, 0x7E57);
    EXPECT_NE(boxes[0].key, old_info.key);
    std::shared_ptr<Device> stale;
    EXPECT_EQ(backend_->open(old_info, &stale), Result::no_device);

    // Same socket name, same box, but another run of vendbox.
    const DeviceInfo before_restart = boxes[0];
    ASSERT_EQ(backend_->open(before_restart, &device), Result::ok);
    servers_.clear();
    servers_.push_back(
        std::make_unique<FakeVendbox>(dir_ + "/" + box_socket_name(100, 1), box, 0xBBBB));
    EXPECT_EQ(device->write(0x02, data, 1, &n, 100), Result::no_device);  // old connection
    EXPECT_EQ(device->write(0x02, data, 1, &n, 100), Result::no_device);  // new vendbox
    EXPECT_EQ(backend_->open(before_restart, &stale), Result::no_device);
    boxes = backend_->list();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].key, before_restart.key);
    ASSERT_EQ(backend_->open(boxes[0], &device), Result::ok);
    EXPECT_EQ(device->write(0x02, data, 1, &n, 100), Result::ok);
}

TEST_F(SocketBackendTest, GarbledAnswersAreErrorsAndTheDeviceRecovers) {
    add_box(0x7E57);
    auto device = open_only_box();
    ASSERT_NE(device, nullptr);
    struct Case {
        FakeVendbox::Mode mode;
        const char *what;
        bool read;
        Result result;
    } cases[] = {
        {FakeVendbox::Mode::bad_magic, "bad magic", false, Result::io},
        {FakeVendbox::Mode::wrong_op, "wrong op", true, Result::io},
        {FakeVendbox::Mode::long_read, "long read", true, Result::io},
        {FakeVendbox::Mode::big_count, "big count", false, Result::io},
        {FakeVendbox::Mode::bad_result, "bad result", false, Result::io},
        {FakeVendbox::Mode::half_header, "half a header", false, Result::no_device},
    };
    uint8_t data[64] = {};
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server().set_mode(c.mode);
        n = 99;
        if (c.read)
            EXPECT_EQ(device->read(0x82, false, data, 8, &n, 20), c.result);
        else
            EXPECT_EQ(device->write(0x02, data, 8, &n, 100), c.result);
        EXPECT_EQ(n, 0u);
        // The broken connection is dropped; the next call makes a new one.
        server().set_mode(FakeVendbox::Mode::normal);
        EXPECT_EQ(device->write(0x02, data, 8, &n, 100), Result::ok);
        EXPECT_EQ(n, 8u);
    }
}

TEST_F(SocketBackendTest, BadArgumentsNeverReachTheSocket) {
    add_box(0x7E57);
    auto device = open_only_box();
    ASSERT_NE(device, nullptr);
    uint8_t data[65] = {};
    size_t n = 0;
    const std::function<Result()> calls[] = {
        [&] { return device->write(0x00, data, 1, &n, 10); },
        [&] { return device->write(0x08, data, 1, &n, 10); },
        [&] { return device->write(0x02, data, 0, &n, 10); },
        [&] { return device->write(0x02, data, 65, &n, 10); },
        [&] { return device->write(0x02, nullptr, 1, &n, 10); },
        [&] { return device->read(0x02, false, data, 64, &n, 10); },
        [&] { return device->read(0x88, false, data, 64, &n, 10); },
        [&] { return device->read(0x82, false, data, 0, &n, 10); },
        [&] { return device->read(0x82, false, nullptr, 64, &n, 10); },
        [&] { return device->control_out(0xA0, 0, 0, nullptr, 1, 10); },
        [&] { return device->control_out(0xA0, 0, 0, data, 4097, 10); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(calls[i](), Result::invalid) << i;
    EXPECT_EQ(server().requests(), 0);
}

TEST_F(SocketBackendTest, EverySocketIsCloseOnExec) {
    auto box = add_box(0x7E57);
    box->on_write([](ScriptedBox &b, uint8_t, const Bytes &packet) { b.deliver(0x82, packet); });
    auto device = open_only_box();
    ASSERT_NE(device, nullptr);
    // Two connections in use at once.
    std::thread reader([&] {
        uint8_t in[64];
        size_t got = 0;
        EXPECT_EQ(device->read(0x82, false, in, sizeof in, &got, 20'000), Result::ok);
    });
    ASSERT_TRUE(eventually([&] { return box->read_calls(0x82) > 0; }));
    int sockets = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        ++sockets;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    }
    EXPECT_GE(sockets, 2);
    uint8_t packet[1] = {1};
    size_t n = 0;
    EXPECT_EQ(device->write(0x02, packet, 1, &n, 1000), Result::ok);
    reader.join();
}

// An open claims the box for the Device's life, as a USB interface claim
// does: a second open - from this process too, by another backend - is
// refused with busy, while the first works on; closing the first, or the
// box enumerating anew, frees it.
TEST_F(SocketBackendTest, ABoxIsOpenedByOneDeviceAtATime) {
    auto box = add_box(0x7E57);
    DeviceInfo info;
    auto first = open_only_box(&info);
    ASSERT_NE(first, nullptr);
    const std::shared_ptr<Backend> other = make_socket_backend();
    std::shared_ptr<Device> second;
    EXPECT_EQ(other->open(info, &second), Result::busy);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(backend_->open(info, &second), Result::busy);
    uint8_t data[2] = {1, 2};
    size_t n = 0;
    EXPECT_EQ(first->write(0x02, data, sizeof data, &n, 1000), Result::ok);
    EXPECT_EQ(box->writes(0x02).size(), 1u);

    first.reset();  // its claim's connection closes
    ASSERT_EQ(other->open(info, &second), Result::ok);
    EXPECT_EQ(second->write(0x02, data, sizeof data, &n, 1000), Result::ok);

    // The holder's claim was on the enumeration that ended.
    box->unplug();
    box->replug(0x7E57);
    const std::vector<DeviceInfo> again = backend_->list();
    ASSERT_EQ(again.size(), 1u);
    ASSERT_EQ(backend_->open(again[0], &first), Result::ok);
    EXPECT_EQ(first->write(0x02, data, sizeof data, &n, 1000), Result::ok);
    EXPECT_EQ(second->write(0x02, data, sizeof data, &n, 1000), Result::no_device);
}

// The library's own paths on top: the registry numbers the box and a
// CUSBDevice talks to it.
TEST_F(SocketBackendTest, CUSBDeviceUsesABoxInAnotherProcess) {
    auto box = add_box(0x7E57);
    box->on_write([](ScriptedBox &b, uint8_t endpoint, const Bytes &packet) {
        b.deliver(static_cast<uint8_t>(endpoint | 0x80), packet);
    });
    test::BackendScope scope(backend_);
    CUSBDevice device;
    ASSERT_TRUE(device.Open(0x7E57, 0));
    const uint8_t packet[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(device.BulkWrite(1, packet, sizeof packet));
    uint8_t in[64];
    uint32_t got = 0;
    ASSERT_TRUE(device.BulkRead(1, in, &got));
    EXPECT_EQ(got, 5u);
    EXPECT_TRUE(device.SetProcessorReset(1));
    ASSERT_EQ(box->controls().size(), 1u);
    EXPECT_EQ(box->controls()[0].value, kCpuCsAddress);
    device.Close();
}

}  // namespace
}  // namespace vendlink::usb
