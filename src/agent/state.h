#pragma once
// Agent-control state: whether agents may act, whether the operator has locked the
// application, the pending approval requests and the one-action permit (one agent
// action at a time); and the table of agent-owned background RDP sessions.

#include "core/async_sync.h"
#include "core/locked.h"

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

namespace halvane::agent {

struct ApprovalRequest;
struct AgentRdpSession;

struct AgentControlState {
  std::atomic<bool> enabled{false};
  std::atomic<bool> locked{false};
  using Pending = core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<ApprovalRequest>>>;
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  std::shared_ptr<core::AsyncSemaphore> action_permit = std::make_shared<core::AsyncSemaphore>(1);
};

struct AgentRdpState {
  core::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<AgentRdpSession>>> sessions;
};

}  // namespace halvane::agent
