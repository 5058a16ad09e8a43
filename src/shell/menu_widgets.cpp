/*
 * Turns the menu model into GTK widgets and carries activations back. build_menu_shell and
 * build_menu_item call each other to walk down the submenus, and each item that can be activated
 * carries the shell, the window's label and its resource id. on_menu_item_activate uses these to
 * find the node again, then runs a predefined action or delivers an event. Model changes are not
 * patched into existing widgets: refresh_menu_bars builds the bars and tray menus anew.
 */
#include "shell/menu_widgets.h"

#include "shell/tray_icon.h"

#include <map>

namespace halvane::shell {

// Each part before the last '+' must be a known modifier, matched with case; the last part is the
// key. "CmdOrCtrl+Shift+Q" becomes "<Control><Shift>Q" for GTK, which sets the key to 0 when it
// cannot parse the text, as with an empty one.
bool parse_accelerator(std::string_view text, guint& key, GdkModifierType& mods) {
  std::string gtk;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    std::string part(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) {
      gtk += part;
      break;
    }
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") gtk += "<Control>";
    else if (part == "Shift") gtk += "<Shift>";
    else if (part == "Alt" || part == "Option") gtk += "<Alt>";
    else if (part == "Super" || part == "Cmd" || part == "Command" || part == "Meta") gtk += "<Super>";
    else return false;
    start = plus + 1;
  }
  gtk_accelerator_parse(gtk.c_str(), &key, &mods);
  return key != 0;
}

namespace {

constexpr const char* kMenuEvent = "shell:menu";

GtkWidget* build_menu_item(Shell& shell, const std::string& window, std::uint32_t rid, GtkAccelGroup* accels);

void on_menu_item_activate(GtkMenuItem* item, gpointer) {
  auto* shell = static_cast<Shell*>(g_object_get_data(G_OBJECT(item), "halvane-shell"));
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "halvane-window"));
  auto rid = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "halvane-rid"));
  auto it = menu_nodes().find(rid);
  // The node is looked up by id at this moment, so an item whose node is gone does nothing.
  if (!shell || !label || it == menu_nodes().end()) return;
  MenuNode& n = it->second;
  HostWindow* w = shell->find(label);
  // GTK has already toggled the widget when this handler runs. Copying the state into the model
  // keeps it through the next rebuild.
  if (n.kind == "Check") n.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  if (n.kind == "Predefined") {
    static const std::map<std::string_view, const char*> editing = {
        {"Undo", WEBKIT_EDITING_COMMAND_UNDO}, {"Redo", WEBKIT_EDITING_COMMAND_REDO},
        {"Cut", WEBKIT_EDITING_COMMAND_CUT},   {"Copy", WEBKIT_EDITING_COMMAND_COPY},
        {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    if (auto e = editing.find(n.predefined); e != editing.end() && w && w->view)
      webkit_web_view_execute_editing_command(w->view, e->second);
    else if (n.predefined == "CloseWindow" && w)
      shell->destroy_later(*w);
    else if (n.predefined == "Quit")
      for (HostWindow* each : shell->windows()) shell->destroy_later(*each);
    // Predefined items end here and deliver no menu event.
    return;
  }
  std::string target = label;
  shell->deliver_event(kMenuEvent, n.id, target.empty() ? nullptr : &target);
}

}  // namespace

GtkWidget* build_menu_shell(Shell& shell, const std::string& window, const MenuNode& n, GtkWidget* menu_shell,
                            GtkAccelGroup* accels) {
  // Ids without a node are skipped, which is what lets build_menu_item use at() without throwing.
  for (std::uint32_t child : n.items)
    if (menu_nodes().count(child))
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_shell), build_menu_item(shell, window, child, accels));
  return menu_shell;
}

namespace {

GtkWidget* build_menu_item(Shell& shell, const std::string& window, std::uint32_t rid, GtkAccelGroup* accels) {
  const MenuNode& n = menu_nodes().at(rid);
  // A separator has no label, no data and no handler, so it is done at once.
  if (n.kind == "Predefined" && n.predefined == "Separator") return gtk_separator_menu_item_new();
  GtkWidget* item = n.kind == "Check" ? gtk_check_menu_item_new() : gtk_menu_item_new();
  // The item gets its own accelerator label so that the shortcut can be shown even when no group
  // is there to bind it.
  GtkWidget* label = gtk_accel_label_new(n.text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  guint key = 0;
  GdkModifierType mods{};
  if (!n.accelerator.empty() && parse_accelerator(n.accelerator, key, mods)) {
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    // GTK activates a bound item only while it is sensitive, so a disabled item's
    // shortcut does nothing.
    if (accels && n.kind != "Submenu") gtk_widget_add_accelerator(item, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
  }
  if (n.icon) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // g_bytes_new copies the pixels, so the widget does not depend on the node's storage. Rows are
    // packed: an icon 16 pixels wide has a stride of 64 bytes.
    GBytes* bytes = g_bytes_new(n.icon->rgba.data(), n.icon->rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, n.icon->width, n.icon->height,
                                              n.icon->width * 4);
    g_bytes_unref(bytes);
    gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(pb), FALSE, FALSE, 0);
    g_object_unref(pb);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
  } else {
    gtk_container_add(GTK_CONTAINER(item), label);
  }
  // Set before the handler is connected below: changing the state emits "activate", which would
  // otherwise report a click nobody made.
  if (n.kind == "Check") gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n.checked);
  gtk_widget_set_sensitive(item, n.enabled);
  if (n.kind == "Submenu") {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu_shell(shell, window, n, gtk_menu_new(), accels));
  } else {
    g_object_set_data(G_OBJECT(item), "halvane-shell", &shell);
    // The item owns this copy of the label and frees it with itself, as the caller's string may be
    // gone by the time of a click.
    g_object_set_data_full(G_OBJECT(item), "halvane-window", g_strdup(window.c_str()), g_free);
    g_object_set_data(G_OBJECT(item), "halvane-rid", GUINT_TO_POINTER(rid));
    g_signal_connect(item, "activate", G_CALLBACK(on_menu_item_activate), nullptr);
  }
  return item;
}

}  // namespace

void show_menu_bar(HostWindow& w) {
  if (w.menu_bar) gtk_widget_destroy(w.menu_bar);
  // Cleared before the early return, so a window left without a menu keeps no pointer to the
  // destroyed bar.
  w.menu_bar = nullptr;
  if (!w.menu || !menu_nodes().count(*w.menu)) return;
  if (!w.accels) {
    // The window keeps the group; the bar's items leave it when the bar is rebuilt.
    w.accels = gtk_accel_group_new();
    gtk_window_add_accel_group(w.window, w.accels);
    // The window took its own reference to the group, so the one from its creation is dropped.
    g_object_unref(w.accels);
  }
  w.menu_bar = build_menu_shell(*w.shell, w.label, menu_nodes().at(*w.menu), gtk_menu_bar_new(), w.accels);
  gtk_box_pack_start(w.box, w.menu_bar, FALSE, FALSE, 0);
  // Packing puts the bar last in the box; this moves it to the top.
  gtk_box_reorder_child(w.box, w.menu_bar, 0);
  gtk_widget_show_all(w.menu_bar);
}

void show_tray_menu(Shell& shell, TrayIcon& tray) {
  if (tray.menu_rid && menu_nodes().count(*tray.menu_rid))
    tray.set_menu(build_menu_shell(shell, "", menu_nodes().at(*tray.menu_rid), gtk_menu_new()));
  else
    tray.set_menu(nullptr);
}

// Windows and tray icons without a menu set are passed over.
void refresh_menu_bars(Shell& shell) {
  for (HostWindow* w : shell.windows())
    if (w->menu) show_menu_bar(*w);
  for (auto& [rid, tray] : tray_icons())
    if (tray->menu_rid) show_tray_menu(shell, *tray);
}

}  // namespace halvane::shell
