/*
 * Starts and stops the sampling monitor of a session on request from the front end. A start ends
 * the monitor already registered for the id, looks up the session's connection, opens an extra
 * shell on it and types the loop line into it. It then registers a stop sender with a token and
 * spawns the listening task, which shares that signal and token. Failures before the registration
 * leave no entry behind and reach the caller as a CommandError.
 */
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"
#include "remote/access_gate.h"
#include "remote/commands.h"
#include "remote/monitor.h"
#include "remote/monitor_registry.h"
#include "remote/state.h"
#include "sftp/state.h"
#include "ssh/exec.h"
#include "ssh/shell.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace halvane::remote {

namespace asio = boost::asio;

namespace {

// What a start needs from the session, taken out under its locks so that opening the shell holds
// neither of them.
struct MonitorTarget {
  ssh::ConnectionHandle handle;
  bool access_gated = false;
};

// Map first, then the session; both are released before the caller touches the network.
asio::awaitable<MonitorTarget> monitor_target(SshState& state, sftp::SftpState& sftp, const std::string& session_id) {
  auto table = state.sessions;
  auto map_lock = co_await table->lock.lock();
  auto it = table->value.find(session_id);
  if (it == table->value.end()) throw ipc::CommandError(kSessionNotFoundText);
  auto session = it->second;
  auto session_lock = co_await session->lock.lock();
  if (!session->value.connected || !session->value.handle) throw ipc::CommandError(kSessionNotConnectedText);
  MonitorTarget target;
  target.handle = session->value.handle;
  // Awaited with both locks still held, since it reads the session's value; they are released when
  // this coroutine returns.
  target.access_gated = co_await is_access_gated_session(session->value, sftp, session_id);
  co_return target;
}

// Logs the failure with control characters escaped, but returns the text with the message
// unescaped. The format is picked by the caller at run time, hence fmt::runtime, so it needs
// exactly one placeholder that takes a string.
std::string fail_text(const char* format, const std::string& session_id, const std::string& message) {
  log::warn(legacy::kSshCommandsLog, "ssh_monitor_start failed: session={} error={}",
            core::escape_control_chars(session_id), core::escape_control_chars(message));
  return fmt::format(fmt::runtime(format), message);
}

asio::awaitable<ipc::Answer> ssh_monitor_start_command(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  const auto interval_ms = c.args().get<std::uint64_t>("intervalMs");
  auto& state = c.state<SshState>();
  auto& sftp = c.state<sftp::SftpState>();
  auto monitor_state = c.shared_state<SshMonitorState>();

  // Whatever happens next, a monitor already running for this id is gone.
  co_await stop_ssh_monitor(*monitor_state, session_id);

  const MonitorTarget target = co_await monitor_target(state, sftp, session_id);
  // Behind a gateway the shell is left as the gateway records it: no history guard, as on
  // every kept-open shell of an access-gated session.
  auto opened = co_await ssh::persistent_shell(target.handle, !target.access_gated);
  if (!opened)
    throw ipc::CommandError(fail_text(kMonitorShellOpenFailedText, session_id, ssh::format_exec_error(opened.error())));
  std::shared_ptr<ssh::PersistentShell> shell = std::move(opened.value());

  // For example, 2,500 ms gives 2 seconds, 400 ms gives 1 and 900,000 ms gives 300.
  const std::uint64_t interval_secs = monitor_interval_secs(interval_ms);
  const std::string line = monitor_loop_line(interval_secs);
  auto written = co_await shell->channel().write(line);
  if (!written) {
    const ssh::ExecError error = ssh::ExecTransport{fmt::format(ssh::kShellCommandSendFailedText, written.error())};
    throw ipc::CommandError(fail_text(kMonitorCommandStartFailedText, session_id, ssh::format_exec_error(error)));
  }

  std::string snapshot_event = fmt::format(kMonitorSnapshotEvent, session_id);
  std::string error_event = fmt::format(kMonitorErrorEvent, session_id);
  auto stop = std::make_shared<StopSignal>();
  std::string token = make_monitor_token(session_id);
  {
    // The entry is built outside the co_await: an owning temporary inside one is the
    // GCC 12 coroutine trap.
    auto registering = register_ssh_monitor(*monitor_state, session_id, RunningMonitor{StopSender(stop), token});
    // Registration comes before the spawn: a task whose channel ended at once would otherwise find
    // no entry to remove, and the one added afterwards would stay behind without a task. The entry
    // holds a copy of the token, which the task compares at its end.
    co_await std::move(registering);
  }
  log::info(legacy::kSshCommandsLog, "monitor started: session={} interval={}s access_gated={}",
            core::escape_control_chars(session_id), interval_secs, target.access_gated);
  c.runtime().spawn(ssh_monitor_loop(ssh::AppHandle{&c.runtime(), &c.events()}, session_id, std::move(shell),
                                     std::move(snapshot_event), std::move(error_event), std::move(token),
                                     std::move(stop), std::move(monitor_state)));
  co_return ipc::Answer::null();
}

// Answers null also when no monitor runs for the id. It only fires the signal and does not wait
// for the task, which writes the interrupt byte afterwards.
asio::awaitable<ipc::Answer> ssh_monitor_stop_command(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  co_await stop_ssh_monitor(c.state<SshMonitorState>(), session_id);
  co_return ipc::Answer::null();
}

}  // namespace

void register_monitor_commands(ipc::CommandTable& table) {
  table.add_task("ssh_monitor_start", ssh_monitor_start_command);
  table.add_task("ssh_monitor_stop", ssh_monitor_stop_command);
}

}  // namespace halvane::remote
