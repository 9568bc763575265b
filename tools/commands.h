// The tool's subcommands and what they share.
#pragma once

#include <cstdint>

namespace vendlink::tools {

// A number in C notation (decimal, 0x hex, 0 octal) that fits 32 bits.
bool parse_u32(const char *text, uint32_t *value);
// Prints "vendlink: WHAT failed (error 0x...)" from the library's last
// error; returns the exit code 1.
int report_failure(const char *what);

// The whole tool: argv[1] names the subcommand.  Returns the exit code
// (tools/box_check.h).
int run_cli(int argc, char **argv);

// Each gets the arguments after its name.
int run_changer_command(int argc, char **argv);
int run_cashless_command(int argc, char **argv);
int run_vmc_command(int argc, char **argv);
int run_exe_master_command(int argc, char **argv);
int run_exe_slave_command(int argc, char **argv);
int run_decode_command(int argc, char **argv);

}  // namespace vendlink::tools
