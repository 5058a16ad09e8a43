#include "rdp/clipboard_monitor.h"

#include "core/legacy_names.h"
#include "rdp/state.h"

#include <gtk/gtk.h>

#include <system_error>

namespace halvane::rdp {

struct RdpClipboardBackend::Impl {
  std::shared_ptr<RdpClipboardRouter> router;
  GtkClipboard* clipboard = nullptr;
  // Owner object of the text this process puts on the clipboard; while GTK reports
  // it as the owner, the change is our own and is not routed back.
  GObject* owner = nullptr;
  gulong handler = 0;
  // Guards against callbacks that GTK delivers after the backend is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

namespace {

template <class Fn>
void on_main_thread(Fn fn) {
  auto* boxed = new Fn(std::move(fn));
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
  std::unique_ptr<TextRequest> req(static_cast<TextRequest*>(data));
  req->done(text ? std::optional<std::string>(text) : std::nullopt);
}

void owner_changed(GtkClipboard* clipboard, GdkEvent*, gpointer data) {
  auto* impl = static_cast<RdpClipboardBackend::Impl*>(data);
  if (gtk_clipboard_get_owner(clipboard) == impl->owner) return;
  auto router = impl->router;
  if (!router->has_active_session()) {
    // Nobody to hand the text to: the clipboard is not read at all.
    router->route_clipboard_message(ClipboardMessage{kLocalClipboardChanged, {}});
    return;
  }
  std::weak_ptr<bool> alive = impl->alive;
  auto* req = new TextRequest{[router, alive](std::optional<std::string> text) {
    if (alive.expired()) return;
    router->route_clipboard_message(ClipboardMessage{kLocalClipboardChanged, text.value_or("")});
  }};
  gtk_clipboard_request_text(clipboard, text_received, req);
}

void get_owned_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer owner) {
  auto* text = static_cast<const char*>(g_object_get_data(G_OBJECT(owner), "text"));
  gtk_selection_data_set_text(selection, text ? text : "", -1);
}

void clear_owned_text(GtkClipboard*, gpointer) {}

}  // namespace

RdpClipboardBackend::RdpClipboardBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RdpClipboardBackend::~RdpClipboardBackend() {
  impl_->alive.reset();
  if (impl_->handler) g_signal_handler_disconnect(impl_->clipboard, impl_->handler);
  if (impl_->owner) g_object_unref(impl_->owner);
}

core::Result<std::shared_ptr<RdpClipboardBackend>> RdpClipboardBackend::create(
    std::shared_ptr<RdpClipboardRouter> router) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return core::err("no display to watch (GTK is not initialised or DISPLAY is unset)");
  if (!gdk_display_supports_selection_notification(display))
    return core::err("the display does not report clipboard owner changes");
  auto impl = std::make_unique<Impl>();
  impl->router = std::move(router);
  impl->clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  impl->owner = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  impl->handler = g_signal_connect(impl->clipboard, "owner-change", G_CALLBACK(owner_changed), impl.get());
  return std::shared_ptr<RdpClipboardBackend>(new RdpClipboardBackend(std::move(impl)));
}

void RdpClipboardBackend::set_text(std::string text) {
  std::weak_ptr<bool> alive = impl_->alive;
  Impl* impl = impl_.get();
  on_main_thread([alive, impl, text = std::move(text)] {
    if (alive.expired()) return;
    g_object_set_data_full(impl->owner, "text", g_strdup(text.c_str()), g_free);
    static const GtkTargetEntry targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0},
                                             {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
                                             {const_cast<gchar*>("STRING"), 0, 0},
                                             {const_cast<gchar*>("TEXT"), 0, 0}};
    gtk_clipboard_set_with_owner(impl->clipboard, targets, G_N_ELEMENTS(targets), get_owned_text, clear_owned_text,
                                 impl->owner);
    gtk_clipboard_set_can_store(impl->clipboard, nullptr, 0);
  });
}

void RdpClipboardBackend::request_text(std::function<void(std::optional<std::string>)> done) {
  std::weak_ptr<bool> alive = impl_->alive;
  Impl* impl = impl_.get();
  on_main_thread([alive, impl, done = std::move(done)]() mutable {
    if (alive.expired()) return done(std::nullopt);
    gtk_clipboard_request_text(impl->clipboard, text_received, new TextRequest{std::move(done)});
  });
}

core::Result<void> start_clipboard_monitor(RdpState& state) {
  std::unique_lock<std::mutex> g(state.backend_m_, std::defer_lock);
  try {
    g.lock();
  } catch (const std::system_error& e) {
    return core::err(std::string("RDP clipboard state lock failed: ") + e.what());
  }
  if (state.backend_) return {};
  auto made = RdpClipboardBackend::create(state.clipboard_router);
  if (!made) return core::err(legacy::kClipboardInitFailedText + made.error());
  state.backend_ = std::move(made).value();
  return {};
}

}  // namespace halvane::rdp
