#pragma once
// The process's asynchronous runtime: a multi-threaded Asio io_context for commands
// and network work, and a separate thread pool for blocking C libraries (key
// derivation, zip, libssh, FreeRDP). Both are started by the constructor. Beside them,
// started on first use, a small context of its own for sockets that must answer with
// little delay (`socket_io`). Thread-safe: executors may be used from any thread.
//
// Ending: `shutdown` is the orderly end the desktop takes before it destroys the
// shared states and the event hub that running work uses. It raises the stop signal of
// both execution contexts (long operations that subscribed give up: HTTP transfers fail
// at once, downloads stop), waits a bounded time for the tasks started with `spawn` to
// finish, then stops the io_context and joins every thread, again within a bound. The
// destructor of a runtime that was not shut down stops and joins without a bound.
// The socket context ends with the others: its stop signal is raised, it is stopped,
// and its threads are joined with the rest before anything of the runtime is destroyed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

namespace halvane::core {

namespace asio = boost::asio;

// The stop request of one execution context, kept as a service of that context so
// that code holding only an executor (an HTTP transfer awaited by a coroutine, a job
// on the blocking pool) can find it. A context nobody stops never raises it.
class StopSignal final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit StopSignal(asio::execution_context& context) : asio::execution_context::service(context) {}

  std::stop_token token() const { return source_.get_token(); }
  void request_stop() { source_.request_stop(); }

 private:
  void shutdown() override {}
  std::stop_source source_;
};

// The stop token of the execution context behind `executor`.
template <class Executor>
std::stop_token stop_token_of(const Executor& executor) {
  return asio::use_service<StopSignal>(asio::query(executor, asio::execution::context)).token();
}

class Runtime {
 public:
  // workers == 0: one per hardware thread (at least 2). blocking == 0: 8 threads.
  // socket_threads == 0: kDefaultSocketThreads.
  explicit Runtime(unsigned workers = 0, unsigned blocking = 0, unsigned socket_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

  // The socket context: an io_context run by a few threads that serve nothing else, for
  // servers whose requests are small and many (the agent bridge). On the main context
  // every socket completion passes through the scheduler's lock and wakes one of many
  // idle workers, which must then get a processor; on a busy machine that wait is the
  // tail of a small request. Its threads start on the first call. What a request must
  // wait for (the operator, a remote host, a command) runs on executor(), awaited with
  // core::await_on, so a slow handler never holds a socket thread.
  //
  // Its sockets and timers are closed, cancelled and destroyed on its own threads only:
  // from anywhere else, post to their executor. It is destroyed after the main context,
  // so work pending there may still own its sockets; work pending on it must own no
  // socket or timer of the main context.
  asio::io_context& socket_io();
  static constexpr unsigned kDefaultSocketThreads = 2;

  // Runs `task` detached on the io_context and counts it until it ends (the command
  // tasks of the dispatcher); exceptions that escape it are dropped.
  void spawn(asio::awaitable<void> task);
  // Tasks started with spawn() that have not ended.
  std::size_t running_tasks() const;

  // Raised once shutdown() begins; the same token as stop_token_of(executor()).
  std::stop_token stop_token() { return stop_token_of(io_.get_executor()); }

  // Stops the io_context and the socket context; pending handlers are dropped. Idempotent.
  void stop();

  // The orderly end (see the top of this file). True when every spawned task ended
  // within `grace` and every thread was joined: whatever the tasks used may then be
  // destroyed, after the runtime itself. False when a task or a thread is still running
  // after the bound: the caller must then destroy neither the runtime nor anything a
  // task may still touch, and end the process. Call once, from a thread of none of its
  // contexts.
  bool shutdown(std::chrono::milliseconds grace);

 private:
  // An io_context whose pending work can be destroyed before the object itself.
  class Context : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void destroy_pending_work() { shutdown(); }
  };
  struct Joiner;
  void task_ended();
  // Ends the socket context's start for good and stops it; its threads to join.
  std::vector<std::thread>& end_socket_io();
  // Once every thread is joined (see the destructor).
  void destroy_pending_work();

  // Declared (so constructed) before the main context and destroyed after it.
  const unsigned socket_thread_count_;
  Context socket_io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> socket_guard_;
  std::mutex socket_m_;
  bool socket_started_ = false;  // under socket_m_
  bool socket_ended_ = false;    // under socket_m_
  std::vector<std::thread> socket_threads_;

  Context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  mutable std::mutex tasks_m_;
  std::condition_variable tasks_cv_;
  std::size_t tasks_ = 0;
  std::shared_ptr<Joiner> joiner_;  // set by shutdown()
};

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result (or the exception `fn` threw). A cancellation of the
// awaiting coroutine is not passed on: `fn` cannot be stopped, and asio's hand-over of
// a cancellation to another executor can outlive what it points at. Any result type
// will do, void and core::Result<T> included (asio's hand-over needs a
// default-constructible value, so others travel in an optional).
//
// `fn` must capture by reference only (the captured locals live in the awaiting
// coroutine's frame, which outlasts the co_await). GCC 12 copies a closure temporary
// written inside a co_await expression bit for bit and destroys both copies, so a
// by-value capture of a string, vector or shared pointer frees memory twice or frees
// an address inside the frame. The assertion turns that trap into a compile error.
template <class Fn>
auto run_blocking(asio::thread_pool& pool, Fn fn) -> asio::awaitable<std::invoke_result_t<Fn>> {
  static_assert(std::is_trivially_copyable_v<Fn>,
                "run_blocking: capture by reference only (GCC 12 mis-copies owning captures in co_await)");
  using R = std::invoke_result_t<Fn>;
  if constexpr (std::is_void_v<R> || std::is_default_constructible_v<R>) {
    co_return co_await asio::co_spawn(
        pool.get_executor(), [f = std::move(fn)]() mutable -> asio::awaitable<R> { co_return f(); },
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  } else {
    std::optional<R> r = co_await asio::co_spawn(
        pool.get_executor(),
        [f = std::move(fn)]() mutable -> asio::awaitable<std::optional<R>> { co_return std::optional<R>(f()); },
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return std::move(*r);
  }
}

}  // namespace halvane::core
