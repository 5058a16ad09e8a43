#pragma once
// A set of coroutines started together that can be waited for, with or without a
// deadline, and cancelled together. Each task runs on a strand of its own, and its
// cancellation is emitted on that strand, never from another thread while the task is
// between two of its operations. A cancelled task ends at its next waiting point (with
// operation_aborted) or, if it catches that, whenever it chooses to.
//
// Thread-safe. The group must outlive no task's references: every task keeps what it
// uses alive itself; the group keeps itself alive until its last task has ended.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace halvane::diag {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  // Called with the failure's text when a task ends by an exception other than its
  // cancellation.
  using FailureFn = std::function<void(const std::string&)>;

  static std::shared_ptr<TaskGroup> create(boost::asio::any_io_executor executor, FailureFn on_failure = {});

  void spawn(boost::asio::awaitable<void> task);
  // Asks every task that has not ended to stop; tasks spawned afterwards are asked too.
  void cancel_all();
  std::size_t running() const;

  // Until every task has ended.
  boost::asio::awaitable<void> wait();
  // Until every task has ended (true) or the deadline came first (false).
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  TaskGroup(boost::asio::any_io_executor executor, FailureFn on_failure);

  struct Entry {
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
    bool ended = false;
  };
  using DoneSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  void ended(std::list<Entry>::iterator entry, std::exception_ptr failure);
  static void post_cancel(const Entry& entry);

  boost::asio::any_io_executor executor_;
  FailureFn on_failure_;
  mutable std::mutex m_;
  std::list<Entry> entries_;
  std::size_t running_ = 0;
  bool cancelled_ = false;
  DoneSignal done_;
};

}  // namespace halvane::diag
