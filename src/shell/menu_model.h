#pragma once
// Menus are a model of nodes kept by resource id for the whole process; GTK widgets
// are built from it (menu_widgets.h) when a menu is popped up or shown as a window's
// menu bar. Main thread only. Lookups that fail throw ArgFailure, so a page's call
// that names a wrong id is answered with "invalid args for ...".

#include "shell/host.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::shell {

struct MenuNode {
  std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Icon" or "Predefined"
  std::string id, text, accelerator, predefined;
  bool enabled = true, checked = false;
  std::optional<Image> icon;
  std::vector<std::uint32_t> items;
};

std::map<std::uint32_t, MenuNode>& menu_nodes();

bool holds_items(const MenuNode& n);

// The predefined items by name, with their default texts.
const std::map<std::string_view, const char*>& predefined_texts();

// The node of `rid`; with `container`, one that holds items.
MenuNode& menu_node(std::uint32_t rid, bool container = false);

// [rid, kind, id], as the menu calls answer a node.
nlohmann::json menu_ref(std::uint32_t rid);

// Stores the node under a new resource id (its id defaults to "m<rid>").
std::uint32_t add_menu_node(MenuNode n);

// The call's "items" as resource ids that may go into the node `into`.
std::vector<std::uint32_t> item_rids(const FacilityCall& c, std::uint32_t into);

void apply_menu_options(MenuNode& n, const nlohmann::json& o);

}  // namespace halvane::shell
