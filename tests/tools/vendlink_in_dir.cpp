// `vendlink_in_dir DIR ARGS...` is `vendlink ARGS...` on the boxes that a
// vendbox serves in the runtime folder DIR, and on those alone.  The tool
// itself takes the folder from the user's id and nothing else (no option,
// no environment variable: see socket_backend.h), so the scripts that run
// vendbox on a folder of their own reach its boxes through this program.
#include <cstdio>

#include "device/socket_backend.h"
#include "device/usb_registry.h"
#include "tools/commands.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vendlink_in_dir DIR [vendlink arguments]\n");
        return 2;
    }
    vendlink::usb::set_runtime_dir_for_testing(argv[1]);
    // Real boxes would come first in the numbering; the scripts count on
    // vendbox's box being index 0.
    vendlink::usb::install_backends({vendlink::usb::make_socket_backend()});
    argv[1] = argv[0];
    return vendlink::tools::run_cli(argc - 1, argv + 1);
}
