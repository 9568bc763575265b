// An emulated box in its vending machine: the box's peripheral side
// (UART 0) on a bus with a simulated controller, its controller side
// (UART 1) on a bus with simulated peripherals, and readable traces and
// captures of both.  What vendbox, the command-line tool's --emulate and
// the end-to-end tests put together.
//
//   UART 0 (the box answers):  --vmc         MDB controller (VmcPeer)
//                              --exe-payment Executive payment device
//   UART 1 (the box asks):     --changer --cashless --bill   MDB peripherals
//                              --exe-vending Executive vending machine
//
// The buses run in the box's emulated time (its thread drives them).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/peers/vmc_peer.h"
#include "sim/trace/trace_line.h"

namespace vendlink::sim {

class EmulatedBox;
class ChangerPeer;
class CashlessPeer;
class BillPeer;
class ExeVendingPeer;
class ExePaymentPeer;
class TraceMonitor;
class PcapWriter;

struct MachineOptions {
    // UART 0: at most one of these.
    bool vmc = false;
    VmcOptions vmc_options;
    bool exe_payment = false;
    // UART 1: MDB peripherals, or the Executive vending machine.
    bool changer = false, cashless = false, bill = false;
    bool exe_vending = false;
    // Readable traces of both buses (take_trace()), and an MDB capture
    // (of UART 0's bus when it is MDB, else UART 1's).
    bool trace = false;
    std::string pcap;

    bool any_peer() const {
        return vmc || exe_payment || changer || cashless || bill || exe_vending;
    }
    // Empty when the combination works, else why not.
    std::string check() const;
};

// Parses the peer option at argv[i] ("--vmc changer,cashless",
// "--changer", "--trace", "--pcap FILE", ...) into `o`.  Returns how many
// arguments it took: 0 when argv[i] is not one of them, -1 (with `error`)
// when it is one but its value is missing or wrong.
int parse_machine_option(int argc, char **argv, int i, MachineOptions *o, std::string *error);
// The options' help lines.
const char *machine_options_help();

class EmulatedMachine {
public:
    // Puts the peers on buses at `box`'s UARTs.  error() tells whether it
    // worked (the options' check, the capture file).
    EmulatedMachine(std::shared_ptr<EmulatedBox> box, const MachineOptions &options);
    ~EmulatedMachine();
    EmulatedMachine(const EmulatedMachine &) = delete;
    EmulatedMachine &operator=(const EmulatedMachine &) = delete;

    const std::string &error() const { return error_; }

    // The buses (nullptr where nothing is attached) and the peers (nullptr
    // where not asked for).  Read peers' records through their own
    // locking getters.
    Bus *slave_bus() { return slave_bus_.get(); }
    Bus *master_bus() { return master_bus_.get(); }
    VmcPeer *vmc() { return vmc_.get(); }
    ExePaymentPeer *exe_payment() { return exe_payment_.get(); }
    ChangerPeer *changer() { return changer_.get(); }
    CashlessPeer *cashless() { return cashless_.get(); }
    BillPeer *bill() { return bill_.get(); }
    ExeVendingPeer *exe_vending() { return exe_vending_.get(); }

    // New trace lines of both buses in the order they happened; with both
    // buses traced each line begins with its UART ("0| ", "1| ").
    std::vector<TraceLine> take_trace();
    // The capture's state: empty while all is well.
    std::string pcap_error() const;

private:
    std::shared_ptr<EmulatedBox> box_;
    std::string error_;
    std::unique_ptr<Bus> slave_bus_, master_bus_;
    std::unique_ptr<TraceMonitor> slave_trace_, master_trace_;
    std::unique_ptr<PcapWriter> pcap_;
    Bus *pcap_bus_ = nullptr;
    std::unique_ptr<VmcPeer> vmc_;
    std::unique_ptr<ExePaymentPeer> exe_payment_;
    std::unique_ptr<ChangerPeer> changer_;
    std::unique_ptr<CashlessPeer> cashless_;
    std::unique_ptr<BillPeer> bill_;
    std::unique_ptr<ExeVendingPeer> exe_vending_;
};

}  // namespace vendlink::sim
