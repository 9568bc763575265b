// vendlink exe-master and exe-slave: the two sides of an Executive bus.
//
// exe-master: the PC is the payment device; it holds the customer's credit,
// hears the price of a selection, vends it.  With --emulate the vending
// machine is simulated, and its keys select products.
//
// exe-slave: the PC is the vending machine; it tells the payment device it
// is ready, prices a selection, answers the vend.  With --emulate the
// payment device is simulated, and its keys put money in.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "sim/peers/exe_payment_peer.h"
#include "sim/peers/exe_vending_peer.h"
#include "tools/commands.h"
#include "tools/emulation.h"
#include "tools/output.h"
#include "tools/terminal.h"
#include "vendlink.h"

namespace vendlink::tools {
namespace {

// What both subcommands parse.
struct Common {
    uint32_t index = 0;
    bool emulate = false;
    sim::MachineOptions machine;
};

// Parses the options both take; 1 when argv[i] was one (i moved past its
// value), 0 when it is not, -1 when it is wrong (reported).
int parse_common(const char *name, int argc, char **argv, int &i, Common &c) {
    const std::string arg = argv[i];
    if (arg == "--emulate") {
        c.emulate = true;
        return 1;
    }
    if (arg == "--trace") {
        c.machine.trace = true;
        return 1;
    }
    if (arg == "--index") {
        if (i + 1 < argc && parse_u32(argv[i + 1], &c.index)) {
            ++i;
            return 1;
        }
    } else if (arg == "--pcap") {
        std::fprintf(stderr,
                     "vendlink %s: --pcap records MDB traffic; an Executive bus has none (use "
                     "--trace)\n",
                     name);
        return -1;
    } else {
        return 0;
    }
    std::fprintf(stderr, "vendlink %s: '%s' needs a number\n", name, arg.c_str());
    return -1;
}

// Starts the emulation when asked; false (reported) when it fails.
bool start_emulation(const char *name, Common &c, Terminal &term, const char *what,
                     std::unique_ptr<Emulation> *emulation) {
    if (!c.emulate) {
        if (c.machine.trace) {
            std::fprintf(stderr,
                         "vendlink %s: --trace needs --emulate (on hardware the box does not "
                         "pass the raw bus to the host)\n",
                         name);
            return false;
        }
        return true;
    }
    *emulation = std::make_unique<Emulation>(c.machine);
    if (!(*emulation)->error().empty()) {
        std::fprintf(stderr, "vendlink %s: %s\n", name, (*emulation)->error().c_str());
        return false;
    }
    c.index = 0;
    term.line(std::string("emulated box with ") + what + " on its Executive bus");
    return true;
}

void print_trace(Emulation *emulation, Terminal &term) {
    if (!emulation) return;
    for (const sim::TraceLine &l : emulation->machine().take_trace())
        term.line(sim::format_trace_line(l));
}

// ---- exe-master ------------------------------------------------------------------

void master_usage() {
    std::fprintf(
        stderr,
        "usage: vendlink exe-master [--index N] [--scale N] [--point N] [--link-timing MS]\n"
        "                           [--vend-timeout S] [--emulate] [--trace]\n"
        "  be the payment device (master) of an Executive vending machine\n"
        "  --scale N         scale factor of the machine's prices (default 1)\n"
        "  --point N         decimal point position, 0 to 3 (default 2)\n"
        "  --link-timing MS  the box's answer time-out per byte (default 0: 6 ms)\n"
        "  --vend-timeout S  longest wait for a vend's outcome (default 60)\n"
        "  --emulate         an emulated box and a simulated vending machine\n"
        "  --trace           print the decoded bus traffic (with --emulate)\n"
        "keys: + add 1.00 credit, 0 clear the credit, v vend the priced selection,\n"
        "      x toggle the exact-change lamp, q or Esc quit\n"
        "      with --emulate, the machine: 1 to 4 select a product of 0.50 to 2.00\n"
        "      (4 fails to vend)\n");
}

std::string master_event(const WINDOW_MESSAGE &m, unsigned point) {
    switch (m.wParam) {
        case EXE_MASTER_EV_READY: return "the vending machine is ready";
        case EXE_MASTER_EV_CREDIT_SENT: return "machine shows credit " + money(m.lParam, point);
        case EXE_MASTER_EV_PRICE:
            return "selection priced " + money(m.lParam, point) + " (v to vend)";
        case EXE_MASTER_EV_VEND_SUCCESS: return "vend succeeded";
        case EXE_MASTER_EV_VEND_FAILURE: return "vend failed: the credit is given back";
        default: return "event " + std::to_string(m.wParam);
    }
}

}  // namespace

int run_exe_master_command(int argc, char **argv) {
    Common c;
    c.machine.exe_vending = true;
    VMC_CONFIG config{};
    config.nScaleFactor = 1;
    config.nDecimalPoint = 2;
    config.nVendTimeout = 60;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            master_usage();
            return 0;
        }
        const int common = parse_common("exe-master", argc, argv, i, c);
        if (common < 0) return 2;
        if (common > 0) continue;
        uint32_t *field = arg == "--scale"          ? &config.nScaleFactor
                          : arg == "--point"        ? &config.nDecimalPoint
                          : arg == "--link-timing"  ? &config.nLinkTiming
                          : arg == "--vend-timeout" ? &config.nVendTimeout
                                                    : nullptr;
        if (field && i + 1 < argc && parse_u32(argv[i + 1], field) &&
            !(field == &config.nDecimalPoint && *field > 3)) {
            ++i;
            continue;
        }
        std::fprintf(stderr, "vendlink exe-master: unknown, incomplete or wrong option '%s'\n",
                     arg.c_str());
        master_usage();
        return 2;
    }

    Terminal term;  // first: its signal mask must be in place before any thread starts
    std::unique_ptr<Emulation> emulation;
    if (!start_emulation("exe-master", c, term, "a simulated vending machine", &emulation))
        return c.emulate ? 1 : 2;
    term.line("loading the firmware into box " + std::to_string(c.index) + " ...");
    if (!DownloadTarget(c.index, 25)) return report_failure("loading the firmware");
    uint32_t window = 0;
    if (!WindowCreate(&window)) return report_failure("creating the event window");
    config.hWnd = window;
    config.nDevice = c.index;
    if (!VMCCreate(&config)) {
        WindowDestroy(window);
        return report_failure("starting the payment device");
    }
    term.line("payment device running.  keys: + credit  0 clear  v vend  x exact change  q quit");

    const unsigned point = config.nDecimalPoint;
    uint32_t credit = 0;
    bool exact_change = false;
    for (;;) {
        const int key = term.key(std::chrono::milliseconds(50));
        if (key == Terminal::kEnd || key == 'q' || key == 'Q' || key == 27) break;
        if (key == '+' || key == '0') {
            credit = key == '+' ? std::min<uint32_t>(credit + 100, 0xFFFF) : 0;
            VMCCredit(credit);
            term.line("credit " + money(credit, point));
        } else if (key == 'v') {
            VMCVend();
            term.line("vend requested");
        } else if (key == 'x') {
            exact_change = !exact_change;
            VMCExactChange(exact_change ? 1 : 0);
            term.line(exact_change ? "exact change lamp on" : "exact change lamp off");
        } else if (key >= '1' && key <= '4') {
            if (emulation) {
                sim::ExeVendingPeer::Selection s;
                s.price = static_cast<uint8_t>(50 * (key - '0') / std::max<uint32_t>(
                                                                     config.nScaleFactor, 1));
                s.vend_succeeds = key != '4';
                emulation->machine().exe_vending()->select(s);
                term.line("customer selects product " + std::string(1, static_cast<char>(key)));
            } else {
                term.line("the machine's keys need --emulate");
            }
        }
        WINDOW_MESSAGE m;
        while (WindowGetMessage(window, &m, 0)) {
            if (m.message != WM_EXE_MASTER_EVENT) continue;
            // The role lowers and restores the credit itself; follow it.
            if (m.wParam == EXE_MASTER_EV_CREDIT_SENT) credit = m.lParam;
            term.line(master_event(m, point));
        }
        print_trace(emulation.get(), term);
    }
    VMCDestroy();
    WindowDestroy(window);
    term.line("payment device stopped");
    return 0;
}

// ---- exe-slave -------------------------------------------------------------------

namespace {

void slave_usage() {
    std::fprintf(
        stderr,
        "usage: vendlink exe-slave [--index N] [--emulate] [--trace]\n"
        "  be the vending machine on an Executive bus, served by a payment device\n"
        "  --emulate  an emulated box and a simulated payment device\n"
        "  --trace    print the decoded bus traffic (with --emulate)\n"
        "keys: r ready (status 0), i inhibited (status 0x40), 1 to 4 select a product\n"
        "      of 10 to 40 scale units, s the vend succeeded, f it failed, q or Esc quit\n"
        "      with --emulate, the payment device: + add 1.00 credit\n");
}

std::string display_line(const EXECUTIVE_DISPLAY &d) {
    return "display: credit " + money(d.nCredit, d.nDecimalPoint) + " (scale " +
           std::to_string(d.nScaleFactor) + ")" + (d.bExactChange ? ", exact change" : "");
}

}  // namespace

int run_exe_slave_command(int argc, char **argv) {
    Common c;
    c.machine.exe_payment = true;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            slave_usage();
            return 0;
        }
        const int common = parse_common("exe-slave", argc, argv, i, c);
        if (common < 0) return 2;
        if (common > 0) continue;
        std::fprintf(stderr, "vendlink exe-slave: unknown, incomplete or wrong option '%s'\n",
                     arg.c_str());
        slave_usage();
        return 2;
    }

    Terminal term;
    std::unique_ptr<Emulation> emulation;
    if (!start_emulation("exe-slave", c, term, "a simulated payment device", &emulation))
        return c.emulate ? 1 : 2;
    term.line("loading the firmware into box " + std::to_string(c.index) + " ...");
    if (!DownloadTarget(c.index, 25)) return report_failure("loading the firmware");
    uint32_t window = 0;
    if (!WindowCreate(&window)) return report_failure("creating the event window");
    EXECUTIVE_CONFIG config{};
    config.hWnd = window;
    config.nDevice = c.index;
    if (!ExecutiveCreate(&config)) {
        WindowDestroy(window);
        return report_failure("starting the vending machine");
    }
    term.line("vending machine running (inhibited until r).  keys: r ready  i inhibit  1-4 "
              "select  s/f vend result  q quit");

    for (;;) {
        const int key = term.key(std::chrono::milliseconds(50));
        if (key == Terminal::kEnd || key == 'q' || key == 'Q' || key == 27) break;
        if (key == 'r' || key == 'i') {
            if (ExecutiveControl(key == 'r' ? 0x00 : 0x40))
                term.line(key == 'r' ? "status: ready" : "status: inhibited");
            else
                report_failure("setting the status");
        } else if (key >= '1' && key <= '4') {
            const uint32_t price = 10u * static_cast<uint32_t>(key - '0');
            if (ExecutivePrice(price))
                term.line("selection priced " + std::to_string(price) + " scale units");
            else
                report_failure("pricing the selection");
        } else if (key == 's' || key == 'f') {
            if (ExecutiveVend(key == 's' ? 0x00 : 0x80))
                term.line(key == 's' ? "vend reported: succeeded" : "vend reported: failed");
            else
                report_failure("answering the vend");
        } else if (key == '+') {
            if (emulation) {
                emulation->machine().exe_payment()->add_credit(100);
                term.line("customer inserts money");
            } else {
                term.line("the payment device's keys need --emulate");
            }
        }
        WINDOW_MESSAGE m;
        while (WindowGetMessage(window, &m, 0)) {
            if (m.message != WM_EXE_SLAVE_EVENT) continue;
            if (m.wParam == EXE_SLAVE_EV_VEND) {
                term.line("vend commanded (s succeeded, f failed)");
                continue;
            }
            EXECUTIVE_DISPLAY d{};
            if (m.wParam == EXE_SLAVE_EV_DISPLAY && ExecutiveGetDisplay(&d)) {
                term.line(display_line(d));
            }
        }
        print_trace(emulation.get(), term);
    }
    ExecutiveDestroy();
    WindowDestroy(window);
    term.line("vending machine stopped");
    return 0;
}

}  // namespace vendlink::tools
