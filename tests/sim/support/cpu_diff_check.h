// The differential check: generate programs from seeds, run each in the
// core and in s51, compare the end states, shrink what differs to a
// minimal program and describe it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_diff_generator.h"
#include "cpu_diff_program.h"
#include "cpu_diff_run.h"

namespace vendlink::sim::cpu_diff {

struct Difference {
    std::string what;  // "IRAM 0x3A", "PSW", "stop address", ...
    int ours = 0;
    int theirs = 0;
};

// Every byte compared: IRAM 0x00-0xFF, A, B, PSW, SP, both data pointers,
// the XDATA page, and where the program stopped.
std::vector<Difference> compare(const State &ours, const State &theirs);

struct Failure {
    uint64_t seed = 0;
    Program program;  // shrunk
    Image image;
    std::vector<Difference> differences;
    std::string note;  // s51 or the core gave no result, or the layout failed
};

struct CheckOptions {
    GeneratorOptions generator;
    size_t batch = 200;  // programs per s51 process
    bool shrink = true;
};

// Checks `count` programs from seeds first, first+1, ...  The failures are
// shrunk (when options.shrink) and in seed order.
std::vector<Failure> check_seeds(uint64_t first, uint64_t count, const CheckOptions &options);

// Removes items while the program still differs (needs s51).
Program shrink(const Program &program);

// Seed, differing bytes, hex and listing of a failure.
std::string describe(const Failure &failure);

}  // namespace vendlink::sim::cpu_diff
