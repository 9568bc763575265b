// The cashless reader's answers: what a POLL brings, and the data answers
// to SETUP, VEND, REVALUE and EXPANSION commands, which carry the same
// response codes.  Every answer with data is acknowledged before it is
// used.  Codes this driver does not handle (malfunction, out of sequence,
// time/date request, ...) are acknowledged all the same and not used: a
// reader resends unacknowledged data at every POLL, so leaving one
// unacknowledged would keep it from ever sending anything else.  Fields
// are read only from the answer's data bytes (see Answer).
#include <algorithm>
#include <limits>

#include "roles/mdb_master/reader_driver.h"

namespace vendlink {

ReaderDriver::Outcome ReaderDriver::OnPollAnswer(const Answer &a) {
    Outcome out;
    switch (a.code()) {
        case kJustReset:
            if (a.length == 1) break;  // the plain ACK: nothing to report
            bus_.SendByte(kAck);
            // The reader reset itself: start over, with the reset step already
            // done, so SETUP config data goes out in the next cycle.
            ResetState();
            reset_done_.store(true);
            out.next = kCmdSetupConfig;
            break;
        case kConfigData:
            bus_.SendByte(kAck);
            OnConfigData(a);
            config_known_.store(true);
            break;
        case kDisplayRequest:
            bus_.SendByte(kAck);
            OnDisplayRequest(a);
            out.event = READER_EV_DISPLAY;
            break;
        case kBeginSession:
            bus_.SendByte(kAck);
            out = OnBeginSession(a);
            break;
        case kSessionCancelRequest:
            bus_.SendByte(kAck);
            out.next = kCmdSessionComplete;
            break;
        case kVendApproved:
            bus_.SendByte(kAck);
            OnVendApproved(a);
            out.event = READER_EV_VEND_APPROVED;
            break;
        case kVendDenied:
            bus_.SendByte(kAck);
            OnVendDenied();
            out.event = READER_EV_VEND_DENIED;
            break;
        case kEndSession:
            bus_.SendByte(kAck);
            session_active_.store(false);
            out.event = READER_EV_END_SESSION;
            break;
        case kPeripheralId:
            // Unasked, the identity counts but its option bits do not: only the
            // answer to our own EXPANSION REQUEST ID sets those.
            bus_.SendByte(kAck);
            OnPeripheralId(a, false);
            identified_.store(true);
            out.event = READER_EV_IDENTIFIED;
            break;
        case kRevalueApproved:
            bus_.SendByte(kAck);
            OnRevalueApproved();
            out.event = READER_EV_REVALUE_APPROVED;
            break;
        case kRevalueDenied:
            bus_.SendByte(kAck);
            revalue_amount_.store(0);
            out.event = READER_EV_REVALUE_DENIED;
            break;
        case kRevalueLimitAmount:
            bus_.SendByte(kAck);
            OnRevalueLimit(a);
            break;
        default:
            if (a.length > 1) bus_.SendByte(kAck);
            break;
    }
    return out;
}

void ReaderDriver::OnConfigData(const Answer &a) {
    std::lock_guard lock(records_mutex_);
    info_.nFeatureLevel = a.u8(1);
    info_.nCountryCode = a.bcd(2);
    info_.nScaleFactor = a.u8(4);
    info_.nDecimalPlaces = a.u8(5);
    info_.nMaxResponseTime = a.u8(6);
    info_.nMiscOptions = a.u8(7);
}

void ReaderDriver::OnDisplayRequest(const Answer &a) {
    // Byte 1 is the time in tenths of a second; the text is what follows,
    // up to the checksum: at most 32 characters, NUL-padded when shorter
    // (exactly 32 leave no NUL), none at all clearing the text.
    std::lock_guard lock(records_mutex_);
    display_.nDisplayTime = a.u8(1) * 100u;
    a.text(2, sizeof display_.szText, display_.szText);
}

ReaderDriver::Outcome ReaderDriver::OnBeginSession(const Answer &a) {
    // The layout follows the answer's length (checksum included): level 1
    // carries funds only, levels 2 and 3 add media and payment, expanded
    // currency readers send 32-bit funds and the user's language, currency
    // and options.
    READER_SESSION s{};
    if (a.length < 10) {
        s.nFunds = FromBus(a.be16(1));
    } else if (a.length < 17) {
        s.nFunds = FromBus(a.be16(1));
        s.dwMediaId = a.be32(3);
        s.nPaymentType = a.u8(7);
        s.nPaymentData = a.be16(8);
    } else {
        s.nFunds = FromBus(a.be32(1));
        s.dwMediaId = a.be32(5);
        s.nPaymentType = a.u8(9);
        s.nPaymentData = a.be16(10);
        s.nUserLanguage = a.be16(12);
        s.nUserCurrency = a.be16(14);
        s.nUserOptions = a.u8(16);
    }
    uint32_t level;
    {
        std::lock_guard lock(records_mutex_);
        session_ = s;
        level = info_.nFeatureLevel;
    }
    session_active_.store(true);
    Outcome out;
    out.event = READER_EV_BEGIN_SESSION;
    // A reader that can revalue is asked for its limit once per reset, so
    // that ReaderRevalueRequest becomes possible.
    if (level > 1 && !revalue_limit_known_.load()) out.next = kCmdRevalueLimit;
    return out;
}

void ReaderDriver::OnVendApproved(const Answer &a) {
    const uint32_t approved = FromBus(wide_amounts_.load() ? a.be32(1) : a.be16(1));
    vend_price_.store(approved);
    std::lock_guard lock(records_mutex_);
    session_.nFunds = session_.nFunds > approved ? session_.nFunds - approved : 0;
}

void ReaderDriver::OnVendDenied() {
    vend_price_.store(0);
    vend_item_.store(0);
}

void ReaderDriver::OnRevalueApproved() {
    const uint32_t amount = revalue_amount_.exchange(0);
    std::lock_guard lock(records_mutex_);
    const uint32_t room = std::numeric_limits<uint32_t>::max() - session_.nFunds;
    session_.nFunds += std::min(amount, room);
}

void ReaderDriver::OnRevalueLimit(const Answer &a) {
    // The value first: an export that sees the flag reads the limit.
    revalue_limit_.store(FromBus(wide_amounts_.load() ? a.be32(1) : a.be16(1)));
    revalue_limit_known_.store(true);
}

void ReaderDriver::OnPeripheralId(const Answer &a, bool with_features) {
    std::lock_guard lock(records_mutex_);
    a.text(1, 3, info_.szManufacturer);
    info_.szManufacturer[3] = '\0';
    a.text(4, 12, info_.szSerialNumber);
    info_.szSerialNumber[12] = '\0';
    a.text(16, 12, info_.szModelNumber);
    info_.szModelNumber[12] = '\0';
    info_.wSoftwareVersion = static_cast<uint16_t>(a.bcd(28));
    // Readers below level 3 send no option bits (a shorter answer): 0.
    if (with_features) info_.dwOptionalFeatures = a.be32(30);
}

uint32_t ReaderDriver::FromBus(uint32_t scaled) const {
    const uint64_t money = uint64_t{scaled} * Scale();
    return static_cast<uint32_t>(std::min<uint64_t>(money, std::numeric_limits<uint32_t>::max()));
}

}  // namespace vendlink
