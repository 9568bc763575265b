// vendlink cashless: the PC as MDB cashless device #1 (a card reader) at a
// vending machine controller.  Keys offer a session with funds, approve or
// deny the controller's vends and revalues, show a text, end the session.
// With --emulate the controller is simulated, and upper-case keys make it
// ask for vends and revalues, so that a whole session can be played here.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sim/peers/vmc_peer.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "tools/role_session.h"
#include "vendlink.h"

namespace vendlink::tools {
namespace {

constexpr unsigned kDecimals = 2;
constexpr uint32_t kVendPrice = 150;  // what the simulated controller asks for
constexpr uint32_t kRevalueAmount = 100;

void usage() {
    std::fprintf(
        stderr,
        "usage: vendlink cashless [--index N] [--level L] [--funds N] [--emulate] [--trace]\n"
        "                         [--pcap FILE] [--quiet-polls]\n"
        "  be an MDB cashless device #1 (address 0x10) at a vending machine controller\n"
        "  --index N     the box's interface index (default 0)\n"
        "  --level L     the reader's feature level, 1 to 3 (default 3)\n"
        "  --funds N     funds of a session in cents (default 500; at most 65535)\n"
        "  --emulate     an emulated box and a simulated controller instead of hardware\n"
        "  --trace       print the decoded bus traffic (with --emulate)\n"
        "  --pcap FILE   record the bus traffic as an MDB capture (with --emulate)\n"
        "  --quiet-polls leave POLLs that found nothing to report out of the trace\n"
        "keys: b begin a session, e end it, a approve the vend, d deny it,\n"
        "      v approve the revalue, n deny it, t show a text, r reset, q or Esc quit\n"
        "      with --emulate, the controller: V ask a vend of 1.50, S vend success,\n"
        "      F vend failure, C session complete, R ask a revalue of 1.00\n");
}

MASTER_CONFIG reader_config(uint32_t index, uint32_t level) {
    MASTER_CONFIG c{};
    c.nDevice = index;
    c.nFeatureLevel = level;
    c.wCountryCode = 0x1978;  // ISO 4217 numeric code follows: 978, the euro
    c.nScaleFactor = 1;       // amounts in cents
    c.nDecimalPlaces = kDecimals;
    c.nMaxResponseTime = 5;
    std::memcpy(c.szManufacturer, "QFM", 4);
    std::memcpy(c.szSerialNumber, "000000000001", 13);
    std::memcpy(c.szModelNumber, "VENDLINK CLI", 13);
    c.wSoftwareVersion = 0x0100;
    return c;
}

// A notification as a line for the user.
std::string describe(uint32_t event, const MASTER_INFO &info) {
    switch (event) {
        case CASHLESS_EV_READER_ENABLED: return "controller enabled the reader";
        case CASHLESS_EV_READER_DISABLED: return "controller disabled the reader";
        case CASHLESS_EV_VEND_REQUEST:
            return "vend request: " + money(info.nItemPrice, kDecimals) + " for item " +
                   std::to_string(info.nItemNumber) + " (a approve, d deny)";
        case CASHLESS_EV_VEND_SUCCESS:
            return "vend success: item " + std::to_string(info.nItemNumber);
        case CASHLESS_EV_VEND_FAILURE: return "vend failure";
        case CASHLESS_EV_REVALUE_REQUEST:
            return "revalue request: " + money(info.nRevalueAmount, kDecimals) +
                   " (v approve, n deny)";
        default: return "event " + std::to_string(event);
    }
}

// What the simulated controller sees of the reader, as one line.
std::string controller_view(const sim::VmcSnapshot &s) {
    const sim::VmcDeviceView *reader = s.device(sim::mdb::kCashless1);
    if (!reader) return {};
    std::string line = "controller sees: reader ";
    line += reader->online ? sim::vmc_reader_state_name(reader->reader) : "offline";
    if (reader->reader != sim::VmcReaderState::disabled &&
        reader->reader != sim::VmcReaderState::enabled)
        line += ", funds " + money(reader->funds, kDecimals);
    if (!reader->display.empty()) line += ", display \"" + reader->display + "\"";
    return line;
}

// The simulated controller's keys; false when `key` is not one of them.
bool controller_key(int key, sim::VmcPeer &vmc, Terminal &term) {
    switch (key) {
        case 'V':
            vmc.vend_request(kVendPrice, 1);
            term.line("controller asks a vend of " + money(kVendPrice, kDecimals));
            return true;
        case 'S': vmc.vend_success(1); return true;
        case 'F': vmc.vend_failure(); return true;
        case 'C': vmc.session_complete(); return true;
        case 'R':
            vmc.revalue_request(kRevalueAmount);
            term.line("controller asks a revalue of " + money(kRevalueAmount, kDecimals));
            return true;
        default: return false;
    }
}

}  // namespace

int run_cashless_command(int argc, char **argv) {
    uint32_t level = 3, funds = 500;
    sim::MachineOptions machine;
    machine.vmc = true;
    machine.vmc_options.changer = false;
    machine.vmc_options.cashless = true;
    RoleSession s({"cashless", usage, "a simulated controller (VMC) on its MDB bus"}, machine);
    const int parsed = s.parse(argc, argv, [&](int n, char **args, int &i) {
        const std::string arg = args[i];
        const bool has_value = i + 1 < n;
        if (arg == "--level" && has_value && parse_u32(args[i + 1], &level) && level >= 1 &&
            level <= 3) {
            ++i;
            return 1;
        }
        if (arg == "--funds" && has_value && parse_u32(args[i + 1], &funds) && funds <= 0xFFFF) {
            ++i;
            return 1;
        }
        return 0;
    });
    if (parsed >= 0) return parsed;
    if (const int code = s.start()) return code;

    uint32_t window = 0;
    if (!WindowCreate(&window)) return s.failure("creating the event window");
    const MASTER_CONFIG config = [&] {
        MASTER_CONFIG c = reader_config(s.index(), level);
        c.hWnd = window;
        return c;
    }();
    if (!MasterCreate(&config)) {
        const int code = s.failure("starting the cashless device");
        WindowDestroy(window);
        return code;
    }
    s.line("cashless device running (level " + std::to_string(level) +
           ").  keys: b session  e end  a/d vend  v/n revalue  t text  r reset  q quit");

    std::string last_view;
    sim::VmcPeer *vmc = s.machine() ? s.machine()->vmc() : nullptr;
    for (int key; (key = s.next_key()) != Terminal::kEnd;) {
        MASTER_INFO info{};
        MasterInfo(&info);
        switch (key) {
            case 'b': {
                MASTER_SESSION session{};
                session.nFunds = funds;
                if (MasterBeginSession(&session))
                    s.line("session offered with " + money(funds, kDecimals) +
                           " (it begins once the controller enables the reader)");
                break;
            }
            case 'e':
                if (MasterEndSession()) s.line("session ended by the reader");
                break;
            case 'a': {
                const uint16_t amount = static_cast<uint16_t>(info.nItemPrice);
                if (MasterApproved(&amount)) s.line("vend approved: " + money(amount, kDecimals));
                break;
            }
            case 'd':
                if (MasterDenied()) s.line("vend denied");
                break;
            case 'v':
                if (MasterRevalue(1)) s.line("revalue approved");
                break;
            case 'n':
                if (MasterRevalue(0)) s.line("revalue denied");
                break;
            case 't': {
                MASTER_DISPLAY d{};
                d.nDisplayTime = 3000;
                std::strcpy(d.szText, "THANK YOU");
                if (MasterDisplay(&d)) s.line("display text sent");
                break;
            }
            case 'r':
                if (MasterReset()) s.line("reader reset");
                break;
            default:
                if (key >= 0 && vmc && controller_key(key, *vmc, s.term())) break;
                if (key >= 'A' && key <= 'Z' && !vmc) s.line("the controller's keys need --emulate");
                break;
        }
        WINDOW_MESSAGE m;
        while (WindowGetMessage(window, &m, 0)) {
            MasterInfo(&info);
            s.line(describe(m.wParam, info));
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
    MasterDestroy();
    WindowDestroy(window);
    return s.finish("cashless device stopped");
}

}  // namespace vendlink::tools
