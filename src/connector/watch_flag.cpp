#include "connector/watch_flag.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvane::connector {

namespace asio = boost::asio;

FlagReceiver::FlagReceiver(std::shared_ptr<detail::FlagState> state, asio::any_io_executor ex)
    : state_(std::move(state)), notifier_(std::make_shared<detail::FlagNotifier>(ex, 1)) {
  std::lock_guard g(state_->m);
  seen_ = state_->version;
  state_->notifiers.push_back(notifier_);
}

bool FlagReceiver::value() const {
  std::lock_guard g(state_->m);
  return state_->value;
}

bool FlagReceiver::closed() const {
  std::lock_guard g(state_->m);
  return state_->closed;
}

asio::awaitable<void> FlagReceiver::changed() {
  for (;;) {
    {
      std::lock_guard g(state_->m);
      if (state_->version != seen_ || state_->closed) {
        seen_ = state_->version;
        co_return;
      }
    }
    // A stale wake-up (a change this receiver had already seen) loops back.
    auto [ec] = co_await notifier_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
}

FlagReceiver FlagReceiver::subscribe() const {
  FlagReceiver r(state_, notifier_->get_executor());
  r.seen_ = seen_;
  return r;
}

void FlagSender::send(bool value) {
  if (!state_) return;
  std::lock_guard g(state_->m);
  state_->value = value;
  ++state_->version;
  state_->notify_locked();
}

bool FlagSender::has_receivers() const {
  if (!state_) return false;
  std::lock_guard g(state_->m);
  for (const auto& n : state_->notifiers)
    if (!n.expired()) return true;
  return false;
}

void FlagSender::close() {
  if (!state_) return;
  {
    std::lock_guard g(state_->m);
    state_->closed = true;
    state_->notify_locked();
  }
  state_.reset();
}

std::pair<FlagSender, FlagReceiver> make_watch_flag(asio::any_io_executor ex) {
  auto state = std::make_shared<detail::FlagState>();
  FlagReceiver r(state, std::move(ex));
  return {FlagSender(state), std::move(r)};
}

}  // namespace halvane::connector
