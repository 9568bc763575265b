// CMDBCoinpad: the PC as an MDB coin changer (address 0x08) that answers a
// vending machine controller.  The box acknowledges or holds the
// controller's messages itself and forwards them; this role answers SETUP
// with the changer's configuration, TUBE STATUS with the coins counted per
// type, and POLL with "changer was reset" and the coins deposited.  It
// accepts coins only: it never pays out.
//
// The box sends a stored reply with the controller's next message, whatever
// it is, and each forwarded message says whether it took the reply (and the
// controller ACKed it) and how many replies the box has delivered or
// dropped so far.  A reply the controller NAKs or does not ACK the box
// sends again with the repeat of that message, or drops when another comes,
// and tells of the message only once the controller has taken it: a reply
// is counted once however often it went out.  The role keeps at most
// one reply at the box or on its way there, and stores the next one only
// when the box has dealt with it: a reply that arrives late (after the POLL
// it was meant for) then still answers a POLL, never the TUBE STATUS or
// SETUP that the controller may send after it.  A reply whose write to the
// box failed is written again with the next forwarded message; a status the
// box dropped (the controller gave up a command held before it) is reported
// again.
//
// The box holds every command whose answer carries data until the role has
// answered it, and when the controller gives such a command up it drops the
// next reply of the role as that command's late answer.  So the role
// answers every held command it is told of: SETUP, TUBE STATUS, and at
// feature level 3 EXPANSION IDENTIFICATION and SEND DIAGNOSTIC STATUS with
// their data; any other (the payout sub-commands, any EXPANSION below level
// 3, index 6) with a NAK, as a changer that does not do it.  Left unanswered, the box
// dropped the role's next reply in its place - a coin status.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "engine/role.h"
#include "vendlink.h"

namespace vendlink {

class CMDBCoinpad : public Role {
public:
    // Forwarded command indexes (MDB command minus the changer's address).
    enum Command : uint8_t {
        CMD_RESET = 0,
        CMD_SETUP = 1,
        CMD_TUBE_STATUS = 2,
        CMD_POLL = 3,
        CMD_COIN_TYPE = 4,
        CMD_DISPENSE = 5,
        CMD_EXPANSION = 7,
    };
    static constexpr uint8_t EXPANSION_IDENTIFICATION = 0x00;
    static constexpr uint8_t EXPANSION_FEATURE_ENABLE = 0x01;
    static constexpr uint8_t EXPANSION_ALTERNATIVE_PAYOUT = 0x02;
    static constexpr uint8_t EXPANSION_DIAGNOSTIC_STATUS = 0x05;
    static constexpr uint8_t STATUS_CHANGER_WAS_RESET = 0x0B;
    static constexpr uint8_t STATUS_COINS_DEPOSITED = 0x40;
    // First byte of a forwarded message, besides the command index (as the
    // firmware's CHANGER_FWD_*): the message took our reply, ACKed by the
    // controller; the box's count of replies delivered or dropped, modulo
    // 16.
    static constexpr uint8_t kForwardCommandMask = 0x07;
    static constexpr uint8_t kForwardReplied = 0x80;
    static constexpr uint8_t kForwardDoneMask = 0x78;
    static constexpr unsigned kForwardDoneShift = 3;
    // Deposits waiting for their POLL; a panel cannot click faster than a
    // controller polls, so this is only a guard.
    static constexpr size_t kMaxPendingDeposits = 64;

    explicit CMDBCoinpad(const MASTER_ACCEPTOR_CONFIG &config);

    // Exports (client threads).
    void Reset();
    // false when the coin type is above 15 or too many deposits wait.
    bool Deposit(uint32_t routing, uint32_t coin_type, uint32_t *error);

    uint8_t TubeCount(unsigned coin_type) const { return tubes_[coin_type & 15].load(); }
    const MASTER_ACCEPTOR_CONFIG &config() const { return config_; }

    // One forwarded message from the controller (role thread).
    void Dispatch(const uint8_t *packet, uint32_t length);

protected:
    bool OnIdle() override;
    // Runs while a POLL takes the status it reports, under deposits_mutex_:
    // a seam for tests, which act there as a client thread would.
    virtual void StatusTaken() {}

    // The deposits waiting, the reset to report and the count of Reset()
    // calls.  A POLL decides what it reports and stores that reply under
    // it, so that a Reset() comes wholly before (its reset reported, the
    // coins before it dropped) or wholly after (reported at a later POLL).
    mutable std::mutex deposits_mutex_;

private:
    // What our last stored reply answers, while the box has not yet sent
    // or dropped it.
    enum class Waiting : uint8_t { none, status, answer };

    // Whether the box holds this forwarded command for our answer (as the
    // firmware decides: a command whose answer carries data).
    static bool Held(uint8_t command, const uint8_t *packet, uint32_t length);
    void AnswerHeld(uint8_t command, const uint8_t *packet, uint32_t length);
    void AnswerSetup();
    void AnswerTubeStatus();
    void AnswerIdentification();
    void AnswerPoll();
    // Stores the reply: its bytes followed by their checksum, or `bare`
    // (a lone NAK, which carries none).
    void Store(Waiting kind, const uint8_t *bytes, uint32_t length, bool bare = false);
    void StoreNak();
    // Stores the waiting reply (again) for the writer.
    void StoreAgain();
    // A status that went out with another command than a POLL: the
    // controller did not read it as one, so it is reported again.
    void ReportAgain(uint8_t status, uint32_t resets_then);

    const MASTER_ACCEPTOR_CONFIG config_;
    std::array<std::atomic<uint8_t>, 16> tubes_{};
    // Role thread.
    Waiting waiting_ = Waiting::none;
    uint32_t waiting_resets_ = 0;  // resets_ when it was stored
    uint8_t box_done_ = 0;         // the box's count at the last forwarded message
    // The waiting reply without its checksum (EXPANSION IDENTIFICATION's is
    // the longest); a status's first byte is the status.
    std::array<uint8_t, 33> reply_{};
    uint32_t reply_length_ = 0;
    bool reply_bare_ = false;  // a lone NAK, sent without a checksum
    uint32_t failed_writes_at_store_ = 0;  // FailedWrites() when it was stored
    // Under deposits_mutex_.
    std::deque<uint8_t> deposits_;  // status bytes 0x40 | routing << 4 | type
    bool reset_pending_ = true;     // "changer was reset" waits to be reported
    // Reset() calls: a status from before one is not reported again.
    uint32_t resets_ = 0;
};

}  // namespace vendlink
