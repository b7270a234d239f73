// The threads that run the runtime's blocking calls (file walks, database steps, process waits).
//
// Jobs start in the order they were posted, each on whichever thread takes it first. An idle
// thread sleeps on a wake-up of its own, and a new job wakes the thread that went idle last: the
// one or two threads a program that makes one blocking call at a time keeps busy then stay warm
// (their caches, their heap arena, a processor that was just running). A pool whose threads all
// sleep on one condition variable wakes them in turn instead, the one idle longest first, and on
// these machines that made every blocking call pay a cold thread: about a third more time for a
// small file operation. Not an Asio execution context: nothing runs here but posted functions.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::async {

class BlockingPool {
public:
    // A job; it must not throw (an exception escaping it ends the program, as it would escape a
    // thread of its own).
    using Job = std::move_only_function<void()>;

    // Starts `threads` threads (at least one).
    explicit BlockingPool(std::size_t threads);
    BlockingPool(BlockingPool const&) = delete;
    BlockingPool& operator=(BlockingPool const&) = delete;
    // Stops, joins, and destroys the jobs that never ran.
    ~BlockingPool();

    // Queues `job` and wakes the thread that went idle last, if one is idle. After stop() the job
    // is kept unrun and destroyed with the pool.
    void post(Job job);

    // Lets every thread leave once the job it is running (if any) returns; queued jobs are not run.
    void stop();

    // Waits for the threads to leave; call after stop().
    void join();

    // How many threads wait for a job right now (for tests and diagnostics).
    [[nodiscard]] std::size_t idle_threads() const;

private:
    // An idle thread's wake-up.
    struct Sleeper {
        std::condition_variable wake;
        bool woken = false;
    };

    void work(Sleeper& self);
    // Takes the thread that went idle last off the idle list; null when none is idle. Called with
    // mutex_ held; the caller notifies it once the lock is released.
    Sleeper* take_idle_locked();

    mutable std::mutex mutex_;
    std::deque<Job> jobs_;
    std::vector<Sleeper*> idle_; // the one that went idle last at the back
    bool stopped_ = false;
    std::vector<std::unique_ptr<Sleeper>> sleepers_;
    std::vector<std::thread> threads_;
};

} // namespace korvane::async
