// The terminal of an interactive subcommand: single keys without Enter,
// and an end on Ctrl-C, SIGTERM or a hang-up, with the terminal always
// put back as it was.  Works on a pipe as well (then keys arrive as
// lines are written to it, and nothing is switched).
#pragma once

#include <chrono>
#include <string>

namespace vendlink::tools {

class Terminal {
public:
    Terminal();  // switches stdin to single keys when it is a terminal
    ~Terminal();  // restores it
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // Waits up to `wait` for a key.  Returns the key (0 to 255), kNone
    // when none came, kEnd when the program should end (a stop signal, or
    // the end of input).
    static constexpr int kNone = -1, kEnd = -2;
    int key(std::chrono::milliseconds wait);

    // Prints one line (adds the line end the terminal's mode needs).
    void line(const std::string &text);

    bool interactive() const { return raw_; }

private:
    bool raw_ = false;
    bool eof_ = false;
    int signal_fd_ = -1;
};

}  // namespace vendlink::tools
