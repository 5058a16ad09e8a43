/*
 * Keeps the one session that receives local clipboard messages and queues messages on its command
 * channel. Activating replaces the target, clearing removes it only for a matching id, and routing
 * copies the sender out first so that sending happens without the mutex.
 */
#include "rdp/clipboard_router.h"

#include "core/log.h"

#include <system_error>

namespace halvane::rdp {

namespace {

// A std::mutex reports a broken lock by throwing; the router then acts as the texts say.
bool lock_or_warn(std::unique_lock<std::mutex>& g, const char* operation) {
  try {
    g.lock();
    return true;
  } catch (const std::system_error& e) {
    log::warn(kRdpSessionTarget, "[rdp] clipboard router lock poisoned while {}: {}", operation, e.what());
    return false;
  }
}

}  // namespace

void RdpClipboardRouter::activate_clipboard_session(std::string session_id, CommandSender sender) {
  std::unique_lock g(m_, std::defer_lock);
  if (!lock_or_warn(g, "activating")) return;
  // The old target is moved out and destroyed after the unlock, so dropping its sender never runs
  // under the mutex.
  std::optional<ActiveClipboardTarget> previous = std::exchange(target_, ActiveClipboardTarget{std::move(session_id), std::move(sender)});
  g.unlock();
}

void RdpClipboardRouter::clear_clipboard_session(const std::string& session_id) {
  std::unique_lock g(m_, std::defer_lock);
  if (!lock_or_warn(g, "clearing")) return;
  std::optional<ActiveClipboardTarget> previous;
  // A session that ends late must not cut off its successor: after activating A and then B,
  // clearing A leaves B as the target.
  if (target_ && target_->session_id == session_id) previous = std::exchange(target_, std::nullopt);
  g.unlock();
}

void RdpClipboardRouter::route_clipboard_message(ClipboardBackendMessage message) {
  std::optional<CommandSender> sender;
  {
    std::unique_lock g(m_, std::defer_lock);
    if (lock_or_warn(g, "routing") && target_) sender = target_->sender;
  }
  if (!sender) {
    log::debug(kRdpSessionTarget, "[rdp] clipboard message ignored: no active clipboard-enabled session");
    return;
  }
  if (sender->send(command::Clipboard{std::move(message)}) != SendOutcome::Sent)
    log::warn(kRdpSessionTarget, "[rdp] clipboard message dropped: active session input channel closed");
}

std::optional<std::string> RdpClipboardRouter::target_session() const {
  std::lock_guard g(m_);
  if (!target_) return std::nullopt;
  return target_->session_id;
}

}  // namespace halvane::rdp
