// Task and executor vocabulary of the asynchronous runtime.
//
// Every asynchronous operation in Korvane is a C++20 coroutine running on an Asio executor. These
// two aliases are the only spelling the rest of the code base uses, so that the choice of Asio
// stays in one place and headers that merely name a task stay light.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace korvane::async {

// A coroutine producing T; awaited with co_await, started by Runtime::spawn or a TaskGroup.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// The type-erased executor tasks run on (a strand of the runtime's task pool, as a rule).
using Executor = boost::asio::any_io_executor;

} // namespace korvane::async
