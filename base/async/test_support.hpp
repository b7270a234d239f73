// Helpers for the tests of base/async only.
//
// Deterministic concurrency tests run several coroutines on one strand: a coroutine there runs
// until it suspends, so a child that reports "about to wait" and then waits is parked by the time
// anyone else on the strand runs again. start_on() starts a task on exactly the given executor,
// without the strand of its own that Runtime::spawn would give it.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/join_handle.hpp"
#include "base/async/task.hpp"

namespace korvane::async::test {

// Starts task on executor itself; the handle reports how it ended.
template <class T>
JoinHandle<T> start_on(Executor const& executor, Task<T> task) {
    auto state = std::make_shared<detail::JoinState<T>>();
    boost::asio::co_spawn(executor, detail::run_joined(std::move(task), detail::JoinFinisher<T>(state)),
                          [](std::exception_ptr const&) {});
    return JoinHandle<T>(std::move(state));
}

// Lets every coroutine already queued on the current executor run first.
inline Task<void> yield_now() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

} // namespace korvane::async::test
