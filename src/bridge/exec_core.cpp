/*
 * Runs a command on a session's host by trying four methods in turn: plain exec on the session's
 * own connection, plain exec on a separate fallback connection, exec with a PTY on that
 * connection, and a command typed into a shell. bridge_exec_with_status walks the levels and moves
 * on only for errors that exec_error_escalates accepts. The level that worked is stored per
 * server, and later commands start there. Access-controlled sessions go straight to the shell.
 * Shells, fallback connections and levels live in the shared bridge state, each behind its own
 * lock.
 */
#include "bridge/exec_core.h"

#include "bridge/history.h"
#include "bridge/sudo.h"
#include "core/log.h"
#include "ssh/connect_target.h"
#include "ssh/host_keys.h"
#include "ssh/shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace halvane::bridge {

namespace {

// Passed to the exec calls of levels 1 to 3. The caller's own limit reaches only the level 4
// shell, through bridge_shell_limit.
constexpr std::uint64_t kAfterReplySecs = 60;

ssh::AppHandle app_of(const BridgeContext& context) { return ssh::AppHandle{context.runtime, context.events}; }

// A level 4 run: a command typed into a shell of the chosen kind.
asio::awaitable<ssh::ExecResult> run_in_shell(ssh::PersistentShell& shell, bool gated, const std::string& command,
                                              std::uint64_t limit) {
  if (gated) co_return co_await ssh::shell_exec_until_quiet(shell, command, limit);
  co_return co_await ssh::persistent_shell_exec(shell, command, limit);
}

asio::awaitable<ssh::ExecResult> run_one_shot(const ssh::ConnectionHandle& connection, bool gated,
                                              const std::string& command, std::uint64_t limit) {
  // The same split as in run_in_shell, for a command run on a connection without a kept shell.
  // run_level4 uses it when a persistent shell cannot be opened.
  if (gated) co_return co_await ssh::exec_bridge_shell_plain(connection, command, limit, false);
  co_return co_await ssh::exec_bridge_shell_sentinel(connection, command, limit);
}

// Works in three stages: reuse the cached shell of this key, otherwise obtain a connection, then
// open a shell on it and run the command there. `prepared` is sent as it stands, so any prefix
// must already be in it.
asio::awaitable<core::Result<BridgeExecOutput>> run_level4(const BridgeContext& context,
                                                      const OpenClawBridgeSessionMeta& session,
                                                      const std::string& prepared, std::uint64_t shell_limit) {
  const bool gated = session.access_controlled;
  const std::string shell_key = bridge_shell_key(session);
  const std::string& id = session.session_id;
  auto& state = *context.state;
  log::info(kBridgeLogTarget, "[openclaw-bridge] L4 shell fallback session={} shell_key={} host={} audit_safe={}", id,
            shell_key, bridge_server_key(session), gated);

  // A cached shell: its key's lock is held for the whole command.
  auto slot = co_await state.persistent_shells->find(shell_key);
  if (slot) {
    // Another command may have dropped the shell while this one waited for the lock, so
    // `slot->shell` is tested again after locking.
    auto held = co_await slot->lock.lock();
    if (slot->shell && !slot->shell->reusable()) slot->shell.reset();  // left mid-command
    if (slot->shell) {
      log::info(kBridgeLogTarget, "[openclaw-bridge] L4 persistent shell reuse session={} shell_key={}", id, shell_key);
      auto r = co_await run_in_shell(*slot->shell, gated, prepared, shell_limit);
      if (r.ok()) {
        co_await record_exec_capability(context, session, 4);
        co_return BridgeExecOutput{std::move(r->stdout_text), r->exit_status};
      }
      const std::string text = ssh::format_exec_error(r.error());
      // After any failure the state of the shell is unknown, so it is dropped before the error is
      // sorted.
      slot->shell.reset();
      if (std::holds_alternative<ssh::ExecClosedWithoutReply>(r.error())) {
        log::warn(kBridgeLogTarget, "[openclaw-bridge] L4 persistent shell died, removing host={}", shell_key);
      } else if (std::holds_alternative<ssh::ExecTimedOutAfterAccept>(r.error())) {
        log::warn(kBridgeLogTarget, "[openclaw-bridge] L4 persistent shell command timed out, removing host={}",
                  shell_key);
        // The command was accepted and may still be running, so it is not sent again. The other
        // errors fall through to a new shell.
        co_return core::err(fmt::format("persistent shell exec failed: {}", text));
      } else {
        log::warn(kBridgeLogTarget, "[openclaw-bridge] L4 persistent shell error: {}, removing", text);
      }
    }
  }

  // A new shell: the connection first.
  core::Result<ssh::ConnectionHandle> connection = core::err("");
  // A gated session prefers the connection it already has; a missing handle only leads to the
  // fallback below.
  if (gated) {
    auto primary = co_await primary_session_handle(context, session);
    if (primary.ok()) {
      log::info(kBridgeLogTarget, "[openclaw-bridge] audit-safe L4 opening persistent shell on primary session={}", id);
      connection = std::move(primary);
    } else {
      log::warn(kBridgeLogTarget,
                "[openclaw-bridge] audit-safe L4 primary handle unavailable session={}: {}; using fallback connection",
                id, primary.error());
    }
  }
  // `connection` starts out as an error, so this branch serves ungated sessions as well as gated
  // ones whose own connection was unavailable.
  if (!connection.ok()) {
    connection = co_await fallback_exec_handle(context, session);
    if (!connection.ok())
      co_return core::err(fmt::format("all exec methods failed, cannot create fallback connection: {}",
                                      connection.error()));
  }
  const bool guard = !gated;
  auto opened = co_await ssh::persistent_shell(*connection, guard);
  // A time-out while opening the channel is blamed on the connection, so a new one is made. Other
  // open errors keep the connection and try a one-shot run on it.
  if (!opened.ok() && std::holds_alternative<ssh::ExecChannelOpenTimedOut>(opened.error())) {
    log::info(kBridgeLogTarget, "[openclaw-bridge] L4 channel exhausted, creating fresh fallback for session={}", id);
    {
      auto w = co_await state.fallback_connections->lock.write();
      // open_fallback_exec_connection returns a stored connection if it finds one, so the old
      // entry has to go first. The inner block releases the write lock before that function takes
      // the read lock on the same map.
      state.fallback_connections->value.erase(id);
    }
    log::info(kBridgeLogTarget, "[openclaw-bridge] force-creating new fallback connection for session={}", id);
    auto fresh = co_await open_fallback_exec_connection(context, session);
    if (!fresh.ok()) co_return core::err(fmt::format("fresh fallback connection failed: {}", fresh.error()));
    connection = std::move(fresh);
    // This is the last attempt: a second failure of any kind ends the call, with no one-shot run.
    opened = co_await ssh::persistent_shell(*connection, guard);
    if (!opened.ok())
      co_return core::err(fmt::format("persistent shell open failed: {}", ssh::format_exec_error(opened.error())));
  } else if (!opened.ok()) {
    log::warn(kBridgeLogTarget, "[openclaw-bridge] L4 persistent shell open failed: {}, trying one-shot",
              ssh::format_exec_error(opened.error()));
    auto once = co_await run_one_shot(*connection, gated, prepared, shell_limit);
    if (!once.ok())
      co_return core::err(fmt::format("all exec methods failed (L1-L4). last error: {}",
                                      ssh::format_exec_error(once.error())));
    co_await record_exec_capability(context, session, 4);
    co_return BridgeExecOutput{std::move(once->stdout_text), once->exit_status};
  }

  std::unique_ptr<ssh::PersistentShell> shell = std::move(opened.value());
  auto r = co_await run_in_shell(*shell, gated, prepared, shell_limit);
  if (!r.ok()) co_return core::err(fmt::format("persistent shell exec failed: {}", ssh::format_exec_error(r.error())));
  // Tested before the move, and a shell that cannot take another command is not cached. The shell
  // enters the cache only after its first command, so a parallel call cannot find it while that
  // command runs.
  if (shell->reusable()) {
    co_await state.persistent_shells->insert(shell_key, std::move(shell));
    log::info(kBridgeLogTarget, "[openclaw-bridge] L4 persistent shell created and cached session={} shell_key={}", id,
              shell_key);
  }
  co_await record_exec_capability(context, session, 4);
  co_return BridgeExecOutput{std::move(r->stdout_text), r->exit_status};
}

}  // namespace

// Identifies the server without the user, as in "web1:22", so an exec level learned through one
// account applies to the others on that host and port.
std::string bridge_server_key(const OpenClawBridgeSessionMeta& session) {
  return fmt::format("{}:{}", session.connected_host, session.connected_port);
}

// Ungated sessions with the same user, host and port share one shell, for example
// "deploy@web1:22", and take turns through its lock. A gated session gets a key made from its own
// id, so it does not share by host.
std::string bridge_shell_key(const OpenClawBridgeSessionMeta& session) {
  if (session.access_controlled) return ssh::terminal_shell_key(session.session_id);
  return fmt::format("{}@{}:{}", session.user, session.connected_host, session.connected_port);
}

// Keeps the shell limit between 5 and 180 seconds: 1 becomes 5, 60 stays, and 600 becomes 180.
std::uint64_t bridge_shell_limit(std::uint64_t limit_secs) { return std::clamp<std::uint64_t>(limit_secs, 5, 180); }

// Lists the errors after which the next method is tried. A time-out after the command was accepted
// is not among them, because the command may still be running and a further level would run it
// twice.
bool exec_error_escalates(const ssh::ExecError& error) {
  return std::holds_alternative<ssh::ExecChannelOpenTimedOut>(error) ||
         std::holds_alternative<ssh::ExecRejected>(error) || std::holds_alternative<ssh::ExecNoReply>(error) ||
         std::holds_alternative<ssh::ExecClosedWithoutReply>(error);
}

// Standard error follows standard output after one added newline. With empty standard output the
// result therefore begins with that newline; with empty standard error nothing is added.
std::string join_exec_output(const ssh::ExecOutput& output) {
  if (output.stderr_text.empty()) return output.stdout_text;
  return output.stdout_text + "\n" + output.stderr_text;
}

// Copies the handle out under the session's lock and releases the lock on return, so a long
// command does not block other users of the session. A context without SSH state gives the same
// "not found" error as an unknown id.
asio::awaitable<core::Result<ssh::ConnectionHandle>> primary_session_handle(const BridgeContext& context,
                                                                            const OpenClawBridgeSessionMeta& session) {
  std::shared_ptr<remote::LockedSession> locked;
  if (context.ssh) locked = co_await remote::find_session(*context.ssh, session.session_id);
  if (!locked) co_return core::err(fmt::format("SSH session not found: {}", session.session_id));
  auto held = co_await locked->lock.lock();
  if (!locked->value.connected || !locked->value.handle)
    co_return core::err(fmt::format("SSH session is disconnected: {}", session.session_id));
  co_return locked->value.handle;
}

// The quick path needs only the read lock. On a miss the lock is released at the end of the block,
// before the slow path takes the same lock again.
asio::awaitable<core::Result<ssh::ConnectionHandle>> fallback_exec_handle(const BridgeContext& context,
                                                                          const OpenClawBridgeSessionMeta& session) {
  auto& state = *context.state;
  {
    auto r = co_await state.fallback_connections->lock.read();
    auto it = state.fallback_connections->value.find(session.session_id);
    if (it != state.fallback_connections->value.end()) co_return it->second->session.handle;
  }
  co_return co_await open_fallback_exec_connection(context, session);
}

// Creates at most one fallback connection per session at a time. A short lock on the map yields
// the session's own mutex, and that mutex is held while connecting, so a slow host delays only
// callers of the same session.
asio::awaitable<core::Result<ssh::ConnectionHandle>> open_fallback_exec_connection(
    const BridgeContext& context, const OpenClawBridgeSessionMeta& session) {
  auto& state = *context.state;
  const std::string& id = session.session_id;
  std::shared_ptr<core::AsyncMutex> session_lock;
  {
    auto held = co_await state.fallback_connect_locks->lock.lock();
    // The first use of an id creates an empty pointer, which is filled here. The copy in
    // `session_lock` stays valid after the map's lock is released.
    auto& entry = state.fallback_connect_locks->value[id];
    if (!entry) entry = std::make_shared<core::AsyncMutex>();
    session_lock = entry;
  }
  auto held = co_await session_lock->lock();
  {
    // Looks again after waiting: the caller that held the mutex before may have stored a
    // connection, and opening another would replace it.
    auto r = co_await state.fallback_connections->lock.read();
    auto it = state.fallback_connections->value.find(id);
    if (it != state.fallback_connections->value.end()) co_return it->second->session.handle;
  }
  std::optional<ssh::SshConnectTarget> target;
  {
    auto t = co_await state.connect_targets->lock.lock();
    auto it = state.connect_targets->value.find(id);
    // The target is copied so that the map's lock is not held during the connection attempt.
    if (it != state.connect_targets->value.end()) target = it->second;
  }
  if (!target)
    co_return core::err(fmt::format(
        "No connection config for session {} ({}). Cannot create fallback exec connection.", id,
        session.instance_name));
  log::info(kBridgeLogTarget, "[openclaw-bridge] creating fallback exec connection for session={} target={}:{} user={}",
            id, target->host, target->port, target->username);
  const std::string label = id + std::string(ssh::kBridgeExecSuffix);
  auto connected = co_await ssh::connect_recorded_target(app_of(context), label, *target);
  if (!connected.ok()) co_return core::err(fmt::format("Fallback exec SSH connection failed: {}", connected.error()));
  auto fallback = std::make_shared<FallbackConnection>();
  fallback->session = std::move(*connected);
  log::info(kBridgeLogTarget, "[openclaw-bridge] fallback exec connection ready for session={} target={}:{}", id,
            target->host, target->port);
  // Taken before `fallback` is moved into the map, since the pointer is null after the move.
  ssh::ConnectionHandle handle = fallback->session.handle;
  {
    auto w = co_await state.fallback_connections->lock.write();
    state.fallback_connections->value[id] = std::move(fallback);
  }
  co_return handle;
}

// Stores the level only if it is new or changed, so the log shows changes and not every command.
// bridge_exec_with_status starts from this value: with 3 stored, levels 1 and 2 are not tried for
// that server.
asio::awaitable<void> record_exec_capability(const BridgeContext& context, const OpenClawBridgeSessionMeta& session,
                                             std::uint8_t level) {
  auto& caps = *context.state->exec_capabilities;
  const std::string key = bridge_server_key(session);
  auto w = co_await caps.lock.write();
  auto it = caps.value.find(key);
  if (it == caps.value.end() || it->second != level) {
    caps.value[key] = level;
    log::info(kBridgeLogTarget, "[openclaw-bridge] capability cached host={} level={}", key, static_cast<int>(level));
  }
}

// For callers that need only the text; the exit status is dropped, so a command that failed on the
// host still returns its output as success.
asio::awaitable<core::Result<std::string>> bridge_exec_on_session(const BridgeContext& context,
                                                                  const OpenClawBridgeSessionMeta& session,
                                                                  const std::string& command,
                                                                  std::uint64_t limit_secs) {
  auto r = co_await bridge_exec_with_status(context, session, command, limit_secs);
  if (!r.ok()) co_return core::err(std::move(r.error()));
  co_return std::move(r->text);
}

asio::awaitable<core::Result<BridgeExecOutput>> bridge_exec_with_status(const BridgeContext& context,
                                                                        const OpenClawBridgeSessionMeta& session,
                                                                        const std::string& command,
                                                                        std::uint64_t limit_secs) {
  const std::string& id = session.session_id;
  // Every method refuses it; refused here, no method is tried and no kept shell dropped.
  if (ssh::refuse_nul_command(command)) co_return core::err(fmt::format("exec failed: {}", ssh::kCommandHoldsNulText));
  // A gated session receives the command exactly as given, while others get the path prefix in
  // front. The same prepared text is used at every level.
  const std::string prepared = session.access_controlled ? command : std::string(kBridgePathPrefix) + command;
  const std::uint64_t shell_limit = bridge_shell_limit(limit_secs);
  const std::string server_key = bridge_server_key(session);

  int start = 1;
  if (session.access_controlled) {
    log::info(kBridgeLogTarget, "[openclaw-bridge] access-gated mode: forcing shell exec fallback session={} host={}", id,
              server_key);
    start = 4;
  } else {
    auto& caps = *context.state->exec_capabilities;
    auto r = co_await caps.lock.read();
    auto it = caps.value.find(server_key);
    // Raises a stored 0 to 1, so `start` stays a valid level.
    if (it != caps.value.end()) start = std::max<int>(1, it->second);
  }

  if (start <= 1) {
    auto primary = co_await primary_session_handle(context, session);
    // A missing primary connection is logged and not returned as an error, because level 2 can
    // open a connection of its own.
    if (!primary.ok()) {
      log::warn(kBridgeLogTarget, "[openclaw-bridge] cannot get primary handle session={}: {}", id, primary.error());
    } else {
      const std::string shown = co_await log_command_preview(*context.state->sudo_broker, prepared, 80);
      log::debug(kBridgeLogTarget, "[openclaw-bridge] L1 plain exec session={} cmd={}", id, shown);
      auto r = co_await ssh::exec_with_pty(*primary, prepared, context.state->plain_exec_accept_secs, kAfterReplySecs,
                                           false);
      if (r.ok()) {
        // Recorded once the exec itself succeeds, before the sudo step and whatever exit status
        // the command had: the level describes the server, not the command.
        co_await record_exec_capability(context, session, 1);
        std::optional<std::uint32_t> status;
        // Gets the connection that ran the command along with its first output, and fills `status`
        // through the pointer. An error from this step ends the call without trying another level.
        auto done = co_await bridge_sudo_exec(context, r.value(), *primary, prepared, session, &status);
        if (!done.ok()) co_return core::err(std::move(done.error()));
        co_return BridgeExecOutput{std::move(*done), status};
      }
      const std::string text = ssh::format_exec_error(r.error());
      // A rejected exec, for example, goes on to level 2, while a time-out after acceptance
      // returns here as "exec failed".
      if (!exec_error_escalates(r.error())) co_return core::err(fmt::format("exec failed: {}", text));
      log::warn(kBridgeLogTarget, "[openclaw-bridge] L1 plain exec failed session={}: {}, escalating", id, text);
    }
  }
  if (start <= 2) {
    // Same command and time limits as level 1, but on the separate connection, which helps when
    // the session's own connection refuses another channel.
    auto fallback = co_await fallback_exec_handle(context, session);
    if (!fallback.ok()) {
      log::warn(kBridgeLogTarget, "[openclaw-bridge] L2 fallback connection failed session={}: {}", id,
                fallback.error());
    } else {
      log::debug(kBridgeLogTarget, "[openclaw-bridge] L2 separate conn exec session={}", id);
      auto r = co_await ssh::exec_with_pty(*fallback, prepared, context.state->plain_exec_accept_secs, kAfterReplySecs,
                                           false);
      if (r.ok()) {
        co_await record_exec_capability(context, session, 2);
        std::optional<std::uint32_t> status;
        auto done = co_await bridge_sudo_exec(context, r.value(), *fallback, prepared, session, &status);
        if (!done.ok()) co_return core::err(std::move(done.error()));
        co_return BridgeExecOutput{std::move(*done), status};
      }
      const std::string text = ssh::format_exec_error(r.error());
      if (!exec_error_escalates(r.error())) co_return core::err(fmt::format("exec failed (separate conn): {}", text));
      log::warn(kBridgeLogTarget, "[openclaw-bridge] L2 separate conn exec failed session={}: {}, escalating", id,
                text);
    }
  }
  if (start <= 3) {
    // Asks for the handle again: the one stored at level 2 is normally returned, and if none could
    // be opened there, this is a second attempt.
    auto fallback = co_await fallback_exec_handle(context, session);
    if (!fallback.ok()) {
      log::warn(kBridgeLogTarget, "[openclaw-bridge] L3 fallback connection failed session={}: {}", id,
                fallback.error());
    } else {
      log::debug(kBridgeLogTarget, "[openclaw-bridge] L3 PTY+exec session={}", id);
      // Level 3 has its own accept limit from the state and sets the last argument, the only
      // difference in the call from level 2.
      auto r = co_await ssh::exec_with_pty(*fallback, prepared, context.state->pty_exec_accept_secs, kAfterReplySecs,
                                           true);
      if (r.ok()) {
        co_await record_exec_capability(context, session, 3);
        // Unlike levels 1 and 2, this one does not go through bridge_sudo_exec, so the two output
        // streams are joined here and the exit status is taken directly.
        co_return BridgeExecOutput{join_exec_output(r.value()), r->exit_status};
      }
      const std::string text = ssh::format_exec_error(r.error());
      if (!exec_error_escalates(r.error())) co_return core::err(fmt::format("exec failed (PTY): {}", text));
      log::warn(kBridgeLogTarget, "[openclaw-bridge] L3 PTY+exec failed session={}: {}, escalating to shell", id, text);
    }
  }
  // Reached by gated sessions directly, by servers with level 4 stored, and by commands whose
  // earlier levels all escalated or had no connection. Its result is final.
  co_return co_await run_level4(context, session, prepared, shell_limit);
}

}  // namespace halvane::bridge
