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
#include "tools/output.h"
#include "tools/role_session.h"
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
    sim::MachineOptions machine;
    machine.vmc = true;
    machine.vmc_options.changer = true;
    machine.vmc_options.cashless = false;
    RoleSession s({"changer", usage, "a simulated controller (VMC) on its MDB bus"}, machine);
    if (const int code = s.parse(argc, argv); code >= 0) return code;
    if (const int code = s.start()) return code;

    MASTER_ACCEPTOR_CONFIG config = euro_changer(s.index());
    if (!MasterAcceptorCreate(&config)) return s.failure("starting the changer");
    s.line("changer running.  keys: 1 0.10  2 0.20  3 0.50  4 1.00  r reset  q quit");

    std::string last_view;
    sim::VmcPeer *vmc = s.machine() ? s.machine()->vmc() : nullptr;
    for (int key; (key = s.next_key()) != Terminal::kEnd;) {
        if (key >= '1' && key <= '4') {
            const uint32_t type = static_cast<uint32_t>(key - '1');
            if (MasterAcceptorDeposit(0, type))
                s.line(std::string("coin ") + kCoinNames[type] + " inserted");
            else
                report_failure("reporting the coin");
        } else if (key == 'r' || key == 'R') {
            if (MasterAcceptorReset()) s.line("changer reset");
        }
        s.show_trace();
        if (vmc) {
            for (const sim::VmcEvent &e : vmc->take_events()) s.line("controller: " + e.text);
            const std::string view = controller_view(vmc->snapshot());
            if (view != last_view) {
                s.line(view);
                last_view = view;
            }
        }
    }
    MasterAcceptorDestroy();
    return s.finish("changer stopped");
}

}  // namespace vendlink::tools
