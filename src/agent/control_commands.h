#pragma once
// The operator's side of the agent-control gate: switching MCP app control on and off,
// the local lock, and the front end's answer to one pending agent request.
//
// Events: "agent-control-revoked" (null) when control is switched off, and one
// "agent-control-expired" (the request id) for every request drained then.

#include "agent/state.h"
#include "core/events.h"
#include "core/legacy_names.h"
#include "core/result.h"
#include "rdp/input_broker.h"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace halvane::agent {

inline constexpr std::size_t kAgentReplyLimit = 12'582'912;

inline constexpr const char* kAgentControlRevokedEvent = "agent-control-revoked";
inline constexpr const char* kAgentControlExpiredEvent = "agent-control-expired";
inline constexpr const char* kAgentControlRequestEvent = "agent-control-request";

inline constexpr const char* kDisabledWhileRunningText =
    "MCP was disabled; already started operations may still be running";
inline constexpr const char* kRequestGoneText = "Agent request expired or was cancelled";
inline constexpr const char* kReplyTooLargeText = "Response exceeds 12 MiB. Request a smaller range.";
inline constexpr const char* kAgentControlLogTarget = legacy::kAgentControlCommandsLog;

// The shared states these commands act on.
struct AgentStates {
  AgentControlState& control;
  rdp::InputBroker& broker;
  AgentRdpState& rdp;
  core::EventSink& events;
};

// Switching off (always, also when already off): the foreground permissions and every
// input grant are revoked, readiness on every agent RDP session too, then
// "agent-control-revoked" and every pending request drained with
// kDisabledWhileRunningText, each announced by "agent-control-expired".
boost::asio::awaitable<void> set_agent_control_enabled(AgentStates s, bool enabled);

// Locking revokes every input grant and all agent RDP readiness; waiting requests keep
// waiting (their approval checks fail while locked).
boost::asio::awaitable<void> set_agent_control_locked(AgentStates s, bool locked);

// Takes the request out of the table and answers it: `error` as given, else `result`
// (null when absent) limited to kAgentReplyLimit bytes of compact JSON and redacted.
// Fails with kRequestGoneText when the request is no longer pending.
boost::asio::awaitable<core::Result<void>> resolve_agent_control_request(AgentControlState& control,
                                                                         std::string request_id,
                                                                         std::optional<nlohmann::json> result,
                                                                         std::optional<std::string> error);

// The reply an agent gets for a front-end answer of `action` (size check, redaction).
control::AgentReply agent_reply_for(const std::string& action, nlohmann::json result);

}  // namespace halvane::agent
