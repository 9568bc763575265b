#include "roles/mdb_slave/mdb_coinpad.h"

#include <algorithm>

#include "engine/mailbox.h"

namespace vendlink {
namespace {

constexpr RoleLink kCoinpadLink = {
    .mode = MODE_MDB_CHANGER_SLAVE,
    .master = false,
    .stop_pause_ms = 0,    // the panel closes at once; the echo ends the reader
    .every_packet = true,  // each forwarded command counts
};

}  // namespace

CMDBCoinpad::CMDBCoinpad(const MASTER_ACCEPTOR_CONFIG &config)
    : Role(kCoinpadLink, config.nDevice), config_(config) {}

void CMDBCoinpad::Reset() {
    std::lock_guard lock(deposits_mutex_);
    deposits_.clear();
    ++resets_;
    reset_pending_ = true;
}

bool CMDBCoinpad::Deposit(uint32_t routing, uint32_t coin_type, uint32_t *error) {
    if (coin_type > 15) {
        *error = ENGINE_ERROR_BAD_ARGUMENT;
        return false;
    }
    const uint8_t status =
        static_cast<uint8_t>(STATUS_COINS_DEPOSITED | (routing & 3) << 4 | coin_type);
    std::lock_guard lock(deposits_mutex_);
    if (deposits_.size() >= kMaxPendingDeposits) {
        *error = ENGINE_ERROR_QUEUE_FULL;
        return false;
    }
    tubes_[coin_type].fetch_add(1, std::memory_order_relaxed);  // wraps at 256
    deposits_.push_back(status);
    return true;
}

bool CMDBCoinpad::OnIdle() {
    uint8_t packet[Mailbox::kCapacity];
    const uint32_t n = TakeIncoming(packet);
    if (n == 0) return false;
    Dispatch(packet, n);
    return true;
}

void CMDBCoinpad::Dispatch(const uint8_t *packet, uint32_t length) {
    if (length == 0) return;
    // A lone 0xFE (no answer) means nothing to a peripheral.
    if (length == 1 && packet[0] == LINK_NO_ANSWER_MDB) return;
    const uint8_t command = packet[0] & kForwardCommandMask;
    const bool replied = (packet[0] & kForwardReplied) != 0;
    const uint8_t done = static_cast<uint8_t>((packet[0] & kForwardDoneMask) >> kForwardDoneShift);
    // The box's count moved on: it has delivered our reply with this
    // message when this message took a reply, else dropped it (the box
    // tells us of every message it answers).  A status that did not answer a POLL never
    // reached the controller as one: it is reported again.
    if (waiting_ != Waiting::none && done != box_done_) {
        if (waiting_ == Waiting::status && !(replied && command == CMD_POLL))
            ReportAgain(reply_[0], waiting_resets_);
        waiting_ = Waiting::none;
    }
    box_done_ = done;
    // Ours never reached the box (the write failed): it is still the reply
    // to go out, so it is written again.  Should the box have given up the
    // command it was for, the box drops it and counts it, as any late reply.
    if (waiting_ != Waiting::none && FailedWrites() != failed_writes_at_store_) {
        StoreAgain();
        return;
    }
    // One reply at a time: while ours is still to go out, another would be
    // sent with whatever command comes after it.  A data command held
    // meanwhile gets our reply at its repeat, or is given up.
    if (waiting_ != Waiting::none) return;
    // Answered already.  After a POLL that carried a coin or a reset the
    // controller may follow up at once (TUBE STATUS, SETUP), which a status
    // stored now would answer: the next status waits for a POLL that found
    // nothing.
    if (replied) return;
    if (Held(command, packet, length))
        AnswerHeld(command, packet, length);
    else if (command == CMD_POLL)
        AnswerPoll();
    // The box has acknowledged the rest itself.
}

bool CMDBCoinpad::Held(uint8_t command, const uint8_t *packet, uint32_t length) {
    switch (command) {
        case CMD_RESET:
        case CMD_POLL:
        case CMD_COIN_TYPE:
        case CMD_DISPENSE: return false;
        case CMD_EXPANSION:
            return !(length >= 3 && (packet[1] == EXPANSION_FEATURE_ENABLE ||
                                     packet[1] == EXPANSION_ALTERNATIVE_PAYOUT));
        default: return true;  // SETUP, TUBE STATUS, 6
    }
}

void CMDBCoinpad::AnswerHeld(uint8_t command, const uint8_t *packet, uint32_t length) {
    // Every held command gets one answer: the box drops our next reply as
    // the late answer of a held command the controller gave up, and
    // without an answer of its own that was whatever came next.
    switch (command) {
        case CMD_SETUP: AnswerSetup(); return;
        case CMD_TUBE_STATUS: AnswerTubeStatus(); return;
        case CMD_EXPANSION:
            // A changer below level 3 has no expansion commands.  A level-3
            // controller asks for the identification before it goes on with
            // the set-up, and may ask how the changer is.
            if (length < 3 || (config_.nFeatureLevel & 0xFF) < 3) break;
            if (packet[1] == EXPANSION_IDENTIFICATION) {
                AnswerIdentification();
                return;
            }
            if (packet[1] == EXPANSION_DIAGNOSTIC_STATUS) {
                const uint8_t ok[2] = {0x03, 0x00};  // fully operational and ready
                Store(Waiting::answer, ok, 2);
                return;
            }
            break;
        default: break;
    }
    StoreNak();  // not done here: the controller goes on without it
}

void CMDBCoinpad::Store(Waiting kind, const uint8_t *bytes, uint32_t length, bool bare) {
    waiting_ = kind;
    reply_bare_ = bare;
    reply_length_ = std::min<uint32_t>(length, static_cast<uint32_t>(reply_.size()));
    std::copy_n(bytes, reply_length_, reply_.begin());
    StoreAgain();
}

void CMDBCoinpad::StoreNak() {
    const uint8_t nak[1] = {static_cast<uint8_t>(MDB_NAK)};
    Store(Waiting::answer, nak, 1, true);
}

void CMDBCoinpad::StoreAgain() {
    // Counted before the store: a failure counted after it is this reply's,
    // the only one on its way.
    failed_writes_at_store_ = FailedWrites();
    if (reply_bare_)
        StoreOutgoing(reply_.data(), reply_length_);
    else
        StoreMdbAnswer(reply_.data(), reply_length_);
}

void CMDBCoinpad::ReportAgain(uint8_t status, uint32_t resets_then) {
    std::lock_guard lock(deposits_mutex_);
    if (status == STATUS_CHANGER_WAS_RESET) {
        reset_pending_ = true;
        return;
    }
    // A Reset() since drops it, as it drops the deposits still waiting.
    if (resets_ == resets_then) deposits_.push_front(status);
}

void CMDBCoinpad::AnswerSetup() {
    uint8_t a[23];
    a[0] = static_cast<uint8_t>(config_.nFeatureLevel);
    a[1] = static_cast<uint8_t>(config_.nCurrencyCode >> 8);
    a[2] = static_cast<uint8_t>(config_.nCurrencyCode);
    a[3] = static_cast<uint8_t>(config_.nScalingFactor);
    a[4] = static_cast<uint8_t>(config_.nDecimalPlaces);
    a[5] = static_cast<uint8_t>(config_.nCoinRouting >> 8);
    a[6] = static_cast<uint8_t>(config_.nCoinRouting);
    for (int i = 0; i < 16; ++i) a[7 + i] = config_.abCoinCredit[i];
    Store(Waiting::answer, a, sizeof a);
}

void CMDBCoinpad::AnswerTubeStatus() {
    uint8_t a[18] = {0, 0};  // no tube is full
    for (int i = 0; i < 16; ++i) a[2 + i] = tubes_[i].load(std::memory_order_relaxed);
    Store(Waiting::answer, a, sizeof a);
}

void CMDBCoinpad::AnswerIdentification() {
    // Manufacturer code (3), serial number (12), model (12), software
    // version (2), optional features (4).  The record names no identity:
    // the text is blank and the version 0.  No optional feature is offered
    // - none of them (alternative payout above all) is done here - so the
    // controller enables none and sends none of their commands.
    uint8_t a[33];
    std::fill_n(a, 27, static_cast<uint8_t>(' '));
    std::fill_n(a + 27, 6, static_cast<uint8_t>(0));
    Store(Waiting::answer, a, sizeof a);
}

void CMDBCoinpad::AnswerPoll() {
    // A POLL that found nothing: one deposit per POLL, in order; a deposit
    // waiting wins over a reset made before it (the controller hears of the
    // coin first, and only one of them can answer).  All under the lock,
    // the reply's store included: a Reset() between taking the coin and
    // clearing the reset flag was lost, and the coin from before it went
    // out all the same.
    std::lock_guard lock(deposits_mutex_);
    waiting_resets_ = resets_;
    if (!deposits_.empty()) {
        const uint8_t answer[2] = {deposits_.front(), 0x00};  // coins in the tube: not counted
        deposits_.pop_front();
        reset_pending_ = false;
        StatusTaken();
        Store(Waiting::status, answer, 2);
        return;
    }
    if (reset_pending_) {
        reset_pending_ = false;
        StatusTaken();
        const uint8_t reset[1] = {STATUS_CHANGER_WAS_RESET};
        Store(Waiting::status, reset, 1);
    }
}

}  // namespace vendlink
