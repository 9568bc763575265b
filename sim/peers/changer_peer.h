// A simulated MDB coin changer (address 0x08), feature level 2 or 3, with
// 16 coin types, their tubes and a cash box.
//
// Commands (command byte 0x08 + offset):
//   RESET; SETUP (level, country, scaling, decimals, coin type routing,
//   16 coin credits); TUBE STATUS (full bits, 16 counts); POLL; COIN TYPE
//   (coin enable and manual dispense enable bits); DISPENSE (count << 4 |
//   type); EXPANSION (level 3 only; level 2 leaves it unanswered, like any
//   command a device does not know): 0x00 identification, 0x01 feature
//   enable, 0x02 alternative payout (value in coin-credit units, paid
//   from the tubes, largest coins first), 0x03 payout status (ACK while
//   paying, then the 16 counts of the last alternative payout), 0x04 payout
//   value poll (value paid since the last one while paying, ACK when
//   done), 0x05 send diagnostic status.
// POLL reports, oldest first and several per answer (at most 16 bytes):
//   0x0B changer was reset; coins deposited 0b01RRTTTT + tube count (RR 0
//   cash box, 1 tube); coins dispensed manually 0b1NNNTTTT + tube count;
//   0x02 payout busy while coins are still leaving (DISPENSE or alternative
//   payout); any status byte queued with queue_status().
// A coin that is not enabled (all of them right after a reset) or has no
// credit is rejected by the acceptor: it is recorded, not reported.
// Coins leave the tubes one at a time, `coin_payout_time` apart.
//
// Scripting: the public methods below, from any thread (posted to the
// bus's thread).  Reading: records() (locks the bus, copies).
// Faults, the log, RET/NAK handling: see MdbPeripheral.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/peers/mdb_peripheral.h"

namespace vendlink::sim {

constexpr uint8_t kChangerAddress = 0x08;
constexpr size_t kCoinTypes = 16;

struct ChangerConfig {
    uint8_t level = 3;               // 2 or 3
    uint16_t country_code = 0x1978;  // 1 + the currency's ISO number (EUR)
    uint8_t scaling_factor = 5;      // one credit unit = 5 cents
    uint8_t decimal_places = 2;
    // Credit of each coin type in scaling units (0: no such coin):
    // 5c, 10c, 20c, 50c, 1, 2.
    std::array<uint8_t, kCoinTypes> coin_credit{1, 2, 4, 10, 20, 40};
    uint16_t coin_routing = 0x003F;  // bit per type: the type has a tube
    std::array<uint8_t, kCoinTypes> tube_capacity{100, 100, 100, 80, 80, 60};
    uint64_t coin_payout_time = bus_ms(100);
    // Level 3 identification.
    std::string manufacturer = "VLS";
    std::string serial_number = "CH0000000001";
    std::string model = "SIM CHANGER";
    uint16_t software_version = 0x0100;  // BCD
    // Bit 0 alternative payout, bit 1 extended diagnostic.
    uint32_t optional_features = 0x00000003;
    // Pairs of main and sub code; 0x03 0x00 = "OK".
    std::vector<uint8_t> diagnostic{0x03, 0x00};
};

struct ChangerRecords {
    enum class CoinRoute : uint8_t { tube, cash_box, rejected };
    struct Coin {
        uint64_t clock = 0;
        uint8_t type = 0;
        CoinRoute route = CoinRoute::rejected;
    };
    enum class Source : uint8_t { dispense, alternative_payout, manual };
    // One coin out of a tube.
    struct Dispensed {
        uint64_t clock = 0;
        uint8_t type = 0;
        Source source = Source::dispense;
    };
    // An ALTERNATIVE PAYOUT command and the coins chosen for it.
    struct Payout {
        uint64_t clock = 0;
        uint8_t requested = 0;  // credit units asked for
        uint32_t planned = 0;   // credit units the tubes could make up
        std::array<uint8_t, kCoinTypes> coins{};
    };
    std::vector<Coin> coins;
    std::vector<Dispensed> dispensed;
    std::vector<Payout> payouts;
    std::array<uint8_t, kCoinTypes> tubes{};  // coins in each tube now
    uint16_t coin_enable = 0;                 // as the last COIN TYPE set them
    uint16_t manual_dispense_enable = 0;
    uint32_t features_enabled = 0;
    bool payout_busy = false;
    uint32_t resets = 0;  // RESET commands and bus resets
};

class ChangerPeer final : public MdbPeripheral {
public:
    explicit ChangerPeer(Bus &bus, ChangerConfig config = {});

    // ---- scripting (any thread; posted) ----
    // A coin of `type` drops in: to its tube when the type has one and it
    // is not full, else to the cash box; rejected when not enabled.  With
    // `to_cash_box` the acceptor's gate sends it to the cash box whatever
    // the tube holds (as a changer does with coins it is told not to keep).
    void insert_coin(uint8_t type, bool to_cash_box = false);
    // The service button: `count` (1-7) coins of `type` out of the tube,
    // when manual dispense of the type is enabled and the tube has them.
    void dispense_manually(uint8_t type, uint8_t count);
    void set_tube_count(uint8_t type, uint8_t count);
    // Level, scaling, credits, capacities, identification, diagnostic.
    void set_config(const ChangerConfig &config);
    // A status byte for the next POLL (0x01 escrow request, 0x03 no credit,
    // 0x05 double arrival, 0x07 tube jam, 0x0C coin jam, 0x20 | n slugs...).
    void queue_status(uint8_t status);

    // ---- reading (any thread; locks the bus) ----
    ChangerRecords records() const;
    ChangerConfig config() const;

protected:
    int command_data_length(uint8_t command, const uint8_t *data, size_t received) const override;
    void on_command(uint8_t command, const uint8_t *data, size_t n, uint64_t now,
                    MdbReply &reply) override;
    void on_answer_acked(uint8_t command) override;
    void on_reset(uint64_t now) override;
    // Coins leave the tubes on the bus's clock, so records() follows too.
    void on_timer(uint64_t now) override;

private:
    struct PayoutCoin {
        uint8_t type;
        uint64_t due;
        ChangerRecords::Source source;
    };

    void expansion(const uint8_t *data, uint64_t now, MdbReply &reply);
    void poll(uint64_t now, MdbReply &reply);
    void queue_payout(uint8_t type, unsigned count, ChangerRecords::Source source, uint64_t now);
    void advance_payout(uint64_t now);
    void arm_payout_timer();
    unsigned available(uint8_t type) const;  // in the tube and not promised to a payout
    bool payout_busy() const { return !payout_queue_.empty(); }

    ChangerConfig config_;
    ChangerRecords rec_;
    MdbEventQueue events_;
    std::deque<PayoutCoin> payout_queue_;
    std::array<uint8_t, kCoinTypes> reserved_{};    // coins promised to queued payouts
    std::array<uint8_t, kCoinTypes> alt_counts_{};  // coins of the last alternative payout
    uint32_t alt_value_since_poll_ = 0;             // credit units paid since the last value poll
    uint32_t alt_value_reported_ = 0;               // in the answer awaiting ACK
    bool alt_status_reported_ = false;
};

}  // namespace vendlink::sim
