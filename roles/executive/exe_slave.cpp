#include "roles/executive/exe_slave.h"

#include "engine/mailbox.h"
#include "engine/window_queue.h"

namespace vendlink {
namespace {

constexpr RoleLink kExeSlaveLink = {
    .mode = MODE_EXE_SLAVE,
    .master = false,  // the box answers the inquiries itself: no answer timer
    .stop_pause_ms = 500,
    // The box forwards a credit block and, a moment later, the vend command
    // whether or not this host has read the block: both must reach the
    // role thread.
    .queue_incoming = true,
};

}  // namespace

CEXESlave::CEXESlave(const EXECUTIVE_CONFIG &config)
    : Role(kExeSlaveLink, config.nDevice), config_(config) {}

ExeDisplay CEXESlave::DecodeCreditBlock(const uint8_t data[kCreditBlockData]) {
    uint32_t d[kCreditBlockData];
    for (uint32_t i = 0; i < kCreditBlockData; ++i) d[i] = data[i] & 0x0Fu;
    ExeDisplay v;
    v.credit = d[3] << 12 | d[2] << 8 | d[1] << 4 | d[0];
    v.scale_factor = d[5] << 4 | d[4];
    // The payment device sends one bit, 1 << position.  Should it send
    // more, the highest wins; bit 0 alone (and no bit) means position 0.
    if (d[6] & 0x2) v.decimal_point = 1;
    if (d[6] & 0x4) v.decimal_point = 2;
    if (d[6] & 0x8) v.decimal_point = 3;
    v.exact_change = static_cast<uint8_t>(d[7] & 0x1);
    return v;
}

bool CEXESlave::Send(uint8_t kind, uint8_t value) {
    // The outgoing mailbox holds one message and a store replaces what the
    // writer has not taken yet.  A replaced vend answer would leave the
    // payment device waiting with the customer's money charged, and a
    // replaced status or price is just as silently lost; so messages wait
    // in order in a queue of their own, and the writer takes the next one
    // as soon as it has handed the last to the box.  Nothing here waits
    // for the box.
    const uint8_t message[2] = {kind, value};
    if (HasEnded()) {
        // The start failed (or the role has stopped): nothing will be sent,
        // the latest message is kept as the role's state.
        StoreOutgoing(message, sizeof message);
        return true;
    }
    {
        std::lock_guard lock(queue_mutex_);
        if (queue_size_ == kQueueCapacity) return false;
        uint8_t *slot = queue_[(queue_head_ + queue_size_) % kQueueCapacity];
        slot[0] = kind;
        slot[1] = value;
        ++queue_size_;
    }
    Feed();
    return true;
}

void CEXESlave::Feed() {
    std::lock_guard lock(queue_mutex_);
    if (queue_size_ == 0) return;
    if (!outgoing_.store_if_empty(queue_[queue_head_], 2)) return;
    queue_head_ = (queue_head_ + 1) % kQueueCapacity;
    --queue_size_;
}

bool CEXESlave::TakeDisplay(ExeDisplay *out) {
    std::lock_guard lock(display_mutex_);
    if (!new_display_) return false;
    *out = display_;
    new_display_ = false;
    return true;
}

bool CEXESlave::OnIdle() {
    uint8_t packet[Mailbox::kCapacity];
    const uint32_t n = TakeIncoming(packet);
    if (n == 0) return false;
    Dispatch(packet, n);
    return true;
}

void CEXESlave::Dispatch(const uint8_t *packet, uint32_t length) {
    if (length == 0) return;
    if (packet[0] == kMsgCreditBlock && length == 1 + kCreditBlockData) {
        const ExeDisplay v = DecodeCreditBlock(packet + 1);
        {
            std::lock_guard lock(display_mutex_);
            display_ = v;
            new_display_ = true;
        }
        PostEvent(EXE_SLAVE_EV_DISPLAY);
    } else if (packet[0] == kMsgVend && length == 1) {
        PostEvent(EXE_SLAVE_EV_VEND);
    }
    // Anything else is ignored: a credit block with too few or too many
    // data characters (the box forwards whatever came between 0x38 and
    // 0x39), the stop echo, or a message of no known kind.
}

void CEXESlave::PostEvent(uint32_t event) const {
    if (config_.hWnd != 0) windows::post(config_.hWnd, WM_EXE_SLAVE_EVENT, event, 0);
}

}  // namespace vendlink
