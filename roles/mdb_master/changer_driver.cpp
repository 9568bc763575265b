// The coin changer driver: the poll-cycle step, its requests and the
// exports' side.  What the changer's answers carry is in changer_answers.cpp.
#include "roles/mdb_master/changer_driver.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/last_error.h"

namespace vendlink {
namespace {

// Command bytes as the frame carries them: the MDB command minus the
// changer's address (the core ORs the address in).
constexpr uint8_t Command(uint8_t mdb_command) {
    return static_cast<uint8_t>(mdb_command - kMdbChanger);
}
constexpr uint8_t kCmdReset = Command(0x08);
constexpr uint8_t kCmdSetup = Command(0x09);
constexpr uint8_t kCmdTubeStatus = Command(0x0A);
constexpr uint8_t kCmdPoll = Command(0x0B);
constexpr uint8_t kCmdCoinType = Command(0x0C);
constexpr uint8_t kCmdDispense = Command(0x0D);
constexpr uint8_t kCmdExpansion = Command(0x0F);
// EXPANSION sub-commands.
constexpr uint8_t kExpIdentification = 0x00;
constexpr uint8_t kExpFeatureEnable = 0x01;
constexpr uint8_t kExpAlternativePayout = 0x02;
constexpr uint8_t kExpPayoutStatus = 0x03;
constexpr uint8_t kExpDiagnostic = 0x05;

constexpr uint8_t kAck = 0x00;

void PutBE16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

ChangerDriver::ChangerDriver(MasterBus &bus) : bus_(bus) { ResetState(); }

// ---------------------------------------------------------------------------
// Reset

void ChangerDriver::ClearClientValues() {
    ready_.store(false, std::memory_order_release);
    funds_.store(0, std::memory_order_relaxed);
    coin_enable_.store(0, std::memory_order_relaxed);
    manual_dispense_.store(0, std::memory_order_relaxed);
    dispense_code_.store(0, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    info_ = ACCEPTOR_INFO{};
    diag_ = ACCEPTOR_DIAGNOSTIC{};
}

void ChangerDriver::ClearRoleState() {
    ready_.store(false, std::memory_order_release);
    tube_status_known_.store(false, std::memory_order_relaxed);
    reset_done_ = false;
    setup_known_ = false;
    identified_ = false;
    coin_type_sent_ = false;
    accept_paused_ = false;
    init_delay_ = kInitDelay;
    diagnostic_delay_ = kDiagnosticPeriod;
    // After a reset the balance is gone, so there is nothing left for a
    // running payout to settle.
    payout_stage_ = PayoutStage::none;
    // A step that ran while a client reset was stored may have filled the
    // record again from an answer of before the reset.
    std::lock_guard lock(mutex_);
    info_ = ACCEPTOR_INFO{};
}

void ChangerDriver::ResetState() {
    reset_pending_.store(false, std::memory_order_relaxed);
    ClearClientValues();
    ClearRoleState();
}

// ---------------------------------------------------------------------------
// Role thread

uint32_t ChangerDriver::FeatureLevel() const {
    std::lock_guard lock(mutex_);
    return info_.nFeatureLevel;
}

void ChangerDriver::Post(uint32_t event) {
    bus_.PostEvent(WM_ACCEPTOR_EVENT, event, bus_.Config().dwUserData);
}

void ChangerDriver::Ack() { bus_.SendByte(kAck); }

uint32_t ChangerDriver::Exchange(uint32_t length) {
    if (!bus_.SendCommand(kMdbChanger, frame_, length)) return 0;
    uint32_t n = 0;
    if (!bus_.GetAnswer(kMdbChanger, frame_, &n)) return 0;
    n = std::min(n, kMdbFrameSize);
    // A lone byte other than ACK carries no checksum: it is the changer's
    // NAK (or noise), never data, so the command counts as unanswered.
    if (n == 1 && frame_[0] != kAck) return 0;
    return n;
}

void ChangerDriver::Step() {
    // The rest of a client's AcceptorReset: the flags and counters that
    // only this thread touches.
    if (reset_pending_.exchange(false, std::memory_order_acq_rel)) ClearRoleState();

    // Once the changer has taken a payout, its result must be read and the
    // balance settled before anything else: a client request stored
    // meanwhile waits in the request word instead of replacing the
    // follow-up (which would leave money paid out in the balance).
    if (payout_stage_ != PayoutStage::none) {
        StepPayoutFollowUp();
        return;
    }
    uint32_t word = request_.load();
    if (RequestWord::request_of(word) == kPoll) {
        if (!StartClientRequest(word)) {
            StepIdle(word);
            return;
        }
        word = request_.load();
    }
    StepCommand(word);
}

uint32_t ChangerDriver::request_of_kind(ClientKind kind) {
    switch (kind) {
        case kAskFeatures: return kFeatureEnable;
        case kAskCoinType: return kCoinType;
        case kAskDispense: return kDispense;
        case kAskPayout: return kPayout;
        case kClientKinds: break;
    }
    return kPoll;
}

void ChangerDriver::Ask(ClientKind kind) {
    // The request's values are stored already: the count publishes them.
    asked_[kind].fetch_add(1, std::memory_order_release);
}

bool ChangerDriver::StartClientRequest(uint32_t word) {
    for (uint32_t k = 0; k < kClientKinds; ++k) {
        const uint32_t asked = asked_[k].load(std::memory_order_acquire);
        if (asked == served_[k]) continue;
        // A request of the same kind made while this one is on the bus is
        // counted beyond `asked` and goes out after it.
        serving_count_ = asked;
        return request_.replace(word, request_of_kind(static_cast<ClientKind>(k)));
    }
    return false;
}

void ChangerDriver::Finish(uint32_t word) {
    const uint32_t request = RequestWord::request_of(word);
    for (uint32_t k = 0; k < kClientKinds; ++k)
        if (request_of_kind(static_cast<ClientKind>(k)) == request) served_[k] = serving_count_;
    request_.finish(word);
}

bool ChangerDriver::ChooseInitStep(uint32_t word) {
    uint32_t next = kPoll;
    if (!reset_done_) {
        next = kReset;
    } else if (!setup_known_) {
        next = kSetup;
    } else if (!identified_ && FeatureLevel() >= 3) {
        next = kIdentify;
    } else {
        // Identification is an expansion command: a changer below level 3
        // is never asked.
        identified_ = true;
        if (!tube_status_known_.load(std::memory_order_relaxed)) {
            next = kTubeStatus;
        } else if (!coin_type_sent_) {
            next = kCoinType;
        } else if (diagnostic_delay_ == 0 && FeatureLevel() >= 3) {
            next = kDiagnostic;
        }
    }
    if (next == kPoll) return false;
    // The command goes out in the next cycle; a client request stored since
    // the step began goes first, the bring-up step is chosen again later.
    request_.replace(word, next);
    return true;
}

void ChangerDriver::StepIdle(uint32_t word) {
    if (init_delay_ == 0) {
        if (ChooseInitStep(word)) return;
        if (diagnostic_delay_ > 0) --diagnostic_delay_;
    }
    frame_[0] = kCmdPoll;
    const uint32_t n = Exchange(1);
    if (n == 0) return;
    if (init_delay_ > 0) --init_delay_;
    OnPollAnswer(n);
}

void ChangerDriver::StepCommand(uint32_t word) {
    uint32_t n = 0;
    switch (RequestWord::request_of(word)) {
        case kReset:
            frame_[0] = kCmdReset;
            if (Exchange(1) == 0) return;
            reset_done_ = true;
            break;
        case kSetup:
            frame_[0] = kCmdSetup;
            n = Exchange(1);
            if (n == 0) return;
            // Data bytes 0..22 and the checksum; any other length is
            // dropped and the next check asks again.
            if (n == 24) {
                Ack();
                StoreSetup();
                setup_known_ = true;
            }
            break;
        case kTubeStatus:
            frame_[0] = kCmdTubeStatus;
            n = Exchange(1);
            if (n == 0) return;
            if (n == 19) {
                Ack();
                StoreTubeStatus();
                Post(ACCEPTOR_EV_TUBE_STATUS);
                tube_status_known_.store(true, std::memory_order_relaxed);
            }
            break;
        case kCoinType:
            frame_[0] = kCmdCoinType;
            PutBE16(frame_ + 1, coin_enable_.load(std::memory_order_relaxed));
            PutBE16(frame_ + 3, manual_dispense_.load(std::memory_order_relaxed));
            n = Exchange(5);
            if (n == 0) return;
            if (n == 1) coin_type_sent_ = true;
            break;
        case kDispense:
            frame_[0] = kCmdDispense;
            frame_[1] = static_cast<uint8_t>(dispense_code_.load(std::memory_order_relaxed));
            if (Exchange(2) == 0) return;
            break;
        case kPayout:
            StepPayout(word);
            return;
        case kIdentify:
            frame_[0] = kCmdExpansion;
            frame_[1] = kExpIdentification;
            n = Exchange(2);
            if (n == 0) return;
            if (n == 34) {
                Ack();
                StoreIdentification();
                identified_ = true;
            }
            break;
        case kDiagnostic:
            frame_[0] = kCmdExpansion;
            frame_[1] = kExpDiagnostic;
            n = Exchange(2);
            if (n == 0) return;
            Ack();
            diagnostic_delay_ = kDiagnosticPeriod;
            StoreDiagnostic(n);
            break;
        case kFeatureEnable: {
            const uint32_t f = features_.load(std::memory_order_relaxed);
            frame_[0] = kCmdExpansion;
            frame_[1] = kExpFeatureEnable;
            PutBE16(frame_ + 2, f >> 16);
            PutBE16(frame_ + 4, f);
            n = Exchange(6);
            // Only an ACK takes the request off; anything else repeats it.
            if (n != 1) return;
            break;
        }
        default:
            // 5 and anything unknown: nothing to send.
            break;
    }
    Finish(word);
}

// The payout value is one byte of scaling-factor units.  A larger balance
// is paid 255 units at a time and the rest stays in the balance; a changer
// that reports scaling factor 0 can pay nothing.
uint32_t ChangerDriver::PayoutUnits(uint32_t funds, uint32_t scale) {
    if (scale == 0) return 0;
    return std::min(funds / scale, kMaxPayoutUnits);
}

void ChangerDriver::StepPayout(uint32_t word) {
    uint32_t scale = 0;
    {
        std::lock_guard lock(mutex_);
        scale = info_.nScaleFactor;
    }
    const uint32_t units = PayoutUnits(funds_.load(std::memory_order_acquire), scale);
    if (units == 0) {
        // Nothing a coin could pay (the balance is below one unit, or was
        // spent since the request): the payout ends at once with the
        // balance as it is, and the client still hears that it ended.
        Finish(word);
        Post(ACCEPTOR_EV_FUNDS);
        return;
    }
    frame_[0] = kCmdExpansion;
    frame_[1] = kExpAlternativePayout;
    frame_[2] = static_cast<uint8_t>(units);
    // Only an ACK means the changer took the payout; anything else
    // repeats it in the next cycle.
    if (Exchange(3) != 1) return;
    payout_stage_ = PayoutStage::status;
    Finish(word);
}

void ChangerDriver::SubtractPaid(uint32_t paid) {
    uint32_t funds = funds_.load(std::memory_order_relaxed);
    // The client may have deducted meanwhile: never below 0.
    while (!funds_.compare_exchange_weak(funds, funds - std::min(funds, paid),
                                         std::memory_order_acq_rel)) {
    }
}

void ChangerDriver::StepPayoutFollowUp() {
    if (payout_stage_ == PayoutStage::done) {
        // The tubes have changed: read them again.
        tube_status_known_.store(false, std::memory_order_relaxed);
        payout_stage_ = PayoutStage::none;
        return;
    }
    frame_[0] = kCmdExpansion;
    frame_[1] = kExpPayoutStatus;
    const uint32_t n = Exchange(2);
    // No answer, or a lone ACK: the changer is still paying; ask again.
    if (n <= 1) return;
    Ack();
    // The balance goes down by what the changer reports it paid, coin type
    // by coin type - not by what was asked: a changer whose tubes ran short
    // (or that never offered the payout) pays less, and the rest of the
    // customer's money stays in the balance for the client to settle.
    uint32_t paid_units = 0;
    {
        std::lock_guard lock(mutex_);
        const uint32_t types = std::min<uint32_t>(n - 1, sizeof info_.abCoinCredit);
        for (uint32_t t = 0; t < types; ++t) paid_units += uint32_t{frame_[t]} * info_.abCoinCredit[t];
        SubtractPaid(paid_units * info_.nScaleFactor);
    }
    Post(ACCEPTOR_EV_FUNDS);
    payout_stage_ = PayoutStage::done;
}

// ---------------------------------------------------------------------------
// Exports (client threads)

uint32_t ChangerDriver::Reset() {
    ClearClientValues();
    reset_pending_.store(true, std::memory_order_release);
    return 1;
}

uint32_t ChangerDriver::Info(ACCEPTOR_INFO *info) const {
    if (!info) {
        set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
        return 0;
    }
    if (!Ready()) return 0;
    std::lock_guard lock(mutex_);
    std::memcpy(info, &info_, sizeof info_);
    return 1;
}

uint32_t ChangerDriver::Enable(const ACCEPTOR_ENABLE *enable) {
    if (!enable) {
        set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
        return 0;
    }
    coin_enable_.store(enable->nCoinEnable, std::memory_order_relaxed);
    manual_dispense_.store(enable->nManualDispense, std::memory_order_relaxed);
    Ask(kAskCoinType);
    return 1;
}

uint32_t ChangerDriver::Funds(uint32_t *funds) const {
    if (!funds) {
        set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
        return 0;
    }
    if (!Ready()) return 0;
    *funds = funds_.load(std::memory_order_acquire);
    return 1;
}

uint32_t ChangerDriver::Deduct(uint32_t amount) {
    if (!Ready()) return 0;
    uint32_t funds = funds_.load(std::memory_order_relaxed);
    do {
        if (amount > funds) return 0;
    } while (!funds_.compare_exchange_weak(funds, funds - amount, std::memory_order_acq_rel));
    Post(ACCEPTOR_EV_FUNDS);
    return 1;
}

uint32_t ChangerDriver::Refund(uint32_t amount) {
    if (!Ready()) return 0;
    uint32_t funds = funds_.load(std::memory_order_relaxed);
    do {
        // A sum that does not fit would wrap the balance to a small value.
        if (amount > std::numeric_limits<uint32_t>::max() - funds) {
            set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
            return 0;
        }
    } while (!funds_.compare_exchange_weak(funds, funds + amount, std::memory_order_acq_rel));
    Post(ACCEPTOR_EV_FUNDS);
    return 1;
}

uint32_t ChangerDriver::Dispense(uint32_t coin_type, uint32_t count) {
    // One byte: the count in the high nibble, the coin type in the low one.
    if (coin_type > 15 || count > 15) return 0;
    dispense_code_.store(count * 16 + coin_type, std::memory_order_relaxed);
    Ask(kAskDispense);
    return 1;
}

uint32_t ChangerDriver::Payout() {
    if (funds_.load(std::memory_order_acquire) == 0) return 1;
    if (!Ready()) return 0;
    // ALTERNATIVE PAYOUT is an expansion command: a changer below level 3
    // never takes it, and the request would go out again every cycle in
    // place of the POLLs that bring the coins in.
    if (FeatureLevel() < 3) {
        set_last_error(ENGINE_ERROR_FEATURE_LEVEL);
        return 0;
    }
    Ask(kAskPayout);
    return 1;
}

uint32_t ChangerDriver::FeatureEnable(uint32_t features) {
    if (FeatureLevel() < 3) return 0;
    features_.store(features, std::memory_order_relaxed);
    Ask(kAskFeatures);
    return 1;
}

uint32_t ChangerDriver::TubeStatus() {
    tube_status_known_.store(false, std::memory_order_relaxed);
    return 1;
}

uint32_t ChangerDriver::DiagnosticStatus(ACCEPTOR_DIAGNOSTIC *diagnostic) {
    if (!diagnostic) {
        set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
        return 0;
    }
    std::lock_guard lock(mutex_);
    std::memcpy(diagnostic, &diag_, sizeof diag_);
    diag_ = ACCEPTOR_DIAGNOSTIC{};
    return 1;
}

}  // namespace vendlink
