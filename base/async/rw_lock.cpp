/*
 * Implements RwLock over one shared RwLockState: a mutex, the shared-holder count, a writer flag
 * and a WaitList of lockers tagged shared or exclusive. lock_shared and lock first try the fast
 * path under the mutex. Otherwise they queue with their tag and resume with the lock already
 * granted by admit. admit runs under the mutex whenever a guard unlocks or a queued waiter is
 * cancelled. Guards and waiting coroutines each hold a shared_ptr to the state, so it outlives the
 * RwLock object.
 */
#include "base/async/rw_lock.hpp"

#include <cstddef>
#include <mutex>
#include <utility>

#include "base/async/wait_list.hpp"

namespace korvane::async {

namespace detail {

namespace {
// Tags stored with each queued waiter; admit reads them through front_tag to decide how many to
// let in.
constexpr int kShared = 0;
constexpr int kExclusive = 1;
} // namespace

struct RwLockState {
    RwLockState() {
        // A cancelled writer at the head of the queue may have been holding readers back.
        waiters.on_cancelled([this] { admit(); });
    }

    std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    WaitList waiters;

    bool try_shared() {
        // Refused while anyone is queued, so a newcomer cannot slip past a waiting writer.
        if (writer || !waiters.empty()) return false;
        ++readers;
        return true;
    }

    bool try_exclusive() {
        if (writer || readers > 0 || !waiters.empty()) return false;
        writer = true;
        return true;
    }

    // Hands the lock to waiters in arrival order (mutex held): one writer, or every reader up to the
    // next writer.
    void admit() {
        // Example: with the lock free and a queue of reader, reader, writer, reader, the first two
        // readers are woken (readers = 2). The writer then stops the loop and the last reader
        // stays behind it.
        while (!waiters.empty()) {
            if (waiters.front_tag() == kExclusive) {
                // Return without skipping ahead: readers queued behind this writer must keep
                // waiting too.
                if (writer || readers > 0) return;
                writer = true;
                waiters.wake_front();
                return;
            }
            // A reader at the front waits out a current writer.
            if (writer) return;
            ++readers;
            waiters.wake_front();
        }
    }

    void unlock_shared() {
        std::lock_guard lock(mutex);
        --readers;
        admit();
    }

    void unlock_exclusive() {
        std::lock_guard lock(mutex);
        writer = false;
        admit();
    }
};

} // namespace detail

SharedGuard::SharedGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}

SharedGuard& SharedGuard::operator=(SharedGuard&& other) noexcept {
    if (this != &other) {
        // Releases whatever this guard held before taking over other's lock; the move leaves other
        // empty.
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

SharedGuard::~SharedGuard() {
    unlock();
}

void SharedGuard::unlock() {
    // Moving state_ out first empties the guard, so a later unlock or the destructor does nothing.
    if (auto state = std::move(state_)) state->unlock_shared();
}

ExclusiveGuard::ExclusiveGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}

ExclusiveGuard& ExclusiveGuard::operator=(ExclusiveGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

ExclusiveGuard::~ExclusiveGuard() {
    unlock();
}

void ExclusiveGuard::unlock() {
    if (auto state = std::move(state_)) state->unlock_exclusive();
}

RwLock::RwLock() : state_(std::make_shared<detail::RwLockState>()) {}

Task<SharedGuard> RwLock::lock_shared() {
    // The copy keeps the state alive across the suspension even if the RwLock is destroyed
    // meanwhile.
    auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        if (state->try_shared()) co_return SharedGuard(state);
    }
    // The predicate captures a plain pointer. state, held by this coroutine frame through the
    // wait, keeps it valid.
    detail::RwLockState* raw = state.get();
    co_await state->waiters.wait(
        state->mutex, state, [raw] { return raw->try_shared(); }, detail::WakeMode::Handoff, detail::kShared);
    co_return SharedGuard(state);
}

Task<ExclusiveGuard> RwLock::lock() {
    auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        if (state->try_exclusive()) co_return ExclusiveGuard(state);
    }
    detail::RwLockState* raw = state.get();
    co_await state->waiters.wait(
        state->mutex, state, [raw] { return raw->try_exclusive(); }, detail::WakeMode::Handoff, detail::kExclusive);
    co_return ExclusiveGuard(state);
}

} // namespace korvane::async
