// The socket backend (device/socket_backend.cpp) against a vendbox that
// answers from the input: the harness listens on a box socket in a runtime
// folder of its own, and a server thread answers each request the library
// sends with what the input scripts - a well-formed response with fields
// from the input, one with a byte changed, raw bytes, or a closed
// connection.  The library lists the box, opens what it found and reads,
// writes and sends control requests through it.  The server serves the
// library's connections side by side: an open device keeps the connection
// that holds its claim, idle, beside the ones that carry its transfers.
//
// Input: one stream that both sides read in turn (the library waits for
// each answer, so the order is always the same).
//   library, per operation: opcode byte % 4 (read, write, control, list
//     and open again) and its fields: read endpoint byte, flags byte,
//     capacity byte % 70; write endpoint byte, length byte % 70 and the
//     data; control request byte, value and index bytes, length byte
//   server, per request: mode byte % 4 (0: well formed, 1: well formed
//     with one byte changed (position, xor) then close, 2: raw bytes
//     (length byte % 48, bytes) then close, 3: close), and for the first
//     two a result
//     byte % 8 (6 and 7 are no result), then by request: list the record
//     (vendor and product 2 bytes each, bus, address, listed flag,
//     generation 4 bytes, instance 8 bytes); claim the token (8 bytes) when
//     the result is ok; read the length byte (% 70) and the data; write the
//     count byte
// Checks: every request the library sends is well formed and a read asks
// for at most one packet; what a read returns is exactly what vendbox
// sent, never more than asked; a write never reports more than it wrote; a
// connection joins with the token of the claim the library last accepted.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/box_protocol.h"
#include "device/socket_backend.h"
#include "fuzz_input.h"

using namespace vendlink::usb;
namespace bp = vendlink::usb::box_protocol;
using vendlink::fuzz::Bytes;

namespace {

// The runtime folder and the box socket, made once per process.
class Place {
public:
    Place() {
        char dir[] = "/tmp/vendlink-fuzz-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        dir_ = dir;
        path_ = dir_ + "/" + box_socket_name(static_cast<unsigned long>(::getpid()), 1);
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        if (listen_fd_ < 0 ||
            ::bind(listen_fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 16) != 0)
            std::abort();
        set_runtime_dir_for_testing(dir_);
    }
    ~Place() {
        set_runtime_dir_for_testing("");
        ::close(listen_fd_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    int listen_fd() const { return listen_fd_; }

private:
    std::string dir_, path_;
    int listen_fd_ = -1;
};

// The input, read by both threads in turn.
class SharedInput {
public:
    SharedInput(const uint8_t *data, size_t size) : in_(data, size) {}
    uint8_t u8() {
        std::lock_guard lock(mutex_);
        return in_.u8();
    }
    uint16_t u16() {
        std::lock_guard lock(mutex_);
        return in_.u16();
    }
    uint32_t u32() {
        std::lock_guard lock(mutex_);
        return in_.u32();
    }
    uint64_t u64() {
        std::lock_guard lock(mutex_);
        return in_.u64();
    }
    Bytes bytes(size_t n) {
        std::lock_guard lock(mutex_);
        return in_.bytes(n);
    }
    bool empty() {
        std::lock_guard lock(mutex_);
        return in_.empty();
    }

private:
    std::mutex mutex_;
    vendlink::fuzz::Input in_;
};

// Waits until `fd` can be read or the harness says stop; false on stop.
bool WaitReadable(int fd, int stop_fd) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (p[0].revents) return true;
        if (p[1].revents) return false;
    }
}

bool ReadFull(int fd, int stop_fd, uint8_t *data, size_t n) {
    while (n > 0) {
        if (!WaitReadable(fd, stop_fd)) return false;
        const ssize_t got = ::recv(fd, data, n, MSG_DONTWAIT);
        if (got == 0) return false;
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        data += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void SendAll(int fd, const Bytes &b) {
    size_t at = 0;
    while (at < b.size()) {
        const ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return;  // the library closed its end
        }
        at += static_cast<size_t>(n);
    }
}

// vendbox as the input plays it.
class Server {
public:
    Server(SharedInput &in, int listen_fd) : in_(in), listen_fd_(listen_fd) {
        if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
        thread_ = std::thread([this] { Run(); });
    }
    ~Server() {
        const char one = 1;
        if (::write(stop_[1], &one, 1) != 1) std::abort();
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    // What the last read request got, as sent (header first).
    Bytes LastReadAnswer() {
        std::lock_guard lock(mutex_);
        return last_read_;
    }

private:
    // The library sends one request at a time, so whichever connection has
    // something to read carries the next request (or has been closed).
    void Run() {
        std::vector<int> open;
        for (;;) {
            std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
            for (int fd : open) p.push_back({fd, POLLIN, 0});
            if (::poll(p.data(), p.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[0].revents) break;
            if (p[1].revents) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) open.push_back(fd);
            }
            for (size_t i = 2; i < p.size(); ++i) {
                if (!p[i].revents || ServeOne(p[i].fd)) continue;
                ::close(p[i].fd);
                std::erase(open, p[i].fd);
            }
        }
        for (int fd : open) ::close(fd);
        // Connections the library gave up before they were served.
        for (int fd; (fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(fd);
    }

    // One request on `fd`; false: the connection is over.
    bool ServeOne(int fd) {
        uint8_t head[bp::kRequestSize];
        if (!ReadFull(fd, stop_[0], head, sizeof head)) return false;
        bp::Request q;
        FUZZ_CHECK(bp::decode_request(head, &q));
        // The library reads one packet at a time.
        if (q.op == bp::Op::read) FUZZ_CHECK(q.length <= bp::kMaxBulk);
        std::vector<uint8_t> payload(bp::request_payload(q));
        if (!payload.empty() && !ReadFull(fd, stop_[0], payload.data(), payload.size()))
            return false;
        if (q.op == bp::Op::join) {
            // The token as the last claim's answer carried it: the library
            // accepted no other (it opens again only after closing).
            FUZZ_CHECK(last_claim_.size() >= bp::kResponseSize + bp::kTokenSize);
            FUZZ_CHECK(std::equal(payload.begin(), payload.end(),
                                  last_claim_.begin() + bp::kResponseSize));
        }
        return Answer(fd, q);
    }

    // false: the connection is closed.
    bool Answer(int fd, const bp::Request &q) {
        const uint8_t mode = in_.u8() % 4;
        if (mode == 3) return false;
        if (mode == 2) {
            Send(fd, q, in_.bytes(in_.u8() % 48));
            return false;
        }
        const uint8_t code = in_.u8() % 8;
        bp::Response s;
        s.op = q.op;
        s.result = Result::ok;
        bp::detail::result_from_code(code, &s.result);
        Bytes body;
        switch (q.op) {
            case bp::Op::list: {
                bp::Record r;
                r.vendor_id = in_.u16();
                r.product_id = in_.u16();
                r.bus = in_.u8();
                r.address = in_.u8();
                r.listed = (in_.u8() & 1) != 0;
                r.generation = in_.u32();
                r.instance = in_.u64();
                uint8_t record[bp::kRecordSize];
                bp::encode_record(r, record);
                body.assign(record, record + sizeof record);
                break;
            }
            case bp::Op::claim:
                if (s.result == Result::ok) {
                    body = in_.bytes(bp::kTokenSize);
                    body.resize(bp::kTokenSize);
                }
                break;
            case bp::Op::read: body = in_.bytes(in_.u8() % 70); break;
            case bp::Op::write: s.count = in_.u8(); break;
            default: break;
        }
        s.length = static_cast<uint16_t>(body.size());
        uint8_t head[bp::kResponseSize];
        bp::encode_response(s, head);
        if (code >= 6) head[6] = code;  // a result code the protocol does not have
        Bytes message(head, head + sizeof head);
        message.insert(message.end(), body.begin(), body.end());
        if (mode == 1) {
            const size_t at = in_.u8() % message.size();
            message[at] = static_cast<uint8_t>(message[at] ^ in_.u8());
        }
        Send(fd, q, message);
        // After a changed byte the library may wait for bytes that never
        // come: the close ends that wait at once instead of at its deadline.
        return mode == 0;
    }

    void Send(int fd, const bp::Request &q, const Bytes &message) {
        if (q.op == bp::Op::read) {
            std::lock_guard lock(mutex_);
            last_read_ = message;
        }
        if (q.op == bp::Op::claim) last_claim_ = message;  // this thread's alone
        SendAll(fd, message);
    }

    SharedInput &in_;
    const int listen_fd_;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    Bytes last_read_;
    Bytes last_claim_;
    std::thread thread_;
};

void RunLibrary(SharedInput &in, Server &server) {
    std::shared_ptr<Backend> backend = make_socket_backend();
    FUZZ_CHECK(backend != nullptr);
    std::shared_ptr<Device> device;
    while (!in.empty()) {
        if (!device) {
            const std::vector<DeviceInfo> found = backend->list();
            FUZZ_CHECK(found.size() <= 1);
            if (found.empty() || backend->open(found[0], &device) != Result::ok) {
                if (in.empty()) break;
                continue;
            }
            FUZZ_CHECK(device != nullptr);
        }
        const uint8_t op = in.u8() % 4;
        switch (op) {
            case 0: {
                const uint8_t endpoint = static_cast<uint8_t>(0x80 | in.u8());
                const bool interrupt = (in.u8() & 1) != 0;
                const size_t capacity = in.u8() % 70;
                // Exactly `capacity` bytes: a copy past them is caught.
                std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
                size_t received = 12345;
                const Result r = device->read(endpoint, interrupt, buffer.get(), capacity, &received, 10);
                FUZZ_CHECK(received <= capacity && received <= bp::kMaxBulk);
                if (r != Result::ok) break;
                // The data that followed the response header, as vendbox sent it.
                const Bytes sent = server.LastReadAnswer();
                FUZZ_CHECK(sent.size() >= bp::kResponseSize + received);
                FUZZ_CHECK(std::equal(buffer.get(), buffer.get() + received,
                                      sent.begin() + bp::kResponseSize));
                break;
            }
            case 1: {
                const uint8_t endpoint = in.u8();
                const size_t length = in.u8() % 70;
                Bytes data = in.bytes(length);
                data.resize(length);
                size_t written = 12345;
                device->write(endpoint, data.empty() ? nullptr : data.data(), length, &written, 10);
                FUZZ_CHECK(written <= length);
                break;
            }
            case 2: {
                const uint8_t request = in.u8();
                const uint16_t value = in.u8(), index = in.u8();
                const uint16_t length = in.u8();
                Bytes data(length, 0x5A);
                device->control_out(request, value, index, data.empty() ? nullptr : data.data(),
                                    length, 10);
                break;
            }
            default: device.reset(); break;  // list and open again
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Place place;
    SharedInput in(data, size);
    Server server(in, place.listen_fd());
    // The library's side ends first, closing its connections: the server
    // then sees them end and stops.
    RunLibrary(in, server);
    return 0;
}
