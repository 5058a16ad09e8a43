// The shell's built-in facilities: what a granted "shell:<group>|<operation>" call
// does. Main thread only. Arguments are read from the call's JSON object; a missing or
// mistyped argument fails the call with "invalid args for {identifier}: {why}".

#include "core/events.h"
#include "platform/known_folders.h"
#include "shell/host.h"
#include "shell/tray_icon.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>

namespace halvane::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct ArgFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T>
T arg(const FacilityCall& c, const char* key) {
  if (!c.args.is_object() || !c.args.contains(key)) throw ArgFailure(fmt::format("missing argument `{}`", key));
  try {
    return c.args.at(key).get<T>();
  } catch (const json::exception&) {
    throw ArgFailure(fmt::format("invalid argument `{}`", key));
  }
}

template <class T>
std::optional<T> opt_arg(const FacilityCall& c, const char* key) {
  if (!c.args.is_object() || !c.args.contains(key) || c.args.at(key).is_null()) return std::nullopt;
  return arg<T>(c, key);
}

const json& options_of(const FacilityCall& c) {
  static const json kEmpty = json::object();
  if (c.args.is_object() && c.args.contains("options") && c.args["options"].is_object()) return c.args["options"];
  return kEmpty;
}

HostWindow& target_window(const FacilityCall& c) {
  auto label = opt_arg<std::string>(c, "label");
  if (!label) return c.caller;
  HostWindow* w = c.shell.find(*label);
  if (!w) throw ArgFailure(fmt::format("window not found: {}", *label));
  return *w;
}

GdkWindow* gdk_of(HostWindow& w) { return gtk_widget_get_window(GTK_WIDGET(w.window)); }
int scale_of(HostWindow& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.window)); }
GdkWindowState state_of(HostWindow& w) {
  GdkWindow* g = gdk_of(w);
  return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

json position(int x, int y) { return json{{"x", x}, {"y", y}}; }
json size(int w, int h) { return json{{"width", w}, {"height", h}}; }

json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return json{{"name", model ? json(model) : json(nullptr)},
              {"position", position(geo.x * scale, geo.y * scale)},
              {"size", size(geo.width * scale, geo.height * scale)},
              {"workArea", {{"position", position(work.x * scale, work.y * scale)},
                            {"size", size(work.width * scale, work.height * scale)}}},
              {"scaleFactor", scale}};
}

WindowOptions window_options(const FacilityCall& c, std::string label) {
  const json& o = options_of(c);
  WindowOptions w;
  w.label = std::move(label);
  w.url = o.value("url", std::string("index.html"));
  w.title = o.value("title", std::string());
  w.width = o.value("width", 800);
  w.height = o.value("height", 600);
  w.min_width = o.value("minWidth", 0);
  w.min_height = o.value("minHeight", 0);
  w.center = o.value("center", false);
  w.resizable = o.value("resizable", true);
  w.visible = o.value("visible", true);
  w.focus = o.value("focus", true);
  w.decorations = o.value("decorations", true);
  w.maximized = o.value("maximized", false);
  w.fullscreen = o.value("fullscreen", false);
  return w;
}

// ---- paths --------------------------------------------------------------------------

std::optional<fs::path> base_directory(std::string_view name, const std::string& app_id) {
  auto special = [](GUserDirectory d) -> std::optional<fs::path> {
    const char* p = g_get_user_special_dir(d);
    if (!p) return std::nullopt;
    return fs::path(p);
  };
  auto home = platform::profile_dir();
  if (name == "Home") return home;
  if (name == "Audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "Desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "Document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "Download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "Picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "Public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "Template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "Video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "Cache") return fs::path(g_get_user_cache_dir());
  if (name == "Config") return fs::path(g_get_user_config_dir());
  if (name == "Data" || name == "LocalData") return platform::local_app_data_dir();
  if (name == "Runtime") {
    const char* r = g_getenv("XDG_RUNTIME_DIR");
    return r ? std::optional<fs::path>(r) : std::nullopt;
  }
  if (name == "Temp") return platform::private_temp_dir().path;
  if (name == "Font") {
    auto data = platform::local_app_data_dir();
    return data ? std::optional<fs::path>(*data / "fonts") : std::nullopt;
  }
  if (name == "Executable" || name == "Resource") {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::nullopt : std::optional<fs::path>(exe.parent_path());
  }
  if (name == "AppConfig") return fs::path(g_get_user_config_dir()) / app_id;
  if (name == "AppData" || name == "AppLocalData") {
    auto data = platform::local_app_data_dir();
    return data ? std::optional<fs::path>(*data / app_id) : std::nullopt;
  }
  if (name == "AppCache") return fs::path(g_get_user_cache_dir()) / app_id;
  if (name == "AppLog") {
    auto data = platform::local_app_data_dir();
    return data ? std::optional<fs::path>(*data / app_id / "logs") : std::nullopt;
  }
  return std::nullopt;
}

std::string normalized(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// ---- dialogs ------------------------------------------------------------------------

struct DialogReply {
  std::shared_ptr<PageReply> reply;
  std::string kind;  // "message", "ask", "confirm"
};

void on_message_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogReply> s(static_cast<DialogReply*>(data));
  if (s->kind == "message")
    s->reply->ok(nullptr);
  else
    s->reply->ok(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

struct FileDialogReply {
  std::shared_ptr<PageReply> reply;
  bool multiple;
};

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogReply> s(static_cast<FileDialogReply*>(data));
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json paths = json::array();
    for (GSList* l = files; l; l = l->next) paths.push_back(static_cast<char*>(l->data));
    g_slist_free_full(files, g_free);
    result = s->multiple ? paths : (paths.empty() ? json(nullptr) : paths[0]);
  }
  s->reply->ok(result);
  g_object_unref(dialog);
}

void message_dialog(FacilityCall& c, const std::string& kind) {
  const json& o = options_of(c);
  std::string message = opt_arg<std::string>(c, "message").value_or("");
  std::string title = o.value("title", c.shell.context().config.product_name);
  std::string level = o.value("kind", std::string("info"));
  GtkMessageType type = level == "warning" ? GTK_MESSAGE_WARNING
                        : level == "error" ? GTK_MESSAGE_ERROR
                        : kind == "message" ? GTK_MESSAGE_INFO
                                            : GTK_MESSAGE_QUESTION;
  GtkWidget* d = gtk_message_dialog_new(c.caller.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                        GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  if (kind == "message") {
    gtk_dialog_add_button(GTK_DIALOG(d), o.value("okLabel", std::string("OK")).c_str(), GTK_RESPONSE_OK);
  } else if (kind == "ask") {
    gtk_dialog_add_button(GTK_DIALOG(d), o.value("cancelLabel", std::string("No")).c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(d), o.value("okLabel", std::string("Yes")).c_str(), GTK_RESPONSE_YES);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(d), o.value("cancelLabel", std::string("Cancel")).c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), o.value("okLabel", std::string("OK")).c_str(), GTK_RESPONSE_OK);
  }
  auto* state = new DialogReply{c.reply, kind};
  g_signal_connect(d, "response", G_CALLBACK(on_message_dialog_response), state);
  gtk_widget_show_all(d);
}

void file_dialog(FacilityCall& c, bool save) {
  const json& o = options_of(c);
  bool directory = !save && o.value("directory", false);
  bool multiple = !save && o.value("multiple", false);
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = o.value("title", std::string());
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), c.caller.window, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (o.contains("defaultPath") && o["defaultPath"].is_string()) {
    fs::path p = o["defaultPath"].get<std::string>();
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    }
  }
  if (o.contains("filters") && o["filters"].is_array()) {
    for (const auto& f : o["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
  }
  auto* state = new FileDialogReply{c.reply, multiple};
  g_signal_connect(chooser, "response", G_CALLBACK(on_file_dialog_response), state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// ---- images -------------------------------------------------------------------------

std::uint32_t add_image(HostWindow& w, Image img) {
  std::uint32_t rid = w.next_resource++;
  w.resources.emplace(rid, std::move(img));
  return rid;
}

Image image_from_pixbuf(GdkPixbuf* src) {
  GdkPixbuf* pb = gdk_pixbuf_get_has_alpha(src) ? GDK_PIXBUF(g_object_ref(src)) : gdk_pixbuf_add_alpha(src, FALSE, 0, 0, 0);
  Image img;
  img.width = gdk_pixbuf_get_width(pb);
  img.height = gdk_pixbuf_get_height(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  img.rgba.reserve(static_cast<std::size_t>(img.width) * img.height * 4);
  for (int y = 0; y < img.height; ++y)
    img.rgba.insert(img.rgba.end(), px + y * stride, px + y * stride + img.width * 4);
  g_object_unref(pb);
  return img;
}

Image& image_arg(FacilityCall& c) {
  auto rid = arg<std::uint32_t>(c, "rid");
  auto it = c.caller.resources.find(rid);
  if (it == c.caller.resources.end()) throw ArgFailure(fmt::format("resource id {} is invalid", rid));
  return it->second;
}

std::vector<unsigned char> bytes_arg(FacilityCall& c, const char* key) {
  auto v = arg<std::vector<int>>(c, key);
  std::vector<unsigned char> out;
  out.reserve(v.size());
  for (int b : v) {
    if (b < 0 || b > 255) throw ArgFailure(fmt::format("invalid argument `{}`", key));
    out.push_back(static_cast<unsigned char>(b));
  }
  return out;
}

// ---- drag-out -----------------------------------------------------------------------

// One drag at a time: the pointer is grabbed while it lasts. The page's call is
// answered when the drag ends, with {"result": "Dropped"} or {"result": "Cancelled"}.
struct DragOut {
  std::shared_ptr<PageReply> reply;
  std::vector<std::string> uris;
  GtkWidget* source = nullptr;
  std::vector<gulong> handlers;
  bool failed = false;
  bool ended = false;
};

std::weak_ptr<DragOut>& active_drag() {
  static std::weak_ptr<DragOut> active;
  return active;
}

DragOut& drag_of(gpointer data) { return **static_cast<std::shared_ptr<DragOut>*>(data); }

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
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
  auto drag = *static_cast<std::shared_ptr<DragOut>*>(data);
  if (drag->ended) return;
  drag->ended = true;
  drag->reply->ok(json{{"result", drag->failed ? "Cancelled" : "Dropped"}});
  for (gulong h : drag->handlers) g_signal_handler_disconnect(drag->source, h);
}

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
  GdkDragContext* context = gtk_drag_begin_with_coordinates(
      drag->source, targets, mode == "move" ? GDK_ACTION_MOVE : GDK_ACTION_COPY, 1, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (!context) {
    for (gulong h : drag->handlers) g_signal_handler_disconnect(drag->source, h);
    return c.reply->fail("the drag could not start");
  }
  if (auto image = opt_arg<std::string>(c, "image"); image && !image->empty()) {
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(image->c_str(), nullptr)) {
      gtk_drag_set_icon_pixbuf(context, icon, 0, 0);
      g_object_unref(icon);
    }
  }
  active_drag() = drag;
}

// ---- menus --------------------------------------------------------------------------
//
// Menus are a model of nodes kept by resource id for the whole process; GTK widgets
// are built from it when a menu is popped up or shown as a window's menu bar, and the
// menu bars are built again after every change. Activating an item delivers the event
// "shell:menu" with the item's id to the window the menu belongs to (to every window
// for a tray icon's menu). The accelerators of a window's menu bar are that window's
// keyboard shortcuts; in pop-up and tray menus they are only shown.

constexpr const char* kMenuEvent = "shell:menu";
// Menu resource ids are process-wide; images count per window from 1.
constexpr std::uint32_t kFirstMenuRid = 1u << 20;

struct MenuNode {
  std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Icon" or "Predefined"
  std::string id, text, accelerator, predefined;
  bool enabled = true, checked = false;
  std::optional<Image> icon;
  std::vector<std::uint32_t> items;
};

std::map<std::uint32_t, MenuNode>& menu_nodes() {
  static std::map<std::uint32_t, MenuNode> nodes;
  return nodes;
}

bool holds_items(const MenuNode& n) { return n.kind == "Menu" || n.kind == "Submenu"; }

const std::map<std::string_view, const char*>& predefined_texts() {
  static const std::map<std::string_view, const char*> texts = {
      {"Separator", ""},   {"Undo", "Undo"},         {"Redo", "Redo"},          {"Cut", "Cut"},
      {"Copy", "Copy"},    {"Paste", "Paste"},       {"SelectAll", "Select All"}, {"CloseWindow", "Close Window"},
      {"Quit", "Quit"}};
  return texts;
}

MenuNode& menu_node(std::uint32_t rid, bool container = false) {
  auto it = menu_nodes().find(rid);
  if (it == menu_nodes().end()) throw ArgFailure(fmt::format("resource id {} is not a menu or menu item", rid));
  if (container && !holds_items(it->second)) throw ArgFailure(fmt::format("resource id {} holds no items", rid));
  return it->second;
}

json menu_ref(std::uint32_t rid) {
  const MenuNode& n = menu_node(rid);
  return json::array({rid, n.kind, n.id});
}

std::uint32_t add_menu_node(MenuNode n) {
  static std::uint32_t next = kFirstMenuRid;
  std::uint32_t rid = next++;
  if (n.id.empty()) n.id = fmt::format("m{}", rid);
  menu_nodes().emplace(rid, std::move(n));
  return rid;
}

std::vector<std::uint32_t> item_rids(const FacilityCall& c, std::uint32_t into) {
  std::vector<std::uint32_t> rids;
  for (const auto& v : arg<std::vector<json>>(c, "items")) {
    std::uint32_t rid = v.is_array() && !v.empty() ? v[0].get<std::uint32_t>() : v.get<std::uint32_t>();
    const MenuNode& n = menu_node(rid);
    if (n.kind == "Menu") throw ArgFailure("a menu cannot be an item; use a submenu");
    if (rid == into) throw ArgFailure("a submenu cannot hold itself");
    rids.push_back(rid);
  }
  return rids;
}

void apply_menu_options(MenuNode& n, const json& o) {
  if (o.contains("id") && o["id"].is_string()) n.id = o["id"].get<std::string>();
  if (o.contains("text") && o["text"].is_string()) n.text = o["text"].get<std::string>();
  n.enabled = o.value("enabled", true);
  n.checked = o.value("checked", false);
  if (o.contains("accelerator") && o["accelerator"].is_string()) n.accelerator = o["accelerator"].get<std::string>();
}

// "CmdOrCtrl+Shift+Q" to GTK's key and modifiers; false when it does not parse.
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

void on_menu_item_activate(GtkMenuItem* item, gpointer) {
  auto* shell = static_cast<Shell*>(g_object_get_data(G_OBJECT(item), "halvane-shell"));
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "halvane-window"));
  auto rid = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "halvane-rid"));
  auto it = menu_nodes().find(rid);
  if (!shell || !label || it == menu_nodes().end()) return;
  MenuNode& n = it->second;
  HostWindow* w = shell->find(label);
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
    return;
  }
  std::string target = label;
  shell->deliver_event(kMenuEvent, n.id, target.empty() ? nullptr : &target);
}

GtkWidget* build_menu_item(Shell& shell, const std::string& window, std::uint32_t rid, GtkAccelGroup* accels);

// `window` empty: the menu belongs to no window. `accels`: where the items' shortcuts
// are bound, if anywhere.
GtkWidget* build_menu_shell(Shell& shell, const std::string& window, const MenuNode& n, GtkWidget* menu_shell,
                            GtkAccelGroup* accels = nullptr) {
  for (std::uint32_t child : n.items)
    if (menu_nodes().count(child))
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_shell), build_menu_item(shell, window, child, accels));
  return menu_shell;
}

GtkWidget* build_menu_item(Shell& shell, const std::string& window, std::uint32_t rid, GtkAccelGroup* accels) {
  const MenuNode& n = menu_nodes().at(rid);
  if (n.kind == "Predefined" && n.predefined == "Separator") return gtk_separator_menu_item_new();
  GtkWidget* item = n.kind == "Check" ? gtk_check_menu_item_new() : gtk_menu_item_new();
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
  if (n.kind == "Check") gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n.checked);
  gtk_widget_set_sensitive(item, n.enabled);
  if (n.kind == "Submenu") {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu_shell(shell, window, n, gtk_menu_new(), accels));
  } else {
    g_object_set_data(G_OBJECT(item), "halvane-shell", &shell);
    g_object_set_data_full(G_OBJECT(item), "halvane-window", g_strdup(window.c_str()), g_free);
    g_object_set_data(G_OBJECT(item), "halvane-rid", GUINT_TO_POINTER(rid));
    g_signal_connect(item, "activate", G_CALLBACK(on_menu_item_activate), nullptr);
  }
  return item;
}

void show_menu_bar(HostWindow& w) {
  if (w.menu_bar) gtk_widget_destroy(w.menu_bar);
  w.menu_bar = nullptr;
  if (!w.menu || !menu_nodes().count(*w.menu)) return;
  if (!w.accels) {
    // The window keeps the group; the bar's items leave it when the bar is rebuilt.
    w.accels = gtk_accel_group_new();
    gtk_window_add_accel_group(w.window, w.accels);
    g_object_unref(w.accels);
  }
  w.menu_bar = build_menu_shell(*w.shell, w.label, menu_nodes().at(*w.menu), gtk_menu_bar_new(), w.accels);
  gtk_box_pack_start(w.box, w.menu_bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(w.box, w.menu_bar, 0);
  gtk_widget_show_all(w.menu_bar);
}

void show_tray_menu(Shell& shell, TrayIcon& tray) {
  if (tray.menu_rid && menu_nodes().count(*tray.menu_rid))
    tray.set_menu(build_menu_shell(shell, "", menu_nodes().at(*tray.menu_rid), gtk_menu_new()));
  else
    tray.set_menu(nullptr);
}

// After every change of the model: the menu bars and tray menus show it at once.
void refresh_menu_bars(Shell& shell) {
  for (HostWindow* w : shell.windows())
    if (w->menu) show_menu_bar(*w);
  for (auto& [rid, tray] : tray_icons())
    if (tray->menu_rid) show_tray_menu(shell, *tray);
}

void menu_insert(FacilityCall& c, std::optional<std::size_t> at) {
  auto rid = arg<std::uint32_t>(c, "rid");
  MenuNode& into = menu_node(rid, true);
  auto rids = item_rids(c, rid);
  std::size_t pos = at ? std::min(*at, into.items.size()) : into.items.size();
  into.items.insert(into.items.begin() + static_cast<std::ptrdiff_t>(pos), rids.begin(), rids.end());
  refresh_menu_bars(c.shell);
  c.reply->ok(nullptr);
}

void add_menu_handlers(std::unordered_map<std::string_view, void (*)(FacilityCall&, std::string_view)>& t) {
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
      if (n.text.empty()) n.text = known->second;
    }
    if (n.kind == "Icon" && o.contains("icon") && o["icon"].is_number_unsigned()) {
      auto it = c.caller.resources.find(o["icon"].get<std::uint32_t>());
      if (it == c.caller.resources.end()) throw ArgFailure("the icon is not an image of this window");
      n.icon = it->second;
    }
    if (holds_items(n) && o.contains("items") && o["items"].is_array())
      for (const auto& v : o["items"]) {
        std::uint32_t child = v.is_array() && !v.empty() ? v[0].get<std::uint32_t>() : v.get<std::uint32_t>();
        if (menu_node(child).kind == "Menu") throw ArgFailure("a menu cannot be an item; use a submenu");
        n.items.push_back(child);
      }
    std::uint32_t rid = add_menu_node(std::move(n));
    c.reply->ok(menu_ref(rid));
  };
  t["shell:menu|create_default"] = [](FacilityCall& c, std::string_view) {
    MenuNode edit;
    edit.kind = "Submenu";
    edit.text = "Edit";
    for (const char* p : {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}) {
      MenuNode item;
      item.kind = "Predefined";
      item.predefined = p;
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
  t["shell:menu|append"] = [](FacilityCall& c, std::string_view) { menu_insert(c, std::nullopt); };
  t["shell:menu|prepend"] = [](FacilityCall& c, std::string_view) { menu_insert(c, 0); };
  t["shell:menu|insert"] = [](FacilityCall& c, std::string_view) { menu_insert(c, arg<std::size_t>(c, "position")); };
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
  t["shell:menu|get"] = [](FacilityCall& c, std::string_view) {
    auto id = arg<std::string>(c, "id");
    for (std::uint32_t rid : menu_node(arg<std::uint32_t>(c, "rid"), true).items)
      if (menu_node(rid).id == id) return c.reply->ok(menu_ref(rid));
    c.reply->ok(nullptr);
  };
  t["shell:menu|text"] = [](FacilityCall& c, std::string_view) { c.reply->ok(menu_node(arg<std::uint32_t>(c, "rid")).text); };
  t["shell:menu|set_text"] = [](FacilityCall& c, std::string_view) {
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
    if (!accelerator.empty() && !parse_accelerator(accelerator, key, mods))
      throw ArgFailure(fmt::format("invalid accelerator `{}`", accelerator));
    n.accelerator = accelerator;
    refresh_menu_bars(c.shell);
    c.reply->ok(nullptr);
  };
  t["shell:menu|popup"] = [](FacilityCall& c, std::string_view) {
    auto rid = arg<std::uint32_t>(c, "rid");
    const MenuNode& n = menu_node(rid, true);
    HostWindow& w = target_window(c);
    GdkWindow* window = gdk_of(w);
    if (!window) throw ArgFailure("the window is not shown");
    GtkWidget* menu = build_menu_shell(c.shell, w.label, n, gtk_menu_new());
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(w.window), nullptr);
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
      x = static_cast<int>(at->value("x", 0.0)) / scale_of(w);
      y = static_cast<int>(at->value("y", 0.0)) / scale_of(w);
    } else if (pointer) {
      gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
    }
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(window));
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = 3;
    if (pointer) gdk_event_set_device(trigger, pointer);
    GdkRectangle rect{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    c.reply->ok(nullptr);
  };
  // Linux has no application-wide menu bar: the application menu is every window's.
  t["shell:menu|set_as_app_menu"] = [](FacilityCall& c, std::string_view) {
    auto rid = arg<std::uint32_t>(c, "rid");
    menu_node(rid, true);
    for (HostWindow* w : c.shell.windows()) {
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
    show_menu_bar(w);
    c.reply->ok(nullptr);
  };
  // The help and windows menus of the macOS menu bar; nothing to do elsewhere.
  t["shell:menu|set_as_help_menu"] = [](FacilityCall& c, std::string_view) { c.reply->ok(nullptr); };
  t["shell:menu|set_as_windows_menu"] = [](FacilityCall& c, std::string_view) { c.reply->ok(nullptr); };
}

// ---- tray icons -----------------------------------------------------------------------

// Tray resource ids are process-wide, apart from the menus'.
constexpr std::uint32_t kFirstTrayRid = 1u << 21;

TrayIcon& tray_arg(const FacilityCall& c) {
  auto rid = arg<std::uint32_t>(c, "rid");
  auto it = tray_icons().find(rid);
  if (it == tray_icons().end()) throw ArgFailure(fmt::format("resource id {} is not a tray icon", rid));
  return *it->second;
}

// An image resource of the calling window, or none for null.
std::optional<Image> tray_image(const FacilityCall& c, const json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_unsigned()) throw ArgFailure("invalid argument `icon`");
  auto it = c.caller.resources.find(v.get<std::uint32_t>());
  if (it == c.caller.resources.end()) throw ArgFailure("the icon is not an image of this window");
  return it->second;
}

// A menu given as its resource id or as the [rid, kind, id] the menu calls answer.
std::optional<std::uint32_t> tray_menu(const json& v) {
  if (v.is_null()) return std::nullopt;
  const json& rid = v.is_array() && !v.empty() ? v[0] : v;
  if (!rid.is_number_unsigned()) throw ArgFailure("invalid argument `menu`");
  menu_node(rid.get<std::uint32_t>(), true);
  return rid.get<std::uint32_t>();
}

std::optional<std::string> text_or_null(const json& v, const char* key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw ArgFailure(fmt::format("invalid argument `{}`", key));
  return v.get<std::string>();
}

Image window_icon(const AppContext& ctx) {
  Image img;
  img.width = img.height = 32;
  img.rgba.assign(ctx.icon.begin(), ctx.icon.end());
  return img;
}

void fail_on(const core::Result<void>& r) {
  if (!r) throw ArgFailure(r.error());
}

void add_tray_handlers(std::unordered_map<std::string_view, void (*)(FacilityCall&, std::string_view)>& t) {
  t["shell:tray|create"] = [](FacilityCall& c, std::string_view) {
    static unsigned serial = 0;
    static std::uint32_t next_rid = kFirstTrayRid;
    const json& o = options_of(c);
    std::string id = o.contains("id") && !o["id"].is_null() ? *text_or_null(o["id"], "id") : fmt::format("tray-{}", serial + 1);
    for (const auto& [rid, tray] : tray_icons())
      if (tray->id() == id) throw ArgFailure(fmt::format("a tray icon with id `{}` already exists", id));
    auto image = o.contains("icon") ? tray_image(c, o["icon"]) : std::nullopt;
    auto menu = o.contains("menu") ? tray_menu(o["menu"]) : std::nullopt;
    auto temp_dir = o.contains("tempDirPath") ? text_or_null(o["tempDirPath"], "tempDirPath") : std::nullopt;
    auto tray = std::make_unique<TrayIcon>(id, ++serial, c.shell.context().config.identifier,
                                           window_icon(c.shell.context()));
    if (temp_dir) fail_on(tray->set_temp_dir(fs::path(*temp_dir)));
    if (image) fail_on(tray->set_image(image));
    if (o.contains("tooltip")) tray->set_tooltip(text_or_null(o["tooltip"], "tooltip"));
    if (o.contains("title")) tray->set_title(text_or_null(o["title"], "title"));
    tray->icon_as_template = o.value("iconAsTemplate", false);
    tray->menu_on_left_click = o.value("menuOnLeftClick", o.value("showMenuOnLeftClick", true));
    tray->menu_rid = menu;
    show_tray_menu(c.shell, *tray);
    std::uint32_t rid = next_rid++;
    tray_icons().emplace(rid, std::move(tray));
    c.reply->ok(json::array({rid, id}));
  };
  t["shell:tray|get_by_id"] = [](FacilityCall& c, std::string_view) {
    auto id = arg<std::string>(c, "id");
    for (const auto& [rid, tray] : tray_icons())
      if (tray->id() == id) return c.reply->ok(rid);
    c.reply->ok(nullptr);
  };
  t["shell:tray|remove_by_id"] = [](FacilityCall& c, std::string_view) {
    auto id = arg<std::string>(c, "id");
    for (auto it = tray_icons().begin(); it != tray_icons().end(); ++it)
      if (it->second->id() == id) {
        tray_icons().erase(it);
        return c.reply->ok(nullptr);
      }
    throw ArgFailure(fmt::format("no tray icon with id `{}`", id));
  };
  t["shell:tray|set_icon"] = [](FacilityCall& c, std::string_view) {
    TrayIcon& tray = tray_arg(c);
    fail_on(tray.set_image(tray_image(c, c.args.value("icon", json(nullptr)))));
    c.reply->ok(nullptr);
  };
  t["shell:tray|set_menu"] = [](FacilityCall& c, std::string_view) {
    TrayIcon& tray = tray_arg(c);
    tray.menu_rid = tray_menu(c.args.value("menu", json(nullptr)));
    show_tray_menu(c.shell, tray);
    c.reply->ok(nullptr);
  };
  t["shell:tray|set_tooltip"] = [](FacilityCall& c, std::string_view) {
    TrayIcon& tray = tray_arg(c);
    tray.set_tooltip(text_or_null(c.args.value("tooltip", json(nullptr)), "tooltip"));
    c.reply->ok(nullptr);
  };
  t["shell:tray|set_title"] = [](FacilityCall& c, std::string_view) {
    TrayIcon& tray = tray_arg(c);
    tray.set_title(text_or_null(c.args.value("title", json(nullptr)), "title"));
    c.reply->ok(nullptr);
  };
  t["shell:tray|set_visible"] = [](FacilityCall& c, std::string_view) {
    TrayIcon& tray = tray_arg(c);
    tray.set_visible(arg<bool>(c, "visible"));
    c.reply->ok(nullptr);
  };
  t["shell:tray|set_temp_dir_path"] = [](FacilityCall& c, std::string_view) {
    TrayIcon& tray = tray_arg(c);
    auto path = text_or_null(c.args.value("path", json(nullptr)), "path");
    if (path && !fs::path(*path).is_absolute()) throw ArgFailure(fmt::format("`{}` is not an absolute path", *path));
    fail_on(tray.set_temp_dir(path ? std::optional<fs::path>(*path) : std::nullopt));
    c.reply->ok(nullptr);
  };
  t["shell:tray|set_icon_as_template"] = [](FacilityCall& c, std::string_view) {
    tray_arg(c).icon_as_template = arg<bool>(c, "asTemplate");
    c.reply->ok(nullptr);
  };
  t["shell:tray|set_show_menu_on_left_click"] = [](FacilityCall& c, std::string_view) {
    tray_arg(c).menu_on_left_click = arg<bool>(c, "onLeft");
    c.reply->ok(nullptr);
  };
}

using Handler = void (*)(FacilityCall&, std::string_view);

const std::unordered_map<std::string_view, Handler>& handlers() {
  static const std::unordered_map<std::string_view, Handler> table = [] {
    std::unordered_map<std::string_view, Handler> t;
    // application information
    t["shell:app|name"] = [](FacilityCall& c, std::string_view) { c.reply->ok(c.shell.context().package.product_name); };
    t["shell:app|version"] = [](FacilityCall& c, std::string_view) { c.reply->ok(c.shell.context().package.version); };
    t["shell:app|identifier"] = [](FacilityCall& c, std::string_view) { c.reply->ok(c.shell.context().config.identifier); };
    // Built from source: no installer package to name.
    t["shell:app|package_kind"] = [](FacilityCall& c, std::string_view) { c.reply->ok(nullptr); };
    t["shell:app|framework_version"] = [](FacilityCall& c, std::string_view) {
      c.reply->ok(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                              webkit_get_micro_version()));
    };
    auto listen = [](FacilityCall& c, std::string_view) {
      auto event = arg<std::string>(c, "event");
      if (!core::is_valid_event_name(event)) throw ArgFailure(fmt::format("invalid event name `{}`", event));
      std::int64_t id = c.shell.next_listener_id();
      c.caller.listeners[id] = event;
      c.reply->ok(id);
    };
    auto unlisten = [](FacilityCall& c, std::string_view) {
      c.caller.listeners.erase(arg<std::int64_t>(c, "eventId"));
      c.reply->ok(nullptr);
    };
    t["shell:app|listen"] = listen;
    t["shell:app|unlisten"] = unlisten;
    // events
    t["shell:event|listen"] = listen;
    t["shell:event|unlisten"] = unlisten;
    t["shell:event|emit"] = [](FacilityCall& c, std::string_view) {
      auto event = arg<std::string>(c, "event");
      if (!core::is_valid_event_name(event)) throw ArgFailure(fmt::format("invalid event name `{}`", event));
      c.shell.events().emit(event, c.args.value("payload", json(nullptr)));
      c.reply->ok(nullptr);
    };
    t["shell:event|emit_to"] = [](FacilityCall& c, std::string_view) {
      auto event = arg<std::string>(c, "event");
      auto target = arg<std::string>(c, "target");
      if (!core::is_valid_event_name(event)) throw ArgFailure(fmt::format("invalid event name `{}`", event));
      c.shell.deliver_event(event, c.args.value("payload", json(nullptr)), &target);
      c.reply->ok(nullptr);
    };
    // dialogs
    t["shell:dialog|message"] = [](FacilityCall& c, std::string_view) { message_dialog(c, "message"); };
    t["shell:dialog|ask"] = [](FacilityCall& c, std::string_view) { message_dialog(c, "ask"); };
    t["shell:dialog|confirm"] = [](FacilityCall& c, std::string_view) { message_dialog(c, "confirm"); };
    t["shell:dialog|open"] = [](FacilityCall& c, std::string_view) { file_dialog(c, false); };
    t["shell:dialog|save"] = [](FacilityCall& c, std::string_view) { file_dialog(c, true); };
    // paths
    t["shell:path|resolve_directory"] = [](FacilityCall& c, std::string_view) {
      auto dir = base_directory(arg<std::string>(c, "directory"), c.shell.context().config.identifier);
      if (!dir) throw ArgFailure("unknown or unavailable base folder");
      auto sub = opt_arg<std::string>(c, "path");
      c.reply->ok(normalized(sub ? *dir / *sub : *dir));
    };
    t["shell:path|resolve"] = [](FacilityCall& c, std::string_view) {
      std::error_code ec;
      fs::path p = fs::current_path(ec);
      for (const auto& part : arg<std::vector<std::string>>(c, "paths")) p /= part;
      c.reply->ok(normalized(p));
    };
    t["shell:path|normalize"] = [](FacilityCall& c, std::string_view) { c.reply->ok(normalized(arg<std::string>(c, "path"))); };
    t["shell:path|join"] = [](FacilityCall& c, std::string_view) {
      fs::path p;
      for (const auto& part : arg<std::vector<std::string>>(c, "paths")) p /= part;
      c.reply->ok(normalized(p));
    };
    t["shell:path|dirname"] = [](FacilityCall& c, std::string_view) {
      fs::path p = arg<std::string>(c, "path");
      if (!p.has_parent_path()) throw ArgFailure("path has no parent");
      c.reply->ok(p.parent_path().string());
    };
    t["shell:path|extname"] = [](FacilityCall& c, std::string_view) {
      fs::path p = arg<std::string>(c, "path");
      std::string ext = p.extension().string();
      if (ext.size() < 2) throw ArgFailure("path has no extension");
      c.reply->ok(ext.substr(1));
    };
    t["shell:path|basename"] = [](FacilityCall& c, std::string_view) {
      std::string name = fs::path(arg<std::string>(c, "path")).filename().string();
      if (auto ext = opt_arg<std::string>(c, "ext"); ext && name.ends_with(*ext)) name.resize(name.size() - ext->size());
      c.reply->ok(name);
    };
    t["shell:path|is_absolute"] = [](FacilityCall& c, std::string_view) {
      c.reply->ok(fs::path(arg<std::string>(c, "path")).is_absolute());
    };
    // images and resource handles
    t["shell:image|from_rgba"] = [](FacilityCall& c, std::string_view) {
      Image img;
      img.width = arg<int>(c, "width");
      img.height = arg<int>(c, "height");
      img.rgba = bytes_arg(c, "rgba");
      if (img.width <= 0 || img.height <= 0 ||
          img.rgba.size() != static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4)
        throw ArgFailure("the RGBA data does not match width x height x 4");
      c.reply->ok(add_image(c.caller, std::move(img)));
    };
    t["shell:image|from_bytes"] = [](FacilityCall& c, std::string_view) {
      auto bytes = bytes_arg(c, "bytes");
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      GError* error = nullptr;
      bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
                gdk_pixbuf_loader_close(loader, &error);
      GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
      if (!pb) {
        std::string msg = error ? error->message : "the bytes are not an image";
        if (error) g_error_free(error);
        g_object_unref(loader);
        throw ArgFailure(msg);
      }
      std::uint32_t rid = add_image(c.caller, image_from_pixbuf(pb));
      g_object_unref(loader);
      c.reply->ok(rid);
    };
    t["shell:image|from_path"] = [](FacilityCall& c, std::string_view) {
      GError* error = nullptr;
      GdkPixbuf* pb = gdk_pixbuf_new_from_file(arg<std::string>(c, "path").c_str(), &error);
      if (!pb) {
        std::string msg = error ? error->message : "cannot read the image";
        if (error) g_error_free(error);
        throw ArgFailure(msg);
      }
      std::uint32_t rid = add_image(c.caller, image_from_pixbuf(pb));
      g_object_unref(pb);
      c.reply->ok(rid);
    };
    t["shell:image|rgba"] = [](FacilityCall& c, std::string_view) { c.reply->ok(image_arg(c).rgba); };
    t["shell:image|size"] = [](FacilityCall& c, std::string_view) {
      Image& img = image_arg(c);
      c.reply->ok(size(img.width, img.height));
    };
    t["shell:resources|close"] = [](FacilityCall& c, std::string_view) {
      auto rid = arg<std::uint32_t>(c, "rid");
      if (!c.caller.resources.erase(rid) && !menu_nodes().erase(rid) && !tray_icons().erase(rid))
        throw ArgFailure(fmt::format("resource id {} is invalid", rid));
      refresh_menu_bars(c.shell);
      c.reply->ok(nullptr);
    };
    // windows
    t["shell:window|create"] = [](FacilityCall& c, std::string_view) {
      WindowOptions o = window_options(c, options_of(c).value("label", std::string()));
      o.url.clear();
      auto made = c.shell.create_window(o);
      if (!made) return c.reply->fail(made.error());
      c.reply->ok(nullptr);
    };
    t["shell:window|destroy"] = [](FacilityCall& c, std::string_view) {
      HostWindow& w = target_window(c);
      // The answer goes out first: a page that destroys its own window still hears it.
      c.reply->ok(nullptr);
      c.shell.destroy_later(w);
    };
    t["shell:window|set_focus"] = [](FacilityCall& c, std::string_view) {
      gtk_window_present(target_window(c).window);
      c.reply->ok(nullptr);
    };
    t["shell:window|list"] = [](FacilityCall& c, std::string_view) {
      json labels = json::array();
      for (HostWindow* w : c.shell.windows()) labels.push_back(w->label);
      c.reply->ok(labels);
    };
    t["shell:window|inner_position"] = [](FacilityCall& c, std::string_view) {
      HostWindow& w = target_window(c);
      int x = 0, y = 0;
      if (GdkWindow* g = gdk_of(w)) gdk_window_get_origin(g, &x, &y);
      c.reply->ok(position(x * scale_of(w), y * scale_of(w)));
    };
    t["shell:window|outer_position"] = [](FacilityCall& c, std::string_view) {
      HostWindow& w = target_window(c);
      GdkRectangle r{};
      if (GdkWindow* g = gdk_of(w)) gdk_window_get_frame_extents(g, &r);
      c.reply->ok(position(r.x * scale_of(w), r.y * scale_of(w)));
    };
    t["shell:window|inner_size"] = [](FacilityCall& c, std::string_view) {
      HostWindow& w = target_window(c);
      int width = 0, height = 0;
      gtk_window_get_size(w.window, &width, &height);
      c.reply->ok(size(width * scale_of(w), height * scale_of(w)));
    };
    t["shell:window|outer_size"] = [](FacilityCall& c, std::string_view) {
      HostWindow& w = target_window(c);
      GdkRectangle r{};
      if (GdkWindow* g = gdk_of(w)) gdk_window_get_frame_extents(g, &r);
      c.reply->ok(size(r.width * scale_of(w), r.height * scale_of(w)));
    };
    t["shell:window|scale_factor"] = [](FacilityCall& c, std::string_view) {
      c.reply->ok(static_cast<double>(scale_of(target_window(c))));
    };
    t["shell:window|title"] = [](FacilityCall& c, std::string_view) {
      const char* title = gtk_window_get_title(target_window(c).window);
      c.reply->ok(title ? title : "");
    };
    t["shell:window|theme"] = [](FacilityCall& c, std::string_view) {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      c.reply->ok(dark ? "dark" : "light");
    };
    t["shell:window|cursor_position"] = [](FacilityCall& c, std::string_view) {
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      int x = 0, y = 0;
      if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
        gdk_device_get_position(pointer, nullptr, &x, &y);
      int s = scale_of(c.caller);
      c.reply->ok(position(x * s, y * s));
    };
    t["shell:window|is_always_on_top"] = [](FacilityCall& c, std::string_view) {
      c.reply->ok((state_of(target_window(c)) & GDK_WINDOW_STATE_ABOVE) != 0);
    };
    t["shell:window|is_closable"] = [](FacilityCall& c, std::string_view) {
      c.reply->ok(gtk_window_get_deletable(target_window(c).window) != FALSE);
    };
    t["shell:window|is_decorated"] = [](FacilityCall& c, std::string_view) {
      c.reply->ok(gtk_window_get_decorated(target_window(c).window) != FALSE);
    };
    t["shell:window|is_enabled"] = [](FacilityCall& c, std::string_view) {
      c.reply->ok(gtk_widget_is_sensitive(GTK_WIDGET(target_window(c).window)) != FALSE);
    };
    t["shell:window|is_focused"] = [](FacilityCall& c, std::string_view) {
      c.reply->ok(gtk_window_is_active(target_window(c).window) != FALSE);
    };
    t["shell:window|is_fullscreen"] = [](FacilityCall& c, std::string_view) {
      c.reply->ok((state_of(target_window(c)) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    };
    t["shell:window|is_maximizable"] = [](FacilityCall& c, std::string_view) {
      c.reply->ok(gtk_window_get_resizable(target_window(c).window) != FALSE);
    };
    t["shell:window|is_maximized"] = [](FacilityCall& c, std::string_view) {
      c.reply->ok(gtk_window_is_maximized(target_window(c).window) != FALSE);
    };
    t["shell:window|is_minimizable"] = [](FacilityCall& c, std::string_view) {
      c.reply->ok(gtk_window_get_type_hint(target_window(c).window) == GDK_WINDOW_TYPE_HINT_NORMAL);
    };
    t["shell:window|is_minimized"] = [](FacilityCall& c, std::string_view) {
      c.reply->ok((state_of(target_window(c)) & GDK_WINDOW_STATE_ICONIFIED) != 0);
    };
    t["shell:window|is_resizable"] = [](FacilityCall& c, std::string_view) {
      c.reply->ok(gtk_window_get_resizable(target_window(c).window) != FALSE);
    };
    t["shell:window|is_visible"] = [](FacilityCall& c, std::string_view) {
      c.reply->ok(gtk_widget_get_visible(GTK_WIDGET(target_window(c).window)) != FALSE);
    };
    t["shell:window|available_monitors"] = [](FacilityCall& c, std::string_view) {
      GdkDisplay* d = gdk_display_get_default();
      json list = json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
      c.reply->ok(list);
    };
    t["shell:window|current_monitor"] = [](FacilityCall& c, std::string_view) {
      GdkWindow* g = gdk_of(target_window(c));
      c.reply->ok(g ? monitor_json(gdk_display_get_monitor_at_window(gdk_display_get_default(), g)) : json(nullptr));
    };
    t["shell:window|primary_monitor"] = [](FacilityCall& c, std::string_view) {
      GdkDisplay* d = gdk_display_get_default();
      GdkMonitor* m = gdk_display_get_primary_monitor(d);
      if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
      c.reply->ok(monitor_json(m));
    };
    t["shell:window|monitor_from_point"] = [](FacilityCall& c, std::string_view) {
      int s = scale_of(c.caller);
      int x = static_cast<int>(arg<double>(c, "x")) / s, y = static_cast<int>(arg<double>(c, "y")) / s;
      GdkDisplay* d = gdk_display_get_default();
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(d, i);
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return c.reply->ok(monitor_json(m));
      }
      c.reply->ok(nullptr);
    };
    t["shell:window|toggle_maximize"] = [](FacilityCall& c, std::string_view) {
      HostWindow& w = target_window(c);
      if (gtk_window_is_maximized(w.window))
        gtk_window_unmaximize(w.window);
      else
        gtk_window_maximize(w.window);
      c.reply->ok(nullptr);
    };
    // web views: one per window, under the window's label
    t["shell:webview|create_webview_window"] = [](FacilityCall& c, std::string_view) {
      auto label = arg<std::string>(c, "label");
      auto made = c.shell.create_window(window_options(c, label));
      if (!made) return c.reply->fail(made.error());
      c.reply->ok(nullptr);
    };
    t["shell:webview|list"] = [](FacilityCall& c, std::string_view) {
      json list = json::array();
      for (HostWindow* w : c.shell.windows())
        if (w->view) list.push_back(json{{"label", w->label}, {"windowLabel", w->label}});
      c.reply->ok(list);
    };
    t["shell:webview|position"] = [](FacilityCall& c, std::string_view) {
      HostWindow& w = target_window(c);
      GtkAllocation a{};
      if (w.view) gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
      c.reply->ok(position(a.x * scale_of(w), a.y * scale_of(w)));
    };
    t["shell:webview|size"] = [](FacilityCall& c, std::string_view) {
      HostWindow& w = target_window(c);
      GtkAllocation a{};
      if (w.view) gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
      c.reply->ok(size(a.width * scale_of(w), a.height * scale_of(w)));
    };
    add_menu_handlers(t);
    add_tray_handlers(t);
    // drag-out
    t["shell:drag|start_drag"] = [](FacilityCall& c, std::string_view) { start_drag(c); };
    t["shell:webview|toggle_devtools"] = [](FacilityCall& c, std::string_view) {
      HostWindow& w = target_window(c);
      if (c.shell.devtools_enabled() && w.view) {
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
        if (webkit_web_inspector_get_web_view(inspector))
          webkit_web_inspector_close(inspector);
        else
          webkit_web_inspector_show(inspector);
      }
      c.reply->ok(nullptr);
    };
    return t;
  }();
  return table;
}

}  // namespace

void run_facility(std::string_view id, FacilityCall& call) {
  const auto& table = handlers();
  auto it = table.find(id);
  try {
    if (it != table.end()) return it->second(call, id);
    call.reply->fail(fmt::format("NOT_BUILT: {} is not built yet", id));
  } catch (const ArgFailure& e) {
    call.reply->fail(fmt::format("invalid args for {}: {}", id, e.what()));
  }
}

}  // namespace halvane::shell
