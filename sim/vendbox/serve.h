// `vendbox [serve] [--boxes N] [--eeprom FILE]... [--free-running] [--quiet]
//  [--runtime-dir DIR]`: runs emulated boxes and serves each on a socket in
// the user's runtime folder, where the library finds it like a USB box.
// Runs until SIGINT or SIGTERM, then removes its sockets.  See
// docs/vendbox.md.
#pragma once

namespace vendlink::sim {

int run_serve_command(int argc, char **argv);

}  // namespace vendlink::sim
