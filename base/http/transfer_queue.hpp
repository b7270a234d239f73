// What one transfer hands its reader: the head, the body data, then the end or a failure, queued
// on curl's strand and taken by the reader's coroutine. Internal to base/http.
//
// A stream reader is usually either waiting (an interactive stream, one event at a time) or behind
// (a fast server): the queue is built for both. Data that arrives while earlier data is still
// queued joins it, so a reader that fell behind takes everything pending in one piece instead of
// paying a wake-up per network read. A reader far behind makes the producer pause (curl stops
// reading the socket, and TCP's flow control holds the server back) until it has caught up, so
// what the queue holds stays bounded, and so does the time between the server's last byte and the
// reader's first wait for the next one (the wait an idle time-out measures). A waiting reader is resumed on its own
// executor as a continuation of curl's handler (no other thread is woken for it), and its time-out is one timer armed
// only while it actually waits: a read that finds data queued costs neither.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/async/task.hpp"
#include "base/http/client.hpp"

namespace korvane::http::detail {

class TransferQueue;

// Body data queued for the reader at which the producer pauses, and to which the reader must take
// it down before the producer resumes.
inline constexpr std::size_t kPauseBytes = 256 * 1024;
inline constexpr std::size_t kResumeBytes = 64 * 1024;

// Scopes one socket action of curl on the calling thread. A reader woken by the first data of
// the action is resumed when the scope ends, as a continuation on this thread, rather than at
// once on another thread: a stream that brings one event at a time then costs no thread wake-up
// per event. When more data follows within the action (a fast server; curl reads on while the
// socket has more), the reader is woken at once instead, so that it reads while curl goes on.
class WakeBatch {
public:
    WakeBatch();
    ~WakeBatch();
    WakeBatch(WakeBatch const&) = delete;
    WakeBatch& operator=(WakeBatch const&) = delete;

    // The scope in force on this thread, if any.
    [[nodiscard]] static WakeBatch* current();
    // Resumes `queue`'s held reader when the scope ends.
    void hold(std::shared_ptr<TransferQueue> queue);

private:
    std::vector<std::shared_ptr<TransferQueue>> held_;
    WakeBatch* enclosing_;
};

class TransferQueue : public std::enable_shared_from_this<TransferQueue> {
public:
    // The next event; nullopt once the producer is gone and nothing is queued (or the reader
    // closed the queue); TimedOut when nothing came before the deadline.
    using Received = std::expected<std::optional<TransferEvent>, async::TimedOut>;

    TransferQueue();
    TransferQueue(TransferQueue const&) = delete;
    TransferQueue& operator=(TransferQueue const&) = delete;
    ~TransferQueue();

    // --- the producer (any thread) ---

    // Queues event; false when the reader is gone, so nobody will ever take it.
    bool push(TransferEvent event);
    // Queues body bytes, joined to the data queued last when the reader has not taken it yet;
    // false when the reader is gone.
    bool push_data(char const* data, std::size_t size);
    // Nothing more will be pushed: a reader that waits, or comes later, sees the end once the
    // queue is empty.
    void producer_done();
    // Whether the producer should pause rather than push more data: kPauseBytes are queued. The
    // queue is then marked paused, and `resume` (see set_resume) runs once the reader has taken it
    // down to kResumeBytes.
    [[nodiscard]] bool should_pause();
    // What resumes a paused producer; called on the reader's thread, outside the queue's lock, and
    // must not block (it posts to the producer).
    void set_resume(std::function<void()> resume);

    // --- the reader (one coroutine at a time) ---

    // The next event, waiting for it until `deadline` on `clock` (time_point::max(), or a null
    // clock, waits without limit). Cancellable through Asio per-operation cancellation (throws
    // operation_aborted); a cancelled wait takes nothing, whatever arrives stays queued.
    [[nodiscard]] async::Task<Received> next(async::Clock* clock, async::Clock::time_point deadline);

    // The reader is gone: later pushes are refused and whatever is queued is dropped.
    void close();

    // Destroys the parked reader's handler without resuming it (its execution context shuts down).
    void abandon_reader();

    // Resumes the reader whose wake-up a WakeBatch held back (as a continuation of the caller).
    void release_held();

    struct Parked;

private:
    // Takes the front of the queue, or the end when the producer is gone; nullopt when the
    // reader has to wait. Called with mutex_ held; marks a resume due when it took the queue down
    // to kResumeBytes while the producer was paused.
    std::optional<Received> take_locked();
    // Resumes the producer when a take made that due. Called without mutex_.
    void resume_if_due();
    // Takes the parked reader out of the queue and of the shutdown registry. Called with mutex_ held.
    std::unique_ptr<Parked> unpark_locked();
    // Resumes the parked reader, if any, to take what is now there. Called with mutex_ held; unlocks.
    void wake_locked(std::unique_lock<std::mutex>& lock);
    // Hands the reader its delivery on its executor at once.
    void post_delivery(std::unique_ptr<Parked> parked);
    // The parked reader's timer fired.
    void on_timer(std::uint64_t serial);
    // The parked reader's operation was cancelled from outside.
    void on_cancel(std::uint64_t serial);
    // Runs on the reader's executor: hands the reader its event, or the cancellation.
    void deliver(std::unique_ptr<Parked> parked);

    std::mutex mutex_;
    std::deque<TransferEvent> queue_;
    std::size_t queued_bytes_ = 0; // of the queued data
    bool paused_ = false;          // the producer waits for the reader to catch up
    bool resume_due_ = false;
    std::function<void()> resume_;
    // The reader waiting for an event (set while a wait is in progress, until it is resumed).
    std::unique_ptr<Parked> parked_;
    // A reader whose wake-up a WakeBatch holds back until its socket action ends.
    std::unique_ptr<Parked> held_;
    std::uint64_t next_serial_ = 1;
    // The wait whose event is on its way to it (0: none), and whether it was cancelled meanwhile.
    std::uint64_t delivering_ = 0;
    bool cancel_delivering_ = false;
    bool producer_done_ = false;
    bool closed_ = false;
};

} // namespace korvane::http::detail
