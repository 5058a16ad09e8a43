#include "agent/state.h"

namespace halvane::agent {

boost::asio::awaitable<void> revoke_agent_rdp_readiness(AgentRdpState& state) {
  auto held = co_await state.sessions.lock.lock();
  for (auto& [id, session] : state.sessions.value)
    if (session) session->operator_ready.store(false);
}

}  // namespace halvane::agent
