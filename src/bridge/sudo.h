#pragma once
// The sudo handling of the agent bridge: after a command ran on a plain exec channel,
// a command that runs sudo and did not plainly succeed is tried, in order, with sudo's
// non-interactive mode, the password the sudo broker verified for the server, the
// instance's saved login password, a password the operator typed earlier, and finally
// up to three passwords asked of the operator ("openclaw-bridge-password-request",
// answered by resolve_openclaw_bridge_password). The broker's breaker stops the flow
// after repeated wrong passwords so an account is never locked out.
//
// Passwords travel only on the remote command's standard input and in memory; every
// password tried is masked ("[REDACTED]") in what is returned or logged (one under four
// characters only where it stands alone on a line, its echo). A password is stored as
// verified only when a run proved it: a run without an exit status proves nothing.
//
// Whether a command runs sudo is read as the shell reads it: "sudo" inside quotes, or
// as an argument, does not count (ssh::command_invokes_sudo).
//
// Coroutines on the runtime; arguments by reference: keep them alive until the call
// completes. The prompt wait holds no lock; a flow whose request is cancelled (its
// client went away) marks its prompt inactive and leaves it in `pending_prompts`.

#include "bridge/server.h"
#include "bridge/state.h"
#include "ssh/exec.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::bridge {

inline constexpr char kPasswordRequestEvent[] = "openclaw-bridge-password-request";
inline constexpr char kPasswordMask[] = "[REDACTED]";
inline constexpr char kSudoBlockedText[] = "(sudo blocked for this server to prevent account lockout)\n";
inline constexpr char kSudoRequireTtyText[] = "(sudo on this server requires a real TTY — requiretty policy)\n";
inline constexpr std::chrono::seconds kPasswordPromptWait{300};
inline constexpr int kPasswordPromptAttempts = 3;

struct SudoOutcome {
  enum class Kind { Completed, PasswordRequired, BadPassword, NotAllowed, TerminalRequired, RequireTty, Indeterminate };
  Kind kind = Kind::Completed;
  ssh::ExecOutput output;  // Completed and Indeterminate
};

struct SudoAttemptResult {
  enum class Kind { Success, BadPassword, NotAllowed, Failed };
  Kind kind = Kind::Failed;
  std::string output;  // Success
  std::optional<std::uint32_t> exit_status;  // Success: the command's own, when the server sent one
};

bool bridge_command_invokes_sudo(std::string_view command);
SudoOutcome classify_sudo_failure(const ssh::ExecOutput& output);
// Puts `flags` right after every sudo that the shell would run, dropping sudo's own -S
// and -n options there (so they are never doubled); the command's own words are left
// alone: with "-n", ‘sudo tail -n 50 f’ gives ‘sudo -n tail -n 50 f’. A line the shell
// reader cannot read comes back unchanged.
std::string add_sudo_flags(std::string_view command, std::string_view flags);
// Drops " 2>/dev/null", " 2>>/dev/null", " 2>&1" and the like.
std::string strip_stderr_redirections(std::string_view command);
std::string sudo_scope_key(const std::optional<std::string>& instance_id, const std::string& host, std::uint16_t port,
                           const std::string& user);
// "{user}@{connectedHost}:{connectedPort}".
std::string sudo_host_label(const OpenClawBridgeSessionMeta& session);
// Every password of `passwords` replaced by kPasswordMask.
std::string mask_tried_passwords(std::string_view text, const std::vector<std::string>& passwords);

asio::awaitable<SudoAttemptResult> sudo_exec_with_password(const ssh::ConnectionHandle& handle,
                                                           const BridgeContext& context, const std::string& command,
                                                           const std::string& password, const std::string& host_label);

// `first_run` is the result of the plain exec run of `command` on `handle`. When
// `exit_status` is given it receives the exit status of the run whose output is
// returned (none when that run reported none).
asio::awaitable<core::Result<std::string>> bridge_sudo_exec(const BridgeContext& context,
                                                            const ssh::ExecOutput& first_run,
                                                            const ssh::ConnectionHandle& handle,
                                                            const std::string& command,
                                                            const OpenClawBridgeSessionMeta& session,
                                                            std::optional<std::uint32_t>* exit_status = nullptr);

// The front end's answer to a password prompt; `password` none: the operator declined.
asio::awaitable<core::Result<void>> resolve_openclaw_bridge_password(OpenClawBridgeState& state,
                                                                     const std::string& request_id,
                                                                     const std::optional<std::string>& password);

}  // namespace halvane::bridge
