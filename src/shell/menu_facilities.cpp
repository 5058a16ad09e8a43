// Menu calls: building the model, changing its items, and showing a menu as a pop-up
// or a window's menu bar. Every change rebuilds the menu bars and tray menus.

#include "shell/facility_call.h"
#include "shell/facility_groups.h"
#include "shell/menu_model.h"
#include "shell/menu_widgets.h"

#include <algorithm>
#include <set>

namespace halvane::shell {

using nlohmann::json;

namespace {

// Shared by append, prepend and insert; an empty `at` means the end. item_rids checks the whole
// list before anything is inserted, so one bad item refuses the call and leaves the menu as it
// was.
void menu_insert(FacilityCall& c, std::optional<std::size_t> at) {
  auto rid = arg<std::uint32_t>(c, "rid");
  MenuNode& into = menu_node(rid, true);
  auto rids = item_rids(c, rid);
  // A position past the end is cut to the end: with 3 items, 10 becomes 3, while 1 puts the new
  // items between the first and the second, in the order given.
  std::size_t pos = at ? std::min(*at, into.items.size()) : into.items.size();
  into.items.insert(into.items.begin() + static_cast<std::ptrdiff_t>(pos), rids.begin(), rids.end());
  refresh_menu_bars(c.shell);
  c.reply->ok(nullptr);
}

void add_menu_building(FacilityTable& t) {
  // The node is built in a local and stored last, so a call that throws on the way leaves no
  // half-made node in the model.
  t["shell:menu|create"] = [](FacilityCall& c, std::string_view) {
    MenuNode n;
    n.kind = arg<std::string>(c, "kind");
    static const std::set<std::string> kinds = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};
    if (!kinds.count(n.kind)) throw ArgFailure(fmt::format("unknown menu item kind `{}`", n.kind));
    const json& o = options_of(c);
    apply_menu_options(n, o);
    if (n.kind == "Predefined") {
      n.predefined = o.value("item", std::string());
      auto known = predefined_texts().find(n.predefined);
      if (known == predefined_texts().end()) throw ArgFailure(fmt::format("unknown predefined item `{}`", n.predefined));
      // A text from the options wins; otherwise the item takes its default, such as "Select All"
      // for "SelectAll".
      if (n.text.empty()) n.text = known->second;
    }
    if (n.kind == "Icon" && o.contains("icon") && o["icon"].is_number_unsigned()) {
      // The id is looked up among the calling window's images and the image is copied into the
      // node, so the menu does not depend on that resource afterwards.
      auto it = c.caller.resources.find(o["icon"].get<std::uint32_t>());
      if (it == c.caller.resources.end()) throw ArgFailure("the icon is not an image of this window");
      n.icon = it->second;
    }
    if (holds_items(n) && o.contains("items") && o["items"].is_array())
      for (const auto& v : o["items"]) {
        // An item comes as the array that menu_ref answers or as a bare id: [1048577, "MenuItem",
        // "m1048577"] and 1048577 name the same node.
        std::uint32_t child = v.is_array() && !v.empty() ? v[0].get<std::uint32_t>() : v.get<std::uint32_t>();
        if (menu_node(child).kind == "Menu") throw ArgFailure("a menu cannot be an item; use a submenu");
        n.items.push_back(child);
      }
    std::uint32_t rid = add_menu_node(std::move(n));
    c.reply->ok(menu_ref(rid));
  };
  // Nodes are stored from the leaves up, since a parent lists its children by the ids that
  // add_menu_node returns. One call stores eleven nodes: seven edit items, the close item, two
  // submenus and the menu.
  t["shell:menu|create_default"] = [](FacilityCall& c, std::string_view) {
    MenuNode edit;
    edit.kind = "Submenu";
    edit.text = "Edit";
    for (const char* p : {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}) {
      MenuNode item;
      item.kind = "Predefined";
      item.predefined = p;
      // at() throws for a name that predefined_texts lacks, so a name added to this list needs an
      // entry there too.
      item.text = predefined_texts().at(p);
      edit.items.push_back(add_menu_node(std::move(item)));
    }
    MenuNode window;
    window.kind = "Submenu";
    window.text = "Window";
    MenuNode close;
    close.kind = "Predefined";
    close.predefined = "CloseWindow";
    close.text = predefined_texts().at("CloseWindow");
    window.items.push_back(add_menu_node(std::move(close)));
    MenuNode menu;
    menu.kind = "Menu";
    menu.items = {add_menu_node(std::move(edit)), add_menu_node(std::move(window))};
    c.reply->ok(menu_ref(add_menu_node(std::move(menu))));
  };
}

void add_menu_editing(FacilityTable& t) {
  t["shell:menu|append"] = [](FacilityCall& c, std::string_view) { menu_insert(c, std::nullopt); };
  t["shell:menu|prepend"] = [](FacilityCall& c, std::string_view) { menu_insert(c, 0); };
  t["shell:menu|insert"] = [](FacilityCall& c, std::string_view) { menu_insert(c, arg<std::size_t>(c, "position")); };
  // Takes the first match out of this menu's list and leaves the node in the model, so its id can
  // be inserted again later.
  t["shell:menu|remove"] = [](FacilityCall& c, std::string_view) {
    MenuNode& from = menu_node(arg<std::uint32_t>(c, "rid"), true);
    auto item = c.args.contains("item") && c.args["item"].is_array() && !c.args["item"].empty()
                    ? c.args["item"][0].get<std::uint32_t>()
                    : arg<std::uint32_t>(c, "item");
    auto it = std::find(from.items.begin(), from.items.end(), item);
    if (it == from.items.end()) throw ArgFailure("the item is not in this menu");
    from.items.erase(it);
    refresh_menu_bars(c.shell);
    c.reply->ok(nullptr);
  };
  t["shell:menu|remove_at"] = [](FacilityCall& c, std::string_view) {
    MenuNode& from = menu_node(arg<std::uint32_t>(c, "rid"), true);
    auto pos = arg<std::size_t>(c, "position");
    // A position past the end is no error here: the answer is null and nothing is rebuilt.
    if (pos >= from.items.size()) return c.reply->ok(nullptr);
    std::uint32_t removed = from.items[pos];
    from.items.erase(from.items.begin() + static_cast<std::ptrdiff_t>(pos));
    refresh_menu_bars(c.shell);
    c.reply->ok(menu_ref(removed));
  };
  t["shell:menu|items"] = [](FacilityCall& c, std::string_view) {
    json list = json::array();
    for (std::uint32_t rid : menu_node(arg<std::uint32_t>(c, "rid"), true).items) list.push_back(menu_ref(rid));
    c.reply->ok(list);
  };
  // Looks through the direct items, not those inside submenus, and answers the first whose id
  // matches, or null.
  t["shell:menu|get"] = [](FacilityCall& c, std::string_view) {
    auto id = arg<std::string>(c, "id");
    for (std::uint32_t rid : menu_node(arg<std::uint32_t>(c, "rid"), true).items)
      if (menu_node(rid).id == id) return c.reply->ok(menu_ref(rid));
    c.reply->ok(nullptr);
  };
  t["shell:menu|text"] = [](FacilityCall& c, std::string_view) { c.reply->ok(menu_node(arg<std::uint32_t>(c, "rid")).text); };
  t["shell:menu|set_text"] = [](FacilityCall& c, std::string_view) {
    // A wrong rid or a missing text throws before the assignment, so the model is unchanged when
    // the call fails.
    menu_node(arg<std::uint32_t>(c, "rid")).text = arg<std::string>(c, "text");
    refresh_menu_bars(c.shell);
    c.reply->ok(nullptr);
  };
  t["shell:menu|is_enabled"] = [](FacilityCall& c, std::string_view) {
    c.reply->ok(menu_node(arg<std::uint32_t>(c, "rid")).enabled);
  };
  t["shell:menu|set_enabled"] = [](FacilityCall& c, std::string_view) {
    menu_node(arg<std::uint32_t>(c, "rid")).enabled = arg<bool>(c, "enabled");
    refresh_menu_bars(c.shell);
    c.reply->ok(nullptr);
  };
  // The answer comes from the model, which on_menu_item_activate keeps in step when the user
  // toggles the item.
  t["shell:menu|is_checked"] = [](FacilityCall& c, std::string_view) {
    MenuNode& n = menu_node(arg<std::uint32_t>(c, "rid"));
    if (n.kind != "Check") throw ArgFailure("not a check item");
    c.reply->ok(n.checked);
  };
  t["shell:menu|set_checked"] = [](FacilityCall& c, std::string_view) {
    MenuNode& n = menu_node(arg<std::uint32_t>(c, "rid"));
    if (n.kind != "Check") throw ArgFailure("not a check item");
    n.checked = arg<bool>(c, "checked");
    refresh_menu_bars(c.shell);
    c.reply->ok(nullptr);
  };
  t["shell:menu|set_icon"] = [](FacilityCall& c, std::string_view) {
    MenuNode& n = menu_node(arg<std::uint32_t>(c, "rid"));
    if (n.kind != "Icon") throw ArgFailure("not an icon item");
    auto icon = opt_arg<std::uint32_t>(c, "icon");
    if (!icon) {
      n.icon.reset();
    } else {
      auto it = c.caller.resources.find(*icon);
      if (it == c.caller.resources.end()) throw ArgFailure("the icon is not an image of this window");
      n.icon = it->second;
    }
    refresh_menu_bars(c.shell);
    c.reply->ok(nullptr);
  };
  t["shell:menu|set_accelerator"] = [](FacilityCall& c, std::string_view) {
    MenuNode& n = menu_node(arg<std::uint32_t>(c, "rid"));
    auto accelerator = opt_arg<std::string>(c, "accelerator").value_or("");
    guint key = 0;
    GdkModifierType mods{};
    // A missing or empty accelerator clears the shortcut. Any other text is parsed here just to
    // check it: key and mods are dropped, and build_menu_item parses the stored text again at each
    // build.
    if (!accelerator.empty() && !parse_accelerator(accelerator, key, mods))
      throw ArgFailure(fmt::format("invalid accelerator `{}`", accelerator));
    n.accelerator = accelerator;
    refresh_menu_bars(c.shell);
    c.reply->ok(nullptr);
  };
}

void add_menu_showing(FacilityTable& t) {
  t["shell:menu|popup"] = [](FacilityCall& c, std::string_view) {
    auto rid = arg<std::uint32_t>(c, "rid");
    const MenuNode& n = menu_node(rid, true);
    HostWindow& w = target_window(c);
    // Tested before a widget is made, so this throw leaves no menu behind.
    GdkWindow* window = gdk_of(w);
    if (!window) throw ArgFailure("the window is not shown");
    GtkWidget* menu = build_menu_shell(c.shell, w.label, n, gtk_menu_new());
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(w.window), nullptr);
    // The menu is built for one showing. It deactivates when it closes; the idle callback then
    // destroys it and ends by returning G_SOURCE_REMOVE.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                       // After the activated item has run.
                       g_idle_add([](gpointer p) -> gboolean { gtk_widget_destroy(GTK_WIDGET(p)); return G_SOURCE_REMOVE; }, m);
                     }),
                     nullptr);
    gtk_widget_show_all(menu);
    // At the given point of the window, else at the pointer. A page's call is no input
    // event, so the menu gets one made for it: GTK takes the device to grab from it.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    int x = 0, y = 0;
    if (auto at = opt_arg<json>(c, "at"); at && at->is_object()) {
      // The page's point is divided by the window's scale: at a scale of 2, an x of 100 becomes
      // 50. A missing coordinate counts as 0.
      x = static_cast<int>(at->value("x", 0.0)) / scale_of(w);
      y = static_cast<int>(at->value("y", 0.0)) / scale_of(w);
    } else if (pointer) {
      gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
    }
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free drops the event's reference to its window, so the event must be given one of
    // its own.
    trigger->button.window = GDK_WINDOW(g_object_ref(window));
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = 3;
    if (pointer) gdk_event_set_device(trigger, pointer);
    // A rectangle of one pixel stands for the point; with both gravities north-west, the menu's
    // top left corner is placed on it.
    GdkRectangle rect{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    c.reply->ok(nullptr);
  };
  // Linux has no application-wide menu bar: the application menu is every window's.
  t["shell:menu|set_as_app_menu"] = [](FacilityCall& c, std::string_view) {
    auto rid = arg<std::uint32_t>(c, "rid");
    // Called for its checks alone: a wrong id throws before a window's menu is changed.
    menu_node(rid, true);
    for (HostWindow* w : c.shell.windows()) {
      // The window keeps the id and not the node, so later changes to the node show at the next
      // rebuild.
      w->menu = rid;
      show_menu_bar(*w);
    }
    c.reply->ok(nullptr);
  };
  t["shell:menu|set_as_window_menu"] = [](FacilityCall& c, std::string_view) {
    auto rid = arg<std::uint32_t>(c, "rid");
    menu_node(rid, true);
    HostWindow& w = target_window(c);
    w.menu = rid;
    // Replaces the bar of an earlier menu, if there was one.
    show_menu_bar(w);
    c.reply->ok(nullptr);
  };
  // The help and windows menus of the macOS menu bar; nothing to do elsewhere.
  t["shell:menu|set_as_help_menu"] = [](FacilityCall& c, std::string_view) { c.reply->ok(nullptr); };
  t["shell:menu|set_as_windows_menu"] = [](FacilityCall& c, std::string_view) { c.reply->ok(nullptr); };
}

}  // namespace

void add_menu_facilities(FacilityTable& t) {
  add_menu_building(t);
  add_menu_editing(t);
  add_menu_showing(t);
}

}  // namespace halvane::shell
