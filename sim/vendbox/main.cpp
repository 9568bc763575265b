// vendbox: the emulated interface box and its tools, one subcommand each.
#include <cstdio>
#include <cstring>

#include "sim/vendbox/cpu_runner.h"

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
};

int usage() {
    std::fprintf(stderr, "usage: vendbox COMMAND [ARGS...]\ncommands:\n");
    for (const Command &c : kCommands) std::fprintf(stderr, "  %s %s\n", c.name, c.help);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    for (const Command &c : kCommands)
        if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
    return usage();
}
