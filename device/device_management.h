// Work on boxes without a bus role: firmware download, processor reset,
// counting, and the device ID kept in the box's EEPROM.
#pragma once

#include <cstdint>
#include <string>

#include "device/usb_registry.h"

namespace vendlink {

// Pause between two probe attempts.
constexpr unsigned kProbePauseMs = 500;
// Longest write cycle of the box's EEPROM, waited out after each write.
constexpr unsigned kEepromWriteCycleMs = 10;
// Where the device ID lives in the EEPROM (word address, 4 bytes LSB first).
constexpr uint8_t kDeviceIdAddress = 12;

// 1 when the firmware answered a LINK_CMD_STATUS packet within `attempts`
// tries (500 ms apart, also after the last); else ENGINE_ERROR_NO_DEVICE.  With
// `report`, each attempt is told to the download observer.
bool ProbeFirmware(uint32_t index, uint32_t attempts, bool report = false);
bool ProbeFirmware(const usb::BoxPlace &place, uint32_t attempts, bool report = false);
// Downloads the library's firmware image into the box at `place`.
bool DownloadFirmware(const usb::BoxPlace &place);
// After a download or a reset: waits (bounded) until the box at `place`,
// listed under `old_key` before, has left the bus and is listed again.
// true when it is back, or never left (nothing restarted).
bool WaitForReEnumeration(const usb::BoxPlace &place, const std::string &old_key);
// Device IDs SetDeviceID refuses: low 16 bits 0x2235 (the loader's
// product id) or 0x1002 (the firmware's without an ID).
bool is_reserved_device_id(uint32_t id);
// EEPROM transfers through the firmware; false on a refused or short reply.
bool ReadEeprom(uint32_t index, uint8_t address, uint8_t *buffer, uint32_t length);
bool WriteEeprom(uint32_t index, uint8_t address, const uint8_t *data, uint32_t length);

}  // namespace vendlink
