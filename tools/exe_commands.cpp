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
#include "tools/output.h"
#include "tools/role_session.h"
#include "vendlink.h"

namespace vendlink::tools {
namespace {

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
    sim::MachineOptions machine;
    machine.exe_vending = true;
    VMC_CONFIG config{};
    config.nScaleFactor = 1;
    config.nDecimalPoint = 2;
    config.nVendTimeout = 60;
    RoleSession s({"exe-master", master_usage, "a simulated vending machine on its Executive bus",
                   false},
                  machine);
    const int parsed = s.parse(argc, argv, [&](int n, char **args, int &i) {
        const std::string arg = args[i];
        uint32_t *field = arg == "--scale"          ? &config.nScaleFactor
                          : arg == "--point"        ? &config.nDecimalPoint
                          : arg == "--link-timing"  ? &config.nLinkTiming
                          : arg == "--vend-timeout" ? &config.nVendTimeout
                                                    : nullptr;
        if (field && i + 1 < n && parse_u32(args[i + 1], field) &&
            !(field == &config.nDecimalPoint && *field > 3)) {
            ++i;
            return 1;
        }
        return 0;
    });
    if (parsed >= 0) return parsed;
    if (const int code = s.start()) return code;

    uint32_t window = 0;
    if (!WindowCreate(&window)) return s.failure("creating the event window");
    config.hWnd = window;
    config.nDevice = s.index();
    if (!VMCCreate(&config)) {
        const int code = s.failure("starting the payment device");
        WindowDestroy(window);
        return code;
    }
    s.line("payment device running.  keys: + credit  0 clear  v vend  x exact change  q quit");

    const unsigned point = config.nDecimalPoint;
    uint32_t credit = 0;
    // Between a credit key and the block that carries the new credit, a
    // block the role sent before (its first, of 0) is not followed: it would
    // undo the key.
    bool credit_pending = false;
    bool exact_change = false;
    for (int key; (key = s.next_key()) != Terminal::kEnd;) {
        if (key == '+' || key == '0') {
            credit = key == '+' ? std::min<uint32_t>(credit + 100, 0xFFFF) : 0;
            VMCCredit(credit);
            credit_pending = true;
            s.line("credit " + money(credit, point));
        } else if (key == 'v') {
            VMCVend();
            s.line("vend requested");
        } else if (key == 'x') {
            exact_change = !exact_change;
            VMCExactChange(exact_change ? 1 : 0);
            s.line(exact_change ? "exact change lamp on" : "exact change lamp off");
        } else if (key >= '1' && key <= '4') {
            if (s.machine()) {
                sim::ExeVendingPeer::Selection sel;
                sel.price = static_cast<uint8_t>(50 * (key - '0') /
                                                 std::max<uint32_t>(config.nScaleFactor, 1));
                sel.vend_succeeds = key != '4';
                s.machine()->exe_vending()->select(sel);
                s.line("customer selects product " + std::string(1, static_cast<char>(key)));
            } else {
                s.line("the machine's keys need --emulate");
            }
        }
        WINDOW_MESSAGE m;
        while (WindowGetMessage(window, &m, 0)) {
            if (m.message != WM_EXE_MASTER_EVENT) continue;
            // The role lowers and restores the credit itself; follow it.
            if (m.wParam == EXE_MASTER_EV_CREDIT_SENT) {
                if (!credit_pending) credit = m.lParam;
                else if (m.lParam == credit) credit_pending = false;
            }
            // After a failed exchange the role starts over, waits for the
            // machine again and forgets the credit: the customer's money is
            // still ours, so it is sent again.
            if (m.wParam == EXE_MASTER_EV_READY && credit != 0) {
                VMCCredit(credit);
                VMCExactChange(exact_change ? 1 : 0);
                credit_pending = true;
            }
            s.line(master_event(m, point));
        }
        s.show_trace();
    }
    VMCDestroy();
    WindowDestroy(window);
    return s.finish("payment device stopped");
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
    sim::MachineOptions machine;
    machine.exe_payment = true;
    RoleSession s({"exe-slave", slave_usage, "a simulated payment device on its Executive bus",
                   false},
                  machine);
    if (const int code = s.parse(argc, argv); code >= 0) return code;
    if (const int code = s.start()) return code;

    uint32_t window = 0;
    if (!WindowCreate(&window)) return s.failure("creating the event window");
    EXECUTIVE_CONFIG config{};
    config.hWnd = window;
    config.nDevice = s.index();
    if (!ExecutiveCreate(&config)) {
        const int code = s.failure("starting the vending machine");
        WindowDestroy(window);
        return code;
    }
    s.line("vending machine running (inhibited until r).  keys: r ready  i inhibit  1-4 "
           "select  s/f vend result  q quit");

    for (int key; (key = s.next_key()) != Terminal::kEnd;) {
        if (key == 'r' || key == 'i') {
            if (ExecutiveControl(key == 'r' ? 0x00 : 0x40))
                s.line(key == 'r' ? "status: ready" : "status: inhibited");
            else
                report_failure("setting the status");
        } else if (key >= '1' && key <= '4') {
            const uint32_t price = 10u * static_cast<uint32_t>(key - '0');
            if (ExecutivePrice(price))
                s.line("selection priced " + std::to_string(price) + " scale units");
            else
                report_failure("pricing the selection");
        } else if (key == 's' || key == 'f') {
            if (ExecutiveVend(key == 's' ? 0x00 : 0x80))
                s.line(key == 's' ? "vend reported: succeeded" : "vend reported: failed");
            else
                report_failure("answering the vend");
        } else if (key == '+') {
            if (s.machine()) {
                s.machine()->exe_payment()->add_credit(100);
                s.line("customer inserts money");
            } else {
                s.line("the payment device's keys need --emulate");
            }
        }
        WINDOW_MESSAGE m;
        while (WindowGetMessage(window, &m, 0)) {
            if (m.message != WM_EXE_SLAVE_EVENT) continue;
            if (m.wParam == EXE_SLAVE_EV_VEND) {
                s.line("vend commanded (s succeeded, f failed)");
                continue;
            }
            EXECUTIVE_DISPLAY d{};
            if (m.wParam == EXE_SLAVE_EV_DISPLAY && ExecutiveGetDisplay(&d)) s.line(display_line(d));
        }
        s.show_trace();
    }
    ExecutiveDestroy();
    WindowDestroy(window);
    return s.finish("vending machine stopped");
}

}  // namespace vendlink::tools
