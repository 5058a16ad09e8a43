#include "shell/app_context.h"

#include "core/legacy_names.h"
#include "shell/navigation_guard.h"
#include "shell/parked_replies.h"

#include <fmt/format.h>

#include <algorithm>

#ifndef HALVANE_CSP_PROVIDER_DOMAIN
#define HALVANE_CSP_PROVIDER_DOMAIN "vyrcloud.example"
#endif
#ifndef HALVANE_CSP_FORMER_DOMAIN
#define HALVANE_CSP_FORMER_DOMAIN ""
#endif
#ifndef HALVANE_CSP_OPENAI_HOST
#define HALVANE_CSP_OPENAI_HOST "api.openai.com"
#endif
#ifndef HALVANE_VERSION
#define HALVANE_VERSION "2.5.11"
#endif

namespace halvane::shell {

std::string ContentSecurityPolicy::text(std::span<const std::string_view> extra) const {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) (out += ' ') += s;
    if (d.name == "script-src")
      for (auto e : extra) (out += ' ') += e;
  }
  return out;
}

ContentSecurityPolicy default_content_security_policy() {
  // The page reaches the back end through the shell's script-message channel, which
  // no policy governs, so connect-src names only the outside services the front end
  // may call directly; the IPC host of other shells is a loopback address here and
  // would open every local server to the page. The one own path it may fetch is where
  // the shell leaves the replies too large for the channel.
  std::string_view former_domain = HALVANE_CSP_FORMER_DOMAIN;
  if (former_domain.empty()) former_domain = legacy::kFormerBrandDomain;
  return ContentSecurityPolicy{{
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"connect-src",
       {"https://*." HALVANE_CSP_PROVIDER_DOMAIN, fmt::format("https://*.{}", former_domain),
        "https://" HALVANE_CSP_OPENAI_HOST,
        fmt::format("{}://{}{}", kAssetScheme, kAssetHost, kParkedReplyPath)}},
      {"img-src", {"'self'", "data:"}},
      {"font-src", {"'self'", "data:"}},
  }};
}

std::string FrontEndAssets::policy_for(const ContentSecurityPolicy& csp, std::string_view path) const {
  std::vector<std::string_view> extra;
  for (const auto& [page, hashes] : page_hashes)
    if (page == path)
      for (const auto& h : hashes) extra.push_back(h);
  for (const auto& h : script_hashes) extra.push_back(h);
  return csp.text(extra);
}

AppContext build_app_context() {
  AppContext ctx;
  ctx.config.product_name = "Halvane";
  ctx.config.version = HALVANE_VERSION;
  ctx.config.identifier = legacy::kAppIdentifier;
  WindowSettings main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Halvane";
  main.width = 1400;
  main.height = 900;
  main.min_width = 1000;
  main.min_height = 600;
  main.center = true;
  ctx.config.windows.push_back(main);
  ctx.config.csp = default_content_security_policy();

  ctx.assets.table = embedded_assets();
  for (auto h : startup_script_hashes()) ctx.assets.script_hashes.emplace_back(h);
  ctx.assets.page_hashes.push_back({"/index.html", {}});

  auto icon = window_icon_rgba();
  std::copy(icon.begin(), icon.end(), ctx.icon.begin());
  ctx.package = PackageInfo{"Halvane", HALVANE_VERSION, "", "Halvane", legacy::kPackageName};
  ctx.access = build_frontend_access_list();
  return ctx;
}

}  // namespace halvane::shell
