// `state [json]`: what every peer of the box's machine holds and last did,
// as text lines for people or as one JSON object for programs.  Both come
// from the same sections, so the two never tell different stories.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/control/command_args.h"
#include "sim/control/json_writer.h"
#include "sim/machine/emulated_machine.h"
#include "sim/peers/bill_peer.h"
#include "sim/peers/cashless_peer.h"
#include "sim/peers/changer_peer.h"
#include "sim/peers/exe_payment_peer.h"
#include "sim/peers/exe_vending_peer.h"
#include "sim/peers/vmc_peer.h"

namespace vendlink::sim::control {

namespace {

// The last few of each peer's records that `state` shows.
constexpr size_t kLastRecords = 5;

// One named value of a section, tagged by type. Only the member that type uses is set, and a flag
// keeps its truth in number as 0 or 1.
struct Field {
    enum class Type { number, text, flag, list, texts };
    Type type = Type::number;
    std::string key;
    int64_t number = 0;
    std::string text;
    std::vector<int64_t> list;
    std::vector<std::string> texts;
};

// A named group of fields kept in the order they were added. as_text and as_json both walk that
// order, so it fixes the order of both outputs.
struct Section {
    explicit Section(std::string section_name) : name(std::move(section_name)) {}

    std::string name;
    std::vector<Field> fields;

    // Returns a reference into fields that stays valid only until the next add, which may
    // reallocate. That is why each helper below sets its value at once.
    Field &add(Field::Type type, std::string key) {
        Field &f = fields.emplace_back();
        f.type = type;
        f.key = std::move(key);
        return f;
    }
    void number(std::string key, int64_t v) { add(Field::Type::number, std::move(key)).number = v; }
    void text(std::string key, std::string v) {
        add(Field::Type::text, std::move(key)).text = std::move(v);
    }
    void flag(std::string key, bool v) { add(Field::Type::flag, std::move(key)).number = v; }
    void list(std::string key, std::vector<int64_t> v) {
        add(Field::Type::list, std::move(key)).list = std::move(v);
    }
    // Shown one per line in text form ("changer recent: ...").
    void texts(std::string key, std::vector<std::string> v) {
        add(Field::Type::texts, std::move(key)).texts = std::move(v);
    }
};

// Writes upper-case hex bytes separated by single blanks, as "01 0A FF"; an empty vector gives an
// empty string. b holds a blank, two digits and the terminator.
std::string hex(const std::vector<uint8_t> &bytes) {
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%s%02X", out.empty() ? "" : " ", v);
        out += b;
    }
    return out;
}

// Places the decimal point for display. Amount 5 with 2 decimals is padded to "005" and becomes
// "0.05"; -150 with 2 gives "-1.50". A decimals value of 0, or of 10 and more, leaves the whole
// number unchanged.
std::string money(int64_t amount, unsigned decimals) {
    std::string digits = std::to_string(amount < 0 ? -amount : amount);
    if (decimals > 0 && decimals < 10) {
        if (digits.size() <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
        digits.insert(digits.size() - decimals, ".");
    }
    return (amount < 0 ? "-" : "") + digits;
}

template <typename T>
std::vector<T> last(const std::vector<T> &all) {
    // Returns the last kLastRecords (5) entries in their order; a vector of 3 comes back whole.
    const size_t from = all.size() > kLastRecords ? all.size() - kLastRecords : 0;
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

// Describes the active faults in the words the fault command takes, as "nak for 3", one entry per
// active kind.
std::vector<std::string> mdb_faults(const MdbPeripheralFaults &f) {
    std::vector<std::string> out;
    // UINT32_MAX marks a fault that lasts until cleared, so it gets no count.
    auto count = [](uint32_t n) { return n == UINT32_MAX ? std::string() : " for " + std::to_string(n); };
    if (f.silent) out.push_back("silent");
    if (f.ignore_next) out.push_back("silent" + count(f.ignore_next));
    // A slow answer shows only when the delay differs from the default, and its count shows only
    // when slow_next is nonzero.
    if (f.answer_delay != kMdbDefaultAnswerDelay)
        out.push_back("slow " + std::to_string(f.answer_delay / bus_ms(1)) + " ms" +
                      (f.slow_next ? count(f.slow_next) : ""));
    if (f.nak_next) out.push_back("nak" + count(f.nak_next));
    if (f.bad_checksum_next) out.push_back("checksum" + count(f.bad_checksum_next));
    // Garbage with no count set is shown as lasting for 1.
    if (!f.garbage.empty()) out.push_back("garbage" + count(f.garbage_next ? f.garbage_next : 1));
    return out;
}

// Uses the same wording for the Executive peers' faults; here slow carries no count.
std::vector<std::string> exe_faults(const ExeFaults &f) {
    std::vector<std::string> out;
    auto count = [](uint32_t n) { return n == UINT32_MAX ? std::string() : " for " + std::to_string(n); };
    if (f.silent) out.push_back("silent");
    if (f.drop) out.push_back("silent" + count(f.drop));
    if (f.slow_by) out.push_back("slow " + std::to_string(f.slow_by / bus_ms(1)) + " ms");
    if (f.refuse) out.push_back("nak" + count(f.refuse));
    if (f.bad_parity) out.push_back("checksum" + count(f.bad_parity));
    if (f.garbage) out.push_back("garbage" + count(f.garbage));
    return out;
}

// Adds the controller's own section, then one section per device it looks after, in the snapshot's
// order.
void vmc_sections(VmcPeer &vmc, const std::deque<VmcEvent> &recent, std::vector<Section> *out) {
    const VmcSnapshot s = vmc.snapshot();
    Section v{"vmc"};
    v.number("credit", s.credit);
    v.text("credit_text", money(s.credit, s.decimals));
    v.flag("polling", s.polling);
    v.number("poll_period_ms", static_cast<int64_t>(s.poll_period / bus_ms(1)));
    // The totals are summed across every device, so they describe the whole bus rather than any
    // one device.
    VmcCounters total;
    for (const VmcDeviceView &d : s.devices) {
        total.commands += d.counters.commands;
        total.retransmissions += d.counters.retransmissions;
        total.timeouts += d.counters.timeouts;
        total.missed_answers += d.counters.missed_answers;
        total.bad_checksums += d.counters.bad_checksums;
    }
    v.number("commands", static_cast<int64_t>(total.commands));
    v.number("retransmissions", static_cast<int64_t>(total.retransmissions));
    v.number("timeouts", static_cast<int64_t>(total.timeouts));
    v.number("bad_checksums", static_cast<int64_t>(total.bad_checksums));
    const VmcFaults f = vmc.faults();
    std::vector<std::string> faults;
    // The controller's own faults are listed by kind only, without counts.
    if (f.stop_polling) faults.push_back("silent");
    if (f.ack_delay) faults.push_back("slow " + std::to_string(f.ack_delay / bus_ms(1)) + " ms");
    if (f.nak_answers) faults.push_back("nak");
    if (f.bad_checksums) faults.push_back("checksum");
    if (!f.garbage.empty()) faults.push_back("garbage");
    v.texts("faults", faults);
    std::vector<std::string> events;
    // Events are listed oldest first, as the history keeps them, so there are at most eight.
    for (const VmcEvent &e : recent) events.push_back(e.text);
    v.texts("events", events);
    out->push_back(std::move(v));

    for (const VmcDeviceView &d : s.devices) {
        // Any device that is neither changer nor cashless is named vmc_bill.
        const char *name = d.type == VmcDeviceType::changer    ? "vmc_changer"
                           : d.type == VmcDeviceType::cashless ? "vmc_cashless"
                                                               : "vmc_bill";
        Section x{name};
        x.number("address", d.address);
        x.flag("online", d.online);
        x.text("stage", vmc_stage_name(d.stage));
        x.number("level", d.level);
        // Only a changer has tube counts. The reader state, funds and approved amount below belong
        // only to a cashless device.
        if (d.type == VmcDeviceType::changer)
            x.list("tubes", {d.tube_counts.begin(), d.tube_counts.end()});
        if (d.type == VmcDeviceType::cashless) {
            x.text("reader", vmc_reader_state_name(d.reader));
            x.number("funds", d.funds);
            x.number("approved_amount", d.approved_amount);
        }
        x.text("last_poll", hex(d.last_poll));
        out->push_back(std::move(x));
    }
}

// The route totals count every coin on record, while the recent lines come from only the last
// five.
Section changer_section(ChangerPeer &changer) {
    const ChangerRecords r = changer.records();
    Section x{"changer"};
    x.list("tubes", {r.tubes.begin(), r.tubes.end()});
    int64_t tube = 0, cash_box = 0, rejected = 0;
    for (const auto &c : r.coins) {
        tube += c.route == ChangerRecords::CoinRoute::tube;
        cash_box += c.route == ChangerRecords::CoinRoute::cash_box;
        rejected += c.route == ChangerRecords::CoinRoute::rejected;
    }
    x.number("coins_to_tubes", tube);
    x.number("coins_to_cash_box", cash_box);
    x.number("coins_rejected", rejected);
    x.number("coins_dispensed", static_cast<int64_t>(r.dispensed.size()));
    x.number("coin_enable", r.coin_enable);
    x.flag("payout_busy", r.payout_busy);
    x.number("resets", r.resets);
    std::vector<std::string> recent;
    // Up to five coin lines come first, then up to five dispense lines, so recent groups entries
    // by kind rather than interleaving them by time.
    for (const auto &c : last(r.coins))
        recent.push_back("coin " + std::to_string(c.type) + " " +
                         (c.route == ChangerRecords::CoinRoute::tube       ? "to tube"
                          : c.route == ChangerRecords::CoinRoute::cash_box ? "to cash box"
                                                                           : "rejected"));
    for (const auto &d : last(r.dispensed)) recent.push_back("dispensed coin " + std::to_string(d.type));
    x.texts("recent", recent);
    x.texts("faults", mdb_faults(changer.faults()));
    return x;
}

Section bill_section(BillPeer &bill) {
    // Indexed by the outcome's enum value, so this order has to match the enum's.
    static const char *const kOutcome[] = {"escrowed", "stacked", "to recycler", "returned",
                                           "rejected", "refused (disabled)", "refused"};
    const BillRecords r = bill.records();
    Section x{"bill"};
    x.number("stacker", r.stacker_count);
    x.number("escrow", r.escrow_type);
    x.number("bill_enable", r.bill_enable);
    x.number("resets", r.resets);
    std::vector<std::string> recent;
    for (const auto &b : last(r.bills))
        recent.push_back("bill " + std::to_string(b.type) + " " +
                         kOutcome[static_cast<size_t>(b.outcome)]);
    x.texts("recent", recent);
    x.texts("faults", mdb_faults(bill.faults()));
    return x;
}

Section cashless_section(CashlessPeer &reader) {
    // A state value past the end of this table is shown as "?".
    static const char *const kState[] = {"?",       "inactive", "disabled", "enabled",
                                         "session", "vend",     "revalue"};
    // Indexed by the vend outcome's enum value, in the enum's order.
    static const char *const kVend[] = {"pending",   "approved", "denied",
                                        "cancelled", "success",  "failure"};
    const CashlessRecords r = reader.records();
    Section x{"cashless"};
    const auto state = static_cast<size_t>(r.state);
    x.text("state", state < std::size(kState) ? kState[state] : "?");
    x.flag("card_present", r.card_present);
    x.number("funds", r.funds);
    x.number("sessions", static_cast<int64_t>(r.sessions.size()));
    x.number("vends", static_cast<int64_t>(r.vends.size()));
    x.number("cash_sales", static_cast<int64_t>(r.cash_sales.size()));
    x.number("revalues", static_cast<int64_t>(r.revalues.size()));
    x.number("resets", r.resets);
    std::vector<std::string> recent;
    for (const auto &v : last(r.vends))
        recent.push_back("vend item " + std::to_string(v.item) + " price " +
                         std::to_string(v.price) + " " + kVend[static_cast<size_t>(v.outcome)]);
    x.texts("recent", recent);
    x.texts("faults", mdb_faults(reader.faults()));
    return x;
}

Section exe_vending_section(ExeVendingPeer &machine) {
    // Indexed by the vend record's outcome value, in its enum's order.
    static const char *const kVend[] = {"vending", "succeeded", "failed", "no selection"};
    const ExeVendingPeer::Records r = machine.records();
    Section x{"exe_vending"};
    const auto display = machine.display();
    // With no display the text is empty. The text form then leaves the field out, and JSON shows
    // an empty string.
    x.text("display", display ? display->text() : "");
    x.number("vends", static_cast<int64_t>(r.vends.size()));
    x.number("status_inquiries", r.status_inquiries);
    x.number("price_inquiries", r.price_inquiries);
    x.number("parity_errors", r.parity_errors);
    std::vector<std::string> recent;
    for (const auto &v : last(r.vends))
        recent.push_back("vend price " + std::to_string(v.price) + " " +
                         kVend[static_cast<size_t>(v.outcome)]);
    x.texts("recent", recent);
    x.texts("faults", exe_faults(machine.faults()));
    return x;
}

Section exe_payment_section(ExePaymentPeer &payment) {
    static const char *const kLink[] = {"unknown", "online", "offline"};
    // An event kind past the end of this table is shown as "?" below.
    static const char *const kEvent[] = {
        "online",        "offline",       "status",           "credit sent",
        "price",         "vend approved", "vend denied",      "vend succeeded",
        "vend failed",   "vend timed out", "vend unconfirmed", "vend aborted",
        "exchange failed"};
    const ExePaymentPeer::Records r = payment.records();
    Section x{"exe_payment"};
    x.text("link", kLink[static_cast<size_t>(r.link)]);
    x.number("credit", r.credit);
    x.number("status", r.status);
    x.number("timeouts", r.timeouts);
    std::vector<std::string> recent;
    for (const auto &e : last(r.events)) {
        const auto k = static_cast<size_t>(e.kind);
        recent.push_back(std::string(k < std::size(kEvent) ? kEvent[k] : "?") + " " +
                         std::to_string(e.value));
    }
    x.texts("recent", recent);
    x.texts("faults", exe_faults(payment.faults()));
    return x;
}

// Each section becomes one head line of its scalar fields, as "changer: tubes 3 0 coins_to_tubes 2
// ... payout_busy no". After it comes one line per entry of each texts field, as "changer recent:
// coin 2 to tube". A texts field with no entries adds no line, so its key never appears.
std::vector<std::string> as_text(const std::vector<Section> &sections) {
    std::vector<std::string> lines;
    for (const Section &s : sections) {
        std::string head = s.name + ":";
        std::vector<std::string> extra;
        for (const Field &f : s.fields) {
            switch (f.type) {
                case Field::Type::number: head += " " + f.key + " " + std::to_string(f.number); break;
                case Field::Type::text:
                    // Empty text is dropped from the head line rather than shown as a key with no
                    // value.
                    if (!f.text.empty()) head += " " + f.key + " " + f.text;
                    break;
                case Field::Type::flag: head += " " + f.key + (f.number ? " yes" : " no"); break;
                case Field::Type::list: {
                    head += " " + f.key;
                    for (int64_t v : f.list) head += " " + std::to_string(v);
                    break;
                }
                case Field::Type::texts:
                    for (const std::string &t : f.texts) extra.push_back(s.name + " " + f.key + ": " + t);
                    break;
            }
        }
        lines.push_back(head);
        lines.insert(lines.end(), extra.begin(), extra.end());
    }
    return lines;
}

// Builds one JSON object with box first, then each section as an object under its name. Fields
// keep their order; flags become booleans, and both list kinds become arrays.
std::string as_json(unsigned box, const std::vector<Section> &sections) {
    JsonWriter w;
    w.begin_object().member("box", box);
    for (const Section &s : sections) {
        w.key(s.name).begin_object();
        for (const Field &f : s.fields) {
            w.key(f.key);
            switch (f.type) {
                case Field::Type::number: w.value(f.number); break;
                case Field::Type::text: w.value(f.text); break;
                case Field::Type::flag: w.value(f.number != 0); break;
                case Field::Type::list:
                    w.begin_array();
                    for (int64_t v : f.list) w.value(v);
                    w.end_array();
                    break;
                case Field::Type::texts:
                    w.begin_array();
                    for (const std::string &t : f.texts) w.value(t);
                    w.end_array();
                    break;
            }
        }
        w.end_object();
    }
    w.end_object();
    return w.str();
}

}  // namespace

// "json" and "--json" ask for the same form, so which of them was given is not kept.
bool run_state(Context &c, Args &args, Reply &reply) {
    bool json = false;
    if (args.more()) {
        size_t form = 0;
        if (!take_choice(args, reply, "form", {"json", "--json"}, &form)) return false;
        json = true;
    }
    if (!no_more(args, reply)) return false;
    c.absorb_vmc_events();
    std::vector<Section> sections;
    EmulatedMachine &m = c.machine;
    // Only peers the machine has get sections, and the order of these calls is the order of the
    // response.
    if (m.vmc()) vmc_sections(*m.vmc(), c.recent_vmc_events, &sections);
    if (m.changer()) sections.push_back(changer_section(*m.changer()));
    if (m.bill()) sections.push_back(bill_section(*m.bill()));
    if (m.cashless()) sections.push_back(cashless_section(*m.cashless()));
    if (m.exe_vending()) sections.push_back(exe_vending_section(*m.exe_vending()));
    if (m.exe_payment()) sections.push_back(exe_payment_section(*m.exe_payment()));
    // The JSON form is a single data line. The text form starts with a "box N" line, followed by
    // the sections' lines.
    if (json) {
        reply.line(as_json(c.box, sections));
    } else {
        reply.line("box " + std::to_string(c.box));
        for (std::string &l : as_text(sections)) reply.line(std::move(l));
    }
    return true;
}

// Built once on the first call and shared by every later one; execute copies it into the reply.
const std::vector<std::string> &help_lines() {
    static const std::vector<std::string> kHelp = {
        "commands (numbers decimal or 0x hex; amounts in the peer's smallest unit):",
        "  state [json]                          every peer's state",
        "  changer coin TYPE [tube|cashbox]      a coin drops in",
        "  changer tube TYPE COUNT               set a tube's coin count",
        "  changer return                        the coin return lever",
        "  changer dispense TYPE COUNT           the service button (1-7 coins)",
        "  changer status BYTE                   a status for the next POLL",
        "  bill insert TYPE                      a bill goes in",
        "  bill jam | bill fault motor|sensor|rom|cashbox|CODE | bill busy on|off",
        "  cashless card FUNDS | cashless remove",
        "  cashless approve | cashless deny      how the next vend is decided",
        "  cashless malfunction CODE             an error code at the next POLL",
        "  vmc vend PRICE ITEM | vmc success ITEM | vmc failure | vmc end",
        "  vmc cash-sale PRICE ITEM | vmc revalue AMOUNT | vmc credit AMOUNT",
        "  vmc reset changer|cashless|bill|bus | vmc poll-period MS",
        "  vmc dispense TYPE COUNT | vmc payout AMOUNT | vmc escrow stack|return",
        "  vmc vend-cancel | vmc reader on|off | vmc reader-cancel | vmc revalue-limit",
        "  vmc coins ENABLE MANUAL | vmc bills ENABLE ESCROW   (bit masks of types)",
        "  exe-vending select PRICE [succeed|fail] [VEND_MS] | exe-vending cancel",
        "  exe-vending inhibit on|off",
        "  exe-payment credit AMOUNT | exe-payment exact-change on|off | exe-payment approve on|off",
        "  fault PEER silent|slow MS|nak|checksum|garbage [CHAR...] [for K]",
        "  fault PEER clear                      PEER: vmc changer bill cashless exe-vending "
        "exe-payment",
        "  help",
    };
    return kHelp;
}

}  // namespace vendlink::sim::control
