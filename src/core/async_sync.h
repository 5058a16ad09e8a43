#pragma once
// Asynchronous synchronisation for coroutines on the runtime: a counting semaphore
// with first-come-first-served hand-over, a mutex (a semaphore of one permit) and a
// fair read-write lock. Waiting never blocks a thread; a released permit goes straight
// to the oldest waiter, so a late arrival can never overtake a queued one.
//
// All members are thread-safe. A waiter whose operation is cancelled (per-operation
// cancellation slot) leaves the queue and completes with operation_aborted, which
// `co_await` turns into a boost::system::system_error.
//
// Guards (Permit, Lock, ReadLock, WriteLock) release on destruction and must not
// outlive the object they came from.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace halvane::core {

namespace asio = boost::asio;

namespace detail {

// Handlers without an executor of their own (plain callbacks) complete on the system
// executor's thread pool.
inline asio::any_io_executor fallback_executor() { return asio::system_executor(); }

// The waiter queue shared by the primitives below. Each waiter asks for one "grant";
// what a grant means is the owner's business (see grant_locked()).
class WaitQueue {
 public:
  // A move-only, type-erased completion handler (asio's own any_completion_handler
  // recurses on itself in this Boost release when moved into a member).
  class Handler {
   public:
    Handler() = default;
    template <class H>
    explicit Handler(H&& h) : impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}
    void operator()(boost::system::error_code ec) {
      auto impl = std::move(impl_);
      impl->call(ec);
    }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void call(boost::system::error_code ec) = 0;
    };
    template <class H>
    struct Impl final : Base {
      explicit Impl(H&& h) : h(std::move(h)) {}
      void call(boost::system::error_code ec) override { std::move(h)(ec); }
      H h;
    };
    std::unique_ptr<Base> impl_;
  };
  struct Waiter {
    Handler handler;
    asio::any_io_executor executor;
    int kind = 0;  // owner-defined (shared vs exclusive)
    bool done = false;
  };
  using List = std::list<std::shared_ptr<Waiter>>;

  // Completes the waiter with `ec` on its own executor. Called without the lock held.
  static void complete(std::shared_ptr<Waiter> w, boost::system::error_code ec) {
    auto ex = w->executor;
    asio::post(ex, [w, ec]() mutable { w->handler(ec); });
  }

  // Builds a waiter for a concrete handler, remembering the executor it must resume on.
  template <class H>
  static std::shared_ptr<Waiter> make(H&& handler, const asio::any_io_executor& fallback) {
    auto w = std::make_shared<Waiter>();
    w->executor = asio::get_associated_executor(handler, fallback);
    w->handler = Handler(std::forward<H>(handler));
    return w;
  }
};

}  // namespace detail

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = o.s_;
        o.s_ = nullptr;
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_) s_->release();
      s_ = nullptr;
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    AsyncSemaphore* s_ = nullptr;
  };

  // Waits (FIFO) for one permit.
  asio::awaitable<Permit> acquire() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this](auto handler) { initiate(std::move(handler)); }, asio::use_awaitable);
    co_return Permit(this);
  }

  // Takes a permit only when one is free and nobody is queued.
  Permit try_acquire() {
    std::lock_guard g(m_);
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      return Permit(this);
    }
    return Permit();
  }

  // Completion-token form; on success the caller owns one permit and must release().
  // (`this->` spelled out: clang 14 takes the capture for unused without it.)
  template <class Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { this->initiate(std::move(handler)); }, token);
  }

  void release() {
    std::shared_ptr<detail::WaitQueue::Waiter> next;
    {
      std::lock_guard g(m_);
      if (!waiters_.empty()) {
        next = waiters_.front();
        waiters_.pop_front();
        next->done = true;
      } else {
        ++permits_;
      }
    }
    if (next) detail::WaitQueue::complete(std::move(next), {});
  }

  std::size_t available() const {
    std::lock_guard g(m_);
    return permits_;
  }
  std::size_t waiting() const {
    std::lock_guard g(m_);
    return waiters_.size();
  }

 private:
  template <class H>
  void initiate(H handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = detail::WaitQueue::make(std::move(handler), detail::fallback_executor());
    {
      std::unique_lock g(m_);
      if (permits_ > 0 && waiters_.empty()) {
        --permits_;
        g.unlock();
        detail::WaitQueue::complete(std::move(w), {});
        return;
      }
      waiters_.push_back(w);
      if (slot.is_connected()) {
        auto it = std::prev(waiters_.end());
        slot.assign([this, it, weak = std::weak_ptr(w)](asio::cancellation_type) {
          std::shared_ptr<detail::WaitQueue::Waiter> me;
          {
            std::lock_guard g2(m_);
            me = weak.lock();
            if (!me || me->done) return;
            me->done = true;
            waiters_.erase(it);
          }
          detail::WaitQueue::complete(std::move(me), asio::error::operation_aborted);
        });
      }
    }
  }

  mutable std::mutex m_;
  std::size_t permits_;
  detail::WaitQueue::List waiters_;
};

class AsyncMutex {
 public:
  using Lock = AsyncSemaphore::Permit;
  AsyncMutex() : sem_(1) {}
  asio::awaitable<Lock> lock() { return sem_.acquire(); }
  Lock try_lock() { return sem_.try_acquire(); }
  bool locked() const { return sem_.available() == 0; }

 private:
  AsyncSemaphore sem_;
};

// Fair read-write lock: requests are served in arrival order; consecutive readers at
// the head of the queue are admitted together, a writer waits for the readers before
// it and holds back every request after it.
class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* l, bool exclusive) : l_(l), exclusive_(exclusive) {}
    Guard(Guard&& o) noexcept : l_(o.l_), exclusive_(o.exclusive_) { o.l_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = o.l_;
        exclusive_ = o.exclusive_;
        o.l_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (l_) l_->unlock(exclusive_);
      l_ = nullptr;
    }
    explicit operator bool() const { return l_ != nullptr; }

   private:
    AsyncRwLock* l_ = nullptr;
    bool exclusive_ = false;
  };
  using ReadLock = Guard;
  using WriteLock = Guard;

  asio::awaitable<ReadLock> read() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this](auto handler) { initiate(std::move(handler), false); }, asio::use_awaitable);
    co_return Guard(this, false);
  }
  asio::awaitable<WriteLock> write() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this](auto handler) { initiate(std::move(handler), true); }, asio::use_awaitable);
    co_return Guard(this, true);
  }
  ReadLock try_read() {
    std::lock_guard g(m_);
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      return Guard(this, false);
    }
    return Guard();
  }
  WriteLock try_write() {
    std::lock_guard g(m_);
    if (!writer_ && readers_ == 0 && waiters_.empty()) {
      writer_ = true;
      return Guard(this, true);
    }
    return Guard();
  }

  template <class Token>
  auto async_lock(bool exclusive, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, exclusive](auto handler) { initiate(std::move(handler), exclusive); }, token);
  }

  std::size_t readers() const {
    std::lock_guard g(m_);
    return readers_;
  }
  bool writer_active() const {
    std::lock_guard g(m_);
    return writer_;
  }
  std::size_t waiting() const {
    std::lock_guard g(m_);
    return waiters_.size();
  }

 private:
  using WaiterPtr = std::shared_ptr<detail::WaitQueue::Waiter>;

  template <class H>
  void initiate(H handler, bool exclusive) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = detail::WaitQueue::make(std::move(handler), detail::fallback_executor());
    w->kind = exclusive ? 1 : 0;
    std::vector<WaiterPtr> ready;
    {
      std::lock_guard g(m_);
      waiters_.push_back(w);
      auto it = std::prev(waiters_.end());
      pump_locked(ready);
      if (!w->done && slot.is_connected()) {
        slot.assign([this, it, weak = std::weak_ptr(w)](asio::cancellation_type) {
          std::vector<WaiterPtr> woken;
          WaiterPtr me;
          {
            std::lock_guard g2(m_);
            me = weak.lock();
            if (!me || me->done) return;
            me->done = true;
            waiters_.erase(it);
            // A cancelled writer at the head may have been holding readers back.
            pump_locked(woken);
          }
          detail::WaitQueue::complete(std::move(me), asio::error::operation_aborted);
          for (auto& x : woken) detail::WaitQueue::complete(std::move(x), {});
        });
      }
    }
    for (auto& x : ready) detail::WaitQueue::complete(std::move(x), {});
  }

  void pump_locked(std::vector<WaiterPtr>& ready) {
    while (!waiters_.empty()) {
      auto& front = waiters_.front();
      if (front->kind == 1) {
        if (writer_ || readers_ > 0) return;
        writer_ = true;
      } else {
        if (writer_) return;
        ++readers_;
      }
      front->done = true;
      ready.push_back(front);
      waiters_.pop_front();
      if (writer_) return;
    }
  }

  void unlock(bool exclusive) {
    std::vector<WaiterPtr> ready;
    {
      std::lock_guard g(m_);
      if (exclusive)
        writer_ = false;
      else
        --readers_;
      pump_locked(ready);
    }
    for (auto& x : ready) detail::WaitQueue::complete(std::move(x), {});
  }

  mutable std::mutex m_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitQueue::List waiters_;
};

}  // namespace halvane::core
