/*
 * Finds registered sessions by id and ends them; a shut-down handle stays in the map.
 */
#include "rdp/session.h"

#include "rdp/clipboard_router.h"

namespace halvane::rdp {

boost::asio::awaitable<std::shared_ptr<RdpSessionSlot>> lookup_rdp_session(RdpState& state,
                                                                           const std::string& session_id) {
  auto held = co_await state.sessions.lock.lock();
  auto it = state.sessions.value.find(session_id);
  std::shared_ptr<RdpSessionSlot> slot;
  // The copied pointer keeps the slot alive once the map's lock is released, even if the entry is
  // then removed.
  if (it != state.sessions.value.end()) slot = it->second;
  co_return slot;
}

void shutdown_rdp_session(RdpSessionHandle& handle) {
  std::optional<CommandSender> sender = std::move(handle.sender);
  // A moved-from optional still counts as engaged, so this reset is what makes the sender absent.
  handle.sender.reset();
  if (sender && *sender && sender->receiver_alive()) (void)sender->send(command::Shutdown{});
  sender.reset();
  if (handle.clipboard_router) handle.clipboard_router->clear_clipboard_session(handle.session_id);
  if (handle.connected) handle.connected->store(false);
}

}  // namespace halvane::rdp
