/*
 * Gates agent actions on the two flags and a matching entry in the pending table, and delivers the
 * operator's answer through that entry's channel.
 */
#include "control/agent_control.h"

namespace halvane::control {

core::Result<void> check_agent_request_approval(AgentControlState& state, std::string_view request_id,
                                                std::string_view kind) {
  if (!state.enabled.load() || state.locked.load()) return core::err(kAgentControlOffText);
  // The guard must outlive `it`. It comes back empty even when a writer is merely queued.
  auto read = state.pending->lock.try_read();
  if (!read) return core::err(kAgentRequestStateBusyText);
  const auto& table = state.pending->value;
  auto it = table.find(std::string(request_id));
  if (it == table.end() || !it->second || it->second->action != kind) return core::err(kApprovalExpiredText);
  return {};
}

void answer_agent_request(PendingAgentRequest& request, AgentReply reply) {
  if (request.reply) request.reply->try_send(boost::system::error_code{}, std::move(reply));
}

}  // namespace halvane::control
