/*
 * Brings the bridge up while holding one lock from start to finish, so a second caller waits and
 * then finds `server_started` set. The order matters: the port is known only after binding, the
 * credential needs that port, and the targets are copied before the serving task is spawned.
 */
#include "bridge/bridge_start.h"

#include "core/async_sync.h"
#include "core/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace halvane::bridge {

namespace {

core::AsyncMutex& start_lock() {
  static core::AsyncMutex m;
  return m;
}

}  // namespace

asio::awaitable<core::Result<bool>> ensure_openclaw_bridge_started(const BridgeContext& context, sftp::SftpState& sftp,
                                                                   const StartOptions& options) {
  auto held = co_await start_lock().lock();
  auto& state = *context.state;
  if (state.server_started->load()) {
    // A failure here is returned to the caller, but the flag stays set because this call did not
    // start the server.
    auto published = publish_bridge_credential();
    if (!published) co_return core::err(published.error());
    co_return true;
  }
  // The connections are served on the runtime's socket context; the handlers that wait
  // run on its main context.
  asio::any_io_executor ex = context.runtime->socket_io().get_executor();
  auto listener = bind_bridge_listener(ex, options.preferred_port);
  if (!listener) {
    log::warn(kBridgeLogTarget, "[openclaw-bridge] port {} unavailable ({}); using a free port", options.preferred_port,
              listener.error());
    // Port 0 lets the system pick a free port, which is why the real port is read back from the
    // listener below.
    listener = bind_bridge_listener(ex, 0);
    if (!listener) co_return core::err("Failed to bind OpenClaw bridge on 127.0.0.1: " + listener.error());
  }
  boost::system::error_code ec;
  auto local = listener->local_endpoint(ec);
  if (ec) co_return core::err("OpenClaw bridge address unavailable: " + ec.message());
  bool expected = false;
  if (!state.server_started->compare_exchange_strong(expected, true)) co_return true;
  // publish_bridge_credential takes no port argument, so the bound port is stored before the call.
  BRIDGE_BOUND_PORT.store(local.port());
  auto published = publish_bridge_credential();
  if (!published) {
    // Without this reset, later calls would only republish the file and never start a server.
    state.server_started->store(false);
    co_return core::err(published.error());
  }
  log::info(kBridgeLogTarget, "[openclaw-bridge] token file published and verified at {}", published->string());
  {
    // Both locks are held for the copy, the SFTP one taken first. Clearing beforehand drops ids
    // that the SFTP side no longer has.
    auto targets = co_await sftp.targets.lock.lock();
    auto mirror = co_await state.connect_targets->lock.lock();
    state.connect_targets->value.clear();
    for (const auto& [id, t] : sftp.targets.value) state.connect_targets->value.insert_or_assign(id, t);
  }
  auto router = build_bridge_router(context, options.router);
  log::info(kBridgeLogTarget, "[openclaw-bridge] listening on http://127.0.0.1:{}", local.port());
  asio::co_spawn(ex,
                 serve_bridge(std::move(*listener), std::move(router), state.server_started,
                              ServeOptions{&context.runtime->blocking_pool()}),
                 asio::detached);
  co_return true;
}

}  // namespace halvane::bridge
