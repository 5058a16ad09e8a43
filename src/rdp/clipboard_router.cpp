#include "rdp/clipboard_router.h"

#include "core/log.h"

#include <system_error>

namespace halvane::rdp {

void RdpClipboardRouter::set_active_session(std::string session_id, Channel channel) {
  std::lock_guard g(m_);
  active_session_ = std::move(session_id);
  channel_ = std::move(channel);
}

void RdpClipboardRouter::clear_active_session(const std::string& session_id) {
  std::lock_guard g(m_);
  if (active_session_ != session_id) return;
  active_session_.clear();
  channel_ = nullptr;
}

std::optional<std::string> RdpClipboardRouter::active_session() const {
  std::lock_guard g(m_);
  if (active_session_.empty()) return std::nullopt;
  return active_session_;
}

bool RdpClipboardRouter::has_active_session() const {
  std::lock_guard g(m_);
  return !active_session_.empty();
}

void RdpClipboardRouter::route_clipboard_message(const ClipboardMessage& msg) {
  std::unique_lock<std::mutex> g(m_, std::defer_lock);
  try {
    g.lock();
  } catch (const std::system_error& e) {
    log::warn(kRdpSessionTarget, "[rdp] clipboard router lock poisoned while routing: {}", e.what());
    return;
  }
  if (active_session_.empty() || !channel_) {
    log::debug(kRdpSessionTarget, "[rdp] clipboard message ignored: no active clipboard-enabled session");
    return;
  }
  bool delivered = false;
  try {
    delivered = channel_(msg);
  } catch (...) {
    delivered = false;
  }
  if (!delivered)
    log::warn(kRdpSessionTarget, "[rdp] clipboard message dropped: active session input channel closed");
}

}  // namespace halvane::rdp
