/*
 * Implements Semaphore over a shared SemaphoreState: a mutex, the free-permit count and a
 * WaitList. acquire takes a permit under the mutex when possible and otherwise queues. A release
 * hands its permit straight to the front waiter and adds it to available only when nobody was
 * woken. Permits hold the state by shared_ptr, so they may be released after the Semaphore is
 * gone.
 */
#include "base/async/semaphore.hpp"

#include <mutex>
#include <utility>

#include "base/async/wait_list.hpp"

namespace korvane::async {

namespace detail {

struct SemaphoreState {
    explicit SemaphoreState(std::size_t permits) : available(permits) {}

    std::mutex mutex;
    // Never above zero while someone waits: a release goes straight to the first waiter.
    std::size_t available;
    WaitList waiters;

    // Takes a free permit unless somebody came first (mutex held).
    bool try_take() {
        // Checking waiters first keeps arrival order: nobody takes a permit ahead of a queued
        // task.
        if (!waiters.empty() || available == 0) return false;
        --available;
        return true;
    }

    void release() {
        std::lock_guard lock(mutex);
        // false means no waiter was woken, so the permit goes back to the count instead.
        if (!waiters.wake_front()) ++available;
    }
};

} // namespace detail

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() {
    release();
}

void SemaphorePermit::release() {
    // Moving state_ out empties the permit, so a second release or the destructor does nothing.
    if (auto state = std::move(state_)) state->release();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Task<SemaphorePermit> Semaphore::acquire() {
    auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        if (state->try_take()) co_return SemaphorePermit(state);
    }
    detail::SemaphoreState* raw = state.get();
    // Woken means the releaser handed its permit to us.
    co_await state->waiters.wait(
        state->mutex, state, [raw] { return raw->try_take(); }, detail::WakeMode::Handoff);
    co_return SemaphorePermit(state);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
    std::lock_guard lock(state_->mutex);
    // Uses the same try_take as acquire, so it fails whenever anyone is queued.
    if (!state_->try_take()) return std::nullopt;
    return SemaphorePermit(state_);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

} // namespace korvane::async
