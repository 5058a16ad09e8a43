// Awaiting work on another strand: a cancellation of the awaiting coroutine reaches
// the work while it runs. The awaiting side and the work's side are two contexts run by
// hand on one thread, which makes the order of the hand-overs fixed.

#include "core/spawn.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace asio = boost::asio;
using halvane::core::await_on;

namespace {

std::size_t drain(asio::io_context& io) {
  std::size_t n = 0;
  io.restart();
  while (io.poll_one() > 0) ++n;
  return n;
}

struct TwoStrands {
  asio::io_context io_a;
  asio::io_context io_b;
  asio::any_io_executor a = asio::make_strand(io_a);
  asio::any_io_executor b = asio::make_strand(io_b);
  asio::cancellation_signal cancel;  // bound to the awaiting coroutine

  void settle() {
    while (drain(io_a) + drain(io_b) > 0) {
    }
  }
};

}  // namespace

TEST(AwaitOn, ACancellationWhileTheWorkRunsEndsItsWait) {
  TwoStrands s;
  asio::steady_timer far(s.b, std::chrono::hours(1));
  std::string outcome;
  auto work = [&]() -> asio::awaitable<int> {
    co_await far.async_wait(asio::use_awaitable);
    co_return 1;
  };
  auto parent = [&]() -> asio::awaitable<void> {
    try {
      int v = co_await await_on(s.b, work());
      outcome = "value " + std::to_string(v);
    } catch (const boost::system::system_error& e) {
      outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
    }
  };
  asio::co_spawn(s.a, parent(), asio::bind_cancellation_slot(s.cancel.slot(), asio::detached));
  s.settle();
  ASSERT_EQ(outcome, "");
  s.cancel.emit(asio::cancellation_type::terminal);
  s.settle();
  EXPECT_EQ(outcome, "aborted");
}
