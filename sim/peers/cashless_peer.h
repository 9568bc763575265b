// A simulated MDB cashless reader, device #1 (address 0x10; #2 at 0x60
// when asked), feature level 1, 2 or 3: a card (or phone) with funds, the
// sessions and vends the controller runs on it.
//
// Commands (command byte 0x10 + offset, then a sub-command byte):
//   RESET; SETUP 0x00 config data (answered with reader config data 0x01:
//   level, country, scale, decimals, max response time, misc options),
//   0x01 max/min prices; POLL; VEND 0x00 request, 0x01 cancel, 0x02
//   success, 0x03 failure, 0x04 session complete, 0x05 cash sale; READER
//   0x00 disable, 0x01 enable, 0x02 cancel (answered 0x08 cancelled);
//   REVALUE (level 2+) 0x00 request, 0x01 limit request (answered 0x0F +
//   limit); EXPANSION 0x00 request ID (answered 0x09 peripheral ID, with
//   the optional feature bits at level 3), 0x04 optional feature enabled
//   (level 3; bit 1 = 32-bit amounts: prices, funds and amounts in SETUP
//   max/min, VEND request and cash sale, REVALUE, begin session, vend
//   approved and revalue limit become 4 bytes).
// Every reply starts with its reply code, so each can travel as the
// answer to its command or at a later POLL; replies wait in a queue and
// one goes per POLL: 0x00 just reset, 0x02 display request (time in
// 0.1 s, 32 characters), 0x03 begin session (funds; at level 2+ also
// payment media id, payment type and data; with 32-bit amounts also user
// language, user currency and card options), 0x04 session cancel request,
// 0x05 vend approved + amount, 0x06 vend denied, 0x07 end session, 0x0A
// malfunction, 0x0B command out of sequence (+ the reader's state at level
// 2+), 0x0D / 0x0E revalue approved / denied.
// A reply goes directly as the answer to its command when nothing else is
// waiting; otherwise the command gets ACK and the reply waits its turn.
//
// States (CashlessState): inactive after reset, disabled after SETUP
// config data, enabled after READER ENABLE; a card presented while
// enabled begins a session (session_idle), VEND REQUEST makes it vend
// until VEND SUCCESS / FAILURE; SESSION COMPLETE ends the session
// (end session 0x07) and the card with it.  Commands that do not fit the
// state are answered "out of sequence".  A command the controller repeats
// because it missed the answer (VEND REQUEST, SUCCESS, FAILURE, SESSION
// COMPLETE) is acknowledged again without a second effect.
//
// Vends: approved when the funds cover the price (the approved amount is
// the price), denied otherwise, unless next_vend() says otherwise; the
// decision is reported at the first POLL after the request, or
// `vend_reply_polls` POLLs later (a slow host), or as the direct answer to
// VEND REQUEST (`answer_vend_directly`).  Funds go down by the approved
// amount at VEND SUCCESS.  Revalues are approved while funds + amount stay
// within `revalue_limit`.
//
// Scripting: the public methods below, from any thread (posted to the
// bus's thread).  Reading: records() (locks the bus, copies).
// Faults, the log, RET/NAK handling: see MdbPeripheral.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/peers/mdb_peripheral.h"

namespace vendlink::sim {

constexpr uint8_t kCashlessAddress = 0x10;
constexpr uint8_t kCashless2Address = 0x60;

enum class CashlessState : uint8_t {
    inactive = 1,
    disabled = 2,
    enabled = 3,
    session_idle = 4,
    vend = 5,
    revalue = 6,
};

struct CashlessConfig {
    uint8_t level = 3;               // 1, 2 or 3
    uint16_t country_code = 0x1978;  // 1 + the currency's ISO number (EUR)
    uint8_t scale_factor = 1;
    uint8_t decimal_places = 2;
    uint8_t max_response_time = 5;  // seconds the controller should wait for a vend decision
    // Bit 0 refunds, bit 1 multivend, bit 2 own display, bit 3 cash sale.
    uint8_t misc_options = 0x09;
    std::string manufacturer = "VLS";
    std::string serial_number = "CL0000000001";
    std::string model = "SIM CASHLESS";
    uint16_t software_version = 0x0100;  // BCD
    // Level 3 optional features offered: bit 1 32-bit monetary format.
    uint32_t optional_features = 0x00000002;
    // Begin session at level 2+.
    uint32_t payment_media_id = 0x00C0FFEE;
    uint8_t payment_type = 0x00;  // normal vend card
    uint16_t payment_data = 0x0000;
    uint16_t user_language = 0x656E;  // "en"
    uint16_t user_currency = 0x1978;
    uint8_t card_options = 0x00;
    uint32_t revalue_limit = 5000;
    bool answer_vend_directly = false;
    unsigned vend_reply_polls = 0;  // POLLs answered with nothing before the decision
};

enum class CashlessVendDecision : uint8_t { automatic, approve, deny };

struct CashlessRecords {
    struct Session {
        uint64_t begin = 0, end = 0;
        uint32_t funds = 0;             // when it began
        bool cancel_requested = false;  // the card left first
        bool ended = false;
    };
    enum class VendOutcome : uint8_t { pending, approved, denied, cancelled, success, failure };
    struct Vend {
        uint64_t clock = 0;
        uint16_t item = 0;
        uint32_t price = 0;
        uint32_t approved_amount = 0;
        VendOutcome outcome = VendOutcome::pending;
    };
    struct Revalue {
        uint64_t clock = 0;
        uint32_t amount = 0;
        bool approved = false;
    };
    struct CashSale {
        uint64_t clock = 0;
        uint16_t item = 0;
        uint32_t price = 0;
    };
    std::vector<Session> sessions;
    std::vector<Vend> vends;
    std::vector<Revalue> revalues;
    std::vector<CashSale> cash_sales;
    CashlessState state = CashlessState::inactive;
    uint32_t funds = 0;  // on the card in the reader (or the last one)
    bool card_present = false;
    uint8_t vmc_level = 1;  // from SETUP config data
    uint32_t max_price = 0, min_price = 0;
    uint32_t features_enabled = 0;
    bool expanded_currency = false;           // 32-bit amounts in use
    std::vector<uint8_t> vmc_identification;  // the 29 bytes of EXPANSION request ID
    uint32_t out_of_sequence = 0;             // commands answered so
    uint32_t resets = 0;
};

class CashlessPeer final : public MdbPeripheral {
public:
    // Device #2 answers at 0x60 with the same commands.
    explicit CashlessPeer(Bus &bus, CashlessConfig config = {}, uint8_t address = kCashlessAddress);

    // ---- scripting (any thread; posted) ----
    // A card with `funds` (scaled units) is presented: a session begins
    // now if the reader is enabled, else when it is.
    void card_in(uint32_t funds);
    // The card is taken away: in a session, the reader asks the controller
    // to end it (session cancel request).
    void card_out();
    // How the next vend request is decided, and after how many POLLs
    // (-1: as the configuration says).
    void next_vend(CashlessVendDecision decision, int reply_polls = -1);
    // A display request: `tenths` of a second, 32 characters (padded).
    void show_display(uint8_t tenths, const std::string &text);
    void report_malfunction(uint8_t error_code);
    void set_config(const CashlessConfig &config);

    // ---- reading (any thread; locks the bus) ----
    CashlessRecords records() const;
    CashlessConfig config() const;

protected:
    int command_data_length(uint8_t command, const uint8_t *data, size_t received) const override;
    void on_command(uint8_t command, const uint8_t *data, size_t n, uint64_t now,
                    MdbReply &reply) override;
    void on_answer_acked(uint8_t command) override;
    void on_reset(uint64_t now) override;

private:
    struct Bytes {  // a reply under construction
        uint8_t b[MdbReply::kCapacity];
        size_t n = 0;
        Bytes &add(uint8_t v);
        Bytes &add16(uint16_t v);
        Bytes &add32(uint32_t v);
        Bytes &amount(uint32_t v, bool wide);  // 2 or 4 bytes
    };
    struct PendingVend {
        bool active = false;
        bool approve = false;
        unsigned polls_left = 0;
    };

    void setup(const uint8_t *data, MdbReply &reply);
    void vend(const uint8_t *data, uint64_t now, MdbReply &reply);
    void reader(const uint8_t *data, MdbReply &reply);
    void revalue(const uint8_t *data, uint64_t now, MdbReply &reply);
    void expansion(const uint8_t *data, MdbReply &reply);
    void poll(MdbReply &reply);

    // The reply as the answer when nothing waits before it, else queued.
    void answer_or_queue(const Bytes &bytes, MdbReply &reply);
    void queue(const Bytes &bytes) {
        if (bytes.n > 0) replies_.push(bytes.b, bytes.n);
    }
    void out_of_sequence(MdbReply &reply);
    void begin_session_if_due(uint64_t now);
    void end_session(uint64_t now);
    Bytes decide_vend();  // applies the pending decision, returns its reply
    bool in_session() const;
    bool wide() const { return rec_.expanded_currency; }
    uint8_t effective_level() const;
    uint32_t amount_at(const uint8_t *p) const;  // 2 or 4 bytes, high first

    CashlessConfig config_;
    CashlessRecords rec_;
    MdbEventQueue replies_;
    PendingVend pending_vend_;
    CashlessVendDecision next_decision_ = CashlessVendDecision::automatic;
    int next_reply_polls_ = -1;
    bool disable_after_session_ = false;
    bool session_completed_ = false;  // the last session ended by SESSION COMPLETE, none since
};

}  // namespace vendlink::sim
