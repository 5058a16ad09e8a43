#pragma once
// SftpState: per-session SFTP bookkeeping, seven tables keyed by session id, each
// behind its own asynchronous lock. The terminal commands (remote/) record a session's
// connection request and live connection here, and the command-execution ladder reads
// and sets the two route marks (separate-only, exec-blocked).
//
// The route operations below are coroutines that take one table's lock alone, briefly,
// and never fail; their text arguments are references: keep them alive until the call
// completes. Dropping an entry releases what it holds (the last reference to a
// connection closes it).

#include "core/async_sync.h"
#include "core/legacy_names.h"
#include "core/locked.h"
#include "ssh/connect_target.h"
#include "ssh/connection.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace halvane::sftp {

namespace asio = boost::asio;

struct SftpHandle;

inline constexpr auto& kSftpLogTarget = legacy::kSftpCommandsLog;

struct SftpState {
  template <class V>
  using Map = core::AsyncLocked<std::unordered_map<std::string, V>>;
  using Set = core::AsyncLocked<std::unordered_set<std::string>>;

  Map<std::shared_ptr<SftpHandle>> handles;                   // cached SFTP channels
  Map<ssh::SshConnectTarget> targets;                         // the request each session was connected with
  Map<std::shared_ptr<core::AsyncMutex>> open_locks;          // one opening at a time per session
  Map<std::shared_ptr<core::AsyncMutex>> exec_fallback_locks;  // separate-connection runs, one at a time per session
  Map<ssh::ConnectionHandle> shared_transports;               // the terminal's live connection
  Set separate_only;
  Set exec_blocked;
};

// The route marks.
asio::awaitable<bool> is_separate_only_session(SftpState& state, const std::string& session_id);
// Logs "[ssh_route] session={} switching to separate connections only: {}" at warning
// the first time.
asio::awaitable<void> mark_separate_only_session(SftpState& state, const std::string& session_id,
                                                 const std::string& reason);
asio::awaitable<void> clear_separate_only_session(SftpState& state, const std::string& session_id);
asio::awaitable<bool> is_exec_blocked_session(SftpState& state, const std::string& session_id);
// Logs a warning the first time.
asio::awaitable<void> mark_exec_blocked_session(SftpState& state, const std::string& session_id,
                                                const std::string& reason);
asio::awaitable<void> clear_exec_blocked_session(SftpState& state, const std::string& session_id);

// True when the text says an extra channel was refused or never answered: it holds
// "EXEC_CHANNEL_BLOCKED", or (lower-cased) "administrativelyprohibited", "channel_open_session
// timed out", "failed to open sftp channel", "sftp subsystem request failed" or "sftp
// session init timed out".
bool is_channel_blocked_error(std::string_view text);

// The recorded request of a session, copied out; none when there is no record.
asio::awaitable<std::optional<ssh::SshConnectTarget>> recorded_target(SftpState& state, const std::string& session_id);
// The session's separate-connection lock, made on first use and kept for ever.
asio::awaitable<std::shared_ptr<core::AsyncMutex>> exec_fallback_lock(SftpState& state, const std::string& session_id);
// The session's opening lock (get_or_open_sftp), made on first use and kept for ever.
asio::awaitable<std::shared_ptr<core::AsyncMutex>> open_lock(SftpState& state, const std::string& session_id);

// Remove one table's entry of the session; what it held is let go outside the lock.
asio::awaitable<void> forget_handle(SftpState& state, const std::string& session_id);
asio::awaitable<void> forget_shared_transport(SftpState& state, const std::string& session_id);

// Removes the session's cached SFTP handle, its shared transport and its recorded
// request, one table after the other.
asio::awaitable<void> forget_session(SftpState& state, const std::string& session_id);

}  // namespace halvane::sftp
