#include "roles/mdb_slave/mdb_coinpad.h"

#include "engine/mailbox.h"

namespace vendlink {
namespace {

constexpr RoleLink kCoinpadLink = {
    .mode = MODE_MDB_CHANGER_SLAVE,
    .master = false,
    .stop_pause_ms = 0,  // the panel closes at once; the echo ends the reader
    .writer_pause_ms = 3,
};

}  // namespace

CMDBCoinpad::CMDBCoinpad(const MASTER_ACCEPTOR_CONFIG &config)
    : Role(kCoinpadLink, config.nDevice), config_(config) {}

void CMDBCoinpad::Reset() {
    {
        std::lock_guard lock(deposits_mutex_);
        deposits_.clear();
    }
    reset_pending_.store(true, std::memory_order_release);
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
    // Another command came between two POLLs: the reply stored at the last
    // POLL went to it, and the next POLL may carry a status again.
    if (packet[0] != CMD_POLL) replied_at_last_poll_ = false;
    switch (packet[0]) {
        case CMD_SETUP: AnswerSetup(); break;
        case CMD_TUBE_STATUS: AnswerTubeStatus(); break;
        case CMD_POLL: AnswerPoll(); break;
        default: break;  // the box has acknowledged the rest itself
    }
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
    StoreMdbAnswer(a, sizeof a);
}

void CMDBCoinpad::AnswerTubeStatus() {
    uint8_t a[18] = {0, 0};  // no tube is full
    for (int i = 0; i < 16; ++i) a[2 + i] = tubes_[i].load(std::memory_order_relaxed);
    StoreMdbAnswer(a, sizeof a);
}

void CMDBCoinpad::AnswerPoll() {
    // The box sends a stored reply with the controller's next message,
    // whatever it is.  A POLL that took the reply stored at the POLL before
    // it brought the controller a coin or a reset, which it may follow up
    // at once (TUBE STATUS after a coin, SETUP after a reset): a reply
    // stored now would answer that command instead, and the coin would be
    // lost.  So the next status waits for a POLL that found nothing.
    if (replied_at_last_poll_) {
        replied_at_last_poll_ = false;
        return;
    }
    // One deposit per POLL, in order; a deposit waiting wins over a reset
    // made before it (the controller hears of the coin first, and only
    // one of them can answer).
    uint8_t status = 0;
    bool deposit = false;
    {
        std::lock_guard lock(deposits_mutex_);
        if (!deposits_.empty()) {
            status = deposits_.front();
            deposits_.pop_front();
            deposit = true;
        }
    }
    if (deposit) {
        reset_pending_.store(false, std::memory_order_release);
        const uint8_t answer[2] = {status, 0x00};  // coins in the tube: not counted
        StoreMdbAnswer(answer, 2);
        replied_at_last_poll_ = true;
        return;
    }
    if (reset_pending_.exchange(false, std::memory_order_acq_rel)) {
        const uint8_t reset[1] = {STATUS_CHANGER_WAS_RESET};
        StoreMdbAnswer(reset, 1);
        replied_at_last_poll_ = true;
    }
}

}  // namespace vendlink
