#include "sim/trace/trace_monitor.h"

#include <cstdio>
#include <utility>

namespace vendlink::sim {

std::string format_trace_line(uint64_t clock, const std::string &text) {
    const uint64_t us = clock / (kBusClockHz / 1'000'000);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%6llu.%03llu ms  ",
                  static_cast<unsigned long long>(us / 1000),
                  static_cast<unsigned long long>(us % 1000));
    return stamp + text;
}

std::string format_trace_line(const TraceLine &line) {
    return format_trace_line(line.clock, line.text);
}

TraceMonitor::TraceMonitor(BusKind kind, Sink sink, size_t max_queued)
    : kind_(kind),
      sink_(std::move(sink)),
      max_queued_(max_queued),
      // Both decoders report through add_line(), always with mutex_ held.
      framer_([this](const MdbMessage &m) { add_line(m.start_clock, mdb_decoder_.decode(m)); }),
      exe_decoder_([this](uint64_t clock, std::string text) { add_line(clock, std::move(text)); }) {
}

void TraceMonitor::add_line(uint64_t clock, std::string text) {
    if (sink_) {
        sink_(TraceLine{clock, std::move(text)});
        return;
    }
    if (queue_.size() >= max_queued_) {
        ++dropped_;
        return;
    }
    queue_.push_back(TraceLine{clock, std::move(text)});
}

void TraceMonitor::on_line_char(LineDir dir, const SerialChar &c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind_ == BusKind::mdb) {
        framer_.on_char(dir, c);
    } else {
        exe_decoder_.on_char(dir, c);
    }
}

void TraceMonitor::on_line_break(uint64_t start, uint64_t end) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind_ == BusKind::mdb) {
        framer_.on_break(start, end);
    } else {
        exe_decoder_.on_break(start, end);
    }
}

void TraceMonitor::on_collision(LineDir dir, uint64_t clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind_ == BusKind::mdb) {
        framer_.on_collision(dir, clock);
    } else {
        exe_decoder_.on_collision(dir, clock);
    }
}

void TraceMonitor::flush(uint64_t clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind_ == BusKind::mdb) {
        framer_.flush(clock);
    } else if (clock == UINT64_MAX) {
        exe_decoder_.flush();
    }
}

std::vector<TraceLine> TraceMonitor::take_lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TraceLine> lines(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
    queue_.clear();
    return lines;
}

uint64_t TraceMonitor::dropped_lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void TraceMonitor::set_show_bytes(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    mdb_decoder_.set_show_bytes(on);
}

}  // namespace vendlink::sim
