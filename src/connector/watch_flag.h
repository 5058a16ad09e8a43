#pragma once
// WatchFlag: a latest-value boolean that tasks can wait on, used as the connector's
// stop signal (false at first, true means stop) and as the "run loop ended" mark.
//
// One FlagSender sets the value; any number of FlagReceivers read it and wait for the
// next change. A receiver remembers the version it last saw, so a change made while
// nobody was waiting is seen by the next wait at once. When the sender goes away the
// flag counts as changed for every receiver (closed). Thread-safe; waits never block a
// thread and may be cancelled (the per-operation cancellation of Asio).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace halvane::connector {

namespace detail {
using FlagNotifier = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct FlagState {
  std::mutex m;
  bool value = false;
  bool closed = false;
  std::uint64_t version = 0;
  std::vector<std::weak_ptr<FlagNotifier>> notifiers;

  void notify_locked() {
    for (auto it = notifiers.begin(); it != notifiers.end();) {
      if (auto n = it->lock()) {
        n->try_send(boost::system::error_code{});
        ++it;
      } else {
        it = notifiers.erase(it);
      }
    }
  }
};
}  // namespace detail

class FlagReceiver {
 public:
  FlagReceiver() = default;
  FlagReceiver(std::shared_ptr<detail::FlagState> state, boost::asio::any_io_executor ex);

  bool value() const;
  // True once the sender is gone.
  bool closed() const;
  // Returns when the value changed (or the sender went away) since this receiver last
  // looked; marks the change seen.
  boost::asio::awaitable<void> changed();
  // A further receiver of the same flag that has seen what this one has seen.
  FlagReceiver subscribe() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::FlagState> state_;
  std::shared_ptr<detail::FlagNotifier> notifier_;
  std::uint64_t seen_ = 0;
};

class FlagSender {
 public:
  FlagSender() = default;
  explicit FlagSender(std::shared_ptr<detail::FlagState> state) : state_(std::move(state)) {}
  FlagSender(FlagSender&&) = default;
  FlagSender& operator=(FlagSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~FlagSender() { close(); }

  void send(bool value);
  // Whether any receiver still exists.
  bool has_receivers() const;
  void close();

 private:
  std::shared_ptr<detail::FlagState> state_;
};

// A new flag (value false) with its sender and a first receiver whose waits complete on
// `ex`.
std::pair<FlagSender, FlagReceiver> make_watch_flag(boost::asio::any_io_executor ex);

}  // namespace halvane::connector
