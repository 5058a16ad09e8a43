/*
 * Ends the registered sessions on destruction and guards the clipboard backend slot with one mutex
 * for reading and filling.
 */
#include "rdp/state.h"

#include "core/log.h"
#include "rdp/clipboard_monitor.h"
#include "rdp/clipboard_router.h"
#include "rdp/rdp_client.h"
#include "rdp/session.h"

namespace halvane::rdp {

RdpState::RdpState() : clipboard_router(std::make_shared<RdpClipboardRouter>()) {}

RdpState::~RdpState() {
  // Nothing else touches the map any more: the runtime is stopped before the states go.
  for (auto& [id, slot] : sessions.value)
    if (slot) shutdown_rdp_session(slot->value);
  // Drops the map's references to the handles before the wait, which is given three seconds.
  sessions.value.clear();
  if (!wait_for_rdp_sessions(std::chrono::seconds(3)))
    log::warn(kRdpLog, "[rdp] sessions still ending at exit");
}

std::shared_ptr<ClipboardBackendFactory> RdpState::clipboard_backend_factory() const {
  std::lock_guard g(backend_m_);
  return backend_;
}

void RdpState::set_clipboard_backend_factory(std::shared_ptr<ClipboardBackendFactory> f) {
  std::lock_guard g(backend_m_);
  // The first non-null factory stays; a null one leaves the slot open.
  if (!backend_) backend_ = std::move(f);
}

}  // namespace halvane::rdp
