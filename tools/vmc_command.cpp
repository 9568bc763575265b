// vendlink vmc: the PC as the vending machine controller (MDB master) of a
// cashless reader, a coin changer and a bill validator.  Events, funds,
// bills and sessions are shown as they come; keys enable the devices, ask
// the reader for vends, dispense and pay out coins, stack or return the
// escrowed bill.  With --emulate the three devices are simulated, and
// upper-case keys put coins, bills and cards into them.
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "engine/atom_names.h"
#include "engine/global_atom.h"
#include "sim/peers/bill_peer.h"
#include "sim/peers/cashless_peer.h"
#include "sim/peers/changer_peer.h"
#include "tools/box_check.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "tools/role_session.h"
#include "vendlink.h"

namespace vendlink::tools {
namespace {

constexpr uint32_t kCardFunds = 500;  // what a simulated card carries

void usage() {
    std::fprintf(
        stderr,
        "usage: vendlink vmc [--index N] [--price N] [--decimals N] [--emulate] [--trace]\n"
        "                    [--pcap FILE] [--quiet-polls]\n"
        "  be the MDB controller (VMC) of a cashless reader, a coin changer and a bill validator\n"
        "  --index N     the box's interface index (default 0)\n"
        "  --price N     the price of a vend in money units (default 150)\n"
        "  --decimals N  decimals for showing money (default 2)\n"
        "  --emulate     an emulated box and simulated devices instead of hardware\n"
        "  --trace       print the decoded bus traffic (with --emulate)\n"
        "  --pcap FILE   record the bus traffic as an MDB capture (with --emulate)\n"
        "  --quiet-polls leave POLLs that found nothing to report out of the trace\n"
        "keys: e enable all, x disable all, v vend (reader session), s vend success,\n"
        "      f vend failure, c end the session, d dispense one coin of type 0,\n"
        "      p pay out the changer funds, k stack the escrowed bill, j return it,\n"
        "      i show what the devices reported, q or Esc quit\n"
        "      with --emulate: 1 to 4 insert a coin, B insert a bill, K present a card\n"
        "      (5.00), O take it away\n");
}

struct View {
    unsigned decimals = 2;
    std::string money_of(uint32_t amount) const { return money(amount, decimals); }
};

std::string reader_event(uint32_t event, const View &v) {
    READER_SESSION s{};
    const bool in_session = ReaderSession(&s) != 0;
    const std::string funds = in_session ? ", funds " + v.money_of(s.nFunds) : "";
    switch (event) {
        case READER_EV_IDENTIFIED: {
            READER_INFO i{};
            ReaderInfo(&i);
            return "reader identified: " + std::string(i.szManufacturer) + " " +
                   std::string(i.szModelNumber) + ", level " + std::to_string(i.nFeatureLevel) +
                   " (e enables it; the changer and validator wait for that)";
        }
        case READER_EV_ENABLED: return "reader enabled";
        case READER_EV_DISABLED: return "reader disabled";
        case READER_EV_BEGIN_SESSION: return "reader: session begins" + funds + " (v vend)";
        case READER_EV_END_SESSION: return "reader: session ended";
        case READER_EV_VEND_APPROVED: return "reader: vend approved" + funds + " (s success, f failure)";
        case READER_EV_VEND_DENIED: return "reader: vend denied" + funds;
        case READER_EV_VEND_SUCCESS_DONE: return "reader: vend success reported" + funds;
        case READER_EV_VEND_FAILURE_DONE: return "reader: vend failure reported" + funds;
        case READER_EV_REVALUE_APPROVED: return "reader: revalue approved" + funds;
        case READER_EV_REVALUE_DENIED: return "reader: revalue denied";
        case READER_EV_DISPLAY: {
            READER_DISPLAY d{};
            ReaderDisplay(&d);
            return "reader display: \"" + std::string(d.szText) + "\"";
        }
        default: return "reader event " + std::to_string(event);
    }
}

constexpr uint32_t kAlternativePayout = 0x1;

// Whether the changer can pay a balance out: ALTERNATIVE PAYOUT is a
// level-3 feature the changer offers in its identification (bit 0) and
// the controller must switch on before the first AcceptorPayout.
bool can_pay_out(const ACCEPTOR_INFO &i) {
    return i.nFeatureLevel >= 3 && (i.dwOptionalFeatures & kAlternativePayout) != 0;
}

std::string changer_event(uint32_t event, const View &v) {
    uint32_t funds = 0;
    const bool ready = AcceptorFunds(&funds) != 0;
    switch (event) {
        case ACCEPTOR_EV_READY: {
            ACCEPTOR_INFO i{};
            AcceptorInfo(&i);
            return "changer ready: level " + std::to_string(i.nFeatureLevel) + ", scaling " +
                   std::to_string(i.nScaleFactor) + (can_pay_out(i) ? "" : ", no payout") +
                   " (e to enable coins)";
        }
        case ACCEPTOR_EV_FUNDS: return "changer: funds " + (ready ? v.money_of(funds) : "?");
        case ACCEPTOR_EV_ESCROW_REQUEST: return "changer: escrow lever pressed (p pays out)";
        case ACCEPTOR_EV_RESET: return "changer was reset";
        case ACCEPTOR_EV_STATUS: return "changer: status";
        case ACCEPTOR_EV_TUBE_STATUS: {
            ACCEPTOR_INFO i{};
            AcceptorInfo(&i);
            std::string line = "changer tubes:";
            for (int t = 0; t < 16; ++t)
                if (i.abCoinCredit[t]) line += " " + std::to_string(i.abTubeCount[t]);
            return line;
        }
        case ACCEPTOR_EV_DIAGNOSTIC: return "changer: diagnostic status";
        default: return "changer event " + std::to_string(event);
    }
}

std::string bill_event(uint32_t event) {
    BILL_STATUS s{};
    BillStatus(&s);
    const std::string bill = "bill type " + std::to_string(s.nBillType);
    switch (event) {
        case BILL_EV_PRESENT: return "bill validator present (e to enable bills)";
        case BILL_EV_STATUS: return "bill validator status " + std::to_string(s.nStatusCode);
        case BILL_EV_ESCROW: return "bill validator: " + bill + " in escrow (k stack, j return)";
        case BILL_EV_STACKED: return "bill validator: " + bill + " stacked";
        case BILL_EV_RETURNED: return "bill validator: " + bill + " returned";
        case BILL_EV_REJECTED: return "bill validator: " + bill + " rejected";
        case BILL_EV_RESET: return "bill validator was reset";
        default: return "bill event " + std::to_string(event);
    }
}

void show_devices(Terminal &term, const View &v) {
    READER_INFO r{};
    term.line(ReaderInfo(&r) ? "reader: level " + std::to_string(r.nFeatureLevel) + ", scale " +
                                   std::to_string(r.nScaleFactor) + ", " + r.szManufacturer +
                                   " " + r.szModelNumber
                             : "reader: not reported");
    ACCEPTOR_INFO a{};
    uint32_t funds = 0;
    term.line(AcceptorInfo(&a) && AcceptorFunds(&funds)
                  ? "changer: level " + std::to_string(a.nFeatureLevel) + ", funds " +
                        v.money_of(funds)
                  : "changer: not ready");
    BILL_INFO b{};
    term.line(BillInfo(&b) ? "bill validator: level " + std::to_string(b.nFeatureLevel) +
                                 ", escrow " + (b.nEscrow ? "yes" : "no")
                           : "bill validator: not present");
}

// What the user asked to be enabled.  A device that comes up (or is reset)
// later forgets an enable sent before, so it is sent again then.
struct Wanted {
    bool on = false;
    void reader() const { ReaderEnable(on ? 1 : 0); }
    void changer() const {
        const ACCEPTOR_ENABLE masks{on ? 0xFFFFu : 0u, on ? 0xFFFFu : 0u};
        AcceptorEnable(&masks);
    }
    void bill() const { BillEnable(on ? 0xFFFF : 0, on ? 0xFFFF : 0); }
    // After a notification: enable again what has just come up.
    void follow(const WINDOW_MESSAGE &m) const {
        // A changer that (re)comes up forgets its features: alternative
        // payout is switched on again, whatever the coins' enable.
        if (m.message == WM_ACCEPTOR_EVENT && m.wParam == ACCEPTOR_EV_READY) {
            ACCEPTOR_INFO i{};
            if (AcceptorInfo(&i) && can_pay_out(i)) AcceptorFeatureEnable(kAlternativePayout);
        }
        if (!on) return;
        if (m.message == WM_READER_EVENT && m.wParam == READER_EV_IDENTIFIED) reader();
        if (m.message == WM_ACCEPTOR_EVENT && m.wParam == ACCEPTOR_EV_READY) changer();
        if (m.message == WM_BILL_EVENT && (m.wParam == BILL_EV_PRESENT || m.wParam == BILL_EV_RESET))
            bill();
    }
};

// A key for the controller's own requests; false when it is not one.
bool controller_key(int key, uint32_t price, Wanted &wanted, Terminal &term) {
    switch (key) {
        case 'e':
        case 'x':
            wanted.on = key == 'e';
            wanted.reader();
            wanted.changer();
            wanted.bill();
            term.line(wanted.on ? "enabling the reader, all coins and all bills (also when they "
                                  "come up later)"
                                : "disabling the reader, coins and bills");
            return true;
        case 'v': {
            READER_VEND vend{price, 1};
            if (ReaderVendRequest(&vend)) term.line("vend requested for item 1");
            else report_failure("a vend request (no session?)");
            return true;
        }
        case 's': if (!ReaderVendStatus(1)) report_failure("reporting the vend"); return true;
        case 'f': if (!ReaderVendStatus(2)) report_failure("reporting the vend"); return true;
        case 'c': if (!ReaderSessionComplete()) report_failure("ending the session"); return true;
        case 'd': if (!AcceptorDispense(0, 1)) report_failure("dispensing"); return true;
        case 'p': {
            ACCEPTOR_INFO i{};
            if (AcceptorInfo(&i) && !can_pay_out(i)) {
                term.line("this changer cannot pay a balance out (no alternative payout); "
                          "d dispenses coin by coin");
                return true;
            }
            if (!AcceptorPayout()) report_failure("paying out");
            return true;
        }
        case 'k': if (!BillEscrow(1)) report_failure("stacking the bill"); return true;
        case 'j': if (!BillEscrow(0)) report_failure("returning the bill"); return true;
        default: return false;
    }
}

// The simulated devices' keys; false when it is not one.
bool device_key(int key, sim::EmulatedMachine &m, Terminal &term) {
    if (key >= '1' && key <= '4') {
        m.changer()->insert_coin(static_cast<uint8_t>(key - '1'));
        term.line("coin of type " + std::to_string(key - '1') + " inserted");
        return true;
    }
    switch (key) {
        case 'B': m.bill()->insert_bill(0); term.line("bill of type 0 inserted"); return true;
        case 'K': m.cashless()->card_in(kCardFunds); term.line("card presented"); return true;
        case 'O': m.cashless()->card_out(); term.line("card taken away"); return true;
        default: return false;
    }
}

// An emulated box belongs to this process alone, so its controller is
// counted in a table of this process's own: other clients of the user
// (and other emulations) neither share it nor block it.  The name carries
// our process id; one that stands already was left by an earlier process
// of the same id that was killed before it could remove it, and its counts
// would refuse our controller as busy, so it goes first.
class PrivateAtoms {
public:
    explicit PrivateAtoms(bool on) : on_(on) {
        if (!on_) return;
        ::shm_unlink(("/" + name()).c_str());
        atoms::set_table_name_for_testing(name());
    }
    ~PrivateAtoms() {
        if (!on_) return;
        atoms::set_table_name_for_testing("");
        ::shm_unlink(("/" + name()).c_str());
    }
    PrivateAtoms(const PrivateAtoms &) = delete;
    PrivateAtoms &operator=(const PrivateAtoms &) = delete;

private:
    static std::string name() { return "vendlink-atoms-emulated-" + std::to_string(::getpid()); }
    bool on_;
};

}  // namespace

int run_vmc_command(int argc, char **argv) {
    uint32_t price = 150, decimals = 2;
    sim::MachineOptions machine;
    machine.changer = machine.cashless = machine.bill = true;
    RoleSession s({"vmc", usage, "a simulated changer, reader and bill validator"}, machine);
    const int parsed = s.parse(argc, argv, [&](int n, char **args, int &i) {
        const std::string arg = args[i];
        const bool has_value = i + 1 < n;
        if (arg == "--price" && has_value && parse_u32(args[i + 1], &price)) {
            ++i;
            return 1;
        }
        if (arg == "--decimals" && has_value && parse_u32(args[i + 1], &decimals) &&
            decimals <= 9) {
            ++i;
            return 1;
        }
        return 0;
    });
    if (parsed >= 0) return parsed;

    PrivateAtoms private_atoms(s.emulate_requested());
    if (!s.emulate_requested() && atoms::count(master_atom_name(s.index())) != 0) {
        // Another process runs the controller on this box - or one ended
        // without stopping it: this process would start none of its own
        // and see nothing.
        std::fprintf(stderr,
                     "vendlink vmc: the MDB controller of box %u is held by another process (or by "
                     "one that ended without stopping it).  End that program; if none runs, "
                     "remove /dev/shm/vendlink-atoms-%u and try again.\n",
                     s.index(), static_cast<unsigned>(geteuid()));
        return kExitFailed;
    }
    if (const int code = s.start()) return code;

    uint32_t window = 0;
    if (!WindowCreate(&window)) return s.failure("creating the event window");
    MDB_MASTER_CONFIG config{};
    config.hWnd = window;
    config.nDevice = s.index();
    config.nVMCFeatureLevel = 3;
    config.nMaxPrice = 0xFFFF;
    if (!ReaderCreate(&config) || !AcceptorCreate(&config) || !BillCreate(&config)) {
        const int code = s.failure("starting the controller");
        ReaderDestroy();
        AcceptorDestroy();
        BillDestroy();
        WindowDestroy(window);
        return code;
    }
    s.line("controller running.  keys: e enable  v vend  s/f success/failure  c end session  "
           "d dispense  p payout  k/j stack/return bill  i info  q quit");

    const View view{decimals};
    Wanted wanted;
    for (int key; (key = s.next_key()) != Terminal::kEnd;) {
        if (key == 'i') {
            show_devices(s.term(), view);
        } else if (key >= 0 && !controller_key(key, price, wanted, s.term())) {
            if (s.machine() && device_key(key, *s.machine(), s.term())) {
            } else if ((key >= 'A' && key <= 'Z') || (key >= '1' && key <= '4')) {
                s.line("the devices' keys need --emulate");
            }
        }
        WINDOW_MESSAGE m;
        while (WindowGetMessage(window, &m, 0)) {
            wanted.follow(m);
            if (m.message == WM_READER_EVENT) s.line(reader_event(m.wParam, view));
            else if (m.message == WM_ACCEPTOR_EVENT) s.line(changer_event(m.wParam, view));
            else if (m.message == WM_BILL_EVENT) s.line(bill_event(m.wParam));
        }
        s.show_trace();
    }
    ReaderDestroy();
    AcceptorDestroy();
    BillDestroy();
    WindowDestroy(window);
    return s.finish("controller stopped");
}

}  // namespace vendlink::tools
