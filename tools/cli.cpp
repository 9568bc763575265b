// vendlink: a small command-line tool on the library's exports.
//   vendlink version          library version words
//   vendlink list             boxes present, with their device IDs
//   vendlink download INDEX   make the firmware run on a box
//   vendlink reset INDEX      restart a box's processor
//   vendlink id get INDEX     read a box's device ID (also: get-id INDEX)
//   vendlink id set INDEX ID  write a box's device ID, used after its next
//                             start (also: set-id INDEX ID)
//   vendlink id clear INDEX   clear it, also on a box whose ID hides the
//                             firmware (also: clear-id INDEX)
//   vendlink changer ...      be an MDB coin changer (see changer_command.cpp)
//   vendlink cashless ...     be an MDB cashless device (see cashless_command.cpp)
//   vendlink vmc ...          be the MDB controller of a reader, changer, validator
//   vendlink exe-master ...   be the payment device of an Executive vending machine
//   vendlink exe-slave ...    be the vending machine on an Executive bus
//   vendlink decode FILE      print an MDB capture as the decoded trace
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/device_management.h"
#include "device/usb_registry.h"
#include "tools/box_check.h"
#include "tools/commands.h"
#include "vendlink.h"

namespace vendlink::tools {

bool parse_u32(const char *text, uint32_t *value) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 0);
    if (errno || !end || *end || end == text || v > 0xFFFFFFFFul) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

int report_failure(const char *what) {
    std::fprintf(stderr, "vendlink: %s failed (error 0x%08" PRIX32 ")\n", what, EngineGetLastError());
    return kExitFailed;
}

}  // namespace vendlink::tools

namespace {

using namespace vendlink::tools;

int usage() {
    std::fprintf(stderr,
                 "usage: vendlink version | list | download INDEX [ATTEMPTS] | reset INDEX |\n"
                 "                id get INDEX | id set INDEX ID | id clear INDEX |\n"
                 "                changer | cashless | vmc | exe-master | exe-slave [OPTIONS] |\n"
                 "                decode [--json] [--bytes] FILE\n"
                 "       (each role subcommand: --help for its options and keys)\n");
    return kExitUsage;
}

// A failed box operation: what is wrong with the box if anything (no box,
// no permission, in use, no firmware), else the library's error code.
int box_failure(const char *who, uint32_t index, const char *what, bool needs_firmware) {
    const uint32_t error = EngineGetLastError();
    const int code = needs_firmware ? check_firmware(who, index) : check_box(who, index);
    if (code != kExitOk) return code;
    std::fprintf(stderr, "vendlink %s: %s failed (error 0x%08" PRIX32 ")\n", who, what, error);
    return kExitFailed;
}

int list_boxes() {
    const std::vector<vendlink::usb::DeviceInfo> boxes = vendlink::usb::list_boxes();
    std::printf("%zu box%s\n", boxes.size(), boxes.size() == 1 ? "" : "es");
    for (uint32_t i = 0; i < boxes.size(); ++i) {
        const auto &b = boxes[i];
        std::printf("  index %" PRIu32 ": bus %03u address %03u, %04x:%04x, ", i, b.bus, b.address,
                    b.vendor_id, b.product_id);
        if (b.product_id == VENDLINK_PRODUCT_LOADER) {
            std::printf("no firmware (in its loader: 'vendlink download %" PRIu32 "')\n", i);
            continue;
        }
        uint32_t id = 0;
        std::shared_ptr<vendlink::usb::Device> device;
        const vendlink::usb::Result open = vendlink::usb::open_box(i, &device);
        device.reset();
        if (open == vendlink::usb::Result::access)
            std::printf("firmware running, no permission to open it (see 'vendlink download')\n");
        else if (open == vendlink::usb::Result::busy)
            std::printf("firmware running, in use by another program\n");
        else if (open != vendlink::usb::Result::ok)
            std::printf("firmware running, cannot be opened (%s)\n", vendlink::usb::to_string(open));
        else if (GetDeviceID(i, &id))
            std::printf("firmware running, device ID 0x%08" PRIX32 "\n", id);
        else
            std::printf("firmware running, no device ID answer\n");
    }
    return kExitOk;
}

int download(uint32_t index, uint32_t attempts) {
    if (const int code = check_box("download", index)) return code;
    bool reported = false;
    const bool ok = download_with_progress(index, attempts, "", &reported);
    if (ok) {
        std::printf(reported ? "firmware running\n" : "firmware already running\n");
        return kExitOk;
    }
    const uint32_t error = EngineGetLastError();
    if (const int code = check_box("download", index)) return code;
    std::fprintf(stderr,
                 "vendlink download: the firmware does not answer on box %" PRIu32 " (error 0x%08" PRIX32
                 "); unplug the box, plug it in again and retry\n",
                 index, error);
    return kExitNoFirmware;
}

// Clears the device ID.  A box given the loader's id as its device ID (by
// an older library, which let it through) shows 0x2235 while its firmware
// runs; it is told apart from a box in its loader by asking the firmware.
int clear_id(uint32_t index) {
    if (const int code = check_box("id clear", index)) return code;
    if (runs_loader(index) && !vendlink::ProbeFirmware(index, 1)) {
        std::fprintf(stderr,
                     "vendlink id clear: the box at interface index %" PRIu32 " runs no firmware; "
                     "load it first with 'vendlink download %" PRIu32 "'\n",
                     index, index);
        return kExitNoFirmware;
    }
    if (!SetDeviceID(index, 0xFFFFFFFFu))
        return box_failure("id clear", index, "clearing the device ID", false);
    std::printf("device ID cleared; the box answers as %04x:%04x after its next start "
                "('vendlink reset %" PRIu32 "')\n",
                VENDLINK_VENDOR_ID, VENDLINK_PRODUCT_FIRMWARE, index);
    return kExitOk;
}

}  // namespace

namespace vendlink::tools {

int run_cli(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    if (cmd == "changer") return run_changer_command(argc - 2, argv + 2);
    if (cmd == "cashless") return run_cashless_command(argc - 2, argv + 2);
    if (cmd == "vmc") return run_vmc_command(argc - 2, argv + 2);
    if (cmd == "exe-master") return run_exe_master_command(argc - 2, argv + 2);
    if (cmd == "exe-slave") return run_exe_slave_command(argc - 2, argv + 2);
    if (cmd == "decode") return run_decode_command(argc - 2, argv + 2);
    // "id get" and "id set" are "get-id" and "set-id".
    std::string id_cmd;
    if (cmd == "id" && argc >= 3) {
        id_cmd = std::string(argv[2]) + "-id";
        ++argv;
        --argc;
    }
    const std::string &named = id_cmd.empty() ? cmd : id_cmd;
    uint32_t index = 0, value = 0;
    if (cmd == "version" && argc == 2) {
        uint32_t v[2];
        EngineVersion(v);
        std::printf("engine %" PRIu32 " (0x%08" PRIX32 ")\n", v[0], v[1]);
        return kExitOk;
    }
    if (cmd == "list" && argc == 2) return list_boxes();
    if (cmd == "download" && (argc == 3 || argc == 4) && parse_u32(argv[2], &index)) {
        uint32_t attempts = 25;
        if (argc == 4 && !parse_u32(argv[3], &attempts)) return usage();
        return download(index, attempts);
    }
    if (cmd == "reset" && argc == 3 && parse_u32(argv[2], &index)) {
        if (const int code = check_box("reset", index)) return code;
        return ResetTarget(index) ? kExitOk : box_failure("reset", index, "restarting the box", false);
    }
    if (named == "get-id" && argc == 3 && parse_u32(argv[2], &index)) {
        if (const int code = check_firmware("id get", index)) return code;
        if (!GetDeviceID(index, &value))
            return box_failure("id get", index, "reading the device ID", true);
        std::printf("0x%08" PRIX32 "\n", value);
        return kExitOk;
    }
    if (named == "set-id" && argc == 4 && parse_u32(argv[2], &index) && parse_u32(argv[3], &value)) {
        if (vendlink::is_reserved_device_id(value)) {
            std::fprintf(stderr,
                         "vendlink id set: device ID 0x%08" PRIX32 " is refused: its low 16 bits "
                         "(0x%04X) would be the box's product id after its next start, and that "
                         "id means a box %s; choose another (0xFFFFFFFF clears the ID)\n",
                         value, static_cast<unsigned>(value & 0xFFFF),
                         (value & 0xFFFF) == VENDLINK_PRODUCT_LOADER
                             ? "without firmware"
                             : "running the firmware without an ID");
            return kExitUsage;
        }
        if (const int code = check_firmware("id set", index)) return code;
        return SetDeviceID(index, value) ? kExitOk
                                         : box_failure("id set", index, "writing the device ID", true);
    }
    if (named == "clear-id" && argc == 3 && parse_u32(argv[2], &index)) return clear_id(index);
    return usage();
}

}  // namespace vendlink::tools
