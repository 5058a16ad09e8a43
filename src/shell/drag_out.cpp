// Dragging local files out of a window into other programs.

#include "shell/facility_call.h"
#include "shell/facility_groups.h"

namespace halvane::shell {

using nlohmann::json;

namespace {

// One drag at a time: the pointer is grabbed while it lasts. The page's call is
// answered when the drag ends, with {"result": "Dropped"} or {"result": "Cancelled"}.
struct DragOut {
  // Shared with the page call; on_drag_end answers it once the drag has begun.
  std::shared_ptr<PageReply> reply;
  std::vector<std::string> uris;
  GtkWidget* source = nullptr;
  // Ids of the three signal handlers on the window. They must be disconnected after each drag, or
  // the next one from the same window would also run the old handlers.
  std::vector<gulong> handlers;
  // Set by drag-failed, which GTK emits before drag-end, and read there to choose the answer.
  bool failed = false;
  bool ended = false;
};

// Weak on purpose: once start_drag returns, the signal handlers own the state, so disconnecting
// them makes this expire and allows the next drag without an explicit reset.
std::weak_ptr<DragOut>& active_drag() {
  static std::weak_ptr<DragOut> active;
  return active;
}

DragOut& drag_of(gpointer data) { return **static_cast<std::shared_ptr<DragOut>*>(data); }

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
  // Borrowed pointers into the stored strings, closed by the null that GTK expects; GTK copies
  // them into the selection.
  std::vector<gchar*> uris;
  for (auto& u : drag_of(data).uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(selection, uris.data());
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer data) {
  drag_of(data).failed = true;
  return TRUE;  // no "snap back" animation
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer data) {
  // This copy keeps the state alive while the loop below disconnects the handlers that hold the
  // other shares.
  auto drag = *static_cast<std::shared_ptr<DragOut>*>(data);
  if (drag->ended) return;
  drag->ended = true;
  drag->reply->ok(json{{"result", drag->failed ? "Cancelled" : "Dropped"}});
  for (gulong h : drag->handlers) g_signal_handler_disconnect(drag->source, h);
}

// Gives the handler its own heap-allocated share of the drag, which GLib deletes together with the
// closure.
gulong connect_drag(GtkWidget* w, const char* signal, GCallback cb, const std::shared_ptr<DragOut>& drag) {
  return g_signal_connect_data(w, signal, cb, new std::shared_ptr<DragOut>(drag),
                               [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<DragOut>*>(p); },
                               GConnectFlags(0));
}

void start_drag(FacilityCall& c) {
  if (!active_drag().expired()) throw ArgFailure("a drag is already in progress");
  auto items = arg<std::vector<std::string>>(c, "item");
  if (items.empty()) throw ArgFailure("nothing to drag");
  auto drag = std::make_shared<DragOut>();
  for (const auto& item : items) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(item.c_str(), nullptr, &error);
    if (!uri) {
      std::string msg = fmt::format("`{}` is not an absolute path", item);
      g_clear_error(&error);
      throw ArgFailure(msg);
    }
    drag->uris.emplace_back(uri);
    g_free(uri);
  }
  std::string mode = opt_arg<std::string>(c, "mode").value_or("copy");
  if (mode != "copy" && mode != "move") throw ArgFailure(fmt::format("unknown drag mode `{}`", mode));
  // The window itself is the drag source: its web view keeps its own drag handling.
  drag->source = GTK_WIDGET(c.caller.window);
  drag->reply = c.reply;
  drag->handlers = {connect_drag(drag->source, "drag-data-get", G_CALLBACK(on_drag_data_get), drag),
                    connect_drag(drag->source, "drag-failed", G_CALLBACK(on_drag_failed), drag),
                    connect_drag(drag->source, "drag-end", G_CALLBACK(on_drag_end), drag)};
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  // No event is at hand here, so the drag is begun for button 1 with -1, -1, which makes GTK take
  // the current pointer position.
  GdkDragContext* context = gtk_drag_begin_with_coordinates(
      drag->source, targets, mode == "move" ? GDK_ACTION_MOVE : GDK_ACTION_COPY, 1, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (!context) {
    // No drag-end will come for a drag that never began, so the handlers are removed here.
    for (gulong h : drag->handlers) g_signal_handler_disconnect(drag->source, h);
    return c.reply->fail("the drag could not start");
  }
  if (auto image = opt_arg<std::string>(c, "image"); image && !image->empty()) {
    // The image is optional: a file that can't be loaded leaves the default icon and the drag goes
    // on.
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(image->c_str(), nullptr)) {
      gtk_drag_set_icon_pixbuf(context, icon, 0, 0);
      g_object_unref(icon);
    }
  }
  // Recorded only after a successful start, so a failed attempt does not block the next.
  active_drag() = drag;
}

}  // namespace

void add_drag_facilities(FacilityTable& t) {
  // drag-out
  t["shell:drag|start_drag"] = [](FacilityCall& c, std::string_view) { start_drag(c); };
}

}  // namespace halvane::shell
