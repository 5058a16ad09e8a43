#pragma once
// Shared state of the SSH terminal area: live sessions, running resource monitors
// (monitor_registry.h) and the batch pool (ssh/ansible_pool.h), and what the area
// needs of the agent bridge (`BridgeLink`).
//
// Lock order: the session map before a session's own lock, never the reverse. The map
// is held only to look up, insert or remove; a session's lock only to read or change its
// fields, never across a command run. The handles are shared so long-running tasks can
// keep a table alive without the state object.

#include "core/async_sync.h"
#include "core/locked.h"
#include "remote/monitor_registry.h"
#include "ssh/ansible_pool.h"
#include "ssh/session.h"
#include "ssh/shell_cache.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvane::remote {

namespace asio = boost::asio;

// What the commands on a session answer when its id is not registered, and when it is
// but no longer connected.
inline constexpr char kSessionNotFoundText[] = "Session not found";
inline constexpr char kSessionNotConnectedText[] = "SSH session is not connected";

// One terminal session behind its own lock.
using LockedSession = core::AsyncLocked<ssh::SshSession>;

// A terminal connect under way (terminal.cpp).
class ConnectAttempt;

struct SshState {
  using Table = core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<LockedSession>>>;
  std::shared_ptr<Table> sessions = std::make_shared<Table>();
  // The terminal connects under way, by id, until they register their session or fail;
  // read and changed only under the lock of `sessions`.
  std::unordered_map<std::string, std::shared_ptr<ConnectAttempt>> connecting;
};

// The session registered under `session_id`, or null.
asio::awaitable<std::shared_ptr<LockedSession>> find_session(SshState& state, const std::string& session_id);

// The batch pool is the SSH area's; the batch commands receive it under this name.
using AnsibleState = ssh::AnsibleState;

// What the terminal's command ladder uses of the agent bridge's state: the kept-open
// shells it shares with the bridge's execution, and the bridge's command history. The
// bridge's state implements it; the application registers it under this type.
class BridgeLink {
 public:
  virtual ~BridgeLink() = default;

  std::shared_ptr<ssh::PersistentShellCache> persistent_shells = std::make_shared<ssh::PersistentShellCache>();

  // Appends one history entry for a command run on a bridge session; a session the
  // bridge does not know is logged and skipped. Never fails. Texts by reference: keep
  // them alive until the call completes.
  virtual asio::awaitable<void> record_bridge_history(const std::string& session_id, const std::string& command,
                                                      const std::string& output,
                                                      const std::optional<std::string>& error,
                                                      std::uint64_t elapsed_ms) = 0;

  // `text` with every sudo password the bridge's broker holds masked by value, for a log
  // line; unchanged where there is no broker.
  // The text is the caller's, kept alive until the call completes.
  virtual asio::awaitable<std::string> mask_sudo_passwords(std::string_view text) { co_return std::string(text); }
};

}  // namespace halvane::remote
