#pragma once
// Agent-control state: the shared part (whether agents may act, the operator's lock,
// the pending approval requests, the one-action permit) lives in `control`, below the
// RDP client and the bridge that read it; here is the table of agent-owned background
// RDP sessions.

#include "control/agent_control.h"
#include "core/locked.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

namespace halvane::agent {

using control::AgentControlState;

// One agent-owned background RDP session. Background sessions are not opened yet (their
// commands answer NOT_BUILT), so the table stays empty; the operator's readiness flag is
// what switching control off, locking and switching background mode off revoke.
struct AgentRdpSession {
  std::atomic<bool> operator_ready{false};
};

struct AgentRdpState {
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<AgentRdpSession>>> sessions;
};

// Clears the operator's readiness on every session; sessions stay connected. Waits for
// the table's lock.
boost::asio::awaitable<void> revoke_agent_rdp_readiness(AgentRdpState& state);

}  // namespace halvane::agent
