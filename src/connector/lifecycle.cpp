/*
 * Replaces or ends the connector's run loop through slots in the shared state: a stop signal, the
 * running task's end flag, the configuration and the status. A start first performs a full stop,
 * then fills the slots and spawns the loop; a stop empties the signal and task slots. Each slot
 * has its own lock, held only for its step, while the lifecycle lock spans the whole sequence.
 */
#include "connector/lifecycle.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace halvane::connector {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLogTarget = legacy::kConnectorLifecycleLog;

asio::awaitable<void> wait_ended(FlagReceiver& ended) {
  while (!ended.closed()) co_await ended.changed();
}

}  // namespace

core::Result<std::string> current_exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::err("Failed to get current exe path: " + ec.message());
  return core::lossy_utf8(p.string());
}

asio::awaitable<void> stop_connector(ConnectorAppState& state, std::chrono::milliseconds wait) {
  {
    // Moving the signal out leaves the slot empty, so a second stop has nothing to send and goes
    // on to reset the status.
    auto lock = co_await state.stop->lock.lock();
    auto signal = std::move(state.stop->value);
    if (signal) {
      if (signal->sender.has_receivers()) signal->sender.send(true);
      signal->sender.close();
    }
  }
  {
    auto lock = co_await state.task->lock.lock();
    auto task = std::move(state.task->value);
    if (task) {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, wait);
      // Whichever finishes first cancels the other wait. On a timeout only the watch on the end
      // flag is dropped; the loop itself runs on.
      auto waited = co_await (wait_ended(task->ended) || timer.async_wait(asio::use_awaitable));
      (void)waited;
    }
  }
  auto write = co_await state.status->lock.write();
  auto& s = state.status->value;
  ++s.owner;
  s.status = "disconnected";
  s.message = "Stopped";
  s.device_token.reset();
  s.operator_device_token.reset();
  s.operator_scopes.clear();
}

asio::awaitable<core::Result<void>> connector_start(ConnectorAppState& state, ConnectorConfig config,
                                                    core::Runtime& runtime, core::EventSink* events,
                                                    LifecycleSettings settings) {
  // Done before the lock and the stop, so that a failure leaves a running connector as it was.
  if (config.self_exe_path.empty()) {
    auto exe = current_exe_path();
    if (!exe) co_return core::err(exe.error());
    config.self_exe_path = exe.value();
  }
  auto lifecycle = co_await state.lifecycle_lock->lock();
  // Not connector_stop, which asks for the lock already held here.
  co_await stop_connector(state, settings.stop_wait);
  if (core::ascii_lower(std::string_view(config.gateway_url).substr(0, 5)) == "ws://")
    log::warn(kLogTarget, "[connector] the gateway URL uses ws://: the gateway token and device tokens travel unencrypted");
  auto ex = runtime.executor();
  auto stop_flag = make_watch_flag(ex);
  auto& sender = stop_flag.first;
  auto& receiver = stop_flag.second;
  {
    auto lock = co_await state.stop->lock.lock();
    state.stop->value = std::make_shared<StopSignal>(StopSignal{std::move(sender)});
  }
  {
    auto write = co_await state.config->lock.write();
    state.config->value = std::make_shared<ConnectorConfig>(config);
  }
  std::uint64_t generation;
  {
    auto write = co_await state.status->lock.write();
    // From owner 4, the stop above makes it 5 and this makes it 6, the generation the new loop
    // writes under.
    generation = ++state.status->value.owner;
  }
  auto ended_flag = make_watch_flag(ex);
  auto& ended_sender = ended_flag.first;
  auto& ended_receiver = ended_flag.second;
  auto loop = run_connector(std::make_shared<const ConnectorConfig>(config),
                            StatusWriter(state.status, generation, events), std::move(receiver),
                            runtime.blocking_pool(), settings.loop, std::move(ended_sender));
  // The loop may run before its task is stored below; the lifecycle lock keeps a connector_stop
  // from coming in between and missing it.
  runtime.spawn(std::move(loop));
  {
    auto lock = co_await state.task->lock.lock();
    state.task->value = std::make_shared<ConnectorTask>(ConnectorTask{std::move(ended_receiver)});
  }
  co_return core::Result<void>{};
}

asio::awaitable<void> connector_stop(ConnectorAppState& state, LifecycleSettings settings) {
  auto lifecycle = co_await state.lifecycle_lock->lock();
  co_await stop_connector(state, settings.stop_wait);
}

}  // namespace halvane::connector
