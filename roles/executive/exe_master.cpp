// CEXEMaster: start and end, the exports' side, the credit block and the
// exchange primitives (the offline gate, receive attempts, the echo wait).
// The cycle itself is in exe_master_cycle.cpp.
#include "roles/executive/exe_master.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "device/usb_device.h"
#include "engine/window_queue.h"

namespace vendlink {
namespace {

constexpr RoleLink kExeMasterLink{MODE_EXE_MASTER, true, 500};
// Each byte of a packet may take this long on the bus before its answer
// report is due (the answer budget is counted in these).
constexpr uint32_t kMsPerByte = 5;
// The box's answer timer runs out after 16.384 ms at the longest.
constexpr uint32_t kLongestByteWaitMs = 17;
constexpr uint32_t kEchoAttempts = 3;
constexpr auto kEchoRetryPause = std::chrono::milliseconds(5);

}  // namespace

CEXEMaster::CEXEMaster(const VMC_CONFIG &config)
    : Role(kExeMasterLink, config.nDevice),
      config_(config),
      link_timing_ms_(EffectiveLinkTiming(config.nLinkTiming)),
      receive_add_ms_(std::min(link_timing_ms_, kMaxLinkWaitMs)),
      byte_wait_ms_(std::min(link_timing_ms_, kLongestByteWaitMs)) {}

CEXEMaster::~CEXEMaster() = default;

uint32_t CEXEMaster::EffectiveLinkTiming(uint32_t configured) {
    return configured == 0 ? kDefaultLinkTimingMs : configured;
}

// ---- start and end -----------------------------------------------------------------

// Values above 16 give the timer value 0, the longest the box has.
uint32_t CEXEMaster::AnswerTimeoutMs() const { return link_timing_ms_; }

bool CEXEMaster::PrepareRole() {
    // Selecting the mode does not clear what the box still holds for the
    // pipe: a report or a stop echo that an earlier user of the pipe left
    // unread.  A stale echo would make our reader end this role at once, so
    // whatever waits is read and dropped before the reader starts (one
    // empty wait of the retrying handle, 100 ms, ends the look).
    CUSBDevice device;
    if (device.Open(place(), CUSBDevice::FILE_FLAG_OVERLAPPED)) {
        device.SetCancel([] { return true; });
        uint8_t stale[CUSBDevice::kPacketSize];
        uint32_t n = 0;
        for (int i = 0; i < 64 && device.BulkRead(data_pipe(), stale, &n); ++i) {
        }
        device.Close();
    }
    return SetTimer(kTimerIntervalMs);
}

int CEXEMaster::ExitInstance(int quit_code) {
    KillTimer();
    return Role::ExitInstance(quit_code);
}

void CEXEMaster::OnTimer() {
    // The thread delivers one tick at a time and never piles them up; the
    // busy flag still keeps a step from starting inside another.
    if (tick_busy_) return;
    tick_busy_ = true;
    in_step_.store(true);
    Step();
    in_step_.store(false);
    tick_busy_ = false;
    ticks_.fetch_add(1, std::memory_order_relaxed);
}

// ---- exports --------------------------------------------------------------------------

void CEXEMaster::Debug(VMC_DEBUG *out) const {
    out->nState = state_.load(std::memory_order_relaxed);
    out->nTicks = ticks_.load(std::memory_order_relaxed);
}

void CEXEMaster::SetCredit(uint32_t credit) {
    // The value first, then the flag that announces it.
    credit_.store(credit, std::memory_order_relaxed);
    credit_changed_.store(true, std::memory_order_release);
}

void CEXEMaster::RequestVend() { vend_requested_.store(true, std::memory_order_release); }

void CEXEMaster::SetExactChange(int32_t flag) {
    exact_change_.store(flag > 0, std::memory_order_release);
}

void CEXEMaster::RequestStop(std::chrono::milliseconds limit) {
    // Sequentially consistent with in_step_: either the step sees the flag
    // before it sends, or we see the step running and wait for its answer.
    stopping_.store(true);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (in_step_.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- the credit block -------------------------------------------------------------------

void CEXEMaster::BuildCreditBlock(uint32_t credit, uint32_t scale, uint32_t decimal_point,
                                  bool exact_change, uint8_t out[kCreditBlockSize]) {
    auto data = [](uint32_t nibble) { return static_cast<uint8_t>(0x20 | (nibble & 0x0F)); };
    out[0] = kBlockStart;
    out[1] = data(credit);
    out[2] = data(credit >> 4);
    out[3] = data(credit >> 8);
    out[4] = data(credit >> 12);
    out[5] = data(scale);
    out[6] = data(scale >> 4);
    // The position travels as one bit of a nibble, so 3 is the largest
    // that fits: 1 << 4 would make the character 0x30, a command byte
    // that breaks the block, and larger ones leave the Executive range.
    // Positions above 3 are sent as 3, the nearest the machine can show
    // (sending no bit at all would leave a block the machine cannot read).
    out[7] = data(1u << std::min<uint32_t>(decimal_point, 3));
    out[8] = data(exact_change ? 1 : 0);
    out[9] = kBlockEnd;
}

bool CEXEMaster::SendCreditBlock(uint32_t value) {
    uint8_t block[kCreditBlockSize];
    BuildCreditBlock(value, config_.nScaleFactor, config_.nDecimalPoint,
                     exact_change_.load(std::memory_order_acquire), block);
    if (!SendPacket(block, kCreditBlockSize)) return false;
    uint8_t answer = 0;
    if (!EchoWait(&answer)) return false;
    PostEvent(EXE_MASTER_EV_CREDIT_SENT, value);
    return true;
}

// ---- exchanges -----------------------------------------------------------------------

bool CEXEMaster::SendPacket(const uint8_t *bytes, uint32_t length) {
    if (length == 0 || length > Mailbox::kCapacity || Stopping()) return false;
    // Offline, ten packets are dropped for every one that goes out, so a
    // machine that is switched off costs the bus little.
    if (failures_.load(std::memory_order_relaxed) == kOffline) {
        if (skips_ < kSkipLimit) {
            ++skips_;
            return false;
        }
        skips_ = 0;
    }
    // Whatever still waits came after its exchange was given up and cannot
    // answer this packet.  A late PRICE answer is still the customer's
    // selection, which the machine gives only once: it is taken as the
    // answer it is, and the packet it would have made needless is not sent.
    uint8_t late[Mailbox::kCapacity];
    bool placed = false;
    for (uint32_t n; (n = TakeIncoming(late)) != 0;)
        placed = PlaceLateReport(late, n) || placed;
    if (placed) return false;
    StoreOutgoing(bytes, length);
    expected_echo_ = bytes[0];
    // Every byte gets its bus time and, but for the last (whose wait the
    // receive attempt adds), the time the box waits for its answer: a
    // ten-byte block needs about 50 ms on the bus with a prompt machine,
    // more with a slower one.
    budget_ms_ = kMsPerByte * length + byte_wait_ms_ * (length - 1);
    return true;
}

bool CEXEMaster::ReceiveAttempt() {
    budget_ms_ += receive_add_ms_;
    for (;;) {
        const uint32_t n = TakeIncoming(received_);
        if (n != 0) {
            budget_ms_ = 0;
            if (n == 1 && received_[0] == LINK_NO_ANSWER_EXE) {
                received_length_ = 0;
                return false;
            }
            received_length_ = n;
            return true;
        }
        if (budget_ms_ == 0) {
            budget_ms_ = 0;
            received_length_ = 0;
            return false;
        }
        // One millisecond at most; a packet that is stored ends it early.
        incoming_.wait(std::chrono::milliseconds(1));
        --budget_ms_;
    }
}

bool CEXEMaster::PlaceLateReport(const uint8_t *report, uint32_t length) {
    // Only while a selection is still asked for: once the cycle has moved
    // on, a price report belongs to an inquiry nobody waits for any more.
    if (length != 2 || report[1] != kPriceInquiry ||
        state_.load(std::memory_order_relaxed) != kAskingSelection)
        return false;
    failures_.store(0, std::memory_order_relaxed);
    TakePriceAnswer(report[0]);
    return true;
}

void CEXEMaster::CountFailedExchange() {
    // Once offline the role stays offline until a message arrives: a
    // further failure neither brings it back nor resets the cycle again.
    const int32_t f = failures_.load(std::memory_order_relaxed);
    if (f == kOffline) return;
    if (f < kFailureLimit) {
        failures_.store(f + 1, std::memory_order_relaxed);
        return;
    }
    failures_.store(kOffline, std::memory_order_relaxed);
    ResetCycle();
}

bool CEXEMaster::EchoWait(uint8_t *answer) {
    for (uint32_t attempt = 1;; ++attempt) {
        if (!ReceiveAttempt()) {
            CountFailedExchange();
            return false;
        }
        // Any message shows that the box and the machine are there.
        failures_.store(0, std::memory_order_relaxed);
        if (received_length_ != 2) return false;
        if (received_[1] == expected_echo_) {
            *answer = received_[0];
            return true;
        }
        // The report of an earlier packet: ours may still come.
        if (attempt == kEchoAttempts) return false;
        std::this_thread::sleep_for(kEchoRetryPause);
    }
}

bool CEXEMaster::Inquire(uint8_t command, uint8_t *answer) {
    return SendPacket(&command, 1) && EchoWait(answer);
}

void CEXEMaster::PostEvent(uint32_t code, uint32_t lparam) {
    if (config_.hWnd != 0) windows::post(config_.hWnd, WM_EXE_MASTER_EVENT, code, lparam);
}

}  // namespace vendlink
