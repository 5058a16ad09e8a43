#pragma once
// The clipboard monitor: the local side of RDP clipboard redirection, on GTK/X11. It
// watches the CLIPBOARD selection for a new owner (GTK's "owner-change", which GDK
// takes from XFixes) and builds the CLIPRDR backend of each clipboard session. All its
// traffic towards sessions goes through the clipboard router as
// ClipboardBackendMessage values; text only (CF_UNICODETEXT).
//
//  - Another program takes the clipboard: InitiateCopy with CF_UNICODETEXT when the
//    clipboard offers text, with no format otherwise. Changes this process makes are
//    its own and are not announced.
//  - A session's server asks for the text: FormatData with the text as UTF-16LE
//    (NUL-terminated), or a failure when there is none or another format was asked.
//  - A server announces text: InitiatePaste for CF_UNICODETEXT at once, and the answer
//    becomes the local clipboard's content (owned by this process).
//
// Threads: create it on the GTK main thread; its clipboard work runs there (callers on
// other threads post to that main loop). Lives in RdpState's factory slot for the life
// of the process.

#include "core/result.h"
#include "rdp/clipboard_router.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halvane::rdp {

struct RdpState;

class ClipboardMonitor : public ClipboardBackendFactory {
 public:
  // Fails with a text when there is no display to watch.
  static core::Result<std::shared_ptr<ClipboardMonitor>> create(std::shared_ptr<RdpClipboardRouter> router);
  ~ClipboardMonitor() override;
  ClipboardMonitor(const ClipboardMonitor&) = delete;
  ClipboardMonitor& operator=(const ClipboardMonitor&) = delete;

  std::unique_ptr<ClipboardBackend> build_clipboard_backend() override;

  // Puts text on the local clipboard as this process's own; any thread.
  void set_text(std::string text);
  // Calls `done` on the GTK main thread with the clipboard's text, if it has any.
  void request_text(std::function<void(std::optional<std::string>)> done);

  struct Core;

 private:
  explicit ClipboardMonitor(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// Fills RdpState's clipboard backend factory slot once, on the GTK main thread. Success
// when the slot holds a factory afterwards (also when it held one already); otherwise
// "RDP clipboard state lock failed: {}" or "Windows clipboard initialization failed: {}"
// (the text the RDP stack has always reported for a backend that cannot start), and
// the slot stays empty.
core::Result<void> start_clipboard_monitor(RdpState& state);

}  // namespace halvane::rdp
