#pragma once
// Agent-control state: the shared part (whether agents may act, the operator's lock,
// the pending approval requests, the one-action permit) lives in `control`, below the
// RDP client and the bridge that read it; here is the table of agent-owned background
// RDP sessions.

#include "control/agent_control.h"
#include "core/locked.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace halvane::agent {

using control::AgentControlState;

struct AgentRdpSession;

struct AgentRdpState {
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<AgentRdpSession>>> sessions;
};

}  // namespace halvane::agent
