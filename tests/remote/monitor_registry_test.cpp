// The monitor registry: one running monitor per session id, stopped by id, replaced by a
// newer start, and removed by its own task only while the entry is still its own.

#include "remote/monitor_registry.h"

#include "core/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace halvane::remote {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class MonitorRegistry : public ::testing::Test {
 protected:
  template <class F>
  void run(F body) {
    auto wrapped = [](F b) -> asio::awaitable<bool> {
      co_await b();
      co_return true;
    };
    asio::co_spawn(runtime.executor(), wrapped(std::move(body)), asio::use_future).get();
  }
  // A started monitor's entry and the signal its task would listen to.
  std::pair<RunningMonitor, std::shared_ptr<StopSignal>> started(const std::string& id,
                                                                 std::chrono::system_clock::time_point at) {
    auto signal = std::make_shared<StopSignal>();
    return {RunningMonitor{StopSender(signal), make_monitor_token(id, at)}, signal};
  }
  std::size_t size() {
    std::size_t n = 0;
    run([&]() -> asio::awaitable<void> {
      auto lock = co_await state.monitors->lock.lock();
      n = state.monitors->value.size();
    });
    return n;
  }
  std::string token_of(const std::string& id) {
    std::string t;
    run([&]() -> asio::awaitable<void> {
      auto lock = co_await state.monitors->lock.lock();
      auto it = state.monitors->value.find(id);
      if (it != state.monitors->value.end()) t = it->second.token;
    });
    return t;
  }

  core::Runtime runtime{2, 1};
  SshMonitorState state;
  // Named, as the coroutines take them by reference.
  const std::string term1 = "term-1", term2 = "term-2";
};

TEST_F(MonitorRegistry, TokensNameTheSessionAndTheInstant) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789LL));
  EXPECT_EQ(make_monitor_token("term-1", t), "term-1-1700000000123456789");
  EXPECT_NE(make_monitor_token("term-1", t), make_monitor_token("term-1", t + 1ns));
  EXPECT_EQ(make_monitor_token("term-1", std::chrono::system_clock::time_point(-5s)), "term-1-0");
}

TEST_F(MonitorRegistry, StopRemovesTheEntryAndSignalsItsTask) {
  auto [monitor, signal] = started("term-1", std::chrono::system_clock::now());
  run([&]() { return register_ssh_monitor(state, term1, std::move(monitor)); });
  ASSERT_EQ(size(), 1u);
  run([&]() { return stop_ssh_monitor(state, term2); });  // another id: nothing
  EXPECT_EQ(size(), 1u);
  EXPECT_FALSE(signal->fired());
  run([&]() { return stop_ssh_monitor(state, term1); });
  EXPECT_EQ(size(), 0u);
  EXPECT_TRUE(signal->fired());
  // The task's wait completes, also for a second waiter.
  run([&]() { return signal->wait(); });
  run([&]() { return signal->wait(); });
}

TEST_F(MonitorRegistry, ANewerStartReplacesAndStopsTheOlderAndKeepsItsEntry) {
  const auto t0 = std::chrono::system_clock::now();
  auto [older, older_signal] = started("term-1", t0);
  auto [newer, newer_signal] = started("term-1", t0 + 1ms);
  const std::string older_token = older.token, newer_token = newer.token;
  run([&]() { return register_ssh_monitor(state, term1, std::move(older)); });
  run([&]() { return register_ssh_monitor(state, term1, std::move(newer)); });
  EXPECT_TRUE(older_signal->fired());
  EXPECT_FALSE(newer_signal->fired());
  // The older task ends late: the newer entry stays.
  run([&]() { return remove_own_ssh_monitor(state, term1, older_token); });
  EXPECT_EQ(token_of("term-1"), newer_token);
  run([&]() { return remove_own_ssh_monitor(state, term1, newer_token); });
  EXPECT_EQ(size(), 0u);
  // Removed by its own task, the entry's sender went too: nothing is left running.
  EXPECT_TRUE(newer_signal->fired());
}

}  // namespace
}  // namespace halvane::remote
