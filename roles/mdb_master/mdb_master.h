// CMDBMaster: the PC as the MDB vending machine controller.  One object per
// process serves the three device families (Reader*, Acceptor*, Bill*): one
// role thread whose timer runs the poll cycle - reader, changer, bill
// validator, one exchange each - through the box's MDB master mode.  Each
// family is switched on by its Create and off by its Destroy; the use count
// across families (and processes) lives in the shared-master atom.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/role.h"
#include "roles/mdb_master/bill_driver.h"
#include "roles/mdb_master/changer_driver.h"
#include "roles/mdb_master/link_state.h"
#include "roles/mdb_master/master_bus.h"
#include "roles/mdb_master/reader_driver.h"
#include "vendlink.h"

namespace vendlink {

enum class MasterFamily : uint8_t { reader, changer, bill };

class CMDBMaster final : public Role, private MasterBus {
public:
    // The role runs on the box at `interface_index` (the first Create's;
    // a later Create cannot move a running role to another box).
    explicit CMDBMaster(uint32_t interface_index);
    ~CMDBMaster() override;

    // A family's Create on the instance: takes the record (defaults
    // applied; the reader's variant also fills nReserved and nMinPrice),
    // sets up the family's link supervision and switches the family on.
    void Attach(MasterFamily family, const MDB_MASTER_CONFIG &config);
    // A family's Destroy: switches it off.
    void Detach(MasterFamily family);
    bool InUse(MasterFamily family) const;

    ReaderDriver &reader() { return reader_; }
    ChangerDriver &changer() { return changer_; }
    BillDriver &bill() { return bill_; }

    // One poll cycle (the timer's tick); public for tests that drive the
    // cycle by hand.
    void OnPollTimer();

    // The record in force, with defaults applied.
    MDB_MASTER_CONFIG Config() const override;
    LinkState link(MasterFamily family) const;

protected:
    uint32_t AnswerTimeoutMs() const override;
    bool PrepareRole() override;
    int ExitInstance(int quit_code) override;
    void OnTimer() override { OnPollTimer(); }

private:
    static size_t index(MasterFamily f) { return static_cast<size_t>(f); }
    LinkState *link_for(uint8_t address);
    void reset_device(uint8_t address);

    // MasterBus
    bool SendCommand(uint8_t address, uint8_t *frame, uint32_t length) override;
    bool GetAnswer(uint8_t address, uint8_t *frame, uint32_t *length) override;
    void SendByte(uint8_t byte) override;
    void PostEvent(uint32_t message, uint32_t wparam, uint32_t lparam) override;

    bool QueueFrame(const uint8_t *bytes, uint32_t count);
    bool WaitPacket(uint8_t *buffer, uint32_t *length);

    mutable std::mutex config_mutex_;  // the record and the links' limits
    MDB_MASTER_CONFIG config_{};
    std::atomic<bool> in_use_[3] = {false, false, false};
    LinkState links_[3];
    bool cycle_busy_ = false;
    // Milliseconds the next wait for an answer may take (set by a command,
    // used up by the waits; 0 between exchanges).
    uint32_t answer_budget_ = 0;
    uint32_t sent_length_ = 0;  // bytes of the last command, for the answer's deadline
    bool firmware_said_silent_ = false;  // 0xFE came during this answer wait

    ReaderDriver reader_;
    ChangerDriver changer_;
    BillDriver bill_;
};

// The process's instance for the family exports: nullptr (with
// ENGINE_ERROR_NOT_CREATED) when no MDB-master family is created.
std::shared_ptr<CMDBMaster> mdb_master_or_fail();

}  // namespace vendlink
