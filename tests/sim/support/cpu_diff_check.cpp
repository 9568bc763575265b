/*
 * Runs each generated 8051 program in the core and in s51 and reports where their end states part.
 * check_seeds generates a batch of programs from consecutive seeds and assembles each into a Job.
 * It hands the whole batch to one run_ucsim call, runs each job in run_core, and lets compare list
 * every differing register, IRAM byte and XDATA page byte. When shrinking is on and s51 finished,
 * shrink removes runs of non-fixed items, each round again as one s51 batch. describe then prints
 * the differences, a hex dump and a listing.
 */
#include "cpu_diff_check.h"

#include <algorithm>
#include <cstdio>

namespace vendlink::sim::cpu_diff {

namespace {

// A failed layout still yields a Job, so callers must check image.ok before running it.
Job job_of(const Program &p) { return Job{assemble(p), p.xram_page}; }

// A candidate of the shrinker still fails when s51 ran it to the end and
// the states differ.  (A candidate that s51 never finishes is not taken: it
// would take every later program of its batch down with it.)
bool still_differs(const State &ours, const State &theirs) {
    return theirs.stopped && !compare(ours, theirs).empty();
}

std::string hex2(int v) {
    // A negative value marks a side with no result, as compare's -1 does, and prints as a
    // placeholder.
    if (v < 0) return "--";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(v));
    return buf;
}

}  // namespace

std::vector<Difference> compare(const State &ours, const State &theirs) {
    std::vector<Difference> d;
    if (!ours.stopped) d.push_back({"the core stopped elsewhere, PC", ours.pc, -1});
    // An unstopped s51 run returns at once with its note, since there is no end state to compare
    // against; an unstopped core still lets the comparison go on.
    if (!theirs.stopped) {
        d.push_back({theirs.note, -1, -1});
        return d;
    }
    if (ours.pc != theirs.pc) d.push_back({"stop address", ours.pc, theirs.pc});
    // Pointers to members let one loop compare all eight byte registers, so a new State register
    // needs only a row here.
    const struct {
        const char *name;
        uint8_t State::*field;
    } kRegs[] = {{"A", &State::a},       {"B", &State::b},      {"PSW", &State::psw},
                 {"SP", &State::sp},     {"DPL", &State::dpl},  {"DPH", &State::dph},
                 {"DPL1", &State::dpl1}, {"DPH1", &State::dph1}};
    for (const auto &r : kRegs)
        if (ours.*r.field != theirs.*r.field) d.push_back({r.name, ours.*r.field, theirs.*r.field});
    // The buffer is reused for each entry; Difference::what is a std::string, so each push_back
    // keeps its own text.
    char name[32];
    for (unsigned i = 0; i < 256; ++i) {
        if (ours.iram[i] != theirs.iram[i]) {
            std::snprintf(name, sizeof name, "IRAM 0x%02X", i);
            d.push_back({name, ours.iram[i], theirs.iram[i]});
        }
    }
    for (unsigned i = 0; i < 256; ++i) {
        if (ours.xram[i] != theirs.xram[i]) {
            std::snprintf(name, sizeof name, "XDATA page byte 0x%02X", i);
            d.push_back({name, ours.xram[i], theirs.xram[i]});
        }
    }
    return d;
}

Program shrink(const Program &program) {
    Program current = program;
    auto removable = [](const Program &p) {
        return static_cast<size_t>(
            std::count_if(p.items.begin(), p.items.end(), [](const Item &i) { return !i.fixed; }));
    };
    // Starts by cutting half the removable items at once; e.g. 9 removable items give chunks of 4,
    // then 2, then 1 as rounds find nothing.
    size_t chunk = std::max<size_t>(1, removable(current) / 2);
    while (removable(current) > 0) {
        // Every way to remove `chunk` neighbouring items, run as one batch.
        std::vector<Program> candidates;
        std::vector<Job> jobs;
        // Ranges start after a fixed first item, so the prologue is never erased.
        const size_t first = current.items[0].fixed ? 1 : 0;
        for (size_t at = first; at < current.items.size(); at += chunk) {
            Program c = current;
            c.items.erase(c.items.begin() + static_cast<std::ptrdiff_t>(at),
                          c.items.begin() +
                              static_cast<std::ptrdiff_t>(std::min(at + chunk, c.items.size())));
            Job job = job_of(c);
            // Candidates that do not lay out are dropped before the batch, keeping candidates,
            // jobs and theirs index-aligned.
            if (!job.image.ok) continue;
            candidates.push_back(std::move(c));
            jobs.push_back(std::move(job));
        }
        const std::vector<State> theirs = run_ucsim(jobs);
        bool found = false;
        // Takes the first candidate in order that still differs; the core runs only up to that
        // hit, while s51 has already run the whole batch.
        for (size_t k = 0; k < jobs.size() && !found; ++k) {
            if (still_differs(run_core(jobs[k]), theirs[k])) {
                current = std::move(candidates[k]);
                found = true;
            }
        }
        if (!found) {
            // Stops once no single-item removal that lays out still differs.
            if (chunk == 1) break;
            chunk /= 2;
        }
        // After a success the chunk size is kept, capped by what remains, and tried again on the
        // smaller program.
        chunk = std::max<size_t>(1, std::min(chunk, removable(current)));
    }
    return current;
}

std::vector<Failure> check_seeds(uint64_t first, uint64_t count, const CheckOptions &options) {
    std::vector<Failure> failures;
    // One run_ucsim call per batch; e.g. count 450 with batch 200 gives batches of 200, 200 and
    // 50.
    for (uint64_t start = 0; start < count; start += options.batch) {
        const uint64_t n = std::min<uint64_t>(options.batch, count - start);
        std::vector<Program> programs;
        std::vector<Job> jobs;
        for (uint64_t k = 0; k < n; ++k) {
            programs.push_back(generate(first + start + k, options.generator));
            jobs.push_back(job_of(programs.back()));
        }
        const std::vector<State> theirs = run_ucsim(jobs);
        for (size_t k = 0; k < jobs.size(); ++k) {
            Failure f;
            f.seed = programs[k].seed;
            // A layout failure gets a note and no core run; its entry in theirs is never read.
            if (!jobs[k].image.ok) {
                f.note = "the generated program does not lay out: " + jobs[k].image.error;
                failures.push_back(std::move(f));
                continue;
            }
            const State ours = run_core(jobs[k]);
            f.differences = compare(ours, theirs[k]);
            if (f.differences.empty()) continue;
            f.program = programs[k];
            // Only failures where s51 reached the end are shrunk, the same rule the shrinker
            // applies to its candidates.
            if (options.shrink && still_differs(ours, theirs[k])) {
                f.program = shrink(programs[k]);
                const Job shrunk = job_of(f.program);
                // The differences are recomputed on the shrunk program with a single-job s51 run,
                // so they match the program reported.
                f.differences = compare(run_core(shrunk), run_ucsim({shrunk})[0]);
            }
            // Reassembled from the final program so the dump and listing show what was reported.
            f.image = assemble(f.program);
            failures.push_back(std::move(f));
        }
    }
    return failures;
}

std::string describe(const Failure &f) {
    std::string out = "seed " + std::to_string(f.seed);
    if (!f.note.empty()) return out + ": " + f.note + "\n";
    // The count leaves out item 0, the prologue.
    out += ": the core and s51 differ (" + std::to_string(f.program.items.size() - 1) +
           " items after the prologue)\n";
    out += "  what                 core  s51\n";
    char line[96];
    for (const Difference &d : f.differences) {
        // Stop-address and core-stop rows hold 16-bit PCs and print four hex digits; a theirs of
        // -1 prints as a placeholder.
        const bool wide = d.what == "stop address" || d.what.rfind("the core", 0) == 0;
        if (wide)
            std::snprintf(line, sizeof line, "  %-20s %04X  %s\n", d.what.c_str(),
                          static_cast<unsigned>(d.ours),
                          d.theirs < 0 ? "--" : hex2(d.theirs).c_str());
        else
            std::snprintf(line, sizeof line, "  %-20s %s    %s\n", d.what.c_str(),
                          hex2(d.ours).c_str(), hex2(d.theirs).c_str());
        out += line;
    }
    if (!f.image.ok) return out;
    std::snprintf(line, sizeof line, "body (0000-%04X):", f.image.stop + 1);
    out += line;
    // Dumps bytes 0 through stop+1 inclusive, 32 per line; e.g. stop 0x003E prints 0x40 bytes.
    for (unsigned a = 0; a < f.image.stop + 2u; ++a) {
        std::snprintf(line, sizeof line, "%s%02X", a % 32 == 0 ? "\n  " : " ", f.image.code[a]);
        out += line;
    }
    out += "\nlisting:\n" + listing(f.program, f.image);
    return out;
}

}  // namespace vendlink::sim::cpu_diff
