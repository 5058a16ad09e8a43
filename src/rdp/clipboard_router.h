#pragma once
// Clipboard redirection between the local desktop clipboard and the CLIPRDR channel of
// the sessions connected with clipboard redirection.
//
// The local side exists once per process: the clipboard monitor (rdp/clipboard_monitor.h)
// watches the desktop clipboard and builds one ClipboardBackend per clipboard session.
// Whatever the monitor wants sent (a new local format list, local data the server asked
// for, a request for remote data) is a ClipboardBackendMessage that it hands to the
// router; the router queues it on the command channel of the one target session, whose
// thread turns it into CLIPRDR traffic. What the server sends arrives on that session's
// thread and goes to the session's backend.
//
// RdpClipboardRouter: thread-safe; its mutex is held only to read or change the target,
// never while a message is queued. Shared by RdpState, every clipboard session's handle
// and thread, and the monitor.

#include "core/legacy_names.h"
#include "rdp/session_messages.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvane::rdp {

inline constexpr const char* kRdpSessionTarget = legacy::kRdpSessionLog;
inline constexpr std::uint32_t kCfUnicodeText = 13;

class RdpClipboardRouter {
 public:
  // Makes the session the target of local clipboard traffic, replacing any other.
  void activate_clipboard_session(std::string session_id, CommandSender sender);
  // Forgets the target when it is this session; another target stays.
  void clear_clipboard_session(const std::string& session_id);
  // Queues the message as a Clipboard command on the target session. No target: dropped
  // (debug line); the target's thread has ended: dropped with a warning, target kept.
  void route_clipboard_message(ClipboardBackendMessage message);

  std::optional<std::string> target_session() const;

 private:
  struct ActiveClipboardTarget {
    std::string session_id;
    CommandSender sender;
  };
  mutable std::mutex m_;
  std::optional<ActiveClipboardTarget> target_;
};

// The local clipboard's half of one session's CLIPRDR channel. Called on the session's
// thread only; must not block (work on the desktop clipboard is posted to its thread,
// and what is to be sent comes back through the router).
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // The folder named in the Temporary Directory PDU.
  virtual std::string temporary_directory() = 0;
  // The server's Monitor Ready: the local formats are wanted (an InitiateCopy).
  virtual void on_request_format_list() = 0;
  // The server's clipboard changed to these formats.
  virtual void on_remote_copy(const std::vector<ClipboardFormat>& formats) = 0;
  // The server asks for local data in one format (a FormatData answers).
  virtual void on_format_data_request(std::uint32_t format_id) = 0;
  // The server's answer to an InitiatePaste.
  virtual void on_format_data_response(bool success, std::vector<std::uint8_t> data) = 0;
};

// Builds the backends of the sessions; the monitor is the one implementation.
class ClipboardBackendFactory {
 public:
  virtual ~ClipboardBackendFactory() = default;
  virtual std::unique_ptr<ClipboardBackend> build_clipboard_backend() = 0;
};

}  // namespace halvane::rdp
