#include "base/http/transfer_queue.hpp"

#include "base/http/curl_multi.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A reader far behind still gets its data in pieces of bounded size. A joined piece is given its
// full size at once, which stays below the allocator's mmap threshold (128 KiB): above it every
// piece would cost fresh pages from the kernel.
constexpr std::size_t kJoinLimit = 64 * 1024;
constexpr std::size_t kJoinedCapacity = kJoinLimit + kLargestWrite;

// The timer of one wait. Armed, cancelled and completed on the reader's executor only, so that
// the cancellation never races the timer's own completion.
struct WaitTimer {
    asio::cancellation_signal signal;
    bool finished = false;

    void cancel() {
        if (finished) return;
        finished = true;
        signal.emit(asio::cancellation_type::terminal);
    }
};

// Installed in the reader's cancellation slot while it waits.
class CancelHook {
public:
    CancelHook(std::weak_ptr<TransferQueue> queue, std::uint64_t serial, void (*cancel)(TransferQueue&, std::uint64_t))
        : queue_(std::move(queue)), serial_(serial), cancel_(cancel) {}
    void operator()(asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) return;
        if (auto queue = queue_.lock()) cancel_(*queue, serial_);
    }

private:
    std::weak_ptr<TransferQueue> queue_;
    std::uint64_t serial_;
    void (*cancel_)(TransferQueue&, std::uint64_t);
};

// The queues with a parked reader, per execution context. When the context shuts down (the runtime
// is destroyed while streams wait) their handlers are destroyed, which unwinds the coroutines as
// Asio does with its own pending operations; otherwise each frame and its queue would keep each
// other alive for ever.
class ParkedReaders : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ParkedReaders(asio::execution_context& context) : service(context) {}

    void add(std::shared_ptr<TransferQueue> queue) {
        std::lock_guard lock(mutex_);
        TransferQueue* const key = queue.get();
        queues_.emplace(key, std::move(queue));
    }

    void remove(TransferQueue* queue) {
        std::lock_guard lock(mutex_);
        queues_.erase(queue);
    }

private:
    void shutdown() override {
        std::vector<std::shared_ptr<TransferQueue>> parked;
        {
            std::lock_guard lock(mutex_);
            for (auto& [key, queue] : queues_) parked.push_back(std::move(queue));
            queues_.clear();
        }
        for (auto& queue : parked) queue->abandon_reader();
    }

    std::mutex mutex_;
    std::unordered_map<TransferQueue*, std::shared_ptr<TransferQueue>> queues_;
};

} // namespace

namespace {
thread_local WakeBatch* current_batch = nullptr;
} // namespace

WakeBatch::WakeBatch() : enclosing_(current_batch) {
    current_batch = this;
}

WakeBatch::~WakeBatch() {
    current_batch = enclosing_;
    for (auto& queue : held_) queue->release_held();
}

WakeBatch* WakeBatch::current() {
    return current_batch;
}

void WakeBatch::hold(std::shared_ptr<TransferQueue> queue) {
    held_.push_back(std::move(queue));
}

struct TransferQueue::Parked {
    using Handler = asio::any_completion_handler<void(error_code, Received)>;

    Parked(std::uint64_t number, Handler h, async::Executor ex)
        : serial(number), handler(std::move(h)), executor(std::move(ex)) {}

    std::uint64_t serial;
    Handler handler;
    async::Executor executor; // the reader's
    ParkedReaders* registry = nullptr;
    std::shared_ptr<WaitTimer> timer;
    // Set when the outcome is decided before the delivery runs (a time-out, an immediate answer).
    std::optional<Received> result;
    bool cancelled = false;
};

TransferQueue::TransferQueue() = default;
TransferQueue::~TransferQueue() = default;

std::optional<TransferQueue::Received> TransferQueue::take_locked() {
    if (!queue_.empty()) {
        if (auto const* chunk = std::get_if<ChunkEvent>(&queue_.front())) queued_bytes_ -= chunk->data.size();
        Received received(std::move(queue_.front()));
        queue_.pop_front();
        if (paused_ && queued_bytes_ <= kResumeBytes) {
            paused_ = false;
            resume_due_ = true;
        }
        return received;
    }
    if (producer_done_ || closed_) return Received(std::nullopt);
    return std::nullopt;
}

void TransferQueue::resume_if_due() {
    std::function<void()> resume;
    {
        std::lock_guard lock(mutex_);
        if (!resume_due_) return;
        resume_due_ = false;
        resume = resume_;
    }
    if (resume) resume();
}

bool TransferQueue::should_pause() {
    std::lock_guard lock(mutex_);
    if (closed_ || queued_bytes_ < kPauseBytes) return false;
    paused_ = true;
    return true;
}

void TransferQueue::set_resume(std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    resume_ = std::move(resume);
}

bool TransferQueue::push(TransferEvent event) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(event));
    wake_locked(lock);
    return true;
}

bool TransferQueue::push_data(char const* data, std::size_t size) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    // Data still queued means the reader is not waiting (or its wake-up is on its way or held
    // back): it takes this along.
    if (!queue_.empty()) {
        if (auto* last = std::get_if<ChunkEvent>(&queue_.back()); last != nullptr && last->data.size() < kJoinLimit) {
            // Room for the whole joined piece at once, rather than growing it step by step.
            if (last->data.capacity() < kJoinedCapacity) last->data.reserve(kJoinedCapacity);
            last->data.append(data, size);
            queued_bytes_ += size;
            wake_locked(lock);
            return true;
        }
    }
    queue_.push_back(ChunkEvent{std::string(data, size)});
    queued_bytes_ += size;
    wake_locked(lock);
    return true;
}

void TransferQueue::producer_done() {
    std::unique_lock lock(mutex_);
    producer_done_ = true;
    wake_locked(lock);
}

void TransferQueue::close() {
    std::deque<TransferEvent> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
        queued_bytes_ = 0;
    }
    // Destroyed outside the lock.
}

std::unique_ptr<TransferQueue::Parked> TransferQueue::unpark_locked() {
    std::unique_ptr<Parked> parked = std::move(parked_);
    if (parked && parked->registry != nullptr) parked->registry->remove(this);
    return parked;
}

void TransferQueue::abandon_reader() {
    std::unique_ptr<Parked> parked;
    {
        std::lock_guard lock(mutex_);
        parked = std::move(parked_); // the registry let go of it already
    }
    // Destroyed outside the lock: unwinding the coroutine destroys its stream, which closes this.
    parked.reset();
}

void TransferQueue::wake_locked(std::unique_lock<std::mutex>& lock) {
    if (held_) {
        // More data within the same socket action: the server is fast and curl reads on. The
        // reader starts now, beside it.
        std::unique_ptr<Parked> held = std::move(held_);
        lock.unlock();
        post_delivery(std::move(held));
        return;
    }
    if (!parked_) {
        lock.unlock();
        return;
    }
    std::unique_ptr<Parked> parked = unpark_locked();
    delivering_ = parked->serial;
    if (WakeBatch* batch = WakeBatch::current()) {
        held_ = std::move(parked);
        lock.unlock();
        batch->hold(shared_from_this());
        return;
    }
    lock.unlock();
    post_delivery(std::move(parked));
}

void TransferQueue::post_delivery(std::unique_ptr<Parked> parked) {
    async::Executor const executor = parked->executor;
    asio::post(executor,
               [self = shared_from_this(), parked = std::move(parked)]() mutable { self->deliver(std::move(parked)); });
}

void TransferQueue::release_held() {
    std::unique_ptr<Parked> held;
    {
        std::lock_guard lock(mutex_);
        held = std::move(held_);
    }
    if (!held) return; // woken at once meanwhile
    async::Executor const executor = held->executor;
    // A continuation of curl's handler: on a pool thread it runs next on that same thread,
    // instead of waking another one to run it.
    asio::defer(executor,
                [self = shared_from_this(), held = std::move(held)]() mutable { self->deliver(std::move(held)); });
}

void TransferQueue::on_timer(std::uint64_t serial) {
    std::unique_lock lock(mutex_);
    if (!parked_ || parked_->serial != serial) return; // an event was handed over first
    std::unique_ptr<Parked> parked = unpark_locked();
    lock.unlock();
    parked->result = Received(std::unexpected(async::TimedOut{}));
    deliver(std::move(parked)); // already on the reader's executor
}

void TransferQueue::on_cancel(std::uint64_t serial) {
    std::unique_lock lock(mutex_);
    if (!parked_ || parked_->serial != serial) {
        // An event is on its way to this wait: it stays queued, the wait ends cancelled.
        if (delivering_ == serial) cancel_delivering_ = true;
        return;
    }
    std::unique_ptr<Parked> parked = unpark_locked();
    lock.unlock();
    parked->cancelled = true;
    async::Executor const executor = parked->executor;
    asio::post(executor,
               [self = shared_from_this(), parked = std::move(parked)]() mutable { self->deliver(std::move(parked)); });
}

void TransferQueue::deliver(std::unique_ptr<Parked> parked) {
    error_code ec;
    Received received(std::nullopt);
    {
        std::lock_guard lock(mutex_);
        bool cancelled = parked->cancelled;
        if (delivering_ == parked->serial) {
            cancelled = cancelled || cancel_delivering_;
            delivering_ = 0;
            cancel_delivering_ = false;
        }
        if (cancelled) {
            ec = asio::error::operation_aborted;
        } else if (parked->result) {
            received = std::move(*parked->result);
        } else if (auto taken = take_locked()) {
            received = std::move(*taken);
        }
    }
    resume_if_due();
    Parked::Handler handler(std::move(parked->handler));
    std::shared_ptr<WaitTimer> const timer = std::move(parked->timer);
    parked.reset();
    // The reader first: cancelling the timer completes it, which may wake another thread, and
    // that need not come before the event. (Both stay on the reader's executor: the reader runs
    // inline here and is suspended again, or done, when this returns.)
    std::move(handler)(ec, std::move(received));
    if (timer) timer->cancel();
}

async::Task<TransferQueue::Received> TransferQueue::next(async::Clock* clock, async::Clock::time_point deadline) {
    {
        std::unique_lock lock(mutex_);
        if (auto taken = take_locked()) {
            lock.unlock();
            resume_if_due();
            co_return std::move(*taken);
        }
    }
    bool const limited = clock != nullptr && deadline != async::Clock::time_point::max();
    if (limited && deadline <= clock->now()) co_return Received(std::unexpected(async::TimedOut{}));

    std::shared_ptr<TransferQueue> self = shared_from_this();
    // Named: g++ 12 destroys lambda temporaries of a co_await expression twice.
    auto initiate = [self, clock = limited ? clock : nullptr, deadline](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        async::Executor executor = asio::get_associated_executor(handler);
        std::unique_lock lock(self->mutex_);
        auto parked = std::make_unique<Parked>(self->next_serial_++, Parked::Handler(std::move(handler)), executor);
        if (auto taken = self->take_locked()) {
            // Arrived between the look above and now.
            parked->result = std::move(*taken);
            lock.unlock();
            self->resume_if_due();
            asio::post(executor, [self, parked = std::move(parked)]() mutable { self->deliver(std::move(parked)); });
            return;
        }
        std::uint64_t const serial = parked->serial;
        // Everything is in place before the lock goes, so that no completion finds half a wait.
        if (slot.is_connected()) {
            slot.template emplace<CancelHook>(
                self, serial, [](TransferQueue& queue, std::uint64_t number) { queue.on_cancel(number); });
        }
        if (clock != nullptr) {
            auto timer = std::make_shared<WaitTimer>();
            parked->timer = timer;
            auto never = asio::require(executor, asio::execution::blocking.never);
            clock->async_wait_until(
                deadline, asio::bind_cancellation_slot(timer->signal.slot(),
                                                       asio::bind_executor(never, [self, timer, serial](error_code ec) {
                                                           // The operation is over: its cancellation handler must not
                                                           // be called again.
                                                           timer->finished = true;
                                                           timer->signal.slot().clear();
                                                           if (!ec) self->on_timer(serial);
                                                       })));
        }
        parked->registry = &asio::use_service<ParkedReaders>(asio::query(executor, asio::execution::context));
        parked->registry->add(self);
        self->parked_ = std::move(parked);
    };
    co_return co_await asio::async_initiate<asio::use_awaitable_t<> const, void(error_code, Received)>(
        std::move(initiate), asio::use_awaitable);
}

} // namespace korvane::http::detail
