/*
 * Decides whether a window's page may call a named facility. The granted names are sorted once and
 * built into a list holding one grant per name; each check then looks the name up, first among the
 * denials and then among the grants, and compares the page's origin and the window or web view
 * label. The verdict comes back with pointers to the grants that matched. Names without the shell
 * prefix take a separate route and are not refused merely for lacking a grant.
 */
#include "shell/access_control.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace halvane::shell {

// Walks the label once, remembering only the latest '*' and where its run ends. On a mismatch that
// run grows by one character and matching resumes after the star. For "*-a" and "x-b-a", the first
// "-" matches but "b" does not equal "a", so the star's run grows to "x-b" and the rest fits.
// Earlier stars never need another try, as their shortest run leaves the most label for what
// follows.
bool LabelPattern::matches(std::string_view label) const {
  std::string_view p = glob_;
  std::size_t pi = 0, li = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (li < label.size()) {
    // The star is tested before the literal comparison, so a '*' in the label itself cannot use up
    // the pattern's wildcard.
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = li;
    } else if (pi < p.size() && p[pi] == label[li]) {
      ++pi;
      ++li;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      li = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Pattern text left over means the label was too short: "main" does not match "mai". An empty
  // label matches only an empty glob or one made of stars.
  return pi == p.size();
}

namespace {

// Grouped as the access rules group them; sorted at first use.
constexpr std::string_view kGranted[] = {
    // application information (7)
    "shell:app|name", "shell:app|version", "shell:app|identifier", "shell:app|package_kind",
    "shell:app|framework_version", "shell:app|listen", "shell:app|unlisten",
    // clipboard (2)
    "shell:clipboard|read_text", "shell:clipboard|write_text",
    // dialogs (5)
    "shell:dialog|message", "shell:dialog|ask", "shell:dialog|confirm", "shell:dialog|open", "shell:dialog|save",
    // drag-out (1)
    "shell:drag|start_drag",
    // events (4)
    "shell:event|listen", "shell:event|unlisten", "shell:event|emit", "shell:event|emit_to",
    // images (5)
    "shell:image|from_rgba", "shell:image|from_bytes", "shell:image|from_path", "shell:image|rgba",
    "shell:image|size",
    // menus (22)
    "shell:menu|create", "shell:menu|create_default", "shell:menu|append", "shell:menu|prepend", "shell:menu|insert",
    "shell:menu|remove", "shell:menu|remove_at", "shell:menu|items", "shell:menu|get", "shell:menu|text",
    "shell:menu|set_text", "shell:menu|is_enabled", "shell:menu|set_enabled", "shell:menu|is_checked",
    "shell:menu|set_checked", "shell:menu|set_icon", "shell:menu|set_accelerator", "shell:menu|popup",
    "shell:menu|set_as_app_menu", "shell:menu|set_as_window_menu", "shell:menu|set_as_help_menu",
    "shell:menu|set_as_windows_menu",
    // paths (8)
    "shell:path|resolve_directory", "shell:path|resolve", "shell:path|normalize", "shell:path|join",
    "shell:path|dirname", "shell:path|extname", "shell:path|basename", "shell:path|is_absolute",
    // resource handles (1)
    "shell:resources|close",
    // tray icon (11)
    "shell:tray|create", "shell:tray|get_by_id", "shell:tray|remove_by_id", "shell:tray|set_icon",
    "shell:tray|set_menu", "shell:tray|set_tooltip", "shell:tray|set_title", "shell:tray|set_visible",
    "shell:tray|set_temp_dir_path", "shell:tray|set_icon_as_template", "shell:tray|set_show_menu_on_left_click",
    // web views (6)
    "shell:webview|create_webview_window", "shell:webview|list", "shell:webview|position", "shell:webview|size",
    "shell:webview|toggle_devtools", "shell:webview|snapshot",
    // windows (29)
    "shell:window|create", "shell:window|destroy", "shell:window|set_focus", "shell:window|list",
    "shell:window|inner_position", "shell:window|outer_position", "shell:window|inner_size",
    "shell:window|outer_size", "shell:window|scale_factor", "shell:window|title", "shell:window|theme",
    "shell:window|cursor_position", "shell:window|is_always_on_top", "shell:window|is_closable",
    "shell:window|is_decorated", "shell:window|is_enabled", "shell:window|is_focused", "shell:window|is_fullscreen",
    "shell:window|is_maximizable", "shell:window|is_maximized", "shell:window|is_minimizable",
    "shell:window|is_minimized", "shell:window|is_resizable", "shell:window|is_visible",
    "shell:window|available_monitors", "shell:window|current_monitor", "shell:window|primary_monitor",
    "shell:window|monitor_from_point", "shell:window|toggle_maximize",
};

// The local static is initialised once, even when threads race to the first call, and lives until
// the program ends, so spans over it stay valid.
const std::array<std::string_view, std::size(kGranted)>& sorted_granted() {
  static const auto sorted = [] {
    std::array<std::string_view, std::size(kGranted)> a;
    std::copy(std::begin(kGranted), std::end(kGranted), a.begin());
    std::sort(a.begin(), a.end());
    return a;
  }();
  return sorted;
}

}  // namespace

std::span<const std::string_view> granted_facilities() { return sorted_granted(); }

FrontendAccessList build_frontend_access_list() {
  FrontendAccessList list;
  for (std::string_view id : granted_facilities()) {
    AccessGrant g;
    g.local_origin = true;
    // No web view patterns are set, so for these grants the window label alone decides.
    g.window_patterns = {LabelPattern("main"), LabelPattern("monitor-*"), LabelPattern("session-*")};
    list.grants.emplace(std::string(id), std::vector<AccessGrant>{std::move(g)});
  }
  return list;
}

bool is_builtin_facility(std::string_view id) {
  if (!id.starts_with(kFacilityPrefix)) return false;
  // The search starts after the prefix, at index 6. "shell:app|name" has its separator at 9 and
  // passes; "shell:|name" has it at 6, an empty group, and fails. The operation may be empty.
  auto sep = id.find(kFacilitySeparator, kFacilityPrefix.size());
  return sep != std::string_view::npos && sep > kFacilityPrefix.size();
}

namespace {

bool origin_matches(const AccessGrant& g, const PageOrigin& origin) {
  // No grant is remote; a remote grant would need a URL pattern, which none carries.
  return g.local_origin && origin.local;
}

// One match on either label is enough; a grant with no patterns at all matches no window.
bool labels_match(const AccessGrant& g, std::string_view window_label, std::string_view webview_label) {
  for (const auto& p : g.window_patterns)
    if (p.matches(window_label)) return true;
  for (const auto& p : g.webview_patterns)
    if (p.matches(webview_label)) return true;
  return false;
}

}  // namespace

CallCheck check_frontend_call(const FrontendAccessList& list, std::string_view id, std::string_view window_label,
                              std::string_view webview_label, const PageOrigin& origin) {
  // The prefix alone counts as built in here. A malformed name such as "shell:app" would otherwise
  // pass as one of the program's own commands; this way it finds no grant and is refused.
  bool builtin = is_builtin_facility(id) || id.starts_with(kFacilityPrefix);
  if (!builtin && !list.own_commands_checked) return {CallVerdict::OwnCommand, {}};
  // Denials come first and outrank grants. Only the origin is compared, not the labels, so one
  // matching entry refuses the name in every window.
  if (auto d = list.denied.find(id); d != list.denied.end()) {
    for (const auto& g : d->second)
      if (origin_matches(g, origin)) return {CallVerdict::Refused, {}};
  }
  CallCheck check{CallVerdict::Refused, {}};
  if (auto it = list.grants.find(id); it != list.grants.end()) {
    // The pointers lead into the list itself, so the result must not outlive the list or a change
    // to its grants.
    for (const auto& g : it->second)
      if (origin_matches(g, origin) && labels_match(g, window_label, webview_label)) check.grants.push_back(&g);
  }
  if (!check.grants.empty()) check.verdict = CallVerdict::Granted;
  else if (!builtin) check.verdict = CallVerdict::OwnCommand;
  return check;
}

std::string not_allowed_message(std::string_view id) { return fmt::format("Command {} not allowed by ACL", id); }

}  // namespace halvane::shell
