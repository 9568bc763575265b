/*
 * Drives one served box's simulated machine over its control socket. It finds the socket in the
 * runtime folder, either by the given pid or by the single live vendbox serving that box. It then
 * connects with 10-second send and receive timeouts. It sends one command built from the
 * arguments, or each line of standard input. For each request it prints the data lines until the
 * machine ends the answer with "ok" or "error: ...".
 */
#include "sim/vendbox/ctl_command.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "device/socket_backend.h"
#include "sim/control/machine_control.h"
#include "sim/vendbox/control_server.h"
#include "sim/vendbox/unix_socket.h"

namespace vendlink::sim {

namespace {

// The machine answers at once; a vendbox that does not is stuck.
constexpr int kAnswerTimeoutSeconds = 10;

// These values are also the process exit status that the usage text describes.
enum Exit { kOk = 0, kRefused = 1, kUsage = 2, kNoMachine = 3 };

int usage(const char *why) {
    if (why) std::fprintf(stderr, "vendbox ctl: %s\n", why);
    std::fprintf(stderr,
                 "usage: vendbox ctl [--box N] [--pid PID] [--runtime-dir DIR] [--json] "
                 "[COMMAND...]\n"
                 "  sends COMMAND to the simulated machine of box N (default 1); without\n"
                 "  COMMAND, each line of standard input.  'vendbox ctl help' lists commands.\n"
                 "  --pid PID   the vendbox process, when several serve box N\n"
                 "  --json      'state' as one JSON object\n"
                 "exit status: 0 done, 1 the machine refused a command, 2 usage, 3 no\n"
                 "vendbox serves box N with a simulated machine\n");
    return kUsage;
}

// Zero is refused, so --pid 0 cannot be given; pid 0 stays the "not given" value that find_socket
// tests.
bool number(const char *s, unsigned long max, unsigned long *out) {
    uint64_t v = 0;
    if (!s || !control::parse_number(s, &v) || v == 0 || v > max) return false;
    *out = v;
    return true;
}

// The control socket of box `box`: of process `pid`, or of the one vendbox
// that serves such a box.  Empty (with a message) when there is none.
std::string find_socket(const std::string &dir, unsigned box, unsigned long pid) {
    if (const char *why = usb::check_runtime_dir(dir)) {
        std::fprintf(stderr, "vendbox ctl: the runtime folder %s %s\n", dir.c_str(), why);
        return {};
    }
    // With an explicit pid the path is built without checking it; a missing socket shows up as a
    // connect failure.
    if (pid != 0) return dir + "/" + control_socket_name(pid, box);
    // A std::set drops duplicate pids and keeps them ascending for the list in the error message.
    std::set<unsigned long> pids;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d)) {
            unsigned long p = 0;
            unsigned n = 0;
            // kill with signal 0 only tests the process: sockets left by dead processes are
            // skipped, and so are processes that kill may not signal.
            if (parse_control_socket_name(e->d_name, &p, &n) && n == box &&
                ::kill(static_cast<pid_t>(p), 0) == 0)
                pids.insert(p);
        }
        ::closedir(d);
    }
    if (pids.empty()) {
        std::fprintf(stderr,
                     "vendbox ctl: no vendbox serves box %u with a simulated machine (looked in "
                     "%s)\n",
                     box, dir.c_str());
        return {};
    }
    // Several candidates are never guessed between; the user must pick one with --pid.
    if (pids.size() > 1) {
        std::string list;
        for (unsigned long p : pids) list += (list.empty() ? "" : ", ") + std::to_string(p);
        std::fprintf(stderr,
                     "vendbox ctl: several vendbox processes serve box %u (%s); say which with "
                     "--pid\n",
                     box, list.c_str());
        return {};
    }
    return dir + "/" + control_socket_name(*pids.begin(), box);
}

int connect_to(const std::string &path) {
    sockaddr_un addr;
    if (!fill_address(path, &addr)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A reply slower than this makes recv fail, read_line return false and the request end with
    // kNoMachine.
    const timeval timeout{kAnswerTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        // errno is kept across close so that the caller's strerror reports the connect error.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { ::close(fd_); }

    // Sends one request and prints its answer: data lines on stdout, an
    // error on stderr.  kOk, kRefused, or kNoMachine when the connection broke.
    int request(const std::string &line) {
        const std::string out = line + "\n";
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A short send
        // counts as failure.
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
            std::fprintf(stderr, "vendbox ctl: the machine went away\n");
            return kNoMachine;
        }
        for (;;) {
            std::string answer;
            if (!read_line(&answer)) {
                std::fprintf(stderr, "vendbox ctl: no answer from the machine\n");
                return kNoMachine;
            }
            if (answer == "ok") return kOk;
            // The 7 skipped characters are the "error: " prefix. Any other line is data and is
            // printed to stdout.
            if (answer.rfind("error: ", 0) == 0) {
                std::fprintf(stderr, "vendbox ctl: %s\n", answer.c_str() + 7);
                return kRefused;
            }
            std::printf("%s\n", answer.c_str());
        }
    }

private:
    // buffer_ keeps any bytes past the newline, so a later read_line call on this connection
    // starts from them.
    bool read_line(std::string *line) {
        for (;;) {
            const size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                *line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return true;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            // A return of 0 means the peer closed; a negative return here includes a receive
            // timeout.
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    const int fd_;
    std::string buffer_;
};

}  // namespace

int run_ctl_command(int argc, char **argv) {
    unsigned long box = 1, pid = 0;
    std::string dir;
    bool json = false;
    int i = 0;
    // Options are read only up to the first word without a leading '-'. Every word after it
    // belongs to the command, even one that starts with '-'.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--box") {
            if (!number(value, 32, &box)) return usage("--box wants a box number from 1 to 32");
            ++i;
        } else if (arg == "--pid") {
            if (!number(value, 0x7FFFFFFF, &pid)) return usage("--pid wants a process id");
            ++i;
        } else if (arg == "--runtime-dir") {
            if (!value) return usage("--runtime-dir wants a folder");
            dir = value;
            ++i;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(nullptr);
            return kOk;
        } else {
            return usage(("unknown option '" + arg + "'").c_str());
        }
    }
    std::string command;
    // The words are joined with single spaces: "set" "credit" "5" becomes "set credit 5".
    for (; i < argc; ++i) command += (command.empty() ? "" : " ") + std::string(argv[i]);
    // An embedded newline would reach the machine as two requests.
    if (command.find('\n') != std::string::npos) return usage("a command is one line");
    // --json changes only the exact command "state".
    if (json && command == "state") command += " json";

    if (dir.empty()) dir = usb::default_runtime_dir();
    const std::string path = find_socket(dir, static_cast<unsigned>(box), pid);
    // find_socket has already printed the reason.
    if (path.empty()) return kNoMachine;
    const int fd = connect_to(path);
    if (fd < 0) {
        std::fprintf(stderr, "vendbox ctl: cannot connect to %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return kNoMachine;
    }
    Connection connection(fd);
    if (!command.empty()) return connection.request(command);
    // A script on standard input: every line is sent; the result is the
    // worst of them.
    int result = kOk;
    std::string line;
    while (std::getline(std::cin, line)) {
        // Blank lines and lines starting with '#' are never sent.
        if (line.empty() || line[0] == '#') continue;
        if (json && line == "state") line += " json";
        const int r = connection.request(line);
        // Each answer is flushed, so output appears as the script goes rather than at exit.
        std::fflush(stdout);
        // A broken connection stops the script at once. A refusal is remembered and the script
        // goes on: answers ok, refused, ok end in exit 1.
        if (r == kNoMachine) return r;
        if (r != kOk) result = r;
    }
    return result;
}

}  // namespace vendlink::sim
