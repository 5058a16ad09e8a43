#include "core/async_sync.h"
#include "core/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace asio = boost::asio;
using halvane::core::AsyncRwLock;
using halvane::core::AsyncSemaphore;

namespace {

// Runs the single-threaded context until no handler is ready, so every hand-over that
// can happen has happened; the order of events is then deterministic. (run() would
// not return: suspended coroutines keep the context busy.)
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

}  // namespace

TEST(AsyncSemaphore, HandsPermitsToWaitersInArrivalOrder) {
  asio::io_context io;
  AsyncSemaphore sem(6);
  std::vector<int> order;
  std::vector<AsyncSemaphore::Permit> held;
  for (int i = 0; i < 9; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto p = co_await sem.acquire();
      order.push_back(i);
      held.push_back(std::move(p));
    }, asio::detached);
  }
  settle(io);
  ASSERT_EQ(order.size(), 6u);  // the 7th request is seen waiting for a permit
  EXPECT_EQ(sem.waiting(), 3u);
  EXPECT_EQ(sem.available(), 0u);

  // A try_acquire arriving now must not overtake the queue.
  EXPECT_FALSE(sem.try_acquire());
  held.erase(held.begin());
  settle(io);
  held.erase(held.begin());
  held.erase(held.begin());
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  held.clear();
  EXPECT_EQ(sem.available(), 6u);
}

TEST(AsyncSemaphore, CancelledWaiterLeavesTheQueue) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  auto first = sem.try_acquire();
  ASSERT_TRUE(first);
  asio::cancellation_signal cancel;
  bool aborted = false, second_got = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      auto p = co_await sem.acquire();
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto p = co_await sem.acquire();
    second_got = true;
  }, asio::detached);
  settle(io);
  EXPECT_EQ(sem.waiting(), 2u);
  cancel.emit(asio::cancellation_type::all);
  settle(io);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(sem.waiting(), 1u);
  first.release();
  settle(io);
  EXPECT_TRUE(second_got);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncRwLock, WriterHoldsBackLaterReaders) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> events;
  std::vector<AsyncRwLock::Guard> held;
  auto reader = [&](std::string name) {
    asio::co_spawn(io, [&, name]() -> asio::awaitable<void> {
      auto g = co_await lock.read();
      events.push_back(name);
      held.push_back(std::move(g));
    }, asio::detached);
  };
  auto writer = [&](std::string name) {
    asio::co_spawn(io, [&, name]() -> asio::awaitable<void> {
      auto g = co_await lock.write();
      events.push_back(name);
      held.push_back(std::move(g));
    }, asio::detached);
  };
  reader("r1");
  reader("r2");
  settle(io);
  writer("w1");
  reader("r3");  // must wait behind w1 although only readers hold the lock
  settle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(lock.waiting(), 2u);
  held.clear();
  settle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"r1", "r2", "w1"}));
  EXPECT_FALSE(lock.try_read());
  held.clear();
  settle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"r1", "r2", "w1", "r3"}));
  held.clear();
  EXPECT_TRUE(lock.try_write());
}

TEST(Runtime, BlockingWorkResumesOnTheRuntime) {
  halvane::core::Runtime rt(2, 2);
  auto fut = asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<int> {
    int v = co_await halvane::core::run_blocking(rt.blocking_pool(), [] { return 41; });
    co_return v + 1;
  }, asio::use_future);
  EXPECT_EQ(fut.get(), 42);

  auto failing = asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<int> {
    co_return co_await halvane::core::run_blocking(rt.blocking_pool(), []() -> int { throw std::runtime_error("boom"); });
  }, asio::use_future);
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(AsyncMutex, SerialisesTasksAcrossThreads) {
  halvane::core::Runtime rt(4, 1);
  halvane::core::AsyncMutex m;
  int counter = 0;  // not atomic on purpose: the mutex must make this safe
  std::vector<std::future<void>> futs;
  for (int i = 0; i < 8; ++i) {
    futs.push_back(asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      for (int k = 0; k < 200; ++k) {
        auto g = co_await m.lock();
        int v = counter;
        co_await asio::post(rt.executor(), asio::use_awaitable);
        counter = v + 1;
      }
    }, asio::use_future));
  }
  for (auto& f : futs) f.get();
  EXPECT_EQ(counter, 1600);
}
