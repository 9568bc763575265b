// `vendbox ctl [--box N] [--pid PID] [--runtime-dir DIR] [--json]
//  [COMMAND...]`: one request to a served box's simulated machine, or one
// per line of standard input.  See docs/control.md.
#pragma once

namespace vendlink::sim {

int run_ctl_command(int argc, char **argv);

}  // namespace vendlink::sim
