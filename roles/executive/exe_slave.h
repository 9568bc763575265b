// CEXESlave: the PC as the vending machine on an Executive bus, facing a
// payment device (coin mechanism, card reader) that is the bus master.
//
// The box does the bus timing itself: it answers the status and price
// inquiries from bytes the host handed it beforehand, acknowledges the
// credit block and forwards it, and forwards the vend command.  This role
// turns the forwarded messages into notifications for the client and keeps
// the last credit block for ExecutiveGetDisplay; the client's Control,
// Price and Vend go to the box as two-byte messages through the writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine/role.h"
#include "engine/role_instance.h"
#include "vendlink.h"

namespace vendlink {

// What one credit block carries, decoded.
struct ExeDisplay {
    uint32_t credit = 0;         // 16 bits, in the payment device's money unit
    uint32_t scale_factor = 0;   // 8 bits
    uint32_t decimal_point = 0;  // 0 to 3
    uint8_t exact_change = 0;    // 0 or 1
    bool operator==(const ExeDisplay &) const = default;
};

class CEXESlave : public Role {
public:
    // Forwarded messages (box to host).
    static constexpr uint8_t kMsgCreditBlock = 0x02;  // followed by the data characters
    static constexpr uint8_t kMsgVend = 0x03;         // the master sent the vend command
    static constexpr uint32_t kCreditBlockData = 8;
    // Messages to the box (host to box): [kind, value].
    static constexpr uint8_t kSetStatus = 0x00;
    static constexpr uint8_t kSetPrice = 0x01;
    static constexpr uint8_t kVendAnswer = 0x03;
    // Messages that may wait for the box, in order, behind the one in the
    // outgoing mailbox.
    static constexpr size_t kQueueCapacity = 16;

    explicit CEXESlave(const EXECUTIVE_CONFIG &config);

    // The eight data characters of a credit block, decoded: the low nibble
    // of each, credit in the first four (low to high), scale factor in the
    // next two, the decimal point as the highest of bits 1 to 3 of the
    // seventh, exact change as bit 0 of the eighth.
    static ExeDisplay DecodeCreditBlock(const uint8_t data[kCreditBlockData]);

    // ---- exports (client threads) ----
    // Places [kind, value] for the writer, behind the messages still
    // waiting (none is ever replaced); returns at once.  false when
    // kQueueCapacity messages already wait (the box takes none).  A role
    // whose start failed only keeps the latest message: nothing will
    // send it.
    bool Send(uint8_t kind, uint8_t value);
    // Copies the values of the credit block that arrived since the last
    // call and clears the new-display flag; false (nothing touched) when
    // none arrived.
    bool TakeDisplay(ExeDisplay *out);

    const EXECUTIVE_CONFIG &config() const { return config_; }

    // One forwarded message (role thread).
    void Dispatch(const uint8_t *packet, uint32_t length);

protected:
    bool OnIdle() override;
    void OnOutgoingTaken() override { Feed(); }

private:
    void PostEvent(uint32_t event) const;

    const EXECUTIVE_CONFIG config_;
    // The four values and their flag change together under this lock, so a
    // reader never sees the flag with half of a block's values.
    mutable std::mutex display_mutex_;
    ExeDisplay display_;
    bool new_display_ = false;
    // Moves the oldest waiting message into the outgoing mailbox when it
    // is empty.
    void Feed();

    // Messages waiting behind the mailbox, oldest first (a ring).
    std::mutex queue_mutex_;
    uint8_t queue_[kQueueCapacity][2] = {};
    size_t queue_head_ = 0;
    size_t queue_size_ = 0;
};

// The process's one Executive slave.
RoleInstance<CEXESlave> &exe_slave_instance();

}  // namespace vendlink
