#pragma once
// The local clipboard backend of the RDP client stack, on GTK/X11: it watches the
// CLIPBOARD selection for a new owner (GTK's "owner-change", which GDK takes from
// XFixes) and routes every change made outside this process to the clipboard router,
// with the new text when the clipboard offers text. Sessions put remote text on the
// local clipboard through set_text(); that change is not echoed back to them.
//
// Threads: create it on the GTK main thread (its notifications arrive through that
// thread's main loop). set_text() and request_text() may be called from any thread;
// they post their work to the main loop. The object lives in RdpState's
// clipboard-monitor slot for the life of the process.

#include "core/result.h"
#include "rdp/clipboard_router.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halvane::rdp {

struct RdpState;

class RdpClipboardBackend {
 public:
  // Fails with a text when there is no display to watch.
  static core::Result<std::shared_ptr<RdpClipboardBackend>> create(std::shared_ptr<RdpClipboardRouter> router);
  ~RdpClipboardBackend();
  RdpClipboardBackend(const RdpClipboardBackend&) = delete;
  RdpClipboardBackend& operator=(const RdpClipboardBackend&) = delete;

  void set_text(std::string text);
  // Calls `done` on the GTK main thread with the clipboard's text, if it has any.
  void request_text(std::function<void(std::optional<std::string>)> done);

  struct Impl;

 private:
  explicit RdpClipboardBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Fills RdpState's clipboard-monitor slot once, on the GTK main thread. Success when
// the slot holds a backend afterwards (also when it held one already); otherwise
// "RDP clipboard state lock failed: {}" or "Windows clipboard initialization failed: {}"
// (the text the RDP stack has always reported for a backend that cannot start), and
// the slot stays empty.
core::Result<void> start_clipboard_monitor(RdpState& state);

}  // namespace halvane::rdp
