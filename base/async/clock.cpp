#include "base/async/clock.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::async {

namespace asio = boost::asio;
using boost::system::error_code;
// Boost 1.81's any_completion_handler move assignment recurses forever (it rebuilds from an
// lvalue): handlers here are only ever move-constructed or swapped.
using WaitHandler = asio::any_completion_handler<void(error_code)>;

namespace detail {

std::optional<Clock::time_point> deadline_after(Clock const& clock, Clock::duration d) {
    Clock::time_point now = clock.now();
    if (d > Clock::duration::zero() && now > Clock::time_point::max() - d) return std::nullopt;
    if (d < Clock::duration::zero() && now < Clock::time_point::min() - d) return Clock::time_point::min();
    return now + d;
}

struct ManualClockState {
    std::mutex mutex;
    std::condition_variable timers_changed;
    Clock::time_point now;
    std::uint64_t next_id = 1;
    // Keyed by deadline, then registration order: iteration order is firing order.
    std::map<std::pair<Clock::time_point, std::uint64_t>, WaitHandler> timers;
};

} // namespace detail

namespace {

// Completes a timer through its handler's own executor.
void complete(WaitHandler handler, error_code ec) {
    auto executor = asio::get_associated_executor(handler);
    asio::dispatch(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

// Installed in a ManualClock timer's cancellation slot.
class ManualTimerCancel {
public:
    ManualTimerCancel(std::weak_ptr<detail::ManualClockState> state, std::pair<Clock::time_point, std::uint64_t> key)
        : state_(std::move(state)), key_(key) {}

    void operator()(asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) return;
        auto state = state_.lock();
        if (!state) return;
        WaitHandler handler;
        {
            std::lock_guard lock(state->mutex);
            auto found = state->timers.find(key_);
            if (found == state->timers.end()) return; // already fired
            found->second.swap(handler);
            state->timers.erase(found);
        }
        state->timers_changed.notify_all();
        complete(std::move(handler), asio::error::operation_aborted);
    }

private:
    std::weak_ptr<detail::ManualClockState> state_;
    std::pair<Clock::time_point, std::uint64_t> key_;
};

// Completes every timer due at state.now, in deadline order; releases lock.
void fire_due(detail::ManualClockState& state, std::unique_lock<std::mutex> lock) {
    std::vector<WaitHandler> due;
    while (!state.timers.empty() && state.timers.begin()->first.first <= state.now) {
        due.push_back(std::move(state.timers.begin()->second));
        state.timers.erase(state.timers.begin());
    }
    lock.unlock();
    state.timers_changed.notify_all();
    for (auto& handler : due) complete(std::move(handler), {});
}

// The start of a sleep until `deadline` on `clock`. A never-blocking executor lets any clock
// complete through it directly without ever resuming the sleeper inside this call or inside a
// cancellation handler.
auto sleep_initiation(Clock& clock, Clock::time_point deadline) {
    return [&clock, deadline](auto handler) {
        Executor executor = asio::get_associated_executor(handler);
        Executor never = asio::require(executor, asio::execution::blocking.never);
        clock.async_wait_until(deadline, asio::bind_executor(never, std::move(handler)));
    };
}

} // namespace

Task<void> Clock::sleep_until(time_point deadline) {
    // A named initiation: g++ 12 destroys lambda temporaries of a co_await expression twice.
    auto initiate = sleep_initiation(*this, deadline);
    co_await asio::async_initiate<asio::use_awaitable_t<> const, void(error_code)>(std::move(initiate),
                                                                                   asio::use_awaitable);
}

Task<bool> Clock::sleep_until_or_cancelled(time_point deadline) {
    auto initiate = sleep_initiation(*this, deadline);
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiate), token);
    co_return !ec;
}

Task<void> Clock::sleep_for(duration d) {
    co_await sleep_until(detail::deadline_after(*this, d).value_or(time_point::max()));
}

SystemClock::SystemClock(Executor timer_executor) : timer_executor_(std::move(timer_executor)) {}

Clock::time_point SystemClock::now() const {
    return std::chrono::steady_clock::now();
}

void SystemClock::async_wait_until(time_point deadline, WaitHandler handler) {
    auto timer = std::make_shared<asio::steady_timer>(timer_executor_, deadline);
    // The timer supports per-operation cancellation through the handler's slot and completes on the
    // handler's executor. Its cancellation handler sits in the caller's slot and points into the
    // timer, so the slot is cleared before the handler runs (and the timer goes): a cancellation
    // emitted after the wait completed then finds nothing instead of a timer that is gone.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto const executor = asio::get_associated_executor(handler, timer_executor_);
    auto complete = [timer, slot, handler = std::move(handler)](error_code error) mutable {
        if (slot.is_connected()) slot.clear();
        WaitHandler finished = std::move(handler);
        std::move(finished)(error);
    };
    timer->async_wait(asio::bind_cancellation_slot(slot, asio::bind_executor(executor, std::move(complete))));
}

ManualClock::ManualClock() : state_(std::make_shared<detail::ManualClockState>()) {
    // Far from both ends of the range, so that tests may step either way without overflow.
    state_->now = time_point{} + std::chrono::hours(24 * 365 * 100);
}

ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

void ManualClock::async_wait_until(time_point deadline, WaitHandler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
        std::lock_guard lock(state_->mutex);
        if (deadline > state_->now) {
            std::pair key(deadline, state_->next_id++);
            state_->timers.emplace(key, std::move(handler));
            if (slot.is_connected()) slot.emplace<ManualTimerCancel>(state_, key);
        }
    }
    if (handler) {
        complete(std::move(handler), {});
        return;
    }
    state_->timers_changed.notify_all();
}

void ManualClock::advance(duration d) {
    std::unique_lock lock(state_->mutex);
    if (d > duration::zero() && state_->now > time_point::max() - d) {
        state_->now = time_point::max();
    } else {
        state_->now += d;
    }
    fire_due(*state_, std::move(lock));
}

void ManualClock::advance_to_next() {
    std::unique_lock lock(state_->mutex);
    if (state_->timers.empty()) return;
    state_->now = std::max(state_->now, state_->timers.begin()->first.first);
    fire_due(*state_, std::move(lock));
}

std::size_t ManualClock::pending_timers() const {
    std::lock_guard lock(state_->mutex);
    return state_->timers.size();
}

std::optional<Clock::time_point> ManualClock::next_deadline() const {
    std::lock_guard lock(state_->mutex);
    if (state_->timers.empty()) return std::nullopt;
    return state_->timers.begin()->first.first;
}

bool ManualClock::wait_for_timers(std::size_t n, std::chrono::milliseconds real_limit) {
    std::unique_lock lock(state_->mutex);
    return state_->timers_changed.wait_for(lock, real_limit, [&] { return state_->timers.size() >= n; });
}

bool ManualClock::wait_for_timer_within(duration within, std::chrono::milliseconds real_limit) {
    std::unique_lock lock(state_->mutex);
    return state_->timers_changed.wait_for(lock, real_limit, [&] {
        return !state_->timers.empty() && state_->timers.begin()->first.first - state_->now <= within;
    });
}

} // namespace korvane::async
