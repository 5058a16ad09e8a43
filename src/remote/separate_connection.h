#pragma once
// A command run over a fresh SSH connection to a terminal session's server, for when
// the session's own connection cannot carry it. The connection is made from the request
// recorded for the session in the SFTP state's target map (through its chain, else its
// jump host, else directly; host keys checked under "{id}-exec-fallback"), carries one
// one-shot shell and is disconnected before the call returns, whatever the run gave. It
// is never stored or shared.
//
// Calls for one session id run one after the other (the id's lock in
// `SftpState::exec_fallback_locks`, held for the whole call); calls for different ids
// run at once. Coroutines on the runtime; text arguments are references: keep them
// alive until the call completes.
//
// Failure texts: "SSH exec fallback config not found for session {}", "separate shell
// connection failed for {}@{}:{}: {}", "SSH session is not connected", "separate shell
// exec failed for {}@{}:{}: {}". An exit status is never reported.

#include "remote/state.h"
#include "sftp/state.h"
#include "ssh/session.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace halvane::remote {

inline constexpr char kExecFallbackLabelFormat[] = "{}-exec-fallback";
inline constexpr std::chrono::seconds kSeparateShellLimit{120};

// Runs `command` once on a separate connection: with `input` (also an empty one) in the
// standard-input shell, else in the plain shell for an access-gated session, else in the
// sentinel shell.
boost::asio::awaitable<core::Result<std::string>> ssh_exec_fallback(
    ssh::AppHandle app, sftp::SftpState& sftp_state, const std::string& session_id, const std::string& command,
    const std::optional<std::string>& input, bool access_gated,
    std::chrono::seconds shell_limit = kSeparateShellLimit);

// Logs "[ssh_exec] session={} using separate SSH connection fallback: {reason}" and runs
// ssh_exec_fallback.
boost::asio::awaitable<core::Result<std::string>> ssh_exec_via_separate_connection(
    ssh::AppHandle app, sftp::SftpState& sftp_state, const std::string& session_id, const std::string& command,
    const std::optional<std::string>& input, bool access_gated, const std::string& reason,
    std::chrono::seconds shell_limit = kSeparateShellLimit);

}  // namespace halvane::remote
