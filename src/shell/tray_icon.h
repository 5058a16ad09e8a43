#pragma once
// Tray icons of the shell on libayatana-appindicator: each one a StatusNotifierItem on
// the session bus, registered with the desktop's StatusNotifierWatcher, its menu
// exported over the com.canonical.dbusmenu interface. Where no watcher runs (or no
// session bus), the icon is kept, unseen, and registers when a watcher appears; every
// call still answers. Main thread only.
//
// The item carries its image as an icon name in a folder of its own (the protocol
// names icons, the library sends no pixels): every image is written as a PNG file
// to the tray's folder for temporary icon files, which is the user's private
// temporary folder's "tray-icons" unless the page names another, and removed again
// when the image is replaced or the icon goes. A tray icon without an image shows the
// application's window icon, since an item without one is never registered.

#include "core/result.h"
#include "shell/host.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

typedef struct _AppIndicator AppIndicator;

namespace halvane::shell {

class TrayIcon {
 public:
  // `serial` names the item on the bus (unique in the process); `fallback` is the
  // image shown while the page has set none.
  TrayIcon(std::string id, unsigned serial, std::string app_identifier, Image fallback);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string& id() const { return id_; }

  // Fails with the file system's message when the icon file cannot be written; the
  // icon shown stays as it was.
  core::Result<void> set_image(std::optional<Image> image);
  // Takes a GtkMenu (floating or not); the tray keeps it until the next call. Null
  // shows an empty menu.
  void set_menu(GtkWidget* menu);
  // The protocol's items carry no tooltip of their own: hosts show the item's title on
  // hover, and screen readers read the icon's description; the tooltip is both.
  void set_tooltip(std::optional<std::string> text);
  // Shown beside the icon, where the host shows labels.
  void set_title(std::optional<std::string> text);
  void set_visible(bool visible);
  // Moves the current icon file to `dir` (or back to the default folder).
  core::Result<void> set_temp_dir(std::optional<std::filesystem::path> dir);

  std::optional<std::uint32_t> menu_rid;  // the menu model shown, rebuilt after changes
  bool icon_as_template = false;          // macOS only
  bool menu_on_left_click = true;         // the indicator always shows the menu on a click

 private:
  core::Result<std::filesystem::path> icon_dir() const;
  core::Result<void> show(const Image& image, const std::filesystem::path& dir);

  std::string id_;
  unsigned serial_;
  AppIndicator* indicator_ = nullptr;
  std::optional<Image> image_;
  Image fallback_;
  std::optional<std::filesystem::path> temp_dir_;
  std::filesystem::path icon_file_;
  unsigned icon_version_ = 0;
  std::string tooltip_;
};

// Tray icons by resource id, for the life of the process or until removed.
std::map<std::uint32_t, std::unique_ptr<TrayIcon>>& tray_icons();

}  // namespace halvane::shell
