// Four emulated boxes at once: `vendbox --boxes 4 --each-box --vmc
// changer` as a child process, a simulated controller on each box polling
// the box's changer side every 100 ms, and one client process per box (a
// child of this program) that loads the firmware through the library, as
// any client does, and runs the coin changer role on its box.  Measures
// the CPU of the whole vendbox process from /proc/<pid>/stat over
// one-second windows, first with all four roles idle, then with a coin
// queued on every box all the time (each POLL carries one, and each coin
// brings a TUBE STATUS); and counts the answers the controllers missed in
// each phase (vendbox's SIGUSR1 report, sim/vendbox/answer_tally.h).
//
//   bench_four_boxes [seconds per phase] [boxes]
//     (default 20 s and 4 boxes; 1 s for a smoke run; fewer boxes to
//     compare on the same machine at the same time)
//
// Exit status 0 when it ran (goals met or not: it says which), 1 when it
// could not run; a build without a firmware image has nothing to measure.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "device/module_resource.h"
#include "device/socket_backend.h"
#include "device/usb_registry.h"
#include "support/own_atom_table.h"
#include "support/records.h"
#include "vendlink.h"

extern char **environ;

using namespace vendlink;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Four by default; fewer (a second argument) to compare on the same
// machine at the same time.
unsigned g_boxes = 4;

std::string vendbox_path() {
#ifdef VENDBOX_PATH
    return VENDBOX_PATH;
#else
    return "";
#endif
}

// Lines from a descriptor, with a time limit.
class LineReader {
public:
    explicit LineReader(int fd = -1) : fd_(fd) {}
    int fd() const { return fd_; }
    // The next line; empty when the writer ended or `limit` passed.
    std::string line(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left <= 0ms) return "";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

// ---- a client process: the coin changer role on one box ----

// Runs in a child forked before this program started any thread.  Loads
// the firmware into box `index` and runs the role; reports "ready <the
// box's key>" (or why not) on `reports`, then follows the commands on `commands`: 'b'
// keeps a coin queued all the time, 'i' stops adding coins, 'q' ends the
// role and reports "done <coins handed to the role>".
[[noreturn]] void run_role(const std::string &dir, unsigned index, int commands, int reports) {
    usb::set_runtime_dir_for_testing(dir);
    usb::install_backends({usb::make_socket_backend()});
    auto report = [&](const std::string &text) {
        const std::string l = text + "\n";
        return ::write(reports, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    };
    const auto end = Clock::now() + 60s;
    while (usb::list_boxes().size() < g_boxes && Clock::now() < end)
        std::this_thread::sleep_for(50ms);
    if (DownloadTarget(index, 25) != 1) {
        report("the firmware did not start: error " + std::to_string(EngineGetLastError()));
        ::_exit(1);
    }
    const MASTER_ACCEPTOR_CONFIG c = vendlink::test::panel_record(index);
    if (MasterAcceptorCreate(&c) != 1) {
        report("the changer role did not start: error " + std::to_string(EngineGetLastError()));
        ::_exit(1);
    }
    usb::DeviceInfo where;
    report(std::string("ready ") + (usb::resolve_index(index, &where) ? where.key : "?"));
    bool busy = false;
    uint64_t coins = 0;
    for (;;) {
        pollfd p{commands, POLLIN, 0};
        // Busy: a coin whenever the role's queue takes one, else a short
        // wait for the next POLL to take one.
        if (::poll(&p, 1, busy ? 0 : -1) > 0) {
            char command = 0;
            if (::read(commands, &command, 1) != 1 || command == 'q') break;
            busy = command == 'b';
            continue;
        }
        if (MasterAcceptorDeposit(0, 0) == 1)
            ++coins;
        else
            std::this_thread::sleep_for(10ms);
    }
    const bool stopped = MasterAcceptorDestroy() == 1;
    report((stopped ? "done " : "not stopped ") + std::to_string(coins));
    ::_exit(stopped ? 0 : 1);
}

struct Role {
    pid_t pid = -1;
    int commands = -1;
    LineReader reports;
};

// Starts the role of box `index + 1` as roles[index].
bool start_role(const std::string &dir, unsigned index, std::vector<Role> &roles) {
    Role *role = &roles[index];
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return false;
    role->pid = ::fork();
    if (role->pid < 0) return false;
    if (role->pid == 0) {
        // It goes with this program, and holds no other role's pipes: a
        // role whose program has gone sees its command pipe end.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() == 1) ::_exit(1);
        for (unsigned i = 0; i < index; ++i) {
            ::close(roles[i].commands);
            ::close(roles[i].reports.fd());
        }
        ::close(to[1]);
        ::close(from[0]);
        run_role(dir, index, to[0], from[1]);
    }
    ::close(to[0]);
    ::close(from[1]);
    role->commands = to[1];
    role->reports = LineReader(from[0]);
    return true;
}

void tell(const std::vector<Role> &roles, char command) {
    for (const Role &r : roles)
        if (::write(r.commands, &command, 1) != 1) std::fprintf(stderr, "a role went away\n");
}

// ---- vendbox ----

struct Vendbox {
    pid_t pid = -1;
    LineReader out;

    bool start(const std::string &dir) {
        const std::string path = vendbox_path();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<std::string> args = {path,    "--boxes", std::to_string(g_boxes), "--each-box",
                                         "--vmc", "changer", "--runtime-dir",         dir};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int r = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = LineReader(fds[0]);
        if (r != 0) pid = -1;
        return r == 0;
    }

    // CPU time (user + system) of the whole process so far, in seconds.
    double cpu_seconds() const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(f, stat);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) return -1;
        // After the name: state (field 3) ... utime (14), stime (15).
        std::istringstream in(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
            if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
};

// One box's line of vendbox's report.
struct Answers {
    bool seen = false;
    uint64_t commands = 0, held = 0, missed = 0, unanswered = 0, broken = 0, bad_checksum = 0,
             late = 0, nak = 0, offline = 0;
    int64_t credit = 0;
    bool ready = false;    // the controller has the changer set up
    bool overrun = false;  // vendbox could not count everything
};

bool parse_answers(const std::string &line, unsigned *box, Answers *a) {
    char ready[64] = {};
    const int n = std::sscanf(line.c_str(),
                              "box %u answers: commands %" SCNu64 ", held %" SCNu64
                              ", missed %" SCNu64 " (unanswered %" SCNu64 ", broken %" SCNu64
                              ", bad checksum %" SCNu64 ", late %" SCNu64 ", NAK %" SCNu64
                              "), offline %" SCNu64 ", credit %" SCNd64 ", ready %63[a-z,]",
                              box, &a->commands, &a->held, &a->missed, &a->unanswered, &a->broken,
                              &a->bad_checksum, &a->late, &a->nak, &a->offline, &a->credit, ready);
    if (n != 12) return false;
    a->seen = true;
    a->ready = std::strstr(ready, "changer") != nullptr;
    a->overrun = line.find("uncounted") != std::string::npos;
    return true;
}

// Asks vendbox for its report and reads one line per box.
bool report(Vendbox &v, std::vector<Answers> *all) {
    all->assign(g_boxes, Answers{});
    if (::kill(v.pid, SIGUSR1) != 0) return false;
    for (unsigned got = 0; got < g_boxes;) {
        const std::string l = v.out.line(10s);
        if (l.empty()) return false;
        unsigned box = 0;
        Answers a;
        if (!parse_answers(l, &box, &a) || box < 1 || box > g_boxes) continue;
        (*all)[box - 1] = a;
        ++got;
    }
    return true;
}

struct Phase {
    std::vector<double> shares;  // % of one core per window
    double mean = 0;             // over the whole phase
    std::vector<Answers> before, after;
};

bool measure(Vendbox &v, int seconds, Phase *p) {
    if (!report(v, &p->before)) return false;
    const double c0 = v.cpu_seconds(), w0 = bench::wall_seconds();
    double c = c0, w = w0;
    for (int i = 0; i < seconds; ++i) {
        std::this_thread::sleep_for(1s);
        const double c1 = v.cpu_seconds(), w1 = bench::wall_seconds();
        p->shares.push_back(100.0 * (c1 - c) / (w1 - w));
        c = c1;
        w = w1;
    }
    p->mean = 100.0 * (c - c0) / (w - w0);
    return report(v, &p->after);
}

void print_phase(const char *name, const Phase &p, int seconds) {
    Answers d;
    std::vector<uint64_t> coins(g_boxes);
    bool overrun = false;
    for (unsigned b = 0; b < g_boxes; ++b) {
        const Answers &x = p.before[b], &y = p.after[b];
        d.commands += y.commands - x.commands;
        d.held += y.held - x.held;
        d.missed += y.missed - x.missed;
        d.unanswered += y.unanswered - x.unanswered;
        d.broken += y.broken - x.broken;
        d.bad_checksum += y.bad_checksum - x.bad_checksum;
        d.late += y.late - x.late;
        d.nak += y.nak - x.nak;
        d.offline += y.offline - x.offline;
        coins[b] = static_cast<uint64_t>((y.credit - x.credit) / 10);  // coin type 0: 0.10
        overrun = overrun || y.overrun;
    }
    std::printf("  %s: CPU median %.2f %%, max %.2f %%, mean %.2f %% over %d windows\n", name,
                bench::percentile(p.shares, 0.5), bench::percentile(p.shares, 1.0), p.mean,
                seconds);
    std::printf("        commands %" PRIu64 " (%.1f/s), held by design %" PRIu64 ", missed %" PRIu64
                " (unanswered %" PRIu64 ", broken %" PRIu64 ", bad checksum %" PRIu64
                ", late %" PRIu64 ", NAK %" PRIu64 "), offline %" PRIu64 "%s\n",
                d.commands, static_cast<double>(d.commands) / seconds, d.held, d.missed,
                d.unanswered, d.broken, d.bad_checksum, d.late, d.nak, d.offline,
                overrun ? " (some exchanges went uncounted)" : "");
    std::printf("        coins credited per box:");
    for (uint64_t c : coins) std::printf(" %" PRIu64, c);
    std::printf(" (%.1f/s per box)\n",
                static_cast<double>(std::accumulate(coins.begin(), coins.end(), uint64_t{0})) /
                    g_boxes / seconds);
}

uint64_t missed(const Phase &p) {
    uint64_t m = 0;
    for (unsigned b = 0; b < g_boxes; ++b) m += p.after[b].missed - p.before[b].missed;
    return m;
}

int run(int seconds, const std::string &dir) {
    Vendbox vendbox;
    if (!vendbox.start(dir)) {
        std::fprintf(stderr, "cannot start %s\n", vendbox_path().c_str());
        return 1;
    }
    struct Stop {
        Vendbox &v;
        ~Stop() {
            if (v.pid > 0) {
                ::kill(v.pid, SIGKILL);
                ::waitpid(v.pid, nullptr, 0);
            }
        }
    } stop{vendbox};
    for (unsigned n = 1; n <= g_boxes; ++n) {
        const std::string l = vendbox.out.line(30s);
        if (!l.starts_with("box " + std::to_string(n) + ": socket ")) {
            std::fprintf(stderr, "vendbox did not announce box %u (got '%s')\n", n, l.c_str());
            return 1;
        }
    }

    // The roles, one process each; forked while this process has no
    // thread but its own.
    std::vector<Role> roles(g_boxes);
    struct EndRoles {
        std::vector<Role> &roles;
        ~EndRoles() {
            for (Role &r : roles) {
                if (r.pid > 0) {
                    ::kill(r.pid, SIGKILL);
                    ::waitpid(r.pid, nullptr, 0);
                }
                if (r.commands >= 0) ::close(r.commands);
                if (r.reports.fd() >= 0) ::close(r.reports.fd());
            }
        }
    } end_roles{roles};
    for (unsigned i = 0; i < g_boxes; ++i) {
        if (!start_role(dir, i, roles)) {
            std::fprintf(stderr, "cannot start the role process of box %u\n", i + 1);
            return 1;
        }
    }
    for (unsigned i = 0; i < g_boxes; ++i) {
        const std::string l = roles[i].reports.line(120s);
        if (!l.starts_with("ready")) {
            std::fprintf(stderr, "box %u: %s\n", i + 1, l.empty() ? "no answer" : l.c_str());
            return 1;
        }
    }
    // Every controller has its changer set up: from here on nothing is
    // held but TUBE STATUS after a coin.
    std::vector<Answers> now(g_boxes);
    const auto end = Clock::now() + 60s;
    for (;;) {
        if (!report(vendbox, &now)) {
            std::fprintf(stderr, "vendbox did not report its answers\n");
            return 1;
        }
        bool all = true;
        for (const Answers &a : now) all = all && a.ready;
        if (all) break;
        if (Clock::now() > end) {
            std::fprintf(stderr, "the controllers did not set every changer up:");
            for (unsigned b = 0; b < g_boxes; ++b)
                std::fprintf(stderr, " box %u %s (%" PRIu64 " commands, %" PRIu64 " missed);",
                             b + 1, now[b].ready ? "ready" : "not ready", now[b].commands,
                             now[b].missed);
            std::fprintf(stderr, "\n");
            return 1;
        }
        std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(1s);

    Phase idle, busy;
    if (!measure(vendbox, seconds, &idle)) return 1;
    tell(roles, 'b');
    std::this_thread::sleep_for(1s);  // the queues fill
    if (!measure(vendbox, seconds, &busy)) return 1;
    tell(roles, 'q');
    uint64_t handed = 0;
    for (unsigned i = 0; i < g_boxes; ++i) {
        const std::string l = roles[i].reports.line(30s);
        int status = -1;
        ::waitpid(roles[i].pid, &status, 0);
        roles[i].pid = -1;
        if (!l.starts_with("done ") || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "box %u: the role did not end cleanly (%s)\n", i + 1, l.c_str());
            return 1;
        }
        handed += std::strtoull(l.c_str() + 5, nullptr, 10);
    }
    ::kill(vendbox.pid, SIGTERM);
    int status = -1;
    ::waitpid(vendbox.pid, &status, 0);
    vendbox.pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "vendbox ended with status %d\n", status);
        return 1;
    }

    std::printf(
        "%u emulated boxes in one vendbox, the coin changer role on each (one client "
        "process per box),\na simulated controller on each polling every 100 ms; CPU of "
        "the vendbox process, %% of one core,\none-second windows from /proc/<pid>/stat "
        "(%ld ticks/s)\n",
        g_boxes, ::sysconf(_SC_CLK_TCK));
    print_phase("idle", idle, seconds);
    print_phase("busy", busy, seconds);
    std::printf("  coins handed to the roles: %" PRIu64 "\n", handed);
    const double idle_median = bench::percentile(idle.shares, 0.5);
    const double busy_median = bench::percentile(busy.shares, 0.5);
    const uint64_t missed_answers = missed(idle) + missed(busy);
    std::printf("goals: idle under 5 %% (%s), busy under 25 %% (%s), no missed answer (%s)\n",
                idle_median < 5 ? "met" : "missed", busy_median < 25 ? "met" : "missed",
                missed_answers == 0 ? "met" : "missed");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    if (argc > 2) g_boxes = static_cast<unsigned>(std::clamp(std::atoi(argv[2]), 1, 32));
    if (vendbox_path().empty()) {
        std::printf("four boxes: no vendbox in this build\n");
        return 0;
    }
    if (find_module_resource(kFirmwareResourceType, kFirmwareResourceId).size() < 7168) {
        std::printf("four boxes: no firmware image in this build\n");
        return 0;
    }
    // The roles' atoms in a table of this run's (the children inherit it).
    const vendlink::test::OwnAtomTable atoms("vendlink-four-boxes-");
    char tmpl[] = "/tmp/vendlink-four-boxes-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = tmpl;
    const int code = run(seconds, root + "/rt");
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return code;
}
