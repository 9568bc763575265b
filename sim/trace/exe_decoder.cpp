#include "sim/trace/exe_decoder.h"

#include <cstdio>
#include <utility>

namespace vendlink::sim {

namespace {

constexpr uint8_t kExeStatus = 0x31;
constexpr uint8_t kExePrice = 0x32;
constexpr uint8_t kExeVend = 0x33;
constexpr uint8_t kExeBlockStart = 0x38;
constexpr uint8_t kExeBlockEnd = 0x39;
constexpr uint8_t kExePnak = 0xFF;
constexpr uint8_t kExeNoSelection = 0xFE;
constexpr uint8_t kExeMaxPrice = 250;

bool is_data(uint8_t b) { return b >= 0x20 && b <= 0x2F; }

std::string text_of(const char *fmt, unsigned value) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

}  // namespace

ExeDecoder::ExeDecoder(Sink sink) : sink_(std::move(sink)) {}

void ExeDecoder::reset() {
    awaiting_ = Awaiting::nothing;
    in_block_ = false;
    block_len_ = 0;
    block_overflow_ = false;
}

void ExeDecoder::emit(uint64_t clock, std::string text) {
    if (sink_) sink_(clock, std::move(text));
}

void ExeDecoder::on_char(LineDir dir, const SerialChar &c) {
    const auto byte = static_cast<uint8_t>(c.value & 0xFF);
    const bool parity_ok = ((c.value & 0x100) != 0) == exe_parity_bit(byte);
    if (dir == LineDir::down) {
        on_down(byte, parity_ok, c.start_clock);
    } else {
        on_up(byte, parity_ok, c.start_clock);
    }
}

void ExeDecoder::on_down(uint8_t byte, bool parity_ok, uint64_t clock) {
    if (awaiting_ != Awaiting::nothing) {
        // The master moved on without an answer to its last byte.  A block
        // whose closing byte went out was sent whole; a block cut by a
        // missing answer is abandoned (the master starts its packets anew).
        if (in_block_) emit_block(awaiting_ == Awaiting::block_end);
        emit(clock, text_of("VMC -> payment device no answer to 0x%02X", awaited_byte_));
        awaiting_ = Awaiting::nothing;
    }
    awaited_byte_ = byte;
    if (!parity_ok) {
        // The VMC refuses it with a PNAK and the master repeats it.
        emit(clock, text_of("payment device -> VMC 0x%02X [parity error]", byte));
        awaiting_ = Awaiting::refused;
        return;
    }
    if (in_block_) {
        if (is_data(byte)) {
            if (block_len_ < kMaxBlock) {
                block_[block_len_++] = byte;
            } else {
                block_overflow_ = true;
            }
            awaiting_ = Awaiting::block_data;
            return;
        }
        if (byte == kExeBlockEnd) {
            // Reported once the VMC has taken it (or the trace moves on).
            awaiting_ = Awaiting::block_end;
            return;
        }
        emit_block(false);
    }
    switch (byte) {
        case kExeStatus:
            emit(clock, "payment device -> VMC STATUS");
            awaiting_ = Awaiting::status;
            return;
        case kExePrice:
            emit(clock, "payment device -> VMC PRICE");
            awaiting_ = Awaiting::price;
            return;
        case kExeVend:
            emit(clock, "payment device -> VMC VEND");
            awaiting_ = Awaiting::vend;
            return;
        case kExeBlockStart:
            in_block_ = true;
            block_len_ = 0;
            block_overflow_ = false;
            block_clock_ = clock;
            awaiting_ = Awaiting::block_start;
            return;
        case kExeBlockEnd:
            emit(clock, "payment device -> VMC credit block end without start");
            awaiting_ = Awaiting::other;
            return;
        default: break;
    }
    if (is_data(byte)) {
        emit(clock, text_of("payment device -> VMC data 0x%02X outside a credit block", byte));
        awaiting_ = Awaiting::other;
    } else if (byte >= 0x30 && byte <= 0x3F) {
        emit(clock, text_of("payment device -> VMC command 0x%02X", byte));
        awaiting_ = Awaiting::other;
    } else {
        // Outside 0x20-0x3F: no VMC answers it.
        emit(clock, text_of("payment device -> VMC 0x%02X (not a VMC byte)", byte));
    }
}

void ExeDecoder::on_up(uint8_t byte, bool parity_ok, uint64_t clock) {
    const char *const parity = parity_ok ? "" : " [parity error]";
    const Awaiting awaited = awaiting_;
    awaiting_ = Awaiting::nothing;
    std::string text;
    if (awaited == Awaiting::nothing) {
        text = text_of("VMC -> payment device unexpected 0x%02X", byte);
    } else if (byte == kExePnak) {
        // The master repeats the refused byte: take it out of the block.
        if (awaited == Awaiting::block_data && !block_overflow_ && block_len_ > 0) --block_len_;
        if (awaited == Awaiting::block_start) in_block_ = false;
        text = "VMC -> payment device PNAK";
    } else {
        switch (awaited) {
            case Awaiting::status:
                text = text_of("VMC -> payment device status 0x%02X", byte);
                if (byte & 0x40) text += " (inhibited)";
                break;
            case Awaiting::price:
                if (byte <= kExeMaxPrice) {
                    text = text_of("VMC -> payment device price %u", byte);
                } else if (byte == kExeNoSelection) {
                    text = "VMC -> payment device no selection";
                } else {
                    text = text_of("VMC -> payment device no selection (0x%02X)", byte);
                }
                break;
            case Awaiting::vend:
                text = byte == 0x00   ? std::string("VMC -> payment device vend succeeded")
                       : byte == 0x80 ? std::string("VMC -> payment device vend failed")
                                      : text_of("VMC -> payment device vend answer 0x%02X", byte);
                break;
            case Awaiting::block_start:
            case Awaiting::block_data:
                // Plain acknowledgements inside a block are not worth a line.
                if (byte == 0x00 && parity_ok) return;
                text = text_of("VMC -> payment device answer 0x%02X to a credit byte", byte);
                break;
            case Awaiting::block_end:
                emit_block(true);
                text = byte == 0x00 ? std::string("VMC -> payment device ACK")
                                    : text_of("VMC -> payment device answer 0x%02X", byte);
                break;
            default:
                text = byte == 0x00 ? std::string("VMC -> payment device ACK")
                                    : text_of("VMC -> payment device answer 0x%02X", byte);
                break;
        }
    }
    text += parity;
    emit(clock, std::move(text));
}

void ExeDecoder::emit_block(bool complete) {
    in_block_ = false;
    char buf[160];
    if (complete && !block_overflow_ && block_len_ == 8) {
        const auto nibble = [this](size_t i) { return static_cast<unsigned>(block_[i] & 0x0F); };
        const unsigned credit = nibble(0) | nibble(1) << 4 | nibble(2) << 8 | nibble(3) << 12;
        const unsigned scale = nibble(4) | nibble(5) << 4;
        // The decimal point position travels as one bit: 1, 2, 4 or 8.
        char decimals[24];
        switch (nibble(6)) {
            case 1: std::snprintf(decimals, sizeof decimals, "0 decimals"); break;
            case 2: std::snprintf(decimals, sizeof decimals, "1 decimal"); break;
            case 4: std::snprintf(decimals, sizeof decimals, "2 decimals"); break;
            case 8: std::snprintf(decimals, sizeof decimals, "3 decimals"); break;
            default:
                std::snprintf(decimals, sizeof decimals, "decimal code 0x%X", nibble(6));
                break;
        }
        std::snprintf(buf, sizeof buf,
                      "payment device -> VMC CREDIT %u, scale %u, %s, exact change %s", credit,
                      scale, decimals, (nibble(7) & 1) ? "on" : "off");
        emit(block_clock_, buf);
        return;
    }
    std::string text = complete ? "payment device -> VMC credit block with "
                                : "payment device -> VMC incomplete credit block, ";
    std::snprintf(buf, sizeof buf, "%zu data bytes%s", block_len_,
                  block_overflow_ ? " and more" : "");
    text += buf;
    for (size_t i = 0; i < block_len_; ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? ": %02X" : " %02X", block_[i]);
        text += buf;
    }
    emit(block_clock_, std::move(text));
}

void ExeDecoder::on_break(uint64_t start, uint64_t end) {
    const uint64_t us = (end - start) / 48;
    char buf[96];
    std::snprintf(buf, sizeof buf, "payment device line in break for %llu.%03llu ms",
                  static_cast<unsigned long long>(us / 1000),
                  static_cast<unsigned long long>(us % 1000));
    emit(start, buf);
}

void ExeDecoder::on_collision(LineDir dir, uint64_t clock) {
    emit(clock, dir == LineDir::down ? "collision on the payment device's line"
                                     : "collision on the VMC's line");
}

void ExeDecoder::flush() {
    if (!in_block_) return;
    emit_block(awaiting_ == Awaiting::block_end);
    awaiting_ = Awaiting::nothing;
}

}  // namespace vendlink::sim
