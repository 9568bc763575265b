// `vendlink_in_dir DIR ARGS...` is `vendlink ARGS...` on the boxes that a
// vendbox serves in the runtime folder DIR, and on those alone.  The tool
// itself takes the folder from the user's id and nothing else (no option,
// no environment variable: see socket_backend.h), so the scripts that run
// vendbox on a folder of their own reach its boxes through this program.
//
// The counts of shared masters go into an atom table of the folder's own
// (atom_table_for_dir below; scripts remove it when they end), so that the
// processes of one script share their counts as a user's programs do, and
// scripts that run at the same time never see each other's.
#include <cstdio>
#include <string>

#include "device/socket_backend.h"
#include "device/usb_registry.h"
#include "engine/global_atom.h"
#include "tools/commands.h"

namespace {

// "vendlink-atoms-test" + DIR with its slashes as underscores: the same
// name for every process given DIR (the scripts compute it the same way).
std::string atom_table_for_dir(const std::string &dir) {
    std::string name = "vendlink-atoms-test";
    for (char c : dir) name += c == '/' ? '_' : c;
    return name.substr(0, 200);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vendlink_in_dir DIR [vendlink arguments]\n");
        return 2;
    }
    vendlink::usb::set_runtime_dir_for_testing(argv[1]);
    vendlink::atoms::set_table_name_for_testing(atom_table_for_dir(argv[1]));
    // Real boxes would come first in the numbering; the scripts count on
    // vendbox's box being index 0.
    vendlink::usb::install_backends({vendlink::usb::make_socket_backend()});
    argv[1] = argv[0];
    return vendlink::tools::run_cli(argc - 1, argv + 1);
}
