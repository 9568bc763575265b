#include "sim/peers/exe_vending_peer.h"

#include <utility>

namespace vendlink::sim {

ExeVendingPeer::ExeVendingPeer(Bus &bus, Options options) : bus_(bus), options_(options) {
    bus_.attach(this, BusSide::slave);
}

ExeVendingPeer::~ExeVendingPeer() {
    {
        auto lock = bus_.lock();
        *alive_ = false;
    }
    bus_.detach(this);
}

void ExeVendingPeer::post(std::function<void(ExeVendingPeer &)> fn) {
    bus_.post([this, alive = alive_, fn = std::move(fn)] {
        if (*alive) fn(*this);
    });
}

void ExeVendingPeer::select(const Selection &selection) {
    post([selection](ExeVendingPeer &p) {
        p.selection_ = selection;
        p.price_reported_ = false;
    });
}

void ExeVendingPeer::cancel_selection() {
    post([](ExeVendingPeer &p) { p.selection_.reset(); });
}

void ExeVendingPeer::set_inhibited(bool inhibited) {
    post([inhibited](ExeVendingPeer &p) { p.options_.inhibited = inhibited; });
}

void ExeVendingPeer::set_status(uint8_t status) {
    post([status](ExeVendingPeer &p) { p.options_.status = status; });
}

void ExeVendingPeer::set_answer_delay(uint64_t clocks) {
    post([clocks](ExeVendingPeer &p) { p.options_.answer_delay = clocks; });
}

void ExeVendingPeer::change_faults(std::function<void(ExeFaults &)> change) {
    post([change = std::move(change)](ExeVendingPeer &p) { change(p.faults_); });
}

ExeFaults ExeVendingPeer::faults() const {
    auto lock = bus_.lock();
    return faults_;
}

void ExeVendingPeer::set_faults(const ExeFaults &faults) {
    post([faults](ExeVendingPeer &p) { p.faults_ = faults; });
}

void ExeVendingPeer::inject(std::vector<uint16_t> chars) {
    post([chars = std::move(chars)](ExeVendingPeer &p) {
        for (uint16_t c : chars) {
            const uint16_t v = c & 0x1FF;
            p.log(LineDir::up, v, p.bus_.send(&p, &v, 1) - char_clocks());
        }
    });
}

ExeVendingPeer::Records ExeVendingPeer::records() const {
    auto lock = bus_.lock();
    Records r = rec_;
    r.log.assign(log_.begin(), log_.end());
    return r;
}

std::optional<ExeCredit> ExeVendingPeer::display() const {
    auto lock = bus_.lock();
    for (auto it = rec_.blocks.rbegin(); it != rec_.blocks.rend(); ++it)
        if (it->credit) return it->credit;
    return std::nullopt;
}

void ExeVendingPeer::log(LineDir dir, uint16_t value, uint64_t clock) {
    if (log_.size() >= kExeLogLimit) log_.pop_front();
    log_.push_back(ExeLineRecord{clock, dir, value});
}

uint8_t ExeVendingPeer::status_byte() const {
    const uint8_t others = options_.status & static_cast<uint8_t>(~exe::kInhibited);
    return static_cast<uint8_t>(others | (options_.inhibited ? exe::kInhibited : 0));
}

// Every answer is one character, a short while after the character it
// answers; faults may swallow, slow or spoil it.
std::optional<uint64_t> ExeVendingPeer::answer(uint8_t byte, uint64_t now) {
    uint16_t value = exe::char9(byte);
    if (!exe_apply_send_faults(faults_, value)) return std::nullopt;
    const uint64_t start = now + options_.answer_delay + faults_.slow_by;
    const uint64_t begun = bus_.send(this, &value, 1, start) - char_clocks();
    log(LineDir::up, value, begun);
    return begun;
}

void ExeVendingPeer::on_char(const SerialChar &c, uint64_t now) {
    log(LineDir::down, c.value, c.start_clock);
    // A character with the wrong ninth bit cannot be trusted to be what it
    // looks like: refuse it whatever it is, the master sends it again.
    if (!exe::parity_ok(c.value)) {
        ++rec_.parity_errors;
        answer(exe::kPnak, now);
        return;
    }
    if (faults_.refuse > 0) {
        --faults_.refuse;
        answer(exe::kPnak, now);
        return;
    }
    const uint8_t byte = static_cast<uint8_t>(c.value);
    if (byte >= exe::kDataFirst && byte <= exe::kDataLast) {
        on_data(byte);
        answer(exe::kAck, now);
        return;
    }
    switch (byte) {
        case exe::kStatus:
            ++rec_.status_inquiries;
            answer(status_byte(), now);
            return;
        case exe::kPrice:
            ++rec_.price_inquiries;
            if (selection_ && (!price_reported_ || selection_->sticky)) {
                price_reported_ = true;
                answer(selection_->price, now);
            } else {
                answer(exe::kNoSelection, now);
            }
            return;
        case exe::kVend: on_vend(now); return;
        case exe::kBlockStart:
            block_open_ = true;
            block_ = BlockRecord{};
            answer(exe::kAck, now);
            return;
        case exe::kBlockEnd:
            on_block_end(now);
            answer(exe::kAck, now);
            return;
        default:
            // Other commands of the 0x3N row are acknowledged and not acted
            // on; anything else is not Executive traffic and gets no answer.
            if ((byte & 0xF0) == 0x30) {
                answer(exe::kAck, now);
            } else {
                ++rec_.ignored;
            }
            return;
    }
}

void ExeVendingPeer::on_data(uint8_t byte) {
    if (!block_open_) {
        ++rec_.stray_data;
        return;
    }
    if (block_.count < block_.data.size()) block_.data[block_.count] = byte;
    if (block_.count < UINT8_MAX) ++block_.count;
}

void ExeVendingPeer::on_block_end(uint64_t now) {
    if (!block_open_) return;  // an end without a start shows nothing
    block_open_ = false;
    block_.clock = now;
    if (block_.count <= block_.data.size())
        block_.credit = exe_decode_credit(block_.data.data(), block_.count);
    rec_.blocks.push_back(block_);
    if (rec_.blocks.size() > kExeLogLimit) rec_.blocks.erase(rec_.blocks.begin());
}

// The vend command is answered when the vend is over, not before: the
// machine's timer runs for the selection's vend time.  Without a
// selection there is nothing to vend and the answer is a failure at once.
void ExeVendingPeer::on_vend(uint64_t now) {
    if (vending_) return;  // a repeat during the vend: its answer is on its way
    VendRecord v;
    v.asked_at = now;
    if (!selection_) {
        v.outcome = VendOutcome::no_selection;
        const auto sent = answer(exe::kVendFailed, now);
        v.answer_sent = sent.has_value();
        v.answered_at = sent.value_or(0);
        rec_.vends.push_back(v);
        return;
    }
    vending_ = selection_;
    selection_.reset();
    price_reported_ = false;
    v.price = vending_->price;
    rec_.vends.push_back(v);
    bus_.set_timer(this, now + vending_->vend_time);
}

void ExeVendingPeer::on_timer(uint64_t now) {
    if (!vending_ || rec_.vends.empty()) return;
    VendRecord &v = rec_.vends.back();
    const bool ok = vending_->vend_succeeds;
    vending_.reset();
    v.outcome = ok ? VendOutcome::succeeded : VendOutcome::failed;
    const auto sent = answer(ok ? exe::kVended : exe::kVendFailed, now);
    v.answer_sent = sent.has_value();
    v.answered_at = sent.value_or(0);
}

}  // namespace vendlink::sim
