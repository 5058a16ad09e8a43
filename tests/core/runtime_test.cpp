// The runtime's orderly end: running work is told to stop, waited for within a bound,
// and the threads are joined; work that does not stop cannot hold the end.

#include "core/http/http_client.h"
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace halvane::core {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A loopback port that takes connections (the kernel completes them) and never
// answers: a request to it waits for ever unless something ends it.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The work of the tests, as plain coroutine functions: their parameters live in the
// coroutine frame (a capturing lambda's captures would die with the lambda).
asio::awaitable<void> fetch(std::string url, std::atomic<bool>& sent, std::promise<std::string>& outcome) {
  http::ClientOptions options;
  options.no_proxy = true;
  http::HttpClient client(options);
  http::Request req;
  req.url = url;
  sent = true;
  auto r = co_await client.send(std::move(req));
  outcome.set_value(r ? "answered" : r.error());
}

asio::awaitable<void> wait_an_hour(Runtime& rt) {
  asio::steady_timer t(rt.io(), std::chrono::hours(1));
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> block_until(Runtime& rt, std::atomic<bool>& release) {
  co_await run_blocking(rt.blocking_pool(), [&release] {
    while (!release.load()) std::this_thread::sleep_for(5ms);
    return true;
  });
}

asio::awaitable<void> block_until_stopped(Runtime& rt, std::stop_token& token, std::atomic<int>& finished) {
  co_await run_blocking(rt.blocking_pool(), [&token] {
    while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
    return true;
  });
  ++finished;
}

asio::awaitable<void> end_at_once(std::promise<void>& ran) {
  ran.set_value();
  co_return;
}

bool eventually(const std::function<bool()>& done) {
  auto deadline = Clock::now() + 30s;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(RuntimeShutdown, AnHttpTransferWithoutTimeLimitEndsWhenTheRuntimeStops) {
  SilentServer server;
  Runtime rt(2, 2);
  std::promise<std::string> outcome;
  std::atomic<bool> sent{false};
  rt.spawn(fetch(server.url(), sent, outcome));
  ASSERT_TRUE(eventually([&] { return sent.load(); }));
  EXPECT_EQ(rt.running_tasks(), 1u);
  auto started = Clock::now();
  EXPECT_TRUE(rt.shutdown(10s)) << "the task ended and every thread was joined";
  EXPECT_LT(Clock::now() - started, 5s) << "the transfer ended at once, not at the grace's end";
  EXPECT_EQ(outcome.get_future().get(), "the application is closing");
  EXPECT_EQ(rt.running_tasks(), 0u);

  // A transfer started once the stop was raised ends at once as well.
  asio::io_context io;
  asio::use_service<StopSignal>(io).request_stop();
  std::promise<std::string> late;
  std::atomic<bool> late_sent{false};
  asio::co_spawn(io, fetch(server.url(), late_sent, late), asio::detached);
  io.run_for(10s);
  auto f = late.get_future();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get(), "the application is closing");
}

TEST(RuntimeShutdown, WorkThatDoesNotStopCannotHoldTheEnd) {
  struct Case {
    std::string name;
    // Starts the work; `release` lets it end afterwards.
    std::function<void(Runtime&, std::atomic<bool>& release)> start;
  } cases[] = {
      {"a task waiting on a timer it does not give up",
       [](Runtime& rt, std::atomic<bool>&) { rt.spawn(wait_an_hour(rt)); }},
      {"a blocking job that ignores the stop",
       [](Runtime& rt, std::atomic<bool>& release) { rt.spawn(block_until(rt, release)); }},
  };
  for (const auto& c : cases) {
    std::atomic<bool> release{false};
    auto rt = std::make_unique<Runtime>(2, 2);
    c.start(*rt, release);
    ASSERT_TRUE(eventually([&] { return rt->running_tasks() == 1; })) << c.name;
    auto started = Clock::now();
    EXPECT_FALSE(rt->shutdown(300ms)) << c.name;
    auto took = Clock::now() - started;
    EXPECT_GE(took, 300ms) << c.name << ": the grace is given in full";
    EXPECT_LT(took, 5s) << c.name << ": the end is bounded";
    EXPECT_EQ(rt->running_tasks(), 1u) << c.name;
    // The test can end the work, and then the runtime can be destroyed.
    release = true;
    rt.reset();
  }
}

TEST(RuntimeShutdown, BlockingJobsSeeTheStopAndTasksThatEndLeaveNothingBehind) {
  Runtime rt(2, 2);
  std::atomic<int> finished{0};
  std::stop_token token = rt.stop_token();
  for (int i = 0; i < 3; ++i) rt.spawn(block_until_stopped(rt, token, finished));
  // Tasks that end on their own are no longer counted.
  std::promise<void> quick;
  rt.spawn(end_at_once(quick));
  quick.get_future().wait();
  ASSERT_TRUE(eventually([&] { return rt.running_tasks() == 3; }));
  EXPECT_FALSE(token.stop_requested());
  EXPECT_TRUE(rt.shutdown(10s));
  EXPECT_TRUE(token.stop_requested());
  EXPECT_EQ(stop_token_of(rt.blocking_pool().get_executor()).stop_requested(), true);
  EXPECT_EQ(finished.load(), 3);
}

}  // namespace
}  // namespace halvane::core
