// The shared MDB master under seeded random sequences of Create and
// Destroy of its three families, on two interface indexes, from two client
// processes that share one atom table.  After every step the atom counts,
// the results and the running threads are checked against a model of what
// a client relies on:
//  - a Create that reports success gets its device polled within a bound;
//  - a Create on another box than the process's running master, or on an
//    interface another process holds, is refused and changes nothing;
//  - a Destroy gives back exactly its own Create's count, and returns
//    within its bound;
//  - once a process has destroyed every family, it holds no count and runs
//    no role thread.
// VENDLINK_LIFECYCLE_STEPS sets the length (default 40), VENDLINK_SEED the
// seed (default: from the clock); a failure prints both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/atom_names.h"
#include "lifecycle/master_driver_client.h"
#include "engine/global_atom.h"
#include "support/own_atom_table.h"
#include "vendlink.h"

namespace vendlink {
namespace {

struct Reference {
    char family;
    uint32_t index;
};

// What one process holds, as the model sees it.
struct Client {
    std::vector<Reference> refs;
    int baseline_threads = 0;
};

uint32_t env_or(const char *name, uint32_t fallback) {
    const char *v = std::getenv(name);
    return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
}

TEST(MasterLifecycle, RandomCreatesAndDestroysAcrossTwoProcessesAndTwoBoxes) {
    const uint32_t seed = env_or(
        "VENDLINK_SEED", static_cast<uint32_t>(
                             std::chrono::steady_clock::now().time_since_epoch().count()));
    const uint32_t steps = env_or("VENDLINK_LIFECYCLE_STEPS", 40);
    const test::OwnAtomTable own_table("vendlink-lifecycle-test-");
    const std::string &table = own_table.name();
    std::printf("lifecycle: seed %u, %u steps\n", seed, steps);
    std::mt19937 random(seed);
    std::ostringstream trace;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (VENDLINK_SEED=" + std::to_string(seed) +
                 " repeats this run)");

    MasterDriver drivers[2] = {MasterDriver(table), MasterDriver(table)};
    Client clients[2];
    for (int p = 0; p < 2; ++p) {
        ASSERT_TRUE(drivers[p].ok());
        clients[p].baseline_threads = static_cast<int>(drivers[p].ask("threads").at(0));
    }
    const char families[3] = {'r', 'c', 'b'};
    auto count_of = [&](uint32_t index) {
        uint32_t n = 0;
        for (const Client &c : clients)
            for (const Reference &r : c.refs) n += r.index == index;
        return n;
    };

    for (uint32_t step = 0; step < steps; ++step) {
        const int p = static_cast<int>(random() % 2);
        Client &me = clients[p];
        Client &other = clients[1 - p];
        const char family = families[random() % 3];
        // Creates a little more often than Destroys, so that several
        // families pile up.
        const bool create = random() % 5 < 3;
        if (create) {
            const uint32_t index = random() % 2;
            trace << step << ": process " << p << " create " << family << " " << index << "\n";
            const auto r = drivers[p].ask("create " + std::string(1, family) + " " +
                                          std::to_string(index));
            ASSERT_EQ(r.size(), 2u) << trace.str();
            uint32_t expected_error = 0;
            if (!me.refs.empty() && me.refs[0].index != index)
                expected_error = ENGINE_ERROR_OTHER_BOX;
            else if (me.refs.empty() && count_of(index) != 0)
                expected_error = ENGINE_ERROR_BUSY;
            if (expected_error) {
                EXPECT_EQ(r[0], 0) << trace.str();
                EXPECT_EQ(r[1], expected_error) << trace.str();
            } else {
                ASSERT_EQ(r[0], 1) << trace.str();
                me.refs.push_back({family, index});
                const auto polled = drivers[p].ask("polled " + std::string(1, family) + " " +
                                                   std::to_string(index));
                EXPECT_EQ(polled.at(0), 1) << "a created family is not polled\n" << trace.str();
            }
        } else {
            trace << step << ": process " << p << " destroy " << family << "\n";
            const auto r = drivers[p].ask("destroy " + std::string(1, family));
            ASSERT_EQ(r.size(), 3u) << trace.str();
            trace << "   (" << r[2] << " ms)\n";
            // Destroy waits for the role thread at most 5 s; a little more
            // for its stop sequence.
            EXPECT_LT(r[2], 12000) << "a Destroy that hangs\n" << trace.str();
            auto it = me.refs.end();
            for (auto i = me.refs.begin(); i != me.refs.end(); ++i)
                if (i->family == family) it = i;
            if (it == me.refs.end()) {
                EXPECT_EQ(r[0], 0) << trace.str();
                EXPECT_EQ(r[1], ENGINE_ERROR_NOT_CREATED) << trace.str();
            } else {
                EXPECT_EQ(r[0], 1) << trace.str();
                me.refs.erase(it);
            }
        }
        for (uint32_t index = 0; index < 2; ++index)
            EXPECT_EQ(atoms::count(master_atom_name(index)), count_of(index))
                << "interface " << index << "\n" << trace.str();
        // A process with nothing created runs no role thread (the last
        // workers may take a moment to leave after Destroy has returned,
        // longer on a loaded machine: the bound is generous).
        if (me.refs.empty()) {
            long long threads = 0;
            for (int i = 0; i < 1000; ++i) {
                threads = drivers[p].ask("threads").at(0);
                if (threads <= me.baseline_threads) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_LE(threads, me.baseline_threads)
                << "role threads left:" << drivers[p].ask_text("thread-states") << trace.str();
        }
        (void)other;
        if (HasFailure()) break;
    }
    // Everything destroyed at the end: no count is left on either interface.
    for (int p = 0; p < 2; ++p) {
        while (!clients[p].refs.empty()) {
            const char family = clients[p].refs.back().family;
            EXPECT_EQ(drivers[p].ask("destroy " + std::string(1, family)).at(0), 1);
            clients[p].refs.pop_back();
        }
    }
    EXPECT_EQ(atoms::count(master_atom_name(0)), 0u);
    EXPECT_EQ(atoms::count(master_atom_name(1)), 0u);
}

}  // namespace
}  // namespace vendlink
