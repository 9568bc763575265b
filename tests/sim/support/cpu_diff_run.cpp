/*
 * Runs assembled programs in three simulators and collects each one's final State. run_core loads
 * the image into an in-process Cpu, runs it to a breakpoint at the stop address and reads IRAM,
 * the compared SFRs and the XDATA page. run_vendbox and run_ucsim write the image as Intel HEX
 * into a TempDir, run an external tool through the shell and parse its text output. run_ucsim
 * splits the jobs among several s51 processes on threads; each process runs a command script that
 * loads, resets, runs and dumps every job in turn, and the log is read back into States in job
 * order.
 */
#include "cpu_diff_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "sim/mcs51/cpu.h"

namespace vendlink::sim::cpu_diff {

namespace {

// A private folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cpu_diff_XXXXXX";
        // mkdtemp fills in the XXXXXX in place; on failure path_ stays empty, so ok() is false and
        // the destructor removes nothing.
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    bool ok() const { return !path_.empty(); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    // False when the file could not be opened or the write failed.
    return static_cast<bool>(f);
}

std::string read_file(const std::string &path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs a shell command line; the exit status, or -1.
int run_shell(const std::string &command) {
    const int rc = std::system(command.c_str());
    // A command ended by a signal also counts as -1, as does a failure to start the shell.
    if (rc == -1 || !WIFEXITED(rc)) return -1;
    return WEXITSTATUS(rc);
}

// "0x00a0 12 34 ..." (an s51 dump line, any prompt before it): the address
// and up to 16 two-digit hex bytes.  False for any other line.
bool parse_dump_line(const std::string &line, unsigned *addr, std::vector<uint8_t> *bytes) {
    size_t p = line.find("0x");
    if (p == std::string::npos) return false;
    // Only a prompt ("0> ") may come before the address.
    for (size_t k = 0; k < p; ++k)
        if (!std::isdigit(static_cast<unsigned char>(line[k])) && line[k] != '>' && line[k] != ' ')
            return false;
    char *end = nullptr;
    *addr = static_cast<unsigned>(std::strtoul(line.c_str() + p + 2, &end, 16));
    if (end == line.c_str() + p + 2) return false;
    bytes->clear();
    const char *s = end;
    // Each byte must be a space and two hex digits followed by a space or the end, so "0x00a0 12
    // 34" gives address 0xA0 and bytes 0x12, 0x34, while a wider token stops the scan.
    while (bytes->size() < 16 && s[0] == ' ' && std::isxdigit(static_cast<unsigned char>(s[1])) &&
           std::isxdigit(static_cast<unsigned char>(s[2])) && (s[3] == ' ' || s[3] == '\0')) {
        bytes->push_back(
            static_cast<uint8_t>(std::strtoul(std::string(s + 1, 2).c_str(), nullptr, 16)));
        s += 3;
    }
    return !bytes->empty();
}

// The log of a batch: per job a "Stop at 0x..." line, then the dumps of
// IRAM 0x00-0xFF, SFR 0x80-0xFF and the XDATA page, in that order.
std::vector<State> parse_ucsim_log(const std::string &log, size_t jobs) {
    std::vector<State> out(jobs);
    // Every job starts with this note, so a job whose output is missing or cut short keeps it.
    for (State &s : out) s.note = "s51 gave no result (it did not stop, or it stopped early)";
    std::istringstream in(log);
    std::string line;
    int job = -1;
    unsigned got = 0;  // bytes of the current job's dumps
    uint8_t sfrs[128] = {};
    while (std::getline(in, line)) {
        const size_t stop = line.find("Stop at 0x");
        if (stop != std::string::npos) {
            // Each "Stop at" line starts the next job; a stop beyond the job count ends the parse.
            if (++job >= static_cast<int>(jobs)) break;
            out[static_cast<size_t>(job)].pc =
                static_cast<uint16_t>(std::strtoul(line.c_str() + stop + 10, nullptr, 16));
            got = 0;
            continue;
        }
        unsigned addr = 0;
        std::vector<uint8_t> bytes;
        // got counts the job's dump bytes: 256 of IRAM, 128 of SFRs, 256 of XDATA, 640 in all;
        // later lines for the job are ignored.
        if (job < 0 || got >= 640 || !parse_dump_line(line, &addr, &bytes)) continue;
        State &s = out[static_cast<size_t>(job)];
        for (uint8_t v : bytes) {
            if (got < 256)
                s.iram[got] = v;
            else if (got < 384)
                sfrs[got - 256] = v;
            else if (got < 640)
                s.xram[got - 384] = v;
            ++got;
        }
        // A job counts as stopped only once all three dumps are complete. SFRs are indexed by
        // address minus 0x80, e.g. ACC 0xE0 at 0x60.
        if (got == 640) {
            s.a = sfrs[0xE0 - 0x80];
            s.b = sfrs[0xF0 - 0x80];
            s.psw = sfrs[0xD0 - 0x80];
            s.sp = sfrs[0x81 - 0x80];
            s.dpl = sfrs[0x82 - 0x80];
            s.dph = sfrs[0x83 - 0x80];
            s.dpl1 = sfrs[0x84 - 0x80];
            s.dph1 = sfrs[0x85 - 0x80];
            s.stopped = true;
            s.note.clear();
        }
    }
    return out;
}

}  // namespace

State run_core(const Job &job) {
    auto cpu = std::make_unique<Cpu>();
    std::memcpy(cpu->memory(), job.image.code.data(), job.image.code.size());
    cpu->reset();
    // The breakpoint at the final SJMP $ stops the run there; otherwise it ends after kMaxCycles
    // machine cycles' worth of clocks.
    cpu->set_breakpoint(job.image.stop);
    cpu->run(kMaxCycles * kClocksPerCycle);
    State s;
    s.pc = cpu->pc();
    s.stopped = s.pc == job.image.stop;
    if (!s.stopped) s.note = "the core did not reach the final SJMP $";
    std::memcpy(s.iram.data(), cpu->iram(), 256);
    s.a = cpu->read_sfr(sfr::ACC);
    s.b = cpu->read_sfr(sfr::B);
    s.psw = cpu->read_sfr(sfr::PSW);
    s.sp = cpu->read_sfr(sfr::SP);
    s.dpl = cpu->read_sfr(sfr::DPL0);
    s.dph = cpu->read_sfr(sfr::DPH0);
    s.dpl1 = cpu->read_sfr(sfr::DPL1);
    s.dph1 = cpu->read_sfr(sfr::DPH1);
    // The XDATA page is read from the same memory() buffer the code was copied into, at xram_page
    // * 256.
    std::memcpy(s.xram.data(), cpu->memory() + job.xram_page * 256, 256);
    return s;
}

bool run_vendbox(const std::string &vendbox, const Job &job, std::array<uint8_t, 256> *iram,
                 std::string *error) {
    TempDir dir;
    if (!dir.ok() || !write_file(dir.file("p.ihx"), to_ihex(job.image))) {
        *error = "cannot write a temporary file";
        return false;
    }
    char args[96];
    std::snprintf(args, sizeof args, " cpu --stop-at 0x%04X --max-cycles %llu ", job.image.stop,
                  static_cast<unsigned long long>(kMaxCycles));
    // Every path is single-quoted in the shell line, and both stdout and stderr go to one file, so
    // a failure report can quote all of it.
    const int rc = run_shell("'" + vendbox + "'" + args + "'" + dir.file("p.ihx") + "' > '" +
                             dir.file("out") + "' 2>&1");
    const std::string out = read_file(dir.file("out"));
    if (rc != 0) {
        *error = "vendbox cpu exited with " + std::to_string(rc) + ":\n" + out;
        return false;
    }
    // The leading newline means the iram line is never looked for at the very start of the output.
    const size_t at = out.find("\niram ");
    if (at == std::string::npos) {
        *error = "no iram line in:\n" + out;
        return false;
    }
    // The 256 bytes follow "iram " as two-character hex tokens separated by white space.
    std::istringstream in(out.substr(at + 6));
    for (uint8_t &v : *iram) {
        std::string hex;
        if (!(in >> hex) || hex.size() != 2) {
            *error = "short iram line in:\n" + out;
            return false;
        }
        v = static_cast<uint8_t>(std::strtoul(hex.c_str(), nullptr, 16));
    }
    return true;
}

bool ucsim_available() {
    const char *path = std::getenv("PATH");
    if (!path) return false;
    std::istringstream dirs(path);
    std::string dir;
    // Looks for an executable s51 in each PATH entry, skipping empty entries.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/s51").c_str(), X_OK) == 0) return true;
    return false;
}

namespace {

std::vector<State> run_ucsim_process(const std::vector<Job> &jobs) {
    TempDir dir;
    std::string cmds;
    char line[160];
    for (size_t n = 0; n < jobs.size(); ++n) {
        const std::string file = dir.file("p" + std::to_string(n) + ".ihx");
        if (!dir.ok() || !write_file(file, to_ihex(jobs[n].image))) {
            std::vector<State> none(jobs.size());
            for (State &s : none) s.note = "cannot write a temporary file";
            return none;
        }
        const unsigned page = jobs[n].xram_page * 256u;
        cmds += "file \"" + file + "\"\nreset\n";
        // One run/dump group per job, after loading and resetting; dumps print 16 bytes per line,
        // which is what parse_dump_line takes.
        std::snprintf(line, sizeof line,
                      "run 0 0x%04x\ndump /h iram 0 0xff 16\ndump /h sfr 0x80 0xff 16\n"
                      "dump /h xram 0x%04x 0x%04x 16\n",
                      jobs[n].image.stop, page, page + 255);
        cmds += line;
    }
    cmds += "quit\n";
    if (!write_file(dir.file("cmds"), cmds)) return std::vector<State>(jobs.size());
    // A program that never reaches its stop address would keep s51 running:
    // the time-out ends it (the jobs after it then have no result).
    const unsigned seconds = 20 + static_cast<unsigned>(jobs.size() / 10);
    run_shell("timeout -k 5 " + std::to_string(seconds) + " s51 -t DS320 -X 48M -b -C '" +
              dir.file("cmds") + "' < /dev/null > '" + dir.file("log") + "' 2>&1");
    return parse_ucsim_log(read_file(dir.file("log")), jobs.size());
}

}  // namespace

std::vector<State> run_ucsim(const std::vector<Job> &jobs) {
    // s51 spends most of a program's time waiting in its command loop, not
    // computing, so a few processes side by side finish a batch sooner
    // without taking much more of the processors.
    const size_t processes = std::min<size_t>(kUcsimProcesses, (jobs.size() + 29) / 30);
    if (processes <= 1) return run_ucsim_process(jobs);
    std::vector<std::vector<Job>> parts(processes);
    // k * processes / size gives contiguous shares in job order: 70 jobs over 3 processes go 24,
    // 23 and 23, so concatenating the results in part order restores the job order.
    for (size_t k = 0; k < jobs.size(); ++k) parts[k * processes / jobs.size()].push_back(jobs[k]);
    std::vector<std::vector<State>> results(processes);
    std::vector<std::thread> threads;
    for (size_t p = 0; p < processes; ++p)
        threads.emplace_back([&, p] { results[p] = run_ucsim_process(parts[p]); });
    for (std::thread &t : threads) t.join();
    std::vector<State> out;
    for (const std::vector<State> &r : results) out.insert(out.end(), r.begin(), r.end());
    return out;
}

}  // namespace vendlink::sim::cpu_diff
