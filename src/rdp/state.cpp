#include "rdp/state.h"

#include "core/log.h"
#include "rdp/clipboard_router.h"

namespace halvane::rdp {

RdpState::RdpState() : clipboard_router(std::make_shared<RdpClipboardRouter>()) {}

std::shared_ptr<ClipboardBackend> RdpState::clipboard_backend() const {
  std::lock_guard g(backend_m_);
  return backend_;
}

void RdpState::set_clipboard_backend(std::shared_ptr<ClipboardBackend> b) {
  std::lock_guard g(backend_m_);
  if (!backend_) backend_ = std::move(b);
}

InputBroker::InputBroker(bool background) : background_enabled(background) {}

void RdpClipboardRouter::route_clipboard_message(const ClipboardMessage&) {
  std::lock_guard g(m_);
  if (active_session_.empty()) {
    log::debug("tidewell_lib::rdp::session", "[rdp] clipboard message ignored: no active clipboard-enabled session");
    return;
  }
}

bool RdpClipboardRouter::has_active_session() const {
  std::lock_guard g(m_);
  return !active_session_.empty();
}

}  // namespace halvane::rdp
