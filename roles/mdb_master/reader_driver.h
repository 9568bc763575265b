// The cashless reader (MDB address 0x10) as the vending machine controller
// drives it.  Step() runs once per poll cycle on the role thread and makes
// at most one command exchange: a POLL, the next open initialisation step
// (RESET, SETUP config data, SETUP prices, EXPANSION REQUEST ID, each after
// a few answered POLLs), or the client's pending request.  The export
// methods run on client threads: they store a request and return at once,
// the outcome arriving later as a WM_READER_EVENT.
//
// Threads.  The pending command is one atomic word; an export stores its
// parameters first and the word last, the step reads the word first.  When
// an exchange ends the step puts the word back to idle (or a follow-up) only
// if no export stored a different request meanwhile, so a request made
// while the bus is busy is not lost.  The state word is written back before
// the exchange's event is posted: a client that reacts to the event at once
// (a vend request on BEGIN SESSION) is never overwritten by that step.
// Flags and request values are atomics; the three records copied out by
// the query exports are under one mutex, which is never held while the
// bus is called.
//
// Answers from the bus.  A field is taken only when all of its bytes are
// data bytes of the answer (the checksum never counts as data); a field the
// answer lacks reads as 0.  The records filled from an answer (reader
// configuration, session, display, identity) are written whole, so a short
// answer leaves 0 in the fields it did not carry.
//
// Scale factor.  A reader that reports 0 (or none yet) is treated as scale
// 1: amounts go to the bus undivided and come back unmultiplied; the record
// still shows the 0 it reported.
//
// Amount width.  Amounts travel as 16-bit values until the reader has
// accepted the 32-bit monetary format (option bit 1, offered in its
// identity and acknowledged in OPTIONAL FEATURE ENABLED).  From then on
// the reader reads and sends every amount as 32 bits - VEND REQUEST,
// VEND APPROVED, REVALUE REQUEST, REVALUE LIMIT AMOUNT - so the driver
// does too; any reset brings both sides back to 16 bits.  BEGIN SESSION
// tells its form by its length either way.  Funds never wrap: an approval larger than
// the funds leaves 0, products and sums stop at 0xFFFFFFFF.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "roles/mdb_master/master_bus.h"
#include "vendlink.h"

namespace vendlink {

class ReaderDriver {
public:
    // Pending command (the state word); 0 is idle: the step polls.
    enum Command : uint32_t {
        kCmdPoll = 0,
        kCmdReset = 1,
        kCmdSetupConfig = 2,
        kCmdSetupPrices = 3,
        kCmdEnable = 4,
        kCmdDisable = 5,
        kCmdSessionComplete = 6,
        kCmdVendRequest = 7,
        kCmdVendCancel = 8,
        kCmdVendSuccess = 9,
        kCmdVendFailure = 10,
        kCmdRevalueLimit = 11,
        kCmdRevalue = 12,
        kCmdRequestId = 13,
        kCmdFeatureEnable = 14,
    };
    // Answered POLLs before the first initialisation step, and between two.
    static constexpr uint32_t kInitialDelay = 5;
    static constexpr uint32_t kStepDelay = 3;

    explicit ReaderDriver(MasterBus &bus);
    ReaderDriver(const ReaderDriver &) = delete;
    ReaderDriver &operator=(const ReaderDriver &) = delete;

    // ---- role thread ----
    void Step();
    // Back to the reset values: not activated, reset, identified or in a
    // session; 5 POLLs to go; request values and records zeroed.  The
    // pending command is left as it is.  Also run by ReaderReset on the
    // client's thread.
    void ResetState();
    // READER ENABLE or DISABLE acknowledged since the last reset; until
    // then a present reader holds the changer and bill validator back.
    bool Activated() const { return activated_.load(); }

    // ---- client threads: one per export, result 1 or 0 with the last
    // error set (a null address: ENGINE_ERROR_BAD_ARGUMENT, tested before
    // the state) ----
    uint32_t Reset();
    uint32_t Enable(int32_t enable);
    uint32_t Info(READER_INFO *info) const;
    uint32_t Session(READER_SESSION *session) const;
    uint32_t SessionComplete();
    uint32_t Display(READER_DISPLAY *display) const;
    uint32_t VendRequest(const READER_VEND *vend);
    // 0 cancel, 1 success, 2 failure; any other value fails without a code
    // (tested before the session).
    uint32_t VendStatus(uint32_t outcome);
    uint32_t RevalueRequest(uint32_t amount);
    uint32_t RevalueLimit(uint32_t *limit) const;
    uint32_t FeatureEnable(uint32_t features);

    // ---- for tests and diagnostics ----
    uint32_t PendingCommand() const { return cmd_.load(); }
    uint32_t InitDelay() const { return init_delay_.load(); }

private:
    // MDB commands of a cashless reader (address included) and the codes
    // in byte 0 of its answers.
    enum BusCommand : uint8_t {
        kMdbReset = 0x10,
        kMdbSetup = 0x11,
        kMdbPoll = 0x12,
        kMdbVend = 0x13,
        kMdbReaderControl = 0x14,
        kMdbRevalue = 0x15,
        kMdbExpansion = 0x17,
    };
    enum Response : uint8_t {
        kJustReset = 0x00,  // a lone 0x00 is the plain ACK
        kConfigData = 0x01,
        kDisplayRequest = 0x02,
        kBeginSession = 0x03,
        kSessionCancelRequest = 0x04,
        kVendApproved = 0x05,
        kVendDenied = 0x06,
        kEndSession = 0x07,
        kPeripheralId = 0x09,
        kRevalueApproved = 0x0D,
        kRevalueDenied = 0x0E,
        kRevalueLimitAmount = 0x0F,
    };
    static constexpr uint8_t kAck = 0x00;
    static constexpr uint32_t kFeature32BitAmounts = 0x00000002;  // optional feature bit 1
    static constexpr uint32_t kNoEvent = 0xFFFFFFFF;
    static constexpr uint32_t kKeep = 0xFFFFFFFF;  // leave the state word alone

    // One answer as the bus gave it; reads outside its data bytes give 0.
    struct Answer {
        const uint8_t *bytes;
        uint32_t length;  // as received, checksum included
        uint32_t data;    // bytes before the checksum (all of a lone byte, which has none)
        uint8_t code() const { return bytes[0]; }
        bool has(uint32_t first, uint32_t count) const { return first + count <= data; }
        uint8_t u8(uint32_t i) const { return has(i, 1) ? bytes[i] : 0; }
        uint16_t be16(uint32_t i) const { return has(i, 2) ? GetBE16(bytes + i) : 0; }
        uint32_t be32(uint32_t i) const { return has(i, 4) ? GetBE32(bytes + i) : 0; }
        uint32_t bcd(uint32_t i) const { return has(i, 2) ? BcdToInt(bytes + i) : 0; }
        // Bytes first..first+count-1 into out[0..count-1], 0 where the
        // answer has no data byte.
        void text(uint32_t first, uint32_t count, char *out) const {
            for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<char>(u8(first + i));
        }
    };
    // What an answer asks of the step once the records are updated.
    struct Outcome {
        uint32_t next = kKeep;
        uint32_t event = kNoEvent;
    };

    // reader_driver.cpp
    void StepIdle();
    uint32_t NextInitStep();
    uint32_t BuildCommand(uint32_t cmd, uint8_t *frame);
    Answer MakeAnswer(uint32_t length) const;
    Outcome OnCommandAnswer(uint32_t cmd, const Answer &a);
    void Finish(uint32_t started, uint32_t next);
    void Post(uint32_t event);
    void Request(uint32_t cmd) { cmd_.store(cmd); }
    uint32_t Scale() const;
    uint32_t ToBus(uint32_t money) const;
    void PutAmount(uint8_t *at, uint32_t money) const;  // 2 or 4 bytes
    uint32_t AmountWidth() const { return wide_amounts_.load() ? 4 : 2; }

    // reader_answers.cpp: the reader's answers, from a POLL or as the
    // direct answer to a command.
    Outcome OnPollAnswer(const Answer &a);
    void OnConfigData(const Answer &a);
    void OnDisplayRequest(const Answer &a);
    Outcome OnBeginSession(const Answer &a);
    void OnVendApproved(const Answer &a);
    void OnVendDenied();
    void OnRevalueApproved();
    void OnRevalueLimit(const Answer &a);
    void OnPeripheralId(const Answer &a, bool with_features);
    uint32_t FromBus(uint32_t scaled) const;

    MasterBus &bus_;

    std::atomic<uint32_t> cmd_{kCmdPoll};
    std::atomic<bool> activated_{false};
    std::atomic<bool> reset_done_{false};
    std::atomic<bool> session_active_{false};
    std::atomic<bool> config_known_{false};
    std::atomic<bool> prices_sent_{false};
    std::atomic<bool> identified_{false};
    std::atomic<bool> revalue_limit_known_{false};
    std::atomic<uint32_t> init_delay_{kInitialDelay};
    std::atomic<uint32_t> vend_price_{0};  // money units; after approval the approved amount
    std::atomic<uint32_t> vend_item_{0};
    std::atomic<uint32_t> revalue_amount_{0};
    std::atomic<uint32_t> revalue_limit_{0};
    std::atomic<uint32_t> features_{0};
    std::atomic<bool> wide_amounts_{false};  // 32-bit monetary format accepted
    uint32_t sent_features_ = 0;             // role thread: the bits in the last FEATURE ENABLE

    mutable std::mutex records_mutex_;
    READER_INFO info_{};
    READER_SESSION session_{};
    READER_DISPLAY display_{};

    uint8_t frame_[kMdbFrameSize] = {};  // role thread only
};

}  // namespace vendlink
