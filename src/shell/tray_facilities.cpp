// Tray icon calls. A tray icon's menu is a menu of the model, given by its resource id.

#include "shell/facility_call.h"
#include "shell/facility_groups.h"
#include "shell/menu_model.h"
#include "shell/menu_widgets.h"
#include "shell/tray_icon.h"

#include <filesystem>

namespace halvane::shell {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Tray resource ids are process-wide, apart from the menus'.
constexpr std::uint32_t kFirstTrayRid = 1u << 21;

// The reference points into the process-wide map and holds only until that entry is erased, so a
// handler must not keep it past its own call.
TrayIcon& tray_arg(const FacilityCall& c) {
  auto rid = arg<std::uint32_t>(c, "rid");
  auto it = tray_icons().find(rid);
  if (it == tray_icons().end()) throw ArgFailure(fmt::format("resource id {} is not a tray icon", rid));
  return *it->second;
}

// An image resource of the calling window, or none for null.
std::optional<Image> tray_image(const FacilityCall& c, const json& v) {
  // Null is a valid answer meaning no image of its own, which makes the tray fall back to the
  // window icon. Ids are looked up among the calling window's resources only, so another window's
  // image id fails.
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_unsigned()) throw ArgFailure("invalid argument `icon`");
  auto it = c.caller.resources.find(v.get<std::uint32_t>());
  if (it == c.caller.resources.end()) throw ArgFailure("the icon is not an image of this window");
  return it->second;
}

// A menu given as its resource id or as the [rid, kind, id] the menu calls answer.
std::optional<std::uint32_t> tray_menu(const json& v) {
  if (v.is_null()) return std::nullopt;
  // For [7, kind, id] this picks 7. An empty array is passed on whole and fails the number test
  // below.
  const json& rid = v.is_array() && !v.empty() ? v[0] : v;
  if (!rid.is_number_unsigned()) throw ArgFailure("invalid argument `menu`");
  // The node itself is not kept: the tray stores the id, and its menu is built from that id.
  menu_node(rid.get<std::uint32_t>(), true);
  return rid.get<std::uint32_t>();
}

// `key` serves only the error message; the caller has already picked the value out.
std::optional<std::string> text_or_null(const json& v, const char* key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw ArgFailure(fmt::format("invalid argument `{}`", key));
  return v.get<std::string>();
}

// The icon bytes must be 32 × 32 pixels of four bytes, 4096 in all, because the PNG encoder
// derives its row length as width × 4.
Image window_icon(const AppContext& ctx) {
  Image img;
  img.width = img.height = 32;
  img.rgba.assign(ctx.icon.begin(), ctx.icon.end());
  return img;
}

// Turns a failed result into the exception the handlers report errors with, keeping its message.
void fail_on(const core::Result<void>& r) {
  if (!r) throw ArgFailure(r.error());
}

}  // namespace

// The handlers share the process-wide icon map. Later calls find an icon by the resource id that
// create answers, or by its text id in the two by-id calls.
void add_tray_facilities(FacilityTable& t) {
  t["shell:tray|create"] = [](FacilityCall& c, std::string_view) {
    static unsigned serial = 0;
    static std::uint32_t next_rid = kFirstTrayRid;
    const json& o = options_of(c);
    // The serial is only read here and advances when the icon is built, so a call rejected before
    // that does not use up a number. The first generated id is "tray-1".
    std::string id = o.contains("id") && !o["id"].is_null() ? *text_or_null(o["id"], "id") : fmt::format("tray-{}", serial + 1);
    // Ids must stay unique because the by-id calls stop at the first match.
    for (const auto& [rid, tray] : tray_icons())
      if (tray->id() == id) throw ArgFailure(fmt::format("a tray icon with id `{}` already exists", id));
    // These three are checked before the icon exists, so a bad one fails without an item ever
    // appearing on the bus.
    auto image = o.contains("icon") ? tray_image(c, o["icon"]) : std::nullopt;
    auto menu = o.contains("menu") ? tray_menu(o["menu"]) : std::nullopt;
    auto temp_dir = o.contains("tempDirPath") ? text_or_null(o["tempDirPath"], "tempDirPath") : std::nullopt;
    // Until the map takes it, this pointer owns the icon: an exception in the steps below destroys
    // it, which hides the item and deletes its file.
    auto tray = std::make_unique<TrayIcon>(id, ++serial, c.shell.context().config.identifier,
                                           window_icon(c.shell.context()));
    // The folder goes first so that the image is written straight into it.
    if (temp_dir) fail_on(tray->set_temp_dir(fs::path(*temp_dir)));
    if (image) fail_on(tray->set_image(image));
    if (o.contains("tooltip")) tray->set_tooltip(text_or_null(o["tooltip"], "tooltip"));
    if (o.contains("title")) tray->set_title(text_or_null(o["title"], "title"));
    tray->icon_as_template = o.value("iconAsTemplate", false);
    // `menuOnLeftClick` wins when both names are given; with neither, the value is true.
    tray->menu_on_left_click = o.value("menuOnLeftClick", o.value("showMenuOnLeftClick", true));
    // Must be set before show_tray_menu, which is passed the tray but no menu id.
    tray->menu_rid = menu;
    show_tray_menu(c.shell, *tray);
    std::uint32_t rid = next_rid++;
    tray_icons().emplace(rid, std::move(tray));
    c.reply->ok(json::array({rid, id}));
  };
  t["shell:tray|get_by_id"] = [](FacilityCall& c, std::string_view) {
    auto id = arg<std::string>(c, "id");
    // The map is keyed by resource id, so a text id needs a walk. No match answers null here,
    // whereas remove_by_id fails.
    for (const auto& [rid, tray] : tray_icons())
      if (tray->id() == id) return c.reply->ok(rid);
    c.reply->ok(nullptr);
  };
  t["shell:tray|remove_by_id"] = [](FacilityCall& c, std::string_view) {
    auto id = arg<std::string>(c, "id");
    for (auto it = tray_icons().begin(); it != tray_icons().end(); ++it)
      if (it->second->id() == id) {
        // Erasing destroys the icon and invalidates the iterator, so the loop has to be left at
        // once.
        tray_icons().erase(it);
        return c.reply->ok(nullptr);
      }
    throw ArgFailure(fmt::format("no tray icon with id `{}`", id));
  };
  t["shell:tray|set_icon"] = [](FacilityCall& c, std::string_view) {
    TrayIcon& tray = tray_arg(c);
    // A missing `icon` counts as null and brings the window icon back. If the new file cannot be
    // written, the call fails and the old image stays.
    fail_on(tray.set_image(tray_image(c, c.args.value("icon", json(nullptr)))));
    c.reply->ok(nullptr);
  };
  t["shell:tray|set_menu"] = [](FacilityCall& c, std::string_view) {
    TrayIcon& tray = tray_arg(c);
    // Null or a missing `menu` clears the id; the menu must then be shown again for the change to
    // take effect.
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
    // Hiding leaves the icon in the map, so its resource id stays valid and it can be shown again.
    tray.set_visible(arg<bool>(c, "visible"));
    c.reply->ok(nullptr);
  };
  t["shell:tray|set_temp_dir_path"] = [](FacilityCall& c, std::string_view) {
    TrayIcon& tray = tray_arg(c);
    auto path = text_or_null(c.args.value("path", json(nullptr)), "path");
    // The folder is handed to the desktop's tray host, another process, where a path relative to
    // our working directory would mean nothing.
    if (path && !fs::path(*path).is_absolute()) throw ArgFailure(fmt::format("`{}` is not an absolute path", *path));
    // Null returns to the default folder. On failure the tray keeps its previous folder setting.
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

}  // namespace halvane::shell
