#pragma once
// Agent-control state: the shared part (whether agents may act, the operator's lock,
// the pending approval requests, the one-action permit) lives in `control`, below the
// RDP client and the bridge that read it; here is the table of agent-owned background
// RDP sessions.
//
// The table is the session journal: connecting, connected and closed sessions alike,
// keyed by session id ("rdp-ai-" + the connection id). Its lock is held only for short
// in-memory steps, never across a connection. Lock order: the input broker's grant lock
// is released before this one is taken, and this one before the pending-request table.

#include "control/agent_control.h"
#include "core/locked.h"
#include "core/result.h"
#include "rdp/background.h"
#include "rdp/session.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace halvane::agent {

using control::AgentControlState;

inline constexpr const char* kBackgroundSessionNotFound = "BACKGROUND_SESSION_NOT_FOUND";

// One agent-owned session as it was asked for; the password is never kept.
struct AgentRdpEntry {
  std::optional<rdp::RdpSessionHandle> connection;  // absent while connecting and after a failed connect
  std::string project_id;
  std::string instance_id;
  std::string instance_name;
  std::string connected_host;
  std::uint16_t connected_port = 0;
  std::string username;
  std::optional<std::string> error;  // the connect failed or ran out of time
  std::shared_ptr<rdp::BackgroundRdpSession> session;
};

struct AgentRdpState {
  core::AsyncLocked<std::unordered_map<std::string, AgentRdpEntry>> sessions;
};

// The session record of `session_id`, or kBackgroundSessionNotFound.
boost::asio::awaitable<core::Result<std::shared_ptr<rdp::BackgroundRdpSession>>> find_agent_rdp_session(
    AgentRdpState& state, std::string session_id);

// Clears the operator's readiness on every session; connections stay up and entries
// keep their state, so the operator must mark each ready again. Waits for the table's
// lock.
boost::asio::awaitable<void> revoke_agent_rdp_readiness(AgentRdpState& state);

}  // namespace halvane::agent
