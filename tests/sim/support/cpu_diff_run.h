// Running differential-test programs: in the core (in-process), in
// `vendbox cpu`, and in ucsim's s51 (many programs in one s51 process).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu_diff_program.h"

namespace vendlink::sim::cpu_diff {

// The state compared at the end of a program.
struct State {
    bool stopped = false;  // reached the final SJMP $
    uint16_t pc = 0;       // where it stopped
    std::array<uint8_t, 256> iram{};
    uint8_t a = 0, b = 0, psw = 0, sp = 0, dpl = 0, dph = 0, dpl1 = 0, dph1 = 0;
    std::array<uint8_t, 256> xram{};  // the program's XDATA page
    std::string note;                 // why there is no state, if there is none
};

// A program's image and XDATA page, as the runners take them.
struct Job {
    Image image;
    uint8_t xram_page = 0;
};

// Enough for any generated program (a few thousand instructions).
constexpr uint64_t kMaxCycles = 2'000'000;

State run_core(const Job &job);

// `vendbox cpu --stop-at <stop>`: only IRAM (the tool prints nothing else).
// False with *error when the tool fails or prints something unexpected.
bool run_vendbox(const std::string &vendbox, const Job &job, std::array<uint8_t, 256> *iram,
                 std::string *error);

// s51 on PATH.
bool ucsim_available();
// An s51 process runs a share of the jobs in turn (load, reset, run to the
// stop address, dump); up to kUcsimProcesses run side by side.  A job s51
// did not finish has stopped == false and a note.
constexpr size_t kUcsimProcesses = 4;
std::vector<State> run_ucsim(const std::vector<Job> &jobs);

}  // namespace vendlink::sim::cpu_diff
