#pragma once
// The running resource monitors, at most one per terminal session id: the token that
// tells one start of a monitor from the next, the stop signal its task listens to, and
// the registry operations the monitor commands and the disconnect use.
//
// Every operation is a coroutine that takes the registry's one mutex alone, for one
// insert, removal or conditional removal; nothing else is held with it. Their text
// arguments are references: keep them alive (named values) until the call completes. A stop signal
// fires when it is sent or when its sending end is dropped (a replaced entry stops its
// older task that way).

#include "core/async_sync.h"
#include "core/locked.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace halvane::remote {

namespace asio = boost::asio;

// A one-shot signal without a value: the monitor task holds the receiving end.
class StopSignal {
 public:
  // Fires once; later calls do nothing. Any thread.
  void fire() {
    if (!fired_.exchange(true)) gate_.release();
  }
  bool fired() const { return fired_.load(); }
  // Completes once fired (at once if it already has). Any number of waiters.
  asio::awaitable<void> wait() {
    auto permit = co_await gate_.acquire();
    // Pass it on to the next waiter.
    permit.release();
  }

 private:
  std::atomic<bool> fired_{false};
  core::AsyncSemaphore gate_{0};
};

// The sending end: firing on drop, so an entry that is removed or replaced without a
// stop still ends its task.
class StopSender {
 public:
  StopSender() = default;
  explicit StopSender(std::shared_ptr<StopSignal> signal) : signal_(std::move(signal)) {}
  StopSender(StopSender&& o) noexcept = default;
  StopSender& operator=(StopSender&& o) noexcept {
    if (this != &o) {
      send();
      signal_ = std::move(o.signal_);
    }
    return *this;
  }
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { send(); }
  void send() {
    if (signal_) signal_->fire();
    signal_.reset();
  }
  explicit operator bool() const { return signal_ != nullptr; }

 private:
  std::shared_ptr<StopSignal> signal_;
};

struct RunningMonitor {
  StopSender stop;  // may be empty
  std::string token;
};

// "{session id}-{wall-clock nanoseconds since the epoch}" (0 before the epoch).
std::string make_monitor_token(const std::string& session_id,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct SshMonitorState {
  using Table = core::AsyncLocked<std::unordered_map<std::string, RunningMonitor>>;
  std::shared_ptr<Table> monitors = std::make_shared<Table>();
};

// Removes the session's entry and sends on its stop signal. No entry is no error.
asio::awaitable<void> stop_ssh_monitor(SshMonitorState& state, const std::string& session_id);
// Inserts the entry; one still there (a start that raced this one) is replaced, and
// dropping its sender stops that older task.
asio::awaitable<void> register_ssh_monitor(SshMonitorState& state, const std::string& session_id,
                                           RunningMonitor monitor);
// A monitor task that ends removes the entry only while it carries the task's own
// token: an entry with another token belongs to a newer monitor and stays.
asio::awaitable<void> remove_own_ssh_monitor(SshMonitorState& state, const std::string& session_id,
                                             const std::string& token);

}  // namespace halvane::remote
