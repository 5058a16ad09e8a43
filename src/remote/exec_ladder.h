#pragma once
// Running one non-interactive command on a terminal session and getting back what it
// printed, through a ladder of strategies ("rungs"): a kept-open shell for access-gated
// sessions, an exec channel, a one-shot shell, and a separate connection to the same
// server (separate_connection.h). What failed is remembered per session in the SFTP
// state's route marks, so later calls skip rungs that cannot work.
//
// The first rung of a call: a session marked separate-only, or no longer connected,
// goes straight to a separate connection; an access-gated session (access_gate.h) runs
// on its kept-open shell, cached in `BridgeLink::persistent_shells` under
// ssh::terminal_shell_key(id); a session marked exec-blocked starts with a one-shot
// shell; any other session starts with an exec channel on its own connection, falling
// back to a one-shot shell and then to a separate connection.
//
// A command that may have started is never run again by a later rung: an exec channel
// that answered (a success reply or output) and then outlived its time ends the call
// with "exec failed: Command timed out after 30 seconds", also when its input was not
// all taken by then; an input that could not be sent after the answer ends it with
// "exec with input failed: failed to send exec stdin: {}".
//
// Coroutines on the runtime. Locks, in this order when nested: the session map (lookup
// only), the session's own lock (to read its flag and handle), the route-mark sets (one
// at a time), the kept-open shell's slot (for a whole run on a cached shell, history
// record included). No lock is held across a run otherwise.
//
// Failures are message strings: "Session not found"; the separate connection's own
// messages; "exec failed: {}" for a command that may have run; and the chained
// "exec failed: {}; separate connection fallback failed: {}" and "exec failed: {};
// shell fallback failed: {}; separate connection fallback failed: {}" ("exec with
// input failed: ..." for the input variant). An exit status is never reported: a
// command that fails on the server but prints is a success. Text arguments are
// references: keep them alive until the call completes.

#include "remote/state.h"
#include "sftp/state.h"
#include "ssh/session.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace halvane::remote {

// The ladder's time limits. Tests shorten them; the application uses the defaults.
struct ExecLadderLimits {
  // From the exec request (and the input) to the first reply or output on the channel.
  std::chrono::seconds first_reply{5};
  // From the first reply or output to the channel's end.
  std::chrono::seconds after_reply{30};
  // A run on the access-gated kept-open shell, the exec-blocked rung's shell and the
  // shell fallback.
  std::chrono::seconds shell_run{300};
  // The shell run on a separate connection.
  std::chrono::seconds separate_shell_run{120};
};

// The ladder of `ssh_exec`: the command's output text, or the ladder's message.
boost::asio::awaitable<core::Result<std::string>> ssh_exec_on_session(ssh::AppHandle app, SshState& ssh_state,
                                                                     sftp::SftpState& sftp_state,
                                                                     BridgeLink& bridge,
                                                                     const std::string& session_id,
                                                                     const std::string& command);
boost::asio::awaitable<core::Result<std::string>> ssh_exec_on_session(ssh::AppHandle app, SshState& ssh_state,
                                                                     sftp::SftpState& sftp_state,
                                                                     BridgeLink& bridge,
                                                                     const std::string& session_id,
                                                                     const std::string& command,
                                                                     const ExecLadderLimits& limits);

// The ladder of `ssh_exec_with_input`: the same with `input` on the command's standard
// input (end-of-file after it, also when it is empty). Log lines carry
// "[ssh_exec_with_input]"; the history gets the command only.
boost::asio::awaitable<core::Result<std::string>> ssh_exec_with_input_on_session(
    ssh::AppHandle app, SshState& ssh_state, sftp::SftpState& sftp_state, BridgeLink& bridge,
    const std::string& session_id, const std::string& command, const std::string& input);
boost::asio::awaitable<core::Result<std::string>> ssh_exec_with_input_on_session(
    ssh::AppHandle app, SshState& ssh_state, sftp::SftpState& sftp_state, BridgeLink& bridge,
    const std::string& session_id, const std::string& command, const std::string& input,
    const ExecLadderLimits& limits);

}  // namespace halvane::remote
