// Fair asynchronous shared/exclusive lock (the agent runtime's session map, for one).
//
// Lockers are admitted in arrival order: a waiting exclusive locker holds back every shared locker
// that came after it, so writers never starve; consecutive shared waiters are admitted together.
// Waiting is cancellable. The lock is held by RAII guards, which may be held across suspension
// points (that is what an asynchronous lock is for), unlike a std::mutex.
#pragma once

#include <memory>

#include "base/async/task.hpp"

namespace korvane::async {

namespace detail {
struct RwLockState;
} // namespace detail

// Holds the lock in shared mode until destroyed. Move-only.
class SharedGuard {
public:
    // An empty guard (holds nothing).
    SharedGuard() = default;
    SharedGuard(SharedGuard&& other) noexcept = default;
    SharedGuard& operator=(SharedGuard&& other) noexcept;
    SharedGuard(SharedGuard const&) = delete;
    SharedGuard& operator=(SharedGuard const&) = delete;
    ~SharedGuard();

    // Unlocks now.
    void unlock();

    // Whether the lock is held through this guard.
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class RwLock;
    explicit SharedGuard(std::shared_ptr<detail::RwLockState> state);

    std::shared_ptr<detail::RwLockState> state_;
};

// Holds the lock exclusively until destroyed. Move-only.
class ExclusiveGuard {
public:
    // An empty guard (holds nothing).
    ExclusiveGuard() = default;
    ExclusiveGuard(ExclusiveGuard&& other) noexcept = default;
    ExclusiveGuard& operator=(ExclusiveGuard&& other) noexcept;
    ExclusiveGuard(ExclusiveGuard const&) = delete;
    ExclusiveGuard& operator=(ExclusiveGuard const&) = delete;
    ~ExclusiveGuard();

    // Unlocks now.
    void unlock();

    // Whether the lock is held through this guard.
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class RwLock;
    explicit ExclusiveGuard(std::shared_ptr<detail::RwLockState> state);

    std::shared_ptr<detail::RwLockState> state_;
};

// Shared/exclusive lock with FIFO fairness. Guards may outlive the lock object.
class RwLock {
public:
    RwLock();
    RwLock(RwLock const&) = delete;
    RwLock& operator=(RwLock const&) = delete;

    // Waits for shared access. Cancellable while waiting (throws operation_aborted).
    Task<SharedGuard> lock_shared();

    // Waits for exclusive access. Cancellable while waiting (throws operation_aborted).
    Task<ExclusiveGuard> lock();

private:
    std::shared_ptr<detail::RwLockState> state_;
};

} // namespace korvane::async
