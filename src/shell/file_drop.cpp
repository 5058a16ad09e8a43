// Files dropped onto a window from other programs reach the window's page as events,
// not as a navigation of the web view to the file (which the navigation guard would
// refuse anyway):
//   "shell:drag-enter"  {"paths": [...], "position": {"x", "y"}}  once the paths are known
//   "shell:drag-over"   {"position": {"x", "y"}}                   while the pointer moves
//   "shell:drag-drop"   {"paths": [...], "position": {"x", "y"}}  on the drop
//   "shell:drag-leave"  null                                       when the drag leaves
// Positions are in physical pixels from the web view's top left corner. Only drags of
// another program that offer a URI list holding at least one local file are taken;
// every other drag (text, the page's own drags) stays with the web view.

#include "shell/host.h"

namespace halvane::shell {

using nlohmann::json;

namespace {

constexpr const char* kStateKey = "halvane-file-drop";

enum class Phase {
  Idle,
  Asking,   // the paths have been asked for
  Taken,    // a drag of files: enter has been reported
  Refused,  // a URI list without local files: refused until it leaves
};

struct FileDrop {
  HostWindow* window = nullptr;
  GdkDragContext* context = nullptr;  // the drag being judged or taken; a reference
  Phase phase = Phase::Idle;
  std::vector<std::string> paths;
  int x = 0, y = 0;
  bool dropped = false;       // dropped before the paths arrived
  unsigned leave_serial = 0;  // a leave waiting to be reported

  ~FileDrop() { reset(); }
  void reset() {
    if (context) g_object_unref(context);
    context = nullptr;
    phase = Phase::Idle;
    paths.clear();
    dropped = false;
  }
};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

json position_json(const FileDrop& d) {
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(d.window->view));
  return json{{"x", d.x * scale}, {"y", d.y * scale}};
}

void report(FileDrop& d, const char* event, json payload) {
  std::string target = d.window->label;
  d.window->shell->deliver_event(event, payload, &target);
}

json paths_payload(const FileDrop& d) { return json{{"paths", d.paths}, {"position", position_json(d)}}; }

void finish_drop(FileDrop& d, guint time) {
  bool taken = d.phase == Phase::Taken;
  if (taken) report(d, "shell:drag-drop", paths_payload(d));
  gtk_drag_finish(d.context, taken, FALSE, time);
  d.reset();
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& d = *static_cast<FileDrop*>(data);
  if (d.context != context) {
    // Drags that start in this program are the page's own; a drag without a URI
    // list carries no files.
    if (gtk_drag_get_source_widget(context) || !offers_uri_list(context)) return FALSE;
    d.reset();
    d.context = GDK_DRAG_CONTEXT(g_object_ref(context));
    d.phase = Phase::Asking;
    d.x = x;
    d.y = y;
    gtk_drag_get_data(view, context, uri_list_atom(), time);
  }
  d.leave_serial++;  // still over the view: a leave reported just before does not count
  bool moved = d.x != x || d.y != y;
  d.x = x;
  d.y = y;
  if (d.phase == Phase::Refused) {
    gdk_drag_status(context, GdkDragAction(0), time);
    return TRUE;
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (d.phase == Phase::Taken && moved) report(d, "shell:drag-over", json{{"position", position_json(d)}});
  return TRUE;
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto& d = *static_cast<FileDrop*>(data);
  if (d.context != context || d.phase != Phase::Asking) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** u = uris; u && *u; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      d.paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  if (d.paths.empty()) {
    d.phase = Phase::Refused;
  } else {
    d.phase = Phase::Taken;
    report(d, "shell:drag-enter", paths_payload(d));
  }
  if (d.dropped) finish_drop(d, time);
}

void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer data) {
  auto& d = *static_cast<FileDrop*>(data);
  if (d.context != context) return;
  g_signal_stop_emission_by_name(view, "drag-leave");
  // GTK also reports a leave right before every drop; only a leave that no drop or
  // motion follows within the same turn of the main loop is one.
  unsigned serial = ++d.leave_serial;
  g_object_ref(view);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* view = static_cast<GObject*>(p);
        auto* d = static_cast<FileDrop*>(g_object_get_data(view, kStateKey));
        auto serial = GPOINTER_TO_UINT(g_object_get_data(view, "halvane-file-drop-leave"));
        if (d && d->context && !d->dropped && d->leave_serial == serial) {
          if (d->phase == Phase::Taken) report(*d, "shell:drag-leave", nullptr);
          d->reset();
        }
        g_object_unref(view);
        return G_SOURCE_REMOVE;
      },
      view, nullptr);
  g_object_set_data(G_OBJECT(view), "halvane-file-drop-leave", GUINT_TO_POINTER(serial));
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& d = *static_cast<FileDrop*>(data);
  if (d.context != context) return FALSE;
  d.x = x;
  d.y = y;
  if (d.phase == Phase::Asking) {
    // The paths are still on their way; the drop ends when they arrive.
    d.dropped = true;
    return TRUE;
  }
  finish_drop(d, time);
  return TRUE;
}

}  // namespace

void take_file_drops(HostWindow& w) {
  if (!w.view) return;
  auto* state = new FileDrop;
  state->window = &w;
  GObject* view = G_OBJECT(w.view);
  g_object_set_data_full(view, kStateKey, state, [](gpointer p) { delete static_cast<FileDrop*>(p); });
  // Before the web view's own handlers, which would take the files for a navigation.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), state);
}

}  // namespace halvane::shell
