#include "device/device_management.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/download_progress.h"
#include "device/link_protocol.h"
#include "device/module_resource.h"
#include "device/pause.h"
#include "device/usb_device.h"
#include "device/usb_registry.h"
#include "engine/atom_names.h"
#include "engine/global_atom.h"
#include "engine/last_error.h"
#include "vendlink.h"

namespace vendlink {

namespace {

// A box that has just been loaded or reset leaves the bus and enumerates
// anew: it stays listed for a moment while its program starts, then is
// away for as long as the firmware holds the disconnect (1.5 s, 3 s on
// some chips) and the host enumerates it.  How long the library looks for
// each step, and how often.
constexpr unsigned kLeaveWaitMs = 1000;
constexpr unsigned kReturnWaitMs = 10000;
constexpr unsigned kListPauseMs = 50;

template <class Open>
bool probe(Open open, uint32_t attempts, bool report) {
    const uint8_t status[1] = {LINK_CMD_STATUS};
    for (uint32_t i = 0; i < attempts; ++i) {
        if (report) report_download(DownloadStage::waiting, i + 1, attempts);
        CUSBDevice device;
        if (open(device)) {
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

// The next box still in its loader that this call has not loaded yet.  A
// loaded box keeps the loader's id until it leaves the bus a moment later
// (and a box whose device ID reads as the loader's keeps it for good): it
// is told apart by its place, so that each box is loaded once.
bool next_unloaded(const std::vector<usb::BoxPlace> &loaded, usb::BoxPlace *next) {
    for (const usb::BoxPlace &place : usb::places_of_product(VENDLINK_PRODUCT_LOADER)) {
        if (std::find(loaded.begin(), loaded.end(), place) == loaded.end()) {
            *next = place;
            return true;
        }
    }
    return false;
}

}  // namespace

bool ProbeFirmware(uint32_t index, uint32_t attempts, bool report) {
    return probe([index](CUSBDevice &d) { return d.Open(index, 0); }, attempts, report);
}

bool ProbeFirmware(const usb::BoxPlace &place, uint32_t attempts, bool report) {
    return probe([&place](CUSBDevice &d) { return d.Open(place, 0); }, attempts, report);
}

bool DownloadFirmware(const usb::BoxPlace &place) {
    auto image = find_module_resource(kFirmwareResourceType, kFirmwareResourceId);
    if (image.size() < kDownloadSize) return false;
    return DownloadImage(place, image.data(), image.size());
}

bool WaitForReEnumeration(const usb::BoxPlace &place, const std::string &old_key) {
    // First it leaves (or shows up under a new key at once).
    bool left = false;
    for (unsigned waited = 0; waited <= kLeaveWaitMs; waited += kListPauseMs) {
        usb::DeviceInfo info;
        if (!usb::listed_at(place, &info) || info.key != old_key) {
            left = true;
            break;
        }
        pause_ms(kListPauseMs);
    }
    // A box that restarts nothing (no program in its memory) never leaves.
    if (!left) return true;
    for (unsigned waited = 0; waited <= kReturnWaitMs; waited += kListPauseMs) {
        usb::DeviceInfo info;
        if (usb::listed_at(place, &info) && info.key != old_key) return true;
        pause_ms(kListPauseMs);
    }
    return false;
}

bool is_reserved_device_id(uint32_t id) {
    const uint16_t product = static_cast<uint16_t>(id);
    return product == VENDLINK_PRODUCT_LOADER || product == VENDLINK_PRODUCT_FIRMWARE;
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
    if (n != 1 || reply[0] == 0) return false;
    // The firmware answers once the EEPROM has taken the bytes; the part
    // then writes them for up to 5 ms and answers nothing meanwhile.  A
    // firmware start in that time (a reset right after SetDeviceID) cannot
    // read the device ID and keeps the product id it had.
    pause_ms(kEepromWriteCycleMs);
    return true;
}

}  // namespace vendlink

using namespace vendlink;

extern "C" {

VENDLINK_API uint32_t VENDLINK_CALL DownloadTarget(uint32_t index, uint32_t attempts) {
    if (index < VENDLINK_INDEX_FIRST_PRODUCT_ID) {
        // The box is followed by its place, not its index: while it
        // enumerates anew after the download it is off the list, and the
        // boxes behind it move down one index - the final probes would be
        // answered by another box.
        usb::BoxPlace place;
        if (usb::place_of_index(index, &place)) {
            if (ProbeFirmware(place, 1)) return 1;
        } else {
            // No box there yet: the probe's pause gives one that is just
            // enumerating the time to show up, as it always has.
            if (ProbeFirmware(index, 1)) return 1;
            if (!usb::place_of_index(index, &place)) return 0;
        }
        if (!DownloadFirmware(place)) return 0;
        return ProbeFirmware(place, attempts, true) ? 1 : 0;
    }
    if (ProbeFirmware(index, 1)) return 1;
    // The wanted box has its product id only once its firmware runs: load
    // every box that still waits in its loader, each once.  The bound only
    // guards against boxes that keep coming and going.
    std::vector<usb::BoxPlace> loaded;
    for (usb::BoxPlace next; loaded.size() < 256 && next_unloaded(loaded, &next);) {
        loaded.push_back(next);
        DownloadFirmware(next);
    }
    return ProbeFirmware(index, attempts, true) ? 1 : 0;
}

VENDLINK_API uint32_t VENDLINK_CALL ResetTarget(uint32_t index) {
    usb::BoxPlace place;
    usb::DeviceInfo before;
    if (!usb::place_of_index(index, &place) || !usb::listed_at(place, &before)) return 0;
    if (!ResetProcessor(place)) return 0;
    // The restarted firmware enumerates anew; until the box is back, its
    // index would name another box (or none).  The reset itself is done
    // either way.
    WaitForReEnumeration(place, before.key);
    return 1;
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
    // The device ID becomes the product id at the firmware's next start.
    // The loader's id would make a box that runs the firmware look as if it
    // had none (and a download by product id load it for ever); the
    // firmware's own id would make it look as if no ID were set.  Both are
    // refused; a blank ID (0xFFFFFFFF) clears it.
    if (is_reserved_device_id(id)) {
        set_last_error(ENGINE_ERROR_RESERVED_ID);
        return 0;
    }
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
