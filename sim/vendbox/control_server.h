// The control socket of one served box: `ctl-<pid>-<n>.sock` beside the
// box's own socket, in the same owner-only folder, speaking the line
// protocol of sim/control/machine_control.h (docs/control.md).
#pragma once

#include <memory>
#include <string>

namespace vendlink::sim {

namespace control {
class MachineControl;
}

// The control socket's name for box `number` of process `pid`, and
// reading it back (false for any other name).
std::string control_socket_name(unsigned long pid, unsigned number);
bool parse_control_socket_name(const std::string &name, unsigned long *pid, unsigned *number);

class ControlServer {
public:
    // Serves `control` on `listen_fd` (made by listen_at at `path`) from a
    // thread of its own until destroyed; takes the descriptor.
    ControlServer(int listen_fd, std::string path, control::MachineControl &control, unsigned box,
                  bool quiet);
    ~ControlServer();  // closes every connection, removes the socket
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    const std::string &path() const { return path_; }

private:
    void run();

    const int listen_fd_;
    const std::string path_;
    control::MachineControl &control_;
    const unsigned box_;
    const bool quiet_;
    int wake_fd_ = -1;  // an eventfd: the destructor's stop
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

}  // namespace vendlink::sim
