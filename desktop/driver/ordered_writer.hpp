// Blocking writes that must keep their order but must not run where they are asked for: the
// approval audit rows written under the approvals lock, the journal lines written by the driver's
// event loop and command side. Jobs run one at a time on the runtime's blocking pool, in the order
// they were posted; posting only queues, so it is safe under a lock and on a task thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace korvane::driver {

class OrderedWriter : public std::enable_shared_from_this<OrderedWriter> {
public:
    // A writer whose jobs run on `runtime`'s blocking pool; the runtime must outlive the jobs
    // (jobs still queued when it stops are dropped, as failed writes are).
    [[nodiscard]] static std::shared_ptr<OrderedWriter> create(async::Runtime& runtime);

    // Queues `job` behind every job posted before it. `job` must not throw.
    void post(std::function<void()> job);

    // Blocks the calling thread until every job posted so far has run. For tests and shutdown;
    // never call it on a task thread.
    void wait_idle();

    explicit OrderedWriter(async::Runtime& runtime) : runtime_(runtime) {}

private:
    void drain();

    async::Runtime& runtime_;
    std::mutex lock_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    bool running_ = false;
};

} // namespace korvane::driver
