// One thread per control socket waits in poll() on the socket, its
// connections and a stop; requests are short and answered at once (the
// peers take commands by posting them to their bus), so one thread serves
// every connection of the box.
#include "sim/vendbox/control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "device/socket_backend.h"
#include "sim/control/machine_control.h"
#include "sim/vendbox/unix_socket.h"

namespace vendlink::sim {

namespace {

// A user drives a machine with a few programs at once; more are refused.
constexpr size_t kMaxConnections = 16;
// A client that does not read its answers is dropped after this.
constexpr int kSendTimeoutSeconds = 2;

struct Client {
    int fd = -1;
    std::string pending;     // received, not yet a whole line
    bool discarding = false;  // inside an over-long line: drop up to its newline
};

bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Answers the whole lines that have come; false when the client is to go.
bool serve_input(Client &c, control::MachineControl &control) {
    char buffer[4096];
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    std::string_view in(buffer, static_cast<size_t>(n));
    while (!in.empty()) {
        const size_t newline = in.find('\n');
        const std::string_view part = in.substr(0, newline);
        if (c.discarding) {
            if (newline != std::string_view::npos) c.discarding = false;
        } else if (c.pending.size() + part.size() > control::kMaxRequestLine + 1) {
            // +1: a line may end in "\r\n".  Answer once, then skip to the
            // end of the line: one error per bad request.
            c.pending.clear();
            c.discarding = newline == std::string_view::npos;
            if (!send_all(c.fd, "error: request longer than " +
                                    std::to_string(control::kMaxRequestLine) + " characters\n"))
                return false;
        } else {
            c.pending.append(part);
            if (newline != std::string_view::npos) {
                const std::string response = control.execute(c.pending);
                c.pending.clear();
                if (!send_all(c.fd, response)) return false;
            }
        }
        if (newline == std::string_view::npos) break;
        in.remove_prefix(newline + 1);
    }
    return true;
}

}  // namespace

std::string control_socket_name(unsigned long pid, unsigned number) {
    return "ctl-" + std::to_string(pid) + "-" + std::to_string(number) + ".sock";
}

bool parse_control_socket_name(const std::string &name, unsigned long *pid, unsigned *number) {
    // The same form as a box socket's name, under another prefix.
    constexpr std::string_view kHead = "ctl-";
    if (!std::string_view(name).starts_with(kHead)) return false;
    return usb::parse_box_socket_name("box-" + name.substr(kHead.size()), pid, number);
}

struct ControlServer::Thread {
    std::thread thread;
};

ControlServer::ControlServer(int listen_fd, std::string path, control::MachineControl &control,
                             unsigned box, bool quiet)
    : listen_fd_(listen_fd),
      path_(std::move(path)),
      control_(control),
      box_(box),
      quiet_(quiet),
      wake_fd_(::eventfd(0, EFD_CLOEXEC)),
      thread_(std::make_unique<Thread>()) {
    thread_->thread = std::thread([this] { run(); });
}

ControlServer::~ControlServer() {
    const uint64_t one = 1;
    if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
        // Nothing to do: the thread then ends at its next wake-up.
    }
    if (thread_->thread.joinable()) thread_->thread.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ControlServer::run() {
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (const Client &c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        // Clients first: their index in fds is fixed until the accept below.
        std::vector<Client> staying;
        for (size_t i = 0; i < clients.size(); ++i) {
            Client &c = clients[i];
            const short ev = fds[i + 2].revents;
            if (ev != 0 && !serve_input(c, control_)) {
                ::close(c.fd);
                continue;
            }
            staying.push_back(std::move(c));
        }
        clients.swap(staying);
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            pid_t pid = 0;
            if (!peer_is_us(fd, &pid)) {
                if (!quiet_)
                    std::fprintf(stderr,
                                 "vendbox: dropped a control connection to box %u from another "
                                 "user\n",
                                 box_);
                ::close(fd);
                continue;
            }
            if (clients.size() >= kMaxConnections) {
                send_all(fd, "error: too many control connections\n");
                ::close(fd);
                continue;
            }
            const timeval timeout{kSendTimeoutSeconds, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            clients.push_back(Client{fd, {}, false});
        }
    }
    for (const Client &c : clients) ::close(c.fd);
}

}  // namespace vendlink::sim
