// The command-line tool's answers to the usual troubles, run in this
// process next to a USB seam of the test's choosing: no box, a box the
// user may not open, a box another program holds, a box without firmware,
// a box that goes away while a role runs.  Each must end with its own exit
// code and a message that says what to do, and never hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/usb_registry.h"
#include "sim/support/machine_test.h"
#include "tools/box_check.h"
#include "tools/commands.h"

namespace vendlink::tools {
namespace {

using namespace std::chrono_literals;
using sim::test::eventually;

// stdout and stderr of this process into pipes, read as they come, so that
// a test can wait for a line while the command still runs.
class Captured {
public:
    Captured() {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            int fds[2];
            EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            saved_[i] = ::dup(kFd[i]);
            ::dup2(fds[1], kFd[i]);
            ::close(fds[1]);
            readers_[i] = std::thread([this, i, fd = fds[0]] {
                char buf[512];
                for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                    std::lock_guard lock(mutex_);
                    text_[i].append(buf, static_cast<size_t>(n));
                }
                ::close(fd);
            });
        }
    }
    ~Captured() { stop(); }
    // Puts the streams back; the text stays readable.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            ::dup2(saved_[i], kFd[i]);  // the pipe's last writer goes: its reader ends
            ::close(saved_[i]);
            readers_[i].join();
        }
    }
    std::string out() const { return get(0); }
    std::string err() const { return get(1); }

private:
    static constexpr int kFd[2] = {STDOUT_FILENO, STDERR_FILENO};
    std::string get(int i) const {
        std::fflush(i == 0 ? stdout : stderr);
        std::lock_guard lock(mutex_);
        return text_[i];
    }
    int saved_[2] = {-1, -1};
    std::thread readers_[2];
    mutable std::mutex mutex_;
    std::string text_[2];
    bool stopped_ = false;
};

// Runs the tool as "vendlink ARGS...".
int run(std::vector<std::string> args) {
    args.insert(args.begin(), "vendlink");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run_cli(static_cast<int>(args.size()), argv.data());
}

std::string joined(const std::vector<std::string> &args) {
    std::string s;
    for (const auto &a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Every subcommand that works on a box, with the arguments that make it
// reach the box.
const std::vector<std::vector<std::string>> kBoxCommands = {
    {"download", "0"}, {"reset", "0"},   {"id", "get", "0"},   {"id", "set", "0", "5"},
    {"changer"},       {"cashless"},     {"vmc"},              {"exe-master"},
    {"exe-slave"},
};

// A box that the seam lists but refuses to open, as libusb does when the
// device node belongs to root (access) or another process holds the box
// (busy).
class RefusingBackend final : public usb::Backend {
public:
    RefusingBackend(uint16_t product_id, usb::Result why) : product_id_(product_id), why_(why) {}
    const char *name() const override { return "refusing"; }
    std::vector<usb::DeviceInfo> list() override {
        usb::DeviceInfo info;
        info.vendor_id = 0x0547;
        info.product_id = product_id_;
        info.bus = 1;
        info.address = 7;
        info.key = "locked";
        return {info};
    }
    usb::Result open(const usb::DeviceInfo &, std::shared_ptr<usb::Device> *) override {
        return why_;
    }

private:
    uint16_t product_id_;
    usb::Result why_;
};

class ToolErrors : public ::testing::Test {
protected:
    void TearDown() override { usb::install_backends({}); }
    sim::test::OwnAtomTable atoms_;
};

TEST_F(ToolErrors, NoBoxIsToldForEveryCommand) {
    usb::install_backends({});
    for (const auto &args : kBoxCommands) {
        SCOPED_TRACE(joined(args));
        Captured c;
        const int code = run(args);
        c.stop();
        EXPECT_EQ(code, kExitNoBox);
        EXPECT_NE(c.err().find("no box at interface index 0 (0 boxes present"), std::string::npos)
            << c.err();
    }
    Captured c;
    EXPECT_EQ(run({"list"}), kExitOk);
    c.stop();
    EXPECT_EQ(c.out(), "0 boxes\n");
}

TEST_F(ToolErrors, ABoxThatWillNotOpenSaysWhyForEveryCommand) {
    struct Case {
        usb::Result why;
        int code;
        std::vector<std::string> says;  // on stderr, for every command
        const char *listed;             // 'vendlink list' on a box with firmware
    } cases[] = {
        {usb::Result::access,
         kExitNoPermission,
         {"no permission to use the box at interface index 0 (USB bus 1, address 7)",
          "70-vendlink.rules", "plugdev"},
         "firmware running, no permission"},
        {usb::Result::busy,
         kExitBusy,
         {": box 0 is in use by another program"},
         "firmware running, in use by another program"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(usb::to_string(k.why));
        for (uint16_t product :
             {uint16_t{VENDLINK_PRODUCT_LOADER}, uint16_t{VENDLINK_PRODUCT_FIRMWARE}}) {
            SCOPED_TRACE(product);
            usb::install_backends({std::make_shared<RefusingBackend>(product, k.why)});
            for (const auto &args : kBoxCommands) {
                SCOPED_TRACE(joined(args));
                Captured c;
                const int code = run(args);
                c.stop();
                EXPECT_EQ(code, k.code);
                const std::string err = c.err();
                for (const std::string &text : k.says)
                    EXPECT_NE(err.find(text), std::string::npos) << err;
            }
            Captured c;
            EXPECT_EQ(run({"list"}), kExitOk);
            c.stop();
            EXPECT_NE(c.out().find(product == VENDLINK_PRODUCT_LOADER
                                       ? "index 0: bus 001 address 007, 0547:2235, no firmware"
                                       : std::string("index 0: bus 001 address 007, 0547:1002, ") +
                                             k.listed),
                      std::string::npos)
                << c.out();
        }
    }
}

// The real firmware in an emulated box, for the cases that need a box that
// answers.
class ToolOnEmulatedBox : public sim::test::MachineTest {};

TEST_F(ToolOnEmulatedBox, ABoxWithoutFirmwareIsToldToLoadIt) {
    build({});
    if (IsSkipped() || HasFatalFailure()) return;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"id", "get", "0"}, {"id", "set", "0", "5"}}) {
        SCOPED_TRACE(joined(args));
        Captured c;
        const int code = run(args);
        c.stop();
        EXPECT_EQ(code, kExitNoFirmware);
        EXPECT_NE(c.err().find("runs no firmware yet; load it with 'vendlink download 0'"),
                  std::string::npos)
            << c.err();
    }
    {
        Captured c;
        EXPECT_EQ(run({"list"}), kExitOk);
        c.stop();
        EXPECT_NE(c.out().find("0547:2235, no firmware (in its loader: 'vendlink download 0')"),
                  std::string::npos)
            << c.out();
    }
    // Loading it, with its progress, makes the box usable.
    Captured c;
    EXPECT_EQ(run({"download", "0"}), kExitOk);
    EXPECT_EQ(run({"id", "get", "0"}), kExitOk);
    EXPECT_EQ(run({"list"}), kExitOk);
    c.stop();
    const std::string out = c.out();
    EXPECT_NE(out.find("writing the firmware: 7168 of 7168 bytes\nstarting it\nwaiting for the box "
                       "to come back with the firmware (1 of 25)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("firmware running\n0xFFFFFFFF\n"), std::string::npos) << out;
    EXPECT_NE(out.find("0547:1002, firmware running, device ID 0xFFFFFFFF"), std::string::npos)
        << out;
}

TEST_F(ToolOnEmulatedBox, AnIdThatHidesTheFirmwareIsRefusedAndCanBeCleared) {
    build({});
    if (IsSkipped() || HasFatalFailure()) return;
    {
        Captured c;
        ASSERT_EQ(run({"download", "0"}), kExitOk);
        for (const char *id : {"0x2235", "0x00012235", "0x1002", "0xABCD1002"}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(run({"id", "set", "0", id}), kExitUsage);
        }
        c.stop();
        EXPECT_NE(c.err().find("is refused: its low 16 bits (0x2235) would be the box's product "
                               "id after its next start, and that id means a box without firmware"),
                  std::string::npos)
            << c.err();
    }
    // A box given the loader's id before the library refused it: after a
    // restart it runs the firmware under 0x2235.
    box_->set_eeprom(12, {0x35, 0x22, 0x00, 0x00});
    Captured c;
    ASSERT_EQ(run({"reset", "0"}), kExitOk);
    ASSERT_EQ(box_->presence().product_id, VENDLINK_PRODUCT_LOADER);
    EXPECT_EQ(run({"download", "0"}), kExitOk);  // nothing to load: it answers
    EXPECT_EQ(run({"id", "clear", "0"}), kExitOk);
    EXPECT_EQ(run({"reset", "0"}), kExitOk);
    c.stop();
    EXPECT_EQ(box_->presence().product_id, VENDLINK_PRODUCT_FIRMWARE);
    EXPECT_NE(c.out().find("firmware already running\ndevice ID cleared"), std::string::npos)
        << c.out();
}

TEST_F(ToolOnEmulatedBox, ABoxThatGoesAwayEndsEveryRoleWithItsCode) {
    struct Case {
        const char *command;
        std::function<void(sim::MachineOptions &)> peers;
    } cases[] = {
        {"changer", [](sim::MachineOptions &m) {
             m.vmc = true;
             m.vmc_options.cashless = false;
         }},
        {"cashless", [](sim::MachineOptions &m) {
             m.vmc = true;
             m.vmc_options.changer = false;
         }},
        {"vmc", [](sim::MachineOptions &m) { m.changer = m.cashless = m.bill = true; }},
        {"exe-master", [](sim::MachineOptions &m) { m.exe_vending = true; }},
        {"exe-slave", [](sim::MachineOptions &m) { m.exe_payment = true; }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.command);
        sim::MachineOptions m;
        k.peers(m);
        build(m);
        if (IsSkipped() || HasFatalFailure()) return;
        Captured c;
        std::atomic<int> code{-1};
        std::thread tool([&] { code = run({k.command}); });
        // The role runs once the tool says so; then the cable is pulled.
        const bool running = eventually([&] { return c.out().find(" running") != std::string::npos; }, 30s);
        if (running) box_->unplug();
        tool.join();
        c.stop();
        ASSERT_TRUE(running) << c.out() << c.err();
        EXPECT_EQ(code.load(), kExitBoxGone) << c.out() << c.err();
        EXPECT_NE(c.err().find("the box at interface index 0 went away"), std::string::npos)
            << c.err();
        EXPECT_NE(c.out().find(" stopped\n"), std::string::npos) << "the role was destroyed first\n"
                                                                 << c.out();
        TearDown();
    }
}

}  // namespace
}  // namespace vendlink::tools
