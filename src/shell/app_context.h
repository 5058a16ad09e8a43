#pragma once
// The application context: the fixed record the shell needs before it opens a window
// (identity, the main window's settings, the content-security policy, the embedded
// front end, the window icon, package information and the access rules). Built once by
// build_app_context() on the context thread at start, read-only afterwards.

#include "shell/access_control.h"
#include "shell/assets.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace halvane::shell {

struct WindowSettings {
  std::string label;
  std::string url;  // a page of the embedded front end
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;  // 0: no minimum
  bool center = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true;
  bool fullscreen = false, maximized = false, always_on_top = false;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// The policy of the pages, directives in order. The connect-src hosts are settings of
// the deployment (HALVANE_CSP_* at configure time).
struct ContentSecurityPolicy {
  std::vector<CspDirective> directives;
  // script-src extended by `extra_script_sources`, directives joined with "; ".
  std::string text(std::span<const std::string_view> extra_script_sources) const;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  ContentSecurityPolicy csp;
};

struct PackageInfo {
  std::string product_name, version, authors, description, package_name;
};

struct FrontEndAssets {
  std::span<const EmbeddedAsset> table;
  std::vector<std::string> script_hashes;  // allowed on every page
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
  // The policy text sent with the HTML page at `path`.
  std::string policy_for(const ContentSecurityPolicy& csp, std::string_view path) const;
};

struct AppContext {
  AppConfig config;
  FrontEndAssets assets;
  std::array<unsigned char, kWindowIconBytes> icon{};
  PackageInfo package;
  FrontendAccessList access;
};

AppContext build_app_context();

ContentSecurityPolicy default_content_security_policy();

}  // namespace halvane::shell
