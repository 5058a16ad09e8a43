/*
 * Connects the GTK clipboard with the RDP sessions, for text only. GTK signals and callbacks turn
 * into messages for the router, while calls from a session's thread reach the clipboard as work
 * posted to the GTK main loop. Posted clipboard work, the signal holder and the backends share one
 * reference-counted Core, whose `alive` flag tells late work that the monitor is gone. An owner
 * check keeps text that came from a server from being announced back to it.
 */
#include "rdp/clipboard_monitor.h"

#include "core/legacy_names.h"
#include "core/utf16.h"
#include "rdp/state.h"

#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <system_error>

namespace halvane::rdp {

// What the monitor and its backends share. Touched on the GTK main thread only, except
// the router (thread-safe) and `alive`.
struct ClipboardMonitor::Core {
  std::shared_ptr<RdpClipboardRouter> router;
  GtkClipboard* clipboard = nullptr;
  // Owner object of the text this process puts on the clipboard; while GTK reports it
  // as the owner, the change is our own and is not announced.
  GObject* owner = nullptr;
  // Stays 0 until create has connected the signal; the destructor disconnects only a nonzero id.
  gulong handler = 0;
  // Cleared by the destructor. Posted work that runs later still holds Core, so it tests this flag
  // and then leaves the clipboard alone.
  std::atomic<bool> alive{true};
};

namespace {

using Core = ClipboardMonitor::Core;

// If the calling thread already owns the default main context, GLib runs `fn` before this returns;
// otherwise `fn` is queued. Callers must not rely on either order.
template <class Fn>
void on_main_thread(Fn fn) {
  auto* boxed = new Fn(std::move(fn));
  // The destroy callback frees the boxed copy, so it is released even if a queued source is
  // dropped without running.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Fn*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<Fn*>(p); });
}

struct TextRequest {
  std::function<void(std::optional<std::string>)> done;
};

void text_received(GtkClipboard*, const gchar* text, gpointer data) {
  // GTK calls back once per request, so taking ownership here frees the request exactly once.
  std::unique_ptr<TextRequest> req(static_cast<TextRequest*>(data));
  // A null text means none could be had, which stays distinct from an empty string.
  req->done(text ? std::optional<std::string>(text) : std::nullopt);
}

struct TargetsRequest {
  std::shared_ptr<Core> core;
};

void targets_received(GtkClipboard*, GdkAtom* atoms, gint n, gpointer data) {
  std::unique_ptr<TargetsRequest> req(static_cast<TargetsRequest*>(data));
  if (!req->core->alive) return;
  ClipboardBackendMessage m;
  m.kind = ClipboardBackendMessage::Kind::InitiateCopy;
  // Without text on offer the format list stays empty but is still routed, so the session learns
  // that there is nothing to paste.
  if (atoms && n > 0 && gtk_targets_include_text(atoms, n)) m.formats.push_back(ClipboardFormat{kCfUnicodeText, {}});
  req->core->router->route_clipboard_message(std::move(m));
}

// Announces what the local clipboard offers now. Main thread.
void announce_local_formats(const std::shared_ptr<Core>& core) {
  if (!core->alive) return;
  gtk_clipboard_request_targets(core->clipboard, targets_received, new TargetsRequest{core});
}

void owner_changed(GtkClipboard* clipboard, GdkEvent*, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Core>*>(data);
  // Without this test, text put here for a server would be announced back to it as a new local
  // copy.
  if (gtk_clipboard_get_owner(clipboard) == (*holder)->owner) return;
  announce_local_formats(*holder);
}

// GTK asks here whenever a program wants the content, so it hands out the text of the latest
// put_text. The length -1 means up to the terminating NUL.
void get_owned_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer owner) {
  auto* text = static_cast<const char*>(g_object_get_data(G_OBJECT(owner), "text"));
  gtk_selection_data_set_text(selection, text ? text : "", -1);
}

// Losing ownership releases nothing: the string stays attached to the owner object until the next
// put_text replaces it.
void clear_owned_text(GtkClipboard*, gpointer) {}

void put_text(const std::shared_ptr<Core>& core, const std::string& text) {
  if (!core->alive) return;
  // Stored before ownership is claimed, so a request finds the new text. The previous string is
  // freed by the replacement, and the copy stops at the first NUL.
  g_object_set_data_full(core->owner, "text", g_strdup(text.c_str()), g_free);
  static const GtkTargetEntry targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0},
                                           {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
                                           {const_cast<gchar*>("STRING"), 0, 0},
                                           {const_cast<gchar*>("TEXT"), 0, 0}};
  gtk_clipboard_set_with_owner(core->clipboard, targets, G_N_ELEMENTS(targets), get_owned_text, clear_owned_text,
                               core->owner);
  // Null and 0 mark all offered targets as fit for a clipboard manager to store.
  gtk_clipboard_set_can_store(core->clipboard, nullptr, 0);
}

class MonitorBackend : public ClipboardBackend {
 public:
  explicit MonitorBackend(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  std::string temporary_directory() override {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : dir.string();
  }

  void on_request_format_list() override {
    on_main_thread([core = core_] { announce_local_formats(core); });
  }

  void on_remote_copy(const std::vector<ClipboardFormat>& formats) override {
    // A list that names Unicode text twice still leads to one paste request; a list without it
    // leads to none.
    for (const auto& f : formats) {
      if (f.id != kCfUnicodeText) continue;
      ClipboardBackendMessage m;
      m.kind = ClipboardBackendMessage::Kind::InitiatePaste;
      m.format_id = kCfUnicodeText;
      core_->router->route_clipboard_message(std::move(m));
      return;
    }
  }

  void on_format_data_request(std::uint32_t format_id) override {
    auto router = core_->router;
    // An unsupported format, a vanished monitor and a clipboard without text all end in a failure
    // answer instead of silence. The closure holds only the router, because it may run after this
    // backend is destroyed.
    auto answer = [router](std::optional<std::string> text) {
      ClipboardBackendMessage m;
      m.kind = ClipboardBackendMessage::Kind::FormatData;
      m.success = text.has_value();
      if (text) {
        // The terminator is part of the data: "ab" becomes the six bytes 61 00 62 00 00 00.
        const auto wide = core::utf16le_from_utf8(*text, true);
        m.data.assign(wide.begin(), wide.end());
      }
      router->route_clipboard_message(std::move(m));
    };
    if (format_id != kCfUnicodeText) return answer(std::nullopt);
    on_main_thread([core = core_, answer] {
      if (!core->alive) return answer(std::nullopt);
      gtk_clipboard_request_text(core->clipboard, text_received, new TextRequest{answer});
    });
  }

  void on_format_data_response(bool success, std::vector<std::uint8_t> data) override {
    // A failed answer leaves the local clipboard as it was.
    if (!success) return;
    std::string text = core::utf16le_to_utf8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    on_main_thread([core = core_, text = std::move(text)] { put_text(core, text); });
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

ClipboardMonitor::ClipboardMonitor(std::shared_ptr<Core> core) : core_(std::move(core)) {}

ClipboardMonitor::~ClipboardMonitor() {
  // The backends may outlive the monitor; they find it no longer alive.
  core_->alive = false;
  // Disconnecting also runs the destroy callback given in create, which deletes the holder and its
  // reference to Core.
  if (core_->handler) g_signal_handler_disconnect(core_->clipboard, core_->handler);
}

core::Result<std::shared_ptr<ClipboardMonitor>> ClipboardMonitor::create(std::shared_ptr<RdpClipboardRouter> router) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return core::err("no display to watch (GTK is not initialised or DISPLAY is unset)");
  if (!gdk_display_supports_selection_notification(display))
    return core::err("the display does not report clipboard owner changes");
  auto core = std::make_shared<Core>();
  core->router = std::move(router);
  core->clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  // The owner object lives as long as the process: GTK may still ask it for the text.
  core->owner = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  auto* holder = new std::shared_ptr<Core>(core);
  core->handler = g_signal_connect_data(
      core->clipboard, "owner-change", G_CALLBACK(owner_changed), holder,
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Core>*>(p); }, GConnectFlags(0));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<ClipboardMonitor>(new ClipboardMonitor(std::move(core)));
}

std::unique_ptr<ClipboardBackend> ClipboardMonitor::build_clipboard_backend() {
  return std::make_unique<MonitorBackend>(core_);
}

void ClipboardMonitor::set_text(std::string text) {
  on_main_thread([core = core_, text = std::move(text)] { put_text(core, text); });
}

void ClipboardMonitor::request_text(std::function<void(std::optional<std::string>)> done) {
  on_main_thread([core = core_, done = std::move(done)]() mutable {
    if (!core->alive) return done(std::nullopt);
    gtk_clipboard_request_text(core->clipboard, text_received, new TextRequest{std::move(done)});
  });
}

core::Result<void> start_clipboard_monitor(RdpState& state) {
  // Held from the slot check to the store, so two concurrent calls cannot build two monitors.
  // Locking is deferred so that its exception falls inside the try block while the guard outlives
  // it.
  std::unique_lock<std::mutex> g(state.backend_m_, std::defer_lock);
  try {
    g.lock();
  } catch (const std::system_error& e) {
    return core::err(std::string("RDP clipboard state lock failed: ") + e.what());
  }
  if (state.backend_) return {};
  auto made = ClipboardMonitor::create(state.clipboard_router);
  if (!made) return core::err(legacy::kClipboardInitFailedText + made.error());
  state.backend_ = std::move(made).value();
  return {};
}

}  // namespace halvane::rdp
