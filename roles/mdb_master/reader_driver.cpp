// The cashless reader driver: the poll step, the commands it sends and the
// client's requests.  The reader's answers are read in reader_answers.cpp.
#include "roles/mdb_master/reader_driver.h"

#include <algorithm>
#include <iterator>

#include "engine/last_error.h"

namespace vendlink {
namespace {

// What this controller tells the reader about itself in EXPANSION REQUEST
// ID: fixed-width fields, blank-padded, and the software version 1.32 in BCD.
constexpr char kManufacturer[] = "QFM";
constexpr char kSerialNumber[] = "QUELLFARM AG";
constexpr char kModelNumber[] = "WINDOWS DLL ";
constexpr uint8_t kSoftwareVersion[2] = {0x01, 0x32};
static_assert(sizeof kManufacturer == 3 + 1 && sizeof kSerialNumber == 12 + 1 &&
              sizeof kModelNumber == 12 + 1);

// Frame byte 0 carries the command without the reader's address; the core
// ORs the address back in.
constexpr uint8_t Op(uint8_t mdb_command) { return static_cast<uint8_t>(mdb_command - kMdbReader); }

void Put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t *p, uint32_t v) {
    Put16(p, v >> 16);
    Put16(p + 2, v);
}

uint32_t Fail(uint32_t code) {
    set_last_error(code);
    return 0;
}

}  // namespace

ReaderDriver::ReaderDriver(MasterBus &bus) : bus_(bus) { ResetState(); }

void ReaderDriver::ResetState() {
    activated_.store(false);
    reset_done_.store(false);
    session_active_.store(false);
    config_known_.store(false);
    prices_sent_.store(false);
    identified_.store(false);
    revalue_limit_known_.store(false);
    init_delay_.store(kInitialDelay);
    vend_price_.store(0);
    vend_item_.store(0);
    revalue_amount_.store(0);
    revalue_limit_.store(0);
    features_.store(0);
    wide_amounts_.store(false);
    std::lock_guard lock(records_mutex_);
    info_ = {};
    session_ = {};
    display_ = {};
}

// ---- the poll step (role thread) ----

void ReaderDriver::Step() {
    const uint32_t cmd = cmd_.load();
    if (cmd == kCmdPoll) {
        StepIdle();
        return;
    }
    const uint32_t length = BuildCommand(cmd, frame_);
    if (length == 0) {  // not a command this driver knows: nothing to send
        Finish(cmd, kCmdPoll);
        return;
    }
    if (!bus_.SendCommand(kMdbReader, frame_, length)) {
        // The reader is offline and its link skipped the command.  Waiting
        // for an answer to nothing would only cost the cycle 50 ms; the
        // command ends as unanswered, except SETUP config data, which stays
        // for the link's next attempt.
        if (cmd != kCmdSetupConfig) Finish(cmd, kCmdPoll);
        return;
    }
    uint32_t n = 0;
    if (!bus_.GetAnswer(kMdbReader, frame_, &n) || n == 0) {
        // Unanswered commands are dropped: the client learns of it by the
        // event that never comes.
        Finish(cmd, kCmdPoll);
        return;
    }
    const Outcome out = OnCommandAnswer(cmd, MakeAnswer(n));
    Finish(cmd, out.next);
    Post(out.event);
}

void ReaderDriver::StepIdle() {
    if (init_delay_.load() == 0) {
        // Time for the next open initialisation step: chosen now, sent in
        // the next cycle, so that a client's request stored meanwhile still
        // goes first.
        const uint32_t next = NextInitStep();
        if (next != kCmdPoll) {
            Finish(kCmdPoll, next);
            return;
        }
    }
    frame_[0] = Op(kMdbPoll);
    if (!bus_.SendCommand(kMdbReader, frame_, 1)) return;
    uint32_t n = 0;
    if (!bus_.GetAnswer(kMdbReader, frame_, &n) || n == 0) return;
    uint32_t delay = init_delay_.load();
    while (delay > 0 && !init_delay_.compare_exchange_weak(delay, delay - 1)) {
    }
    const Outcome out = OnPollAnswer(MakeAnswer(n));
    Finish(kCmdPoll, out.next);
    Post(out.event);
}

uint32_t ReaderDriver::NextInitStep() {
    if (!reset_done_.load()) {
        // The RESET step starts the driver over first; should the reader
        // not answer, five answered POLLs come before the next try.
        ResetState();
        return kCmdReset;
    }
    if (!config_known_.load()) return kCmdSetupConfig;
    if (!prices_sent_.load()) return kCmdSetupPrices;
    if (!identified_.load()) return kCmdRequestId;
    return kCmdPoll;
}

uint32_t ReaderDriver::BuildCommand(uint32_t cmd, uint8_t *f) {
    switch (cmd) {
        case kCmdReset: f[0] = Op(kMdbReset); return 1;
        case kCmdSetupConfig: {
            const MDB_MASTER_CONFIG c = bus_.Config();
            f[0] = Op(kMdbSetup);
            f[1] = 0x00;
            f[2] = static_cast<uint8_t>(c.nVMCFeatureLevel);
            f[3] = static_cast<uint8_t>(c.nDisplayColumns);
            f[4] = static_cast<uint8_t>(c.nDisplayRows);
            f[5] = static_cast<uint8_t>(c.nDisplayInfo);
            return 6;
        }
        case kCmdSetupPrices: {
            const MDB_MASTER_CONFIG c = bus_.Config();
            f[0] = Op(kMdbSetup);
            f[1] = 0x01;
            Put16(f + 2, ToBus(c.nMaxPrice));
            Put16(f + 4, ToBus(c.nMinPrice));
            return 6;
        }
        case kCmdEnable:
        case kCmdDisable:
            f[0] = Op(kMdbReaderControl);
            f[1] = cmd == kCmdEnable ? 0x01 : 0x00;
            return 2;
        case kCmdSessionComplete:
            f[0] = Op(kMdbVend);
            f[1] = 0x04;
            return 2;
        case kCmdVendRequest:
            f[0] = Op(kMdbVend);
            f[1] = 0x00;
            PutAmount(f + 2, vend_price_.load());
            Put16(f + 2 + AmountWidth(), vend_item_.load());
            return 4 + AmountWidth();
        case kCmdVendCancel:
            f[0] = Op(kMdbVend);
            f[1] = 0x01;
            return 2;
        case kCmdVendSuccess:
            f[0] = Op(kMdbVend);
            f[1] = 0x02;
            Put16(f + 2, vend_item_.load());
            return 4;
        case kCmdVendFailure:
            f[0] = Op(kMdbVend);
            f[1] = 0x03;
            return 2;
        case kCmdRevalueLimit:
            f[0] = Op(kMdbRevalue);
            f[1] = 0x01;
            return 2;
        case kCmdRevalue:
            f[0] = Op(kMdbRevalue);
            f[1] = 0x00;
            PutAmount(f + 2, revalue_amount_.load());
            return 2 + AmountWidth();
        case kCmdRequestId: {
            f[0] = Op(kMdbExpansion);
            f[1] = 0x00;
            uint8_t *p = std::copy_n(kManufacturer, 3, f + 2);
            p = std::copy_n(kSerialNumber, 12, p);
            p = std::copy_n(kModelNumber, 12, p);
            std::copy_n(kSoftwareVersion, 2, p);
            return 31;
        }
        case kCmdFeatureEnable:
            f[0] = Op(kMdbExpansion);
            f[1] = 0x04;
            sent_features_ = features_.load();
            Put32(f + 2, sent_features_);
            return 6;
        default: return 0;
    }
}

ReaderDriver::Answer ReaderDriver::MakeAnswer(uint32_t length) const {
    length = std::min(length, kMdbFrameSize);
    return Answer{frame_, length, length == 1 ? 1 : length - 1};
}

ReaderDriver::Outcome ReaderDriver::OnCommandAnswer(uint32_t cmd, const Answer &a) {
    // Whatever the answer, the command is done unless said otherwise below.
    Outcome out;
    out.next = kCmdPoll;
    const uint8_t code = a.code();
    switch (cmd) {
        case kCmdReset:
            init_delay_.store(kStepDelay);
            if (code == kAck) reset_done_.store(true);
            break;
        case kCmdSetupConfig:
            init_delay_.store(kStepDelay);
            if (code == kConfigData) out.event = OnPollAnswer(a).event;
            break;
        case kCmdSetupPrices:
            init_delay_.store(kStepDelay);
            if (code == kAck) prices_sent_.store(true);
            break;
        case kCmdEnable:
        case kCmdDisable:
            if (code == kAck) {
                activated_.store(true);
                out.event = cmd == kCmdEnable ? READER_EV_ENABLED : READER_EV_DISABLED;
            }
            break;
        case kCmdSessionComplete:
            if (code == kEndSession) out.event = OnPollAnswer(a).event;
            break;
        case kCmdVendRequest:
            // Any other answer: the reader tells the outcome in a later POLL.
            if (code == kVendApproved || code == kVendDenied) out.event = OnPollAnswer(a).event;
            break;
        case kCmdVendCancel:
            if (code == kVendDenied) out.event = OnPollAnswer(a).event;
            break;
        case kCmdVendSuccess:
            if (code == kAck) out.event = READER_EV_VEND_SUCCESS_DONE;
            break;
        case kCmdVendFailure:
            if (code == kAck) out.event = READER_EV_VEND_FAILURE_DONE;
            break;
        case kCmdRevalueLimit:
            if (code == kRevalueLimitAmount) out.event = OnPollAnswer(a).event;
            break;
        case kCmdRevalue:
            if (code == kRevalueApproved || code == kRevalueDenied)
                out.event = OnPollAnswer(a).event;
            break;
        case kCmdRequestId:
            init_delay_.store(kStepDelay);
            if (code == kPeripheralId) {
                bus_.SendByte(kAck);
                OnPeripheralId(a, true);
                identified_.store(true);
                out.event = READER_EV_IDENTIFIED;
            }
            break;
        case kCmdFeatureEnable:
            // Repeated every cycle until the reader acknowledges it.
            if (code != kAck) {
                out.next = kKeep;
            } else {
                uint32_t offered;
                {
                    std::lock_guard lock(records_mutex_);
                    offered = info_.dwOptionalFeatures;
                }
                wide_amounts_.store((sent_features_ & offered & kFeature32BitAmounts) != 0);
            }
            break;
        default: break;
    }
    return out;
}

void ReaderDriver::Finish(uint32_t started, uint32_t next) {
    // Only when no export stored another request since the step began.
    if (next != kKeep) cmd_.compare_exchange_strong(started, next);
}

void ReaderDriver::Post(uint32_t event) {
    if (event != kNoEvent) bus_.PostEvent(WM_READER_EVENT, event, 0);
}

uint32_t ReaderDriver::Scale() const {
    uint32_t scale;
    {
        std::lock_guard lock(records_mutex_);
        scale = info_.nScaleFactor;
    }
    return scale == 0 ? 1 : scale;
}

uint32_t ReaderDriver::ToBus(uint32_t money) const {
    // Integer division, then as many bits as the bus field holds.
    const uint32_t scaled = money / Scale();
    return wide_amounts_.load() ? scaled : static_cast<uint16_t>(scaled);
}

void ReaderDriver::PutAmount(uint8_t *at, uint32_t money) const {
    if (wide_amounts_.load())
        Put32(at, ToBus(money));
    else
        Put16(at, static_cast<uint16_t>(ToBus(money)));
}

// ---- exports (client threads) ----

uint32_t ReaderDriver::Reset() {
    ResetState();
    Request(kCmdReset);
    return 1;
}

uint32_t ReaderDriver::Enable(int32_t enable) {
    Request(enable > 0 ? kCmdEnable : kCmdDisable);
    return 1;
}

uint32_t ReaderDriver::Info(READER_INFO *info) const {
    if (info == nullptr) return Fail(ENGINE_ERROR_BAD_ARGUMENT);
    std::lock_guard lock(records_mutex_);
    *info = info_;
    return 1;
}

uint32_t ReaderDriver::Session(READER_SESSION *session) const {
    if (session == nullptr) return Fail(ENGINE_ERROR_BAD_ARGUMENT);
    if (!session_active_.load()) return Fail(ENGINE_ERROR_NO_SESSION);
    std::lock_guard lock(records_mutex_);
    *session = session_;
    return 1;
}

uint32_t ReaderDriver::SessionComplete() {
    Request(kCmdSessionComplete);
    return 1;
}

uint32_t ReaderDriver::Display(READER_DISPLAY *display) const {
    if (display == nullptr) return Fail(ENGINE_ERROR_BAD_ARGUMENT);
    std::lock_guard lock(records_mutex_);
    *display = display_;
    return 1;
}

uint32_t ReaderDriver::VendRequest(const READER_VEND *vend) {
    if (vend == nullptr) return Fail(ENGINE_ERROR_BAD_ARGUMENT);
    if (!session_active_.load()) return Fail(ENGINE_ERROR_NO_SESSION);
    vend_price_.store(vend->nPrice);
    vend_item_.store(vend->nItem);
    Request(kCmdVendRequest);
    return 1;
}

uint32_t ReaderDriver::VendStatus(uint32_t outcome) {
    static constexpr uint32_t kByOutcome[] = {kCmdVendCancel, kCmdVendSuccess, kCmdVendFailure};
    if (outcome >= std::size(kByOutcome)) return 0;  // no code of its own: last error untouched
    if (!session_active_.load()) return Fail(ENGINE_ERROR_NO_SESSION);
    Request(kByOutcome[outcome]);
    return 1;
}

uint32_t ReaderDriver::RevalueRequest(uint32_t amount) {
    if (!session_active_.load()) return Fail(ENGINE_ERROR_NO_SESSION);
    if (!revalue_limit_known_.load()) return Fail(ENGINE_ERROR_NO_REVALUE);
    revalue_amount_.store(amount);
    Request(kCmdRevalue);
    return 1;
}

uint32_t ReaderDriver::RevalueLimit(uint32_t *limit) const {
    if (limit == nullptr) return Fail(ENGINE_ERROR_BAD_ARGUMENT);
    if (!revalue_limit_known_.load()) return Fail(ENGINE_ERROR_NO_REVALUE);
    *limit = revalue_limit_.load();
    return 1;
}

uint32_t ReaderDriver::FeatureEnable(uint32_t features) {
    uint32_t level;
    {
        std::lock_guard lock(records_mutex_);
        level = info_.nFeatureLevel;
    }
    if (level < 3) return Fail(ENGINE_ERROR_FEATURE_LEVEL);
    features_.store(features);
    Request(kCmdFeatureEnable);
    return 1;
}

}  // namespace vendlink
