/*
 * Keeps a count of running coroutines and turns its fall to zero into a wake-up for a waiter.
 * Spawning records an entry under the mutex and starts the task on that entry's strand; the
 * completion handler reports a failure, lowers the count and, at zero, puts a message into the
 * channel. Waiting reads the count first and takes the message as a reason to read it again.
 * Cancelling posts to the strands of unfinished entries and leaves a flag that later spawns obey.
 */
#include "diag/task_group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace halvane::diag {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::shared_ptr<TaskGroup> TaskGroup::create(asio::any_io_executor executor, FailureFn on_failure) {
  return std::shared_ptr<TaskGroup>(new TaskGroup(std::move(executor), std::move(on_failure)));
}

TaskGroup::TaskGroup(asio::any_io_executor executor, FailureFn on_failure)
    : executor_(executor), on_failure_(std::move(on_failure)), done_(executor, 1) {}

void TaskGroup::post_cancel(const Entry& entry) {
  asio::post(entry.strand, [signal = entry.signal] { signal->emit(asio::cancellation_type::terminal); });
}

void TaskGroup::spawn(asio::awaitable<void> task) {
  std::list<Entry>::iterator it;
  bool cancel_now = false;
  {
    // Entry, count and flag are handled under one lock, so a concurrent cancel_all either finds
    // this entry or has already set the flag read here.
    std::lock_guard g(m_);
    entries_.push_back(Entry{asio::make_strand(executor_), std::make_shared<asio::cancellation_signal>(), false});
    it = std::prev(entries_.end());
    ++running_;
    cancel_now = cancelled_;
  }
  // The handler holds the signal: the slot it is bound to must outlive the task.
  auto signal = it->signal;
  asio::co_spawn(it->strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [self = shared_from_this(), it, signal](
                                                                  std::exception_ptr failure) {
                   self->ended(it, failure);
                 }));
  // Posted after co_spawn because a signal emitted before its slot is bound reaches no handler and
  // is lost.
  if (cancel_now) post_cancel(*it);
}

void TaskGroup::ended(std::list<Entry>::iterator entry, std::exception_ptr failure) {
  if (failure && on_failure_) {
    std::string text;
    bool cancelled = false;
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      cancelled = e.code() == asio::error::operation_aborted;
      text = e.what();
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "unknown failure";
    }
    // Called before the count drops and outside the lock: a waiter returns after the report, and
    // the callback may call running().
    if (!cancelled) on_failure_(text);
  }
  bool last = false;
  {
    std::lock_guard g(m_);
    entry->ended = true;
    last = --running_ == 0;
  }
  // A full channel refuses the message, which loses nothing: a wake-up is already pending.
  if (last) done_.try_send(boost::system::error_code{});
}

void TaskGroup::cancel_all() {
  std::lock_guard g(m_);
  cancelled_ = true;
  for (const auto& e : entries_)
    if (!e.ended) post_cancel(e);
}

std::size_t TaskGroup::running() const {
  std::lock_guard g(m_);
  return running_;
}

// A wake-up only says "look again": one may be left over from a moment when the count
// touched zero before more tasks were spawned.
asio::awaitable<void> TaskGroup::wait() {
  while (running() > 0) {
    auto [ec] = co_await done_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
  }
}

asio::awaitable<bool> TaskGroup::wait_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(executor_, deadline);
  while (running() > 0) {
    auto raced = co_await (done_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The last task may end just as the timer fires, so the count decides, not the race.
    if (raced.index() == 1) co_return running() == 0;
    if (auto [ec] = std::get<0>(raced); ec) throw boost::system::system_error(ec);
  }
  co_return true;
}

}  // namespace halvane::diag
