// A readable trace of a bus: attach it with Bus::add_monitor() and it turns
// every character it hears into timestamped lines,
//   "   123.456 ms  VMC -> changer POLL"
// (MDB: framed with MdbFramer and decoded with MdbDecoder; Executive:
// ExeDecoder).
//
// Lines go to the sink given at construction, or, without one, into a queue
// that take_lines() empties.  The queue is bounded (max_queued lines); what
// does not fit is counted in dropped_lines(), so a trace nobody reads
// cannot eat the memory.
//
// Threads: the bus calls the BusMonitor methods on its thread; take_lines(),
// dropped_lines(), flush() and set_show_bytes() may be called from any
// thread.  One small mutex of the monitor's own guards everything (never
// the bus's lock, so a reader never waits for the bus).  The sink is called
// with that mutex held, on the thread that caused the line: it must not
// call back into the monitor.
//
// An MDB controller's message has no end mark, so its line comes when the
// next character arrives (or the silence shows at flush()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/trace/exe_decoder.h"
#include "sim/trace/mdb_decoder.h"
#include "sim/trace/mdb_framer.h"
#include "sim/trace/trace_line.h"

namespace vendlink::sim {

class TraceMonitor final : public BusMonitor {
public:
    using Sink = std::function<void(const TraceLine &)>;
    static constexpr size_t kDefaultMaxQueued = 100'000;

    explicit TraceMonitor(BusKind kind, Sink sink = {}, size_t max_queued = kDefaultMaxQueued);
    TraceMonitor(const TraceMonitor &) = delete;
    TraceMonitor &operator=(const TraceMonitor &) = delete;

    BusKind kind() const { return kind_; }

    // ---- BusMonitor (the bus's thread) ----
    void on_line_char(LineDir dir, const SerialChar &c) override;
    void on_line_break(uint64_t start, uint64_t end) override;
    void on_collision(LineDir dir, uint64_t clock) override;

    // ---- any thread ----
    // The bus has been watched up to `clock`: ends an MDB message that the
    // silence since its last character has closed.  The default ends
    // whatever is open (end of a trace; also an open Executive credit
    // block).
    void flush(uint64_t clock = UINT64_MAX);
    // The queued lines, oldest first; the queue is empty afterwards.
    std::vector<TraceLine> take_lines();
    // Lines that did not fit into the queue.
    uint64_t dropped_lines() const;
    // MDB: append each message's bytes in hex (" | 0B 0B").
    void set_show_bytes(bool on);

private:
    void add_line(uint64_t clock, std::string text);

    const BusKind kind_;
    const Sink sink_;
    const size_t max_queued_;

    mutable std::mutex mutex_;
    MdbFramer framer_;
    MdbDecoder mdb_decoder_;
    ExeDecoder exe_decoder_;
    std::deque<TraceLine> queue_;
    uint64_t dropped_ = 0;
};

}  // namespace vendlink::sim
