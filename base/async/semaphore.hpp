// FIFO counting semaphore: bounds how many tasks do something at once (parallel tool calls, say).
//
// Strictly first come, first served: a released permit goes to the longest waiter, never to a
// newcomer (try_acquire included). A waiter cancelled while queued leaves without a permit; a
// permit that reaches a waiter being cancelled is released again by RAII and moves on to the next.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/async/task.hpp"

namespace korvane::async {

namespace detail {
struct SemaphoreState;
} // namespace detail

// One held permit; releasing happens on destruction. Move-only.
class SemaphorePermit {
public:
    // An empty permit (holds nothing).
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& other) noexcept = default;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    SemaphorePermit(SemaphorePermit const&) = delete;
    SemaphorePermit& operator=(SemaphorePermit const&) = delete;
    ~SemaphorePermit();

    // Releases the permit now.
    void release();

    // Whether a permit is held.
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class Semaphore;
    explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state);

    std::shared_ptr<detail::SemaphoreState> state_;
};

// Counting semaphore with FIFO hand-off. Permits may outlive the semaphore object.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    Semaphore(Semaphore const&) = delete;
    Semaphore& operator=(Semaphore const&) = delete;

    // Waits for a permit, in arrival order. Cancellable while waiting (throws operation_aborted).
    Task<SemaphorePermit> acquire();

    // A permit if one is free and nobody is waiting for it.
    [[nodiscard]] std::optional<SemaphorePermit> try_acquire();

    // Permits free right now.
    [[nodiscard]] std::size_t available() const;

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

} // namespace korvane::async
