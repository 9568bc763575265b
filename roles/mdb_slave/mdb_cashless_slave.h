// CMDBSlave: the PC as MDB cashless device #1 (address 0x10) that answers a
// vending machine controller.  The box acknowledges every command for 0x10
// itself and forwards it; a reply prepared here waits in the box and goes
// out as the answer to the controller's next POLL.  The role keeps the
// reader's three flags (enabled by the controller, session requested by
// the client, session open on the bus), remembers what the controller
// reported, and tells the client through WM_CASHLESS_SLAVE_EVENT.  Money
// decisions are the client's: it offers a session with its funds and
// approves or denies each vend and revalue.
//
// The box marks the forwarded POLL that took a reply, and forwards it only
// once the controller has ACKed the reply (one it NAKs or misses goes out
// again with a later POLL, and is counted once), so the role knows when all
// it handed out has gone out: it asks the controller to end a session
// (SESSION CANCEL REQUEST) only at a POLL that took no reply while nothing
// is still to go out.  Asked again at the POLL that carried the
// request, the request went out once more after the controller's SESSION
// COMPLETE, and the session ended twice.
//
// Threads.  Replies are prepared both by the role thread (answers to
// forwarded commands) and by exports on client threads.  They wait in one
// queue, in the order they were made, and go to the box one at a time: the
// box holds one reply until a POLL collects it, so a client answering twice
// between two POLLs (approve, then display) must not have its first answer
// replaced.  The exports refuse a reply when kMaxClientReplies wait.  The
// controller's RESET drops the replies still waiting: they answered a
// controller that has started over.  Flags are atomics; the session record
// and the controller's values are copied whole under one mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/reply_queue.h"
#include "engine/role.h"
#include "vendlink.h"

namespace vendlink {

class CMDBSlave : public Role {
public:
    // Forwarded command indexes (MDB command minus the device's address).
    enum Command : uint8_t {
        CMD_RESET = 0,
        CMD_SETUP = 1,
        CMD_POLL = 2,
        CMD_VEND = 3,
        CMD_READER = 4,
        CMD_REVALUE = 5,
        CMD_EXPANSION = 7,
    };
    // Reply codes.
    static constexpr uint8_t kJustReset = 0x00;
    static constexpr uint8_t kReaderConfig = 0x01;
    static constexpr uint8_t kDisplayRequest = 0x02;
    static constexpr uint8_t kBeginSession = 0x03;
    static constexpr uint8_t kSessionCancelRequest = 0x04;
    static constexpr uint8_t kVendApproved = 0x05;
    static constexpr uint8_t kVendDenied = 0x06;
    static constexpr uint8_t kEndSession = 0x07;
    static constexpr uint8_t kPeripheralId = 0x09;
    static constexpr uint8_t kRevalueApproved = 0x0D;
    static constexpr uint8_t kRevalueDenied = 0x0E;
    static constexpr uint32_t kDisplayBytes = 32;
    // Beside the index of a forwarded POLL: it took our reply, and the
    // controller ACKed it (as the
    // firmware's CASHLESS_FWD_REPLIED).
    static constexpr uint8_t kForwardReplied = 0x80;
    // Replies waiting for the box, at most, when an export adds one; the
    // role's own answers to the controller may take as many again (one per
    // forwarded command, which the controller sends no faster than POLLs
    // take replies).
    static constexpr size_t kMaxClientReplies = 16;

    explicit CMDBSlave(const MASTER_CONFIG &config);

    // Exports (client threads).  Each returns at once; those that prepare
    // a reply return false when kMaxClientReplies wait already (the reply
    // is not kept).
    bool Reset();
    void Info(MASTER_INFO *info) const;
    void BeginSession(const MASTER_SESSION &session);
    void EndSession();
    bool Approved(uint16_t amount);
    bool Denied();
    bool Revalue(bool approve);
    bool Display(const MASTER_DISPLAY &display);

    // The configuration after its zero replacements.
    const MASTER_CONFIG &config() const { return config_; }
    bool ReaderEnabled() const { return reader_enabled_.load(); }
    bool SessionRequested() const { return session_requested_.load(); }
    bool SessionOpen() const { return session_open_.load(); }

    // One forwarded message from the controller (role thread).
    void Dispatch(const uint8_t *packet, uint32_t length);

protected:
    bool OnIdle() override;
    // The writer took the reply in the mailbox: the next one moves in.
    void OnOutgoingTaken() override { replies_.feed(outgoing_); }

private:
    // What the controller reported; all zero before and after its RESET.
    struct VmcValues {
        uint32_t feature_level = 0, columns = 0, rows = 0, display_info = 0;
        uint32_t min_price = 0, max_price = 0;
        uint32_t item_price = 0, item_number = 0, revalue_amount = 0;
        char manufacturer[3] = {};
        char serial_number[12] = {};
        char model_number[12] = {};
        uint16_t software_version = 0;
    };
    // A forwarded message read by position; bytes it does not have read
    // as 0, so a short message never reads past its end.
    struct Message {
        const uint8_t *bytes;
        uint32_t length;
        uint8_t at(uint32_t i) const { return i < length ? bytes[i] : 0; }
        uint16_t be16(uint32_t i) const { return static_cast<uint16_t>(at(i) << 8 | at(i + 1)); }
    };

    void OnReset();
    // The reader has reset (the controller's RESET, or JUST RESET from the
    // client): disabled, no session offered or open.
    void ForgetReaderState();
    void OnSetup(const Message &m);
    void OnPoll(bool took_reply);
    // Whether a reply handed out (by the role or an export) has not yet
    // gone out with a POLL.
    bool RepliesToGo();
    void OnVend(const Message &m);
    void OnReader(const Message &m);
    void OnRevalue(const Message &m);
    void OnExpansion(const Message &m);
    // Queues MDB answer bytes followed by their checksum; false when
    // `limit` replies wait.
    bool Reply(const uint8_t *bytes, uint32_t length, size_t limit = 2 * kMaxClientReplies);
    bool ClientReply(const uint8_t *bytes, uint32_t length) { return Reply(bytes, length, kMaxClientReplies); }
    void Post(uint32_t event) const;

    MASTER_CONFIG config_;
    std::atomic<bool> reader_enabled_{false};
    std::atomic<bool> session_requested_{false};
    std::atomic<bool> session_open_{false};
    mutable std::mutex mutex_;  // session_ and vmc_
    MASTER_SESSION session_{};
    VmcValues vmc_;
    ReplyQueue replies_;
    // Role thread: replies the box has delivered (the POLLs it marked).
    uint64_t replies_sent_ = 0;
};

}  // namespace vendlink
