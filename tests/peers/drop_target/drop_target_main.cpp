// A window that takes files dragged onto it from other programs, as a file manager's
// window does, and writes every dropped URI on a line of its standard output.
//   halvane_drop_target TITLE X Y WIDTH HEIGHT
// It prints "ready" once its window is shown; it runs until it is stopped.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace {

void on_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) std::printf("%s\n", *u);
  std::fflush(stdout);
  g_strfreev(uris);
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s TITLE X Y WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(w), std::atoi(argv[4]), std::atoi(argv[5]));
  gtk_window_move(GTK_WINDOW(w), std::atoi(argv[2]), std::atoi(argv[3]));
  GtkTargetEntry entry = {const_cast<gchar*>("text/uri-list"), 0, 0};
  // Default handling asks for the data on a drop and finishes the drop itself.
  gtk_drag_dest_set(w, GTK_DEST_DEFAULT_ALL, &entry, 1, GDK_ACTION_COPY);
  g_signal_connect(w, "drag-data-received", G_CALLBACK(on_received), nullptr);
  g_signal_connect(w, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
