// vendlink changer: the PC as an MDB coin changer.  Number keys insert
// coins (reported to the controller as deposited into the cash box), r
// reports a changer reset, q or Esc (or Ctrl-C) ends.  With --emulate the
// controller is simulated, and what it sees is shown as it happens.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/peers/vmc_peer.h"
#include "tools/commands.h"
#include "tools/emulation.h"
#include "tools/output.h"
#include "tools/terminal.h"
#include "vendlink.h"

namespace vendlink::tools {
namespace {

// The coins of the euro changer the tool plays (as the Coinpad panel).
constexpr const char *kCoinNames[] = {"0.10", "0.20", "0.50", "1.00"};

MASTER_ACCEPTOR_CONFIG euro_changer(uint32_t index) {
    MASTER_ACCEPTOR_CONFIG c{};
    c.nDevice = index;
    c.nFeatureLevel = 2;
    c.nCurrencyCode = 0x1978;  // ISO 4217 numeric code follows: 978, the euro
    c.nScalingFactor = 1;
    c.nDecimalPlaces = 2;
    c.nCoinRouting = 0x000F;
    const uint8_t credits[] = {10, 20, 50, 100};
    std::memcpy(c.abCoinCredit, credits, sizeof credits);
    return c;
}

void usage() {
    std::fprintf(stderr,
                 "usage: vendlink changer [--index N] [--emulate] [--trace] [--pcap FILE]\n"
                 "  be an MDB coin changer (address 0x08) at a vending machine controller\n"
                 "  --index N     the box's interface index (default 0)\n"
                 "  --emulate     an emulated box and a simulated controller instead of hardware\n"
                 "  --trace       print the decoded bus traffic (with --emulate)\n"
                 "  --pcap FILE   record the bus traffic as an MDB capture (with --emulate)\n"
                 "  --quiet-polls leave POLLs that found nothing to report out of the trace\n"
                 "keys: 1 to 4 insert 0.10 0.20 0.50 1.00, r reset, q or Esc quit\n");
}

// What the simulated controller sees, as one line: shown when it changes.
std::string controller_view(const sim::VmcSnapshot &s) {
    const sim::VmcDeviceView *changer = s.device(sim::mdb::kChanger);
    if (!changer) return {};
    std::string line = "controller sees: changer ";
    line += changer->online ? sim::vmc_stage_name(changer->stage) : "offline";
    line += ", credit " + money(s.credit, s.decimals) + ", tubes";
    for (size_t t = 0; t < 4; ++t)
        line += " " + std::string(kCoinNames[t]) + ":" + std::to_string(changer->tube_counts[t]);
    if (!changer->last_poll.empty()) {
        line += ", last status";
        char hex[4];
        for (uint8_t b : changer->last_poll) {
            std::snprintf(hex, sizeof hex, " %02X", b);
            line += hex;
        }
    }
    return line;
}

}  // namespace

int run_changer_command(int argc, char **argv) {
    uint32_t index = 0;
    bool emulate = false;
    bool quiet_polls = false;
    sim::MachineOptions machine;
    machine.vmc = true;
    machine.vmc_options.changer = true;
    machine.vmc_options.cashless = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        }
        if (arg == "--emulate") {
            emulate = true;
        } else if (arg == "--index" && i + 1 < argc && parse_u32(argv[i + 1], &index)) {
            ++i;
        } else if (arg == "--quiet-polls") {
            quiet_polls = true;
        } else if (arg == "--trace") {
            machine.trace = true;
        } else if (arg == "--pcap" && i + 1 < argc) {
            machine.pcap = argv[++i];
        } else {
            std::fprintf(stderr, "vendlink changer: unknown or incomplete option '%s'\n",
                         arg.c_str());
            usage();
            return 2;
        }
    }
    if (!emulate && (machine.trace || !machine.pcap.empty())) {
        std::fprintf(stderr,
                     "vendlink changer: --trace and --pcap need --emulate (on hardware the box "
                     "does not pass the raw bus to the host)\n");
        return 2;
    }

    // The terminal first: its signal mask must be in place before any
    // thread (box, role) starts.
    Terminal term;
    std::unique_ptr<Emulation> emulation;
    if (emulate) {
        emulation = std::make_unique<Emulation>(machine);
        if (!emulation->error().empty()) {
            std::fprintf(stderr, "vendlink changer: %s\n", emulation->error().c_str());
            return 1;
        }
        index = 0;
        term.line("emulated box with a simulated controller (VMC) on its MDB bus");
    }
    term.line("loading the firmware into box " + std::to_string(index) + " ...");
    if (!DownloadTarget(index, 25)) return report_failure("loading the firmware");
    MASTER_ACCEPTOR_CONFIG config = euro_changer(index);
    if (!MasterAcceptorCreate(&config)) return report_failure("starting the changer");
    term.line("changer running.  keys: 1 0.10  2 0.20  3 0.50  4 1.00  r reset  q quit");

    std::string last_view;
    PollFilter filter(quiet_polls);
    sim::VmcPeer *vmc = emulation ? emulation->machine().vmc() : nullptr;
    for (;;) {
        const int key = term.key(std::chrono::milliseconds(50));
        if (key == Terminal::kEnd || key == 'q' || key == 'Q' || key == 27) break;
        if (key >= '1' && key <= '4') {
            const uint32_t type = static_cast<uint32_t>(key - '1');
            if (MasterAcceptorDeposit(0, type))
                term.line(std::string("coin ") + kCoinNames[type] + " inserted");
            else
                report_failure("reporting the coin");
        } else if (key == 'r' || key == 'R') {
            if (MasterAcceptorReset()) term.line("changer reset");
        }
        if (emulation) {
            for (const sim::TraceLine &l : emulation->machine().take_trace())
                for (const std::string &text : filter.pass(sim::format_trace_line(l)))
                    term.line(text);
            for (const sim::VmcEvent &e : vmc->take_events()) term.line("controller: " + e.text);
            const std::string view = controller_view(vmc->snapshot());
            if (view != last_view) {
                term.line(view);
                last_view = view;
            }
        }
    }
    MasterAcceptorDestroy();
    term.line("changer stopped");
    if (emulation && !emulation->machine().pcap_error().empty()) {
        std::fprintf(stderr, "vendlink changer: capture: %s\n",
                     emulation->machine().pcap_error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace vendlink::tools
