#pragma once
// Which terminal sessions agents may address: the front end's sync of its open tabs,
// the pin that keeps them while an AI flow runs, the aliases a target may use, and the
// resolution of an agent's target text to one session. Coroutines on the runtime; they
// meet only through the state's locks (sessions before pinned_sessions; the SFTP target
// map before connect_targets; fallback_connections before persistent_shells).

#include "bridge/state.h"
#include "sftp/state.h"

#include <boost/asio/awaitable.hpp>

#include <set>
#include <variant>
#include <string>
#include <vector>

namespace halvane::bridge {

// Rebuilds `sessions` from the SSH entries of `incoming` (protocol "ssh" in any case,
// a non-blank sessionId taken exactly as sent; a later entry with the same id wins),
// puts back pinned sessions it no longer lists, mirrors the SFTP targets into
// `connect_targets`, and discards the separate connections and access-gated shells of
// the sessions that left.
asio::awaitable<void> sync_bridge_sessions(OpenClawBridgeState& state, sftp::SftpState& sftp,
                                           std::vector<OpenClawBridgeSessionMeta>& incoming);
// Merges every session into `pinned_sessions` (logged with the pinned count).
asio::awaitable<void> pin_bridge_sessions(OpenClawBridgeState& state);
// Empties `pinned_sessions` (logged with the count it had).
asio::awaitable<void> unpin_bridge_sessions(OpenClawBridgeState& state);

// Lower-cased, trimmed: sessionId, tabId, instanceId, instanceName, host, connectedHost
// and the first labels of host and connectedHost; blanks left out.
std::set<std::string> session_aliases(const OpenClawBridgeSessionMeta& session);

struct TargetFailure {
  int status;  // 400, 404, 409
  std::string message;
};
// An exact sessionId first, then the aliases of every session: 400 "Target is required",
// 404 "Unknown SSH target: {}", 409 "Ambiguous SSH target: {}" (the target as received).
asio::awaitable<std::variant<OpenClawBridgeSessionMeta, TargetFailure>> resolve_bridge_target(
    OpenClawBridgeState& state, const std::string& target);

// GET /sessions' answer: the sessions sorted by instanceName, then connectedHost.
asio::awaitable<std::string> bridge_sessions_json(OpenClawBridgeState& state);

// The front end's list argument, read strictly (missing, repeated or mistyped members
// fail the whole list). Throws ipc::ValueError.
std::vector<OpenClawBridgeSessionMeta> read_session_list(const nlohmann::json& value);

}  // namespace halvane::bridge
