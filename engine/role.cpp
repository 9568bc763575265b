#include "engine/role.h"

#include <system_error>
#include <thread>

#include "device/link_protocol.h"
#include "device/pause.h"
#include "device/usb_device.h"

namespace vendlink {
namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Role::Role(const RoleLink &link, uint32_t interface_index)
    : link_(link), index_(interface_index), pipe_(link::data_pipe(link.mode)) {}

bool Role::InitInstance() {
    // Runs on the role thread.  Destroy may already be under way on another
    // thread: it waits for this start to finish, and the start looks for it
    // before each step that would leave something behind.
    auto finish = [this](bool ok) {
        {
            std::lock_guard lock(state_mutex_);
            start_done_ = true;
        }
        state_cv_.notify_all();
        return ok;
    };
    CUSBDevice device;
    if (StopRequested() || !usb::place_of_index(index_, &place_) || !device.Open(place_, 0))
        return finish(false);
    if (link_.master) {
        // The timer command sets the slave end-of-message wait as well: the
        // value the box has now is read first and sent back unchanged, so
        // that a slave role on the same box keeps answering in time.  (A
        // box that does not answer keeps the firmware's own value.)
        uint16_t eom = link::kDefaultEomReload;
        const uint8_t status[1] = {LINK_CMD_STATUS};
        uint8_t reply[CUSBDevice::kPacketSize];
        uint32_t n = 0;
        if (device.BulkWrite(0, status, 1) && device.BulkRead(0, reply, &n) && n == 5)
            eom = static_cast<uint16_t>(reply[1] << 8 | reply[2]);
        const auto timer = link::set_timer_packet(AnswerTimeoutMs(), eom);
        if (!device.BulkWrite(0, timer.data(), timer.size())) {
            device.Close();
            return finish(false);
        }
    }
    const auto select = link::select_mode_packet(link_.mode);
    if (StopRequested() || !device.BulkWrite(0, select.data(), select.size())) {
        device.Close();
        return finish(false);
    }
    if (!device.Close()) return finish(false);
    if (StopRequested() || !PrepareRole()) return finish(false);

    writer_run_.store(true, std::memory_order_release);
    reader_run_.store(true, std::memory_order_release);
    StartWorker(&Role::WriterMain);
    StartWorker(&Role::ReaderMain);
    return finish(true);
}

bool Role::StartWorker(void (Role::*body)()) {
    // Workers keep the role alive while they run: a reader still waiting
    // for its echo never touches a released object.
    auto self = std::static_pointer_cast<Role>(shared_from_this());
    {
        std::lock_guard lock(state_mutex_);
        ++workers_running_;
    }
    if (body == &Role::ReaderMain) reader_running_.store(true, std::memory_order_release);
    if (body == &Role::WriterMain) writer_alive_.store(true, std::memory_order_release);
    try {
        const char *name = body == &Role::ReaderMain   ? "vendlink-read"
                           : body == &Role::WriterMain ? "vendlink-write"
                                                       : "vendlink-work";
        std::thread([self, body, name] {
            name_this_thread(name);
            (self.get()->*body)();
            self->WorkerEnded();
        }).detach();
        return true;
    } catch (const std::system_error &) {
        if (body == &Role::ReaderMain) reader_running_.store(false, std::memory_order_release);
        if (body == &Role::WriterMain) writer_alive_.store(false, std::memory_order_release);
        WorkerEnded();
        return false;
    }
}

void Role::WorkerEnded() {
    {
        std::lock_guard lock(state_mutex_);
        --workers_running_;
    }
    state_cv_.notify_all();
}

int Role::RunningWorkers() const {
    std::lock_guard lock(state_mutex_);
    return workers_running_;
}

void Role::WriterMain() {
    struct Ended {
        std::atomic<bool> &alive;
        ~Ended() { alive.store(false, std::memory_order_release); }
    } ended{writer_alive_};
    CUSBDevice device;
    if (!device.Open(place_, 0)) return;
    device.SetCancel([this] { return !writer_run_.load(std::memory_order_acquire); });
    uint8_t packet[Mailbox::kCapacity];
    while (writer_run_.load(std::memory_order_acquire)) {
        const uint32_t n = outgoing_.take(packet);
        if (n) {
            // A failed write is dropped and counted; the bus logic notices
            // the missing answer.  Look again at once: another answer may be
            // waiting.  Nothing needs spacing here: the box's OUT endpoint
            // stays busy until it has dealt with the packet before, and the
            // write waits for it.
            if (!device.BulkWrite(pipe_, packet, n))
                failed_writes_.fetch_add(1, std::memory_order_acq_rel);
            OnOutgoingTaken();
            continue;
        }
        // Asleep until there is something to write or the stop clears
        // writer_run_ (StopSequence wakes the mailbox after it): an idle
        // role's writer costs nothing.
        outgoing_.wait_for_packet(writer_run_);
    }
    device.Close();
}

bool Role::ReaderGivesUp() const {
    // After a stop the reader waits for the echo, which also takes it off
    // the pipe; when none comes in time the box is gone.
    return !reader_run_.load(std::memory_order_acquire) &&
           now_ms() - stop_time_ms_.load(std::memory_order_acquire) >= kEchoWait.count();
}

void Role::ReaderMain() {
    CUSBDevice device;
    if (!device.Open(place_, CUSBDevice::FILE_FLAG_OVERLAPPED)) {
        reader_running_.store(false, std::memory_order_release);
        return;
    }
    // After a stop, a box that has gone cannot send the echo: no need to
    // wait the echo's time for it.
    device.SetCancel([this, &device] {
        return ReaderGivesUp() || (!reader_run_.load(std::memory_order_acquire) && device.Gone());
    });
    device.SetReadSlice([this] {
        return reader_run_.load(std::memory_order_acquire) ? kRunningReadSliceMs
                                                           : CUSBDevice::kWaitSliceMs;
    });
    uint8_t packet[CUSBDevice::kPacketSize];
    for (;;) {
        uint32_t n = 0;
        if (!device.BulkRead(pipe_, packet, &n)) break;  // gave up waiting
        const bool echo = n == 1 && packet[0] == LINK_STOP_ECHO;
        if (!reader_run_.load(std::memory_order_acquire)) {
            // Stopping: a report still on its way when the stop came is
            // dropped, and the reading goes on until the stop's echo is
            // off the pipe - left there, it would end the next role on
            // this pipe at its first read.
            if (echo) break;
            continue;
        }
        if (!StoreIncoming(packet, n)) {
            if (echo) break;  // stopped meanwhile: as above
            continue;
        }
        if (echo) PostThreadMessage(WM_QUIT);
        NotifyIdleWork();
    }
    reader_running_.store(false, std::memory_order_release);
    device.Close();
}

bool Role::StoreIncoming(const uint8_t *packet, uint32_t length) {
    if (link_.queue_incoming) {
        incoming_queue_.push(packet, length);
        return true;
    }
    if (!link_.every_packet) {
        incoming_.store(packet, length);
        return true;
    }
    // The role thread takes each packet at once when it is not busy; a
    // packet that came while it was still at the one before waits here,
    // in order.  Stored over, it was lost: a READER ENABLE followed a few
    // milliseconds later by a POLL never reached the role.
    while (!incoming_.store_if_empty(packet, length)) {
        if (!reader_run_.load(std::memory_order_acquire)) return false;
        incoming_.wait_empty(std::chrono::milliseconds(100));
    }
    return true;
}

void Role::StoreMdbAnswer(const uint8_t *bytes, uint32_t length) {
    uint8_t packet[Mailbox::kCapacity];
    if (length == 0 || length >= Mailbox::kCapacity) return;
    std::memcpy(packet, bytes, length);
    packet[length] = link::mdb_checksum(bytes, length);
    outgoing_.store(packet, length + 1);
}

bool Role::StopSequence() {
    stop_requested_.store(true, std::memory_order_release);
    {
        // A start still under way finishes (or gives up) first, so that it
        // cannot select the mode after the stop command.
        std::unique_lock lock(state_mutex_);
        if (HasStarted())
            state_cv_.wait_for(lock, std::chrono::seconds(30),
                               [&] { return start_done_ || HasEnded(); });
    }
    stop_time_ms_.store(now_ms(), std::memory_order_release);
    writer_run_.store(false, std::memory_order_release);
    reader_run_.store(false, std::memory_order_release);
    outgoing_.wake();
    incoming_.wake();  // a reader waiting to hand over a packet

    // Whether a reader will take the echo is settled before the echo can
    // come: a reader running now keeps reading until it has it, and none can
    // start any more.
    const bool reader_takes_echo = reader_running_.load(std::memory_order_acquire);
    // A start that never found its box selected no mode anywhere: there is
    // nothing to stop (and the index may name another program's box now).
    {
        std::lock_guard lock(state_mutex_);
        if (place_.empty()) return false;
    }
    CUSBDevice device;
    if (!device.Open(place_, 0)) return false;
    const auto stop = link::stop_packet(link_.mode);
    if (!device.BulkWrite(0, stop.data(), stop.size())) {
        device.Close();
        return false;
    }
    if (!reader_takes_echo) {
        // No reader will take the echo: take it here, with whatever still
        // waits before it, or the next role on this pipe would read it as
        // its own stop.
        uint8_t packet[CUSBDevice::kPacketSize];
        uint32_t n = 0;
        for (int i = 0; i < 16 && device.BulkRead(pipe_, packet, &n); ++i)
            if (n == 1 && packet[0] == LINK_STOP_ECHO) break;
    }
    if (link_.stop_pause_ms) pause_ms(link_.stop_pause_ms);
    return device.Close();
}

int Role::ExitInstance(int quit_code) {
    // Writer and reader get their time each; a worker that keeps running
    // (its flags still set because no Destroy asked for the stop) keeps the
    // role alive itself and ends after the stop.
    std::unique_lock lock(state_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + 2 * kThreadWait;
    state_cv_.wait_until(lock, deadline, [&] { return workers_running_ == 0; });
    return quit_code;
}

}  // namespace vendlink
