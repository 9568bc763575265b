// The 8051 core against ucsim's s51 on random programs (the short run; the
// long run is cpu_differential_long, see docs/emulator-core.md).  Each
// program runs in the core and in s51 and every byte of the end state is
// compared; a difference is shrunk to a minimal program and printed with
// its seed.  Without s51 on PATH the comparisons are skipped.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sim/mcs51/cpu.h"
#include "support/cpu_diff_check.h"

namespace vendlink::sim::cpu_diff {
namespace {

// A fixed seed set, so the suite checks the same programs every time.
constexpr uint64_t kFirstSeed = 1;
constexpr uint64_t kPrograms = 150;

#define SKIP_WITHOUT_S51()                                                                      \
    if (!ucsim_available())                                                                     \
    GTEST_SKIP() << "s51 is not on PATH (Debian package sdcc-ucsim): the core is not compared " \
                    "with ucsim"

TEST(CpuDifferential, RandomProgramsAgreeWithS51) {
    SKIP_WITHOUT_S51();
    for (const Failure &f : check_seeds(kFirstSeed, kPrograms, CheckOptions{}))
        ADD_FAILURE() << describe(f);
}

// The programs are worth comparing only if they run every opcode form; and
// a seed printed on failure must give the same program again.
TEST(CpuDifferential, ProgramsRunEveryOpcodeAndRepeatFromTheirSeed) {
    std::set<unsigned> ran;
    for (uint64_t seed = kFirstSeed; seed < kFirstSeed + kPrograms; ++seed) {
        const Image image = assemble(generate(seed));
        ASSERT_TRUE(image.ok) << "seed " << seed << ": " << image.error;
        ASSERT_EQ(image.code, assemble(generate(seed)).code) << "seed " << seed;
        auto cpu = std::make_unique<Cpu>();
        std::copy(image.code.begin(), image.code.end(), cpu->memory());
        cpu->reset();
        cpu->trace = [&](uint16_t pc) { ran.insert(cpu->memory()[pc]); };
        cpu->set_breakpoint(image.stop);
        cpu->run(kMaxCycles * kClocksPerCycle);
        ASSERT_EQ(cpu->pc(), image.stop) << "seed " << seed;
    }
    std::string missing;
    for (unsigned op = 0; op < 256; ++op)
        if (op != 0xA5 && !ran.count(op)) missing += " " + std::to_string(op);
    EXPECT_TRUE(missing.empty()) << "opcodes no program ran (decimal):" << missing;
}

// `vendbox cpu` runs the same programs to the same IRAM as the core in
// process and as s51.
TEST(CpuDifferential, VendboxCpuAgrees) {
#ifndef VENDBOX_PATH
    GTEST_SKIP() << "built without vendbox";
#else
    const bool s51 = ucsim_available();
    std::vector<Job> jobs;
    for (uint64_t seed = kFirstSeed; seed < kFirstSeed + 4; ++seed) {
        const Program p = generate(seed);
        jobs.push_back(Job{assemble(p), p.xram_page});
    }
    const std::vector<State> theirs = s51 ? run_ucsim(jobs) : std::vector<State>{};
    for (size_t k = 0; k < jobs.size(); ++k) {
        std::array<uint8_t, 256> iram{};
        std::string error;
        ASSERT_TRUE(run_vendbox(VENDBOX_PATH, jobs[k], &iram, &error)) << error;
        EXPECT_EQ(iram, run_core(jobs[k]).iram) << "seed " << kFirstSeed + k;
        if (s51) {
            ASSERT_TRUE(theirs[k].stopped) << theirs[k].note;
            EXPECT_EQ(iram, theirs[k].iram) << "seed " << kFirstSeed + k;
        }
    }
#endif
}

// The shrinker and the report, on a difference the programs otherwise
// avoid: s51 does not switch the register bank on SETB RS0, the chip (and
// the core) does.  Of the items around it only the one that matters stays.
TEST(CpuDifferential, ShrinkerKeepsOnlyWhatDiffers) {
    SKIP_WITHOUT_S51();
    Program p = generate(kFirstSeed);
    p.items.resize(std::min<size_t>(p.items.size(), 30));
    // Bank 0 by a byte write (both agree), then bank 1 by a bit write.
    Item bank{1000, false, "bank switch by a bit write", {}, {}};
    for (std::vector<uint8_t> b :
         {std::vector<uint8_t>{0x75, 0xD0, 0x00}, {0xF4}, {0xF4}, {0xD2, 0xD3}, {0x78, 0x5A}})
        bank.code.push_back(Insn{b, Insn::Fix::none, {}});
    p.items.insert(p.items.begin() + 10, bank);
    const Job job{assemble(p), p.xram_page};
    ASSERT_TRUE(job.image.ok) << job.image.error;
    const State theirs = run_ucsim({job})[0];
    ASSERT_TRUE(theirs.stopped) << theirs.note;
    if (compare(run_core(job), theirs).empty())
        GTEST_SKIP() << "this s51 switches banks on a bit write to PSW: nothing to shrink";

    const Program small = shrink(p);
    ASSERT_EQ(small.items.size(), 2u);  // the prologue and the SETB RS0 item
    EXPECT_EQ(small.items[1].id, 1000);
    Failure f;
    f.seed = p.seed;
    f.program = small;
    f.image = assemble(small);
    const Job small_job{f.image, p.xram_page};
    f.differences = compare(run_core(small_job), run_ucsim({small_job})[0]);
    const std::string text = describe(f);
    EXPECT_NE(text.find("SETB RS0"), std::string::npos) << text;
    EXPECT_NE(text.find("IRAM 0x08"), std::string::npos) << text;
}

}  // namespace
}  // namespace vendlink::sim::cpu_diff
