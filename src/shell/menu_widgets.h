#pragma once
// GTK menus built from the menu model. Activating an item delivers the event
// "shell:menu" with the item's id to the window the menu belongs to (to every window
// for a tray icon's menu); predefined items run their editing command, close their
// window or quit instead. The accelerators of a window's menu bar are that window's
// keyboard shortcuts; in pop-up and tray menus they are only shown. Main thread only.

#include "shell/host.h"
#include "shell/menu_model.h"
#include "shell/tray_icon.h"

#include <string>
#include <string_view>

namespace halvane::shell {

// "CmdOrCtrl+Shift+Q" to GTK's key and modifiers; false when it does not parse.
bool parse_accelerator(std::string_view text, guint& key, GdkModifierType& mods);

// Fills `menu_shell` with the items of `n` and returns it. `window` empty: the menu
// belongs to no window. `accels`: where the items' shortcuts are bound, if anywhere.
GtkWidget* build_menu_shell(Shell& shell, const std::string& window, const MenuNode& n, GtkWidget* menu_shell,
                            GtkAccelGroup* accels = nullptr);

// Builds the window's menu bar afresh from its menu, or removes it.
void show_menu_bar(HostWindow& w);

void show_tray_menu(Shell& shell, TrayIcon& tray);

// After every change of the model: the menu bars and tray menus show it at once.
void refresh_menu_bars(Shell& shell);

}  // namespace halvane::shell
