/*
 * Decides by scheme and path whether a navigation may go ahead: block_external_navigation parses
 * the text, and is_app_url judges it. Despite its name, the former returns true to allow.
 */
#include "shell/navigation_guard.h"

#include "core/log.h"

namespace halvane::shell {

bool is_app_url(const ParsedUrl& url) {
  if (url.scheme == kAssetScheme) return true;
  if (url.scheme == "about") return url.path == "blank";
  if (url.scheme == "blob") {
    auto inner = parse_url(url.path);
    if (!inner || inner->scheme == "blob") return false;
    return is_app_url(*inner);
  }
  return false;
}

bool block_external_navigation(std::string_view text) {
  auto url = parse_url(text);
  if (url && is_app_url(*url)) return true;
  // Text that does not parse is refused too, with an empty scheme logged.
  log::warn(kNavigationTarget, "[navigation] blocked a navigation away from the app ({})", url ? url->scheme : "");
  return false;
}

}  // namespace halvane::shell
