#pragma once
// Running one shell command on one of the operator's open SSH sessions for the agent
// bridge and the diagnostics, through up to four methods from the cheapest to the most
// robust, remembering per server the one that last worked:
//   L1 plain exec on the session's own connection, L2 plain exec on the session's
//   separate exec connection, L3 exec under a pseudo-terminal there, L4 a command typed
//   into a shell (a kept-open one, a new one, or a one-shot one).
// Access-gated sessions go straight to L4 and run the command as given; every other
// command gets the PATH prefix first. A plain exec run that succeeded goes through the
// sudo handling (sudo.h), whose result is the run's.
//
// Kept-open shells are cached in the state's `persistent_shells` under the shell key:
// "{sessionId}|audit-safe" for an access-gated session, else "{user}@{host}:{port}",
// so one login's commands never run in another login's shell. A run on a cached shell
// holds that key's lock only (other keys go on); a shell left mid-command (its limit
// passed, or its run was abandoned) is dropped, never reused.
//
// Coroutines on the runtime. Results are the output text or one error text naming the
// failed stage; a non-zero exit status is a success (bridge_exec_with_status also
// reports it). Arguments by reference: keep them alive until the call completes.

#include "bridge/server.h"
#include "bridge/state.h"
#include "ssh/exec.h"
#include "ssh/session.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace halvane::bridge {

inline constexpr char kBridgePathPrefix[] =
    "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$PATH; ";

// A session's separate exec connection, closed when the last holder drops it.
struct FallbackConnection {
  ssh::SshSession session;
};

// "{connectedHost}:{connectedPort}".
std::string bridge_server_key(const OpenClawBridgeSessionMeta& session);
// "{sessionId}|audit-safe" when access-gated, else "{user}@{connectedHost}:{connectedPort}".
std::string bridge_shell_key(const OpenClawBridgeSessionMeta& session);
// The caller's limit raised to 5 and capped at 180 seconds.
std::uint64_t bridge_shell_limit(std::uint64_t limit_secs);
// Whether a failed channel run means "try the next method" (rather than "the command
// itself failed").
bool exec_error_escalates(const ssh::ExecError& error);
// Standard output, then a line feed and standard error when there is any.
std::string join_exec_output(const ssh::ExecOutput& output);

// The session's own connection: "SSH session not found: {}" / "SSH session is
// disconnected: {}" (the sessionId).
asio::awaitable<core::Result<ssh::ConnectionHandle>> primary_session_handle(const BridgeContext& context,
                                                                            const OpenClawBridgeSessionMeta& session);
// The session's separate exec connection, opened on first use (one at a time per
// session).
asio::awaitable<core::Result<ssh::ConnectionHandle>> fallback_exec_handle(const BridgeContext& context,
                                                                          const OpenClawBridgeSessionMeta& session);
asio::awaitable<core::Result<ssh::ConnectionHandle>> open_fallback_exec_connection(
    const BridgeContext& context, const OpenClawBridgeSessionMeta& session);
asio::awaitable<void> record_exec_capability(const BridgeContext& context, const OpenClawBridgeSessionMeta& session,
                                             std::uint8_t level);

struct BridgeExecOutput {
  std::string text;
  // The command's exit status where the method that ran it reports one: plain exec,
  // the PTY run and the sentinel shells do; an access-gated shell, which reads until
  // the output goes quiet, does not.
  std::optional<std::uint32_t> exit_status;
};

asio::awaitable<core::Result<BridgeExecOutput>> bridge_exec_with_status(const BridgeContext& context,
                                                                        const OpenClawBridgeSessionMeta& session,
                                                                        const std::string& command,
                                                                        std::uint64_t limit_secs);

// bridge_exec_with_status without the exit status.
asio::awaitable<core::Result<std::string>> bridge_exec_on_session(const BridgeContext& context,
                                                                  const OpenClawBridgeSessionMeta& session,
                                                                  const std::string& command,
                                                                  std::uint64_t limit_secs);

}  // namespace halvane::bridge
