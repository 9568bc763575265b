#include "sim/vendbox/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vendlink::sim {

namespace {
constexpr int kListenBacklog = 64;
}  // namespace

bool peer_is_us(int fd, pid_t *pid) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
        peer.uid != geteuid())
        return false;
    *pid = peer.pid;
    return true;
}

bool fill_address(const std::string &path, sockaddr_un *addr) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A listening socket only this user can reach: mode 0600 from the moment it
// exists (the umask is set around bind; no other thread runs yet).  It is
// bound under a name no one looks for and renamed into place once it
// listens, so that a box socket that exists always answers: neither the
// library nor another vendbox clearing stale sockets can mistake it for a
// dead one.
int listen_at(const std::string &path) {
    const std::string staging = path + ".new";
    sockaddr_un addr;
    if (!fill_address(staging, &addr)) {
        std::fprintf(stderr, "vendbox: socket path too long: %s\n", path.c_str());
        return -1;
    }
    for (const std::string &p : {path, staging}) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        // Our own names: left behind by an earlier process with our pid.
        if (!S_ISSOCK(st.st_mode) || ::unlink(p.c_str()) != 0) {
            std::fprintf(stderr, "vendbox: %s is in the way\n", p.c_str());
            return -1;
        }
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "vendbox: socket: %s\n", std::strerror(errno));
        return -1;
    }
    const mode_t old = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int bind_errno = errno;
    ::umask(old);
    if (bound != 0 || ::chmod(staging.c_str(), 0600) != 0 || ::listen(fd, kListenBacklog) != 0 ||
        ::rename(staging.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "vendbox: cannot listen at %s: %s\n", path.c_str(),
                     std::strerror(bound != 0 ? bind_errno : errno));
        ::close(fd);
        if (bound == 0) ::unlink(staging.c_str());
        return -1;
    }
    return fd;
}

}  // namespace vendlink::sim
