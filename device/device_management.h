// Work on boxes without a bus role: firmware download, processor reset,
// counting, and the device ID kept in the box's EEPROM.
#pragma once

#include <cstdint>

namespace vendlink {

// Pause between two probe attempts.
constexpr unsigned kProbePauseMs = 500;
// Where the device ID lives in the EEPROM (word address, 4 bytes LSB first).
constexpr uint8_t kDeviceIdAddress = 12;

// 1 when the firmware answered a LINK_CMD_STATUS packet within `attempts`
// tries (500 ms apart, also after the last); else ENGINE_ERROR_NO_DEVICE.  With
// `report`, each attempt is told to the download observer.
bool ProbeFirmware(uint32_t index, uint32_t attempts, bool report = false);
// Downloads the library's firmware image into the box at `index`.
bool DownloadFirmware(uint32_t index);
// EEPROM transfers through the firmware; false on a refused or short reply.
bool ReadEeprom(uint32_t index, uint8_t address, uint8_t *buffer, uint32_t length);
bool WriteEeprom(uint32_t index, uint8_t address, const uint8_t *data, uint32_t length);

}  // namespace vendlink
