// vendbox: the emulated interface box and its tools, one subcommand each.
#include <cstdio>
#include <cstring>

#include "sim/vendbox/cpu_runner.h"
#include "sim/vendbox/ctl_command.h"
#include "sim/vendbox/serve.h"

namespace {

struct Command {
    const char *name;
    int (*run)(int argc, char **argv);  // gets the arguments after the name
    const char *help;
};

// Add a subcommand here.
constexpr Command kCommands[] = {
    {"cpu", vendlink::sim::run_cpu_command,
     "[--stop-at ADDR] [--max-cycles N] PROGRAM.ihx   run a bare 8051 program"},
    {"ctl", vendlink::sim::run_ctl_command,
     "[--box N] [--pid PID] [--json] [COMMAND...]   drive a served box's simulated machine"},
    {"serve", vendlink::sim::run_serve_command,
     "[--boxes N] [--eeprom FILE]... [--free-running] [--quiet]   serve emulated boxes (default)"},
};

int usage() {
    std::fprintf(stderr, "usage: vendbox COMMAND [ARGS...]\ncommands:\n");
    for (const Command &c : kCommands) std::fprintf(stderr, "  %s %s\n", c.name, c.help);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    // No command, or options only: serve boxes, the common case.
    if (argc < 2 || argv[1][0] == '-') return vendlink::sim::run_serve_command(argc - 1, argv + 1);
    for (const Command &c : kCommands)
        if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
    return usage();
}
