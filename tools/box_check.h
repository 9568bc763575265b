// The usual troubles with a box, told apart so that the user learns what to
// do about them, and the tool's exit codes for them.
#pragma once

#include <cstdint>

namespace vendlink::tools {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,        // an operation failed; the message names it
    kExitUsage = 2,         // unknown, incomplete or wrong options
    kExitNoBox = 3,         // no box at that interface index
    kExitNoPermission = 4,  // the user may not open the box's USB device
    kExitNoFirmware = 5,    // the firmware does not run (or could not be loaded)
    kExitBoxGone = 6,       // the box went away while the command ran
    kExitBusy = 7,          // another program holds the box
};

// Whether the box at `index` is there and may be opened; prints what is
// wrong (as "vendlink WHO: ...") and returns its exit code, else kExitOk.
int check_box(const char *who, uint32_t index);
// check_box, and that the box runs the firmware (it has left its loader):
// EEPROM and device-ID work needs it.
int check_firmware(const char *who, uint32_t index);
// DownloadTarget with its progress on stdout (`indent` before each line):
// on a terminal one line that fills up, elsewhere a line per stage.
// *reported: whether anything was loaded (false: the firmware already ran).
bool download_with_progress(uint32_t index, uint32_t attempts, const char *indent, bool *reported);
// The loader's product id: a box that shows it runs no firmware.
bool runs_loader(uint32_t index);
// Whether the box at `index` is still the one that was there when
// remember_box() was called for it (not unplugged, not enumerated anew).
void remember_box(uint32_t index);
bool box_still_there(uint32_t index);

}  // namespace vendlink::tools
