// The bill validator (MDB address 0x30) as the master drives it: bring-up
// (RESET, SETUP, IDENTIFICATION after a few plain polls), POLL every cycle,
// and the client's requests (bill type enables, escrow decision, optional
// features).  Bills and status changes reach the client as WM_BILL_EVENT;
// the driver keeps no money balance, the client counts bills from the
// events and the status record.
//
// Threads: Step() and ResetState() run on the role thread (ResetState also
// on a client thread through Reset(), and from inside SendCommand when an
// offline validator's retry starts it over).  The export methods run on the
// client's threads: a request stores its parameters, then the command word;
// the step reads the command word first.  The two records are copied under
// one mutex that is never held across a bus call.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "roles/mdb_master/master_bus.h"
#include "roles/mdb_master/request_word.h"
#include "vendlink.h"

namespace vendlink {

class BillDriver {
public:
    // What the next step does (low byte of the command word).
    enum Command : uint32_t {
        kCmdPoll = 0,  // idle: the step polls (or picks the next bring-up step)
        kCmdReset = 1,
        kCmdSetup = 2,
        kCmdBillType = 3,
        kCmdEscrow = 4,
        kCmdIdentify = 5,
        kCmdFeatureEnable = 6,
    };
    // Plain polls after every reset before the bring-up commands: a
    // validator that has just powered up gets time to report "validator was
    // reset" itself, which makes our own RESET unnecessary.
    static constexpr uint32_t kInitDelayCycles = 5;
    static constexpr uint8_t kStatusValidatorReset = 0x06;

    explicit BillDriver(MasterBus &bus);
    BillDriver(const BillDriver &) = delete;
    BillDriver &operator=(const BillDriver &) = delete;

    // Role thread: one poll-cycle step, at most one exchange.
    void Step();
    // Forgets everything learnt from the validator and starts the bring-up
    // over.  Keeps the pending command and the feature bits.
    void ResetState();
    // A POLL has been answered with data since the last reset.
    bool Present() const { return present_.load(std::memory_order_acquire); }

    // The family's exports (client threads); results as the exports return
    // them.  Failures set no last-error code, except a null address
    // (ENGINE_ERROR_BAD_ARGUMENT).
    uint32_t Reset();
    uint32_t Info(BILL_INFO *info) const;  // 0 until Present()
    uint32_t Enable(uint32_t bill_enable, uint32_t escrow_enable);
    uint32_t Escrow(int32_t accept);  // > 0 stacks the escrowed bill, else returns it
    uint32_t Status(BILL_STATUS *status) const;
    uint32_t FeatureEnable(uint32_t features);  // 0 below feature level 2

private:
    // Sends frame_[0..length) and waits; true with *answer_length set for
    // an answer that may be used.
    bool Exchange(uint32_t length, uint32_t *answer_length);
    // The data bytes of the answer in frame_ (checksum dropped) copied into
    // a zeroed buffer, so that fields the answer did not carry read as 0.
    void CopyData(uint32_t answer_length, uint8_t (&data)[kMdbFrameSize]) const;

    void StepIdle(uint32_t word);
    void Poll();
    void OnPollCode(uint8_t code);
    void StepReset(uint32_t word);
    void StepSetup(uint32_t word);
    void StepBillType(uint32_t word);
    void StepEscrow(uint32_t word);
    // The answer in frame_ is the validator's NAK.
    bool Refused(uint32_t answer_length) const;
    void StepIdentify(uint32_t word);
    void StepFeatureEnable(uint32_t word);

    void SetStatus(uint32_t bill_type, uint32_t routing, uint32_t status_code);
    void Post(uint32_t event);

    MasterBus &bus_;
    uint8_t frame_[kMdbFrameSize] = {};  // role thread only

    RequestWord command_;
    static_assert(kCmdPoll == RequestWord::kIdle);
    std::atomic<bool> present_{false};
    std::atomic<bool> reset_done_{false};
    std::atomic<bool> setup_known_{false};
    std::atomic<bool> identified_{false};
    std::atomic<bool> escrow_stack_{false};
    std::atomic<uint32_t> bill_enable_{0};
    std::atomic<uint32_t> escrow_enable_{0};
    std::atomic<uint32_t> init_delay_{kInitDelayCycles};
    std::atomic<uint32_t> features_{0};
    std::atomic<uint32_t> last_status_{0};
    // nFeatureLevel of the record, readable without the lock.
    std::atomic<uint32_t> feature_level_{0};

    mutable std::mutex records_mutex_;
    BILL_INFO info_{};
    BILL_STATUS status_{};
};

}  // namespace vendlink
