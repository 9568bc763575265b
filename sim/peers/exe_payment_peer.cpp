#include "sim/peers/exe_payment_peer.h"

#include <algorithm>
#include <utility>

namespace vendlink::sim {

ExePaymentPeer::ExePaymentPeer(Bus &bus, Options options) : bus_(bus), options_(options) {
    // A larger position would not fit the block's nibble.
    options_.decimal_point = std::min<uint8_t>(options_.decimal_point, 3);
    bus_.attach(this, BusSide::master);
    post([](ExePaymentPeer &p) { p.bus_.set_timer(&p, p.bus_.now()); });
}

ExePaymentPeer::~ExePaymentPeer() {
    {
        auto lock = bus_.lock();
        *alive_ = false;
    }
    bus_.detach(this);
}

void ExePaymentPeer::post(std::function<void(ExePaymentPeer &)> fn) {
    bus_.post([this, alive = alive_, fn = std::move(fn)] {
        if (*alive) fn(*this);
    });
}

void ExePaymentPeer::set_credit(uint32_t credit) {
    post([credit](ExePaymentPeer &p) {
        p.credit_ = std::min<uint32_t>(credit, UINT16_MAX);
        p.credit_dirty_ = true;
    });
}

void ExePaymentPeer::add_credit(uint32_t amount) {
    post([amount](ExePaymentPeer &p) {
        p.credit_ = std::min<uint32_t>(p.credit_ + std::min<uint32_t>(amount, UINT16_MAX),
                                       UINT16_MAX);
        p.credit_dirty_ = true;
    });
}

void ExePaymentPeer::set_exact_change(bool on) {
    post([on](ExePaymentPeer &p) {
        p.exact_change_ = on;
        p.credit_dirty_ = true;  // the lamp travels in the credit block
    });
}

void ExePaymentPeer::set_approve(bool approve) {
    post([approve](ExePaymentPeer &p) { p.approve_ = approve; });
}

void ExePaymentPeer::change_faults(std::function<void(ExeFaults &)> change) {
    post([change = std::move(change)](ExePaymentPeer &p) { change(p.faults_); });
}

ExeFaults ExePaymentPeer::faults() const {
    auto lock = bus_.lock();
    return faults_;
}

void ExePaymentPeer::set_faults(const ExeFaults &faults) {
    post([faults](ExePaymentPeer &p) { p.faults_ = faults; });
}

void ExePaymentPeer::inject(std::vector<uint16_t> chars) {
    post([chars = std::move(chars)](ExePaymentPeer &p) {
        for (uint16_t c : chars) {
            const uint16_t v = c & 0x1FF;
            p.log(LineDir::down, v, p.bus_.send(&p, &v, 1) - char_clocks());
        }
    });
}

ExePaymentPeer::Records ExePaymentPeer::records() const {
    auto lock = bus_.lock();
    Records r = rec_;
    r.log.assign(log_.begin(), log_.end());
    r.link = link_;
    r.status = status_;
    r.credit = credit_;
    return r;
}

void ExePaymentPeer::event(EventKind kind, uint32_t value, uint64_t now) {
    if (rec_.events.size() >= kExeLogLimit) rec_.events.erase(rec_.events.begin());
    rec_.events.push_back(Event{now, kind, value});
}

void ExePaymentPeer::log(LineDir dir, uint16_t value, uint64_t clock) {
    if (log_.size() >= kExeLogLimit) log_.pop_front();
    log_.push_back(ExeLineRecord{clock, dir, value});
}

uint64_t ExePaymentPeer::window() const {
    return kind_ == Packet::vend ? options_.vend_timeout : options_.answer_timeout;
}

void ExePaymentPeer::on_timer(uint64_t now) {
    if (busy_) {
        on_answer_timeout(now);
    } else {
        next_exchange(now);
    }
}

// What to say next.  Showing the right credit comes first (a vend is
// charged by showing the lowered credit before the vend command); then the
// vend command; then, with money on hand, every other poll asks for the
// customer's selection.
void ExePaymentPeer::next_exchange(uint64_t now) {
    if (link_ == Link::online && (vend_ == Vend::charge || credit_dirty_)) {
        block_credit_ = static_cast<uint16_t>(std::min<uint32_t>(credit_, UINT16_MAX));
        block_exact_change_ = exact_change_;
        const auto block = exe_credit_block(
            ExeCredit{block_credit_, options_.scale, options_.decimal_point, exact_change_});
        begin(Packet::credit, block.data(), block.size(), now);
        return;
    }
    if (link_ == Link::online && vend_ == Vend::command) {
        begin(Packet::vend, &exe::kVend, 1, now);
        return;
    }
    const bool inhibited = (status_ & exe::kInhibited) != 0;
    if (link_ == Link::online && price_next_ && credit_ > 0 && !inhibited) {
        begin(Packet::price, &exe::kPrice, 1, now);
        return;
    }
    begin(Packet::status, &exe::kStatus, 1, now);
}

void ExePaymentPeer::begin(Packet kind, const uint8_t *bytes, size_t n, uint64_t now) {
    busy_ = true;
    kind_ = kind;
    length_ = std::min(n, packet_.size());
    std::copy_n(bytes, length_, packet_.begin());
    index_ = 0;
    timeouts_ = 0;
    pnaks_ = 0;
    send_current(now);
}

// Sends the current byte and waits for its answer: the window closes one
// character after the latest moment the answer may start.  A byte that a
// fault keeps off the line is waited for all the same: the payment device
// believes it sent it.
void ExePaymentPeer::send_current(uint64_t start) {
    uint16_t value = exe::char9(packet_[index_]);
    const uint64_t at = std::max(start, bus_.now()) + faults_.slow_by;
    if (exe_apply_send_faults(faults_, value)) {
        byte_end_ = bus_.send(this, &value, 1, at);
        log(LineDir::down, value, byte_end_ - char_clocks());
    } else {
        byte_end_ = at + char_clocks();
    }
    bus_.set_timer(this, byte_end_ + window() + char_clocks());
}

void ExePaymentPeer::on_char(const SerialChar &c, uint64_t now) {
    log(LineDir::up, c.value, c.start_clock);
    // Only a character that starts once our byte has been received and
    // inside its window answers it; anything else is late, early or noise.
    // A receiver takes a character in the middle of its stop bit, so a
    // machine that answers at once starts its answer half a bit before our
    // stop bit is over (the lines are separate: that is no collision).
    const uint64_t received = byte_end_ - char_clocks() / 11 / 2 - bus_us(10);
    if (!busy_ || c.start_clock < received || c.start_clock > byte_end_ + window()) {
        ++rec_.stray;
        return;
    }
    const uint8_t answer = static_cast<uint8_t>(c.value);
    const bool parity_ok = exe::parity_ok(c.value);
    if (kind_ == Packet::vend && !(parity_ok && answer == exe::kPnak)) {
        on_vend_answer(answer, parity_ok, now);
        return;
    }
    // Refused, or spoilt on the way: the same byte again.
    if (!parity_ok || answer == exe::kPnak) {
        ++rec_.pnaks;
        if (++pnaks_ > options_.max_pnaks) {
            exchange_failed(now);
        } else {
            send_current(now + options_.byte_gap);
        }
        return;
    }
    pnaks_ = 0;
    if (++index_ < length_) {
        send_current(now + options_.byte_gap);
    } else {
        exchange_done(answer, now);
    }
}

void ExePaymentPeer::on_answer_timeout(uint64_t now) {
    ++rec_.timeouts;
    if (kind_ == Packet::vend) {
        // The vend command is never sent twice: the machine may be vending
        // still, or have vended, and a second command could vend again.
        // The credit stays charged.
        vend_ = Vend::none;
        event(EventKind::vend_timed_out, vend_price_, now);
        go_idle(now);
        return;
    }
    if (++timeouts_ > options_.retries) {
        exchange_failed(now);
        return;
    }
    // A lost answer inside a credit block leaves open whether the machine
    // took the byte: the block starts again rather than risk a data
    // character counted twice.
    if (kind_ == Packet::credit) index_ = 0;
    pnaks_ = 0;
    send_current(now);
}

void ExePaymentPeer::exchange_failed(uint64_t now) {
    event(EventKind::exchange_failed, packet_[0], now);
    if (kind_ == Packet::vend) {
        // Refused every time: the machine never started the vend.
        vend_ = Vend::none;
        credit_ += vend_price_;
        credit_dirty_ = true;
        event(EventKind::vend_aborted, vend_price_, now);
    }
    ++failures_;
    if (failures_ >= options_.failures_to_offline && link_ != Link::offline) {
        link_ = Link::offline;
        event(EventKind::offline, 0, now);
        if (vend_ != Vend::none) {
            // Charged but not yet commanded: the customer gets the money back.
            vend_ = Vend::none;
            credit_ += vend_price_;
            event(EventKind::vend_aborted, vend_price_, now);
        }
    }
    go_idle(now);
}

void ExePaymentPeer::exchange_done(uint8_t answer, uint64_t now) {
    failures_ = 0;
    if (link_ != Link::online) {
        link_ = Link::online;
        event(EventKind::online, 0, now);
        credit_dirty_ = true;  // whatever it shows, show it ours
    }
    switch (kind_) {
        case Packet::status:
            if (!status_known_ || answer != status_) event(EventKind::status, answer, now);
            status_ = answer;
            status_known_ = true;
            price_next_ = true;
            break;
        case Packet::price:
            price_next_ = false;
            on_price(answer, now);
            break;
        case Packet::credit:
            // The answer to the closing 0x39 says only that the block arrived.
            event(EventKind::credit_sent, block_credit_, now);
            // Whatever changed while the block was on the way goes next.
            credit_dirty_ = std::min<uint32_t>(credit_, UINT16_MAX) != block_credit_ ||
                            exact_change_ != block_exact_change_;
            if (vend_ == Vend::charge) vend_ = Vend::command;
            break;
        case Packet::vend: break;  // answered in on_vend_answer
    }
    go_idle(now);
}

void ExePaymentPeer::on_price(uint8_t answer, uint64_t now) {
    if (answer > exe::kMaxPrice) return;  // no selection
    const uint32_t price = uint32_t{answer} * options_.scale;
    event(EventKind::price, price, now);
    if (vend_ != Vend::none) return;  // one vend at a time
    if (!approve_ || credit_ < price) {
        event(EventKind::vend_denied, price, now);
        return;
    }
    credit_ -= price;
    vend_price_ = price;
    vend_ = Vend::charge;
    event(EventKind::vend_approved, price, now);
}

void ExePaymentPeer::on_vend_answer(uint8_t answer, bool parity_ok, uint64_t now) {
    failures_ = 0;
    vend_ = Vend::none;
    if (parity_ok && answer == exe::kVended) {
        event(EventKind::vend_succeeded, vend_price_, now);
    } else if (parity_ok && answer == exe::kVendFailed) {
        credit_ += vend_price_;
        credit_dirty_ = true;
        event(EventKind::vend_failed, vend_price_, now);
    } else {
        // Spoilt or unknown: whether it vended is not known; the credit
        // stays charged, as after a time-out.
        event(EventKind::vend_unconfirmed, vend_price_, now);
    }
    go_idle(now);
}

void ExePaymentPeer::go_idle(uint64_t now) {
    busy_ = false;
    const uint64_t wait =
        link_ == Link::offline ? options_.offline_poll_interval : options_.poll_interval;
    bus_.set_timer(this, now + wait);
}

}  // namespace vendlink::sim
