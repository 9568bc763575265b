// Runs tests/lifecycle/master_driver.cpp as a second client process and
// talks to it line by line (see that file for its commands).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace vendlink {

// A driver process and the pipes to it.
class MasterDriver {
public:
    // `table`: the atom table; `runtime_dir`: use that vendbox folder's
    // boxes instead of scripted ones.
    explicit MasterDriver(const std::string &table, const std::string &runtime_dir = "") {
        int to[2], from[2];
        // Close-on-exec, so that a second driver does not inherit this
        // one's pipes (its stdin would then never see the end of input).
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from[1], 1);
        posix_spawn_file_actions_addclose(&actions, to[1]);
        posix_spawn_file_actions_addclose(&actions, from[0]);
        std::string path = MASTER_DRIVER_PATH;
        std::vector<char *> args = {path.data(), const_cast<char *>(table.c_str())};
        if (!runtime_dir.empty()) args.push_back(const_cast<char *>(runtime_dir.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(to[0]);
        close(from[1]);
        in_ = fdopen(to[1], "w");
        out_ = fdopen(from[0], "r");
    }
    ~MasterDriver() {
        if (in_) fclose(in_);
        if (out_) fclose(out_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    bool ok() const { return pid_ > 0 && in_ && out_; }
    // Sends one command line; returns the answer line (without its tag).
    std::string ask_text(const std::string &line) {
        std::fprintf(in_, "%s\n", line.c_str());
        std::fflush(in_);
        char buffer[1024];
        if (!std::fgets(buffer, sizeof buffer, out_) || !buffer[0]) return "";
        return buffer + 1;
    }
    // Sends one command line; returns the answer's numbers.
    std::vector<long long> ask(const std::string &line) {
        std::vector<long long> numbers;
        std::istringstream answer(ask_text(line));
        for (long long n; answer >> n;) numbers.push_back(n);
        return numbers;
    }

private:
    pid_t pid_ = -1;
    FILE *in_ = nullptr;
    FILE *out_ = nullptr;
};

}  // namespace vendlink
