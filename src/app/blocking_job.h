#pragma once
// run_blocking_job: core::run_blocking for results without a default constructor
// (core::Result<T>), which asio's co_spawn cannot hand back directly. Runs `fn` on the
// blocking pool and resumes the awaiting coroutine on its own executor.
//
// Give it a job that captures by reference (the captures then live in the awaiting
// coroutine's frame, which outlasts the co_await): GCC 12 mis-moves by-value captures
// of non-trivial types (strings, shared pointers) of a lambda temporary written inside
// a co_await expression, and the copy then frees memory of the caller's frame.

#include "core/runtime.h"

#include <optional>
#include <type_traits>

namespace halvane::app {

template <class Fn>
auto run_blocking_job(boost::asio::thread_pool& pool, Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn>> {
  using R = std::invoke_result_t<Fn>;
  std::optional<R> r = co_await core::run_blocking(pool, [f = std::move(fn)]() mutable { return std::optional<R>(f()); });
  co_return std::move(*r);
}

}  // namespace halvane::app
