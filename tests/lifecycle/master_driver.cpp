// One client process of the shared MDB master, driven line by line on its
// standard input by the randomized lifecycle test (which runs two of them
// against one atom table).  Its boxes are scripted doubles answering as the
// firmware does, with silent peripherals: every command the master sends
// is counted per box and address.
//
//   create FAMILY INDEX  -> "R result error"
//   destroy FAMILY       -> "R result error milliseconds"
//   polled FAMILY INDEX  -> "P 1" when a command to the family's device
//                           reaches box INDEX within 5 s, else "P 0"
//   boxes                -> "B count" (the boxes this process sees)
//   threads              -> "T count" (the library's role threads)
//   thread-states        -> "S name/state/wait ..." for each thread but
//                           the main one (what a leftover thread waits in)
// FAMILY is r (reader), c (changer) or b (bill validator).
//
// Arguments: the atom table's name, and optionally a vendbox runtime
// folder whose boxes it uses instead of scripted ones.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "device/socket_backend.h"
#include "device/usb_registry.h"
#include "engine/global_atom.h"
#include "support/scripted_usb.h"
#include "vendlink.h"

using namespace vendlink;
using namespace vendlink::test;
using Clock = std::chrono::steady_clock;

namespace {

uint8_t address_of(char family) {
    return family == 'r' ? 0x10 : family == 'c' ? 0x08 : 0x30;
}

size_t commands_to(ScriptedBox &box, uint8_t address) {
    size_t n = 0;
    for (const Bytes &c : box.writes(0x07))
        if (c.size() > 1 && (c[0] & 0xF8) == address) ++n;
    return n;
}

std::string read_line(const std::string &path) {
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, f)) text = buffer;
        std::fclose(f);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "?" : text;
}

// Calls `visit` with the /proc folder of every thread but the main one.
template <typename Visit>
void for_each_other_thread(Visit visit) {
    const std::string self = std::to_string(getpid());
    if (DIR *d = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.' && self != e->d_name)
                visit(std::string("/proc/self/task/") + e->d_name);
        closedir(d);
    }
}

// The library's role threads (named "vendlink-..."), not every thread of
// the process: a sanitizer's runtime starts threads of its own, later than
// the baseline is taken.
int thread_count() {
    int n = 0;
    for_each_other_thread([&](const std::string &task) {
        n += read_line(task + "/comm").rfind("vendlink-", 0) == 0;
    });
    return n;
}

// Name, scheduler state and kernel wait channel of every thread but the
// main one.
std::string thread_states() {
    std::string out;
    for_each_other_thread([&](const std::string &task) {
        const std::string stat = read_line(task + "/stat");
        // The state is the field after the parenthesised name.
        const size_t close = stat.rfind(')');
        const std::string state =
            close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
        out += " " + read_line(task + "/comm") + "/" + state + "/" + read_line(task + "/wchan");
    });
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) return 2;
    atoms::set_table_name_for_testing(argv[1]);
    // With a second argument: the boxes a vendbox serves in that folder
    // (then "polled" is not available), else two scripted boxes.
    auto backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<ScriptedBox> boxes[2];
    std::unique_ptr<BackendScope> scope;
    if (argc == 3) {
        usb::set_runtime_dir_for_testing(argv[2]);
        usb::install_default_backends();
    } else {
        for (auto &box : boxes) {
            box = backend->add_box(0x1002);
            install_firmware_model(*box, true);
        }
        scope = std::make_unique<BackendScope>(backend);
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        char family = 0;
        uint32_t index = 0;
        in >> op;
        if (op == "create" && in >> family >> index) {
            MDB_MASTER_CONFIG c{};
            c.nDevice = index;
            c.nPollInterval = 5;
            EngineSetLastError(0);
            const uint32_t r = family == 'r'   ? ReaderCreate(&c)
                               : family == 'c' ? AcceptorCreate(&c)
                                               : BillCreate(&c);
            std::printf("R %u %u\n", r, EngineGetLastError());
        } else if (op == "destroy" && in >> family) {
            EngineSetLastError(0);
            const auto start = Clock::now();
            const uint32_t r = family == 'r'   ? ReaderDestroy()
                               : family == 'c' ? AcceptorDestroy()
                                               : BillDestroy();
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            std::printf("R %u %u %lld\n", r, EngineGetLastError(),
                        static_cast<long long>(ms.count()));
        } else if (op == "polled" && in >> family >> index && index < 2 && boxes[index]) {
            ScriptedBox &box = *boxes[index];
            box.clear_records();
            const auto end = Clock::now() + std::chrono::seconds(5);
            bool polled = false;
            while (!polled && Clock::now() < end) {
                polled = commands_to(box, address_of(family)) > 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            std::printf("P %d\n", polled ? 1 : 0);
        } else if (op == "boxes") {
            std::printf("B %zu\n", usb::list_boxes().size());
        } else if (op == "thread-states") {
            std::printf("S%s\n", thread_states().c_str());
        } else if (op == "threads") {
            std::printf("T %d\n", thread_count());
        } else {
            std::printf("? %s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
