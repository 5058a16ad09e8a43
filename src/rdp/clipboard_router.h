#pragma once
// The clipboard router: forwards local clipboard messages to the one active
// clipboard-enabled RDP session. Until the RDP sessions exist it has no active session
// and drops every message (logged at debug).

#include <memory>
#include <mutex>
#include <string>

namespace halvane::rdp {

struct ClipboardMessage {
  std::string kind;
  std::string text;
};

class RdpClipboardRouter {
 public:
  void route_clipboard_message(const ClipboardMessage& msg);
  bool has_active_session() const;

 private:
  mutable std::mutex m_;
  std::string active_session_;
};

}  // namespace halvane::rdp
