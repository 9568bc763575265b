// vendlink: a small command-line tool on the library's exports.
//   vendlink version          library version words
//   vendlink list             boxes present, with their device IDs
//   vendlink download INDEX   make the firmware run on a box
//   vendlink reset INDEX      restart a box's processor
//   vendlink id get INDEX     read a box's device ID (also: get-id INDEX)
//   vendlink id set INDEX ID  write a box's device ID, used after its next
//                             start (also: set-id INDEX ID)
//   vendlink changer ...      be an MDB coin changer (see changer_command.cpp)
//   vendlink cashless ...     be an MDB cashless device (see cashless_command.cpp)
//   vendlink vmc ...          be the MDB controller of a reader, changer, validator
//   vendlink exe-master ...   be the payment device of an Executive vending machine
//   vendlink exe-slave ...    be the vending machine on an Executive bus
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
    const uint32_t error = EngineGetLastError();
    if (error == 0) {
        // The library sets no code of its own when the box cannot be opened.
        std::fprintf(stderr,
                     "vendlink: %s failed: the box could not be opened (none plugged in at that "
                     "index, or no permission on its USB device: see the udev rule in "
                     "docs/cli.md)\n",
                     what);
    } else {
        std::fprintf(stderr, "vendlink: %s failed (error 0x%08" PRIX32 ")\n", what, error);
    }
    return 1;
}

}  // namespace vendlink::tools

namespace {

using vendlink::tools::parse_u32;

int usage() {
    std::fprintf(stderr,
                 "usage: vendlink version | list | download INDEX [ATTEMPTS] | reset INDEX |\n"
                 "                id get INDEX | id set INDEX ID |\n"
                 "                changer | cashless | vmc | exe-master | exe-slave [OPTIONS]\n"
                 "       (each role subcommand: --help for its options and keys)\n");
    return 2;
}

int fail(const char *what) { return vendlink::tools::report_failure(what); }

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    if (cmd == "changer") return vendlink::tools::run_changer_command(argc - 2, argv + 2);
    if (cmd == "cashless") return vendlink::tools::run_cashless_command(argc - 2, argv + 2);
    if (cmd == "vmc") return vendlink::tools::run_vmc_command(argc - 2, argv + 2);
    if (cmd == "exe-master") return vendlink::tools::run_exe_master_command(argc - 2, argv + 2);
    if (cmd == "exe-slave") return vendlink::tools::run_exe_slave_command(argc - 2, argv + 2);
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
        return 0;
    }
    if (cmd == "list" && argc == 2) {
        uint32_t count = 0;
        GetDeviceCount(&count);
        std::printf("%" PRIu32 " box%s\n", count, count == 1 ? "" : "es");
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t id = 0;
            EngineSetLastError(0);
            if (GetDeviceID(i, &id))
                std::printf("  index %" PRIu32 ": device ID 0x%08" PRIX32 "\n", i, id);
            else
                std::printf("  index %" PRIu32 ": no firmware answer (download it first)\n", i);
        }
        return 0;
    }
    if (cmd == "download" && (argc == 3 || argc == 4) && parse_u32(argv[2], &index)) {
        uint32_t attempts = 25;
        if (argc == 4 && !parse_u32(argv[3], &attempts)) return usage();
        return DownloadTarget(index, attempts) ? 0 : fail("download");
    }
    if (cmd == "reset" && argc == 3 && parse_u32(argv[2], &index))
        return ResetTarget(index) ? 0 : fail("reset");
    if (named == "get-id" && argc == 3 && parse_u32(argv[2], &index)) {
        if (!GetDeviceID(index, &value)) return fail("reading the device ID");
        std::printf("0x%08" PRIX32 "\n", value);
        return 0;
    }
    if (named == "set-id" && argc == 4 && parse_u32(argv[2], &index) && parse_u32(argv[3], &value))
        return SetDeviceID(index, value) ? 0 : fail("writing the device ID");
    return usage();
}
