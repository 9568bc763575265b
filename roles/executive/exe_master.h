// CEXEMaster: the PC as the master of an Executive bus, the payment device
// that holds the customer's money and drives one vending machine.  The box
// runs in Executive master mode: it sends our bytes one at a time, collects
// the machine's answer to each and reports the answer to the last byte with
// the packet's first byte ([answer, echo]), or 0xFD when the machine kept
// silent.  A 40 ms timer on the role thread runs one step of the exchange
// cycle per tick; the exports only store values and flags for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "engine/role.h"
#include "engine/role_instance.h"
#include "vendlink.h"

namespace vendlink {

class CEXEMaster final : public Role {
public:
    // Exchange-cycle states (VMC_DEBUG.nState).
    enum State : uint32_t {
        kWaitingForMachine = 0,
        kIdle = 1,
        kAskingSelection = 2,
        kStartingVend = 3,
        kWaitingForVend = 4,
    };

    // Bus bytes.
    static constexpr uint8_t kStatusInquiry = 0x31;
    static constexpr uint8_t kPriceInquiry = 0x32;
    static constexpr uint8_t kVendCommand = 0x33;
    static constexpr uint8_t kBlockStart = 0x38;
    static constexpr uint8_t kBlockEnd = 0x39;
    static constexpr uint8_t kMaxPriceByte = 250;  // above: no selection
    static constexpr uint8_t kVendSucceeded = 0x00;
    static constexpr uint8_t kVendFailed = 0x80;
    static constexpr uint32_t kCreditBlockSize = 10;

    static constexpr uint32_t kTimerIntervalMs = 40;
    static constexpr int32_t kSkipLimit = 10;
    static constexpr int32_t kFailureLimit = 10;
    static constexpr int32_t kOffline = -1;  // failure count while offline
    static constexpr uint32_t kZeroStatusesForReady = 10;
    // A link timing of 0 would make the box's answer timer reload 0xFFFF:
    // it runs out one count (0.25 us) after every byte, so each exchange
    // reports 0xFD before the machine can answer, a credit block never
    // gets through and the role could never become ready.  0 is taken as
    // "no preference" and gets the 6 ms the box's firmware uses by default
    // (timer value 0xA23F, the same as if no timer command had been sent).
    static constexpr uint32_t kDefaultLinkTimingMs = 6;
    // A receive attempt adds the link timing to its budget, but the box
    // reports a silent machine after 16.384 ms per byte at the latest, so
    // longer values only hold the role thread: they are capped here (and
    // the 32-bit budget cannot overflow).
    static constexpr uint32_t kMaxLinkWaitMs = 1000;

    explicit CEXEMaster(const VMC_CONFIG &config);
    ~CEXEMaster() override;

    // ---- exports (client threads) ----
    void Debug(VMC_DEBUG *out) const;
    void SetCredit(uint32_t credit);
    void RequestVend();
    void SetExactChange(int32_t flag);
    // Destroy is coming: no packet goes out any more, a vend wait ends, and
    // the call returns once the exchange still on the bus has been answered
    // (or its wait ran out), at most `limit` later.  The stop echo is then
    // the next packet on the pipe, and the reader takes it.
    void RequestStop(std::chrono::milliseconds limit);

    // The credit block for `credit` (low 16 bits), `scale` (low 8 bits),
    // the decimal point position (above 3 sent as 3) and the exact change
    // flag: 0x38, eight data characters 0x20-0x2F, 0x39.
    static void BuildCreditBlock(uint32_t credit, uint32_t scale, uint32_t decimal_point,
                                 bool exact_change, uint8_t out[kCreditBlockSize]);
    // The link timing in force for a configured value (0: the default).
    static uint32_t EffectiveLinkTiming(uint32_t configured);

    // ---- observation (tests, diagnostics; any thread) ----
    const VMC_CONFIG &config() const { return config_; }
    int32_t FailureCount() const { return failures_.load(std::memory_order_relaxed); }
    uint32_t ZeroStatusCount() const { return zero_statuses_.load(std::memory_order_relaxed); }
    uint32_t Price() const { return price_.load(std::memory_order_relaxed); }
    uint32_t Credit() const { return credit_.load(std::memory_order_relaxed); }

protected:
    uint32_t AnswerTimeoutMs() const override;
    bool PrepareRole() override;
    int ExitInstance(int quit_code) override;
    void OnTimer() override;

private:
    // One step of the cycle, by state (exe_master_cycle.cpp).
    void Step();
    void StepWaitingForMachine();
    void StepIdle();
    void StepAskingSelection();
    void TakePriceAnswer(uint8_t price);  // PRICE unless no selection; back to idle
    void StepStartingVend();
    void StepWaitingForVend();
    void ResetCycle();

    // The exchange primitives.
    // false when the offline gate drops the packet, or when a late report
    // still waiting was placed and made it needless.
    bool SendPacket(const uint8_t *bytes, uint32_t length);
    bool PlaceLateReport(const uint8_t *report, uint32_t length);
    bool ReceiveAttempt();
    bool EchoWait(uint8_t *answer);
    void CountFailedExchange();
    bool Inquire(uint8_t command, uint8_t *answer);  // one-byte packet and its echo wait
    bool SendCreditBlock(uint32_t value);
    void PostEvent(uint32_t code, uint32_t lparam);
    bool Stopping() const { return stopping_.load(); }

    const VMC_CONFIG config_;
    const uint32_t link_timing_ms_;  // effective link timing
    const uint32_t receive_add_ms_;  // what one receive attempt adds to its budget
    const uint32_t byte_wait_ms_;    // the box's answer time-out per byte, rounded up

    // Flags and values the exports set; the role thread takes them.
    std::atomic<bool> vend_requested_{false};
    std::atomic<bool> credit_changed_{false};
    std::atomic<bool> exact_change_{false};
    std::atomic<uint32_t> credit_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> in_step_{false};  // a step runs (and may have a packet on the bus)

    // Written by the role thread only; atomic so that VMCDebug and tests
    // may read them at any time.
    std::atomic<uint32_t> state_{kWaitingForMachine};
    std::atomic<uint32_t> ticks_{0};
    std::atomic<uint32_t> price_{0};
    std::atomic<uint32_t> zero_statuses_{0};
    std::atomic<int32_t> failures_{0};

    // The role thread's own.
    bool tick_busy_ = false;
    int32_t skips_ = 0;
    uint32_t budget_ms_ = 0;
    uint32_t received_length_ = 0;
    uint8_t expected_echo_ = 0;
    uint8_t received_[Mailbox::kCapacity] = {};
};

// The process's one Executive master (VMC* exports).
RoleInstance<CEXEMaster> &exe_master_instance();

}  // namespace vendlink
