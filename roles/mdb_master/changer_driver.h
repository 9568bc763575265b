// The coin changer (MDB address 0x08) as the vending machine controller sees
// it: bring-up (reset, setup, identification, tube status, coin enables),
// the POLL that credits deposited coins to a funds balance, dispensing and
// payout on request, and a diagnostic read now and then.
//
// Threads: Step() and ResetState() run on the role thread; the export
// methods run on client threads.  An export stores its parameters, then the
// request word; the step reads the request word when it starts and, when the
// exchange ends, puts it back to idle only if no export stored a request
// meanwhile (a request made while the bus is busy is not lost).  The funds balance is
// changed by both sides, each change one atomic read-modify-write.  The
// records that the exports copy out are guarded by one mutex, never held
// while talking to the bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "roles/mdb_master/master_bus.h"
#include "roles/mdb_master/request_word.h"
#include "vendlink.h"

namespace vendlink {

class ChangerDriver {
public:
    // Values of the request word.  5 asks for nothing; payout status and
    // payout done are follow-ups the driver keeps to itself (see Step).
    enum Request : uint32_t {
        kPoll = 0,
        kReset = 1,
        kSetup = 2,
        kTubeStatus = 3,
        kCoinType = 4,
        kNoCommand = 5,
        kDispense = 6,
        kPayout = 7,
        kPayoutStatus = 8,
        kPayoutDone = 9,
        kIdentify = 10,
        kDiagnostic = 11,
        kFeatureEnable = 12,
    };
    // Answered POLLs after a reset before the bring-up starts, and POLLs
    // between two diagnostic reads.
    static constexpr uint32_t kInitDelay = 5;
    static constexpr uint32_t kDiagnosticPeriod = 100;
    // The one-byte payout value counts scaling-factor units.
    static constexpr uint32_t kMaxPayoutUnits = 255;

    explicit ChangerDriver(MasterBus &bus);
    ChangerDriver(const ChangerDriver &) = delete;
    ChangerDriver &operator=(const ChangerDriver &) = delete;

    // ---- role thread ----
    // One poll-cycle step: at most one exchange with the changer (two when
    // a POLL answer with several coins makes it disable coin acceptance).
    void Step();
    // Back to the reset values: not ready, no balance, no coins enabled,
    // records cleared, the bring-up starts again.  Waiting client requests
    // stay.
    void ResetState();
    // The changer has reported ready (a POLL with nothing to report after
    // its setup) since the last reset: it holds the bill validator back
    // until then, and the funds exports need it.
    bool Ready() const { return ready_.load(std::memory_order_acquire); }

    // ---- client threads: one per Acceptor* export; 1 success, 0 failure.
    // Failures set no last-error code, except ENGINE_ERROR_BAD_ARGUMENT
    // for a null address or a refund that would overflow the balance.
    uint32_t Reset();
    uint32_t Info(ACCEPTOR_INFO *info) const;
    uint32_t Enable(const ACCEPTOR_ENABLE *enable);
    uint32_t Funds(uint32_t *funds) const;
    uint32_t Deduct(uint32_t amount);
    uint32_t Refund(uint32_t amount);
    uint32_t Dispense(uint32_t coin_type, uint32_t count);
    uint32_t Payout();
    uint32_t FeatureEnable(uint32_t features);
    uint32_t TubeStatus();
    uint32_t DiagnosticStatus(ACCEPTOR_DIAGNOSTIC *diagnostic);

private:
    enum class PayoutStage : uint8_t { none, status, done };

    // The client-visible part of a reset (any thread) and the part that
    // only the role thread may touch.
    void ClearClientValues();
    void ClearRoleState();

    // One exchange on frame_ (command of `length` bytes): the usable
    // answer's length, 0 when the command was skipped, went unanswered, or
    // got a lone byte other than ACK (the changer's NAK).
    uint32_t Exchange(uint32_t length);
    void Post(uint32_t event);
    void Ack();
    uint32_t FeatureLevel() const;

    // Client requests are counted kind by kind instead of sharing one
    // request word: a request of one kind never replaces another that is
    // still waiting (AcceptorEnable right after AcceptorFeatureEnable used
    // to drop the feature enable while both returned 1).  Served in this
    // order, a feature enable before a payout.
    enum ClientKind : uint32_t { kAskFeatures, kAskCoinType, kAskDispense, kAskPayout, kClientKinds };
    static uint32_t request_of_kind(ClientKind kind);
    void Ask(ClientKind kind);
    // The next waiting client request put into the request word; false
    // when none waits.
    bool StartClientRequest(uint32_t word);
    // The request in the word is done (role steps and client requests).
    void Finish(uint32_t word);

    void StepIdle(uint32_t word);
    bool ChooseInitStep(uint32_t word);
    void StepCommand(uint32_t word);
    void StepPayout(uint32_t word);
    void StepPayoutFollowUp();
    static uint32_t PayoutUnits(uint32_t funds, uint32_t scale);
    void SubtractPaid(uint32_t paid);

    // changer_answers.cpp: what the answers carry.
    void OnPollAnswer(uint32_t length);
    uint32_t CreditCoins(uint32_t length);
    void PauseAcceptance();
    void StoreSetup();
    void StoreIdentification();
    void StoreTubeStatus();
    void StoreDiagnostic(uint32_t length);
    void AddFunds(uint32_t amount);

    MasterBus &bus_;
    uint8_t frame_[kMdbFrameSize] = {};

    // Shared with the exports.
    RequestWord request_;
    static_assert(kPoll == RequestWord::kIdle);
    std::atomic<bool> reset_pending_{false};
    std::atomic<bool> ready_{false};
    std::atomic<bool> tube_status_known_{false};
    std::atomic<uint32_t> funds_{0};
    std::atomic<uint32_t> coin_enable_{0};
    std::atomic<uint32_t> manual_dispense_{0};
    std::atomic<uint32_t> dispense_code_{0};
    std::atomic<uint32_t> features_{0};
    std::atomic<uint32_t> asked_[kClientKinds] = {};

    // Role thread only.
    bool reset_done_ = false;
    bool setup_known_ = false;
    bool identified_ = false;
    bool coin_type_sent_ = false;
    bool accept_paused_ = false;
    uint32_t init_delay_ = kInitDelay;
    uint32_t diagnostic_delay_ = kDiagnosticPeriod;
    PayoutStage payout_stage_ = PayoutStage::none;
    uint32_t served_[kClientKinds] = {};
    uint32_t serving_count_ = 0;  // asked_ of the client request in the word

    mutable std::mutex mutex_;  // guards info_ and diag_
    ACCEPTOR_INFO info_{};
    ACCEPTOR_DIAGNOSTIC diag_{};
};

}  // namespace vendlink
