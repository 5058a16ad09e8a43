#pragma once
// The clipboard router: one per process, shared by RdpState and the local clipboard
// backend. It forwards each local clipboard message to the channel of the one active
// clipboard-enabled RDP session and never fails its caller: with no such session the
// message is dropped (logged at debug), and a closed channel drops it with a warning.
//
// Thread-safe: a mutex guards the active session and is held while the message is
// handed to the channel, so a channel must only enqueue, never block.

#include "core/legacy_names.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace halvane::rdp {

inline constexpr const char* kRdpSessionTarget = legacy::kRdpSessionLog;

struct ClipboardMessage {
  // kLocalClipboardChanged: the local clipboard got a new owner outside this process;
  // `text` holds its text when it offers one.
  std::string kind;
  std::string text;
};

inline constexpr const char* kLocalClipboardChanged = "local-clipboard-changed";

class RdpClipboardRouter {
 public:
  // The session's command channel; returns false once the channel is closed.
  using Channel = std::function<bool(const ClipboardMessage&)>;

  // Makes `session_id` the active clipboard-enabled session, replacing any other.
  void set_active_session(std::string session_id, Channel channel);
  // Clears the active session if it is `session_id`.
  void clear_active_session(const std::string& session_id);
  std::optional<std::string> active_session() const;
  bool has_active_session() const;

  void route_clipboard_message(const ClipboardMessage& msg);

 private:
  mutable std::mutex m_;
  std::string active_session_;
  Channel channel_;
};

}  // namespace halvane::rdp
