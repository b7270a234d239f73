#include "base/async/wait_list.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace korvane::async::detail {

namespace asio = boost::asio;
// Boost 1.81's any_completion_handler move assignment recurses forever (it rebuilds from an
// lvalue): handlers here are only ever move-constructed or swapped.
using ErasedHandler = asio::any_completion_handler<void(boost::system::error_code)>;

struct WaitNode;

// Parked waiters of one execution context. When the context shuts down (the runtime is destroyed
// with tasks still waiting) their handlers are destroyed, which unwinds the coroutines, just as
// Asio does with its own pending operations; otherwise those frames would leak.
class ParkRegistry : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ParkRegistry(asio::execution_context& context) : service(context) {}

    void add(std::shared_ptr<WaitNode> const& node) {
        std::lock_guard lock(mutex_);
        nodes_.emplace(node.get(), node);
    }

    void remove(WaitNode* node) {
        std::lock_guard lock(mutex_);
        nodes_.erase(node);
    }

private:
    void shutdown() override;

    std::mutex mutex_;
    std::unordered_map<WaitNode*, std::shared_ptr<WaitNode>> nodes_;
};

struct WaitNode {
    std::mutex* mutex = nullptr;
    WaitList* list = nullptr;
    std::shared_ptr<void> owner;
    std::list<std::shared_ptr<WaitNode>>::iterator position;
    bool queued = false;
    int tag = 0;
    ErasedHandler handler;
    Executor executor;
    ParkRegistry* registry = nullptr;

    // Joins the back of list (mutex held).
    static void append(WaitList& list, std::shared_ptr<WaitNode> const& node) {
        node->position = list.nodes_.insert(list.nodes_.end(), node);
        node->queued = true;
    }

    // Runs the owner's hook after a cancelled waiter left (mutex held).
    static void after_cancel(WaitList& list) {
        if (list.on_cancelled_) list.on_cancelled_();
    }

    // Leaves the list and gives up the handler (mutex held). The caller keeps a reference to the
    // node or its owner, so the owner's mutex outlives the lock it holds.
    ErasedHandler unlink() {
        list->nodes_.erase(position);
        queued = false;
        registry->remove(this);
        return std::move(handler);
    }

    // Leaves the list and queues the completion on the waiter's executor (mutex held). Queuing, never
    // running inline, is what lets wakers and cancellation handlers call this under the lock. It is
    // deferred rather than posted: a waker on a task thread keeps the resumption on its own thread,
    // to run as soon as the waker's step ends, instead of waking another thread for it (a wake-up
    // and a context switch per hand-off, which is most of what a hand-off costs).
    void complete(boost::system::error_code ec) {
        Executor target = executor;
        asio::defer(target, [handler = unlink(), ec]() mutable { std::move(handler)(ec); });
    }
};

void ParkRegistry::shutdown() {
    std::vector<std::shared_ptr<WaitNode>> parked;
    {
        std::lock_guard lock(mutex_);
        for (auto& [raw, node] : nodes_) parked.push_back(node);
        nodes_.clear();
    }
    for (auto& node : parked) {
        ErasedHandler handler;
        {
            std::lock_guard lock(*node->mutex);
            if (node->queued) node->unlink().swap(handler);
        }
        // Destroyed outside the owner's lock: unwinding the coroutine runs its destructors, which may
        // use the same primitive (a receiver closing its channel, say).
        handler = nullptr;
    }
}

namespace {

// Installed in the waiter's cancellation slot: a cancelled waiter leaves the list empty-handed.
class CancelHandler {
public:
    explicit CancelHandler(std::weak_ptr<WaitNode> node) : node_(std::move(node)) {}

    void operator()(asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) return;
        std::shared_ptr<WaitNode> node = node_.lock();
        if (!node) return;
        std::lock_guard lock(*node->mutex);
        if (!node->queued) return; // already woken: the wake-up stands
        WaitList& list = *node->list;
        node->complete(asio::error::operation_aborted);
        WaitNode::after_cancel(list);
    }

private:
    std::weak_ptr<WaitNode> node_;
};

} // namespace

// Runs inside the initiation, on the waiter's executor, while its coroutine is suspended.
void park(WaitList& list, std::mutex& mutex, std::shared_ptr<void> owner, std::function<bool()> const& ready, int tag,
          ErasedHandler handler, Executor executor, asio::cancellation_slot slot) {
    auto& registry = asio::use_service<ParkRegistry>(asio::query(executor, asio::execution::context));
    std::unique_lock lock(mutex);
    if (ready()) {
        lock.unlock();
        asio::post(executor,
                   [handler = std::move(handler)]() mutable { std::move(handler)(boost::system::error_code{}); });
        return;
    }
    auto node = std::make_shared<WaitNode>();
    node->mutex = &mutex;
    node->list = &list;
    node->owner = std::move(owner);
    node->tag = tag;
    node->handler.swap(handler);
    node->executor = std::move(executor);
    node->registry = &registry;
    WaitNode::append(list, node);
    registry.add(node);
    // Emission happens on this same executor (the coroutine's strand), never concurrently with this.
    if (slot.is_connected()) slot.emplace<CancelHandler>(std::weak_ptr<WaitNode>(node));
}

WaitList::~WaitList() = default;

Task<void> WaitList::wait(std::mutex& mutex, std::shared_ptr<void> owner, std::function<bool()> ready, WakeMode mode,
                          int tag) {
    // A named initiation: g++ 12 destroys lambda temporaries of a co_await expression twice.
    auto initiate = [&](auto handler) {
        Executor executor = asio::get_associated_executor(handler);
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        park(*this, mutex, std::move(owner), ready, tag, ErasedHandler(std::move(handler)), std::move(executor), slot);
    };
    co_await asio::async_initiate<asio::use_awaitable_t<> const, void(boost::system::error_code)>(std::move(initiate),
                                                                                                  asio::use_awaitable);
    if (mode == WakeMode::Notify) {
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

Task<bool> WaitList::wait_unless_cancelled(std::mutex& mutex, std::shared_ptr<void> owner,
                                           std::function<bool()> ready) {
    auto initiate = [&](auto handler) {
        Executor executor = asio::get_associated_executor(handler);
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        park(*this, mutex, std::move(owner), ready, 0, ErasedHandler(std::move(handler)), std::move(executor), slot);
    };
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(initiate), token);
    if (ec) co_return false;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
}

int WaitList::front_tag() const {
    return nodes_.front()->tag;
}

bool WaitList::wake_front() {
    if (nodes_.empty()) return false;
    std::shared_ptr<WaitNode> node = nodes_.front();
    node->complete({});
    return true;
}

void WaitList::wake_all() {
    while (wake_front()) {
    }
}

} // namespace korvane::async::detail
