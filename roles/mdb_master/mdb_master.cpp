#include "roles/mdb_master/mdb_master.h"

#include <chrono>
#include <thread>

#include "device/link_protocol.h"
#include "engine/window_queue.h"

namespace vendlink {
namespace {

constexpr RoleLink kMasterLink{MODE_MDB_MASTER, true, 500};
// However the waits go, an exchange is given up this long after its
// answer wait began, plus the time the bus needs to carry the command and
// the longest answer (36 characters of 1.146 ms at 9600 baud): a long
// command and its long answer (EXPANSION REQUEST ID: 32 characters out, 34
// back, about 76 ms) could never complete within 50 ms, and the late
// answer would then be taken for the answer to the next command.
constexpr auto kAnswerDeadline = std::chrono::milliseconds(50);
constexpr auto kCharacterTime = std::chrono::microseconds(1146);
constexpr uint32_t kLongestAnswer = 36;

}  // namespace

CMDBMaster::CMDBMaster(uint32_t interface_index)
    : Role(kMasterLink, interface_index),
      reader_(*this),
      changer_(*this),
      bill_(*this) {}

CMDBMaster::~CMDBMaster() = default;

// ---- families ---------------------------------------------------------------------

void CMDBMaster::Attach(MasterFamily family, const MDB_MASTER_CONFIG &config) {
    MDB_MASTER_CONFIG c = config;
    if (c.nAnswerTimeout == 0) c.nAnswerTimeout = 5;
    if (c.nPollInterval == 0) c.nPollInterval = 100;
    if (c.nRetryPeriod == 0) c.nRetryPeriod = 10;
    if (c.nFailLimit == 0) c.nFailLimit = 10;
    if (family == MasterFamily::reader) {
        if (c.nReserved == 0) c.nReserved = 1;
        if (c.nMinPrice == 0) c.nMinPrice = 0xFFFF;
    }
    {
        std::lock_guard lock(config_mutex_);
        config_ = c;
        links_[index(family)].Init(c.nFailLimit, c.nRetryPeriod);
    }
    in_use_[index(family)].store(true, std::memory_order_release);
}

void CMDBMaster::Detach(MasterFamily family) {
    in_use_[index(family)].store(false, std::memory_order_release);
}

bool CMDBMaster::InUse(MasterFamily family) const {
    return in_use_[index(family)].load(std::memory_order_acquire);
}

MDB_MASTER_CONFIG CMDBMaster::Config() const {
    std::lock_guard lock(config_mutex_);
    return config_;
}

LinkState CMDBMaster::link(MasterFamily family) const {
    std::lock_guard lock(config_mutex_);
    return links_[index(family)];
}

// ---- start and end ------------------------------------------------------------------

uint32_t CMDBMaster::AnswerTimeoutMs() const { return Config().nAnswerTimeout; }

bool CMDBMaster::PrepareRole() {
    // Whatever a previous user of the pipe left behind is read and dropped
    // (the workers do not run yet, so this is a pause of one answer wait).
    uint8_t stale[kMdbFrameSize];
    uint32_t n = 0;
    while (WaitPacket(stale, &n)) {
    }
    return SetTimer(Config().nPollInterval);
}

int CMDBMaster::ExitInstance(int quit_code) {
    KillTimer();
    return Role::ExitInstance(quit_code);
}

// ---- the cycle ----------------------------------------------------------------------

void CMDBMaster::OnPollTimer() {
    if (cycle_busy_) return;
    cycle_busy_ = true;
    // A present reader that the client has neither enabled nor disabled
    // holds the others back; so does a present changer that is not ready.
    auto held = [this](MasterFamily f, bool ready) {
        return link(f).IsOnline() && !ready;
    };
    if (InUse(MasterFamily::reader)) {
        reader_.Step();
        if (held(MasterFamily::reader, reader_.Activated())) {
            cycle_busy_ = false;
            return;
        }
    }
    if (InUse(MasterFamily::changer)) {
        changer_.Step();
        if (held(MasterFamily::changer, changer_.Ready())) {
            cycle_busy_ = false;
            return;
        }
    }
    if (InUse(MasterFamily::bill)) bill_.Step();
    cycle_busy_ = false;
}

LinkState *CMDBMaster::link_for(uint8_t address) {
    switch (address) {
        case kMdbReader: return &links_[index(MasterFamily::reader)];
        case kMdbChanger: return &links_[index(MasterFamily::changer)];
        case kMdbBill: return &links_[index(MasterFamily::bill)];
        default: return nullptr;
    }
}

void CMDBMaster::reset_device(uint8_t address) {
    switch (address) {
        case kMdbReader: reader_.ResetState(); break;
        case kMdbChanger: changer_.ResetState(); break;
        case kMdbBill: bill_.ResetState(); break;
        default: break;
    }
}

// ---- one exchange ----------------------------------------------------------------------

bool CMDBMaster::SendCommand(uint8_t address, uint8_t *frame, uint32_t length) {
    // The checksum must fit behind the command in the 64-byte frame.
    if (length == 0 || length >= kMdbFrameSize) return false;
    LinkState::Send send;
    {
        std::lock_guard lock(config_mutex_);
        LinkState *l = link_for(address);
        if (!l) return false;
        send = l->CheckSend();
    }
    if (send == LinkState::Send::skip) return false;
    if (send == LinkState::Send::reset_then_send) reset_device(address);
    frame[0] = static_cast<uint8_t>(frame[0] | address);
    frame[length] = link::mdb_checksum(frame, length);
    // A packet still waiting now (an answer or a time-out report that came
    // after its exchange was given up) cannot answer this command.
    uint8_t stale[Mailbox::kCapacity];
    while (TakeIncoming(stale) != 0) {
    }
    // Nothing goes out once the writer has ended (the role is stopping).
    return QueueFrame(frame, length + 1) || WriterTakes();
}

bool CMDBMaster::QueueFrame(const uint8_t *bytes, uint32_t count) {
    // The writer takes packets one at a time.  A writer that has ended (the
    // role is stopping, or it never got the box) takes nothing more: the
    // exchange is given up rather than waited for.
    while (!outgoing_.empty()) {
        if (!WriterTakes()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!WriterTakes()) return false;
    // A lone byte (ACK, NAK) gets no answer, so it leaves the answer wait
    // alone.  (Counting a NAK as a command would refuse the next real
    // command and lose that exchange.)
    if (count == 1) {
        outgoing_.store(bytes, 1);
        return true;
    }
    if (answer_budget_ != 0) return false;
    outgoing_.store(bytes, count);
    answer_budget_ = count;
    sent_length_ = count;
    return true;
}

void CMDBMaster::SendByte(uint8_t byte) { QueueFrame(&byte, 1); }

bool CMDBMaster::WaitPacket(uint8_t *buffer, uint32_t *length) {
    answer_budget_ += Config().nAnswerTimeout;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_budget_);
    uint32_t n;
    while ((n = TakeIncoming(buffer)) == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            answer_budget_ = 0;
            *length = 0;
            return false;
        }
        incoming_.wait(std::chrono::duration_cast<std::chrono::microseconds>(
            std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                          std::chrono::milliseconds(1))));
    }
    answer_budget_ = 0;
    // The firmware's own time-out: the peripheral did not answer.
    if (n == 1 && buffer[0] == LINK_NO_ANSWER_MDB) {
        firmware_said_silent_ = true;
        *length = 0;
        return false;
    }
    *length = n;
    return true;
}

bool CMDBMaster::GetAnswer(uint8_t address, uint8_t *frame, uint32_t *length) {
    // Once the firmware has reported the peripheral silent, the usual 50 ms
    // are enough for a late packet; until then the wait also covers the
    // bus time of the command and of the longest answer.
    firmware_said_silent_ = false;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kAnswerDeadline;
    const auto long_deadline = deadline + kCharacterTime * (sent_length_ + kLongestAnswer);
    uint32_t n = 0;
    while (!WaitPacket(frame, &n)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= (firmware_said_silent_ ? deadline : long_deadline)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    firmware_said_silent_ = false;
    *length = n;
    bool answered;
    {
        std::lock_guard lock(config_mutex_);
        LinkState *l = link_for(address);
        answered = l ? l->Update(n) : n != 0;
    }
    if (!answered) return false;
    if (n == 1) return true;  // ACK or NAK: no checksum
    // No peripheral answers more than 36 bytes: a longer answer is noise
    // (or two answers run together) and is refused like a bad checksum -
    // its bytes read as data would be coins or funds that never came.
    if (n > kLongestAnswer || link::mdb_checksum(frame, n - 1) != frame[n - 1]) {
        SendByte(MDB_NAK);
        return false;
    }
    return true;
}

void CMDBMaster::PostEvent(uint32_t message, uint32_t wparam, uint32_t lparam) {
    const uint32_t window = Config().hWnd;
    if (window != 0) windows::post(window, message, wparam, lparam);
}

}  // namespace vendlink
