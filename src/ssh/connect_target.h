#pragma once
// A connection request as the front end sends it (`SshConnectTarget`): a target with
// its credentials and, optionally, one jump host or a chain of them. The terminal keeps
// it per session so that later code (separate connections, SFTP's dedicated connection)
// can reach the same server again; absent values stay absent in the record, and the
// defaults are applied only when a connection is built from it.
//
// `connect_recorded_target` is the one place that turns a request into a connection:
// a non-empty chain wins, then a jump host (an empty name still counts as one), then a
// direct connection. A coroutine holding no lock; its text arguments are references:
// keep them alive until it completes.

#include "ipc/args.h"
#include "ssh/jump_chain.h"
#include "ssh/session.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvane::ssh {

inline constexpr std::uint32_t kDefaultKeepaliveSeconds = 30;
inline constexpr std::uint16_t kDefaultJumpPort = 22;
inline constexpr char kDefaultJumpUser[] = "root";

struct SshConnectTarget {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> key_content;
  std::optional<std::string> passphrase;
  std::optional<std::uint32_t> keepalive_interval;
  std::optional<std::string> jump_host;
  std::optional<std::uint16_t> jump_port;
  std::optional<std::string> jump_username;
  std::optional<std::string> jump_password;
  std::optional<std::string> jump_key_content;
  std::optional<std::string> jump_passphrase;
  std::vector<SshJumpHop> jump_chain;  // empty when the argument was absent
};

// Reads one hop object: "host", "port" and "username" are required ("missing field
// `host`"), the other three optional strings or null. Throws ipc::ValueError.
SshJumpHop read_jump_hop(const nlohmann::json& value);
// The optional `jumpChain` argument: absent or null gives an empty chain; a malformed
// element fails the call with the argument error ("... missing field `port`").
std::vector<SshJumpHop> read_jump_chain_arg(const ipc::Args& args);
// Reads the connection arguments of a call (host, port, username, password,
// keyContent, passphrase, keepaliveInterval, the six jump keys and, when
// `with_chain`, jumpChain), in that order, so the first bad one wins.
SshConnectTarget read_connect_target_args(const ipc::Args& args, bool with_chain);

// "key" when a key text is present (even empty), else "password" when a password is,
// else "none".
std::string auth_label(const SshConnectTarget& target);
// "jumpHost:port" (22 when no port) with a jump host, else "-". A chain is not shown.
std::string jump_label(const SshConnectTarget& target);

// The target's own connection settings with the keep-alive default applied.
ConnectTarget direct_target(const SshConnectTarget& target);

// Connects as the request says, under `session_id` (the host-key check's session):
// through the chain, else the jump host (port 22 and user "root" when absent), else
// directly; keep-alive 30 s when absent. Failure texts are the connect operations'.
asio::awaitable<core::Result<SshSession>> connect_recorded_target(AppHandle app, const std::string& session_id,
                                                                  const SshConnectTarget& target,
                                                                  TransportLimits limits = {});

}  // namespace halvane::ssh
