// `fault PEER KIND [VALUE...] [for K]` and `fault PEER clear`: the same
// five faults for every simulated peer, mapped onto what each peer can do.
// A fault without "for K" holds until cleared.  Where a peer can only hold
// a fault (the controller's silence, a slow Executive line) a count is
// refused rather than ignored.
#include <string>
#include <vector>

#include "sim/control/command_args.h"
#include "sim/machine/emulated_machine.h"
#include "sim/peers/bill_peer.h"
#include "sim/peers/cashless_peer.h"
#include "sim/peers/changer_peer.h"
#include "sim/peers/exe_payment_peer.h"
#include "sim/peers/exe_vending_peer.h"
#include "sim/peers/vmc_peer.h"

namespace vendlink::sim::control {

namespace {

enum class Kind { silent, slow, nak, checksum, garbage, clear };

// A held fault's count: as good as endless.
constexpr uint32_t kUntilCleared = UINT32_MAX;
constexpr uint64_t kMaxCount = 1'000'000;
constexpr uint64_t kMaxSlowMs = 1000;
constexpr size_t kMaxGarbage = 36;

struct Fault {
    Kind kind = Kind::clear;
    uint64_t slow_ms = 0;
    std::vector<uint16_t> garbage;
    uint32_t count = 0;  // 0: until cleared
    uint32_t count_or_held() const { return count ? count : kUntilCleared; }
};

bool parse_fault(Args &args, Reply &reply, Fault *f) {
    size_t kind = 0;
    if (!take_choice(args, reply, "fault", {"silent", "slow", "nak", "checksum", "garbage", "clear"},
                     &kind))
        return false;
    f->kind = static_cast<Kind>(kind);
    if (f->kind == Kind::clear) return no_more(args, reply);
    if (f->kind == Kind::slow &&
        !take_number(args, reply, "delay in ms", 0, kMaxSlowMs, &f->slow_ms))
        return false;
    if (f->kind == Kind::garbage) {
        while (args.more() && args.peek() != "for") {
            uint64_t c = 0;
            if (f->garbage.size() == kMaxGarbage)
                return reply.fail("at most " + std::to_string(kMaxGarbage) + " garbage characters");
            if (!take_number(args, reply, "character (9 bits)", 0, 0x1FF, &c)) return false;
            f->garbage.push_back(static_cast<uint16_t>(c));
        }
        if (f->garbage.empty()) f->garbage = {0x5A};
    }
    if (args.more() && args.peek() == "for") {
        args.take();
        uint64_t k = 0;
        if (!take_number(args, reply, "count", 1, kMaxCount, &k)) return false;
        f->count = static_cast<uint32_t>(k);
    }
    return no_more(args, reply);
}

bool held_only(Reply &reply, const Fault &f, const char *what) {
    if (f.count == 0) return true;
    return reply.fail(std::string(what) + " holds until cleared; 'for K' does not apply");
}

bool mdb_peripheral(MdbPeripheral &device, const Fault &f) {
    device.change_faults([f](MdbPeripheralFaults &x) {
        switch (f.kind) {
            case Kind::clear: x = MdbPeripheralFaults{}; break;
            case Kind::silent:
                if (f.count)
                    x.ignore_next = f.count;
                else
                    x.silent = true;
                break;
            case Kind::slow:
                x.answer_delay = bus_ms(f.slow_ms);
                x.slow_next = f.count;
                break;
            case Kind::nak: x.nak_next = f.count_or_held(); break;
            case Kind::checksum: x.bad_checksum_next = f.count_or_held(); break;
            case Kind::garbage:
                x.garbage = f.garbage;
                x.garbage_next = f.count_or_held();
                break;
        }
    });
    return true;
}

bool vmc(VmcPeer &peer, const Fault &f, Reply &reply) {
    if (f.kind == Kind::silent && !held_only(reply, f, "the controller's silence")) return false;
    if (f.kind == Kind::slow && !held_only(reply, f, "the controller's slow ACK")) return false;
    if (f.kind == Kind::garbage && f.count > 1)
        return reply.fail("the controller sends garbage once; 'for K' does not apply");
    peer.change_faults([f](VmcFaults &x) {
        switch (f.kind) {
            case Kind::clear: {
                const uint32_t give_up_after = x.give_up_after;  // how it was started, not a fault
                x = VmcFaults{};
                x.give_up_after = give_up_after;
                break;
            }
            case Kind::silent: x.stop_polling = true; break;
            case Kind::slow: x.ack_delay = bus_ms(f.slow_ms); break;
            case Kind::nak: x.nak_answers = f.count_or_held(); break;
            case Kind::checksum: x.bad_checksums = f.count_or_held(); break;
            case Kind::garbage: x.garbage = f.garbage; break;
        }
    });
    return true;
}

// The Executive line has parity, not checksums: "checksum" spoils the
// ninth bit.  Only the vending machine refuses characters (PNAK).
template <typename Peer>
bool executive(Peer &peer, const Fault &f, bool can_refuse, Reply &reply) {
    if (f.kind == Kind::slow && !held_only(reply, f, "a slow Executive line")) return false;
    if (f.kind == Kind::nak && !can_refuse)
        return reply.fail("an Executive payment device refuses nothing; try 'checksum' (a wrong "
                          "ninth bit)");
    if (f.kind == Kind::garbage && f.garbage.size() > 1)
        return reply.fail("an Executive peer's garbage is one character");
    peer.change_faults([f](ExeFaults &x) {
        switch (f.kind) {
            case Kind::clear: x = ExeFaults{}; break;
            case Kind::silent:
                if (f.count)
                    x.drop = f.count;
                else
                    x.silent = true;
                break;
            case Kind::slow: x.slow_by = bus_ms(f.slow_ms); break;
            case Kind::nak: x.refuse = f.count_or_held(); break;
            case Kind::checksum: x.bad_parity = f.count_or_held(); break;
            case Kind::garbage:
                x.garbage = f.count_or_held();
                x.garbage_value = static_cast<uint8_t>(f.garbage.front());
                break;
        }
    });
    return true;
}

}  // namespace

bool run_fault(Context &c, Args &args, Reply &reply) {
    size_t peer = 0;
    if (!take_choice(args, reply, "peer",
                     {"vmc", "changer", "bill", "cashless", "exe-vending", "exe-payment"}, &peer))
        return false;
    Fault f;
    if (!parse_fault(args, reply, &f)) return false;
    EmulatedMachine &m = c.machine;
    switch (peer) {
        case 0:
            if (!m.vmc()) return reply.fail("no simulated controller on this box");
            return vmc(*m.vmc(), f, reply);
        case 1:
            if (!m.changer()) return reply.fail("no simulated coin changer on this box");
            return mdb_peripheral(*m.changer(), f);
        case 2:
            if (!m.bill()) return reply.fail("no simulated bill validator on this box");
            return mdb_peripheral(*m.bill(), f);
        case 3:
            if (!m.cashless()) return reply.fail("no simulated cashless reader on this box");
            return mdb_peripheral(*m.cashless(), f);
        case 4:
            if (!m.exe_vending())
                return reply.fail("no simulated Executive vending machine on this box");
            return executive(*m.exe_vending(), f, true, reply);
        default:
            if (!m.exe_payment())
                return reply.fail("no simulated Executive payment device on this box");
            return executive(*m.exe_payment(), f, false, reply);
    }
}

}  // namespace vendlink::sim::control
