#include "device/device_management.h"

#include <cstring>

#include "device/download_progress.h"
#include "device/link_protocol.h"
#include "device/module_resource.h"
#include "device/pause.h"
#include "device/usb_device.h"
#include "engine/atom_names.h"
#include "engine/global_atom.h"
#include "engine/last_error.h"
#include "vendlink.h"

namespace vendlink {

bool ProbeFirmware(uint32_t index, uint32_t attempts, bool report) {
    const uint8_t status[1] = {LINK_CMD_STATUS};
    for (uint32_t i = 0; i < attempts; ++i) {
        if (report) report_download(DownloadStage::waiting, i + 1, attempts);
        CUSBDevice device;
        if (device.Open(index, 0)) {
            // The firmware runs when it answers.  The write alone proves
            // nothing: the box's USB core takes a packet into an armed
            // endpoint even when the 8051 has stopped, and a stopped
            // firmware taken for a running one is never loaded again.
            // Reading the reply also takes it off the interrupt pipe, so that
            // the next command that reads a reply gets its own.
            bool answered = false;
            if (device.BulkWrite(0, status, 1)) {
                uint8_t reply[CUSBDevice::kPacketSize];
                uint32_t n = 0;
                answered = device.BulkRead(0, reply, &n) && n > 0;
            }
            device.Close();
            if (answered) return true;
        }
        pause_ms(kProbePauseMs);
    }
    set_last_error(ENGINE_ERROR_NO_DEVICE);
    return false;
}

bool DownloadFirmware(uint32_t index) {
    auto image = find_module_resource(kFirmwareResourceType, kFirmwareResourceId);
    if (image.size() < kDownloadSize) return false;
    return DownloadImage(index, image.data(), image.size());
}

bool ReadEeprom(uint32_t index, uint8_t address, uint8_t *buffer, uint32_t length) {
    if (length > LINK_EEPROM_READ_MAX) {
        set_last_error(ENGINE_ERROR_BAD_LENGTH);
        return false;
    }
    const uint8_t command[3] = {LINK_CMD_EEPROM_READ, address, static_cast<uint8_t>(length)};
    uint8_t reply[CUSBDevice::kPacketSize];
    uint32_t n = 0;
    if (!link::send_command_with_reply(index, command, sizeof command, reply, &n)) return false;
    if (n != length + 1 || reply[0] == 0) return false;
    std::memcpy(buffer, reply + 1, length);
    return true;
}

bool WriteEeprom(uint32_t index, uint8_t address, const uint8_t *data, uint32_t length) {
    if (length > LINK_EEPROM_WRITE_MAX) {
        set_last_error(ENGINE_ERROR_BAD_LENGTH);
        return false;
    }
    uint8_t command[CUSBDevice::kPacketSize] = {LINK_CMD_EEPROM_WRITE, address,
                                                static_cast<uint8_t>(length)};
    std::memcpy(command + 3, data, length);
    uint8_t reply[CUSBDevice::kPacketSize];
    uint32_t n = 0;
    if (!link::send_command_with_reply(index, command, length + 3, reply, &n)) return false;
    return n == 1 && reply[0] != 0;
}

}  // namespace vendlink

using namespace vendlink;

extern "C" {

VENDLINK_API uint32_t VENDLINK_CALL DownloadTarget(uint32_t index, uint32_t attempts) {
    if (ProbeFirmware(index, 1)) return 1;
    if (index < VENDLINK_INDEX_FIRST_PRODUCT_ID) {
        if (!DownloadFirmware(index)) return 0;
    } else {
        // The wanted box has its product id only once its firmware runs:
        // load every box that still waits in its loader, one after another.
        // Each download makes that box leave the loader, so this ends; the
        // bound only guards against a box that keeps coming back unloaded.
        for (int loaded = 0; loaded < 256 && DownloadFirmware(VENDLINK_PRODUCT_LOADER); ++loaded) {
        }
    }
    return ProbeFirmware(index, attempts, true) ? 1 : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL ResetTarget(uint32_t index) {
    return ResetProcessor(index) ? 1 : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL GetDeviceCount(uint32_t *count) {
    if (!count) {
        set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
        return 0;
    }
    uint32_t n = 0;
    for (; n < VENDLINK_INDEX_FIRST_PRODUCT_ID; ++n) {
        CUSBDevice device;
        if (!device.Open(n, 0)) break;
        device.Close();
    }
    *count = n;
    return n > 0 ? 1 : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL GetDeviceID(uint32_t index, uint32_t *id) {
    if (!id) {
        set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
        return 0;
    }
    uint8_t bytes[4];
    if (!ReadEeprom(index, kDeviceIdAddress, bytes, 4)) return 0;
    *id = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
          uint32_t(bytes[3]) << 24;
    return 1;
}

VENDLINK_API uint32_t VENDLINK_CALL SetDeviceID(uint32_t index, uint32_t id) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                              static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24)};
    return WriteEeprom(index, kDeviceIdAddress, bytes, 4) ? 1 : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL EngineVersion(uint32_t version[2]) {
    if (!version) {
        set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
        return 0;
    }
    version[0] = 306;  // 1.32 read as BCD: the software version sent on the bus
    version[1] = 0x0007000F;
    return 1;
}

VENDLINK_API uint32_t VENDLINK_CALL EngineReset(void) {
    for (uint32_t index = 256; index <= 263; ++index) {
        const std::string name = master_atom_name(index);
        // Drop every reference: a crashed process leaves its count behind.
        for (atoms::Atom a; (a = atoms::find(name)) != 0;)
            if (!atoms::remove(a)) break;
    }
    return 1;
}

}  // extern "C"
