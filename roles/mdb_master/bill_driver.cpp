#include "roles/mdb_master/bill_driver.h"

#include <algorithm>
#include <cstring>

#include "engine/last_error.h"

namespace vendlink {
namespace {

// MDB bill validator commands, less the address (SendCommand ORs it in).
constexpr uint8_t kMdbReset = 0x00;
constexpr uint8_t kMdbSetup = 0x01;
constexpr uint8_t kMdbPoll = 0x03;
constexpr uint8_t kMdbBillType = 0x04;
constexpr uint8_t kMdbEscrow = 0x05;
constexpr uint8_t kMdbExpansion = 0x07;
constexpr uint8_t kSubIdentify = 0x00;
constexpr uint8_t kSubFeatureEnable = 0x01;
constexpr uint8_t kSubIdentifyWithOptions = 0x02;
constexpr uint8_t kAck = 0x00;
constexpr uint8_t kNak = 0xFF;

// A POLL code with bit 7 set reports a bill: type in bits 0-3, routing in
// bits 4-6.  The routing bits are looked at one by one, so a routing with
// several of them set reports each.
constexpr uint8_t kBillEvent = 0x80;
constexpr uint32_t kRoutingEscrow = 0x1;
constexpr uint32_t kRoutingReturned = 0x2;
constexpr uint32_t kRoutingRejected = 0x4;
// nBillType while the record holds a status byte.
constexpr uint32_t kNoBill = 255;

// The only validator level that knows the identification with option bits.
constexpr uint32_t kLevelWithOptions = 2;

void put_be16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t *p, uint32_t v) {
    put_be16(p, v >> 16);
    put_be16(p + 2, v);
}
// `count` identification bytes as a NUL-terminated string.
template <size_t N>
void copy_text(char (&to)[N], const uint8_t *from, size_t count) {
    static_assert(N > 0);
    count = std::min(count, N - 1);
    std::memcpy(to, from, count);
    std::memset(to + count, 0, N - count);
}

}  // namespace

BillDriver::BillDriver(MasterBus &bus) : bus_(bus) { ResetState(); }

void BillDriver::ResetState() {
    present_.store(false, std::memory_order_release);
    reset_done_.store(false);
    setup_known_.store(false);
    identified_.store(false);
    escrow_stack_.store(false);
    bill_enable_.store(0);
    escrow_enable_.store(0);
    last_status_.store(0);
    init_delay_.store(kInitDelayCycles);
    feature_level_.store(0);
    std::lock_guard lock(records_mutex_);
    info_ = BILL_INFO{};
    status_ = BILL_STATUS{kNoBill, 0, 0};
}

// ---- requests (client threads) ------------------------------------------------

uint32_t BillDriver::Reset() {
    ResetState();
    return 1;
}

uint32_t BillDriver::Info(BILL_INFO *info) const {
    if (info == nullptr) {
        set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
        return 0;
    }
    if (!Present()) return 0;
    std::lock_guard lock(records_mutex_);
    *info = info_;
    return 1;
}

uint32_t BillDriver::Enable(uint32_t bill_enable, uint32_t escrow_enable) {
    bill_enable_.store(bill_enable, std::memory_order_relaxed);
    escrow_enable_.store(escrow_enable, std::memory_order_relaxed);
    command_.request(kCmdBillType);
    return 1;
}

uint32_t BillDriver::Escrow(int32_t accept) {
    escrow_stack_.store(accept > 0, std::memory_order_relaxed);
    command_.request(kCmdEscrow);
    return 1;
}

uint32_t BillDriver::Status(BILL_STATUS *status) const {
    if (status == nullptr) {
        set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
        return 0;
    }
    std::lock_guard lock(records_mutex_);
    *status = status_;
    return 1;
}

uint32_t BillDriver::FeatureEnable(uint32_t features) {
    // Only a level-2 validator has optional features to switch on.
    if (feature_level_.load() < kLevelWithOptions) return 0;
    features_.store(features, std::memory_order_relaxed);
    command_.request(kCmdFeatureEnable);
    return 1;
}

// ---- the poll-cycle step (role thread) ------------------------------------------

void BillDriver::Step() {
    const uint32_t word = command_.load();
    switch (RequestWord::request_of(word)) {
        case kCmdPoll: StepIdle(word); break;
        case kCmdReset: StepReset(word); break;
        case kCmdSetup: StepSetup(word); break;
        case kCmdBillType: StepBillType(word); break;
        case kCmdEscrow: StepEscrow(word); break;
        case kCmdIdentify: StepIdentify(word); break;
        case kCmdFeatureEnable: StepFeatureEnable(word); break;
        default: command_.finish(word); break;  // never stored; treated as done
    }
}

bool BillDriver::Exchange(uint32_t length, uint32_t *answer_length) {
    *answer_length = 0;
    if (!bus_.SendCommand(kMdbBill, frame_, length)) return false;
    if (!bus_.GetAnswer(kMdbBill, frame_, answer_length)) return false;
    // The core never reports more than the frame holds; this keeps every
    // later read inside it whatever a bus does.
    *answer_length = std::min(*answer_length, kMdbFrameSize);
    return *answer_length != 0;
}

void BillDriver::CopyData(uint32_t answer_length, uint8_t (&data)[kMdbFrameSize]) const {
    std::memset(data, 0, sizeof data);
    // A lone byte is an ACK or NAK, anything longer ends in its checksum.
    const uint32_t n = answer_length > 1 ? std::min(answer_length, kMdbFrameSize) - 1 : 0;
    std::memcpy(data, frame_, n);
}

void BillDriver::StepIdle(uint32_t word) {
    uint32_t delay = init_delay_.load();
    if (delay > 0) {
        // A concurrent Reset() may have stored a fresh delay; that one wins.
        init_delay_.compare_exchange_strong(delay, delay - 1);
    } else {
        // The first open bring-up step is chosen here and goes out in the
        // next cycle; this cycle sends nothing.
        Command next = kCmdPoll;
        if (!reset_done_.load()) {
            next = kCmdReset;
        } else if (!setup_known_.load()) {
            next = kCmdSetup;
        } else if (!identified_.load()) {
            next = kCmdIdentify;
        }
        if (next != kCmdPoll) {
            // A client request that came meanwhile goes first.
            command_.replace(word, next);
            return;
        }
    }
    Poll();
}

void BillDriver::Poll() {
    frame_[0] = kMdbPoll;
    uint32_t n = 0;
    // A lone ACK means nothing to report.
    if (!Exchange(1, &n) || n < 2) return;
    uint8_t codes[kMdbFrameSize];
    CopyData(n, codes);
    bus_.SendByte(kAck);
    if (!present_.exchange(true, std::memory_order_acq_rel)) Post(BILL_EV_PRESENT);
    // Every code of the answer is reported, in order: the ACK tells the
    // validator that all of them arrived, and it does not send them again.
    // A validator reports a bill returned (or stacked) and the next bill
    // escrowed in one answer; reported only in part, the escrowed bill was
    // never offered to the client and sat in escrow for good, and a bill
    // stacked behind another code was never credited.
    const uint32_t count = std::min(n, kMdbFrameSize) - 1;
    for (uint32_t i = 0; i < count; ++i) OnPollCode(codes[i]);
}

void BillDriver::OnPollCode(uint8_t code) {
    if (code & kBillEvent) {
        const uint32_t routing = (code >> 4) & 0x7;
        SetStatus(code & 0x0F, routing, 0);
        if (routing == 0) Post(BILL_EV_STACKED);
        if (routing & kRoutingEscrow) Post(BILL_EV_ESCROW);
        if (routing & kRoutingReturned) Post(BILL_EV_RETURNED);
        if (routing & kRoutingRejected) Post(BILL_EV_REJECTED);
        return;
    }
    // Status bytes are reported once per change: a validator repeats
    // "disabled", "stacker full" and the like in every POLL answer.
    SetStatus(kNoBill, 0, code);
    if (last_status_.exchange(code) != code) Post(BILL_EV_STATUS);
    if (code == kStatusValidatorReset) {
        // The validator has reset itself: everything it told us is void
        // and the bill enables are gone, but our own RESET is not needed.
        ResetState();
        init_delay_.store(kInitDelayCycles);
        reset_done_.store(true);
        // The record keeps the status just posted, so that the client who
        // reads it on BILL_EV_STATUS sees the reset and not an empty status.
        SetStatus(kNoBill, 0, code);
        Post(BILL_EV_RESET);
    }
}

void BillDriver::StepReset(uint32_t word) {
    frame_[0] = kMdbReset;
    uint32_t n = 0;
    if (!Exchange(1, &n)) return;
    reset_done_.store(true);
    command_.finish(word);
}

void BillDriver::StepSetup(uint32_t word) {
    frame_[0] = kMdbSetup;
    uint32_t n = 0;
    // A lone ACK or NAK carries no configuration: ask again next cycle.
    if (!Exchange(1, &n) || n < 2) return;
    bus_.SendByte(kAck);
    uint8_t d[kMdbFrameSize];
    CopyData(n, d);
    {
        std::lock_guard lock(records_mutex_);
        info_.nFeatureLevel = d[0];
        info_.nCurrencyCode = BcdToInt(d + 1);
        // Kept as reported; the driver keeps no balance, so nothing is ever
        // divided by it (a factor of 0 only reaches the client).
        info_.nScaleFactor = GetBE16(d + 3);
        info_.nDecimalPlaces = d[5];
        info_.nStackerCapacity = GetBE16(d + 6);
        info_.nSecurityLevels = GetBE16(d + 8);
        info_.nEscrow = d[10];
        std::memcpy(info_.abBillCredit, d + 11, sizeof info_.abBillCredit);
    }
    feature_level_.store(d[0]);
    setup_known_.store(true);
    command_.finish(word);
}

void BillDriver::StepBillType(uint32_t word) {
    frame_[0] = kMdbBillType;
    put_be16(frame_ + 1, bill_enable_.load(std::memory_order_relaxed));
    put_be16(frame_ + 3, escrow_enable_.load(std::memory_order_relaxed));
    uint32_t n = 0;
    if (!Exchange(5, &n) || Refused(n)) return;
    command_.finish(word);
}

void BillDriver::StepEscrow(uint32_t word) {
    frame_[0] = kMdbEscrow;
    frame_[1] = escrow_stack_.load(std::memory_order_relaxed) ? 0x01 : 0x00;
    uint32_t n = 0;
    if (!Exchange(2, &n) || Refused(n)) return;
    command_.finish(word);
}

bool BillDriver::Refused(uint32_t answer_length) const {
    // A NAK: the validator did not act on the command (busy, or it did not
    // take it in), so it is sent again.  Taken for done, a NAKed ESCROW
    // left the bill in escrow for good and the client never heard of it.
    return answer_length == 1 && frame_[0] == kNak;
}

void BillDriver::StepIdentify(uint32_t word) {
    const bool with_options = feature_level_.load() == kLevelWithOptions;
    frame_[0] = kMdbExpansion;
    frame_[1] = with_options ? kSubIdentifyWithOptions : kSubIdentify;
    uint32_t n = 0;
    if (!Exchange(2, &n) || n < 2) return;
    bus_.SendByte(kAck);
    uint8_t d[kMdbFrameSize];
    CopyData(n, d);
    {
        std::lock_guard lock(records_mutex_);
        copy_text(info_.szManufacturer, d + 0, 3);
        copy_text(info_.szSerialNumber, d + 3, 12);
        copy_text(info_.szModelNumber, d + 15, 12);
        info_.nSoftwareVersion = BcdToInt(d + 27);
        info_.dwOptionalFeatures = with_options ? GetBE32(d + 29) : 0;
    }
    identified_.store(true);
    command_.finish(word);
}

void BillDriver::StepFeatureEnable(uint32_t word) {
    frame_[0] = kMdbExpansion;
    frame_[1] = kSubFeatureEnable;
    put_be32(frame_ + 2, features_.load(std::memory_order_relaxed));
    uint32_t n = 0;
    if (!Exchange(6, &n)) return;
    // Only the validator's ACK counts; anything else is asked again.
    if (n == 1 && frame_[0] == kAck) command_.finish(word);
}

// ---- records and events -----------------------------------------------------------

void BillDriver::SetStatus(uint32_t bill_type, uint32_t routing, uint32_t status_code) {
    std::lock_guard lock(records_mutex_);
    status_ = BILL_STATUS{bill_type, routing, status_code};
}

void BillDriver::Post(uint32_t event) {
    bus_.PostEvent(WM_BILL_EVENT, event, bus_.Config().dwUserData);
}

}  // namespace vendlink
