#include "roles/mdb_slave/mdb_cashless_slave.h"

#include <algorithm>

#include "device/link_protocol.h"
#include "engine/mailbox.h"
#include "engine/window_queue.h"

namespace vendlink {
namespace {

constexpr RoleLink kCashlessLink = {
    .mode = MODE_MDB_CASHLESS_SLAVE,
    .master = false,
    .stop_pause_ms = 500,
    .every_packet = true,  // each forwarded command counts
};

// Zero in the three values the reader cannot work without means "the
// usual": feature level 1, scale factor 1, two decimals.
MASTER_CONFIG WithDefaults(MASTER_CONFIG c) {
    if (c.nFeatureLevel == 0) c.nFeatureLevel = 1;
    if (c.nScaleFactor == 0) c.nScaleFactor = 1;
    if (c.nDecimalPlaces == 0) c.nDecimalPlaces = 2;
    return c;
}

uint8_t *Put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return p + 2;
}

uint8_t *Put32(uint8_t *p, uint32_t v) {
    return Put16(Put16(p, v >> 16), v);
}

}  // namespace

CMDBSlave::CMDBSlave(const MASTER_CONFIG &config)
    : Role(kCashlessLink, config.nDevice), config_(WithDefaults(config)) {}

// ---- exports (client threads) ----

bool CMDBSlave::Reset() {
    const uint8_t r[] = {kJustReset};
    if (!ClientReply(r, sizeof r)) return false;
    // A reader that reports JUST RESET has reset: the controller sets it
    // up again without a RESET of its own, with no session and the reader
    // disabled until it enables it.  Kept open here, the role never offered
    // the client's next session (it took the old one for open) and asked
    // the controller to end a session it had forgotten.
    ForgetReaderState();
    return true;
}

void CMDBSlave::ForgetReaderState() {
    reader_enabled_.store(false);
    session_requested_.store(false);
    session_open_.store(false);
}

void CMDBSlave::Info(MASTER_INFO *info) const {
    std::lock_guard lock(mutex_);
    info->nFeatureLevel = vmc_.feature_level;
    info->nDisplayColumns = vmc_.columns;
    info->nDisplayRows = vmc_.rows;
    info->nDisplayInfo = vmc_.display_info;
    info->nItemPrice = vmc_.item_price;
    info->nItemNumber = vmc_.item_number;
    info->nMinPrice = vmc_.min_price;
    info->nMaxPrice = vmc_.max_price;
    info->nRevalueAmount = vmc_.revalue_amount;
    // The identity's characters only: the terminating bytes stay as the
    // caller set them.  Before the controller identified itself (and after
    // its RESET) they are all 0, an empty text.
    std::copy_n(vmc_.manufacturer, 3, info->szManufacturer);
    std::copy_n(vmc_.serial_number, 12, info->szSerialNumber);
    std::copy_n(vmc_.model_number, 12, info->szModelNumber);
    info->wSoftwareVersion = vmc_.software_version;
}

void CMDBSlave::BeginSession(const MASTER_SESSION &session) {
    {
        std::lock_guard lock(mutex_);
        session_ = session;
    }
    session_requested_.store(true);
}

void CMDBSlave::EndSession() { session_requested_.store(false); }

bool CMDBSlave::Approved(uint16_t amount) {
    uint8_t r[3] = {kVendApproved};
    Put16(r + 1, amount);
    return ClientReply(r, sizeof r);
}

bool CMDBSlave::Denied() {
    const uint8_t r[] = {kVendDenied};
    return ClientReply(r, sizeof r);
}

bool CMDBSlave::Revalue(bool approve) {
    const uint8_t r[] = {approve ? kRevalueApproved : kRevalueDenied};
    return ClientReply(r, sizeof r);
}

bool CMDBSlave::Display(const MASTER_DISPLAY &display) {
    // The time in tenths of a second (the low byte of it), then exactly 32
    // display bytes: the text, its terminator when shorter, zeros after.
    // A text of 32 characters or more fills them all; nothing past the
    // record's 32 text bytes is read.
    uint8_t r[2 + kDisplayBytes] = {kDisplayRequest, static_cast<uint8_t>(display.nDisplayTime / 100)};
    for (uint32_t i = 0; i < kDisplayBytes && display.szText[i] != '\0'; ++i)
        r[2 + i] = static_cast<uint8_t>(display.szText[i]);
    return ClientReply(r, sizeof r);
}

bool CMDBSlave::Reply(const uint8_t *bytes, uint32_t length, size_t limit) {
    uint8_t packet[Mailbox::kCapacity];
    if (length == 0 || length >= Mailbox::kCapacity) return false;
    std::copy_n(bytes, length, packet);
    packet[length] = link::mdb_checksum(bytes, length);
    return replies_.push(outgoing_, packet, length + 1, limit);
}

// ---- forwarded commands (role thread) ----

bool CMDBSlave::OnIdle() {
    uint8_t packet[Mailbox::kCapacity];
    const uint32_t n = TakeIncoming(packet);
    if (n == 0) return false;
    Dispatch(packet, n);
    return true;
}

void CMDBSlave::Dispatch(const uint8_t *packet, uint32_t length) {
    if (length == 0) return;
    // A lone 0xFE (no answer) means nothing to a peripheral.
    if (length == 1 && packet[0] == LINK_NO_ANSWER_MDB) return;
    const Message m{packet, length};
    // The POLL that took our reply comes marked.
    const bool took_reply = packet[0] == (CMD_POLL | kForwardReplied);
    if (took_reply) ++replies_sent_;
    switch (took_reply ? uint8_t{CMD_POLL} : packet[0]) {
        case CMD_RESET: OnReset(); break;
        case CMD_SETUP: OnSetup(m); break;
        case CMD_POLL: OnPoll(took_reply); break;
        case CMD_VEND: OnVend(m); break;
        case CMD_READER: OnReader(m); break;
        case CMD_REVALUE: OnRevalue(m); break;
        case CMD_EXPANSION: OnExpansion(m); break;
        default: break;  // the box's own ACK is all the controller gets
    }
}

void CMDBSlave::OnReset() {
    // Answers still waiting were meant for the controller before its
    // RESET (a vend it has forgotten, a session it has closed): JUST RESET
    // is the next thing it hears, after at most the reply already handed
    // to the box.
    replies_.clear();
    const uint8_t r[] = {kJustReset};
    Reply(r, sizeof r);
    ForgetReaderState();
    std::lock_guard lock(mutex_);
    vmc_ = VmcValues{};
}

void CMDBSlave::OnSetup(const Message &m) {
    switch (m.at(1)) {
        case 0x00: {  // CONFIG DATA: the controller's, then ours
            {
                std::lock_guard lock(mutex_);
                vmc_.feature_level = m.at(2);
                vmc_.columns = m.at(3);
                vmc_.rows = m.at(4);
                vmc_.display_info = m.at(5);
            }
            uint8_t r[8] = {kReaderConfig, static_cast<uint8_t>(config_.nFeatureLevel)};
            Put16(r + 2, config_.wCountryCode);
            r[4] = static_cast<uint8_t>(config_.nScaleFactor);
            r[5] = static_cast<uint8_t>(config_.nDecimalPlaces);
            r[6] = static_cast<uint8_t>(config_.nMaxResponseTime);
            r[7] = static_cast<uint8_t>(config_.nMiscOptions);
            Reply(r, sizeof r);
            break;
        }
        case 0x01: {  // MAX/MIN PRICES: noted, nothing to answer
            std::lock_guard lock(mutex_);
            vmc_.max_price = m.be16(2);
            vmc_.min_price = m.be16(4);
            break;
        }
        default: break;
    }
}

bool CMDBSlave::RepliesToGo() {
    bool waiting = false;
    const uint64_t handed = PacketsHandedOut(&waiting);
    // More sent than handed out: a reply an earlier role left at the box.
    if (replies_sent_ > handed) replies_sent_ = handed;
    return waiting || replies_sent_ != handed || replies_.size() != 0;
}

void CMDBSlave::OnPoll(bool took_reply) {
    const bool requested = session_requested_.load();
    const bool open = session_open_.load();
    if (requested && reader_enabled_.load() && !open) {
        MASTER_SESSION s;
        {
            std::lock_guard lock(mutex_);
            s = session_;
        }
        uint8_t r[10] = {kBeginSession};
        uint8_t *p = Put16(r + 1, s.nFunds);
        uint32_t length = 3;
        if (config_.nFeatureLevel != 1) {
            p = Put32(p, s.dwMediaId);
            *p++ = static_cast<uint8_t>(s.nPaymentType);
            Put16(p, s.nPaymentData);
            length = 10;
        }
        session_open_.store(true);
        Reply(r, length);
    } else if (!requested && open && !took_reply && !RepliesToGo()) {
        // The client withdrew: ask the controller to complete the session.
        // The request goes out with the POLL after this one, and a
        // controller that heard it sends SESSION COMPLETE next; so it is
        // asked (again) only at a POLL that took no reply, with nothing
        // else of ours still to go out - a controller that POLLs on after
        // hearing it.  Stored at the POLL that carried the last one, or
        // while that one was still on its way, it reached the controller
        // after its SESSION COMPLETE: two SESSION COMPLETEs, and an END
        // SESSION for a session that had ended.
        const uint8_t r[] = {kSessionCancelRequest};
        Reply(r, sizeof r);
    }
}

void CMDBSlave::OnVend(const Message &m) {
    switch (m.at(1)) {
        case 0x00: {  // VEND REQUEST
            {
                std::lock_guard lock(mutex_);
                vmc_.item_price = m.be16(2);
                vmc_.item_number = m.be16(4);
            }
            Post(CASHLESS_EV_VEND_REQUEST);
            break;
        }
        case 0x02: {  // VEND SUCCESS
            {
                std::lock_guard lock(mutex_);
                vmc_.item_number = m.be16(2);
            }
            Post(CASHLESS_EV_VEND_SUCCESS);
            break;
        }
        case 0x03: Post(CASHLESS_EV_VEND_FAILURE); break;
        case 0x04: {  // SESSION COMPLETE
            session_requested_.store(false);
            session_open_.store(false);
            const uint8_t r[] = {kEndSession};
            Reply(r, sizeof r);
            break;
        }
        default: break;  // cancel, cash sale and beyond
    }
}

void CMDBSlave::OnReader(const Message &m) {
    switch (m.at(1)) {
        case 0x00:
            reader_enabled_.store(false);
            Post(CASHLESS_EV_READER_DISABLED);
            break;
        case 0x01:
            reader_enabled_.store(true);
            Post(CASHLESS_EV_READER_ENABLED);
            break;
        default: break;  // cancel, data entry response
    }
}

void CMDBSlave::OnRevalue(const Message &m) {
    switch (m.at(1)) {
        case 0x00: {
            {
                std::lock_guard lock(mutex_);
                vmc_.revalue_amount = m.be16(2);
            }
            Post(CASHLESS_EV_REVALUE_REQUEST);
            break;
        }
        case 0x01: {  // the limit is never offered: revaluing is the client's call each time
            const uint8_t r[] = {kRevalueDenied};
            Reply(r, sizeof r);
            break;
        }
        default: break;
    }
}

void CMDBSlave::OnExpansion(const Message &m) {
    if (m.at(1) != 0x00) return;  // REQUEST ID only
    {
        std::lock_guard lock(mutex_);
        for (uint32_t i = 0; i < 3; ++i) vmc_.manufacturer[i] = static_cast<char>(m.at(2 + i));
        for (uint32_t i = 0; i < 12; ++i) vmc_.serial_number[i] = static_cast<char>(m.at(5 + i));
        for (uint32_t i = 0; i < 12; ++i) vmc_.model_number[i] = static_cast<char>(m.at(17 + i));
        vmc_.software_version = m.be16(29);
    }
    uint8_t r[30] = {kPeripheralId};
    std::copy_n(config_.szManufacturer, 3, r + 1);
    std::copy_n(config_.szSerialNumber, 12, r + 4);
    std::copy_n(config_.szModelNumber, 12, r + 16);
    Put16(r + 28, config_.wSoftwareVersion);
    Reply(r, sizeof r);
}

void CMDBSlave::Post(uint32_t event) const {
    if (config_.hWnd != 0) windows::post(config_.hWnd, WM_CASHLESS_SLAVE_EVENT, event, 0);
}

}  // namespace vendlink
