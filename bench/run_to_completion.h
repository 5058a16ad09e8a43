#pragma once
// Runs a coroutine on the runtime and waits for its value, for benchmarks' main
// threads.

#include "core/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <utility>

namespace halvane::bench {

// The value travels in an optional: asio's hand-over needs a default-constructible one.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

template <class T>
T run(core::Runtime& rt, boost::asio::awaitable<T> a) {
  return std::move(
      *boost::asio::co_spawn(rt.executor(), optional_of(std::move(a)), boost::asio::use_future).get());
}

}  // namespace halvane::bench
