// `vendbox cpu [--stop-at ADDR] [--max-cycles N] PROGRAM.ihx`: runs a plain
// 8051 program (no peripherals) from address 0 and prints what it did.
#pragma once

namespace vendlink::sim {

int run_cpu_command(int argc, char **argv);

}  // namespace vendlink::sim
