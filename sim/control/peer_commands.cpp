// The control interface's commands for each simulated peer: what a
// customer, a service engineer or the machine's own controller would do.
#include <string>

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

// Takes the action word; on a failure names the actions there are.
bool take_action(Args &args, Reply &reply, std::initializer_list<const char *> actions,
                 size_t *out) {
    if (!take_choice(args, reply, "action", actions, out)) return false;
    // Appends the chosen word to reply.what, so a what of "changer" becomes "changer coin".
    reply.what += std::string(" ") + actions.begin()[*out];
    return true;
}

// Always returns reply.fail's result, so handlers can return it directly, as "no simulated coin
// changer on this box (vendbox --changer)".
bool absent(Reply &reply, const char *peer, const char *option) {
    return reply.fail(std::string("no simulated ") + peer + " on this box (vendbox " + option +
                      ")");
}

bool on_off(Args &args, Reply &reply, bool *out) {
    size_t i = 0;
    if (!take_choice(args, reply, "setting", {"on", "off"}, &i)) return false;
    *out = i == 0;
    return true;
}

}  // namespace

bool run_changer(Context &c, Args &args, Reply &reply) {
    ChangerPeer *changer = c.machine.changer();
    if (!changer) return absent(reply, "coin changer", "--changer");
    size_t action = 0;
    // The case numbers below follow this list's order.
    if (!take_action(args, reply, {"coin", "tube", "return", "dispense", "status"}, &action))
        return false;
    uint64_t type = 0, count = 0;
    switch (action) {
        case 0: {  // coin TYPE [tube|cashbox]
            size_t route = 0;
            // Coin types run from 0 to kCoinTypes - 1. The route is optional and defaults to tube
            // (index 0), so only "cashbox" passes true.
            if (!take_number(args, reply, "coin type", 0, kCoinTypes - 1, &type)) return false;
            if (args.more() && !take_choice(args, reply, "route", {"tube", "cashbox"}, &route))
                return false;
            if (!no_more(args, reply)) return false;
            changer->insert_coin(static_cast<uint8_t>(type), route == 1);
            return true;
        }
        case 1:  // tube TYPE COUNT
            if (!take_number(args, reply, "coin type", 0, kCoinTypes - 1, &type) ||
                !take_number(args, reply, "count", 0, 255, &count) || !no_more(args, reply))
                return false;
            changer->set_tube_count(static_cast<uint8_t>(type), static_cast<uint8_t>(count));
            return true;
        case 2:  // return: the coin return lever, reported as an escrow request
            if (!no_more(args, reply)) return false;
            changer->queue_status(0x01);
            return true;
        case 3:  // dispense TYPE COUNT: the service button
            if (!take_number(args, reply, "coin type", 0, kCoinTypes - 1, &type) ||
                !take_number(args, reply, "count", 1, 7, &count) || !no_more(args, reply))
                return false;
            changer->dispense_manually(static_cast<uint8_t>(type), static_cast<uint8_t>(count));
            return true;
        default: {  // status BYTE: any status for the next POLL
            uint64_t status = 0;
            // Status 0 is refused; the accepted values run from 1 to 0x3F.
            if (!take_number(args, reply, "status", 1, 0x3F, &status) || !no_more(args, reply))
                return false;
            changer->queue_status(static_cast<uint8_t>(status));
            return true;
        }
    }
}

bool run_bill(Context &c, Args &args, Reply &reply) {
    BillPeer *bill = c.machine.bill();
    if (!bill) return absent(reply, "bill validator", "--bill");
    size_t action = 0;
    if (!take_action(args, reply, {"insert", "jam", "fault", "busy"}, &action)) return false;
    switch (action) {
        case 0: {
            uint64_t type = 0;
            if (!take_number(args, reply, "bill type", 0, kBillTypes - 1, &type) ||
                !no_more(args, reply))
                return false;
            bill->insert_bill(static_cast<uint8_t>(type));
            return true;
        }
        case 1:
            if (!no_more(args, reply)) return false;
            bill->queue_status(0x05);  // validator jammed
            return true;
        case 2: {  // fault motor|sensor|rom|cashbox|CODE
            static const struct {
                const char *name;
                uint8_t code;
            } kFaults[] = {{"motor", 0x01}, {"sensor", 0x02}, {"rom", 0x04}, {"cashbox", 0x08}};
            if (!args.more()) return reply.fail("fault missing (motor|sensor|rom|cashbox|CODE)");
            // Peeks rather than takes, so a word that is not a fault name stays for take_number,
            // whose error then quotes it. "fault rom" queues 0x04 and "fault 6" queues 6. Every
            // named code is nonzero, which is how a match is told apart below.
            const std::string_view word = args.peek();
            uint8_t code = 0;
            for (const auto &f : kFaults)
                if (word == f.name) code = f.code;
            if (code != 0) {
                args.take();
            } else {
                uint64_t v = 0;
                // A numeric code must lie from 1 to 0x0F.
                if (!take_number(args, reply, "status code", 1, 0x0F, &v)) return false;
                code = static_cast<uint8_t>(v);
            }
            if (!no_more(args, reply)) return false;
            bill->queue_status(code);
            return true;
        }
        default: {
            bool on = false;
            if (!on_off(args, reply, &on) || !no_more(args, reply)) return false;
            bill->set_busy(on);
            return true;
        }
    }
}

bool run_cashless(Context &c, Args &args, Reply &reply) {
    CashlessPeer *reader = c.machine.cashless();
    if (!reader) return absent(reply, "cashless reader", "--cashless");
    size_t action = 0;
    if (!take_action(args, reply, {"card", "remove", "approve", "deny", "malfunction"}, &action))
        return false;
    // The two actions with an argument are handled first. Remove, approve and deny take none and
    // share the single no_more check below.
    if (action == 4) {  // malfunction CODE: an error code at the next POLL
        uint64_t code = 0;
        if (!take_number(args, reply, "error code", 0, 0xFF, &code) || !no_more(args, reply))
            return false;
        reader->report_malfunction(static_cast<uint8_t>(code));
        return true;
    }
    if (action == 0) {
        uint64_t funds = 0;
        // Funds are limited to 32 bits to match card_in's parameter.
        if (!take_number(args, reply, "funds", 0, 0xFFFFFFFF, &funds) || !no_more(args, reply))
            return false;
        reader->card_in(static_cast<uint32_t>(funds));
        return true;
    }
    if (!no_more(args, reply)) return false;
    // Index 1 is remove. Otherwise index 2 gives approve and 3 gives deny, deciding the next vend.
    if (action == 1)
        reader->card_out();
    else
        reader->next_vend(action == 2 ? CashlessVendDecision::approve : CashlessVendDecision::deny);
    return true;
}

bool run_vmc(Context &c, Args &args, Reply &reply) {
    VmcPeer *vmc = c.machine.vmc();
    if (!vmc) return absent(reply, "controller", "--vmc");
    size_t action = 0;
    if (!take_action(args, reply,
                     {"vend", "success", "failure", "end", "cash-sale", "revalue", "reset",
                      "poll-period", "dispense", "payout", "escrow", "credit", "vend-cancel",
                      "reader", "reader-cancel", "revalue-limit", "coins", "bills"},
                     &action))
        return false;
    // a and b are reused by every case for its first and second number.
    uint64_t a = 0, b = 0;
    switch (action) {
        case 0:  // vend PRICE ITEM
        // Vend and cash-sale share their parsing and ranges, and differ only in the call made.
        case 4:  // cash-sale PRICE ITEM
            if (!take_number(args, reply, "price", 0, 0xFFFFFFFF, &a) ||
                !take_number(args, reply, "item", 0, 0xFFFF, &b) || !no_more(args, reply))
                return false;
            if (action == 0)
                vmc->vend_request(static_cast<uint32_t>(a), static_cast<uint16_t>(b));
            else
                vmc->cash_sale(static_cast<uint32_t>(a), static_cast<uint16_t>(b));
            return true;
        case 1:
            if (!take_number(args, reply, "item", 0, 0xFFFF, &a) || !no_more(args, reply))
                return false;
            vmc->vend_success(static_cast<uint16_t>(a));
            return true;
        case 2:
            if (!no_more(args, reply)) return false;
            vmc->vend_failure();
            return true;
        case 3:
            if (!no_more(args, reply)) return false;
            vmc->session_complete();
            return true;
        case 5:
            if (!take_number(args, reply, "amount", 0, 0xFFFFFFFF, &a) || !no_more(args, reply))
                return false;
            vmc->revalue_request(static_cast<uint32_t>(a));
            return true;
        case 6: {  // reset changer|cashless|bill|bus
            size_t which = 0;
            if (!take_choice(args, reply, "device", {"changer", "cashless", "bill", "bus"},
                             &which) ||
                !no_more(args, reply))
                return false;
            if (which == 3) {
                vmc->bus_reset();
                return true;
            }
            const VmcSnapshot s = vmc->snapshot();
            // The changer is the default for which == 0. For cashless, the first cashless address
            // is used when the controller has a device there, otherwise the second.
            uint8_t address = mdb::kChanger;
            if (which == 1) {
                address = s.device(mdb::kCashless1) ? mdb::kCashless1 : mdb::kCashless2;
            } else if (which == 2) {
                address = mdb::kBillValidator;
            }
            // The address must be one the snapshot lists, so a reset is refused for a device the
            // controller was not set up with. A bus reset returned above without this check.
            if (!s.device(address))
                return reply.fail("the controller does not look after that device (vendbox --vmc "
                                  "DEVICES)");
            vmc->reset_device(address);
            return true;
        }
        case 7:  // poll-period MS
            // Periods from 5 to 60000 ms are accepted and converted to bus time by bus_ms.
            if (!take_number(args, reply, "period in ms", 5, 60000, &a) || !no_more(args, reply))
                return false;
            vmc->set_poll_period(bus_ms(a));
            return true;
        case 8:
            // Here the coin type is 0 to 15 and the count 1 to 15, limits wider than those of the
            // changer's own commands.
            if (!take_number(args, reply, "coin type", 0, 15, &a) ||
                !take_number(args, reply, "count", 1, 15, &b) || !no_more(args, reply))
                return false;
            vmc->dispense(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
            return true;
        case 9:
            // A payout of zero is refused.
            if (!take_number(args, reply, "amount", 1, 0xFFFFFFFF, &a) || !no_more(args, reply))
                return false;
            vmc->payout(static_cast<uint32_t>(a));
            return true;
        case 10: {
            size_t which = 0;
            if (!take_choice(args, reply, "escrow", {"stack", "return"}, &which) ||
                !no_more(args, reply))
                return false;
            // "stack" is choice 0, so it passes true.
            vmc->escrow(which == 0);
            return true;
        }
        case 11:  // credit AMOUNT: what the controller holds as cash credit
            // Capped at INT32_MAX before being widened to the int64_t that set_credit takes.
            if (!take_number(args, reply, "amount", 0, INT32_MAX, &a) || !no_more(args, reply))
                return false;
            vmc->set_credit(static_cast<int64_t>(a));
            return true;
        case 12:
            if (!no_more(args, reply)) return false;
            vmc->vend_cancel();
            return true;
        case 13: {  // reader on|off
            bool on = false;
            if (!on_off(args, reply, &on) || !no_more(args, reply)) return false;
            vmc->reader_enable(on);
            return true;
        }
        case 14:
            if (!no_more(args, reply)) return false;
            vmc->reader_cancel();
            return true;
        case 15:
            if (!no_more(args, reply)) return false;
            vmc->revalue_limit_request();
            return true;
        case 16:  // coins ENABLE MANUAL: the coin types taken and dispensed by hand
        default:  // bills ENABLE ESCROW: the bill types taken and held in escrow
            // Coins and bills share this parsing; only the second mask's name and the setter
            // differ. Both masks are 16 bits, one bit per type.
            if (!take_number(args, reply, "enable mask", 0, 0xFFFF, &a) ||
                !take_number(args, reply, action == 16 ? "manual dispense mask" : "escrow mask", 0,
                             0xFFFF, &b) ||
                !no_more(args, reply))
                return false;
            if (action == 16)
                vmc->set_coin_enable(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
            else
                vmc->set_bill_enable(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
            return true;
    }
}

bool run_exe_vending(Context &c, Args &args, Reply &reply) {
    ExeVendingPeer *machine = c.machine.exe_vending();
    if (!machine) return absent(reply, "Executive vending machine", "--exe-vending");
    size_t action = 0;
    if (!take_action(args, reply, {"select", "cancel", "inhibit"}, &action)) return false;
    if (action == 0) {  // select PRICE [succeed|fail] [TIME_MS]
        uint64_t price = 0;
        // Prices from 1 to 250 are accepted, so the value fits the uint8_t field.
        if (!take_number(args, reply, "price", 1, 250, &price)) return false;
        ExeVendingPeer::Selection s;
        s.price = static_cast<uint8_t>(price);
        // The outcome word is optional and only peeked, so "select 50 900" takes 900 as the vend
        // time. Anything left out keeps Selection's own default.
        if (args.more() && (args.peek() == "succeed" || args.peek() == "fail")) {
            s.vend_succeeds = args.take() == "succeed";
        }
        if (args.more()) {
            uint64_t ms = 0;
            if (!take_number(args, reply, "vend time in ms", 0, 60000, &ms)) return false;
            s.vend_time = bus_ms(ms);
        }
        if (!no_more(args, reply)) return false;
        machine->select(s);
        return true;
    }
    if (action == 1) {
        if (!no_more(args, reply)) return false;
        machine->cancel_selection();
        return true;
    }
    bool on = false;
    if (!on_off(args, reply, &on) || !no_more(args, reply)) return false;
    machine->set_inhibited(on);
    return true;
}

bool run_exe_payment(Context &c, Args &args, Reply &reply) {
    ExePaymentPeer *payment = c.machine.exe_payment();
    if (!payment) return absent(reply, "Executive payment device", "--exe-payment");
    size_t action = 0;
    if (!take_action(args, reply, {"credit", "exact-change", "approve"}, &action)) return false;
    if (action == 0) {  // credit AMOUNT: money in, on top of the credit
        uint64_t amount = 0;
        // Amounts from 1 to 65535 are accepted; each is added on top of the present credit.
        if (!take_number(args, reply, "amount", 1, 65535, &amount) || !no_more(args, reply))
            return false;
        payment->add_credit(static_cast<uint32_t>(amount));
        return true;
    }
    bool on = false;
    if (!on_off(args, reply, &on) || !no_more(args, reply)) return false;
    // Index 1 is exact-change and index 2 is approve; both take the same on|off setting.
    if (action == 1)
        payment->set_exact_change(on);
    else
        payment->set_approve(on);
    return true;
}

}  // namespace vendlink::sim::control
