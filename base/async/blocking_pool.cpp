#include "base/async/blocking_pool.hpp"

#include <algorithm>
#include <utility>

namespace korvane::async {

BlockingPool::BlockingPool(std::size_t threads) {
    std::size_t const count = std::max<std::size_t>(1, threads);
    sleepers_.reserve(count);
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) sleepers_.push_back(std::make_unique<Sleeper>());
    try {
        for (std::size_t i = 0; i < count; ++i)
            threads_.emplace_back([this, sleeper = sleepers_[i].get()] { work(*sleeper); });
    } catch (...) {
        // A thread that could not be started: the ones that were leave again before this fails.
        stop();
        join();
        throw;
    }
}

BlockingPool::~BlockingPool() {
    stop();
    join();
    // Destroyed outside the lock and until none is left: a job's captures may post again as they
    // go (a coroutine unwound by its handler's destruction, say).
    for (;;) {
        std::deque<Job> left;
        {
            std::lock_guard lock(mutex_);
            left.swap(jobs_);
        }
        if (left.empty()) break;
    }
}

BlockingPool::Sleeper* BlockingPool::take_idle_locked() {
    if (idle_.empty()) return nullptr;
    Sleeper* sleeper = idle_.back();
    idle_.pop_back();
    sleeper->woken = true;
    return sleeper;
}

void BlockingPool::post(Job job) {
    Sleeper* woken = nullptr;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (!stopped_) woken = take_idle_locked();
    }
    // Every thread busy: the first to finish takes the job.
    if (woken != nullptr) woken->wake.notify_one();
}

void BlockingPool::stop() {
    std::vector<Sleeper*> sleeping;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        sleeping.swap(idle_);
    }
    for (Sleeper* sleeper : sleeping) sleeper->wake.notify_one();
}

void BlockingPool::join() {
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

std::size_t BlockingPool::idle_threads() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void BlockingPool::work(Sleeper& self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopped_) return;
        if (jobs_.empty()) {
            self.woken = false;
            idle_.push_back(&self);
            self.wake.wait(lock, [&] { return self.woken || stopped_; });
            continue;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // More is queued than this thread takes: another idle thread starts on it now rather
        // than after this job.
        Sleeper* helper = jobs_.empty() ? nullptr : take_idle_locked();
        lock.unlock();
        if (helper != nullptr) helper->wake.notify_one();
        job();
        // Destroyed before the lock is taken again: its captures may post.
        job = nullptr;
        lock.lock();
    }
}

} // namespace korvane::async
