#pragma once
// The built-in facilities by group: each adds its "shell:<group>|<operation>"
// handlers to the one table run_facility looks calls up in. Main thread only.

#include "shell/host.h"

#include <string_view>
#include <unordered_map>

namespace halvane::shell {

// The identifier is passed on for handlers that serve several identifiers.
using FacilityHandler = void (*)(FacilityCall&, std::string_view identifier);
using FacilityTable = std::unordered_map<std::string_view, FacilityHandler>;

void add_path_facilities(FacilityTable& t);
void add_dialog_facilities(FacilityTable& t);
void add_image_facilities(FacilityTable& t);
void add_window_facilities(FacilityTable& t);
void add_menu_facilities(FacilityTable& t);
void add_tray_facilities(FacilityTable& t);
void add_drag_facilities(FacilityTable& t);
void add_clipboard_facilities(FacilityTable& t);
void add_capture_facilities(FacilityTable& t);

}  // namespace halvane::shell
