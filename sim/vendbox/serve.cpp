// vendbox serve: emulated boxes on sockets, for the library in other
// processes (device/socket_backend.cpp is the other end, box_protocol.h the
// wire format, docs/vendbox.md the user's view).
//
// Threads: the main thread waits in poll() on the listening sockets and a
// signalfd for SIGINT/SIGTERM (both blocked in every thread, so no handler
// runs anywhere); each accepted connection gets a thread of its own that
// reads a request, makes the box's blocking call and answers.  A client
// that wants a read and a write in flight at once opens two connections.
//
// Claims: a box is used by one client's open at a time, as a USB interface
// is (box_protocol.h describes the ops).  Each box has one BoxClaim, shared
// by its connections' threads; the claim belongs to the connection that
// made it and ends when that connection ends.  The thread notices the end
// when its read fails, which can come a moment after the client is gone; so
// that a client that exited never stands in the way of the next one, a
// claim that stands in the way is first checked for a hung-up connection.
//
// Peers: the simulated machine (sim/machine) is box 1's; with --each-box
// every box gets one of its own, with buses and peers of its own, so that
// no two boxes share any state.  SIGUSR1 prints what each box's simulated
// controller got of the box's answers (answer_tally.h).
//
// Stopping: the sockets go first (so no new client finds them), then every
// box is unplugged - which fails the transfers in flight with no_device -,
// the connections are shut down so that their threads wake and end, and
// only then are the boxes destroyed.  A client sees its connection close,
// which the library reports as an unplugged box.
#include "sim/vendbox/serve.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "device/box_protocol.h"
#include "device/socket_backend.h"
#include "sim/box/emulated_box.h"
#include "sim/machine/emulated_machine.h"
#include "sim/vendbox/answer_tally.h"
#include "sim/control/machine_control.h"
#include "sim/vendbox/control_server.h"
#include "sim/vendbox/unix_socket.h"

namespace vendlink::sim {
namespace {

namespace bp = usb::box_protocol;
using namespace std::chrono_literals;

constexpr unsigned kMaxBoxes = 32;
// A client of this user can open this many connections at once; more are
// refused (the library needs a handful per box).
constexpr size_t kMaxConnections = 256;
// Vendor request, recipient device, host to device.
constexpr uint8_t kVendorOut = 0x40;

struct Options {
    unsigned boxes = 0;  // 0: one per EEPROM file, at least one
    std::vector<std::string> eeproms;
    bool free_running = false;
    bool quiet = false;
    bool vmc_view = false;    // print the simulated controller's events and view
    std::string runtime_dir;  // empty: the user's runtime folder
    pid_t owner = 0;          // serve this process alone (0: every process of the user)
    MachineOptions machine;   // simulated peers around box 1
    bool each_box = false;    // ... and around every other box too
};

void print_usage(FILE *to) {
    std::fprintf(
        to,
        "usage: vendbox [serve] [--boxes N] [--eeprom FILE]... [--free-running] [--quiet]\n"
        "               [--runtime-dir DIR] [--owner PID]\n"
        "  --boxes N        emulated boxes to serve (default 1, at most %u)\n"
        "  --eeprom FILE    EEPROM contents of the next box (repeatable; default blank,\n"
        "                   in memory)\n"
        "  --free-running   run the boxes as fast as possible while a transfer waits\n"
        "  --quiet          print nothing but errors\n"
        "  --runtime-dir DIR  serve in DIR instead of the user's runtime folder (tests)\n"
        "  --owner PID      serve process PID alone: no other program sees the boxes, and\n"
        "                   that process numbers them before any other box\n"
        "  --vmc-view       with --vmc: print the controller's events (\"controller: ...\")\n"
        "                   and, when it changes, what it sees (\"controller sees: ...\")\n"
        "  --each-box       the peer options below apply to every box, each with buses and\n"
        "                   peers of its own (--trace, --pcap, --vmc-view stay box 1's)\n"
        "SIGUSR1 prints one line per box with a controller: what it got of the box's\n"
        "answers (\"box N answers: commands ..., missed ...\")\n"
        "simulated peers on the buses of box 1:\n",
        kMaxBoxes);
    std::fputs(machine_options_help(), to);
}

// 0: go on; otherwise the exit code.
int parse_options(int argc, char **argv, Options *o) {
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        std::string error;
        const int taken = parse_machine_option(argc, argv, i, &o->machine, &error);
        if (taken < 0) {
            std::fprintf(stderr, "vendbox: %s\n", error.c_str());
            return 2;
        }
        if (taken > 0) {
            i += taken - 1;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            print_usage(stdout);
            return -1;
        } else if (arg == "--boxes" && has_value) {
            char *end = nullptr;
            errno = 0;
            const unsigned long n = std::strtoul(argv[++i], &end, 10);
            if (errno || !end || *end || argv[i][0] == '-' || n < 1 || n > kMaxBoxes) {
                std::fprintf(stderr, "vendbox: --boxes wants a number from 1 to %u\n", kMaxBoxes);
                return 2;
            }
            o->boxes = static_cast<unsigned>(n);
        } else if (arg == "--eeprom" && has_value) {
            o->eeproms.emplace_back(argv[++i]);
        } else if (arg == "--runtime-dir" && has_value) {
            o->runtime_dir = argv[++i];
        } else if (arg == "--owner" && has_value) {
            char *end = nullptr;
            errno = 0;
            const long n = std::strtol(argv[++i], &end, 10);
            if (errno || !end || *end || argv[i][0] == '\0' || n < 1 || n > INT32_MAX) {
                std::fprintf(stderr, "vendbox: --owner wants a process id\n");
                return 2;
            }
            o->owner = static_cast<pid_t>(n);
        } else if (arg == "--free-running") {
            o->free_running = true;
        } else if (arg == "--quiet") {
            o->quiet = true;
        } else if (arg == "--vmc-view") {
            o->vmc_view = true;
        } else if (arg == "--each-box") {
            o->each_box = true;
        } else {
            std::fprintf(stderr, "vendbox: unknown or incomplete option '%s'\n", arg.c_str());
            print_usage(stderr);
            return 2;
        }
    }
    if (o->boxes == 0) o->boxes = static_cast<unsigned>(std::max<size_t>(1, o->eeproms.size()));
    if (const std::string why = o->machine.check(); !why.empty()) {
        std::fprintf(stderr, "vendbox: %s\n", why.c_str());
        return 2;
    }
    if (o->each_box && !o->machine.any_peer()) {
        std::fprintf(stderr, "vendbox: --each-box needs a peer option\n");
        return 2;
    }
    if (o->vmc_view && !o->machine.vmc) {
        std::fprintf(stderr, "vendbox: --vmc-view needs --vmc\n");
        return 2;
    }
    if (o->eeproms.size() > o->boxes) {
        std::fprintf(stderr, "vendbox: %zu EEPROM files for %u boxes\n", o->eeproms.size(),
                     o->boxes);
        return 2;
    }
    return 0;
}

// Creates the runtime folder when missing; refuses one that another user
// could have prepared or can look into.
bool prepare_runtime_dir(const std::string &dir) {
    struct stat st {};
    bool created = false;
    if (::lstat(dir.c_str(), &st) != 0) {
        created = errno == ENOENT && ::mkdir(dir.c_str(), 0700) == 0;
        if (!created && errno != EEXIST) {
            std::fprintf(stderr, "vendbox: cannot create the runtime folder %s: %s\n", dir.c_str(),
                         std::strerror(errno));
            return false;
        }
    }
    if (const char *why = usb::check_runtime_dir(dir)) {
        std::fprintf(stderr, "vendbox: the runtime folder %s %s; refusing to serve there\n",
                     dir.c_str(), why);
        return false;
    }
    // A umask may have taken our own bits from the folder we just made.
    if (created) ::chmod(dir.c_str(), 0700);
    return true;
}

// Removes sockets that no process listens on any more (a vendbox that was
// killed); a live one answers the connect.
void remove_stale_sockets(const std::string &dir) {
    DIR *d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (const dirent *e = ::readdir(d)) {
        unsigned long pid = 0;
        unsigned number = 0;
        if (!usb::parse_box_socket_name(e->d_name, &pid, &number) &&
            !parse_control_socket_name(e->d_name, &pid, &number))
            continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st {};
        sockaddr_un addr;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || !fill_address(path, &addr))
            continue;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 &&
            errno == ECONNREFUSED)
            stale.push_back(path);
        ::close(fd);
    }
    ::closedir(d);
    for (const std::string &path : stale) ::unlink(path.c_str());
}

uint64_t random_instance() {
    try {
        std::random_device device;
        return (uint64_t{device()} << 32) ^ device();
    } catch (const std::exception &) {
        return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (uint64_t{static_cast<uint32_t>(::getpid())} << 32);
    }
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

bool send_full(int fd, const uint8_t *head, size_t head_len, const uint8_t *body, size_t body_len) {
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
            return false;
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
    return true;
}

// Whether the client closed its end of `fd` (exited, was killed, closed
// the device): the kernel says so at once, before our read notices.
bool hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The claim on one box: at most one, on one enumeration, held by one
// connection.  Tokens count up from 1 (0: no claim); requests name the
// box's instance, so a token of an earlier vendbox run never reaches here.
class BoxClaim {
public:
    struct Holder {
        uint64_t token = 0;
        pid_t pid = 0;
    };

    // A claim on `generation` for connection `fd` (of process `pid`).
    // Refused while another connection that is still open holds the same
    // generation - one that joined the claim too: a claim is one open's, as
    // on USB.  *holder names the claim's holder either way.
    bool claim(uint32_t generation, int fd, pid_t pid, Holder *holder) {
        std::lock_guard lock(mutex_);
        if (token_ != 0 && generation_ == generation && fd_ == fd) {
            *holder = holder_;  // claimed twice on one connection: the same claim
            return true;
        }
        if (standing_locked(generation, 0)) {
            *holder = holder_;
            return false;
        }
        token_ = ++last_token_;
        generation_ = generation;
        fd_ = fd;
        holder_ = {token_, pid};
        *holder = holder_;
        return true;
    }

    // Whether `token` names the claim that stands on `generation`.
    bool joinable(uint32_t generation, uint64_t token) {
        std::lock_guard lock(mutex_);
        return token != 0 && token == token_ && generation == generation_;
    }

    // Whether a transfer on `generation` by a connection of claim `mine`
    // (0: none) meets another's claim.
    bool held_by_other(uint32_t generation, uint64_t mine) {
        std::lock_guard lock(mutex_);
        return standing_locked(generation, mine);
    }

    // The connection that made claim `token` ends.  Called by its thread
    // before its descriptor is closed: a standing claim's descriptor is
    // always open.
    void release(uint64_t token) {
        std::lock_guard lock(mutex_);
        if (token != 0 && token == token_) clear_locked();
    }

private:
    // A claim other than `mine` on `generation` whose connection is still
    // open.  One whose client has gone is cleared here.
    bool standing_locked(uint32_t generation, uint64_t mine) {
        if (token_ == 0 || token_ == mine || generation != generation_) return false;
        if (!hung_up(fd_)) return true;
        clear_locked();
        return false;
    }
    void clear_locked() {
        token_ = 0;
        fd_ = -1;
        holder_ = {};
    }

    std::mutex mutex_;
    uint64_t last_token_ = 0;
    uint64_t token_ = 0;  // 0: unclaimed
    uint32_t generation_ = 0;
    int fd_ = -1;
    Holder holder_;
};

struct ServedBox {
    unsigned number = 0;
    std::string path;
    int listen_fd = -1;
    uint64_t instance = 0;
    std::shared_ptr<EmulatedBox> box;
    std::shared_ptr<BoxClaim> claim;
    std::unique_ptr<EmulatedMachine> machine;  // its simulated peers, if any
    AnswerTally answers;                       // for the SIGUSR1 report
    // The machine's control interface, on a socket beside the box's.
    int control_fd = -1;  // listening, until the server takes it
    std::string control_path;
    std::unique_ptr<control::MachineControl> control;
    std::unique_ptr<ControlServer> control_server;
};

// What a connection's thread needs of its box.
struct BoxView {
    unsigned number;
    uint64_t instance;
    std::shared_ptr<EmulatedBox> box;
    std::shared_ptr<BoxClaim> claim;
    bool quiet;
    pid_t owner;  // 0: any process of the user
};

// Answers one connection's requests until it closes or breaks the
// protocol.  Buffers live on this thread's stack: nothing is allocated per
// request.
void serve_connection(int fd, pid_t pid, const BoxView &b) {
    EmulatedBox *const box = b.box.get();
    const uint64_t instance = b.instance;
    uint8_t head[bp::kRequestSize];
    uint8_t payload[bp::kMaxControl];
    uint8_t reply[bp::kResponseSize];
    uint64_t made = 0;  // the claim this connection made: it ends with the connection
    uint64_t mine = 0;  // the claim its transfers count as (made or joined)
    struct ReleaseAtEnd {
        BoxClaim &claim;
        const uint64_t &token;
        ~ReleaseAtEnd() { claim.release(token); }
    } release_at_end{*b.claim, made};
    // A box served to one process is not there for any other: the
    // connection ends before its first request, as at a socket nobody
    // serves.
    if (b.owner != 0 && pid != b.owner) return;
    for (;;) {
        bp::Request q;
        if (!read_full(fd, head, sizeof head) || !bp::decode_request(head, &q)) return;
        const size_t in_length = bp::request_payload(q);
        if (in_length > 0 && !read_full(fd, payload, in_length)) return;
        const unsigned timeout_ms = std::min(q.timeout_ms, bp::kMaxTimeoutMs);

        bp::Response s;
        s.op = q.op;
        const uint8_t *body = nullptr;
        if (q.op == bp::Op::list) {
            const EmulatedBox::Presence p = box->presence();
            bp::Record r;
            r.vendor_id = p.vendor_id;
            r.product_id = p.product_id;
            r.bus = p.bus;
            r.address = p.address;
            r.listed = p.listed;
            r.dedicated = b.owner != 0;
            r.generation = p.generation;
            r.instance = instance;
            uint8_t record[bp::kRecordSize];
            bp::encode_record(r, record);
            std::memcpy(payload, record, sizeof record);
            s.length = bp::kRecordSize;
            body = payload;
        } else if (q.instance != instance) {
            // Opened on an earlier vendbox that had this socket's name.
            s.result = usb::Result::no_device;
        } else if (q.op == bp::Op::claim) {
            const EmulatedBox::Presence p = box->presence();
            BoxClaim::Holder holder;
            if (!p.listed || p.generation != q.generation) {
                s.result = usb::Result::no_device;  // gone, or enumerated anew
            } else if (!b.claim->claim(q.generation, fd, pid, &holder)) {
                s.result = usb::Result::busy;
                if (!b.quiet)
                    std::fprintf(stderr,
                                 "vendbox: box %u is in use by process %ld; refused it to "
                                 "process %ld\n",
                                 b.number, static_cast<long>(holder.pid), static_cast<long>(pid));
            } else {
                made = mine = holder.token;
                uint8_t token[bp::kTokenSize];
                bp::encode_token(holder.token, token);
                std::memcpy(payload, token, sizeof token);
                s.length = bp::kTokenSize;
                body = payload;
            }
        } else if (q.op == bp::Op::join) {
            uint8_t token[bp::kTokenSize];
            std::memcpy(token, payload, sizeof token);
            const uint64_t asked = bp::decode_token(token);
            if (b.claim->joinable(q.generation, asked))
                mine = asked;
            else
                s.result = usb::Result::no_device;  // that open has ended
        } else if (b.claim->held_by_other(q.generation, mine)) {
            s.result = usb::Result::busy;
        } else if (q.op == bp::Op::control_out) {
            s.result = box->control_out(q.generation, kVendorOut, q.request, q.value, q.index,
                                        payload, q.length, timeout_ms);
        } else if (q.op == bp::Op::write) {
            size_t written = 0;
            s.result =
                box->write(q.generation, q.endpoint, payload, q.length, &written, timeout_ms);
            s.count = static_cast<uint32_t>(std::min<size_t>(written, q.length));
        } else {  // read
            size_t received = 0;
            s.result = box->read(q.generation, q.endpoint, (q.flags & bp::kFlagInterrupt) != 0,
                                 payload, q.length, &received, timeout_ms);
            s.length = static_cast<uint16_t>(std::min<size_t>(received, q.length));
            body = payload;
        }
        bp::encode_response(s, reply);
        if (!send_full(fd, reply, sizeof reply, body, s.length)) return;
    }
}

class Server {
public:
    Server(const Options &options, int signal_fd) : options_(options), signal_fd_(signal_fd) {}
    ~Server() { stop(); }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int run();

private:
    struct Connection {
        int fd = -1;
        std::atomic<bool> done{false};
        std::thread thread;
    };

    bool start();
    void accept_on(const ServedBox &b);
    void reap();
    void stop();
    bool start_machines();
    void print_trace();
    void print_vmc_view();
    void read_console();
    std::string console_request(const std::string &line);
    void print_answers();

    const Options &options_;
    const int signal_fd_;
    std::string dir_;
    std::vector<ServedBox> boxes_;
    std::list<std::unique_ptr<Connection>> connections_;
    EmulatedMachine *machine_ = nullptr;  // box 1's: the one traced and viewed
    std::string last_view_;
    // Control requests typed on the terminal: box 1's machine's, or box
    // N's with "box N" in front.
    bool console_ = false;
    std::string console_line_;
};

bool Server::start() {
    dir_ = options_.runtime_dir.empty() ? usb::default_runtime_dir() : options_.runtime_dir;
    if (!prepare_runtime_dir(dir_)) return false;
    remove_stale_sockets(dir_);
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    for (unsigned n = 1; n <= options_.boxes; ++n) {
        ServedBox b;
        b.number = n;
        b.path = dir_ + "/" + usb::box_socket_name(pid, n);
        b.listen_fd = listen_at(b.path);
        if (b.listen_fd < 0) return false;
        b.instance = random_instance();
        b.claim = std::make_shared<BoxClaim>();
        boxes_.push_back(std::move(b));
    }
    // The control sockets of the boxes that get peers, made now like the
    // box sockets: before any other thread runs (listen_at sets the umask).
    for (ServedBox &b : boxes_) {
        if (!options_.machine.any_peer() || (b.number > 1 && !options_.each_box)) break;
        b.control_path = dir_ + "/" + control_socket_name(pid, b.number);
        b.control_fd = listen_at(b.control_path);
        if (b.control_fd < 0) return false;
    }
    // The sockets exist (0600) before any box thread runs: the umask
    // change above touched no one else.  Clients that connect now wait in
    // the backlog until the loop below accepts them.
    for (ServedBox &b : boxes_) {
        EmulatedBox::Options o;
        o.bus = 1;
        o.address = static_cast<uint8_t>(1 + b.number);
        o.free_running = options_.free_running;
        if (b.number <= options_.eeproms.size()) o.eeprom_file = options_.eeproms[b.number - 1];
        b.box = std::make_shared<EmulatedBox>(o);
        if (b.box->eeprom_status() != Eeprom::Result::ok) {
            std::fprintf(stderr, "vendbox: cannot use %s as EEPROM of box %u (%s)\n",
                         o.eeprom_file.c_str(), b.number,
                         b.box->eeprom_status() == Eeprom::Result::bad_size ? "wrong size"
                                                                            : "cannot read it");
            return false;
        }
    }
    if (!start_machines()) return false;
    for (ServedBox &b : boxes_) {
        if (b.control_fd < 0) continue;
        b.control = std::make_unique<control::MachineControl>(*b.machine, b.number);
        b.control_server = std::make_unique<ControlServer>(b.control_fd, b.control_path,
                                                           *b.control, b.number, options_.quiet);
        b.control_fd = -1;  // the server's now
    }
    console_ = boxes_[0].control && ::isatty(STDIN_FILENO) == 1;
    for (const ServedBox &b : boxes_) {
        EmulatedBox::Presence p;
        b.box->wait_listed(0, 10s, 0, &p);
        if (!options_.quiet)
            std::printf("box %u: socket %s, loader %04x:%04x\n", b.number, b.path.c_str(),
                        unsigned{p.vendor_id}, unsigned{p.product_id});
    }
    std::fflush(stdout);
    return true;
}

// Box 1's machine, and with --each-box one for every other box: the same
// peers, without the trace and the capture, which are box 1's.
bool Server::start_machines() {
    if (!options_.machine.any_peer() && !options_.machine.trace) return true;
    for (ServedBox &b : boxes_) {
        MachineOptions m = options_.machine;
        if (b.number > 1) {
            if (!options_.each_box || !m.any_peer()) break;
            m.trace = false;
            m.pcap.clear();
        }
        b.machine = std::make_unique<EmulatedMachine>(b.box, m);
        if (!b.machine->error().empty()) {
            std::fprintf(stderr, "vendbox: %s\n", b.machine->error().c_str());
            return false;
        }
    }
    machine_ = boxes_[0].machine.get();
    return true;
}

void Server::accept_on(const ServedBox &b) {
    const int fd = ::accept4(b.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    pid_t pid = 0;
    if (!peer_is_us(fd, &pid)) {
        if (!options_.quiet)
            std::fprintf(stderr, "vendbox: dropped a connection to box %u from another user\n",
                         b.number);
        ::close(fd);
        return;
    }
    if (connections_.size() >= kMaxConnections) {
        ::close(fd);
        return;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    Connection *raw = c.get();
    try {
        c->thread = std::thread(
            [raw, pid, view = BoxView{b.number, b.instance, b.box, b.claim, options_.quiet,
                                          options_.owner}] {
                serve_connection(raw->fd, pid, view);
                // The client sees the end now; the descriptor itself is closed
                // by the main thread after the join, so that it cannot be
                // reused while the main thread may still shut it down.
                ::shutdown(raw->fd, SHUT_RDWR);
                raw->done = true;
            });
    } catch (const std::system_error &) {
        ::close(fd);
        return;
    }
    connections_.push_back(std::move(c));
}

void Server::reap() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection &c = **it;
        if (!c.done) {
            ++it;
            continue;
        }
        c.thread.join();
        ::close(c.fd);
        it = connections_.erase(it);
    }
}

int Server::run() {
    if (!start()) return 1;
    std::vector<pollfd> fds;
    fds.push_back({signal_fd_, POLLIN, 0});
    for (const ServedBox &b : boxes_) fds.push_back({b.listen_fd, POLLIN, 0});
    const size_t console_index = fds.size();
    if (console_) fds.push_back({STDIN_FILENO, POLLIN, 0});
    // With a trace, its lines are printed as they come (every 50 ms); so
    // are the controller's events with --vmc-view.
    const bool tracing = machine_ && (options_.machine.trace || options_.vmc_view);
    for (;;) {
        const int n = ::poll(fds.data(), fds.size(), tracing ? 50 : 1000);
        if (tracing) print_trace();
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "vendbox: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            signalfd_siginfo info;
            if (::read(signal_fd_, &info, sizeof info) > 0) {
                if (info.ssi_signo != SIGUSR1) break;
                print_answers();
            }
        }
        reap();  // finished connections do not count against the limit
        for (size_t i = 1; n > 0 && i < console_index; ++i)
            if (fds[i].revents & POLLIN) accept_on(boxes_[i - 1]);
        if (console_ && n > 0 && fds[console_index].revents != 0) {
            read_console();
            if (!console_) fds.pop_back();  // end of input: the boxes serve on
        }
    }
    stop();
    return 0;
}

void Server::print_trace() {
    const auto lines = machine_->take_trace();
    for (const TraceLine &l : lines) std::printf("%s\n", format_trace_line(l).c_str());
    if (!lines.empty()) std::fflush(stdout);
    if (options_.vmc_view) print_vmc_view();
}

// One line typed on the terminal: "box N REQUEST" for box N's machine,
// else box 1's.
std::string Server::console_request(const std::string &line) {
    control::MachineControl *target = boxes_[0].control.get();
    std::string request = line;
    const size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line.compare(start, 4, "box ") == 0) {
        const size_t number_at = line.find_first_not_of(" \t", start + 4);
        const size_t number_end = line.find_first_of(" \t", number_at);
        uint64_t n = 0;
        if (number_at == std::string::npos ||
            !control::parse_number(line.substr(number_at, number_end - number_at), &n))
            return "error: box wants a box number\n";
        if (n == 0 || n > boxes_.size() || !boxes_[n - 1].control)
            return "error: box " + std::to_string(n) + " has no simulated machine\n";
        target = boxes_[n - 1].control.get();
        request = number_end == std::string::npos ? "" : line.substr(number_end);
    }
    return target->execute(request);
}

// Control requests typed on the terminal, answered as on the socket.
void Server::read_console() {
    char buffer[1024];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
        if (n < 0 && errno == EINTR) return;
        console_ = false;
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
            // An over-long line is still answered once, as too long.
            if (console_line_.size() <= control::kMaxRequestLine + 1) console_line_ += buffer[i];
            continue;
        }
        const std::string response = console_request(console_line_);
        console_line_.clear();
        std::fputs(response.c_str(), stdout);
    }
    std::fflush(stdout);
}

// The controller's events, and one line of what it sees whenever that
// changes: for programs that show the controller's side (Coinpad's
// --emulate), which would otherwise have to redo its bookkeeping from the
// trace.
void Server::print_vmc_view() {
    VmcPeer *vmc = machine_->vmc();
    if (!vmc) return;
    control::MachineControl *control = boxes_[0].control.get();
    const auto events = control ? control->take_vmc_events() : vmc->take_events();
    for (const VmcEvent &e : events) std::printf("controller: %s\n", e.text.c_str());
    const VmcSnapshot s = vmc->snapshot();
    std::string credit = std::to_string(s.credit < 0 ? -s.credit : s.credit);
    if (s.decimals > 0 && s.decimals < 10) {
        if (credit.size() <= s.decimals) credit.insert(0, s.decimals + 1 - credit.size(), '0');
        credit.insert(credit.size() - s.decimals, ".");
    }
    std::string view = "controller sees: credit " + std::string(s.credit < 0 ? "-" : "") + credit;
    if (const VmcDeviceView *d = s.device(mdb::kChanger)) {
        view += ", changer ";
        view += d->online ? vmc_stage_name(d->stage) : "offline";
        view += ", tubes";
        for (uint8_t count : d->tube_counts) view += " " + std::to_string(count);
        if (!d->last_poll.empty()) {
            view += ", last status";
            char hex[4];
            for (uint8_t b : d->last_poll) {
                std::snprintf(hex, sizeof hex, " %02X", b);
                view += hex;
            }
        }
    }
    const bool changed = view != last_view_;
    if (changed) {
        std::printf("%s\n", view.c_str());
        last_view_ = view;
    }
    if (changed || !events.empty()) std::fflush(stdout);
}

// One line per box whose machine has a controller.
void Server::print_answers() {
    for (ServedBox &b : boxes_) {
        VmcPeer *vmc = b.machine ? b.machine->vmc() : nullptr;
        if (!vmc) continue;
        b.answers.add(vmc->exchanges());
        std::printf("%s\n", answer_report_line(b.number, b.answers, vmc->snapshot()).c_str());
    }
    std::fflush(stdout);
}

void Server::stop() {
    for (ServedBox &b : boxes_) {
        b.control_server.reset();  // before the machine it drives
        b.control.reset();
        if (b.control_fd >= 0) {  // made, never served (the start failed)
            ::close(b.control_fd);
            ::unlink(b.control_path.c_str());
            b.control_fd = -1;
        }
    }
    if (machine_) {
        if (options_.machine.trace || options_.vmc_view) print_trace();
        const std::string pcap_error = machine_->pcap_error();
        if (!pcap_error.empty()) std::fprintf(stderr, "vendbox: capture: %s\n", pcap_error.c_str());
        machine_ = nullptr;
    }
    for (ServedBox &b : boxes_) b.machine.reset();
    for (ServedBox &b : boxes_) {
        if (b.listen_fd < 0) continue;
        ::close(b.listen_fd);
        ::unlink(b.path.c_str());
        b.listen_fd = -1;
    }
    for (ServedBox &b : boxes_)
        if (b.box) b.box->unplug();
    for (auto &c : connections_) ::shutdown(c->fd, SHUT_RDWR);
    for (auto &c : connections_) {
        c->thread.join();
        ::close(c->fd);
    }
    connections_.clear();
    boxes_.clear();
}

}  // namespace

int run_serve_command(int argc, char **argv) {
    Options options;
    if (const int code = parse_options(argc, argv, &options); code != 0) return code < 0 ? 0 : code;

    // SIGINT and SIGTERM (stop) and SIGUSR1 (report) are taken from the
    // signalfd by the main loop; they are blocked before any thread starts,
    // so that every thread inherits the mask.  A client that goes away must
    // not kill us with SIGPIPE.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return 1;
    ::signal(SIGPIPE, SIG_IGN);
    const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        std::fprintf(stderr, "vendbox: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    int code;
    {
        Server server(options, signal_fd);
        code = server.run();
    }
    ::close(signal_fd);
    return code;
}

}  // namespace vendlink::sim
