#include "rdp/state.h"

#include "core/log.h"
#include "rdp/clipboard_monitor.h"
#include "rdp/clipboard_router.h"

namespace halvane::rdp {

RdpState::RdpState() : clipboard_router(std::make_shared<RdpClipboardRouter>()) {}

std::shared_ptr<RdpClipboardBackend> RdpState::clipboard_backend() const {
  std::lock_guard g(backend_m_);
  return backend_;
}

void RdpState::set_clipboard_backend(std::shared_ptr<RdpClipboardBackend> b) {
  std::lock_guard g(backend_m_);
  if (!backend_) backend_ = std::move(b);
}

}  // namespace halvane::rdp
