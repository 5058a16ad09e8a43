#pragma once
// What the RDP client, the bridge and the agent-control commands share of agent
// control: whether agents may act at all, the operator's local lock, and the table of
// agent requests waiting for the operator's answer (request id -> the action it asks
// for). The agent-control area fills and answers the table; everyone else only reads
// it through check_agent_request_approval.
//
// Thread-safe: the flags are atomics; the table sits behind an asynchronous
// read-write lock that writers may hold across waits.

#include "core/async_sync.h"
#include "core/locked.h"
#include "core/result.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvane::control {

inline constexpr const char* kAgentControlOffText = "MCP disabled or app locked";
inline constexpr const char* kAgentRequestStateBusyText = "MCP request state busy";
inline constexpr const char* kApprovalExpiredText = "Input approval request expired or target action changed";

// The front end's answer to one agent request: a value, or an error text.
struct AgentReply {
  nlohmann::json value;
  std::optional<std::string> error;
};

// Carries the one answer to the waiting route; holds one value, so a send never waits.
using AgentReplyChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, AgentReply)>;

// One agent request waiting for the operator. The RDP client reads only `action`.
// Whoever takes the entry out of the table answers it, once, through `reply`.
struct PendingAgentRequest {
  std::string action;
  std::shared_ptr<AgentReplyChannel> reply;
};

// Sends `reply` to the waiting route; a route that has gone (or a request without a
// channel) is ignored.
void answer_agent_request(PendingAgentRequest& request, AgentReply reply);

struct AgentControlState {
  std::atomic<bool> enabled{false};
  std::atomic<bool> locked{false};
  using Pending = core::AsyncRwLocked<std::unordered_map<std::string, std::shared_ptr<PendingAgentRequest>>>;
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  // One agent action at a time.
  std::shared_ptr<core::AsyncSemaphore> action_permit = std::make_shared<core::AsyncSemaphore>(1);
};

// Success while agent control is on, the application unlocked, and a request with this
// id is pending for exactly `kind`. Never waits: a table being written at this moment
// fails with kAgentRequestStateBusyText. Changes nothing, so a caller may ask again
// just before it acts. Any thread.
core::Result<void> check_agent_request_approval(AgentControlState& state, std::string_view request_id,
                                                std::string_view kind);

}  // namespace halvane::control
