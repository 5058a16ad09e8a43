#pragma once
// Awaiting a coroutine that runs on another strand, with the awaiting coroutine's
// cancellation passed on to it.
//
// asio's co_spawn(strand, work, use_awaitable) passes a cancellation on by dispatching
// a bare pointer to its forwarding signal onto the strand. When that dispatch has to
// queue (the strand is busy) and the awaiting coroutine meanwhile resumes and starts
// its next operation, the forwarding signal is gone before the queued call reaches it.
// Here the forwarding state is shared by everything that can still reach it, and a
// cancellation that arrives after the work has ended goes nowhere (the ended work's
// operations may have freed what their cancellation handlers point at).
//
// `strand` must run one handler at a time (a strand, or a single-threaded context):
// the end of the work and the passing on of a cancellation are ordered there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <type_traits>

namespace halvane::core {

namespace asio = boost::asio;

namespace detail {

struct ForwardedCancellation {
  asio::cancellation_signal signal;  // on the strand only, once the work runs
  bool ended = false;                // on the strand only
};

template <class T>
asio::awaitable<T> run_until_ended(std::shared_ptr<ForwardedCancellation> forward, asio::awaitable<T> work) {
  struct MarkEnded {
    ForwardedCancellation* f;
    ~MarkEnded() { f->ended = true; }
  };
  MarkEnded mark{forward.get()};
  co_return co_await std::move(work);
}

}  // namespace detail

template <class T>
asio::awaitable<T> await_on(asio::any_io_executor strand, asio::awaitable<T> work) {
  auto forward = std::make_shared<detail::ForwardedCancellation>();
  auto start = [&strand, &work, &forward](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([forward, strand](asio::cancellation_type type) {
        asio::dispatch(strand, [forward, type] {
          if (!forward->ended) forward->signal.emit(type);
        });
      });
    }
    asio::co_spawn(strand, detail::run_until_ended<T>(forward, std::move(work)),
                   asio::bind_cancellation_slot(forward->signal.slot(), std::move(handler)));
  };
  if constexpr (std::is_void_v<T>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(start,
                                                                                            asio::use_awaitable);
  } else {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        start, asio::use_awaitable);
  }
}

}  // namespace halvane::core
