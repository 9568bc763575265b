#include "sim/machine/emulated_machine.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "sim/box/emulated_box.h"
#include "sim/peers/bill_peer.h"
#include "sim/peers/cashless_peer.h"
#include "sim/peers/changer_peer.h"
#include "sim/peers/exe_payment_peer.h"
#include "sim/peers/exe_vending_peer.h"
#include "sim/trace/pcap.h"
#include "sim/trace/trace_monitor.h"

namespace vendlink::sim {

std::string MachineOptions::check() const {
    if (vmc && exe_payment) return "UART 0 faces one bus: --vmc or --exe-payment, not both";
    if (exe_vending && (changer || cashless || bill))
        return "UART 1 faces one bus: MDB peripherals or --exe-vending, not both";
    if (vmc && !vmc_options.changer && !vmc_options.cashless && !vmc_options.bill_validator)
        return "--vmc needs at least one device";
    if (!pcap.empty() && !(vmc || changer || cashless || bill))
        return "--pcap records an MDB bus: add --vmc or an MDB peripheral";
    return {};
}

int parse_machine_option(int argc, char **argv, int i, MachineOptions *o, std::string *error) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc && argv[i + 1][0] != '-';
    if (arg == "--vmc") {
        o->vmc = true;
        o->vmc_options.changer = o->vmc_options.cashless = o->vmc_options.bill_validator = false;
        if (!has_value) {
            *error = "--vmc wants the devices it looks after: changer, cashless, bill";
            return -1;
        }
        std::string list = argv[i + 1];
        size_t start = 0;
        while (start <= list.size()) {
            const size_t comma = std::min(list.find(',', start), list.size());
            const std::string device = list.substr(start, comma - start);
            if (device == "changer") {
                o->vmc_options.changer = true;
            } else if (device == "cashless") {
                o->vmc_options.cashless = true;
            } else if (device == "bill") {
                o->vmc_options.bill_validator = true;
            } else {
                *error = "--vmc: unknown device '" + device + "' (changer, cashless, bill)";
                return -1;
            }
            start = comma + 1;
        }
        return 2;
    }
    if (arg == "--pcap") {
        if (i + 1 >= argc) {
            *error = "--pcap wants a file name";
            return -1;
        }
        o->pcap = argv[i + 1];
        return 2;
    }
    struct Flag {
        const char *name;
        bool MachineOptions::*field;
    };
    static constexpr Flag kFlags[] = {
        {"--exe-payment", &MachineOptions::exe_payment}, {"--changer", &MachineOptions::changer},
        {"--cashless", &MachineOptions::cashless},       {"--bill", &MachineOptions::bill},
        {"--exe-vending", &MachineOptions::exe_vending}, {"--trace", &MachineOptions::trace},
    };
    for (const Flag &f : kFlags) {
        if (arg == f.name) {
            o->*f.field = true;
            return 1;
        }
    }
    return 0;
}

const char *machine_options_help() {
    return "  --vmc DEVICES    a simulated MDB controller on UART 0 looking after DEVICES\n"
           "                   (comma-separated: changer, cashless, bill)\n"
           "  --exe-payment    a simulated Executive payment device on UART 0\n"
           "  --changer --cashless --bill   simulated MDB peripherals on UART 1\n"
           "  --exe-vending    a simulated Executive vending machine on UART 1\n"
           "  --trace          print the decoded bus traffic\n"
           "  --pcap FILE      record the MDB traffic as a capture (link type 300)\n";
}

EmulatedMachine::EmulatedMachine(std::shared_ptr<EmulatedBox> box, const MachineOptions &options)
    : box_(std::move(box)) {
    error_ = options.check();
    if (!error_.empty() || !box_) return;
    const bool slave_mdb = options.vmc;
    const bool master_mdb = options.changer || options.cashless || options.bill;
    if (options.vmc || options.exe_payment)
        slave_bus_ = std::make_unique<Bus>(slave_mdb ? BusKind::mdb : BusKind::executive);
    if (master_mdb || options.exe_vending)
        master_bus_ = std::make_unique<Bus>(master_mdb ? BusKind::mdb : BusKind::executive);

    if (options.trace) {
        if (slave_bus_) {
            slave_trace_ = std::make_unique<TraceMonitor>(slave_bus_->kind());
            slave_bus_->add_monitor(slave_trace_.get());
        }
        if (master_bus_) {
            master_trace_ = std::make_unique<TraceMonitor>(master_bus_->kind());
            master_bus_->add_monitor(master_trace_.get());
        }
    }
    if (!options.pcap.empty()) {
        pcap_bus_ = slave_mdb ? slave_bus_.get() : master_bus_.get();
        pcap_ = std::make_unique<PcapWriter>();
        // Bus clock 0 is the box's clock 0.
        const uint64_t now_us = wall_clock_us();
        const uint64_t box_us = box_->clock() / 48;
        if (!pcap_->open(options.pcap, now_us > box_us ? now_us - box_us : 0)) {
            error_ = "cannot record to " + options.pcap + ": " + pcap_->error();
            pcap_.reset();
            pcap_bus_ = nullptr;
            return;
        }
        pcap_bus_->add_monitor(pcap_.get());
    }

    if (options.vmc) vmc_ = std::make_unique<VmcPeer>(*slave_bus_, options.vmc_options);
    if (options.exe_payment) exe_payment_ = std::make_unique<ExePaymentPeer>(*slave_bus_);
    if (options.changer) {
        changer_ = std::make_unique<ChangerPeer>(*master_bus_);
        master_bus_->attach(changer_.get(), BusSide::slave);
    }
    if (options.cashless) {
        cashless_ = std::make_unique<CashlessPeer>(*master_bus_);
        master_bus_->attach(cashless_.get(), BusSide::slave);
    }
    if (options.bill) {
        bill_ = std::make_unique<BillPeer>(*master_bus_);
        master_bus_->attach(bill_.get(), BusSide::slave);
    }
    if (options.exe_vending) exe_vending_ = std::make_unique<ExeVendingPeer>(*master_bus_);

    // The box's sides: UART 0 is a slave on its bus, UART 1 the master.
    if (slave_bus_) slave_bus_->attach_box(box_, 0, BusSide::slave);
    if (master_bus_) master_bus_->attach_box(box_, 1, BusSide::master);
}

EmulatedMachine::~EmulatedMachine() {
    // The box's thread runs the buses: cut it off first, then nothing runs
    // the peers any more.
    if (slave_bus_) slave_bus_->detach_box(box_);
    if (master_bus_) master_bus_->detach_box(box_);
    if (master_bus_) {
        for (BusPeer *p : {static_cast<BusPeer *>(changer_.get()),
                           static_cast<BusPeer *>(cashless_.get()),
                           static_cast<BusPeer *>(bill_.get())})
            if (p) master_bus_->detach(p);
    }
    vmc_.reset();
    exe_payment_.reset();
    changer_.reset();
    cashless_.reset();
    bill_.reset();
    exe_vending_.reset();
    if (pcap_) {
        pcap_bus_->remove_monitor(pcap_.get());
        pcap_->close();
    }
    if (slave_trace_) slave_bus_->remove_monitor(slave_trace_.get());
    if (master_trace_) master_bus_->remove_monitor(master_trace_.get());
}

std::vector<TraceLine> EmulatedMachine::take_trace() {
    // A controller's message ends with the silence after it: close what
    // the silence up to the bus's present has closed (not the wall clock's:
    // the bus may lag behind it a little, and its next character may still
    // belong to the message).
    auto bus_now = [](Bus *bus) {
        auto lock = bus->lock();
        return bus->now();
    };
    std::vector<TraceLine> lines;
    const bool both = slave_trace_ && master_trace_;
    for (auto [monitor, bus, prefix] : {std::tuple{slave_trace_.get(), slave_bus_.get(), "0| "},
                                        std::tuple{master_trace_.get(), master_bus_.get(), "1| "}}) {
        if (!monitor) continue;
        monitor->flush(bus_now(bus));
        for (TraceLine &l : monitor->take_lines()) {
            if (both) l.text = prefix + l.text;
            lines.push_back(std::move(l));
        }
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const TraceLine &a, const TraceLine &b) { return a.clock < b.clock; });
    if (pcap_) pcap_->flush(bus_now(pcap_bus_));
    return lines;
}

std::string EmulatedMachine::pcap_error() const { return pcap_ ? pcap_->error() : std::string(); }

}  // namespace vendlink::sim
