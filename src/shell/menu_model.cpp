/*
 * Keeps the menu nodes of the process in one map and checks what goes into them. Nodes refer to
 * their children by resource id, so a menu is a graph of ids resolved through menu_node at each
 * use. A call's options are applied to a loose node first, and add_menu_node then gives it an id
 * and stores it.
 */
#include "shell/menu_model.h"

#include "shell/facility_call.h"

namespace halvane::shell {

using nlohmann::json;

namespace {

// Menu resource ids are process-wide; images count per window from 1.
constexpr std::uint32_t kFirstMenuRid = 1u << 20;

}  // namespace

std::map<std::uint32_t, MenuNode>& menu_nodes() {
  static std::map<std::uint32_t, MenuNode> nodes;
  return nodes;
}

bool holds_items(const MenuNode& n) { return n.kind == "Menu" || n.kind == "Submenu"; }

// The Separator's text is empty on purpose, as it is drawn as a line. The keys are views of string
// literals, so they stay valid.
const std::map<std::string_view, const char*>& predefined_texts() {
  static const std::map<std::string_view, const char*> texts = {
      {"Separator", ""},   {"Undo", "Undo"},         {"Redo", "Redo"},          {"Cut", "Cut"},
      {"Copy", "Copy"},    {"Paste", "Paste"},       {"SelectAll", "Select All"}, {"CloseWindow", "Close Window"},
      {"Quit", "Quit"}};
  return texts;
}

// The reference stays valid while other nodes are added, because a std::map does not move its
// elements.
MenuNode& menu_node(std::uint32_t rid, bool container) {
  auto it = menu_nodes().find(rid);
  if (it == menu_nodes().end()) throw ArgFailure(fmt::format("resource id {} is not a menu or menu item", rid));
  if (container && !holds_items(it->second)) throw ArgFailure(fmt::format("resource id {} holds no items", rid));
  return it->second;
}

json menu_ref(std::uint32_t rid) {
  const MenuNode& n = menu_node(rid);
  return json::array({rid, n.kind, n.id});
}

// The first node gets 1 << 20 = 1048576 and, without an id of its own, the id "m1048576".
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

// Enabled and checked are written even when absent, as true and false; the strings keep their
// value unless a string is given.
void apply_menu_options(MenuNode& n, const json& o) {
  if (o.contains("id") && o["id"].is_string()) n.id = o["id"].get<std::string>();
  if (o.contains("text") && o["text"].is_string()) n.text = o["text"].get<std::string>();
  n.enabled = o.value("enabled", true);
  n.checked = o.value("checked", false);
  if (o.contains("accelerator") && o["accelerator"].is_string()) n.accelerator = o["accelerator"].get<std::string>();
}

}  // namespace halvane::shell
