/*
 * Keeps at most one running monitor per session id in a locked table. Stopping or replacing an
 * entry fires its stop signal, while a task that ends by itself removes only its own entry.
 */
#include "remote/monitor_registry.h"

#include <fmt/format.h>

namespace halvane::remote {

std::string make_monitor_token(const std::string& session_id, std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // A clock before the epoch counts as 0; 1.5 seconds after it, id "a" gives "a-1500000000".
  const long long nanos =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("{}-{}", session_id, nanos);
}

asio::awaitable<void> stop_ssh_monitor(SshMonitorState& state, const std::string& session_id) {
  auto table = state.monitors;
  auto lock = co_await table->lock.lock();
  auto it = table->value.find(session_id);
  if (it == table->value.end()) co_return;
  RunningMonitor removed = std::move(it->second);
  table->value.erase(it);
  removed.stop.send();
}

asio::awaitable<void> register_ssh_monitor(SshMonitorState& state, const std::string& session_id,
                                           RunningMonitor monitor) {
  auto table = state.monitors;
  // Declared outside the lock's scope so that the old entry is destroyed after the lock is
  // released.
  RunningMonitor replaced;
  {
    auto lock = co_await table->lock.lock();
    auto& slot = table->value[session_id];
    replaced = std::move(slot);
    slot = std::move(monitor);
  }
  // `replaced` goes here, firing its sender.
}

asio::awaitable<void> remove_own_ssh_monitor(SshMonitorState& state, const std::string& session_id,
                                             const std::string& token) {
  auto table = state.monitors;
  auto lock = co_await table->lock.lock();
  auto it = table->value.find(session_id);
  // A newer start may already have put its entry under this id; the differing token keeps it in
  // place.
  if (it != table->value.end() && it->second.token == token) table->value.erase(it);
}

}  // namespace halvane::remote
