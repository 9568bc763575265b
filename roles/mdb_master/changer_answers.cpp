// What the coin changer's answers carry.  A changer answer has no response
// code: each is known by the command it answers and by its length (the
// checksum included).  Nothing here reads beyond the answer's length.
#include <algorithm>
#include <cstring>
#include <limits>

#include "roles/mdb_master/changer_driver.h"

namespace vendlink {
namespace {

constexpr uint8_t kCoinsDispensedManually = 0x80;  // 0x80..0xFF
constexpr uint8_t kCoinsDeposited = 0x40;          // 0x40..0x7F
constexpr uint8_t kStatusLimit = 0x10;             // 0x00..0x0F: status codes
constexpr uint8_t kStatusEscrowRequest = 1;
constexpr uint8_t kStatusChangerWasReset = 11;

// Routing of a deposited coin (bits 4 and 5): 0 cash box, 1 tubes; 2 and 3
// (unused, rejected) bring no money.
bool Credited(uint8_t item) { return ((item >> 4) & 3) <= 1; }
bool IsDeposit(uint8_t item) { return (item & 0xC0) == kCoinsDeposited; }

// Copies `n` bytes of the answer into a string field and ends it with NUL
// (the field has room for n + 1).
void CopyText(char *field, const uint8_t *bytes, size_t n) {
    std::memcpy(field, bytes, n);
    field[n] = '\0';
}

}  // namespace

void ChangerDriver::AddFunds(uint32_t amount) {
    uint32_t funds = funds_.load(std::memory_order_relaxed);
    // A coin is never refused; a balance that would wrap stays at the top.
    while (!funds_.compare_exchange_weak(
        funds, funds + std::min(amount, std::numeric_limits<uint32_t>::max() - funds),
        std::memory_order_acq_rel)) {
    }
}

void ChangerDriver::OnPollAnswer(uint32_t length) {
    if (length == 1) {
        // Nothing to report.  After a coin rush this is the moment to give
        // the client's coin enables back (COIN TYPE at the next check).
        if (accept_paused_) {
            accept_paused_ = false;
            coin_type_sent_ = false;
        }
        if (!ready_.load(std::memory_order_relaxed) && FeatureLevel() != 0) {
            ready_.store(true, std::memory_order_release);
            Post(ACCEPTOR_EV_READY);
        }
        return;
    }
    Ack();
    const uint8_t first = frame_[0];
    if (first >= kCoinsDispensedManually) return;
    if (first >= kCoinsDeposited) {
        // Several coins in one answer: someone feeds coins faster than the
        // cycle polls.  Acceptance is switched off until the changer has
        // nothing more to report.
        if (CreditCoins(length) >= 2 && !accept_paused_) PauseAcceptance();
        return;
    }
    if (first >= kStatusLimit) return;
    switch (first) {
        case kStatusEscrowRequest: Post(ACCEPTOR_EV_ESCROW_REQUEST); break;
        case kStatusChangerWasReset:
            // The changer has started over by itself: so does the driver,
            // but there is no need to reset the changer once more.
            ResetState();
            reset_done_ = true;
            Post(ACCEPTOR_EV_RESET);
            break;
        default: Post(ACCEPTOR_EV_STATUS); break;
    }
}

// Reads the answer as (coin item, tube count) pairs below the checksum and
// credits each coin that went to the cash box or the tubes.  Returns the
// number of coin items seen (credited or not).
uint32_t ChangerDriver::CreditCoins(uint32_t length) {
    const uint32_t data = length - 1;
    uint32_t scale = 0;
    uint8_t credit[16];
    {
        std::lock_guard lock(mutex_);
        scale = info_.nScaleFactor;
        std::memcpy(credit, info_.abCoinCredit, sizeof credit);
    }
    uint32_t coins = 0;
    for (uint32_t i = 0; i + 1 < data; i += 2) {
        const uint8_t item = frame_[i];
        // Only deposit items are coins; another kind of item in a later
        // pair (a status, a manual dispense) must not be taken for one.
        if (!IsDeposit(item)) continue;
        ++coins;
        if (!Credited(item)) continue;
        AddFunds(credit[item & 0x0F] * scale);
        Post(ACCEPTOR_EV_FUNDS);
    }
    return coins;
}

void ChangerDriver::PauseAcceptance() {
    frame_[0] = static_cast<uint8_t>(0x0C - kMdbChanger);  // COIN TYPE
    std::memset(frame_ + 1, 0, 4);                         // all coins off
    if (Exchange(5) == 1) accept_paused_ = true;
}

void ChangerDriver::StoreSetup() {
    const uint8_t *a = frame_;
    std::lock_guard lock(mutex_);
    info_.nFeatureLevel = a[0];
    info_.nCurrencyCode = BcdToInt(a + 1);
    info_.nScaleFactor = a[3];
    info_.nDecimalPlaces = a[4];
    info_.nCoinRouting = GetBE16(a + 5);
    std::memcpy(info_.abCoinCredit, a + 7, sizeof info_.abCoinCredit);
}

void ChangerDriver::StoreIdentification() {
    const uint8_t *a = frame_;
    std::lock_guard lock(mutex_);
    CopyText(info_.szManufacturer, a, 3);
    CopyText(info_.szSerialNumber, a + 3, 12);
    CopyText(info_.szModelNumber, a + 15, 12);
    info_.nSoftwareVersion = BcdToInt(a + 27);
    info_.dwOptionalFeatures = GetBE32(a + 29);
}

void ChangerDriver::StoreTubeStatus() {
    // Bytes 0 and 1 (which tubes are full) are not kept.
    std::lock_guard lock(mutex_);
    std::memcpy(info_.abTubeCount, frame_ + 2, sizeof info_.abTubeCount);
}

// Diagnostic answer: (main code, sub-code) pairs below the checksum.  Each
// code marks its byte of the record until the client reads it.
void ChangerDriver::StoreDiagnostic(uint32_t length) {
    if (length == 1) return;  // a lone ACK: nothing to tell
    if (length > 2) {
        const uint32_t data = length - 1;
        std::lock_guard lock(mutex_);
        uint8_t *d = diag_.abCode;
        for (uint32_t i = 0; i + 1 < data; i += 2) {
            const uint8_t main = frame_[i];
            const uint8_t sub = frame_[i + 1];
            if (main >= 1 && main <= 4) {
                d[main - 1] = 1;  // powering up, powering down, OK, keypad shifted
            } else if (main == 5) {
                if (sub == 10) d[4] = 1;  // manual fill
                if (sub == 20) d[5] = 1;  // manual payout
            } else if (main == 6) {
                d[6] = 1;  // inhibited by the controller
            } else if (main >= 10 && main <= 15) {
                d[main - 3] = main;  // the changer's module errors
            } else {
                d[13] = main;
            }
        }
    }
    Post(ACCEPTOR_EV_DIAGNOSTIC);
}

}  // namespace vendlink
