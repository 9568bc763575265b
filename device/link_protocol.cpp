#include "device/link_protocol.h"

#include "device/usb_device.h"

namespace vendlink::link {

uint16_t answer_timer_reload(uint32_t ms) {
    if (ms > 16) return 0;
    return static_cast<uint16_t>(0xFFFFu - LINK_TIMER_COUNTS_PER_MS * ms);
}

std::array<uint8_t, 5> set_timer_packet(uint32_t answer_timeout_ms, uint16_t eom_reload) {
    const uint16_t r = answer_timer_reload(answer_timeout_ms);
    return {LINK_CMD_SET_TIMER, static_cast<uint8_t>(eom_reload >> 8),
            static_cast<uint8_t>(eom_reload & 0xFF), static_cast<uint8_t>(r >> 8),
            static_cast<uint8_t>(r & 0xFF)};
}

std::array<uint8_t, 2> select_mode_packet(uint8_t mode) { return {LINK_CMD_SELECT_MODE, mode}; }

std::array<uint8_t, 3> stop_packet(uint8_t mode) { return {LINK_CMD_STOP, mode, LINK_STOP_ECHO}; }

uint8_t mdb_checksum(const uint8_t *bytes, size_t length) {
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

uint32_t data_pipe(uint8_t mode) {
    switch (mode) {
        case MODE_MDB_MASTER:
        case MODE_EXE_MASTER: return 6;
        case MODE_EXE_SLAVE:
        case MODE_MDB_CASHLESS_SLAVE: return 1;
        case MODE_MDB_BILL_SLAVE: return 2;
        case MODE_MDB_CHANGER_SLAVE: return 3;
        default: return 0;
    }
}

bool send_command(uint32_t index, const uint8_t *packet, size_t length) {
    CUSBDevice device;
    if (!device.Open(index, 0)) return false;
    if (!device.BulkWrite(0, packet, static_cast<uint32_t>(length))) {
        device.Close();
        return false;
    }
    return device.Close();
}

bool send_command_with_reply(uint32_t index, const uint8_t *packet, size_t length, uint8_t *reply,
                             uint32_t *reply_length) {
    CUSBDevice device;
    if (!device.Open(index, 0)) return false;
    if (!device.BulkWrite(0, packet, static_cast<uint32_t>(length)) ||
        !device.BulkRead(0, reply, reply_length)) {
        device.Close();
        return false;
    }
    return device.Close();
}

}  // namespace vendlink::link
