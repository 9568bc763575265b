#include "tools/commands.h"

int main(int argc, char **argv) { return vendlink::tools::run_cli(argc, argv); }
