// What every bus role shares: its start on the role thread (select the
// mode, start the writer and reader workers), the two mailboxes between the
// workers and the role thread, the stop sequence that Destroy runs, and the
// exit step.  Roles add their dispatch (slaves, through the idle step) or
// their timer cycle (masters).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "device/usb_device.h"
#include "device/usb_registry.h"
#include "engine/mailbox.h"
#include "engine/packet_queue.h"
#include "engine/role_thread.h"

namespace vendlink {

// Fixed link values of a role.
struct RoleLink {
    uint8_t mode;            // mode bit selected at start, stopped at the end
    bool master;             // masters send the answer time-out first
    unsigned stop_pause_ms;  // pause after the stop command
    // The reader hands every packet to the role thread: it waits for the
    // role thread to take the last one instead of storing over it.  For the
    // MDB peripheral roles, where each forwarded message is a command the
    // controller will not send again (the box, meanwhile, leaves the
    // controller's next message unanswered until its buffer is read, and
    // the controller repeats it).  Masters keep the latest answer only.
    bool every_packet = false;
    // The reader queues what it reads (PacketQueue), and the role thread
    // takes the packets in order.  For a role whose box forwards each
    // message as it comes, whether or not the host has read the last one
    // (the Executive slave: a credit block and the vend command right
    // after it).
    bool queue_incoming = false;
};

class Role : public RoleThread {
public:
    // Longest wait for a worker in the exit step, and Destroy's wait.
    static constexpr auto kThreadWait = std::chrono::milliseconds(5000);
    // Waits for the stop echo before a reader gives up after a stop (a box
    // whose program has stopped never sends it).  A little shorter than
    // Destroy's wait, which starts a moment after it: the reader's last
    // read slice and the role's exit step fit in between, so that Destroy
    // returns with every thread of the role ended.
    static constexpr auto kEchoWait = kThreadWait - std::chrono::milliseconds(400);
    // Longest read slice of a reader while its role runs.  Until the stop
    // only a packet can end its read, so it waits long and an idle reader
    // wakes once a second; the slice in flight when the stop comes ends
    // well before the echo wait is over, and the short slices after it
    // notice a silent box as before.
    static constexpr unsigned kRunningReadSliceMs = 1000;
    static_assert(kRunningReadSliceMs + CUSBDevice::kWaitSliceMs < kEchoWait.count());

    Role(const RoleLink &link, uint32_t interface_index);

    // The stop sequence, run by Destroy on the client's thread: workers are
    // told to stop, the box leaves the mode and echoes 0xAA on the data pipe
    // for the reader.  true when every step succeeded.
    bool StopSequence();

    uint32_t interface_index() const { return index_; }
    // The box the role runs on, found from the interface index once at the
    // start: every later open (writer, reader, stop) goes to that same box,
    // even when other boxes come or go and the index would name another.
    // Empty until the start has found it.  Set before the workers start.
    const usb::BoxPlace &place() const { return place_; }
    const RoleLink &link() const { return link_; }
    uint32_t data_pipe() const { return pipe_; }

    // Workers still running (for tests and the exit step).
    int RunningWorkers() const;

protected:
    bool InitInstance() override;
    int ExitInstance(int quit_code) override;

    // Master roles: their answer time-out, sent before the mode.
    virtual uint32_t AnswerTimeoutMs() const { return 0; }
    // Called on the writer's thread each time it has taken a packet from
    // the outgoing mailbox (and handed it to the box or failed to): a role
    // that queues messages of its own puts the next one there.
    virtual void OnOutgoingTaken() {}
    // Role-specific preparation after the mode is selected (masters start
    // their timer here); false fails the start.
    virtual bool PrepareRole() { return true; }

    // Stores an answer for the writer, replacing one it has not taken.
    void StoreOutgoing(const uint8_t *data, uint32_t length) { outgoing_.store(data, length); }
    // Stores MDB answer bytes followed by their checksum.
    void StoreMdbAnswer(const uint8_t *bytes, uint32_t length);
    // Takes the packet the reader stored last (queue_incoming: the oldest
    // it queued); 0 when none.
    uint32_t TakeIncoming(uint8_t *buffer) {
        return link_.queue_incoming ? incoming_queue_.pop(buffer) : incoming_.take(buffer);
    }

    // Packets the writer took from the outgoing mailbox and could not write
    // to the box (counts up; a role that waits for its answer to arrive
    // compares it with the count when it stored the answer).
    uint32_t FailedWrites() const { return failed_writes_.load(std::memory_order_acquire); }

    // Packets given to the box or on their way there: taken by the writer
    // and not failed (being written, or written), and `waiting` when one
    // more is still in the outgoing mailbox.  A role whose box reports each
    // reply it sends compares the two to learn whether one of its replies
    // is still to go out.  Never less than the packets the box has had.
    uint64_t PacketsHandedOut(bool *waiting) const {
        // Failures first: one counted after this read belongs to a packet
        // taken before the count below, which then counts it as handed out
        // (for a moment too many, never too few).
        const uint32_t failed = FailedWrites();
        return outgoing_.takes(waiting) - failed;
    }

    // Whether the writer can still take a packet from the outgoing mailbox:
    // false once the role is being stopped or the writer has ended (it
    // could not open the box).  A role thread that waits for the mailbox to
    // empty must stop waiting then, or it waits for ever.
    bool WriterTakes() const {
        return !StopRequested() && writer_alive_.load(std::memory_order_acquire);
    }

    Mailbox outgoing_;
    Mailbox incoming_;
    PacketQueue incoming_queue_;  // instead of incoming_ with queue_incoming
    std::atomic<uint32_t> failed_writes_{0};

private:
    void WriterMain();
    void ReaderMain();
    // Hands a packet to the role thread; false when the role stopped first.
    bool StoreIncoming(const uint8_t *packet, uint32_t length);
    bool StartWorker(void (Role::*body)());
    void WorkerEnded();
    bool StopRequested() const { return stop_requested_.load(std::memory_order_acquire); }
    bool ReaderGivesUp() const;

    const RoleLink link_;
    const uint32_t index_;
    const uint32_t pipe_;
    usb::BoxPlace place_;

    std::atomic<bool> writer_run_{false};
    std::atomic<bool> writer_alive_{false};
    std::atomic<bool> reader_run_{false};
    std::atomic<bool> reader_running_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<int64_t> stop_time_ms_{0};

    mutable std::mutex state_mutex_;
    std::condition_variable state_cv_;
    bool start_done_ = false;
    int workers_running_ = 0;
};

}  // namespace vendlink
