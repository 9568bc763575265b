// CEXEMaster's exchange cycle: one step per tick of the role thread's timer.
//
//   0 waiting for the machine: status inquiries until ten zero answers in a
//     row, then READY and a credit block of 0
//   1 idle: a changed credit goes out, a requested vend starts, otherwise a
//     status inquiry; with credit on hand the next step asks for a price
//   2 asking for a selection: the price inquiry, reported as PRICE
//   3 starting the vend: the credit lowered by the price, then the vend
//   4 waiting for the vend answer, which comes only when the vend is over
#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "roles/executive/exe_master.h"

namespace vendlink {
namespace {

uint32_t saturating_add(uint32_t a, uint32_t b) {
    return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                        : a + b;
}

}  // namespace

void CEXEMaster::Step() {
    switch (state_.load(std::memory_order_relaxed)) {
        case kWaitingForMachine: StepWaitingForMachine(); break;
        case kIdle: StepIdle(); break;
        case kAskingSelection: StepAskingSelection(); break;
        case kStartingVend: StepStartingVend(); break;
        case kWaitingForVend: StepWaitingForVend(); break;
        default: ResetCycle(); break;
    }
}

void CEXEMaster::ResetCycle() {
    // The failure and skip counts survive: a reset because the machine went
    // silent must not bring the role back online.
    state_.store(kWaitingForMachine, std::memory_order_relaxed);
    vend_requested_.store(false, std::memory_order_relaxed);
    credit_changed_.store(false, std::memory_order_relaxed);
    exact_change_.store(false, std::memory_order_relaxed);
    ticks_.store(0, std::memory_order_relaxed);
    price_.store(0, std::memory_order_relaxed);
    credit_.store(0, std::memory_order_relaxed);
    zero_statuses_.store(0, std::memory_order_relaxed);
}

void CEXEMaster::StepWaitingForMachine() {
    if (zero_statuses_.load(std::memory_order_relaxed) >= kZeroStatusesForReady) {
        PostEvent(EXE_MASTER_EV_READY, 0);
        if (SendCreditBlock(0))
            state_.store(kIdle, std::memory_order_relaxed);
        else
            ResetCycle();
        return;
    }
    // A failed exchange leaves the count as it is; only a non-zero status
    // (the machine busy or inhibited) starts it again.
    uint8_t status = 0;
    if (!Inquire(kStatusInquiry, &status)) return;
    if (status == 0)
        zero_statuses_.fetch_add(1, std::memory_order_relaxed);
    else
        zero_statuses_.store(0, std::memory_order_relaxed);
}

void CEXEMaster::StepIdle() {
    if (credit_changed_.exchange(false, std::memory_order_acq_rel)) {
        if (!SendCreditBlock(credit_.load(std::memory_order_relaxed))) ResetCycle();
        return;
    }
    if (vend_requested_.exchange(false, std::memory_order_acq_rel)) {
        state_.store(kStartingVend, std::memory_order_relaxed);
        return;
    }
    // The status answer is not examined here; it only shows that the
    // machine is still there before we ask it for a selection.
    uint8_t status = 0;
    if (Inquire(kStatusInquiry, &status) && credit_.load(std::memory_order_relaxed) != 0)
        state_.store(kAskingSelection, std::memory_order_relaxed);
}

void CEXEMaster::StepAskingSelection() {
    // Not answered in time: asked again next tick, unless the answer comes
    // late and is taken before that (PlaceLateReport).
    uint8_t price = 0;
    if (Inquire(kPriceInquiry, &price)) TakePriceAnswer(price);
}

void CEXEMaster::TakePriceAnswer(uint8_t price) {
    if (price <= kMaxPriceByte) {
        // Computed wide: a huge scale factor saturates instead of wrapping
        // to a small price that the credit would seem to cover.
        const uint64_t money = uint64_t{config_.nScaleFactor} * price;
        const uint32_t value = static_cast<uint32_t>(
            std::min<uint64_t>(money, std::numeric_limits<uint32_t>::max()));
        price_.store(value, std::memory_order_relaxed);
        PostEvent(EXE_MASTER_EV_PRICE, value);
    }
    state_.store(kIdle, std::memory_order_relaxed);
}

void CEXEMaster::StepStartingVend() {
    const uint32_t credit = credit_.load(std::memory_order_relaxed);
    const uint32_t price = price_.load(std::memory_order_relaxed);
    if (credit < price) {
        // The client vended without cover.  Lowering the credit would wrap
        // below 0 and show the machine an enormous credit; vending anyway
        // would give the product away.  The vend is refused instead, and
        // the client hears it as a failed vend whose credit stands and is
        // sent again, as after a vend the machine could not make.
        if (!SendCreditBlock(credit)) {
            ResetCycle();
            return;
        }
        PostEvent(EXE_MASTER_EV_VEND_FAILURE, 0);
        price_.store(0, std::memory_order_relaxed);
        state_.store(kIdle, std::memory_order_relaxed);
        return;
    }
    credit_.store(credit - price, std::memory_order_relaxed);
    if (!SendCreditBlock(credit - price)) {
        ResetCycle();
        return;
    }
    const uint8_t vend = kVendCommand;
    if (!SendPacket(&vend, 1)) {
        // Only the offline gate drops it (hardly possible right after a
        // credit block went through).  The step runs again next tick and
        // lowers the credit again, so the price is given back first.
        credit_.store(credit, std::memory_order_relaxed);
        return;
    }
    state_.store(kWaitingForVend, std::memory_order_relaxed);
}

void CEXEMaster::StepWaitingForVend() {
    // The machine answers the vend command only when the vend is over, long
    // after the box has reported 0xFD for it; the box still reports the
    // late answer as [answer, 0x33].
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(config_.nVendTimeout);
    bool answered = false;
    for (;;) {
        if (ReceiveAttempt()) {
            // A report for another byte is not the vend's answer (taking its
            // ACK 0x00 for "vended" would lose the customer's money); any
            // other message (the stop echo) ends the wait.
            if (!(received_length_ == 2 && received_[1] != kVendCommand)) {
                answered = received_length_ == 2;
                break;
            }
        }
        if (Stopping() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (answered) {
        const uint8_t result = received_[0];
        if (result == kVendSucceeded) {
            PostEvent(EXE_MASTER_EV_VEND_SUCCESS, 0);
        } else if (result == kVendFailed) {
            const uint32_t restored = saturating_add(credit_.load(std::memory_order_relaxed),
                                                     price_.load(std::memory_order_relaxed));
            credit_.store(restored, std::memory_order_relaxed);
            const bool restored_sent = SendCreditBlock(restored);
            // Reported even when the machine did not take the restored
            // credit (the cycle then starts over with credit 0, and the
            // client sets it again after the coming READY): without it the
            // client would wait for an outcome that never comes while the
            // machine gave nothing for the customer's money.
            PostEvent(EXE_MASTER_EV_VEND_FAILURE, 0);
            if (!restored_sent) {
                ResetCycle();
                return;
            }
        }
    }
    // Unanswered within the vend time-out: closed without a notification,
    // the credit stays lowered by the price.
    price_.store(0, std::memory_order_relaxed);
    state_.store(kIdle, std::memory_order_relaxed);
}

}  // namespace vendlink
