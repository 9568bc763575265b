#include "tools/role_session.h"

#include <cinttypes>
#include <cstdio>

#include "tools/box_check.h"
#include "tools/commands.h"
#include "vendlink.h"

namespace vendlink::tools {
namespace {

// How often the loop looks whether the box is still there: listing USB
// devices is cheap, but not free.
constexpr auto kPresenceCheck = std::chrono::milliseconds(500);
constexpr auto kKeyWait = std::chrono::milliseconds(50);

}  // namespace

RoleSession::RoleSession(Spec spec, sim::MachineOptions machine)
    : spec_(spec), machine_(std::move(machine)) {}

RoleSession::~RoleSession() {
    // The emulation (its box and peers) goes before the terminal is put back.
    emulation_.reset();
}

int RoleSession::parse(int argc, char **argv, const OwnOption &own) {
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            spec_.usage();
            return kExitOk;
        }
        if (arg == "--emulate") {
            emulate_ = true;
            continue;
        }
        if (arg == "--trace") {
            machine_.trace = true;
            continue;
        }
        if (arg == "--index" && has_value && parse_u32(argv[i + 1], &index_)) {
            ++i;
            continue;
        }
        if (spec_.mdb && arg == "--quiet-polls") {
            quiet_polls_ = true;
            continue;
        }
        if (spec_.mdb && arg == "--pcap" && has_value) {
            machine_.pcap = argv[++i];
            continue;
        }
        if (!spec_.mdb && arg == "--pcap") {
            std::fprintf(stderr,
                         "vendlink %s: --pcap records MDB traffic; an Executive bus has none "
                         "(use --trace)\n",
                         spec_.name);
            return kExitUsage;
        }
        if (own) {
            const int taken = own(argc, argv, i);
            if (taken > 0) continue;
            if (taken < 0) return kExitUsage;
        }
        std::fprintf(stderr, "vendlink %s: unknown, incomplete or wrong option '%s'\n", spec_.name,
                     arg.c_str());
        spec_.usage();
        return kExitUsage;
    }
    if (!emulate_ && (machine_.trace || !machine_.pcap.empty())) {
        std::fprintf(stderr,
                     "vendlink %s: --trace and --pcap need --emulate (on hardware the box does "
                     "not pass the raw bus to the host)\n",
                     spec_.name);
        return kExitUsage;
    }
    return -1;
}

int RoleSession::start() {
    // The terminal first: its signal mask must be in place before any
    // thread (box, role) starts.
    term_ = std::make_unique<Terminal>();
    filter_ = std::make_unique<PollFilter>(quiet_polls_);
    if (emulate_) {
        emulation_ = std::make_unique<Emulation>(machine_);
        if (!emulation_->error().empty()) {
            std::fprintf(stderr, "vendlink %s: %s\n", spec_.name, emulation_->error().c_str());
            return kExitFailed;
        }
        index_ = 0;
        line(std::string("emulated box with ") + spec_.emulated_what);
    }
    if (const int code = check_box(spec_.name, index_)) return code;

    line("loading the firmware into box " + std::to_string(index_) + " ...");
    bool reported = false;
    const bool loaded = download_with_progress(index_, 25, "  ", &reported);
    if (!loaded) {
        const uint32_t error = EngineGetLastError();
        if (const int code = check_box(spec_.name, index_)) return code;
        std::fprintf(stderr,
                     "vendlink %s: the firmware does not answer on box %u (error 0x%08" PRIX32
                     "); unplug the box, plug it in again and retry\n",
                     spec_.name, index_, error);
        return kExitNoFirmware;
    }
    line(reported ? "firmware running" : "firmware already running");
    remember_box(index_);
    next_presence_check_ = std::chrono::steady_clock::now() + kPresenceCheck;
    return kExitOk;
}

int RoleSession::next_key() {
    const int key = term_->key(kKeyWait);
    if (key == Terminal::kEnd || key == 'q' || key == 'Q' || key == 27) return Terminal::kEnd;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_presence_check_) {
        next_presence_check_ = now + kPresenceCheck;
        if (!box_still_there(index_)) {
            gone_ = true;
            std::fprintf(stderr, "vendlink %s: the box at interface index %u went away\n",
                         spec_.name, index_);
            return Terminal::kEnd;
        }
    }
    return key;
}

void RoleSession::show_trace() {
    if (!emulation_) return;
    for (const sim::TraceLine &l : emulation_->machine().take_trace())
        for (const std::string &text : filter_->pass(sim::format_trace_line(l))) line(text);
}

int RoleSession::finish(const std::string &stopped) {
    line(stopped);
    if (gone_) return kExitBoxGone;
    if (emulation_ && !emulation_->machine().pcap_error().empty()) {
        std::fprintf(stderr, "vendlink %s: capture: %s\n", spec_.name,
                     emulation_->machine().pcap_error().c_str());
        return kExitFailed;
    }
    return kExitOk;
}

int RoleSession::failure(const char *what) {
    const uint32_t error = EngineGetLastError();
    if (const int code = check_box(spec_.name, index_)) return code;
    std::fprintf(stderr, "vendlink %s: %s failed (error 0x%08" PRIX32 ")\n", spec_.name, what,
                 error);
    return kExitFailed;
}

}  // namespace vendlink::tools
