#pragma once
// The navigation guard: keeps every web view on the application's own pages. It is
// consulted before every navigation of every web view (the shell's "decide-policy"
// handler); a refused target leaves the view where it is and logs only the scheme.
//
// Allowed: the asset scheme (whatever follows), "about:blank" (query and fragment
// aside; the path is compared with case), and a "blob" URL whose inner URL is allowed
// and is not itself a blob. Everything else is refused, http and https included: the
// front end is served only through the asset scheme (WebKitGTK cannot serve a custom
// handler under http(s)), so no http(s) page is the application's own.
//
// Stateless and thread-safe.

#include "core/legacy_names.h"
#include "shell/url.h"

#include <string_view>

namespace halvane::shell {

inline constexpr std::string_view kAssetScheme = "halvane";
// Pages are served as halvane://app/<path>.
inline constexpr std::string_view kAssetHost = "app";
inline constexpr std::string_view kNavigationTarget = legacy::kNavigationLog;

bool is_app_url(const ParsedUrl& url);

// Parses `url` and asks is_app_url; on refusal logs
// "[navigation] blocked a navigation away from the app ({scheme})" at warning.
bool block_external_navigation(std::string_view url);

}  // namespace halvane::shell
