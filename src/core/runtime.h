#pragma once
// The process's asynchronous runtime: a multi-threaded Asio io_context for commands
// and network work, and a separate thread pool for blocking C libraries (key
// derivation, zip, libssh, FreeRDP). Both are started by the constructor and stopped
// and joined by the destructor. Thread-safe: executors may be used from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

namespace halvane::core {

namespace asio = boost::asio;

class Runtime {
 public:
  // workers == 0: one per hardware thread (at least 2). blocking == 0: 8 threads.
  explicit Runtime(unsigned workers = 0, unsigned blocking = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

  // Stops the io_context; pending handlers are dropped. Idempotent.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result (or the exception `fn` threw).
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
  co_return co_await asio::co_spawn(
      pool.get_executor(),
      [f = std::move(fn)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

}  // namespace halvane::core
