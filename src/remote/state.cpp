/*
 * Looks a session up under the map's lock; the shared pointer it returns stays valid after the
 * unlock.
 */
#include "remote/state.h"

namespace halvane::remote {

asio::awaitable<std::shared_ptr<LockedSession>> find_session(SshState& state, const std::string& session_id) {
  auto held = co_await state.sessions->lock.lock();
  auto it = state.sessions->value.find(session_id);
  co_return it == state.sessions->value.end() ? nullptr : it->second;
}

}  // namespace halvane::remote
