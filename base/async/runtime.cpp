#include "base/async/runtime.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include "base/async/wait_list.hpp"

namespace korvane::async {

namespace asio = boost::asio;

namespace detail {

std::string describe_exception(std::exception_ptr const& error) {
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        return e.what();
    } catch (...) {
        return "task ended with an unknown exception";
    }
}

struct TaskGroupState {
    std::mutex mutex;
    std::size_t running = 0;
    std::vector<JoinError> errors;
    WaitList joiners;

    void record(JoinError error) {
        std::lock_guard lock(mutex);
        errors.push_back(std::move(error));
    }
};

namespace {

// Tasks wait far more than they compute (heavy work goes to the blocking pool), so one task thread
// is the default. Asio's pool shares one queue between its threads: a handler posted while another
// thread sleeps wakes that thread, and a thread that takes a handler while others are queued wakes
// one more, so each hand-off between two coroutines (a stream's event to its reader, a tool's end to
// its batch) became a wake-up of another thread. On this kind of machine a wake-up costs tens of
// microseconds; against a loopback model one thread made a round of a turn about a third cheaper
// than four, a scripted turn's round and a fast stream's raw read two to three times cheaper, and
// nothing measured slower. A caller that wants parallel task threads asks for them.
std::size_t task_thread_count(std::size_t requested) {
    return requested > 0 ? requested : 1;
}

// A running child's place in its group. It leaves the group when the child's frame ends, however it
// ends (destroyed at shutdown, even before it started, included), so that join_all() never waits
// for a child that is gone; it is a frame parameter rather than a local for that reason.
class GroupTicket {
public:
    explicit GroupTicket(std::shared_ptr<TaskGroupState> state) : state_(std::move(state)) {}
    GroupTicket(GroupTicket&& other) noexcept = default;
    GroupTicket& operator=(GroupTicket&&) = delete;
    ~GroupTicket() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (!finished_) state_->errors.push_back(JoinError{kTaskDestroyed, JoinErrorKind::Destroyed});
        if (--state_->running == 0) state_->joiners.wake_all();
    }

    // Records how the child ended.
    void finish(std::exception_ptr const& error) {
        if (error) state_->record(JoinError{describe_exception(error), JoinErrorKind::Exception});
        finished_ = true;
    }

private:
    std::shared_ptr<TaskGroupState> state_;
    bool finished_ = false;
};

Task<void> run_child(Task<void> child, GroupTicket ticket) {
    std::exception_ptr error;
    try {
        co_await std::move(child);
    } catch (...) {
        error = std::current_exception();
    }
    ticket.finish(error);
}

} // namespace
} // namespace detail

Runtime::Runtime(RuntimeOptions options)
    : clock_(std::move(options.clock)), task_pool_(detail::task_thread_count(options.task_threads)),
      // Zero blocking threads would leave every run_blocking waiting forever.
      blocking_pool_(std::max<std::size_t>(1, options.blocking_threads)) {
    if (!clock_) clock_ = std::make_shared<SystemClock>(task_pool_.get_executor());
}

Runtime::~Runtime() {
    task_pool_.stop();
    blocking_pool_.stop();
    task_pool_.join();
    blocking_pool_.join();
}

Executor Runtime::executor() {
    return task_pool_.get_executor();
}

TaskGroup::TaskGroup(Runtime& runtime, CancellationToken const& parent) : TaskGroup(runtime.executor(), parent) {}

TaskGroup::TaskGroup(Executor executor, CancellationToken const& parent)
    : executor_(std::move(executor)), token_(parent.child()), state_(std::make_shared<detail::TaskGroupState>()) {}

TaskGroup::~TaskGroup() {
    token_.cancel();
}

void TaskGroup::spawn(Task<void> child) {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->running;
    }
    asio::co_spawn(asio::make_strand(executor_), detail::run_child(std::move(child), detail::GroupTicket(state_)),
                   [](std::exception_ptr const&) {
                       // run_child records every outcome itself.
                   });
}

Task<void> TaskGroup::join_all() {
    auto state = state_;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->running == 0) co_return;
        }
        detail::TaskGroupState* raw = state.get();
        co_await state->joiners.wait(state->mutex, state, [raw] { return raw->running == 0; });
    }
}

std::vector<JoinError> TaskGroup::errors() const {
    std::lock_guard lock(state_->mutex);
    return state_->errors;
}

} // namespace korvane::async
