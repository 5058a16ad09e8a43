#pragma once
// Runs a coroutine to its end from a test's own thread.

#include "core/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>

namespace halvane::testing {

// Runs `a` on the runtime and waits for its result.
template <class T>
T run_on(core::Runtime& rt, boost::asio::awaitable<T> a) {
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  return boost::asio::co_spawn(rt.executor(), wrapped(std::move(a)), boost::asio::use_future).get().value();
}

}  // namespace halvane::testing
