// CMDBCoinpad: the PC as an MDB coin changer (address 0x08) that answers a
// vending machine controller.  The box acknowledges or holds the
// controller's messages itself and forwards them; this role answers SETUP
// with the changer's configuration, TUBE STATUS with the coins counted per
// type, and POLL with "changer was reset" and the coins deposited.  It
// accepts coins only: it never pays out.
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
    static constexpr uint8_t STATUS_CHANGER_WAS_RESET = 0x0B;
    static constexpr uint8_t STATUS_COINS_DEPOSITED = 0x40;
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

private:
    void AnswerSetup();
    void AnswerTubeStatus();
    void AnswerPoll();

    const MASTER_ACCEPTOR_CONFIG config_;
    std::array<std::atomic<uint8_t>, 16> tubes_{};
    std::atomic<bool> reset_pending_{true};
    bool replied_at_last_poll_ = false;  // role thread: a status was stored at the last POLL
    mutable std::mutex deposits_mutex_;
    std::deque<uint8_t> deposits_;  // status bytes 0x40 | routing << 4 | type
};

}  // namespace vendlink
