// The USB seam over vendbox's sockets (see socket_backend.h and
// box_protocol.h for the wire format).
//
// Connections.  A connection carries one request at a time, so a Device
// keeps a small pool of them: a call takes an idle one (or connects a new
// one when all are busy), makes its exchange and gives it back.  A read
// that blocks on one thread therefore never holds up a write on another,
// and no lock is held across a blocking call.  Connections and their header
// buffers are made only when the pool grows; in the steady state a transfer
// allocates nothing.
//
// Claim.  Opening claims the box's enumeration, as libusb claims a USB
// interface: on the connection that found the box, which the Device then
// keeps, unused, for its whole life - vendbox ends the claim when that
// connection closes, so a process that exits or is killed never leaves a
// box claimed.  A box another program holds opens with Result::busy.  Each
// connection the pool adds presents the claim's token once before its
// first transfer (the pool's connections come and go: a connection that
// missed its answer is closed, and the claim must not go with it).
//
// Time.  Every socket is non-blocking and every wait goes through poll()
// with a deadline: the transfer's own time-out plus kReplyMargin (vendbox
// waits for the box for the time-out, then needs a moment to answer).  A
// connection that missed its deadline may still get the late answer, so it
// is closed rather than reused.  A vendbox that exits closes its end: the
// call sees end-of-file or a reset and answers Result::no_device, as an
// unplugged USB box does; its socket file, if left behind, refuses
// connections and is skipped.
//
// Every descriptor is made close-on-exec (SOCK_CLOEXEC, O_CLOEXEC), and
// sends use MSG_NOSIGNAL so that a closed peer never raises SIGPIPE in the
// host program.
#include "device/socket_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "device/box_protocol.h"

namespace vendlink::usb {
namespace {

namespace bp = box_protocol;
using Clock = std::chrono::steady_clock;

// A listing asks every socket once; a vendbox that does not answer this
// soon is left out of this listing.
constexpr auto kListTimeout = std::chrono::milliseconds(250);
// Time vendbox gets beyond a transfer's time-out to deliver its answer.
constexpr auto kReplyMargin = std::chrono::milliseconds(1000);
// Idle connections a Device keeps; more are closed after use.
constexpr size_t kMaxIdle = 8;

std::mutex g_dir_mutex;
std::string g_dir_override;

std::string runtime_dir() {
    {
        std::lock_guard lock(g_dir_mutex);
        if (!g_dir_override.empty()) return g_dir_override;
    }
    return default_runtime_dir();
}

const char *check_stat(const struct stat &st) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    if (st.st_uid != geteuid()) return "belongs to another user";
    if (st.st_mode & 077) return "is open to group or others (it must be mode 0700)";
    return nullptr;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Opens the runtime folder for reading when it may be trusted.  The checks
// are made on the open descriptor, so the folder listed is the one checked.
bool open_trusted_dir(const std::string &path, Fd *dir) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || check_stat(st)) return false;
    dir->reset(fd.release());
    return true;
}

struct SocketEntry {
    unsigned long pid;
    unsigned number;
    std::string name;
};

// The box sockets in the folder, in a stable order (by vendbox process,
// then box number).  Entries that are not sockets (symlinks included) are
// left out.
std::vector<SocketEntry> scan(const std::string &path) {
    std::vector<SocketEntry> found;
    Fd dir;
    if (!open_trusted_dir(path, &dir)) return found;
    Fd walk(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));  // fdopendir takes its descriptor over
    if (walk.get() < 0) return found;
    DIR *d = ::fdopendir(walk.get());
    if (!d) return found;
    walk.release();
    while (const dirent *e = ::readdir(d)) {
        SocketEntry entry;
        if (!parse_box_socket_name(e->d_name, &entry.pid, &entry.number)) continue;
        struct stat st {};
        if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        entry.name = e->d_name;
        found.push_back(std::move(entry));
    }
    ::closedir(d);
    std::sort(found.begin(), found.end(), [](const SocketEntry &a, const SocketEntry &b) {
        return std::tie(a.pid, a.number) < std::tie(b.pid, b.number);
    });
    return found;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

// Waits until `fd` is ready for `events`; timeout once the deadline passed.
Result wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ms = remaining_ms(deadline);
        const int n = ::poll(&p, 1, ms);
        if (n > 0) return Result::ok;  // ready, or an error the next call reports
        if (n < 0 && errno != EINTR) return Result::io;
        if (n == 0 && ms == 0) return Result::timeout;
    }
}

// What a failed send or receive means: a peer that went away is an
// unplugged box.
Result socket_error(int err) {
    switch (err) {
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ECONNREFUSED: return Result::no_device;
        default: return Result::io;
    }
}

Result send_all(int fd, const uint8_t *head, size_t head_len, const uint8_t *body, size_t body_len,
                Clock::time_point deadline) {
    iovec iov[2] = {{const_cast<uint8_t *>(head), head_len},
                    {const_cast<uint8_t *>(body), body_len}};
    iovec *next = iov;
    size_t count = body_len ? 2 : 1;
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = next;
        msg.msg_iovlen = count;
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return socket_error(errno);
            if (Result r = wait_fd(fd, POLLOUT, deadline); r != Result::ok) return r;
            continue;
        }
        size_t sent = static_cast<size_t>(n);
        while (count > 0 && sent >= next->iov_len) {
            sent -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<uint8_t *>(next->iov_base) + sent;
            next->iov_len -= sent;
        }
    }
    return Result::ok;
}

Result recv_all(int fd, uint8_t *data, size_t length, Clock::time_point deadline) {
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, data + got, length - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return Result::no_device;  // vendbox closed its end
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return socket_error(errno);
        if (Result r = wait_fd(fd, POLLIN, deadline); r != Result::ok) return r;
    }
    return Result::ok;
}

// Connects to a box socket and checks that vendbox runs as this user.
// Result::no_device for a socket nobody listens on (left behind by a
// vendbox that died) or that someone else serves.
Result connect_box(const std::string &path, Fd *out) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return Result::no_device;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return Result::io;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        // EAGAIN: vendbox's queue of new connections is full for now.
        return errno == EAGAIN ? Result::timeout : Result::no_device;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
        peer.uid != geteuid())
        return Result::no_device;
    out->reset(fd.release());
    return Result::ok;
}

// One connection with the buffers for its headers.
struct Connection {
    Fd fd;
    uint8_t request[bp::kRequestSize];
    uint8_t response[bp::kResponseSize];
};

// One request and its response.  Anything but ok leaves the connection out
// of step: the caller closes it.  (`s->result` is vendbox's answer; the
// stream stays in step whatever it says.)
Result exchange(Connection &c, const bp::Request &q, const uint8_t *payload, uint8_t *in,
                size_t in_capacity, bp::Response *s, Clock::time_point deadline) {
    bp::encode_request(q, c.request);
    Result r = send_all(c.fd.get(), c.request, sizeof c.request, payload, bp::request_payload(q),
                        deadline);
    if (r != Result::ok) return r;
    r = recv_all(c.fd.get(), c.response, sizeof c.response, deadline);
    if (r != Result::ok) return r;
    if (!bp::decode_response(c.response, q, s) || s->length > in_capacity) return Result::io;
    if (s->length == 0) return Result::ok;
    return recv_all(c.fd.get(), in, s->length, deadline);
}

// Asks the socket at `path` what box it serves; the connection is handed
// back for reuse.
Result probe(const std::string &path, std::unique_ptr<Connection> *out, bp::Record *record) {
    const auto deadline = Clock::now() + kListTimeout;
    std::unique_ptr<Connection> c(new (std::nothrow) Connection);
    if (!c) return Result::io;
    if (Result r = connect_box(path, &c->fd); r != Result::ok) return r;
    bp::Request q;
    q.op = bp::Op::list;
    q.timeout_ms = static_cast<uint32_t>(kListTimeout.count());
    bp::Response s;
    uint8_t raw[bp::kRecordSize];
    if (Result r = exchange(*c, q, nullptr, raw, sizeof raw, &s, deadline); r != Result::ok)
        return r;
    if (s.result != Result::ok) return s.result;
    if (!bp::decode_record(raw, record)) return Result::io;
    *out = std::move(c);
    return Result::ok;
}

std::string make_key(const std::string &name, uint64_t instance, uint32_t generation) {
    char tail[40];
    std::snprintf(tail, sizeof tail, "/%016" PRIx64 "/%" PRIu32, instance, generation);
    return name + tail;
}

bool parse_key(const std::string &key, std::string *name, uint64_t *instance,
               uint32_t *generation) {
    const size_t a = key.find('/');
    if (a == std::string::npos) return false;
    const size_t b = key.find('/', a + 1);
    if (b == std::string::npos) return false;
    unsigned long pid = 0;
    unsigned number = 0;
    *name = key.substr(0, a);
    if (!parse_box_socket_name(*name, &pid, &number)) return false;
    const char *s = key.data();
    const char *end = s + key.size();
    auto [p1, e1] = std::from_chars(s + a + 1, s + b, *instance, 16);
    auto [p2, e2] = std::from_chars(s + b + 1, end, *generation, 10);
    return e1 == std::errc() && p1 == s + b && e2 == std::errc() && p2 == end && b + 1 < key.size();
}

// Claims the box's enumeration on `c` (see the head of this file): ok with
// the claim's token, busy while another program holds the box, no_device
// when the box has gone or enumerated again.
Result claim(Connection &c, uint64_t instance, uint32_t generation, uint64_t *token) {
    const auto deadline = Clock::now() + kReplyMargin;
    bp::Request q;
    q.op = bp::Op::claim;
    q.timeout_ms = static_cast<uint32_t>(kReplyMargin.count());
    q.generation = generation;
    q.instance = instance;
    bp::Response s;
    uint8_t raw[bp::kTokenSize];
    if (Result r = exchange(c, q, nullptr, raw, sizeof raw, &s, deadline); r != Result::ok)
        return r;
    if (s.result != Result::ok) return s.result;
    *token = bp::decode_token(raw);
    return Result::ok;
}

class SocketDevice final : public Device {
public:
    // `claim` is the connection that holds the claim named by `token`.
    SocketDevice(std::string path, uint64_t instance, uint32_t generation, uint64_t token,
                 std::unique_ptr<Connection> claim)
        : path_(std::move(path)),
          instance_(instance),
          generation_(generation),
          token_(token),
          claim_(std::move(claim)) {
        idle_.reserve(kMaxIdle);
    }
    SocketDevice(const SocketDevice &) = delete;
    SocketDevice &operator=(const SocketDevice &) = delete;

    Result control_out(uint8_t request, uint16_t value, uint16_t index, const uint8_t *data,
                       uint16_t length, unsigned timeout_ms) override {
        if ((length > 0 && !data) || length > bp::kMaxControl) return Result::invalid;
        bp::Request q;
        q.op = bp::Op::control_out;
        q.request = request;
        q.value = value;
        q.index = index;
        q.length = length;
        bp::Response s;
        return call(q, data, nullptr, 0, &s, timeout_ms);
    }

    Result write(uint8_t endpoint, const uint8_t *data, size_t length, size_t *written,
                 unsigned timeout_ms) override {
        if (written) *written = 0;
        if (endpoint < 0x01 || endpoint > 0x07 || !data || length == 0 || length > bp::kMaxBulk)
            return Result::invalid;
        bp::Request q;
        q.op = bp::Op::write;
        q.endpoint = endpoint;
        q.length = static_cast<uint16_t>(length);
        bp::Response s;
        const Result r = call(q, data, nullptr, 0, &s, timeout_ms);
        if (written) *written = s.count;
        return r;
    }

    Result read(uint8_t endpoint, bool interrupt, uint8_t *buffer, size_t capacity,
                size_t *received, unsigned timeout_ms) override {
        if (received) *received = 0;
        if (endpoint < 0x81 || endpoint > 0x87 || !buffer || capacity == 0) return Result::invalid;
        bp::Request q;
        q.op = bp::Op::read;
        q.flags = interrupt ? bp::kFlagInterrupt : 0;
        q.endpoint = endpoint;
        q.length = static_cast<uint16_t>(std::min(capacity, bp::kMaxBulk));
        bp::Response s;
        const Result r = call(q, nullptr, buffer, q.length, &s, timeout_ms);
        if (received) *received = s.length;
        return r;
    }

private:
    Result call(bp::Request &q, const uint8_t *payload, uint8_t *in, size_t in_capacity,
                bp::Response *s, unsigned timeout_ms) {
        // As libusb does, the shortest wait stands in for 0: every call returns.
        q.timeout_ms = std::clamp<uint32_t>(timeout_ms, 1, bp::kMaxTimeoutMs);
        q.generation = generation_;
        q.instance = instance_;
        const auto deadline = Clock::now() + std::chrono::milliseconds(q.timeout_ms) + kReplyMargin;
        std::unique_ptr<Connection> c;
        if (Result r = acquire(&c, deadline); r != Result::ok) return r;
        const Result r = exchange(*c, q, payload, in, in_capacity, s, deadline);
        if (r != Result::ok) {
            *s = bp::Response{};
            return r;  // `c` closes: the stream is out of step
        }
        release(std::move(c));
        return s->result;
    }

    Result acquire(std::unique_ptr<Connection> *c, Clock::time_point deadline) {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                *c = std::move(idle_.back());
                idle_.pop_back();
                return Result::ok;
            }
        }
        // All busy (or none yet): one more connection for the pool, which
        // joins the claim before it carries a transfer.
        std::unique_ptr<Connection> made(new (std::nothrow) Connection);
        if (!made) return Result::io;
        if (Result r = connect_box(path_, &made->fd); r != Result::ok) return r;
        bp::Request q;
        q.op = bp::Op::join;
        q.length = bp::kTokenSize;
        q.timeout_ms = static_cast<uint32_t>(kReplyMargin.count());
        q.generation = generation_;
        q.instance = instance_;
        uint8_t token[bp::kTokenSize];
        bp::encode_token(token_, token);
        bp::Response s;
        if (Result r = exchange(*made, q, token, nullptr, 0, &s, deadline); r != Result::ok)
            return r;
        // The claim has ended (the box enumerated anew, vendbox restarted):
        // this device is as good as unplugged.
        if (s.result != Result::ok) return s.result;
        *c = std::move(made);
        return Result::ok;
    }

    void release(std::unique_ptr<Connection> c) {
        std::lock_guard lock(mutex_);
        // Within the reserve: no allocation.  Beyond it `c` just closes
        // (closing a socket never blocks).
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
    }

    const std::string path_;
    const uint64_t instance_;
    const uint32_t generation_;
    const uint64_t token_;
    // Never carries a request: it only keeps the claim.  Declared before the
    // pool, so that the pool's connections close first.
    const std::unique_ptr<Connection> claim_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

usb::DeviceInfo describe(const std::string &name, const bp::Record &r) {
    DeviceInfo info;
    info.vendor_id = r.vendor_id;
    info.product_id = r.product_id;
    info.bus = r.bus;
    info.address = r.address;
    info.key = make_key(name, r.instance, r.generation);
    info.location = name;  // one socket per box, for the life of its vendbox
    info.dedicated = r.dedicated;
    return info;
}

class SocketBackend final : public Backend {
public:
    const char *name() const override { return "vendbox"; }

    std::vector<DeviceInfo> list() override {
        std::vector<DeviceInfo> found;
        const std::string dir = runtime_dir();
        for (const SocketEntry &e : scan(dir)) {
            std::unique_ptr<Connection> c;
            bp::Record record;
            // Stale sockets, strangers and silent servers are all just "no box".
            if (probe(dir + "/" + e.name, &c, &record) != Result::ok || !record.listed) continue;
            found.push_back(describe(e.name, record));
        }
        return found;
    }

    Result open(const DeviceInfo &info, std::shared_ptr<Device> *device) override {
        if (!device) return Result::invalid;
        device->reset();
        std::string name;
        uint64_t instance = 0;
        uint32_t generation = 0;
        if (!parse_key(info.key, &name, &instance, &generation)) return Result::no_device;
        const std::string dir = runtime_dir();
        Fd checked;
        if (!open_trusted_dir(dir, &checked)) return Result::no_device;
        const std::string path = dir + "/" + name;
        std::unique_ptr<Connection> c;
        bp::Record record;
        if (Result r = probe(path, &c, &record); r != Result::ok)
            return r == Result::timeout ? Result::io : Result::no_device;
        // Gone, or enumerated again since the listing.
        if (!record.listed || record.instance != instance || record.generation != generation ||
            record.product_id != info.product_id)
            return Result::no_device;
        uint64_t token = 0;
        if (Result r = claim(*c, instance, generation, &token); r != Result::ok)
            return r == Result::timeout ? Result::io : r;
        try {
            *device =
                std::make_shared<SocketDevice>(path, instance, generation, token, std::move(c));
        } catch (const std::bad_alloc &) {
            return Result::io;  // `c` closes on the way out: no claim is left behind
        }
        return Result::ok;
    }
};

}  // namespace

std::shared_ptr<Backend> make_socket_backend() {
    try {
        return std::make_shared<SocketBackend>();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

std::string default_runtime_dir() {
    const unsigned long uid = geteuid();
    char path[64];
    std::snprintf(path, sizeof path, "/run/user/%lu", uid);
    struct stat st {};
    if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
        return std::string(path) + "/vendlink";
    std::snprintf(path, sizeof path, "/tmp/vendlink-%lu", uid);
    return path;
}

const char *check_runtime_dir(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "cannot be looked at";
    return check_stat(st);
}

std::string box_socket_name(unsigned long pid, unsigned number) {
    char name[64];
    std::snprintf(name, sizeof name, "box-%lu-%u.sock", pid, number);
    return name;
}

bool parse_box_socket_name(const std::string &name, unsigned long *pid, unsigned *number) {
    constexpr std::string_view kHead = "box-", kTail = ".sock";
    std::string_view s = name;
    if (s.size() > 48 || !s.starts_with(kHead) || !s.ends_with(kTail)) return false;
    s.remove_prefix(kHead.size());
    s.remove_suffix(kTail.size());
    const size_t dash = s.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 >= s.size()) return false;
    for (char ch : s)
        if (ch != '-' && (ch < '0' || ch > '9')) return false;
    unsigned long p = 0;
    unsigned n = 0;
    auto [p1, e1] = std::from_chars(s.data(), s.data() + dash, p);
    auto [p2, e2] = std::from_chars(s.data() + dash + 1, s.data() + s.size(), n);
    if (e1 != std::errc() || p1 != s.data() + dash || e2 != std::errc() ||
        p2 != s.data() + s.size())
        return false;
    *pid = p;
    *number = n;
    return true;
}

void set_runtime_dir_for_testing(const std::string &path) {
    std::lock_guard lock(g_dir_mutex);
    g_dir_override = path;
}

}  // namespace vendlink::usb
