// The books of the whole-machine conservation check: what the client did
// through the exports on one side, what the controller heard on the other,
// and the rules that must hold between them.  Each ledger records
// violations as text; the test fails on the first and prints the trace.
//
// Some client actions may void what went before, as documented: a
// MasterAcceptorReset or a Destroy drops the coins not yet reported, and a
// controller that resets the reader (or is reset, or takes it offline)
// forgets the answers it had not heard.  Those entries are marked
// voided: they may arrive (once) or not at all, never twice.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <deque>
#include <string>
#include <vector>

namespace vendlink::sim::test {

// A number from the environment, or `otherwise` when unset or empty.
inline uint64_t env_number(const char *name, uint64_t otherwise) {
    const char *s = std::getenv(name);
    return s && *s ? std::strtoull(s, nullptr, 0) : otherwise;
}

// A scenario's seed (VENDLINK_SEED, else drawn) and emulated length
// (VENDLINK_CONSERVATION_SECONDS, else 20), printed first so that any run
// can be repeated.
struct ScenarioRun {
    uint64_t seed = 0;
    uint64_t seconds = 0;
};
inline ScenarioRun scenario_run(const char *label) {
    ScenarioRun r;
    r.seed = env_number("VENDLINK_SEED", std::random_device{}());
    r.seconds = env_number("VENDLINK_CONSERVATION_SECONDS", 20);
    std::printf("%s: seed %llu, %llu emulated seconds (VENDLINK_SEED to repeat)\n", label,
                static_cast<unsigned long long>(r.seed), static_cast<unsigned long long>(r.seconds));
    std::fflush(stdout);
    return r;
}

// Coins deposited by the client, against coins the controller credited,
// counted per coin type: never more credited than deposited, and every
// coin not voided credited by the end.  (The controller hears only the
// type, and a voided coin may or may not come: a credit is set against a
// coin that must come first, so a check never fails wrongly; at worst a
// voided coin that came hides one lost beside it.)
class CoinLedger {
public:
    void deposited(uint8_t type) { ++owed_[type & 15]; }
    // Reset or Destroy: coins still waiting may be dropped.
    void void_waiting() {
        for (size_t t = 0; t < 16; ++t) {
            maybe_[t] += owed_[t];
            owed_[t] = 0;
        }
    }
    // A coin the controller credited.
    void credited(uint8_t type, std::vector<std::string> *violations) {
        ++credited_;
        const size_t t = type & 15;
        if (owed_[t] > 0) {
            --owed_[t];
        } else if (maybe_[t] > 0) {
            --maybe_[t];
        } else {
            violations->push_back("the controller credited a coin of type " + std::to_string(type) +
                                  " that no deposit waits for (doubled or invented)");
        }
    }
    // Coins that must still come.
    uint64_t owed() const {
        uint64_t n = 0;
        for (uint64_t o : owed_) n += o;
        return n;
    }
    uint64_t credited_count() const { return credited_; }

private:
    std::array<uint64_t, 16> owed_{}, maybe_{};
    uint64_t credited_ = 0;
};

// Answers the client gave (approvals, denials) against those the controller
// heard: never more heard than given, and each given one heard unless
// voided (set against those that must come first, as coins are).
class AnswerLedger {
public:
    explicit AnswerLedger(std::string what) : what_(std::move(what)) {}
    void given() { ++owed_; }
    void void_waiting() {
        droppable_ += owed_;
        owed_ = 0;
    }
    void heard(std::vector<std::string> *violations) {
        ++heard_;
        if (owed_ > 0) {
            --owed_;
        } else if (droppable_ > 0) {
            --droppable_;
        } else {
            violations->push_back("the controller heard a " + what_ + " the client never gave");
        }
    }
    uint64_t owed() const { return owed_; }
    uint64_t heard_count() const { return heard_; }

private:
    std::string what_;
    uint64_t owed_ = 0, droppable_ = 0, heard_ = 0;
};

// Sessions as the controller saw them: one END SESSION per session.  After
// a reset of the reader (or of the controller's view of it) one stale END
// SESSION may still come from before it.
class SessionWatch {
public:
    void begun() {
        open_ = true;
        ++sessions_;
    }
    void ended(std::vector<std::string> *violations) {
        if (open_) {
            open_ = false;
        } else if (stale_ok_) {
            stale_ok_ = false;
        } else {
            violations->push_back("a session ended twice (END SESSION with no session open)");
        }
    }
    void reader_reset() {
        open_ = false;
        stale_ok_ = true;
    }
    uint64_t sessions() const { return sessions_; }

private:
    bool open_ = false;
    bool stale_ok_ = false;
    uint64_t sessions_ = 0;
};

// The actions taken, with the bus time, for the failure report.
class ActionTrace {
public:
    void add(uint64_t clock_ms, std::string what) {
        lines_.push_back(std::to_string(clock_ms) + " ms  " + std::move(what));
        if (lines_.size() > kKept) lines_.pop_front();
    }
    std::string text() const {
        std::string out;
        for (const std::string &l : lines_) out += l + "\n";
        return out;
    }

private:
    static constexpr size_t kKept = 400;
    std::deque<std::string> lines_;
};

}  // namespace vendlink::sim::test
