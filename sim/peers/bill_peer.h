// A simulated MDB bill validator (address 0x30), feature level 1 or 2, with
// 16 bill types, one escrow position and a stacker.
//
// Commands (command byte 0x30 + offset):
//   RESET; SETUP (level, country, scaling (2 bytes), decimals, stacker
//   capacity, security levels, escrow flag, 16 bill credits); SECURITY
//   (2 bytes, kept); POLL; BILL TYPE (bill enable and escrow enable bits);
//   ESCROW (1 stack, 0 return the bill in escrow: ACK now, the outcome at
//   the next POLL, or after `escrow_busy_polls` POLLs answered "busy");
//   STACKER (bit 15 full, bits 14-0 the count); EXPANSION 0x00 level 1
//   identification, and at level 2 0x01 feature enable and 0x02
//   identification with option bits.  Level 1 leaves level-2
//   sub-commands unanswered, like any command a device does not know.
// POLL reports, oldest first and several per answer (at most 16 bytes):
//   bill events 0b1RRRTTTT (routing 0 stacked, 1 escrow position,
//   2 returned, 3 to the recycler, 4 disabled bill rejected); 0x06 validator was reset;
//   0x0A invalid escrow request (ESCROW without a bill); 0x40 | n bills
//   offered while the validator was disabled; 0x03 validator busy while
//   busy; 0x09 validator disabled at every POLL while no bill is enabled,
//   when `report_disabled`; any status queued with queue_status().
// An inserted bill goes to escrow when escrow is enabled for its type (and
// the validator has escrow), else straight to the stacker (or to the
// recycler, for the types in `recycler_types`).  With no bill
// type enabled (all of them right after a reset) the validator refuses
// bills and counts the attempts; a bill of a type not enabled is rejected
// (routing 4).  A bill that finds the escrow taken or the stacker full is
// handed back unreported.
//
// Scripting: the public methods below, from any thread (posted to the
// bus's thread).  Reading: records() (locks the bus, copies).
// Faults, the log, RET/NAK handling: see MdbPeripheral.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/peers/mdb_peripheral.h"

namespace vendlink::sim {

constexpr uint8_t kBillAddress = 0x30;
constexpr size_t kBillTypes = 16;

struct BillConfig {
    uint8_t level = 2;               // 1 or 2
    uint16_t country_code = 0x1978;  // 1 + the currency's ISO number (EUR)
    uint16_t scaling_factor = 100;   // one credit unit = 1.00
    uint8_t decimal_places = 2;
    uint16_t stacker_capacity = 500;
    uint16_t security_levels = 0x0000;
    bool escrow = true;  // the validator can hold a bill in escrow
    // Credit of each bill type in scaling units (0: no such bill): 5 to 200.
    std::array<uint8_t, kBillTypes> bill_credit{5, 10, 20, 50, 100, 200};
    std::string manufacturer = "VLS";
    std::string serial_number = "BV0000000001";
    std::string model = "SIM VALIDATOR";
    uint16_t software_version = 0x0100;  // BCD
    uint32_t optional_features = 0;      // level 2: bit 0 file transport, bit 1 recycler
    // Bill types kept in a recycler instead of the stacker (routing 3).
    uint16_t recycler_types = 0;
    bool report_disabled = false;
    unsigned escrow_busy_polls = 0;
};

struct BillRecords {
    enum class Outcome : uint8_t {
        escrowed,  // into the escrow position
        stacked,
        to_recycler,
        returned,          // out of escrow back to the customer (ESCROW return, reset)
        rejected_type,     // a type not enabled (reported, routing 4)
        refused_disabled,  // the validator was disabled (counted)
        refused,           // escrow taken or stacker full (unreported)
    };
    struct Bill {
        uint64_t clock = 0;
        uint8_t type = 0;
        Outcome outcome = Outcome::stacked;
    };
    std::vector<Bill> bills;  // one entry per step of each bill
    uint16_t stacker_count = 0;
    uint16_t recycled = 0;  // bills that went to the recycler
    int escrow_type = -1;   // the bill in escrow, -1 none
    uint16_t bill_enable = 0;
    uint16_t escrow_enable = 0;
    uint16_t security = 0;
    uint32_t features_enabled = 0;
    uint32_t resets = 0;
};

class BillPeer final : public MdbPeripheral {
public:
    explicit BillPeer(Bus &bus, BillConfig config = {});

    // ---- scripting (any thread; posted) ----
    void insert_bill(uint8_t type);
    // A status for the next POLL (0x01 defective motor, 0x02 sensor
    // problem, 0x05 jammed, 0x07 bill removed, 0x08 cash box out of
    // position, 0x0B bill rejected, 0x0C possible credited bill removal...).
    void queue_status(uint8_t status);
    // While busy, every POLL reports 0x03 validator busy.
    void set_busy(bool busy);
    void set_stacker_count(uint16_t count);
    void set_config(const BillConfig &config);

    // ---- reading (any thread; locks the bus) ----
    BillRecords records() const;
    BillConfig config() const;

protected:
    int command_data_length(uint8_t command, const uint8_t *data, size_t received) const override;
    void on_command(uint8_t command, const uint8_t *data, size_t n, uint64_t now,
                    MdbReply &reply) override;
    void on_answer_acked(uint8_t command) override;
    void on_reset(uint64_t now) override;

private:
    void escrow(bool stack, uint64_t now);
    // A bill accepted for good: stacker or recycler.  Returns its event.
    uint8_t keep(uint8_t type, uint64_t now);
    void poll(MdbReply &reply);
    void identification(MdbReply &reply, bool with_options);
    void record(uint64_t clock, uint8_t type, BillRecords::Outcome outcome) {
        rec_.bills.push_back({clock, type, outcome});
    }
    bool stacker_full() const { return rec_.stacker_count >= config_.stacker_capacity; }

    BillConfig config_;
    BillRecords rec_;
    MdbEventQueue events_;
    bool busy_ = false;
    unsigned escrow_busy_left_ = 0;  // POLLs still answered busy after ESCROW
    int escrow_outcome_ = -1;        // its event, held back meanwhile
    unsigned attempts_ = 0;          // bills offered while disabled, not yet reported
    unsigned attempts_in_flight_ = 0;
};

}  // namespace vendlink::sim
