#pragma once
// Interleaved concurrency on one strand: the collectors of one call run side by side
// as coroutines of a single strand, so they share their results without locks and no
// thread ever runs two of them at once.
//
// TaskGroup: spawn coroutines on the group's strand, then wait for all of them. A
// coroutine that throws does not cancel its siblings; the first exception is rethrown
// by wait() after every one has finished. The group must be used from its strand and
// must outlive wait().
//
// run_bounded: runs `job(i)` for i in [0, count) with at most `limit` in flight: the
// first `limit` start in index order, and each finished job lets the next index start.
// The results come back in the order the jobs finished.

#include "core/spawn.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace halvane::cloud {

namespace asio = boost::asio;

class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor strand) : strand_(strand), done_(strand) {
    done_.expires_at(asio::steady_timer::time_point::max());
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(asio::awaitable<void> task) {
    ++running_;
    asio::co_spawn(strand_, run(std::move(task)), asio::detached);
  }

  asio::awaitable<void> wait() {
    if (running_ > 0) {
      boost::system::error_code ec;
      co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (error_) std::rethrow_exception(error_);
  }

 private:
  asio::awaitable<void> run(asio::awaitable<void> task) {
    try {
      co_await std::move(task);
    } catch (...) {
      if (!error_) error_ = std::current_exception();
    }
    if (--running_ == 0) done_.cancel();
  }

  asio::any_io_executor strand_;
  asio::steady_timer done_;
  std::size_t running_ = 0;
  std::exception_ptr error_;
};

namespace detail {
// co_spawn needs a default-constructible result; results of the area need not be.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> body) {
  co_return co_await std::move(body);
}
}  // namespace detail

// Runs `body` on a fresh strand of the caller's executor and returns its result.
template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> body) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<T> out = co_await core::await_on(asio::make_strand(ex), detail::as_optional(std::move(body)));
  co_return std::move(*out);
}

namespace detail {

template <class T, class Job>
struct BoundedRun {
  Job job;
  std::size_t count;
  std::size_t next = 0;
  std::vector<T> out;
};

template <class T, class Job>
asio::awaitable<void> bounded_worker(std::shared_ptr<BoundedRun<T, Job>> run) {
  while (run->next < run->count) {
    std::size_t i = run->next++;
    T value = co_await run->job(i);
    run->out.push_back(std::move(value));
  }
}

template <class T, class Job>
asio::awaitable<std::vector<T>> bounded_body(std::size_t count, std::size_t limit, Job job) {
  auto run = std::make_shared<BoundedRun<T, Job>>(BoundedRun<T, Job>{std::move(job), count, 0, {}});
  run->out.reserve(count);
  TaskGroup group(co_await asio::this_coro::executor);
  std::size_t workers = count < limit ? count : limit;
  for (std::size_t w = 0; w < workers; ++w) group.spawn(bounded_worker<T, Job>(run));
  co_await group.wait();
  co_return std::move(run->out);
}

}  // namespace detail

template <class T, class Job>
asio::awaitable<std::vector<T>> run_bounded(std::size_t count, std::size_t limit, Job job) {
  if (count == 0) co_return std::vector<T>{};
  co_return co_await on_own_strand(detail::bounded_body<T, Job>(count, limit, std::move(job)));
}

}  // namespace halvane::cloud
