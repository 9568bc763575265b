// The controller's side of an MDB bus, as little as the peripheral peers'
// tests need: send a block, run the bus in virtual time, take the answer.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/peers/mdb_peripheral.h"

namespace vendlink::sim::test {

class ScriptedMdbMaster : public BusPeer {
public:
    // `run`: how long send() runs the bus by default (long enough for a
    // whole command and its answer).
    explicit ScriptedMdbMaster(Bus &bus, uint64_t run = bus_ms(100)) : bus_(bus), run_(run) {
        bus_.attach(this, BusSide::master);
    }
    ~ScriptedMdbMaster() override { bus_.detach(this); }
    void on_char(const SerialChar &c, uint64_t) override { heard_.push_back(c.value); }

    // Sends, runs the bus `run` clocks on (0: the default), returns what
    // the peripherals answered meanwhile.
    std::vector<uint16_t> send(const std::vector<uint16_t> &chars, uint64_t run = 0) {
        heard_.clear();
        bus_.post([this, chars] { bus_.send(this, chars); });
        bus_.run_until(bus_.now() + (run ? run : run_));
        return heard_;
    }
    // Address+command byte with the mode bit, data, checksum.
    std::vector<uint16_t> command(const std::vector<uint8_t> &bytes) {
        return send(mdb_wire::master_block(bytes));
    }
    void ack() { send({mdb_wire::kAck}, bus_ms(5)); }
    void reset_bus() {
        bus_.post([this] { bus_.send_break(this, bus_ms(100)); });
        bus_.run_until(bus_.now() + bus_ms(150));
    }

private:
    Bus &bus_;
    const uint64_t run_;
    std::vector<uint16_t> heard_;
};

// A peripheral's data answer as the line carries it: the checksum with the
// mode bit.
inline std::vector<uint16_t> peripheral_answer(const std::vector<uint8_t> &bytes) {
    std::vector<uint16_t> v(bytes.begin(), bytes.end());
    v.push_back(static_cast<uint16_t>(mdb_wire::checksum(bytes.data(), bytes.size()) |
                                      mdb_wire::kModeBit));
    return v;
}
inline const std::vector<uint16_t> kAckAnswer{mdb_wire::kModeBit | mdb_wire::kAck};

}  // namespace vendlink::sim::test
