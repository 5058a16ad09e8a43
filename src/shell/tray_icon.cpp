#include "shell/tray_icon.h"

#include "core/atomic_file.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "platform/known_folders.h"

#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>
#include <unistd.h>

namespace halvane::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTrayTarget = legacy::kShellLog;

// Where no watcher runs, the library would show an XEmbed icon instead; its fallback
// reads past the end of the icon theme's search path once an icon folder is set, and
// ends the process. Our items have no fallback: they wait for a watcher.
struct TrayIndicator {
  AppIndicator parent;
};
struct TrayIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)

void tray_indicator_class_init(TrayIndicatorClass* k) {
  APP_INDICATOR_CLASS(k)->fallback = [](AppIndicator*) -> GtkStatusIcon* { return nullptr; };
  APP_INDICATOR_CLASS(k)->unfallback = [](AppIndicator*, GtkStatusIcon*) {};
}

void tray_indicator_init(TrayIndicator*) {}

std::string png_of(const Image& image) {
  GBytes* pixels = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                            image.width * 4);
  g_bytes_unref(pixels);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", nullptr, nullptr)) out.assign(buffer, size);
  g_free(buffer);
  g_object_unref(pb);
  return out;
}

void remove_file(const fs::path& p) {
  std::error_code ec;
  if (!p.empty()) fs::remove(p, ec);
}

}  // namespace

TrayIcon::TrayIcon(std::string id, unsigned serial, std::string app_identifier, Image fallback)
    : id_(std::move(id)), serial_(serial), fallback_(std::move(fallback)) {
  // The library names the item's object path after this id; the serial keeps it
  // unique whatever the page calls its icons.
  std::string item_id = fmt::format("{}-tray-{}", app_identifier, serial_);
  indicator_ = APP_INDICATOR(g_object_new(tray_indicator_get_type(), "id", item_id.c_str(), "category",
                                         "ApplicationStatus", "icon-name", "", nullptr));
  // No item is registered without a menu.
  set_menu(nullptr);
  auto dir = icon_dir();
  auto shown = dir ? show(fallback_, *dir) : core::Result<void>(core::err(dir.error()));
  if (!shown) log::warn(kTrayTarget, "[tray] the icon file could not be written: {}", shown.error());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

TrayIcon::~TrayIcon() {
  // Passive first, so hosts hide the item even before they see it leave the bus.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator_);
  remove_file(icon_file_);
}

core::Result<fs::path> TrayIcon::icon_dir() const {
  if (temp_dir_) return *temp_dir_;
  auto temp = platform::private_temp_dir();
  if (!temp.path) return core::err(temp.error);
  return *temp.path / "tray-icons";
}

core::Result<void> TrayIcon::show(const Image& image, const fs::path& dir) {
  if (dir.empty()) return core::err("no folder for the icon files");
  if (auto made = core::create_private_directories(dir); !made) return made;
  // A new name for every image: hosts cache icons by name.
  std::string name = fmt::format("tray-{}-{}-{}", getpid(), serial_, ++icon_version_);
  fs::path file = dir / (name + ".png");
  std::string png = png_of(image);
  if (png.empty()) return core::err("the image could not be encoded");
  if (auto written = core::write_file_atomic(file, png); !written) return written;
  app_indicator_set_icon_theme_path(indicator_, dir.c_str());
  app_indicator_set_icon_full(indicator_, name.c_str(), tooltip_.c_str());
  if (file != icon_file_) remove_file(icon_file_);
  icon_file_ = file;
  return {};
}

core::Result<void> TrayIcon::set_image(std::optional<Image> image) {
  auto dir = icon_dir();
  if (!dir) return core::err(dir.error());
  if (auto shown = show(image ? *image : fallback_, *dir); !shown) return shown;
  image_ = std::move(image);
  return {};
}

void TrayIcon::set_menu(GtkWidget* menu) {
  if (!menu) menu = gtk_menu_new();
  gtk_widget_show_all(menu);
  // The indicator takes its own reference.
  g_object_ref_sink(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  g_object_unref(menu);
}

void TrayIcon::set_tooltip(std::optional<std::string> text) {
  tooltip_ = text.value_or("");
  app_indicator_set_title(indicator_, text ? text->c_str() : nullptr);
  const gchar* name = app_indicator_get_icon(indicator_);
  std::string current = name ? name : "";
  app_indicator_set_icon_full(indicator_, current.c_str(), tooltip_.c_str());
}

void TrayIcon::set_title(std::optional<std::string> text) {
  app_indicator_set_label(indicator_, text ? text->c_str() : "", text ? text->c_str() : "");
}

void TrayIcon::set_visible(bool visible) {
  app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

core::Result<void> TrayIcon::set_temp_dir(std::optional<fs::path> dir) {
  auto previous = temp_dir_;
  temp_dir_ = std::move(dir);
  auto target = icon_dir();
  core::Result<void> shown = target ? show(image_ ? *image_ : fallback_, *target) : core::err(target.error());
  if (!shown) temp_dir_ = std::move(previous);
  return shown;
}

std::map<std::uint32_t, std::unique_ptr<TrayIcon>>& tray_icons() {
  static std::map<std::uint32_t, std::unique_ptr<TrayIcon>> icons;
  return icons;
}

void remove_tray_icons() { tray_icons().clear(); }

}  // namespace halvane::shell
