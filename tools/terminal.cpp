#include "tools/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace vendlink::tools {
namespace {

termios g_saved;
bool g_saved_valid = false;

void restore_terminal() {
    if (g_saved_valid) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
}

}  // namespace

Terminal::Terminal() {
    // The stop signals come through a descriptor, so that the main loop
    // ends the role properly (Destroy) instead of dying with it running.
    // Blocked before any thread starts, so every thread inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &g_saved) == 0) {
        g_saved_valid = true;
        std::atexit(restore_terminal);
        termios raw = g_saved;
        // Keys one by one, no echo; Ctrl-C stays a signal; output as usual.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        raw_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
    }
}

Terminal::~Terminal() {
    if (raw_) restore_terminal();
    if (signal_fd_ >= 0) ::close(signal_fd_);
}

int Terminal::key(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {STDIN_FILENO, static_cast<short>(eof_ ? 0 : POLLIN), 0}};
    const int n = ::poll(fds, eof_ ? 1 : 2, static_cast<int>(wait.count()));
    if (n <= 0) return kNone;
    if (fds[0].revents & POLLIN) return kEnd;
    if (!eof_ && (fds[1].revents & (POLLIN | POLLHUP))) {
        unsigned char c;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got == 1) return c;
        // The end of piped input ends an interactive session only when it
        // was a terminal; a script's stdin may simply be empty.
        eof_ = true;
        return raw_ ? kEnd : kNone;
    }
    return kNone;
}

void Terminal::line(const std::string &text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace vendlink::tools
