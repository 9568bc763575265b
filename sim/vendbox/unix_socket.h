// Unix sockets as vendbox makes and checks them: only this user can reach
// them, and a socket that exists always answers.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <string>

namespace vendlink::sim {

// Whether the connected process runs as this user; *pid: its process id.
bool peer_is_us(int fd, pid_t *pid);

// `path` as a socket address; false when it does not fit.
bool fill_address(const std::string &path, sockaddr_un *addr);

// A listening socket at `path`, mode 0600 from the moment it exists; -1
// (with a message on stderr) when it cannot be made.  Not while other
// threads run: it sets the umask for a moment.
int listen_at(const std::string &path);

}  // namespace vendlink::sim
