#include "core/runtime.h"

#include <algorithm>

namespace halvane::core {

asio::execution_context::id StopSignal::id;

namespace {

using Clock = std::chrono::steady_clock;

// Joining takes at least this long before it is given up, also when the tasks used
// the whole grace: threads whose tasks ended leave within milliseconds.
constexpr std::chrono::milliseconds kJoinBound{500};

}  // namespace

struct Runtime::Joiner {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
};

Runtime::Runtime(unsigned workers, unsigned blocking, unsigned socket_threads)
    : socket_thread_count_(socket_threads == 0 ? kDefaultSocketThreads : socket_threads),
      socket_io_(static_cast<int>(socket_thread_count_)),
      io_(),
      guard_(asio::make_work_guard(io_)),
      blocking_(blocking == 0 ? 8 : blocking) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  if (joiner_) {
    // A shutdown that gave up: its joiner still owns the threads.
    if (joiner_->thread.joinable()) joiner_->thread.join();
  } else {
    stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    for (auto& t : end_socket_io())
      if (t.joinable()) t.join();
    blocking_.stop();
    blocking_.join();
  }
  destroy_pending_work();
}

// Work pending on one context may own objects of the other: a connection's coroutine on
// the socket context holds a strand of the main context while its handler runs there,
// and that handler's pending wait owns the coroutine, socket and all. Both contexts'
// pending work is therefore destroyed while both still exist (the socket context's
// first: what that frees may post to the main context, which is then destroyed in its
// turn), and only then the contexts themselves.
void Runtime::destroy_pending_work() {
  socket_io_.destroy_pending_work();
  io_.destroy_pending_work();
}

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  (void)end_socket_io();
}

asio::io_context& Runtime::socket_io() {
  std::lock_guard g(socket_m_);
  if (!socket_started_ && !socket_ended_) {
    socket_started_ = true;
    socket_guard_.emplace(asio::make_work_guard(socket_io_));
    socket_threads_.reserve(socket_thread_count_);
    for (unsigned i = 0; i < socket_thread_count_; ++i) socket_threads_.emplace_back([this] { socket_io_.run(); });
  }
  return socket_io_;
}

std::vector<std::thread>& Runtime::end_socket_io() {
  std::lock_guard g(socket_m_);
  socket_ended_ = true;
  socket_guard_.reset();
  socket_io_.stop();
  return socket_threads_;
}

void Runtime::spawn(asio::awaitable<void> task) {
  {
    std::lock_guard g(tasks_m_);
    ++tasks_;
  }
  asio::co_spawn(io_, std::move(task), [this](std::exception_ptr) { task_ended(); });
}

void Runtime::task_ended() {
  {
    std::lock_guard g(tasks_m_);
    --tasks_;
  }
  tasks_cv_.notify_all();
}

std::size_t Runtime::running_tasks() const {
  std::lock_guard g(tasks_m_);
  return tasks_;
}

bool Runtime::shutdown(std::chrono::milliseconds grace) {
  const auto deadline = Clock::now() + grace;
  asio::use_service<StopSignal>(io_).request_stop();
  asio::use_service<StopSignal>(blocking_).request_stop();
  asio::use_service<StopSignal>(socket_io_).request_stop();
  bool idle;
  {
    std::unique_lock lock(tasks_m_);
    idle = tasks_cv_.wait_until(lock, deadline, [this] { return tasks_ == 0; });
  }
  stop();
  blocking_.stop();
  // Joined on a thread of its own, so that a thread stuck in a call that never
  // returns cannot hold the end of the process.
  joiner_ = std::make_shared<Joiner>();
  joiner_->thread = std::thread([this, j = joiner_] {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    for (auto& t : socket_threads_)
      if (t.joinable()) t.join();
    blocking_.join();
    {
      std::lock_guard g(j->m);
      j->done = true;
    }
    j->cv.notify_all();
  });
  bool joined;
  {
    std::unique_lock lock(joiner_->m);
    joined = joiner_->cv.wait_until(lock, std::max(deadline, Clock::now() + kJoinBound),
                                    [this] { return joiner_->done; });
  }
  if (joined) joiner_->thread.join();
  return idle && joined;
}

}  // namespace halvane::core
