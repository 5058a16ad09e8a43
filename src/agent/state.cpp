/*
 * Finds agent-owned RDP sessions and clears their readiness, each function holding the table's
 * async lock until it returns.
 */
#include "agent/state.h"

namespace halvane::agent {

boost::asio::awaitable<core::Result<std::shared_ptr<rdp::BackgroundRdpSession>>> find_agent_rdp_session(
    AgentRdpState& state, std::string session_id) {
  auto held = co_await state.sessions.lock.lock();
  auto it = state.sessions.value.find(session_id);
  // An entry whose session pointer is still null fails with the same error as an unknown id.
  if (it == state.sessions.value.end() || !it->second.session) co_return core::err(kBackgroundSessionNotFound);
  co_return it->second.session;
}

boost::asio::awaitable<void> revoke_agent_rdp_readiness(AgentRdpState& state) {
  auto held = co_await state.sessions.lock.lock();
  for (auto& [id, entry] : state.sessions.value)
    if (entry.session) entry.session->agent_ready.store(false);
}

}  // namespace halvane::agent
