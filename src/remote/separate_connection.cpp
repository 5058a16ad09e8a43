/*
 * Runs one command on a connection made just for it: take the id's lock, look up the recorded
 * target, connect, run one of three shells, disconnect, and only then judge the run. A step that
 * fails returns its own message, and the lock is released as the coroutine's locals go. The second
 * function adds a log line with the reason and hands over to the first.
 */
#include "remote/separate_connection.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"
#include "ssh/connect_target.h"
#include "ssh/shell.h"

#include <fmt/format.h>

namespace halvane::remote {

namespace {

// For log lines only, where a newline in a host name would otherwise split the line; the returned
// failure texts carry the values as they are.
std::string shown(std::string_view s) { return core::escape_control_chars(s); }

}  // namespace

boost::asio::awaitable<core::Result<std::string>> ssh_exec_fallback(ssh::AppHandle app, sftp::SftpState& sftp_state,
                                                                    const std::string& session_id,
                                                                    const std::string& command,
                                                                    const std::optional<std::string>& input,
                                                                    bool access_gated,
                                                                    std::chrono::seconds shell_limit) {
  using R = core::Result<std::string>;
  // A burst of fallbacks for one session must not open a connection each at once.
  std::shared_ptr<core::AsyncMutex> id_lock = co_await sftp::exec_fallback_lock(sftp_state, session_id);
  // Declared after id_lock, so it is destroyed first and the mutex is still alive when it is
  // released.
  auto held = co_await id_lock->lock();

  // Read after the lock is held, so a call that waited behind another uses the target recorded
  // now, not the one from when it began waiting.
  std::optional<ssh::SshConnectTarget> target = co_await sftp::recorded_target(sftp_state, session_id);
  if (!target) co_return R(core::err(fmt::format("SSH exec fallback config not found for session {}", session_id)));

  // Session "a1" connects under "a1-exec-fallback", which keeps this connection's label apart from
  // the session's own id.
  const std::string label = fmt::format(kExecFallbackLabelFormat, session_id);
  log::info(legacy::kSshCommandsLog, "[ssh_exec:fallback] start session={} target={}:{} user={} jump={}",
            shown(session_id), shown(target->host), target->port, shown(target->username),
            shown(ssh::jump_label(*target)));

  auto connected = co_await ssh::connect_recorded_target(app, label, *target);
  if (!connected)
    co_return R(core::err(fmt::format("separate shell connection failed for {}@{}:{}: {}", target->username,
                                      target->host, target->port, connected.error())));
  ssh::SshSession session = std::move(*connected);
  if (!session.connected) co_return R(core::err(kSessionNotConnectedText));
  const ssh::ConnectionHandle handle = session.handle;

  // The limit must not be negative: the cast to unsigned would turn -1 into an enormous number of
  // seconds. The default of 120 passes through as 120.
  const auto limit_secs = static_cast<std::uint64_t>(shell_limit.count());
  // Empty only until the branches below; each of them fills it, so reading it after the disconnect
  // is valid.
  std::optional<ssh::ExecResult> run;
  if (input) {
    run.emplace(co_await ssh::exec_bridge_shell_stdin(handle, command, *input, limit_secs));
  } else if (access_gated) {
    log::info(legacy::kSshCommandsLog, "[ssh_exec:fallback] access-gated mode: using plain shell session={}",
              shown(session_id));
    run.emplace(co_await ssh::exec_bridge_shell_plain(handle, command, limit_secs, false));
  } else {
    run.emplace(co_await ssh::exec_bridge_shell_sentinel(handle, command, limit_secs));
  }
  // Stands before the check of the run, whose early return would otherwise skip it.
  co_await ssh::disconnect_ssh_handle(session);

  if (!run->ok())
    co_return R(core::err(fmt::format("separate shell exec failed for {}@{}:{}: {}", target->username, target->host,
                                      target->port, ssh::format_exec_error(run->error()))));
  std::string output = std::move(run->value().stdout_text);
  // Logs the output's size and not its text. The size has to be read before the return moves the
  // string away.
  log::info(legacy::kSshCommandsLog, "[ssh_exec:fallback] ready session={} target={}:{} output_len={}",
            shown(session_id), shown(target->host), target->port, output.size());
  co_return R(std::move(output));
}

// The reason goes to the log and nowhere else; the caller gets the result of ssh_exec_fallback
// unchanged.
boost::asio::awaitable<core::Result<std::string>> ssh_exec_via_separate_connection(
    ssh::AppHandle app, sftp::SftpState& sftp_state, const std::string& session_id, const std::string& command,
    const std::optional<std::string>& input, bool access_gated, const std::string& reason,
    std::chrono::seconds shell_limit) {
  log::info(legacy::kSshCommandsLog, "[ssh_exec] session={} using separate SSH connection fallback: {}",
            shown(session_id), shown(reason));
  co_return co_await ssh_exec_fallback(app, sftp_state, session_id, command, input, access_gated, shell_limit);
}

}  // namespace halvane::remote
